// TCP contexts against a scripted authentication daemon: the requests the
// module makes and what it takes from each kind of reply.
#include <dirent.h>
#include <netinet/in.h>
#include <pv/cas.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>

#include "unixmpm_test.h"

namespace unixtest {
namespace {

// One scripted answer: a transport result, or a reply.
struct Answer {
    // Nonzero makes the exchange itself fail, and the other fields are then ignored.
    int transport = 0;
    // The envelope's result code; rep_rcode below is the one in the reply record, and the module
    // treats the two differently.
    std::uint32_t hdr_rcode = 0;
    std::uint32_t rep_rcode = 0;
    int error_msg = 0;  // with rep_rcode: the daemon's error record's message
    std::string skey = {};
    std::string creds = {};
    std::string identity = {};
    // False leaves the terminating NUL off, to imitate a malformed identity.
    bool identity_nul = true;
};

// Replies are taken from the front in the order the tests push them, while seen records the
// requests in the order they arrive. Both are globals, so SetUp clears them for each test.
std::deque<Answer> script;
std::vector<casd_request> seen;

// Stands in for the daemon exchange through the casd_exchange hook. The request is recorded before
// the answer is chosen, so even a request that fails can be inspected in seen.
int scripted(const casd_request &req, casd_reply &rep) {
    seen.push_back(req);
    if (script.empty()) {
        // Running out of answers fails the test but still returns a transport error, so the module
        // gets a defined result instead of the front of an empty deque.
        ADD_FAILURE() << "an unexpected request";
        return cu_set_error_1(102, nullptr, "pvcas.cat", 1, 9,
                              "2651-008 The connection timed out.");
    }
    Answer a = script.front();
    script.pop_front();
    if (a.transport) return cu_set_error_1(a.transport, nullptr, "pvcas.cat", 1, 9, "timed out");
    rep.hdr_rcode = a.hdr_rcode;
    rep.rep_rcode = a.rep_rcode;
    // An error record is built only when a message number is given, and it carries rep_rcode as
    // its id.
    if (a.error_msg)
        cu_pkg_error_1(&rep.rep_error, static_cast<int>(a.rep_rcode), nullptr, "pvhas.cat", 1,
                       a.error_msg, "the daemon's text");
    rep.skey = bytes(a.skey);
    rep.rep_creds = bytes(a.creds);
    // An empty identity stays at zero bytes; a lone NUL would be a different case from a missing
    // identity.
    rep.rep_identity = bytes(a.identity, a.identity_nul && !a.identity.empty());
    return 0;
}

// Holds one service token and one context at a time. The TCP socket is never connected, so the
// peer names the tests see come from the scripted replies and not from the network.
class Tcp : public ::testing::Test {
  protected:
    void SetUp() override {
        // The hook is replaced before the module starts, so no call in the test reaches a real
        // daemon unless the test puts casd_exchange_daemon back.
        casd_exchange = scripted;
        script.clear();
        seen.clear();
        ASSERT_EQ(mpm_start(&minor_, 0, &svc_), 0u);
        ASSERT_EQ(mpm_login_as_service(&minor_, nullptr, svc_), 0u);
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd_, 0);
        // Clears what the setup may have left, so that current_error reports on the calls of the
        // test itself.
        cu_set_no_error_1();
    }
    void TearDown() override {
        casd_exchange = casd_exchange_daemon;
        // An answer nobody fetched means the module made fewer requests than the test expected.
        EXPECT_TRUE(script.empty()) << "scripted replies left";
        // The context goes before the service token it was made with. ctx_ may be null here, after
        // a failed call for instance.
        if (ctx_) mpm_end_context(&minor_, ctx_);
        mpm_end(&minor_, 0, svc_);
        close(fd_);
        cu_set_no_error_1();
    }
    mpm_token_t tcp_ctx() {
        sec_socket_info_desc info{fd_, kSockInet, nullptr};
        mpm_token_t ctx = nullptr;
        // EXPECT is used because ASSERT returns without a value and cannot stand in a function
        // that has one.
        EXPECT_EQ(mpm_set_ctx_attribute(&minor_, svc_, 1, &info, &ctx), 0u);
        return ctx;
    }
    std::uint32_t start(const char *target, pv_uint32_t flags, Bytes *token) {
        // Each call makes a fresh context and overwrites ctx_, so a test that still needs the old
        // one must save or end it first.
        ctx_ = tcp_ctx();
        sec_buffer_desc out{};
        std::uint32_t rc =
            mpm_start_sec_context(&minor_, svc_, const_cast<char *>(target), flags, &ctx_, &out);
        *token = bytes(out);
        mpm_release_buffer(&minor_, &out);
        return rc;
    }
    std::uint32_t receive(const Bytes &token, Bytes *reply) {
        ctx_ = tcp_ctx();
        // view needs a buffer it may point into without const, so the token is copied; the copy
        // lives until the call is over.
        Bytes t = token;
        sec_buffer_desc in = view(t), out{};
        pv_uint32_t flags = 0;
        std::uint32_t rc = mpm_receive_sec_context(&minor_, svc_, &in, &ctx_, &out, &flags);
        *reply = bytes(out);
        mpm_release_buffer(&minor_, &out);
        return rc;
    }
    // Builds a context token as head, flags, credentials and a NUL: "C1" gives 5 bytes, and empty
    // credentials give 3.
    static Bytes token(std::uint8_t flags, const std::string &creds) {
        Bytes t{kTokHead, flags};
        t.insert(t.end(), creds.begin(), creds.end());
        t.push_back(0);
        return t;
    }
    std::string name() {
        char buf[128];
        pv_int32_t len = sizeof buf;
        if (mpm_get_client_name(&minor_, ctx_, &len, buf) != 0) return "<none>";
        return buf;
    }
    pv_uint32_t minor_ = 0;
    mpm_token_t svc_ = nullptr, ctx_ = nullptr;
    int fd_ = -1;
};

// Follows one handshake through its three daemon requests: the client acquires credentials, the
// server verifies them and acquires its own, and the client has the server's verified. The token
// each side produces is fed to the other.
TEST_F(Tcp, MutualAuthenticationEndToEnd) {
    // Client: acquire credentials for root@node1.
    script.push_back({.skey = "K1", .creds = "C1"});
    Bytes ctok;
    ASSERT_EQ(start("root@node1", 1, &ctok), kContinue);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, kReqAcqc);
    EXPECT_EQ(seen[0].req_magic, kReqMagic);
    EXPECT_EQ(seen[0].req_version, 1u);
    EXPECT_EQ(seen[0].req_flags, 1u);
    EXPECT_EQ(seen[0].req_uname, "root");
    EXPECT_EQ(seen[0].req_tname, "node1");
    EXPECT_TRUE(seen[0].req_creds.empty());
    EXPECT_EQ(ctok, token(kTokInet | kTokMutual, "C1"));
    auto *c = static_cast<mpm_ctx_token_s *>(ctx_);
    EXPECT_EQ(bytes(c->skey), bytes("K1"));
    // The client's context is set aside because receive stores the server's in ctx_. It is put
    // back for the completion, so TearDown ends it.
    mpm_token_t client = ctx_;
    ctx_ = nullptr;

    // Server: verify and acquire in one request.
    script.push_back({.skey = "K2", .creds = "S1", .identity = "alice@nodeA"});
    Bytes stok;
    ASSERT_EQ(receive(ctok, &stok), 0u);
    EXPECT_EQ(seen[1].type, kReqAcqa);
    EXPECT_EQ(seen[1].req_flags, 1u);
    EXPECT_EQ(seen[1].req_uname, "none");
    EXPECT_EQ(seen[1].req_tname, "none");
    EXPECT_EQ(seen[1].req_creds, bytes("C1"));
    EXPECT_EQ(stok, token(kTokInet | kTokMutual, "S1"));
    EXPECT_EQ(name(), "alice@nodeA");
    std::uint8_t id[64];
    pv_int32_t len = sizeof id;
    ASSERT_EQ(mpm_get_client_id(&minor_, ctx_, &len, id), 0u);
    std::int32_t uid;
    // The uid starts at offset 1, after the leading byte, and is copied out because that address
    // is not aligned for an int32.
    std::memcpy(&uid, id + 1, 4);
    EXPECT_EQ(uid, -1);
    // The length is 1 leading byte, 4 of uid, the 11 characters of "alice@nodeA" and a NUL. The
    // uid is -1 because the identity came from a daemon and not from a local account.
    EXPECT_EQ(len, 17);
    // Ends the server's context while ctx_ still refers to it; the next assignment replaces the
    // pointer.
    mpm_end_context(&minor_, ctx_);

    // Client: its daemon vouches for the server as the target.
    ctx_ = client;
    // The identity has to equal the target given to start. No credentials are scripted, since this
    // request only verifies.
    script.push_back({.skey = "K3", .identity = "root@node1"});
    sec_buffer_desc in = view(stok), out{};
    ASSERT_EQ(mpm_complete_sec_context(&minor_, &in, ctx_, &out), 0u);
    EXPECT_EQ(seen[2].type, kReqAuth);
    EXPECT_EQ(seen[2].req_flags, 0u);
    EXPECT_EQ(seen[2].req_creds, bytes("S1"));
    EXPECT_EQ(out.value, nullptr);
    // c still points at the client's context, so this looks at the state the completion left in
    // it.
    EXPECT_EQ(c->state & kCtxEstablished, kCtxEstablished);
    EXPECT_EQ(c->unix_pac.user.unix_id, -1);
    EXPECT_EQ(bytes(c->skey), bytes("K1")) << "the completion's key is not kept";
}

// Without the mutual flag the server only verifies: the request is kReqAuth instead of kReqAcqa,
// and there is no token to send back.
TEST_F(Tcp, ServerWithoutMutual) {
    script.push_back({.skey = "K", .identity = "bob@nodeB"});
    Bytes reply;
    ASSERT_EQ(receive(token(kTokInet, "CR"), &reply), 0u);
    EXPECT_EQ(seen[0].type, kReqAuth);
    EXPECT_EQ(seen[0].req_flags, 0u);
    EXPECT_EQ(seen[0].req_creds, bytes("CR"));
    EXPECT_TRUE(reply.empty());
    EXPECT_EQ(name(), "bob@nodeB");
}

// Each rule of the reply handling, on each request it applies to.
TEST_F(Tcp, RepliesThatFail) {
    // Names the call under test and so the request it causes: kStart acquires, kAuth and kAcqa are
    // receives without and with the mutual flag, and kComplete verifies the server's token.
    enum Step { kStart, kAuth, kAcqa, kComplete };
    struct Case {
        const char *what;
        Step step;
        Answer answer;
        // The expected result. A daemon code of 16 becomes kUnauth on the two receive steps but
        // comes through as 16 on start, and code 4 passes through unchanged.
        std::uint32_t rc;
        int msg;  // 0: the daemon's record; -1: the transport's
    } cases[] = {
        {"start: busy daemon",
         kStart,
         {.hdr_rcode = 109, .skey = "K", .creds = "C"},
         kNoCreds,
         kMsgBadCreds},
        {"auth: busy daemon", kAuth, {.hdr_rcode = 109}, kNoCreds, kMsgBadCreds},
        {"acqa: unknown service", kAcqa, {.hdr_rcode = 100}, kNoCreds, kMsgBadCreds},
        {"complete: busy daemon", kComplete, {.hdr_rcode = 109}, kMismatch, kMsgMismatch},
        {"start: no key", kStart, {.creds = "C"}, kNoCreds, kMsgBadCreds},
        {"start: no credentials", kStart, {.skey = "K"}, kNoCreds, kMsgBadCreds},
        {"auth: no identity", kAuth, {.skey = "K"}, kNoCreds, kMsgBadCreds},
        {"auth: no key", kAuth, {.identity = "a@b"}, kNoCreds, kMsgBadCreds},
        {"auth: identity without its end",
         kAuth,
         {.skey = "K", .identity = "a@b", .identity_nul = false},
         kNoCreds,
         kMsgBadCreds},
        {"acqa: no credentials", kAcqa, {.skey = "K", .identity = "a@b"}, kNoCreds, kMsgBadCreds},
        {"complete: another identity",
         kComplete,
         {.skey = "K", .identity = "root@node2"},
         kMismatch,
         kMsgMismatch},
        {"complete: no identity", kComplete, {.skey = "K"}, kMismatch, kMsgMismatch},
        {"auth: host not trusted", kAuth, {.rep_rcode = 16, .error_msg = 31}, kUnauth, 31},
        {"acqa: host not trusted", kAcqa, {.rep_rcode = 16, .error_msg = 31}, kUnauth, 31},
        {"start: host not trusted", kStart, {.rep_rcode = 16, .error_msg = 31}, 16, 31},
        {"auth: other daemon failure", kAuth, {.rep_rcode = 4, .error_msg = 26}, 4, 26},
        {"auth: transport time-out", kAuth, {.transport = 102}, 102, -1},
        {"complete: transport time-out", kComplete, {.transport = 102}, 102, -1},
    };
    for (const auto &c : cases) {
        // The cases share one fixture, so requests and errors of the previous case are dropped
        // first.
        seen.clear();
        cu_set_no_error_1();
        std::uint32_t rc = 0;
        Bytes out;
        Err e;
        if (c.step == kComplete) {
            // A completion needs a context that start left waiting, so a good answer is spent on
            // that before the one under test is queued.
            script.push_back({.skey = "K", .creds = "C"});
            ASSERT_EQ(start("root@node1", 1, &out), kContinue) << c.what;
            script.push_back(c.answer);
            Bytes stok = token(kTokInet | kTokMutual, "S");
            sec_buffer_desc in = view(stok), o{};
            rc = mpm_complete_sec_context(&minor_, &in, ctx_, &o);
            // The error is taken at once, because the name lookup below fails too and could put
            // its own error in its place.
            e = current_error();
            // A failed completion leaves a shell that only ending accepts.
            char buf[64];
            pv_int32_t len = sizeof buf;
            if (rc != 0) {
                EXPECT_EQ(mpm_get_client_name(&minor_, ctx_, &len, buf), kToken);
            }
        } else if (c.step == kStart) {
            script.push_back(c.answer);
            rc = start("root@node1", 0, &out);
            // tcp_ctx had set ctx_, so a null here shows that the failing call itself gave up the
            // context and cleared the caller's pointer.
            EXPECT_EQ(ctx_, nullptr) << c.what << ": the context stays";
        } else {
            script.push_back(c.answer);
            // The mutual flag in the token is what selects the combined verify-and-acquire
            // request.
            rc = receive(token(c.step == kAcqa ? kTokInet | kTokMutual : kTokInet, "C"), &out);
            EXPECT_EQ(ctx_, nullptr) << c.what << ": the context stays";
            EXPECT_TRUE(out.empty()) << c.what;
        }
        EXPECT_EQ(rc, c.rc) << c.what;
        if (c.step != kComplete) e = current_error();
        // The catalogue tells who reported the failure: pvcas.cat the transport, pvhas.cat the
        // daemon's own error record, pvsec_unixmpm.cat the module.
        const char *cat = c.msg == -1                    ? "pvcas.cat"
                          : (c.msg == 31 || c.msg == 26) ? "pvhas.cat"
                                                         : "pvsec_unixmpm.cat";
        EXPECT_EQ(e.cat, cat) << c.what;
        // For -1 only the catalogue is compared, not the message number.
        if (c.msg > 0) {
            EXPECT_EQ(e.msg, c.msg) << c.what;
        }
        // Only a completion still has its context here, since the other steps were expected to
        // clear it. Ending it lets the next case start afresh.
        if (ctx_) {
            mpm_end_context(&minor_, ctx_);
            ctx_ = nullptr;
        }
    }
}

TEST_F(Tcp, TargetNamesThatCannotBeSplit) {
    std::string long_user(kMaxUser + 1, 'u'), long_host(kMaxHost + 1, 'h');
    std::string u31 = std::string(kMaxUser, 'u') + "@h";
    // One name has no separator and the other two exceed the user and host limits by one
    // character. Nothing is scripted, so a daemon request for any of them would fail the test in
    // scripted.
    const std::string bad[] = {"nohost", long_user + "@h", "u@" + long_host};
    for (const auto &t : bad) {
        Bytes tok;
        EXPECT_EQ(start(t.c_str(), 0, &tok), kArgs) << t;
        EXPECT_EQ(ctx_, nullptr) << t;
        EXPECT_TRUE(tok.empty());
    }
    script.push_back({.skey = "K", .creds = "C"});
    Bytes tok;
    // A user name of exactly kMaxUser characters is still accepted and reaches the daemon whole.
    EXPECT_EQ(start(u31.c_str(), 0, &tok), 0u);
    EXPECT_EQ(seen.back().req_uname, std::string(kMaxUser, 'u'));
}

// A reply token of 3 bytes carries empty credentials: the daemon judges.
TEST_F(Tcp, ReplyTokenWithoutCredentials) {
    script.push_back({.skey = "K", .creds = "C"});
    Bytes tok;
    ASSERT_EQ(start("root@node1", 1, &tok), kContinue);
    script.push_back({.skey = "K", .identity = "root@node1"});
    // Just head, flags and the terminating NUL, with no credential bytes between them.
    Bytes reply{kTokHead, kTokInet | kTokMutual, 0};
    sec_buffer_desc in = view(reply), out{};
    EXPECT_EQ(mpm_complete_sec_context(&minor_, &in, ctx_, &out), 0u);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[1].req_creds.empty());
}

// A UNIX-domain token on a TCP connection is of the wrong kind.
TEST_F(Tcp, LocalTokenOnATcpContext) {
    Bytes out;
    // No answer is scripted: the token has to be refused before the daemon is asked.
    EXPECT_EQ(receive(Bytes{kTokHead, kTokUnix, '/', 0}, &out), kCreds);
    EXPECT_EQ(ctx_, nullptr);
}

// The daemon's socket paths, made as pvcasd makes them.
void make_socket_dirs() {
    // Parents come before children because mkdir makes one level at a time. Results are ignored,
    // since the directories may exist from an earlier test.
    for (const char *d : {"/var/pv", "/var/pv/XK", "/var/pv/XK/soc", "/var/pv/XK/soc/pvcas",
                          "/var/pv/XK/soc/pvcas/server", "/var/pv/XK/soc/pvcas/client"})
        mkdir(d, 0755);
}

constexpr char kServerSocket[] = "/var/pv/XK/soc/pvcas/server/.vorkeltamsquindrelo";

// A daemon stand-in's listening socket at the daemon's path, or -1.
int listen_at_server_socket() {
    // A socket file left behind would make bind fail with EADDRINUSE.
    unlink(kServerSocket);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, kServerSocket);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd, 4) == 0) return fd;
    close(fd);
    return -1;
}

// A stream may deliver a message in pieces, so this reads until n bytes have arrived; an error or
// an early end of the connection returns false.
bool read_exact(int fd, std::uint8_t *to, std::size_t n) {
    while (n > 0) {
        ssize_t got = recv(fd, to, n, 0);
        if (got <= 0) return false;
        to += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// One connection of a daemon stand-in on the real socket: takes the
// request envelope and its record, answers with reply.
void serve_one(int listen_fd, hba_request_t *seen_req, cas_header_t *seen_hdr,
               const hba_reply_t &reply) {
    // Returns nothing because ASSERT requires that in a function using it. Results go to the
    // caller's structures, which may be read only after the thread has been joined.
    int fd = accept(listen_fd, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    std::uint8_t len[4];
    ASSERT_TRUE(read_exact(fd, len, 4));
    Bytes frame(cas__unencode_32int(len));
    // The length prefix does not count itself. What follows is at least 36 bytes: eight 32-bit
    // header words and the 4-byte length of the record.
    ASSERT_GE(frame.size(), 36u);
    ASSERT_TRUE(read_exact(fd, frame.data(), frame.size()));
    pv_uint32_t *h = &seen_hdr->hdr_magic;
    // Relies on the header being eight consecutive 32-bit fields from hdr_magic on.
    for (int i = 0; i < 8; ++i) h[i] = cas__unencode_32int(&frame[4 * i]);
    sec_buffer_desc rec{static_cast<pv_int32_t>(frame.size() - 36), frame.data() + 36};
    ASSERT_EQ(hba_unmarshal_request(&rec, seen_req), 0);
    sec_buffer_desc out{};
    ASSERT_EQ(hba_marshal_reply(&reply, &out), 0);
    // Room for the prefix at 0, the header words at 4 to 35 and the record length at 36; the
    // record is appended from 40 on. A 100-byte record thus gives a prefix of 136 and 140 bytes in
    // all.
    Bytes answer(40);
    cas__encode_32int(static_cast<pv_uint32_t>(36 + out.length), answer.data());
    // The request's own header words are sent back unchanged.
    for (int i = 0; i < 8; ++i) cas__encode_32int(h[i], &answer[4 + 4 * i]);
    cas__encode_32int(static_cast<pv_uint32_t>(out.length), &answer[36]);
    auto *o = static_cast<std::uint8_t *>(out.value);
    answer.insert(answer.end(), o, o + out.length);
    sec_release_buffer(&out);
    ASSERT_EQ(send(fd, answer.data(), answer.size(), 0), static_cast<ssize_t>(answer.size()));
    close(fd);
}

TEST_F(Tcp, ThroughTheDaemonsSocket) {
    // Puts the real transport back in place of the script, so this test covers the wire format and
    // the socket handling as well.
    casd_exchange = casd_exchange_daemon;
    make_socket_dirs();
    Bytes tok;
    // No daemon: the connect finds no socket file.
    EXPECT_EQ(start("root@node1", 0, &tok), kSocket);
    Err e = current_error();
    EXPECT_EQ(e.id, 10);
    EXPECT_EQ(e.cat, "pvcas.cat");
    EXPECT_EQ(e.msg, 7);
    // The error's arguments name the failing call and its errno as text.
    ASSERT_EQ(e.args.size(), 2u);
    EXPECT_EQ(e.args[0], "connect()");
    EXPECT_EQ(e.args[1], std::to_string(ENOENT));
    EXPECT_EQ(ctx_, nullptr);

    // The socket listens before the thread starts, so a connect that comes ahead of accept waits
    // in the backlog instead of failing.
    int lfd = listen_at_server_socket();
    ASSERT_GE(lfd, 0);
    Bytes key = bytes("K1"), creds = bytes("C1");
    // The views borrow key and creds, which must stay alive until the thread has been joined.
    hba_reply_t reply{HBA_REP_MAGIC, 1, 0, 0, nullptr, {1, view(key)}, view(creds), {}};
    hba_request_t req{};
    cas_header_t hdr{};
    std::thread daemon([&] { serve_one(lfd, &req, &hdr, reply); });
    EXPECT_EQ(start("root@node1", 1, &tok), kContinue);
    // The join comes before req and hdr are read, because the thread writes them.
    daemon.join();
    close(lfd);
    unlink(kServerSocket);
    EXPECT_EQ(hdr.hdr_magic, CAS_HDR_MAGIC);
    EXPECT_EQ(hdr.hdr_service, CAS_SVC_HBAS);
    EXPECT_EQ(hdr.hdr_msgtype, CAS_REQ_ACQC);
    EXPECT_EQ(req.req_magic, HBA_REQ_MAGIC);
    EXPECT_EQ(req.req_flags, 1u);
    EXPECT_STREQ(static_cast<char *>(req.req_uname.value), "root");
    EXPECT_STREQ(static_cast<char *>(req.req_tname.value), "node1");
    hba_release_request(&req);
    EXPECT_EQ(tok, token(kTokInet | kTokMutual, "C1"));
    auto *c = static_cast<mpm_ctx_token_s *>(ctx_);
    EXPECT_EQ(bytes(c->skey), key);
    // The client's socket file went with its connection.
    DIR *d = opendir("/var/pv/XK/soc/pvcas/client");
    ASSERT_NE(d, nullptr);
    // Counts the entries that do not begin with a dot, which also leaves out "." and "..".
    int files = 0;
    while (dirent *ent = readdir(d)) files += ent->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(files, 0);
}

// A busy daemon answers the 40 bytes of the busy envelope, which the
// transport returns as its error 109: the module still fails as for any
// refused envelope, with 23 and its own message, not with the transport's.
TEST_F(Tcp, ABusyDaemonOnItsSocketFailsAsARefusal) {
    casd_exchange = casd_exchange_daemon;
    make_socket_dirs();
    int lfd = listen_at_server_socket();
    ASSERT_GE(lfd, 0);
    // Reads the whole request before answering, then sends an envelope without a record.
    std::thread daemon([&] {
        int fd = accept(lfd, nullptr, nullptr);
        ASSERT_GE(fd, 0);
        std::uint8_t len[4];
        ASSERT_TRUE(read_exact(fd, len, 4));
        Bytes frame(cas__unencode_32int(len));
        ASSERT_TRUE(read_exact(fd, frame.data(), frame.size()));
        // The prefix says 36, and magic and version are the first two header words. The code 109
        // at offset 20 is the fifth, and the zeroed last four bytes say that no record follows.
        Bytes busy(40, 0);
        cas__encode_32int(36, busy.data());
        cas__encode_32int(CAS_HDR_MAGIC, &busy[4]);
        cas__encode_32int(CAS_HDR_VERSION, &busy[8]);
        cas__encode_32int(109, &busy[20]);
        ASSERT_EQ(send(fd, busy.data(), busy.size(), 0), 40);
        close(fd);
    });
    Bytes tok;
    EXPECT_EQ(start("root@node1", 0, &tok), kNoCreds);
    daemon.join();
    close(lfd);
    unlink(kServerSocket);
    // The daemon thread is finished by now, and the error is that of start, which ran on this
    // thread.
    Err e = current_error();
    EXPECT_EQ(e.id, static_cast<int>(kNoCreds));
    EXPECT_EQ(e.msg, kMsgBadCreds);
    EXPECT_EQ(ctx_, nullptr);
}

}  // namespace
}  // namespace unixtest
