// The server side: reconciling offers, logging in, renewing, accepting
// context buffers and the client's identity.
#include <sys/socket.h>
#include <unistd.h>

#include "sec_test.h"

namespace sectest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Holds one service token, at most one context and the last reply for a test. TearDown ends
// whatever context is still in ctx_, so a test that ends its context itself must set ctx_ back to
// null, or it would be ended twice.
class Server : public SecTest {
  protected:
    void SetUp() override {
        SecTest::SetUp();
        ASSERT_EQ(sec_start(&st_, start_flags(), &svc_), 0);
    }
    void TearDown() override {
        if (ctx_) {
            EXPECT_EQ(sec_end_context(&st_, ctx_, nullptr), 0);
        }
        sec_release_buffer(&reply_);
        EXPECT_EQ(sec_end(&st_, 0, svc_), 0);
        SecTest::TearDown();
    }
    // A hook rather than a member value because SetUp passes it to sec_start before a test body
    // could change anything. SetUp runs after construction, so an override in a derived fixture
    // takes effect.
    virtual pv_uint32_t start_flags() { return 0; }
    // Passes the address of ctx_, so a null ctx_ begins an exchange and a context left by an
    // earlier call continues it. The earlier reply is released first, because the call writes a
    // new one into reply_.
    int receive(Bytes client) {
        sec_buffer_desc c = view(client);
        sec_release_buffer(&reply_);
        return sec_receive_sec_context(&st_, svc_, &c, &ctx_, &reply_);
    }
    Bytes reconcile(Bytes client, int status = 0) {
        sec_buffer_desc c = view(client), out{};
        EXPECT_EQ(sec_reconcile_auth_methods(&c, &out), status);
        Bytes b = bytes(out);
        sec_release_buffer(&out);
        return b;
    }
    sec_ctx_token_s *ctx() { return static_cast<sec_ctx_token_s *>(ctx_); }

    sec_token_t svc_ = nullptr;
    sec_token_t ctx_ = nullptr;
    sec_buffer_desc reply_{};
};

TEST_F(Server, ReconcileKeepsTheClientsConfiguredCodesInItsOrder) {
    ASSERT_EQ(sec_get_auth_methods(&reply_, nullptr), 4);  // (no reading: bad arguments)
    sec_buffer_desc list{};
    pv_int32_t n = 0;
    ASSERT_EQ(sec_get_auth_methods(&list, &n), 0);  // a reading
    sec_release_buffer(&list);
    // 0x999 is not configured and is dropped. The client's order is kept even when it puts kBeta
    // first, and a repeated code is answered once: alpha, beta, alpha, beta gives alpha, beta.
    EXPECT_EQ(reconcile(mech_list({kAlpha, 0x999})), mech_list({kAlpha}));
    EXPECT_EQ(reconcile(mech_list({kBeta, kAlpha})), mech_list({kBeta, kAlpha}));
    EXPECT_EQ(reconcile(mech_list({kAlpha, kBeta, kAlpha, kBeta})), mech_list({kAlpha, kBeta}));
    // An offer with nothing in common still succeeds and gives a list without codes; an offer that
    // itself has no codes fails with 8.
    EXPECT_EQ(reconcile(mech_list({0x998, 0x999})), mech_list({}));
    EXPECT_EQ(reconcile(mech_list({}), 8), Bytes{});
    EXPECT_EQ(current_error().msg, 7);
    // A code takes four bytes after a two-byte header, so three bytes there are a truncated list,
    // status 7. The second list is long enough but has 3 as its second byte, status 9.
    EXPECT_EQ(reconcile(Bytes{0x81, 1, 0, 0, 0}, 7), Bytes{});
    EXPECT_EQ(reconcile(Bytes{0x81, 3, 0, 0, 0, 1}, 9), Bytes{});
    sec_buffer_desc out{};
    EXPECT_EQ(sec_reconcile_auth_methods(nullptr, &out), 4);
    EXPECT_EQ(current_error().args, (std::vector<std::string>{"sec_reconcile_auth_methods()"}));
    // The records of the last reading: the file is not read again here.
    write_config(line(5, "beta", kBeta, "beta.mpm"));
    EXPECT_EQ(reconcile(mech_list({kAlpha})), mech_list({kAlpha}));
}

class Fresh : public SecTest {};

TEST_F(Fresh, ReconcileWorksInAProcessThatReadNothing) {
    // Needs a process of its own because the records outlive a call, and an earlier test in this
    // process may have read them. With none read, the offer of kAlpha matches nothing: status 0
    // and a list without codes.
    IN_FRESH_PROCESS({
        Bytes client = mech_list({kAlpha});
        sec_buffer_desc c = view(client), out{};
        EXPECT_EQ(sec_reconcile_auth_methods(&c, &out), 0);
        EXPECT_EQ(bytes(out), mech_list({}));
        sec_release_buffer(&out);
    });
}

TEST_F(Server, LoginStartsAndLogsInEveryMechanismOnce) {
    ASSERT_EQ(sec_login_as_service(&st_, "hub", svc_), 0);
    EXPECT_EQ(alpha().calls("mpm_login_as_service"),
              (std::vector<std::string>{"mpm_login_as_service name=hub"}));
    // Beta is started by the login: LoginReportsTheFirstFailureWhenNoneSucceeds queues a failing
    // start after SetUp, and the login meets it.
    EXPECT_EQ(beta().calls("mpm_start").size(), 1u);
    EXPECT_EQ(beta().calls("mpm_login_as_service").size(), 1u);
    EXPECT_EQ(sec_login_as_service(&st_, "hub", svc_), 5);
    EXPECT_EQ(current_error().msg, 4);
    EXPECT_EQ(sec_login_as_service(&st_, "", svc_), 4);
    EXPECT_EQ(sec_login_as_service(&st_, nullptr, svc_), 4);
    EXPECT_EQ(sec_login_as_service(nullptr, "hub", svc_), 4);
    EXPECT_EQ(current_error().args, (std::vector<std::string>{"sec_login_as_service"}));
}

TEST_F(Server, LoginSucceedsWhenOneMechanismDoes) {
    // Beta's 13 does not count once alpha has logged in, and the status block must come back
    // zeroed so that the caller does not see a failure next to status 0.
    beta().push("mpm_login_as_service", 13);
    EXPECT_EQ(sec_login_as_service(&st_, "hub", svc_), 0);
    EXPECT_EQ(st_.maj_stat, 0u);
    EXPECT_EQ(st_.mech_code, 0u);
}

TEST_F(Server, LoginReportsTheFirstFailureWhenNoneSucceeds) {
    // Alpha fails in the login itself and beta already in its start. The status block keeps
    // alpha's major 13 and minor 3 with its code and routine, not beta's later 14. The error id is
    // 13 too because the test module uses the major status as the id of its error record.
    alpha().push("mpm_login_as_service", 13, 3);
    beta().push("mpm_start", 14);
    EXPECT_EQ(sec_login_as_service(&st_, "hub", svc_), 3);
    EXPECT_EQ(st_.maj_stat, 13u);
    EXPECT_EQ(st_.min_stat, 3u);
    EXPECT_EQ(st_.mech_code, kAlpha);
    EXPECT_STREQ(st_.desc, "mpm_login_as_service");
    EXPECT_EQ(current_error().id, 13);
}

TEST_F(Server, RenewLogsInWhatWasNotAndRenewsEverything) {
    EXPECT_EQ(sec_renew_identity(&st_, 300, svc_), 0);  // not logged in: nothing
    EXPECT_TRUE(alpha().calls("mpm_renew_identity").empty());
    // Leaves beta not logged in, which the renewal with lifetime 300 makes up for: with the queue
    // empty again, beta's second login succeeds and its renewal follows. Alpha, already logged in,
    // gets no second login.
    beta().push("mpm_login_as_service", 13);
    ASSERT_EQ(sec_login_as_service(&st_, "hub", svc_), 0);
    EXPECT_EQ(sec_renew_identity(&st_, 0, svc_), 0);  // lifetime 0: nothing
    EXPECT_TRUE(alpha().calls("mpm_renew_identity").empty());
    EXPECT_EQ(sec_renew_identity(&st_, 300, svc_), 0);
    EXPECT_EQ(alpha().calls("mpm_renew_identity"),
              (std::vector<std::string>{"mpm_renew_identity lifetime=300"}));
    EXPECT_EQ(beta().calls("mpm_login_as_service").size(), 2u);
    EXPECT_EQ(beta().calls("mpm_renew_identity").size(), 1u);
    EXPECT_EQ(alpha().calls("mpm_login_as_service").size(), 1u);
    // A step is used up by one call, so alpha's 13 is queued again for the case where both fail.
    // One success is enough for status 0; with none, the first failure is reported, alpha's 13
    // rather than beta's 14.
    alpha().push("mpm_renew_identity", 13);
    EXPECT_EQ(sec_renew_identity(&st_, 300, svc_), 0);  // beta did
    alpha().push("mpm_renew_identity", 13);
    beta().push("mpm_renew_identity", 14);
    EXPECT_EQ(sec_renew_identity(&st_, 300, svc_), 3);
    EXPECT_EQ(st_.maj_stat, 13u);
    EXPECT_EQ(st_.mech_code, kAlpha);
    std::uint32_t not_a_token[8] = {1};
    EXPECT_EQ(sec_renew_identity(&st_, 300, not_a_token), 5);
    EXPECT_EQ(sec_renew_identity(&st_, 300, nullptr), 4);
}

TEST_F(Server, RenewWithOnlyStartFailuresGivesTheLastOne) {
    sec_token_t other = nullptr;
    // kStartNoFirstMech leaves both modules to be started by the login, so the failing starts
    // queued next are met there. Both fail, yet the renewal tries them again instead of returning
    // 0 at once, as it does for a token that never logged in.
    ASSERT_EQ(sec_start(&st_, kStartNoFirstMech, &other), 0);
    alpha().push("mpm_start", 13);
    beta().push("mpm_start", 14);
    EXPECT_EQ(sec_login_as_service(&st_, "hub", other), 3);  // logged in all the same
    alpha().push("mpm_start", 15);
    beta().push("mpm_start", 16);
    EXPECT_EQ(sec_renew_identity(&st_, 300, other), 3);
    // In this renewal the failed starts leave no trace in the status block. They are seen in the
    // error record, which holds the last one, 16 from beta, and not 15 from alpha.
    EXPECT_EQ(st_.maj_stat, 0u);
    EXPECT_EQ(st_.mech_code, 0u);
    EXPECT_EQ(current_error().id, 16);
    EXPECT_EQ(sec_end(&st_, 0, other), 0);
}

TEST_F(Server, LoginAsUserGivesTheModuleTheIdentityBytes) {
    // After 0x83 and 2 come the four bytes of kAlpha and then what the module gets: 'u' and '1'
    // are logged in hex as 7531.
    Bytes id{0x83, 2, 0, 1, 0, 1, 'u', '1'};
    sec_buffer_desc b = view(id);
    int token = 0;
    EXPECT_EQ(sec_login_as_user(&st_, svc_, &b, &token, 0x9), 0);
    EXPECT_EQ(alpha().calls("mpm_login_as_user"),
              (std::vector<std::string>{"mpm_login_as_user id=7531 auth=set flags=0x9"}));
    beta().push("mpm_login_as_user", 13);
    Bytes bid{0x83, 1, 0, 2, 0, 2};
    b = view(bid);
    EXPECT_EQ(sec_login_as_user(&st_, svc_, &b, nullptr, 0), 3);
    EXPECT_EQ(st_.mech_code, kBeta);
    Bytes unknown{0x83, 2, 0, 0, 9, 9};
    b = view(unknown);
    EXPECT_EQ(sec_login_as_user(&st_, svc_, &b, nullptr, 0), 8);
    // In order: a second byte of 3, a first byte other than 0x83, and three bytes, too few to hold
    // a code.
    for (Bytes bad : {Bytes{0x83, 3, 0, 1, 0, 1}, Bytes{0x82, 2, 0, 1, 0, 1}, Bytes{0x83, 2, 0}}) {
        b = view(bad);
        EXPECT_EQ(sec_login_as_user(&st_, svc_, &b, nullptr, 0), 7);
        EXPECT_EQ(current_error().msg, 6);
    }
    EXPECT_EQ(sec_login_as_user(&st_, svc_, nullptr, nullptr, 0), 4);
}

TEST_F(Server, AClientThatStartsUnauthenticatedIsLetIn) {
    // A code of 0 with no data is a client that names no mechanism. The context is done at once
    // without kCtxMech, so asking for its identity gives 12, and its lifetime is reported as -1.
    EXPECT_EQ(receive(ccdb(0, 1, 0, "")), 0);
    EXPECT_EQ(reply_.length, 0);
    EXPECT_EQ(ctx()->state, kCtxServer | kCtxDone);
    char *name = nullptr;
    EXPECT_EQ(sec_get_client_identity(&st_, ctx_, &name, nullptr, nullptr), 12);
    EXPECT_EQ(current_error().msg, 11);
    EXPECT_EQ(name, nullptr);
    pv_int32_t life = 0;
    EXPECT_EQ(sec_get_ctx_lifetime(&st_, ctx_, &life), 0);
    EXPECT_EQ(life, -1);
    // It has no mechanism for a further buffer.
    EXPECT_EQ(receive(ccdb(kAlpha, 2, 0, "x")), 8);
    EXPECT_EQ(ctx_, nullptr);
}

class RefusingServer : public Server {
    pv_uint32_t start_flags() override { return kStartRefuseUnauth; }
};

TEST_F(RefusingServer, RefusesAClientThatStartsUnauthenticated) {
    EXPECT_EQ(receive(ccdb(0, 1, 0, "")), 12);
    EXPECT_EQ(current_error().msg, 34);
    EXPECT_EQ(ctx_, nullptr);
    // The refusal also covers a client that did name a mechanism: the module's 2, which a server
    // without the flag accepts on the first buffer, becomes the same 12 with message 34.
    alpha().push("mpm_receive_sec_context", 2);
    EXPECT_EQ(receive(ccdb(kAlpha, 1, 0, "c")), 12);
    EXPECT_EQ(current_error().msg, 34);
    EXPECT_EQ(ctx_, nullptr);
}

TEST_F(Server, AMechanismMayLetTheClientInUnauthenticatedOnTheFirstBufferOnly) {
    alpha().push("mpm_receive_sec_context", 2);
    EXPECT_EQ(receive(ccdb(kAlpha, 1, 1, "c1")), 0);
    EXPECT_EQ(bytes(reply_), (Bytes{0x82, 2, 0, 0, 0, 0, 1, 0}));  // the client waited
    EXPECT_EQ(ctx()->state, kCtxServer | kCtxDone);
    EXPECT_EQ(st_.maj_stat, 0u);
    // The context must be gone and ctx_ null before the next part, which needs its buffer to be a
    // first one again.
    EXPECT_EQ(sec_end_context(&st_, ctx_, nullptr), 0);
    ctx_ = nullptr;

    alpha().push("mpm_receive_sec_context", 2);
    EXPECT_EQ(receive(ccdb(kAlpha, 1, 0, "c1")), 0);
    EXPECT_EQ(reply_.length, 0);  // the client did not wait
    EXPECT_EQ(sec_end_context(&st_, ctx_, nullptr), 0);
    ctx_ = nullptr;

    // Now the module asks for more first, so its 2 meets the second buffer. There it is an error,
    // 22 with message 33, and the caller's token is cleared.
    alpha().push_out("mpm_receive_sec_context", 1, "s1");
    alpha().push("mpm_receive_sec_context", 2);
    EXPECT_EQ(receive(ccdb(kAlpha, 1, 1, "c1")), 1);
    EXPECT_EQ(receive(ccdb(kAlpha, 2, 1, "c2")), 22);
    EXPECT_EQ(current_error().msg, 33);
    EXPECT_EQ(ctx_, nullptr);
}

struct ReceiveFailure {
    const char *name;
    // Queues the module's steps and runs just before its own case. Steps queued while the table is
    // built would wait together in the module's queues and be used by the wrong cases.
    std::function<void()> script;
    Bytes client;
    int status, msg;
};

TEST_F(Server, FirstBuffersThatFail) {
    // An empty string passed by address makes a step with empty output. Without it the module
    // would send its default text, and the cases about missing output would have some.
    std::string none;
    const ReceiveFailure cases[] = {
        {"version 1", [] {}, Bytes{0x82, 1, 0, 1, 0, 1, 'c'}, 7, 6},
        {"version 0", [] {}, Bytes{0x82, 0, 0, 1, 0, 1, 'c'}, 7, 6},
        {"sequence 2 first", [] {}, ccdb(kAlpha, 2, 0, "c"), 7, 6},
        {"unknown mechanism", [] {}, ccdb(0x999, 1, 0, "c"), 8, 7},
        {"not a context buffer", [] {}, Bytes{0x81, 1, 0, 0, 0, 1}, 7, 6},
        {"the module fails", [] { alpha().push("mpm_receive_sec_context", 13); },
         ccdb(kAlpha, 1, 0, "c"), 3, 1},
        {"the module cannot start", [] { beta().push("mpm_start", 13); }, ccdb(kBeta, 1, 0, "c"), 3,
         1},
        {"continue without output", [&] { alpha().push("mpm_receive_sec_context", 1, 0, &none); },
         ccdb(kAlpha, 1, 0, "c"), 22, 28},
        {"the client waits and nothing goes back",
         [&] { alpha().push("mpm_receive_sec_context", 0, 0, &none); }, ccdb(kAlpha, 1, 1, "c"), 22,
         29},
    };
    for (const ReceiveFailure &c : cases) {
        SCOPED_TRACE(c.name);
        c.script();
        EXPECT_EQ(receive(c.client), c.status);
        EXPECT_EQ(current_error().msg, c.msg);
        EXPECT_EQ(ctx_, nullptr);
        EXPECT_EQ(reply_.value, nullptr);
    }
}

// Reads the file as the daemon's renewals do.
int read_now() {
    // The lock is held for the whole reading, and the guard releases it on return. Tests call this
    // after write_config, as a changed file alone does not replace the records in use.
    pv::sec::MutexGuard g(&SEC_STATE.lock);
    return sec__read_reserve_select(nullptr);
}

TEST_F(Server, AMechanismRemovedFromTheFileNoLongerAuthenticates) {
    write_config(line(5, "beta", kBeta, "beta.mpm"));
    ASSERT_EQ(read_now(), 0);
    EXPECT_EQ(receive(ccdb(kAlpha, 1, 0, "c")), 8);
    EXPECT_EQ(current_error().msg, 7);
    EXPECT_EQ(ctx_, nullptr);
    EXPECT_TRUE(alpha().calls("mpm_receive_sec_context").empty());
    EXPECT_EQ(receive(ccdb(kBeta, 1, 0, "c")), 0);
    EXPECT_EQ(sec_end_context(&st_, ctx_, nullptr), 0);
    ctx_ = nullptr;
    // Nor does it finish an exchange it began before it was removed.
    write_config(standard_config());
    ASSERT_EQ(read_now(), 0);
    alpha().push_out("mpm_receive_sec_context", 1, "more");
    ASSERT_EQ(receive(ccdb(kAlpha, 1, 1, "c")), 1);
    write_config(line(5, "beta", kBeta, "beta.mpm"));
    ASSERT_EQ(read_now(), 0);
    EXPECT_EQ(receive(ccdb(kAlpha, 2, 0, "c")), 8);
    EXPECT_EQ(ctx_, nullptr);
    // One call, for the first buffer. The second was refused on the records alone, although the
    // context already had its mechanism.
    EXPECT_EQ(alpha().calls("mpm_receive_sec_context").size(), 1u);
    // Back in the file, it is taken again.
    write_config(standard_config());
    ASSERT_EQ(read_now(), 0);
    EXPECT_EQ(receive(ccdb(kAlpha, 1, 0, "c")), 0);
}

class Reconciled : public Server {
  protected:
    void SetUp() override {
        Server::SetUp();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    }
    void TearDown() override {
        close(fds_[0]);
        close(fds_[1]);
        Server::TearDown();
    }
    // A context for the connection, bound to what reconcile answered for
    // the offer.
    void setup(const std::vector<std::uint32_t> &offer) {
        ASSERT_EQ(sec_setup_socket(svc_, fds_[0], kSockLocal | kSockNoBind, nullptr, &ctx_), 0);
        Bytes client = mech_list(offer);
        sec_buffer_desc c = view(client), shared{};
        ASSERT_EQ(sec_reconcile_auth_methods(&c, &shared), 0);
        // The buffer is released right after this, so the check on the first client buffer has to
        // work without it.
        EXPECT_EQ(sec_set_reconciled_methods(ctx_, &shared), 0);
        sec_release_buffer(&shared);
    }
    int fds_[2] = {-1, -1};
};

TEST_F(Reconciled, TheFirstBufferNamesOneOfTheReconciledCodes) {
    struct Case {
        const char *name;
        std::vector<std::uint32_t> offer;
        std::uint32_t code;
        int status;
    } cases[] = {
        {"the code reconciled", {kBeta}, kBeta, 0},
        {"the second code reconciled", {kBeta, kAlpha}, kAlpha, 0},
        {"a configured code the client did not offer", {kBeta}, kAlpha, 8},
        {"no common mechanism", {0x999}, kAlpha, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        setup(c.offer);
        EXPECT_EQ(receive(ccdb(c.code, 1, 0, "c")), c.status);
        // A refusal clears ctx_. A success leaves a context that has to be ended here, because
        // setup for the next case writes a new one into ctx_.
        if (c.status) {
            // Message 32 tells a code outside the reconciled list from one that is not configured,
            // which gives the same status 8 with message 7.
            EXPECT_EQ(current_error().msg, 32);
            EXPECT_EQ(ctx_, nullptr);
        } else {
            ASSERT_NE(ctx_, nullptr);
            EXPECT_EQ(ctx()->mdata.mpm->code, c.code);
            EXPECT_EQ(sec_end_context(&st_, ctx_, nullptr), 0);
            ctx_ = nullptr;
        }
    }
    // A client that starts unauthenticated names no mechanism.
    setup({0x999});
    EXPECT_EQ(receive(ccdb(0, 1, 0, "")), 0);
}

TEST_F(Reconciled, OnlyAFreshContextTakesTheList) {
    Bytes shared = mech_list({kAlpha});
    sec_buffer_desc s = view(shared);
    EXPECT_EQ(sec_set_reconciled_methods(nullptr, &s), 4);
    ASSERT_EQ(sec_setup_socket(svc_, fds_[0], kSockLocal | kSockNoBind, nullptr, &ctx_), 0);
    EXPECT_EQ(sec_set_reconciled_methods(ctx_, nullptr), 4);
    Bytes bad{0x81, 1, 0, 0};
    sec_buffer_desc b = view(bad);
    // Two bytes after the header cannot hold a code. The refusal leaves the context usable: the
    // buffer received next goes through with status 1.
    EXPECT_EQ(sec_set_reconciled_methods(ctx_, &b), 7);
    alpha().push_out("mpm_receive_sec_context", 1, "more");
    ASSERT_EQ(receive(ccdb(kAlpha, 1, 1, "c")), 1);
    // The mechanism is chosen: a list now would change nothing.
    EXPECT_EQ(sec_set_reconciled_methods(ctx_, &s), 5);
    std::uint32_t not_a_token[16] = {1};
    EXPECT_EQ(sec_set_reconciled_methods(not_a_token, &s), 5);
}

TEST_F(Server, DoneWithoutOutputWhenTheClientDoesNotWait) {
    std::string none;
    // Status 0 with no output is an error when the client waits (22 with message 29 in
    // FirstBuffersThatFail) and fine here, where the wait flag is 0. kCtxMech in the state sets
    // this context apart from an unauthenticated one.
    alpha().push("mpm_receive_sec_context", 0, 0, &none);
    EXPECT_EQ(receive(ccdb(kAlpha, 1, 0, "c")), 0);
    EXPECT_EQ(reply_.length, 0);
    EXPECT_EQ(ctx()->state, kCtxServer | kCtxMech | kCtxDone);
    // An established context takes no more buffers.
    EXPECT_EQ(receive(ccdb(kAlpha, 2, 0, "c")), 5);
    EXPECT_EQ(ctx_, nullptr);
}

TEST_F(Server, TokensThatCannotTakeABuffer) {
    Bytes c = ccdb(kAlpha, 1, 0, "c");
    sec_buffer_desc b = view(c);
    std::uint32_t not_a_token[16] = {1};
    sec_token_t t = not_a_token;
    EXPECT_EQ(sec_receive_sec_context(&st_, svc_, &b, &t, &reply_), 5);
    EXPECT_EQ(t, not_a_token);
    EXPECT_EQ(sec_receive_sec_context(&st_, not_a_token, &b, &ctx_, &reply_), 5);
    EXPECT_EQ(sec_receive_sec_context(&st_, svc_, nullptr, &ctx_, &reply_), 4);
    EXPECT_EQ(sec_receive_sec_context(&st_, svc_, &b, nullptr, &reply_), 4);
    EXPECT_EQ(sec_receive_sec_context(&st_, svc_, &b, &ctx_, nullptr), 4);
    EXPECT_EQ(sec_receive_sec_context(nullptr, svc_, &b, &ctx_, &reply_), 4);
    // A client's context is not a server's.
    Bytes list = mech_list({kAlpha});
    sec_buffer_desc l = view(list), out{};
    // Makes a real context from the client side; the step's 1 keeps the exchange open. Given to
    // the server call it gets 5 like the array above, but its token is cleared where the array's
    // was left alone.
    alpha().push_out("mpm_start_sec_context", 1, "c1");
    sec_token_t client = nullptr;
    ASSERT_EQ(sec_start_sec_context(&st_, svc_, &l, "pvhub", "h", 0, &client, &out), 1);
    sec_release_buffer(&out);
    Bytes second = ccdb(kAlpha, 2, 0, "c");
    b = view(second);
    EXPECT_EQ(sec_receive_sec_context(&st_, svc_, &b, &client, &reply_), 5);
    EXPECT_EQ(client, nullptr);
}

TEST_F(Server, TheClientsIdentity) {
    // No step is queued, so the names and the four identity bytes are the module's defaults. The
    // identity comes back as 0x83, 2 and alpha's code, then those bytes. One of them is 0, so the
    // length and not a terminator marks the end.
    ASSERT_EQ(receive(ccdb(kAlpha, 1, 0, "c")), 0);
    char *name = nullptr, *mapped = nullptr;
    sec_buffer_desc id{};
    ASSERT_EQ(sec_get_client_identity(&st_, ctx_, &name, &mapped, &id), 0);
    EXPECT_STREQ(name, "client@node");
    EXPECT_STREQ(mapped, "client");
    EXPECT_EQ(bytes(id), (Bytes{0x83, 2, 0, 1, 0, 1, 0xc1, 0x1d, 0x00, 0x07}));
    EXPECT_EQ(sec_release_name(name), 0);
    EXPECT_EQ(sec_release_name(mapped), 0);
    EXPECT_EQ(sec_release_name(nullptr), 0);
    sec_release_buffer(&id);

    // Only the identity: no names asked for.
    std::size_t mark = alpha().log().size();
    std::string big(399, 'n');
    // With 400 needed, the module turns down the first buffer of 256 bytes with 6 and keeps the
    // step, and the library asks again with 400. The result is 6 header bytes plus the 399
    // delivered, so 405.
    alpha().push("mpm_get_client_id", 0, 0, &big, 400);
    ASSERT_EQ(sec_get_client_identity(&st_, ctx_, nullptr, nullptr, &id), 0);
    EXPECT_EQ(alpha().log().substr(mark), "mpm_get_client_id len=256\nmpm_get_client_id len=400\n");
    EXPECT_EQ(id.length, 6 + 399);
    sec_release_buffer(&id);

    // A failure takes back what the call gave.
    alpha().push("mpm_get_mapped_name", 13);
    // Values other than null, so that null afterwards shows the call itself wrote it.
    name = reinterpret_cast<char *>(1);
    mapped = reinterpret_cast<char *>(1);
    EXPECT_EQ(sec_get_client_identity(&st_, ctx_, &name, &mapped, &id), 3);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(mapped, nullptr);
    EXPECT_EQ(st_.mech_code, kAlpha);
    EXPECT_STREQ(st_.desc, "mpm_get_mapped_name");
    std::string empty;
    alpha().push("mpm_get_client_id", 13);
    EXPECT_EQ(sec_get_client_identity(&st_, ctx_, &name, nullptr, &id), 3);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(id.value, nullptr);
    alpha().push("mpm_get_client_name", 0, 0, &empty);
    ASSERT_EQ(sec_get_client_identity(&st_, ctx_, &name, nullptr, nullptr), 0);
    EXPECT_STREQ(name, "");
    sec_release_name(name);
}

TEST_F(Server, IdentityNeedsAnEstablishedContext) {
    alpha().push_out("mpm_receive_sec_context", 1, "s1");
    ASSERT_EQ(receive(ccdb(kAlpha, 1, 0, "c")), 1);
    char *name = nullptr;
    // An exchange still under way gives 5; a finished one without a mechanism gives 12, as in
    // AClientThatStartsUnauthenticatedIsLetIn.
    EXPECT_EQ(sec_get_client_identity(&st_, ctx_, &name, nullptr, nullptr), 5);
    EXPECT_EQ(sec_get_client_identity(&st_, nullptr, &name, nullptr, nullptr), 4);
    EXPECT_EQ(sec_get_client_identity(nullptr, ctx_, &name, nullptr, nullptr), 4);
}

TEST_F(Server, TheOperationsThatDoNothing) {
    // t, name and b.value point at nothing usable. The calls must return 0 without following them,
    // and the checks at the end show that the caller's values were not changed.
    sec_token_t t = reinterpret_cast<sec_token_t>(0x1234);
    char *name = reinterpret_cast<char *>(0x10);
    sec_buffer_desc b{7, reinterpret_cast<void *>(0x20)};
    sec_boolean_t yes = 5;
    sec_status_desc st{1, 2, 3, "x"};
    EXPECT_EQ(sec_get_my_identity(&st, t, &name, &b), 0);
    EXPECT_EQ(sec_get_delegate_context(&st, t, &t), 0);
    EXPECT_EQ(sec_did_client_delegate(t, &yes), 0);
    EXPECT_EQ(sec_become_delegate(&st, t, t), 0);
    EXPECT_EQ(sec_remove_delegate(&st, t, t), 0);
    EXPECT_EQ(sec_assume_client_identity(&st, t), 0);
    EXPECT_EQ(sec_resume_server_identity(&st, t), 0);
    EXPECT_EQ(t, reinterpret_cast<sec_token_t>(0x1234));
    EXPECT_EQ(name, reinterpret_cast<char *>(0x10));
    EXPECT_EQ(b.length, 7);
    EXPECT_EQ(yes, 5u);
    EXPECT_EQ(st.maj_stat, 1u);
}

}  // namespace
}  // namespace sectest
