// Sessions, command groups and the enumerate forms against the scripted fake
// daemon, in the daemons' sandbox (fixed paths, own network, "hub" service).
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pv/testing/fakehub_client.h>
#include <pv/testing/join.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "cmdgrp.h"
#include "commpath.h"
#include "dispatch.h"
#include "errors.h"
#include "handles.h"
#include "live_session.h"
#include "mc_test.h"
#include "rdwr.h"

namespace {

using fakehub::Answer;
using fakehub::Bytes;
using fakehub::FakeHub;
using fakehub::Fault;
using fakehub::Step;
using mctest::Err;
using mctest::handle_bytes;
using mctest::thread_error;

using mctest::kCode;
using mctest::kHubPort;
constexpr uint32_t ENUM = HUBCP_CMD_ENUMERATE_RESOURCES;

// Listing /proc/self/fd opens a descriptor that shows up in the list itself. It takes the lowest
// free number, so two listings agree if nothing was left open between them.
std::set<std::string> dir_entries(const char *dir) {
    std::set<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        out.insert(e.path().filename().string());
    return out;
}

// The threads of the process once those that were ending have gone: a
// joined thread can stay listed for a moment after the join returns, while a
// leaked one stays for good (bounded at 5 s).
std::set<std::string> tasks_settled_to(const std::set<std::string> &want) {
    // Returns the last listing even when it does not match, so the caller's comparison shows which
    // threads were left.
    auto now = dir_entries("/proc/self/task");
    for (int i = 0; i < 500 && now != want; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = dir_entries("/proc/self/task");
    }
    return now;
}

// index says which command of the group is answered. The body carries two handles, for resource
// and resource + 1, so a test can tell answers apart by the first byte of the first handle.
Answer enum_answer(uint32_t index, uint8_t resource, uint32_t flags = HUBCP_RSP_FLAG_LAST) {
    Answer a;
    a.cmd_index = index;
    a.flags = flags;
    a.body = fakehub::enumerate_body(handle_bytes(resource), "Klass",
                                     {handle_bytes(resource), handle_bytes(resource + 1)});
    return a;
}

class Session : public mctest::LiveSession {};

TEST_F(Session, ContactsAreCheckedBeforeAnyConnect) {
    int attempts = 0;
    // The hook is a plain function pointer, so the lambda cannot capture. It reaches the local
    // count through this static pointer.
    static int *counter;
    counter = &attempts;
    imc_sys_connect = [](int fd, const sockaddr *a, socklen_t l) {
        ++*counter;
        return ::connect(fd, a, l);
    };
    pv_contact_t mixed[2] = {{PV_CONTACT_IP, {{0, const_cast<char *>("h")}}},
                             {PV_CONTACT_LOCAL, {{0, nullptr}}}};
    pv_contact_t no_name[1] = {{PV_CONTACT_IP, {{0, nullptr}}}};
    pv_contact_t unknown[1] = {{7, {{0, nullptr}}}};
    // A made-up value that must still be there after each failed start.
    mc_sess_hndl_t s = 0x1234;
    // The first contact is usable and the list is still refused as a whole: an IP contact and a
    // local one do not mix.
    EXPECT_EQ(mc_start_session_1(mixed, 2, 0, &s), 32) << thread_error().text;
    EXPECT_EQ(thread_error().id, 32);
    // An IP contact with a null name has an error number of its own, while the unknown type 7 gets
    // the same one as the mixed list.
    EXPECT_EQ(mc_start_session_1(no_name, 1, 0, &s), 35);
    EXPECT_EQ(mc_start_session_1(unknown, 1, 0, &s), 32);
    EXPECT_EQ(attempts, 0);
    EXPECT_EQ(s, 0x1234u) << "a failed start wrote the handle";
}

TEST_F(Session, NoListenerGives602AndLeavesNothingBehind) {
    // Taken before the first start, so that a socket or a reader thread left by one of the failed
    // starts shows as a difference.
    auto fds = dir_entries("/proc/self/fd");
    auto tasks = dir_entries("/proc/self/task");
    mc_sess_hndl_t s = 0x1234;
    // No contacts at all is a valid request. It fails here because nobody listens, not because of
    // its arguments.
    EXPECT_EQ(mc_start_session_1(nullptr, 0, 0, &s), 2);
    pv_contact_t env[1] = {{PV_CONTACT_ENV_VAR, {{0, nullptr}}}};
    EXPECT_EQ(mc_start_session_1(env, 1, 0, &s), 2);
    // TCP to a port nobody listens on, and an empty name, are skipped quietly.
    pv_contact_t ip[2] = {{PV_CONTACT_IP, {{0, const_cast<char *>("")}}},
                          {PV_CONTACT_IP, {{0, const_cast<char *>("127.0.0.1")}}}};
    EXPECT_EQ(mc_start_session_1(ip, 2, 0, &s), 2);
    EXPECT_EQ(s, 0x1234u);
    EXPECT_EQ(dir_entries("/proc/self/fd"), fds);
    EXPECT_EQ(tasks_settled_to(tasks), tasks);
}

TEST_F(Session, StartSendsTheStartSessionCommandAndEndsTwice) {
    auto h = hub({});
    mc_sess_hndl_t s = MC_NO_HANDLE;
    timeval before;
    // The lower bound for the time that the command carries.
    gettimeofday(&before, nullptr);
    ASSERT_EQ(mc_start_session_1(nullptr, 0, 0x5A, &s), 0) << thread_error().text;
    EXPECT_EQ(thread_error().id, 0);
    ASSERT_EQ(mc_end_session_1(s), 0);
    // The first end removed the session, so the handle is now unknown.
    EXPECT_EQ(mc_end_session_1(s), 5);
    finish(*h);
    auto r = h->received();
    // A start takes two exchanges, the start-session command and then one authenticate command.
    ASSERT_EQ(r.size(), 2u);
    ASSERT_EQ(r[0].commands.size(), 1u);
    const Bytes &c = r[0].commands[0];
    ASSERT_GE(c.size(), 96u);
    // Reads the 32-bit word at a byte offset of the command.
    auto w = [&](size_t at) {
        uint32_t v;
        memcpy(&v, &c[at], 4);
        return v;
    };
    int64_t pid, sec;
    // These two fields are 64 bits wide, so the word reader above does not fit them.
    memcpy(&pid, &c[48], 8);
    memcpy(&sec, &c[56], 8);
    EXPECT_EQ(w(0), c.size());
    EXPECT_EQ(c.size() % 8, 0u);
    EXPECT_EQ(w(4), HUBCP_CMD_START_SESSION);
    EXPECT_EQ(w(8), HUBCP_ID(0, 0)) << "the library's group and command ids";
    EXPECT_EQ(w(12), 0u);
    EXPECT_EQ(w(16), HUBCP_NO_ID);
    EXPECT_EQ(w(20), HUBCP_NO_OFFSET);
    EXPECT_EQ(w(24), 0u);
    EXPECT_EQ(w(28), 0u);
    EXPECT_EQ(w(32), 96u);
    EXPECT_EQ(w(40), HUBCP_NO_OFFSET) << "one mechanism: no list";
    EXPECT_EQ(w(44), 0u);
    EXPECT_EQ(pid, (int64_t)getpid());
    EXPECT_GE(sec, (int64_t)before.tv_sec);
    // The upper bound leaves a minute for a slow machine.
    EXPECT_LE(sec, (int64_t)before.tv_sec + 60);
    // The microseconds that go with the seconds at 56.
    EXPECT_LT(w(64), 1000000u);
    EXPECT_EQ(w(72), 0x0000FFFFu);
    EXPECT_EQ(w(76), 16u);
    EXPECT_EQ(w(80), 0x0000FFFFu);
    EXPECT_EQ(w(84), 0u);
    EXPECT_EQ(w(88), 0x5Au) << "options pass unchecked";
    EXPECT_EQ(w(92), 0u);
    EXPECT_EQ(w(68), 96u + w(36)) << "the program name follows the locale block";
    EXPECT_STREQ(reinterpret_cast<const char *>(&c[w(68)]), "[]");
    // The fixed part is 96 bytes, then come the locale block and the 3 bytes of "[]" with its NUL,
    // rounded up to 8. With a locale block of 20 bytes that is 119, rounded to 120.
    EXPECT_EQ(c.size(), (96u + w(36) + 3u + 7u) & ~7u);
    // One authenticate command with the context buffer of the mechanism.
    ASSERT_EQ(r[1].commands.size(), 1u);
    const Bytes &a = r[1].commands[0];
    uint32_t off, len;
    // The context buffer is described by its offset at 32 and its length at 36, and it starts
    // right after these two fields, at 40.
    memcpy(&off, &a[32], 4);
    memcpy(&len, &a[36], 4);
    EXPECT_EQ(off, 40u);
    EXPECT_GT(len, 0u);
    EXPECT_EQ(a.size(), (40u + len + 7u) & ~7u);
}

// One way in which the daemon can turn down a start: errnum and args are what it sends, expect is
// the number that the library must report for it.
struct DaemonRefusal {
    const char *name;
    uint32_t errnum;
    std::vector<fakehub::ErrArg> args;
    int expect;
    const char *text;  // in the message, or null
};

class Refusals : public Session, public ::testing::WithParamInterface<DaemonRefusal> {};

TEST_P(Refusals, TheStartFailsWithTheDaemonsReason) {
    const DaemonRefusal &p = GetParam();
    std::vector<Step> script = fakehub::handshake(kCode);
    // Step 1 of the script is the authenticate exchange, so the first exchange still succeeds and
    // the refusal comes in the second.
    script[1].answers[0].errnum = p.errnum;
    script[1].answers[0].args = p.args;
    FakeHub h(script);
    h.listen_local();
    h.start();
    // Taken after the daemon was started, so that what it has opened by then is not counted
    // against the library.
    auto fds = dir_entries("/proc/self/fd");
    mc_sess_hndl_t s = 0x1234;
    EXPECT_EQ(mc_start_session_1(nullptr, 0, 0, &s), p.expect);
    Err e = thread_error();
    EXPECT_EQ(e.id, p.expect);
    // Where text is null, only the error number is checked.
    if (p.text) {
        EXPECT_NE(e.text.find(p.text), std::string::npos) << e.text;
    }
    EXPECT_EQ(s, 0x1234u);
    EXPECT_TRUE(h.finish());
    EXPECT_EQ(dir_entries("/proc/self/fd"), fds);
}

// The daemon's 0x70001 becomes 38 when it brings a routine name and a number, which fill the
// message. With the number alone it cannot be worded and ends as 1, like the unknown code 0x12345.
INSTANTIATE_TEST_SUITE_P(
    Daemon, Refusals,
    ::testing::Values(DaemonRefusal{"NotAuthorized", 0x70003, {}, 40, "not authorized"},
                      DaemonRefusal{"NotAuthenticated", 0x70002, {}, 39, nullptr},
                      DaemonRefusal{"SecurityRoutine",
                                    0x70001,
                                    {{true, "sec_receive_sec_context", 0}, {false, "", 3}},
                                    38,
                                    "sec_receive_sec_context() returned error 3 to the HUB daemon"},
                      DaemonRefusal{
                          "SecurityRoutineOtherForm", 0x70001, {{false, "", 3}}, 1, nullptr},
                      DaemonRefusal{"Unknown", 0x12345, {}, 1, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Session, ConnectionClosedBeforeTheAnswerGives602) {
    // ThreadSanitizer starts a thread of its own with the first thread the
    // process makes: make one first, so the baseline already holds it.
    std::thread([] {}).join();
    auto tasks = dir_entries("/proc/self/task");
    // The fake daemon reads the start-session command and closes without a word, so the start must
    // notice the lost connection by itself.
    FakeHub h({Step{{HUBCP_CMD_START_SESSION}, {}, Fault::close_on_receipt}});
    h.listen_local();
    h.start();
    mc_sess_hndl_t s = 0x1234;
    EXPECT_EQ(mc_start_session_1(nullptr, 0, 0, &s), 2);
    EXPECT_TRUE(h.finish());
    EXPECT_EQ(tasks_settled_to(tasks), tasks);
}

// hubd closes the connection right after it answered the last step of the
// handshake: whichever of the reader and the starting thread lets go of the
// connection last closes the socket, and a reader that mc_end_session_1
// cancels on its way out still closes it. Which thread is where varies from
// run to run, hence the repetitions.
TEST_F(Session, AConnectionDroppedRightAfterTheHandshakeLeavesNoSocket) {
    std::thread([] {}).join();  // ThreadSanitizer's own thread, as above
    auto fds = dir_entries("/proc/self/fd");
    for (int i = 0; i < 40; i++) {
        SCOPED_TRACE("start " + std::to_string(i));
        {
            std::vector<Step> script = fakehub::handshake(kCode);
            // The last answer is still sent, and the close comes right behind it.
            script.back().fault = Fault::close_after_answer;
            FakeHub h(script);
            h.listen_local();
            h.start();
            mc_sess_hndl_t s = MC_NO_HANDLE;
            // Both results are accepted, since the start may or may not see the close in time.
            // There is a handle to end only when it succeeded.
            if (mc_start_session_1(nullptr, 0, 0, &s) == 0) {
                EXPECT_EQ(mc_end_session_1(s), 0);
            }
            EXPECT_TRUE(h.finish());
        }
        // Compared after the inner block, where the fake daemon is gone with its own descriptors.
        // The check stops at the first failure, as each later round would fail against the same
        // list.
        ASSERT_EQ(dir_entries("/proc/self/fd"), fds) << "a descriptor was left open";
    }
}

// The security context is one user of the connection: when the reader and
// the writer went first, its end is the last and closes the socket.
TEST(SessionSecurity, TheLastUserOfTheConnectionClosesTheSocket) {
    // With 0 others the security context is the last user and must close the socket; with 1 it
    // must leave it open.
    for (uint32_t others : {0u, 1u}) {
        SCOPED_TRACE(std::to_string(others) + " other users");
        imc_session *s = nullptr;
        ASSERT_EQ(imc_create_sess(&s), 0);
        int sv[2];
        // A connected pair stands in for the connection: sv[0] is the session's end and sv[1] the
        // daemon's.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        s->ses_socket = sv[0];
        auto *r = static_cast<imc_sec_t *>(calloc(1, sizeof(imc_sec_t)));
        r->sec_flags = IMC_SEC_SOCKET;
        s->ses_security = r;
        // The security context counts as one user, and the others are added to it.
        s->ses_comm_refcnt = 1 + others;
        // The cleanup is called with the session locked, and the count and the socket are read
        // under the same lock.
        pthread_mutex_lock(&s->ses_mutex);
        imc_sec_cleanup_session(s);
        EXPECT_EQ(s->ses_comm_refcnt, others);
        // A closed socket is marked by a negative number.
        bool open = s->ses_socket >= 0;
        pthread_mutex_unlock(&s->ses_mutex);
        EXPECT_EQ(open, others > 0);
        // Here the test plays the remaining user. It closes the socket and resets both fields, so
        // that destroying the session finds no connection left to close.
        if (open) {
            close(s->ses_socket);
            s->ses_socket = -1;
            s->ses_comm_refcnt = 0;
        }
        char c;
        // The read returns 0 once the other end is closed. If the session's end were still open,
        // it would block instead.
        EXPECT_EQ(read(sv[1], &c, 1), 0) << "the daemon's end sees the close";
        close(sv[1]);
        imc_destroy_sess(s);
    }
}

TEST_F(Session, TcpContactConnectsWithKeepAliveAndCloseOnExec) {
    auto h = hub({}, true);
    // The port 999 is there to be ignored: the check below finds kHubPort in the stored contact.
    pv_contact_t ip[1] = {{PV_CONTACT_IP, {{999, const_cast<char *>("127.0.0.1")}}}};
    mc_sess_hndl_t s = MC_NO_HANDLE;
    ASSERT_EQ(mc_start_session_1(ip, 1, 0, &s), 0) << thread_error().text;
    imc_session *ses = nullptr;
    // A successful call returns with the session locked. It is unlocked further down, before
    // mc_end_session_1 is called.
    ASSERT_EQ(imc_access_sess_by_hndl(s, &ses), 0);
    int fd = ses->ses_socket;
    ASSERT_NE(ses->ses_contact, nullptr);
    EXPECT_STREQ(ses->ses_contact->point.IP_point.name, "127.0.0.1");
    // The stored port is in network byte order, hence the htons.
    EXPECT_EQ(ses->ses_contact->point.IP_point.port, (int32_t)htons(kHubPort));
    int idle = 0, keep = 0;
    socklen_t l = sizeof idle;
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &l);
    getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keep, &l);
    // Probing starts after 300 seconds of silence on the connection.
    EXPECT_EQ(idle, 300);
    EXPECT_EQ(keep, 1);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    pthread_mutex_unlock(&ses->ses_mutex);
    EXPECT_EQ(mc_end_session_1(s), 0);
    finish(*h);
}

TEST_F(Session, EnvironmentContactUsesPvContact) {
    auto h = hub({}, true);
    setenv("PV_CONTACT", "127.0.0.1", 1);
    // The contact carries no name of its own, so the address has to come from the variable.
    // Without it there would be nothing to connect to.
    pv_contact_t env[1] = {{PV_CONTACT_ENV_VAR, {{0, nullptr}}}};
    mc_sess_hndl_t s = MC_NO_HANDLE;
    ASSERT_EQ(mc_start_session_1(env, 1, 0, &s), 0) << thread_error().text;
    EXPECT_EQ(mc_end_session_1(s), 0);
    finish(*h);
}

// What the callbacks saw, one entry per response in each list. The callbacks append under mu.
struct Collected {
    std::mutex mu;
    std::vector<std::string> classes;
    std::vector<uint32_t> counts;
    std::vector<uint8_t> first_handle_bytes;
};

void collect(mc_sess_hndl_t, mc_enumerate_rsp_t *r, void *token) {
    auto *c = static_cast<Collected *>(token);
    {
        std::lock_guard<std::mutex> l(c->mu);
        c->classes.push_back(r->mc_class_name ? r->mc_class_name : "(null)");
        c->counts.push_back(r->mc_rsrc_handle_count);
        c->first_handle_bytes.push_back(
            r->mc_rsrc_handles ? reinterpret_cast<uint8_t *>(r->mc_rsrc_handles)[0] : 0xFF);
    }
    EXPECT_EQ(mc_free_response_1(r), 0);
}

TEST_F(Session, EnumerateInTheFourForms) {
    Answer not_last = enum_answer(0, 1, 0);
    // Three groups in the order in which the test sends them. A command's answers go on until one
    // has the last flag, so the first two commands get two responses each.
    auto h = hub({Step{{ENUM}, {not_last, enum_answer(0, 3)}},
                  Step{{ENUM}, {enum_answer(0, 5, 0), enum_answer(0, 7)}},
                  Step{{ENUM, ENUM}, {enum_answer(1, 9), enum_answer(0, 11)}}});
    mc_sess_hndl_t s = start_local();
    mc_enumerate_rsp_t *rsps = nullptr;
    pv_uint32_t n = 0;
    // The blocking pointer form returns one array with a record for each response.
    ASSERT_EQ(mc_enumerate_resources_bp_1(s, &rsps, &n, "Klass", "Name == \"x\""), 0);
    ASSERT_EQ(n, 2u);
    EXPECT_STREQ(rsps[0].mc_class_name, "Klass");
    EXPECT_EQ(rsps[0].mc_rsrc_handle_count, 2u);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(rsps[1].mc_rsrc_handles)[0], 3);
    // A single call frees the whole array, given the address of its first record.
    EXPECT_EQ(mc_free_response_1(rsps), 0);

    Collected got;
    ASSERT_EQ(mc_enumerate_resources_bc_1(s, collect, &got, nullptr, nullptr), 0);
    // Read without the lock, because the call has returned and no callback can still be running.
    EXPECT_EQ(got.first_handle_bytes, (std::vector<uint8_t>{5, 7}));

    mc_cmdgrp_hndl_t g = MC_NO_HANDLE;
    ASSERT_EQ(mc_start_cmd_grp_1(s, 0, &g), 0);
    // Cleared again, so that the check before the send shows that queuing a command stores
    // nothing.
    rsps = nullptr;
    n = 0;
    ASSERT_EQ(mc_enumerate_resources_ap_1(g, &rsps, &n, "Klass", nullptr), 0);
    ASSERT_EQ(mc_enumerate_resources_ac_1(g, collect, &got, nullptr, "x"), 0);
    EXPECT_EQ(rsps, nullptr) << "records come only when the group completes";
    ASSERT_EQ(mc_send_cmd_grp_wait_1(g), 0) << thread_error().text;
    ASSERT_EQ(n, 1u);
    // The daemon answered command 1 first, yet each answer reaches the command it names: 11 goes
    // to the pointer form queued first and 9 to the callback.
    EXPECT_EQ(reinterpret_cast<uint8_t *>(rsps[0].mc_rsrc_handles)[0], 11);
    EXPECT_EQ(mc_free_response_1(rsps), 0);
    EXPECT_EQ(got.first_handle_bytes, (std::vector<uint8_t>{5, 7, 9}));
    EXPECT_EQ(mc_send_cmd_grp_wait_1(g), 8) << "a sent group's handle is gone";
    EXPECT_EQ(mc_end_session_1(s), 0);
    finish(*h);

    // The commands as the daemon got them: strings packed, offsets, padding.
    auto r = h->received();
    // Two exchanges for the start and three for the groups, so r[2] is the first enumerate.
    ASSERT_EQ(r.size(), 5u);
    const Bytes &c = r[2].commands[0];
    uint32_t len, cls, sel;
    memcpy(&len, &c[0], 4);
    memcpy(&cls, &c[32], 4);
    memcpy(&sel, &c[36], 4);
    // The selection string is stored first, at 40. It takes 12 bytes with its NUL, so the class
    // name follows at 52 and ends at 58, which is rounded up to 64.
    EXPECT_EQ(sel, 40u);
    EXPECT_STREQ(reinterpret_cast<const char *>(&c[40]), "Name == \"x\"");
    EXPECT_EQ(cls, 52u);
    EXPECT_STREQ(reinterpret_cast<const char *>(&c[52]), "Klass");
    EXPECT_EQ(len, 64u);
    const Bytes &none = r[3].commands[0];
    memcpy(&len, &none[0], 4);
    memcpy(&cls, &none[32], 4);
    memcpy(&sel, &none[36], 4);
    // Without strings the command is just its fixed part of 40 bytes, and both offsets are marked
    // absent.
    EXPECT_EQ(len, 40u);
    EXPECT_EQ(cls, HUBCP_NO_OFFSET);
    EXPECT_EQ(sel, HUBCP_NO_OFFSET);
    EXPECT_EQ(r[4].group_flags, 0u);
}

TEST_F(Session, GroupRulesWithoutTheDaemon) {
    auto h = hub({});
    mc_sess_hndl_t s = start_local();
    mc_cmdgrp_hndl_t g = 0x4321;
    // 8 is not a valid option. The group is refused and the handle variable keeps its value.
    EXPECT_EQ(mc_start_cmd_grp_1(s, 8, &g), 16);
    EXPECT_EQ(g, 0x4321u);
    EXPECT_EQ(mc_start_cmd_grp_1(0x7700, 0, &g), 5);
    // An empty group: 609, after which its handle is gone.
    ASSERT_EQ(mc_start_cmd_grp_1(s, 0, &g), 0);
    // Sending uses up the handle even when it fails for an empty group, so the send and the cancel
    // that follow find nothing.
    EXPECT_EQ(mc_send_cmd_grp_wait_1(g), 9);
    EXPECT_EQ(mc_send_cmd_grp_wait_1(g), 8);
    EXPECT_EQ(mc_cancel_cmd_grp_1(g), 8);
    // A null completion callback keeps the group open.
    ASSERT_EQ(mc_start_cmd_grp_1(s, 0, &g), 0);
    EXPECT_EQ(mc_send_cmd_grp_1(g, nullptr, nullptr), 20);
    mc_enumerate_rsp_t *r = nullptr;
    // A null count pointer and a null record pointer are refused alike with 22, and a null
    // callback with 20.
    EXPECT_EQ(mc_enumerate_resources_ap_1(g, &r, nullptr, nullptr, nullptr), 22);
    EXPECT_EQ(mc_enumerate_resources_ap_1(g, nullptr, nullptr, nullptr, nullptr), 22);
    EXPECT_EQ(mc_enumerate_resources_ac_1(g, nullptr, nullptr, nullptr, nullptr), 20);
    // The cancel succeeds, which shows that none of the refused calls above closed the group.
    EXPECT_EQ(mc_cancel_cmd_grp_1(g), 0);
    EXPECT_EQ(mc_cancel_cmd_grp_1(g), 8);
    // Enumerate has no target: it cannot join an ordered group (options 2,
    // 4 and 6 order the group too).
    for (mc_cmd_grp_opts_t o : {1u, 2u, 4u, 6u}) {
        ASSERT_EQ(mc_start_cmd_grp_1(s, o, &g), 0);
        pv_uint32_t n = 0;
        // The refusal comes when the command is added, so the group is still open and has to be
        // cancelled.
        EXPECT_EQ(mc_enumerate_resources_ap_1(g, &r, &n, "C", nullptr), 26) << o;
        EXPECT_EQ(mc_cancel_cmd_grp_1(g), 0);
    }
    // A session handle with a null count pointer is refused before sending.
    pv_uint32_t *no_count = nullptr;
    EXPECT_EQ(mc_enumerate_resources_bp_1(s, &r, no_count, nullptr, nullptr), 22);
    EXPECT_EQ(mc_enumerate_resources_bc_1(s, nullptr, nullptr, nullptr, nullptr), 20);
    EXPECT_EQ(mc_end_session_1(s), 0);
    // An open group keeps the ended session: calls see 604, not 605.
    finish(*h);
}

// Shows the two stages of ending: 4 means that the session has ended but is still held, 5 that its
// handle is unknown. Cancelling the last open group moves it from the first to the second.
TEST_F(Session, AnOpenGroupHoldsAnEndedSession) {
    auto h = hub({});
    mc_sess_hndl_t s = start_local();
    mc_cmdgrp_hndl_t g = MC_NO_HANDLE;
    ASSERT_EQ(mc_start_cmd_grp_1(s, 0, &g), 0);
    EXPECT_EQ(mc_end_session_1(s), 0);
    EXPECT_EQ(mc_end_session_1(s), 4);
    mc_enumerate_rsp_t *r = nullptr;
    pv_uint32_t n = 0;
    EXPECT_EQ(mc_enumerate_resources_ap_1(g, &r, &n, nullptr, nullptr), 4);
    EXPECT_EQ(mc_cancel_cmd_grp_1(g), 0);
    EXPECT_EQ(mc_end_session_1(s), 5);
    finish(*h);
}

// What the completion callback found. The test fills seen and counts with the addresses of its own
// variables before it sends the group.
struct Completion {
    std::atomic<int> calls{0};
    int errnum = -1;
    mc_enumerate_rsp_t **seen[2];
    pv_uint32_t *counts[2];
    bool stored = false;
};

void on_complete(mc_sess_hndl_t, int errnum, void *token) {
    auto *c = static_cast<Completion *>(token);
    c->errnum = errnum;
    // Looks through the stored addresses at the moment of the callback, to prove that the results
    // were in place by then. The counts 1 and 2 are those of the test with two pointer commands.
    c->stored = *c->seen[0] && *c->seen[1] && *c->counts[0] == 1 && *c->counts[1] == 2;
    // Counted last: whoever sees calls above 0 can then read errnum and stored.
    c->calls++;
}

// Waits (bounded) until the completion callback has run.
bool completed(const Completion &c) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Asks every 2 ms for at most 10 seconds, so a lost callback fails the test instead of hanging
    // it.
    while (c.calls.load() == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return c.calls.load() > 0;
}

TEST_F(Session, TwoPointerCommandsAndOneCompletionCallback) {
    // Command 1 gets two responses, 4 and 6, with the answer to command 0 in between. Only the
    // answers with the last flag complete their commands.
    auto h =
        hub({Step{{ENUM, ENUM}, {enum_answer(1, 4, 0), enum_answer(0, 2), enum_answer(1, 6)}}});
    mc_sess_hndl_t s = start_local();
    mc_cmdgrp_hndl_t g = MC_NO_HANDLE;
    ASSERT_EQ(mc_start_cmd_grp_1(s, 0, &g), 0);
    mc_enumerate_rsp_t *a = nullptr, *b = nullptr;
    pv_uint32_t na = 0, nb = 0;
    ASSERT_EQ(mc_enumerate_resources_ap_1(g, &a, &na, "A", nullptr), 0);
    ASSERT_EQ(mc_enumerate_resources_ap_1(g, &b, &nb, "B", nullptr), 0);
    Completion c;
    c.seen[0] = &a;
    c.seen[1] = &b;
    c.counts[0] = &na;
    c.counts[1] = &nb;
    // The group is sent without waiting, so a, b and both counts must stay alive until the
    // callback has run. The dispatch loop below lets it run in this thread.
    ASSERT_EQ(mc_send_cmd_grp_1(g, on_complete, &c), 0);
    while (c.calls == 0) ASSERT_EQ(mc_dispatch_1(s, MC_DISPATCH_OPTS_WAIT), 0);
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.errnum, 0);
    EXPECT_TRUE(c.stored) << "pointers and counts come before the callback";
    ASSERT_EQ(nb, 2u);
    // The records of a command keep the order of arrival, although another command's answer came
    // between them.
    EXPECT_EQ(reinterpret_cast<uint8_t *>(b[0].mc_rsrc_handles)[0], 4);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(b[1].mc_rsrc_handles)[0], 6);
    EXPECT_EQ(mc_free_response_1(a), 0);
    EXPECT_EQ(mc_free_response_1(b), 0);
    EXPECT_EQ(mc_end_session_1(s), 0);
    finish(*h);
}

// Kept per resource: how many callbacks are running now, and the sequence numbers in the order in
// which they began.
struct Serial {
    std::mutex mu;
    std::map<int, int> active;
    std::map<int, std::vector<int>> order;
    int overlaps_same = 0;
};

void serial_cb(mc_sess_hndl_t, mc_enumerate_rsp_t *r, void *token) {
    auto *st = static_cast<Serial *>(token);
    int res = reinterpret_cast<uint8_t *>(r->mc_rsrc_handles)[0];
    // The class name carries the sequence number after its first letter, so "s7" gives 7.
    int seq = atoi(r->mc_class_name + 1);
    {
        std::lock_guard<std::mutex> l(st->mu);
        // The count before the increment is above 0 only if another callback for the same resource
        // has not finished yet.
        if (st->active[res]++ > 0) st->overlaps_same++;
        st->order[res].push_back(seq);
    }
    // Sleeps without the lock, so that a second thread has time to enter and an overlap would be
    // seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
        std::lock_guard<std::mutex> l(st->mu);
        st->active[res]--;
    }
    mc_free_response_1(r);
}

TEST_F(Session, CallbacksOfOneResourceNeverOverlapAcrossTwoThreads) {
    std::vector<Answer> answers;
    for (int i = 0; i < 12; i++) {
        Answer a;
        a.flags = i == 11 ? HUBCP_RSP_FLAG_LAST : 0;
        // Deals the responses out to resources 1, 2 and 3 in turn: i = 0 gives 1, i = 4 gives 2
        // and i = 11 gives 3.
        uint8_t res = (uint8_t)(1 + i % 3);
        a.body = fakehub::enumerate_body(handle_bytes(res), "s" + std::to_string(i),
                                         {handle_bytes(res)});
        answers.push_back(a);
    }
    auto h = hub({Step{{ENUM}, answers}});
    mc_sess_hndl_t s = start_local();
    mc_cmdgrp_hndl_t g = MC_NO_HANDLE;
    ASSERT_EQ(mc_start_cmd_grp_1(s, 0, &g), 0);
    Serial st;
    ASSERT_EQ(mc_enumerate_resources_ac_1(g, serial_cb, &st, nullptr, nullptr), 0);
    Completion c;
    // The completion callback looks through seen and counts, so they must point at something.
    // There is no pointer command here, and the stored flag is not checked.
    mc_enumerate_rsp_t *none = reinterpret_cast<mc_enumerate_rsp_t *>(1);
    pv_uint32_t n = 1;
    c.seen[0] = c.seen[1] = &none;
    c.counts[0] = c.counts[1] = &n;
    ASSERT_EQ(mc_send_cmd_grp_1(g, on_complete, &c), 0);
    // Two threads given to the session for good: they return its error
    // once it has ended.
    int ended[2] = {0, 0};
    // On an early way out, the session's end returns both (t2 goes first).
    pv::testing::ScopedThread t1([&] { ended[0] = mc_dispatch_1(s, MC_DISPATCH_OPTS_ASSIGN); });
    pv::testing::ScopedThread t2([&] { ended[1] = mc_dispatch_1(s, MC_DISPATCH_OPTS_ASSIGN); },
                                 [&] { mc_end_session_1(s); });
    // The session must not end before the group is complete, because ending it sends both threads
    // back.
    ASSERT_TRUE(completed(c));
    EXPECT_EQ(mc_end_session_1(s), 0);
    t1.join();
    t2.join();
    EXPECT_EQ(ended[0], 4);
    EXPECT_EQ(ended[1], 4);
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.errnum, 0);
    EXPECT_EQ(st.overlaps_same, 0);
    for (int res = 1; res <= 3; res++) {
        std::vector<int> want;
        // Resource 1 must have seen 0, 3, 6 and 9, resource 2 began with 1, and resource 3 with 2.
        // So the order within a resource holds too, not just the absence of overlaps.
        for (int i = res - 1; i < 12; i += 3) want.push_back(i);
        EXPECT_EQ(st.order[res], want) << "resource " << res;
    }
    finish(*h);
}

struct Threads {
    std::mutex mu;
    std::vector<pthread_t> seen;
};

// Notes which thread runs the callback, then frees the response.
void note_thread(mc_sess_hndl_t, mc_enumerate_rsp_t *r, void *token) {
    auto *t = static_cast<Threads *>(token);
    {
        std::lock_guard<std::mutex> l(t->mu);
        t->seen.push_back(pthread_self());
    }
    mc_free_response_1(r);
}

// Global because the hook that counts here is a plain function pointer and cannot capture.
std::atomic<int> dispatch_passes{0};

// A call that waits runs its callbacks in the calling thread, even while
// another thread dispatches the session: its responses are the caller's.
TEST_F(Session, AWaitingCallbackFormRunsEveryCallbackInTheCallingThread) {
    constexpr int kAnswers = 30;
    std::vector<Answer> answers;
    for (int i = 0; i < kAnswers; i++) {
        Answer a;
        a.flags = i == kAnswers - 1 ? HUBCP_RSP_FLAG_LAST : 0;
        uint8_t res = (uint8_t)(1 + i % 3);
        a.body = fakehub::enumerate_body(handle_bytes(res), "Klass", {handle_bytes(res)});
        answers.push_back(a);
    }
    auto h = hub({Step{{ENUM}, answers}});
    mc_sess_hndl_t s = start_local();
    dispatch_passes = 0;
    // Installed before the other thread starts, so that its first pass is counted.
    imc_dispatch_pass_hook = [](imc_session *) { ++dispatch_passes; };
    int ended = 0;
    pv::testing::ScopedThread other([&] { ended = mc_dispatch_1(s, MC_DISPATCH_OPTS_ASSIGN); },
                                    [&] { mc_end_session_1(s); });
    // The call under test must start while the other thread is already dispatching, or there would
    // be no rival for the responses. The wait is bounded at about 5 seconds.
    for (int i = 0; i < 5000 && dispatch_passes == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(dispatch_passes, 0) << "awaited the other thread in mc_dispatch_1";
    Threads t;
    ASSERT_EQ(mc_enumerate_resources_bc_1(s, note_thread, &t, nullptr, nullptr), 0)
        << thread_error().text;
    EXPECT_EQ(mc_end_session_1(s), 0);
    other.join();
    // Removed after the join, when the other thread can no longer call it.
    imc_dispatch_pass_hook = nullptr;
    EXPECT_EQ(ended, 4);
    ASSERT_EQ(t.seen.size(), (size_t)kAnswers);
    int elsewhere = 0;
    // pthread_t is compared with pthread_equal, as its values need not be comparable otherwise.
    for (pthread_t id : t.seen) elsewhere += pthread_equal(id, pthread_self()) ? 0 : 1;
    EXPECT_EQ(elsewhere, 0) << "callbacks that ran on the dispatching thread";
    finish(*h);
}

TEST_F(Session, InterruptedWaitGives611AndKeepsWhatArrived) {
    // The daemon answers one of two commands, not last, then closes.
    FakeHub h([] {
        auto s = fakehub::handshake(kCode);
        // The answer to command 0 lacks the last flag and command 1 gets none, so the group cannot
        // complete and its sender keeps waiting.
        s.push_back(Step{{ENUM, ENUM}, {enum_answer(0, 1, 0)}});
        s.push_back(Step{{ENUM}, {}, Fault::close_on_receipt});
        return s;
    }());
    h.listen_local();
    h.start();
    mc_sess_hndl_t s = start_local();
    mc_cmdgrp_hndl_t g = MC_NO_HANDLE;
    ASSERT_EQ(mc_start_cmd_grp_1(s, 0, &g), 0);
    // b and nb start with values that are neither null nor 0, so the checks below prove that the
    // library wrote them.
    mc_enumerate_rsp_t *a = nullptr, *b = reinterpret_cast<mc_enumerate_rsp_t *>(1);
    pv_uint32_t na = 0, nb = 7;
    ASSERT_EQ(mc_enumerate_resources_ap_1(g, &a, &na, nullptr, nullptr), 0);
    ASSERT_EQ(mc_enumerate_resources_ap_1(g, &b, &nb, nullptr, nullptr), 0);
    // A second session command closes the connection: send it from a thread.
    std::thread t([&] {
        mc_enumerate_rsp_t *r = nullptr;
        pv_uint32_t n = 0;
        // Waits until the first group's answer arrived before closing.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // This command triggers the close, so it is interrupted as well, with no records to hand
        // over.
        EXPECT_EQ(mc_enumerate_resources_bp_1(s, &r, &n, nullptr, nullptr), 11);
        EXPECT_EQ(r, nullptr);
    });
    EXPECT_EQ(mc_send_cmd_grp_wait_1(g), 11);
    t.join();
    // The one response that arrived before the break is still delivered, and the caller has to
    // free it as usual.
    ASSERT_EQ(na, 1u);
    EXPECT_EQ(mc_free_response_1(a), 0);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(nb, 0u);
    // An interrupted session takes no new group, but it still has to be ended, which works.
    EXPECT_EQ(mc_start_cmd_grp_1(s, 0, &g), 3);
    EXPECT_EQ(mc_end_session_1(s), 0);
    EXPECT_TRUE(h.finish());
}

TEST_F(Session, CancelDuringAWait) {
    // The daemon takes the command and stays silent, so the waiter can leave only by being
    // cancelled.
    auto h = hub({Step{{ENUM}, {}, Fault::no_answer}});
    mc_sess_hndl_t s = start_local();
    std::atomic<bool> sent{false};
    pthread_t t;
    struct Arg {
        mc_sess_hndl_t s;
        std::atomic<bool> *sent;
    } arg{s, &sent};
    // A raw pthread, since the test needs pthread_cancel and the thread's return value.
    ASSERT_EQ(pthread_create(
                  &t, nullptr,
                  [](void *p) -> void * {
                      auto *a = static_cast<Arg *>(p);
                      mc_enumerate_rsp_t *r = nullptr;
                      pv_uint32_t n = 0;
                      a->sent->store(true);
                      mc_enumerate_resources_bp_1(a->s, &r, &n, nullptr, nullptr);
                      return nullptr;
                  },
                  &arg),
              0);
    // Wait (bounded) until the daemon has the command, then cancel the waiter.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Two exchanges of the start plus the enumerate make 3. Cancelling earlier could hit the
    // thread before it waits for its answer.
    while (h->received().size() < 3 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(h->received().size(), 3u) << "the daemon never got the enumerate command";
    pthread_cancel(t);
    void *ret = nullptr;
    pthread_join(t, &ret);
    EXPECT_EQ(ret, PTHREAD_CANCELED);
    // The session is still usable and its abandoned group goes at the end.
    imc_session *ses = nullptr;
    ASSERT_EQ(imc_access_sess_by_hndl(s, &ses), 0);
    // The cancelled thread must have taken itself off the count of waiting threads on its way out.
    EXPECT_EQ(ses->ses_waiting_thread_cnt, 0u);
    // The group was sent and is still unanswered, so it stays active with nobody waiting for it.
    EXPECT_EQ(ses->ses_cmdgrp_active_cnt, 1u);
    pthread_mutex_unlock(&ses->ses_mutex);
    EXPECT_EQ(mc_end_session_1(s), 0);
    // 5 and not 4: the abandoned group did not keep the session after its end, as an open one
    // would.
    EXPECT_EQ(mc_end_session_1(s), 5);
    finish(*h);
}

// A callback that cancels its own thread, once.
struct Cancelling {
    std::mutex mu;
    std::vector<std::string> seen;  // class names, in delivery order
    std::atomic<bool> cancelled{false};
};

void cancel_once_cb(mc_sess_hndl_t, mc_enumerate_rsp_t *r, void *token) {
    auto *c = static_cast<Cancelling *>(token);
    {
        std::lock_guard<std::mutex> l(c->mu);
        c->seen.push_back(r->mc_class_name ? r->mc_class_name : "?");
    }
    // Freed before the cancellation, because nothing after pthread_testcancel runs in that thread.
    // The lock has been released by then for the same reason.
    mc_free_response_1(r);
    // The exchange lets only the first callback through, so the later ones return normally on
    // whichever thread runs them.
    if (!c->cancelled.exchange(true)) {
        pthread_cancel(pthread_self());
        // Acts on the request at once, which puts the cancellation inside the callback and not at
        // some later point in the library.
        pthread_testcancel();
    }
}

struct Done {
    std::atomic<int> calls{0};
    std::atomic<int> errnum{-1};
};

void on_done(mc_sess_hndl_t, int errnum, void *token) {
    auto *d = static_cast<Done *>(token);
    // Set before calls, so a thread that sees the call counted also sees its result.
    d->errnum = errnum;
    d->calls++;
}

// Runs fn on a thread of its own and joins it; whether it was cancelled.
bool cancelled_on_own_thread(const std::function<void()> &fn) {
    pthread_t t;
    auto body = [](void *p) -> void * {
        (*static_cast<const std::function<void()> *>(p))();
        return nullptr;
    };
    // fn is passed by address, which works because this function joins the thread before it
    // returns. If no thread can be made, the result reads as not cancelled.
    if (pthread_create(&t, nullptr, body, const_cast<std::function<void()> *>(&fn)) != 0)
        return false;
    void *ret = nullptr;
    pthread_join(t, &ret);
    return ret == PTHREAD_CANCELED;
}

// Two responses for one resource and one for another; the first callback
// cancels its thread.
std::vector<Answer> three_answers() {
    std::vector<Answer> v;
    // The first two responses share resource 1, so s1 can be delivered only if the cancelled
    // callback for s0 has given the resource back.
    const uint8_t res[3] = {1, 1, 2};
    for (int i = 0; i < 3; i++) {
        Answer a;
        a.flags = i == 2 ? HUBCP_RSP_FLAG_LAST : 0;
        a.body = fakehub::enumerate_body(handle_bytes(res[i]), "s" + std::to_string(i),
                                         {handle_bytes(res[i])});
        v.push_back(a);
    }
    return v;
}

// A thread cancelled inside a serialised callback leaves the session as if
// the callback had returned: the resource's later responses are delivered,
// the group completes, and the session goes on and ends.
TEST_F(Session, AThreadCancelledInACallbackLeavesTheSessionWhole) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer aborts with a false report in its sigaltstack interceptor "
                    "when a thread is cancelled inside a callback; the thread checker runs this";
#endif
    {
        SCOPED_TRACE("a thread in mc_dispatch_1");
        auto h = hub({Step{{ENUM}, three_answers()}});
        mc_sess_hndl_t s = start_local();
        mc_cmdgrp_hndl_t g = MC_NO_HANDLE;
        ASSERT_EQ(mc_start_cmd_grp_1(s, 0, &g), 0);
        Cancelling c;
        ASSERT_EQ(mc_enumerate_resources_ac_1(g, cancel_once_cb, &c, nullptr, nullptr), 0);
        Done done;
        ASSERT_EQ(mc_send_cmd_grp_1(g, on_done, &done), 0);
        // This thread is cancelled in its first callback, for s0, and leaves the other responses
        // undelivered.
        EXPECT_TRUE(cancelled_on_own_thread([s] { mc_dispatch_1(s, MC_DISPATCH_OPTS_ASSIGN); }));
        std::atomic<int> ended{-1};
        // A second dispatcher takes over. It has to deliver s1 and s2 and then the completion.
        std::thread other([&] { ended = mc_dispatch_1(s, MC_DISPATCH_OPTS_ASSIGN); });
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (done.calls == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(done.calls.load(), 1) << "the group never completed";
        EXPECT_EQ(done.errnum.load(), 0);
        // Ending the session is what brings the second dispatcher back, so it must come before the
        // join.
        EXPECT_EQ(mc_end_session_1(s), 0);
        other.join();
        EXPECT_EQ(ended.load(), 4);
        std::lock_guard<std::mutex> l(c.mu);
        // s0 appears once: the response whose callback was cancelled is not delivered again.
        EXPECT_EQ(c.seen, (std::vector<std::string>{"s0", "s1", "s2"}));
        finish(*h);
    }
    {
        SCOPED_TRACE("a waiting _bc sender");
        // The second exchange checks that the session can still carry a command after the
        // cancellation.
        auto h = hub({Step{{ENUM}, three_answers()}, Step{{ENUM}, {enum_answer(0, 7)}}});
        mc_sess_hndl_t s = start_local();
        Cancelling c;
        // Here the cancelled thread is the sender itself, so nobody is left who waits for the rest
        // of its group.
        EXPECT_TRUE(cancelled_on_own_thread(
            [s, &c] { mc_enumerate_resources_bc_1(s, cancel_once_cb, &c, nullptr, nullptr); }));
        mc_enumerate_rsp_t *rsps = nullptr;
        pv_uint32_t n = 0;
        EXPECT_EQ(mc_enumerate_resources_bp_1(s, &rsps, &n, nullptr, nullptr), 0)
            << thread_error().text;
        EXPECT_EQ(n, 1u);
        if (rsps) mc_free_response_1(rsps);
        EXPECT_EQ(mc_end_session_1(s), 0);
        // The first end removed the session at once, so the cancelled sender left nothing that
        // holds it.
        EXPECT_EQ(mc_end_session_1(s), 5);
        finish(*h);
    }
}

TEST_F(Session, CancelDuringConnect) {
    static std::atomic<bool> in_connect;
    // Reset here because a static keeps its value when the test is repeated in one process.
    in_connect = false;
    // Stands in for a connect that hangs, so the cancellation finds the thread inside it. No
    // daemon is needed.
    imc_sys_connect = [](int, const sockaddr *, socklen_t) -> int {
        in_connect = true;
        for (;;) pause();  // a cancellation point
    };
    auto fds = dir_entries("/proc/self/fd");
    pthread_t t;
    ASSERT_EQ(pthread_create(
                  &t, nullptr,
                  [](void *) -> void * {
                      mc_sess_hndl_t s = MC_NO_HANDLE;
                      mc_start_session_1(nullptr, 0, 0, &s);
                      return nullptr;
                  },
                  nullptr),
              0);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The thread must be inside the connect before it is cancelled, or the test would not cover
    // the socket that is open at that point.
    while (!in_connect && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(in_connect) << "the start never reached its connect";
    pthread_cancel(t);
    void *ret = nullptr;
    pthread_join(t, &ret);
    EXPECT_EQ(ret, PTHREAD_CANCELED);
    // The socket made for the attempt has to be closed on the way out of the cancelled thread.
    EXPECT_EQ(dir_entries("/proc/self/fd"), fds);
}

}  // namespace
