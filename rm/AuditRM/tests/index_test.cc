// Subsystem index, language table, field registry, template index and the
// attribute conversions.
#include "audit_index.h"
#include "audit_template.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A size of 0 megabytes and one that no longer fits both give 0x7fffffff. 2047 megabytes are
// 2146435072 bytes and still fit below it; 2048 megabytes are 0x80000000, one more than the limit.
TEST(AuditIndex, AttributeConversions) {
    struct {
        uint32_t megabytes;
        uint32_t bytes;
    } sizes[] = {{0, 0x7fffffff},
                 {1, 1048576},
                 {2047, 2047u * 1048576},
                 {2048, 0x7fffffff},
                 {4096, 0x7fffffff}};
    for (const auto &c : sizes) EXPECT_EQ(auditMaxSize(c.megabytes), c.bytes) << c.megabytes;
    EXPECT_EQ(auditRetention(0), 0);
    EXPECT_EQ(auditRetention(24), 86400000000LL);
    // The largest whole number of hours that fits in 64 signed bits of microseconds: the product
    // is 9223372036800000000, less than one hour below INT64_MAX. One hour more would overflow, so
    // the result stays at INT64_MAX.
    EXPECT_EQ(auditRetention(2562047788u), 2562047788LL * 3600000000LL);
    EXPECT_EQ(auditRetention(2562047789u), INT64_MAX);  // never negative
    EXPECT_EQ(auditRetention(0xffffffff), INT64_MAX);
    const int64_t now = 1700000000000000LL;
    // A retention of 0 gives the threshold 0, not now minus 0. A threshold equal to now would
    // count every record written so far as old enough.
    EXPECT_EQ(auditThresholdTime(0, now), 0);
    EXPECT_EQ(auditThresholdTime(auditRetention(1), now), now - 3600000000LL);
}

// The rows hold a subsystem name to ASCII letters, digits and underscores with a letter first. A
// catalog name may also hold spaces, hyphens, dots and bytes above 0x7f, but it must stay a single
// file name: a slash, "." and ".." are refused, as are null and the empty string under both rules.
TEST(AuditIndex, NameRules) {
    struct {
        const char *name;
        bool subsystem;
        bool catalog;
    } cases[] = {
        {"ERRM", true, true},
        {"a_1", true, true},
        {"_a", false, true},
        {"1a", false, true},
        {"", false, false},
        {nullptr, false, false},
        {"a b", false, true},
        {"a-b", false, true},
        {"\xc3\xa9t\xc3\xa9", false, true},
        {"ZEL.ERrm.cat", false, true},
        {"../etc/x.cat", false, false},
        {"/tmp/x.cat", false, false},
        {"..", false, false},
        {".", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EQ(auditNameOk(c.name), c.subsystem);
        EXPECT_EQ(auditCatalogNameOk(c.name), c.catalog);
    }
}

TEST(AuditIndex, SubsystemIdsAreReusedLowestFirst) {
    AuditSubsystemIndex index;
    // A made-up address: the test compares the pointer and never reads through it.
    auto *a = reinterpret_cast<AuditLogRcp *>(0x10);
    EXPECT_EQ(index.allocSSIndexEntry(), 0u);
    index.setSSIndexEntry(0, a);
    // Slot 0 is taken, so the next id is 1. That id is never set below, yet it is not handed out
    // again: the allocation itself reserves the slot.
    EXPECT_EQ(index.allocSSIndexEntry(), 1u);
    index.freeSSIndexEntry(0);
    EXPECT_EQ(index.getSSIndexEntry(0), nullptr);
    EXPECT_EQ(index.allocSSIndexEntry(), 0u);
    // Slot 0 was just reissued and slot 1 is still reserved, so the remaining ids of the first 16
    // follow without a gap.
    for (uint32_t i = 2; i < 16; ++i) EXPECT_EQ(index.allocSSIndexEntry(), i);
    EXPECT_EQ(index.allocSSIndexEntry(), 16u);  // the full index doubled
    EXPECT_EQ(index.size(), 32u);
    // Setting an entry past the end makes room for it. The index goes from 32 to 48 entries here,
    // not to the 64 that doubling would give.
    index.setSSIndexEntry(40, a);
    EXPECT_EQ(index.size(), 48u);
    EXPECT_EQ(index.getSSIndexEntry(40), a);
    // A read past the end gives null, so a caller can't tell an unknown id from an empty slot.
    EXPECT_EQ(index.getSSIndexEntry(1000), nullptr);
}

TEST(AuditIndex, SubsystemTimes) {
    AuditSubsystemIndex index;
    // A null pointer still creates the entry, which then holds the times of an empty subsystem.
    index.setSSIndexEntry(3, nullptr);
    const AuditSSIndexEntry *e = index.entry(3);
    // INT64_MAX is the start value for a minimum: whatever time comes first is not later than it.
    EXPECT_EQ(e->oldest, INT64_MAX);
    EXPECT_EQ(e->newest, 0);
    // The times arrive out of order. 50 sets both ends, -7 lowers the oldest, and 20 lies between
    // them and changes neither.
    for (int64_t t : {50, -7, 20}) index.updateSSTimes(3, t);
    e = index.entry(3);
    EXPECT_EQ(e->oldest, -7);
    EXPECT_EQ(e->newest, 50);
    index.resetSSTimes(3);
    EXPECT_EQ(index.entry(3)->oldest, INT64_MAX);
    EXPECT_EQ(index.entry(3)->newest, 0);
}

TEST(AuditIndex, LanguageIndexes) {
    AuditLangTable langs;
    const char *names[] = {"C",           "de_DE.UTF-8", "fr_FR.UTF-8", "ja_JP.UTF-8",
                           "es_ES.UTF-8", "it_IT.UTF-8", "pt_BR.UTF-8", "ko_KR.UTF-8"};
    // New names take the highest free slot.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(langs.getLangIndex(names[i]), 7u - i) << names[i];
    // A known name gives its old index and takes no second slot.
    EXPECT_EQ(langs.getLangIndex("de_DE.UTF-8"), 6u);
    // Growth leaves the old indexes as they were, since callers may hold them. The ninth name gets
    // 8, the first slot of the new half, not the highest free one.
    EXPECT_EQ(langs.getLangIndex("zh_CN.UTF-8"), 8u);  // after the table doubled
    EXPECT_STREQ(langs.getLang(8), "zh_CN.UTF-8");
    EXPECT_STREQ(langs.getLang(7), "C");
    EXPECT_EQ(langs.getLang(9), nullptr);
    EXPECT_EQ(langs.getLang(100), nullptr);
}

TEST(AuditIndex, FieldRegistrySharesAndFreesSlots) {
    AuditFieldRegistry reg;
    // A new registry already holds the five common fields in slots 0 to 4, so the first added
    // field gets slot 5.
    EXPECT_EQ(reg.getNumFields(), 5u);
    const char *common[] = {"Time", "Subsystem", "SequenceNumber", "Category", "TemplateId"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(reg.findField(common[i]), i);
    EXPECT_EQ(reg.getFieldType(0), PV_INT64);
    EXPECT_EQ(reg.getFieldType(1), PV_CHAR_PTR);

    EXPECT_EQ(reg.addField("Host", PV_CHAR_PTR, 3, 4, 0), 5u);
    // The same name with the same definition shares the slot and raises its use count; each use
    // needs a removeField of its own.
    EXPECT_EQ(reg.addField("Host", PV_CHAR_PTR, 3, 4, 0), 5u);
    EXPECT_EQ(reg.field(5)->uses, 2u);
    EXPECT_EQ(reg.addField("Code", PV_UINT32, 0, 0, 1), 6u);
    EXPECT_EQ(reg.getFieldProp(6), 1u);

    // Each row differs from the registered "Host" in one property. The refused call must leave the
    // use count and the definition untouched, or a later removeField would free the slot too late.
    struct {
        const char *what;
        pv_data_type_t type;
        uint32_t descId, nameId, props;
    } clashes[] = {{"type", PV_UINT32, 3, 4, 0},
                   {"description id", PV_CHAR_PTR, 9, 4, 0},
                   {"display name id", PV_CHAR_PTR, 3, 9, 0},
                   {"properties", PV_CHAR_PTR, 3, 4, 1}};
    for (const auto &c : clashes) {
        EXPECT_THROW(reg.addField("Host", c.type, c.descId, c.nameId, c.props), InvFieldDef)
            << c.what;
        EXPECT_EQ(reg.field(5)->uses, 2u) << c.what;
        EXPECT_EQ(reg.getFieldType(5), PV_CHAR_PTR) << c.what;
    }

    // The first removal takes the count from 2 to 1 and the field stays; the second one frees the
    // slot.
    reg.removeField(5);
    EXPECT_EQ(reg.findField("Host"), 5);
    reg.removeField(5);
    EXPECT_EQ(reg.findField("Host"), -1);
    EXPECT_EQ(reg.getNumFields(), 7u);                          // slot 6 still counts
    EXPECT_EQ(reg.addField("Disk", PV_CHAR_PTR, 0, 0, 0), 5u);  // the lowest free slot
    // Slot 5 is occupied by "Disk", so the count drops to 6, one past the highest occupied slot.
    reg.removeField(6);
    EXPECT_EQ(reg.getNumFields(), 6u);
    reg.removeField(5);
    EXPECT_EQ(reg.getNumFields(), 5u);  // down to the highest occupied slot
    EXPECT_EQ(reg.getFieldType(5), PV_UNKNOWN);
    reg.removeField(0);
    EXPECT_EQ(reg.findField("Time"), 0);  // the common fields stay
}

TEST(AuditIndex, FieldRegistryGrows) {
    AuditFieldRegistry reg;
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(reg.addField(("F" + std::to_string(i)).c_str(), PV_INT32, 0, 0, 0), 5u + i);
    // 20 fields behind the 5 common ones fill slots 5 to 24.
    EXPECT_EQ(reg.getNumFields(), 25u);
    EXPECT_EQ(reg.getMaxFields(), 32u);
    reg.setField(40, "Far", PV_UINT64, 0, 0, 0);
    EXPECT_EQ(reg.getMaxFields(), 64u);
    EXPECT_EQ(reg.getNumFields(), 41u);
    // Doubling 64 to 128 would not reach slot 200, so the size follows from the slot: 205.
    reg.setField(200, "Farther", PV_UINT64, 0, 0, 0);
    EXPECT_EQ(reg.getMaxFields(), 205u);
    reg.setField(40, "Other", PV_INT32, 0, 0, 0);  // taken: unchanged
    EXPECT_EQ(reg.findField("Far"), 40);
    EXPECT_EQ(reg.findField("Other"), -1);
}

TEST(AuditIndex, FieldRegistryStopsAt65535Fields) {
    AuditFieldRegistry reg;
    // Each name carries its slot number, so the checks below know where a field must be: "F700" is
    // in slot 700.
    for (uint32_t slot = 5; slot < AuditFieldRegistry::kMaxFields; ++slot)
        reg.setField(slot, ("F" + std::to_string(slot)).c_str(), PV_INT32, 0, 0, 0);
    ASSERT_EQ(reg.getNumFields(), 65535u);
    // With every slot occupied, a new name must be refused without changing the count.
    EXPECT_THROW(reg.addField("One more", PV_INT32, 0, 0, 0), InvFieldDefCnt);
    EXPECT_EQ(reg.getNumFields(), 65535u);
    EXPECT_EQ(reg.addField("F700", PV_INT32, 0, 0, 0), 700u);  // sharing still works
    reg.removeField(900);
    EXPECT_EQ(reg.addField("One more", PV_INT32, 0, 0, 0), 900u);  // into the freed slot
}

TEST(AuditIndex, TemplateIndex) {
    AuditTemplateIndex index;
    auto *t = reinterpret_cast<AuditLogTemplateRcp *>(0x20);
    EXPECT_EQ(index.getTPIndexEntry(100), nullptr);
    index.setTPIndexEntry(40, t);
    EXPECT_EQ(index.capacity(), 56u);
    EXPECT_EQ(index.getTPIndexEntry(40), t);
    // The count is of entries in use, not of the highest id: ids 3 and 40 give 2.
    index.setTPIndexEntry(3, t);
    EXPECT_EQ(index.getNumTemplates(), 2u);
    // Storing null removes the template and lowers the count.
    index.setTPIndexEntry(40, nullptr);
    EXPECT_EQ(index.getNumTemplates(), 1u);
    EXPECT_EQ(index.getTPIndexEntry(40), nullptr);
}

}  // namespace
