// Runs a program for a test and collects what it wrote and how it ended.
#ifndef PV_TESTING_RUN_H
#define PV_TESTING_RUN_H

#include <map>
#include <string>
#include <vector>

namespace pv::testing {

struct RunResult {
    std::string out;  // standard output
    std::string err;  // standard error
    int status = -1;  // exit status, or 128 + signal number
};

// Runs argv[0] with argv (no shell). env entries are set (or, with an empty
// optional value given as "\x01unset", removed) on top of this process's
// environment; input is fed to standard input.
RunResult run(const std::vector<std::string> &argv,
              const std::map<std::string, std::string> &env = {}, const std::string &input = "");

// The same with standard output on a terminal: a pseudo-terminal in raw
// mode, so that the bytes come through as written, and standard input on
// it too; standard error is a pipe. The output is read for at most
// deadline_s seconds, after which the program is killed (status 128 + 9).
RunResult run_on_terminal(const std::vector<std::string> &argv,
                          const std::map<std::string, std::string> &env = {}, int deadline_s = 60);

// The value for env that removes a variable.
inline const std::string kUnset = "\x01unset";

}  // namespace pv::testing

#endif
