/*
 * Checks the building of response and notification packets byte by byte, against literal offsets
 * and sizes. A packet is filled in three growing areas: a fixed part with its entries, error
 * records, and value data. Entry calls append to these areas, then rmi_prepare_pkt_for_xmit
 * settles lengths and offsets, and the areas are laid end to end as they travel. The response
 * tests share a fixture that starts one packet and flattens it; the notification tests hold their
 * packets themselves and also cover the hand-over to a send callback.
 */
#include <gtest/gtest.h>

#include <pv/pmsg.h>
#include <pv/rm_format.h>

#include <cstring>
#include <string>
#include <vector>

#include "api.h"
#include "packet.h"
#include "rm_fixture.h"

namespace {

using rmtest::put32;
using rmtest::u16;
using rmtest::u32;

// A response packet to `code` for the third command of a group whose target
// entry starts at the first command.
class ResponseTest : public ::testing::Test {
  protected:
    // gtest calls this before every test of the fixture, so rmi_run_once has to bear repeated
    // calls in one process.
    void SetUp() override { rmi_run_once(); }
    // Runs even when an ASSERT has left the test body early, so the fixture's packet needs no
    // release in the tests.
    void TearDown() override { rmi_free_pkt_buffers(&pkt); }

    // size is the byte size of the fixed part and capacity the number of entries it has room for,
    // so the two must agree: RMI_RSP_COUNT_SIZE(2) goes with 2. The ASSERT inside requires a void
    // function and returns from this helper, not from the calling test.
    void start(uint16_t code, uint32_t size, uint32_t capacity) {
        rmi_cmdgrp_hdr_t g{};
        g.group_id = 0xA1A2A3A4;
        g.daemon_word = 0xB1B2B3B4;
        target = {RMI_TARGET_RCCP, 0, 7, 0, 0};
        // The command index passed here is 2 while the target entry's own index is 0, so a test
        // can tell which of them lands in which field.
        ASSERT_EQ(rmi_init_response_pkt(&pkt, &g, code, 2, &target, size, capacity, &ctx), 0);
    }
    // The packet as it goes on the wire.
    std::vector<uint8_t> wire() {
        // Has to come before the copying: until then the error offsets still count from the start
        // of the error area and not from the start of the packet.
        EXPECT_EQ(rmi_prepare_pkt_for_xmit(&pkt, &ctx), 0);
        // fixed_len counts the bytes in use, which can be fewer than the allocated fixed_size when
        // entries are left free.
        std::vector<uint8_t> w(pkt.fixed, pkt.fixed + pkt.fixed_len);
        w.insert(w.end(), pkt.errors, pkt.errors + pkt.errors_used);
        w.insert(w.end(), pkt.values, pkt.values + pkt.values_used);
        return w;
    }

    rmi_pkt_t pkt{};
    rmi_target_t target{};
    rmi_error_ctx_t ctx = rmtest::quiet();
};

// Builds an error with 0, 1 or 2 substitution arguments; another count yields null. The caller
// owns the result and releases it with cu_rel_error_1.
cu_error_t *error(int args) {
    cu_error_t *e = nullptr;
    if (args == 0) cu_pkg_error_1(&e, 0x10006, nullptr, "pv_rm.cat", 1, 7, "text");
    if (args == 1) cu_pkg_error_1(&e, 0x10006, "FFDC", "pv_rm.cat", 1, 7, "%1$d", 42);
    if (args == 2) cu_pkg_error_1(&e, 0x10006, nullptr, "pv_rm.cat", 1, 7, "%1$s %2$d", "ab", 9);
    return e;
}

TEST_F(ResponseTest, EmptyResponseIsItsFixedPartWithTheCommandAndTargetEchoed) {
    start(RMI_CMD_GET_ATTR_VALUES, RMI_RSP_ATTR_VALUE_SIZE(0), 0);
    std::vector<uint8_t> w = wire();
    ASSERT_EQ(w.size(), 48u);
    EXPECT_EQ(u32(&w[0]), RMI_PKT_WORD0(RMI_PKT_RESPONSE, 48));
    EXPECT_EQ(u16(&w[4]), RMI_CMD_GET_ATTR_VALUES);
    // The halfword at 6 carries response flags such as RMI_RSP_FINAL; a packet just started has
    // none set.
    EXPECT_EQ(u16(&w[6]), 0);
    EXPECT_EQ(u32(&w[8]), 0xA1A2A3A4u);
    EXPECT_EQ(u32(&w[12]), 0xB1B2B3B4u);
    EXPECT_EQ(u32(&w[16]), 2u) << "the index of the answered command";
    EXPECT_EQ(std::memcmp(&w[20], &target, 12), 0) << "the target entry verbatim";
    EXPECT_EQ(u16(&w[22]), 0) << "the entry's own command index";
    // With no value data the area's offset is the no-offset mark and its length 0. Once a value is
    // copied, the same two words hold its position and the bytes used.
    EXPECT_EQ(u32(&w[36]), RMI_NO_OFFSET);
    EXPECT_EQ(u32(&w[40]), 0u);
}

// A record has 28 bytes of head and 12 for each argument, but is not shorter than 40. Two
// arguments give 28 + 24 = 52, one gives exactly 40, and none is raised from 28 to 40.
TEST_F(ResponseTest, ErrorRecordsAreAtLeastFortyBytes) {
    // Catalog, failure identifier, default text and string arguments follow
    // the record, each with its NUL.
    const struct {
        int args;
        uint32_t record;
        // The length is given explicitly because the text contains NULs. A missing failure
        // identifier still takes one NUL, so case 0 is 10 + 1 + 5 = 16 bytes.
        std::string strings;
    } cases[] = {
        {0, 40, std::string("pv_rm.cat\0\0text\0", 16)},
        {1, 40, std::string("pv_rm.cat\0FFDC\0%1$d\0", 20)},
        {2, 52, std::string("pv_rm.cat\0\0%1$s %2$d\0ab\0", 24)},
    };
    // A fresh packet for each case keeps the error area empty at the start, which is why every
    // record is expected at offset 0.
    for (const auto &c : cases) {
        rmi_pkt_t p{};
        rmi_cmdgrp_hdr_t g{};
        ASSERT_EQ(rmi_init_response_pkt(&p, &g, RMI_CMD_JOIN_PHASE0, 0, nullptr, 44, 0, &ctx), 0);
        cu_error_t *e = error(c.args);
        // Starts at 1, so the 0 expected below can only have been written by the call.
        uint32_t off = 1;
        ASSERT_EQ(rmi_copy_error_to_pkt(&p, e, &off, &ctx), 0);
        EXPECT_EQ(off, 0u);
        EXPECT_EQ(p.errors_used, c.record + c.strings.size()) << c.args;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(p.errors) + c.record, c.strings.size()),
                  c.strings)
            << c.args;
        EXPECT_EQ(u16(p.errors + 24), c.args);
        // At this stage the string offsets count from the start of the error area. The first
        // string begins where the record ends, so this word equals the record size, 52 in case 2.
        EXPECT_EQ(u32(p.errors + 8), c.record) << "catalog first";
        cu_rel_error_1(e);
        rmi_free_pkt_buffers(&p);
    }
}

// Follows error offsets through preparation. Inside the error area the first record is at 0 and
// its catalog name at 52; behind a 44-byte fixed part they become 44 and 96. The offsets inside
// the records have to move along with the one in the fixed part.
TEST_F(ResponseTest, ErrorOffsetsMoveBehindTheFixedPart) {
    start(RMI_CMD_JOIN_PHASE0, RMI_RSP_SIMPLE_SIZE, 0);
    cu_error_t *e = error(2);
    ASSERT_EQ(rmi_copy_data_to_simple_rsp_pkt(&pkt, e, &ctx), 0);
    uint32_t second;
    // Copied without an entry of its own: the offset goes back to the caller and no field of the
    // fixed part refers to this record.
    ASSERT_EQ(rmi_copy_error_to_pkt(&pkt, e, &second, &ctx), 0);
    EXPECT_EQ(second, 52u + 24u) << "the second record follows the first one's strings";
    // Read before wire() on purpose, to see the offset while it still counts from the error area.
    EXPECT_EQ(u32(pkt.fixed + 36), 0u);
    std::vector<uint8_t> w = wire();
    ASSERT_EQ(w.size(), 44u + 2 * (52 + 24));
    EXPECT_EQ(RMI_PKT_LENGTH(u32(&w[0])), w.size());
    EXPECT_EQ(u32(&w[36]), 44u);
    const uint8_t *rec = &w[44];
    EXPECT_EQ(u32(rec), 0x10006u);
    EXPECT_STREQ(reinterpret_cast<const char *>(&w[u32(rec + 8)]), "pv_rm.cat");
    // An error packaged without a failure identifier yields an offset to an empty string, not the
    // no-offset mark.
    EXPECT_STREQ(reinterpret_cast<const char *>(&w[u32(rec + 4)]), "");
    EXPECT_STREQ(reinterpret_cast<const char *>(&w[u32(rec + 20)]), "%1$s %2$d");
    // Arguments start at 28 and lie 12 bytes apart, each with its type first. A string argument
    // holds an offset, here 44 + 52 + 21 = 117 for "ab", while an integer is stored in place.
    EXPECT_EQ(u32(rec + 28), uint32_t(CU_ERROR_ARG_CHAR_STR));
    EXPECT_STREQ(reinterpret_cast<const char *>(&w[u32(rec + 32)]), "ab");
    EXPECT_EQ(u32(rec + 40), uint32_t(CU_ERROR_ARG_INT));
    EXPECT_EQ(u32(rec + 44), 9u);
    cu_rel_error_1(e);
}

// Both a null error and an error packaged with id 0 mean success. Neither may leave a record
// behind, and both give the no-offset mark.
TEST_F(ResponseTest, NoErrorAddsNothing) {
    start(RMI_CMD_JOIN_PHASE0, RMI_RSP_SIMPLE_SIZE, 0);
    cu_error_t *none = nullptr;
    cu_pkg_error_1(&none, 0, nullptr, "pv_rm.cat", 1, 0, "x");
    // 0 would be a valid offset, that of the first record, so the call must overwrite it.
    uint32_t off = 0;
    ASSERT_EQ(rmi_copy_error_to_pkt(&pkt, none, &off, &ctx), 0);
    EXPECT_EQ(off, RMI_NO_OFFSET);
    ASSERT_EQ(rmi_copy_error_to_pkt(&pkt, nullptr, &off, &ctx), 0);
    EXPECT_EQ(off, RMI_NO_OFFSET);
    EXPECT_EQ(pkt.errors_used, 0u);
    cu_rel_error_1(none);
}

// This response kind does not grow. The fixed part is 40 bytes plus two 12-byte entries, 64 in
// all, and further entries are turned away without harm to those already stored.
TEST_F(ResponseTest, FixedCapacityRefusesTheThirdEntryAndKeepsTwo) {
    start(RMI_CMD_SET_ATTR_VALUES, RMI_RSP_COUNT_SIZE(2), 2);
    ASSERT_EQ(rmi_copy_data_to_attr_id_rsp_pkt(&pkt, 11, nullptr, &ctx), 0);
    cu_error_t *e = error(0);
    ASSERT_EQ(rmi_copy_data_to_attr_id_rsp_pkt(&pkt, 12, e, &ctx), 0);
    EXPECT_EQ(rmi_copy_data_to_attr_id_rsp_pkt(&pkt, 13, nullptr, &ctx), RM_ETOO_MUCH_DATA);
    // Taken before a refused entry that does carry an error. If the record were copied before the
    // check for room, the count would rise here and the packet would carry a record no entry
    // points to.
    uint32_t errors = pkt.errors_used;
    EXPECT_EQ(rmi_copy_data_to_attr_id_rsp_pkt(&pkt, 14, e, &ctx), RM_ETOO_MUCH_DATA);
    EXPECT_EQ(pkt.errors_used, errors) << "a refused entry adds no error record";
    std::vector<uint8_t> w = wire();
    EXPECT_EQ(u32(&w[36]), 2u);
    EXPECT_EQ(u32(&w[40]), 11u);
    EXPECT_EQ(u32(&w[44]), RMI_NO_OFFSET);
    EXPECT_EQ(u32(&w[52]), 12u);
    // The second entry's error offset, 4 bytes into the entry at 52. The first entry had no error,
    // so this record is the first in the area.
    EXPECT_EQ(u32(&w[56]), 64u) << "the error record right behind the 64-byte fixed part";
    cu_rel_error_1(e);
}

// Unlike the attribute id response, an enumeration extends its fixed part when it is full. The
// 41st handle takes the capacity from 40 to 80.
TEST_F(ResponseTest, EnumerationGrowsByForty) {
    start(RMI_CMD_ENUM_RSRCS, RMI_RSP_ENUM_SIZE(40), 40);
    pv_resource_handle_t h{};
    for (uint32_t i = 0; i < 41; ++i) {
        // Gives each handle its own id, so an entry lost or misplaced when the buffer grows would
        // show.
        h.id.id1 = i;
        ASSERT_EQ(rmi_copy_data_to_enum_rsrc_rsp_pkt(&pkt, &h, nullptr, &ctx), 0) << i;
    }
    EXPECT_EQ(pkt.capacity, 80u);
    EXPECT_EQ(pkt.fixed_size, RMI_RSP_ENUM_SIZE(80));
    std::vector<uint8_t> w = wire();
    // The room for 80 entries is an allocation matter; the packet sent ends after entry 41.
    EXPECT_EQ(w.size(), RMI_RSP_ENUM_SIZE(41));
    EXPECT_EQ(u32(&w[44]), 41u);
    // Entries are 20 bytes from offset 48 on, so the last one starts at 848 and its id1 is 4 bytes
    // further in.
    EXPECT_EQ(u32(&w[48 + 40 * 20 + 4]), 40u);
    EXPECT_EQ(u32(&w[36]), RMI_NO_OFFSET);
}

// Value data is stored in multiples of 8 bytes, so the 300-byte string uses 304. That exceeds one
// step of 256 and the area becomes 512.
TEST_F(ResponseTest, ValueDataAreaGrowsInStepsOfTwoHundredFiftySix) {
    start(RMI_CMD_GET_ATTR_VALUES, RMI_RSP_ATTR_VALUE_SIZE(1), 1);
    std::string text(299, 'v');  // 300 bytes with its NUL
    rm_attribute_value v{5, PV_CHAR_PTR, {}};
    // The value refers to text's own characters, so text has to live until the copy is done.
    v.rm_value.ptr_char = text.data();
    ASSERT_EQ(rmi_copy_data_to_attr_value_rsp_pkt(&pkt, &v, &ctx), 0);
    EXPECT_EQ(pkt.values_size, 512u);
    EXPECT_EQ(pkt.values_used, 304u);
    std::vector<uint8_t> w = wire();
    ASSERT_EQ(w.size(), 72u + 304u) << "only the bytes used travel";
    EXPECT_EQ(u32(&w[36]), 72u);
    EXPECT_EQ(u32(&w[40]), 304u);
    EXPECT_EQ(u32(&w[48]), 5u);
    EXPECT_EQ(u32(&w[52]), uint32_t(PV_CHAR_PTR));
    // Value offsets stay relative to the value area even on the wire, unlike error offsets. A
    // reader adds the area's offset from the word at 36: 72 + 0 finds the string.
    EXPECT_EQ(u32(&w[56]), 0u) << "string at the start of the value area";
    EXPECT_EQ(u32(&w[64]), RMI_NO_OFFSET);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&w[72])), text);
    // A bad data type is refused with the protocol translation.
    rmi_pkt_t p{};
    // A second packet is needed because the single entry of the first is taken. TearDown does not
    // know this one, so it is freed at the end of the test.
    rmi_cmdgrp_hdr_t g{};
    ASSERT_EQ(rmi_init_response_pkt(&p, &g, RMI_CMD_GET_ATTR_VALUES, 0, nullptr,
                                    RMI_RSP_ATTR_VALUE_SIZE(1), 1, &ctx),
              0);
    rm_attribute_value bad{1, static_cast<pv_data_type_t>(23), {}};
    EXPECT_EQ(rmi_copy_data_to_attr_value_rsp_pkt(&p, &bad, &ctx), 0x10014);
    rmi_free_pkt_buffers(&p);
}

// An entry made for an error must have one: the call with null is refused and leaves no entry, so
// three calls give a count of 2. Entries are 28 bytes from offset 48 on and start with the cell.
TEST_F(ResponseTest, MonitorErrorNeedsAnError) {
    start(RMI_CMD_START_MONITOR, RMI_RSP_MONITOR_SIZE(2), 2);
    EXPECT_EQ(rmi_copy_error_to_monitor_rsp_pkt(&pkt, 3, nullptr, &ctx), RM_EINVALID_PARAM);
    cu_error_t *e = error(0);
    ASSERT_EQ(rmi_copy_error_to_monitor_rsp_pkt(&pkt, 3, e, &ctx), 0);
    rm_attribute_value v{4, PV_INT64, {}};
    v.rm_value.val_int64 = -5;
    ASSERT_EQ(rmi_copy_data_to_monitor_rsp_pkt(&pkt, &v, 0x1000, &ctx), 0);
    std::vector<uint8_t> w = wire();
    EXPECT_EQ(u32(&w[44]), 2u);
    EXPECT_EQ(u32(&w[48]), RMI_NO_OFFSET) << "no cell";
    EXPECT_EQ(u32(&w[52]), 3u);
    EXPECT_EQ(u32(&w[56]), 0u) << "data type 0";
    EXPECT_EQ(u32(&w[68]), 48u + 56u) << "error right behind the fixed part";
    EXPECT_EQ(u32(&w[76]), 0x1000u);
    EXPECT_EQ(u32(&w[80]), 4u);
    int64_t got;
    // Values begin 12 bytes into a 28-byte entry, so they are not 8-byte aligned in every entry;
    // memcpy reads them regardless.
    std::memcpy(&got, &w[88], 8);
    EXPECT_EQ(got, -5);
    EXPECT_EQ(u32(&w[96]), RMI_NO_OFFSET);
    cu_rel_error_1(e);
}

// The wire order differs from the argument order: behind the 20-byte handle come the class id, the
// 128 and then 0xD0D0, although 0xD0D0 is passed first.
TEST_F(ResponseTest, BindResourceEntryWritesTheClassIdAsAWord) {
    start(RMI_CMD_BIND_RCP, RMI_RSP_BIND_RCP_SIZE(1), 1);
    pv_resource_handle_t h{0x4007, {1, 2, 3, 4}};
    ASSERT_EQ(rmi_copy_data_to_bind_rcp_rsp_pkt(&pkt, &h, 0xD0D0, 7, 128, nullptr, &ctx), 0);
    std::vector<uint8_t> w = wire();
    EXPECT_EQ(std::memcmp(&w[40], &h, 20), 0);
    EXPECT_EQ(u32(&w[60]), 7u) << "class id with its upper half zero";
    EXPECT_EQ(u32(&w[64]), 128u);
    EXPECT_EQ(u32(&w[68]), 0xD0D0u);
    EXPECT_EQ(u32(&w[72]), RMI_NO_OFFSET);
}

// The packet's first word holds kind and length together, so a length beyond 24 bits would spill
// into the kind. The default text alone has the maximum length, and the call must refuse it before
// changing anything.
TEST_F(ResponseTest, AnEntryMayNotPushThePacketPastTwentyFourBits) {
    start(RMI_CMD_JOIN_PHASE0, RMI_RSP_SIMPLE_SIZE, 0);
    std::string huge(RMI_PKT_MAX_LENGTH, 'x');
    cu_error_t *e = nullptr;
    cu_pkg_error_1(&e, 0x10006, nullptr, "pv_rm.cat", 1, 7, huge.c_str());
    EXPECT_EQ(rmi_copy_data_to_simple_rsp_pkt(&pkt, e, &ctx), RM_ETOO_MUCH_DATA);
    EXPECT_EQ(pkt.errors_used, 0u);
    // After the refusal the packet still goes out, as a plain 44-byte response.
    std::vector<uint8_t> w = wire();
    EXPECT_EQ(RMI_PKT_KIND(u32(&w[0])), uint32_t(RMI_PKT_RESPONSE));
    EXPECT_EQ(RMI_PKT_LENGTH(u32(&w[0])), 44u);
    cu_rel_error_1(e);
}

// Shared by the tests that use take, so it is set to 0 before counting.
int queued = 0;
// Stands in for the session as the send callback. Setting taken to 1 takes over the packet's
// buffers, so the caller of rmi_xmit_pkt must not free them afterwards.
int take(void *, rmi_pkt_t *p, int *taken, rmi_error_ctx_t *) {
    ++queued;
    *taken = 1;
    rmi_free_pkt_buffers(p);  // the session's writer would free them once written
    return 0;
}

// Builds a whole message by hand around a prepared packet: 12 bytes of header, 8 for the entry and
// 28 of packet make 48.
TEST(NotificationTest, IdentityMessageIsFortyEightBytes) {
    rmi_run_once();
    rmi_error_ctx_t ctx = rmtest::quiet();
    rmi_pkt_t p{};
    ASSERT_EQ(rmi_init_notification_pkt(&p, nullptr, RMI_NOTIFY_RMGR_ID, 0, &ctx), 0);
    rmi_notify_rmgr_id_t body;
    // Copying the fixed part out and back keeps the header fields that initialisation wrote and
    // changes just the three set here.
    std::memcpy(&body, p.fixed, sizeof body);
    body.rm_id = 3;
    body.slot = 0;
    body.version = 0x0102;
    std::memcpy(p.fixed, &body, sizeof body);
    ASSERT_EQ(rmi_prepare_pkt_for_xmit(&p, &ctx), 0);
    // One message: the 12-byte header, one entry, the packet at 20.
    std::vector<uint8_t> msg(RMI_MSG_HDR_SIZE(1));
    rmi_msg_hdr_t h{RMI_MSG_HDR_SIZE(1) + p.fixed_len,
                    RMI_MSG_VERSION,
                    RMI_MSG_LITTLE_ENDIAN,
                    RMI_MSG_PROTO_RM,
                    0,
                    1};
    std::memcpy(msg.data(), &h, sizeof h);
    put32(msg.data() + 12, 20);
    msg.insert(msg.end(), p.fixed, p.fixed + p.fixed_len);
    // Literal bytes fix the byte order and field positions, which a comparison through the same
    // structures would not show. The version 0x0102, for instance, must go out low byte first.
    const uint8_t expect[48] = {
        48, 0, 0, 0, 1,    2,    2, 0, 1,    0,    0, 0,              // header
        20, 0, 0, 0, 0,    0,    0, 0,                                // the entry
        28, 0, 0, 1, 0x01, 0x20, 0, 0, 0,    0,    0, 0, 0, 0, 0, 0,  // word 0, code, target
        0,  0, 0, 0, 3,    0,    0, 0, 0x02, 0x01, 0, 0,              // target, id, slot, version
    };
    ASSERT_EQ(msg.size(), 48u);
    EXPECT_EQ(std::memcmp(msg.data(), expect, 48), 0);
    rmi_free_pkt_buffers(&p);
}

TEST(NotificationTest, CodesOutsideTheManagersAreRefused) {
    rmi_error_ctx_t ctx = rmtest::quiet();
    rmi_pkt_t p{};
    EXPECT_EQ(rmi_init_notification_pkt(&p, nullptr, 0x2000, 0, &ctx), RM_EINTERNAL);
    EXPECT_EQ(rmi_init_notification_pkt(&p, nullptr, 0x200A, 0, &ctx), RM_EINTERNAL);
    EXPECT_EQ(rmi_init_notification_pkt(&p, nullptr, 0x1001, 0, &ctx), RM_EINTERNAL);
    // A refused start allocates nothing, so there is nothing to free, and the same packet can be
    // started later.
    EXPECT_EQ(p.fixed, nullptr);
    // A packet never started sends nothing.
    queued = 0;
    // Sending a packet without a fixed part succeeds without calling take.
    EXPECT_EQ(rmi_xmit_pkt(&p, take, nullptr, &ctx), 0);
    EXPECT_EQ(queued, 0);
    ASSERT_EQ(rmi_init_notification_pkt(&p, nullptr, RMI_NOTIFY_SHMSEG_EXHAUSTED, 0, &ctx), 0);
    EXPECT_EQ(rmi_xmit_pkt(&p, take, nullptr, &ctx), 0);
    EXPECT_EQ(queued, 1);
}

// The caller assembles this notification itself: the copy call stores the value data and fills in
// rec, and the test puts rec behind the notification's head and sets the count.
TEST(NotificationTest, AttributeChangesFillTheirValueArea) {
    rmi_error_ctx_t ctx = rmtest::quiet();
    rmi_pkt_t p{};
    ASSERT_EQ(rmi_init_notification_pkt(&p, nullptr, RMI_NOTIFY_PERS_ATTRS_MODIFIED, 1, &ctx), 0);
    rm_attribute_value v{2, PV_CHAR_PTR, {}};
    v.rm_value.ptr_char = const_cast<char *>("abc");
    rmi_attr_value_rec_t rec;
    ASSERT_EQ(rmi_copy_attr_value_to_pkt(&p, &v, &rec, &ctx), 0);
    std::memcpy(p.fixed + sizeof(rmi_notify_attrs_t), &rec, sizeof rec);
    put32(p.fixed + 28, 1);
    ASSERT_EQ(rmi_prepare_pkt_for_xmit(&p, &ctx), 0);
    EXPECT_EQ(p.fixed_len, 48u);
    // The value area starts right behind the 48-byte fixed part. "abc" with its NUL is 4 bytes,
    // rounded up to 8, which makes the packet 56 bytes long.
    EXPECT_EQ(u32(p.fixed + 20), 48u);
    EXPECT_EQ(u32(p.fixed + 24), 8u);
    EXPECT_EQ(RMI_PKT_LENGTH(u32(p.fixed)), 56u);
    rmi_free_pkt_buffers(&p);
}

}  // namespace
