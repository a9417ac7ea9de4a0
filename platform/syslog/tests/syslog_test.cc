// The node's system log: the configuration's selectors, the listener on a
// socket of its own (in the sandbox's /var/pv), and the two programs that
// find a failure identifier's record in what it wrote.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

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

// Waits until path holds text (at most 10 s); what it holds then.
std::string wait_for(const std::string &path, const std::string &text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string now;
    while ((now = read_file(path)).find(text) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return now;
}

class SyslogListener : public testing::Test {
  protected:
    void SetUp() override {
        fs::remove_all(kDir);
        fs::create_directories(kDir);
        std::ofstream(conf_) << "daemon.err\t" << errors_ << "\n*.debug;daemon.none\t" << rest_
                             << "\n";
        RunResult r = run({PV_SYSLOGD, "-f", conf_, "-p", socket_});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // The listener ends with the sandbox's PID namespace.
    void TearDown() override { fs::remove_all(kDir); }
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

}  // namespace
