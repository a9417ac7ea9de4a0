// Using an established context: lifetime, sealing and opening data, and a
// mechanism's status texts.
#include "sec_test.h"

namespace sectest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks what a finished security context offers: its lifetime, sealing and opening of data, and
// texts for mechanism errors. The fixture gives each test a fresh Pair whose establish() has
// returned 0, so bodies start with client handles cst/cctx and server handles sst/sctx. Answers of
// the test module are queued with push() before the call that consumes them; its call log then
// shows what reached it. Tests about unfinished or unauthenticated contexts build a second Pair
// and make the handshake calls by hand.
class Context : public SecTest {
  protected:
    void SetUp() override {
        SecTest::SetUp();
        p_ = std::make_unique<Pair>();
        // A fatal failure here makes GoogleTest skip the test body, so no test runs on a half-made
        // context. TearDown still runs.
        ASSERT_EQ(p_->establish(), 0);
    }
    void TearDown() override {
        // Reverse order of SetUp: the pair goes while the base fixture's environment still stands.
        p_.reset();
        SecTest::TearDown();
    }
    std::unique_ptr<Pair> p_;
};

TEST_F(Context, LifetimeComesFromTheMechanism) {
    pv_int32_t life = 0;
    EXPECT_EQ(sec_get_ctx_lifetime(&p_->sst, p_->sctx, &life), 0);
    EXPECT_EQ(life, 3600);
    alpha().push("mpm_get_ctx_lifetime", 0, 0, nullptr, 77);
    EXPECT_EQ(sec_get_ctx_lifetime(&p_->cst, p_->cctx, &life), 0);
    EXPECT_EQ(life, 77);
    // The module's own status 13 is not handed through as the return value: the caller gets 3, and
    // the status descriptor names the routine that failed.
    alpha().push("mpm_get_ctx_lifetime", 13);
    EXPECT_EQ(sec_get_ctx_lifetime(&p_->cst, p_->cctx, &life), 3);
    EXPECT_STREQ(p_->cst.desc, "mpm_get_ctx_lifetime");
    // The lifetime output is optional, while a null context or a null status descriptor is refused
    // with 4.
    EXPECT_EQ(sec_get_ctx_lifetime(&p_->cst, p_->cctx, nullptr), 0);
    EXPECT_EQ(sec_get_ctx_lifetime(&p_->cst, nullptr, &life), 4);
    EXPECT_EQ(sec_get_ctx_lifetime(nullptr, p_->cctx, &life), 4);
}

TEST_F(Context, SealedDataTravelsBothWays) {
    std::string text = "hello";
    sec_buffer_desc in{5, text.data()}, sealed{}, opened{};
    ASSERT_EQ(sec_prepare_data(&p_->cst, p_->cctx, 0x100000 | 0x7, &in, &sealed), 0);
    // The sealed form is a six-byte header followed by the text with each byte XORed with 0x5a:
    // 'h' (0x68) becomes 0x32, and "hello" gives 11 bytes in all.
    Bytes want{0x86, 2, 0, 1, 0, 1};
    for (char c : text) want.push_back(static_cast<std::uint8_t>(c ^ 0x5a));
    EXPECT_EQ(bytes(sealed), want);
    // The low bits 0x7 passed above are gone from the logged flags, so the module sees just the
    // kind of sealing.
    EXPECT_EQ(alpha().calls("mpm_prepare_data"),
              (std::vector<std::string>{"mpm_prepare_data flags=0x100000 in=68656c6c6f"}));
    ASSERT_EQ(sec_process_data(&p_->sst, p_->sctx, &sealed, &opened), 0);
    EXPECT_EQ(bytes(opened), bytes(text));
    // Both descriptors receive new buffers in the reverse direction below, so the first ones must
    // be released before their pointers are overwritten.
    sec_release_buffer(&sealed);
    sec_release_buffer(&opened);
    ASSERT_EQ(sec_prepare_data(&p_->sst, p_->sctx, 0x200000, &in, &sealed), 0);
    ASSERT_EQ(sec_process_data(&p_->cst, p_->cctx, &sealed, &opened), 0);
    EXPECT_EQ(bytes(opened), bytes(text));
    sec_release_buffer(&sealed);
    sec_release_buffer(&opened);
}

TEST_F(Context, SealingRefusesWhatItCannotDo) {
    std::string text = "x";
    sec_buffer_desc in{1, text.data()}, empty{0, nullptr}, out{};
    struct Case {
        const char *name;
        pv_uint32_t flags;
        sec_buffer_t in;
        int status, msg;
    } cases[] = {
        {"both kinds", 0x300000, &in, 4, 3},
        {"no kind", 0x7, &in, 4, 3},
        {"no input", 0x100000, nullptr, 4, 3},
        {"empty input", 0x100000, &empty, 7, 31},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sec_prepare_data(&p_->cst, p_->cctx, c.flags, c.in, &out), c.status);
        EXPECT_EQ(current_error().msg, c.msg);
        EXPECT_EQ(out.value, nullptr);
    }
    alpha().push("mpm_prepare_data", 13);
    EXPECT_EQ(sec_prepare_data(&p_->cst, p_->cctx, 0x100000, &in, &out), 3);
    EXPECT_EQ(out.value, nullptr);
}

TEST_F(Context, OpeningRefusesWhatIsNotForThisContext) {
    sec_buffer_desc out{};
    struct Case {
        const char *name;
        Bytes sealed;
        int status, msg;
    } cases[] = {
        {"another mechanism's", {0x86, 2, 0, 2, 0, 2, 'x'}, 8, 32},
        {"not sealed data", {0x82, 2, 0, 1, 0, 1, 'x'}, 7, 6},
        {"too short", {0x86, 2, 0, 1, 0}, 7, 6},
        {"empty", {}, 7, 31},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = c.sealed;
        sec_buffer_desc s = view(b);
        EXPECT_EQ(sec_process_data(&p_->sst, p_->sctx, &s, &out), c.status);
        EXPECT_EQ(current_error().msg, c.msg);
        EXPECT_EQ(out.value, nullptr);
    }
    EXPECT_EQ(sec_process_data(&p_->sst, p_->sctx, nullptr, &out), 4);
}

TEST_F(Context, AnUnauthenticatedContextHasNoMechanismToSealWith) {
    Pair q;
    Bytes none = mech_list({});
    sec_buffer_desc l = view(none), out{}, reply{};
    ASSERT_EQ(sec_start_sec_context(&q.cst, q.csvc, &l, "pvhub", "h", 1, &q.cctx, &out), 2);
    ASSERT_EQ(sec_receive_sec_context(&q.sst, q.ssvc, &out, &q.sctx, &reply), 0);
    pv_int32_t life = 0;
    EXPECT_EQ(sec_get_ctx_lifetime(&q.sst, q.sctx, &life), 0);
    EXPECT_EQ(life, -1);
    std::string text = "x";
    sec_buffer_desc in{1, text.data()}, sealed{};
    EXPECT_EQ(sec_prepare_data(&q.sst, q.sctx, 0x100000, &in, &sealed), 12);
    EXPECT_EQ(current_error().msg, 26);
    // Well-formed sealed data, so the status 12 comes from the context lacking a mechanism and not
    // from the buffer.
    Bytes b{0x86, 2, 0, 1, 0, 1, 'x'};
    sec_buffer_desc s = view(b);
    EXPECT_EQ(sec_process_data(&q.sst, q.sctx, &s, &sealed), 12);
    // The client's context never got further than its start.
    EXPECT_EQ(sec_get_ctx_lifetime(&q.cst, q.cctx, &life), 5);
    sec_release_buffer(&out);
}

TEST_F(Context, AContextThatStillWaitsCannotBeUsed) {
    alpha().push_out("mpm_start_sec_context", 1, "c1");
    Pair q;
    Bytes list = mech_list({kAlpha});
    sec_buffer_desc l = view(list), out{};
    ASSERT_EQ(sec_start_sec_context(&q.cst, q.csvc, &l, "pvhub", "h", 1, &q.cctx, &out), 1);
    pv_int32_t life = 0;
    EXPECT_EQ(sec_get_ctx_lifetime(&q.cst, q.cctx, &life), 5);
    EXPECT_EQ(current_error().msg, 4);
    EXPECT_EQ(sec_prepare_data(&q.cst, q.cctx, 0x100000, &out, &out), 5);
    sec_release_buffer(&out);
}

TEST_F(Context, ErrorTextsComeFromTheMechanism) {
    sec_status_desc failed{13, 7, kAlpha, "mpm_start"};
    sec_buffer_desc msg{};
    ASSERT_EQ(sec_get_error_msg(&p_->cst, failed, &msg), 0);
    std::string text(static_cast<char *>(msg.value), static_cast<std::size_t>(msg.length));
    // Major 13 and minor 7 from the descriptor, printed in hexadecimal.
    EXPECT_EQ(text, "test mechanism status 0xd/0x7");
    // The length leaves out the terminator, yet the text can be used as a C string.
    EXPECT_EQ(static_cast<char *>(msg.value)[msg.length], '\0');
    EXPECT_EQ(sec_free_error_msg(&msg), 0);
    EXPECT_EQ(msg.value, nullptr);

    // A long text: the module asks for more room.
    std::string long_text(2999, 'e');
    beta().push("mpm_get_error_msg", 0, 0, &long_text, 3000);
    failed.mech_code = kBeta;
    ASSERT_EQ(sec_get_error_msg(&p_->cst, failed, &msg), 0);
    EXPECT_EQ(std::string(static_cast<char *>(msg.value), static_cast<std::size_t>(msg.length)),
              long_text);
    EXPECT_EQ(beta().calls("mpm_get_error_msg"),
              (std::vector<std::string>{"mpm_get_error_msg major=0xd minor=0x7 len=1024",
                                        "mpm_get_error_msg major=0xd minor=0x7 len=3000"}));
    sec_free_error_msg(&msg);

    failed.mech_code = 0x999;
    EXPECT_EQ(sec_get_error_msg(&p_->cst, failed, &msg), 8);
    EXPECT_EQ(current_error().msg, 7);
    // Without an output there is nothing to look up, so even the unknown mechanism 0x999 yields 0.
    EXPECT_EQ(sec_get_error_msg(&p_->cst, failed, nullptr), 0);
    EXPECT_EQ(sec_get_error_msg(nullptr, failed, &msg), 4);
}

}  // namespace
}  // namespace sectest
