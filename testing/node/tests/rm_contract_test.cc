// hubd and a manager on the real libpv_rm on one node: the manager started
// by hubd or before it, the identification and the connection back, the
// client id and segment id notifications with the segment the manager
// attaches, a manager killed, and hubd restarted beside a running manager.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pv/testing/node.h"
#include "pv/testing/proc.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using pv::testing::Node;
using pv::testing::NodeConfig;
using pv::testing::read_text;
using Clock = std::chrono::steady_clock;

const char kEvents[] = "/var/pv/fixture/FixtureRM.events";
const char kManager[] = "/usr/sbin/pavo/bin/FixtureRM";
constexpr int kWaitMs = 20000;

// Polls until done() holds or timeout_ms pass; the result says whether it
// held.
bool wait_for(const std::function<bool()> &done, int timeout_ms = kWaitMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// The manager's row of hubd's long status: its connection and segment.
struct Row {
    bool found = false;
    int fd = -1;
    int shm = -1;
};

// A System V segment as /proc/sysvipc/shm lists it.
struct Segment {
    bool exists = false;
    unsigned long size = 0;
    int cpid = 0, lpid = 0, nattch = 0;
};

Segment segment(int id) {
    std::ifstream in("/proc/sysvipc/shm");
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        std::istringstream f(line);
        long key;
        int shmid;
        std::string perms;
        Segment s;
        f >> key >> shmid >> perms >> s.size >> s.cpid >> s.lpid >> s.nattch;
        if (f && shmid == id) {
            s.exists = true;
            return s;
        }
    }
    return {};
}

// Whether process pid has segment id mapped (the inode column of a SysV
// mapping is the segment id).
bool maps_segment(int pid, int id) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("/SYSV") == std::string::npos) continue;
        std::istringstream f(line);
        std::string range, perms, offset, dev;
        long inode = -1;
        f >> range >> perms >> offset >> dev >> inode;
        if (inode == id) return true;
    }
    return false;
}

// The parent of pid, 0 when it is gone.
int parent_of(int pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream f(stat.substr(end + 1));
    std::string state;
    int ppid = 0;
    f >> state >> ppid;
    return ppid;
}

bool alive(int pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')');
    return end != std::string::npos && stat.compare(end + 2, 1, "Z") != 0;
}

// The pid of the one process named hubd in the sandbox's PID namespace.
int hubd_pid() {
    for (int pid : pv::testing::pids_named("hubd"))
        if (alive(pid)) return pid;
    return 0;
}

std::set<int> children_of(int pid) {
    std::set<int> out;
    std::istringstream f(
        read_text("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    for (int c; f >> c;) out.insert(c);
    return out;
}

class RmContract : public ::testing::Test {
  protected:
    void up(bool autostart) {
        NodeConfig config;
        config.rm_autostart = autostart;
        // hubd starts the manager itself here, and a killed one stays down.
        config.restart = false;
        node_ = std::make_unique<Node>(config);
        node_->prepare();
        fs::remove(kEvents);
        node_->start_master();
    }

    void TearDown() override {
        // The manager ends through rm_quiesce and rm_term; its event says
        // how that went.
        for (int pid : started_)
            if (alive(pid)) {
                kill(pid, SIGTERM);
                EXPECT_TRUE(wait_for([&] { return events().find("term 0") != std::string::npos; }))
                    << "awaited the manager's rm_term; events:\n"
                    << events();
            }
        for (pid_t pid : spawned_) waitpid(pid, nullptr, 0);
        // Neither side refused anything of the other: no protocol or
        // identification error in hubd's log, no error on the library's
        // threads.
        std::string log = node_->default_log();
        for (const char *id : {"2610-211", "2610-212", "2610-213", "2610-214"})
            EXPECT_EQ(log.find(id), std::string::npos) << id << " in hubd's log:\n" << log;
        EXPECT_EQ(events().find("async"), std::string::npos) << events();
    }

    static std::string events() { return read_text(kEvents); }

    // The pid of the n-th manager process (from 1) once its rm_init has
    // succeeded; 0 when that is not seen in time.
    int manager(int n = 1) {
        int pid = 0;
        bool ok = wait_for([&] {
            std::istringstream in(events());
            std::string word;
            int rc = -1, seen = 0, p = 0;
            while (in >> word) {
                if (word == "start") {
                    in >> p;
                    ++seen;
                    rc = -1;
                } else if (word == "init") {
                    in >> rc;
                } else {
                    in >> word;
                }
                if (seen == n && rc == 0) {
                    pid = p;
                    return true;
                }
            }
            return false;
        });
        EXPECT_TRUE(ok) << "awaited the rm_init of manager process " << n << "; events:\n"
                        << events() << "\ndefault log:\n"
                        << node_->default_log();
        if (pid != 0) started_.insert(pid);
        return pid;
    }

    // Runs the manager the way an operator would, before or beside hubd.
    int start_manager_ourselves() {
        pid_t pid = 0;
        char *argv[] = {const_cast<char *>(kManager), nullptr};
        EXPECT_EQ(posix_spawn(&pid, kManager, nullptr, nullptr, argv, environ), 0);
        spawned_.push_back(pid);
        return pid;
    }

    Row row() {
        std::string text = node_->ctl({"status", "-l", "pvhub"}).out;
        static const std::regex re(R"(FixtureRM\s+1\s+\d+\s+(-?\d+)\s+(-?\d+))");
        std::smatch m;
        Row r;
        if (!std::regex_search(text, m, re)) return r;
        r.found = true;
        r.fd = std::stoi(m[1]);
        r.shm = std::stoi(m[2]);
        return r;
    }

    // Waits until hubd shows the manager connected with a segment that the
    // manager process has attached (its 0x1002 reached the library); the
    // segment id, -1 when that was not seen.
    int wait_attached(int pid) {
        Row r;
        bool ok = wait_for([&] {
            r = row();
            return r.found && r.fd >= 0 && r.shm >= 0 && maps_segment(pid, r.shm);
        });
        EXPECT_TRUE(ok) << "awaited FixtureRM connected with a segment attached by pid " << pid
                        << "; last row fd " << r.fd << " shm " << r.shm << " (found " << r.found
                        << ")\ndefault log:\n"
                        << node_->default_log() << "\nevents:\n"
                        << events();
        return ok ? r.shm : -1;
    }

    // Waits until hubd shows the manager without connection and segment.
    void wait_dropped() {
        Row r;
        EXPECT_TRUE(wait_for([&] {
            r = row();
            return r.found && r.fd == -1 && r.shm == -1;
        })) << "awaited hubd to drop FixtureRM's connection and segment; last row fd "
            << r.fd << " shm " << r.shm << " (found " << r.found << ")";
    }

    std::string key_file() const { return read_text(node_->var("/lck/mc/RMFixtureRMSHM")); }

    std::unique_ptr<Node> node_;
    std::set<int> started_;
    std::vector<pid_t> spawned_;
};

const unsigned long kPage = static_cast<unsigned long>(sysconf(_SC_PAGESIZE));

// The first page that hubd wrote and the library must leave alone.
void expect_hubd_header(int id) {
    void *at = shmat(id, nullptr, SHM_RDONLY);
    ASSERT_NE(at, reinterpret_cast<void *>(-1)) << std::strerror(errno);
    const char *p = static_cast<const char *>(at);
    EXPECT_EQ(std::memcmp(p, "HUB Shared Memory Magic String!", 32), 0);
    EXPECT_EQ(std::memcmp(p + 32, "2000", 4), 0);
    EXPECT_STREQ(p + 36, "pvnode");
    EXPECT_STREQ(p + 292, "FixtureRM");
    shmdt(at);
}

TEST_F(RmContract, HubdStartsTheManagerWhichIdentifiesAndAttachesItsSegment) {
    up(true);
    ASSERT_EQ(node_->start_hubd(), "");
    int pid = manager();
    ASSERT_NE(pid, 0);
    EXPECT_EQ(parent_of(pid), hubd_pid()) << "hubd ran the start command";
    int id = wait_attached(pid);
    ASSERT_GE(id, 0);
    Segment s = segment(id);
    ASSERT_TRUE(s.exists);
    EXPECT_EQ(s.size, 32 * kPage) << "the default allocation of 32 pages";
    EXPECT_EQ(key_file(), std::to_string(id) + " " + std::to_string(32 * kPage) + "\n");
    expect_hubd_header(id);
    EXPECT_EQ(events().find("bind"), std::string::npos) << "nothing asked for a class yet";

    // The manager's own end: rm_term closes the session and hubd lets the
    // segment go.
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_TRUE(wait_for([] { return events().find("term 0") != std::string::npos; }))
        << "awaited rm_term; events:\n"
        << events();
    started_.erase(pid);
    wait_dropped();
    EXPECT_TRUE(wait_for([&] { return !segment(id).exists; })) << "the segment goes too";
}

TEST_F(RmContract, AManagerStartedBesideHubdIsConnectedOnItsIdentification) {
    up(false);
    ASSERT_EQ(node_->start_hubd(), "");
    EXPECT_EQ(row().fd, -1) << "without AutoStart nothing starts the manager";
    start_manager_ourselves();
    int pid = manager();
    ASSERT_NE(pid, 0);
    EXPECT_NE(parent_of(pid), hubd_pid());
    EXPECT_GE(wait_attached(pid), 0);
}

TEST_F(RmContract, AKilledManagerIsCleanedUpAndNotStartedAgain) {
    up(true);
    ASSERT_EQ(node_->start_hubd(), "");
    int pid = manager();
    ASSERT_NE(pid, 0);
    int id = wait_attached(pid);
    ASSERT_GE(id, 0);
    int hub = hubd_pid();
    ASSERT_EQ(children_of(hub).count(pid), 1u) << "hubd's children are seen";
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    started_.erase(pid);
    wait_dropped();
    // The kernel destroys a removed segment once its last attachment is
    // gone, which can trail hubd's own clean-up by a moment.
    EXPECT_TRUE(wait_for([&] { return !segment(id).exists; }))
        << "the segment goes with the connection";
    EXPECT_EQ(key_file(), "-1 " + std::to_string(32 * kPage) + "\n")
        << "the key file keeps the size for the next segment";
    // The clean-up would have forked a new manager in the same step that
    // dropped the row: a manager connected once is not started again.
    for (int child : children_of(hub)) EXPECT_EQ(child, pid) << "hubd started another process";
    EXPECT_EQ(hubd_pid(), hub) << "hubd goes on";
}

TEST_F(RmContract, AManagerStartedFirstKeepsItsSegmentOverAHubdRestart) {
    up(false);
    // A node where hubd has run before: its folders for locks and sockets
    // exist, which the library uses but does not make.
    ASSERT_EQ(node_->start_hubd(), "");
    ASSERT_EQ(node_->ctl({"stop", "pvhub"}).status, 0);
    ASSERT_EQ(node_->wait_status("pvhub", "exit status 0"), "");
    start_manager_ourselves();
    int pid = manager();
    ASSERT_NE(pid, 0);
    ASSERT_EQ(node_->start_hubd(), "");
    int id = wait_attached(pid);
    ASSERT_GE(id, 0);

    ASSERT_EQ(node_->ctl({"stop", "pvhub"}).status, 0);
    ASSERT_EQ(node_->wait_status("pvhub", "exit status 0"), "");
    EXPECT_TRUE(alive(pid)) << "the manager outlives hubd";
    EXPECT_TRUE(segment(id).exists) << "the segment outlives hubd";
    EXPECT_EQ(key_file(), std::to_string(id) + " " + std::to_string(32 * kPage) + "\n");

    ASSERT_EQ(node_->start_hubd(), "");
    EXPECT_EQ(wait_attached(pid), id) << "the running manager's segment is reclaimed";
    Segment s = segment(id);
    EXPECT_TRUE(s.exists);
    EXPECT_EQ(s.nattch, 1) << "only the manager keeps it attached";
    EXPECT_EQ(events().find("start", events().find("start") + 1), std::string::npos)
        << "the manager was not started again";
}

}  // namespace
