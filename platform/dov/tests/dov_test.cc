// The controller stand-in end to end: dovmstr started in the sandbox, the
// demo subsystem on the dae_ helpers, dovctl as the operator uses it.
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "definition.h"
#include "dov_fixture.h"
#include "restart.h"

namespace dovtest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The waits added here poll files or status output about every 20 ms for up to 10 s and then
// return what they have instead of failing. A caller has to check the result itself: 0 from
// wait_new_pid means no new process came, and the text from wait_log may lack what was waited for.
class DovTest : public Controller {
  protected:
    // The master's pid, from its log; 0 if it is not there.
    static int master_pid() {
        std::string log = read_file("/var/dov/log/dovmstr");
        size_t at = log.find("master started (pid ");
        // The searched text is 20 characters long, so at + 20 is the first digit, and atoi stops
        // at the character after the number. find returns the first match, so a log with several
        // start lines would give the oldest pid.
        return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + 20);
    }
    // Waits until subsystem name runs with a pid other than old; that pid,
    // or 0 after 10 s.
    static int wait_new_pid(const std::string &name, int old) {
        // The steady clock keeps the limit at 10 s even if the system time is changed during the
        // test.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            int pid = pid_of(name);
            // Both conditions matter. Just after a kill the old pid may still be reported, and a
            // value of 0 or less is no running process, so the loop goes on through the gap
            // between the end and the restart.
            if (pid > 0 && pid != old) return pid;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 0;
    }
    // Waits until the master's log holds text; the log then.
    static std::string wait_log(const std::string &text) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string log;
        while (std::chrono::steady_clock::now() < deadline) {
            log = read_file("/var/dov/log/dovmstr");
            if (log.find(text) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // On a timeout this is the last text read, so the caller's own expectation fails and
        // prints the log as it stood.
        return log;
    }
};

TEST_F(DovTest, MasterRunsDetachedAsTheControllerCheckExpects) {
    // The fields the daemons' parent check reads.
    int pid = master_pid();
    ASSERT_GT(pid, 0);
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // comm is zeroed and has room for the 31 characters the scan may store plus the terminator.
    // tty starts at -1 so that the 0 expected below can only come from the scan.
    char comm[32] = {0}, state = 0;
    int spid = 0, ppid = 0, pgid = 0, sid = 0, tty = -1;
    // The stat line begins with the pid, the command in parentheses, the state, the parent, the
    // process group, the session and the terminal. Seven conversions must succeed before the
    // values below mean anything, hence the ASSERT.
    ASSERT_EQ(std::sscanf(stat.c_str(), "%d (%31[^)]) %c %d %d %d %d", &spid, comm, &state, &ppid,
                          &pgid, &sid, &tty),
              7)
        << stat;
    EXPECT_STREQ(comm, "dovmstr");
    // Parent 1 means the process that started the master has gone and init has adopted it. Group
    // and session equal to its own pid make it a session leader, and terminal 0 means it has no
    // controlling terminal.
    EXPECT_EQ(ppid, 1);
    EXPECT_EQ(pgid, pid);
    EXPECT_EQ(sid, pid);
    EXPECT_EQ(tty, 0);
    struct stat st;
    ASSERT_EQ(::stat(dov::kMasterPath, &st), 0);
    // The mask drops the file type bits and keeps the nine permission bits, so 0600 is compared
    // exactly: read and write for the owner, nothing for the rest.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "only root may send to the master";
    // A second master is refused while the first runs.
    auto again = pv::testing::run({kMaster});
    EXPECT_EQ(again.status, 1);
    EXPECT_THAT(again.err, HasSubstr("already running"));
}

TEST_F(DovTest, LongStatusShowsShortEntriesAndTheDaemonsLines) {
    define("demo");
    start("demo");
    int pid = pid_of("demo");
    ASSERT_GT(pid, 0);
    auto r = ctl({"status", "-l", "demo"});
    EXPECT_EQ(r.status, 0) << r.err;
    char active[128];
    // The name is padded to 30 columns and %-12d pads the pid to 12, so the status word starts at
    // column 42 under its heading. The pid is known only at run time, so the expected row is built
    // here.
    std::snprintf(active, sizeof active, "demo                          %-12dactive\n", pid);
    EXPECT_THAT(r.out, HasSubstr("Subsystem                     PID         Status\n"));
    EXPECT_THAT(r.out, HasSubstr(active));
    // The label column of 10 and the text column; '%' arrives doubled and
    // dovctl prints it once.
    EXPECT_THAT(r.out, HasSubstr("\nName                          demo\n"));
    EXPECT_THAT(r.out, HasSubstr("\nLoad                          100%\n"));
    EXPECT_THAT(r.out, HasSubstr("Return code: 0\n"));
    // The short entries come first.
    EXPECT_LT(r.out.find("Subsystem"), r.out.find("Name "));
}

TEST_F(DovTest, StopEndsTheDaemonWithStatusZeroAndTheMasterReapsIt) {
    define("demo");
    start("demo");
    int pid = pid_of("demo");
    ASSERT_GT(pid, 0);
    auto r = ctl({"stop", "demo"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Return code: 0"));
    // A successful reply to the stop does not mean the process has gone, so the status is polled
    // until it turns inoperative before the exit status and the logs are looked at.
    std::string st = wait_for("demo", "inoperative");
    EXPECT_THAT(st, HasSubstr("last ended with exit status 0."));
    // A process that has ended keeps its /proc entry until its parent collects the exit status. An
    // empty read therefore shows that the master has waited for its child.
    EXPECT_EQ(read_file("/proc/" + std::to_string(pid) + "/stat"), "") << "left a zombie";
    EXPECT_THAT(read_file("/var/dov/log/demo"), HasSubstr("ended with exit status 0"));
    // The daemon's own output is in its log too.
    EXPECT_THAT(read_file("/var/dov/log/demo"), HasSubstr("demo: stopping"));
}

TEST_F(DovTest, SigtermEndsTheDaemonWithStatusZero) {
    define("demo");
    start("demo");
    int pid = pid_of("demo");
    ASSERT_GT(pid, 0);
    // The request channel must be set up before the signal counts as a stop.
    auto r = ctl({"refresh", "demo"});
    ASSERT_EQ(r.status, 0) << r.out;
    // The signal goes straight to the daemon and bypasses dovctl and the master. Exit status 0
    // below shows that the daemon handled it; the default action of SIGTERM would have been
    // recorded as an end by signal 15.
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    std::string st = wait_for("demo", "inoperative");
    EXPECT_THAT(st, HasSubstr("last ended with exit status 0."));
}

TEST_F(DovTest, ForcedStopEndsADaemonThatIgnoresTheNormalStop) {
    // The -i argument makes the demo ignore stop requests, so a successful stop reply and a daemon
    // that keeps running can be seen side by side.
    define("demo", "args=-i\n");
    start("demo");
    auto r = ctl({"stop", "demo"});
    EXPECT_EQ(r.status, 0) << r.out;
    // The reply came first and the daemon stays: it still answers.
    r = ctl({"refresh", "demo"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("refreshed"));
    EXPECT_THAT(ctl({"status", "demo"}).out, HasSubstr("active"));
    r = ctl({"stop", "-f", "demo"});
    EXPECT_EQ(r.status, 0) << r.out;
    // The forced stop request is ignored too; the stop signal (SIGKILL by
    // default) ends it after the grace time.
    std::string st = wait_for("demo", "inoperative", 20000);
    // SIGKILL is signal 9 and cannot be caught or ignored, so it works on a daemon that disregards
    // its requests.
    EXPECT_THAT(st, HasSubstr("last ended with signal 9."));
}

TEST_F(DovTest, ForcedStopUsesTheDefinedStopSignal) {
    // The same stubborn daemon as in the test before, with one setting more. If the setting were
    // not applied, the status would report signal 9 instead.
    define("demo", "args=-i\nstop_signal=SIGUSR1\n");
    start("demo");
    auto r = ctl({"stop", "-f", "demo"});
    EXPECT_EQ(r.status, 0) << r.out;
    std::string st = wait_for("demo", "inoperative", 20000);
    // SIGUSR1 is number 10 on x86 and Arm Linux. The number differs on some other architectures,
    // where this text would not match.
    EXPECT_THAT(st, HasSubstr("last ended with signal 10."));
}

TEST_F(DovTest, RequestsToASubsystemThatIsNotRunning) {
    define("demo");
    // The first element names its type so that the compiler can deduce the initializer list; the
    // others may then be plain braces.
    for (std::vector<std::string> args : {std::vector<std::string>{"status", "-l", "demo"},
                                          {"stop", "demo"},
                                          {"refresh", "demo"},
                                          {"trace", "on", "demo"},
                                          {"other", "demo", "256", "-a", "x"}}) {
        auto r = ctl(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_THAT(r.out, HasSubstr("the subsystem demo is not active."));
        EXPECT_THAT(r.out, HasSubstr("Return code: -1"));
    }
    // The short status comes from the master itself.
    auto r = ctl({"status", "demo"});
    // Here the exit status is 0 although the subsystem is down: being inoperative is a valid
    // answer, while a request that needs the daemon fails with 1.
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("inoperative"));
    // The subsystem has been defined but not started in this test, so there is no earlier end to
    // report.
    EXPECT_THAT(r.out, Not(HasSubstr("last ended")));
    r = ctl({"status", "nosuch"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("the subsystem nosuch is not defined."));
    r = ctl({"start", "nosuch"});
    EXPECT_EQ(r.status, 1);
    // The answer names the definition file that was looked for, which tells the operator where to
    // create it.
    EXPECT_THAT(r.out, HasSubstr("/var/dov/subsys/nosuch"));
}

// The 38-byte request record of dovsrqt: the subsystem itself, an action.
std::vector<char> subsystem_request(int16_t action) {
    // The record starts as 38 zero bytes and the two 16-bit words fill the first four in the
    // machine's own byte order. The other 34 bytes stay zero.
    std::vector<char> rec(38, 0);
    int16_t words[2] = {DOV_SUBSYSTEM, action};
    std::memcpy(rec.data(), words, sizeof words);
    return rec;
}

// One reply as the caller saw it: cont is the continuation value after the call, rc and message
// come from the reply buffer.
struct SrqtReply {
    int cont;
    int16_t rc;
    std::string message;
};

// Every reply of one request, first call with continuation 3.
std::vector<SrqtReply> srqt_all(const char *name, int16_t action) {
    std::vector<SrqtReply> out;
    std::vector<char> rec = subsystem_request(action);
    // start and cont live outside the loop because dovsrqt gets their addresses, and what one call
    // leaves in cont is what the next call must receive. Setting them anew in each pass would
    // begin a new request.
    int start = 0, cont = 3;
    // The bound of 16 keeps a request that does not reach DOV_END from hanging the test.
    for (int i = 0; i < 16; ++i) {
        char buf[DOV_REPLY_SIZE];
        // len is passed by address and afterwards read as the length of the reply, so it has to be
        // set back to the full buffer size before each call.
        short len = sizeof buf;
        // A failing call ends the loop without a message. The replies gathered so far are
        // returned, so callers check the number of replies before they index the vector.
        if (dovsrqt("", name, 0, static_cast<short>(rec.size()), rec.data(), &len, buf, &start,
                    &cont) != 0)
            break;
        const auto *r = reinterpret_cast<const dov::Reply *>(buf);
        // The message can fill no more than what the reply length leaves after the fields before
        // it. The smaller of that and 256 bounds the copy, so stale bytes of the buffer are not
        // taken for text.
        size_t room = static_cast<size_t>(len) - offsetof(dov::Reply, message);
        out.push_back({cont, r->rc, dov::field(r->message, room < 256 ? room : 256)});
        if (cont == DOV_END) break;
    }
    return out;
}

TEST_F(DovTest, DovsrqtPassesARequestAndRelaysEveryReply) {
    define("demo");
    define("other");
    start("demo");
    auto replies = srqt_all("demo", DOV_REFRESH);
    // A refresh of a running demo gives two replies: the text marked DOV_CONTINUED, then a closing
    // one marked DOV_END with return code 0. The ASSERT protects the indexing that follows.
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].cont, DOV_CONTINUED);
    EXPECT_EQ(replies[0].message, "refreshed");
    EXPECT_EQ(replies[1].cont, DOV_END);
    EXPECT_EQ(replies[1].rc, 0);
    replies = srqt_all("other", DOV_REFRESH);
    // For a stopped subsystem a single reply carries the refusal. The call itself succeeds, and
    // the failure shows as rc -1 inside the reply.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].rc, -1);
    EXPECT_THAT(replies[0].message, HasSubstr("the subsystem other is not active."));
    // Nothing left of either request in /var/dov.
    for (const auto &f : std::filesystem::directory_iterator(dov::kStateDir))
        EXPECT_EQ(f.path().filename().string().rfind("rqt.", 0), std::string::npos) << f.path();
}

TEST_F(DovTest, DovsrqtRefusesBadArguments) {
    std::vector<char> rec = subsystem_request(DOV_REFRESH);
    char buf[DOV_REPLY_SIZE];
    // Each row departs in one argument from an acceptable first call, which has an empty host, a
    // name, pid 0, 38 request bytes, a full reply buffer, start 0 and continuation 3. A new row
    // should keep to that, or its refusal proves nothing about the argument it names.
    struct {
        const char *what, *host, *name;
        int pid;
        short reqlen, replen;
        int start, cont;
    } cases[] = {
        {"another host", "h1", "demo", 0, 38, DOV_REPLY_SIZE, 0, 3},
        {"a process id", "", "demo", 5, 38, DOV_REPLY_SIZE, 0, 3},
        {"a short record", "", "demo", 0, 37, DOV_REPLY_SIZE, 0, 3},
        {"a reply buffer below the header", "", "demo", 0, 38, 100, 0, 3},
        {"a start item", "", "demo", 0, 38, DOV_REPLY_SIZE, 1, 3},
        {"no name", "", "", 0, 38, DOV_REPLY_SIZE, 0, 3},
        {"a continuation without a request", "", "demo", 0, 38, DOV_REPLY_SIZE, 0, 1},
    };
    // The reference is not const because the addresses of c.start and c.cont go to dovsrqt. The
    // reply length goes through a copy.
    for (auto &c : cases) {
        short len = c.replen;
        // This -1 is the return value of the call, which means the arguments were refused. It is
        // not the rc -1 that a delivered reply can hold.
        EXPECT_EQ(
            dovsrqt(c.host, c.name, c.pid, c.reqlen, rec.data(), &len, buf, &c.start, &c.cont), -1)
            << c.what;
    }
}

TEST_F(DovTest, StartRefusesASecondInstanceAndRunsTheDefinition) {
    define("demo", "env=DEMO_STATUS=from the definition\nargs=-n 2\n");
    start("demo");
    auto r = ctl({"start", "demo"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("is already active"));
    r = ctl({"status", "-l", "demo"});
    EXPECT_THAT(r.out, HasSubstr("from the definition\n"));
    EXPECT_THAT(r.out, HasSubstr("line 2\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("line 3\n")));
}

TEST_F(DovTest, AProgramThatCannotRunIsAnsweredWith127AndItsCause) {
    // These definitions are written directly because they must name a program other than the demo.
    // The first path does not exist; the second exists but has no execute permission, which makes
    // exec fail even for root.
    std::ofstream(std::string(dov::kSubsysDir) + "/gone") << "program=/nonexistent/daemon\n";
    std::ofstream(std::string(dov::kSubsysDir) + "/plain") << "program=/etc/passwd\n";
    struct {
        const char *name, *cause;
    } cases[] = {{"gone", "cannot run /nonexistent/daemon: No such file or directory"},
                 {"plain", "cannot run /etc/passwd: Permission denied"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The start is answered once the exec failed, with its reason.
        auto r = ctl({"start", c.name});
        // 127 sets a failed exec apart from other refused starts, which end with 1 as the last
        // check of this test shows.
        EXPECT_EQ(r.status, 127) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr(std::string("the subsystem ") + c.name +
                                     " did not start: " + c.cause + ".\n"));
        EXPECT_THAT(r.out, Not(HasSubstr("has started")));
        // The status keeps it, and the subsystem's log says it too.
        std::string st = ctl({"status", c.name}).out;
        EXPECT_THAT(st, HasSubstr("inoperative"));
        EXPECT_THAT(st, HasSubstr(std::string("last ended with exit status 127: ") + c.cause));
        EXPECT_THAT(read_file(std::string("/var/dov/log/") + c.name), HasSubstr(c.cause));
    }
    // A start refused for another reason is no failed exec.
    auto r = ctl({"start", "nosuch"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
}

TEST_F(DovTest, AStartOfAnUndefinedSubsystemLeavesNoTrace) {
    // One valid definition gives the listing something to show, so the missing name is not just
    // the effect of an empty list.
    define("one");
    auto r = ctl({"start", "nosuch"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(ctl({"status"}).out, Not(HasSubstr("nosuch")));
    r = ctl({"status", "nosuch"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("is not defined"));
}

TEST_F(DovTest, ShutdownStopsTheSubsystemsAndTheMaster) {
    define("demo");
    // This one ignores the normal stop, so the shutdown has to deal with both kinds: demo ends
    // with status 0 and other has to be killed, as the two subsystem logs show.
    define("other", "args=-i\n");
    start("demo");
    start("other");
    auto r = ctl({"shutdown"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("have stopped"));
    // The logs are read without polling, so the test relies on dovctl returning from a shutdown
    // only after both subsystems have ended and their ends are logged.
    std::string log = read_file("/var/dov/log/dovmstr");
    EXPECT_THAT(log, HasSubstr("demo (pid"));
    EXPECT_THAT(log, HasSubstr("other (pid"));
    EXPECT_THAT(read_file("/var/dov/log/demo"), HasSubstr("exit status 0"));
    EXPECT_THAT(read_file("/var/dov/log/other"), HasSubstr("signal 9"));
    struct stat st;
    // The master must have removed its path on the way out. Only the failure of stat matters; st
    // is not read.
    EXPECT_NE(::stat(dov::kMasterPath, &st), 0);
    r = ctl({"status", "demo"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("not running"));
}

TEST_F(DovTest, SigtermToTheMasterShutsItDown) {
    define("demo");
    start("demo");
    int pid = master_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    struct stat st;
    while (::stat(dov::kMasterPath, &st) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // stat is called once more because the loop also ends on its deadline, and its last result is
    // not kept.
    EXPECT_NE(::stat(dov::kMasterPath, &st), 0) << "the master still listens after 10 s";
    // The second wait gets 10 s of its own. A missing path tells that the master no longer
    // listens, while the "stopped" line in its log is the sign waited for before the demo's log is
    // examined.
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (read_file("/var/dov/log/dovmstr").find("stopped\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_THAT(read_file("/var/dov/log/demo"), HasSubstr("ended with exit status 0"));
}

TEST_F(DovTest, DovctlSaysWhatWasWrongWithARequestCode) {
    // The 20-digit code is too large even for a 64-bit integer, whose maximum has 19 digits. It
    // must still be reported as out of range and not as something that is no number.
    struct {
        std::vector<std::string> args;
        const char *said;
    } cases[] = {
        {{"other", "demo", "99999"},
         "dovctl: the request code 99999 is out of range (-32768 to 32767).\n"},
        {{"other", "demo", "-40000"},
         "dovctl: the request code -40000 is out of range (-32768 to 32767).\n"},
        {{"other", "demo", "99999999999999999999"}, "is out of range"},
        {{"other", "demo", "abc"}, "dovctl: the request code \"abc\" is not a number.\n"},
        {{"other", "demo", "12x"}, "dovctl: the request code \"12x\" is not a number.\n"},
        {{"other", "demo", "256", "-a", std::string(DOV_MAX_DATA + 1, 'x')},
         "dovctl: the -a text is longer than 1840 bytes.\n"},
    };
    for (const auto &c : cases) {
        auto r = ctl(c.args);
        // args[2] exists in each row here, so it can label the failure. Shorter argument lists
        // belong in the next test, which guards for them.
        EXPECT_EQ(r.status, 2) << c.args[2];
        EXPECT_THAT(r.err, HasSubstr(c.said)) << r.err;
        EXPECT_THAT(r.err, HasSubstr("usage: dovctl start NAME\n"));
    }
    // The largest code and text that fit are sent (and answered by the
    // master: demo is not running).
    auto r = ctl({"other", "demo", "32767", "-a", std::string(DOV_MAX_DATA, 'x')});
    // Status 1 with an empty error output means dovctl accepted the arguments and the refusal came
    // back as an answer. A wrong argument would have given 2 and the usage text.
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("is not active"));
    EXPECT_EQ(r.err, "");
}

TEST_F(DovTest, DovctlUsageErrorsExitWithTwo) {
    // The last two rows are bad names: one holds a slash, and the other has 30 characters where 29
    // is the longest allowed. The code 40000 lies above the 16-bit limit of 32767.
    for (std::vector<std::string> args : {std::vector<std::string>{},
                                          {"frobnicate", "demo"},
                                          {"stop"},
                                          {"stop", "-x", "demo"},
                                          {"trace", "maybe", "demo"},
                                          {"other", "demo"},
                                          {"other", "demo", "12x"},
                                          {"other", "demo", "40000"},
                                          {"other", "demo", "256", "-b", "x"},
                                          {"shutdown", "now"},
                                          {"status", "../etc"},
                                          {"start", std::string(30, 'a')}}) {
        auto r = ctl(args);
        // The first row is an empty list, so args[0] must not be touched for it.
        EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]);
    }
}

// A subsystem that takes no requests: the master signals it and answers its
// status itself.
TEST_F(DovTest, SignalChannelStopsBySignalAndAnswersStatusFromTheMaster) {
    // sleep knows nothing of requests and has the default signal actions, so what ends it is
    // exactly the signal the master sent.
    std::ofstream(std::string(dov::kSubsysDir) + "/sig")
        << "program=/bin/sleep\nargs=1000\nchannel=signal\n";
    start("sig");
    int pid = pid_of("sig");
    ASSERT_GT(pid, 0);
    // The long status comes from the master: the short entries, no lines of
    // the subsystem's own.
    auto r = ctl({"status", "-l", "sig"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("active"));
    EXPECT_THAT(r.out, HasSubstr(std::to_string(pid)));
    r = ctl({"refresh", "sig"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("takes only stop and status requests"));
    // Descriptor 0 is not a request channel.
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/0"), "/dev/null");
    r = ctl({"stop", "sig"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(wait_for("sig", "inoperative"), HasSubstr("last ended with signal 15."));
    // A forced stop is SIGKILL, at once.
    start("sig");
    r = ctl({"stop", "-f", "sig"});
    EXPECT_EQ(r.status, 0) << r.out;
    // The 2000 ms limit is the point of this check. It is a tenth of the wait given to forced
    // stops on a socket channel, so a grace period before the SIGKILL would be likely to show up
    // as a timeout.
    EXPECT_THAT(wait_for("sig", "inoperative", 2000), HasSubstr("last ended with signal 9."));
    // A shutdown stops it with SIGTERM too.
    start("sig");
    r = ctl({"shutdown"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(read_file("/var/dov/log/sig"), HasSubstr("ended with signal 15"));
}

TEST_F(DovTest, ASubsystemThatCrashesIsRestartedWithinItsBudgetThenStaysDown) {
    // The 600 s window is far longer than the test, so neither restart can drop out of the count
    // on a slow machine and make room for a third.
    define("crash", "restart=on\nrestart_limit=2\nrestart_window=600\n");
    start("crash");
    int pid = pid_of("crash");
    ASSERT_GT(pid, 0);
    for (int restart = 1; restart <= 2; ++restart) {
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        int next = wait_new_pid("crash", pid);
        ASSERT_GT(next, 0) << "restart " << restart << " did not happen:\n"
                           << read_file("/var/dov/log/dovmstr");
        // The next round must kill the new process and compare against its pid; with the old one,
        // wait_new_pid would return at once.
        pid = next;
    }
    // Two restarts have used up the limit of 2, so this third end must leave the subsystem down.
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    wait_for("crash", "inoperative");
    std::string log = read_file("/var/dov/log/dovmstr");
    EXPECT_THAT(log, HasSubstr("restarted crash (pid "));
    EXPECT_THAT(log, HasSubstr("ended with signal 9 (restart 2 within 600 s)"));
    EXPECT_THAT(log, HasSubstr("crash ended with signal 9 after 2 restarts within 600 s; it "
                               "stays down."));
    // The subsystem's own log says so too, and a start by hand begins anew.
    EXPECT_THAT(read_file("/var/dov/log/crash"), HasSubstr("it stays down."));
    start("crash");
    pid = pid_of("crash");
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    // Without a fresh budget this kill would be the third within the same 600 s and would not be
    // followed by a restart.
    EXPECT_GT(wait_new_pid("crash", pid), 0) << "a start by hand restores the budget";
}

TEST_F(DovTest, ASubsystemThatKeepsFailingStopsBeingRestarted) {
    // An option the demo refuses: it exits 64 at once, every time.
    define("fails", "args=-z\nrestart=on\nrestart_limit=3\n");
    start("fails");
    std::string log = wait_log("it stays down.");
    // With a limit of 3 the program runs four times, once for the start and three times for
    // restarts, and the fourth end is the one reported here. The 60 s is the default window, as
    // the definition does not set one.
    EXPECT_THAT(log, HasSubstr("fails ended with exit status 64 after 3 restarts within 60 s; it "
                               "stays down."));
    EXPECT_THAT(log, HasSubstr("(restart 3 within 60 s)"));
    EXPECT_THAT(log, Not(HasSubstr("(restart 4 ")));
}

TEST_F(DovTest, NoRestartWithoutTheSettingOrAfterAStopAskedFor) {
    // Three cases differ in one respect each: plain fails but has no restart setting, asked has
    // the setting but is stopped by request, and ended has the setting and fails by itself.
    define("plain");
    define("asked", "restart=on\n");
    define("ended", "args=-z\nrestart=on\n");
    start("plain");
    start("asked");
    int plain = pid_of("plain");
    ASSERT_GT(plain, 0);
    ASSERT_EQ(kill(plain, SIGKILL), 0);
    wait_for("plain", "inoperative");
    // The forced stop is used so that the request, and not just the kind of ending, has to decide
    // against a restart.
    auto r = ctl({"stop", "-f", "asked"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    wait_for("asked", "inoperative");
    // Only the one that ended on its own, with a failure, comes back.
    start("ended");
    // Waiting until ended has used its three restarts also gives the master time to restart the
    // other two by mistake, which makes the negative checks below meaningful.
    std::string log = wait_log("ended ended with exit status 64 after 3 restarts");
    EXPECT_THAT(log, Not(HasSubstr("restarted plain")));
    EXPECT_THAT(log, Not(HasSubstr("restarted asked")));
    EXPECT_THAT(log, HasSubstr("restarted ended"));
    EXPECT_THAT(ctl({"status", "plain"}).out, HasSubstr("inoperative"));
    EXPECT_THAT(ctl({"status", "asked"}).out, HasSubstr("inoperative"));
}

TEST_F(DovTest, StatusWithoutANameListsEverySubsystem) {
    define("one");
    define("two");
    start("two");
    int pid = pid_of("two");
    auto r = ctl({"status"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    char two[128];
    std::snprintf(two, sizeof two, "two                           %-12dactive\n", pid);
    EXPECT_THAT(r.out, HasSubstr("Subsystem                     PID         Status\n"));
    // A stopped subsystem leaves the pid column blank: 3 letters and 39 blanks reach column 42,
    // where the status begins.
    EXPECT_THAT(r.out, HasSubstr("one                                       inoperative\n"));
    EXPECT_THAT(r.out, HasSubstr(two));
    // The first and the last occurrence coincide only if the heading is printed once, and not
    // again for each subsystem.
    EXPECT_EQ(r.out.find("Subsystem"), r.out.rfind("Subsystem")) << "one heading:\n" << r.out;
}

TEST_F(DovTest, EveryStatusEntryIsALineOfItsOwn) {
    // A line the daemon cut after 64 characters, and one of exactly 64
    // characters followed by another line, each entry on its own line as a
    // controller prints them.
    const std::string text =
        "a status text longer than one entry holds, cut by the daemon after sixty-four "
        "characters and continued";
    // 30 blanks are the width of the label column, which stays empty on lines that hold only text.
    const std::string pad(30, ' ');
    define("long", "env=DEMO_STATUS=" + text + "\n");
    start("long");
    auto r = ctl({"status", "-l", "long"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The cut falls after character 64, inside a word: the first line ends in "aft" and the next
    // begins with "er sixty-four". No blank is added or lost at the cut.
    EXPECT_THAT(r.out,
                HasSubstr("\n" + pad + text.substr(0, 64) + "\n" + pad + text.substr(64) + "\n"))
        << r.out;
    const std::string full = "Daemon has been running 0 Days, 0 Hours, 0 Minutes and 6 seconds";
    // The case depends on a length of exactly 64, so a later edit of the text that changes it
    // stops the test here.
    ASSERT_EQ(full.size(), 64u);
    define("full", "env=DEMO_STATUS=" + full + "\n");
    start("full");
    r = ctl({"status", "-l", "full"});
    EXPECT_THAT(r.out, HasSubstr("\n" + pad + full + "\n" + pad + "status text result 64\n"))
        << r.out;
}

TEST_F(DovTest, ARefusedTraceRequestSaysHowToTrace) {
    // The -t argument makes the demo refuse trace requests. quiet has a help text that must follow
    // the refusal after one blank, while silent has none, so its message must end right after the
    // full stop.
    define("quiet", "args=-t\ntrace_help=Use: dovctl other quiet 256 -a FLAGS\n");
    define("silent", "args=-t\n");
    start("quiet");
    start("silent");
    auto r = ctl({"trace", "on", "-l", "quiet"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("Return code: -9129\nThe subsystem quiet does not take the "
                                 "controller's trace requests. Use: dovctl other quiet 256 -a "
                                 "FLAGS\n"));
    r = ctl({"trace", "off", "silent"});
    EXPECT_THAT(r.out, HasSubstr("The subsystem silent does not take the controller's trace "
                                 "requests.\n"));
}

TEST(DovRestartBudget, CountsRestartsWithinTheWindow) {
    // limit 3 in 60 s, on a virtual clock (ms).
    struct Step {
        long long at;
        bool allowed;
    } steps[] = {
        {0, true},      {1000, true},  {2000, true},   {3000, false},  // the fourth within 60 s
        {59999, false},                                                // the first still counts
        {60000, true},  // the first has left the window
        {60001, false}, {61000, true}, {200000, true},
    };
    dov::RestartBudget b(3, 60000);
    // At 60000 the restarts at 1000, 2000 and 60000 fill the budget, so 60001 is refused. At 61000
    // the one made at 1000 is 60000 ms old and no longer counts, so the step is allowed.
    for (const Step &s : steps) EXPECT_EQ(b.take(s.at), s.allowed) << "at " << s.at;
    // By 200000 the earlier restarts have expired, and what remains is the one taken at that very
    // moment.
    EXPECT_EQ(b.used(200000), 1);
}

// Definition files, read when a subsystem starts.
TEST(DovDefinition, Parses) {
    dov::Definition d;
    std::string err;
    // Runs of blanks and tabs separate arguments without producing empty ones. A variable ends at
    // the first "=", so A=1=2 gives A the value "1=2", and B= is a valid empty value. Blank lines
    // are skipped, and the signal name may omit its SIG prefix.
    ASSERT_TRUE(dov::parse_definition(
        "program=/usr/sbin/x\nargs=-a  b\t c\nenv=A=1=2\nenv=B=\n\nchannel=socket\n"
        "stop_signal=TERM\n",
        &d, &err))
        << err;
    EXPECT_EQ(d.program, "/usr/sbin/x");
    EXPECT_EQ(d.args, (std::vector<std::string>{"-a", "b", "c"}));
    ASSERT_EQ(d.env.size(), 2u);
    EXPECT_EQ(d.env[0], (std::pair<std::string, std::string>{"A", "1=2"}));
    EXPECT_EQ(d.env[1].second, "");
    EXPECT_EQ(d.stop_signal, SIGTERM);
    EXPECT_EQ(d.channel, dov::Channel::kSocket);
    // The same object is parsed into again on purpose: SIGTERM from the first text must give way
    // to the default SIGKILL, so parsing may not leave old values behind.
    ASSERT_TRUE(dov::parse_definition("program=/x\n", &d, &err));
    EXPECT_EQ(d.stop_signal, SIGKILL);
    EXPECT_EQ(d.channel, dov::Channel::kSocket);
    ASSERT_TRUE(dov::parse_definition("program=/x\nchannel=signal\n", &d, &err)) << err;
    EXPECT_EQ(d.channel, dov::Channel::kSignal);
    EXPECT_FALSE(d.restart);
    EXPECT_EQ(d.restart_limit, 3);
    EXPECT_EQ(d.restart_window_s, 60);
    ASSERT_TRUE(dov::parse_definition(
        "program=/x\nrestart=on\nrestart_limit=5\nrestart_window=120\ntrace_help=a b\n", &d, &err))
        << err;
    EXPECT_TRUE(d.restart);
    EXPECT_EQ(d.restart_limit, 5);
    EXPECT_EQ(d.restart_window_s, 120);
    // trace_help keeps its inner blank as one text; the same value under args would become two
    // arguments.
    EXPECT_EQ(d.trace_help, "a b");
}

TEST(DovDefinition, RefusesWhatItCannotRun) {
    // The expected error is a part of the message. A missing program belongs to no single line and
    // has no line number, while the other errors point at the line that caused them.
    struct Case {
        const char *text, *error;
    } cases[] = {
        {"args=x\n", "no program"},
        {"program=relative/x\n", "line 1: program must be an absolute path"},
        {"program=/x\nchannel=queue\n", "line 2: unknown channel"},
        {"program=/x\nstop_signal=SIGNOPE\n", "line 2: unknown signal"},
        {"program=/x\nstop_signal=99\n", "line 2: unknown signal"},
        {"program=/x\nenv=novalue\n", "line 2: env must be VAR=VALUE"},
        {"program=/x\nenv==v\n", "line 2: env must be VAR=VALUE"},
        {"program=/x\nuser=root\n", "line 2: unknown key"},
        {"program=/x\njunk\n", "line 2: no \"=\""},
        {"program=/x\nrestart=yes\n", "line 2: restart must be on or off"},
        {"program=/x\nrestart_limit=0\n", "line 2: restart_limit must be a number"},
        {"program=/x\nrestart_window=-5\n", "line 2: restart_window must be a number"},
        {"program=/x\nrestart_limit=3x\n", "line 2: restart_limit must be a number"},
    };
    for (const Case &c : cases) {
        // A new definition and error text for each case keep a message left by one row from
        // satisfying the next.
        dov::Definition d;
        std::string err;
        EXPECT_FALSE(dov::parse_definition(c.text, &d, &err)) << c.text;
        EXPECT_THAT(err, HasSubstr(c.error)) << c.text;
    }
}

TEST(DovDefinition, Names) {
    EXPECT_TRUE(dov::valid_name("pvhub"));
    EXPECT_TRUE(dov::valid_name("ZEL.ER-rm_1"));
    // 29 characters are the longest name, which leaves one blank in the 30-column name field of
    // the status listing.
    EXPECT_TRUE(dov::valid_name(std::string(29, 'a')));
    // Names become file names under the definition and log directories, so a slash or a dot entry
    // would lead to another path. A blank or a newline would break up the lines of the listing.
    for (const char *bad : {"", ".", "..", "a/b", "a b", "a\n"})
        EXPECT_FALSE(dov::valid_name(bad)) << bad;
    EXPECT_FALSE(dov::valid_name(std::string(30, 'a')));
}

}  // namespace
}  // namespace dovtest
