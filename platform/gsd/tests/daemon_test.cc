// The daemon alone on its node (-s, no corosync), in the daemon sandbox:
// its socket path, the registration answers, malformed frames, pings.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <pv/testing/lines.h>
#include <pv/ygs_frames.h>

using pv::testing::LineProcess;
using namespace std::chrono_literals;

namespace {

// The c1 component is the last word of the node definition that SetUp writes; gsclient builds the
// same path from the cluster name, so the two have to change together.
const std::string kSocket = "/var/pv/c1/soc/pvzogs/pvzogsdsocket";

// The temporary stream is destroyed at the end of the statement, so the text is flushed and closed
// before the caller goes on to fork.
void write_file(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

class Daemon : public ::testing::Test {
  protected:
    void SetUp() override {
        // A directory left by an earlier test makes mkdir fail with EEXIST, which does no harm
        // here, so the results are not looked at.
        mkdir("/var/pv/cfg", 0755);
        mkdir("/var/pv/cid", 0755);
        mkdir("/var/pv/cid/cfg", 0755);
        write_file("/var/pv/cfg/current_cluster", "cid\n");
        write_file("/var/pv/cid/cfg/nodedef.cfg", "4 x y cid c1\n");
        pid_ = fork();
        if (pid_ == 0) {
            execl(GSD, GSD, "-s", static_cast<char *>(nullptr));
            // Reached only when execl fails; _exit keeps the child from running the exit handlers
            // and flushing the buffers it copied from the test process.
            _exit(127);
        }
        // Bounded wait for the socket.
        for (int i = 0; i < 200 && access(kSocket.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(20ms);
        // The loop gives up after 200 waits of 20 ms, about four seconds.
        ASSERT_EQ(access(kSocket.c_str(), F_OK), 0)
            << "the daemon's socket " << kSocket << " never appeared";
    }
    void TearDown() override {
        kill(pid_, SIGTERM);
        int st = 0;
        // Reaping the daemon before the next test starts its own keeps two daemons from contending
        // for the one socket path.
        waitpid(pid_, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the daemon did not stop cleanly";
    }
    std::unique_ptr<LineProcess> client(const std::string &ping = "0") {
        auto c = std::make_unique<LineProcess>(
            std::vector<std::string>{"env", "GSCLIENT_PING=" + ping, GSCLIENT});
        // A fatal ASSERT cannot be used in a function that returns a value, so a failed
        // registration is recorded and the client is still handed back.
        EXPECT_TRUE(c->expect("node 4", 10s)) << "no node number after registration";
        return c;
    }
    pid_t pid_ = -1;
};

TEST_F(Daemon, RegistrationGetsTheNodeNumberAndAnAdapterTable) {
    auto c = client();
    EXPECT_TRUE(c->expect("adapters 0", 10s)) << "no adapter package";
    c->send("join 0 g 1 1 0 1");
    auto l = c->expect("approved", 10s);
    ASSERT_TRUE(l);
    EXPECT_NE(l->find("providers=4.1"), std::string::npos) << *l;
}

TEST_F(Daemon, AMalformedFrameClosesThatClientOnly) {
    auto good = client();
    good->send("join 0 g 1 1 0 1");
    ASSERT_TRUE(good->expect("approved", 10s));
    auto bad = client();
    bad->send("join 0 g 2 1 0 1");
    // The first member hears the second join approved, so the client about to misbehave is a
    // provider whose loss must be reported.
    ASSERT_TRUE(good->expect("approved", 10s));
    // A state change whose length word runs past the body.
    bad->send("raw 3 " + std::string(48, '0') + "ffffff7f00000000");
    EXPECT_TRUE(bad->expect("closed", 10s))
        << "the daemon kept a client that sent a malformed frame";
    auto l = good->expect("proto=2", 10s);
    ASSERT_TRUE(l) << "no failure leave for the closed client";
    EXPECT_NE(l->find("changing=4.2"), std::string::npos) << *l;
    auto later = client();
    later->send("join 0 g 3 1 0 1");
    // 4.1 and 4.3 without 4.2 shows both that the closed client is out and that new joins still
    // work.
    EXPECT_TRUE(later->expect("providers=4.1,4.3", 10s)) << "the daemon stopped serving";
}

TEST_F(Daemon, ARegistrationFrameFirstOrNothing) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, kSocket.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // The length counts the body alone: 4 bytes after the 4-byte header make the 8 written below.
    ygs_msg_hdr h{YGS_UNSUBSCRIBE_MSG, 4};
    char frame[8] = {};
    std::memcpy(frame, &h, 4);
    ASSERT_EQ(write(fd, frame, sizeof frame), 8);
    // With the timeout a silent daemon makes read return -1 instead of hanging; 0 comes only from
    // a closed connection.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b[16];
    EXPECT_EQ(read(fd, b, sizeof b), 0) << "a request before registration was served";
    close(fd);
}

TEST_F(Daemon, AnUnansweredPingIsAnnouncedToTheOtherMembers) {
    auto watcher = client();
    watcher->send("join 0 g 1 1 0 1");
    ASSERT_TRUE(watcher->expect("approved", 10s));
    auto sleepy = client("1");  // ping every second, answer within one
    sleepy->send("noping");
    sleepy->send("join 0 g 2 1 0 1");
    // gsclient prints the ping even when told not to answer, so this proves the daemon asked
    // before the watcher is checked.
    ASSERT_TRUE(sleepy->expect("ping", 10s));
    auto l = watcher->expect("announce", 10s);
    ASSERT_TRUE(l) << "no announcement of the silent provider";
    EXPECT_NE(l->find("summary=64 providers=4.2"), std::string::npos) << *l;
}

}  // namespace
