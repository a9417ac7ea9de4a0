/*
 * Checks what is read about processes against facts the test already knows. The ProcInfo cases
 * fork real children, hold them on a pipe and look at them running, stopped, ended or reaped,
 * since the answers differ in these states. ProcArgs compares the command line call with
 * /proc/self/cmdline. ProcStat feeds parse_proc_stat lines written by hand. KeywordInfo writes a
 * small file and reads fields from it through the variadic cu_get_keyword_info_1, where the
 * argument list itself says which lines and tokens are wanted.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pv/cu.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "proc_internal.h"

namespace {

// A child that stays until it is told to go; its command name may be set.
class Child {
  public:
    // Two pipes order the start: the child blocks on hold_ until released, and the byte on ready
    // is written only after the name is set. When the constructor returns, the name can be relied
    // on.
    explicit Child(const char *name = nullptr) {
        int ready[2];
        if (pipe(hold_) != 0 || pipe(ready) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            // A read sees the end of a pipe only when no write end is open, so the child has to
            // drop its own copy or it would wait for itself.
            close(hold_[1]);
            close(ready[0]);
            if (name != nullptr) prctl(PR_SET_NAME, name, 0, 0, 0);
            char b = 1;
            if (write(ready[1], &b, 1) != 1) _exit(1);
            if (read(hold_[0], &b, 1) < 0) _exit(1);  // ends when the parent lets go
            _exit(0);
        }
        close(hold_[0]);
        close(ready[1]);
        char b;
        if (read(ready[0], &b, 1) != 1) std::abort();
        close(ready[0]);
    }
    ~Child() {
        release();
        reap();
    }
    pid_t pid() const { return pid_; }
    void release() {
        // The -1 makes a second call do nothing, as when the destructor follows wait_exited.
        if (hold_[1] >= 0) close(hold_[1]);
        hold_[1] = -1;
    }
    // Waits until the child has ended, without reaping it.
    void wait_exited() {
        release();
        siginfo_t si;
        // WNOWAIT leaves the child a zombie, so its pid stays taken and /proc still shows it until
        // reap().
        waitid(P_PID, pid_, &si, WEXITED | WNOWAIT);
    }
    void reap() {
        // The check keeps a second call from reaching waitpid(-1), which would reap any child.
        // Afterwards pid() gives -1, so a test that needs the number takes it before.
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    int hold_[2] = {-1, -1};
    pid_t pid_ = -1;
};

TEST(ProcInfo, ChildWithAwkwardName) {
    // The kernel puts the name in parentheses in the stat line. A name that holds both kinds and a
    // blank shows that the reader looks for the last closing one, not the first.
    Child child("my) prog (x");
    cu_proc_info_t self{}, info{};
    ASSERT_EQ(cu_get_proc_info_1(&self, getpid()), 1);
    ASSERT_EQ(cu_get_proc_info_1(&info, child.pid()), 1);
    EXPECT_EQ(info.pi_pid, static_cast<pv_uint32_t>(child.pid()));
    EXPECT_STREQ(info.pi_comm, "my) prog (x");
    EXPECT_EQ(info.pi_ppid, static_cast<pv_uint32_t>(getpid()));
    EXPECT_EQ(info.pi_pgrp, static_cast<pv_uint32_t>(getpgrp()));
    EXPECT_EQ(info.pi_sid, static_cast<pv_uint32_t>(getsid(0)));
    EXPECT_EQ(info.pi_uid, getuid());
    EXPECT_EQ(info.pi_suid, geteuid());
    EXPECT_NE(std::strchr("RS", info.pi_state), nullptr);  // on its way into read, or in it
    EXPECT_GE(info.pi_start, self.pi_start);
    EXPECT_EQ(self.pi_pid, static_cast<pv_uint32_t>(getpid()));
    EXPECT_EQ(self.pi_state, 'R');

    kill(child.pid(), SIGSTOP);
    siginfo_t si;
    // Waits for the stop to take effect, as kill can return before that.
    ASSERT_EQ(waitid(P_PID, child.pid(), &si, WSTOPPED | WNOWAIT), 0);
    ASSERT_EQ(cu_get_proc_info_1(&info, child.pid()), 1);
    EXPECT_EQ(info.pi_state, 'T');
    // A stopped child would not read the end of the pipe, so it has to run again before
    // wait_exited.
    kill(child.pid(), SIGCONT);

    child.wait_exited();
    ASSERT_EQ(cu_get_proc_info_1(&info, child.pid()), 1);
    EXPECT_EQ(info.pi_state, 'Z');
    child.reap();
}

TEST(ProcInfo, ThreadResolvesToItsProcess) {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> stop{false};
    std::thread t([&] {
        prctl(PR_SET_NAME, "worker", 0, 0, 0);
        // Set after the name, so once the loop below sees a tid the name worker is in place.
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        while (!stop) std::this_thread::yield();
    });
    while (tid == 0) std::this_thread::yield();
    cu_proc_info_t info{};
    int rc = cu_get_proc_info_1(&info, tid);
    // The thread is joined before any ASSERT: an early return with a joinable thread would end the
    // program through std::terminate.
    stop = true;
    t.join();
    ASSERT_EQ(rc, 1);
    EXPECT_EQ(info.pi_pid, static_cast<pv_uint32_t>(getpid()));
    EXPECT_STRNE(info.pi_comm, "worker");
}

TEST(ProcInfo, VanishedProcessIsNotReadable) {
    pid_t pid;
    {
        Child child;
        pid = child.pid();
    }  // ended and reaped
    cu_proc_info_t info{};
    EXPECT_EQ(cu_get_proc_info_1(&info, pid), -1);
    EXPECT_EQ(cu_get_proc_info_1(&info, -5), -1);
}

TEST(ProcInfo, ProcessTableListsEveryProcessOnce) {
    // b is forked while the parent holds a's write end and inherits it, so a ends only after b.
    // Destruction in reverse order gives exactly that.
    Child a("proc-a"), b("proc-b");
    cu_proc_info_t *procs = nullptr;
    int n = cu_get_procs_1(&procs);
    ASSERT_GT(n, 0);
    ASSERT_NE(procs, nullptr);
    int self = 0, seen_a = 0, seen_b = 0;
    for (int i = 0; i < n; ++i) {
        pid_t p = static_cast<pid_t>(procs[i].pi_pid);
        self += p == getpid();
        if (p == a.pid()) {
            ++seen_a;
            EXPECT_STREQ(procs[i].pi_comm, "proc-a");
        }
        seen_b += p == b.pid();
    }
    EXPECT_EQ(self, 1);
    EXPECT_EQ(seen_a, 1);
    EXPECT_EQ(seen_b, 1);
    free(procs);
}

// Processes that end and are reaped while the table is read are left out;
// the scan itself still succeeds.
TEST(ProcInfo, ProcessTableSurvivesProcessesThatEnd) {
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop) {
            pid_t p = fork();
            if (p == 0) _exit(0);
            if (p > 0) waitpid(p, nullptr, 0);
        }
    });
    // Counted rather than asserted inside the loop, so that the thread is joined before the result
    // is judged.
    int failures = 0;
    for (int i = 0; i < 40; ++i) {
        cu_proc_info_t *procs = nullptr;
        int n = cu_get_procs_1(&procs);
        if (n <= 0) ++failures;
        free(procs);
    }
    stop = true;
    churn.join();
    EXPECT_EQ(failures, 0);
}

std::string file_bytes(const char *path) {
    std::ifstream f(path, std::ios::binary);
    // Read to the end of the stream, since files under /proc report a size of 0.
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST(ProcArgs, BufferSizes) {
    const std::string args = file_bytes("/proc/self/cmdline");
    const unsigned len = static_cast<unsigned>(args.size());
    ASSERT_GT(len, 5u);
    // One byte of the buffer is held back for the NUL, and a completely filled read counts as cut.
    // With a 20-byte command line, size 20 stores 19 and gives 1, size 21 stores all 20 but still
    // gives 1 without a NUL, and size 22 stores 20, adds the NUL and gives 0.
    struct Case {
        unsigned size;
        int rc;
        unsigned stored;  // bytes of the command line stored
        bool nul;         // a NUL after them
    } cases[] = {
        {5, 1, 4, false},        {len, 1, len - 1, false},  {len + 1, 1, len, false},
        {len + 2, 0, len, true}, {len + 100, 0, len, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<char> buf(c.size + 1, '#');  // one guard byte
        EXPECT_EQ(cu_get_proc_args_1(getpid(), buf.data(), c.size), c.rc);
        EXPECT_EQ(std::string(buf.data(), c.stored), args.substr(0, c.stored));
        EXPECT_EQ(buf[c.stored], c.nul ? '\0' : '#');
        EXPECT_EQ(buf[c.size], '#');
    }
    char small[2] = {'#', '#'};
    // Sizes 1 and 0 leave no room for text: the call gives -1 and does not touch the buffer.
    EXPECT_EQ(cu_get_proc_args_1(getpid(), small, 1), -1);
    EXPECT_EQ(cu_get_proc_args_1(getpid(), small, 0), -1);
    EXPECT_EQ(small[0], '#');
}

TEST(ProcArgs, EmptyOrMissing) {
    char buf[64];
    // A zombie's command line is empty.
    Child child;
    child.wait_exited();
    EXPECT_EQ(cu_get_proc_args_1(child.pid(), buf, sizeof buf), -1);
    pid_t gone = child.pid();
    child.reap();
    EXPECT_EQ(cu_get_proc_args_1(gone, buf, sizeof buf), -1);
}

struct StatCase {
    const char *what;
    std::string line;
    bool ok;
    cu_proc_info_t want;  // all but the user ids and the name
    std::string comm;
};

// Fields 4 to 22 and more after a name and state; field 8 is -1 (no
// terminal).
std::string tail(int ppid) {
    // After the parent come group 123, session 124, terminal 0, then -1, the flags 4194560, and as
    // field 22 the start time 987654.
    return std::to_string(ppid) + " 123 124 0 -1 4194560 10 0 0 0 5 6 0 0 20 0 1 0 987654 " +
           "100 200 300 400 500 600 700 800 900 1000 0 0 0 0 0 0 0 17 3 0 0\n";
}

TEST(ProcStat, Parse) {
    const std::string name45(45, 'n');
    const cu_proc_info_t none{};
    // The -1 of field 8 is expected back as 0xFFFFFFFF in pi_ttyp. The name runs from the first
    // opening to the last closing parenthesis, so (a) (b)) gives a) (b), and 45 letters are cut to
    // 39. A number counts only if something ends it: the last case stops at 98, which could be the
    // start of a longer one.
    const StatCase cases[] = {
        {"plain",
         "123 (my prog) S " + tail(1),
         true,
         {123, 1, 124, 123, 0, 0, 987654, 'S', 4194560, 0xFFFFFFFFu, {}},
         "my prog"},
        {"name with parentheses",
         "5 (a) (b)) R " + tail(9),
         true,
         {5, 9, 124, 123, 0, 0, 987654, 'R', 4194560, 0xFFFFFFFFu, {}},
         "a) (b)"},
        {"name cut to 39",
         "7 (" + name45 + ") Z " + tail(2),
         true,
         {7, 2, 124, 123, 0, 0, 987654, 'Z', 4194560, 0xFFFFFFFFu, {}},
         std::string(39, 'n')},
        {"empty name",
         "8 () S " + tail(0),
         true,
         {8, 0, 124, 123, 0, 0, 987654, 'S', 4194560, 0xFFFFFFFFu, {}},
         ""},
        {"no parenthesis", "123 my S " + tail(1), false, none, ""},
        {"unclosed name", "123 (my S 1 2 3\n", false, none, ""},
        {"state not followed by a blank", "123 (x) SX " + tail(1), false, none, ""},
        {"number followed by a letter", "123 (x) S 1x 123 124 0\n", false, none, ""},
        {"ends before field 22", "123 (x) S 1 123 124 0 -1 4194560 10 0 0 0 5\n", false, none, ""},
        {"field 22 not ended", "123 (x) S 1 123 124 0 -1 4194560 10 0 0 0 5 6 0 0 20 0 1 0 98",
         false, none, ""},
    };
    for (const StatCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char> data(c.line.begin(), c.line.end());
        data.push_back('\0');
        cu_proc_info_t got{};
        ASSERT_EQ(pv::cu::parse_proc_stat(data.data(), &got), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(got.pi_pid, c.want.pi_pid);
        EXPECT_EQ(got.pi_ppid, c.want.pi_ppid);
        EXPECT_EQ(got.pi_pgrp, c.want.pi_pgrp);
        EXPECT_EQ(got.pi_sid, c.want.pi_sid);
        EXPECT_EQ(got.pi_start, c.want.pi_start);
        EXPECT_EQ(got.pi_state, c.want.pi_state);
        EXPECT_EQ(got.pi_flags, c.want.pi_flags);
        EXPECT_EQ(got.pi_ttyp, c.want.pi_ttyp);
        EXPECT_EQ(got.pi_comm, c.comm);
    }
}

class KeywordInfo : public ::testing::Test {
  protected:
    // Each test process has a file of its own: ctest runs them in parallel.
    std::string path_ = ::testing::TempDir() + "keyword_info_test." + std::to_string(getpid());
    // The temporary stream is gone at the end of the statement, so the content is in the file
    // before the next call reads it.
    void write(const std::string &content) { std::ofstream(path_, std::ios::binary) << content; }
    void TearDown() override { std::remove(path_.c_str()); }
    const char *path() const { return path_.c_str(); }
};

// A small integer in the place of a keyword pointer asks for a line by its number.
const char *line(int n) { return reinterpret_cast<const char *>(static_cast<std::uintptr_t>(n)); }

TEST_F(KeywordInfo, UidLine) {
    write("Name:\tx\nUid:\t500\t501\t501\t501\n");
    pv_int32_t uid = 0, suid = 0;
    // After the path comes the number of requests; each is a keyword, a number of items, and per
    // item the token's position, its type and where to store it. Position 1 is the first token
    // after the keyword, here 500.
    EXPECT_EQ(cu_get_keyword_info_1(path(), 1, "Uid:", 2, 1, PV_INT32, &uid, 2, PV_INT32, &suid),
              0);
    EXPECT_EQ(uid, 500);
    EXPECT_EQ(suid, 501);
}

TEST_F(KeywordInfo, EveryDataType) {
    write("K: -5 0x1F 010 0xFFFFFFFF 4294967295 3.5 2.25 word rest\n");
    pv_int32_t i32 = 0;
    pv_uint32_t u32 = 0;
    pv_int64_t i64 = 0, neg64 = 0;
    pv_uint64_t u64 = 0;
    pv_float32_t f32 = 0;
    pv_float64_t f64 = 0;
    char text[3] = {'#', '#', '#'};
    // PV_CHAR_PTR takes one argument more, the buffer's size before its address. Size 3 leaves
    // room for two letters and the NUL, so word is stored as wo.
    EXPECT_EQ(cu_get_keyword_info_1(path(), 1, "K:", 8, 1, PV_INT32, &i32, 2, PV_UINT32, &u32, 3,
                                    PV_INT64, &i64, 4, PV_INT64, &neg64, 5, PV_UINT64, &u64, 6,
                                    PV_FLOAT32, &f32, 7, PV_FLOAT64, &f64, 8, PV_CHAR_PTR, 3, text),
              0);
    EXPECT_EQ(i32, -5);
    EXPECT_EQ(u32, 31u);
    EXPECT_EQ(i64, 8);     // leading 0: octal
    EXPECT_EQ(neg64, -1);  // a 32-bit parse widened with its sign
    EXPECT_EQ(u64, 4294967295u);
    EXPECT_EQ(f32, 3.5f);
    EXPECT_EQ(f64, 2.25);
    EXPECT_STREQ(text, "wo");
}

TEST_F(KeywordInfo, NumbersWiderThan32BitsFail) {
    for (const char *token : {"99999999999", "-99999999999", "4294967296"}) {
        SCOPED_TRACE(token);
        write(std::string("K: ") + token + "\n");
        pv_int32_t i32 = 0;
        pv_uint32_t u32 = 0;
        EXPECT_EQ(cu_get_keyword_info_1(path(), 1, "K:", 1, 1, PV_INT32, &i32), -1);
        EXPECT_EQ(cu_get_keyword_info_1(path(), 1, "K:", 1, 1, PV_UINT32, &u32), -1);
    }
    // A signed target accepts the unsigned range too: 4294967295 is stored as -1.
    write("K: 4294967295 -2147483648\n");  // the widest values that fit
    pv_int32_t big = 0, low = 0;
    EXPECT_EQ(cu_get_keyword_info_1(path(), 1, "K:", 2, 1, PV_INT32, &big, 2, PV_INT32, &low), 0);
    EXPECT_EQ(big, -1);
    EXPECT_EQ(low, INT32_MIN);
}

TEST_F(KeywordInfo, LinesByNumber) {
    write("a 1 x\nb 2 y\nc 3 z\nd 4\n");
    pv_int32_t two = 0, three = 0, next = 0;
    char first[8] = "";
    // Line 2, then line 3 (the third line read), then on line 3 again from
    // where that request stopped.
    EXPECT_EQ(
        cu_get_keyword_info_1(path(), 3, line(2), 1, 2, PV_INT32, &two, line(3), 2, 1, PV_CHAR_PTR,
                              8, first, 2, PV_INT32, &three, line(3), 1, 1, PV_CHAR_PTR, 8, first),
        0);
    EXPECT_EQ(two, 2);
    EXPECT_EQ(three, 3);
    // The second request stored c here. The third goes on behind token 2 of the same line, so its
    // position 1 is z, which overwrites the c.
    EXPECT_STREQ(first, "z");
    EXPECT_EQ(cu_get_keyword_info_1(path(), 1, line(4), 1, 2, PV_INT32, &next), 0);
    EXPECT_EQ(next, 4);
}

TEST_F(KeywordInfo, Failures) {
    write("A: 1 2\nB: 12ab 7\nC: 3\n");
    pv_int32_t v = 0, w = 0;
    EXPECT_EQ(cu_get_keyword_info_1("/nonexistent/file", 1, "A:", 1, 1, PV_INT32, &v), -1);
    EXPECT_EQ(cu_get_keyword_info_1(path(), 1, "Z:", 1, 1, PV_INT32, &v), -1);
    EXPECT_EQ(cu_get_keyword_info_1(path(), 1, "A:", 1, 3, PV_INT32, &v), -1);  // line ends
    EXPECT_EQ(cu_get_keyword_info_1(path(), 1, "A:", 1, 1, PV_BINARY_PTR, &v), -1);
    EXPECT_EQ(cu_get_keyword_info_1(path(), 1, nullptr, 1, 1, PV_INT32, &v), -1);
    EXPECT_EQ(cu_get_keyword_info_1(path(), 1, line(50), 1, 1, PV_INT32, &v), -1);
    // Positions within a request have to rise; after token 2, token 1 is already behind.
    EXPECT_EQ(cu_get_keyword_info_1(path(), 1, "A:", 2, 2, PV_INT32, &v, 1, PV_INT32, &w), -1);
    // Keywords are sought forwards only.
    EXPECT_EQ(cu_get_keyword_info_1(path(), 2, "C:", 1, 1, PV_INT32, &v, "A:", 1, 1, PV_INT32, &w),
              -1);
    // A number followed by letters is stored, then ends the call.
    v = 0;
    w = 0;
    EXPECT_EQ(cu_get_keyword_info_1(path(), 1, "B:", 2, 1, PV_INT32, &v, 2, PV_INT32, &w), -1);
    EXPECT_EQ(v, 12);
    EXPECT_EQ(w, 0);
    // A keyword must be the whole first token.
    EXPECT_EQ(cu_get_keyword_info_1(path(), 1, "A", 1, 1, PV_INT32, &v), -1);
}

TEST_F(KeywordInfo, LinesAcrossReadsAndAtTheEnd) {
    // The Uid line straddles the reader's 511-byte chunks.
    std::string filler(500, 'f');
    // The Pad line takes 5 + 500 + 1 = 506 bytes, so the first 511 bytes end five into the Uid
    // line, right behind its tab.
    write("Pad:\t" + filler + "\nUid:\t7\t8\nLast:\t9");
    pv_int32_t uid = 0, suid = 0, last = 0;
    EXPECT_EQ(cu_get_keyword_info_1(path(), 2, "Uid:", 2, 1, PV_INT32, &uid, 2, PV_INT32, &suid,
                                    "Last:", 1, 1, PV_INT32, &last),
              0);
    EXPECT_EQ(uid, 7);
    EXPECT_EQ(suid, 8);
    EXPECT_EQ(last, 9);  // a last line without a newline still counts

    // A line longer than the reader's buffer ends the file.
    write("Long:\t" + std::string(600, 'x') + "\nUid:\t1\t2\n");
    EXPECT_EQ(cu_get_keyword_info_1(path(), 1, "Uid:", 1, 1, PV_INT32, &uid), -1);
}

}  // namespace
