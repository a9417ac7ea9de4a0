// The module's routines called directly: errors, names, identity buffers,
// the peer checks of a local connection, and user switching.
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <cstring>
#include <fstream>

#include "unixmpm_test.h"

namespace unixtest {
namespace {

// Calls the module's mpm_ routines directly and checks return codes, the recorded error and the
// structures behind the tokens. The fixture starts a service token for each test and afterwards
// ends what is left in svc_ and ctx_ and closes fds_. Contexts sit on a socketpair where the peer
// does not matter, and on a connection with a forked process where the module has to look at a
// socket file. The user switches and ownership changes need the tests to run as root, and pipes
// keep parent and child in step.
class Module : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!node_ready(&why)) GTEST_SKIP() << why;
        ASSERT_EQ(mpm_start(&minor_, 0, &svc_), 0u);
        cu_set_no_error_1();
    }
    void TearDown() override {
        // Runs after a skip or a failed assertion too, hence the null checks. A test that ends
        // ctx_ itself must null it, or it is ended twice.
        if (ctx_) mpm_end_context(&minor_, ctx_);
        if (svc_) mpm_end(&minor_, 0, svc_);
        for (int fd : fds_) close(fd);
        cu_set_no_error_1();
    }
    // A context on one end of a socketpair: UNIX-domain, not bound by the
    // library.
    mpm_token_t unix_ctx() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // Both ends go to fds_ for TearDown to close. The context uses sv[0], so fds_[0] is the
        // socket of the first context made here.
        fds_.push_back(sv[0]);
        fds_.push_back(sv[1]);
        sec_socket_info_desc info{sv[0], kSockUnix | kSockNoBind, nullptr};
        mpm_token_t ctx = nullptr;
        EXPECT_EQ(mpm_set_ctx_attribute(&minor_, svc_, 1, &info, &ctx), 0u);
        return ctx;
    }
    // A server context on a connection from a client bound at client_path.
    mpm_token_t server_ctx(int accepted) {
        sec_socket_info_desc info{accepted, kSockUnix | kSockNoBind, nullptr};
        mpm_token_t ctx = nullptr;
        EXPECT_EQ(mpm_set_ctx_attribute(&minor_, svc_, 1, &info, &ctx), 0u);
        return ctx;
    }
    std::uint32_t receive(const Bytes &token, Bytes *reply = nullptr) {
        Bytes t = token;
        sec_buffer_desc in = view(t), out{};
        // Starts nonzero so that the check for 0 proves the routine wrote it, on refusals as well
        // as on success.
        pv_uint32_t flags = 7;
        // ctx_ goes in by address: a refused peer token makes the routine null it, which the tests
        // check and which keeps TearDown from ending it again.
        std::uint32_t rc = mpm_receive_sec_context(&minor_, svc_, &in, &ctx_, &out, &flags);
        EXPECT_EQ(flags, 0u);
        if (reply) *reply = bytes(out);
        mpm_release_buffer(&minor_, &out);
        return rc;
    }
    static Bytes uds_token(const std::string &path, std::uint8_t flags = kTokUnix) {
        // Head byte, flags, path, NUL: "/x" gives 5 bytes.
        Bytes t{kTokHead, flags};
        t.insert(t.end(), path.begin(), path.end());
        t.push_back(0);
        return t;
    }

    pv_uint32_t minor_ = 0;
    mpm_token_t svc_ = nullptr;
    mpm_token_t ctx_ = nullptr;
    std::vector<int> fds_;
};

TEST_F(Module, ErrorsOfTheRoutines) {
    ASSERT_EQ(mpm_login_as_service(&minor_, nullptr, svc_), 0u);
    mpm_token_t ctx = unix_ctx();
    ASSERT_NE(ctx, nullptr);
    char buf[256];
    pv_int32_t len = sizeof buf;
    // Apart from no_fd, these reuse the live socket under ctx, so that a refusal comes from the
    // flags or the path and not from a bad descriptor.
    sec_socket_info_desc both{fds_[0], kSockUnix | kSockInet, nullptr};
    sec_socket_info_desc neither{fds_[0], 0, nullptr};
    sec_socket_info_desc unbound{fds_[0], kSockUnix, nullptr};
    std::string long_path(kMaxPath + 1, 'p');
    sec_socket_info_desc too_long{fds_[0], kSockUnix, long_path.data()};
    sec_socket_info_desc no_fd{-1, kSockUnix | kSockNoBind, nullptr};
    sec_socket_info_desc inet_on_unix{fds_[0], kSockInet, nullptr};
    mpm_token_t out = nullptr;
    struct Case {
        const char *what;
        std::uint32_t rc;
        int msg;
        std::function<std::uint32_t()> call;
    } cases[] = {
        {"attribute 2", kArgs, kMsgArgs,
         [&] { return mpm_set_ctx_attribute(&minor_, svc_, 2, &neither, &out); }},
        {"no socket information", kArgs, kMsgArgs,
         [&] { return mpm_set_ctx_attribute(&minor_, svc_, 1, nullptr, &out); }},
        {"no out pointer", kArgs, kMsgArgs,
         [&] { return mpm_set_ctx_attribute(&minor_, svc_, 1, &unbound, nullptr); }},
        {"both kinds", kArgs, kMsgArgs,
         [&] { return mpm_set_ctx_attribute(&minor_, svc_, 1, &both, &out); }},
        {"neither kind", kArgs, kMsgArgs,
         [&] { return mpm_set_ctx_attribute(&minor_, svc_, 1, &neither, &out); }},
        {"bound without a path", kArgs, kMsgArgs,
         [&] { return mpm_set_ctx_attribute(&minor_, svc_, 1, &unbound, &out); }},
        {"path of 105", kArgs, kMsgArgs,
         [&] { return mpm_set_ctx_attribute(&minor_, svc_, 1, &too_long, &out); }},
        {"negative descriptor", kSocket, kMsgSocket,
         [&] { return mpm_set_ctx_attribute(&minor_, svc_, 1, &no_fd, &out); }},
        {"TCP flag on a local socket", kSocket, kMsgSocketErrno,
         [&] { return mpm_set_ctx_attribute(&minor_, svc_, 1, &inet_on_unix, &out); }},
        {"context token as service token", kToken, kMsgToken,
         [&] { return mpm_set_ctx_attribute(&minor_, ctx, 1, &unbound, &out); }},
        {"service token to mpm_end, wrong kind", kToken, kMsgToken,
         [&] { return mpm_end(&minor_, 0, ctx); }},
        {"service token as context token", kToken, kMsgToken,
         [&] { return mpm_get_client_name(&minor_, svc_, &len, buf); }},
        {"never established: client name", kToken, kMsgToken,
         [&] { return mpm_get_client_name(&minor_, ctx, &len, buf); }},
        {"never established: mapped name", kToken, kMsgToken,
         [&] { return mpm_get_mapped_name(&minor_, ctx, &len, buf); }},
        {"never established: client id", kToken, kMsgToken,
         [&] { return mpm_get_client_id(&minor_, ctx, &len, buf); }},
        {"completion never asked for", kToken, kMsgToken,
         [&] {
             Bytes t = uds_token("/x");
             sec_buffer_desc in = view(t), o{};
             return mpm_complete_sec_context(&minor_, &in, ctx, &o);
         }},
        {"data on a service token", kToken, kMsgToken,
         [&] {
             Bytes t{1};
             sec_buffer_desc in = view(t), o{};
             return mpm_prepare_data(&minor_, svc_, 0x100000, &in, &o);
         }},
        {"target name without a host", kArgs, kMsgArgs,
         [&] {
             return mpm_get_target_name(&minor_, svc_, const_cast<char *>("s"), nullptr, &len, buf);
         }},
        {"unknown host", kNoHost, kMsgNoHost,
         [&] {
             return mpm_get_target_name(&minor_, svc_, const_cast<char *>("s"),
                                        const_cast<char *>("no-such-host.invalid"), &len, buf);
         }},
    };
    for (const auto &c : cases) {
        // Clearing first makes sure that the error read below was set by this call and not left by
        // the one before.
        cu_set_no_error_1();
        out = nullptr;
        EXPECT_EQ(c.call(), c.rc) << c.what;
        Err e = current_error();
        EXPECT_EQ(e.id, static_cast<int>(c.rc)) << c.what;
        EXPECT_EQ(e.msg, c.msg) << c.what;
        EXPECT_EQ(e.cat, "pvsec_unixmpm.cat") << c.what;
        EXPECT_EQ(out, nullptr) << c.what << ": a token was handed out";
    }
    // ctx is local, so TearDown does not know it. That it still ends with 0 shows that the
    // wrong-kind calls, mpm_end among them, did not destroy it.
    EXPECT_EQ(mpm_end_context(&minor_, ctx), 0u);
}

// Peer tokens are read within their length; their kinds must match the
// connection's. Each failure takes the context away.
TEST_F(Module, PeerTokensThatAreRefused) {
    ASSERT_EQ(mpm_login_as_service(&minor_, nullptr, svc_), 0u);
    // kBadBuffer is for tokens cut short or without their NUL, kCreds for a kind that is none,
    // both or not the connection's. For the TCP kind the length decides first: 2 bytes give
    // kBadBuffer, while the same kind followed by 'c' and a NUL gets as far as kCreds.
    struct Case {
        const char *what;
        Bytes token;
        std::uint32_t rc;
    } cases[] = {
        {"empty", {}, kBadBuffer},
        {"head only", {kTokHead}, kBadBuffer},
        {"path without its end", {kTokHead, kTokUnix, '/', 'x'}, kBadBuffer},
        {"no kind", {kTokHead, 0, 0}, kCreds},
        {"both kinds", {kTokHead, kTokUnix | kTokInet, 0}, kCreds},
        {"TCP on a local connection", {kTokHead, kTokInet, 'c', 0}, kCreds},
        {"TCP token of 2 bytes", {kTokHead, kTokInet}, kBadBuffer},
    };
    for (const auto &c : cases) {
        ctx_ = unix_ctx();
        EXPECT_EQ(receive(c.token), c.rc) << c.what;
        EXPECT_EQ(ctx_, nullptr) << c.what;
    }
    // Receiving needs a service that holds credentials.
    mpm_token_t fresh = nullptr;
    ASSERT_EQ(mpm_start(&minor_, 0, &fresh), 0u);
    // receive() uses svc_, so the token without a login is swapped in. The refusal is kToken and,
    // unlike a bad peer token, leaves the context in place, to be ended here.
    std::swap(fresh, svc_);
    ctx_ = unix_ctx();
    EXPECT_EQ(receive(uds_token("/x")), kToken);
    EXPECT_NE(ctx_, nullptr);
    mpm_end_context(&minor_, ctx_);
    ctx_ = nullptr;
    std::swap(fresh, svc_);
    mpm_end(&minor_, 0, fresh);
}

TEST_F(Module, OnlyRootLogsInAsService) {
    IN_CHILD_AS(kDaemonUid, kDaemonUid, {
        EXPECT_EQ(mpm_login_as_service(&minor_, nullptr, svc_), kCreds);
        EXPECT_EQ(current_error().msg, kMsgCreds);
        EXPECT_EQ(mpm_login_as_client(&minor_, nullptr, svc_), kCreds);
    });
    EXPECT_EQ(mpm_login_as_service(&minor_, nullptr, svc_), 0u);
    auto *s = static_cast<mpm_svc_token_s *>(svc_);
    // Compares the whole state, so an extra bit set by the login would fail too. The service's own
    // name is plain "root", without the @ part that a peer's name carries.
    EXPECT_EQ(s->state, kSvcStarted | kSvcCreds);
    EXPECT_STREQ(s->unix_pac.user.name, "root");
    EXPECT_EQ(s->process_id, getpid());
}

TEST_F(Module, TargetNamesFromTheHostsFile) {
    char buf[64];
    struct Case {
        const char *host;
        const char *name;
    } cases[] = {
        {"10.1.2.3", "root@node1"}, {"node1-alias", "root@node1"}, {"node1", "root@node1"}};
    // An address, an alias and the name itself come out as the same host name. The service name
    // "hub" does not show in the result.
    for (const auto &c : cases) {
        // Too short on purpose: "root@node1" is 10 characters and a NUL, so the refusal must set
        // len to 11.
        pv_int32_t len = 8;
        EXPECT_EQ(mpm_get_target_name(&minor_, svc_, const_cast<char *>("hub"),
                                      const_cast<char *>(c.host), &len, buf),
                  kMemory)
            << c.host;
        EXPECT_EQ(len, 11) << c.host;
        // Filling with 'x' makes a missing NUL visible: the comparison below takes 11 bytes on
        // both sides, the terminator included.
        std::memset(buf, 'x', sizeof buf);
        len = 11;
        ASSERT_EQ(mpm_get_target_name(&minor_, svc_, const_cast<char *>("hub"),
                                      const_cast<char *>(c.host), &len, buf),
                  0u)
            << c.host;
        EXPECT_EQ(std::string(buf, 11), std::string(c.name, 11)) << c.host;
    }
}

TEST_F(Module, DataPassesUnchanged) {
    ctx_ = unix_ctx();
    Bytes data = bytes("some data");
    sec_buffer_desc in = view(data), out{};
    ASSERT_EQ(mpm_prepare_data(&minor_, ctx_, 0x100000, &in, &out), 0u);
    EXPECT_EQ(bytes(out), data);
    // The output must have memory of its own, or mpm_release_buffer would be handed the bytes that
    // data owns.
    EXPECT_NE(out.value, in.value);
    mpm_release_buffer(&minor_, &out);
    ASSERT_EQ(mpm_process_data(&minor_, ctx_, &in, &out), 0u);
    EXPECT_EQ(bytes(out), data);
    mpm_release_buffer(&minor_, &out);
    EXPECT_EQ(out.value, nullptr);
    pv_int32_t life = 0;
    EXPECT_EQ(mpm_get_ctx_lifetime(&minor_, ctx_, &life), 0u);
    EXPECT_EQ(life, -1);
}

// A client that runs as daemon, bound at client and connected to the
// server's socket; the child waits until the parent is done.
class Peer {
  public:
    // The parent listens before the fork, so the child has a socket to connect to. The child then
    // reports 'y' or 'n' on go_ and blocks on done_, staying alive as the peer until the
    // destructor runs.
    Peer(const std::string &client, const std::string &server) : client_(client) {
        listen_ = listen_at(server);
        EXPECT_GE(listen_, 0);
        EXPECT_EQ(pipe(go_), 0);
        EXPECT_EQ(pipe(done_), 0);
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            // If the child kept its copy of the write end, it would not see end of file on done_
            // when the parent closes its own.
            close(done_[1]);
            if (setgid(kDaemonUid) != 0 || setuid(kDaemonUid) != 0) _exit(3);
            int fd = connect_from(client, server);
            char c = fd >= 0 ? 'y' : 'n';
            if (write(go_[1], &c, 1) != 1) _exit(4);
            // No byte is sent: closing the pipe makes read return 0, which is not below 0, so the
            // child exits with 0.
            if (read(done_[0], &c, 1) < 0) _exit(5);
            _exit(0);
        }
        char c = 0;
        EXPECT_EQ(read(go_[0], &c, 1), 1);
        EXPECT_EQ(c, 'y') << "the client could not connect";
        // Bounded: a client that never connects fails the test.
        pollfd p{listen_, POLLIN, 0};
        if (c == 'y' && poll(&p, 1, 10000) == 1) accepted_ = accept(listen_, nullptr, nullptr);
        EXPECT_GE(accepted_, 0);
    }
    ~Peer() {
        // Must come before waitpid: the child waits for this close, and the parent would otherwise
        // wait for the child without end.
        close(done_[1]);
        int status = 0;
        waitpid(pid_, &status, 0);
        close(accepted_);
        close(listen_);
        close(go_[0]);
        close(go_[1]);
        close(done_[0]);
        unlink(client_.c_str());
    }
    int fd() const { return accepted_; }

  private:
    std::string client_;
    int listen_ = -1, accepted_ = -1;
    int go_[2]{}, done_[2]{};
    pid_t pid_ = -1;
};

TEST_F(Module, TheServerKnowsTheClientByItsSocket) {
    ASSERT_EQ(mpm_login_as_service(&minor_, nullptr, svc_), 0u);
    std::string cpath = kSockDir + "peer-client";
    Peer peer(cpath, kSockDir + "peer-server");
    ctx_ = server_ctx(peer.fd());
    Bytes reply;
    ASSERT_EQ(receive(uds_token(cpath, kTokUnix | kTokMutual), &reply), 0u);
    // The answer is 3 bytes: head, flags and an empty path, as the client has already connected to
    // the server's path.
    EXPECT_EQ(reply, (Bytes{kTokHead, kTokMutual | kTokUnix, 0}));
    auto *c = static_cast<mpm_ctx_token_s *>(ctx_);
    EXPECT_EQ(c->state, kCtxCreated | kCtxUnix | kCtxEstablished);
    EXPECT_STREQ(c->unix_pac.user.name, "daemon@LOCALHOST");
    EXPECT_EQ(c->unix_pac.user.unix_id, 1);
    EXPECT_EQ(c->unix_pac.group.unix_id, 1);
    EXPECT_STREQ(c->unix_pac.group.name, "daemon");
    // The primary group is in unix_pac.group and is not repeated in the list, so the supplementary
    // pvextra is the single entry.
    ASSERT_EQ(c->unix_pac.grpcnt, 1);
    EXPECT_EQ(c->unix_pac.grplist[0].unix_id, static_cast<std::int32_t>(kExtraGid));
    EXPECT_STREQ(c->unix_pac.grplist[0].name, "pvextra");

    char name[64];
    // "daemon@LOCALHOST" is 16 characters, so 16 is one short for the NUL. The failed call sets
    // len to 17, and the next call succeeds with that value.
    pv_int32_t len = 16;
    EXPECT_EQ(mpm_get_client_name(&minor_, ctx_, &len, name), kMemory);
    EXPECT_EQ(len, 17);
    ASSERT_EQ(mpm_get_mapped_name(&minor_, ctx_, &len, name), 0u);
    EXPECT_STREQ(name, "daemon@LOCALHOST");
    std::uint8_t id[64];
    // One short again: a first byte, four for the uid and 17 for the name with its NUL make 22.
    len = 21;
    EXPECT_EQ(mpm_get_client_id(&minor_, ctx_, &len, id), kMemory);
    EXPECT_EQ(len, 22);
    ASSERT_EQ(mpm_get_client_id(&minor_, ctx_, &len, id), 0u);
    EXPECT_EQ(Bytes(id, id + len), identity(1, "daemon@LOCALHOST"));
}

// The name a client was bound at no longer names its own socket: it may
// have been swapped for a link to, or a socket of, root.
TEST_F(Module, AClientThatSwapsItsNameIsRefused) {
    ASSERT_EQ(mpm_login_as_service(&minor_, nullptr, svc_), 0u);
    std::string root_sock = kSockDir + "root-owned";
    int rootfd = listen_at(root_sock);
    ASSERT_GE(rootfd, 0);
    struct Case {
        const char *what;
        std::function<void(const std::string &)> swap;
        bool token_names_other = false;
    } cases[] = {
        {"a link to root's socket",
         [&](const std::string &p) {
             unlink(p.c_str());
             ASSERT_EQ(symlink(root_sock.c_str(), p.c_str()), 0);
         }},
        {"root's socket under its name",
         [&](const std::string &p) {
             unlink(p.c_str());
             ASSERT_EQ(rename(root_sock.c_str(), p.c_str()), 0);
             // The listener whose file was renamed goes and a new one takes the old path, since
             // the last case names root_sock again.
             close(rootfd);
             rootfd = listen_at(root_sock);
         }},
        {"a regular file of its own",
         [&](const std::string &p) {
             unlink(p.c_str());
             std::ofstream(p) << "x";
             // Ownership alone must not pass: this file belongs to the client's user but is no
             // socket.
             ASSERT_EQ(chown(p.c_str(), kDaemonUid, kDaemonUid), 0);
         }},
        {"its name gone", [&](const std::string &p) { unlink(p.c_str()); }},
        {"a token naming another path", [](const std::string &) {}, true},
    };
    for (const auto &c : cases) {
        std::string cpath = kSockDir + "swapper";
        // Built anew for each case. Its destructor unlinks cpath, so what a swap left there does
        // not reach the next client; for a link, the link goes and its target stays.
        Peer peer(cpath, kSockDir + "swap-server");
        // Runs after the client has connected and before the server looks, so the connection
        // itself is in order and just the name has changed.
        c.swap(cpath);
        ctx_ = server_ctx(peer.fd());
        cu_set_no_error_1();
        EXPECT_EQ(receive(uds_token(c.token_names_other ? root_sock : cpath)), kUdsAuth) << c.what;
        EXPECT_EQ(current_error().msg, kMsgAuth) << c.what;
        EXPECT_EQ(ctx_, nullptr) << c.what;
    }
    close(rootfd);
}

// Mutual authentication: the client takes the server's identity from the
// listening socket's file, which must belong to the listener.
TEST_F(Module, TheClientChecksTheServersSocketFile) {
    std::string spath = kSockDir + "mutual-server", cpath = kSockDir + "mutual-client";
    struct Case {
        uid_t listener;
        // When set, root listens but the file is given to daemon, so the file's owner and the
        // listener disagree and completion must fail.
        bool chowned;
        std::uint32_t rc;
        const char *name;
    } cases[] = {
        {0, false, 0, "root@LOCALHOST"},
        {kDaemonUid, false, 0, "daemon@LOCALHOST"},
        {0, true, kUdsAuth, nullptr},
    };
    for (const auto &c : cases) {
        unlink(spath.c_str());  // another user's listener cannot remove root's
        int ready[2], done[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(done), 0);
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            close(done[1]);
            if (c.listener != 0 && (setgid(c.listener) != 0 || setuid(c.listener) != 0)) _exit(3);
            int l = listen_at(spath);
            char ok = l >= 0 ? 'y' : 'n';
            if (write(ready[1], &ok, 1) != 1) _exit(4);
            if (read(done[0], &ok, 1) < 0) _exit(5);
            _exit(0);
        }
        close(done[0]);
        char ok = 0;
        ASSERT_EQ(read(ready[0], &ok, 1), 1);
        ASSERT_EQ(ok, 'y');
        if (c.chowned) {
            ASSERT_EQ(chown(spath.c_str(), kDaemonUid, kDaemonUid), 0);
        }
        int fd = connect_from(cpath, spath);
        ASSERT_GE(fd, 0);
        fds_.push_back(fd);
        sec_socket_info_desc info{fd, kSockUnix | 0x80000000u, cpath.data()};
        ASSERT_EQ(mpm_set_ctx_attribute(&minor_, svc_, 1, &info, &ctx_), 0u);
        sec_buffer_desc out{};
        // With flag 1 the context is not finished yet: kContinue asks for the server's reply, and
        // the token sent out names the client's path with kTokMutual set.
        ASSERT_EQ(
            mpm_start_sec_context(&minor_, svc_, const_cast<char *>("root@x"), 1, &ctx_, &out),
            kContinue);
        EXPECT_EQ(bytes(out), uds_token(cpath, kTokUnix | kTokMutual));
        mpm_release_buffer(&minor_, &out);
        // Written by hand, as the child listens without running the module. It carries no name, so
        // the identity checked below must come from the connection and the socket file.
        Bytes reply{kTokHead, kTokMutual | kTokUnix, 0};
        sec_buffer_desc in = view(reply);
        EXPECT_EQ(mpm_complete_sec_context(&minor_, &in, ctx_, &out), c.rc) << c.listener;
        auto *ctx = static_cast<mpm_ctx_token_s *>(ctx_);
        if (c.name) {
            EXPECT_STREQ(ctx->unix_pac.user.name, c.name);
            EXPECT_EQ(ctx->state & kCtxEstablished, kCtxEstablished);
        } else {
            // ctx_ itself is passed, not its address, so it stays set after a failure and the
            // context is marked released instead. mpm_end_context still takes it and returns 0.
            EXPECT_EQ(ctx->magic, kCtxReleased);
        }
        EXPECT_EQ(mpm_end_context(&minor_, ctx_), 0u);
        ctx_ = nullptr;
        // Closing the pipe ends the child's read, so it has to come before waitpid.
        close(done[1]);
        waitpid(pid, nullptr, 0);
        close(ready[0]);
        close(ready[1]);
    }
}

TEST_F(Module, EndingAClientContextRemovesOnlyItsSocket) {
    std::string path = kSockDir + "ending";
    // The first round leaves the socket file in place and expects it gone afterwards; the second
    // puts a regular file at the same path and expects it kept.
    for (bool socket_file : {true, false}) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        fds_.push_back(fd);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, path.c_str());
        unlink(path.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        sec_socket_info_desc info{fd, kSockUnix | 0x80000000u, path.data()};
        mpm_token_t ctx = nullptr;
        ASSERT_EQ(mpm_set_ctx_attribute(&minor_, svc_, 1, &info, &ctx), 0u);
        if (!socket_file) {
            unlink(path.c_str());
            std::ofstream(path) << "keep";
        }
        ASSERT_EQ(mpm_end_context(&minor_, ctx), 0u);
        struct stat sb;
        EXPECT_EQ(lstat(path.c_str(), &sb) == 0, !socket_file)
            << (socket_file ? "the socket stays behind" : "a file that is no socket was removed");
    }
    unlink(path.c_str());
}

TEST_F(Module, LoginAsUserChecksTheBufferAndTheName) {
    Bytes no_nul = identity(1, "daemon@LOCALHOST");
    no_nul.pop_back();
    // kBadBuffer is for a buffer whose form is wrong, kUserInfo for a well-formed one whose uid is
    // unknown or does not go with the name. "daemonx" starts with the right name, so a comparison
    // of the first 6 characters would let it through.
    struct Case {
        const char *what;
        Bytes buffer;
        std::uint32_t rc;
    } cases[] = {
        {"empty", {}, kBadBuffer},
        {"five bytes", {1, 1, 0, 0, 0}, kBadBuffer},
        {"first byte 0", identity(1, "daemon@LOCALHOST", 0), kBadBuffer},
        {"name without its end", no_nul, kBadBuffer},
        {"another user's name", identity(1, "root@LOCALHOST"), kUserInfo},
        {"a longer name", identity(1, "daemonx@LOCALHOST"), kUserInfo},
        {"unknown uid", identity(54321, "nobody54321@LOCALHOST"), kUserInfo},
    };
    for (const auto &c : cases) {
        Bytes b = c.buffer;
        sec_buffer_desc in = view(b);
        EXPECT_EQ(mpm_login_as_user(&minor_, &in, nullptr, 0, svc_), c.rc) << c.what;
        // A refused login must leave the user unswitched; the cases after it still need root.
        EXPECT_EQ(getuid(), 0u) << c.what;
    }
    Bytes good = identity(1, "daemon@LOCALHOST");
    sec_buffer_desc in = view(good);
    // A context token is refused where a service token belongs. Storing it in ctx_ leaves it for
    // TearDown to end.
    EXPECT_EQ(mpm_login_as_user(&minor_, &in, nullptr, 0, ctx_ = unix_ctx()), kToken);
    // Done in a child, because the switch gives up root for good and the test process still needs
    // it. The group checks show that daemon's supplementary group came in and that root's group 0
    // went.
    IN_CHILD_AS(0, 0, {
        ASSERT_EQ(mpm_login_as_user(&minor_, &in, nullptr, 0, svc_), 0u);
        EXPECT_EQ(getuid(), 1u);
        EXPECT_EQ(geteuid(), 1u);
        EXPECT_EQ(getgid(), 1u);
        gid_t groups[64];
        int n = getgroups(64, groups);
        std::vector<gid_t> g(groups, groups + (n > 0 ? n : 0));
        EXPECT_NE(std::find(g.begin(), g.end(), kExtraGid), g.end());
        EXPECT_EQ(std::find(g.begin(), g.end(), 0u), g.end()) << "root's group kept";
        auto *s = static_cast<mpm_svc_token_s *>(svc_);
        EXPECT_STREQ(s->unix_pac.user.name, "daemon@LOCALHOST");
        EXPECT_EQ(s->unix_pac.user.unix_id, 1);
    });
}

}  // namespace
}  // namespace unixtest
