// A program a test talks to line by line: commands to its standard input,
// answers read from its standard output with a bounded wait.
#ifndef PV_TESTING_LINES_H
#define PV_TESTING_LINES_H

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace pv::testing {

class LineProcess {
  public:
    explicit LineProcess(const std::vector<std::string> &argv);
    ~LineProcess();  // kills and reaps the program
    LineProcess(const LineProcess &) = delete;
    LineProcess &operator=(const LineProcess &) = delete;

    void send(const std::string &line);
    // The next line that contains `needle` (earlier lines are kept in
    // seen()), or nullopt when none came within `limit`.
    std::optional<std::string> expect(const std::string &needle, std::chrono::milliseconds limit);
    // Every line read so far.
    const std::vector<std::string> &seen() const { return seen_; }
    void kill_now();
    pid_t pid() const { return pid_; }

  private:
    bool read_more(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buf_;
    std::vector<std::string> seen_;
    std::size_t next_ = 0;  // first line not yet returned by expect()
};

}  // namespace pv::testing

#endif
