// Response objects: methods answer through the record of their work item,
// and hubd's end of the socket sees the packets byte for byte.
#include <gtest/gtest.h>

#include <future>

#include "live_library.h"
#include "responses.h"
#include "rm_fixture.h"

namespace {

using hubwire::Buffer;
using hubwire::command;
using hubwire::counted;
using hubwire::group;
using hubwire::message;
using hubwire::notify_word;
using rmtest::LiveLibrary;
using rmtest::u16;
using rmtest::u32;

// Offsets in a response message: the packet starts behind the 20-byte header.
constexpr size_t kPkt = 20;
// Flags are at 26, the redirect word at 52 and the count at 56 of the message. The word at kPkt +
// 36 is a count in validate, bind and attribute id answers; enumeration and simple answers have
// the offset of their error there.
constexpr size_t kFlags = kPkt + 6, kRedirect = kPkt + 32, kCount = kPkt + 36;

// The cast is unchecked: R must be the response type that belongs to the work type the handler was
// registered for.
template <class R>
R *record(rmi_work_item_t *w) {
    return reinterpret_cast<R *>(w->rsp_record);
}

class ResponseObject : public ::testing::Test {
  protected:
    // Sends the group after the client id and returns hubd's next message.
    Buffer answer(const Buffer &grp) {
        // The client id goes first in the same message. The library answers it with a message of
        // its own, which is read and dropped before the response. One response is read here, so a
        // test that expects more reads the rest itself.
        lib.send(message({notify_word(RMI_NOTIFY_CLIENT_ID, 1), grp}));
        Buffer b;
        EXPECT_TRUE(lib.read_message(&b)) << "awaited the 0x2002 answer";
        b.clear();
        EXPECT_TRUE(lib.read_message(&b)) << "awaited the response";
        return b;
    }
    // The dispatcher starts before the tests register their handlers. That is enough, since no
    // command is sent before answer() is called.
    void SetUp() override { lib.start_dispatchers(1); }
    LiveLibrary lib;
};

Buffer validate(uint32_t handles) {
    // A count, then 20 bytes per handle. The first byte of each is its number from 1 up, so no two
    // of a few handles are alike.
    Buffer body(4 + 20 * handles, 0);
    hubwire::put32(body.data(), handles);
    for (uint32_t i = 0; i < handles; ++i) body[4 + 20 * i] = static_cast<uint8_t>(i + 1);
    return command(RMI_CMD_VALIDATE_HANDLES, body);
}

TEST_F(ResponseObject, AThirdValidateAnswerForTwoHandlesIsRefused) {
    // The handler's return codes reach the test thread through a promise, and get() waits until
    // the handler has stored them.
    std::promise<std::vector<int>> results;
    lib.on(
        7,
        [&](rmi_work_item_t *w) {
            auto *r = record<rm_validate_handles_response>(w);
            pv_resource_handle_t h{};
            std::vector<int> rc;
            rc.push_back(r->ValidateResourceHandlesResponse(r, &h, nullptr));
            // A null handle is accepted as an answer and uses up the second of the two places.
            rc.push_back(r->ValidateResourceHandlesResponse(r, nullptr, nullptr));
            rc.push_back(r->ValidateResourceHandlesResponse(r, &h, nullptr));
            rc.push_back(r->ResponseComplete(r));
            results.set_value(rc);
        },
        true);
    Buffer b = answer(group({hubwire::rccp(2)}, {validate(2)}));
    // The third answer exceeds the two handles of the command and is refused, yet completing still
    // works and sends the two good entries.
    EXPECT_EQ(results.get_future().get(), (std::vector<int>{0, 0, RM_ETOO_MUCH_DATA, 0}));
    // 20 bytes of message header, 40 of fixed part and two entries of 28 make 116. The packet
    // alone is 96, the length expected in its first word.
    ASSERT_EQ(b.size(), kPkt + 40 + 28 * 2);
    EXPECT_EQ(u32(b.data() + kPkt), RMI_PKT_WORD0(RMI_PKT_RESPONSE, 96));
    EXPECT_EQ(u16(b.data() + kPkt + 4), RMI_CMD_VALIDATE_HANDLES);
    EXPECT_EQ(u16(b.data() + kFlags), RMI_RSP_FINAL);
    EXPECT_EQ(u32(b.data() + kPkt + 8), 7u) << "group id";
    EXPECT_EQ(u32(b.data() + kPkt + 12), 0x5151u) << "daemon word";
    rmi_target_t t = hubwire::rccp(2);
    EXPECT_EQ(std::memcmp(b.data() + kPkt + 20, &t, 12), 0) << "target echoed verbatim";
    EXPECT_EQ(u32(b.data() + kCount), 2u);
    // An entry is a 20-byte handle followed by its error offset, so the first entry, starting at
    // 40, has that offset at 60.
    EXPECT_EQ(u32(b.data() + kPkt + 60), RMI_NO_OFFSET) << "first entry's error";
}

TEST_F(ResponseObject, SendResponseNeedsDataAndStartsANewPacket) {
    std::promise<std::vector<int>> results;
    lib.on(
        23,
        [&](rmi_work_item_t *w) {
            auto *r = record<rm_action_response>(w);
            std::vector<int> rc;
            // No entry has been added yet, so there is nothing to send.
            rc.push_back(r->SendResponse(r));
            pv_structured_data_t sd{};  // no elements
            rc.push_back(r->ActionResponse(r, 4, &sd));
            rc.push_back(r->SendResponse(r));
            // The send before has emptied the packet, so a second one straight after it finds no
            // data, just like the very first.
            rc.push_back(r->SendResponse(r));
            cu_error_t *e = rmi_common_error(RM_COMMON_ERROR(0xE));
            rc.push_back(r->ActionErrorResponse(r, 5, e));
            // Released before the final packet goes out, so the response must not depend on the
            // caller's error after the call returns.
            cu_rel_error_1(e);
            // Adding an error entry marks the whole group as failed at once, before the response
            // is complete.
            rc.push_back(w->flags & RMI_WF_GROUP_FAILED ? 1 : 0);
            rc.push_back(r->ResponseComplete(r));
            results.set_value(rc);
        },
        true);
    // An action without input: there is no value area, and the slot at 20 has no offset, though
    // the type at 12 still has to name structured data.
    Buffer body(28, 0);
    hubwire::put32(body.data(), RMI_NO_OFFSET);  // no value area
    hubwire::put32(body.data() + 12, PV_SD_PTR);
    hubwire::put32(body.data() + 20, RMI_NO_OFFSET);
    Buffer first = answer(group({hubwire::rccp(2)}, {command(RMI_CMD_INVOKE_ACTION, body)}));
    EXPECT_EQ(results.get_future().get(),
              (std::vector<int>{RM_ENO_DATA, 0, 0, RM_ENO_DATA, 0, 1, 0}));
    EXPECT_EQ(u16(first.data() + kFlags), 0) << "a partial send";
    EXPECT_EQ(u32(first.data() + kPkt + 44), 1u);
    EXPECT_EQ(u32(first.data() + kPkt + 48), 4u) << "the action's integer";
    Buffer last;
    // answer() returned the partial packet; the final one, sent by ResponseComplete, needs a read
    // of its own.
    ASSERT_TRUE(lib.read_message(&last));
    EXPECT_EQ(u16(last.data() + kFlags), RMI_RSP_FINAL);
    EXPECT_EQ(u32(last.data() + kPkt + 44), 1u) << "only the entry after the partial send";
    EXPECT_EQ(u32(last.data() + kPkt + 48), 5u);
}

TEST_F(ResponseObject, EnumerationGrowsByFortyHandles) {
    std::promise<uint32_t> capacity;
    lib.on(
        12,
        [&](rmi_work_item_t *w) {
            auto *r = record<rm_enum_resources_response>(w);
            for (uint32_t i = 0; i < 100; ++i) {
                pv_resource_handle_t h{};
                // The number goes into the first four bytes of the handle, so that the order can
                // be checked in the packet.
                std::memcpy(&h, &i, 4);
                if (r->EnumerateResourcesResponse(r, &h) != 0) break;
            }
            // Read before ResponseComplete, while the packet is still being built. For 100 handles
            // the capacity goes 40, 80, 120.
            capacity.set_value(w->rsp_pkt.capacity);
            r->ResponseComplete(r);
        },
        true);
    Buffer b = answer(group({hubwire::rccp(2)}, {command(RMI_CMD_ENUM_RSRCS)}));
    EXPECT_EQ(capacity.get_future().get(), 120u);
    EXPECT_EQ(u32(b.data() + kPkt + 36), RMI_NO_OFFSET) << "no error";
    ASSERT_EQ(u32(b.data() + kPkt + 44), 100u);
    // The handles start at 48 and take 20 bytes each, so number 99 lies at 48 + 1980 = 2028 in the
    // packet.
    EXPECT_EQ(u32(b.data() + kPkt + 48 + 20 * 99), 99u) << "the last handle";
}

TEST(ResponseFinalCall, ShapesTheFlagsAndTheErrorFields) {
    // cmd is what hubd sends, type the work type it arrives as. answer runs inside the manager's
    // handler, check afterwards on the test thread with the response message.
    struct Case {
        const char *what;
        uint32_t type;
        Buffer cmd;
        std::function<void(rmi_work_item_t *)> answer;
        std::function<void(const Buffer &)> check;
    };
    const Case cases[] = {
        {"redirect 7", 12, command(RMI_CMD_ENUM_RSRCS),
         [](rmi_work_item_t *w) {
             auto *r = record<rm_enum_resources_response>(w);
             // There is no ResponseComplete here: a redirect is the whole answer and sends the
             // final packet itself.
             r->RedirectResponse(r, 7);
         },
         [](const Buffer &b) {
             EXPECT_EQ(u16(b.data() + kFlags), RMI_RSP_FINAL | RMI_RSP_REDIRECTED);
             EXPECT_EQ(u32(b.data() + kRedirect), 7u);
         }},
        {"empty enumeration", 12, command(RMI_CMD_ENUM_RSRCS),
         [](rmi_work_item_t *w) {
             auto *r = record<rm_enum_resources_response>(w);
             // Completing without a single entry still sends a packet, with a count of 0.
             r->ResponseComplete(r);
         },
         [](const Buffer &b) {
             EXPECT_EQ(u16(b.data() + kFlags), RMI_RSP_FINAL);
             EXPECT_EQ(u32(b.data() + kPkt + 36), RMI_NO_OFFSET);
             EXPECT_EQ(u32(b.data() + kPkt + 44), 0u);
         }},
        {"simple response with error id 0", 10, command(RMI_CMD_JOIN_PHASE0),
         [](rmi_work_item_t *w) {
             auto *r = record<rm_simple_response>(w);
             cu_error_t none{};
             // An error object with id 0 counts as success: the group is not marked as failed and
             // the packet is the bare 44-byte fixed part without a record.
             EXPECT_EQ(r->SimpleResponse(r, &none), 0);
             EXPECT_FALSE(w->flags & RMI_WF_GROUP_FAILED);
         },
         [](const Buffer &b) {
             ASSERT_EQ(b.size(), kPkt + 44);
             EXPECT_EQ(u16(b.data() + kFlags), RMI_RSP_FINAL);
             EXPECT_EQ(u32(b.data() + kPkt + 36), RMI_NO_OFFSET);
         }},
        {"simple response with an error", 10, command(RMI_CMD_JOIN_PHASE0),
         [](rmi_work_item_t *w) {
             auto *r = record<rm_simple_response>(w);
             cu_error_t *e = rmi_common_error(RM_COMMON_ERROR(0x10));
             EXPECT_EQ(r->SimpleResponse(r, e), 0);
             cu_rel_error_1(e);
             EXPECT_TRUE(w->flags & RMI_WF_GROUP_FAILED);
         },
         [](const Buffer &b) {
             // The offset counts from the start of the packet, and the record begins with the
             // error id.
             uint32_t off = u32(b.data() + kPkt + 36);
             ASSERT_EQ(off, 44u) << "the error record follows the fixed part";
             EXPECT_EQ(u32(b.data() + kPkt + off), uint32_t(RM_COMMON_ERROR(0x10)));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a library and session of its own, so a failed group or a redirect cannot
        // affect the next one.
        LiveLibrary one;
        one.on(c.type, c.answer, true);
        one.start_dispatchers(1);
        one.send(
            message({notify_word(RMI_NOTIFY_CLIENT_ID, 1), group({hubwire::rccp(2)}, {c.cmd})}));
        Buffer b;
        // The first message is the answer to the client id; the second read puts the response in
        // its place.
        ASSERT_TRUE(one.read_message(&b));
        ASSERT_TRUE(one.read_message(&b)) << "awaited the response";
        c.check(b);
        one.stop();
    }
}

TEST_F(ResponseObject, EntryPointsCheckTheirRecord) {
    std::promise<std::vector<int>> results;
    lib.on(
        10,
        [&](rmi_work_item_t *w) {
            auto *r = record<rm_simple_response>(w);
            std::vector<int> rc;
            rc.push_back(r->SimpleResponse(nullptr, nullptr));
            // A response record begins with a pointer to its work item. This one points to a
            // vector, which lacks the tag of a work item, and is refused with RM_EINVALID_RSP.
            void *not_an_item[4] = {&rc, nullptr, nullptr, nullptr};
            rc.push_back(
                r->SimpleResponse(reinterpret_cast<rm_simple_response *>(not_an_item), nullptr));
            // A work item whose response is of another kind.
            rmi_work_item_t probe{};
            // The tag is right this time, so the check gets as far as the response kind, and the
            // error is RM_EWRONG_RSP instead.
            probe.tag = RMI_TAG_WORK;
            probe.rsp_kind = RMI_RSP_ENUM_RSRCS;
            void *other[4] = {&probe, nullptr, nullptr, nullptr};
            rc.push_back(r->SimpleResponse(reinterpret_cast<rm_simple_response *>(other), nullptr));
            // Starts out non-null, so that the null found after the second locale call shows that
            // the call wrote it. The group carries no locale, which is a success with a null
            // string and not an error.
            const char *s = "x";
            rc.push_back(r->GetClientLocale(r, static_cast<rm_get_locale_type>(2), 0, &s));
            rc.push_back(r->GetClientLocale(r, RM_LOCALE_CATEGORY, 0, &s));
            rc.push_back(s == nullptr ? 1 : 0);
            // The real answer comes last and must still succeed: the refused calls before it may
            // not use up the response.
            rc.push_back(r->SimpleResponse(r, nullptr));
            results.set_value(rc);
        },
        true);
    Buffer b = answer(group({hubwire::rccp(2)}, {command(RMI_CMD_JOIN_PHASE0)}));
    EXPECT_EQ(results.get_future().get(),
              (std::vector<int>{RM_EINVALID_PARAM, RM_EINVALID_RSP, RM_EWRONG_RSP,
                                RM_EINVALID_PARAM, 0, 1, 0}));
}

}  // namespace

namespace {

TEST(ResponseBookkeeping, BindAnswersNeedARequestAndStopMonitoringIdsOutOfRangeTouchNothing) {
    LiveLibrary lib;
    rmi_rccp_t *a = lib.cls(2);
    // Clears the bound state, so that the mask read after each call shows whether that call has
    // bound the class.
    a->head.bound_mask = 0;
    std::promise<std::vector<int>> results;
    lib.on(
        8,
        [&](rmi_work_item_t *w) {
            auto *r = record<rm_bind_RCCP_response>(w);
            std::vector<int> rc;
            rc.push_back(r->BindRCCPResponse(r, a, &rc, nullptr, nullptr));
            rc.push_back(a->head.bound_mask);
            a->head.bind_pending = 1;  // as the bind request marks it
            // The bind is pending now, but the token is the wrong object. The refusal must leave
            // the request open, because the next call with the right token has to succeed.
            rc.push_back(r->BindRCCPResponse(r, lib.rmcp(), &rc, nullptr, nullptr));
            rc.push_back(r->BindRCCPResponse(r, a, &rc, nullptr, nullptr));
            rc.push_back(a->head.bound_mask);
            rc.push_back(a->head.caller_token == &rc ? 1 : 0);
            rc.push_back(r->ResponseComplete(r));
            results.set_value(rc);
        },
        true);
    lib.start_dispatchers(1);
    Buffer body(6, 0);
    // One class id follows the count, and it is 16 bits wide, hence a body of 6 bytes.
    hubwire::put32(body.data(), 1);
    hubwire::put16(body.data() + 4, 2);
    lib.send(message({notify_word(RMI_NOTIFY_CLIENT_ID, 1),
                      group({hubwire::rmcp()}, {command(RMI_CMD_BIND_RCCP, body)})}));
    Buffer b;
    ASSERT_TRUE(lib.read_message(&b));
    ASSERT_TRUE(lib.read_message(&b)) << "awaited the bind response";
    EXPECT_EQ(results.get_future().get(),
              (std::vector<int>{RM_ENOT_REQUESTED, 0, RM_EINVALID_TOKEN, 0, 1, 1, 0}));
    // Three bind answers were tried, and just the accepted one left an entry: class id 2 at 40 and
    // its error offset at 44.
    EXPECT_EQ(u32(b.data() + kCount), 1u);
    EXPECT_EQ(u32(b.data() + kPkt + 40), 2u) << "the class id entry";
    EXPECT_EQ(u32(b.data() + kPkt + 44), RMI_NO_OFFSET);
}

TEST(ResponseBookkeeping, StopMonitoringAnIdOutOfRangeWithAnErrorAddsOnlyTheEntry) {
    LiveLibrary lib;
    uint32_t token = lib.add_resource(2);
    rmi_rcp_t *r1 = rmi_find_rcp_by_token(false, lib.cls(2), token);
    // Both marks are set so that a wrongly applied answer would show: either of them changing
    // means that an attribute was touched.
    r1->head.dyn[0].monitoring = 1;
    r1->head.dyn[0].pending = 1;
    std::promise<std::vector<int>> results;
    lib.on(
        39,
        [&](rmi_work_item_t *w) {
            auto *r = record<rm_attribute_id_response>(w);
            cu_error_t *e = rmi_common_error(RM_COMMON_ERROR(6));
            std::vector<int> rc;
            // Id 99 is out of range. Without an error the call itself is refused; with one, the
            // next call succeeds and the id goes into the packet together with the error.
            rc.push_back(r->AttributeIdResponse(r, 99, nullptr));
            rc.push_back(r->AttributeIdResponse(r, 99, e));
            rc.push_back(r1->head.dyn[0].monitoring);
            rc.push_back(r->ResponseComplete(r));
            cu_rel_error_1(e);
            results.set_value(rc);
        },
        true);
    lib.start_dispatchers(1);
    Buffer body(12, 0);
    // The command asks to stop attribute 0, while the handler answers for 99.
    hubwire::put32(body.data() + 4, 1);  // one id
    hubwire::put32(body.data() + 8, 0);
    lib.send(message({notify_word(RMI_NOTIFY_CLIENT_ID, 1),
                      group({hubwire::rcp(2, token)}, {command(RMI_CMD_STOP_MONITOR, body)})}));
    Buffer b;
    ASSERT_TRUE(lib.read_message(&b));
    ASSERT_TRUE(lib.read_message(&b)) << "awaited the response";
    EXPECT_EQ(results.get_future().get(), (std::vector<int>{RM_COMMON_ERROR(6), 0, 1, 0}));
    EXPECT_EQ(u32(b.data() + kCount), 1u);
    EXPECT_EQ(u32(b.data() + kPkt + 40), 99u);
    EXPECT_EQ(r1->head.dyn[0].pending, 1) << "no attribute touched";
    // Nothing left for the proxy work of the session's end to stop.
    r1->head.dyn[0].monitoring = 0;
}

}  // namespace

namespace {

// Two targets and two commands give four responses. The get fails for t1 alone, so t1's reset must
// be answered by the library itself, while t2's reset still reaches the manager.
TEST(StopOnError, LaterCommandsOfTheFailedTargetAreAnsweredWithoutTheManager) {
    LiveLibrary lib;
    uint32_t t1 = lib.add_resource(2), t2 = lib.add_resource(2);
    lib.on(
        25,
        [&](rmi_work_item_t *w) {
            auto *r = record<rm_attribute_value_response>(w);
            // One handler serves both targets, and the token in the work item's target tells them
            // apart. For t2 the get is completed without any value.
            if (w->target.rsrc_token == t1) {
                cu_error_t *e = rmi_common_error(RM_COMMON_ERROR(6));
                (void)r->AttributeValueErrorResponse(r, 0, e);
                cu_rel_error_1(e);
            }
            (void)r->ResponseComplete(r);
        },
        true);
    lib.on(
        29,
        [](rmi_work_item_t *w) {
            auto *r = record<rm_simple_response>(w);
            (void)r->SimpleResponse(r, nullptr);
        },
        true);
    lib.start_dispatchers(1);
    Buffer get(8, 0);
    hubwire::put32(get.data(), 1);  // attribute 0
    Buffer reset(24, 0);
    hubwire::put32(reset.data(), RMI_NO_OFFSET);
    hubwire::put32(reset.data() + 8, PV_SD_PTR);
    hubwire::put32(reset.data() + 16, RMI_NO_OFFSET);
    lib.send(message({notify_word(RMI_NOTIFY_CLIENT_ID, 1),
                      group({hubwire::rcp(2, t1), hubwire::rcp(2, t2)},
                            {command(RMI_CMD_GET_ATTR_VALUES, get), command(RMI_CMD_RESET, reset)},
                            RMI_CMDGRP_STOP_ON_ERROR)}));
    Buffer b;
    ASSERT_TRUE(lib.read_message(&b));
    uint32_t skipped_error = 0, reset_answers = 0;
    // The loop assumes no order among the four responses; resets are picked out by command code
    // and then by the token in the echoed target.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(lib.read_message(&b)) << "awaited four responses";
        if (u16(b.data() + kPkt + 4) != RMI_CMD_RESET) continue;
        ++reset_answers;
        uint32_t off = u32(b.data() + kPkt + 36);
        // The target is echoed at 20 and its token lies 8 bytes in, at 28. If no error record
        // comes for t1, skipped_error stays 0 and the check below fails.
        if (u32(b.data() + kPkt + 28) == t1 && off != RMI_NO_OFFSET)
            skipped_error = u32(b.data() + kPkt + off);
    }
    // The library is stopped before its call list is read, so that no dispatcher is still adding
    // to it.
    lib.stop();
    EXPECT_EQ(reset_answers, 2u);
    EXPECT_EQ(skipped_error, uint32_t(RM_COMMON_ERROR(0x13)));
    // Both resets were answered on the socket but one reached the manager, which proves that the
    // other answer was made without it.
    size_t resets = 0;
    for (const rmtest::Call &c : lib.calls())
        if (c.work_type == 29) {
            ++resets;
            EXPECT_EQ(c.target.rsrc_token, t2) << "the manager saw only the other target's reset";
        }
    EXPECT_EQ(resets, 1u);
}

}  // namespace
