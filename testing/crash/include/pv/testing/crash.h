// Crash testing: injected I/O failures and a SIGKILL loop.
//
// FaultPlan counts the I/O steps a component reports through its fault hook
// (the hook signature is int (*)(void *arg, int op, const char *path),
// returning 0 or an errno value to fail the step with) and fails the n-th
// step of the selected kinds. A test first counts the steps of an
// operation, then repeats it failing each step in turn and checks that the
// previous state is still readable.
//
// RunKillLoop starts a child that changes state in a loop, kills it with
// SIGKILL at random points a bounded number of times, and checks the state
// after each kill.
#ifndef PV_TESTING_CRASH_H
#define PV_TESTING_CRASH_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pv::testing {

// The step kinds; components number their hook's operations the same way.
enum FaultOp {
    kFaultOpen = 0,
    kFaultWrite = 1,
    kFaultSync = 2,
    kFaultTruncate = 3,
    kFaultRename = 4
};

constexpr unsigned FaultMask(FaultOp op) { return 1u << op; }
constexpr unsigned kWritesSyncsRenames = FaultMask(kFaultWrite) | FaultMask(kFaultSync) |
                                         FaultMask(kFaultTruncate) | FaultMask(kFaultRename);

class FaultPlan {
  public:
    explicit FaultPlan(unsigned kinds = kWritesSyncsRenames) : kinds_(kinds) {}

    // Fail the step of index n (0-based, among the selected kinds) with
    // error; n < 0 fails nothing.
    void failAt(long n, int error) {
        target_ = n;
        error_ = error;
    }
    // Selected steps seen so far, and a line per step ("sync /x/t.key").
    long count() const { return count_; }
    const std::vector<std::string> &steps() const { return steps_; }
    // Whether the armed step was reached (and failed).
    bool fired() const { return fired_; }
    void reset() {
        count_ = 0;
        fired_ = false;
        steps_.clear();
    }

    int onStep(int op, const char *path);
    // For a component's hook: arg is the FaultPlan.
    static int Hook(void *arg, int op, const char *path) {
        return static_cast<FaultPlan *>(arg)->onStep(op, path);
    }

  private:
    unsigned kinds_;
    long target_ = -1;
    int error_ = 0;
    long count_ = 0;
    bool fired_ = false;
    std::vector<std::string> steps_;
};

struct KillLoopOptions {
    int kills = 50;                   // children killed, then the loop ends
    unsigned seed = 1;                // for the random kill points
    unsigned maxDelayUs = 20000;      // a kill comes 0 to this many us after start-up
    unsigned startTimeoutMs = 10000;  // the child must report progress within this
};

// child runs in a forked process with progress, a counter shared with the
// parent that it advances after each completed step; it never returns. After
// each kill, verify (kill index, progress the child reported) checks the
// state; it may use GoogleTest assertions. Returns the kills done; stops
// early (returning -1) when a child exits by itself or reports no progress
// in time.
int RunKillLoop(const KillLoopOptions &options,
                const std::function<void(volatile uint64_t *progress)> &child,
                const std::function<void(int kill, uint64_t progress)> &verify);

}  // namespace pv::testing

#endif
