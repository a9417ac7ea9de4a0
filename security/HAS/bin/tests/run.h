// Runs a command with its arguments and collects its output and exit code.
#ifndef PV_HAS_RUN_H
#define PV_HAS_RUN_H

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

struct Outcome {
    int rc = -1;
    std::string out, err;
};

inline std::string slurp(const std::string &path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

inline Outcome run(const std::string &dir, const std::vector<std::string> &args) {
    std::string out = dir + "/.out", err = dir + "/.err";
    pid_t p = fork();
    if (p == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char *> argv;
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        setenv("LANG", "C", 1);
        unsetenv("LC_MESSAGES");
        execv(argv[0], argv.data());
        _exit(127);
    }
    Outcome r;
    int st = 0;
    waitpid(p, &st, 0);
    r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

#endif
