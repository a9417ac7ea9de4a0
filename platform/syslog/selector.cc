/*
 * Reads configuration text into rules and decides whether a rule takes a message. parse_config
 * cuts each line into selector and file and hands the selector's items to parse_item, which looks
 * names up in the tables of syslog.h; matches then weighs a rule's items in order. SYSLOG_NAMES
 * must be defined before syslog.h is first included, or those tables are not declared.
 */
#define SYSLOG_NAMES
#include "selector.h"

#include <syslog.h>

#include <fstream>
#include <sstream>

namespace pvsyslog {
namespace {

int code_of(const CODE *table, const std::string &name) {
    for (const CODE *c = table; c->c_name != nullptr; ++c)
        if (name == c->c_name) return c->c_val;
    // Both callers refuse a negative code, so an unknown name spoils its item.
    return -2;
}

bool parse_item(const std::string &text, Rule::Item *item) {
    size_t dot = text.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == text.size()) return false;
    std::string facilities = text.substr(0, dot), priority = text.substr(dot + 1);
    item->exact = false;
    if (priority == "*") {
        item->priority = LOG_DEBUG;
    } else if (priority == "none") {
        item->priority = -1;
    } else {
        if (priority[0] == '=') {
            item->exact = true;
            priority.erase(0, 1);
        }
        item->priority = code_of(prioritynames, priority);
        // "none" is in the table as a mark, not as a priority.
        if (item->priority < 0 || item->priority > LOG_DEBUG) return false;
    }
    std::istringstream list(facilities);
    for (std::string f; std::getline(list, f, ',');) {
        if (f == "*") {
            // An empty list stands for every facility, so names read before the * are dropped and
            // those after it are not looked at.
            item->facilities.clear();
            return true;
        }
        int code = code_of(facilitynames, f);
        if (code < 0 || code == INTERNAL_MARK) return false;
        item->facilities.push_back(code);
    }
    return !item->facilities.empty();
}

}  // namespace

std::vector<Rule> parse_config(const std::string &text, std::vector<std::string> *skipped) {
    std::vector<Rule> rules;
    std::istringstream in(text);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        // Counted before blank and comment lines are passed over, so that skip gives the line's
        // true place in the text.
        ++number;
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        size_t gap = line.find_first_of(" \t", start);
        size_t action = gap == std::string::npos ? gap : line.find_first_not_of(" \t", gap);
        auto skip = [&](const std::string &why) {
            if (skipped) skipped->push_back("line " + std::to_string(number) + ": " + why);
        };
        if (action == std::string::npos) {
            skip("no action");
            continue;
        }
        Rule rule;
        rule.selector = line.substr(start, gap - start);
        rule.file = line.substr(action);
        while (!rule.file.empty() && (rule.file.back() == ' ' || rule.file.back() == '\t'))
            rule.file.pop_back();
        if (!rule.file.empty() && rule.file[0] == '-') rule.file.erase(0, 1);
        if (rule.file.empty() || rule.file[0] != '/') {
            skip("the action is no file name");
            continue;
        }
        std::istringstream items(rule.selector);
        bool ok = true;
        for (std::string t; std::getline(items, t, ';');) {
            Rule::Item item;
            // One bad item leaves out the whole rule: without a lost mail.none, say, the rest
            // would select more than was written.
            if (!parse_item(t, &item)) ok = false;
            rule.items.push_back(item);
        }
        if (!ok || rule.items.empty()) {
            skip("bad selector " + rule.selector);
            continue;
        }
        rules.push_back(rule);
    }
    return rules;
}

// The last item that names the facility decides. With *.info;mail.none, mail at err passes the
// first item, as 3 <= 6, and is then refused by the second; daemon at err stays accepted, since
// the second does not name it.
bool matches(const Rule &rule, int facility, int priority) {
    bool yes = false;
    for (const Rule::Item &item : rule.items) {
        bool named = item.facilities.empty();
        for (int f : item.facilities) named = named || f == facility;
        if (!named) continue;
        if (item.priority < 0)
            yes = false;
        else
            yes = item.exact ? priority == item.priority : priority <= item.priority;
    }
    return yes;
}

std::vector<Rule> read_config(const std::string &path) {
    std::ifstream in(path);
    // To the caller an unreadable file looks like one without rules, and lines left out go
    // unreported here.
    if (!in) return {};
    std::stringstream text;
    text << in.rdbuf();
    return parse_config(text.str(), nullptr);
}

}  // namespace pvsyslog
