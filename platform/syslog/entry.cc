/*
 * Turns one raw datagram, or a text of the listener's own, into a single log line of time, host
 * and text. format_entry takes the priority and then the time off the front, in that order, and
 * escapes what is left; own_line has nothing to take off. No state is kept between calls.
 */
#include "entry.h"

#include <syslog.h>

#include <cstring>

namespace pvsyslog {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// A two-character field of digits (a leading blank allowed where blank)
// within lo..hi.
bool field(const std::string &s, size_t at, int lo, int hi, bool blank) {
    // Both characters are read unchecked: is_time makes sure of 15 characters first. With blank
    // set, " 5" gives 5.
    char a = s[at], b = s[at + 1];
    if (!digit(b) || !(digit(a) || (blank && a == ' '))) return false;
    int v = (a == ' ' ? 0 : a - '0') * 10 + (b - '0');
    return v >= lo && v <= hi;
}

std::string when(time_t now) {
    char buf[32];
    tm local;
    // The result must be 15 characters wide, as a datagram's time is; another length or a failed
    // conversion gives the fixed date.
    if (localtime_r(&now, &local) == nullptr ||
        strftime(buf, sizeof buf, "%b %e %H:%M:%S", &local) != 15)
        return "Jan  1 00:00:00";
    return buf;
}

void escape(const std::string &text, std::string *line) {
    // Unsigned, so that bytes from 0x80 up are not taken for control characters. A newline (10)
    // becomes ^J, as 10 + 64 is 'J'.
    for (unsigned char c : text) {
        if (c == 0x7f) {
            *line += "^?";
        } else if (c < 0x20 && c != '\t') {
            *line += '^';
            *line += static_cast<char>(c + '@');
        } else {
            *line += static_cast<char>(c);
        }
    }
}

}  // namespace

bool is_time(const std::string &s) {
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (s.size() < 15 || s[3] != ' ' || s[6] != ' ' || s[9] != ':' || s[12] != ':') return false;
    bool month = false;
    for (const char *m : kMonths) month = month || s.compare(0, 3, m) == 0;
    return month && field(s, 4, 1, 31, true) && field(s, 7, 0, 23, false) &&
           field(s, 10, 0, 59, false) && field(s, 13, 0, 60, false);
}

Entry format_entry(const char *data, size_t size, time_t now, const std::string &host) {
    // The text ends at the first NUL or at size, so data needs no terminator.
    std::string text(data, strnlen(data, size));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    int value = LOG_USER | LOG_NOTICE;
    if (text.size() > 2 && text[0] == '<') {
        size_t close = text.find('>');
        // One to three digits, so stoi cannot overflow. <30> gives facility 24 and priority 6; any
        // other form stays in the text, logged as user.notice.
        if (close != std::string::npos && close > 1 && close <= 4 &&
            text.find_first_not_of("0123456789", 1) == close) {
            value = std::stoi(text.substr(1, close - 1));
            text.erase(0, close + 1);
        }
    }
    Entry e;
    e.facility = value & LOG_FACMASK;
    e.priority = value & LOG_PRIMASK;
    // The time is taken only with the blank after it, which ends the field.
    if (text.size() > 15 && text[15] == ' ' && is_time(text)) {
        e.line = text.substr(0, 15);
        text.erase(0, 16);
    } else {
        e.line = when(now);
    }
    e.line += ' ';
    escape(host, &e.line);
    e.line += ' ';
    escape(text, &e.line);
    e.line += '\n';
    return e;
}

std::string own_line(const std::string &text, time_t now, const std::string &host) {
    std::string line = when(now) + ' ';
    escape(host, &line);
    line += " syslogd: ";
    escape(text, &line);
    return line + '\n';
}

}  // namespace pvsyslog
