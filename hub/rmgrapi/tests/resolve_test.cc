// Received packets: command groups and notifications from hubd are checked
// against their length and their values resolved in place.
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

using rmtest::Buffer;
using rmtest::put16;
using rmtest::put32;
using rmtest::u32;

// Pads with zeros up to the next multiple of 8: a size of 84 becomes 88, while 88 stays as it is.
void align8(Buffer &b) {
    while (b.size() % 8) b.push_back(0);
}

// A command group of the given commands for one class target, laid out as
// hubd lays it out: entries, targets, then each command on 8 bytes.
Buffer group(const std::vector<Buffer> &commands) {
    // Room for the header and one 8-byte entry per command is reserved first and filled in later,
    // when the offsets are known. The tests below rely on the entries starting at offset 56.
    Buffer p(sizeof(rmi_cmdgrp_hdr_t) + 8 * commands.size(), 0);
    rmi_cmdgrp_hdr_t h{};
    h.target_count = 1;
    h.cmd_count = static_cast<uint32_t>(commands.size());
    h.sec_offset = RMI_NO_OFFSET;
    h.locale_offset = RMI_NO_OFFSET;
    align8(p);
    h.targets_offset = static_cast<uint32_t>(p.size());
    rmi_target_t t{RMI_TARGET_RCCP, 0, 1, 0, 0};
    // Just the first 12 bytes of the target belong to the packet, whatever the size of the struct.
    p.insert(p.end(), reinterpret_cast<uint8_t *>(&t), reinterpret_cast<uint8_t *>(&t) + 12);
    for (size_t j = 0; j < commands.size(); ++j) {
        align8(p);
        // The entry is written after the padding and before the insert, when the packet's size is
        // exactly where the command will start. p.data() is fetched anew each time because an
        // insert may move the buffer.
        put32(p.data() + sizeof h + 8 * j, static_cast<uint32_t>(p.size()));
        p.insert(p.end(), commands[j].begin(), commands[j].end());
    }
    // The length in word 0 covers the whole packet, so the header is completed last. Copying it
    // over the reserved space leaves the entries behind it intact.
    h.word0 = RMI_PKT_WORD0(RMI_PKT_CMDGRP, p.size());
    std::memcpy(p.data(), &h, sizeof h);
    return p;
}

// A command: header, body, then its value area (the pair at +8 and +12).
Buffer command(uint16_t code, Buffer body, const Buffer &area = {}) {
    // Bytes 0 to 3 take the command's length and bytes 4 and 5 its code; the body starts at 8.
    // With a non-empty area the first 8 bytes of the body are overwritten by the area's offset and
    // length, so such a body must begin with 8 spare bytes.
    Buffer c(8, 0);
    put16(c.data() + 4, code);
    c.insert(c.end(), body.begin(), body.end());
    if (!area.empty()) {
        align8(c);
        // The offset counts from the start of the command, not of the packet, so a command can be
        // placed anywhere in a group.
        put32(c.data() + 8, static_cast<uint32_t>(c.size()));
        put32(c.data() + 12, static_cast<uint32_t>(area.size()));
        c.insert(c.end(), area.begin(), area.end());
    }
    // Written last, so that the length includes the padding and the value area.
    put32(c.data(), static_cast<uint32_t>(c.size()));
    return c;
}

// The protocol slot of a client value, its data appended to area.
rmi_value_slot_t slot(pv_data_type_t type, pv_value_t v, Buffer &area) {
    // The size is asked for first, so that area can grow by that much before the value is built
    // into it. Growing may move the storage, hence area.data() is taken after the resize.
    pv_pmsg_len_t size = 0;
    EXPECT_EQ(pv_pmsg_size_conv_protocol_value_1(0, 0, type, &v, &size), 0);
    size_t used = area.size();
    area.resize(used + size);
    // Building starts at the old end of area, so several values can share one area: each call adds
    // its data behind that of the calls before.
    pv_pmsg_off_t off = static_cast<pv_pmsg_off_t>(used);
    pv_pmsg_value_t s{};
    EXPECT_EQ(pv_pmsg_build_conv_protocol_value_1(nullptr, 0, type, &v, &s, area.data(),
                                                  static_cast<pv_pmsg_len_t>(area.size()), &off),
              0);
    rmi_value_slot_t out;
    std::memcpy(&out, &s, 8);
    return out;
}

template <class T>
void append(Buffer &b, const T &v) {
    // Copies the bytes as they lie in memory and adds no padding, so T must already have the
    // layout of the packet.
    const auto *p = reinterpret_cast<const uint8_t *>(&v);
    b.insert(b.end(), p, p + sizeof v);
}

class ResolveTest : public ::testing::Test {
  protected:
    // These tests call the packet functions directly, without a LiveLibrary, so the library's
    // one-time setup is run here.
    void SetUp() override { rmi_run_once(); }
    rmi_error_ctx_t ctx = rmtest::quiet();
};

TEST_F(ResolveTest, SetAttributeValuesBecomeClientValuesInPlace) {
    Buffer area;
    pv_value_t i{};
    i.val_int32 = -3;
    pv_value_t s{};
    s.ptr_char = const_cast<char *>("hello");
    // Both slots are made before command() copies area, since that copy has to hold the data of
    // both values.
    rmi_attr_value_rec_t r0{4, PV_INT32, slot(PV_INT32, i, area)};
    rmi_attr_value_rec_t r1{6, PV_CHAR_PTR, slot(PV_CHAR_PTR, s, area)};
    Buffer body(8, 0);  // the value-area pair, filled by command()
    append(body, uint32_t{2});
    append(body, r0);
    append(body, r1);
    Buffer p = group({command(RMI_CMD_SET_ATTR_VALUES, body, area)});
    // The group check comes before the resolve step, which then works on the command inside p: cmd
    // points into the packet and is no copy.
    ASSERT_EQ(rmi_check_cmdgrp_pkt(p.data(), static_cast<uint32_t>(p.size()), &ctx), 0);
    uint32_t len;
    uint8_t *cmd = rmi_cmdgrp_command(p.data(), 0, &len);
    ASSERT_EQ(rmi_resolve_client_command_pkt(cmd, len, &ctx), 0);
    int32_t iv;
    // The records start at 20, behind the 8-byte header, the 8-byte pair and the 4-byte count.
    // Each takes 16 bytes with its value 8 bytes in, so the values lie at 28 and 44.
    std::memcpy(&iv, cmd + 20 + 8, 4);
    EXPECT_EQ(iv, -3);
    const char *sv;
    // Offset 44 is not a multiple of 8, so the pointer is copied out with memcpy instead of being
    // read through a cast.
    std::memcpy(&sv, cmd + 36 + 8, sizeof sv);
    EXPECT_STREQ(sv, "hello");
    EXPECT_TRUE(sv >= reinterpret_cast<char *>(cmd) && sv < reinterpret_cast<char *>(cmd) + len)
        << "the string stays in the command's value area";
}

TEST_F(ResolveTest, OptionsMustHaveTheirDataType) {
    Buffer area;
    pv_value_t b{};
    // A binary as the client holds it: a length word of 4, low byte first, then four bytes of
    // data.
    uint8_t acl[8] = {4, 0, 0, 0, 'a', 'c', 'l', '!'};
    b.ptr_binary = reinterpret_cast<pv_binary_t *>(acl);
    rmi_value_slot_t bs = slot(PV_BINARY_PTR, b, area);
    // Both rounds send the same binary slot and differ in the declared type alone. The group check
    // accepts both; the wrong type is found when the command is resolved.
    for (uint32_t type : {uint32_t(PV_BINARY_PTR), uint32_t(PV_SD_PTR)}) {
        Buffer body(8, 0);
        append(body, type);
        append(body, uint32_t{0});
        append(body, bs);
        Buffer p = group({command(RMI_CMD_SET_ACL, body, area)});
        ASSERT_EQ(rmi_check_cmdgrp_pkt(p.data(), static_cast<uint32_t>(p.size()), &ctx), 0);
        uint32_t len;
        uint8_t *cmd = rmi_cmdgrp_command(p.data(), 0, &len);
        int rc = rmi_resolve_client_command_pkt(cmd, len, &ctx);
        if (type == PV_SD_PTR) {
            EXPECT_EQ(rc, RM_EINTERNAL) << "a structured data type where a binary belongs";
            continue;
        }
        ASSERT_EQ(rc, 0);
        pv_binary_t *got;
        // The pointer replaces the slot at 24: 8 bytes of header, 8 of value-area pair, 4 of type
        // and 4 of the zero word come before it.
        std::memcpy(&got, cmd + 24, sizeof got);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->length, 4u);
        EXPECT_EQ(std::memcmp(got->data, "acl!", 4), 0);
    }
    // Absent options are a null pointer.
    Buffer body(8, 0);
    append(body, uint32_t{PV_SD_PTR});
    append(body, uint32_t{0});
    append(body, rmi_value_slot_t{{RMI_NO_OFFSET, 0}});
    Buffer p = group({command(RMI_CMD_OFFLINE, body)});
    // command() leaves the pair at zero when it gets no area, so the missing value area is marked
    // by hand. The word at 56 is the offset of the first command, and its pair starts 8 bytes into
    // it.
    put32(p.data() + u32(p.data() + 56) + 8, RMI_NO_OFFSET);
    uint32_t len;
    uint8_t *cmd = rmi_cmdgrp_command(p.data(), 0, &len);
    ASSERT_EQ(rmi_resolve_client_command_pkt(cmd, len, &ctx), 0);
    void *none;
    std::memcpy(&none, cmd + 24, sizeof none);
    EXPECT_EQ(none, nullptr);
}

TEST_F(ResolveTest, GroupsThatDoNotHoldTogetherAreRefused) {
    Buffer ids(4, 0);
    put32(ids.data(), 2);
    ids.resize(12, 0);  // two attribute ids
    // This group has 120 bytes: header to 56, entries at 56 and 64, target at 72, first command at
    // 88 with 20 bytes, second at 112 with 8. It must pass, or the refusals below would prove
    // nothing.
    const Buffer good =
        group({command(RMI_CMD_GET_ATTR_VALUES, ids), command(RMI_CMD_JOIN_PHASE0, {})});
    ASSERT_EQ(rmi_check_cmdgrp_pkt(good.data(), static_cast<uint32_t>(good.size()), &ctx), 0);
    const uint32_t first = u32(good.data() + 56), second = u32(good.data() + 64);
    // Each case spoils one thing in a fresh copy of the good group, so a refusal can be put down
    // to that change. The offsets of the two commands are passed in for the cases that alter a
    // command or point at one.
    const struct {
        const char *what;
        void (*change)(Buffer &, uint32_t first, uint32_t second);
    } cases[] = {
        {"shorter than its header", [](Buffer &b, uint32_t, uint32_t) { b.resize(40); }},
        {"length word beyond the packet",
         [](Buffer &b, uint32_t, uint32_t) { put32(b.data(), RMI_PKT_WORD0(2, b.size() + 1)); }},
        {"not a command group",
         [](Buffer &b, uint32_t, uint32_t) { put32(b.data(), RMI_PKT_WORD0(1, b.size())); }},
        {"command entries beyond the packet",
         [](Buffer &b, uint32_t, uint32_t) { put32(b.data() + 20, 0x10000000); }},
        {"targets beyond the packet",
         [](Buffer &b, uint32_t, uint32_t) { put32(b.data() + 16, 0x20000000); }},
        {"a target's first command beyond the group",
         [](Buffer &b, uint32_t, uint32_t) { put16(b.data() + u32(b.data() + 48) + 2, 2); }},
        {"security information beyond the packet",
         [](Buffer &b, uint32_t, uint32_t) {
             // group() leaves the security information out, so this case has to set both a length
             // and an offset. Their sum, 0xFFFFFFF8, does not wrap around in 32 bits.
             put32(b.data() + 32, 8);
             put32(b.data() + 24, 0xFFFFFFF0);
         }},
        {"a command beyond the packet",
         [](Buffer &b, uint32_t, uint32_t) {
             // The offset equals the packet's size, the first position outside it, so not even a
             // command header fits there.
             put32(b.data() + 64, static_cast<uint32_t>(b.size()));
         }},
        {"a command longer than the packet",
         [](Buffer &b, uint32_t, uint32_t s) { put32(b.data() + s, 4096); }},
        {"a command shorter than its header",
         [](Buffer &b, uint32_t, uint32_t s) { put32(b.data() + s, 4); }},
        {"targets inside a command",
         [](Buffer &b, uint32_t f, uint32_t) { put32(b.data() + 48, f + 4); }},
        {"two commands at one place",
         [](Buffer &b, uint32_t f, uint32_t) { put32(b.data() + 64, f); }},
        {"more ids than the command holds",
         [](Buffer &b, uint32_t f, uint32_t) { put32(b.data() + f + 8, 3); }},
    };
    for (const auto &c : cases) {
        Buffer b = good;
        c.change(b, first, second);
        // The size is taken after the change, so the shortened case is really passed as 40 bytes.
        EXPECT_EQ(rmi_check_cmdgrp_pkt(b.data(), static_cast<uint32_t>(b.size()), &ctx),
                  RM_EINTERNAL)
            << c.what;
    }
    // A value area beyond its command, and records beyond it.
    Buffer area(8, 0);
    // The command has 48 bytes: header 8, pair 8, count 4, one record of 16, padding to 40 and the
    // area of 8. The pair therefore reads offset 40, length 8.
    Buffer body(8, 0);
    append(body, uint32_t{1});
    append(body, rmi_attr_value_rec_t{1, PV_INT32, {}});
    Buffer p = group({command(RMI_CMD_SET_ATTR_VALUES, body, area)});
    uint32_t off = u32(p.data() + 56);
    Buffer far = p;
    // Raises the length in the pair from 8 to 4096, while the command keeps its 48 bytes.
    put32(far.data() + off + 12, 4096);
    EXPECT_EQ(rmi_check_cmdgrp_pkt(far.data(), static_cast<uint32_t>(far.size()), &ctx),
              RM_EINTERNAL);
    Buffer many = p;
    // The count at 16 now claims 1000 records of 16 bytes, 16000 in all, in a command of 48.
    put32(many.data() + off + 16, 1000);
    EXPECT_EQ(rmi_check_cmdgrp_pkt(many.data(), static_cast<uint32_t>(many.size()), &ctx),
              RM_EINTERNAL);
    uint32_t len;
    uint8_t *cmd = rmi_cmdgrp_command(many.data(), 0, &len);
    // The resolve step is called on the bad command as well: it has to refuse the count by itself
    // and not rely on an earlier group check.
    EXPECT_EQ(rmi_resolve_client_command_pkt(cmd, len, &ctx), RM_EINTERNAL);
}

TEST_F(ResolveTest, AsyncErrorNotificationIsPackaged) {
    // A record as the library itself writes it, moved behind a 0x1003 head.
    rmi_pkt_t src{};
    rmi_cmdgrp_hdr_t g{};
    // The response packet is just a means to get a record written; its error buffer is what gets
    // copied below.
    ASSERT_EQ(rmi_init_response_pkt(&src, &g, RMI_CMD_JOIN_PHASE0, 0, nullptr, 44, 0, &ctx), 0);
    cu_error_t *e = nullptr;
    cu_pkg_error_1(&e, 0x2A, nullptr, "pv_hub.cat", 1, 5, "%1$s failed with %2$d\n", "read", -4);
    uint32_t at;
    ASSERT_EQ(rmi_copy_error_to_pkt(&src, e, &at, &ctx), 0);
    // The record will start at 28 in the notification, and the offsets inside it count from the
    // packet's start. They are moved by 28 before the bytes are copied to p.
    rmi_adjust_pkt_error_offsets(28, src.errors);
    Buffer p(28, 0);
    p.insert(p.end(), src.errors, src.errors + src.errors_used);
    while (p.size() % 4) p.push_back(0);
    // The length is set after the padding, so that it covers the padded size.
    put32(p.data(), RMI_PKT_WORD0(RMI_PKT_NOTIFICATION, p.size()));
    put16(p.data() + 4, RMI_NOTIFY_ASYNC_ERROR);
    put16(p.data() + 8, RMI_TARGET_RMCP);
    // The word at 20 is where the notification says its error record starts, here directly behind
    // the 28-byte head.
    put32(p.data() + 20, 28);
    rmi_free_pkt_buffers(&src);
    cu_rel_error_1(e);

    uint8_t *rec = nullptr;
    ASSERT_EQ(
        rmi_resolve_client_notification_pkt(p.data(), static_cast<uint32_t>(p.size()), &rec, &ctx),
        0);
    // The record is handed back as a pointer into p, so p must outlive its use.
    ASSERT_EQ(rec, p.data() + 28);
    cu_error_t *pkg = nullptr;
    ASSERT_EQ(rmi_package_client_error(rec, p.data(), static_cast<uint32_t>(p.size()), &pkg, &ctx),
              0);
    ASSERT_NE(pkg, nullptr);
    EXPECT_EQ(pkg->cu_error_id, 0x2A);
    EXPECT_STREQ(pkg->cu_msg_cat, "pv_hub.cat");
    EXPECT_EQ(pkg->cu_msg_num, 5);
    char *text = cu_get_errmsg_1(pkg, nullptr);
    // The default text from cu_pkg_error_1 with both arguments put in, which shows that the string
    // and the negative number came through the packet.
    EXPECT_STREQ(text, "read failed with -4\n");
    cu_rel_errmsg_1(text);
    cu_rel_error_1(pkg);

    // An offset or a string beyond the packet is refused.
    Buffer bad = p;
    // Eight bytes before the end there is no room for a record, whose catalog offset alone already
    // lies at +8.
    put32(bad.data() + 20, static_cast<uint32_t>(bad.size()) - 8);
    EXPECT_EQ(rmi_resolve_client_notification_pkt(bad.data(), static_cast<uint32_t>(bad.size()),
                                                  &rec, &ctx),
              RM_EINTERNAL);
    bad = p;
    put32(bad.data() + 28 + 8, 0x7FFFFFFF);  // the catalog's offset
    EXPECT_EQ(rmi_resolve_client_notification_pkt(bad.data(), static_cast<uint32_t>(bad.size()),
                                                  &rec, &ctx),
              RM_EINTERNAL);
    // Without a record there is nothing to package.
    bad = p;
    put32(bad.data() + 20, RMI_NO_OFFSET);
    ASSERT_EQ(rmi_resolve_client_notification_pkt(bad.data(), static_cast<uint32_t>(bad.size()),
                                                  &rec, &ctx),
              0);
    // The first call left rec pointing into p, so a null here must have been written by the call
    // itself.
    EXPECT_EQ(rec, nullptr);
}

}  // namespace
