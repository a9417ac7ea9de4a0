// What the tests of tracefmt share: trace files written through libpv_tr
// and given fixed clock data, and runs of the command.
#ifndef PV_TRACE_TESTS_REPORT_TEST_H
#define PV_TRACE_TESTS_REPORT_TEST_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include <pv/testing/run.h>

#include "trace_test.h"

namespace trtest {

// The clock of every fixed file: counter 0 is this second (2023-11-14
// 22:13:20 UTC) and the counter ticks once a nanosecond.
inline constexpr std::uint32_t kT0 = 1700000000;
inline constexpr std::uint32_t kThread = 7;
inline constexpr std::uint32_t kPid = 4242;

// Gives the records of a file (oldest first) the counters ns[i], thread
// kThread, and the header process kPid and program "writer".
void fix_clock(const std::string &path, const std::vector<std::uint64_t> &ns);

// The properties block that tracefmt prints for a fixed file.
std::string properties(const std::string &path);

// The line prefix of the default fields for a record at kT0 + ns.
std::string at(std::uint64_t ns, const char *component = "TEST");

// Runs tracefmt with args in TZ UTC, the C locale and no catalog.
pv::testing::RunResult tracefmt(const std::vector<std::string> &args,
                                std::map<std::string, std::string> env = {});

// A tracefmt that runs while the test goes on.
class Running {
  public:
    explicit Running(const std::vector<std::string> &args);
    ~Running();
    // Waits until the output holds text, at most timeout_ms.
    bool wait_for(const std::string &text, int timeout_ms = 20000);
    // Sends sig and returns the exit status (128 + n for a signal n).
    int stop(int sig);
    const std::string &out() const { return out_; }

  private:
    void read_some(int timeout_ms);
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string out_;
};

class ReportTest : public TraceTest {
  protected:
    void SetUp() override;
    std::string tpl_dir_;
};

}  // namespace trtest

#endif
