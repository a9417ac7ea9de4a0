// The system log's configuration, /etc/syslog.conf: lines of a selector and
// an action, separated by blanks or tabs; '#' begins a comment line.
//   selector  = item[;item]...      later items override earlier ones for
//                                   the facilities they name
//   item      = facility[,facility]... . priority
//   facility  = a name (daemon, user, local0 ...) or *
//   priority  = a name: that priority and the more severe ones; =name: that
//               one only; *: all; none: none of the item's facilities
//   action    = an absolute file name (a leading '-' is dropped)
// Shared by the node's log listener and the ffdc_sysparse stand-in, so that
// both read the file alike.
#ifndef PV_PLATFORM_SYSLOG_SELECTOR_H
#define PV_PLATFORM_SYSLOG_SELECTOR_H

#include <string>
#include <vector>

namespace pvsyslog {

struct Rule {
    std::string selector;  // as written
    std::string file;
    struct Item {
        std::vector<int> facilities;  // facility codes (LOG_DAEMON ...); empty: every one
        int priority = -1;            // LOG_EMERG .. LOG_DEBUG; -1: none
        bool exact = false;           // =priority
    };
    std::vector<Item> items;
};

// Parses configuration text; rules whose selector or action cannot be read
// are left out, and each such line is named in *skipped ("line N: why").
std::vector<Rule> parse_config(const std::string &text, std::vector<std::string> *skipped);

// Whether a message of facility code facility (a multiple of 8) and
// priority (0..7) goes to the rule's file.
bool matches(const Rule &rule, int facility, int priority);

// The rules of the file at path; empty when it cannot be read.
std::vector<Rule> read_config(const std::string &path);

}  // namespace pvsyslog

#endif
