/*
 * Turns one definition file into a single heap record. hub_get_rm_info checks the name, opens the
 * path and examines the open descriptor, then passes a stream to hub_read_rm_info. That one cleans
 * each line with prescan, checks the header line itself and sends indented lines to
 * attribute_line, which gathers values in a parse_state on the stack. build allocates the record
 * only after the stream has been read and the required attributes are there, so a failing read has
 * no record to release. Failures go through fail, which fills *err and hands the code back.
 */
#include "cdb/rmdef.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

const key_words_t kw_props[] = {
    {"MkDirs", RM_PROP_MKDIRS}, {"AutoStart", RM_PROP_AUTOSTART}, {nullptr, 0}};

// Row order matters: parse_state keeps values by row number, build reads rows 0 to 5 by fixed
// index, and the first four rows are the required ones. A new row needs its own bit, larger arrays
// in parse_state and a line in build.
const rm_attr_t rm_attrs[] = {{"ClassKey", RM_ATTR_NUMBER, 0x01, nullptr},
                              {"StartCommand", RM_ATTR_TEXT, 0x02, nullptr},
                              {"StopCommand", RM_ATTR_TEXT, 0x04, nullptr},
                              {"StartTime", RM_ATTR_NUMBER, 0x08, nullptr},
                              {"Properties", RM_ATTR_KEYWORDS, 0x10, kw_props},
                              {"UserName", RM_ATTR_TEXT, 0x20, nullptr},
                              {nullptr, 0, 0, nullptr}};

namespace {

constexpr pv_uint16_t kUserName = 0x20;
constexpr int kLineBuffer = 1024;
// One read takes at most 1022 characters; a longer line goes on as the next.
constexpr int kReadSize = kLineBuffer - 1;

// The name an error is about outlives the call.
std::string error_name;

// Copies name before taking c_str(), because callers pass temporaries and locals that end with
// their return. The next failure overwrites the copy.
int fail(hub_rminfo_err_t *err, int code, int error, pv_uint32_t line, pv_uint32_t position,
         const std::string &name) {
    error_name = name;
    err->rre_errno = error;
    err->rre_error_line = line;
    err->rre_error_position = position;
    err->rre_error_name = error_name.c_str();
    return code;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// Strips the newline, the comment of "//" outside quotes and the trailing
// blanks; false when nothing is left that counts, or the line is a comment.
bool prescan(char *line) {
    bool quoted = false, comment = false;
    // Counts characters other than blanks, quotes, '#' and '/'. A line of only those holds
    // nothing, and '#' opens a comment only while the count is 0, so the '#' in "
    // StartCommand=a#b" stays part of the value.
    int counted = 0;
    for (char *p = line; *p != '\0'; ++p) {
        char c = *p;
        if (blank(c)) continue;
        if (c == '\n') {
            *p = '\0';
            break;
        }
        if (c == '"') {
            quoted = !quoted;
        } else if (c == '#') {
            if (counted == 0) comment = true;
        } else if (c == '/') {
            if (!quoted && p[1] == '/') {
                *p = '\0';
                break;
            }
        } else {
            ++counted;
        }
    }
    if (comment || counted == 0) return false;
    size_t n = std::strlen(line);
    while (n > 0 && blank(line[n - 1])) line[--n] = '\0';
    return true;
}

struct parse_state {
    bool header = false;
    // The attr_bit of each attribute met so far. It finds duplicates and tells an absent attribute
    // from one given as 0 or as an empty text.
    pv_uint16_t seen = 0;
    // By row of rm_attrs: numbers and keyword bits in value, texts in text.
    pv_uint16_t value[6] = {};
    std::string text[6];
};

int attribute_line(parse_state &st, const char *line, pv_uint32_t lineno, hub_rminfo_err_t *err) {
    size_t i = 0;
    while (blank(line[i])) ++i;
    const size_t start = i;
    while (line[i] != '\0' && !blank(line[i]) && line[i] != '=') ++i;
    std::string name(line + start, i - start);
    // No blank may stand before '='. In " StartTime =5" the name ends at index 10, a blank, so
    // code 5 reports column 11.
    if (line[i] != '=') return fail(err, 5, 0, lineno, pv_uint32_t(i + 1), "");
    int row = -1;
    for (int r = 0; rm_attrs[r].attr_name != nullptr; ++r)
        if (name == rm_attrs[r].attr_name) row = r;
    if (row < 0) return fail(err, 6, 0, lineno, pv_uint32_t(start + 1), name);
    const rm_attr_t &attr = rm_attrs[row];
    size_t v = i + 1;
    if (line[v] == '\0' || blank(line[v])) return fail(err, 8, 0, lineno, pv_uint32_t(v + 1), "");
    if (st.seen & attr.attr_bit) return fail(err, 9, 0, lineno, 0, attr.attr_name);
    st.seen |= attr.attr_bit;

    if (attr.attr_type == RM_ATTR_NUMBER) {
        char *end = nullptr;
        // Base 0 takes decimal, 0x and leading-0 octal: 0x10 is 16, 010 is 8. Anything left over
        // is an error, so " ClassKey=12x" gives code 10 at column 13, while 65537 passes and is
        // stored as 1.
        unsigned long n = std::strtoul(line + v, &end, 0);
        if (*end != '\0') return fail(err, 10, 0, lineno, pv_uint32_t(end - line + 1), "");
        st.value[row] = static_cast<pv_uint16_t>(n);  // the low 16 bits
        return 0;
    }
    if (attr.attr_type == RM_ATTR_TEXT) {
        std::string out;
        bool quoted = false;
        if (line[v] == '"') {
            quoted = true;
            if (line[++v] == '\0') return fail(err, 13, 0, lineno, pv_uint32_t(v + 1), "");
        }
        for (size_t k = v;; ++k) {
            char c = line[k];
            if (c == '\0') {
                if (quoted) return fail(err, 13, 0, lineno, pv_uint32_t(k + 1), "");
                break;
            }
            if (c == '"') {
                if (quoted) break;  // the rest of the line is ignored
                return fail(err, 13, 0, lineno, pv_uint32_t(k + 1), "");
            }
            // The only escapes are a backslash before a backslash or a quote. A backslash at the
            // end of the line has the NUL as next and fails, so the extra ++k cannot step past the
            // end.
            if (c == '\\') {
                char next = line[k + 1];
                if (next != '\\' && next != '"')
                    return fail(err, 10, 0, lineno, pv_uint32_t(k + 2), "");
                out += next;
                ++k;
                continue;
            }
            if (!quoted && blank(c)) return fail(err, 10, 0, lineno, pv_uint32_t(k + 1), "");
            out += c;
        }
        st.text[row] = out;
        return 0;
    }
    pv_uint16_t bits = 0;
    for (size_t k = v;;) {
        const size_t ks = k;
        while (line[k] != '\0' && line[k] != ',') ++k;
        // Keywords are compared exactly, blanks included. "MkDirs,AutoStart" gives 1 | 2 = 3;
        // "MkDirs, AutoStart" fails on " AutoStart", and a trailing comma fails on an empty
        // keyword.
        std::string kw(line + ks, k - ks);
        const key_words_t *hit = nullptr;
        for (const key_words_t *w = attr.attr_kws; w->kw_name != nullptr; ++w)
            if (kw == w->kw_name) hit = w;
        if (hit == nullptr) return fail(err, 11, 0, lineno, pv_uint32_t(ks + 1), kw);
        if (bits & hit->kw_value) return fail(err, 12, 0, lineno, pv_uint32_t(ks + 1), kw);
        bits |= hit->kw_value;
        if (line[k] == '\0') break;
        ++k;
    }
    st.value[row] = bits;
    return 0;
}

int build(const parse_state &st, const char *name, rsrc_manager_t **info, hub_rminfo_err_t *err) {
    const std::string *start = &st.text[1], *stop = &st.text[2], *user = &st.text[5];
    size_t nlen = std::strlen(name) + 1;
    // nlen already counts its NUL; the other three texts add 1 each. The sum must match the put
    // calls below, which do not check for space.
    size_t size =
        sizeof(rsrc_manager_t) + nlen + start->size() + 1 + stop->size() + 1 + user->size() + 1;
    auto *r = static_cast<rsrc_manager_t *>(std::malloc(size));
    if (r == nullptr) return fail(err, 1, ENOMEM, 0, 0, "");
    std::memset(r, 0, sizeof *r);
    r->rm_classkey = st.value[0];
    r->rm_start_time = st.value[3];
    r->rm_props = st.value[4];
    char *p = reinterpret_cast<char *>(r + 1);
    auto put = [&p](const char *s, size_t n) {
        char *at = p;
        std::memcpy(at, s, n);
        at[n] = '\0';
        p += n + 1;
        return at;
    };
    r->rm_name = put(name, nlen - 1);
    r->rm_start_cmd = put(start->c_str(), start->size());
    r->rm_stop_cmd = put(stop->c_str(), stop->size());
    r->rm_user_name = put(user->c_str(), user->size());
    *info = r;
    return 0;
}

}  // namespace

int hub_read_rm_info(std::FILE *file, const char *name, rsrc_manager_t **info,
                     hub_rminfo_err_t *err) {
    *info = nullptr;
    parse_state st;
    char line[kLineBuffer];
    pv_uint32_t lineno = 0;
    while (std::fgets(line, kReadSize, file) != nullptr) {
        ++lineno;
        if (!prescan(line)) continue;
        // Column 1 decides: text there must be the stanza header, of which only the first word is
        // compared, and a line starting with a blank is an attribute.
        if (!blank(line[0])) {
            size_t n = std::strcspn(line, " \t");
            std::string word(line, n);
            if (word != stanza_name) return fail(err, 7, 0, lineno, 0, word);
            if (st.header) return fail(err, 3, 0, lineno, 0, stanza_name);
            st.header = true;
            continue;
        }
        if (!st.header) return fail(err, 4, 0, lineno, 0, stanza_name);
        if (int rc = attribute_line(st, line, lineno, err)) return rc;
    }
    for (int r = 0; r < 4; ++r)
        if (!(st.seen & rm_attrs[r].attr_bit))
            return fail(err, 14, 0, lineno, 0, rm_attrs[r].attr_name);
    if ((st.value[4] & RM_PROP_MKDIRS) && (!(st.seen & kUserName) || st.text[5].empty()))
        return fail(err, 14, 0, lineno, 0, "UserName");
    return build(st, name, info, err);
}

int hub_get_rm_info(const char *name, rsrc_manager_t **info, hub_rminfo_err_t *err) {
    *info = nullptr;
    // The name comes from the database and becomes part of a path: it may
    // not leave the definition directory.
    if (name[0] == '\0' || std::strchr(name, '/') != nullptr) return fail(err, 2, EINVAL, 0, 0, "");
    std::string path = std::string(kRmdefPath).replace(std::string(kRmdefPath).find("%s"), 2, name);
    // Non-blocking, so that a FIFO in the file's place cannot stall the load.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // A manager without a file is no error: the result is 0 with *info still null, so callers
        // must test both.
        if (errno == ENOENT) return 0;
        return fail(err, 2, errno, 0, 0, "");
    }
    struct stat st;
    int error = 0;
    if (::fstat(fd, &st) != 0)
        error = errno;
    else if (S_ISDIR(st.st_mode))
        error = EISDIR;
    else if (!S_ISREG(st.st_mode))
        error = EINVAL;
    else if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        error = EPERM;  // its start command would run as root
    if (error != 0) {
        ::close(fd);
        return fail(err, 2, error, 0, 0, "");
    }
    // From here the stream owns fd and fclose closes both. If fdopen fails, fd is still ours to
    // close, after errno is saved, since close may change it.
    std::FILE *f = ::fdopen(fd, "r");
    if (f == nullptr) {
        error = errno;
        ::close(fd);
        return fail(err, 2, error, 0, 0, "");
    }
    int rc = hub_read_rm_info(f, name, info, err);
    std::fclose(f);
    return rc;
}
