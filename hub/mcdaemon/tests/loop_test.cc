// The select loop over socketpairs: call order, masks, the signal pipe and
// the stop paths.
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loop/loop.h"
#include "loop/sched.h"
#include "support.h"

namespace {

// Runs single passes of the select loop and checks what each one did. A test registers callbacks,
// hooks or queue elements, makes a descriptor ready or a signal pending, calls ctrl_loop_once and
// then reads the globals the callbacks changed. That state outlives a test, so the fixtures reset
// the tables, flags and counters before each one. The signal fixture puts the signal pipe and its
// handlers on top of the socketpair. Passes that should end the process run in a child, judged by
// its exit code and standard error.
std::vector<std::string> calls;

class Loop : public testing::Test {
  protected:
    void SetUp() override {
        calls.clear();
        init_call_tables();
        ctrl_loop_hooks = {};
        hubd_flags = 0;
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair_), 0);
        // The call tables are indexed by descriptor, so one at or above the limit could not be
        // registered.
        ASSERT_LT(pair_[0], kMaxFd);
    }
    void TearDown() override {
        close(pair_[0]);
        close(pair_[1]);
    }
    hubd_test::Recorder recorder_;
    int pair_[2];
};

// The argument doubles as the descriptor, so a test whose callback really runs must register the
// descriptor as its own argument. The byte count in the log shows which write was taken.
void on_read(pv_uint32_t arg) {
    char buf[64];
    ssize_t n = read(static_cast<int>(arg), buf, sizeof buf);
    calls.push_back("read " + std::to_string(n));
}
// Takes itself off the write set: an idle socket stays writable, so a callback left registered
// would run again in the next pass.
void on_write(pv_uint32_t arg) {
    calls.push_back("write " + std::to_string(arg));
    free_write_select(static_cast<int>(arg));
}

TEST_F(Loop, WriteCallbacksRunBeforeReadCallbacksOfTheSameDescriptor) {
    set_read_select(pair_[0], on_read, static_cast<pv_uint32_t>(pair_[0]));
    set_write_select(pair_[0], on_write, static_cast<pv_uint32_t>(pair_[0]));
    EXPECT_EQ(num_wfds, 1);
    // The socket is now readable as well as writable, so a single select reports both. The second
    // pass adds only "read 2", which makes three entries in all.
    ASSERT_EQ(write(pair_[1], "abc", 3), 3);
    ctrl_loop_once();
    EXPECT_EQ(calls, (std::vector<std::string>{"write " + std::to_string(pair_[0]), "read 3"}));
    EXPECT_EQ(num_wfds, 0);
    ASSERT_EQ(write(pair_[1], "de", 2), 2);
    ctrl_loop_once();
    EXPECT_EQ(calls.back(), "read 2");
    EXPECT_EQ(calls.size(), 3u);
}

TEST_F(Loop, FreeReadSelectLowersTheHighestDescriptor) {
    int extra = dup(pair_[1]);
    ASSERT_GT(extra, pair_[0]);
    set_read_select(pair_[0], on_read, 0);
    set_read_select(extra, on_read, 0);
    EXPECT_EQ(highest_fd, extra);
    free_read_select(extra);
    EXPECT_EQ(highest_fd, pair_[0]);
    EXPECT_EQ(soc_call_tbl[extra].func, null_func);
    // A freed slot goes back to null_func with its own descriptor number as argument, not to the 0
    // it was registered with.
    EXPECT_EQ(soc_call_tbl[extra].argument, static_cast<pv_uint32_t>(extra));
    // With nothing registered below, the highest descriptor stays.
    free_read_select(pair_[0]);
    EXPECT_EQ(highest_fd, pair_[0]);
    // Freeing a descriptor that is not registered ends the process with code 1. The statement runs
    // in a child, so the tables here stay as they are.
    EXPECT_EXIT(free_read_select(pair_[0]), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(set_read_select(256, on_read, 0), testing::ExitedWithCode(1), "");
    close(extra);
}

gq_elem *routed;
int routings;

TEST_F(Loop, SkipWaitRunsTheQueuesWithoutBlocking) {
    // Static, so that the lambdas below can use it without a capture.
    static std::vector<std::string> order;
    order.clear();
    ctrl_loop_hooks.complete_responses = [] { order.push_back("complete"); };
    ctrl_loop_hooks.observe_immediate = [] { order.push_back("observe"); };
    ctrl_loop_hooks.route = [](gq_elem *list) {
        order.push_back("route");
        routed = list;
        ++routings;
    };
    ctrl_loop_hooks.send_to_peers = [] { order.push_back("peers"); };
    ctrl_loop_hooks.send_response = [](loop_link *) { order.push_back("response"); };
    ctrl_loop_hooks.send_command = [](loop_link *) { order.push_back("command"); };
    sched_set_query_wait([](void *, void *, sched_arg, sched_arg) { order.push_back("query"); });
    // With the skip flag ignored, the pass would block on this descriptor, as nothing is written
    // to its peer.
    set_read_select(pair_[0], on_read, static_cast<pv_uint32_t>(pair_[0]));  // never readable

    gq_elem e = {};
    routing_queue.head = routing_queue.tail = &e;
    loop_link r1, r2, c1;
    loop_enqueue(&response_queue, &r1);
    loop_enqueue(&response_queue, &r2);
    loop_enqueue(&command_queue, &c1);
    static int instance;
    static sched_inst_waiters waiters;
    // Each wait is registered before its wakeup. The two kinds are taken at different points of
    // the pass: "query" comes before the responses are completed, "awake" after.
    sched_wait_ri(&instance, &waiters, nullptr, nullptr, 0);
    sched_wakeup_ri(&instance, &waiters, 1);
    sched_wait([](const void *, sched_arg, sched_arg) { order.push_back("awake"); }, &instance, 0);
    sched_wakeup(&instance, -1, 0);
    hubd_flags |= HUBD_SKIP_WAIT | HUBD_IMMED_OBSV;
    ctrl_loop_once();
    // One pass uses up all four flags; a skip flag left set would keep the next pass from waiting
    // too.
    EXPECT_EQ(hubd_flags & (HUBD_SKIP_WAIT | HUBD_IMMED_OBSV | HUBD_AWAKE | HUBD_QRY_AWAKE), 0u);
    // The peers step runs twice, after the routing and again after the responses. The response
    // hook runs once per queued link, so r1 and r2 give two entries and c1 gives one "command".
    EXPECT_EQ(order,
              (std::vector<std::string>{"query", "complete", "awake", "observe", "route", "peers",
                                        "response", "response", "peers", "command"}));
    EXPECT_EQ(routed, &e);
    EXPECT_EQ(routing_queue.head, nullptr);
    EXPECT_EQ(response_queue.head, nullptr);
    EXPECT_EQ(command_queue.tail, nullptr);
    EXPECT_TRUE(calls.empty());
}

// Signals are blocked except in select, as in the daemon.
class Signals : public Loop {
  protected:
    void SetUp() override {
        Loop::SetUp();
        signal_count = 0;
        signal_caught_count = 0;
        caught_alrm = 0;
        caught_term = 0;
        caught_chld = 0;
        install_signal_pipe();
    }
    void TearDown() override {
        // Later tests of the same program start children: their SIGCHLD
        // must not reach a closed pipe.
        for (int sig : {SIGALRM, SIGTERM, SIGCHLD}) signal(sig, SIG_DFL);
        // Comes after the handlers are removed, so that a signal still pending cannot run one, and
        // before the pipe they write to is closed.
        pthread_sigmask(SIG_UNBLOCK, &signal_mask, nullptr);
        close(dsig_pfds[0]);
        close(dsig_pfds[1]);
        Loop::TearDown();
    }
    // Starts from -1 so that a failed ioctl cannot pass for an empty pipe.
    static int pipe_bytes() {
        int n = -1;
        ioctl(dsig_pfds[0], FIONREAD, &n);
        return n;
    }
};

int buried;

TEST_F(Signals, TwoSignalsInOneWaitWriteThePipeOnce) {
    ctrl_loop_hooks.bury_children = [] { ++buried; };
    raise(SIGALRM);  // both pending until the loop waits
    raise(SIGCHLD);
    ctrl_loop_once();
    // Both handlers ran during the one wait. signal_count is a running total and reaches 3 below,
    // while signal_caught_count falls back to 0 as the passes account for the signals.
    EXPECT_EQ(signal_count, 2);
    EXPECT_EQ(buried, 1);
    EXPECT_EQ(caught_alrm, 0);
    EXPECT_EQ(caught_chld, 0);
    // The first read only accounts for one signal; the pipe stays readable.
    EXPECT_EQ(pipe_bytes(), 4);
    EXPECT_EQ(signal_caught_count, 1);
    ctrl_loop_once();
    EXPECT_EQ(pipe_bytes(), 0);
    EXPECT_EQ(signal_caught_count, 0);
    // The first pass already cleared caught_chld, so the second one, woken only by what was left
    // in the pipe, buries nothing.
    EXPECT_EQ(buried, 1);
    // A new signal writes again.
    raise(SIGCHLD);
    ctrl_loop_once();
    EXPECT_EQ(signal_count, 3);
    EXPECT_EQ(buried, 2);
    EXPECT_EQ(pipe_bytes(), 0);
}

int timed_runs;

// The kernel runs a handler before the call it interrupted returns; a
// runtime may run it later (the thread checker runs it at its next
// intercepted call, and select is none). The handler here only sets its
// flag, as one whose pipe word has not come yet: the pass that the signal
// ended still runs the timer's work, without waiting for anything else.
TEST_F(Signals, ASignalThatEndsTheWaitIsTakenInThatPass) {
    ASSERT_EQ(work_queue, nullptr);
    struct sigaction sa = {};
    // The plus sign turns the lambda into a plain function pointer. This handler replaces the
    // installed one and writes nothing to the pipe, so only the flag can tell the loop about the
    // signal.
    sa.sa_handler = +[](int) { caught_alrm = 1; };
    sa.sa_mask = signal_mask;
    ASSERT_EQ(sigaction(SIGALRM, &sa, nullptr), 0);
    // What wakes the loop when the signal does not, well after the timer.
    set_read_select(pair_[0], on_read, static_cast<pv_uint32_t>(pair_[0]));
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog([&] {  // made with the signals blocked: SIGALRM goes to the loop
        std::unique_lock<std::mutex> l(m);
        // Returns false only if done is still unset after 10 seconds, twenty times the timer's
        // 0.5. The byte then wakes the loop, and a hang becomes a failure with "read 1" in calls.
        if (!cv.wait_for(l, std::chrono::seconds(10), [&] { return done; }))
            (void)write(pair_[1], "w", 1);
    });
    sched_set_timer(nullptr);
    timed_runs = 0;
    sched_action([](sched_arg, sched_arg) { ++timed_runs; }, 0, 0.5);
    ctrl_loop_once();
    {
        // Set under the mutex, so the watchdog cannot miss it between testing done and going to
        // sleep.
        std::lock_guard<std::mutex> l(m);
        done = true;
    }
    cv.notify_one();
    // The thread uses this test's locals and pair_, so it has to end before they go.
    watchdog.join();
    EXPECT_EQ(timed_runs, 1);
    EXPECT_TRUE(calls.empty()) << "the loop slept on after SIGALRM until the watchdog woke it";
    EXPECT_EQ(work_queue, nullptr);
    free_read_select(pair_[0]);
}

void print_stop(const errlog_record &r) {
    pv_int32_t cause;
    // The stop cause is the first four bytes of the record's data; copying them makes no demand on
    // alignment.
    std::memcpy(&cause, r.data, 4);
    std::fprintf(stderr, "template %d type %d cause %d\n", r.index, r.type, cause);
}

// Leaves a line on standard error so that a test can tell whether the callback ran before the
// process stopped.
void stop_request(pv_uint32_t fd) {
    char c;
    (void)read(static_cast<int>(fd), &c, 1);
    std::fprintf(stderr, "stop request read\n");
    hubd_flags |= HUBD_STOP_NORMAL;
}

TEST_F(Signals, SigtermBeatsAStopRequestOfTheSameWait) {
    // The pattern is anchored at both ends, so a "stop request read" line would fail it: the
    // signal must stop the process before the read callback runs. Code 9 would mean that the pass
    // returned.
    EXPECT_EXIT(
        {
            log_set_writer(print_stop);
            set_read_select(pair_[0], stop_request, static_cast<pv_uint32_t>(pair_[0]));
            (void)write(pair_[1], "s", 1);
            raise(SIGTERM);
            ctrl_loop_once();
            std::_Exit(9);
        },
        testing::ExitedWithCode(0), "^template 1 type 2 cause 3\n$");
}

TEST_F(Signals, AStopRequestEndsTheIterationItWasReadIn) {
    EXPECT_EXIT(
        {
            log_set_writer(print_stop);
            static int commands;
            ctrl_loop_hooks.send_command = [](loop_link *) { ++commands; };
            static loop_link c;
            loop_enqueue(&command_queue, &c);
            set_read_select(pair_[0], stop_request, static_cast<pv_uint32_t>(pair_[0]));
            (void)write(pair_[1], "s", 1);
            ctrl_loop_once();
            std::fprintf(stderr, "not stopped\n");
            std::_Exit(9);
        },
        testing::ExitedWithCode(0), "stop request read\ntemplate 1 type 2 cause 1\n");
    // A forced stop needs no descriptor: the skip flag keeps the pass from blocking. The causes
    // seen are 1 for a normal request, 2 for a forced one and 3 for SIGTERM.
    EXPECT_EXIT(
        {
            log_set_writer(print_stop);
            hubd_flags |= HUBD_STOP_FORCED | HUBD_SKIP_WAIT;
            ctrl_loop_once();
            std::_Exit(9);
        },
        testing::ExitedWithCode(0), "cause 2");
}

}  // namespace
