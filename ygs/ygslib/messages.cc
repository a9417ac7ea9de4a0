// Numbered messages on standard error (catalog zo_gs.cat, set 1) and debug
// output by level.
#include <errno.h>
#include <nl_types.h>

#include <pv/zo_gs_msgtbl.h>
#include <atomic>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "gs_internal.h"

namespace zogs {
namespace {

constexpr int kEntries = 37;
constexpr const char *kCatalog = "zo_gs.cat";

pthread_mutex_t g_dbg_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_nl_mutex = PTHREAD_MUTEX_INITIALIZER;

// The current selection: -1 the default texts, 0 the catalog of the
// caller's locale, k > 0 the k-th locale catalog of libgrpsvc.
int g_catidx = 0;
nl_catd g_catd = reinterpret_cast<nl_catd>(-1);
bool g_cat_opened = false;

#ifndef ZO_GS_THREADED
// libgrpsvc keeps a catalog per named locale.
constexpr int kLocaleCatalogs = 8;
constexpr std::size_t kLocaleName = 64;
struct LocaleCat {
    char name[kLocaleName];
    nl_catd catd;
};
LocaleCat g_locales[kLocaleCatalogs];
int g_nlocales = 0;
#endif

std::atomic<int> g_debug_level{-1000};

const char *reporter_name(const char *r) { return r ? r : program_invocation_short_name; }

}  // namespace

// The reporter takes the text's insert 1; the caller's inserts follow as
// inserts 2 and up, so the text is rewritten with the reporter in place and
// the later inserts renumbered down by one.
static void print_entry(int entry, const char *reporter, va_list ap) {
    const char *fmt = getmsg_zo_gs_client(entry);
    const char *who = reporter_name(reporter);
    std::string out;
    for (const char *p = fmt; *p; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        if (p[1] == '%') {
            out += "%%";
            ++p;
            continue;
        }
        char *end = nullptr;
        long n = std::strtol(p + 1, &end, 10);
        if (end && *end == '$' && n >= 1) {
            if (n == 1) {
                // Skip the conversion of insert 1 (a plain "%1$s").
                const char *q = end + 1;
                while (*q && !std::strchr("sdixXucp", *q)) ++q;
                for (const char *w = who; *w; ++w)
                    out += (*w == '%') ? std::string("%%") : std::string(1, *w);
                p = *q ? q : q - 1;
                continue;
            }
            out += '%';
            out += std::to_string(n - 1);
            p = end - 1;
            continue;
        }
        out += '%';
    }
    mx_lock(&g_nl_mutex);
    std::vfprintf(stderr, out.c_str(), ap);
    std::fflush(stderr);
    mx_unlock(&g_nl_mutex);
}

void printerr(int entry, const char *reporter, ...) {
    va_list ap;
    va_start(ap, reporter);
    print_entry(entry, reporter, ap);
    va_end(ap);
}

void printinfo(int entry, const char *reporter, ...) {
    va_list ap;
    va_start(ap, reporter);
    print_entry(entry, reporter, ap);
    va_end(ap);
}

const char *getmsg_zo_gs_client_catidx(int entry, int selection) {
    if (entry < 1 || entry > kEntries) {
        static thread_local char bad[160];
        std::snprintf(bad, sizeof bad,
                      "getmsg_zo_gs_client_catidx: bad message index %d for catalog %s, set %d\n",
                      entry, kCatalog, 1);
        return bad;
    }
    const char *def = zogs_mesgtbl_zo_gs_client[entry];
    if (selection < 0) return def;
    nl_catd catd;
    mx_lock(&g_nl_mutex);
    if (selection == 0) {
        if (!g_cat_opened) {
            g_catd = catopen(kCatalog, NL_CAT_LOCALE);
            g_cat_opened = true;
        }
        catd = g_catd;
    } else {
#ifndef ZO_GS_THREADED
        catd = g_locales[selection - 1].catd;
#else
        catd = g_catd;
#endif
    }
    mx_unlock(&g_nl_mutex);
    if (catd == reinterpret_cast<nl_catd>(-1)) return def;
    return catgets(catd, 1, entry, def);
}

int find_catidx_zo_gs_client(const char *locale) {
    if (!locale || !*locale) return 0;
    if (!std::strcmp(locale, "C") || !std::strcmp(locale, "POSIX")) return -1;
#ifndef ZO_GS_THREADED
    for (int i = 0; i < g_nlocales; ++i)
        if (!std::strcmp(g_locales[i].name, locale)) return i + 1;
    if (g_nlocales == kLocaleCatalogs || std::strlen(locale) >= kLocaleName) return 0;
    // Open the catalog with LC_MESSAGES set to the locale for the moment.
    const char *cur = std::setlocale(LC_MESSAGES, nullptr);
    char saved[256];
    std::snprintf(saved, sizeof saved, "%s", cur ? cur : "C");
    if (!std::setlocale(LC_MESSAGES, locale)) return 0;
    nl_catd catd = catopen(kCatalog, NL_CAT_LOCALE);
    std::setlocale(LC_MESSAGES, saved);
    if (catd == reinterpret_cast<nl_catd>(-1)) return 0;
    LocaleCat &l = g_locales[g_nlocales++];
    std::snprintf(l.name, sizeof l.name, "%s", locale);
    l.catd = catd;
    return g_nlocales;
#else
    return 0;
#endif
}

const char *getcurrentlocale_zo_gs_client() {
    if (g_catidx < 0) return "C";
#ifndef ZO_GS_THREADED
    if (g_catidx > 0) return g_locales[g_catidx - 1].name;
#endif
    return "";
}

}  // namespace zogs

using namespace zogs;

extern "C" {

const char *getmsg_zo_gs_client(int entry) { return getmsg_zo_gs_client_catidx(entry, g_catidx); }

const char *getmsg_zo_gs_client_def(int entry) { return getmsg_zo_gs_client_catidx(entry, -1); }

const char *getmsg_zo_gs_client_nls(int entry, const char *locale) {
    return getmsg_zo_gs_client_catidx(entry, find_catidx_zo_gs_client(locale));
}

const char *setmsg_locale_zo_gs_client(const char *locale) {
    const char *prev = getcurrentlocale_zo_gs_client();
    g_catidx = find_catidx_zo_gs_client(locale);
    return prev;
}

void zo_gs_set_debug_level(int level) {
    mx_lock(&g_dbg_mutex);
    g_debug_level.store(level);
    mx_unlock(&g_dbg_mutex);
}

int zo_gs_debugging(int level) {
    int cur = g_debug_level.load(std::memory_order_relaxed);
    if (cur == -1000) {
        mx_lock(&g_dbg_mutex);
        cur = g_debug_level.load();
        if (cur == -1000) {
            const char *v = std::getenv("ZO_GSDBGLVL");
            cur = v ? std::atoi(v) : 1;
            g_debug_level.store(cur);
        }
        mx_unlock(&g_dbg_mutex);
    }
    return level <= cur;
}

void zo_gs_debug(int level, const char *format, ...) {
    if (!zo_gs_debugging(level)) return;
    int saved = errno;
    std::time_t now = std::time(nullptr);
    char ct[32];
    ctime_r(&now, ct);
    mx_lock(&g_dbg_mutex);
    std::fprintf(stderr, "%.15s TID=[%lx] ", ct + 4, static_cast<unsigned long>(pthread_self()));
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::fflush(stderr);
    mx_unlock(&g_dbg_mutex);
    errno = saved;
}

}  // extern "C"
