// Cluster and node information from the cluster configuration files.
//
// Every file is read whole and parsed line by line, so no field can overrun
// its 64-byte array and a short line cannot shift the fields of the next.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <pv/cu.h>

#include "mem.h"

using namespace pv::cu;

namespace {

// Consulted only when PV_CLUSTER_NAME is unset or empty. Its first line is a key: the name of a
// directory under /var/pv, not a path.
constexpr char current_cluster_path[] = "/var/pv/cfg/current_cluster";
constexpr char clusters_path[] = "/var/pv/cfg/clusters";
constexpr std::size_t max_text = CU_ID_LEN - 1;  // every field array holds 63 + NUL

// One limit, max_text, guards every copy_field call, and server_list copies a whole ID array with
// sizeof. Both hold only while the three array sizes are equal.
static_assert(CU_ID_LEN == CU_MAX_NAME_LEN && CU_ID_LEN == CU_IP_ADDR_LEN);

int fail(int id, const char *text) { return cu_set_error_1(id, nullptr, nullptr, 0, 0, text); }

// Reads the whole file; false with errno set when it cannot be opened or read.
bool read_file(const std::string &path, std::string *out) {
    int fd;
    do {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    out->clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close may overwrite errno, and the caller is promised the errno of the failed read.
            int err = errno;
            close(fd);
            errno = err;
            return false;
        }
        if (n == 0) break;
        out->append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return true;
}

// The views point into text, which must outlive them. "a\n\nb\n" gives "a", "" and "b": an inner
// empty line keeps its place, while a final newline adds none. So index 0 is the file's first
// line, as server_list needs.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        lines.push_back(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    }
    return lines;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Runs of blanks count as one separator, and '\r' is a blank, so lines ending in "\r\n" parse like
// plain ones. The views point into the caller's line.
std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        // Trailing blanks leave i equal to start, which must not become an empty field.
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

// A key, id or name becomes a directory name of root daemons.
bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > max_text || name == "." || name == "..") return false;
    for (char c : name) {
        // Bytes above 0x7F fail whether char is signed (negative, so below 0x20) or unsigned
        // (above 0x7E). A space passes, so a key taken from a whole line may contain one.
        if (c < 0x20 || c > 0x7E || c == '/') return false;
    }
    return true;
}

bool parse_int32(std::string_view field, pv_int32_t *out) {
    std::string text(field);
    // strtoll would turn an empty string into 0 with end at the NUL, which the test below would
    // accept.
    if (text.empty()) return false;
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<pv_int32_t>(v);
    return true;
}

// Checks no length itself: callers first hold the field to max_text, so that 63 characters plus
// the NUL just fill the array.
void copy_field(std::string_view field, pv_char_t *to) {
    std::memcpy(to, field.data(), field.size());
    to[field.size()] = '\0';
}

// The key must have passed valid_name, which keeps the path to one directory level: "prod" gives
// "/var/pv/prod/cfg/nodedef.cfg".
std::string nodedef_path(std::string_view key) {
    return "/var/pv/" + std::string(key) + "/cfg/nodedef.cfg";
}

// Finds the key, then takes the node number, ID and name from fields 0, 3 and 4 of the first line
// of that cluster's nodedef.cfg. Nothing is written to info until every check has passed, so a
// failure leaves it as it was.
int cluster_info(cu_cluster_info_t *info) {
    std::string key;
    const char *env = std::getenv("PV_CLUSTER_NAME");
    if (env != nullptr && env[0] != '\0') {
        key = env;
        if (!valid_name(key)) return fail(1, "Invalid current cluster pointer \n");
    } else {
        std::string content;
        if (!read_file(current_cluster_path, &content)) {
            return fail(1, "Invalid current cluster pointer file\n");
        }
        if (content.empty()) return fail(1, "Corrupt current cluster pointer file\n");
        // Without a newline, find gives npos and the whole content is the key. Nothing is trimmed:
        // a '\r' at the end makes the key invalid.
        key = content.substr(0, content.find('\n'));
        if (!valid_name(key)) return fail(1, "Corrupt current cluster pointer file\n");
    }

    std::string content;
    if (!read_file(nodedef_path(key), &content)) {
        return fail(1, "Invalid current cluster pointer \n");
    }
    std::string_view first = content;
    first = first.substr(0, first.find('\n'));
    std::vector<std::string_view> f = split_fields(first);
    pv_int32_t node = 0;
    // The size test must come first, as it makes f[3] and f[4] exist. valid_name also bounds their
    // length for copy_field.
    if (f.size() < 5 || !parse_int32(f[0], &node) || !valid_name(f[3]) || !valid_name(f[4])) {
        return fail(1, "Error parsing config file\n");
    }
    info->cu_node_number = node;
    copy_field(f[3], info->cu_cluster_ID);
    copy_field(f[4], info->cu_cluster_name);
    cu_set_no_error_1();
    return 0;
}

// Looks for a line whose second field equals name and copies its first field; the first match
// wins. Lines with fewer than two fields are skipped.
int cluster_id(const pv_char_t *name, pv_char_t *id) {
    std::string content;
    if (!read_file(clusters_path, &content)) return fail(1, "Error parsing cluster config file\n");
    for (std::string_view line : split_lines(content)) {
        std::vector<std::string_view> f = split_fields(line);
        // A null name matches no line and so ends as "No such cluster"; testing it first keeps it
        // out of the string comparison.
        if (f.size() < 2 || name == nullptr || f[1] != name) continue;
        if (f[0].size() > max_text) return fail(1, "Error parsing cluster config file\n");
        copy_field(f[0], id);
        return 0;
    }
    id[0] = '\0';
    return fail(2, "No such cluster defined\n");
}

// The list is emptied before anything can fail and filled only at the end, so after an error it
// holds no servers. On success the caller owns the array and releases it with
// cu_free_registry_server_list_1.
int server_list(const pv_char_t *name, cu_registry_server_list_t *list) {
    list->cu_list_size = 0;
    list->cu_server_list = nullptr;

    cu_cluster_id_t id;
    if (name != nullptr) {
        // Whatever went wrong inside, even an unreadable clusters file, is reported here as code
        // 2.
        if (cu_get_cluster_ID_1(name, id) != 0) return fail(2, "No such cluster defined\n");
    } else {
        cu_cluster_info_t info;
        if (cu_get_cluster_info_1(&info) != 0) return fail(1, "Could get current cluster info\n");
        std::memcpy(id, info.cu_cluster_ID, sizeof id);
    }
    // The id names a directory here, unlike the key of cu_get_cluster_info_1.
    std::string content;
    if (!valid_name(id) || !read_file(nodedef_path(id), &content)) {
        return fail(2, "Cannot open RSL file\n");
    }
    if (content.empty()) return fail(1, "Error parsing config file\n");

    std::vector<std::string_view> lines = split_lines(content);
    std::vector<cu_registry_server_address_t> servers;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string_view> f = split_fields(lines[i]);
        if (f.empty()) continue;  // a blank line names no server
        cu_registry_server_address_t s{};
        if (f.size() < 2 || f[0].size() > max_text || !parse_int32(f[1], &s.cu_port_number)) {
            return fail(1, "Error parsing config file\n");
        }
        copy_field(f[0], s.cu_ip_address);
        servers.push_back(s);
    }

    cu_registry_server_address_t *array = nullptr;
    // The vector's storage ends with this function, so the servers move to an array that mem_free
    // can release later. With no servers the pointer stays null, the size is 0 and the call still
    // succeeds.
    if (!servers.empty()) {
        array = static_cast<cu_registry_server_address_t *>(
            mem_calloc(servers.size(), sizeof(cu_registry_server_address_t)));
        if (array == nullptr) return fail(1, "Memory allocation failed\n");
        std::memcpy(array, servers.data(), servers.size() * sizeof *array);
    }
    list->cu_list_size = static_cast<pv_int32_t>(servers.size());
    list->cu_server_list = array;
    cu_set_no_error_1();
    return 0;
}

}  // namespace

extern "C" {

// The strings and vectors below may throw bad_alloc, which must not cross the C interface; it
// becomes an ordinary error code here.
int cu_get_cluster_info_1(cu_cluster_info_t *info) {
    try {
        return cluster_info(info);
    } catch (const std::bad_alloc &) {
        return fail(1, "Memory allocation failed\n");
    }
}

int cu_get_cluster_ID_1(const pv_char_t *cluster_name, pv_char_t *id) {
    try {
        return cluster_id(cluster_name, id);
    } catch (const std::bad_alloc &) {
        return fail(1, "Memory allocation failed\n");
    }
}

int cu_get_registry_server_list_1(const pv_char_t *cluster_name, cu_registry_server_list_t *list) {
    try {
        return server_list(cluster_name, list);
    } catch (const std::bad_alloc &) {
        return fail(1, "Memory allocation failed\n");
    }
}

// Releases the array only. The list structure stays the caller's and its fields are not reset, so
// it must be filled again before another use or release.
void cu_free_registry_server_list_1(cu_registry_server_list_t *list) {
    if (list != nullptr) mem_free(list->cu_server_list);
}

}  // extern "C"
