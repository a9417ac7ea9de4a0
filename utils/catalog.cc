// Opening a message catalog for a named locale.
//
// The system's catopen only knows the process's own locale, while the daemon
// answers clients in theirs; so the search path is parsed here once per
// process into printf templates, and each candidate is opened by path.
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <pv/cu.h>

#include "locale_internal.h"
#include "mem.h"

namespace pv::cu {

const char default_NLSPATH[] =
    "/usr/share/locale/%L/LC_MESSAGES/%N:/usr/share/locale/%L/LC_MESSAGES/%N.cat";
const char default_C_NLSPATH[] =
    "/usr/share/locale/C/LC_MESSAGES/%N:/usr/share/locale/C/LC_MESSAGES/%N.cat";

namespace {

constexpr std::size_t kPathMax = 4096;
const nl_catd kNoCatalog = reinterpret_cast<nl_catd>(-1);

// Turns one element of the search path into a template; false when the
// element is not usable ("%L" after "%N", a second "%L" or "%N", any other
// '%' sequence, or no "%N").
bool translate(const std::string &element, std::string *templ, int *kind) {
    bool seen_l = false, seen_n = false;
    std::string out;
    for (std::size_t i = 0; i < element.size(); ++i) {
        char c = element[i];
        if (c != '%') {
            out += c;
            continue;
        }
        char d = i + 1 < element.size() ? element[i + 1] : '\0';
        ++i;
        if (d == 'L') {
            if (seen_l || seen_n) return false;
            seen_l = true;
            out += "%1$s";
        } else if (d == 'N') {
            if (seen_n) return false;
            seen_n = true;
            out += seen_l ? "%2$s" : "%1$s";
        } else {
            return false;
        }
    }
    if (!seen_n) return false;
    *templ = out;
    *kind = seen_l ? 2 : 3;
    return true;
}

std::atomic<PathTable *> path_table{nullptr};
pthread_mutex_t init_path_mutex = PTHREAD_MUTEX_INITIALIZER;

// The process's table, built on first use from NLSPATH. Built under a mutex
// rather than a once-control so that a build that ran out of memory is tried
// again by the next caller instead of leaving the process without catalogs.
const PathTable *process_path_table() {
    PathTable *t = path_table.load(std::memory_order_acquire);
    if (t != nullptr) return t;
    pthread_mutex_lock(&init_path_mutex);
    t = path_table.load(std::memory_order_relaxed);
    if (t == nullptr) {
        auto *built = static_cast<PathTable *>(mem_alloc(sizeof(PathTable)));
        if (built != nullptr) {
            new (built) PathTable;
            if (build_path_table(secure_getenv("NLSPATH"), built)) {
                t = built;
                path_table.store(t, std::memory_order_release);
            } else {
                mem_free(built);
            }
        }
    }
    pthread_mutex_unlock(&init_path_mutex);
    return t;
}

}  // namespace

bool build_path_table(const char *nlspath, PathTable *table) {
    // std::string may throw; nothing of that may leave the C interface.
    try {
        std::string path = nlspath != nullptr && *nlspath != '\0' ? nlspath : default_NLSPATH;
        path += ':';
        path += default_C_NLSPATH;
        int elements = 1;
        for (char c : path)
            if (c == ':') ++elements;
        auto *entries = static_cast<PathEntry *>(mem_calloc(elements, sizeof(PathEntry)));
        if (entries == nullptr) return false;
        int count = 0;
        std::size_t from = 0;
        while (from <= path.size()) {
            std::size_t end = path.find(':', from);
            if (end == std::string::npos) end = path.size();
            std::string templ;
            int kind;
            if (translate(path.substr(from, end - from), &templ, &kind)) {
                char *copy = mem_strdup(templ.c_str());
                if (copy == nullptr) {
                    for (int i = 0; i < count; ++i) mem_free(entries[i].templ);
                    mem_free(entries);
                    return false;
                }
                entries[count++] = PathEntry{kind, copy};
            }
            from = end + 1;
        }
        *table = PathTable{};
        table->entries = entries;
        table->nls_path_count = count;
        return true;
    } catch (...) {
        return false;
    }
}

void free_path_table(PathTable *table) {
    for (int i = 0; i < table->nls_path_count; ++i) mem_free(table->entries[i].templ);
    mem_free(table->entries);
    table->entries = nullptr;
    table->nls_path_count = 0;
}

bool format_catalog_path(const PathEntry &entry, const char *locale, const char *catalog, char *buf,
                         std::size_t size) {
    if (catalog == nullptr || (entry.kind == 2 && locale == nullptr)) return false;
    // The templates hold nothing but "%1$s" and "%2$s" conversions: every
    // other '%' made its element unusable.
    int n = entry.kind == 2 ? std::snprintf(buf, size, entry.templ, locale, catalog)
                            : std::snprintf(buf, size, entry.templ, catalog);
    return n >= 0 && static_cast<std::size_t>(n) < size;
}

nl_catd open_catalog_along(const PathTable &table, const char *locale, const char *catalog,
                           int flags) {
    int count = table.nls_path_count;
    if ((flags & 1) == 0) count -= table.nls_c_path_count;
    // One more byte than the path may take, for the "./" below.
    char path[kPathMax + 2];
    for (int i = 0; i < count; ++i) {
        if (!format_catalog_path(table.entries[i], locale, catalog, path + 2, kPathMax)) continue;
        // The system's catopen searches by locale for a name without a '/':
        // a relative template must still name a file.
        const char *p = path + 2;
        if (std::strchr(p, '/') == nullptr) {
            path[0] = '.';
            path[1] = '/';
            p = path;
        }
        nl_catd cat = catopen(p, 0);
        if (cat != kNoCatalog) return cat;
    }
    return kNoCatalog;
}

}  // namespace pv::cu

extern "C" nl_catd cu_catopen_1(const pv_char_t *locale, const pv_char_t *catalog, int flags) {
    const pv::cu::PathTable *t = pv::cu::process_path_table();
    if (t == nullptr) return reinterpret_cast<nl_catd>(-1);
    return pv::cu::open_catalog_along(*t, locale, catalog, flags);
}
