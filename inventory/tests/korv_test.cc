// korvscand: error rows, program entry, daemon and request protocol.
#include <algorithm>
#include <map>

#include <pv/testing/proc.h>

#include "korv_fixture.h"

using namespace korvtest;
namespace fs = std::filesystem;

namespace {

// Runs the daemon's functions and its whole request protocol, and checks what a caller can
// observe: exit status, stdout, stderr, log lines and reply bytes. Code that may end its process
// runs in a forked child through in_child, so settings made there stay out of the test process.
// Protocol tests start a server with start_server or start_gated_server, optionally with a set-up
// function that swaps hooks such as korv_time, korv_sleep, lsimages or jvo_client, and then talk
// to it over sockets. Pipes and files under /tmp carry word back from those processes, because
// their memory is separate. This line registers the Paths environment before the tests run.
const auto *env = ::testing::AddGlobalTestEnvironment(new Paths);

// ---- error rows and log ----------------------------------------------------

TEST_F(Korv, LookupsTakeTheFirstRowAndFallBackToTheDefault) {
    // Error numbers are compared as strings. A name without a row yields number 9999 and a stock
    // text, so a lookup gives a printable result for unknown names too.
    EXPECT_EQ(get_enumber("MCODES_ALL_IMAGES_CORRUPTED"), "2454");
    EXPECT_EQ(get_enumber("IN_CGIPARSE"), "2040");
    EXPECT_EQ(get_enumber("READBUF_OVERFLOW"), "2106");
    EXPECT_EQ(get_enumber("no such row"), "9999");
    EXPECT_EQ(get_ermesg("no such row"), "Undefined Error Message!");
    EXPECT_EQ(get_ermesg("IN_PING"), "in ping()");  // detail when the text is "-"
    EXPECT_EQ(get_ermesg("BAD_PASSWD"), "Invalid password.");
    EXPECT_EQ(get_verbosity("CTRACE"), 20);
    EXPECT_EQ(get_verbosity("ctrace"), 0);  // exact names only
    EXPECT_EQ(get_verbosity("MAX"), 35);
}

// The table's totals, and the rows whose failures the process outlives:
// cleaning up, checkpoints, one malformed console adapter.
TEST_F(Korv, ErrorRowTotalsAndTheRowsThatAreNotFatal) {
    // The included rows fill these fields by position, so the field order has to match the column
    // order of errrows.inc. Swapping two string columns would still compile and would show up only
    // in the checks below.
    struct Row {
        const char *name, *number;
        char fatal;
        const char *level, *detail, *text;
    };
    static const Row rows[] = {
#include "errrows.inc"
    };
    // One map counts two columns. The keys cannot collide: the fatal column gives one-character
    // keys such as "F" and "N", while the level column gives whole words.
    std::map<std::string, int> n;
    for (const Row &r : rows) {
        ++n[std::string(1, r.fatal)];
        ++n[r.level];
    }
    // The counts tie together. 269 + 92 = 361, so each row is marked F or N, and 277 + 42 + 42 =
    // 361, so the three levels cover the table. Since 277 exceeds 269, at least 8 rows have level
    // FATAL without being marked fatal: level and fatality are separate columns, and changing one
    // does not imply the other. Adding a row means updating these totals.
    EXPECT_EQ(std::size(rows), 361u);
    EXPECT_EQ(n["F"], 269);
    EXPECT_EQ(n["N"], 92);
    EXPECT_EQ(n["FATAL"], 277);
    EXPECT_EQ(n["ERROR"], 42);
    EXPECT_EQ(n["CTRACE"], 42);
    for (const char *name :
         {"RESULTS_UNLINK", "BUF_UNLINK", "MCODES_UNLINK", "CACHED_TXN_CHECKPOINT",
          "CACHED_TXN_CHECKPOINT2", "DEL_TXN_CHECKPOINT1", "DEL_TXN_CHECKPOINT2",
          "DEL_TXN_CHECKPOINT3", "DEL_TXN_CHECKPOINT4", "DB_UNLINK_LOG", "VPDS_FILE_UNLINK",
          "CACHEUN_CORRUPTED", "DB_ENVOPEN", "DEL_CEC_GET_CURSOR", "DEL_DRAWER_GET_CURSOR"}) {
        // The iterator is compared with the end before it is used, so a renamed or deleted row
        // stops the test with its name instead of reading past the array.
        auto it = std::find_if(std::begin(rows), std::end(rows),
                               [&](const Row &r) { return std::string(r.name) == name; });
        ASSERT_NE(it, std::end(rows)) << name;
        EXPECT_EQ(it->fatal, 'N') << name;
    }
}

// Shows that printing and dying are decided separately. IN_PING is silent at verbosity 10 and
// logged at 20, while FORK_FAIL_DAE at verbosity 5 writes no line and still ends the process with
// status 1. Modes 2 and 3 copy a line to stderr, mode 1 does not, and DEBUG picks the detail text
// over the public one, as the two BAD_PASSWD cases show.
TEST_F(Korv, ReportsFollowVerbosityModeAndFatality) {
    struct Case {
        const char *name;
        int verbosity, mode, debug, mesg_fatal;
        const char *line;  // after the time field; "" for none
        int status;
        bool on_stderr;
    } cases[] = {
        {"IN_PING", 10, 1, 0, 0, "", 0, false},
        {"IN_FS_SANITY_CHECK", 10, 1, 0, 0, "korvscand : 2182 : in fs_sanity_check() ", 0, false},
        {"ALL_FAIL", 10, 1, 0, 0, "korvscand : 2168 : All Partitions failed ", 0, false},
        {"IN_PING", 20, 3, 0, 0, "korvscand : 2000 : in ping() ", 0, true},
        {"FORK_FAIL_DAE", 5, 1, 0, 0, "", 1, false},
        {"BAD_PASSWD", 10, 2, 0, 0, "korvscand : 2070 : Invalid password. (Fatal Error! Exit.)", 1,
         true},
        {"BAD_PASSWD", 10, 2, 1, 0,
         "korvscand : 2070 : Invalid korvscan password. (Fatal Error! Exit.)", 1, true},
        {"no such row", 10, 1, 0, 0, "korvscand : 9999 : no such row ", 0, false},
        {"a fatal free text", 10, 2, 0, 1,
         "korvscand : 9999 : a fatal free text (Fatal Error! Exit.)", 1, true},
        {"a free text above the level", 5, 2, 0, 0, "", 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The log is removed before each case, so the line count below belongs to this case alone.
        fs::remove_all(kLogFile);
        // The settings are globals, so they are made in the child and vanish with it. Status 1 can
        // come only from inside error_log, because the child's own last line exits with 0 or 99.
        Outcome r = in_child([&] {
            verbosity = c.verbosity;
            mode = c.mode;
            DEBUG = c.debug;
            MESG_FATAL = c.mesg_fatal;
            error_log(c.name);
            // A free text clears the fatal flag after itself.
            _exit(MESG_FATAL == 0 ? 0 : 99);
        });
        EXPECT_EQ(r.status, c.status);
        // A silent case may leave no log file at all, and that counts as zero lines here.
        std::vector<std::string> lines =
            fs::exists(kLogFile) ? log_lines() : std::vector<std::string>{};
        if (*c.line) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], c.line);
            // stderr is searched rather than compared because the line there follows a time field.
            // The search includes the newline, so extra text after the message would fail.
            if (c.on_stderr)
                EXPECT_NE(r.err.find(std::string(c.line) + "\n"), std::string::npos) << r.err;
            else
                EXPECT_EQ(r.err, "");
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

// A socket pair stands for the client connection: the child plays the service process on sv[1] and
// the test reads the client's end, sv[0]. The exact comparison of the bytes read shows that the
// failure is reported to the client one time, although reporting it can itself fail.
TEST_F(Korv, FatalReportInAServiceProcessRepliesOnceAndExits) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Outcome r = in_child([&] {
        close(sv[0]);
        mode = 1;
        clt_sockfd = sv[1];
        error_log("BAD_PASSWD");
    });
    // The test's copy of sv[1] has to go before the read. As long as one copy is open, sv[0] gets
    // no end of file and reading to the end would block after the child has exited.
    close(sv[1]);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_all(sv[0]), fatal_reply("2070", "Invalid password."));
    close(sv[0]);

    // A client that is gone: the failed reply ends the process, once.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The client's end is closed before the fork, so no process holds it and the child's write
    // fails at once.
    close(sv[0]);
    r = in_child([&] {
        mode = 1;
        clt_sockfd = sv[1];
        // With SIGPIPE ignored the write returns an error instead of killing the process, which
        // lets the error path run and end with status 1.
        signal(SIGPIPE, SIG_IGN);
        error_log("JUNK_DATA");
    });
    close(sv[1]);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        logged("korvscand : 2066 : Received data in incorrect format. (Fatal Error! Exit.)"));
}

// Sends a text, then a file, then a missing file over one connection. The text gets a NUL after it
// and the file's bytes arrive unchanged, including the blank line, the 200-character line and a
// last line without a newline. The missing file ends the process with the 2542 reply.
TEST_F(Korv, RepliesEndWithOneNulAndFilesCarryNone) {
    std::string longline(200, 'v');
    put("/tmp/reply", "RESULT=0\n\n" + longline + "\nlast");
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Outcome r = in_child([&] {
        clt_sockfd = sv[1];
        server_send_data("RESULT=0\n");
        int rc = server_send_file("/tmp/reply");
        mode = 1;
        // The missing file is tried only if the first send returned 0. Otherwise the child would
        // finish normally, and the check for status 1 would fail.
        if (rc == 0) server_send_file("/tmp/none");
    });
    close(sv[1]);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_all(sv[0]), "RESULT=0\n" + NUL + "RESULT=0\n\n" + longline + "\nlast" +
                                   fatal_reply("2542", "fopen fail ssfile"));
    close(sv[0]);
}

// Covers the case where error_log cannot open its own log. It cannot report that through itself,
// so it writes a fixed text to stderr and exits with 1, even though the row asked for is not a
// fatal one. A directory in the log's place works for root as well, whom permission bits would not
// stop.
TEST_F(Korv, UnwritableLogIsTheLastResort) {
    fs::create_directories(kLogFile);  // a directory cannot be appended to
    Outcome r = in_child([] { error_log("IN_FS_SANITY_CHECK"); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Fatal error in error handling routine\n");
}

// ---- entry and housekeeping ------------------------------------------------

Outcome start(const char *argv0, const std::function<void()> &before = {}) {
    // The before function runs in the child, ahead of korv_main, so a changed user id or a
    // replaced hook does not reach the test process. What korv_main returns becomes the exit
    // status, which is how the tests below see it.
    return in_child([&] {
        if (before) before();
        char *argv[] = {const_cast<char *>(argv0), nullptr};
        _exit(korv_main(1, argv));
    });
}

// Real, effective and saved ids are changed together, so the child has no root id left to return
// to. Status 77 means the change itself failed, for instance where the user is not mapped, and the
// test is then skipped. The refusal goes to stdout with status 31 and leaves no log file behind.
TEST_F(Korv, NonRootIsRefusedBeforeAnyLog) {
    Outcome r = start("/usr/sbin/pavo/bin/korvscand", [] {
        if (setresuid(65534, 65534, 65534) != 0) _exit(77);
    });
    if (r.status == 77) GTEST_SKIP() << "no second user in this namespace";
    EXPECT_EQ(r.status, 31);
    EXPECT_EQ(r.out, "You must be root to run korvscan!\n");
    EXPECT_FALSE(fs::exists(kLogFile));
}

mode_t perms(const char *p) {
    struct stat st;
    // lstat describes a link itself and not its target, so a link cannot pass for the directory it
    // points to. The mask keeps the setuid, setgid and sticky bits, so an expected 0700 also means
    // those are clear. If lstat fails the result is 01, which matches none of the modes the tests
    // expect.
    return lstat(p, &st) == 0 ? (st.st_mode & 07777) : 01;
}

// The housekeeping comes before the check of the program name: an unknown name ends with status 2,
// yet the directories, the PAM file and the logrotate file are there by then. The log lines carry
// the last part of the path, "korvtool", as the program name.
TEST_F(Korv, FirstStartMakesDirectoriesAndFilesThenAThirdNameStops) {
    Outcome r = start("/usr/sbin/pavo/bin/korvtool");
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(fs::is_directory("/tmp/korvscan"));
    EXPECT_EQ(perms("/tmp/korvscan"), 0700u);
    // These directories are readable by other users, unlike the working directory under /tmp,
    // which is open to its owner only.
    for (const char *d : {"/etc/korvscan", "/var/adm/korvscan", "/var/adm/korvscan/cache"}) {
        EXPECT_TRUE(fs::is_directory(d)) << d;
        EXPECT_EQ(perms(d), 0755u) << d;
    }
    EXPECT_EQ(slurp(kPamFile),
              "\nauth      required       pam_unix.so\n"
              "account   required       pam_unix.so\n");
    EXPECT_EQ(perms(kPamFile), 0644u);
    EXPECT_EQ(slurp(kLogrotateFile), "\n/var/log/korvscan {\n}\n");
    EXPECT_EQ(perms(kLogrotateFile), 0644u);
    EXPECT_TRUE(logged("korvtool : 2182 : in fs_sanity_check() "));
    EXPECT_TRUE(
        logged("korvtool : 9999 : File /etc/pam.d/korvscan does not exist. Trying to "
               "create one ... "));
    EXPECT_TRUE(
        logged("korvtool : 9999 : File /etc/logrotate.d/korvscan does not exist. Trying "
               "to create one. "));
    EXPECT_TRUE(
        logged("korvtool : 9999 : Directory /var/adm/korvscan/cache does not exist. "
               "Trying to create one ... "));
    EXPECT_TRUE(logged("korvtool : 2324 : Wrong program name "));
    // The pattern starts with the separator that follows the time field, so the changing time is
    // left out of the comparison.
    EXPECT_NE(r.err.find(" : korvtool : 2324 : Wrong program name \n"), std::string::npos);
}

// The existing files hold text that differs from the generated defaults, so an overwrite would
// show. The leftovers cover a nested directory, a plain file and a link to a directory; the
// working directory must end up empty but still be there.
TEST_F(Korv, StartKeepsExistingFilesAndWipesLeftovers) {
    put(kPamFile, "auth sufficient pam_permit.so\n");
    put(kLogrotateFile, "mine\n");
    fs::create_directories("/tmp/korvscan/old/deeper");
    put("/tmp/korvscan/old/deeper/f", "x");
    put("/tmp/korvscan/stale", "x");
    fs::create_symlink("/etc/pam.d", "/tmp/korvscan/link");
    Outcome r = start("korvtool");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(slurp(kPamFile), "auth sufficient pam_permit.so\n");
    EXPECT_EQ(slurp(kLogrotateFile), "mine\n");
    EXPECT_TRUE(fs::is_empty("/tmp/korvscan"));
    EXPECT_TRUE(fs::exists(kPamFile));  // the link was removed, not followed
}

// Two places where a link could lead the root process elsewhere. A link in place of the working
// directory is replaced by a real directory with mode 0700, and a link in place of the lock file
// makes the start fail with error 2326. The files behind both links keep their text.
TEST_F(Korv, PlantedLinksLeaveTheirTargetsAlone) {
    fs::create_directories("/tmp/victim");
    put("/tmp/victim/f", "keep");
    fs::create_symlink("/tmp/victim", "/tmp/korvscan");
    Outcome r = start("korvtool");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(slurp("/tmp/victim/f"), "keep");
    EXPECT_FALSE(fs::is_symlink("/tmp/korvscan"));
    EXPECT_EQ(perms("/tmp/korvscan"), 0700u);

    put("/tmp/victim/lock", "keep");
    // The lock file has to be removed first, because create_symlink throws if the path exists.
    fs::remove(kLockFile);
    fs::create_symlink("/tmp/victim/lock", kLockFile);
    r = start("korvtool");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(logged("korvtool : 2326 : Error trying to lock file. (Fatal Error! Exit.)"));
    EXPECT_EQ(slurp("/tmp/victim/lock"), "keep");
}

// The lock is held by the test, and flock conflicts between separate opens of a file, so the
// child's own open of the lock file cannot get it. Each one-second sleep adds an "s" to a file
// instead of waiting. "sssss" therefore means five failed tries, each followed by a sleep, at no
// cost in real time.
TEST_F(Korv, BusyLockAtStartFailsAfterFiveTries) {
    int fd = open(kLockFile, O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    Outcome r = start("korvtool", [] {
        korv_sleep = [](unsigned s) {
            if (s == 1) put("/tmp/sleeps", slurp("/tmp/sleeps") + "s");
        };
    });
    close(fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(slurp("/tmp/sleeps"), "sssss");
    EXPECT_TRUE(logged("korvtool : 2326 : Error trying to lock file. (Fatal Error! Exit.)"));
    EXPECT_FALSE(fs::exists("/tmp/korvscan"));  // no housekeeping without the lock
}

// Each path that must survive resembles a permitted root. "cachex" and "korvscanx" begin with the
// text of a root but are other directories, so a bare prefix comparison would delete them, and
// "/etc/tmp/x" has "/tmp/" in the middle rather than at the start. The last call shows that the
// cache root itself may be removed together with its contents.
TEST_F(Korv, RemovalStaysBelowItsRoots) {
    fs::create_directories("/var/adm/korvscan/cachex");
    fs::create_directories("/var/adm/korvscan/cache/db");
    fs::create_directories("/etc/tmp/x");
    fs::create_directories("/tmp/korvscanx");
    remove_dir("/var/adm/korvscan/cachex/");
    remove_dir("/etc/tmp/x/");
    remove_dir("/tmp/korvscanx/");
    EXPECT_TRUE(fs::exists("/var/adm/korvscan/cachex"));
    EXPECT_TRUE(fs::exists("/etc/tmp/x"));
    EXPECT_TRUE(fs::exists("/tmp/korvscanx"));
    remove_dir("/var/adm/korvscan/cache/");
    EXPECT_FALSE(fs::exists("/var/adm/korvscan/cache"));
}

// The daemon role end to end: start-up, detaching, serving, and signals
// that are logged and ignored.
TEST_F(Korv, DaemonDetachesServesAndIgnoresTermination) {
    // The daemon's parent exits, which would normally hand the daemon to init. As a subreaper this
    // process becomes its new parent instead, so the daemon can be found by its parent id below.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the detached daemon comes back to us
    port = free_port();
    std::string popt = "-p" + std::to_string(port);
    Outcome r = in_child([&] {
        char *argv[] = {const_cast<char *>("/usr/sbin/pavo/bin/korvscand"), popt.data(), nullptr};
        _exit(korv_main(2, argv));
    });
    EXPECT_EQ(r.status, 0);  // the starting process ends once the daemon runs
    for (int pid : pv::testing::proc_ids()) {
        std::string st = pv::testing::proc_text("/proc/" + std::to_string(pid) + "/stat");
        // In the stat text the command name stands in parentheses and may itself contain spaces or
        // parentheses, so parsing starts from the last one. In "12 (name) S 7 ..." the position
        // two after it is the "S", followed by the parent id 7. A process that ended meanwhile may
        // give no text and is passed over.
        size_t paren = st.rfind(')');
        if (paren == std::string::npos) continue;
        int ppid = 0;
        char state;
        if (sscanf(st.c_str() + paren + 2, "%c %d", &state, &ppid) == 2 && ppid == getpid())
            server = pid;
    }
    ASSERT_GT(server, 0) << "no detached daemon found";
    std::string q = "ACTION=URLDECODE" + NUL;
    std::string want = "RESULT=0\n\n    0: ACTION               URLDECODE           \n" + NUL;
    EXPECT_EQ(request(q), want);
    // A process whose session id equals its own id leads its session, which is what setsid gives.
    // The check follows a served request because the starting process may end before the daemon
    // has finished detaching.
    EXPECT_EQ(getsid(server), server);  // serving, so detached
    kill(server, SIGTERM);
    EXPECT_EQ(request(q), want);  // still serving after the signal was logged
    bool caught = false;
    // The signal's log line may come later than the next reply, so the log is polled up to 1000
    // times at 10 ms. The assignment within the condition keeps the last result for the check
    // after the loop.
    for (int i = 0; i < 1000 && !(caught = logged("korvscand : 9999 : Caught signal 15!")); ++i)
        usleep(10000);
    EXPECT_TRUE(caught) << "no signal line within 10 s";
    EXPECT_TRUE(logged("korvscand : 2182 : in fs_sanity_check() "));
    // The subreaper attribute belongs to the process, which also runs other tests, so it is
    // switched off again.
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// ---- options ---------------------------------------------------------------

TEST_F(Korv, OptionsAreRangeCheckedAndGlued) {
    // The cases sit on both sides of each limit: port 300 to 9999, time-out 15 to 60, logic db 0
    // to 80000, buffer 1024 to 2048. For example "-p300" passes and "-p299" does not. A value must
    // be glued to its letter, so "-p" followed by "1808" is refused. "-vctrace" gives 20 although
    // get_verbosity takes exact names, and an unknown name gives 0 rather than an error. Refused
    // rows leave the numbers at zero, and those are not compared.
    struct Case {
        std::vector<const char *> args;
        bool ok;
        int port = 0, tmo = 0, verb = 0;
        long db = 0;
        int buf = 0;
    } cases[] = {
        {{"-p300"}, true, 300, 30, 10, 50000, 1024},
        {{"-p9999", "-t15", "-d0", "-b2048"}, true, 9999, 15, 10, 0, 2048},
        {{"-t60", "-d80000", "-b1024"}, true, 808, 60, 10, 80000, 1024},
        {{"-vctrace"}, true, 808, 30, 20, 50000, 1024},
        {{"-v25"}, true, 808, 30, 25, 50000, 1024},
        {{"-vfoo"}, true, 808, 30, 0, 50000, 1024},
        {{"-vMAX"}, true, 808, 30, 35, 50000, 1024},
        {{"-p299"}, false},
        {{"-p10000"}, false},
        {{"-p", "1808"}, false},
        {{"-p"}, false},
        {{"-x1"}, false},
        {{"-t14"}, false},
        {{"-t61"}, false},
        {{"-b1023"}, false},
        {{"-b2049"}, false},
        {{"-d-1"}, false},
        {{"-d80001"}, false},
        {{"-p80x"}, false},
        {{"p808"}, false},
        {{"-p808", "-v"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        // The parsed options are globals of the child, so it prints them to stdout for the test to
        // compare. The argument count leaves out the closing null pointer, as in main.
        Outcome r = in_child([&] {
            mode = 3;
            std::vector<char *> argv{const_cast<char *>("korvscand")};
            for (const char *a : c.args) argv.push_back(const_cast<char *>(a));
            argv.push_back(nullptr);
            daemon_args(static_cast<int>(argv.size() - 1), argv.data());
            printf("%d %d %d %ld %d", svr_port, timeout, verbosity, maxsz_logicdb, readbufsz);
        });
        if (c.ok) {
            EXPECT_EQ(r.status, 0);
            char want[100];
            snprintf(want, sizeof want, "%d %d %d %ld %d", c.port, c.tmo, c.verb, c.db, c.buf);
            EXPECT_EQ(r.out, want);
        } else {
            EXPECT_EQ(r.status, 1);
            // rfind with position 0 tests whether the usage text opens the output, without
            // searching further. The error itself goes to stderr, since mode is 3.
            EXPECT_EQ(r.out.rfind("Korvalis Daemon korvscand.\n", 0), 0u) << r.out;
            EXPECT_NE(
                r.err.find(" : 2144 : Invalid command line option(s) encountered. (Fatal Error! "
                           "Exit.)\n"),
                std::string::npos);
        }
    }
}

// Compares the complete stdout of a refused option, so the error line must stay out of it and a
// changed default or limit in the text has to be updated here as well.
TEST_F(Korv, UsageTextIsExact) {
    Outcome r = in_child([] {
        mode = 3;
        char *argv[] = {const_cast<char *>("korvscand"), const_cast<char *>("-x1"), nullptr};
        daemon_args(2, argv);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.out,
        "Korvalis Daemon korvscand.\nUSAGE:   \n"
        " -pN      Change port number to N from default 808.\n"
        " -bN      Change read buffer size to N from default 1024.\n"
        " -dN      Change max logic db file size to N from default 50000.\n"
        " -tN      Change timeout period to N seconds from default 30 seconds.\n"
        " -vN      Change verbosity level to N from default 25,\n"
        "          35=MAX 30=PTRACE 25=DEFAULT 20=CTRACE 15=BANNER 10=ERROR 5=FATAL 0=MIN.\n\n");
}

// ---- protocol --------------------------------------------------------------

TEST_F(Korv, LocalActionsAnswerByteForByte) {
    start_server();
    // 50000 bytes is the default largest logic db, so this payload is the biggest one ECHO
    // accepts. One more is refused on the strength of DATALEN alone, before any payload is sent.
    std::string big(50000, 'x');
    // The request is sent as first and then second, with an empty second meaning a single send. An
    // empty reply means the connection closes without a byte, which is how PING answers. In the
    // URLDECODE case "b%41+c" becomes "bA c" because %41 is A and + is a space, and the empty pair
    // in "&&" gets no row. In the split case the cut-off escape in "x%4" is dropped, leaving the
    // name X.
    struct Case {
        const char *what;
        std::string first, second, reply;
    } cases[] = {
        {"ping", "ACTION=PING" + NUL, "", ""},
        {"lower-case ping", "action=ping" + NUL, "", ""},
        {"ping wins over vpds", "ACTION=VPDS&ACTION=PING" + NUL, "", ""},
        {"echo in one segment", "ACTION=ECHO&DATALEN=5" + NUL + "hello", "", "hello" + NUL},
        {"echo later", "ACTION=ECHO&DATALEN=5" + NUL + "he", "llo", "hello" + NUL},
        {"echo 50000", "ACTION=ECHO&DATALEN=50000" + NUL + big, "", big + NUL},
        {"echo 50001", "ACTION=ECHO&DATALEN=50001" + NUL, "",
         fatal_reply("2064", "Incorrect size for logic database")},
        {"urldecode", "ACTION=URLDECODE&A=b%41+c&&B=" + NUL, "",
         "RESULT=0\n\n"
         "    0: ACTION               URLDECODE           \n"
         "    1: A                    bA c                \n"
         "    2: B                    (empty)             \n" +
             NUL},
        {"split query", "ACTION=URLDE", "CODE&x%4" + NUL,
         "RESULT=0\n\n    0: ACTION               URLDECODE           \n"
         "    1: X                    (empty)             \n" +
             NUL},
        {"junk", "hello" + NUL, "", fatal_reply("2066", "Received data in incorrect format.")},
        {"versions needs no password", "ACTION=VERSIONS" + NUL, "",
         fatal_reply("2074", "Error trying to parse input.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(request(c.first, c.second), c.reply);
    }
}

// Replaces the PAM policy with a test module backed by a small password file, so real checks run
// without system accounts. A missing password gives 2068 and an empty or wrong one 2070. A right
// one is recognized by a later failure, as the request then stops at the partition list (2782) or
// at the machine name (2074).
TEST_F(Korv, PasswordsAreCheckedThroughPam) {
    put("/tmp/passdb", "korvscan:s3cret:korvscan\n");
    std::string mod = std::string("/usr/lib/") + PAM_MATRIX + " passdb=/tmp/passdb verbose";
    put(kPamFile, "auth required " + mod + "\naccount required " + mod + "\n");
    start_server();
    // One of the right passwords is sent with an escaped character, so it matches only if the
    // query is decoded before PAM sees it. The wrong ones include a shortened form of the right
    // one, which must not match.
    struct Case {
        const char *what;
        std::string query, reply;
    } cases[] = {
        {"missing", "ACTION=TESTPWD&MODEL=m&SERIAL=s",
         fatal_reply("2068", "Error trying to parse input.")},
        {"empty", "ACTION=TESTPWD&MRDM=&MODEL=m&SERIAL=s",
         fatal_reply("2070", "Invalid password.")},
        {"wrong", "ACTION=TESTPWD&MRDM=secret&MODEL=m&SERIAL=s",
         fatal_reply("2070", "Invalid password.")},
        {"wrong for mcodes", "ACTION=MCODES&MRDM=s3cre", fatal_reply("2070", "Invalid password.")},
        // Right: the request goes on to partition selection, which finds no console.
        {"right", "ACTION=TESTPWD&MRDM=s3%63ret&MODEL=m&SERIAL=s",
         fatal_reply("2782", "ispar popen error")},
        {"right, no machine", "ACTION=VPDS&MRDM=s3cret&MODEL=a/b&SERIAL=s",
         fatal_reply("2074", "Error trying to parse input.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(request(c.query + NUL), c.reply);
    }
    // One case sends the right password unescaped, so a log line that copied the query would be
    // caught here.
    EXPECT_EQ(slurp(kLogFile).find("s3cret"), std::string::npos);
}

TEST_F(Korv, RelayedActionsCombineThePartitionsReplies) {
    start_server([] {
        korv_check_passwd = [](const char *, const char *p) {
            return strcmp(p, "pw") == 0 ? 1 : 0;
        };
        lsimages = [](const std::string &mtms, const std::vector<std::string> *pars, CECInfo &ci) {
            if (mtms != "9119-FHA_02ABCDE") return false;
            ci.count = 2;
            ci.IP = pars ? *pars : std::vector<std::string>{"10.0.0.1", "10.0.0.2"};
            ci.port = {808, 808};
            ci.passwd = {"p&1", "p 2"};
            failcount = 1;
            trailer = "10.0.0.9:2387\n";
            return true;
        };
        jvo_client = [](const std::vector<std::string> &m, const CECInfo &, const std::string *ldb,
                        std::vector<std::string> &files) {
            put("/tmp/korvscan/r0", "RESULT=0\n\nV1 " + m[0] + "\nV2 " + (ldb ? *ldb : "-") + "\n");
            put("/tmp/korvscan/r1",
                "RESULT=2300\n\njvo_client() was unable to talk to this lpar\n\n");
            files = {"/tmp/korvscan/r0", "/tmp/korvscan/r1"};
            return true;
        };
    });
    // The replaced client writes its reply files into this directory, so it has to exist before
    // the first request.
    fs::create_directories("/tmp/korvscan");
    EXPECT_EQ(request("ACTION=TESTPWD&MRDM=pw&MODEL=9119-FHA&SERIAL=02ABCDE" + NUL),
              "RESULT=0\n\n1\n10.0.0.1\n2\n10.0.0.2:2300\n10.0.0.9:2387\n" + NUL);
    EXPECT_EQ(
        request("ACTION=VERSIONS&MODEL=9119-FHA&SERIAL=02ABCDE" + NUL),
        "RESULT=0\n\n1\n10.0.0.1\nV1 ACTION=VERSIONS\nV2 -\n2\n10.0.0.2:2300\n10.0.0.9:2387\n" +
            NUL);
    // The three data bytes come in two sends, "ab" and "c", and the request must wait for DATALEN
    // bytes. The doubled colon in PARS adds no empty partition. Without DATALEN, as in the next
    // request, the answer is 2072.
    EXPECT_EQ(request("ACTION=LOGICDB&MRDM=pw&PARS=10.0.0.5::10.0.0.6&DATALEN=3&MODEL=9119-FHA&"
                      "SERIAL=02ABCDE" +
                          NUL + "ab",
                      "c"),
              "RESULT=0\n\n1\n10.0.0.5\n2\n10.0.0.6:2300\n10.0.0.9:2387\n" + NUL);
    EXPECT_EQ(request("ACTION=LOGICDB&MRDM=pw&MODEL=9119-FHA&SERIAL=02ABCDE" + NUL),
              fatal_reply("2072", "Error trying to parse input."));
    EXPECT_FALSE(fs::exists("/tmp/korvscan/r0"));  // reply files are removed
}

// Values containing the query's own separators must survive being sent on: & becomes %26, =
// becomes %3D, % becomes %25 and a space becomes +. VERSIONS carries no password, LOGICDB passes
// on the DATALEN of the incoming query, and VPDS adds the model and serial. Parsing the text again
// and getting the same password shows that get_server_mesgs and cgiparse agree.
TEST_F(Korv, RelayedTextsEncodeWhatTheyCarry) {
    CGIP c;
    cgiparse("DATALEN=12", c);
    CECInfo ci;
    ci.count = 1;
    ci.IP = {"a"};
    ci.port = {808};
    ci.passwd = {"p&w=1 %"};
    MTMS_Data m{"M_S", "M&1", "S 2"};
    struct Case {
        int action;
        const char *text;
    } cases[] = {{A_TESTPWD, "ACTION=TESTPWD&MRDM=p%26w%3D1+%25"},
                 {A_VERSIONS, "ACTION=VERSIONS"},
                 {A_LOGICDB, "ACTION=LOGICDB&MRDM=p%26w%3D1+%25&DATALEN=12"},
                 {A_MCODES, "ACTION=MCODES&MRDM=p%26w%3D1+%25"},
                 {A_VPDS, "ACTION=VPDS&MRDM=p%26w%3D1+%25&CLIENT=TYK&MODEL=M%261&SERIAL=S+2"}};
    for (const Case &k : cases) {
        std::vector<std::string> t = get_server_mesgs(k.action, c, ci, m);
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0], k.text);
        // The partition's parser gets the password back.
        CGIP back;
        cgiparse(t[0].c_str(), back);
        std::string pw;
        if (k.action != A_VERSIONS) {
            ASSERT_TRUE(get_value("MRDM", back, pw));
            EXPECT_EQ(pw, "p&w=1 %");
        }
    }
}

// Parses several queries into the same CGIP. The 200 pairs make it grow, and the trailing & adds
// no pair. The second query then leaves usedsz at 4, so results of an earlier parse do not linger.
TEST_F(Korv, QueryParsingRules) {
    CGIP c;
    std::string big;
    for (int i = 0; i < 200; ++i) big += "N" + std::to_string(i) + "=" + std::to_string(i) + "&";
    ASSERT_TRUE(cgiparse(big.c_str(), c));
    EXPECT_EQ(c.usedsz, 200);
    EXPECT_EQ(c.values[199], "199");
    EXPECT_GE(c.size, 200);

    // Traced pair by pair: "a%3=1" loses everything from the short escape on and leaves A; in the
    // second pair %4a gives J and the trailing %4 is dropped, so the value is "xJ"; "=v" keeps an
    // empty name; "name" without = gets an empty value.
    ASSERT_TRUE(cgiparse("&&a%3=1&%e9t%C3=x%4a%4&=v&name", c));
    ASSERT_EQ(c.usedsz, 4);
    EXPECT_EQ(c.names[0], "A");          // "%3" too short: dropped with the rest
    EXPECT_EQ(c.names[1], "\xc9T\xc3");  // ISO 8859-1 upper case
    EXPECT_EQ(c.values[1], "xJ");
    EXPECT_EQ(c.names[2], "");
    EXPECT_EQ(c.values[2], "v");
    EXPECT_EQ(c.names[3], "NAME");
    EXPECT_EQ(c.values[3], "");
    // A name that is present with an empty value gives -1 when a real value is asked for. The
    // lookup folds case as the parser does, so the lower-case bytes in the next line find the
    // upper-cased name.
    EXPECT_EQ(has_name_value("name", "(any real value)", c), -1);
    EXPECT_EQ(has_name_value("\xe9t\xe3", "(any real value)", c), 1);
    std::vector<std::string> pars;
    ASSERT_TRUE(cgiparse("PARS=:1.2.3.4::5.6.7.8:", c));
    ASSERT_TRUE(get_partitions(c, pars));
    EXPECT_EQ(pars, (std::vector<std::string>{"1.2.3.4", "5.6.7.8"}));
}

// In a service process: a clock that jumps to whatever the daemon waits
// for, noting the wait in /tmp/waited; only the first wait may take real
// time, up to first_real_ms, for bytes on their way.
void jumping_clock(int first_real_ms) {
    // The two variables are static so that the lambdas need no captures. They are set on every
    // call, which gives a server started later a clock at 0 again. A wait that finds no bytes
    // moves the clock by its full length: a 15000 ms wait returns at once and leaves the clock
    // 15000 later.
    static long long fake;
    static int first;
    fake = 0;
    first = first_real_ms;
    korv_time.now_ms = [] { return fake; };
    korv_time.wait_readable = [](int fd, long long ms) {
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, first);
        first = 0;
        if (r == 0) {
            fake += ms;
            put("/tmp/waited", std::to_string(ms));
        }
        return r;
    };
}

// A client that sends nothing is answered at the time-out, as an empty
// request.
TEST_F(Korv, SilentClientIsAnsweredAtTheTimeOut) {
    struct Case {
        const char *option;  // null: the default
        long long waited;
    };
    for (const Case &c : {Case{"-t15", 15000}, Case{nullptr, 30000}}) {
        SCOPED_TRACE(c.option ? c.option : "default");
        fs::remove("/tmp/waited");
        fs::remove(kLogFile);
        // Static, so the set-up lambda can read it without a capture. It is assigned before
        // start_server, so the new process starts with this case's value.
        static const char *option;
        option = c.option;
        start_server([] {
            char *argv[] = {const_cast<char *>("korvscand"), const_cast<char *>(option), nullptr};
            daemon_args(option ? 2 : 1, argv);
            jumping_clock(0);
        });
        // An empty string sends nothing, so the reply can come only from the time-out. The service
        // then treats the empty query like junk data, and the time-out itself is noted in the log.
        EXPECT_EQ(request(std::string()),
                  fatal_reply("2066", "Received data in incorrect format."));
        EXPECT_EQ(slurp("/tmp/waited"), std::to_string(c.waited));
        EXPECT_TRUE(logged("korvscand : 2510 : server timed out in sreadn() "));
        kill(server, SIGKILL);
        waitpid(server, nullptr, 0);
        server = -1;
    }
}

// A query's bytes must all come within a short time of its first ones:
// bytes coming one by one do not stretch it. A query that TCP split into
// pieces coming within that time is read whole.
TEST_F(Korv, AQueryHasOneDeadlineFromItsFirstBytes) {
    // The clock moves by step for each wait that brings bytes. At 500 ms the third piece comes
    // 1000 ms after the first and the query is given up. At 300 ms the third comes 600 ms after
    // the first, the daemon waits once more and the fourth piece completes the query. Changing the
    // grace time may mean changing these steps.
    struct Case {
        const char *what;
        long long step;  // of the clock per wait that brings bytes
        size_t pieces;   // sent before the reply
        std::string reply;
    };
    const std::string pieces[] = {"ACTION=", "URL", "DEC", "ODE" + NUL};
    const Case cases[] = {
        {"trickled", 500, 3, fatal_reply("2066", "Received data in incorrect format.")},
        {"split", 300, 4, "RESULT=0\n\n    0: ACTION               URLDECODE           \n" + NUL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int waits[2];
        // The service writes one byte into this pipe before each wait, and the test answers a byte
        // with the next piece. Pieces thus arrive one per wait, whatever the speed of the machine.
        ASSERT_EQ(pipe(waits), 0);
        static int w;
        static long long step;
        w = waits[1];
        step = c.step;
        start_server([] {
            static long long fake;
            fake = 0;
            korv_time.now_ms = [] { return fake; };
            korv_time.wait_readable = [](int fd, long long ms) {
                // Every wait is told to the test, which then sends a piece.
                if (write(w, "w", 1) != 1) _exit(97);
                struct pollfd p = {fd, POLLIN, 0};
                int r = poll(&p, 1, 10000);
                fake += r > 0 ? step : ms;
                return r;
            };
        });
        close(waits[1]);
        int s = connect_client();
        ASSERT_GE(s, 0);
        size_t sent = 0;
        // The socket is checked before the pipe, so a reply ends the loop without sending another
        // piece. The bound on sent stops a daemon that keeps waiting after the complete query.
        for (;;) {
            // The daemon waits for more (send the next piece) or answers.
            struct pollfd p[2] = {{waits[0], POLLIN, 0}, {s, POLLIN, 0}};
            ASSERT_GT(poll(p, 2, 10000), 0) << "neither a wait nor a reply within 10 s";
            if (p[1].revents) break;
            char x;
            ASSERT_EQ(read(waits[0], &x, 1), 1);
            ASSERT_LT(sent, std::size(pieces)) << "the daemon waits for more than the query";
            ASSERT_EQ(send(s, pieces[sent].data(), pieces[sent].size(), MSG_NOSIGNAL),
                      ssize_t(pieces[sent].size()));
            ++sent;
        }
        EXPECT_EQ(sent, c.pieces);
        EXPECT_EQ(read_all(s), c.reply);
        close(s);
        close(waits[0]);
        kill(server, SIGKILL);
        waitpid(server, nullptr, 0);
        server = -1;
    }
}

// A request that goes on to the partitions and the console, which takes the
// request lock.
const std::string kRelayed = "ACTION=VERSIONS&MODEL=9119-FHA&SERIAL=02ABCDE" + NUL;

// A client that stalls before its payload, or sends a query without its
// NUL, holds no lock: the next client is served, and the query is taken
// after a short grace rather than the whole time-out.
TEST_F(Korv, StalledClientsHoldNoLockAndQueriesNeedNoNul) {
    start_server();
    int stalled = connect_client();
    std::string echo = "ACTION=ECHO&DATALEN=100" + NUL;
    // The query is complete but none of its 100 payload bytes is sent, so this service process
    // stays in its read while the next request is answered. Sending the rest afterwards shows that
    // the stalled client was kept and still gets its full echo.
    ASSERT_EQ(send(stalled, echo.data(), echo.size(), MSG_NOSIGNAL), ssize_t(echo.size()));
    EXPECT_EQ(request("ACTION=URLDECODE" + NUL),
              "RESULT=0\n\n    0: ACTION               URLDECODE           \n" + NUL);
    std::string rest(100, 'e');
    ASSERT_EQ(send(stalled, rest.data(), rest.size(), MSG_NOSIGNAL), 100);
    EXPECT_EQ(read_all(stalled), rest + NUL);
    close(stalled);
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);

    // The query's bytes are on their way when the daemon first waits.
    start_server([] { jumping_clock(5000); });
    EXPECT_EQ(request("ACTION=URLDECODE"),
              "RESULT=0\n\n    0: ACTION               URLDECODE           \n" + NUL);
    // The noted wait is the grace for a query and not the 30000 ms default. Running out of it is
    // the normal end of a query without a NUL, so no time-out line is logged.
    EXPECT_EQ(slurp("/tmp/waited"), std::to_string(kQueryGraceMs));
    EXPECT_FALSE(logged("korvscand : 2510 : server timed out in sreadn() "));
}

// A client that stops reading its answer holds the request lock no longer
// than the answer's deadline: the next request is served once it passes, and
// its answer, as large, reaches the client that reads it whole. The clock
// of the stalled answer moves when the next request waits for the lock.
TEST_F(Korv, AClientThatStopsReadingHoldsTheLockNoLonger) {
    // Two pipes put the processes in order. Through locked, a request says that it holds the lock;
    // through passed, the request waiting for the lock tells the stalled one to let its time run
    // out. The ends are copied to statics for the lambdas.
    int locked[2], passed[2];
    ASSERT_EQ(pipe(locked), 0);
    ASSERT_EQ(pipe(passed), 0);
    static int locked_w, passed_r, passed_w;
    locked_w = locked[1];
    passed_r = passed[0];
    passed_w = passed[1];
    // Far more than the buffers of both ends hold.
    static const std::string big = [] {
        std::string t;
        while (t.size() < (16u << 20)) t += "10.0.0.9:2387\n";
        return t;
    }();
    start_server([] {
        lsimages = [](const std::string &, const std::vector<std::string> *, CECInfo &ci) {
            // Called with the lock held: tell the test.
            if (write(locked_w, "l", 1) != 1) _exit(97);
            ci.count = 1;
            ci.IP = {"10.0.0.1"};
            ci.port = {808};
            ci.passwd = {"p"};
            trailer = big;
            return true;
        };
        jvo_client = [](const std::vector<std::string> &, const CECInfo &, const std::string *,
                        std::vector<std::string> &files) {
            put("/tmp/korvscan/r0", "RESULT=0\n\nV1 x\nV2 y\n");
            files = {"/tmp/korvscan/r0"};
            return true;
        };
        static long long fake;
        fake = 0;
        korv_time.now_ms = [] { return fake; };
        // Room to write comes, or the test's word that the time passed.
        korv_time.wait_writable = [](int fd, long long ms) {
            // The stalled sender waits for room in the socket or for the word from the other
            // request. Room counts as writable and leaves the clock alone. Otherwise the clock
            // jumps by the whole wait, which brings the answer's deadline nearer without real time
            // passing.
            struct pollfd p[2] = {{fd, POLLOUT, 0}, {passed_r, POLLIN, 0}};
            int r = poll(p, 2, 20000);
            if (r > 0 && p[0].revents) return 1;
            char c;
            if (r > 0 && read(passed_r, &c, 1) != 1) _exit(96);
            fake += ms;
            return 0;
        };
        // Waiting for the lock, a request says once that time passes, then
        // waits till the lock is free (within 10 s).
        korv_sleep = [](unsigned) {
            static bool told;
            if (!told && write(passed_w, "p", 1) != 1) _exit(95);
            told = true;
            for (int i = 0; i < 1000; ++i) {
                // A new open gives an independent flock, so this is a true test of whether another
                // process has the lock. Closing the descriptor gives the lock up again, and the
                // request can then take it on its next try.
                int fd = open(kLockFile, O_RDONLY | O_CLOEXEC);
                bool free_now = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
                if (fd >= 0) close(fd);
                if (free_now) return;
                usleep(10000);
            }
        };
    });
    fs::create_directories("/tmp/korvscan");
    // One partition answered and none failed, hence the 1, its address and lines, then the 0. The
    // large trailer follows and makes the answer too big for the socket buffers.
    const std::string answer = "RESULT=0\n\n1\n10.0.0.1\nV1 x\nV2 y\n0\n" + big + NUL;

    int stalled = connect_client();
    ASSERT_GE(stalled, 0);
    // A small receive buffer, with nothing reading from it, makes the sender run out of room
    // early.
    int small = 4096;
    setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(send(stalled, kRelayed.data(), kRelayed.size(), MSG_NOSIGNAL),
              ssize_t(kRelayed.size()));
    // The second request may be sent only once the first holds the lock. Otherwise it could win
    // the lock itself, and the stalled case would not happen.
    struct pollfd p = {locked[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "the first request did not take the lock within 10 s";
    char c;
    ASSERT_EQ(read(locked[0], &c, 1), 1);

    // The next request waits for the lock, then is answered whole.
    const std::string got = request(kRelayed);
    EXPECT_EQ(got.size(), answer.size());
    // The comparison is wrapped in a plain truth check, so that a mismatch does not print two
    // texts of 16 MiB.
    EXPECT_TRUE(got == answer) << "the whole answer, byte for byte";
    EXPECT_TRUE(
        logged("korvscand : 2532 : Network Error trying to send data through socket. (Fatal "
               "Error! Exit.)"))
        << "the stalled answer given up";
    close(stalled);
    for (int fd : {locked[0], locked[1], passed[0], passed[1]}) close(fd);
}

// Decoded NUL bytes would cut a password for PAM and a model or serial in
// file names and arguments: such values are refused.
TEST_F(Korv, ValuesWithANulAreRefused) {
    start_server([] {
        // This replacement accepts any password and writes down what it was given. A refusal must
        // therefore come from an earlier check, and the missing file at the end shows that the
        // password check was not reached.
        korv_check_passwd = [](const char *, const char *pw) {
            put("/tmp/checked", pw);
            return 1;
        };
    });
    struct Case {
        const char *what;
        std::string query, reply;
    } cases[] = {
        {"password", "ACTION=MCODES&MRDM=pw%00x&MODEL=9119-FHA&SERIAL=02ABCDE" + NUL,
         fatal_reply("2068", "Error trying to parse input.")},
        {"model", "ACTION=VERSIONS&MODEL=9119%00-FHA&SERIAL=02ABCDE" + NUL,
         fatal_reply("2074", "Error trying to parse input.")},
        {"serial", "ACTION=VERSIONS&MODEL=9119-FHA&SERIAL=02AB%00CDE" + NUL,
         fatal_reply("2074", "Error trying to parse input.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(request(c.query), c.reply);
    }
    EXPECT_FALSE(fs::exists("/tmp/checked")) << "PAM saw " << slurp("/tmp/checked");
}

// Connections that send nothing take no more than their address's share of
// the service processes, and the oldest of them make way: another client's
// request is served while they are all still open on their side.
TEST_F(Korv, IdleConnectionsMakeWayForRequests) {
    start_server();
    std::vector<int> idle;
    for (int i = 0; i < kMaxServices; ++i) idle.push_back(connect_client(INADDR_LOOPBACK + 1));
    EXPECT_EQ(request("ACTION=URLDECODE" + NUL),
              "RESULT=0\n\n    0: ACTION               URLDECODE           \n" + NUL);
    // The oldest beyond the address's bound were dropped; the newest wait.
    for (int i = 0; i < kMaxServices; ++i) {
        struct pollfd p = {idle[i], POLLIN, 0};
        // With 64 service processes and 16 per address, connections 0 to 47 are dropped and 48 to
        // 63 stay. A dropped one reads end of file without any reply. A kept one shows no event,
        // which rules out both data and a hang-up. The request answered just before makes sure
        // that the drops have already happened.
        if (i < kMaxServices - kMaxPerAddress) {
            EXPECT_EQ(read_all(idle[i]), "") << i << " dropped";
        } else {
            EXPECT_EQ(poll(&p, 1, 0), 0) << i << " still served";
        }
        close(idle[i]);
    }
}

// Connections that trickle bytes of a query never finished hold every
// service process from four addresses: a query from a fifth is served, the
// longest-held trickler of the address holding the most making way. A
// process that took the request lock (waits for it here) never does; one
// still reading the data of a whole ECHO query holds no lock and does.
TEST_F(Korv, TricklersMakeWayForAnotherAddress) {
    enum Kind { kTrickle, kLockWaiter, kEcho };
    struct Group {
        uint32_t address;  // 127.0.0.N
        int count;
        Kind kind;  // kLockWaiter: a whole relayed query, waiting for the lock
    };
    const std::string echo = "ACTION=ECHO&DATALEN=100" + NUL + "x";
    // dropped is an index in connection order. In the second case 3 + 15 + 15 + 15 = 48
    // connections come before those of address 2, which holds 16, so its first one, 48, goes
    // although connection 0 is older. In the third case the 16 lock waiters are exempt, so the
    // choice falls on 16, the first trickler.
    struct Case {
        const char *what;
        std::vector<Group> groups;  // in the order they connect
        int dropped;                // the connection that makes way
    };
    const Case cases[] = {
        {"four addresses at their bound",
         {{2, 16, kTrickle}, {3, 16, kTrickle}, {4, 16, kTrickle}, {5, 16, kTrickle}},
         0},
        {"the address holding the most",
         {{6, 3, kTrickle},
          {3, 15, kTrickle},
          {4, 15, kTrickle},
          {5, 15, kTrickle},
          {2, 16, kTrickle}},
         48},
        {"past their query",
         {{2, 16, kLockWaiter}, {3, 16, kTrickle}, {4, 16, kTrickle}, {5, 16, kTrickle}},
         16},
        {"reading echo data", {{2, 16, kEcho}, {3, 16, kEcho}, {4, 16, kEcho}, {5, 16, kEcho}}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int waiting[2], go[2];
        int lk = -1;
        // Every reading of the clock is a millisecond on, so accept times
        // are in order, and a wait ends only when bytes come (or after a
        // minute): a trickler's query deadline stays ahead of it.
        ASSERT_NO_FATAL_FAILURE(start_gated_server(waiting, go, lk, [] {
            static long long tick;
            tick = 0;
            korv_time.now_ms = [] { return ++tick; };
            korv_time.wait_readable = [](int fd, long long) {
                struct pollfd p = {fd, POLLIN, 0};
                return poll(&p, 1, 60000);
            };
        }));
        std::vector<int> socks;
        for (const Group &g : c.groups)
            for (int i = 0; i < g.count; ++i) {
                int s = connect_client(INADDR_LOOPBACK - 1 + g.address);
                ASSERT_GE(s, 0);
                socks.push_back(s);
                std::string q = g.kind == kLockWaiter ? kRelayed : g.kind == kEcho ? echo : "A";
                ASSERT_EQ(send(s, q.data(), q.size(), MSG_NOSIGNAL), ssize_t(q.size()));
                if (g.kind != kLockWaiter) continue;
                // The next connection waits until this service reports that it has reached the
                // lock. Without that, it might still be reading its query when the choice is made,
                // and could be dropped.
                struct pollfd p = {waiting[0], POLLIN, 0};
                ASSERT_EQ(poll(&p, 1, 10000), 1) << "service did not wait for the lock in 10 s";
                char x;
                ASSERT_EQ(read(waiting[0], &x, 1), 1);
            }
        ASSERT_EQ(socks.size(), size_t(kMaxServices));
        // One more byte to each connection shows that recent traffic does not protect it: the
        // choice goes by how long it has been held.
        for (int s : socks) ASSERT_EQ(send(s, "C", 1, MSG_NOSIGNAL), 1) << "another byte";
        EXPECT_EQ(request("ACTION=URLDECODE" + NUL),
                  "RESULT=0\n\n    0: ACTION               URLDECODE           \n" + NUL);
        for (size_t i = 0; i < socks.size(); ++i) {
            struct pollfd p = {socks[i], POLLIN, 0};
            if (int(i) == c.dropped) {
                EXPECT_EQ(read_all(socks[i]), "") << i << " made way";
            } else {
                EXPECT_EQ(poll(&p, 1, 0), 0) << i << " still served";
            }
        }
        // The daemon is killed and reaped first. Closing the pipes and releasing the lock then
        // lets service processes that wait on them go on and end, so they do not run into the next
        // case.
        kill(server, SIGKILL);
        waitpid(server, nullptr, 0);
        server = -1;
        close(go[1]);
        close(go[0]);
        close(waiting[0]);
        close(waiting[1]);
        flock(lk, LOCK_UN);
        close(lk);
        for (int s : socks) close(s);
    }
}

TEST_F(Korv, RequestsAreServedOneAtATime) {
    int waiting[2], go[2];
    int lk = -1;
    // A fatal assertion in a helper returns from the helper alone. The wrapper makes this test
    // stop too, instead of going on with pipes that were not set up.
    ASSERT_NO_FATAL_FAILURE(start_gated_server(waiting, go, lk));
    // The lock holder stands for a request in progress; relayed actions
    // wait for it, once their query is read and checked.
    int s = connect_client();
    std::string q = kRelayed;
    send(s, q.data(), q.size(), MSG_NOSIGNAL);
    struct pollfd p = {waiting[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "service process did not wait for the lock within 10 s";
    char c;
    ASSERT_EQ(read(waiting[0], &c, 1), 1);
    struct pollfd r = {s, POLLIN, 0};
    EXPECT_EQ(poll(&r, 1, 0), 0);  // nothing while the lock is held
    // The lock is released before the go byte is written, so the waiting service finds it free
    // when it tries again. In the other order the try could fail and ask for another byte.
    flock(lk, LOCK_UN);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    EXPECT_EQ(read_all(s).rfind("result=", 0), 0u) << "served after the lock came free";
    close(s);

    // Held through all five tries: the lock failure reply.
    ASSERT_EQ(flock(lk, LOCK_EX), 0);
    s = connect_client();
    send(s, q.data(), q.size(), MSG_NOSIGNAL);
    // Each try is reported through one pipe and released through the other, so exactly five are
    // stepped through while the lock stays held. If the service gave up earlier, the poll would
    // time out and name the try that was missing.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(poll(&p, 1, 10000), 1) << "try " << i << " did not come within 10 s";
        ASSERT_EQ(read(waiting[0], &c, 1), 1);
        ASSERT_EQ(write(go[1], "n", 1), 1);
    }
    EXPECT_EQ(read_all(s), fatal_reply("2108", "Error trying to lock."));
    close(s);
    close(lk);
}

TEST_F(Korv, ServiceProcessesAreBounded) {
    int waiting[2], go[2];
    int lk = -1;
    ASSERT_NO_FATAL_FAILURE(start_gated_server(waiting, go, lk));
    std::string q = kRelayed;
    std::vector<int> socks;
    char c;
    // Each service is confirmed to be waiting for the lock before the next connects. Such
    // processes do not make way, so the table is full when the extra client comes, and that client
    // is turned away with the lock failure reply instead of pushing one out.
    for (int i = 0; i < kMaxServices; ++i) {
        // From four addresses, each at its bound.
        int s = connect_client(INADDR_LOOPBACK + uint32_t(i / kMaxPerAddress));
        send(s, q.data(), q.size(), MSG_NOSIGNAL);
        socks.push_back(s);
        struct pollfd p = {waiting[0], POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1) << "service " << i << " did not start within 10 s";
        ASSERT_EQ(read(waiting[0], &c, 1), 1);
    }
    int extra = connect_client();
    send(extra, q.data(), q.size(), MSG_NOSIGNAL);
    EXPECT_EQ(read_all(extra), fatal_reply("2108", "Error trying to lock."));
    close(extra);
    // Let them all go: the end of the pipe wakes every waiting process.
    close(go[1]);
    flock(lk, LOCK_UN);
    for (int s : socks) close(s);
    close(lk);
}

}  // namespace
