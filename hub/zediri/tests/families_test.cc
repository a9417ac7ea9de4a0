// The command families against the scripted daemon: the commands as they
// reach the daemon, the limits checked before anything is built, and the
// records built from the daemon's responses.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "live_session.h"
#include "mc_test.h"

namespace {

using fakehub::Answer;
using fakehub::Bytes;
using fakehub::Step;
using mctest::handle_bytes;
using mctest::handle_of;
using mctest::thread_error;

// Drives the client library's command calls over live sessions with a fake daemon that follows a
// script. A test builds response bodies, puts them in steps that pair command codes with answers,
// and passes the steps to hub(), which puts the handshake in front. It then opens a session with
// start_local() and issues commands singly or through a command group. Checks go both ways: last()
// gives the bytes the daemon received, and the returned records show how its answers were read.
// The session is ended before finish(), which checks that the daemon ran its script to the end
// without complaint.
class Families : public mctest::LiveSession {};

// Copies the word out with memcpy because the offset need not suit a uint32_t's alignment. The
// range is not checked, so the buffer must hold at least at + 4 bytes.
uint32_t word(const Bytes &b, size_t at) {
    uint32_t v;
    memcpy(&v, &b[at], 4);
    return v;
}

// A word that ends past the buffer makes it grow, with zeros in the gap, instead of writing out of
// bounds.
void put(Bytes &b, size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4, 0);
    memcpy(&b[at], &v, 4);
}

// A response body (bytes from 56 on) of n bytes, zeroed, with words set at
// response offsets; strings appended at the end get their offsets back.
struct Body {
    Bytes b;
    // fixed_end counts from the start of the whole response, so Body(88) holds 32 bytes, offsets
    // 56 to 87. A value under 56 would wrap round to a huge size.
    explicit Body(size_t fixed_end) : b(fixed_end - 56, 0) {}
    // Offsets are those of the whole response and must be 56 or more, since the subtraction is
    // unsigned. Returning the body lets calls be chained.
    Body &w(uint32_t at, uint32_t v) {
        put(b, at - 56, v);
        return *this;
    }
    // The offset is taken before the bytes are added: the first string of a Body(112) lands at
    // 112. The fixed part must have its full size by then, because strings follow directly after
    // it.
    uint32_t str(const std::string &s) {
        uint32_t at = 56 + (uint32_t)b.size();
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
        return at;
    }
    // The index tells which command of the message is answered, counting from 0. The body is
    // copied, so one Body can serve several answers.
    Answer answer(uint32_t index = 0) const {
        Answer a;
        a.cmd_index = index;
        a.body = b;
        return a;
    }
};

// The commands of the last message the daemon received.
std::vector<Bytes> last(fakehub::FakeHub &h) { return h.received().back().commands; }

TEST_F(Families, QueryFixedPartsAndTheLimitCheckedBeforeAnything) {
    Body rsp(88);
    // The resource handle fills response offsets 56 to 75. The attribute count at 84 stays zero,
    // which is why mc_attrs is expected to be null below.
    memcpy(rsp.b.data(), handle_bytes(5).data(), 20);
    const uint32_t Q = HUBCP_CMD_QUERY_P_SELECT;
    auto h = hub({Step{{Q, Q, Q}, {rsp.answer(0), rsp.answer(1), rsp.answer(2)}}});
    mc_sess_hndl_t s = start_local();
    // Far more names than allowed, and no array: refused before it is read.
    mc_query_rsp_t *r = nullptr;
    pv_uint32_t n = 0;
    EXPECT_EQ(mc_query_p_select_bp_1(s, &r, &n, "K", nullptr, nullptr, 1073741809u), 24);
    // A count of 3 is within the limit, so here the null array itself is reported, with 29. The
    // call before has a null array too but returns 24, which shows that the count is checked
    // first.
    EXPECT_EQ(mc_query_d_handle_bp_1(s, &r, handle_of(1), nullptr, 3), 29);
    EXPECT_EQ(thread_error().text,
              "2610-629 The pointer specified for \"attr_names\", data type 19, is not valid.");
    mc_cmdgrp_hndl_t g = MC_NO_HANDLE;
    ASSERT_EQ(mc_start_cmd_grp_1(s, 0, &g), 0);
    // The null second name is used only when k is 2, to see how a missing name is encoded.
    const pv_char_t *names[2] = {"a", nullptr};
    mc_query_rsp_t *rs[3] = {};
    pv_uint32_t counts[3] = {};
    for (pv_uint32_t k = 0; k < 3; k++)
        ASSERT_EQ(mc_query_p_select_ap_1(g, &rs[k], &counts[k], "Kl", nullptr, names, k), 0);
    ASSERT_EQ(mc_send_cmd_grp_wait_1(g), 0) << thread_error().text;
    auto c = last(*h);
    ASSERT_EQ(c.size(), 3u);
    // Name slots start at 60 and take 4 bytes each, with one slot kept even when there are no
    // names: 60 + 4 for zero or one name, 60 + 8 for two.
    uint32_t fixed[3] = {64, 64, 68};
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(word(c[k], 4), Q);
        EXPECT_EQ(word(c[k], 56), (uint32_t)k);
        EXPECT_EQ(word(c[k], 36), HUBCP_NO_OFFSET) << "no selection";
        // The first word is the command's full length, padding included. With no names, the class
        // name ends at 64 + 3 = 67 and the command is padded to 72.
        EXPECT_EQ(word(c[k], 0), (uint32_t)c[k].size());
        EXPECT_EQ(c[k].size() % 8, 0u);
        // The class name is the last string; the names come first.
        uint32_t class_at = word(c[k], 32);
        EXPECT_STREQ(reinterpret_cast<const char *>(&c[k][class_at]), "Kl");
        // The name "a" takes 2 bytes with its terminator and the null name takes none, so the
        // class name starts at 64, 66 and 70.
        EXPECT_EQ(class_at, fixed[k] + (k >= 1 ? 2u : 0u)) << k;
        ASSERT_EQ(counts[k], 1u);
        EXPECT_EQ(memcmp(&rs[k][0].mc_rsrc_hndl, handle_bytes(5).data(), 20), 0);
        EXPECT_EQ(rs[k][0].mc_attrs, nullptr);
        mc_free_response_1(rs[k]);
    }
    EXPECT_EQ(word(c[0], 60), 0u) << "one zero slot for no names";
    // The slot holds an offset, not text: "a" is the first string after the 64-byte fixed part.
    EXPECT_EQ(word(c[1], 60), 64u);
    EXPECT_EQ(word(c[2], 64), HUBCP_NO_OFFSET) << "a null name is absent";
    EXPECT_EQ(mc_end_session_1(s), 0);
    finish(*h);
}

TEST_F(Families, QueryRecordsCarryTheAttributesAndShortResponsesAreRefused) {
    // The 88-byte fixed part is followed by room for one 24-byte attribute entry, so the name
    // added below starts at 112.
    Body ok(88 + 24);
    ok.w(84, 1);
    uint32_t name = ok.str("a");
    // The entry starts at 88: name offset at +0, id at +4, data type at +8 and value at +16, which
    // is 104.
    ok.w(88, name).w(92, 3).w(96, PV_INT32).w(104, 7);
    // Two entries would need 88 + 2 * 24 = 136 bytes, but this response stops at 88.
    Body short_rsp(88);
    short_rsp.w(84, 2);  // two entries claimed, none there
    const uint32_t Q = HUBCP_CMD_CLASS_QUERY_D;
    // Two steps, because the two blocking calls below send a message each.
    auto h = hub({Step{{Q}, {ok.answer()}}, Step{{Q}, {short_rsp.answer()}}});
    mc_sess_hndl_t s = start_local();
    mc_class_query_rsp_t *r = nullptr;
    ASSERT_EQ(mc_class_query_d_bp_1(s, &r, "K", nullptr, 0), 0) << thread_error().text;
    ASSERT_EQ(r->mc_attr_count, 1u);
    EXPECT_STREQ(r->mc_attrs[0].mc_at_name, "a");
    EXPECT_EQ(r->mc_attrs[0].mc_at_id, 3);
    EXPECT_EQ(r->mc_attrs[0].mc_at_dtype, PV_INT32);
    EXPECT_EQ(r->mc_attrs[0].mc_at_value.val_int32, 7);
    EXPECT_EQ(mc_free_response_1(r), 0);
    r = nullptr;
    EXPECT_EQ(mc_class_query_d_bp_1(s, &r, "K", nullptr, 0), 1) << "the session has failed";
    EXPECT_EQ(r, nullptr);
    // Ending a session still succeeds after a bad response has made it fail.
    EXPECT_EQ(mc_end_session_1(s), 0);
    finish(*h);
}

// A definition query is delivered without serialisation: a thread cancelled
// in its callback still lets the command complete, and the group with it.
std::atomic<bool> qdef_cancelled{false};

void cancel_in_qdef(mc_sess_hndl_t, mc_qdef_rsrc_class_rsp_t *r, void *token) {
    static_cast<std::atomic<int> *>(token)->fetch_add(1);
    // The record is released before the cancellation, because nothing after pthread_testcancel()
    // runs in the cancelled thread.
    mc_free_response_1(r);
    // exchange() returns the old value: the first call sees false and goes on to cancel, the
    // second sees true and returns normally.
    if (!qdef_cancelled.exchange(true)) {
        pthread_cancel(pthread_self());
        // pthread_cancel() only leaves a request pending. This is the cancellation point that acts
        // on it, so the thread ends here, inside the callback.
        pthread_testcancel();
    }
}

void count_done(mc_sess_hndl_t, int errnum, void *token) {
    // Zero means not called yet, so success and failure both store something else and end the wait
    // in the test.
    static_cast<std::atomic<int> *>(token)->store(errnum == 0 ? 1 : -1);
}

TEST_F(Families, AThreadCancelledInADefinitionCallbackLetsTheGroupComplete) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer aborts with a false report in its sigaltstack interceptor "
                    "when a thread is cancelled inside a callback; the thread checker runs this";
#endif
    // The fixed part ends at 116 and one 12-byte resource manager entry follows, so "Kl" lands at
    // 128 and "RM" at 131.
    Body cls(116 + 12);
    cls.w(56, MC_RSRC_CLASS_HAS_RSRC_INSTS).w(64, 9).w(88, 4).w(112, 1);
    uint32_t kl = cls.str("Kl"), rm = cls.str("RM");
    cls.w(60, kl).w(68, HUBCP_NO_OFFSET).w(72, HUBCP_NO_OFFSET).w(76, HUBCP_NO_OFFSET);
    cls.w(116, rm).w(120, 1).w(124, 2);
    Answer first = cls.answer(0);
    // Both answers are for command 0. With its flags cleared the first does not finish the
    // command, so the callback is expected twice.
    first.flags = 0;
    auto h = hub({Step{{HUBCP_CMD_QDEF_RESOURCE_CLASS}, {first, cls.answer(0)}}});
    mc_sess_hndl_t s = start_local();
    mc_cmdgrp_hndl_t g = MC_NO_HANDLE;
    ASSERT_EQ(mc_start_cmd_grp_1(s, 0, &g), 0);
    std::atomic<int> calls{0}, done{0};
    // The flag belongs to the process, not to the test, so it is set back before use.
    qdef_cancelled = false;
    ASSERT_EQ(mc_qdef_resource_class_ac_1(g, cancel_in_qdef, &calls, 0, nullptr), 0);
    ASSERT_EQ(mc_send_cmd_grp_1(g, count_done, &done), 0);
    pthread_t t;
    // A plain pthread is used because its join gives the exit value, which tells a cancelled
    // thread from one whose dispatch returned.
    ASSERT_EQ(pthread_create(
                  &t, nullptr,
                  [](void *p) -> void * {
                      mc_dispatch_1(*static_cast<mc_sess_hndl_t *>(p), MC_DISPATCH_OPTS_ASSIGN);
                      return nullptr;
                  },
                  &s),
              0);
    void *ret = nullptr;
    pthread_join(t, &ret);
    EXPECT_EQ(ret, PTHREAD_CANCELED);
    std::atomic<int> ended{-1};
    // The second dispatcher starts only after the first has been joined, so whatever is left to
    // deliver must come through this thread.
    std::thread other([&] { ended = mc_dispatch_1(s, MC_DISPATCH_OPTS_ASSIGN); });
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The wait is bounded, so a lost completion shows up as a failed check and not as a hang.
    while (done == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(done.load(), 1) << "the group never completed";
    EXPECT_EQ(calls.load(), 2);
    // The session must end before the join: the dispatcher stays in its call until then and
    // returns 4.
    EXPECT_EQ(mc_end_session_1(s), 0);
    other.join();
    EXPECT_EQ(ended.load(), 4);
    finish(*h);
}

TEST_F(Families, DefinitionQueryCommandsAndRecords) {
    Body cls(116 + 12);
    cls.w(56, MC_RSRC_CLASS_HAS_RSRC_INSTS).w(64, 9).w(88, 4).w(112, 1);
    uint32_t kl = cls.str("Kl"), rm = cls.str("RM");
    cls.w(60, kl).w(68, HUBCP_NO_OFFSET).w(72, HUBCP_NO_OFFSET).w(76, HUBCP_NO_OFFSET);
    cls.w(116, rm).w(120, 1).w(124, 2);
    Body pattr(104);
    for (uint32_t at : {60u, 64u, 68u, 72u}) pattr.w(at, HUBCP_NO_OFFSET);
    // The response ends at 104, so a list placed at 200 lies wholly outside it.
    pattr.w(84, PV_UINT32).w(88, 200).w(92, 3).w(96, 11);  // varieties past the end
    const uint32_t C16 = HUBCP_CMD_QDEF_RESOURCE_CLASS, C17 = HUBCP_CMD_QDEF_P_ATTRIBUTE;
    auto h = hub({Step{{C16, C16}, {cls.answer(0), cls.answer(1)}},
                  Step{{C17, C17}, {pattr.answer(0), pattr.answer(1)}}});
    mc_sess_hndl_t s = start_local();
    mc_cmdgrp_hndl_t g = MC_NO_HANDLE;
    ASSERT_EQ(mc_start_cmd_grp_1(s, 0, &g), 0);
    mc_qdef_rsrc_class_rsp_t *a = nullptr, *b = nullptr;
    pv_uint32_t na = 0, nb = 0;
    ASSERT_EQ(mc_qdef_resource_class_ap_1(g, &a, &na, MC_QDEF_OPTS_NODSCRP, nullptr), 0);
    ASSERT_EQ(mc_qdef_resource_class_ap_1(g, &b, &nb, 0, "Kl"), 0);
    ASSERT_EQ(mc_send_cmd_grp_wait_1(g), 0) << thread_error().text;
    auto c = last(*h);
    EXPECT_EQ(c[0].size(), 40u) << "no class name: the fixed part alone";
    EXPECT_EQ(word(c[0], 32), MC_QDEF_OPTS_NODSCRP);
    EXPECT_EQ(word(c[0], 36), HUBCP_NO_OFFSET);
    // The class name follows the 40-byte fixed part: 40 + 3 = 43, padded to 48.
    EXPECT_EQ(c[1].size(), 48u);
    EXPECT_EQ(word(c[1], 36), 40u);
    ASSERT_EQ(na, 1u);
    EXPECT_EQ(a->mc_properties, MC_RSRC_CLASS_HAS_RSRC_INSTS);
    EXPECT_STREQ(a->mc_class_name, "Kl");
    EXPECT_EQ(a->mc_class_id, 9);
    EXPECT_EQ(a->mc_pattr_count, 4u);
    EXPECT_EQ(a->mc_display_name, nullptr);
    ASSERT_EQ(a->mc_rsrc_mgr_count, 1u);
    EXPECT_STREQ(a->mc_rsrc_mgrs[0].mc_mgr_name, "RM");
    EXPECT_EQ(a->mc_rsrc_mgrs[0].mc_last_key, 2u);
    EXPECT_EQ(mc_free_response_1(a), 0);
    EXPECT_EQ(mc_free_response_1(b), 0);
    // Code 17: the fixed part grows with the names; a variety list past the
    // response's end is refused.
    ASSERT_EQ(mc_start_cmd_grp_1(s, 0, &g), 0);
    const pv_char_t *names[2] = {"x", "y"};
    mc_qdef_pattr_rsp_t *p0 = nullptr, *p2 = nullptr;
    ASSERT_EQ(mc_qdef_p_attribute_ap_1(g, &p0, &na, 0, "Kl", 1, names, 0), 0);
    ASSERT_EQ(mc_qdef_p_attribute_ap_1(g, &p2, &nb, 0, "Kl", 0, names, 2), 0);
    // The commands go out normally and the failure comes from the responses, so last() can still
    // read them while both record pointers stay null.
    EXPECT_EQ(mc_send_cmd_grp_wait_1(g), 1);
    c = last(*h);
    EXPECT_EQ(word(c[0], 40), 1u) << "the selector";
    EXPECT_EQ(word(c[0], 52), 0u);
    // Name slots start at 52 and one is kept for no names, so the fixed part ends at 56 and the
    // class name comes first there.
    EXPECT_EQ(word(c[0], 36), 56u);
    EXPECT_EQ(word(c[1], 48), 2u);
    // Two slots move the end of the fixed part to 60. "x" is at 60, "y" at 62, and the class name
    // follows at 64.
    EXPECT_EQ(word(c[1], 52), 60u);
    EXPECT_EQ(word(c[1], 36), 64u);
    EXPECT_EQ(p0, nullptr);
    EXPECT_EQ(p2, nullptr);
    EXPECT_EQ(mc_end_session_1(s), 0);
    finish(*h);
}

TEST_F(Families, ValidateDefineOnlineAndOffline) {
    Body hnd(80);
    memcpy(hnd.b.data(), handle_bytes(3).data(), 20);
    Body def(104);
    uint32_t kl = def.str("Kl");
    def.w(76, kl);
    // In this response the handle is at 80, after the class name's offset at 76, and not at 56 as
    // in the handle responses.
    memcpy(&def.b[80 - 56], handle_bytes(4).data(), 20);
    const uint32_t V = HUBCP_CMD_VALIDATE_RSRC_HNDL;
    // The steps are used in this order. Calls refused before sending use up none of them, so the
    // error checks below need no step.
    auto h = hub({Step{{V, V}, {hnd.answer(0), hnd.answer(1)}},
                  Step{{HUBCP_CMD_DEFINE_RESOURCE}, {def.answer()}},
                  Step{{HUBCP_CMD_ONLINE, HUBCP_CMD_OFFLINE}, {hnd.answer(0), hnd.answer(1)}}});
    mc_sess_hndl_t s = start_local();
    mc_rsrc_hndl_rsp_t *r = nullptr;
    pv_uint32_t n = 0;
    pv_resource_handle_t hs[2] = {handle_of(1), handle_of(2)};
    // An empty handle list is refused with 23.
    EXPECT_EQ(mc_validate_rsrc_hndl_bp_1(s, &r, &n, hs, 0), 23);
    mc_attribute_t bad = {const_cast<pv_char_t *>("x"), 0, (pv_data_type_t)0, {}};
    mc_define_rsrc_rsp_t *d = nullptr;
    EXPECT_EQ(mc_define_resource_bp_1(s, &d, "Kl", &bad, 1, nullptr), 28);
    EXPECT_EQ(thread_error().text, "2610-628 The data type specified for \"x\", 0, is not valid.");
    mc_cmdgrp_hndl_t g = MC_NO_HANDLE;
    ASSERT_EQ(mc_start_cmd_grp_1(s, 0, &g), 0);
    mc_rsrc_hndl_rsp_t *r1 = nullptr, *r2 = nullptr;
    pv_uint32_t n1 = 0, n2 = 0;
    ASSERT_EQ(mc_validate_rsrc_hndl_ap_1(g, &r1, &n1, hs, 1), 0);
    ASSERT_EQ(mc_validate_rsrc_hndl_ap_1(g, &r2, &n2, hs, 2), 0);
    ASSERT_EQ(mc_send_cmd_grp_wait_1(g), 0);
    auto c = last(*h);
    // Handles start at 36 and take 20 bytes: one ends at 56 exactly, two end at 76 and are padded
    // to 80. The second one is therefore at 56.
    EXPECT_EQ(c[0].size(), 56u);
    EXPECT_EQ(c[1].size(), 80u);
    EXPECT_EQ(word(c[1], 20), HUBCP_NO_OFFSET);
    EXPECT_EQ(word(c[1], 32), 2u);
    EXPECT_EQ(memcmp(&c[1][56], &hs[1], 20), 0);
    ASSERT_EQ(n1, 1u);
    EXPECT_EQ(memcmp(&r1->mc_rsrc_hndl, handle_bytes(3).data(), 20), 0);
    mc_free_response_1(r1);
    mc_free_response_1(r2);
    // Define with no attributes: one empty entry still in the fixed part.
    ASSERT_EQ(mc_define_resource_bp_1(s, &d, "Kl", nullptr, 0, nullptr), 0) << thread_error().text;
    c = last(*h);
    EXPECT_EQ(word(c[0], 44), 0u);
    EXPECT_EQ(word(c[0], 32), HUBCP_NO_OFFSET) << "no structured data";
    EXPECT_EQ(word(c[0], 20), HUBCP_NO_OFFSET) << "an empty data area is absent";
    EXPECT_EQ(word(c[0], 40), 72u) << "the class name right after the 72-byte fixed part";
    EXPECT_STREQ(d->mc_class_name, "Kl");
    EXPECT_EQ(memcmp(&d->mc_rsrc_hndl, handle_bytes(4).data(), 20), 0);
    mc_free_response_1(d);
    ASSERT_EQ(mc_start_cmd_grp_1(s, MC_CMD_GRP_OPTS_ORDERED, &g), 0);
    mc_rsrc_hndl_rsp_t *on = nullptr, *off = nullptr;
    ASSERT_EQ(mc_online_ap_1(g, &on, hs[0], 7, nullptr), 0);
    // Neither refused undefine joins the group: the step expects just the online and the offline
    // command, and the group is still sent.
    EXPECT_EQ(mc_undefine_resource_ap_1(g, nullptr, hs[0], nullptr), 21);
    mc_undefine_rsrc_rsp_t *u = nullptr;
    EXPECT_EQ(mc_undefine_resource_ap_1(g, &u, hs[0], nullptr), 26);
    ASSERT_EQ(mc_offline_ap_1(g, &off, hs[0], nullptr), 0) << "the same resource";
    ASSERT_EQ(mc_send_cmd_grp_wait_1(g), 0);
    c = last(*h);
    EXPECT_EQ(word(c[0], 52), 7u) << "the target node";
    // mc_offline takes no node argument, and the word that carries the online target is zero here.
    EXPECT_EQ(word(c[1], 52), 0u);
    EXPECT_EQ(memcmp(&c[0][32], &hs[0], 20), 0);
    mc_free_response_1(on);
    mc_free_response_1(off);
    EXPECT_EQ(mc_end_session_1(s), 0);
    finish(*h);
}

TEST_F(Families, AnActionInputHoldingStructuredDataIsRefusedNamingTheAction) {
    auto h = hub({});
    mc_sess_hndl_t s = start_local();
    // The nested data is empty, so the refusal comes from the element's type and not from what it
    // points to.
    pv_structured_data_t inner{};
    pv_structured_data_t sd{};
    sd.element_count = 1;
    sd.elements[0].data_type = PV_SD_PTR;
    sd.elements[0].value.ptr_sd = &inner;
    mc_action_rsp_t *r = nullptr;
    pv_uint32_t n = 0;
    EXPECT_EQ(mc_invoke_action_bp_1(s, &r, &n, handle_of(1), "go", &sd), 31);
    EXPECT_EQ(thread_error().text,
              "2610-631 \"go\" is structured data that includes a subtype that is not allowed.");
    mc_rsrc_hndl_rsp_t *on = nullptr;
    // The same check runs for online, but the message names the "data" argument where the action
    // call gave the action's name.
    EXPECT_EQ(mc_online_bp_1(s, &on, handle_of(1), 7, &sd), 31);
    EXPECT_EQ(thread_error().text,
              "2610-631 \"data\" is structured data that includes a subtype that is not allowed.");
    EXPECT_EQ(mc_end_session_1(s), 0);
    finish(*h);  // nothing was sent
}

TEST_F(Families, AnActionResponseWhoseResultsPassItsEndIsRefused) {
    // After the 88-byte fixed part there are 8 bytes left, room for one 8-byte result, while five
    // are claimed.
    Body rsp(96);
    rsp.w(84, 5);  // 88 + 40 > 96
    auto h = hub({Step{{HUBCP_CMD_INVOKE_ACTION}, {rsp.answer()}}});
    mc_sess_hndl_t s = start_local();
    mc_action_rsp_t *r = nullptr;
    pv_uint32_t n = 0;
    EXPECT_EQ(mc_invoke_action_bp_1(s, &r, &n, handle_of(1), "go", nullptr), 1);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(mc_end_session_1(s), 0);
    finish(*h);
}

TEST_F(Families, UnsupportedCommandsReturn33AndTouchNothing) {
    Answer enum_answer;
    enum_answer.body = fakehub::enumerate_body(handle_bytes(1), "K", {});
    auto h = hub({Step{{HUBCP_CMD_ENUMERATE_RESOURCES}, {enum_answer}}});
    mc_sess_hndl_t s = start_local();
    // A marker address that is only compared, never dereferenced. If the call cleared or set the
    // output, the comparison would fail.
    auto *untouched = reinterpret_cast<mc_rsrc_hndl_rsp_t *>(0x5A5A);
    mc_rsrc_hndl_rsp_t *r = untouched;
    EXPECT_EQ(mc_reset_bp_1(0x00ABCD00u, &r, handle_of(1), nullptr), 33) << "no handle lookup";
    EXPECT_EQ(thread_error().text, "2610-633 mc_reset_bp() is not a supported routine.");
    EXPECT_EQ(r, untouched);
    mc_control_log_rsp_t *log = reinterpret_cast<mc_control_log_rsp_t *>(0x77);
    EXPECT_EQ(mc_get_control_log_bp_1(s, &log, handle_of(1)), 33);
    EXPECT_EQ(log, reinterpret_cast<mc_control_log_rsp_t *>(0x77));
    // The null callback and token do not matter, because the call is refused as unsupported.
    EXPECT_EQ(mc_qdef_dependencies_bc_1(s, nullptr, nullptr, "K"), 33);
    EXPECT_EQ(thread_error().text,
              "2610-633 mc_qdef_dependencies_bc() is not a supported routine.");
    mc_cmdgrp_hndl_t g = MC_NO_HANDLE;
    ASSERT_EQ(mc_start_cmd_grp_1(s, 0, &g), 0);
    // The refusal leaves the open group usable: the enumerate command added next is sent and
    // answered as its only command.
    EXPECT_EQ(mc_enum_constraints_ac_1(g, nullptr, nullptr, handle_of(1)), 33);
    mc_enumerate_rsp_t *e = nullptr;
    pv_uint32_t n = 0;
    ASSERT_EQ(mc_enumerate_resources_ap_1(g, &e, &n, nullptr, nullptr), 0);
    ASSERT_EQ(mc_send_cmd_grp_wait_1(g), 0);
    EXPECT_EQ(mc_free_response_1(e), 0);
    EXPECT_EQ(mc_end_session_1(s), 0);
    finish(*h);  // the daemon saw the one enumerate command only
}

}  // namespace
