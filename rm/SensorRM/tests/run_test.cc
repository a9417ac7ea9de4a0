// Bounded sensor runs as users made in the sandbox's own /etc, and the user
// name checks.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sandbox_users.h"
#include "sensor_run.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The limit passes once the command has written its start file (so that
// the signals find it); the grace time passes at once, or, with
// graceToEnd, only when the run has not ended within 20 s of SIGTERM.
class StepTimer : public SensorTimerV1 {
  public:
    StepTimer(std::string startFile, bool graceToEnd)
        : itsStart(std::move(startFile)), itsGraceToEnd(graceToEnd) {}
    // The seconds of each wait in the order asked. Its size also tells expired() which stage the
    // run is in: 1 is the limit, 2 the grace time, more are repeats.
    std::vector<unsigned> asked;
    // Called with the lock held; the waits on cond release it so that done can be set meanwhile.
    // True means the time is up and the run has not ended. The seconds are recorded but never
    // waited for.
    bool expired(std::unique_lock<std::mutex> &lock, std::condition_variable &cond,
                 const bool &done, unsigned seconds) override {
        asked.push_back(seconds);
        auto until = std::chrono::steady_clock::now() + 20s;
        if (asked.size() == 1) {
            // Creating the file does not signal cond, hence the 10 ms polling. The 20 s bound
            // keeps a command that never starts from hanging the test.
            while (!done && !fs::exists(itsStart) && std::chrono::steady_clock::now() < until)
                cond.wait_for(lock, 10ms);
        } else if (asked.size() == 2 && itsGraceToEnd) {
            // Wakes as soon as done is set, so a command that dies of SIGTERM makes this return
            // false and no SIGKILL is expected.
            cond.wait_until(lock, until, [&done] { return done; });
        } else {
            cond.wait_for(lock, 1ms);
        }
        return !done;
    }

  private:
    std::string itsStart;
    bool itsGraceToEnd;
};

// Users in an overlay of /etc whose upper layer is a tmpfs.
class SensorRun : public ::testing::Test {
  protected:
    // The environment check comes before make(), which mounts over /etc. If either says no, ready_
    // stays false and the tests of this suite are skipped.
    static void SetUpTestSuite() {
        if (std::getenv("PV_SANDBOXED") == nullptr) return;
        // The uid 4342 has to match in the owner argument and the pvsensor line, or the user would
        // not own its home. The home of pvnohome is never created, and the 5000-character field of
        // pvlong makes its entry outgrow a first lookup buffer.
        ready_ = users_.make("sensor", 4342,
                             "pvsensor:x:4342:4342::HOME:/bin/sh\n"
                             "pvnohome:x:4343:4343::SCRATCH/missing:/bin/sh\n"
                             "pvlong:x:4344:4344:" +
                                 std::string(5000, 'g') + ":HOME:/bin/sh\n",
                             "pvsensor:x:4342:\n");
        home_ = users_.home();
    }
    // Also right after a make() that failed half way or was not called, since remove() undoes just
    // what was recorded as done.
    static void TearDownTestSuite() { users_.remove(); }
    void SetUp() override {
        if (!ready_) GTEST_SKIP() << "needs the sandbox as root";
        start_ = home_ + "/started";
        // A start file left by an earlier test would make StepTimer end the limit before the new
        // command has got going.
        fs::remove(start_);
    }
    static inline sensortest::SandboxUsers users_;
    static inline bool ready_ = false;
    static inline std::string home_;
    std::string start_;
};

TEST_F(SensorRun, ExitCodesAndFailures) {
    struct Case {
        const char *user, *command;
        int code;
        // Value 0 accepts any exit code, 1 fails the non-zero ones and 2 fails zero. So "exit 3"
        // fails under 1 alone, and "echo" under 2 alone.
        bool failed[3];  // under ErrorExitValue 0, 1, 2
    } cases[] = {
        {"pvsensor", "echo Int32=5", 0, {false, false, true}},
        {"pvsensor", "exit 3", 3, {false, true, false}},
        {"pvnohome", "echo never", 254, {false, true, false}},
        {"pvsensor", "kill -9 $$", 128 + SIGKILL, {false, true, false}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        SensorCommandV1 cmd;
        SensorRunV1 run;
        cmd.runBounded(c.command, c.user, 60, &run);
        // A command killed by a signal reports 128 plus its number, so kill -9 gives 137.
        EXPECT_EQ(run.exitCode, c.code);
        EXPECT_FALSE(run.timedOut);
        for (std::uint32_t eev = 0; eev < 3; ++eev)
            EXPECT_EQ(SensorRunFailedV1(run, eev), c.failed[eev]) << "ErrorExitValue " << eev;
    }
    SensorCommandV1 cmd;
    SensorRunV1 run;
    // Shows that the command starts in the user's home and under the user's identity.
    cmd.runBounded("pwd; id -un", "pvsensor", 60, &run);
    EXPECT_EQ(run.output, home_ + "\npvsensor\n");
    // An unknown user is an exception at this level; SensorRunAndReadV1 reports it as exit value
    // 253 instead.
    EXPECT_THROW(cmd.runBounded("true", "pvnouser", 60, &run), CExceptionV1);
}

TEST_F(SensorRun, CommandIsEndedAtItsLimit) {
    struct Case {
        const char *prefix;
        int signal;
        std::vector<unsigned> asked;
    } cases[] = {
        {"", SIGTERM, {90, kSensorKillGrace}},
        // Ignoring SIGTERM (the sleep inherits that) leaves SIGKILL.
        {"trap '' TERM; ", SIGKILL, {90, kSensorKillGrace, kSensorKillRepeat}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.prefix);
        fs::remove(start_);
        // The grace wait may last until the end only where SIGTERM works. With the trap it would
        // use up its whole 20 s before SIGKILL.
        StepTimer timer(start_, c.signal == SIGTERM);
        SensorCommandV1 cmd(&timer);
        SensorRunV1 run;
        // The trap is set before the touch, because the timer lets the signals go once the file
        // exists. "late" would appear in the output if the shell outlived its sleep.
        std::string line = std::string(c.prefix) + "touch " + start_ + "; sleep 1000; echo late";
        auto begun = std::chrono::steady_clock::now();
        cmd.runBounded(line.c_str(), "pvsensor", SensorRunLimitV1(90), &run);
        // Well below the 90 s limit and the sleep, yet above the timer's own 20 s bound.
        EXPECT_LT(std::chrono::steady_clock::now() - begun, 30s);
        EXPECT_TRUE(run.timedOut);
        EXPECT_EQ(run.exitCode, 128 + c.signal);
        EXPECT_EQ(run.output, "");
        // More waits may follow while the killed command is being collected, so just the leading
        // ones are compared. The ASSERT keeps resize() from padding a short list with zeros.
        ASSERT_GE(timer.asked.size(), c.asked.size());
        timer.asked.resize(c.asked.size());
        EXPECT_EQ(timer.asked, c.asked);
        // A timed-out run is a failure even under 0, which accepts any exit code.
        for (std::uint32_t eev = 0; eev < 3; ++eev) EXPECT_TRUE(SensorRunFailedV1(run, eev));
    }
    // Limits below the minimum are raised to it; larger ones such as 600 pass unchanged.
    EXPECT_EQ(SensorRunLimitV1(10), kSensorMinLimit);
    EXPECT_EQ(SensorRunLimitV1(600), 600u);
}

// Withdrawn refreshes: one that runs is killed without waiting for its
// limit (which here passes only after 20 s, and is counted then), none
// starts until they are resumed; a request's run is not touched.
TEST_F(SensorRun, WithdrawnRefreshesEndAtOnce) {
    class Limit : public SensorTimerV1 {
      public:
        std::atomic<int> passed{0};
        bool expired(std::unique_lock<std::mutex> &lock, std::condition_variable &cond,
                     const bool &done, unsigned seconds) override {
            // The size of seconds tells the run limit from the short waits between kills. wait_for
            // gives false only if done is still unset when the time is over, so late means that it
            // ran out.
            bool late = !cond.wait_for(lock, seconds >= kSensorMinLimit ? 20s : 1ms,
                                       [&done] { return done; });
            if (late && seconds >= kSensorMinLimit) ++passed;
            return late;
        }
    } limit;
    SensorCommandV1 cmd(&limit);
    SensorRunV1 run;
    std::string line = "touch " + start_ + "; exec sleep 1000";
    // Withdraws once the command is known to run. The 10 s bound lets the join below return even
    // if the file never appears.
    std::thread stop([&] {
        for (auto end = std::chrono::steady_clock::now() + 10s;
             !fs::exists(start_) && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(10ms);
        cmd.withdrawRefreshes();
    });
    // The last argument marks the run as a refresh; calls that omit it are requests.
    cmd.runBounded(line.c_str(), "pvsensor", 60, &run, true);
    stop.join();
    EXPECT_TRUE(run.withdrawn);
    EXPECT_FALSE(run.timedOut);
    // 137: a withdrawn run gets SIGKILL without a SIGTERM first, and does not count as timed out.
    EXPECT_EQ(run.exitCode, 128 + SIGKILL);
    EXPECT_EQ(limit.passed, 0);
    for (std::uint32_t eev = 0; eev < 3; ++eev) EXPECT_TRUE(SensorRunFailedV1(run, eev));

    // The order matters. The withdrawal above still holds for the first two rows, so the refresh
    // does not start while the request does; the third row resumes refreshes first.
    struct Case {
        bool refresh, resumed, runs;
    } cases[] = {{true, false, false}, {false, false, true}, {true, true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.refresh ? "refresh" : "request") +
                     (c.resumed ? ", resumed" : ""));
        fs::remove(start_);
        if (c.resumed) cmd.resumeRefreshes();
        cmd.runBounded(("touch " + start_ + "; echo Int32=1").c_str(), "pvsensor", 60, &run,
                       c.refresh);
        // The start file tells a command that never began from one whose output was dropped.
        EXPECT_EQ(fs::exists(start_), c.runs);
        EXPECT_EQ(run.withdrawn, !c.runs);
        EXPECT_EQ(run.output, c.runs ? "Int32=1\n" : "");
    }
    EXPECT_EQ(limit.passed, 0);
    // Not while a request runs: withdrawal ends only refreshes.
    fs::remove(start_);
    // Withdrawn both before the request starts and, by the thread, while it sleeps. "done" comes
    // after the sleep, so it shows that the request ran to its end.
    cmd.withdrawRefreshes();
    std::thread late([&] {
        for (auto end = std::chrono::steady_clock::now() + 10s;
             !fs::exists(start_) && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(10ms);
        cmd.withdrawRefreshes();
    });
    cmd.runBounded(("touch " + start_ + "; sleep 0.2; echo done").c_str(), "pvsensor", 60, &run);
    late.join();
    EXPECT_FALSE(run.withdrawn);
    EXPECT_EQ(run.output, "done\n");
}

TEST_F(SensorRun, OutputIsCappedAndTheRestDrained) {
    SensorCommandV1 cmd;
    SensorRunV1 run;
    // 10 MiB on each stream is far more than a pipe holds, so the command would block for good if
    // either were left unread.
    cmd.runBounded(
        "head -c 10485760 /dev/zero | tr '\\0' x; head -c 10485760 /dev/zero >&2; "
        "echo done",
        "pvsensor", 60, &run);
    EXPECT_EQ(run.exitCode, 0);
    // The counters cover what was read, not what was kept: 10485760 plus the 5 bytes of "done\n".
    EXPECT_EQ(run.outputBytes, 10485760u + 5);
    EXPECT_EQ(run.errorBytes, 10485760u);
    ASSERT_EQ(run.output.size(), kSensorOutputCap);
    // The first bytes are the ones kept, so "done" at the end is cut off.
    EXPECT_EQ(run.output.find_first_not_of('x'), std::string::npos);
    // The object is ready for the next run, with nothing of the last one.
    cmd.runBounded("echo Int32=1", "pvsensor", 60, &run);
    EXPECT_EQ(run.output, "Int32=1\n");
    EXPECT_EQ(run.errorBytes, 0u);
}

// A monitored refresh publishes nothing of a failed or cut-off run; a
// request's report reads the values all the same.
TEST_F(SensorRun, RefreshPublishesOnlyGoodRuns) {
    constexpr std::uint16_t kExit = 1u << SENSOR_EXIT_VALUE, kInt = 1u << SENSOR_INT32;
    struct Case {
        const char *user, *command;
        std::uint32_t errorExitValue;
        bool forResponse;
        bool publish, failure;
        std::uint16_t changed;
        std::uint32_t exitValue;
        std::int32_t int32;
    } cases[] = {
        {"pvsensor", "echo Int32=6; exit 3", 1, false, false, false, 0, 0, 0},
        {"pvsensor", "echo Int32=6; exit 3", 0, false, true, false, kExit | kInt, 3, 6},
        {"pvsensor", "echo Int32=6", 2, false, false, false, 0, 0, 0},
        {"pvsensor", "echo Int32=6; exit 3", 1, true, true, true, kExit | kInt, 3, 6},
        // A user that cannot be resolved shows as the runner's exit status
        // for an identity it cannot take, whatever ErrorExitValue says.
        {"pvnouser", "echo Int32=6", 0, false, true, true, kExit, 253, 0},
        {"pvnouser", "echo Int32=6", 1, true, true, true, kExit, 253, 0},
        {"pvnohome", "echo Int32=6", 0, false, true, false, kExit, 254, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.user) + ": " + c.command);
        SensorCommandV1 cmd;
        SensorValuesV1 values;
        // The values start fresh for each row, so an unpublished run must leave them at 0 with
        // nothing marked. "exit 3" under 1 shows both sides: a refresh drops Int32=6, a response
        // keeps it along with a failure text.
        SensorRefreshV1 r =
            SensorRunAndReadV1(cmd, values, c.command, c.user, 10, c.errorExitValue, c.forResponse);
        EXPECT_EQ(r.publish, c.publish);
        EXPECT_EQ(!r.failure.empty(), c.failure);
        EXPECT_EQ(r.changed, c.changed);
        EXPECT_EQ(values.exitValue, c.exitValue);
        EXPECT_EQ(values.int32, c.int32);
    }
    // Cut off at the limit: nothing, whatever the command wrote first.
    StepTimer timer(start_, true);
    SensorCommandV1 cmd(&timer);
    SensorValuesV1 values;
    // Int32=9 is written before the start file, so a good value is already there when the limit
    // passes.
    std::string line = "echo Int32=9; touch " + start_ + "; sleep 1000";
    SensorRefreshV1 r = SensorRunAndReadV1(cmd, values, line.c_str(), "pvsensor", 10, 0, false);
    EXPECT_FALSE(r.publish);
    EXPECT_EQ(values.int32, 0);
    EXPECT_EQ(values.exitValue, 0u);
    ASSERT_FALSE(timer.asked.empty());
    // The 10 s asked for were raised to the minimum before the timer saw them.
    EXPECT_EQ(timer.asked[0], kSensorMinLimit);
}

TEST_F(SensorRun, UserNames) {
    EXPECT_EQ(SensorValidateUserNameV1("pvsensor"), 0);
    EXPECT_EQ(SensorValidateUserNameV1("pvlong"), 0);  // larger than the first buffer
    // The result is an errno value, with 0 for a user that exists.
    EXPECT_EQ(SensorValidateUserNameV1("pvnouser"), ENOENT);
    EXPECT_STREQ(SensorRunUserV1(nullptr), "guest");
    EXPECT_STREQ(SensorRunUserV1("\t"), "guest");  // nothing printable
    EXPECT_STREQ(SensorRunUserV1(""), "guest");
    EXPECT_STREQ(SensorRunUserV1("pvsensor"), "pvsensor");
}

// Blank means without a printable character, and a space counts as printable: "   " is not blank,
// while a lone tab is blank and a control character at once. Null is treated like an empty text.
TEST(SensorText, BlankAndControlCharacters) {
    struct Case {
        const char *text;
        int blank, control;
    } cases[] = {{nullptr, 1, 0}, {"", 1, 0},         {"   ", 0, 0}, {"\t", 1, 1},
                 {"a\tb", 0, 1},  {"disk use", 0, 0}, {"\x7f", 1, 1}};
    for (const Case &c : cases) {
        EXPECT_EQ(SensorIsBlankV1(c.text), c.blank) << (c.text ? c.text : "(null)");
        EXPECT_EQ(SensorContainsCtrlCharsV1(c.text), c.control) << (c.text ? c.text : "(null)");
    }
}

}  // namespace
