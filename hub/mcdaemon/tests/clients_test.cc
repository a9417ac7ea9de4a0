// The clients room in process: the listener, the sessions and the security
// thread with the security library's scripted test mechanism, driven
// through the loop by a client that speaks the wire format
// (testing/hubclient).
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <pv/testing/hubclient.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "as_uid.h"
#include "clients/clients.h"
#include "clients/identity.h"
#include "loop/sched.h"
#include "support.h"

namespace {

using hubclient::Bytes;
using hubclient::Connection;
using hubclient::SessionAnswer;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr uint32_t kAlpha = 0x10001;
const std::string kModule = "/var/pv/mods/test.mpm";
const std::string kConfig = "/var/pv/mods/pvsec.cfg";
const std::string kBetaModule = "/var/pv/mods/beta.mpm";  // a second mechanism
constexpr uint32_t kBeta = 0x20002;

// The test mechanism's controls, reached in the object that the security
// library loads.
struct Mechanism {
    void (*reset)();
    void (*push)(const char *, uint32_t, uint32_t, const void *, int32_t, int32_t);
    int (*log)(char *, int);
    int (*live)();
    void push_out(const char *routine, uint32_t major, const std::string &out) {
        push(routine, major, 0, out.data(), static_cast<int32_t>(out.size()), 0);
    }
    std::string text() {
        char b[8192];
        log(b, sizeof b);
        return b;
    }
};

Mechanism &mechanism() {
    static Mechanism m = [] {
        fs::create_directories("/var/pv/mods");
        fs::copy_file(HUBD_TEST_MPM, kModule, fs::copy_options::overwrite_existing);
        fs::permissions(kModule, fs::perms(0755));
        // Named through the environment, not at the configuration paths: a
        // daemon started later in this sandbox reads the installed one.
        fs::copy_file(HUBD_TEST_MPM, kBetaModule, fs::copy_options::overwrite_existing);
        fs::permissions(kBetaModule, fs::perms(0755));
        std::ofstream(kConfig) << "10 alpha 0x10001 " << kModule << " \n"
                               << "20 beta 0x20002 " << kBetaModule << " \n";
        setenv("PV_SEC_CONFIG", kConfig.c_str(), 1);
        void *h = dlopen(kModule.c_str(), RTLD_NOW);
        if (h == nullptr) throw std::runtime_error(dlerror());
        Mechanism r{};
        r.reset = reinterpret_cast<void (*)()>(dlsym(h, "tmpm_reset"));
        r.push = reinterpret_cast<decltype(r.push)>(dlsym(h, "tmpm_push"));
        r.log = reinterpret_cast<int (*)(char *, int)>(dlsym(h, "tmpm_log"));
        r.live = reinterpret_cast<int (*)()>(dlsym(h, "tmpm_live"));
        return r;
    }();
    return m;
}

// A version 2 context buffer as a client sends it.
Bytes context_buffer(uint32_t code, uint8_t seq, uint8_t flags, const std::string &token) {
    Bytes b{0x82,
            2,
            static_cast<uint8_t>(code >> 24),
            static_cast<uint8_t>(code >> 16),
            static_cast<uint8_t>(code >> 8),
            static_cast<uint8_t>(code),
            seq,
            flags};
    b.insert(b.end(), token.begin(), token.end());
    return b;
}

// A virtual interval timer: an expiry does what SIGALRM and the loop would.
struct VirtualTimer {
    static inline double now = 0, deadline = -1;
    static int stop(itimerval *left) {
        *left = {};
        if (deadline >= 0) {
            double rest = deadline - now;
            left->it_value.tv_sec = static_cast<time_t>(rest);
            left->it_value.tv_usec =
                static_cast<suseconds_t>((rest - static_cast<time_t>(rest)) * 1e6);
        }
        deadline = -1;
        return 0;
    }
    static int arm(const itimerval *v) {
        double t = static_cast<double>(v->it_value.tv_sec) + v->it_value.tv_usec / 1e6;
        deadline = t > 0 ? now + t : -1;
        return 0;
    }
    static void advance(double seconds) {
        double end = now + seconds;
        while (deadline >= 0 && deadline <= end + 1e-9) {
            now = deadline;
            deadline = -1;
            sched_process_work_queue();
        }
        now = end;
    }
};
const sched_timer kVirtual = {VirtualTimer::stop, VirtualTimer::arm};

std::vector<lccb *> open_blocks() {
    std::vector<lccb *> all;
    if (idxctrl_log_conn_cb == nullptr) return all;
    for (pv_uint32_t i = 0; i <= idxctrl_log_conn_cb->highest; ++i)
        if (auto *c = static_cast<lccb *>(idxctrl_log_conn_cb->slot[i])) all.push_back(c);
    return all;
}

using hubd_test::as_uid;
using hubd_test::connect_from;
using hubd_test::kNobody;

// The memory an answer's block holds, counted here from its parts.
pv_uint64_t held_by(const xcb *x) {
    pv_uint64_t n = sizeof(xcb) + x->allocated * sizeof(xcb_entry);
    for (int i = 0; i < x->allocated; ++i) n += x->entry[i].capacity;
    return n;
}

// A registration in force, as the events room links it to its session.
struct FakeRegistration {
    lccb *c;
    ctb_list node{};
    explicit FakeRegistration(lccb *s) : c(s) {
        c->reg_groups.next = c->reg_groups.prev = reinterpret_cast<ctb *>(&node);
        node.next = node.prev = reinterpret_cast<ctb *>(&c->reg_groups);
        c->reg_groups.count = 1;
    }
    void drop() {
        if (c == nullptr) return;
        c->reg_groups.next = c->reg_groups.prev = reinterpret_cast<ctb *>(&c->reg_groups);
        c->reg_groups.count = 0;
        c = nullptr;
    }
};

std::string defect_text(int value) {
    return "2610-204 The client connection is closed due to incorrect message (" +
           std::to_string(value) + ").";
}

class Clients : public testing::Test {
  protected:
    void SetUp() override {
        sched_set_timer(&kVirtual);
        VirtualTimer::now = 0;
        VirtualTimer::deadline = -1;
        while (work_queue != nullptr) {  // left by earlier tests
            wwq_elem *e = work_queue;
            work_queue = e->next;
            free_wwq(e);
        }
        hubd_flags = 0;
        init_call_tables();
        clients_start();
        mechanism();  // the configuration and the module, before the first start
        if (!dsec_thread_running()) {
            int answered = counter(DC_DEQ_SEC_RESPONSE);
            dsec_enable_security();
            EXPECT_TRUE(pump_until([&] { return counter(DC_DEQ_SEC_RESPONSE) > answered; }))
                << "security was not enabled";
            unsetenv("PV_SEC_CONFIG");  // the library has taken the name
        } else {
            set_read_select(dsec_wakeup_fd(), dsec_get_response, 0);
        }
        fs::create_directories(std::string("/var/pv/") + cluster_id + "/soc/mc");
        mechanism().reset();  // the service's own objects stay uncounted
        cci_make_Unix_server();
        path_ = std::string("/var/pv/") + cluster_id + "/soc/mc/clsrv";
    }
    void TearDown() override {
        for (lccb *c : open_blocks()) close_client_conn(c);
        hubd_flags |= HUBD_SKIP_WAIT;
        ctrl_loop_once();  // frees what waited on the response queue
        free_read_select(daemon_unix_socket);
        close(daemon_unix_socket);
        stream_set_syscalls(nullptr);
        cci_set_command_group_handler(nullptr);
        cci_set_owner_lookup(nullptr);  // also after a test that stopped early
        cci_set_clock(nullptr);
        // Contexts ended on the security thread are back with the module.
        EXPECT_TRUE(pump_until([] {
            return dsec_requests_done() == static_cast<pv_uint32_t>(counter(DC_ENQ_SEC_REQUEST)) &&
                   mechanism().live() == 0;
        })) << "the mechanism still holds "
            << mechanism().live() << " objects";
        sched_set_timer(nullptr);
        ctrl_loop_hooks = {};
    }

    // Runs the loop whenever one of its descriptors is ready, until done
    // holds; false when it did not within timeout_ms.
    bool pump_until(const std::function<bool()> &done, int timeout_ms = 10000) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!done()) {
            if (Clock::now() >= deadline) return false;
            std::vector<pollfd> fds;
            for (int fd = 0; fd <= highest_fd; ++fd) {
                short ev = 0;
                if (FD_ISSET(fd, &read_select_mask)) ev |= POLLIN;
                if (FD_ISSET(fd, &write_select_mask)) ev |= POLLOUT;
                if (ev != 0) fds.push_back({fd, ev, 0});
            }
            if (poll(fds.data(), fds.size(), 20) > 0) ctrl_loop_once();
        }
        return true;
    }

    // The block accepted last.
    static lccb *newest_block() {
        lccb *newest = nullptr;
        for (lccb *c : open_blocks())
            if (newest == nullptr || c->sequence > newest->sequence) newest = c;
        return newest;
    }

    // A connection the daemon has accepted.
    lccb *connect(Connection *client) {
        int before = counter(DC_LCCB_CREATED);
        EXPECT_EQ(client->connect_local(path_), "");
        EXPECT_TRUE(pump_until([&] { return counter(DC_LCCB_CREATED) > before; }))
            << "the daemon did not accept";
        lccb *newest = nullptr;
        for (lccb *c : open_blocks())
            if (newest == nullptr || c->sequence > newest->sequence) newest = c;
        return newest;
    }

    // Sends msg and returns the one answer of the reply.
    SessionAnswer ask(Connection &client, const Bytes &msg, Bytes *raw = nullptr) {
        EXPECT_EQ(client.send(msg), "");
        Bytes reply;
        EXPECT_TRUE(pump_until([&] { return client.try_read(&reply) || client.closed(); }))
            << "no answer";
        if (raw != nullptr) *raw = reply;
        hubclient::Reply r;
        SessionAnswer a;
        EXPECT_EQ(hubclient::parse(reply, &r), "");
        EXPECT_EQ(r.responses.size(), 1u);
        if (r.responses.size() == 1) {
            EXPECT_EQ(hubclient::session_answer(r.responses[0], &a), "");
        }
        return a;
    }

    // The daemon closes the connection; what it logged meanwhile.
    std::string expect_closed(Connection &client) {
        drained_.clear();
        testing::internal::CaptureStderr();
        bool closed = pump_until([&] {
            Bytes m;
            while (client.try_read(&m)) drained_.push_back(m);
            return client.closed();
        });
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(closed) << "the connection stayed open";
        return err;
    }

    // A new connection sends bytes: 2610-204 with value is logged, nothing
    // answered, the connection closed and its block gone.
    void expect_refused(const Bytes &bytes, int value) {
        Connection client;
        connect(&client);
        ASSERT_EQ(client.send(bytes), "");
        std::string err = expect_closed(client);
        EXPECT_NE(err.find(defect_text(value)), std::string::npos) << err;
        EXPECT_TRUE(drained_.empty());
        EXPECT_TRUE(pump_until([] { return open_blocks().empty(); }));
    }

    Bytes start(const hubclient::StartSession &s = {}) {
        return hubclient::message({hubclient::start_session_cmd(s)});
    }
    Bytes auth(uint32_t token, const std::optional<Bytes> &creds) {
        return hubclient::message({hubclient::authenticate_cmd(token, creds)});
    }

    // A session that has started without methods and authenticated
    // unauthenticated.
    lccb *session(Connection *client) {
        lccb *c = connect(client);
        ask(*client, start());
        SessionAnswer a = ask(*client, auth(2, context_buffer(0, 1, 0, "")));
        EXPECT_EQ(a.error, 0u);
        return c;
    }

    // An UNAUTHENT session over TCP.
    lccb *unauthent_session(Connection *client, uint16_t port) {
        int before = counter(DC_LCCB_CREATED);
        EXPECT_EQ(client->connect_tcp(port), "");
        EXPECT_TRUE(pump_until([&] { return counter(DC_LCCB_CREATED) > before; }));
        lccb *c = newest_block();
        ask(*client, start());
        EXPECT_EQ(ask(*client, auth(2, context_buffer(0, 1, 0, ""))).error, 0u);
        return c;
    }

    // An event queued for a session and written to its client: whether the
    // client got it.
    bool event_to(lccb *c, Connection &client, pv_uint32_t token) {
        auto *r = static_cast<hubcp_rsp_hdr_t *>(mcprsp_d_common({c, {0, 0}}, HUBCP_CMD_EVENT,
                                                                 token, 1, sizeof(hubcp_rsp_hdr_t),
                                                                 0, nullptr, nullptr, 0, 0));
        r->hubcp_rsp_flags = HUBCP_RSP_FLAG_LAST;
        hubd_flags |= HUBD_SKIP_WAIT;
        ctrl_loop_once();  // completes and writes it
        Bytes raw;
        EXPECT_TRUE(pump_until([&] { return client.try_read(&raw); })) << "no event came";
        hubclient::Reply reply;
        EXPECT_EQ(hubclient::parse(raw, &reply), "");
        if (reply.responses.size() != 1) return false;
        hubcp_rsp_hdr_t got;
        std::memcpy(&got, reply.responses[0].data(), sizeof got);
        return got.hubcp_rsp_word == HUBCP_CMD_EVENT && got.hubcp_cmd_id == token;
    }

    hubd_test::Recorder recorder_;
    std::string path_;
    std::vector<Bytes> drained_;
};

TEST_F(Clients, HeaderDefectsAreLoggedWithTheirMaskAndClose) {
    auto with = [](Bytes b, size_t at, std::vector<uint8_t> v) {
        for (size_t i = 0; i < v.size(); ++i) b[at + i] = v[i];
        return b;
    };
    Bytes good = start();
    struct Case {
        const char *name;
        Bytes bytes;
        int mask;
    } cases[] = {
        {"version", with(good, 4, {0x11}), 1},
        {"magic", with(good, 8, {0, 0, 0, 0}), 2},
        {"kind", with(good, 12, {0x53, 0x52}), 4},
        {"no commands", with(good, 24, {0, 0, 0, 0}), 8},
        {"magic and no commands", with(with(good, 8, {1}), 24, {0, 0, 0, 0}), 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused(c.bytes, c.mask);
    }
}

TEST_F(Clients, OffsetsAndLengthsOutsideTheirCommandClose) {
    Bytes good = start();
    const size_t cmd = 32;  // the one command of a one-command message
    auto set = [&](size_t at, uint32_t v) {
        Bytes b = good;
        hubclient::put32(b, at, v);
        return b;
    };
    Bytes unended = good;
    // The program name runs into the padding without its NUL.
    uint32_t name = hubclient::get32(good, cmd + 68);
    for (size_t i = cmd + name; i < good.size(); ++i) unended[i] = 'x';
    struct Case {
        const char *name;
        Bytes bytes;
    } cases[] = {
        {"offset table beyond the message", set(24, 1000)},
        {"command offset beyond the message", set(28, 4096)},
        {"command offset inside the header", set(28, 8)},
        {"command length not a multiple of 8", set(cmd, hubclient::get32(good, cmd) - 4)},
        {"command length beyond the message", set(cmd, hubclient::get32(good, cmd) + 8)},
        {"start session shorter than its fixed part", set(cmd, 88)},
        {"locale block beyond the command", set(cmd + 36, 4096)},
        {"locale block shorter than its head", set(cmd + 36, 16)},
        {"method list beyond the command", set(cmd + 40, 4096)},
        {"program name without its end", unended},
        {"group shift of 32", set(cmd + 76, 32)},
        {"member shift of 40", set(cmd + 84, 40)},
        {"credentials beyond the command",
         [] {
             Bytes b = hubclient::message({hubclient::authenticate_cmd(2, Bytes{1, 2, 3, 4})});
             hubclient::put32(b, 32 + 36, 64);
             return b;
         }()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused(c.bytes, kBadLayout);
    }
}

TEST_F(Clients, StartSessionWithoutMethodsIsAnsweredAtOnce) {
    Connection client;
    lccb *c = connect(&client);
    hubclient::StartSession s;
    s.token = 0x01020304;
    s.program = "prog-x";
    s.group_shift = 20;
    s.member_mask = 0xFF;
    Bytes raw;
    SessionAnswer a = ask(client, start(s), &raw);
    // 32 bytes of header, one 64-byte answer.
    ASSERT_EQ(raw.size(), 96u);
    EXPECT_EQ(hubclient::get32(raw, 0), 96u);
    EXPECT_EQ(hubclient::get32(raw, 20), 32u);  // header length
    EXPECT_EQ(hubclient::get32(raw, 24), 1u);   // one response
    EXPECT_EQ(hubclient::get32(raw, 28), 32u);  // at 32
    const uint32_t want[16] = {64, 1,          0x01020304, 1,          0xFFFFFFFF, 0xFFFFFFFF,
                               0,  0,          0,          0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                               0,  0xFFFFFFFF, 0xFFFFFFFF, 0};
    for (int w = 0; w < 16; ++w) EXPECT_EQ(hubclient::get32(raw, 32 + 4 * w), want[w]) << w;
    EXPECT_FALSE(a.has_sec);

    EXPECT_EQ(c->flags & (LCCB_RECONCILED | LCCB_LOCAL_SCOPE | LCCB_AUTHENTICATED),
              LCCB_RECONCILED | LCCB_LOCAL_SCOPE);
    EXPECT_STREQ(c->prog_name, "prog-x");
    EXPECT_STREQ(c->msg_locale, "C");
    EXPECT_EQ(c->client_pid, 4242u);
    EXPECT_EQ(c->start_sec, 1700000000);
    EXPECT_EQ(c->grp_shift, 20u);
    EXPECT_EQ(c->mem_mask, 0xFFu);

    // A second start session replaces the first one's copies.
    s.program = "prog-y";
    ask(client, start(s));
    EXPECT_STREQ(c->prog_name, "prog-y");
}

TEST_F(Clients, MethodListsAreReconciledOnTheSecurityThread) {
    struct Case {
        const char *name;
        std::vector<uint32_t> offered;
        uint32_t error;
        Bytes answer;
        std::vector<std::string> args;
    } cases[] = {
        {"one in common", {0x77, kAlpha}, 0, hubclient::mech_list({kAlpha}), {}},
        {"none in common", {0x77}, kSecRoutineFailed, {}, {"sec_reconcile_auth_methods", "8"}},
        {"a list without codes", {}, kSecRoutineFailed, {}, {"sec_reconcile_auth_methods", "8"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Connection client;
        lccb *c = connect(&client);
        hubclient::StartSession s;
        s.mechs = hubclient::mech_list(k.offered);
        int before = counter(DC_SEC_REC_METHODS);
        SessionAnswer a = ask(client, start(s));
        EXPECT_EQ(counter(DC_SEC_REC_METHODS), before + 1);
        EXPECT_EQ(a.error, k.error);
        EXPECT_EQ(a.sec, k.answer);
        EXPECT_EQ(a.args, k.args);
        if (k.error == 0) {
            EXPECT_TRUE(c->flags & LCCB_RECONCILED);
        } else {
            EXPECT_EQ(a.message,
                      "2610-371 The security function %1$s returned the error value "
                      "%2$d.\n");
            expect_closed(client);  // once the answer is written
        }
    }
}

// The session answers (one per message) that have come so far, into out.
void take_answers(Connection &client, std::vector<SessionAnswer> *out) {
    Bytes m;
    while (client.try_read(&m)) {
        hubclient::Reply r;
        SessionAnswer a;
        if (hubclient::parse(m, &r) == "" && r.responses.size() == 1 &&
            hubclient::session_answer(r.responses[0], &a) == "")
            out->push_back(a);
    }
}

// While the security thread is busy, its queue takes a bounded number of
// requests; a start session past it is refused with the limit error at
// once and the session goes on. The waiting ones are answered later.
TEST_F(Clients, TheSecurityQueueIsBounded) {
    Connection client;
    lccb *c = connect(&client);
    pv_uint16_t lcid = c->lcid;
    hubclient::StartSession s;
    s.mechs = hubclient::mech_list({kAlpha});
    dsec_hold_for_tests(true);
    const pv_uint32_t extra = 3;
    for (pv_uint32_t i = 0; i < kSecQueueMax + extra; ++i) {
        s.token = i + 1;
        ASSERT_EQ(client.send(start(s)), "");
        ASSERT_TRUE(pump_until([&] { return c->messages_read == i + 1; })) << i;
    }
    // The session answers that have come, into out, until there are n.
    auto collect = [&](std::vector<SessionAnswer> *out, size_t n) {
        return pump_until([&] {
            take_answers(client, out);
            return out->size() >= n;
        });
    };
    std::vector<SessionAnswer> refused;
    EXPECT_TRUE(collect(&refused, extra));
    EXPECT_EQ(dsec_pending(), kSecQueueMax);
    ASSERT_EQ(refused.size(), extra);
    for (const SessionAnswer &a : refused) {
        EXPECT_EQ(a.error, 0x40013u);
        EXPECT_EQ(a.args.back(), "security queue");
        EXPECT_GT(a.token, kSecQueueMax);
    }
    dsec_hold_for_tests(false);
    std::vector<SessionAnswer> later;
    EXPECT_TRUE(collect(&later, kSecQueueMax));
    for (const SessionAnswer &a : later) EXPECT_EQ(a.error, 0u);
    EXPECT_EQ(lccb_for_lcid(lcid), c);
}

TEST_F(Clients, AuthenticateWithoutATokenFailsAndCloses) {
    Connection client;
    connect(&client);
    ask(client, start());
    SessionAnswer a = ask(client, auth(9, std::nullopt));
    EXPECT_EQ(a.word, HUBCP_CMD_AUTHENTICATE);
    EXPECT_EQ(a.token, 9u);
    EXPECT_EQ(a.error, kSecAuthFailed);
    EXPECT_EQ(a.message, "");
    expect_closed(client);
}

TEST_F(Clients, CommandGroupsNeedAnAuthenticatedSession) {
    Bytes query = hubclient::message({hubclient::plain_cmd(HUBCP_CMD_QDEF_RESOURCE_CLASS, 5)});
    {
        // Before authentication: closed, nothing logged, nothing answered.
        Connection client;
        connect(&client);
        ask(client, start());
        ASSERT_EQ(client.send(query), "");
        EXPECT_EQ(expect_closed(client).find("2610-204"), std::string::npos);
        EXPECT_TRUE(drained_.empty());
    }
    {
        // Afterwards, without the commands room: refused in the open.
        Connection client;
        session(&client);
        ASSERT_EQ(client.send(query), "");
        std::string err = expect_closed(client);
        EXPECT_NE(err.find(defect_text(kNoCommandProcessing)), std::string::npos) << err;
    }
    {
        // With it, the room takes the message.
        static int taken;
        taken = 0;
        cci_set_command_group_handler([](lccb *, void *m) {
            ++taken;
            std::free(m);
        });
        Connection client;
        session(&client);
        ASSERT_EQ(client.send(query), "");
        EXPECT_TRUE(pump_until([] { return taken == 1; }));
        EXPECT_EQ(open_blocks().size(), 1u);
    }
}

TEST_F(Clients, AuthenticationThroughAMechanism) {
    struct Case {
        const char *name;
        std::vector<std::string> server;  // what each exchange answers, the last with 0
    } cases[] = {
        {"one exchange", {"s1"}},
        {"three exchanges", {"s1", "s2", "s3"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        mechanism().reset();
        for (size_t i = 0; i < k.server.size(); ++i)
            mechanism().push_out("mpm_receive_sec_context", i + 1 < k.server.size() ? 1 : 0,
                                 k.server[i]);
        Connection client;
        lccb *c = connect(&client);
        hubclient::StartSession s;
        s.mechs = hubclient::mech_list({kAlpha});
        ask(client, start(s));
        for (size_t i = 0; i < k.server.size(); ++i) {
            bool last = i + 1 == k.server.size();
            auto seq = static_cast<uint8_t>(i + 1);
            SessionAnswer a = ask(client, auth(10 + static_cast<uint32_t>(i),
                                               context_buffer(kAlpha, seq, last ? 0 : 1, "c")));
            EXPECT_EQ(a.error, 0u);
            EXPECT_EQ(a.token, 10 + i);
            EXPECT_EQ(a.sec, context_buffer(kAlpha, seq, last ? 0 : 1, k.server[i]));
            EXPECT_EQ((c->flags & LCCB_AUTHENTICATED) != 0, last);
            EXPECT_EQ(c->sec_context != nullptr, !last) << "the context is kept between exchanges";
        }
        auto *id = static_cast<identity_rec *>(c->identity);
        ASSERT_NE(id, nullptr);
        EXPECT_STREQ(id->text, "client@node");
        EXPECT_EQ(id->kind, 1u);
        EXPECT_EQ(id->host_offset, 7u);
        EXPECT_EQ(id->text_length, 12u);
        EXPECT_EQ(id->size, 32u);
        // Every exchange went to the one context the first one opened.
        std::string log = mechanism().text();
        size_t n = 0;
        for (size_t at = log.find("mpm_receive_sec_context"); at != std::string::npos;
             at = log.find("mpm_receive_sec_context", at + 1))
            ++n;
        EXPECT_EQ(n, k.server.size()) << log;
        // The next case resets the mechanism's count: the context of this
        // one must be ended on the security thread first.
        client.close();
        EXPECT_TRUE(pump_until([] {
            return open_blocks().empty() &&
                   dsec_requests_done() == static_cast<pv_uint32_t>(counter(DC_ENQ_SEC_REQUEST)) &&
                   mechanism().live() == 0;
        })) << "the context was not ended";
    }
}

TEST_F(Clients, FailuresOfTheMechanismEndOnlyThatSession) {
    Connection other;
    session(&other);
    struct Case {
        const char *name;
        const char *routine;  // of the mechanism, which fails
        uint32_t error;
        std::vector<std::string> args;
    } cases[] = {
        // A mechanism's failure to accept counts as not authenticated.
        {"refused", "mpm_receive_sec_context", kSecAuthFailed, {}},
        {"no client name",
         "mpm_get_client_name",
         kSecRoutineFailed,
         {"sec_get_client_identity", "3"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        mechanism().push(k.routine, 13, 0, nullptr, 0, 0);
        Connection client;
        connect(&client);
        hubclient::StartSession s;
        s.mechs = hubclient::mech_list({kAlpha});
        ask(client, start(s));
        SessionAnswer a = ask(client, auth(3, context_buffer(kAlpha, 1, 0, "c")));
        EXPECT_EQ(a.error, k.error);
        EXPECT_EQ(a.args, k.args);
        expect_closed(client);
    }
    {
        // A configured mechanism that the client did not offer.
        Connection client;
        connect(&client);
        hubclient::StartSession s;
        s.mechs = hubclient::mech_list({kAlpha});
        ask(client, start(s));
        SessionAnswer a = ask(client, auth(3, context_buffer(kBeta, 1, 0, "c")));
        EXPECT_EQ(a.error, kSecRoutineFailed);
        EXPECT_EQ(a.args, (std::vector<std::string>{"sec_receive_sec_context", "8"}));
        expect_closed(client);
    }
    EXPECT_EQ(open_blocks().size(), 1u) << "the other session stays";
}

TEST_F(Clients, AContextWithoutAMechanismIsUnauthent) {
    Connection client;
    lccb *c = session(&client);
    auto *id = static_cast<identity_rec *>(c->identity);
    ASSERT_NE(id, nullptr);
    EXPECT_STREQ(id->text, "UNAUTHENT");
    EXPECT_EQ(id->host_offset, 0u);
    EXPECT_EQ(id->size, 32u);
    EXPECT_EQ(c->flags & (LCCB_RECONCILED | LCCB_AUTHENTICATED),
              LCCB_RECONCILED | LCCB_AUTHENTICATED);
}

TEST_F(Clients, OnlyOneAuthenticateAtATime) {
    Connection client;
    lccb *c = connect(&client);
    ask(client, start());
    // As if the first authenticate were still with the security thread.
    c->auth_in_flight = true;
    ASSERT_EQ(client.send(auth(2, context_buffer(0, 1, 0, ""))), "");
    std::string err = expect_closed(client);
    EXPECT_NE(err.find(defect_text(kAuthInFlight)), std::string::npos) << err;
}

TEST_F(Clients, APeerThatLeavesDuringAuthenticateLeavesNothing) {
    int created = counter(DC_LCCB_CREATED), freed = counter(DC_LCCB_FREED);
    for (int round = 0; round < 8; ++round) {
        // An exchange that wants another: its context must be ended for a
        // connection that is gone.
        mechanism().push_out("mpm_receive_sec_context", 1, "more");
        Connection client;
        connect(&client);
        hubclient::StartSession s;
        s.mechs = hubclient::mech_list({kAlpha});
        ask(client, start(s));
        ASSERT_EQ(client.send(auth(2, context_buffer(kAlpha, 1, 1, "c"))), "");
        client.close();
        EXPECT_TRUE(pump_until([] { return open_blocks().empty(); }));
    }
    EXPECT_TRUE(pump_until([] {
        return dsec_requests_done() == static_cast<pv_uint32_t>(counter(DC_ENQ_SEC_REQUEST)) &&
               mechanism().live() == 0;
    }));
    EXPECT_EQ(counter(DC_LCCB_CREATED) - created, 8);
    EXPECT_EQ(counter(DC_LCCB_FREED) - freed, 8);
}

TEST_F(Clients, AnAnswerForAReusedLcidIsDropped) {
    mechanism().push_out("mpm_receive_sec_context", 1, "more");
    Connection first;
    lccb *c = connect(&first);
    pv_uint16_t lcid = c->lcid;
    hubclient::StartSession s;
    s.mechs = hubclient::mech_list({kAlpha});
    ask(first, start(s));
    int missed = counter(DC_MISSED_SEC_RSPS);
    // The request goes out; the connection closes before its answer is read.
    dsec_auth(c, 2, 0, nullptr);
    close_client_conn(c);
    Connection second;
    lccb *d = connect(&second);
    ASSERT_EQ(d->lcid, lcid);
    EXPECT_TRUE(pump_until([&] { return counter(DC_MISSED_SEC_RSPS) == missed + 1; }));
    EXPECT_FALSE(d->flags & (LCCB_AUTHENTICATED | LCCB_ENDING));
    EXPECT_EQ(d->sec_context, nullptr);
}

TEST_F(Clients, DescriptorsAbove231AreRefused) {
    struct Held {
        std::vector<int> fds;
        ~Held() {
            for (int fd : fds) close(fd);
        }
    } held;
    // The test's own end of a connection takes a descriptor too: leave two.
    for (;;) {
        int fd = open("/dev/null", O_RDONLY);
        ASSERT_GE(fd, 0);
        if (fd == kMaxClientFd - 1) {
            close(fd);
            break;
        }
        held.fds.push_back(fd);
        ASSERT_LT(fd, kMaxClientFd - 1);
    }
    Connection last;
    lccb *c = connect(&last);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->socket, kMaxClientFd);
    int rejects = counter(DC_CCI_CONN_REJECTS);
    Connection client;
    ASSERT_EQ(client.connect_local(path_), "");
    std::string err = expect_closed(client);
    EXPECT_NE(err.find("2610-203 The socket connection type C rejected. There are too many open "
                       "descriptors."),
              std::string::npos)
        << err;
    EXPECT_EQ(counter(DC_CCI_CONN_REJECTS), rejects + 1);
    EXPECT_EQ(open_blocks().size(), 1u);
}

// One user's local sessions are bounded; past it a new one is refused with
// the bound in the log. Root's are outside it: many of them, and another
// user's, are still served.
TEST_F(Clients, LocalSessionsOfOneUserAreBoundedAndRootsAreNot) {
    constexpr int kExtra = 5;
    std::vector<Connection> flood(kLocalPerUid + kExtra);
    as_uid(kNobody, [&] {
        for (Connection &f : flood) ASSERT_EQ(f.connect_local(path_), "");
    });
    int rejects = counter(DC_CCI_CONN_REJECTS);
    testing::internal::CaptureStderr();
    auto refused = [&] {
        int n = 0;
        for (Connection &f : flood) {
            Bytes m;
            f.try_read(&m);
            n += f.closed() ? 1 : 0;
        }
        return n;
    };
    bool all = pump_until([&] { return refused() == kExtra; });
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(all) << refused() << " refused";
    EXPECT_EQ(counter(DC_CCI_CONN_REJECTS), rejects + kExtra);
    EXPECT_EQ(cci_local_sessions_of(kNobody), kLocalPerUid);
    EXPECT_NE(err.find("2610-218 Internal error. Error data 32 32 local sessions of one user."),
              std::string::npos)
        << err;
    // The honest cases beside it: root's many sessions and another user's.
    std::vector<Connection> roots(60);
    for (Connection &r : roots) session(&r);
    EXPECT_EQ(cci_local_sessions_of(0), 60);
    Connection other;
    as_uid(1000, [&] { ASSERT_EQ(other.connect_local(path_), ""); });
    lccb *o = nullptr;
    ASSERT_TRUE(pump_until([&] {
        for (lccb *c : open_blocks())
            if (c->peer_uid == 1000) o = c;
        return o != nullptr;
    }));
    EXPECT_EQ(ask(other, start()).error, 0u);
    EXPECT_EQ(session_identity(o), kIdentityLocal | 1000);
}

// The top descriptors are root's: another user's local session is refused
// there, root's is taken.
TEST_F(Clients, TheTopDescriptorsAreKeptForRoot) {
    std::vector<int> filler;
    for (int fd = open("/dev/null", O_RDONLY); fd >= 0; fd = open("/dev/null", O_RDONLY)) {
        filler.push_back(fd);
        if (fd >= kMaxLocalUserFd - 1) break;
    }
    // The test's own end takes one descriptor, the daemon's the next.
    Connection user;
    as_uid(kNobody, [&] { ASSERT_EQ(user.connect_local(path_), ""); });
    testing::internal::CaptureStderr();
    bool closed = pump_until([&] {
        Bytes m;
        user.try_read(&m);
        return user.closed();
    });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(closed) << "another user took a descriptor kept for root";
    EXPECT_NE(err.find("descriptors kept for root"), std::string::npos) << err;
    Connection root;
    lccb *r = connect(&root);
    ASSERT_NE(r, nullptr);
    EXPECT_GT(r->socket, kMaxLocalUserFd);
    EXPECT_TRUE(session_local_root(r));
    for (int fd : filler) close(fd);
}

// writev that takes only the first few bytes once, then says the socket is
// full until released.
int writes_allowed;
ssize_t stalling_writev(int fd, const iovec *iov, int) {
    if (writes_allowed == 0) {
        errno = EAGAIN;
        return -1;
    }
    --writes_allowed;
    iovec first = iov[0];
    first.iov_len = std::min<size_t>(first.iov_len, 10);
    return ::writev(fd, &first, 1);
}
const stream_syscalls kStalling = {::read, stalling_writev};

TEST_F(Clients, AStalledReaderGetsItsAnswersInOrder) {
    Connection client;
    lccb *c = connect(&client);
    writes_allowed = 1;
    stream_set_syscalls(&kStalling);
    for (uint32_t token = 1; token <= 3; ++token) {
        hubclient::StartSession s;
        s.token = token;
        ASSERT_EQ(client.send(start(s)), "");
        ASSERT_TRUE(pump_until([&] {
            return c->wq_head != nullptr && c->wq_tail != nullptr && c->flags & LCCB_DELAYED;
        }));
    }
    EXPECT_TRUE(FD_ISSET(c->socket, &write_select_mask));
    EXPECT_EQ(c->flags & LCCB_ON_RSP_QUEUE, 0u);
    stream_set_syscalls(nullptr);
    std::vector<SessionAnswer> got;
    ASSERT_TRUE(pump_until([&] {
        take_answers(client, &got);
        return got.size() == 3;
    }));
    std::vector<uint32_t> tokens;
    for (const SessionAnswer &a : got) tokens.push_back(a.token);
    EXPECT_EQ(tokens, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_FALSE(c->flags & LCCB_DELAYED);
    EXPECT_FALSE(FD_ISSET(c->socket, &write_select_mask));
}

// Sends start-session messages from a client that never reads its answers
// (the daemon's writes stall) until the daemon no longer takes them: the
// client's writes then stay blocked. The session counts as authenticated,
// so that only the output bound can hold or close it.
void fill_until_held(lccb *c, int client, const Bytes &msg) {
    c->flags |= LCCB_RECONCILED | LCCB_AUTHENTICATED;
    writes_allowed = 0;
    stream_set_syscalls(&kStalling);
    size_t at = 0;
    long blocked = 0;
    for (long i = 0; i < 2000000 && blocked < 50; ++i) {
        ssize_t n = send(client, msg.data() + at, msg.size() - at, MSG_DONTWAIT);
        if (n > 0) {
            at = (at + static_cast<size_t>(n)) % msg.size();
            blocked = 0;
            continue;
        }
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
        ++blocked;
        pollfd p{c->socket, POLLIN, 0};
        if (poll(&p, 1, 20) > 0 || FD_ISSET(c->socket, &write_select_mask)) ctrl_loop_once();
    }
    EXPECT_GE(blocked, 50) << "the daemon kept reading";
}

// A client that sends but never reads: once its answers fill the bound
// its commands are no longer read (its writes block), and after the
// deadline without a byte written it is closed with a line that says why.
TEST_F(Clients, AClientThatDoesNotReadIsHeldThenClosed) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    lccb *c = common_accept(sv[0], 'U');
    ASSERT_NE(c, nullptr);
    pv_uint16_t lcid = c->lcid;
    fill_until_held(c, sv[1], start());
    ASSERT_EQ(lccb_for_lcid(lcid), c);
    EXPECT_NE(c->flags & LCCB_READ_HELD, 0u);
    EXPECT_FALSE(FD_ISSET(sv[0], &read_select_mask));
    EXPECT_GE(cci_queued_bytes(c), kConnQueueMax);
    EXPECT_LT(cci_queued_bytes(c), kConnQueueMax + 4096);
    // The bound is on the memory the answers take (their blocks and
    // buffers), not on their bytes: a start-session answer of 96 bytes in
    // a block with room for many more would let hubd grow fifteen times
    // the bound.
    pv_uint64_t memory = 0, bytes = 0;
    for (const xcb *x = c->wq_head; x != nullptr; x = x->next) {
        memory += held_by(x);
        bytes += x->total_length;
    }
    EXPECT_GE(memory, kConnQueueMax);
    EXPECT_LT(memory, kConnQueueMax + 4096);
    EXPECT_EQ(memory, cci_queued_bytes(c));
    EXPECT_LT(memory, 3 * bytes) << "answers hold far more than their bytes";
    VirtualTimer::advance(kConnQueueFullSeconds - 1);
    EXPECT_EQ(lccb_for_lcid(lcid), c);
    testing::internal::CaptureStderr();
    VirtualTimer::advance(2);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lccb_for_lcid(lcid), nullptr);
    EXPECT_NE(err.find("output queue full, connection closed"), std::string::npos) << err;
    stream_set_syscalls(nullptr);
    close(sv[1]);
    // The daemon serves the next client as before.
    Connection next;
    session(&next);
}

// All connections together hold a bounded amount of answers: past it, a
// connection with answers queued is not read, one without still is, and
// the held one is read again once the total is below.
std::vector<int> stalled_fds;
ssize_t stall_some(int fd, const iovec *iov, int n) {
    if (std::find(stalled_fds.begin(), stalled_fds.end(), fd) != stalled_fds.end()) {
        errno = EAGAIN;
        return -1;
    }
    return ::writev(fd, iov, n);
}
const stream_syscalls kStallSome = {::read, stall_some};

TEST_F(Clients, TheAnswersOfAllClientsAreBoundedTogether) {
    stalled_fds.clear();
    stream_set_syscalls(&kStallSome);
    const pv_uint32_t big = kConnQueueMax - 64 * 1024;  // under each one's own bound
    const Bytes data(big, 0x11);
    std::vector<int> clients;
    std::vector<lccb *> full;
    while (cci_queued_total() < kClientQueueTotalMax) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        lccb *c = common_accept(sv[0], 'U');
        ASSERT_NE(c, nullptr);
        clients.push_back(sv[1]);
        stalled_fds.push_back(sv[0]);
        full.push_back(c);
        cci_queue_session_response(c, HUBCP_CMD_START_SESSION, 1, data.data(), big, 0, nullptr);
        hubd_flags |= HUBD_SKIP_WAIT;
        ctrl_loop_once();  // the write stalls: the answer stays queued
    }
    // One more with a small answer queued asks again; one with none too.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    lccb *held = common_accept(sv[0], 'U');
    held->flags |= LCCB_RECONCILED | LCCB_AUTHENTICATED;  // only the bound may hold it
    clients.push_back(sv[1]);
    stalled_fds.push_back(sv[0]);
    cci_queue_session_response(held, HUBCP_CMD_START_SESSION, 1, nullptr, 0, 0, nullptr);
    hubd_flags |= HUBD_SKIP_WAIT;
    ctrl_loop_once();
    Connection quiet;
    lccb *q = connect(&quiet);
    pv_uint16_t held_lcid = held->lcid;
    ASSERT_EQ(send(sv[1], start().data(), start().size(), 0), static_cast<ssize_t>(start().size()));
    ASSERT_TRUE(pump_until([&] { return (held->flags & LCCB_READ_HELD) != 0; }))
        << "a connection with answers queued was read past the total";
    SessionAnswer a = ask(quiet, start());
    EXPECT_EQ(a.error, 0u) << "a connection without answers queued is served";
    EXPECT_EQ(q->flags & LCCB_READ_HELD, 0u);
    // The others go away: the held one is read again at its next check.
    for (lccb *c : full) close_client_conn(c);
    stalled_fds.clear();  // the held one's client reads from here on
    EXPECT_LT(cci_queued_total(), kClientQueueTotalMax);
    VirtualTimer::advance(kConnQueueFullSeconds + 1);
    ASSERT_EQ(lccb_for_lcid(held_lcid), held);
    EXPECT_EQ(held->flags & LCCB_READ_HELD, 0u);
    EXPECT_TRUE(pump_until([&] { return held->messages_read == 1; }));
    stream_set_syscalls(nullptr);
    for (int fd : clients) close(fd);
}

// A held client that takes a few bytes a period keeps its memory for ever
// unless the drain is measured: less than kConnDrainMin a period closes it.
TEST_F(Clients, AHeldClientThatDrainsAFewBytesAPeriodIsClosed) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    lccb *c = common_accept(sv[0], 'U');
    pv_uint16_t lcid = c->lcid;
    fill_until_held(c, sv[1], start());
    ASSERT_NE(c->flags & LCCB_READ_HELD, 0u);
    pv_uint64_t sent = c->sent_bytes;
    writes_allowed = 1;  // ten bytes
    ASSERT_TRUE(pump_until([&] { return c->sent_bytes > sent; })) << "nothing written";
    VirtualTimer::advance(kConnQueueFullSeconds + 1);
    EXPECT_EQ(lccb_for_lcid(lcid), nullptr) << "a client draining 10 bytes a period stayed";
    stream_set_syscalls(nullptr);
    close(sv[1]);
}

// The connections of one user together hold at most a share of the total:
// past it that user's connections with answers queued are held, another
// user's and root's are read, and everyone else keeps the rest.
TEST_F(Clients, OneUsersAnswersAreBoundedToAShareOfTheTotal) {
    stalled_fds.clear();
    stream_set_syscalls(&kStallSome);
    const pv_uint32_t big = kConnQueueMax - 64 * 1024;
    const Bytes data(big, 0x22);
    std::vector<int> clients;
    auto connection_of = [&](pv_uint32_t uid) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        lccb *c = common_accept(sv[0], 'U');
        c->peer_uid = uid;
        c->flags |= LCCB_RECONCILED | LCCB_AUTHENTICATED;  // only the bounds may hold it
        clients.push_back(sv[1]);
        stalled_fds.push_back(sv[0]);
        return std::make_pair(c, sv[1]);
    };
    const pv_uint64_t nobody = kIdentityLocal | kNobody;
    int sessions = 0;
    while (cci_queued_of(nobody) < kIdentityQueueMax) {
        lccb *c = connection_of(kNobody).first;
        cci_queue_session_response(c, HUBCP_CMD_START_SESSION, 1, data.data(), big, 0, nullptr);
        hubd_flags |= HUBD_SKIP_WAIT;
        ctrl_loop_once();
        ASSERT_LT(++sessions, 64);
    }
    EXPECT_LT(cci_queued_total(), kClientQueueTotalMax);
    // Each asks with one answer queued: nobody's is held, the others read.
    struct Case {
        pv_uint32_t uid;
        bool held;
    };
    for (const Case &k : {Case{kNobody, true}, Case{1000, false}, Case{0, false}}) {
        auto [c, fd] = connection_of(k.uid);
        cci_queue_session_response(c, HUBCP_CMD_START_SESSION, 1, nullptr, 0, 0, nullptr);
        hubd_flags |= HUBD_SKIP_WAIT;
        ctrl_loop_once();
        ASSERT_EQ(send(fd, start().data(), start().size(), 0),
                  static_cast<ssize_t>(start().size()));
        if (k.held) {
            EXPECT_TRUE(pump_until([&] { return (c->flags & LCCB_READ_HELD) != 0; }))
                << "a connection of the user past its share was read";
            EXPECT_EQ(c->messages_read, 0u);
        } else {
            EXPECT_TRUE(pump_until([&] { return c->messages_read == 1; })) << "uid " << k.uid;
            EXPECT_EQ(c->flags & LCCB_READ_HELD, 0u);
        }
    }
    stream_set_syscalls(nullptr);
    stalled_fds.clear();
    for (int fd : clients) close(fd);
}

// A message is completed once: its first buffer holds the responses it
// announces, with room for more only when more are announced.
TEST_F(Clients, AMessageIsSizedForTheResponsesItAnnounces) {
    Connection client;
    lccb *c = connect(&client);
    struct Case {
        pv_uint32_t announced;
        pv_uint32_t fit;
    };
    for (const Case &k : {Case{1, 1}, Case{100, 100}}) {
        pv_uint32_t fit = 0;
        void *at = mcp_get_next_rsp_bufs(c, 64, k.announced, &fit);
        ASSERT_NE(at, nullptr);
        std::memset(at, 0, 64 * pv_uint64_t{fit});
        EXPECT_EQ(fit, k.fit);
        const xcb *x = c->rsp_build;
        pv_uint64_t room = 0;
        for (int i = 1; i < x->used; ++i) room += x->entry[i].capacity;
        EXPECT_EQ(room, 64u * k.announced) << k.announced << " announced";
        EXPECT_LE(x->entry[0].capacity, HUBCP_HDR_LEN(k.announced));
        free_xcb(c->rsp_build);
        c->rsp_build = nullptr;
    }
}

// A client that reads, however slowly, is read again once its queue is
// down to half, and is not closed for it.
TEST_F(Clients, AHeldClientIsReadAgainOnceItsQueueDrains) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    lccb *c = common_accept(sv[0], 'U');
    pv_uint16_t lcid = c->lcid;
    fill_until_held(c, sv[1], start());
    ASSERT_NE(c->flags & LCCB_READ_HELD, 0u);
    stream_set_syscalls(nullptr);
    std::thread reader([fd = sv[1]] {
        char buf[65536];
        while (recv(fd, buf, sizeof buf, 0) > 0) {
        }
    });
    EXPECT_TRUE(pump_until([&] { return !(c->flags & LCCB_READ_HELD); }));
    VirtualTimer::advance(kConnQueueFullSeconds + 1);
    EXPECT_EQ(lccb_for_lcid(lcid), c);
    EXPECT_TRUE(FD_ISSET(sv[0], &read_select_mask));
    shutdown(sv[1], SHUT_RDWR);
    reader.join();
    close(sv[1]);
}

// Answers the daemon queues of itself (a monitor's events) fill the bound
// of a connection that sends nothing as well: one that does not read them
// is closed at the deadline, one that reads them stays.
TEST_F(Clients, AMonitorThatSendsNothingIsHeldByItsEventsToo) {
    const Bytes event(16 * 1024, 0x22);
    for (bool reads : {false, true}) {
        SCOPED_TRACE(reads ? "a reader" : "no reader");
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        lccb *c = common_accept(sv[0], 'U');
        c->flags |= LCCB_RECONCILED | LCCB_AUTHENTICATED;
        pv_uint16_t lcid = c->lcid;
        writes_allowed = 0;
        stream_set_syscalls(&kStalling);
        while (cci_queued_bytes(c) < kConnQueueMax) {
            cci_queue_session_response(c, HUBCP_CMD_START_SESSION, 1, event.data(),
                                       static_cast<pv_uint32_t>(event.size()), 0, nullptr);
            hubd_flags |= HUBD_SKIP_WAIT;
            ctrl_loop_once();
        }
        EXPECT_NE(c->flags & LCCB_READ_HELD, 0u) << "past its bound and not held";
        std::thread reader;
        if (reads) {
            stream_set_syscalls(nullptr);
            reader = std::thread([fd = sv[1]] {
                char buf[65536];
                while (recv(fd, buf, sizeof buf, 0) > 0) {
                }
            });
            EXPECT_TRUE(pump_until([&] { return c->wq_head == nullptr; }));
        }
        VirtualTimer::advance(kConnQueueFullSeconds + 1);
        EXPECT_EQ(lccb_for_lcid(lcid) == c, reads);
        stream_set_syscalls(nullptr);
        if (lccb_for_lcid(lcid) == c) close_client_conn(c);
        shutdown(sv[1], SHUT_RDWR);
        if (reader.joinable()) reader.join();
        close(sv[1]);
    }
}

TEST_F(Clients, AConnectionClosedWhileQueuedIsFreedByTheLoop) {
    Connection client;
    lccb *c = connect(&client);
    int freed = counter(DC_LCCB_FREED);
    cci_queue_session_response(c, HUBCP_CMD_START_SESSION, 1, nullptr, 0, 0, nullptr);
    ASSERT_TRUE(c->flags & LCCB_ON_RSP_QUEUE);
    close_client_conn(c);
    EXPECT_EQ(counter(DC_LCCB_FREED), freed) << "freed while on the response queue";
    EXPECT_TRUE(open_blocks().empty());
    hubd_flags |= HUBD_SKIP_WAIT;
    ctrl_loop_once();
    EXPECT_EQ(counter(DC_LCCB_FREED), freed + 1);
    EXPECT_TRUE(client.wait_closed(5000));
    EXPECT_TRUE(client.drained().empty()) << "a closed connection was written";
}

TEST_F(Clients, UnauthenticatedConnectionsTimeOut) {
    Connection idle, done;
    connect(&idle);
    session(&done);
    VirtualTimer::advance(kUnauthIdleSeconds - 1);
    EXPECT_EQ(open_blocks().size(), 2u);
    VirtualTimer::advance(1.5);
    EXPECT_EQ(open_blocks().size(), 1u);
    EXPECT_TRUE(idle.wait_closed(5000));
    EXPECT_TRUE(static_cast<lccb *>(open_blocks()[0])->flags & LCCB_AUTHENTICATED);
}

TEST_F(Clients, LongStatusLinesOfLocalConnections) {
    Connection client;
    lccb *c = connect(&client);
    ask(client, start());
    static std::string printed;
    printed.clear();
    cci_status_connections(false, [](const char *line) { printed += line; });
    char when[128];
    time_t t = 1700000000;
    tm local{};
    localtime_r(&t, &local);
    strftime(when, sizeof when, "%A %D %T", &local);
    char want[256];
    std::snprintf(want, sizeof want, "  %6d         %3d        %7d    %s\n", c->lcid, c->socket,
                  4242, when);
    EXPECT_EQ(printed, want);
    printed.clear();
    cci_status_connections(true, [](const char *line) { printed += line; });
    EXPECT_EQ(printed, "");
    EXPECT_FALSE(cci_remote_clients());
}

// A listening TCP socket on a port of its own; its port in host order.
int listen_somewhere(uint16_t *port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return -1;
    *port = ntohs(a.sin_port);
    return fd;
}

TEST_F(Clients, ABusyTcpPortIsTriedFourTimesThenGivenUp) {
    uint16_t port = 0;
    int holder = listen_somewhere(&port);
    ASSERT_GE(holder, 0);
    daemon_port_number = htons(port);
    hubd_flags |= HUBD_TCP_WANTED;
    cci_make_Internet_server(0);
    int fd = daemon_server_socket;
    ASSERT_GE(fd, 0) << "the socket stays open between tries";
    VirtualTimer::advance(29.9);  // the first bind and two retries
    EXPECT_EQ(daemon_server_socket, fd);
    EXPECT_TRUE(hubd_test::logged().empty());
    VirtualTimer::advance(0.2);  // the third retry fails for good
    EXPECT_EQ(daemon_server_socket, -1);
    EXPECT_FALSE(hubd_flags & HUBD_TCP_WANTED);
    ASSERT_EQ(hubd_test::logged().size(), 1u);
    EXPECT_EQ(hubd_test::logged()[0].index, HUBD_2610_103_ER);
    EXPECT_EQ(hubd_test::logged()[0].data.substr(4, 4), std::string("bind"));
    close(holder);
}

// The TCP port open on a free port of this host.
uint16_t open_tcp_port() {
    uint16_t port = 0;
    int probe = listen_somewhere(&port);
    EXPECT_GE(probe, 0);
    close(probe);
    daemon_port_number = htons(port);
    hubd_flags |= HUBD_TCP_WANTED;
    cci_make_Internet_server(0);
    EXPECT_GE(daemon_server_socket, 0);
    return port;
}

TEST_F(Clients, TcpConnectionsAreRemoteClients) {
    uint16_t port = open_tcp_port();
    int fd = daemon_server_socket;
    ASSERT_GE(fd, 0);
    cci_make_Internet_server(0);  // already open: nothing changes
    EXPECT_EQ(daemon_server_socket, fd);

    Connection client;
    int before = counter(DC_LCCB_CREATED);
    ASSERT_EQ(client.connect_tcp(port), "");
    ASSERT_TRUE(pump_until([&] { return counter(DC_LCCB_CREATED) > before; }));
    lccb *c = open_blocks().back();
    EXPECT_TRUE(c->flags & LCCB_TCP);
    EXPECT_EQ(c->client_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(remote_client_count, 1);
    EXPECT_TRUE(cci_remote_clients());
    ask(client, start());
    static std::string printed;
    printed.clear();
    cci_status_connections(true, [](const char *line) { printed += line; });
    EXPECT_NE(printed.find("     4242    "), std::string::npos) << printed;
    printed.clear();
    cci_status_connections(false, [](const char *line) { printed += line; });
    EXPECT_EQ(printed, "") << "a remote client among the local ones";

    cci_rm_Internet_server();
    EXPECT_EQ(daemon_server_socket, -1);
    EXPECT_FALSE(hubd_flags & HUBD_TCP_WANTED);
    EXPECT_FALSE(FD_ISSET(fd, &read_select_mask));
    cci_rm_Internet_server();  // closed: only the flag
    client.close();
    ASSERT_TRUE(pump_until([] { return open_blocks().empty(); }));
    EXPECT_EQ(remote_client_count, 0);
}

// Whether the daemon closed a raw connection.
bool closed_by_peer(int fd) {
    char b[256];
    ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Raw descriptors closed at the end of a test, whatever its path.
struct Fds {
    std::vector<int> fds;
    ~Fds() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
};

// A connection from the node counts under the user that owns its client
// socket, whichever 127/8 address it comes from: one user's idle
// connections from many addresses take no more than the bound, and leave
// root's sessions (outside the bound) and another user's to them.
TEST_F(Clients, TcpConnectionsFromTheNodeCountUnderTheUserOwningThem) {
    uint16_t port = open_tcp_port();
    Fds held;
    constexpr int kMore = 4;  // past the bound, from other addresses
    int before = counter(DC_LCCB_CREATED) + counter(DC_CCI_CONN_REJECTS);
    as_uid(kNobody, [&] {
        for (int i = 0; i < kUnauthPerAddress; ++i)
            held.fds.push_back(connect_from(0x7F000005, port));
        for (int i = 0; i < kMore; ++i) held.fds.push_back(connect_from(0x7F000006 + i, port));
    });
    for (int fd : held.fds) ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_TRUE(pump_until([&] {
        return counter(DC_LCCB_CREATED) + counter(DC_CCI_CONN_REJECTS) ==
               before + kUnauthPerAddress + kMore;
    })) << "the daemon did not take every connection";
    EXPECT_EQ(remote_client_count, kUnauthPerAddress);
    for (int i = 0; i < kUnauthPerAddress + kMore; ++i) {
        if (i >= kUnauthPerAddress) {
            EXPECT_TRUE(pump_until([&] { return closed_by_peer(held.fds[i]); })) << i;
        } else {
            EXPECT_FALSE(closed_by_peer(held.fds[i])) << i;
        }
    }
    for (lccb *c : open_blocks()) {
        EXPECT_EQ(c->source, kIdentityLocal | kNobody);
        EXPECT_EQ(session_identity(c), kIdentityLocal | kNobody);
    }
    // Root's sessions from 127.0.0.1, more than the bound, are all granted.
    std::vector<Connection> roots(kUnauthPerAddress + 4);
    for (Connection &r : roots) {
        lccb *c = unauthent_session(&r, port);
        EXPECT_EQ(c->source, kIdentityLocal | 0);
    }
    // And another user's from there too.
    Connection other;
    int made = counter(DC_LCCB_CREATED);
    as_uid(1000, [&] { ASSERT_EQ(other.connect_tcp(port), ""); });
    ASSERT_TRUE(pump_until([&] { return counter(DC_LCCB_CREATED) > made; }));
    lccb *o = newest_block();
    EXPECT_EQ(ask(other, start()).error, 0u);
    EXPECT_EQ(ask(other, auth(2, context_buffer(0, 1, 0, ""))).error, 0u);
    EXPECT_NE(o->flags & LCCB_UNAUTHENT, 0u);
    EXPECT_EQ(o->source, kIdentityLocal | 1000);
    // A remote client counts under its address.
    sockaddr_in remote{}, here{};
    remote.sin_family = here.sin_family = AF_INET;
    remote.sin_addr.s_addr = htonl(0x0A000001);
    here.sin_addr.s_addr = htonl(0x0A000002);
    EXPECT_EQ(cci_source_key(remote, here), kIdentitySource | htonl(0x0A000001));
    // Local sessions are not counted with them.
    Connection local;
    session(&local);
    cci_rm_Internet_server();
}

// A connection from the node whose owner is not found counts in one source
// of its own, bounded as one user's; everyone else's are not touched.
TEST_F(Clients, TcpConnectionsOfNoKnownOwnerAreOneSource) {
    uint16_t port = open_tcp_port();
    cci_set_owner_lookup(
        [](const sockaddr_in &, const sockaddr_in &, pv_uint32_t *) { return false; });
    std::vector<Connection> unknown(kUnauthPerAddress + 1);
    int before = counter(DC_LCCB_CREATED) + counter(DC_CCI_CONN_REJECTS);
    for (Connection &u : unknown) ASSERT_EQ(u.connect_tcp(port), "");
    ASSERT_TRUE(pump_until([&] {
        return counter(DC_LCCB_CREATED) + counter(DC_CCI_CONN_REJECTS) ==
               before + kUnauthPerAddress + 1;
    }));
    EXPECT_EQ(remote_client_count, kUnauthPerAddress);
    for (lccb *c : open_blocks()) EXPECT_EQ(c->source, kIdentityLocal | kUidUnknown);
    cci_set_owner_lookup(nullptr);
    Connection root, user;
    EXPECT_EQ(unauthent_session(&root, port)->source, kIdentityLocal | 0);
    int made = counter(DC_LCCB_CREATED);
    as_uid(kNobody, [&] { ASSERT_EQ(user.connect_tcp(port), ""); });
    ASSERT_TRUE(pump_until([&] { return counter(DC_LCCB_CREATED) > made; }));
    EXPECT_EQ(newest_block()->source, kIdentityLocal | kNobody);
    cci_rm_Internet_server();
}

// The kernel's socket table names the owner of a client socket that a
// process holds open, and nothing for one closed (an orphan or a time-wait
// remnant, which the kernel shows as root's) or for a listener that an
// exact lookup falls back to.
TEST_F(Clients, TheOwnerOfAClientSocketComesFromTheKernel) {
    uint16_t port = 0;
    int listener = listen_somewhere(&port);
    ASSERT_GE(listener, 0);
    struct Case {
        const char *name;
        uid_t uid;
        bool closed;  // the client closes its end before the lookup
        bool found;
        bool v6 = false;  // an IPv6 socket to the v4-mapped address
    } cases[] = {
        {"nobody's", kNobody, false, true},
        {"root's", 0, false, true},
        {"another user's", 1000, false, true},
        {"closed", kNobody, true, false},
        {"nobody's over IPv6", kNobody, false, true, true},
    };
    // A client socket of IPv6 to 127.0.0.1 as ::ffff:127.0.0.1.
    auto connect_v6 = [](uint16_t to_port) {
        int fd = socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(to_port);
        to.sin6_addr.s6_addr[10] = to.sin6_addr.s6_addr[11] = 0xFF;
        to.sin6_addr.s6_addr[12] = 127;
        to.sin6_addr.s6_addr[15] = 1;
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        int client = -1;
        as_uid(k.uid, [&] { client = k.v6 ? connect_v6(port) : connect_from(0x7F000001, port); });
        ASSERT_GE(client, 0);
        sockaddr_in peer{}, own{};
        socklen_t length = sizeof peer;
        int server = accept(listener, reinterpret_cast<sockaddr *>(&peer), &length);
        ASSERT_GE(server, 0);
        length = sizeof own;
        ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr *>(&own), &length), 0);
        if (k.closed) close(client);
        pv_uint32_t uid = 4242;
        EXPECT_EQ(cci_socket_owner(peer, own, &uid), k.found);
        if (k.found) {
            EXPECT_EQ(uid, k.uid);
        }
        if (!k.closed) close(client);
        close(server);
    }
    // Ends that no connection has: the lookup may find the listener on the
    // port, whose owner is not the client's.
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    from.sin_addr.s_addr = to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    from.sin_port = htons(port);
    to.sin_port = htons(1);
    pv_uint32_t uid = 4242;
    EXPECT_FALSE(cci_socket_owner(from, to, &uid));
    close(listener);
}

// When the descriptors for TCP are used up, churn from many addresses of
// the node by one user makes room from that user's own connections or is
// refused: another user's client that is slow to authenticate stays.
TEST_F(Clients, ChurnFromTheNodeNeverEvictsAnotherUsersSlowClient) {
    uint16_t port = open_tcp_port();
    Fds held;
    int made = counter(DC_LCCB_CREATED);
    int slow = -1;
    as_uid(1000, [&] { slow = connect_from(0x7F000001, port); });
    ASSERT_GE(slow, 0);
    held.fds.push_back(slow);
    ASSERT_TRUE(pump_until([&] { return counter(DC_LCCB_CREATED) > made; }));
    const pv_uint16_t slow_lcid = newest_block()->lcid;
    for (int i = 0; i < 3; ++i) {
        made = counter(DC_LCCB_CREATED);
        int fd = -1;
        as_uid(kNobody, [&] { fd = connect_from(0x7F000005 + i, port); });
        ASSERT_GE(fd, 0);
        held.fds.push_back(fd);
        ASSERT_TRUE(pump_until([&] { return counter(DC_LCCB_CREATED) > made; }));
    }
    const pv_uint16_t nobody_newest = newest_block()->lcid;
    Fds filler;
    for (int fd = open("/dev/null", O_RDONLY); fd >= 0; fd = open("/dev/null", O_RDONLY)) {
        filler.fds.push_back(fd);
        if (fd >= kMaxTcpFd) break;
    }
    // Each newcomer of nobody's makes its own source the busiest: refused.
    for (int k = 0; k < 10; ++k) {
        int rejects = counter(DC_CCI_CONN_REJECTS);
        int fd = -1;
        as_uid(kNobody, [&] { fd = connect_from(0x7F000010 + k, port); });
        ASSERT_GE(fd, 0) << k;
        ASSERT_TRUE(pump_until([&] { return counter(DC_CCI_CONN_REJECTS) > rejects; })) << k;
        EXPECT_TRUE(pump_until([&] { return closed_by_peer(fd); })) << k;
        close(fd);
        EXPECT_NE(lccb_for_lcid(slow_lcid), nullptr) << "the slow client was evicted at " << k;
    }
    // Root's newcomer makes room from nobody's newest; the slow client stays.
    Connection root;
    made = counter(DC_LCCB_CREATED);
    ASSERT_EQ(root.connect_tcp(port), "");
    ASSERT_TRUE(pump_until([&] { return counter(DC_LCCB_CREATED) > made; }));
    EXPECT_EQ(lccb_for_lcid(nobody_newest), nullptr);
    EXPECT_NE(lccb_for_lcid(slow_lcid), nullptr);
    EXPECT_FALSE(closed_by_peer(slow));
    EXPECT_LE(newest_block()->socket, kMaxTcpFd);
    cci_rm_Internet_server();
}

// TCP connections never take the descriptors kept for local sessions.
// When none is left below, an unvouched connection of the source that
// holds the most of them makes room, the newest of the tied sources'; a
// client slow to authenticate from elsewhere, and a session with
// registrations in force, stay. A newcomer whose own source holds the most
// is refused.
TEST_F(Clients, TcpRoomComesFromTheBusiestSourceNewestFirst) {
    uint16_t port = open_tcp_port();
    std::vector<int> ends;
    // Unvouched TCP connections from sources elsewhere, made in this order.
    auto remote = [&](pv_uint32_t source) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        lccb *c = common_accept(sv[0], 'I');
        c->flags |= LCCB_TCP;
        c->client_addr = htonl(source);
        c->source = kIdentitySource | htonl(source);
        ++remote_client_count;
        ends.push_back(sv[1]);
        return c;
    };
    lccb *slow = remote(0x0A000001);  // the oldest: it takes a while to authenticate
    pv_uint16_t slow_lcid = slow->lcid;
    std::vector<lccb *> monitors;
    std::vector<std::unique_ptr<FakeRegistration>> regs;
    for (int i = 0; i < 3; ++i) {
        lccb *m = remote(0x0A000004);
        m->flags |= LCCB_RECONCILED | LCCB_AUTHENTICATED | LCCB_UNAUTHENT;
        regs.push_back(std::make_unique<FakeRegistration>(m));
        monitors.push_back(m);
    }
    std::vector<pv_uint16_t> busy;
    for (pv_uint32_t source : {0x0A000002u, 0x0A000003u, 0x0A000002u, 0x0A000003u})
        busy.push_back(remote(source)->lcid);
    std::vector<int> filler;
    for (int fd = open("/dev/null", O_RDONLY); fd >= 0; fd = open("/dev/null", O_RDONLY)) {
        filler.push_back(fd);
        if (fd >= kMaxTcpFd) break;
    }
    Connection fresh;
    int before = counter(DC_LCCB_CREATED);
    ASSERT_EQ(fresh.connect_tcp(port), "");
    ASSERT_TRUE(pump_until([&] { return counter(DC_LCCB_CREATED) > before; }));
    EXPECT_EQ(lccb_for_lcid(busy[3]), nullptr) << "the newest of the busiest sources stayed";
    for (int i = 0; i < 3; ++i) EXPECT_NE(lccb_for_lcid(busy[i]), nullptr) << i;
    EXPECT_EQ(lccb_for_lcid(slow_lcid), slow) << "the slow client was evicted";
    for (lccb *m : monitors) EXPECT_NE(lccb_for_lcid(m->lcid), nullptr);
    lccb *newest = open_blocks().front();
    for (lccb *c : open_blocks())
        if (c->sequence > newest->sequence) newest = c;
    EXPECT_LE(newest->socket, kMaxTcpFd);
    // Now the newcomers' source would hold two, as many as 10.0.0.2: the
    // next newcomer is the newest of the tied, and is refused.
    Connection second;
    int rejects = counter(DC_CCI_CONN_REJECTS);
    ASSERT_EQ(second.connect_tcp(port), "");
    EXPECT_TRUE(pump_until([&] {
        Bytes m;
        second.try_read(&m);
        return second.closed();
    })) << "a newcomer of a source as busy as any made room";
    EXPECT_EQ(counter(DC_CCI_CONN_REJECTS), rejects + 1);
    EXPECT_NE(lccb_for_lcid(busy[2]), nullptr);
    EXPECT_EQ(lccb_for_lcid(slow_lcid), slow);
    // A local client still gets a descriptor above.
    Connection local;
    lccb *l = connect(&local);
    ASSERT_NE(l, nullptr);
    EXPECT_GT(l->socket, kMaxTcpFd);
    for (auto &r : regs) r->drop();
    for (int fd : filler) close(fd);
    for (int fd : ends) close(fd);
    cci_rm_Internet_server();
}

// An UNAUTHENT session over TCP keeps the message cap of a connection that
// has not authenticated, and is closed once idle past the grace; one that
// keeps talking is not.
TEST_F(Clients, AnUnauthentTcpSessionKeepsTheFirstCapAndTheGrace) {
    cci_set_clock([] { return VirtualTimer::now; });
    uint16_t port = open_tcp_port();
    auto tcp_session = [&](Connection *client) { return unauthent_session(client, port); };
    Connection big, idle, busy;
    lccb *c = tcp_session(&big);
    EXPECT_NE(c->flags & LCCB_UNAUTHENT, 0u);
    Bytes huge = start();
    huge.resize(kStreamMsgMaxBeforeSession + 1024, 0);
    pv_uint32_t length = static_cast<pv_uint32_t>(huge.size());
    std::memcpy(huge.data(), &length, 4);
    ASSERT_EQ(big.send(huge), "");
    expect_closed(big);

    lccb *i = tcp_session(&idle);
    pv_uint16_t idle_lcid = i->lcid;
    lccb *b = tcp_session(&busy);
    pv_uint16_t busy_lcid = b->lcid;
    // Idle for a whole check period: closed at the second check at most.
    for (int k = 0; k < 5; ++k) {
        VirtualTimer::advance(kUnauthIdleSeconds / 2);
        ask(busy, start());
    }
    EXPECT_EQ(lccb_for_lcid(idle_lcid), nullptr) << "an idle UNAUTHENT session stayed";
    EXPECT_EQ(lccb_for_lcid(busy_lcid), b);

    // The grace runs from the last message, not from a check: a message
    // half a grace in puts the close at one and a half graces, not two.
    Connection late;
    lccb *l = tcp_session(&late);
    pv_uint16_t late_lcid = l->lcid;
    VirtualTimer::advance(kUnauthIdleSeconds / 2);
    ask(late, start());
    VirtualTimer::advance(kUnauthIdleSeconds - 1);
    EXPECT_EQ(lccb_for_lcid(late_lcid), l) << "closed before its grace";
    VirtualTimer::advance(2);
    EXPECT_EQ(lccb_for_lcid(late_lcid), nullptr) << "still open past the grace after its message";
    cci_set_clock(nullptr);
    cci_rm_Internet_server();
}

// An UNAUTHENT monitor that sends nothing is not idle while it holds a
// registration in force, or while its answers are being written to it: it
// stays for two graces and its events reach it. With nothing in force and
// nothing sent it goes at the grace.
TEST_F(Clients, AnUnauthentMonitorThatOnlyReceivesIsNotIdle) {
    cci_set_clock([] { return VirtualTimer::now; });
    uint16_t port = open_tcp_port();
    Connection monitor, reader, idle;
    lccb *m = unauthent_session(&monitor, port);
    lccb *r = unauthent_session(&reader, port);
    lccb *i = unauthent_session(&idle, port);
    const pv_uint16_t m_lcid = m->lcid, r_lcid = r->lcid, i_lcid = i->lcid;
    FakeRegistration reg(m);
    for (int k = 0; k < 4; ++k) {  // two graces, in which only the reader gets answers
        VirtualTimer::advance(kUnauthIdleSeconds / 2);
        if (lccb_for_lcid(r_lcid) == r) {
            EXPECT_TRUE(event_to(r, reader, 100 + k));
        }
    }
    EXPECT_EQ(lccb_for_lcid(m_lcid), m) << "a monitor with a registration was closed";
    EXPECT_EQ(lccb_for_lcid(r_lcid), r) << "a session receiving its answers was closed";
    EXPECT_EQ(lccb_for_lcid(i_lcid), nullptr) << "an idle session stayed";
    EXPECT_TRUE(event_to(m, monitor, 7));
    // Without the registration and with nothing written it is idle again.
    reg.drop();
    VirtualTimer::advance(2 * kUnauthIdleSeconds + 1);
    EXPECT_EQ(lccb_for_lcid(m_lcid), nullptr);
    cci_set_clock(nullptr);
    cci_rm_Internet_server();
}

// An UNAUTHENT session that sends nothing after its session commands is
// closed by the first idle check at or after the grace, however late the
// loop comes to it: the answers to its own start session and authenticate
// are not answers written to a monitor at work. Beside it, a session with
// a registration in force and one that was sent an event since it was
// granted stay.
TEST_F(Clients, TheFirstIdleCheckClosesAnUnauthentSessionEvenWhenLate) {
    static double late = 0;  // how far behind the loop is when a check runs
    late = 0;
    cci_set_clock([] { return VirtualTimer::now + late; });
    uint16_t port = open_tcp_port();
    Connection idle, monitor, reader;
    lccb *i = unauthent_session(&idle, port);
    lccb *m = unauthent_session(&monitor, port);
    lccb *r = unauthent_session(&reader, port);
    const pv_uint16_t i_lcid = i->lcid, m_lcid = m->lcid, r_lcid = r->lcid;
    FakeRegistration reg(m);
    VirtualTimer::advance(kUnauthIdleSeconds / 2);
    EXPECT_TRUE(event_to(r, reader, 5));
    // The checks fall due at the grace; the loop gets to them 10 s later.
    late = 10;
    VirtualTimer::advance(kUnauthIdleSeconds / 2 + 0.5);
    EXPECT_EQ(lccb_for_lcid(i_lcid), nullptr) << "an idle session got a second grace";
    EXPECT_TRUE(idle.wait_closed(5000));
    EXPECT_EQ(lccb_for_lcid(m_lcid), m) << "a monitor with a registration was closed";
    EXPECT_EQ(lccb_for_lcid(r_lcid), r) << "a session sent an event since the grant was closed";
    // Neither does anything more: the next check closes both.
    reg.drop();
    VirtualTimer::advance(kUnauthIdleSeconds + 0.5);
    EXPECT_EQ(lccb_for_lcid(m_lcid), nullptr);
    EXPECT_EQ(lccb_for_lcid(r_lcid), nullptr);
    cci_set_clock(nullptr);
    cci_rm_Internet_server();
}

// TCP sessions authenticated as one identity are bounded as one uid's local
// sessions: past the bound an authenticate is answered with the limit
// error and the session ends. The bound is the identity's alone: another
// identity's session is granted meanwhile, and the identity's own again
// once one of its sessions has closed.
TEST_F(Clients, TcpSessionsOfOneIdentityAreBounded) {
    uint16_t port = open_tcp_port();
    // A TCP session through the mechanism, as who (null: its own name).
    auto named = [&](Connection *client, const char *who) {
        mechanism().push_out("mpm_receive_sec_context", 0, "s");
        if (who != nullptr) mechanism().push_out("mpm_get_client_name", 0, who);
        int made = counter(DC_LCCB_CREATED);
        EXPECT_EQ(client->connect_tcp(port), "");
        EXPECT_TRUE(pump_until([&] { return counter(DC_LCCB_CREATED) > made; }));
        hubclient::StartSession s;
        s.mechs = hubclient::mech_list({kAlpha});
        EXPECT_EQ(ask(*client, start(s)).error, 0u);
        return ask(*client, auth(3, context_buffer(kAlpha, 1, 0, "c")));
    };
    std::vector<Connection> mine(kTcpPerIdentity + 1);
    for (int i = 0; i < kTcpPerIdentity; ++i) ASSERT_EQ(named(&mine[i], nullptr).error, 0u) << i;
    EXPECT_EQ(cci_tcp_sessions_of("client@node"), kTcpPerIdentity);
    int rejects = counter(DC_CCI_CONN_REJECTS);
    SessionAnswer a = named(&mine.back(), nullptr);
    EXPECT_EQ(a.error, kErrDaemonLimit);
    ASSERT_FALSE(a.args.empty());
    EXPECT_EQ(a.args.back(), "TCP sessions of one identity");
    expect_closed(mine.back());
    EXPECT_EQ(counter(DC_CCI_CONN_REJECTS), rejects + 1);
    EXPECT_EQ(cci_tcp_sessions_of("client@node"), kTcpPerIdentity);
    Connection other;
    EXPECT_EQ(named(&other, "other@node").error, 0u);
    EXPECT_EQ(cci_tcp_sessions_of("other@node"), 1);
    mine[0].close();
    ASSERT_TRUE(pump_until([] { return cci_tcp_sessions_of("client@node") < kTcpPerIdentity; }));
    Connection again;
    EXPECT_EQ(named(&again, nullptr).error, 0u);
    EXPECT_EQ(cci_tcp_sessions_of("client@node"), kTcpPerIdentity);
    cci_rm_Internet_server();
}

}  // namespace
