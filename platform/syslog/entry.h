// One datagram of syslog(3), "<PRI>TIME TAG[PID]: TEXT", as the one line
// the listener writes: "TIME HOST TAG[PID]: TEXT\n". TIME is the
// datagram's when it is one ("Mmm dd hh:mm:ss", each field in range), else
// the listener's now, and the datagram's bytes then stay in the text. Every
// control character of the text but tab is written ^X (DEL ^?), so that a
// datagram never writes more than one line.
#ifndef PV_PLATFORM_SYSLOG_ENTRY_H
#define PV_PLATFORM_SYSLOG_ENTRY_H

#include <ctime>
#include <string>

namespace pvsyslog {

struct Entry {
    std::string line;  // ends in its only '\n'
    int facility;      // a facility code (a multiple of 8)
    int priority;      // 0..7
};

// Whether the first 15 characters of text are a time a datagram may carry.
bool is_time(const std::string &text);

// The line of a datagram of size bytes received at now on host.
Entry format_entry(const char *data, size_t size, time_t now, const std::string &host);

// A line of the listener's own, at now on host.
std::string own_line(const std::string &text, time_t now, const std::string &host);

}  // namespace pvsyslog

#endif
