// The start specification of -s: a count of records or seconds from the
// start or the end of a file, or a local date and time.
#include <sys/time.h>
#include <time.h>

#include <cctype>
#include <cstring>

#include "tracefmt.h"

namespace pv::tracefmt {

int parse_start(const char *text, StartSpec &out) {
    const char *p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '\0') {
        // Only what is written from now on.
        timeval now;
        gettimeofday(&now, nullptr);
        out.kind = StartKind::kAbsolute;
        out.sec = now.tv_sec;
        out.nsec = static_cast<std::int32_t>(now.tv_usec * 1000);
        return 0;
    }
    if (*p == '+' || *p == '-') {
        bool plus = *p++ == '+';
        std::uint64_t n = 0;
        const char *digits = p;
        while (*p >= '0' && *p <= '9') {
            n = n * 10 + static_cast<std::uint64_t>(*p++ - '0');
            if (n > 0xffffffffu) return 52;
        }
        if (p == digits || (*p != 'r' && *p != 's') || p[1] != '\0') return 52;
        bool records = *p == 'r';
        out.kind = plus ? (records ? StartKind::kPlusRecords : StartKind::kPlusSeconds)
                        : (records ? StartKind::kMinusRecords : StartKind::kMinusSeconds);
        out.n = static_cast<std::uint32_t>(n);
        return 0;
    }

    time_t now = time(nullptr);
    struct tm today {};
    localtime_r(&now, &today);
    struct tm tm = today;
    const char *rest = strptime(p, "%Ex", &tm);
    if (rest == nullptr) {
        tm = today;
        rest = p;
    }
    struct tm date = tm;
    rest = strptime(rest, " %EX", &tm);
    if (rest == nullptr) return 53;
    tm.tm_year = date.tm_year;
    tm.tm_mon = date.tm_mon;
    tm.tm_mday = date.tm_mday;
    std::int32_t nsec = 0;
    if (*rest == '.') {
        ++rest;
        int used = 0;
        while (*rest >= '0' && *rest <= '9') {
            // Digits beyond nanoseconds say nothing a record time could hold.
            if (used < 9) {
                nsec = nsec * 10 + (*rest - '0');
                ++used;
            }
            ++rest;
        }
        if (*rest != '\0') return 53;
        for (; used < 9; ++used) nsec *= 10;
    }
    tm.tm_isdst = -1;
    time_t sec = mktime(&tm);
    if (sec == static_cast<time_t>(-1)) return 53;
    out.kind = StartKind::kAbsolute;
    out.sec = sec;
    out.nsec = nsec;
    return 0;
}

}  // namespace pv::tracefmt
