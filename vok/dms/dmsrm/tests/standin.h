// Drives the outside command stand-ins of platform/vok from a test: what
// each answers next, and what it recorded of its last call.
#ifndef DMSRM_TESTS_STANDIN_H
#define DMSRM_TESTS_STANDIN_H

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace standin {

inline const std::filesystem::path kRoot = "/var/pv/standin";

inline std::filesystem::path dir(const std::string &name) { return kRoot / name; }

inline void write_file(const std::filesystem::path &p, const std::string &text,
                       mode_t mode = 0644) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc) << text;
    chmod(p.c_str(), mode);
}

inline std::string read_file(const std::filesystem::path &p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Everything any stand-in was told or recorded goes.
inline void reset() { std::filesystem::remove_all(kRoot); }

// The next calls of name print out (and err) and exit with rc.
inline void answer(const std::string &name, const std::string &out, int rc,
                   const std::string &err = "") {
    std::filesystem::create_directories(dir(name));
    std::filesystem::remove(dir(name) / "stdout");
    std::filesystem::remove(dir(name) / "stderr");
    if (!out.empty()) write_file(dir(name) / "stdout", out);
    if (!err.empty()) write_file(dir(name) / "stderr", err);
    write_file(dir(name) / "rc", std::to_string(rc) + "\n");
}

// The arguments of the last call, without the program name.
inline std::vector<std::string> argv(const std::string &name) {
    std::vector<std::string> args;
    std::ifstream f(dir(name) / "argv");
    for (std::string line; std::getline(f, line);) args.push_back(line);
    return args;
}

inline int count(const std::string &name) {
    std::ifstream f(dir(name) / "count");
    int n = 0;
    f >> n;
    return n;
}

// The value of variable in the environment of the last call, or "<unset>".
inline std::string env(const std::string &name, const std::string &variable) {
    std::ifstream f(dir(name) / "env");
    for (std::string line; std::getline(f, line);)
        if (line.compare(0, variable.size() + 1, variable + "=") == 0)
            return line.substr(variable.size() + 1);
    return "<unset>";
}

// Waits (at most bound) until name has been called calls times.
inline bool wait_count(const std::string &name, int calls,
                       std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (count(name) < calls) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace standin

#endif
