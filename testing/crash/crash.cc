// Fault plans and the kill loop.
#include <pv/testing/crash.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <random>

namespace pv::testing {

namespace {

const char *kindName(int op) {
    static const char *names[] = {"open", "write", "sync", "truncate", "rename"};
    return op >= 0 && op < 5 ? names[op] : "other";
}

uint64_t nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

}  // namespace

int FaultPlan::onStep(int op, const char *path) {
    if (op < 0 || op > 31 || !(kinds_ & (1u << op))) return 0;
    long index = count_++;
    steps_.push_back(std::string(kindName(op)) + " " + (path ? path : ""));
    if (index != target_) return 0;
    fired_ = true;
    return error_;
}

int RunKillLoop(const KillLoopOptions &options,
                const std::function<void(volatile uint64_t *)> &child,
                const std::function<void(int, uint64_t)> &verify) {
    void *shared =
        mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return -1;
    volatile uint64_t *progress = static_cast<volatile uint64_t *>(shared);
    *progress = 0;
    std::mt19937 random(options.seed);
    std::uniform_int_distribution<unsigned> delay(0, options.maxDelayUs);
    int done = 0;
    for (; done < options.kills; ++done) {
        uint64_t before = *progress;
        pid_t pid = fork();
        if (pid < 0) break;
        if (pid == 0) {
            child(progress);
            _exit(0);
        }
        // Kill only a child that is past its start-up and changing state.
        uint64_t deadline = nowMs() + options.startTimeoutMs;
        while (*progress == before && nowMs() < deadline) usleep(200);
        bool started = *progress != before;
        if (started) usleep(delay(random));
        kill(pid, SIGKILL);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0) {
        }
        if (!started || !WIFSIGNALED(status)) {
            done = -1;
            break;
        }
        verify(done, *progress);
    }
    munmap(shared, sizeof(uint64_t));
    return done;
}

}  // namespace pv::testing
