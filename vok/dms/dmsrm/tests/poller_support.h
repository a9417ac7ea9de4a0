// Small helpers shared by the poller tests.
#ifndef DMSRM_TESTS_POLLER_SUPPORT_H
#define DMSRM_TESTS_POLLER_SUPPORT_H

#include <pv/vok_strent.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// "a,b" for the list a, b; the list is freed.
inline std::string take_names(strent *list) {
    std::string s;
    for (strent *e = list; e != nullptr; e = e->next)
        s += (s.empty() ? "" : ",") + std::string(e->str);
    freestrlst(list);
    return s;
}

inline strent *make_list(const std::vector<std::string> &names) {
    strent *head = nullptr, *tail = nullptr;
    for (const std::string &n : names) {
        strent *e = createstrent(n.c_str());
        (tail == nullptr ? head : tail->next) = e;
        tail = e;
    }
    return head;
}

// "a=1 b=0" for the hosts a, b, with each status from status(name).
template <class StatusOf>
std::string status_line(const std::vector<std::string> &hosts, StatusOf status) {
    std::string s;
    for (const std::string &h : hosts)
        s += (s.empty() ? "" : " ") + h + "=" + std::to_string(status(h.c_str()));
    return s;
}

// A fresh directory standing in for the daemon's run directory.
struct RunDir {
    RunDir() {
        char tmpl[] = "/var/pv/rundir.XXXXXX";
        std::filesystem::create_directories("/var/pv");
        path = mkdtemp(tmpl);
    }
    ~RunDir() { std::filesystem::remove_all(path); }
    std::string path;
};

#endif
