// Walks of /proc for tests. Processes end while a walk runs: one that has
// gone is left out or reads as empty, never an exception (which would end a
// test with threads still to join).
#ifndef PV_TESTING_PROC_H
#define PV_TESTING_PROC_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace pv::testing {

// The text of a file, empty when it cannot be read (its process has gone).
inline std::string proc_text(const std::filesystem::path &path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The numbered entries of a /proc directory: the processes of /proc, the
// threads of /proc/PID/task. An error ends the walk with what it found.
inline std::vector<int> proc_ids(const std::filesystem::path &dir = "/proc") {
    std::vector<int> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename();
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
            out.push_back(std::atoi(name.c_str()));
    }
    return out;
}

// The processes whose command name (/proc/PID/comm) is comm.
inline std::vector<int> pids_named(const std::string &comm) {
    std::vector<int> out;
    for (int pid : proc_ids())
        if (proc_text("/proc/" + std::to_string(pid) + "/comm") == comm + "\n") out.push_back(pid);
    return out;
}

}  // namespace pv::testing

#endif
