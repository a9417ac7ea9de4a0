// The removal ranges of a deletion run and the RecordsRemoved value they
// become, and the sizing of added records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audit_records.h"

namespace {

// Stand-ins for two subsystems: only their addresses are compared.
AuditLogRcp *const kA = reinterpret_cast<AuditLogRcp *>(0x1000);
AuditLogRcp *const kB = reinterpret_cast<AuditLogRcp *>(0x2000);

TEST(AuditRemovedRanges, MergeForTheClassAndSplitPerSubsystem) {
    struct Case {
        std::vector<std::pair<uint64_t, AuditLogRcp *>> removed;
        std::vector<uint64_t> all, a, b;
    } cases[] = {
        // 5, 6, 7 of one subsystem and 8 of another: one class range.
        {{{5, kA}, {6, kA}, {7, kA}, {8, kB}}, {5, 8}, {5, 7}, {8, 8}},
        {{{5, kA}, {7, kA}, {8, kA}}, {5, 5, 7, 8}, {5, 5, 7, 8}, {}},
        {{{3, kB}, {4, kA}, {9, kB}}, {3, 4, 9, 9}, {4, 4}, {3, 3, 9, 9}},
        {{}, {}, {}, {}},
    };
    for (auto &c : cases) {
        DeleteRecordsCBToken_t t;
        for (auto [seq, ss] : c.removed) t.addRange(seq, ss);
        EXPECT_EQ(auditRemovedPairs(t, nullptr), c.all);
        EXPECT_EQ(auditRemovedPairs(t, kA), c.a);
        EXPECT_EQ(auditRemovedPairs(t, kB), c.b);
    }
}

TEST(AuditRemovedRanges, ATokenHoldsAtMost256Ranges) {
    // Every other number of one subsystem: each removal is a range of its
    // own, so a run of 600 needs two flushes before its end.
    DeleteRecordsCBToken_t t;
    int flushes = 0;
    std::vector<uint64_t> announced;
    auto flush = [&] {
        auto pairs = auditRemovedPairs(t, nullptr);
        announced.insert(announced.end(), pairs.begin(), pairs.end());
        t.numRanges = 0;
        ++flushes;
    };
    for (uint64_t seq = 2; seq <= 1200; seq += 2) {
        if (t.full()) flush();
        t.addRange(seq, kA);
    }
    EXPECT_EQ(flushes, 2);
    flush();
    ASSERT_EQ(announced.size(), 1200u);
    for (size_t k = 0; k < 600; ++k) EXPECT_EQ(announced[2 * k], 2 + 2 * k);
}

TEST(AuditRemovedRanges, TheValueIsOneBlock) {
    pv_structured_data_t *sd = auditRemovedValue(12, {5, 8});
    ASSERT_NE(sd, nullptr);
    ASSERT_EQ(sd->element_count, 3u);
    EXPECT_EQ(sd->elements[0].value.val_uint32, 12u);
    EXPECT_EQ(sd->elements[1].value.val_uint32, 2u);
    ASSERT_EQ(sd->elements[2].data_type, PV_INT64_ARRAY);
    const pv_array_t *a = sd->elements[2].value.ptr_array;
    ASSERT_EQ(a->element_count, 2u);
    EXPECT_EQ(a->elements[0].val_int64, 5);
    EXPECT_EQ(a->elements[1].val_int64, 8);
    free(sd);  // the array inside goes with it
    sd = auditRemovedValue(3, {});
    ASSERT_NE(sd, nullptr);
    EXPECT_EQ(sd->elements[1].value.val_uint32, 0u);
    EXPECT_EQ(sd->elements[2].value.ptr_array->element_count, 0u);
    free(sd);
}

TEST(AuditRecordSize, SizesIn64Bits) {
    pv_structured_data_element_t e[3] = {};
    e[0].data_type = PV_CHAR_PTR;
    e[0].value.ptr_char = const_cast<char *>("abc");
    e[1].data_type = PV_UINT32;
    e[2].data_type = PV_BINARY_PTR;
    EXPECT_EQ(auditRecordSize({}, e), 60u) << "no fields: a 40-byte body";
    EXPECT_EQ(auditRecordSize({PV_CHAR_PTR, PV_UINT32, PV_BINARY_PTR}, e), 60u + 24 + 4 + 4);
    // A binary value of 4 GiB - 1 bytes must not wrap to a small record.
    pv_binary_t huge{};
    huge.length = 0xffffffffu;
    e[2].value.ptr_binary = &huge;
    EXPECT_GT(auditRecordSize({PV_CHAR_PTR, PV_UINT32, PV_BINARY_PTR}, e), uint64_t{0xffffffffu});
}

}  // namespace
