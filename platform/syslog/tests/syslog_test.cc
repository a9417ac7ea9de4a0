// The node's system log: the configuration's selectors, the lines of
// datagrams, the bounds of a user's rate and of a file (on clocks of the
// test's), the listener on a socket of its own (in the sandbox's /var/pv),
// and the two programs that find a failure identifier's record in what it
// wrote.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bounds.h"
#include "entry.h"
#include "pv/testing/run.h"
#include "selector.h"

namespace {

namespace fs = std::filesystem;
using pv::testing::run;
using pv::testing::RunResult;

TEST(SyslogSelector, MatchesAsTheConfigurationSays) {
    std::vector<std::string> skipped;
    auto rules = pvsyslog::parse_config(
        "# comment\n"
        "daemon.err\t/a\n"
        "*.info;mail.none   -/b\n"
        "local0,local7.=debug /c\n"
        "*.*\t/d\n"
        "user.warning;user.crit\t/e\n"
        "bogus.err\t/x\n"
        "daemon.loud\t/x\n"
        "daemon.err\trelative\n"
        "daemon.err\n",
        &skipped);
    ASSERT_EQ(rules.size(), 5u);
    EXPECT_EQ(rules[1].file, "/b");
    EXPECT_EQ(rules[1].selector, "*.info;mail.none");
    EXPECT_EQ(skipped.size(), 4u);
    EXPECT_EQ(skipped.at(0), "line 7: bad selector bogus.err");
    struct {
        int rule, facility, priority;
        bool yes;
    } cases[] = {
        {0, LOG_DAEMON, LOG_ERR, true},      {0, LOG_DAEMON, LOG_CRIT, true},
        {0, LOG_DAEMON, LOG_WARNING, false}, {0, LOG_USER, LOG_ERR, false},
        {1, LOG_USER, LOG_INFO, true},       {1, LOG_USER, LOG_DEBUG, false},
        {1, LOG_MAIL, LOG_EMERG, false},     {2, LOG_LOCAL7, LOG_DEBUG, true},
        {2, LOG_LOCAL0, LOG_INFO, false},    {2, LOG_LOCAL1, LOG_DEBUG, false},
        {3, LOG_AUTHPRIV, LOG_DEBUG, true},  {4, LOG_USER, LOG_ERR, false},
        {4, LOG_USER, LOG_CRIT, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pvsyslog::matches(rules.at(c.rule), c.facility, c.priority), c.yes)
            << rules.at(c.rule).selector << " " << c.facility << "." << c.priority;
}

// Each datagram is one line, whatever bytes stand where its time would.
TEST(SyslogEntry, EveryDatagramIsOneLine) {
    setenv("TZ", "UTC0", 1);
    tzset();
    const std::string now = "Jan  1 00:01:40";  // time 100
    const struct {
        std::string datagram, line;
        int facility, priority;
    } cases[] = {
        {"<27>Dec  8 01:02:03 tag[1]: text", "Dec  8 01:02:03 node tag[1]: text\n", LOG_DAEMON,
         LOG_ERR},
        {"no priority\n", now + " node no priority\n", LOG_USER, LOG_NOTICE},
        {"<14>Dec  8 01:02:03 ", "Dec  8 01:02:03 node \n", LOG_USER, LOG_INFO},
        {"<14>\nov  8 01:02:03 root[1]: forged", now + " node ^Jov  8 01:02:03 root[1]: forged\n",
         LOG_USER, LOG_INFO},
        {"<14>Dec \n8 01:02:03 x", now + " node Dec ^J8 01:02:03 x\n", LOG_USER, LOG_INFO},
        {"<14>Dec  8 01:0\r:03 x", now + " node Dec  8 01:0^M:03 x\n", LOG_USER, LOG_INFO},
        {"<14>Dec  8 01:02:03\nx", now + " node Dec  8 01:02:03^Jx\n", LOG_USER, LOG_INFO},
        {"<14>Dec 32 01:02:03 x", now + " node Dec 32 01:02:03 x\n", LOG_USER, LOG_INFO},
        {"<14>Dec  8 24:02:03 x", now + " node Dec  8 24:02:03 x\n", LOG_USER, LOG_INFO},
        {"<14>Dec  8 01:60:03 x", now + " node Dec  8 01:60:03 x\n", LOG_USER, LOG_INFO},
        {"<14>Dez  8 01:02:03 x", now + " node Dez  8 01:02:03 x\n", LOG_USER, LOG_INFO},
        {"<14>Dec 31 23:59:60 leap", "Dec 31 23:59:60 node leap\n", LOG_USER, LOG_INFO},
        {"<14>t: a\tb\x7f\x1b[m\n\n", now + " node t: a\tb^?^[[m\n", LOG_USER, LOG_INFO},
        {std::string("<14>t: cut\0after", 16), now + " node t: cut\n", LOG_USER, LOG_INFO},
    };
    for (const auto &c : cases) {
        pvsyslog::Entry e =
            pvsyslog::format_entry(c.datagram.data(), c.datagram.size(), 100, "node");
        EXPECT_EQ(e.line, c.line) << c.datagram;
        EXPECT_EQ(std::count(e.line.begin(), e.line.end(), '\n'), 1) << c.datagram;
        EXPECT_EQ(e.facility, c.facility) << c.datagram;
        EXPECT_EQ(e.priority, c.priority) << c.datagram;
    }
    EXPECT_EQ(pvsyslog::own_line("dropped\n", 100, "node"), now + " node syslogd: dropped^J\n");
}

constexpr int64_t kMs = 1000 * 1000;
constexpr int64_t kS = 1000 * kMs;

// One user floods, another logs at an ordinary rate, root logs throughout:
// only the flood is cut, and said so once the flood is over.
TEST(SyslogRate, AFloodCostsOnlyItsSender) {
    pvsyslog::RateBound rate;
    const uid_t flood = 65534, honest = 4242;
    const std::vector<std::string> files = {"/a"}, other = {"/b"};
    const uint64_t big = 16 * 1024, small = 300;
    uint64_t flood_in = 0, flood_out = 0, flood_bytes_out = 0;
    // 60 s: the flood sends a 16 KiB line every ms, the honest user one of
    // 300 bytes every 10 ms (30 KB/s, half its rate), root as much as the
    // flood.
    int64_t t = 0;
    for (; t < 60 * kS; t += kMs) {
        if (rate.admit(flood, big, t, files)) {
            flood_in++;
        } else {
            flood_out++;
            flood_bytes_out += big;
        }
        ASSERT_TRUE(rate.admit(0, big, t, files)) << t;
        if (t % (10 * kMs) == 0) {
            ASSERT_TRUE(rate.admit(honest, small, t, other)) << t;
        }
        if (t % (100 * kMs) == 0) {
            ASSERT_TRUE(rate.due(t).empty()) << "note during the flood";
        }
    }
    // The burst, then the rate.
    uint64_t allowed = (pvsyslog::kBurst + 60 * pvsyslog::kRate) / big;
    EXPECT_LE(flood_in, allowed + 1);
    EXPECT_GE(flood_in, allowed - 1);
    EXPECT_GT(flood_out, 0u);
    // The note waits until the user's lines were not dropped for the quiet
    // time, and comes once.
    int64_t last = t - kMs;
    EXPECT_EQ(rate.next_due(t), last + pvsyslog::kQuiet - t);
    EXPECT_TRUE(rate.due(last + pvsyslog::kQuiet - 1).empty());
    auto notes = rate.due(last + pvsyslog::kQuiet);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].uid, flood);
    EXPECT_EQ(notes[0].lines, flood_out);
    EXPECT_EQ(notes[0].bytes, flood_bytes_out);
    EXPECT_EQ(notes[0].files, std::set<std::string>{"/a"});
    EXPECT_EQ(notes[0].text(), "dropped " + std::to_string(flood_out) + " lines (" +
                                   std::to_string(flood_bytes_out) +
                                   " bytes) of user 65534 past its rate");
    EXPECT_TRUE(rate.due(last + 10 * pvsyslog::kQuiet).empty());
    EXPECT_EQ(rate.next_due(last + 10 * pvsyslog::kQuiet), -1);
    // A full bucket again once the sender was quiet long enough.
    int64_t later = last + int64_t(pvsyslog::kBurst / pvsyslog::kRate + 1) * kS;
    for (uint64_t n = 0; n < pvsyslog::kBurst / big; n++)
        EXPECT_TRUE(rate.admit(flood, big, later, files)) << n;
    EXPECT_FALSE(rate.admit(flood, big, later, files));
}

// Large honest cases: a user's steady rate just under the bound, a burst of
// the bound's size, and many users at once, all admitted.
TEST(SyslogRate, OrdinaryUseIsNeverRefused) {
    pvsyslog::RateBound rate;
    // 200 lines of 300 bytes a second for an hour: 60 KB/s.
    for (int64_t t = 0; t < 3600 * kS; t += 5 * kMs)
        ASSERT_TRUE(rate.admit(1000, 300, t, {"/a"})) << t;
    // 2,000 lines of 256 bytes at once.
    for (int n = 0; n < 2000; n++) ASSERT_TRUE(rate.admit(1001, 256, 0, {"/a"})) << n;
    // 5,000 users (past the users kept) with 100 lines each.
    for (uid_t u = 2000; u < 7000; u++)
        for (int n = 0; n < 100; n++) ASSERT_TRUE(rate.admit(u, 200, u * kMs, {"/a"})) << u;
    EXPECT_LE(rate.users(), 1100u);
    EXPECT_EQ(rate.next_due(0), -1);
    // A sender the kernel did not name is a user of its own.
    for (int n = 0; n < 2000; n++) rate.admit(pvsyslog::kUnknownUser, 16384, 0, {"/a"});
    EXPECT_TRUE(rate.admit(3000, 16384, 8000 * kMs, {"/a"}));
    ASSERT_EQ(rate.all().size(), 1u);
}

const std::string kDir = "/var/pv/syslogtest";

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void send(const std::string &socket, const std::string &datagram) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    ASSERT_EQ(sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&addr),
                     sizeof addr),
              static_cast<ssize_t>(datagram.size()))
        << strerror(errno);
    close(fd);
}

// Waits until path holds text (at most 30 s); what it holds then.
std::string wait_for(const std::string &path, const std::string &text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string now;
    while ((now = read_file(path)).find(text) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return now;
}

std::string line_of(int n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "Jan  1 00:00:00 node t: line %03d ......\n", n);
    return buf;
}

// A rule's file that would pass its bound is renamed FILE.1 (the older copy
// replaced) and begun again with the old one's permissions; one that cannot
// be renamed is emptied. Either way the line lands and the bound holds.
TEST(SyslogFile, RotatesAtItsBound) {
    fs::remove_all(kDir);
    fs::create_directories(kDir);
    const std::string file = kDir + "/f", old = file + ".1";
    const uint64_t max = 3 * line_of(0).size();  // three lines
    for (int n = 0; n < 10; n++) {
        pvsyslog::append_bounded(file, line_of(n), max);
        if (n == 0) {
            ASSERT_EQ(chmod(file.c_str(), 0640), 0);
        }
        EXPECT_LE(fs::file_size(file), max) << n;
    }
    EXPECT_EQ(read_file(file), line_of(9));
    EXPECT_EQ(read_file(old), line_of(6) + line_of(7) + line_of(8));
    EXPECT_FALSE(fs::exists(file + ".2"));
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0640));

    // FILE.1 a directory with something in it: the file is emptied instead.
    fs::remove(old);
    fs::create_directories(old + "/x");
    for (int n = 10; n < 14; n++) pvsyslog::append_bounded(file, line_of(n), max);
    EXPECT_EQ(read_file(file), line_of(12) + line_of(13));
    EXPECT_TRUE(fs::is_directory(old + "/x"));

    // A link in place of the file is neither followed nor replaced.
    const std::string target = kDir + "/target", link = kDir + "/link";
    std::ofstream(target) << "kept\n";
    fs::create_symlink(target, link);
    for (int n = 0; n < 5; n++) pvsyslog::append_bounded(link, line_of(n), max);
    EXPECT_EQ(read_file(target), "kept\n");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_FALSE(fs::exists(link + ".1"));
    fs::remove_all(kDir);
}

class SyslogListener : public testing::Test {
  protected:
    void SetUp() override {
        fs::remove_all(kDir);
        fs::create_directories(kDir);
        // A small file system of its own, as a node's may be: what one user
        // sends must not fill it.
        mounted_ = mount("pv-syslogtest", kDir.c_str(), "tmpfs", 0, "size=32m,mode=0755") == 0;
        std::ofstream(conf_) << "daemon.err\t" << errors_ << "\n*.debug;daemon.none\t" << rest_
                             << "\n";
        RunResult r = run({PV_SYSLOGD, "-f", conf_, "-p", socket_});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // The listener ends with the sandbox's PID namespace.
    void TearDown() override {
        if (mounted_) umount2(kDir.c_str(), MNT_DETACH);
        fs::remove_all(kDir);
    }
    bool mounted_ = false;
    const std::string conf_ = kDir + "/syslog.conf", socket_ = kDir + "/log",
                      errors_ = kDir + "/errors", rest_ = kDir + "/rest";
};

TEST_F(SyslogListener, WritesEachMessageToTheFilesOfItsSelector) {
    // A second listener on the same socket is refused.
    RunResult again = run({PV_SYSLOGD, "-f", conf_, "-p", socket_});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("another listener serves"), std::string::npos) << again.err;

    const std::string fid = "A2.....0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZab";
    // As syslog(3) sends it: priority, time, tag and pid, then the text.
    send(socket_,
         "<27>Dec  8 01:02:03 HUBdaemon[42]: (Recorded using libpv_ffdc.a cv 2):::Error "
         "ID: " +
             fid +
             ":::Reference ID:  :::Template ID: 1a2b:::Details File:  "
             ":::Location: PAVO,start.cc,1.1,  12 ^M^IHUBD_2610_111_ER\nCannot start "
             "resource manager.\n\x1b[31m\n");
    send(socket_, "<14>Dec  8 01:02:04 tool[7]: user notice");
    std::string errors = wait_for(errors_, "HUBdaemon[42]");
    EXPECT_EQ(errors.rfind("Dec  8 01:02:03 ", 0), 0u) << errors;
    EXPECT_NE(errors.find(" HUBdaemon[42]: (Recorded using libpv_ffdc.a cv 2):::Error ID: " + fid +
                          ":::"),
              std::string::npos)
        << errors;
    // One line per message, its control characters written out.
    EXPECT_NE(errors.find("^M^IHUBD_2610_111_ER^JCannot start resource manager.^J^[[31m\n"),
              std::string::npos)
        << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1);
    std::string rest = wait_for(rest_, "tool[7]");
    EXPECT_NE(rest.find(" tool[7]: user notice\n"), std::string::npos) << rest;
    EXPECT_EQ(rest.find("HUBdaemon"), std::string::npos) << "daemon.none";

    // The file of the identifier's selector (daemon: index 3, err: 3, each
    // written as the digit of value 4), then the entry in it.
    RunResult p = run({PV_SYSPARSE, "22....", conf_});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out, "daemon.err\t" + errors_ + "\n");
    p = run({PV_SYSPARSE, "62....", conf_});  // local0.err: the second rule
    EXPECT_EQ(p.out, "*.debug;daemon.none\t" + rest_ + "\n");
    for (const char *bad : {"2.....", "22...x", "z2....", "22..."})
        EXPECT_EQ(run({PV_SYSPARSE, bad, conf_}).status, 2) << bad;
    EXPECT_EQ(run({PV_SYSPARSE, "22....", kDir + "/none"}).status, 1);

    RunResult e = run({PV_SLOGRPT, fid, errors_});
    EXPECT_EQ(e.status, 0) << e.err;
    std::istringstream lines(e.out);
    std::vector<std::string> l;
    for (std::string s; std::getline(lines, s);) l.push_back(s);
    ASSERT_GE(l.size(), 8u) << e.out;
    EXPECT_EQ(l[0].substr(0, 16), "Dec  8 01:02:03 ");
    const std::string tail = " HUBdaemon[42]: (Recorded using libpv_ffdc.a cv 2)";
    EXPECT_TRUE(l[0].size() > tail.size() &&
                l[0].compare(l[0].size() - tail.size(), tail.size(), tail) == 0)
        << l[0];
    EXPECT_EQ(l[1], "\tError ID: " + fid);
    EXPECT_EQ(l[2], "\tReference ID:  ");
    EXPECT_EQ(l[3], "\tTemplate ID: 1a2b");
    EXPECT_EQ(l[5], "\tLocation: PAVO,start.cc,1.1,  12 ");
    EXPECT_EQ(l[6], "HUBD_2610_111_ER");
    EXPECT_EQ(l[7], "Cannot start resource manager.");
    EXPECT_EQ(run({PV_SLOGRPT, fid.substr(0, 41), errors_}).status, 1) << "whole identifiers only";
    EXPECT_EQ(run({PV_SLOGRPT, fid, rest_}).status, 1);
}

// A FIFO where a file of a rule should be is not written, and does not
// hold the listener: the next message still reaches the other file.
TEST_F(SyslogListener, AFifoInPlaceOfAFileHoldsNothing) {
    ASSERT_EQ(mkfifo(errors_.c_str(), 0600), 0) << strerror(errno);
    send(socket_, "<27>Dec  8 01:02:03 HUBdaemon[42]: to the fifo");
    send(socket_, "<14>Dec  8 01:02:04 tool[7]: after the fifo");
    std::string rest = wait_for(rest_, "tool[7]");
    EXPECT_NE(rest.find(" tool[7]: after the fifo\n"), std::string::npos) << rest;
    struct stat st;
    ASSERT_EQ(lstat(errors_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Datagrams whose time field holds line ends: one line each.
TEST_F(SyslogListener, AForgedTimeWritesOneLine) {
    const std::vector<std::string> forged = {
        "<14>\nov  8 01:02:03 root[1]: forged",
        "<14>De\n  8 01:02:03 root[1]: forged",
        "<14>Dec  8 01:02:0\n root[1]: forged",
        "<14>Dec\r 8 01:02:03 root[1]: forged",
    };
    for (const std::string &d : forged) send(socket_, d);
    send(socket_, "<14>tool[7]: the last");
    std::string rest = wait_for(rest_, "tool[7]: the last");
    EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), long(forged.size() + 1)) << rest;
    EXPECT_EQ(rest.find("\nov"), std::string::npos) << rest;
}

std::string number(int n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%05d", n);
    return buf;
}

// Root is bounded by no rate: what it sends fills the file to its bound,
// which is rotated (one older copy) and begun again.
TEST_F(SyslogListener, AFullFileIsRotatedAndLaterLinesLand) {
    const std::string fill(7900, 'x');
    const int total = 2200;  // about two files and a bit
    for (int n = 0; n < total; n++) send(socket_, "<14>root[1]: n=" + number(n) + " " + fill);
    std::string rest = wait_for(rest_, "n=" + number(total - 1) + " ");
    const std::string old = rest_ + ".1";
    ASSERT_TRUE(fs::exists(old));
    EXPECT_LE(fs::file_size(rest_), pvsyslog::kFileMax);
    EXPECT_LE(fs::file_size(old), pvsyslog::kFileMax);
    EXPECT_FALSE(fs::exists(rest_ + ".2"));
    // The two copies hold the latest lines without a gap, the first ones
    // rotated out.
    std::istringstream lines(read_file(old) + rest);
    std::vector<int> seen;
    for (std::string l; std::getline(lines, l);) {
        size_t at = l.find(" root[1]: n=");
        ASSERT_NE(at, std::string::npos) << l.substr(0, 80);
        seen.push_back(std::stoi(l.substr(at + 12, 5)));
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_GT(seen.front(), 0);
    EXPECT_EQ(seen.back(), total - 1);
    for (size_t i = 1; i < seen.size(); i++) ASSERT_EQ(seen[i], seen[i - 1] + 1) << i;
    EXPECT_GE(seen.size(), size_t(pvsyslog::kFileMax / (fill.size() + 100)));
}

// Processes of other users, killed and reaped on every path.
class Users {
  public:
    // Runs body in a child as uid; -1 when no other user can be had.
    template <typename Body>
    pid_t start(uid_t uid, Body body) {
        pid_t pid = fork();
        if (pid == 0) {
            if (setgid(uid) != 0 || setuid(uid) != 0) _exit(77);
            _exit(body());
        }
        if (pid > 0) pids_.push_back(pid);
        return pid;
    }
    // Waits (at most deadline) for every child; whether all ended with 0.
    bool wait_all(std::chrono::seconds deadline, std::string *why) {
        auto end = std::chrono::steady_clock::now() + deadline;
        bool ok = true;
        while (!pids_.empty()) {
            int st = 0;
            pid_t p = waitpid(pids_.back(), &st, WNOHANG);
            if (p == 0) {
                if (std::chrono::steady_clock::now() > end) {
                    *why = "a child still ran at the deadline";
                    return false;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            pids_.pop_back();
            if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
                ok = false;
                *why += "a child ended with " + std::to_string(st) + "; ";
            }
        }
        return ok;
    }
    ~Users() {
        for (pid_t p : pids_) kill(p, SIGKILL);
        for (pid_t p : pids_) waitpid(p, nullptr, 0);
    }

  private:
    std::vector<pid_t> pids_;
};

int send_as_child(int fd, const std::string &d) {
    return ::send(fd, d.data(), d.size(), 0) == static_cast<ssize_t>(d.size()) ? 0 : 1;
}

int connected(const std::string &socket) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return -1;
    return fd;
}

// Four processes of one user flood the socket with the longest lines a
// datagram makes; another user logs at an ordinary rate meanwhile, and root
// before, during and after. Only the flood is cut, the file stays within
// its bound, and one line says what was dropped.
TEST_F(SyslogListener, AUsersFloodCostsNoOneElse) {
    {
        Users probe;
        probe.start(65534, [] { return 0; });
        std::string why;
        if (!probe.wait_all(std::chrono::seconds(30), &why))
            GTEST_SKIP() << "cannot run as another user here";
    }
    auto entry = [](const std::string &who, const std::string &what, int n) {
        return "<14>" + who + ": " + what + " " + number(n);
    };
    const int kEach = 20, kFloods = 4, kFloodSent = 1000, kHonest = 300;
    for (int n = 0; n < kEach; n++) send(socket_, entry("root[1]", "before", n));
    int started[2];
    ASSERT_EQ(pipe(started), 0);
    Users users;
    const std::string sock = socket_;
    for (int f = 0; f < kFloods; f++) {
        users.start(65534, [&, f] {
            int fd = connected(sock);
            if (fd < 0) return 2;
            const std::string junk = "<14>" + std::string(8000, '\x01');
            for (int i = 0; i < kFloodSent; i++) {
                if (send_as_child(fd, junk) != 0) return 1;
                if (i == 50 && ::write(started[1], "f", 1) != 1) return 3;
            }
            return 0;
        });
    }
    users.start(4242, [&] {
        int fd = connected(sock);
        if (fd < 0) return 2;
        for (int n = 0; n < kHonest; n++) {
            if (send_as_child(fd, entry("honest[2]", "entry", n)) != 0) return 1;
            usleep(1000);
        }
        return 0;
    });
    close(started[1]);
    for (int f = 0; f < kFloods; f++) {
        char c;
        pollfd p{started[0], POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 60000), 1) << "awaited the flood's start";
        ASSERT_EQ(::read(started[0], &c, 1), 1) << "a flood process did not start";
    }
    close(started[0]);
    for (int n = 0; n < kEach; n++) send(socket_, entry("root[1]", "during", n));
    std::string why;
    EXPECT_TRUE(users.wait_all(std::chrono::seconds(120), &why)) << why;
    for (int n = 0; n < kEach; n++) send(socket_, entry("root[1]", "after", n));

    std::string rest = wait_for(rest_, "root[1]: after " + number(kEach - 1) + "\n");
    for (const char *what : {"before", "during", "after"})
        for (int n = 0; n < kEach; n++)
            EXPECT_NE(rest.find("root[1]: " + std::string(what) + " " + number(n) + "\n"),
                      std::string::npos)
                << what << " " << n;
    for (int n = 0; n < kHonest; n++)
        EXPECT_NE(rest.find("honest[2]: entry " + number(n) + "\n"), std::string::npos) << n;
    EXPECT_LE(fs::file_size(rest_), pvsyslog::kFileMax);
    EXPECT_FALSE(fs::exists(rest_ + ".1"));
    // The note, once the flood is over (a flood that paused for the quiet
    // time has one note per part).
    rest = wait_for(rest_, "of user 65534 past its rate\n");
    EXPECT_EQ(rest.find("of user 4242 "), std::string::npos);
    long dropped = 0, notes = 0;
    for (size_t at = 0; (at = rest.find(" syslogd: dropped ", at)) != std::string::npos; at++) {
        dropped += std::stol(rest.substr(at + 18));
        notes++;
    }
    ASSERT_GT(notes, 0) << "no note of the drops";
    long flood_lines = std::count(rest.begin(), rest.end(), '\n') - 3 * kEach - kHonest - notes;
    EXPECT_EQ(dropped + flood_lines, long(kFloods * kFloodSent)) << "every flood line counted";
    EXPECT_GT(dropped, 0);
}

}  // namespace
