// Time specifications in selection strings, and names quoted for them.
#include "audit_cmd.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

namespace {

// Reads one specification at text[*at] (just after the '#'); appends its
// value to out. 0, or the message number of the refusal.
int timeSpec(const char *text, size_t *at, time_t now, std::string &out, int &status) {
    size_t i = *at;
    bool relative = text[i] == '-';
    if (relative) ++i;
    size_t digits = 0;
    int part[6] = {0, 0, 0, 0, 0, 0};  // MM DD hh mm YY YY
    while (digits < 12 && isdigit(static_cast<unsigned char>(text[i]))) {
        part[digits / 2] = part[digits / 2] * 10 + (text[i] - '0');
        ++digits;
        ++i;
    }
    *at = i;
    if (digits == 0 || digits % 2 != 0 || digits == 10) {
        status = 5;
        return 6;
    }
    if (now == static_cast<time_t>(-1)) {
        status = 2;
        return 7;
    }
    struct tm tm;
    if (localtime_r(&now, &tm) == nullptr) {
        status = 5;
        return 8;
    }
    const bool day = digits >= 4, hour = digits >= 6, minute = digits >= 8, year = digits == 12;
    const int yyyy = part[4] * 100 + part[5];
    if (relative) {
        tm.tm_mon -= part[0];
        if (day) tm.tm_mday -= part[1];
        if (hour) tm.tm_hour -= part[2];
        if (minute) tm.tm_min -= part[3];
        if (year) tm.tm_year -= yyyy;
    } else {
        tm.tm_mon = part[0] - 1;
        tm.tm_mday = day ? part[1] : 1;
        tm.tm_hour = hour ? part[2] : 0;
        tm.tm_min = minute ? part[3] : 0;
        if (year) tm.tm_year = yyyy - 1900;
        if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 0 || tm.tm_mday > 31 ||
            tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_year < 0) {
            status = 5;
            return 8;
        }
    }
    tm.tm_sec = 0;
    // mktime normalises a relative time (three days back on the 2nd of a
    // month) and finds daylight saving time for the day meant, not today's.
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1) || tm.tm_year < 0) {
        status = 5;
        return 8;
    }
    char value[24];
    snprintf(value, sizeof value, "0x%016llx",
             static_cast<unsigned long long>(static_cast<long long>(t) * 1000000LL));
    out += value;
    return 0;
}

}  // namespace

int proc_select_string(const char *text, time_t now, std::string &out, int &message) {
    message = 0;
    out.clear();
    if (text == nullptr) text = "";
    if (strchr(text, '#') == nullptr) {
        out = text;
    } else {
        bool quoted = false;
        char previous = '\0';
        for (size_t i = 0; text[i] != '\0';) {
            char c = text[i];
            if (quoted) {
                out += c;
                if (c == '"' && previous != '\\') quoted = false;
                previous = (c == '\\' && previous == '\\') ? '\0' : c;
                ++i;
                continue;
            }
            if (c == '#') {
                if (text[i + 1] == '\0') {
                    message = 6;
                    return 5;
                }
                ++i;
                int status = 0;
                message = timeSpec(text, &i, now, out, status);
                if (message != 0) return status;
                previous = '\0';
                continue;
            }
            out += c;
            if (c == '"' && previous != '\\') quoted = true;
            // A backslash after a backslash does not escape what follows.
            previous = (c == '\\' && previous == '\\') ? '\0' : c;
            ++i;
        }
    }
    size_t first = out.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string::npos) return 5;
    out.erase(0, first);
    return 0;
}

std::string auditQuoted(const char *name) {
    std::string out = "\"";
    for (const char *p = name != nullptr ? name : ""; *p != '\0'; ++p) {
        if (*p == '"' || *p == '\'' || *p == '\\') out += '\\';
        out += *p;
    }
    return out + "\"";
}
