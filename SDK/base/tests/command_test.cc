// The command runner: exit statuses, capture and conversion, users,
// environment, signals and the destructor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <pv/dev.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dev_test.h"
#include "locale_support.h"

// glibc's newlocale keeps the search list it builds from LOCPATH (which only
// the tests set); the runner asks it for the code set of the child's locale.
extern "C" __attribute__((visibility("default"), used)) const char *__lsan_default_suppressions() {
    return "leak:__argz_add_sep\n";
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects every pass of output and the end of an asynchronous run.
class Recorder : public CCommandV1 {
  public:
    explicit Recorder(unsigned size = 256) : CCommandV1(size) {}
    ~Recorder() { waitCompletion(nullptr); }

    void outputCapture(char *out, int outLen, char *err, int errLen) override {
        std::lock_guard<std::mutex> g(m_);
        EXPECT_EQ(out[outLen], '\0');
        EXPECT_EQ(err[errLen], '\0');
        outPasses.emplace_back(out, static_cast<size_t>(outLen));
        out_ += std::string(out, static_cast<size_t>(outLen));
        err_ += std::string(err, static_cast<size_t>(errLen));
        cv_.notify_all();
    }
    void commandComplete(int code) override {
        std::lock_guard<std::mutex> g(m_);
        completed_ = code;
    }
    void commandError(std::exception &e) override {
        std::lock_guard<std::mutex> g(m_);
        error_ = e.what();
    }
    std::string out() {
        std::lock_guard<std::mutex> g(m_);
        return out_;
    }
    std::string err() {
        std::lock_guard<std::mutex> g(m_);
        return err_;
    }
    int completed() {
        std::lock_guard<std::mutex> g(m_);
        return completed_;
    }
    // Waits (bounded) until the output holds text.
    bool awaitOutput(const std::string &text, std::chrono::seconds limit = 20s) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, limit, [&] { return out_.find(text) != std::string::npos; });
    }

    std::vector<std::string> outPasses;
    std::string error_;

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::string out_, err_;
    int completed_ = -1;
};

int run(Recorder &r, const char *line, std::vector<const char *> env = {}, unsigned flags = 3) {
    int code = -1;
    if (!env.empty()) env.push_back(nullptr);
    r.runCommandWait(line, env.empty() ? nullptr : env.data(), &code, flags);
    return code;
}

bool alive(pid_t pid) { return kill(pid, 0) == 0; }

TEST(CommandRunner, ExitStatusOfPrivateCommands) {
    struct Case {
        const char *line;
        int status;
    } cases[] = {
        {"true", 0},
        {"sh -c 'exit 3'", 3},
        {"sh -c 'kill -TERM $$'", 128 + SIGTERM},
        {"sh -c 'kill -KILL $$'", 128 + SIGKILL},
        {"/no/such/program", 255},
        {"no-such-program-on-the-path", 255},
    };
    Recorder r;
    for (const Case &c : cases) {
        EXPECT_EQ(run(r, c.line), c.status) << c.line;
        EXPECT_TRUE(r.isComplete());
    }
}

TEST(CommandRunner, RefusesBadRequestsBeforeRunning) {
    Recorder r;
    EXPECT_THROW(r.runCommandWait(nullptr, nullptr, nullptr, 3), CCommandInvalidV1);
    EXPECT_THROW(r.runCommandWait(" \t ", nullptr, nullptr, 3), CCommandInvalidV1);
    EXPECT_THROW(r.runCommand("", nullptr, 3), CCommandInvalidV1);
    EXPECT_THROW(r.runUserCommandWait("true", nullptr, nullptr, nullptr, 3), CCommandNoUserNameV1);
    EXPECT_THROW(r.runUserCommandWait(nullptr, nullptr, "root", nullptr, 3), CCommandInvalidV1);
    try {
        r.runUserCommandWait("true", nullptr, "no-such-user-pv", nullptr, 3);
        ADD_FAILURE() << "unknown user accepted";
    } catch (CGetpwnamErrorV1 &e) {
        EXPECT_EQ(e.getErrorCode(), 0);
    }
    EXPECT_TRUE(r.isComplete());
    EXPECT_EQ(r.waitCompletion(nullptr), -1);
    EXPECT_THROW(CCommandV1(1), CInvalidParameterV1);
}

TEST(CommandRunner, SplitsTheCommandLine) {
    Recorder r;
    EXPECT_EQ(run(r, "printf \"%s|\" prog 'a b' \"c d\"e '' x\\y"), 0);
    EXPECT_EQ(r.out(), "prog|a b|c de||x\\y|");
    // An absolute path: argument 0 is its last part.
    Recorder abs;
    EXPECT_EQ(run(abs, "/bin/cat /proc/self/cmdline"), 0);
    EXPECT_EQ(abs.out(), std::string("cat\0/proc/self/cmdline\0", 23));
}

TEST(CommandRunner, StandardOutputAndErrorApart) {
    struct Case {
        unsigned flags;
        const char *out, *err;
    } cases[] = {{3, "o\n", "e\n"}, {1, "o\n", ""}, {2, "", "e\n"}};
    for (const Case &c : cases) {
        Recorder r;
        EXPECT_EQ(run(r, "sh -c 'echo o 2>/dev/null; echo e >&2; exit 0'", {}, c.flags), 0);
        EXPECT_EQ(r.out(), c.out) << c.flags;
        EXPECT_EQ(r.err(), c.err) << c.flags;
    }
}

TEST(CommandRunner, LongOutputArrivesInOrderedPasses) {
    Recorder r(64);
    EXPECT_EQ(run(r, "sh -c 'i=0; while [ $i -lt 400 ]; do echo line$i; i=$((i+1)); done'"), 0);
    std::string want;
    for (int i = 0; i < 400; ++i) want += "line" + std::to_string(i) + "\n";
    EXPECT_EQ(r.out(), want);
    EXPECT_GT(r.outPasses.size(), want.size() / 63);
    for (const std::string &p : r.outPasses) EXPECT_LE(p.size(), 63u);
}

class LocaleCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        name_ = pv::cu::test::generated_locale("ko_KR", "EUC-KR");
        if (name_.empty()) GTEST_SKIP() << "localedef could not build ko_KR.EUC-KR";
        lang_ = "LANG=" + name_;
        locpath_ = std::string("LOCPATH=") + std::getenv("LOCPATH");
    }
    std::string name_, lang_, locpath_;
};

// EUC-KR text of the child's locale reaches the caller as UTF-8.
TEST_F(LocaleCommand, MultibyteOutputArrivesAsUtf8) {
    Recorder r;
    EXPECT_EQ(run(r, "printf '\\276\\310\\263\\347\\n'", {lang_.c_str(), "LC_ALL="}), 0);
    EXPECT_EQ(r.out(), "\xEC\x95\x88\xEB\x85\x95\n");
}

// With a tiny buffer every pass splits a character; each arrives whole in
// the later pass.
TEST_F(LocaleCommand, SplitCharacterArrivesWhole) {
    Recorder r(4);
    std::string line = "printf 'a";
    std::string want = "a";
    for (int i = 0; i < 10; ++i) {
        line += "\\276\\310\\263\\347";
        want += "\xEC\x95\x88\xEB\x85\x95";
    }
    line += "'";
    EXPECT_EQ(run(r, line.c_str(), {lang_.c_str(), "LC_ALL="}), 0);
    EXPECT_EQ(r.out(), want);
    ASSERT_GT(r.outPasses.size(), 5u);
    for (const std::string &p : r.outPasses) {
        // Whole characters only: a pass never ends inside a sequence.
        size_t i = 0;
        while (i < p.size()) {
            auto c = static_cast<unsigned char>(p[i]);
            size_t n = c < 0x80 ? 1 : c >= 0xE0 ? 3 : 2;
            ASSERT_LE(i + n, p.size()) << "pass ends inside a character";
            i += n;
        }
    }
}

TEST(CommandRunner, EnvironmentOfPrivateCommands) {
    setenv("PV_TEST_INHERITED", "from-daemon", 1);
    Recorder r;
    EXPECT_EQ(run(r, "sh -c 'echo \"$FOO|$PV_TEST_INHERITED\"'", {"FOO=bar"}), 0);
    EXPECT_EQ(r.out(), "bar|from-daemon\n");
    Recorder over;
    EXPECT_EQ(run(over, "sh -c 'echo $PV_TEST_INHERITED'", {"PV_TEST_INHERITED=caller"}), 0);
    EXPECT_EQ(over.out(), "caller\n");
    // The caller's PATH is the one searched.
    Recorder path;
    EXPECT_EQ(run(path, "true", {"PATH=/nonexistent"}), 255);
    unsetenv("PV_TEST_INHERITED");
}

// Nothing of the parent reaches the child but its standard output and
// error; without capture not even those (the three standard descriptors are
// /dev/null then).
TEST(CommandRunner, NoDescriptorOfTheParentLeaks) {
    int fd = open("/dev/null", O_RDONLY);  // not close-on-exec
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dup2(fd, 77), 77);
    // ls, a child of the shell, lists the shell's descriptors.
    Recorder r;
    EXPECT_EQ(run(r, "sh -c 'ls /proc/$$/fd'"), 0);
    EXPECT_EQ(r.out(), "0\n1\n2\n");
    std::string list =
        (fs::temp_directory_path() / ("pv-cmd-fds." + std::to_string(getpid()))).string();
    std::string line = "sh -c '(ls /proc/$$/fd) > " + list + "'";
    Recorder quiet;
    EXPECT_EQ(run(quiet, line.c_str(), {}, 0), 0);
    EXPECT_TRUE(quiet.outPasses.empty());
    std::ifstream in(list);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "0\n1\n2\n");
    fs::remove(list);
    close(77);
    close(fd);
}

// The standard descriptors that nothing captures are /dev/null, so a file
// the command opens never takes their place and its ordinary output never
// lands in that file.
TEST(CommandRunner, UncapturedStandardDescriptorsAreDevNull) {
    std::string file =
        (fs::temp_directory_path() / ("pv-cmd-std." + std::to_string(getpid()))).string();
    struct Case {
        unsigned flags;
        const char *stdout_is;  // what descriptor 1 of the command is
    } cases[] = {{0, "/dev/null"}, {CCommandV1::CaptureStderr, "/dev/null"}};
    for (const Case &c : cases) {
        fs::remove(file);
        std::string line =
            "sh -c 'a=$(readlink /proc/$$/fd/0); b=$(readlink /proc/$$/fd/1); "
            "echo \"$a\" > " +
            file + "; echo \"$b\" >> " + file + "'";
        Recorder r;
        EXPECT_EQ(run(r, line.c_str(), {}, c.flags), 0) << c.flags;
        std::ifstream in(file);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
                  std::string("/dev/null\n") + c.stdout_is + "\n")
            << "flags " << c.flags;
    }
    fs::remove(file);
}

// Holds a command back until the test opens it, so that the command is
// surely still running when the test looks at it or waits for it. The
// command gives up waiting after 20 seconds. The name has a random part:
// test programs run in PID namespaces of their own share the process id.
class Gate {
  public:
    Gate()
        : path_((fs::temp_directory_path() /
                 ("pv-cmd-gate." + std::to_string(getpid()) + "." + std::to_string(next_++) +
                  "." + std::to_string(std::random_device{}())))
                    .string()) {
        fs::remove(path_);
    }
    ~Gate() { fs::remove(path_); }
    // A command line that waits for the gate, then runs the shell text.
    std::string then(const std::string &text) const {
        return "sh -c 'i=0; while [ ! -e " + path_ +
               " ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done; " + text + "'";
    }
    void open() const { std::ofstream(path_).put('\n'); }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
    static inline int next_ = 0;
};

TEST(CommandRunner, AsynchronousRunReportsCompletion) {
    Recorder r;
    Gate first;
    r.runCommand(first.then("echo async; exit 5").c_str(), nullptr, 3);
    EXPECT_FALSE(r.isComplete());
    first.open();
    int code = -1;
    EXPECT_EQ(r.waitCompletion(&code), 0);
    EXPECT_EQ(code, 5);
    EXPECT_EQ(r.completed(), 5);
    EXPECT_EQ(r.out(), "async\n");
    EXPECT_EQ(r.waitCompletion(&code), -1);
    // The object runs the next command.
    Gate second;
    r.runCommand(second.then("exit 6").c_str(), nullptr, 0);
    second.open();
    EXPECT_EQ(r.waitCompletion(&code), 0);
    EXPECT_EQ(code, 6);
}

TEST(CommandRunner, BusyObjectRefusesASecondCommand) {
    Recorder r;
    Gate gate;
    r.runCommand(gate.then("read x; echo done").c_str(), nullptr, 3);
    EXPECT_THROW(run(r, "true"), CCommandRunningV1);
    EXPECT_FALSE(r.isComplete());
    gate.open();
    // Standard input is /dev/null: read ends at once and the command goes on.
    int code = -1;
    EXPECT_EQ(r.waitCompletion(&code), 0);
    EXPECT_EQ(r.out(), "done\n");
}

TEST(CommandRunner, SignalsReachTheChild) {
    Recorder r;
    r.runCommand("sh -c 'echo ready; exec sleep 30'", nullptr, 3);
    ASSERT_TRUE(r.awaitOutput("ready"));
    r.interruptCommand();
    // The command may be over before the wait starts (then the wait
    // returns -1 at once): its status comes from the completion.
    r.waitCompletion(nullptr);
    EXPECT_EQ(r.completed(), 128 + SIGINT);
    // Idle: the signalling operations do nothing.
    r.killCommand();
    r.stopCommand();
}

// A command line that writes the shell's process id to file (atomically)
// and then becomes cmd, and the wait (bounded) for that id.
std::string with_pid_file(const std::string &file, const std::string &prefix,
                          const std::string &cmd) {
    return "sh -c '" + prefix + "echo $$ > " + file + ".part && mv " + file + ".part " + file +
           "; exec " + cmd + "'";
}

pid_t wait_for_pid(const std::string &file) {
    pid_t pid = 0;
    for (auto until = std::chrono::steady_clock::now() + 20s;
         pid == 0 && std::chrono::steady_clock::now() < until;) {
        std::ifstream(file) >> pid;
        if (pid == 0) std::this_thread::sleep_for(10ms);
    }
    fs::remove(file);
    return pid;
}

// The destructor ends a command that ignores SIGINT with SIGKILL after the
// grace time and reaps it.
TEST(CommandRunner, DestructorEndsACommandThatIgnoresInterrupts) {
    std::string pidFile =
        (fs::temp_directory_path() / ("pv-cmd-pid." + std::to_string(getpid()))).string();
    fs::remove(pidFile);
    auto *r = new CCommandV1(256);
    r->setKillGrace(100);
    std::string line = with_pid_file(pidFile, "trap \"\" INT; ", "sleep 60");
    r->runCommand(line.c_str(), nullptr, 3);
    pid_t pid = wait_for_pid(pidFile);
    ASSERT_GT(pid, 0) << "the command did not write its process id";
    r->killCommand();  // SIGINT, ignored
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(r->isComplete());
    EXPECT_TRUE(alive(pid));
    auto start = std::chrono::steady_clock::now();
    delete r;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_FALSE(alive(pid)) << "the child was neither killed nor reaped";
}

// A descendant that keeps the output open does not hold the destructor.
TEST(CommandRunner, DestructorIsNotHeldByADescendant) {
    std::string pidFile =
        (fs::temp_directory_path() / ("pv-cmd-bg." + std::to_string(getpid()))).string();
    fs::remove(pidFile);
    auto *r = new CCommandV1(256);
    r->setKillGrace(100);
    std::string line = "sh -c 'trap \"\" INT; sleep 30 & echo $! > " + pidFile + ".part && mv " +
                       pidFile + ".part " + pidFile + "; wait'";
    r->runCommand(line.c_str(), nullptr, 3);
    pid_t background = wait_for_pid(pidFile);
    ASSERT_GT(background, 0) << "the command did not start its descendant";
    auto start = std::chrono::steady_clock::now();
    delete r;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(alive(background));
    kill(background, SIGKILL);
}

// The command is over when its own process ends: what it wrote arrives, and
// a descendant that keeps the pipes open (waiting, or writing without end)
// holds neither the run nor the runner.
TEST(CommandRunner, ADescendantHoldingThePipesDoesNotHoldTheCommand) {
    Gate holder, flooder;
    // The descendants go on until the test opens their gate (the holder at
    // most 60 s).
    struct Case {
        std::string line;
        const Gate *gate;
        bool exact;  // the flood may come before "after"
    } cases[] = {
        {"sh -c 'echo before; (i=0; while [ ! -e " + holder.path() +
             " ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done; echo late) & "
             "echo after; exit 3'",
         &holder, true},
        {"sh -c 'echo before; (while [ ! -e " + flooder.path() +
             " ]; do echo flood; done) & echo after; exit 3'",
         &flooder, false},
    };
    for (const Case &c : cases) {
        Recorder r;
        r.runCommand(c.line.c_str(), nullptr, 3);
        auto until = std::chrono::steady_clock::now() + 20s;
        while (!r.isComplete() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(r.isComplete()) << "the run waited for the descendant: " << c.line;
        // The capture ends before the gate opens: what the holder writes
        // later must not be read, however slowly the capture thread runs.
        r.waitCompletion(nullptr);
        c.gate->open();
        EXPECT_EQ(r.completed(), 3);
        EXPECT_EQ(r.out().substr(0, 7), "before\n") << c.line;
        if (c.exact) {
            EXPECT_EQ(r.out(), "before\nafter\n");
        }
    }
}

size_t open_descriptors() {
    size_t n = 0;
    for (const auto &e : fs::directory_iterator("/proc/self/fd")) n += e.path().filename() != "";
    return n;
}

struct CancelRun {
    CCommandV1 *runner;
    std::string line;
};

void *run_and_wait(void *arg) {
    auto *c = static_cast<CancelRun *>(arg);
    int code = -1;
    c->runner->runCommandWait(c->line.c_str(), nullptr, &code, 3);
    return nullptr;
}

// A caller cancelled while it waits for the output: the pipes are closed,
// the buffers freed and the runner idle again; the child is left running.
TEST(CommandRunner, CancelledCallerLeavesTheRunnerIdle) {
#ifdef __SANITIZE_THREAD__
    // ThreadSanitizer loses the locks taken by cancellation clean-up handlers.
    GTEST_SKIP() << "cancellation under ThreadSanitizer";
#endif
    std::string pidFile =
        (fs::temp_directory_path() / ("pv-cmd-cancel." + std::to_string(getpid()))).string();
    fs::remove(pidFile);
    size_t before = open_descriptors();
    CCommandV1 r(256);
    CancelRun c{&r, with_pid_file(pidFile, "", "sleep 60")};
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, run_and_wait, &c), 0);
    pid_t pid = wait_for_pid(pidFile);
    ASSERT_GT(pid, 0) << "the command did not write its process id";
    EXPECT_FALSE(r.isComplete());
    ASSERT_EQ(pthread_cancel(t), 0);
    void *result = nullptr;
    ASSERT_EQ(pthread_join(t, &result), 0);
    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_TRUE(r.isComplete());
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_TRUE(alive(pid));
    kill(pid, SIGKILL);
    int status;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    // The runner takes the next command.
    CancelRun next{&r, "true"};
    ASSERT_EQ(pthread_create(&t, nullptr, run_and_wait, &next), 0);
    ASSERT_EQ(pthread_join(t, nullptr), 0);
}

// The asynchronous form runs on the runner's runnable thread: stopping that
// thread cancels the command's run, whose clean-up handlers close the pipes
// and leave the runner idle; the child is left running.
TEST(CommandRunner, StoppedThreadLeavesTheRunnerIdle) {
    std::string pidFile =
        (fs::temp_directory_path() / ("pv-cmd-stop." + std::to_string(getpid()))).string();
    fs::remove(pidFile);
    size_t before = open_descriptors();
    Recorder r;
    CRunnableV1 &thread = r;
    EXPECT_EQ(thread.getThreadId(), pthread_t{});
    std::string line = with_pid_file(pidFile, "", "sleep 60");
    r.runCommand(line.c_str(), nullptr, 3);
    pid_t pid = wait_for_pid(pidFile);
    ASSERT_GT(pid, 0) << "the command did not write its process id";
    EXPECT_TRUE(thread.getRunning());
    EXPECT_NE(thread.getThreadId(), pthread_t{});
    thread.syncStop();
    EXPECT_FALSE(thread.getRunning());
    EXPECT_TRUE(r.isComplete());
    EXPECT_EQ(r.waitCompletion(nullptr), -1);
    EXPECT_EQ(r.completed(), -1);  // neither completed nor failed
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_TRUE(alive(pid));
    kill(pid, SIGKILL);
    int status;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    // The next asynchronous command gets a thread again.
    Gate gate;
    r.runCommand(gate.then("exit 4").c_str(), nullptr, 0);
    EXPECT_TRUE(thread.getRunning());
    gate.open();
    int code = -1;
    EXPECT_EQ(r.waitCompletion(&code), 0);
    EXPECT_EQ(code, 4);
}

// A runner whose completion hook throws: commandError gets the exception
// and its text goes to the trace (component _SDK, category Errors, level 1).
class FailingCompletion : public Recorder {
  public:
    void commandComplete(int) override { throw CInternalV1(); }
};

class CommandTrace : public devtest::TraceFixture {};

TEST_F(CommandTrace, FailedAsynchronousCommandTracesTheText) {
    constexpr std::uint32_t kTraceCommandError = 40;
    struct Case {
        const char *levels;
        size_t records;
    } cases[] = {{"_SDK:Errors=0", 0}, {"_SDK:Errors=1", 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.levels);
        ASSERT_EQ(tr_set_trace_levels_1(c.levels), 0);
        auto before = devtest::find(records(), "_SDK", kTraceCommandError).size();
        FailingCompletion r;
        r.runCommand("true", nullptr, 0);
        EXPECT_EQ(r.waitCompletion(nullptr), 0);
        EXPECT_EQ(r.error_, "CInternal");
        auto recs = devtest::find(records(), "_SDK", kTraceCommandError);
        ASSERT_EQ(recs.size(), before + c.records);
        if (c.records != 0) {
            EXPECT_EQ(recs.back().strings, std::vector<std::string>{"CInternal"});
        }
    }
    // A command that completes traces nothing of the kind.
    ASSERT_EQ(tr_set_trace_levels_1("_SDK:Errors=1"), 0);
    auto before = devtest::find(records(), "_SDK", kTraceCommandError).size();
    Recorder ok;
    ok.runCommand("true", nullptr, 0);
    EXPECT_EQ(ok.waitCompletion(nullptr), 0);
    EXPECT_EQ(devtest::find(records(), "_SDK", kTraceCommandError).size(), before);
}

// Users made in the sandbox's own /etc: an overlay whose upper layer is a
// tmpfs, so nothing reaches the machine.
class UserCommand : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (std::getenv("PV_SANDBOXED") == nullptr || geteuid() != 0) return;
        std::string tmpl = (fs::temp_directory_path() / "pv-users.XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) return;
        scratch_ = tmpl;
        std::string layers = scratch_ + "/layers";
        fs::create_directories(layers);
        if (mount("pv-test", layers.c_str(), "tmpfs", 0, nullptr) != 0) return;
        fs::create_directories(layers + "/upper");
        fs::create_directories(layers + "/work");
        std::string opts =
            "lowerdir=/etc,upperdir=" + layers + "/upper,workdir=" + layers + "/work";
        home_ = scratch_ + "/home";
        fs::create_directories(home_);
        // In a user namespace (an ordinary user's sandbox) the test users'
        // ids do not exist: no user command can switch to them.
        if (chown(home_.c_str(), 4242, 4242) != 0) return;
        chmod(scratch_.c_str(), 0755);
        if (mount("pv-test", "/etc", "overlay", 0, opts.c_str()) != 0) return;
        overlaid_ = true;
        std::ofstream(("/etc/passwd"), std::ios::app)
            << "pvtest:x:4242:4242:Test user:" << home_ << ":/bin/sh\n"
            << "pvnoshell:x:4243:4243::" << home_ << ":\n"
            << "pvnohome:x:4244:4244::" << scratch_
            << "/missing:/bin/sh\n"
            // An entry larger than the lookup's first string area.
            << "pvlong:x:4245:4245:" << std::string(5000, 'g') << ":" << home_ << ":/bin/sh\n";
        std::ofstream("/etc/group", std::ios::app) << "pvtest:x:4242:\npvextra:x:4250:pvtest\n";
        ready_ = true;
    }
    static void TearDownTestSuite() {
        if (overlaid_) umount2("/etc", MNT_DETACH);
        if (!scratch_.empty()) {
            umount2((scratch_ + "/layers").c_str(), MNT_DETACH);
            std::error_code ec;
            fs::remove_all(scratch_, ec);
        }
    }
    void SetUp() override {
        if (!ready_) GTEST_SKIP() << "needs the sandbox as root";
        std::ofstream("/etc/environment", std::ios::trunc) << environment_;
    }
    static void setEnvironmentFile(const std::string &text) {
        std::ofstream("/etc/environment", std::ios::trunc) << text;
    }
    static int runAs(Recorder &r, const char *user, const char *line,
                     std::vector<const char *> env = {}, unsigned flags = 3) {
        int code = -1;
        if (!env.empty()) env.push_back(nullptr);
        r.runUserCommandWait(line, env.empty() ? nullptr : env.data(), user, &code, flags);
        return code;
    }
    static inline bool ready_ = false, overlaid_ = false;
    static inline std::string scratch_, home_;
    static inline std::string environment_ =
        "# a comment=1\nFROMFILE=yes\nPATH=/file/path:/usr/bin:/bin\nLC_MESSAGES=C@lft\nnoequals\n";
};

TEST_F(UserCommand, RunsAsTheUserInTheHomeDirectory) {
    Recorder r;
    EXPECT_EQ(runAs(r, "pvtest", "id -u; id -g; id -G; pwd"), 0);
    EXPECT_EQ(r.out(), "4242\n4242\n4242 4250\n" + home_ + "\n");
    Recorder root;
    EXPECT_EQ(runAs(root, "root", "id -u"), 0);
    EXPECT_EQ(root.out(), "0\n");
    Recorder large;
    EXPECT_EQ(runAs(large, "pvlong", "id -u"), 0);
    EXPECT_EQ(large.out(), "4245\n");
}

// The group signal reaches what the shell started too: the capture ends only
// once the background sleep, which holds the output pipe, is gone.
TEST_F(UserCommand, GroupSignalEndsTheShellAndItsChildren) {
    Recorder r;
    r.runUserCommand("echo ready; sleep 60 & wait", nullptr, "pvtest", 3);
    ASSERT_TRUE(r.awaitOutput("ready"));
    EXPECT_TRUE(r.signalCommandGroup(SIGTERM));
    r.waitCompletion(nullptr);  // -1 when already over
    EXPECT_EQ(r.completed(), 128 + SIGTERM);
    EXPECT_FALSE(r.signalCommandGroup(SIGTERM));  // reaped: nothing to signal
}

TEST_F(UserCommand, EnvironmentFromFileCallerAndPasswordEntry) {
    Recorder r;
    EXPECT_EQ(runAs(r, "pvtest",
                    "echo \"$FROMFILE|$PATH|$HOME|$USER|$LOGNAME|$SHELL|$CALLER|"
                    "${LC_MESSAGES-unset}|${noequals-unset}\"",
                    {"HOME=/wrong", "USER=wrong", "LOGNAME=wrong", "CALLER=1"}),
              0);
    EXPECT_EQ(r.out(),
              "yes|/file/path:/usr/bin:/bin|" + home_ + "|pvtest|pvtest|/bin/sh|1|unset|unset\n");
    // The caller's PATH wins over the file's; without either the default,
    // which never searches the current directory first.
    Recorder caller;
    EXPECT_EQ(runAs(caller, "pvtest", "echo $PATH", {"PATH=/caller:/bin:/usr/bin"}), 0);
    EXPECT_EQ(caller.out(), "/caller:/bin:/usr/bin\n");
    setEnvironmentFile("");
    Recorder none;
    EXPECT_EQ(runAs(none, "pvtest", "echo $PATH"), 0);
    EXPECT_EQ(none.out(), "/usr/ucb:/bin:/usr/bin\n");
    // Nothing of the daemon's own environment leaks into a user command.
    setenv("PV_TEST_DAEMON_ONLY", "x", 1);
    Recorder own;
    EXPECT_EQ(runAs(own, "pvtest", "echo ${PV_TEST_DAEMON_ONLY-unset}"), 0);
    EXPECT_EQ(own.out(), "unset\n");
    unsetenv("PV_TEST_DAEMON_ONLY");
}

// Outside data travels as environment strings and stays data.
TEST_F(UserCommand, OutsideDataStaysData) {
    Recorder r;
    EXPECT_EQ(runAs(r, "root", "printf '%s\\n' \"$EVENT\"", {"EVENT=x; echo injected"}), 0);
    EXPECT_EQ(r.out(), "x; echo injected\n");
}

TEST_F(UserCommand, ShellStatusesAndFailures) {
    struct Case {
        const char *user, *line;
        unsigned flags;
        int status;
        const char *out;
    } cases[] = {
        {"pvtest", "exit 7", 3, 7, ""},         {"pvtest", "no-such-command-pv", 3, 127, ""},
        {"pvnoshell", "echo $0", 3, 0, "sh\n"}, {"pvnohome", "echo never", 0, 254, ""},
        {"pvnohome", "echo never", 3, 254, ""}, {"pvtest", "kill -KILL $$", 3, 128 + SIGKILL, ""},
    };
    for (const Case &c : cases) {
        Recorder r;
        EXPECT_EQ(runAs(r, c.user, c.line, {}, c.flags), c.status) << c.user << ": " << c.line;
        EXPECT_EQ(r.out(), c.out) << c.user << ": " << c.line;
    }
}

TEST_F(UserCommand, AsynchronousUserCommandAndLocale) {
    std::string name = pv::cu::test::generated_locale("ko_KR", "EUC-KR");
    if (name.empty()) GTEST_SKIP() << "localedef could not build ko_KR.EUC-KR";
    std::string lang = "LANG=" + name, locpath = std::string("LOCPATH=") + std::getenv("LOCPATH");
    const char *env[] = {lang.c_str(), locpath.c_str(), nullptr};
    Recorder r;
    r.runUserCommand("printf '\\276\\310\\263\\347'", env, "root", 3);
    int code = -1;
    EXPECT_EQ(r.waitCompletion(&code), 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(r.out(), "\xEC\x95\x88\xEB\x85\x95");
}

}  // namespace
