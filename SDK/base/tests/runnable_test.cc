// Runnable threads and the signal handler thread.
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pv/cu.h>

#include "dev_test.h"

namespace {

using devtest::find;
using devtest::TraceFixture;
using namespace std::chrono_literals;

const std::size_t kPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
// ThreadSanitizer keeps its large per-thread state on a stack that the
// program hands over, so custom stacks need room for it there.
#if defined(__SANITIZE_THREAD__)
const std::size_t kCustomStack = 512 * kPage;
#else
const std::size_t kCustomStack = 32 * kPage;
#endif
// Every wait is bounded; a healthy run takes milliseconds.
constexpr auto kDeadline = 10s;

// A runnable whose run is a function of the test; it stops its thread in its
// own destructor, before the function goes.
class Task : public CRunnableV1 {
  public:
    explicit Task(std::function<void *(Task &)> body, std::size_t stack = 0, int custom = 0,
                  std::size_t red = 0, int block = 0)
        : CRunnableV1(stack, custom, red, block), body_(std::move(body)) {}
    ~Task() override { syncStop(); }

    std::function<void *(Task &)> body_;
    std::function<void(int)> on_sync_signal_;
    std::atomic<int> exceptions_handled{0};

  protected:
    void *run(void *) override { return body_(*this); }
    void *handleException() override {
        ++exceptions_handled;
        std::fputs("exception handled\n", stderr);
        return nullptr;
    }
    void handleSyncSignals(int s) override {
        if (on_sync_signal_) on_sync_signal_(s);
    }
};

// A one-shot gate that a thread waits on with a deadline.
class Gate {
  public:
    void open() {
        std::lock_guard<std::mutex> l(m_);
        open_ = true;
        cv_.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, kDeadline, [this] { return open_; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

bool eventually(const std::function<bool()> &done) {
    auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class Runnable : public TraceFixture {};

TEST_F(Runnable, SizesOfStackAndRedZone) {
    Task pages([](Task &) { return nullptr; }, 0, 1, 2, 0);
    EXPECT_EQ(pages.getStackSize(), 24 * kPage);
    EXPECT_EQ(pages.getRedZoneSize(), 2 * kPage);
    Task bytes([](Task &) { return nullptr; }, 0, 1, 4096, 0);
    EXPECT_EQ(bytes.getRedZoneSize(), 4096u);
    Task given([](Task &) { return nullptr; }, 40 * kPage, 0, 0, 0);
    EXPECT_EQ(given.getStackSize(), 40 * kPage);
}

struct StackSeen {
    void *low = nullptr;
    std::size_t size = 0;
    // Where a local of the task lay, kept as a number: only its place is
    // compared, the local itself is gone by then.
    std::uintptr_t local = 0;
};

void *note_stack(StackSeen &seen) {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstack(&attr, &seen.low, &seen.size);
    pthread_attr_destroy(&attr);
    int here = 0;
    seen.local = reinterpret_cast<std::uintptr_t>(&here);
    return nullptr;
}

TEST_F(Runnable, CustomStackIsUsedAgainOnTheNextStart) {
    StackSeen first, second;
    StackSeen *target = &first;
    Task t([&](Task &) { return note_stack(*target); }, kCustomStack, 1, 2, 0);
    t.start(nullptr);
    t.join(nullptr);
    target = &second;
    t.start(nullptr);
    t.join(nullptr);
    EXPECT_EQ(first.size, kCustomStack);
    EXPECT_EQ(first.low, second.low);
    auto *low = static_cast<char *>(first.low);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(low) % kPage, 0u);  // right above the red zone
    EXPECT_GE(first.local, reinterpret_cast<std::uintptr_t>(low));
    EXPECT_LT(first.local, reinterpret_cast<std::uintptr_t>(low + first.size));
}

// Death tests take no trace fixture: the child they run in makes its own
// scratch directory and dies before it could remove it.
TEST(RunnableDeath, RedZoneBelowTheCustomStackFaults) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Task t(
                [](Task &) -> void * {
                    StackSeen seen;
                    note_stack(seen);
                    volatile char *below = static_cast<char *>(seen.low) - 1;
                    *below = 1;
                    return nullptr;
                },
                kCustomStack, 1, 1, 0);
            t.start(nullptr);
            t.join(nullptr);
        },
        "");
}

// The signals that the block flag blocks, besides 20 to 30.
const int kAsync[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGUSR1, SIGUSR2,
                      SIGALRM, SIGTERM, SIGCHLD, SIGCONT};

std::vector<int> blocked_in_thread() {
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    std::vector<int> out;
    for (int s = 1; s < 32; ++s)
        if (sigismember(&now, s)) out.push_back(s);
    return out;
}

TEST_F(Runnable, SignalMaskFollowsTheBlockFlag) {
    // The test's own thread blocks something, so that an inherited mask shows.
    sigset_t mine, former;
    sigemptyset(&mine);
    sigaddset(&mine, SIGWINCH);
    pthread_sigmask(SIG_BLOCK, &mine, &former);
    std::vector<int> open_mask, blocked_mask;
    Task open([&](Task &) {
        open_mask = blocked_in_thread();
        return nullptr;
    });
    Task blocking(
        [&](Task &) {
            blocked_mask = blocked_in_thread();
            return nullptr;
        },
        0, 0, 0, 1);
    open.start(nullptr);
    blocking.start(nullptr);
    open.join(nullptr);
    blocking.join(nullptr);
    pthread_sigmask(SIG_SETMASK, &former, nullptr);

    EXPECT_TRUE(open_mask.empty());
    std::vector<int> want(std::begin(kAsync), std::end(kAsync));
    for (int s = 20; s <= 30; ++s) want.push_back(s);
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    EXPECT_EQ(blocked_mask, want);
}

TEST_F(Runnable, StartWhileRunningIsRefused) {
    Gate release, entered;
    std::atomic<int> runs{0};
    Task t([&](Task &) {
        ++runs;
        entered.open();
        release.wait();
        return reinterpret_cast<void *>(0x5);
    });
    EXPECT_EQ(t.getThreadId(), pthread_t{0});
    pthread_t id = t.start(nullptr);
    ASSERT_TRUE(entered.wait());
    EXPECT_TRUE(t.getRunning());
    EXPECT_TRUE(pthread_equal(t.getThreadId(), id));
    try {
        t.start(nullptr);
        ADD_FAILURE() << "second start accepted";
    } catch (const CExceptionV1 &e) {
        EXPECT_EQ(e.getErrorCode(), 1);
        EXPECT_STREQ(e.what(), "CException");
    }
    release.open();
    void *result = nullptr;
    t.join(&result);
    EXPECT_EQ(result, reinterpret_cast<void *>(0x5));
    EXPECT_FALSE(t.getRunning());
    EXPECT_EQ(t.getThreadId(), pthread_t{0});
    // Once run has returned, the object starts again.
    t.start(nullptr);
    t.join(nullptr);
    EXPECT_EQ(runs.load(), 2);
    // Nothing is left to join.
    try {
        t.join(nullptr);
        ADD_FAILURE() << "joined twice";
    } catch (const CExceptionV1 &e) {
        EXPECT_EQ(e.getErrorCode(), ESRCH);
    }
}

TEST_F(Runnable, StartWithoutJoinReapsTheFormerThread) {
    std::atomic<int> runs{0};
    Task t([&](Task &) {
        ++runs;
        return nullptr;
    });
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(eventually([&] { return !t.getRunning(); }));
        t.start(nullptr);
    }
    ASSERT_TRUE(eventually([&] { return !t.getRunning(); }));
    t.join(nullptr);
    EXPECT_EQ(runs.load(), 20);
}

TEST_F(Runnable, StopFromInsideRunIsRefused) {
    std::atomic<int> code{-1};
    Task t([&](Task &self) {
        try {
            self.stop();
        } catch (const CExceptionV1 &e) {
            code = e.getErrorCode();
        }
        self.syncStop();  // only traces
        return nullptr;
    });
    Task never([](Task &) { return nullptr; });
    never.stop();  // nothing to stop
    EXPECT_FALSE(never.getRunning());
    t.start(nullptr);
    t.join(nullptr);
    EXPECT_EQ(code.load(), 1);
}

// A runnable blocked in a read of a pipe that never gets data; a clean-up
// of its run tells whether the cancellation unwound it.
struct BlockedReader {
    BlockedReader() {
        EXPECT_EQ(pipe(fds), 0);
        task = std::make_unique<Task>([this](Task &) -> void * {
            Cleanup c{cleaned};
            entered.open();
            char byte;
            for (;;) (void)!read(fds[0], &byte, 1);
        });
    }
    ~BlockedReader() {
        task.reset();
        close(fds[0]);
        close(fds[1]);
    }
    struct Cleanup {
        std::atomic<bool> &flag;
        ~Cleanup() { flag = true; }
    };
    int fds[2] = {-1, -1};
    Gate entered;
    std::atomic<bool> cleaned{false};
    std::unique_ptr<Task> task;
};

TEST_F(Runnable, StopCancelsAThreadBlockedInARead) {
    BlockedReader r;
    r.task->start(nullptr);
    ASSERT_TRUE(r.entered.wait());
    r.task->stop();
    EXPECT_FALSE(r.task->getRunning());
    void *result = nullptr;
    r.task->join(&result);
    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_TRUE(r.cleaned.load());
}

// A runnable whose run uses nothing of a derived object: the base class's
// own destructor stops it.
class Bare : public CRunnableV1 {
  public:
    Bare() : CRunnableV1(0, 0, 0, 0) {}

  protected:
    void *run(void *data) override {
        auto *r = static_cast<BlockedReader *>(data);
        BlockedReader::Cleanup c{r->cleaned};
        r->entered.open();
        char byte;
        for (;;) (void)!read(r->fds[0], &byte, 1);
    }
};

TEST_F(Runnable, DestroyingARunningRunnableCancelsAndJoinsIt) {
    BlockedReader r;
    auto *bare = new Bare;
    bare->start(&r);
    ASSERT_TRUE(r.entered.wait());
    delete bare;  // returns only once the thread is gone
    EXPECT_TRUE(r.cleaned.load());
    // Through a derived class that stops its thread first, likewise.
    BlockedReader d;
    d.task->start(nullptr);
    ASSERT_TRUE(d.entered.wait());
    d.task.reset();
    EXPECT_TRUE(d.cleaned.load());
}

TEST_F(Runnable, FailedStartClearsTheRunningFlag) {
    // No stack of that size can be had, in either form.
    const std::size_t huge = std::size_t{1} << 46;
    Task shared([](Task &) { return nullptr; }, huge, 0, 0, 0);
    Task custom([](Task &) { return nullptr; }, huge, 1, 0, 0);
    for (Task *t : {&shared, &custom}) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                t->start(nullptr);
                ADD_FAILURE() << "a thread with a 64 TB stack";
            } catch (const CExceptionV1 &e) {
                // Not "already started": the first failure gave the flag back.
                EXPECT_NE(e.getErrorCode(), 1);
            }
            EXPECT_FALSE(t->getRunning());
            EXPECT_EQ(t->getThreadId(), pthread_t{0});
        }
    }
}

TEST(RunnableDeath, ExceptionLeavingRunEndsTheProcessAfterHandleException) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Task t([](Task &) -> void * { throw CInternalV1(); });
            t.start(nullptr);
            t.join(nullptr);
        },
        "exception handled");
}

// The handler as the kernel calls it for a fault, on the faulting thread.
TEST_F(Runnable, SynchronousSignalGoesToTheRunnableOfItsThread) {
    std::atomic<int> got_a{0}, got_b{0};
    Gate b_ready, b_release;
    Task a([](Task &) {
        CRunnableV1::stubSignalHandler(SIGFPE, nullptr, nullptr);
        return nullptr;
    });
    Task b([&](Task &) {
        b_ready.open();
        b_release.wait();
        return nullptr;
    });
    a.on_sync_signal_ = [&](int s) { got_a = s; };
    b.on_sync_signal_ = [&](int s) { got_b = s; };
    b.start(nullptr);
    ASSERT_TRUE(b_ready.wait());
    a.start(nullptr);
    a.join(nullptr);
    // From a thread that no runnable owns, nobody gets it.
    CRunnableV1::stubSignalHandler(SIGBUS, nullptr, nullptr);
    b_release.open();
    b.join(nullptr);
    EXPECT_EQ(got_a.load(), SIGFPE);
    EXPECT_EQ(got_b.load(), 0);
    auto routed = find(records(), "_SDK", 27);
    ASSERT_EQ(routed.size(), 2u);
    EXPECT_EQ(routed[0].values[0], static_cast<std::uint64_t>(SIGFPE));
    // Only the signal that is neither SIGSEGV nor SIGBUS is traced as such.
    EXPECT_EQ(find(records(), "_SDK", 29).size(), 1u);
}

TEST_F(Runnable, ThreadStartAndEndAreTraced) {
    Task t([](Task &) { return nullptr; });
    pthread_t id = t.start(nullptr);
    t.join(nullptr);
    auto recs = records();
    auto starting = find(recs, "_SDK", 26);
    ASSERT_EQ(starting.size(), 1u);
    EXPECT_EQ(starting[0].values,
              (std::vector<std::uint64_t>{static_cast<std::uint64_t>(id), 24 * kPage}));
    EXPECT_EQ(find(recs, "_SDK", 25).size(), 1u);
}

// Starts, stops, joins and destructions from several threads at once, on
// shared and on private runnables (run also under ThreadSanitizer).
TEST_F(Runnable, ManyThreadsStartAndStopAtOnce) {
    constexpr int kWorkers = 6;
    constexpr int kRounds = 40;
    std::atomic<int> runs{0};
    auto body = [&](Task &) -> void * {
        ++runs;
        for (int i = 0; i < 3; ++i) usleep(100);  // cancellation points
        return nullptr;
    };
    std::vector<std::unique_ptr<Task>> shared;
    for (int i = 0; i < 3; ++i) shared.push_back(std::make_unique<Task>(body));
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            for (int r = 0; r < kRounds; ++r) {
                Task &s = *shared[static_cast<std::size_t>((w + r) % 3)];
                try {
                    s.start(nullptr);
                } catch (const CExceptionV1 &e) {
                    EXPECT_EQ(e.getErrorCode(), 1);  // another worker's start won
                }
                if (r % 2)
                    s.syncStop();
                else
                    try {
                        s.stop();
                    } catch (const CExceptionV1 &) {
                        ADD_FAILURE() << "stop failed";
                    }
                Task own(body, r % 3 == 0 ? kCustomStack : 0, r % 3 == 0, r % 3 == 0 ? 1 : 0,
                         r % 2);
                own.start(nullptr);
                if (r % 4 == 0) own.join(nullptr);
            }
        });
    }
    for (auto &w : workers) w.join();
    for (auto &s : shared) {
        s->syncStop();
        EXPECT_FALSE(s->getRunning());
    }
    EXPECT_GT(runs.load(), 0);
}

// The signal handler thread.
class SignalCatcher : public CSignalHandlerV1 {
  public:
    SignalCatcher() : CSignalHandlerV1(0, 0, 0, 1) {}
    ~SignalCatcher() override { syncStop(); }

    bool wait_for(int signal_number) {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, kDeadline, [&] {
            return std::find(seen_.begin(), seen_.end(), signal_number) != seen_.end();
        });
    }
    std::vector<int> seen() {
        std::lock_guard<std::mutex> l(m_);
        return seen_;
    }

  protected:
    void handleSignal(int s) override {
        std::lock_guard<std::mutex> l(m_);
        seen_.push_back(s);
        cv_.notify_all();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<int> seen_;
};

TEST_F(Runnable, SignalHandlerThreadTakesItsSignalsButNotSigterm) {
    // Process-directed signals reach sigwait only when no other thread takes
    // them.
    sigset_t set, former;
    sigemptyset(&set);
    for (int s : {SIGHUP, SIGUSR1, SIGCHLD}) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, &former);
    {
        SignalCatcher catcher;
        pthread_t id = catcher.start(nullptr);
        for (int s : {SIGHUP, SIGUSR1}) {
            kill(getpid(), s);
            EXPECT_TRUE(catcher.wait_for(s)) << "signal " << s;
        }
        // SIGTERM stays pending in that thread; SIGCHLD sent after it (and
        // numbered above it) comes through alone.
        pthread_kill(id, SIGTERM);
        kill(getpid(), SIGCHLD);
        EXPECT_TRUE(catcher.wait_for(SIGCHLD));
        EXPECT_EQ(catcher.seen(), (std::vector<int>{SIGHUP, SIGUSR1, SIGCHLD}));
    }
    pthread_sigmask(SIG_SETMASK, &former, nullptr);
}

// The managers compile, compare and evaluate their selections and event
// expressions on framework threads, whose default stack is 24 pages. The
// deepest expressions the compiler takes must work there as they do on the
// main thread's large stack. (The sanitizer builds give threads more room:
// this proves something only in a build without them.)
struct DeepExpression {
    std::string text;
    int compiled = -1;
    int evaluated = -1;
    int result = -1;
    int compared = -1;
    int same = -1;
};

int resolve_deep(void *, pv_char_t *name, pv_uint32_t, pv_int32_t parent, cu_validate_data_t *out) {
    static const std::map<std::string, cu_validate_data_t> vars = {{"i", {PV_INT32, 0}},
                                                                   {"l", {PV_INT64, 1}},
                                                                   {"d", {PV_FLOAT64, 2}},
                                                                   {"s", {PV_CHAR_PTR, 3}}};
    auto it = vars.find(name);
    if (parent != -1 || it == vars.end()) return -1;
    *out = it->second;
    return 0;
}

// Parentheses n deep, which the compiler's operator stack bounds: a string
// test and a comparison around operators that cycle through integer, wider
// integer and floating operands, so that the evaluation takes the program's
// shortcuts and its general dispatch.
std::string parenthesised(int n) {
    static const char *const levels[] = {"(i + ", "(l * ", "(d - ", "(i % 7 - "};
    std::string text = "s == 'node1' && ";
    for (int k = 0; k < n; ++k) text += levels[k % 4];
    text += "1";
    text += std::string(static_cast<std::size_t>(n), ')');
    return text + " < 1000000";
}

// A chain of n operators, each the left operand of the next, which the
// block's size bounds: its smallest operands (integer constants) and one
// precedence (nothing folds) make it the deepest.
std::string chained(int n) {
    std::string text = "i";
    for (int k = 0; k < n; ++k) text += k % 2 ? " - 2" : " + 3";
    return text + " > 0";
}

// The largest n whose text compiles, and the error of n + 1.
std::pair<int, int> deepest(std::string (*text)(int)) {
    int n = 0;
    int refused = 0;
    while (refused == 0 && n < 5000) {
        refused = cu_comp_expr_1(text(n + 1).c_str(), CU_EXPR_OPT_CLIENT_LAYOUT, resolve_deep,
                                 nullptr, nullptr);
        if (refused == 0) ++n;
    }
    return {n, refused};
}

void *compile_and_run(DeepExpression &e) {
    alignas(8) char values[4 * 8] = {};
    const int32_t i = 3;
    const int64_t l = 5;
    const double d = 0.5;
    const char *s = "node1";
    std::memcpy(values, &i, sizeof i);
    std::memcpy(values + 8, &l, sizeof l);
    std::memcpy(values + 16, &d, sizeof d);
    std::memcpy(values + 24, &s, sizeof s);
    cu_compiled_expr_t expr = nullptr;
    cu_compiled_expr_t again = nullptr;
    e.compiled =
        cu_comp_expr_1(e.text.c_str(), CU_EXPR_OPT_CLIENT_LAYOUT, resolve_deep, nullptr, &expr);
    if (e.compiled != 0) return nullptr;
    e.evaluated = cu_exec_expr_1(expr, CU_EXPR_OPT_CLIENT_LAYOUT, values, 4, &e.result);
    if (cu_comp_expr_1(e.text.c_str(), CU_EXPR_OPT_CLIENT_LAYOUT, resolve_deep, nullptr, &again) ==
        0) {
        e.compared = cu_same_expr_1(expr, again, 0, &e.same);
        cu_free_expr_1(again, 0);
    }
    cu_free_expr_1(expr, 0);
    return nullptr;
}

TEST_F(Runnable, DeepestExpressionsRunOnTheDefaultStack) {
    const auto [depth, depth_refused] = deepest(parenthesised);
    EXPECT_EQ(depth_refused, CU_EXPR_ESYNTAX) << "too many operators";
    EXPECT_GT(depth, 10);
    const auto [length, length_refused] = deepest(chained);
    EXPECT_EQ(length_refused, CU_EXPR_ENOMEM) << "a block beyond 64 KiB";
    EXPECT_GT(length, 500);

    for (const std::string &text : {parenthesised(depth), chained(length)}) {
        DeepExpression main_thread{text};
        compile_and_run(main_thread);
        ASSERT_EQ(main_thread.compiled, 0);
        ASSERT_EQ(main_thread.evaluated, 0);
        ASSERT_EQ(main_thread.compared, 0);
        EXPECT_EQ(main_thread.same, 1);

        // The arguments of the framework's dispatch threads: default stack,
        // no stack of its own, a red zone of one page, asynchronous signals
        // blocked.
        DeepExpression framework{text};
        Task t([&](Task &) { return compile_and_run(framework); }, 0, 0, 1, 1);
        EXPECT_EQ(t.getStackSize(), 24 * kPage);
        t.start(nullptr);
        t.join(nullptr);
        EXPECT_EQ(framework.compiled, 0);
        EXPECT_EQ(framework.evaluated, 0);
        EXPECT_EQ(framework.result, main_thread.result);
        EXPECT_EQ(framework.compared, 0);
        EXPECT_EQ(framework.same, 1);
    }
}

}  // namespace
