// Whole exchanges between a client and a server over a socketpair, through
// the test module, and exchanges that go wrong.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "sec_test.h"

namespace sectest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Runs client and server through the token exchange and compares statuses, wire buffers and the
// module's call log. Answers are queued per routine before the exchange: status 1 asks for another
// round, 0 ends that side's part, and an unscripted call succeeds with a default token.
// Pair::establish() carries buffers between the two sides and records them with the statuses;
// ccdb() builds the expected bytes from mechanism, sequence number, continuation flag and token.
// Tests of broken exchanges call the API step by step instead, so that they can slip in a wrong
// buffer.
class Handshake : public SecTest {};

TEST_F(Handshake, OneContinuationRound) {
    alpha().push_out("mpm_start_sec_context", 1, "c1");
    alpha().push_out("mpm_receive_sec_context", 0, "s1");
    {
        Pair p;
        ASSERT_EQ(p.establish(), 0);
        // The client's entries are its start (1) and its completion (0), the latter unscripted.
        // The server needs a single call.
        EXPECT_EQ(p.client_status, (std::vector<int>{1, 0}));
        EXPECT_EQ(p.server_status, (std::vector<int>{0}));
        // An answer carries the number of the buffer it answers, so both are numbered 1. The flag
        // after the number follows the sender's status: 1 from the client that waits, 0 from the
        // server that is done.
        EXPECT_EQ(p.to_server, (std::vector<Bytes>{ccdb(kAlpha, 1, 1, "c1")}));
        EXPECT_EQ(p.to_client, (std::vector<Bytes>{ccdb(kAlpha, 1, 0, "s1")}));

        // What the module saw, in order: the client's start, the server's
        // acceptance, the client's completion.
        std::string log = alpha().log();
        // Positions in the log stand for call order. Tokens are logged in hexadecimal: "c1" is
        // 6331 and "s1" is 7331.
        auto at = [&](const std::string &what) { return log.find(what); };
        EXPECT_LT(at("mpm_start_sec_context target=pvhub@node1 flags=0x1"),
                  at("mpm_receive_sec_context in=6331"));
        EXPECT_LT(at("mpm_receive_sec_context in=6331"), at("mpm_complete_sec_context in=7331"));
        auto attrs = alpha().calls("mpm_set_ctx_attribute");
        ASSERT_EQ(attrs.size(), 2u);
        // The handle is opaque to callers; the test looks inside to learn the path its socket was
        // bound to.
        auto *client = static_cast<sec_ctx_token_s *>(p.cctx);
        char want[256];
        std::snprintf(want, sizeof want,
                      "mpm_set_ctx_attribute attr=1 fd=%d type=0x81000000 path=%s", p.cfd,
                      client->sinfo.path);
        EXPECT_EQ(attrs[0], want);
        std::snprintf(want, sizeof want,
                      "mpm_set_ctx_attribute attr=1 fd=%d type=0x11000000 path=-", p.sfd);
        EXPECT_EQ(attrs[1], want);

        // The server sees the client's socket file, whose owner is the client.
        sockaddr_un peer{};
        // getpeername() reads this as the room available and then overwrites it, so it must be set
        // beforehand.
        socklen_t len = sizeof peer;
        ASSERT_EQ(getpeername(p.sfd, reinterpret_cast<sockaddr *>(&peer), &len), 0);
        EXPECT_STREQ(peer.sun_path, client->sinfo.path);
        struct stat sb;
        ASSERT_EQ(stat(peer.sun_path, &sb), 0);
        // Both ends live in this process, so the file's owner must be the test's own effective
        // user.
        EXPECT_EQ(sb.st_uid, geteuid());

        char *name = nullptr;
        ASSERT_EQ(sec_get_client_identity(&p.sst, p.sctx, &name, nullptr, nullptr), 0);
        EXPECT_STREQ(name, "client@node");
        sec_release_name(name);

        // Copied because the path belongs to the context that the next call ends.
        std::string bound = client->sinfo.path;
        ASSERT_EQ(sec_end_context(&p.cst, p.cctx, nullptr), 0);
        // The handle went in by value, so the pair would otherwise keep a pointer to an ended
        // context.
        p.cctx = nullptr;
        EXPECT_NE(stat(bound.c_str(), &sb), 0) << "the socket file stays behind";
    }
}

TEST_F(Handshake, SeveralContinuationRounds) {
    // Each routine has its own queue, served in order, so the script reads as the conversation
    // runs: c1, s1, c2, s2, c3, s3. The client's last completion is left unscripted and returns 0,
    // which gives it four statuses against the server's three.
    alpha().push_out("mpm_start_sec_context", 1, "c1");
    alpha().push_out("mpm_receive_sec_context", 1, "s1");
    alpha().push_out("mpm_complete_sec_context", 1, "c2");
    alpha().push_out("mpm_receive_sec_context", 1, "s2");
    alpha().push_out("mpm_complete_sec_context", 1, "c3");
    alpha().push_out("mpm_receive_sec_context", 0, "s3");
    Pair p;
    ASSERT_EQ(p.establish(), 0);
    EXPECT_EQ(p.client_status, (std::vector<int>{1, 1, 1, 0}));
    EXPECT_EQ(p.server_status, (std::vector<int>{1, 1, 0}));
    EXPECT_EQ(p.to_server, (std::vector<Bytes>{ccdb(kAlpha, 1, 1, "c1"), ccdb(kAlpha, 2, 1, "c2"),
                                               ccdb(kAlpha, 3, 1, "c3")}));
    EXPECT_EQ(p.to_client, (std::vector<Bytes>{ccdb(kAlpha, 1, 1, "s1"), ccdb(kAlpha, 2, 1, "s2"),
                                               ccdb(kAlpha, 3, 0, "s3")}));
    EXPECT_EQ(alpha().calls("mpm_receive_sec_context"),
              (std::vector<std::string>{"mpm_receive_sec_context in=6331",
                                        "mpm_receive_sec_context in=6332",
                                        "mpm_receive_sec_context in=6333"}));
    auto *s = static_cast<sec_ctx_token_s *>(p.sctx);
    // Apart from the client or server bit, both sides must end with the same state bits. The
    // sequence number stays at that of the last buffer, 3.
    EXPECT_EQ(s->state, kCtxSocket | kCtxServer | kCtxMech | kCtxDone);
    EXPECT_EQ(s->seq_no, 3);
    auto *c = static_cast<sec_ctx_token_s *>(p.cctx);
    EXPECT_EQ(c->state, kCtxSocket | kCtxClient | kCtxMech | kCtxDone);
}

TEST_F(Handshake, TheClientsLastBufferEndsTheExchange) {
    alpha().push_out("mpm_start_sec_context", 1, "c1");
    alpha().push_out("mpm_receive_sec_context", 1, "s1");
    alpha().push_out("mpm_complete_sec_context", 0, "c2");
    // The server finishes with an empty token, so nothing goes back and the client is not called
    // again: its statuses stop at 1, 0.
    alpha().push_out("mpm_receive_sec_context", 0, "");
    Pair p;
    ASSERT_EQ(p.establish(), 0);
    EXPECT_EQ(p.client_status, (std::vector<int>{1, 0}));
    EXPECT_EQ(p.server_status, (std::vector<int>{1, 0}));
    EXPECT_EQ(p.to_server.back(), ccdb(kAlpha, 2, 0, "c2"));
    EXPECT_EQ(p.to_client.back(), Bytes{});
}

TEST_F(Handshake, TheSecondMechanismWhenTheFirstCannot) {
    alpha().push("mpm_start_sec_context", 13);
    Pair p;
    ASSERT_EQ(p.establish(), 0);
    // The failed attempt leaves no trace on the wire: the second mechanism's buffer is the first
    // one sent and is numbered 1.
    EXPECT_EQ(p.to_server, (std::vector<Bytes>{ccdb(kBeta, 1, 0, "client-1")}));
    EXPECT_EQ(p.to_client, (std::vector<Bytes>{ccdb(kBeta, 1, 0, "server-1")}));
    sec_buffer_desc id{};
    ASSERT_EQ(sec_get_client_identity(&p.sst, p.sctx, nullptr, nullptr, &id), 0);
    EXPECT_EQ(bytes(id), (Bytes{0x83, 2, 0, 2, 0, 2, 0xc1, 0x1d, 0x00, 0x07}));
    sec_release_buffer(&id);
}

TEST_F(Handshake, AModuleWithoutInitIsPassedOver) {
    // Placed ahead of the standard lines, so the broken module comes up first and has to be
    // skipped.
    write_config(line(5, "noinit", kNoInit, "noinit.mpm") + standard_config());
    Pair p;
    ASSERT_EQ(p.establish(), 0);
    EXPECT_EQ(p.to_server, (std::vector<Bytes>{ccdb(kAlpha, 1, 0, "client-1")}));
    // Alone, it fails the client's start with its loading error, every time.
    for (int i = 0; i < 2; ++i) {
        Bytes list = mech_list({kNoInit});
        sec_buffer_desc l = view(list), out{};
        sec_token_t ctx = nullptr;
        EXPECT_EQ(sec_start_sec_context(&p.cst, p.csvc, &l, "pvhub", "h", 1, &ctx, &out), 22);
        Err e = current_error();
        EXPECT_EQ(e.msg, 50);
        ASSERT_FALSE(e.args.empty());
        EXPECT_EQ(e.args[0], kModDir + "noinit.mpm");
        EXPECT_EQ(ctx, nullptr);
    }
}

TEST_F(Handshake, AModuleWithoutARoutineServesTheOthers) {
    // This replaces the whole configuration, leaving no other mechanism to fall back on.
    write_config(line(5, "partial", kPartial, "partial.mpm"));
    Pair p;
    ASSERT_EQ(p.establish(), 0);
    EXPECT_EQ(p.to_server, (std::vector<Bytes>{ccdb(kPartial, 1, 0, "client-1")}));
    char *name = nullptr;
    ASSERT_EQ(sec_get_client_identity(&p.sst, p.sctx, &name, nullptr, nullptr), 0);
    sec_release_name(name);
    pv_int32_t life = 0;
    // The missing routine costs just the call that needs it: the handshake and the identity query
    // above succeeded with the same module.
    EXPECT_EQ(sec_get_ctx_lifetime(&p.sst, p.sctx, &life), 22);
    EXPECT_EQ(current_error().msg, 24);
}

TEST_F(Handshake, NoMechanismInCommonContinuesUnauthenticated) {
    Pair p;
    ASSERT_EQ(sec_setup_socket(p.csvc, p.cfd, kSockLocal, kSockDir.c_str(), &p.cctx), 0);
    Bytes none = mech_list({});  // what the server answers when nothing is shared
    sec_buffer_desc l = view(none), out{}, reply{};
    // Status 2 is no failure: the client still produces a buffer, and the server accepts it with 0
    // and has nothing to answer. The lack of authentication shows when the identity is asked for,
    // which gives 12.
    ASSERT_EQ(sec_start_sec_context(&p.cst, p.csvc, &l, "pvhub", "h", 1, &p.cctx, &out), 2);
    ASSERT_EQ(sec_receive_sec_context(&p.sst, p.ssvc, &out, &p.sctx, &reply), 0);
    EXPECT_EQ(reply.length, 0);
    char *name = nullptr;
    EXPECT_EQ(sec_get_client_identity(&p.sst, p.sctx, &name, nullptr, nullptr), 12);
    sec_release_buffer(&out);
}

TEST_F(Handshake, OutOfSequenceBuffersEndTheContext) {
    alpha().push_out("mpm_start_sec_context", 1, "c1");
    alpha().push_out("mpm_receive_sec_context", 1, "s1");
    Pair p;
    Bytes list = mech_list({kAlpha});
    sec_buffer_desc l = view(list), out{}, reply{};
    ASSERT_EQ(sec_start_sec_context(&p.cst, p.csvc, &l, "pvhub", "h", 1, &p.cctx, &out), 1);
    ASSERT_EQ(sec_receive_sec_context(&p.sst, p.ssvc, &out, &p.sctx, &reply), 1);
    sec_release_buffer(&out);
    // The server gets a buffer numbered 3 after 1.
    Bytes third = ccdb(kAlpha, 3, 1, "c3");
    sec_buffer_desc t = view(third), r2{};
    EXPECT_EQ(sec_receive_sec_context(&p.sst, p.ssvc, &t, &p.sctx, &r2), 7);
    EXPECT_EQ(current_error().msg, 6);
    EXPECT_EQ(p.sctx, nullptr);
    EXPECT_EQ(r2.value, nullptr);
    // The client gets an answer numbered 2 to its buffer 1.
    Bytes second = ccdb(kAlpha, 2, 1, "s2");
    sec_buffer_desc s2 = view(second);
    EXPECT_EQ(sec_complete_sec_context(&p.cst, &s2, &p.cctx, &out), 7);
    EXPECT_EQ(p.cctx, nullptr);
    sec_release_buffer(&reply);
}

TEST_F(Handshake, ALaterBufferOfAnotherMechanism) {
    alpha().push_out("mpm_start_sec_context", 1, "c1");
    alpha().push_out("mpm_receive_sec_context", 1, "s1");
    Pair p;
    Bytes list = mech_list({kAlpha});
    sec_buffer_desc l = view(list), out{}, reply{};
    ASSERT_EQ(sec_start_sec_context(&p.cst, p.csvc, &l, "pvhub", "h", 1, &p.cctx, &out), 1);
    ASSERT_EQ(sec_receive_sec_context(&p.sst, p.ssvc, &out, &p.sctx, &reply), 1);
    sec_release_buffer(&reply);
    // The number 2 is the one expected here, so the mechanism alone is wrong. That gives status 8,
    // where a wrong number gives 7, and the server's context is ended just the same.
    Bytes beta2 = ccdb(kBeta, 2, 0, "c2");
    sec_buffer_desc b = view(beta2);
    EXPECT_EQ(sec_receive_sec_context(&p.sst, p.ssvc, &b, &p.sctx, &reply), 8);
    EXPECT_EQ(p.sctx, nullptr);
    sec_release_buffer(&out);
    sec_release_buffer(&reply);
}

}  // namespace
}  // namespace sectest
