/*
 * Tests CmdExec at two levels. The first tests feed outputCapture by hand, which gives exact
 * control over the piece lengths that decide growth, termination and the capture limit. The later
 * ones let Execute run real programs and check the exit status, the texts handed to the caller,
 * who frees them, and what the object still holds afterwards.
 */
#include <gtest/gtest.h>
#include <pv/dmsrm_cmdexec.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace {

struct GrowCase {
    const char *name;
    std::vector<size_t> pieces;  // lengths fed to standard output in turn
    size_t max;                  // capacity after the last
};

// The terminator counts towards the capacity. After 255 bytes the 256 are full, so one more byte
// needs 257 and doubles them to 512. With 100 bytes held, 411 more need exactly 512 and doubling
// is enough, while 600 more need 701, and the capacity grows by twice the piece instead: 256 +
// 1200 = 1456.
TEST(CmdExecTest, BufferGrowsByTheRule) {
    const GrowCase cases[] = {
        {"300 bytes into an empty buffer", {300}, 600},
        {"100 bytes into an empty buffer", {100}, 256},
        {"255 bytes and the terminator fit 256", {255}, 256},
        {"one more byte doubles", {255, 1}, 512},
        {"a piece past twice the capacity", {100, 600}, 256 + 1200},
        {"a piece that fills exactly twice the capacity", {100, 411}, 512},
    };
    for (const GrowCase &c : cases) {
        SCOPED_TRACE(c.name);
        CmdExec x;
        std::string want;
        for (size_t n : c.pieces) {
            // The letter follows from the bytes fed so far, so neighbouring pieces differ: after
            // 100 bytes of 'a' the next piece is made of 'w'.
            std::string piece(n, static_cast<char>('a' + want.size() % 26));
            x.outputCapture(piece.data(), static_cast<int>(n), nullptr, 0);
            want += piece;
        }
        EXPECT_EQ(x.stdoutMax(), c.max);
        EXPECT_EQ(x.stdoutSize(), want.size());
        // Built without a length, this string ends at the first zero byte, so a missing or
        // misplaced terminator shows up too.
        EXPECT_EQ(std::string(x.stdoutText()), want);
        EXPECT_EQ(x.stderrText(), nullptr);
    }
}

TEST(CmdExecTest, StderrThatFillsTheBufferIsTerminatedInside) {
    CmdExec x;
    std::string e(255, 'e');
    x.outputCapture(nullptr, 0, e.data(), 255);
    ASSERT_EQ(x.stderrMax(), 256u);
    EXPECT_EQ(x.stderrText()[255], '\0');
    EXPECT_EQ(x.stdoutText(), nullptr);
}

TEST(CmdExecTest, ManyPiecesComeBackWholeAndInOrder) {
    CmdExec x;
    std::string want;
    for (int i = 0; i < 300; ++i) {
        std::string piece(2048, static_cast<char>('A' + i % 50));
        piece[0] = static_cast<char>('0' + i % 10);
        // Both streams grow in the same call but at different rates, so a mix-up of their sizes or
        // buffers would show. Standard output reaches 614400 bytes, which has to stay within
        // kMaxCapture.
        x.outputCapture(piece.data(), 2048, piece.data(), 7);
        want += piece;
    }
    EXPECT_EQ(x.stdoutSize(), want.size());
    EXPECT_EQ(std::string(x.stdoutText(), x.stdoutSize()), want);
    EXPECT_EQ(x.stdoutText()[want.size()], '\0');
    EXPECT_EQ(x.stderrSize(), 300u * 7);
}

TEST(CmdExecTest, CaptureStopsGrowingAtTheLimit) {
    CmdExec x;
    std::string piece(2048, 'z');
    size_t fed = 0;
    // Feeds at least 5000 bytes past the limit, so whole pieces arrive after the buffer is full.
    // Every byte must end up either kept or counted as dropped.
    while (fed < CmdExec::kMaxCapture + 5000) {
        x.outputCapture(piece.data(), 2048, nullptr, 0);
        fed += 2048;
    }
    EXPECT_EQ(x.stdoutSize(), CmdExec::kMaxCapture);
    EXPECT_LE(x.stdoutMax(), CmdExec::kMaxCapture + 1);
    EXPECT_EQ(x.droppedBytes(), fed - CmdExec::kMaxCapture);
    EXPECT_EQ(x.stdoutText()[CmdExec::kMaxCapture], '\0');
}

// Marks a pointer that Execute did not set. The test compares the address before it calls free,
// because this array does not come from malloc.
const char kUntouched[] = "untouched";

struct RunCase {
    const char *name;
    std::vector<const char *> argv;
    int status;
    const char *out;  // kUntouched: left as it was
    const char *err;
};

TEST(CmdExecTest, ExecuteReturnsTheTextsAndTheStatus) {
    const RunCase cases[] = {
        {"silent command", {"/bin/true"}, 0, kUntouched, kUntouched},
        {"exit status", {"/bin/sh", "-c", "exit 7"}, 7, kUntouched, kUntouched},
        {"both streams", {"/bin/sh", "-c", "printf out; printf err >&2; exit 3"}, 3, "out", "err"},
        {"program along PATH", {"echo", "hi"}, 0, "hi\n", kUntouched},
        {"no such program", {"/nonexistent/prog"}, 255, kUntouched, kUntouched},
    };
    CmdExec x;  // one object runs command after command
    for (const RunCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<const char *> argv = c.argv;
        argv.push_back(nullptr);
        char *out = const_cast<char *>(kUntouched), *err = const_cast<char *>(kUntouched);
        EXPECT_EQ(x.Execute(argv.data(), CCommandV1::CaptureStdout | CCommandV1::CaptureStderr,
                            &out, &err),
                  c.status);
        EXPECT_STREQ(out, c.out);
        EXPECT_STREQ(err, c.err);
        if (out != kUntouched) free(out);
        if (err != kUntouched) free(err);
        // The texts now belong to the caller; the object must hold none of them when the next
        // command starts.
        EXPECT_EQ(x.stdoutText(), nullptr);
        EXPECT_EQ(x.stderrText(), nullptr);
    }
}

// A command is over when its own process ends: a background process that
// keeps its pipes open (until the test opens its gate, at most 60 s) holds
// neither the call nor the texts.
TEST(CmdExecTest, ABackgroundProcessDoesNotHoldTheCall) {
    // The process id keeps parallel runs apart, and a gate left behind would end the background
    // loop at once and make the test prove nothing.
    std::string gate = "/tmp/cmdexec_gate." + std::to_string(getpid());
    std::filesystem::remove(gate);
    std::string line = "printf out; (i=0; while [ ! -e " + gate +
                       " ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done) & exit 4";
    const char *argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
    CmdExec x;
    char *out = nullptr;
    auto run = std::async(std::launch::async, [&] {
        return x.Execute(argv, CCommandV1::CaptureStdout, &out, nullptr);
    });
    // The 20 seconds are well below the 60 that the background process can last, so a call that
    // waits for it is noticed.
    bool returned = run.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Opened before run.get(), so that even a call that is being held can finish and the test
    // fails instead of lingering.
    std::ofstream(gate).put('\n');
    EXPECT_TRUE(returned) << "the call waited for the background process";
    EXPECT_EQ(run.get(), 4);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "out");
    free(out);
    std::filesystem::remove(gate);
}

TEST(CmdExecTest, ArgumentsReachTheProgramWordForWord) {
    char tmpl[] = "/tmp/cmdexec_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string marker = std::string(tmpl) + "/x";
    std::string injected = ";touch " + marker;
    std::string sub = "$(touch " + marker + ")";
    // A shell would run the touch in the first or the last argument and create the marker. The
    // empty argument must survive as well: echo puts a space on each side of it, hence the two
    // spaces after "it's" in the expected text.
    const char *argv[] = {"/bin/echo",   injected.c_str(), "it's",      "",
                          "two  spaces", "\"q\"",          sub.c_str(), nullptr};
    CmdExec x;
    char *out = nullptr;
    EXPECT_EQ(x.Execute(argv, CCommandV1::CaptureStdout, &out, nullptr), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out), injected + " it's  two  spaces \"q\" " + sub + "\n");
    free(out);
    EXPECT_FALSE(std::filesystem::exists(marker));
    std::filesystem::remove_all(tmpl);
}

TEST(CmdExecTest, NoCommandThrowsAndKeepsNothing) {
    CmdExec x;
    const char *empty[] = {nullptr};
    char *out = nullptr;
    // A null list and a list that holds only its terminator are both refused, and out keeps its
    // null.
    EXPECT_THROW(x.Execute(nullptr, CCommandV1::CaptureStdout, &out, nullptr), CCommandInvalidV1);
    EXPECT_THROW(x.Execute(empty, CCommandV1::CaptureStdout, &out, nullptr), CCommandInvalidV1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(x.stdoutText(), nullptr);
}

}  // namespace
