// rm_init and rm_quiesce on the system's paths, inside the sandbox. Each
// case runs in a child process: the library's state is the process's.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "api.h"
#include "cdef_builder.h"
#include "objects.h"
#include "rm_fixture.h"
#include "rm_lock.h"

namespace {

// Matches the one manager SetUp puts in its database; a name that is not there makes rm_init
// answer RM_ERM_NAME.
const char kManager[] = "ZEL.TestRM";

void bind_rccp(rm_object_handle_t, rm_bind_RCCP_response *, rm_bind_RCCP_data *, pv_uint32_t) {}

// Gives each case fresh node files and no lock file, then lets it run library code in forked
// children, so that the globals one child changes never reach the next case.
class InitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(geteuid(), 0u) << "runs in the sandbox";
        ASSERT_TRUE(rmtest::write_node_files(
            rmtest::database({{kManager, 0}}, {{"ZEL.A", 1, 0}, {"ZEL.B", 4, 0}})));
        // A lock file left by an earlier run would hide whether rm_init creates it with the right
        // mode. The result is ignored because the file may well not exist.
        unlink("/var/pv/XK/lck/mc/RMZEL.TestRM");
    }

    // Runs f in a child and gives back what it returned ("" for success);
    // a child that does not end within 30 s is killed and reported.
    static std::string in_child(const std::function<std::string()> &f) {
        // The pipe carries the child's report. A gtest failure recorded in the child would stay in
        // the child's copy of memory, so f has to return its findings as text.
        int p[2];
        if (pipe(p) != 0) return "pipe";
        pid_t pid = fork();
        if (pid == 0) {
            close(p[0]);
            std::string r = f();
            (void)!write(p[1], r.data(), r.size());
            // _exit skips the exit handlers and buffered output that the child inherited from the
            // test runner.
            _exit(0);
        }
        // The parent has to drop its own write end, otherwise the pipe never reaches end of file
        // and the read below runs into its time limit.
        close(p[1]);
        std::string out = read_all(p[0], 30000);
        close(p[0]);
        // Ends a child that is stuck. One that has finished is not yet reaped, so its pid still
        // belongs to it and the signal changes nothing; the report has been read by then.
        kill(pid, SIGKILL);
        int st;
        waitpid(pid, &st, 0);
        return out;
    }
    // Reads until end of file, with a deadline for the whole read.
    static std::string read_all(int fd, int ms) {
        std::string out;
        char buf[256];
        for (;;) {
            pollfd pf{fd, POLLIN, 0};
            if (poll(&pf, 1, ms) <= 0) return out + " [timed out waiting for the child]";
            ssize_t n = read(fd, buf, sizeof buf);
            // Zero means that the last write end was closed, normally by the child's exit. A read
            // error also ends the loop, with the text gathered so far.
            if (n <= 0) return out;
            out.append(buf, static_cast<size_t>(n));
        }
    }
};

// Returns nothing on a match, so a case can append every result to one string and still report the
// later checks after one fails. A mismatch of 0 against 1 for "lock held" yields "lock held: got
// 0, want 1; ".
std::string expect_eq(long got, long want, const char *what) {
    if (got == want) return "";
    return std::string(what) + ": got " + std::to_string(got) + ", want " + std::to_string(want) +
           "; ";
}

TEST_F(InitTest, StartsOnceAndRefusesASecondInit) {
    std::string r = in_child([] {
        std::string e;
        // Has to come before rm_init, which otherwise fails with RM_EINTERNAL, as the next case
        // shows.
        cu_assume_utf8_1();
        rm_RMCP_methods m{};
        rm_lib_token_t token = nullptr;
        e += expect_eq(rm_init(kManager, 1, &token, &m, &token), 0, "first rm_init");
        rm_lib_token_t first = token;
        // The library token is the manager object itself. Its tag is checked before any field is
        // used, and a wrong one ends the case at once.
        auto *rmcp = static_cast<rmi_rmcp_t *>(token);
        if (!rmcp || rmcp->head.tag != RMI_TAG_RMCP) return e + "no manager control point";
        // The count is of classes, while the array is indexed by class id: ids 1 and 4 give a
        // count of 2 and an object in slot 4.
        e += expect_eq(rmcp->rccp_count, 2, "class control points");
        e += expect_eq(rmcp->classes[4] != nullptr, 1, "class 4");
        e += expect_eq(rmi_API.state, RMI_STATE_ACTIVE, "state");
        e += expect_eq(rmi_API.lock.held, 1, "lock held");
        struct stat st;
        e += expect_eq(stat("/var/pv/XK/lck/mc/RMZEL.TestRM", &st), 0, "lock file");
        e += expect_eq(st.st_mode & 0777, 0660, "lock file mode");
        e += expect_eq(rm_init(kManager, 1, nullptr, &m, &token), RM_EALREADY_INIT,
                       "second rm_init");
        // The refused call was given the same result variable, so this proves that it neither
        // overwrote the caller's token nor replaced the running manager.
        if (token != first || rmi_API.rmcp != first) e += "the first library token changed; ";
        std::string text = rmtest::thread_message();
        // rfind with position 0 matches at the very start, which makes this a prefix test.
        if (text.rfind("2610-900 ", 0) != 0) e += "message: " + text;
        e += expect_eq(rm_quiesce(nullptr), 0, "rm_quiesce");
        e += expect_eq(rm_quiesce(nullptr), 0, "rm_quiesce twice");
        e += expect_eq(rmi_API.state, RMI_STATE_QUIESCING, "state after quiesce");
        // The last dispatch thread's leaving makes it quiesced.
        rmi_API.state = RMI_STATE_QUIESCED;
        e += expect_eq(rm_quiesce(nullptr), RM_EQUIESCED, "rm_quiesce once quiesced");
        rmi_cleanup_api_data();
        e += expect_eq(rmi_API.lock.held, 0, "lock after cleanup");
        e += expect_eq(rmi_API.rmcp == nullptr && rmi_API.image == nullptr, 1,
                       "objects after cleanup");
        return e;
    });
    EXPECT_EQ(r, "");
}

// The order of the calls matters: each refused one must leave the state untouched, so that the
// next reaches the check it is meant for. The UTF-8 case has to precede cu_assume_utf8_1, whose
// effect lasts for the rest of the process.
TEST_F(InitTest, RefusesBadCallsAndLeavesNothingStarted) {
    std::string r = in_child([] {
        std::string e;
        rm_RMCP_methods m{};
        rm_lib_token_t token = nullptr;
        e += expect_eq(rm_quiesce(nullptr), RM_ENOT_INIT, "rm_quiesce before rm_init");
        e += expect_eq(rm_init(kManager, 1, nullptr, &m, &token), RM_EINTERNAL, "without UTF-8");
        cu_assume_utf8_1();
        e += expect_eq(rm_init(nullptr, 1, nullptr, &m, &token), RM_ERM_NAME, "null name");
        e += expect_eq(rm_init(kManager, 1, nullptr, nullptr, &token), RM_EINVALID_PARAM,
                       "null table");
        e +=
            expect_eq(rm_init(kManager, 1, nullptr, &m, nullptr), RM_EINVALID_PARAM, "null result");
        e += expect_eq(rm_init("ZEL.Nope", 1, nullptr, &m, &token), RM_ERM_NAME, "unknown name");
        std::string text = rmtest::thread_message();
        if (text.find("ZEL.Nope") == std::string::npos) e += "message: " + text;
        // Sets a bind method without its unbind partner. Name, result pointer and UTF-8 mode are
        // valid by now, so the table is what gets refused.
        m.BindRCCP = bind_rccp;
        e += expect_eq(rm_init(kManager, 1, nullptr, &m, &token), RM_EUNPAIRED_METHODS, "unpaired");
        e += expect_eq(token == nullptr, 1, "no token");
        e += expect_eq(rmi_API.state, RMI_STATE_UNINIT, "state");
        e += expect_eq(rmi_API.lock.held, 0, "lock");
        // Version 7 is served (0..0xFFFF), so only the name matters above.
        return e;
    });
    EXPECT_EQ(r, "");
}

uint64_t slept_us = 0;
uint32_t sleeps = 0;
// Replaces the real wait between lock attempts, adding up the requested time instead of spending
// it. The totals grow in the child that runs rm_init; the parent's copies stay 0.
void fake_sleep(uint32_t us) {
    slept_us += us;
    ++sleeps;
}

// One process holds the library lock while a second tries to get it. The pipe "ready" tells the
// parent that the holder's rm_init has returned, and "done" keeps the holder alive until the
// parent closes it.
TEST_F(InitTest, SecondProcessFailsAfterAboutFourSeconds) {
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t holder = fork();
    if (holder == 0) {
        close(ready[0]);
        // The holder must close its inherited write end, or its own read on done[0] would never
        // see end of file.
        close(done[1]);
        cu_assume_utf8_1();
        rm_RMCP_methods m{};
        rm_lib_token_t token;
        char c = rm_init(kManager, 1, nullptr, &m, &token) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(done[0], &c, 1);  // holds the lock until the parent lets go
        _exit(0);
    }
    close(ready[1]);
    close(done[0]);
    char c = 0;
    pollfd pf{ready[0], POLLIN, 0};
    // Waiting for this byte makes sure the lock is taken before the second process starts. A
    // holder that dies early closes the pipe, and read then returns 0 instead of 1.
    std::string got = poll(&pf, 1, 30000) == 1 && read(ready[0], &c, 1) == 1
                          ? std::string(1, c)
                          : "nothing from the first process within 30 s";
    EXPECT_EQ(got, "y") << "the first process's rm_init";
    std::string r = in_child([] {
        // Must be in place before rm_init, which does its waiting inside the call.
        rmi_lock_policy.sleep_us = fake_sleep;
        cu_assume_utf8_1();
        rm_RMCP_methods m{};
        rm_lib_token_t token = nullptr;
        std::string e = expect_eq(rm_init(kManager, 1, nullptr, &m, &token), RM_ELOCKED, "rm_init");
        // 32 waits adding up to 4,000,000 us average 125,000 us each; the sum is checked, not the
        // single steps.
        e += expect_eq(sleeps, 32, "waits");
        e += expect_eq(static_cast<long>(slept_us), 4000000, "time waited (us)");
        std::string text = rmtest::thread_message();
        if (text !=
            "2610-903 Another process has initialized the Resource Manager Library for \n"
            "resource manager, ZEL.TestRM.\n")
            e += "message: " + text;
        e += expect_eq(rmi_API.state, RMI_STATE_UNINIT, "state");
        return e;
    });
    EXPECT_EQ(r, "");
    // Closes the last write end, since the second process is already reaped. The holder's read
    // then returns and it exits; waiting for it before this close would block forever.
    close(done[1]);
    close(ready[0]);
    int st;
    waitpid(holder, &st, 0);
    EXPECT_TRUE(WIFEXITED(st));
}

}  // namespace
