// The start-up steps and the controller callbacks of hubd, in process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>

#include "start/start.h"
#include "support.h"

namespace {

using hubd_test::logged;
using hubd_test::Recorder;

// Parses argv as hubd's command line from a clean state.
// The arguments outlive the parse, as a real command line does: -T keeps
// a pointer into them.
void parse(const std::vector<std::string> &given) {
    static std::vector<std::string> args;
    // Replacing args frees the strings of the previous call, so a peer_group_name left by an
    // earlier -T dangles from here until it is reset below.
    args = given;
    args.insert(args.begin(), "hubd");
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    // argv ends with a null pointer as main's does, and the count passed on leaves it out: {"-r",
    // "-c"} makes four elements and an argc of 3.
    argv.push_back(nullptr);
    hubd_flags = 0;
    shm_alloc_size = 0;
    peer_group_name = "hub_peers";
    for (auto &l : init_trace_levels) l = 0;
    optind = 0;  // glibc: start a new scan
    parse_options(static_cast<int>(argv.size()) - 1, argv.data());
}

TEST(StartOptions, EachOptionAndEachErrorAsTheDaemonSeesIt) {
    Recorder rec;
    struct Case {
        std::vector<std::string> args;
        pv_uint32_t flags;
        pv_int32_t shm;
        const char *group;
        std::vector<std::string> errors;  // details of the option error records
    } cases[] = {
        {{}, 0, 0, "hub_peers", {}},
        {{"-r", "-c"}, HUBD_TCP_WANTED | HUBD_CDB_VERSION_LOCAL, 0, "hub_peers", {}},
        {{"-T", "grp", "-s", "16"}, 0, 16, "grp", {}},
        {{"-s", "2"}, 0, 2, "hub_peers", {}},
        {{"-s", "65536"}, 0, 65536, "hub_peers", {}},
        // Out of range or not a number: an option error, the unit stays unset.
        {{"-s", "1"}, 0, 0, "hub_peers", {std::string("1\0", 2)}},
        {{"-s", "65537"}, 0, 0, "hub_peers", {std::string("65537\0", 6)}},
        {{"-s", "99999999999999999999"},
         0,
         0,
         "hub_peers",
         {std::string("99999999999999999999\0", 21)}},
        {{"-s", "-4096"}, 0, 0, "hub_peers", {std::string("-4096\0", 6)}},
        {{"-s", "12k"}, 0, 0, "hub_peers", {std::string("12k\0", 4)}},
        // Unknown options and a missing argument are logged; parsing goes on.
        {{"-x", "-r"}, HUBD_TCP_WANTED, 0, "hub_peers", {std::string("?\0", 2)}},
        {{"-c", "-T"}, HUBD_CDB_VERSION_LOCAL, 0, "hub_peers", {std::string("T\0", 2)}},
        {{"-d", "nosuch", "-d", "init=3", "-c"},
         HUBD_CDB_VERSION_LOCAL,
         0,
         "hub_peers",
         {std::string("nosuch\0", 7)}},
    };
    for (const Case &c : cases) {
        std::string line;
        for (auto &a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        // The log is shared by all cases; without this, the records of earlier cases would count
        // against this one.
        logged().clear();
        parse(c.args);
        EXPECT_EQ(hubd_flags, c.flags);
        EXPECT_EQ(shm_alloc_size, c.shm);
        EXPECT_STREQ(peer_group_name, c.group);
        // The sizes must agree before the loop below indexes logged() by the expected count.
        ASSERT_EQ(logged().size(), c.errors.size());
        for (size_t i = 0; i < c.errors.size(); ++i) {
            EXPECT_EQ(logged()[i].index, HUBD_2610_100_ER);
            // The comparison covers the terminating zero byte that ends each detail, so "12k" is
            // four bytes long. The expected strings are built with an explicit length because a
            // plain literal would stop at that zero.
            EXPECT_EQ(logged()[i].data, c.errors[i]);
        }
    }
    // parse clears the trace levels first, so the 3 can only come from this option.
    parse({"-d", "init=3"});
    EXPECT_EQ(init_trace_levels[TRC_INIT], 3);
}

// The name is compared as it stands: a trailing space, a shorter name or lower case all give
// cluster mode. A force value that is set gives cluster mode too, even when it is empty. Exactly
// "VX" also switches to the socket path without the cluster id, while "VXX" keeps the usual path.
TEST(StartMode, OnlyTheExactNameXKWithoutForcingIsStandAlone) {
    struct Case {
        const char *name;
        const char *force;
        bool cluster;
        const char *beat;
    } cases[] = {
        {"XK", nullptr, false, ""},
        {"XK ", nullptr, true, "BEAT_SERVER_SOCKET=/var/pv/cid/soc/pvnorb/server_socket"},
        {"X", nullptr, true, "BEAT_SERVER_SOCKET=/var/pv/cid/soc/pvnorb/server_socket"},
        {"xk", nullptr, true, "BEAT_SERVER_SOCKET=/var/pv/cid/soc/pvnorb/server_socket"},
        {"XK", "", true, "BEAT_SERVER_SOCKET=/var/pv/cid/soc/pvnorb/server_socket"},
        {"XK", "VX", true, "BEAT_SERVER_SOCKET=/var/zo/soc/norb/server_socket"},
        {"prod", "VX", true, "BEAT_SERVER_SOCKET=/var/zo/soc/norb/server_socket"},
        {"XK", "VXX", true, "BEAT_SERVER_SOCKET=/var/pv/cid/soc/pvnorb/server_socket"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("[") + c.name + "] " + (c.force ? c.force : "(unset)"));
        cluster_mode m = decide_cluster_mode(c.name, c.force, "cid");
        EXPECT_EQ(m.cluster, c.cluster);
        EXPECT_EQ(m.beat_socket, c.beat);
    }
}

// Fixture for the daemon's lock file. Locks set with fcntl belong to a process, are not inherited
// over fork and never conflict within one process, so both holding the lock against the daemon and
// probing it take a forked child.
class StartLock : public ::testing::Test {
  protected:
    void SetUp() override {
        std::snprintf(cluster_id, sizeof cluster_id, "%s", "lockcl");
        // take_daemon_lock creates the file but not its directory; with the directory absent the
        // daemon would end instead of trying the lock.
        std::filesystem::create_directories("/var/pv/lockcl/lck/mc");
    }
    // A process that holds the lock until the pipe closes.
    pid_t hold_lock(int *release) {
        // Two pipes order the processes. The child reports on go once it has tried the lock, then
        // blocks on done until the caller closes the write end handed back in release.
        int go[2], done[2];
        EXPECT_EQ(pipe(go), 0);
        EXPECT_EQ(pipe(done), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(go[0]);
            // If the child kept its copy of this write end, its read on done would never see end
            // of file and it would not exit.
            close(done[1]);
            int fd = open("/var/pv/lockcl/lck/mc/hubd", O_WRONLY | O_CREAT, 0600);
            // A zeroed flock has start 0 and length 0, which covers the whole file however long it
            // grows.
            struct flock lk {};
            lk.l_type = F_WRLCK;
            char c = fcntl(fd, F_SETLK, &lk) == 0 ? 'y' : 'n';
            (void)!write(go[1], &c, 1);
            (void)!read(done[0], &c, 1);
            // _exit skips the exit handlers and the buffered output copied from the parent, which
            // would otherwise run or appear twice.
            _exit(0);
        }
        // With this copy closed, the read below returns 0 instead of blocking if the child ends
        // before it reports.
        close(go[1]);
        close(done[0]);
        char c = 0;
        EXPECT_EQ(read(go[0], &c, 1), 1);
        EXPECT_EQ(c, 'y');
        close(go[0]);
        *release = done[1];
        return pid;
    }
    // Tries the lock from a child, since this process would be granted its own lock again. Exit
    // status 1 means F_SETLK failed. The child's exit does not release the parent's lock.
    static bool locked_by_other() {
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open("/var/pv/lockcl/lck/mc/hubd", O_WRONLY);
            struct flock lk {};
            lk.l_type = F_WRLCK;
            _exit(fcntl(fd, F_SETLK, &lk) == 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 1;
    }
};

// Totals kept by count_pause, which stands in for the real sleep so that the retries take no time.
// A death test changes them in its child process only.
int pauses;
useconds_t paused;
void count_pause(useconds_t us) {
    ++pauses;
    paused += us;
}

// Fifteen tries have fourteen pauses between them; 3500000 us over 14 pauses is 250000 us each on
// average.
TEST_F(StartLock, AHeldLockIsTriedFifteenTimesThenTheDaemonEnds) {
    int release = -1;
    pid_t holder = hold_lock(&release);
    EXPECT_EXIT(
        {
            log_set_writer([](const errlog_record &r) {
                // The totals exist only in the child, so its log writer prints them to stderr,
                // where the pattern can match them. The text begins four bytes into the record's
                // data, hence the + 4.
                std::fprintf(stderr, "template %d [%s] after %d pauses of %u us\n", r.index,
                             static_cast<const char *>(r.data) + 4, pauses,
                             static_cast<unsigned>(paused));
            });
            start_set_sleeper(count_pause);
            take_daemon_lock();
        },
        ::testing::ExitedWithCode(1), "template 6 \\[fcntl\\] after 14 pauses of 3500000 us");
    // Closing the pipe ends the holder's read, so it exits and drops the lock. The waitpid makes
    // sure it is gone before another test wants the same file.
    close(release);
    waitpid(holder, nullptr, 0);
}

TEST_F(StartLock, AFreeLockIsTakenAtOnceAndHeld) {
    pauses = 0;
    start_set_sleeper(count_pause);
    take_daemon_lock();
    start_set_sleeper(nullptr);
    EXPECT_EQ(pauses, 0);
    EXPECT_TRUE(locked_by_other());
    struct stat st;
    ASSERT_EQ(stat("/var/pv/lockcl/lck/mc/hubd", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Indexes are handed out in order of first request: init_misc gives this node index 0, so 4096
// gets 1. Asking for 17 again returns its 0 and uses up no index. Node 4097 is out of range and
// yields -1, the same value that marks a node without an index in node_index_map.
TEST(StartMisc, ThisNodeGetsTheFirstIndexAndTheInvalidHandleItsClass) {
    node_number = 17;
    init_misc();
    EXPECT_EQ(node_index_map[17], 0);
    EXPECT_EQ(node_number_of_index[0], 17);
    EXPECT_EQ(node_index_map[0], -1);
    EXPECT_EQ(next_node_index, 1);
    EXPECT_EQ(assign_node_index(4096), 1);
    EXPECT_EQ(assign_node_index(4097), -1);
    EXPECT_EQ(assign_node_index(17), 0);
    EXPECT_EQ(cu_get_resource_class_id_1(&invalid_resource_handle), 0x1FFF);
    EXPECT_GT(hubd_pagesize, 0);
    EXPECT_GT(hubd_clk_tck, 0);
}

TEST(StartRequests, UnknownCodesAreRefusedAndRequestsWithoutArgumentDoNothing) {
    hubd_flags = 0;
    // 255 and 261 lie just outside the codes 256 to 260, the lowest and highest that these tests
    // see accepted.
    for (int code : {0, 1, 255, 261, 1000, -1})
        EXPECT_EQ(d_other_req(static_cast<int16_t>(code), 0, 0, nullptr, 0), 1) << code;
    EXPECT_EQ(d_other_req(256, 0, 0, nullptr, 0), 0);
    EXPECT_EQ(d_other_req(258, 0, 0, nullptr, 0), 0);
    EXPECT_EQ(hubd_flags, 0u);
}

// Argument "b" starts a measurement and "e" ends it; "x" is accepted but changes nothing. While
// HUBD_TIMES_RUNNING is set, get_utilization_stats leaves the counters alone, so the interval
// stored at the end spans the whole time since "b".
TEST(StartRequests, HubtimesFreezesTheSamplesBetweenBeginAndEnd) {
    hubd_flags = 0;
    init_misc();
    // Clears the whole run of utilization counters, so that after the first sample the interval
    // and the total must be equal.
    for (int i = DC_INTERVL_USR_UTIL; i <= DC_TOTAL_TIME; ++i) daemon_cntrs[i] = 0;
    // Move the base back so that time has passed.
    base_time -= 500;
    get_utilization_stats();
    EXPECT_GE(counter(DC_TOTAL_TIME), 500);
    EXPECT_EQ(counter(DC_INTERVL_TIME), counter(DC_TOTAL_TIME));
    char b[] = "b", e[] = "e", x[] = "x";
    EXPECT_EQ(d_other_req(258, 0, 0, b, 1), 0);
    EXPECT_TRUE(hubd_flags & HUBD_TIMES_RUNNING);
    pv_int32_t total = counter(DC_TOTAL_TIME);
    base_time -= 300;         // time passes while measuring
    get_utilization_stats();  // the housekeeping sample changes nothing now
    EXPECT_EQ(counter(DC_TOTAL_TIME), total);
    EXPECT_EQ(d_other_req(258, 0, 0, x, 1), 0);
    EXPECT_TRUE(hubd_flags & HUBD_TIMES_RUNNING);
    EXPECT_EQ(d_other_req(258, 0, 0, e, 1), 0);
    EXPECT_FALSE(hubd_flags & HUBD_TIMES_RUNNING);
    EXPECT_GE(counter(DC_INTERVL_TIME), 300);
    // At least the 300 just added must be in the interval, and the bound of 400 leaves room for
    // real running time while showing that the earlier 500 is not counted again.
    EXPECT_LT(counter(DC_INTERVL_TIME), 400);
    EXPECT_EQ(counter(DC_TOTAL_TIME), total + counter(DC_INTERVL_TIME));
}

int internet_servers, internet_removed;
TEST(StartRequests, StartPortOpensTheTCPPortOnlyWhenTheServiceIsKnown) {
    // The hooks count their calls in namespace variables, which a lambda reaches without a
    // capture.
    start_hooks.make_internet_server = [](int) { ++internet_servers; };
    start_hooks.rm_internet_server = [] { ++internet_removed; };
    hubd_flags = 0;
    EXPECT_EQ(d_other_req(259, 0, 0, nullptr, 0), 0);
    // The daemon sandbox's services file names "hub".
    EXPECT_TRUE(hubd_flags & HUBD_TCP_WANTED);
    // daemon_port is kept in network byte order, so it has to be converted before it is compared.
    EXPECT_EQ(ntohs(daemon_port), 12347);
    EXPECT_EQ(internet_servers, 1);
    EXPECT_EQ(d_other_req(260, 0, 0, nullptr, 0), 0);
    EXPECT_EQ(internet_removed, 1);
    // Later tests must not call into these counting hooks.
    start_hooks = {};
}

TEST(StartRequests, StopsOnlySetTheirFlags) {
    hubd_flags = 0;
    d_stop_normal();
    // Equality rather than a bit test: a stop that touched any other flag would fail here.
    EXPECT_EQ(hubd_flags, HUBD_STOP_NORMAL);
    hubd_flags = 0;
    d_stop_forced();
    EXPECT_EQ(hubd_flags, HUBD_STOP_FORCED);
    hubd_flags = 0;
}

}  // namespace

namespace {

// Log writer for the death tests: it prints the record to stderr, where EXPECT_EXIT looks for its
// pattern. Zero bytes become '|' because "%s" would stop at the first one, so a detail ending in
// "mkdir" and a zero shows as "mkdir|".
void say_record(const errlog_record &r) {
    std::string detail(static_cast<const char *>(r.data), r.data != nullptr ? r.length : 0);
    for (char &c : detail)
        if (c == '\0') c = '|';
    std::fprintf(stderr, "template %d (%s)\n", r.index, detail.c_str());
}

void write_file(const std::string &path, const std::string &text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE *f = std::fopen(path.c_str(), "w");
    // A failed assertion returns from this helper only; the calling test carries on.
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// A lock file that cannot be created ends the daemon with status 0, whereas a held lock ends it
// with 1. In the pattern the four dots match the bytes before the path, and the '|' is its
// terminating zero.
TEST(StartFailures, ALockFileThatCannotBeCreatedEndsTheDaemonWithStatusZero) {
    std::snprintf(cluster_id, sizeof cluster_id, "%s", "nolockdir");
    EXPECT_EXIT(
        {
            log_set_writer(say_record);
            take_daemon_lock();
        },
        ::testing::ExitedWithCode(0),
        "template 13 \\(....\\/var\\/pv\\/nolockdir\\/lck\\/mc\\/hubd\\|\\)");
}

TEST(StartFailures, WithoutClusterInformationTheDaemonEndsWithAnInternalError) {
    // This removal is made in the test process and lasts until StartEnv writes the file again; the
    // unsetenv below affects the death test's child only.
    std::filesystem::remove("/var/pv/cfg/current_cluster");
    EXPECT_EXIT(
        {
            log_set_writer(say_record);
            unsetenv("PV_CLUSTER_NAME");
            env_set(0);
        },
        ::testing::ExitedWithCode(1), "template 4 \\(.*current cluster pointer");
}

TEST(StartEnv, TheClusterFilesGiveTheNamesTheModeAndTheDaemonsFolders) {
    Recorder rec;
    write_file("/var/pv/cfg/current_cluster", "envcl\n");
    // The first field becomes the node number 7 and the last one the cluster name. Since that name
    // is XK and nothing forces cluster mode, HUBD_CLUSTER_MODE must stay clear.
    write_file("/var/pv/envcl/cfg/nodedef.cfg", "7 0 0 envcl XK\n");
    // Only the parents are made here; env_set itself has to add the mc folder in each of them.
    for (const char *sub : {"lck", "soc", "log"})
        std::filesystem::create_directories(std::string("/var/pv/envcl/") + sub);
    hubd_flags = 0;
    // Even an empty value would force cluster mode.
    unsetenv("HUBD_FORCE_CLUSTER_MODE");
    env_set(0);
    EXPECT_STREQ(cluster_id, "envcl");
    EXPECT_STREQ(cluster_name, "XK");
    EXPECT_EQ(node_number, 7);
    EXPECT_STREQ(str_node_number, "7");
    EXPECT_FALSE(hubd_flags & HUBD_CLUSTER_MODE);
    for (const char *sub : {"lck", "soc", "log"}) {
        struct stat st;
        std::string dir = std::string("/var/pv/envcl/") + sub + "/mc";
        ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_mode & 0777, 0755u) << dir;
    }
    // A missing parent is not made: the daemon ends on the failed mkdir.
    std::filesystem::remove_all("/var/pv/envcl/soc");
    EXPECT_EXIT(
        {
            log_set_writer(say_record);
            env_set(0);
        },
        ::testing::ExitedWithCode(1), "template 6 \\(....mkdir\\|");
}

}  // namespace

namespace {

double armed_for = -1;
// Zeroing *left reports a timer with no time remaining.
int stop_timer(itimerval *left) {
    *left = {};
    return 0;
}
// Notes the time asked for in seconds and starts no real timer, so no alarm signal can interrupt
// the test.
int arm_timer(const itimerval *v) {
    armed_for = static_cast<double>(v->it_value.tv_sec) + v->it_value.tv_usec / 1e6;
    return 0;
}
const sched_timer kRecordingTimer = {stop_timer, arm_timer};

int shm_checks, collected_class;

TEST(StartHousekeeping, EveryTwoMinutesItSamplesChecksAndSchedulesItselfAgain) {
    Recorder rec;
    sched_set_timer(&kRecordingTimer);
    start_hooks.check_shm_segs = [] { ++shm_checks; };
    start_hooks.garbage_collect_rh = [](int c) { collected_class = c; };
    init_misc();
    hubd_flags = 0;
    base_time -= 250;
    // The counter is not reset here, so the check is against its value before the call.
    pv_int32_t calls = counter(DC_GS_RESP_CALLBACK);
    sa_responsiveness_cb(0, 0);
    EXPECT_EQ(counter(DC_GS_RESP_CALLBACK), calls + 1);
    EXPECT_GE(counter(DC_TOTAL_TIME), 250);
    EXPECT_EQ(shm_checks, 1);
    EXPECT_EQ(collected_class, 0x1FFF);
    bool again = false;
    double at = 0;
    for (wwq_elem *e = work_queue; e != nullptr; e = e->next) {
        // Each element's delay counts from the element before it, so the time until the callback
        // is the sum of the delays up to and including its own.
        at += e->work.delay;
        if (e->work.callback == sa_responsiveness_cb) {
            again = true;
            break;
        }
    }
    EXPECT_TRUE(again);
    EXPECT_EQ(at, 120.0);
    // The timer is armed for the same 120 seconds, so nothing earlier is waiting in the queue.
    EXPECT_EQ(armed_for, 120.0);
    start_hooks = {};
    sched_set_timer(nullptr);
}

}  // namespace

namespace {

TEST(StartCoreFiles, ADirectoryThatCannotBeReadIsReportedAndNothingIsRenamed) {
    ::testing::internal::CaptureStderr();
    rename_core_file("/var/pv/no/such/run");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("2610-208 The opendir system call is unsuccessful when operating on the "
                       "/var/pv/no/such/run directory, the error is (2) "),
              std::string::npos)
        << err;
}

// Only core-a has the prefix in the right case and place, so it alone becomes core.last; cor is
// too short and xcore has it one character in.
TEST(StartCoreFiles, OnlyNamesThatBeginWithCoreCount) {
    std::string dir = "/var/pv/corecl/run/mc";
    std::filesystem::create_directories(dir);
    for (const char *name : {"xcore", "Core", "cor", "core-a"}) write_file(dir + "/" + name, name);
    ::testing::internal::CaptureStderr();
    rename_core_file(dir.c_str());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    std::vector<std::string> left;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        left.push_back(e.path().filename());
    // Directory order is unspecified. Sorting by byte value puts the upper-case "Core" first.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"Core", "cor", "core.last", "xcore"}));
}

}  // namespace
