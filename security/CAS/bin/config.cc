// Reading and parsing pvcasd.cfg.
#include "config.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cas_int.h"

namespace {

// Turns the text of the configuration file into the fields of a cas_config. cas__read_config picks
// the path, loads the whole file and hands it to cas__parse_config, which cuts it into lines,
// finds each line's key in kKeys and passes the trimmed value to apply. apply stores the value
// directly or through number, flag or services, and a value it refuses ends the parse with
// config_error. Lines are applied as they are read, so after a failure the struct may already hold
// the settings of earlier lines.
enum Key {
    kTraceFile,
    kTraceLevels,
    kTraceSize,
    kTrace,
    kQueueSize,
    kMaxThreads,
    kMinThreads,
    kSshKeys,
    kPrivateKey,
    kPublicKey,
    kThl,
    kKeygen,
    kServices
};

// The order matters: the first key that is a prefix of the line wins.
constexpr struct {
    const char *name;
    Key key;
} kKeys[] = {
    {"TRACEFILE", kTraceFile},       {"TRACELEVELS", kTraceLevels},
    {"TRACESIZE", kTraceSize},       {"TRACE", kTrace},
    {"RQUEUESIZE", kQueueSize},      {"MAXTHREADS", kMaxThreads},
    {"MINTHREADS", kMinThreads},     {"HBA_USING_SSH_KEYS", kSshKeys},
    {"HBA_PRVKEYFILE", kPrivateKey}, {"HBA_PUBKEYFILE", kPublicKey},
    {"HBA_THLFILE", kThl},           {"HBA_KEYGEN_METHOD", kKeygen},
    {"SERVICES", kServices},
};

constexpr char kInstalledConfig[] = "/usr/sbin/pavo/cfg/pvcasd.cfg";
constexpr char kLocalConfig[] = "/var/pv/cfg/pvcasd.cfg";

int config_error() { return cas__set_error(CAS_E_CONFIG, CAS_M_2651_004); }

// The cast is needed because std::isspace is undefined for negative values, which a plain char
// above 0x7F can be.
bool blank(char c) { return c != '\n' && std::isspace(static_cast<unsigned char>(c)); }

bool starts_with(const std::string &s, const char *prefix) {
    std::size_t n = std::strlen(prefix);
    // The size test keeps a short string from matching: "TRA" has 3 characters, fewer than the 5
    // of "TRACE".
    return s.size() >= n && strncasecmp(s.data(), prefix, n) == 0;
}

// atoi's rules (sign, leading digits, 0 for none), without its undefined
// overflow: out-of-range numbers stop at the int limits.
int number(const std::string &v) {
    errno = 0;
    // strtoll itself stops at the long long limits, so a number too long even for it still lands
    // beyond an int limit and is clamped below. "99999999999" gives 2147483647, "12k" gives 12 and
    // "abc" gives 0.
    long long n = std::strtoll(v.c_str(), nullptr, 10);
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int>(n);
}

// Case and trailing text do not matter, so "true" and "TRUEX" both set the flag. Other text, such
// as "yes" or "1", leaves *out alone and returns false, which fails the file.
bool flag(const std::string &v, bool *out) {
    if (starts_with(v, "TRUE")) {
        *out = true;
        return true;
    }
    if (starts_with(v, "FALSE")) {
        *out = false;
        return true;
    }
    return false;
}

// Collects the words in a local list first, so cfg keeps its former services when a word is
// refused. Order and duplicates are kept: "HBAS cais" stores CAS_SVC_HBAS, then CAS_SVC_CAIS, with
// a count of 2.
bool services(const std::string &v, cas_config *cfg) {
    pv_uint32_t list[kCasServicesMax];
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < v.size()) {
        while (i < v.size() && std::isspace(static_cast<unsigned char>(v[i]))) ++i;
        if (i == v.size()) break;
        std::size_t end = i;
        while (end < v.size() && !std::isspace(static_cast<unsigned char>(v[end]))) ++end;
        std::string word = v.substr(i, end - i);
        i = end;
        // Tested before the store, so a 33rd word is refused instead of written past the end of
        // list.
        if (count == kCasServicesMax) return false;
        if (starts_with(word, "HBA"))
            list[count++] = CAS_SVC_HBAS;
        else if (starts_with(word, "CAS"))
            list[count++] = CAS_SVC_CAIS;
        else
            return false;
    }
    // Entries past count keep their old contents, so readers must stop at service_count.
    std::memcpy(cfg->services, list, count * sizeof list[0]);
    cfg->service_count = count;
    return true;
}

bool apply(Key key, const std::string &v, cas_config *cfg) {
    switch (key) {
        case kTraceFile:
            cfg->trace_file = v;
            return true;
        case kTraceLevels:
            cfg->trace_levels = v;
            return true;
        case kTraceSize:
            cfg->trace_size = number(v);
            return true;
        case kTrace:
            return flag(v, &cfg->trace_on);
        case kQueueSize:
            cfg->queue_size = static_cast<pv_uint32_t>(number(v));
            return true;
        case kMaxThreads:
            cfg->max_threads = static_cast<pv_uint32_t>(number(v));
            return true;
        case kMinThreads:
            cfg->min_threads = static_cast<pv_uint32_t>(number(v));
            return true;
        case kSshKeys:
            return flag(v, &cfg->using_ssh_keys);
        case kPrivateKey:
        case kPublicKey:
        case kThl: {
            // An embedded NUL is refused because the path would end there once used as a C string.
            if (v.size() > kCasPathMax || v.find('\0') != std::string::npos) return false;
            std::string &path = key == kPrivateKey  ? cfg->private_key_file
                                : key == kPublicKey ? cfg->public_key_file
                                                    : cfg->thl_file;
            path = v;
            return true;
        }
        case kKeygen:
            if (starts_with(v, "RSA512"))
                cfg->keygen_method = 0x2001;
            else if (starts_with(v, "RSA1024"))
                cfg->keygen_method = 0x2002;
            else
                return false;
            return true;
        case kServices:
            return services(v, cfg);
    }
    return false;
}

}  // namespace

int cas__parse_config(const char *data, std::size_t len, cas_config *cfg) {
    std::size_t at = 0;
    while (at < len) {
        std::size_t eol = at;
        while (eol < len && data[eol] != '\n') ++eol;
        std::string line(data + at, eol - at);
        // Steps over the newline. When the last line has none, at becomes len + 1 and the loop
        // still ends.
        at = eol + 1;
        std::size_t i = 0;
        while (i < line.size() && blank(line[i])) ++i;
        if (i == line.size() || line[i] == '#') continue;
        std::string rest = line.substr(i);
        const Key *key = nullptr;
        // For "TRACESIZE = 8192" the longer names are tried before TRACE, whose match would send
        // "8192" to flag and fail the file.
        for (const auto &k : kKeys) {
            if (starts_with(rest, k.name)) {
                key = &k.key;
                break;
            }
        }
        if (key == nullptr) return config_error();
        std::size_t eq = rest.find('=');
        if (eq == std::string::npos) return config_error();
        std::size_t b = eq + 1, e = rest.size();
        while (b < e && std::isspace(static_cast<unsigned char>(rest[b]))) ++b;
        while (e > b && std::isspace(static_cast<unsigned char>(rest[e - 1]))) --e;
        // Reached only with a known key and an "=", so an empty value does not excuse a malformed
        // line.
        if (b == e) continue;
        if (!apply(*key, rest.substr(b, e - b), cfg)) return config_error();
    }
    return 0;
}

std::string cas__config_path() {
    // The variable wins without a test that its file exists; a wrong path shows up when
    // cas__read_config opens it.
    if (const char *env = getenv("PV_CAS_CONFIG")) return env;
    struct stat st;
    if (stat(kLocalConfig, &st) == 0) return kLocalConfig;
    return kInstalledConfig;
}

int cas__read_config(cas_config *cfg) {
    std::string path = cas__config_path();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return config_error();
    struct stat st;
    // Checked on the open descriptor, so the type and size belong to the very file that is read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        close(fd);
        return config_error();
    }
    std::vector<char> text;
    try {
        // One byte more than the file, for the newline stored after the text.
        text.resize(static_cast<std::size_t>(st.st_size) + 1);
    } catch (const std::bad_alloc &) {
        close(fd);
        return cas__alloc_failed(__FILE__, __LINE__);
    }
    std::size_t got = 0, want = static_cast<std::size_t>(st.st_size);
    // read may deliver less than asked, so the loop goes on from got. An interrupted call is
    // repeated; end of file or another error leaves got short of want.
    while (got < want) {
        ssize_t n = read(fd, text.data() + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    if (got != want) return config_error();  // a short read
    text[want] = '\n';
    return cas__parse_config(text.data(), text.size(), cfg);
}
