// Local sessions through the security library, which loads the installed
// module by its pvsec.cfg line: a root server and clients of root and of
// another user, each in a process of its own.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "unixmpm_test.h"

namespace unixtest {
namespace {

const std::string kServer = kSockDir + "hub-server";

struct Result {
    std::string network, mapped;
    Bytes identity;  // what the library hands out: its head, then ours
};

class Handshake : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!node_ready(&why)) GTEST_SKIP() << why;
        listen_ = listen_at(kServer);
        ASSERT_GE(listen_, 0);
    }
    void TearDown() override {
        close(listen_);
        cu_set_no_error_1();
    }

    // The client's side, in a child running as uid: offers, starts, and
    // completes when the server answers; checks its socket file is gone.
    static void client(pv_uint32_t flags) {
        sec_status_desc st{};
        sec_token_t svc = nullptr, ctx = nullptr;
        ASSERT_EQ(sec_start(&st, 0, &svc), 0);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(sec_setup_socket(svc, fd, kSockUnix, kSockDir.c_str(), &ctx), 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, kServer.c_str());
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        sockaddr_un me{};
        socklen_t len = sizeof me;
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&me), &len), 0);
        std::string bound = me.sun_path;
        struct stat sb;
        ASSERT_EQ(lstat(bound.c_str(), &sb), 0);
        EXPECT_EQ(sb.st_uid, geteuid());

        sec_buffer_desc offer{};
        pv_int32_t count = 0;
        ASSERT_EQ(sec_get_auth_methods(&offer, &count), 0);
        EXPECT_EQ(count, 1);
        send_buf(fd, bytes(offer));
        sec_release_buffer(&offer);
        Bytes list = recv_buf(fd);
        sec_buffer_desc l = view(list), out{};
        int rc = sec_start_sec_context(&st, svc, &l, "pvhub", "localhost", flags, &ctx, &out);
        ASSERT_EQ(rc, (flags & 1) ? 1 : 0) << "major " << st.maj_stat << " in " << st.desc;
        send_buf(fd, bytes(out));
        sec_release_buffer(&out);
        // The server answers every buffer, if only with nothing: it looks at
        // the socket file meanwhile.
        Bytes reply = recv_buf(fd);
        if (flags & 1) {
            ASSERT_FALSE(reply.empty()) << "no reply from the server";
            sec_buffer_desc r = view(reply);
            ASSERT_EQ(sec_complete_sec_context(&st, &r, &ctx, &out), 0)
                << "major " << st.maj_stat << " in " << st.desc;
            sec_release_buffer(&out);
        }
        ASSERT_EQ(sec_end_context(&st, ctx, nullptr), 0);
        EXPECT_NE(lstat(bound.c_str(), &sb), 0) << "the client's socket stays behind";
        sec_end(&st, 0, svc);
        close(fd);
    }

    // The server's side of one session; fills what it learnt of the client.
    void serve(Result *r, int *status) {
        sec_status_desc st{};
        sec_token_t svc = nullptr, ctx = nullptr;
        ASSERT_EQ(sec_start(&st, 0, &svc), 0);
        ASSERT_EQ(sec_login_as_service(&st, "hub", svc), 0);
        pollfd p{listen_, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1) << "no client came";
        int fd = accept(listen_, nullptr, nullptr);
        ASSERT_GE(fd, 0);
        Bytes offer = recv_buf(fd);
        sec_buffer_desc o = view(offer), shared{};
        ASSERT_EQ(sec_reconcile_auth_methods(&o, &shared), 0);
        send_buf(fd, bytes(shared));
        ASSERT_EQ(sec_setup_socket(svc, fd, kSockUnix | kSockNoBind, nullptr, &ctx), 0);
        ASSERT_EQ(sec_set_reconciled_methods(ctx, &shared), 0);
        sec_release_buffer(&shared);
        Bytes in = recv_buf(fd);
        sec_buffer_desc b = view(in), reply{};
        *status = sec_receive_sec_context(&st, svc, &b, &ctx, &reply);
        EXPECT_EQ(*status, 0) << "major " << st.maj_stat << " in " << st.desc << ", error "
                              << current_error().msg;
        send_buf(fd, bytes(reply));
        sec_release_buffer(&reply);
        if (*status == 0) {
            char *network = nullptr, *mapped = nullptr;
            sec_buffer_desc id{};
            ASSERT_EQ(sec_get_client_identity(&st, ctx, &network, &mapped, &id), 0);
            r->network = network;
            r->mapped = mapped;
            r->identity = bytes(id);
            sec_release_name(network);
            sec_release_name(mapped);
            sec_release_buffer(&id);
        }
        sec_end_context(&st, ctx, nullptr);
        sec_end(&st, 0, svc);
        close(fd);
    }

    // One session with a client running as uid.
    Result session(uid_t uid, pv_uint32_t flags) {
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(3);
            client(flags);
            std::fflush(nullptr);
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        Result r;
        int status = -1;
        serve(&r, &status);
        EXPECT_EQ(status, 0) << "the server's receive";
        int wstatus = 0;
        EXPECT_EQ(waitpid(pid, &wstatus, 0), pid);
        EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0)
            << "the client failed: status " << wstatus;
        return r;
    }

    int listen_ = -1;
};

// The library's head (0x83 | version 2 | mechanism 1), then the module's.
Bytes identity_buffer(std::int32_t uid, const std::string &name) {
    Bytes b{0x83, 2, 0, 0, 0, 1};
    Bytes id = identity(uid, name);
    b.insert(b.end(), id.begin(), id.end());
    return b;
}

TEST_F(Handshake, ClientsAreKnownByTheirSocketFile) {
    struct Case {
        uid_t uid;
        pv_uint32_t flags;
        const char *name;
    } cases[] = {
        {0, 0, "root@LOCALHOST"},
        {kDaemonUid, 0, "daemon@LOCALHOST"},
        // Mutual: the client checks the server's socket file, root's.
        {0, 1, "root@LOCALHOST"},
        {kDaemonUid, 1, "daemon@LOCALHOST"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.flags ? " mutual" : ""));
        Result r = session(c.uid, c.flags);
        EXPECT_EQ(r.network, c.name);
        EXPECT_EQ(r.mapped, c.name);
        EXPECT_EQ(r.identity, identity_buffer(static_cast<std::int32_t>(c.uid), c.name));
    }
}

}  // namespace
}  // namespace unixtest
