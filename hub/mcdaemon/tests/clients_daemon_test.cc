// Client sessions of the real hubd under the controller on one node of the
// sandbox: the wire-format client on the local socket and the TCP port,
// and the client library authenticating through the unix mechanism.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pv/mc.h>
#include <pv/testing/hubclient.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "as_uid.h"
#include "client_cmd.h"
#include "clients/acl.h"
#include "clients/conn.h"
#include "pv/testing/node.h"

namespace {

using hubclient::Bytes;
using hubclient::Connection;
using hubclient::SessionAnswer;
using pv::testing::Node;
using ::testing::HasSubstr;

constexpr uint32_t kUnix = 1;  // the unix mechanism's code in pvsec.cfg

// The calling thread's error, as text.
std::string error_text() {
    cu_error_t *e = nullptr;
    cu_get_error_1(&e);
    if (e == nullptr) return "(no error)";
    pv_char_t *t = nullptr;
    cu_get_errmsg_1(e, &t);
    std::string r = t != nullptr ? t : "";
    std::free(t);
    cu_rel_error_1(e);
    return r;
}

class HubdClients : public ::testing::Test {
  protected:
    void start(const std::string &args = "-c") {
        node_.write_cluster_files();
        node_.build_class_database();
        node_.install_daemons();
        node_.define_hubd(args);
        node_.start_master();
        ASSERT_EQ(node_.start_hubd(), "");
    }
    std::string socket_path() const { return node_.var("/soc/mc/clsrv"); }

    SessionAnswer ask(Connection &c, const Bytes &msg, size_t *size = nullptr) {
        EXPECT_EQ(c.send(msg), "");
        Bytes raw;
        EXPECT_EQ(c.read(&raw), "");
        if (size != nullptr) *size = raw.size();
        hubclient::Reply r;
        SessionAnswer a;
        EXPECT_EQ(hubclient::parse(raw, &r), "");
        if (r.responses.size() == 1) {
            EXPECT_EQ(hubclient::session_answer(r.responses[0], &a), "");
        } else {
            ADD_FAILURE() << "expected one answer, got " << r.responses.size();
        }
        return a;
    }
    // A session without methods, then a context without a mechanism.
    void session(Connection &c) {
        size_t size = 0;
        SessionAnswer a = ask(c, hubclient::message({hubclient::start_session_cmd({})}), &size);
        EXPECT_EQ(size, 96u);
        EXPECT_EQ(a.error, 0u);
        Bytes unauth{0x82, 2, 0, 0, 0, 0, 1, 0};
        a = ask(c, hubclient::message({hubclient::authenticate_cmd(2, unauth)}));
        EXPECT_EQ(a.error, 0u);
    }
    // Polls text_of until it holds want; "" or the last text.
    template <class F>
    std::string wait_for(F text_of, const std::string &want, int timeout_ms = 20000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        std::string last;
        while (std::chrono::steady_clock::now() < deadline) {
            last = text_of();
            if (last.find(want) != std::string::npos) return "";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "\"" + want + "\" did not show within " + std::to_string(timeout_ms) +
               " ms; last:\n" + last;
    }

    Node node_;
};

TEST_F(HubdClients, LocalSessionsStartAuthenticateAndShowInTheLongStatus) {
    start();
    Connection c;
    ASSERT_EQ(c.connect_local(socket_path()), "");
    SessionAnswer a =
        ask(c, hubclient::message(
                   {hubclient::start_session_cmd({.mechs = hubclient::mech_list({0x77, kUnix})})}));
    EXPECT_EQ(a.error, 0u);
    EXPECT_EQ(a.sec, hubclient::mech_list({kUnix}));
    Bytes unauth{0x82, 2, 0, 0, 0, 0, 1, 0};
    a = ask(c, hubclient::message({hubclient::authenticate_cmd(2, unauth)}));
    EXPECT_EQ(a.error, 0u);
    EXPECT_EQ(wait_for([&] { return node_.ctl({"status", "-l", "pvhub"}).out; }, "4242"), "");

    // A broken message ends only its own connection.
    Connection bad;
    ASSERT_EQ(bad.connect_local(socket_path()), "");
    Bytes msg = hubclient::message({hubclient::start_session_cmd({})});
    hubclient::put32(msg, 8, 0);
    hubclient::put32(msg, 24, 0);
    ASSERT_EQ(bad.send(msg), "");
    EXPECT_TRUE(bad.wait_closed());
    EXPECT_EQ(wait_for([&] { return node_.default_log(); },
                       "2610-204 The client connection is closed due to incorrect message (10)."),
              "");
    Connection again;
    ASSERT_EQ(again.connect_local(socket_path()), "");
    session(again);
}

// hubd's short status line (its PID and state): the same line after a
// flood means the same process still serves.
std::string status_line(const Node &node) {
    std::string out = node.ctl({"status", "pvhub"}).out;
    size_t at = out.find("pvhub");
    return at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
}

// A query of every resource of a class, as a client sends it (a command
// an ordered group may hold).
Bytes query_cmd(const std::string &cls) {
    hubd_test::Cmd c(HUBCP_CMD_QUERY_P_SELECT);
    c.str(8, cls).none(9).set(14, 0);
    return c.bytes();
}

// One message of 32,766 ordered commands (2.2 MB) ended the daemon; it is
// answered per command with the limit error, and the session goes on.
TEST_F(HubdClients, AGroupFloodIsAnsweredAndTheDaemonServesOn) {
    start();
    const std::string before = status_line(node_);
    ASSERT_NE(before.find("active"), std::string::npos) << before;
    Connection c;
    ASSERT_EQ(c.connect_local(socket_path()), "");
    session(c);
    const size_t n = 32766;
    std::vector<Bytes> items(n, query_cmd("PV.Fixture"));
    ASSERT_EQ(c.send(hubclient::message(items, HUBCP_GRP_FLAG_ORDERED), 30000), "");
    size_t answered = 0;
    while (answered < n) {
        Bytes raw;
        ASSERT_EQ(c.read(&raw, 30000), "") << answered << " answered";
        hubclient::Reply r;
        ASSERT_EQ(hubclient::parse(raw, &r), "");
        for (const Bytes &rsp : r.responses) {
            pv_uint32_t error = 0;
            std::memcpy(&error, rsp.data() + 32, 4);
            EXPECT_EQ(error, 0x40013u);
        }
        answered += r.responses.size();
    }
    EXPECT_EQ(answered, n);
    EXPECT_EQ(status_line(node_), before);
    Connection again;
    ASSERT_EQ(again.connect_local(socket_path()), "");
    session(again);
}

// Sends MSG over and over without blocking until the daemon stops reading:
// TRIES refused sends 10 ms apart in a row (within 50 s). SENT gets the bytes
// taken.
void send_until_held(int fd, const Bytes &msg, int tries, size_t *sent) {
    size_t at = 0;
    *sent = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
    int blocked = 0;
    while (blocked < tries && std::chrono::steady_clock::now() < deadline) {
        ssize_t k = ::send(fd, msg.data() + at, msg.size() - at, MSG_DONTWAIT);
        if (k > 0) {
            *sent += static_cast<size_t>(k);
            at = (at + static_cast<size_t>(k)) % msg.size();
            blocked = 0;
            continue;
        }
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
        ++blocked;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(blocked, tries) << "hubd kept reading after " << *sent << " bytes";
}

// A client that sends start sessions and never reads: hubd stops reading
// it at its output bound (the client's writes block) instead of growing
// without limit, and serves the others meanwhile.
TEST_F(HubdClients, AClientThatNeverReadsIsHeldAndOthersAreServed) {
    start();
    const std::string before = status_line(node_);
    Connection flood;
    ASSERT_EQ(flood.connect_local(socket_path()), "");
    const Bytes msg = hubclient::message({hubclient::start_session_cmd({})});
    // The daemon stops taking commands within its 4 MiB of answers and the
    // socket buffers; 100 blocked tries 10 ms apart show it.
    size_t sent = 0;
    send_until_held(flood.fd(), msg, 100, &sent);
    EXPECT_LT(sent, size_t{64} << 20) << "hubd read far past its bound";
    Connection other;
    ASSERT_EQ(other.connect_local(socket_path()), "");
    session(other);
    EXPECT_EQ(status_line(node_), before);
}

// A query of the fixture class answered without a limit error: the daemon
// serves the session (the manager has no resources, so the road answers).
void expect_query_answered(Connection &c, const std::string &log) {
    ASSERT_EQ(c.send(hubclient::message({query_cmd("PV.Fixture")}, 0)), "");
    Bytes raw;
    ASSERT_EQ(c.read(&raw, 30000), "") << log;
    hubclient::Reply r;
    ASSERT_EQ(hubclient::parse(raw, &r), "");
    ASSERT_FALSE(r.responses.empty());
    for (const Bytes &rsp : r.responses) {
        pv_uint32_t error = 0;
        std::memcpy(&error, rsp.data() + 32, 4);
        EXPECT_NE(error, kErrDaemonLimit);
    }
}

// Ten sessions of nobody, each authenticated and then sending start
// sessions without reading: each is held once its answers take 4 MiB of
// memory (not 4 MiB of their bytes: an answer of 96 bytes held 1.3 KiB,
// and ten such sessions took hubd past half a gigabyte). Root's session
// started meanwhile is answered, and the same hubd serves on.
TEST_F(HubdClients, SessionsOfOneUserThatNeverReadAreHeldByMemory) {
    start();
    const std::string before = status_line(node_);
    const Bytes msg = hubclient::message({hubclient::start_session_cmd({})});
    // What each queued answer holds at least: its 96 bytes, its block and
    // one entry of it.
    const size_t floor = 96 + sizeof(xcb) + sizeof(xcb_entry);
    std::vector<Connection> flood(10);
    for (Connection &f : flood) {
        hubd_test::as_uid(hubd_test::kNobody,
                          [&] { ASSERT_EQ(f.connect_local(socket_path()), ""); });
        session(f);
        size_t sent = 0;
        send_until_held(f.fd(), msg, 50, &sent);
        if (::testing::Test::HasFatalFailure()) return;
        // Answered or waiting in the sockets' buffers (a megabyte covers them).
        EXPECT_LE(sent / msg.size() * floor, size_t{kConnQueueMax} + (size_t{1} << 20))
            << sent / msg.size() << " start sessions taken before the hold";
    }
    Connection root;
    ASSERT_EQ(root.connect_local(socket_path()), "");
    session(root);
    expect_query_answered(root, node_.default_log());
    EXPECT_EQ(status_line(node_), before);
}

// One user's local sessions are bounded (nobody's 217 sessions took every
// descriptor): past the bound a new one is refused with the bound in the
// default log. Root's many sessions (the managers', bench/sessions' 200)
// are outside it, and are answered while nobody holds its share.
TEST_F(HubdClients, LocalSessionsOfOneUserAreBoundedAndRootsServed) {
    start();
    const std::string before = status_line(node_);
    constexpr int kTried = kLocalPerUid + 8;
    std::vector<Connection> flood(kTried);
    hubd_test::as_uid(hubd_test::kNobody, [&] {
        for (Connection &f : flood) ASSERT_EQ(f.connect_local(socket_path()), "");
    });
    int closed = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (closed < kTried - kLocalPerUid && std::chrono::steady_clock::now() < deadline) {
        closed = 0;
        for (Connection &f : flood) {
            Bytes m;
            f.try_read(&m);
            closed += f.closed() ? 1 : 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(closed, kTried - kLocalPerUid);
    EXPECT_EQ(wait_for([&] { return node_.default_log(); },
                       "2610-218 Internal error. Error data 32 32 local sessions of one user."),
              "");
    for (Connection &f : flood)
        if (!f.closed()) session(f);
    std::vector<Connection> roots(150);
    for (Connection &r : roots) {
        ASSERT_EQ(r.connect_local(socket_path()), "");
        session(r);
    }
    expect_query_answered(roots.back(), node_.default_log());
    EXPECT_EQ(status_line(node_), before);
}

// A class event registration on the manager's class attribute Load: each
// one in force holds a ctb of the shared tracking table.
Bytes class_registration(pv_uint32_t id) {
    hubd_test::Cmd c(HUBCP_CMD_REG_CLASS_EVENT);
    c.reg_id = id;
    c.str(8, "PV.Fixture").none(9).set(13, 0).str(14, "Load > 10").none(15).set(16, 0);
    return c.bytes();
}

// Root's sessions fill the tracking table with registrations through
// their groups: the table refuses them at the daemon's own reserve,
// naming itself, and the daemon's own commands and a new session go on.
TEST_F(HubdClients, RegistrationsFillTheCtbTableAndTheDaemonServesOn) {
    // The built-in lists admit authenticated clients only.
    std::filesystem::create_directories(std::filesystem::path(kAclPath).parent_path());
    std::ofstream(kAclPath) << "OTHER\n UNAUTHENT * r\n";
    start();
    const std::string before = status_line(node_);
    ASSERT_NE(before.find("active"), std::string::npos) << before;
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<Connection>> held;
    size_t accepted = 0, refused_table = 0, refused_session = 0;
    pv_uint32_t id = 1;
    // 8 sessions of 8192 registrations ask for more than the 61,439 the
    // table gives root's local sessions.
    for (int s = 0; s < 8; ++s) {
        auto c = std::make_unique<Connection>();
        ASSERT_EQ(c->connect_local(socket_path()), "");
        session(*c);
        std::vector<Bytes> items;
        for (int i = 0; i < 8192; ++i) items.push_back(class_registration(id++));
        ASSERT_EQ(c->send(hubclient::message(items, 0), 30000), "");
        size_t answered = 0;
        while (answered < items.size()) {
            Bytes raw;
            ASSERT_EQ(c->read(&raw, 30000), "") << s << ": " << answered << " answered\n"
                                                << node_.default_log();
            hubclient::Reply r;
            ASSERT_EQ(hubclient::parse(raw, &r), "");
            for (const Bytes &rsp : r.responses) {
                pv_uint32_t error = 0;
                std::memcpy(&error, rsp.data() + 32, 4);
                std::string text(reinterpret_cast<const char *>(rsp.data()), rsp.size());
                if (error == 0) {
                    ++accepted;
                } else {
                    ASSERT_EQ(error, 0x40013u) << "registration " << answered;
                    if (text.find("ctb table") != std::string::npos)
                        ++refused_table;
                    else if (text.find("identity ctbs") != std::string::npos)
                        ++refused_session;
                    else
                        ADD_FAILURE() << "a refusal naming no table";
                }
            }
            answered += r.responses.size();
        }
        held.push_back(std::move(c));
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t0);
    RecordProperty("flood_ms", static_cast<int>(took.count()));
    // Root's local sessions get the table up to the reserve of 4096: 61,439.
    EXPECT_EQ(accepted, 61439u);
    EXPECT_EQ(refused_session, 0u);
    EXPECT_EQ(refused_table, size_t{8} * 8192 - 61439);
    // A new session is served past the full table: its query is answered
    // by the road (the manager has no resources), not refused.
    Connection again;
    ASSERT_EQ(again.connect_local(socket_path()), "");
    session(again);
    ASSERT_EQ(again.send(hubclient::message({query_cmd("PV.Fixture")}, 0)), "");
    Bytes raw;
    ASSERT_EQ(again.read(&raw, 30000), "");
    hubclient::Reply r;
    ASSERT_EQ(hubclient::parse(raw, &r), "");
    ASSERT_FALSE(r.responses.empty());
    for (const Bytes &rsp : r.responses) {
        pv_uint32_t error = 0;
        std::memcpy(&error, rsp.data() + 32, 4);
        EXPECT_EQ(error, 0x3002Fu) << node_.default_log();
    }
    EXPECT_EQ(status_line(node_), before);
}

// Connects to the local socket as the user uid: the credentials the
// daemon learns at accept are the connecting process's.
std::string connect_as(Connection &c, const std::string &path, uid_t uid) {
    if (seteuid(uid) != 0) return std::string("seteuid: ") + std::strerror(errno);
    std::string r = c.connect_local(path);
    if (seteuid(0) != 0) return std::string("seteuid back: ") + std::strerror(errno);
    return r;
}

// Sends the registrations in groups as large as a group may be and reads
// every answer: how many were taken, and the refusals by the table they
// name.
std::string register_all(Connection &c, pv_uint32_t *id, size_t n, size_t *accepted,
                         std::map<std::string, size_t> *refused) {
    for (size_t sent = 0; sent < n;) {
        std::vector<Bytes> items;
        for (; items.size() < 8192 && sent < n; ++sent)
            items.push_back(class_registration((*id)++));
        if (std::string e = c.send(hubclient::message(items, 0), 30000); !e.empty()) return e;
        for (size_t answered = 0; answered < items.size();) {
            Bytes raw;
            if (std::string e = c.read(&raw, 30000); !e.empty())
                return e + " after " + std::to_string(answered) + " answers";
            hubclient::Reply r;
            if (std::string e = hubclient::parse(raw, &r); !e.empty()) return e;
            for (const Bytes &rsp : r.responses) {
                pv_uint32_t error = 0;
                std::memcpy(&error, rsp.data() + 32, 4);
                if (error == 0) {
                    ++*accepted;
                    continue;
                }
                if (error != 0x40013u) return "registration refused with " + std::to_string(error);
                std::string text(reinterpret_cast<const char *>(rsp.data()), rsp.size());
                std::string table = "no table";
                for (const char *t : {"identity ctbs", "ctb table"})
                    if (text.find(t) != std::string::npos) table = t;
                ++(*refused)[table];
            }
            answered += r.responses.size();
        }
    }
    return "";
}

// The errors of every response to one command, up to its last.
std::string answer_errors(Connection &c, const Bytes &cmd, std::vector<pv_uint32_t> *errors) {
    if (std::string e = c.send(hubclient::message({cmd}, 0)); !e.empty()) return e;
    for (;;) {
        Bytes raw;
        if (std::string e = c.read(&raw, 30000); !e.empty()) return e;
        hubclient::Reply r;
        if (std::string e = hubclient::parse(raw, &r); !e.empty()) return e;
        for (const Bytes &rsp : r.responses) {
            pv_uint32_t error = 0, flags = 0;
            std::memcpy(&error, rsp.data() + 32, 4);
            std::memcpy(&flags, rsp.data() + 12, 4);
            errors->push_back(error);
            if (flags & HUBCP_RSP_FLAG_LAST) return "";
        }
    }
}

// Eight sessions of one user that is not root, registering as much as
// they can, took the table from everyone else (8,192 ctbs per session
// made 61,439 for one user): they hold one identity's share together, and
// another user's enumerate, query, registration and query by handle are
// answered as on the idle daemon, as is a root session.
TEST_F(HubdClients, SessionsOfOneUserLeaveTheTrackingTableToOthers) {
    std::filesystem::create_directories(std::filesystem::path(kAclPath).parent_path());
    std::ofstream(kAclPath) << "OTHER\n UNAUTHENT * r\n";
    start();
    const std::string before = status_line(node_);
    pv_resource_handle_t h{};
    h.header = 1u | (1u << 16);
    h.id = {0x10, 0x20, 0x30, 0x40};
    pv_uint32_t id = 1;
    auto others_cmds = [&] {
        return std::vector<Bytes>{
            hubd_test::Cmd(HUBCP_CMD_ENUMERATE_RESOURCES).str(8, "PV.Fixture").none(9).bytes(),
            query_cmd("PV.Fixture"), class_registration(id++),
            hubd_test::Cmd(HUBCP_CMD_QUERY_P_HANDLE).handle(h).set(14, 0).bytes()};
    };
    // What the commands get on the idle daemon.
    std::vector<std::vector<pv_uint32_t>> idle;
    {
        Connection c;
        ASSERT_EQ(connect_as(c, socket_path(), 1000), "");
        session(c);
        for (const Bytes &cmd : others_cmds()) {
            idle.emplace_back();
            ASSERT_EQ(answer_errors(c, cmd, &idle.back()), "");
        }
    }
    for (const auto &errors : idle)
        for (pv_uint32_t e : errors) ASSERT_NE(e, 0x40013u);

    std::vector<std::unique_ptr<Connection>> held;
    size_t accepted = 0;
    std::map<std::string, size_t> refused;
    for (int s = 0; s < 8; ++s) {
        auto c = std::make_unique<Connection>();
        ASSERT_EQ(connect_as(*c, socket_path(), 65534), "");
        session(*c);
        ASSERT_EQ(register_all(*c, &id, 8192, &accepted, &refused), "") << s << "\n"
                                                                        << node_.default_log();
        held.push_back(std::move(c));
    }
    // Half of the part of the table that root's sessions and the daemon's
    // own commands leave (65,535 - 4,096 - 4,096), less what the daemon
    // holds meanwhile.
    EXPECT_LE(accepted, 28672u);
    EXPECT_GT(accepted, 20000u);
    EXPECT_EQ(refused["identity ctbs"], size_t{8} * 8192 - accepted);

    Connection other;
    ASSERT_EQ(connect_as(other, socket_path(), 1000), "");
    session(other);
    std::vector<Bytes> cmds = others_cmds();
    for (size_t k = 0; k < cmds.size(); ++k) {
        std::vector<pv_uint32_t> errors;
        ASSERT_EQ(answer_errors(other, cmds[k], &errors), "") << k;
        EXPECT_EQ(errors, idle[k]) << "command " << k << " of another user";
    }
    Connection root;
    ASSERT_EQ(root.connect_local(socket_path()), "");
    session(root);
    std::vector<pv_uint32_t> errors;
    ASSERT_EQ(answer_errors(root, cmds[0], &errors), "");
    EXPECT_EQ(errors, idle[0]);
    EXPECT_EQ(status_line(node_), before);
}

// A monitor of one user that is not root holds 20,000 registrations in
// one session on an otherwise idle daemon (8,192 was one session's
// bound), and each of them gets its event.
TEST_F(HubdClients, OneSessionHoldsTwentyThousandRegistrationsAndGetsTheirEvents) {
    std::filesystem::create_directories(std::filesystem::path(kAclPath).parent_path());
    std::ofstream(kAclPath) << "OTHER\n UNAUTHENT * r\n";
    // The test manager notifies each new number written to its load file
    // while its class attribute Load is monitored.
    const std::string load = "/var/pv/fixture/load";
    std::filesystem::create_directories("/var/pv/fixture");
    auto write_load = [&](int value) {
        std::ofstream(load + ".new") << value << "\n";
        std::filesystem::rename(load + ".new", load);
    };
    write_load(0);
    start();
    Connection c;
    ASSERT_EQ(connect_as(c, socket_path(), 65534), "");
    session(c);
    pv_uint32_t id = 1;
    size_t accepted = 0;
    std::map<std::string, size_t> refused;
    ASSERT_EQ(register_all(c, &id, 20000, &accepted, &refused), "") << node_.default_log();
    EXPECT_EQ(accepted, 20000u);
    EXPECT_TRUE(refused.empty()) << refused.begin()->first;
    ASSERT_EQ(wait_for(
                  [] {
                      std::ifstream f("/var/pv/fixture/FixtureRM.events");
                      return std::string(std::istreambuf_iterator<char>(f), {});
                  },
                  "monitor 0 0"),
              "");
    write_load(12);
    std::set<pv_uint32_t> ids;
    while (ids.size() < 20000) {
        Bytes raw;
        ASSERT_EQ(c.read(&raw, 30000), "") << ids.size() << " events\n" << node_.default_log();
        hubclient::Reply r;
        ASSERT_EQ(hubclient::parse(raw, &r), "");
        for (const Bytes &rsp : r.responses) {
            pv_uint32_t word = 0, reg = 0;
            std::memcpy(&word, rsp.data() + 4, 4);
            std::memcpy(&reg, rsp.data() + 16, 4);
            ASSERT_NE(word & HUBCP_CMD_FLAG_EVENT, 0u) << std::hex << word;
            ids.insert(reg);
        }
    }
    EXPECT_EQ(*ids.begin(), 1u);
    EXPECT_EQ(*ids.rbegin(), 20000u);
}

TEST_F(HubdClients, OptionRServesSessionsOnThePortOfServiceHub) {
    start("-c -r");
    servent *s = getservbyname("hub", "tcp");
    ASSERT_NE(s, nullptr) << "the sandbox's services file names hub";
    Connection c;
    ASSERT_EQ(c.connect_tcp(ntohs(static_cast<uint16_t>(s->s_port))), "");
    session(c);
    EXPECT_EQ(wait_for(
                  [&] {
                      return node_.ctl({"status", "-l", "pvhub"}).out;
                  },
                  "Logical Connection Information for Remote Clients"),
              "");
}

// One local user's idle TCP connections from an address of 127/8 take no
// more than the bound of that user: root's sessions and another user's
// from 127.0.0.1 are granted meanwhile.
TEST_F(HubdClients, OneUsersIdleTcpConnectionsLeaveTheNodesOtherClientsIn) {
    start("-c -r");
    servent *s = getservbyname("hub", "tcp");
    ASSERT_NE(s, nullptr) << "the sandbox's services file names hub";
    const uint16_t port = ntohs(static_cast<uint16_t>(s->s_port));
    struct Fds {
        std::vector<int> fds;
        ~Fds() {
            for (int fd : fds) close(fd);
        }
    } idle;
    hubd_test::as_uid(hubd_test::kNobody, [&] {
        for (int i = 0; i <= kUnauthPerAddress; ++i)
            idle.fds.push_back(hubd_test::connect_from(0x7F000005, port));
    });
    for (int fd : idle.fds) ASSERT_GE(fd, 0) << std::strerror(errno);
    // The one past the bound is closed: the daemon has counted the others.
    const int extra = idle.fds.back();
    pollfd p{extra, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1) << "the connection past the bound stayed open";
    char byte;
    EXPECT_EQ(recv(extra, &byte, 1, MSG_DONTWAIT), 0);
    std::vector<Connection> roots(3);
    for (Connection &r : roots) {
        ASSERT_EQ(r.connect_tcp(port), "");
        session(r);
    }
    Connection other;
    hubd_test::as_uid(1000, [&] { ASSERT_EQ(other.connect_tcp(port), ""); });
    session(other);
    for (size_t i = 0; i + 1 < idle.fds.size(); ++i) {
        p = {idle.fds[i], POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0) << "an idle connection within the bound was closed";
    }
}

TEST_F(HubdClients, TheClientLibraryAuthenticatesAsRootThroughTheUnixMechanism) {
    start("-c -d sec");
    mc_sess_hndl_t s = 0;
    ASSERT_EQ(mc_start_session_1(nullptr, 0, MC_SESSION_OPTS_NONE, &s), 0)
        << error_text() << "\ndefault log:\n"
        << node_.default_log() << "\ntrace:\n"
        << node_.hubd_trace();
    EXPECT_EQ(wait_for([&] { return node_.hubd_trace(); }, "identity=root@LOCALHOST"), "");
    EXPECT_EQ(mc_end_session_1(s), 0);
}

// The road of one class command: the client library's refresh reaches the
// test manager on the real manager library, started and bound on the way,
// and its answer comes back. The call runs on its own thread so that a
// daemon that never answers fails the test instead of hanging it.
TEST_F(HubdClients, AClassCommandReachesTheManagerAndItsAnswerTheClient) {
    start("-c -d cmdproc");
    mc_sess_hndl_t s = 0;
    ASSERT_EQ(mc_start_session_1(nullptr, 0, MC_SESSION_OPTS_NONE, &s), 0) << error_text();
    struct result {
        int rc = -1;
        pv_uint32_t count = 0;
        pv_int32_t error = -1;
        std::string class_name, why;
    };
    auto done = std::make_shared<std::promise<result>>();
    std::thread([s, done] {
        result r;
        mc_class_name_rsp_t *rsp = nullptr;
        r.rc = mc_refresh_config_bp_1(s, &rsp, &r.count, "PV.Fixture");
        if (r.rc != 0) r.why = error_text();
        if (r.rc == 0 && r.count > 0) {
            r.error = rsp[0].mc_error.mc_errnum;
            if (rsp[0].mc_class_name != nullptr) r.class_name = rsp[0].mc_class_name;
        }
        if (rsp != nullptr) mc_free_response_1(rsp);
        done->set_value(r);
    }).detach();
    std::future<result> f = done->get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "no answer to the refresh within 60 s\ndefault log:\n"
        << node_.default_log();
    result r = f.get();
    ASSERT_EQ(r.rc, 0) << r.why << "\ndefault log:\n"
                       << node_.default_log() << "\nstatus:\n"
                       << node_.ctl({"status", "pvhub"}).out << node_.hubd_trace();
    ASSERT_EQ(r.count, 1u);
    EXPECT_EQ(r.error, 0) << std::hex << r.error << "\ndefault log:\n" << node_.default_log();
    EXPECT_EQ(r.class_name, "PV.Fixture");

    // A resource of the class: the resource is bound on the way, and the
    // answer names it.
    pv_resource_handle_t h{};
    h.header = 1u | (1u << 16);
    h.id = {0x10, 0x20, 0x30, 0x40};
    auto got = std::make_shared<std::promise<std::pair<int, pv_resource_handle_t>>>();
    std::thread([s, h, got] {
        mc_rsrc_hndl_rsp_t *rsp = nullptr;
        int rc = mc_offline_bp_1(s, &rsp, h, nullptr);
        pv_resource_handle_t back{};
        if (rc == 0 && rsp != nullptr) back = rsp->mc_rsrc_hndl;
        if (rsp != nullptr) mc_free_response_1(rsp);
        got->set_value({rc, back});
    }).detach();
    auto g = got->get_future();
    ASSERT_EQ(g.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "no answer to the offline within 60 s\ndefault log:\n"
        << node_.default_log();
    auto [rc, back] = g.get();
    ASSERT_EQ(rc, 0) << node_.hubd_trace();
    EXPECT_EQ(std::memcmp(&back, &h, sizeof h), 0);
    EXPECT_EQ(mc_end_session_1(s), 0);
}

}  // namespace
