// The client side: service tokens, the offer of mechanisms, sockets and the
// steps of a client context.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>

#include "sec_test.h"

namespace sectest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Drives the client calls of the library against two scripted modules, alpha and beta, whose
// pushed results decide each step and whose recorded calls are compared afterwards. SetUp opens
// the service token svc_; start() offers a list of server codes and fills ctx_ and out_;
// complete() then feeds in the server's answers. TearDown ends ctx_ before svc_, so a test that
// ends the context itself must set ctx_ to null, and one whose pointer the library cleared while
// the token lived must put it back. The Complete fixture further down begins with the first step
// already done.
class Client : public SecTest {
  protected:
    void SetUp() override {
        SecTest::SetUp();
        // A value inherited from the environment would change which mechanism comes first, and
        // with it the calls the tests expect.
        unsetenv("PV_SEC_MECH");
        ASSERT_EQ(sec_start(&st_, 0, &svc_), 0);
    }
    void TearDown() override {
        if (ctx_) {
            EXPECT_EQ(sec_end_context(&st_, ctx_, &out_), 0);
        }
        // This also covers tests without a context, where the sec_end_context call above did not
        // run.
        sec_release_buffer(&out_);
        EXPECT_EQ(sec_end(&st_, 0, svc_), 0);
        SecTest::TearDown();
    }
    // sec_start_sec_context with a server list of codes.
    int start(const std::vector<std::uint32_t> &codes, pv_uint32_t flags = 1) {
        Bytes list = mech_list(codes);
        sec_buffer_desc l = view(list);
        // The output of an earlier step is dropped first, but ctx_ is passed as it stands: a token
        // from sec_setup_socket is continued, and one already used shows how a second start is
        // refused.
        sec_release_buffer(&out_);
        return sec_start_sec_context(&st_, svc_, &l, "pvhub", "node1", flags, &ctx_, &out_);
    }
    // sec_complete_sec_context with a buffer of the server.
    int complete(Bytes server) {
        // The view points into the by-value parameter, which lives until the call returns. out_ is
        // not released here, so a test that looks at the new output releases the old one first.
        sec_buffer_desc s = view(server);
        return sec_complete_sec_context(&st_, &s, &ctx_, &out_);
    }
    sec_ctx_token_s *ctx() { return static_cast<sec_ctx_token_s *>(ctx_); }

    sec_token_t svc_ = nullptr;
    sec_token_t ctx_ = nullptr;
    sec_buffer_desc out_{};
};

TEST_F(Client, StartStartsTheFirstMechanismAndEndEndsIt) {
    // This is the call SetUp caused; beta, second in the configuration, is not started yet.
    EXPECT_EQ(alpha().calls("mpm_start"), (std::vector<std::string>{"mpm_start flags=0x0"}));
    EXPECT_TRUE(beta().calls("mpm_start").empty());
    sec_token_t other = nullptr;
    ASSERT_EQ(sec_start(&st_, 0x20, &other), 0);  // 0x20: not now
    EXPECT_EQ(alpha().calls("mpm_start").size(), 1u);
    EXPECT_EQ(sec_end(&st_, 0x7, other), 0);
    EXPECT_TRUE(alpha().calls("mpm_end").empty());  // never started there
    // Without 0x20 this token does start alpha, so ending it reaches the module, and the flags 0x7
    // are handed through unchanged.
    ASSERT_EQ(sec_start(&st_, 0x100, &other), 0);
    EXPECT_EQ(static_cast<sec_svc_token_s *>(other)->state, kSvcStarted | kSvcRefuseUnauth);
    EXPECT_EQ(sec_end(&st_, 0x7, other), 0);
    EXPECT_EQ(alpha().calls("mpm_end"), (std::vector<std::string>{"mpm_end flags=0x7"}));
}

TEST_F(Client, StartRefusesBadArguments) {
    // A value other than null shows that the output pointer is cleared even when the call fails.
    sec_token_t other = reinterpret_cast<sec_token_t>(1);
    // 0x100 alone is accepted in the test above, so the refusal comes from the added 0x80.
    EXPECT_EQ(sec_start(&st_, 0x180, &other), 4);
    EXPECT_EQ(other, nullptr);
    Err e = current_error();
    EXPECT_EQ(e.msg, 3);
    EXPECT_EQ(e.args, (std::vector<std::string>{"sec_start"}));
    EXPECT_EQ(sec_start(nullptr, 0, &other), 4);
    EXPECT_EQ(sec_start(&st_, 0, nullptr), 4);
}

TEST_F(Client, AFailedStartOfTheFirstMechanismIsLeftForLater) {
    // The scripted 13 with minor 4 appears in st_, yet sec_start returns 0 and sets no error. The
    // failure is only noted, and the module is tried again when a context needs it.
    alpha().push("mpm_start", 13, 4);
    sec_token_t other = nullptr;
    cu_set_no_error_1();
    ASSERT_EQ(sec_start(&st_, 0, &other), 0);
    EXPECT_EQ(st_.maj_stat, 13u);
    EXPECT_EQ(st_.min_stat, 4u);
    EXPECT_EQ(st_.mech_code, kAlpha);
    EXPECT_STREQ(st_.desc, "mpm_start");
    EXPECT_EQ(current_error().id, 0);
    // The context starts it.
    std::swap(other, svc_);
    EXPECT_EQ(start({kAlpha}), 0);
    // Three calls: the one from SetUp, the scripted failure and the retry by the context.
    EXPECT_EQ(alpha().calls("mpm_start").size(), 3u);
    std::swap(other, svc_);
    EXPECT_EQ(sec_end(&st_, 0, other), 0);
}

TEST_F(Client, EndGivesTheStatusOfTheLastModuleEnd) {
    ASSERT_EQ(start({kBeta}), 0);  // beta's record stands first now, alpha's last
    sec_token_t other = nullptr;
    // The old token moves to other and svc_ gets a new one, so TearDown still has a token to end
    // after this test ends the old one.
    std::swap(other, svc_);
    ASSERT_EQ(sec_start(&st_, 0, &svc_), 0);
    // Ending the token ends beta first and alpha last, so alpha's failure is what remains: sec_end
    // returns 3 and the module's own 13 stands in maj_stat.
    alpha().push("mpm_end", 13, 2);
    EXPECT_EQ(sec_end(&st_, 0, other), 3);
    EXPECT_EQ(st_.maj_stat, 13u);
    EXPECT_EQ(st_.mech_code, kAlpha);
    EXPECT_STREQ(st_.desc, "mpm_end");
    // Memory that does not carry a token's mark is told apart from a bad argument: it gives 5 with
    // message 4, not 4.
    std::uint32_t not_a_token[8] = {1};
    EXPECT_EQ(sec_end(&st_, 0, not_a_token), 5);
    EXPECT_EQ(current_error().msg, 4);
}

// An offer is 0x81, version 1, then four bytes for each code, high byte first; alpha is 0, 1, 0, 1
// and beta 0, 2, 0, 2. PV_SEC_MECH moves the code of the named mechanism to the front. An unknown
// name such as gamma leaves the order of the file, and "none" gives an empty offer without failing
// on a broken file. alpha2 and beta2 repeat existing codes, so they add no entry, but naming beta2
// still puts beta's code first.
TEST_F(Client, TheOfferListsEveryCodeOnceThePreferredFirst) {
    struct Case {
        const char *mech;  // PV_SEC_MECH, null: unset
        std::string config;
        Bytes want;
    } cases[] = {
        {nullptr, standard_config(), {0x81, 1, 0, 1, 0, 1, 0, 2, 0, 2}},
        {"beta", standard_config(), {0x81, 1, 0, 2, 0, 2, 0, 1, 0, 1}},
        {"gamma", standard_config(), {0x81, 1, 0, 1, 0, 1, 0, 2, 0, 2}},
        {"none", "broken", {0x81, 1}},
        {"alpha2",
         standard_config() + line(30, "alpha2", kAlpha, "alpha.mpm") +
             line(40, "beta2", kBeta, "beta.mpm"),
         {0x81, 1, 0, 1, 0, 1, 0, 2, 0, 2}},
        {"beta2",
         standard_config() + line(30, "alpha2", kAlpha, "alpha.mpm") +
             line(40, "beta2", kBeta, "beta.mpm"),
         {0x81, 1, 0, 2, 0, 2, 0, 1, 0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mech ? c.mech : "unset");
        if (c.mech)
            setenv("PV_SEC_MECH", c.mech, 1);
        else
            unsetenv("PV_SEC_MECH");
        write_config(c.config);
        sec_buffer_desc list{};
        pv_int32_t count = -1;
        ASSERT_EQ(sec_get_auth_methods(&list, &count), 0);
        EXPECT_EQ(bytes(list), c.want);
        // Ten bytes less the two of the header, divided by four, make a count of 2; the bare
        // header makes 0.
        EXPECT_EQ(count, static_cast<pv_int32_t>(c.want.size() - 2) / 4);
        sec_release_buffer(&list);
    }
    unsetenv("PV_SEC_MECH");
    sec_buffer_desc list{};
    pv_int32_t count = 0;
    EXPECT_EQ(sec_get_auth_methods(nullptr, &count), 4);
    EXPECT_EQ(current_error().args, (std::vector<std::string>{"sec_get_auth_methods()"}));
    EXPECT_EQ(sec_get_auth_methods(&list, nullptr), 4);
}

TEST_F(Client, SetupSocketBindsALocalSocketUnderThePrefix) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The prefix makes the library bind the socket to a name of its own, which is why kSockBound
    // appears in the type although the caller did not pass it.
    ASSERT_EQ(sec_setup_socket(svc_, fds[0], kSockLocal, kSockDir.c_str(), &ctx_), 0);
    ASSERT_NE(ctx_, nullptr);
    EXPECT_EQ(ctx()->state, kCtxSocket);
    EXPECT_EQ(ctx()->sinfo.fd, fds[0]);
    EXPECT_EQ(ctx()->sinfo.type, kSockLocal | kSockBound);
    std::string path = ctx()->sinfo.path;
    char head[64];
    std::snprintf(head, sizeof head, "%ssec%x%x", kSockDir.c_str(), unsigned(getpid()),
                  unsigned(gettid()));
    EXPECT_EQ(path.compare(0, std::strlen(head), head), 0) << path;
    // Behind the prefix, "sec" and the process and thread numbers in hexadecimal come 16 more
    // characters.
    EXPECT_EQ(path.size(), std::strlen(head) + 16);
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISSOCK(sb.st_mode));
    // The other end sees the name, and with it the owner.
    sockaddr_un peer{};
    socklen_t len = sizeof peer;
    ASSERT_EQ(getpeername(fds[1], reinterpret_cast<sockaddr *>(&peer), &len), 0);
    EXPECT_STREQ(peer.sun_path, path.c_str());
    // Ending the context removes the name from the file system but leaves the descriptors to the
    // caller, who closes them below. ctx_ is cleared so that TearDown does not end the token
    // twice.
    EXPECT_EQ(sec_end_context(&st_, ctx_, nullptr), 0);
    ctx_ = nullptr;
    EXPECT_NE(stat(path.c_str(), &sb), 0);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(Client, SetupSocketChecksItsArguments) {
    int un = socket(AF_UNIX, SOCK_STREAM, 0), in = socket(AF_INET, SOCK_STREAM, 0);
    // 68 bytes is the longest prefix accepted. With "sec", two hexadecimal numbers of at most 8
    // digits and 16 more characters the name reaches at most 68 + 3 + 16 + 16 = 103 bytes, which
    // fits the 108 of sun_path on Linux with its final NUL. The limit applies only when a name is
    // bound: with kSockNoBind the 69 bytes pass.
    std::string p68 = kSockDir + std::string(68 - kSockDir.size(), 'p');
    std::string p69 = p68 + "q";
    std::uint32_t not_a_token[8] = {1};
    struct Case {
        const char *name;
        sec_token_t svc;
        int fd;
        pv_uint32_t flags;
        const char *prefix;
        int status;
    } cases[] = {
        {"prefix of 68", svc_, un, kSockLocal, p68.c_str(), 0},
        {"prefix of 69", svc_, un, kSockLocal, p69.c_str(), 4},
        {"empty prefix", svc_, un, kSockLocal, "", 4},
        {"no prefix", svc_, un, kSockLocal, nullptr, 4},
        {"no prefix, no binding", svc_, un, kSockLocal | kSockNoBind, nullptr, 0},
        {"long prefix, no binding", svc_, un, kSockLocal | kSockNoBind, p69.c_str(), 0},
        {"both kinds", svc_, un, kSockLocal | kSockInet, "/tmp/", 4},
        {"no kind", svc_, un, 0, "/tmp/", 4},
        {"negative socket", svc_, -1, kSockInet, nullptr, 10},
        {"not a socket", svc_, 0, kSockInet, nullptr, 10},
        {"local flag, INET socket", svc_, in, kSockLocal | kSockNoBind, nullptr, 10},
        {"INET flag, local socket", svc_, un, kSockInet, nullptr, 10},
        {"INET", svc_, in, kSockInet, nullptr, 0},
        {"no service token", nullptr, in, kSockInet, nullptr, 4},
        {"not a service token", not_a_token, in, kSockInet, nullptr, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sec_token_t ctx = nullptr;
        // A socket is bound once: a fresh one for each binding case.
        int fd = c.fd == un ? socket(AF_UNIX, SOCK_STREAM, 0) : c.fd;
        EXPECT_EQ(sec_setup_socket(c.svc, fd, c.flags, c.prefix, &ctx), c.status);
        // A token comes back exactly when the call succeeds.
        EXPECT_EQ(ctx != nullptr, c.status == 0);
        if (ctx) {
            // The library adds kSockBound itself, so it is masked out before the comparison with
            // the caller's flags.
            EXPECT_EQ(static_cast<sec_ctx_token_s *>(ctx)->sinfo.type & ~kSockBound, c.flags);
            EXPECT_EQ(sec_end_context(&st_, ctx, nullptr), 0);
        }
        // Only the sockets made in this loop are closed here; un and in serve several cases and
        // are closed at the end.
        if (fd != c.fd) close(fd);
    }
    EXPECT_EQ(sec_setup_socket(svc_, un, kSockLocal, "/tmp/", nullptr), 4);
    close(un);
    close(in);
}

TEST_F(Client, ANameThatDoesNotFitTheSocketAddressIsRefused) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    char *path = nullptr;
    // Calls the binding function directly, past the limit of 68 that sec_setup_socket keeps, so
    // that the check of the whole name is what refuses it. path must stay null, since no name was
    // made.
    std::string prefix = kSockDir + std::string(80, 'p');
    EXPECT_EQ(sec__bind_unix_socket(fd, prefix.c_str(), &path), 4);
    EXPECT_EQ(path, nullptr);
    close(fd);
}

TEST_F(Client, AnEmptyServerListStartsUnauthenticated) {
    // Status 2 is no failure of the call: the context exists and there is a buffer to send. That
    // buffer is 0x82, version 2, four bytes of code 0 for no mechanism, sequence number 1 and 0
    // for no answer awaited.
    EXPECT_EQ(start({}), 2);
    EXPECT_EQ(bytes(out_), (Bytes{0x82, 2, 0, 0, 0, 0, 1, 0}));
    Err e = current_error();
    EXPECT_EQ(e.id, 2);
    EXPECT_EQ(e.msg, 20);
    ASSERT_NE(ctx_, nullptr);
    EXPECT_EQ(ctx()->state, kCtxClient);
    // A token that took part in an exchange cannot start again.
    sec_token_t kept = ctx_;
    EXPECT_EQ(start({kAlpha}), 5);
    EXPECT_EQ(current_error().msg, 4);
    // Here the pointer survives the refusal, unlike the second start of a peer-to-peer context
    // below.
    EXPECT_EQ(ctx_, kept);
}

TEST_F(Client, PeerToPeerContextsHaveNoMechanism) {
    // The flag makes the context complete at once: no module is asked and there is nothing to
    // send, although the server's list names alpha.
    EXPECT_EQ(start({kAlpha}, SEC_F_P2P_CONTEXT), 0);
    EXPECT_EQ(out_.length, 0);
    EXPECT_EQ(ctx()->state, kCtxClient | kCtxP2p | kCtxDone);
    EXPECT_TRUE(alpha().calls("mpm_start_sec_context").empty());
    sec_token_t kept = ctx_;
    EXPECT_EQ(start({kAlpha}, SEC_F_P2P_CONTEXT), 5);
    EXPECT_EQ(current_error().msg, 25);
    EXPECT_EQ(ctx_, nullptr);  // the pointer is cleared, the token left alone
    // The refused call cleared ctx_ without freeing the token. It is put back so that complete()
    // has a token to refuse, and once more afterwards so that TearDown can end it.
    ctx_ = kept;
    EXPECT_EQ(complete(ccdb(kAlpha, 1, 0, "x")), 5);
    ctx_ = kept;
}

TEST_F(Client, TheServersMechanismsAreTriedInItsOrder) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // A socket context bound to no name, so it needs no prefix. start() continues this token
    // instead of making a new one, which is why kCtxSocket is still set in the state below.
    ASSERT_EQ(sec_setup_socket(svc_, fds[0], kSockLocal | kSockNoBind, nullptr, &ctx_), 0);
    alpha().push("mpm_start_sec_context", 13, 1);
    beta().push_out("mpm_start_sec_context", 1, "b1");
    EXPECT_EQ(start({kAlpha, kBeta}), 1);
    // Status 1 means that the exchange goes on: the header carries beta's code, sequence number 1
    // and a final 1 for an answer awaited, and the module's own bytes follow.
    EXPECT_EQ(bytes(out_), (Bytes{0x82, 2, 0, 2, 0, 2, 1, 1, 'b', '1'}));
    EXPECT_EQ(st_.maj_stat, 1u);
    EXPECT_EQ(st_.mech_code, 0u);  // the failure of alpha is forgotten
    EXPECT_EQ(ctx()->mdata.mpm->code, kBeta);
    EXPECT_EQ(ctx()->state, kCtxSocket | kCtxClient | kCtxMech | kCtxWaiting);
    EXPECT_EQ(ctx()->seq_no, 1);
    // The context alpha made for its attempt is ended.
    EXPECT_EQ(alpha().calls("mpm_end_context").size(), 1u);
    EXPECT_EQ(alpha().live(), 1);  // its service token
    // The module builds the target name from service and host, and that name, pvhub@node1, is what
    // its context start receives.
    EXPECT_EQ(beta().calls("mpm_get_target_name"),
              (std::vector<std::string>{"mpm_get_target_name service=pvhub host=node1 len=256"}));
    EXPECT_EQ(beta().calls("mpm_start_sec_context"),
              (std::vector<std::string>{"mpm_start_sec_context target=pvhub@node1 flags=0x1"}));
    close(fds[0]);
    close(fds[1]);
}

TEST_F(Client, WhenEveryMechanismFailsTheFirstFailureIsReported) {
    alpha().push("mpm_start_sec_context", 13, 1);
    // Beta fails one step earlier than alpha, while its target name is being made. This counts as
    // a failure of the mechanism too, but alpha's 13 came first and is the one reported.
    beta().push("mpm_get_target_name", 14, 2);
    EXPECT_EQ(start({kAlpha, kBeta}), 3);
    EXPECT_EQ(st_.maj_stat, 13u);
    EXPECT_EQ(st_.min_stat, 1u);
    EXPECT_EQ(st_.mech_code, kAlpha);
    EXPECT_STREQ(st_.desc, "mpm_start_sec_context");
    Err e = current_error();
    EXPECT_EQ(e.id, 13);
    EXPECT_EQ(e.cat, "tmpm.cat");
    EXPECT_EQ(ctx_, nullptr);
    EXPECT_EQ(out_.value, nullptr);
}

TEST_F(Client, AMechanismThatCanOnlyLeaveTheClientUnauthenticated) {
    // Alpha's 2 outweighs beta's 13: the call gives the same status, message and buffer as an
    // empty server list, the status structure holds no failure, and the context is bound to no
    // mechanism.
    alpha().push("mpm_start_sec_context", 2);
    beta().push("mpm_start_sec_context", 13);
    EXPECT_EQ(start({kAlpha, kBeta}), 2);
    EXPECT_EQ(bytes(out_), (Bytes{0x82, 2, 0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(st_.maj_stat, 0u);
    EXPECT_EQ(current_error().msg, 20);
    EXPECT_EQ(ctx()->mdata.mpm, nullptr);
}

TEST_F(Client, AnUnknownCodeFailsTheWholeCall) {
    alpha().push("mpm_start_sec_context", 13);
    // Alpha's failure alone would let the search go on, but 0x999 has no entry in the table. That
    // gives 8 in place of 3, and alpha's 13 is wiped from the status.
    EXPECT_EQ(start({kAlpha, 0x999}), 8);
    EXPECT_EQ(current_error().msg, 7);
    EXPECT_EQ(ctx_, nullptr);
    EXPECT_EQ(st_.maj_stat, 0u);
}

TEST_F(Client, ContinuingWithoutOutputIsTheModulesFault) {
    std::string none;
    // The scripted output is an empty string, so the module asks to continue while there is
    // nothing to send. The server could never answer, so the context is ended in the module and
    // freed.
    alpha().push("mpm_start_sec_context", 1, 0, &none);
    EXPECT_EQ(start({kAlpha}), 22);
    EXPECT_EQ(current_error().msg, 28);
    EXPECT_EQ(ctx_, nullptr);
    EXPECT_EQ(alpha().calls("mpm_end_context").size(), 1u);
}

TEST_F(Client, ATargetNameThatNeedsALargerBuffer) {
    // 299 characters and the final NUL need 300 bytes. The first call offers 256, the module
    // answers that it needs 300, and a second call offers just that; the first answer leaves no
    // trace in the status.
    std::string name(299, 't');
    alpha().push("mpm_get_target_name", 0, 0, &name, 300);
    EXPECT_EQ(start({kAlpha}), 0);
    auto calls = alpha().calls("mpm_get_target_name");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[0].find("len=256"), std::string::npos);
    EXPECT_NE(calls[1].find("len=300"), std::string::npos);
    EXPECT_EQ(alpha().calls("mpm_start_sec_context"),
              (std::vector<std::string>{"mpm_start_sec_context target=" + name + " flags=0x1"}));
    EXPECT_EQ(st_.mech_code, 0u);
}

TEST_F(Client, ASocketContextGivesTheModuleItsSocket) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_EQ(sec_setup_socket(svc_, fds[0], kSockLocal, kSockDir.c_str(), &ctx_), 0);
    std::string path = ctx()->sinfo.path;
    EXPECT_EQ(start({kAlpha}), 0);
    char want[256];
    std::snprintf(want, sizeof want, "mpm_set_ctx_attribute attr=1 fd=%d type=0x81000000 path=%s",
                  fds[0], path.c_str());
    // The module learns of the descriptor, the type and the bound name through attribute 1 of its
    // context. The type printed is the kSockLocal | kSockBound that sec_setup_socket stored.
    EXPECT_EQ(alpha().calls("mpm_set_ctx_attribute"), (std::vector<std::string>{want}));
    // Alpha finishes in one step, so kCtxDone is set instead of kCtxWaiting, and the last header
    // byte below is 0 although there is output to send.
    EXPECT_EQ(ctx()->state, kCtxSocket | kCtxClient | kCtxMech | kCtxDone);
    EXPECT_EQ(bytes(out_),
              (Bytes{0x82, 2, 0, 1, 0, 1, 1, 0, 'c', 'l', 'i', 'e', 'n', 't', '-', '1'}));
    close(fds[0]);
    close(fds[1]);
}

TEST_F(Client, ALoggedInServiceLogsEachMechanismInBeforeUsingIt) {
    ASSERT_EQ(sec_login_as_service(&st_, "hub", svc_), 0);
    // The recorded calls add up over the test, so an unchanged count of 1 after start() shows that
    // the context did not log in a second time.
    EXPECT_EQ(beta().calls("mpm_login_as_service").size(), 1u);  // the login did
    EXPECT_EQ(start({kBeta}), 0);
    EXPECT_EQ(beta().calls("mpm_login_as_service").size(), 1u);  // and not again
}

TEST_F(Client, NoMemoryForTheContext) {
    Bytes list = mech_list({kAlpha});
    sec_buffer_desc l = view(list);
    // The failure is armed right before the call under test, which is made directly and not
    // through start(), so that building the list is not affected.
    pv::sec::mem_fail_after(1);
    EXPECT_EQ(sec_start_sec_context(&st_, svc_, &l, "pvhub", "h", 1, &ctx_, &out_), 6);
    EXPECT_EQ(ctx_, nullptr);
    EXPECT_EQ(current_error().msg, 5);
}

TEST_F(Client, StartSecContextChecksItsArguments) {
    Bytes list = mech_list({kAlpha});
    sec_buffer_desc l = view(list);
    std::uint32_t not_a_token[8] = {1};
    EXPECT_EQ(sec_start_sec_context(nullptr, svc_, &l, "pvhub", "h", 1, &ctx_, &out_), 4);
    EXPECT_EQ(sec_start_sec_context(&st_, nullptr, &l, "pvhub", "h", 1, &ctx_, &out_), 4);
    EXPECT_EQ(sec_start_sec_context(&st_, svc_, &l, "", "h", 1, &ctx_, &out_), 4);
    EXPECT_EQ(sec_start_sec_context(&st_, svc_, &l, nullptr, "h", 1, &ctx_, &out_), 4);
    EXPECT_EQ(sec_start_sec_context(&st_, svc_, &l, "pvhub", "h", 1, nullptr, &out_), 4);
    EXPECT_EQ(sec_start_sec_context(&st_, svc_, &l, "pvhub", "h", 1, &ctx_, nullptr), 4);
    EXPECT_EQ(current_error().args, (std::vector<std::string>{"sec_start_sec_context"}));
    EXPECT_EQ(sec_start_sec_context(&st_, not_a_token, &l, "pvhub", "h", 1, &ctx_, &out_), 5);
    // The missing list is noticed only after the context was made, unlike the null arguments
    // above, so this case also covers the freeing of a new context.
    EXPECT_EQ(sec_start_sec_context(&st_, svc_, nullptr, "pvhub", "h", 1, &ctx_, &out_), 4);
    EXPECT_EQ(ctx_, nullptr);  // made and freed again
    // One byte behind the header is not a whole code of four, so the list is malformed and gives
    // 7.
    Bytes bad{0x81, 1, 0};
    sec_buffer_desc b = view(bad);
    EXPECT_EQ(sec_start_sec_context(&st_, svc_, &b, "pvhub", "h", 1, &ctx_, &out_), 7);
    EXPECT_EQ(ctx_, nullptr);
}

// Begins each test with the first step done: alpha has produced "c1", the client's buffer number 1
// is in out_, and the server's answer must carry alpha's code and number 1.
class Complete : public Client {
  protected:
    // A context that waits for the server's first answer.
    void SetUp() override {
        Client::SetUp();
        alpha().push_out("mpm_start_sec_context", 1, "c1");
        ASSERT_EQ(start({kAlpha}), 1);
    }
};

TEST_F(Complete, TheServersAnswerEstablishesTheContext) {
    // The first step left "c1" in out_; without the release the null check below would see the old
    // buffer.
    sec_release_buffer(&out_);
    EXPECT_EQ(complete(ccdb(kAlpha, 1, 0, "s1")), 0);
    EXPECT_EQ(out_.value, nullptr);
    EXPECT_EQ(ctx()->state, kCtxClient | kCtxMech | kCtxDone);
    // The module gets the server's data without the header: 's' is 0x73 and '1' is 0x31.
    EXPECT_EQ(alpha().calls("mpm_complete_sec_context"),
              (std::vector<std::string>{"mpm_complete_sec_context in=7331"}));
    sec_token_t kept = ctx_;
    EXPECT_EQ(complete(ccdb(kAlpha, 1, 0, "s1")), 5);  // established
    EXPECT_EQ(ctx_, nullptr);  // the pointer is cleared, the token left alone
    ctx_ = kept;
}

TEST_F(Complete, ContinuesWhileTheMechanismWantsMore) {
    // The numbers run in pairs. The server's 1 answers the client's 1 and brings out the client's
    // 2; the server's 2 brings out the client's 3, which ends with 0 because the module is done.
    alpha().push_out("mpm_complete_sec_context", 1, "c2");
    sec_release_buffer(&out_);
    EXPECT_EQ(complete(ccdb(kAlpha, 1, 1, "s1")), 1);
    EXPECT_EQ(bytes(out_), (Bytes{0x82, 2, 0, 1, 0, 1, 2, 1, 'c', '2'}));
    sec_release_buffer(&out_);
    alpha().push_out("mpm_complete_sec_context", 0, "c3");
    EXPECT_EQ(complete(ccdb(kAlpha, 2, 1, "s2")), 0);
    EXPECT_EQ(bytes(out_), (Bytes{0x82, 2, 0, 1, 0, 1, 3, 0, 'c', '3'}));
    EXPECT_EQ(ctx()->state, kCtxClient | kCtxMech | kCtxDone);
}

// One way for a step to fail: script prepares the module just before the call, server is the
// buffer handed in, and status and msg are the return value and the message number expected.
struct CompleteFailure {
    const char *name;
    std::function<void()> script;
    Bytes server;
    int status, msg;
};

TEST_F(Complete, FailuresFreeTheContext) {
    // The lambda that scripts the empty output holds a reference to this string, so it must
    // outlive the loop.
    std::string none;
    const CompleteFailure cases[] = {
        {"sequence of another buffer", [] {}, ccdb(kAlpha, 2, 0, "s"), 7, 6},
        {"another mechanism", [] {}, ccdb(kBeta, 1, 0, "s"), 8, 7},
        {"the server keeps the client unauthenticated", [] {}, ccdb(0, 1, 0, ""), 2, 21},
        {"the module fails", [] { alpha().push("mpm_complete_sec_context", 13); },
         ccdb(kAlpha, 1, 0, "s"), 3, 1},
        {"continue without output", [&] { alpha().push("mpm_complete_sec_context", 1, 0, &none); },
         ccdb(kAlpha, 1, 0, "s"), 22, 28},
        {"the server waits and nothing goes back", [] {}, ccdb(kAlpha, 1, 1, "s"), 22, 29},
        {"version 3", [] {}, Bytes{0x82, 3, 0, 1, 0, 1, 1, 0}, 9, 8},
        {"not a context buffer", [] {}, Bytes{0x86, 2, 0, 1, 0, 1, 1, 0}, 7, 6},
    };
    for (const CompleteFailure &c : cases) {
        SCOPED_TRACE(c.name);
        // Each failure frees the context, so the rounds after the first make a new waiting one;
        // the first uses that of SetUp.
        if (!ctx_) {
            alpha().push_out("mpm_start_sec_context", 1, "c1");
            ASSERT_EQ(start({kAlpha}), 1);
        }
        c.script();
        // A server that answers with code 0 gives 2, as an unauthenticated start does, but here
        // the context is freed. When the server's last header byte is 1 and the module finishes
        // without output, the two sides disagree, which gives 22.
        EXPECT_EQ(complete(c.server), c.status);
        EXPECT_EQ(current_error().msg, c.msg);
        EXPECT_EQ(ctx_, nullptr);
        EXPECT_EQ(alpha().live(), 1) << "only the service token is left";
    }
}

TEST_F(Complete, TheSequenceEndsAt255) {
    // The number has one byte in the header. The server's 255 still matches, but the module wants
    // to go on and the next buffer would need 256, so the call fails and names the mechanism.
    ctx()->seq_no = 255;
    alpha().push_out("mpm_complete_sec_context", 1, "more");
    EXPECT_EQ(complete(ccdb(kAlpha, 255, 1, "s")), 22);
    Err e = current_error();
    EXPECT_EQ(e.msg, 30);
    EXPECT_EQ(e.args, (std::vector<std::string>{"alpha"}));
    EXPECT_EQ(ctx_, nullptr);
}

TEST_F(Complete, BadArgumentsLeaveTheContext) {
    Bytes empty;
    sec_buffer_desc e = view(empty);
    // An empty server buffer counts as a bad argument, not as a malformed answer. These checks
    // come before the context is touched, so it survives, unlike in the failures above.
    EXPECT_EQ(sec_complete_sec_context(&st_, &e, &ctx_, &out_), 4);
    EXPECT_EQ(sec_complete_sec_context(&st_, nullptr, &ctx_, &out_), 4);
    EXPECT_EQ(sec_complete_sec_context(nullptr, &e, &ctx_, &out_), 4);
    EXPECT_NE(ctx_, nullptr);
}

TEST_F(Client, EndContextChecksTheToken) {
    std::uint32_t not_a_token[16] = {1};
    EXPECT_EQ(sec_end_context(&st_, not_a_token, nullptr), 5);
    EXPECT_EQ(sec_end_context(nullptr, nullptr, nullptr), 4);
    // The buffer comes from malloc because the call releases it, and it does so even when there is
    // no context to end.
    sec_buffer_desc b{3, malloc(3)};
    EXPECT_EQ(sec_end_context(&st_, nullptr, &b), 0);
    EXPECT_EQ(b.value, nullptr);
}

}  // namespace
}  // namespace sectest
