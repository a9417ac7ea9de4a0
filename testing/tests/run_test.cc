// The program runner of the shared test support, from a process whose
// other threads allocate all the time (as a test's client library threads
// do): a child that allocated between fork and exec could wait for ever on
// an allocator lock held at the fork (under the address sanitizer it did,
// about every other run); such a hang ends in the test's time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pv/testing/run.h"

namespace {

// Keeps an allocation from being optimised away.
std::atomic<size_t> kept{0};
__attribute__((noinline)) void keep(const std::string &s) { kept += s.size(); }

// Allocates at the end of a random path of two functions, so that nearly
// every allocation has a call stack not seen before: a sanitizer then
// stores it under its lock, as a test's threads do with their first calls.
void left(unsigned path, int depth);
void right(unsigned path, int depth);
void step(unsigned path, int depth) {
    if (depth == 0) {
        std::string s(100, 'x');
        keep(s);
        return;
    }
    if (path & 1)
        left(path >> 1, depth - 1);
    else
        right(path >> 1, depth - 1);
}
__attribute__((noinline)) void left(unsigned path, int depth) { step(path, depth); }
__attribute__((noinline)) void right(unsigned path, int depth) { step(path, depth); }

TEST(TestingRun, ProgramsStartWhileOtherThreadsAllocate) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> churn;
    for (int i = 0; i < 4; ++i)
        churn.emplace_back([&stop, i] {
            std::mt19937 random(static_cast<unsigned>(i));
            while (!stop) step(static_cast<unsigned>(random()), 24);
        });
    int failed = 0;
    for (int i = 0; i < 200 && failed == 0; ++i) {
        pv::testing::RunResult r = pv::testing::run(
            {"/bin/sh", "-c", "echo \"$RUN_TEST_VALUE\""},
            {{"RUN_TEST_VALUE", std::to_string(i)}, {"HOME", pv::testing::kUnset}});
        if (r.status != 0 || r.out != std::to_string(i) + "\n") ++failed;
    }
    stop = true;
    for (std::thread &t : churn) t.join();
    EXPECT_EQ(failed, 0);
    // The environment changes reach the program, an unset name is gone.
    pv::testing::RunResult r = pv::testing::run({"/bin/sh", "-c", "echo \"${HOME-none} $A\""},
                                                {{"HOME", pv::testing::kUnset}, {"A", "b"}});
    EXPECT_EQ(r.out, "none b\n");
    r = pv::testing::run({"/nonexistent/program"});
    EXPECT_EQ(r.status, 127);
    EXPECT_EQ(r.err, "exec /nonexistent/program: No such file or directory\n");
}

}  // namespace
