// The built fragments of the manager's classes read back against the
// classes' own tables: the description and the code must agree on every id,
// name, type, variable type and variety, or hubd and the daemon would
// disagree about the class.
#include <gtest/gtest.h>
#include <pv/cdb_format.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host_class.h"
#include "netdevice_class.h"
#include "program_class.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Copies the record out with memcpy because an offset in the file need not be aligned for T, so a
// cast pointer could not be read portably.
template <class T>
T at(const Bytes &b, size_t off) {
    T t;
    EXPECT_LE(off + sizeof t, b.size());
    std::memcpy(&t, b.data() + off, sizeof t);
    return t;
}

// Stops at the terminating zero or at the end of the file, whichever comes first. An offset beyond
// the file yields a marker that equals no expected name, so the comparison fails with a readable
// text.
std::string textAt(const Bytes &b, size_t off) {
    if (off >= b.size()) return "<out of range>";
    return std::string(reinterpret_cast<const char *>(b.data() + off),
                       strnlen(reinterpret_cast<const char *>(b.data() + off), b.size() - off));
}

// The sections of one type, as (offset, length).
std::vector<std::pair<size_t, size_t>> sections(const Bytes &b, uint32_t type) {
    // Walks the directory that follows the file header and keeps its order. A type that does not
    // occur gives an empty list, so callers check the count before using the first entry.
    std::vector<std::pair<size_t, size_t>> out;
    auto h = at<hub_cdb_header>(b, 0);
    for (uint32_t i = 0; i < h.cdb_hdr_entries; ++i) {
        auto e = at<hub_cdb_dir_entry>(b, sizeof(hub_cdb_header) + i * sizeof(hub_cdb_dir_entry));
        if (e.type == type) out.emplace_back(e.offset, e.length);
    }
    return out;
}

// A variety list as the 8-byte bit set the class's tables use.
std::vector<unsigned char> varietyBits(const Bytes &b, size_t list) {
    // Variety v is bit v % 8 of byte v / 8: the range 1 to 2 gives 0x06 in byte 0, and variety 10
    // gives 0x04 in byte 1.
    std::vector<unsigned char> bits(8, 0);
    auto head = at<hub_cdb_variety_list>(b, list);
    for (uint32_t r = 0; r < head.range_count; ++r) {
        auto range =
            at<hub_cdb_variety_range>(b, list + sizeof head + r * sizeof(hub_cdb_variety_range));
        // Both ends of a range belong to it. The limit of 64 keeps the index within the eight
        // bytes and also ends the loop for a range whose last value is the largest uint32_t.
        for (uint32_t v = range.first; v <= range.last && v < 64; ++v)
            bits[v / 8] |= static_cast<unsigned char>(1u << (v % 8));
    }
    return bits;
}

struct FragmentCase {
    const char *className;
    const RMAttrClassV1 *attrs;
    // The database needs the names of a class's dynamic resource attributes
    // apart: from this id on the description adds "Total" (the devices'
    // quantities repeat the counters' names).
    pv_uint32_t totalFrom;
};
// No attribute id reaches ~0u, so those classes keep their names unchanged. For the devices, id 9
// keeps its table name and id 10 is the first to carry "Total".
const FragmentCase kFragments[] = {
    {"ZEL.Host", &hostAttrs, ~0u},
    {"ZEL.Program", &programAttrs, ~0u},
    {"ZEL.EthernetDevice", &ethernetAttrs, 10},
    {"ZEL.TokenRingDevice", &tokenRingAttrs, 10},
    {"ZEL.FDDIDevice", &fddiAttrs, 10},
    {"ZEL.ATMDevice", &atmAttrs, 10},
};

class HostFragment : public ::testing::TestWithParam<FragmentCase> {
  protected:
    // Reads the whole fragment and fixes the two origins the tests add offsets to: base is the
    // start of the only class section, and data is the start of its data area, whose offset counts
    // from base. Names are found from data, attribute records from base.
    void SetUp() override {
        std::string path = std::string(HOSTRM_BINARY_DIR) + "/" + GetParam().className + ".cdef";
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(in) << path;
        file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        auto classes = sections(file, DSECT_CLASS);
        ASSERT_EQ(classes.size(), 1u);
        base = classes[0].first;
        head = at<hub_cdb_class>(file, base);
        data = base + head.data_area.offset;
    }
    Bytes file;
    size_t base = 0, data = 0;
    hub_cdb_class head{};
};

TEST_P(HostFragment, AgreesWithTheClassTables) {
    const RMAttrClassV1 &a = *GetParam().attrs;
    EXPECT_EQ(textAt(file, data + head.name.offset), GetParam().className);
    // The loops below run over the tables' counts, so a differing count has to end the test before
    // records are read that the fragment does not hold.
    ASSERT_EQ(head.class_pattr_count, a.numPersClassAttrs);
    ASSERT_EQ(head.class_dattr_count, a.numDynClassAttrs);
    ASSERT_EQ(head.rsrc_pattr_count, a.numPersResAttrs);
    ASSERT_EQ(head.rsrc_dattr_count, a.numDynResAttrs);
    // The locator is an index into the persistent resource attributes, so its range is checked
    // before it is used.
    ASSERT_LT(head.locator, a.numPersResAttrs);
    EXPECT_STREQ(a.persResAttrs[head.locator].pName, "NodeList");
    // Variety lists have an origin of their own, and each attribute's varieties offset counts from
    // here.
    const size_t varieties = base + head.variety_area.offset;

    for (pv_uint32_t i = 0; i < a.numPersClassAttrs; ++i) {
        auto p =
            at<hub_cdb_pattr>(file, base + head.class_pattrs.offset + i * sizeof(hub_cdb_pattr));
        // The record at position i must carry id i: ids run from 0 without gaps and in table
        // order.
        EXPECT_EQ(p.attribute_id, i);
        EXPECT_EQ(textAt(file, data + p.name.offset), a.persClassAttrs[i].pName);
        EXPECT_EQ(p.data_type, static_cast<uint32_t>(a.persClassAttrs[i].dataType));
    }
    for (pv_uint32_t i = 0; i < a.numDynClassAttrs; ++i) {
        auto d =
            at<hub_cdb_dattr>(file, base + head.class_dattrs.offset + i * sizeof(hub_cdb_dattr));
        EXPECT_EQ(d.attribute_id, i);
        EXPECT_EQ(textAt(file, data + d.name.offset), a.dynClassAttrs[i].pName);
        EXPECT_EQ(d.data_type, static_cast<uint32_t>(a.dynClassAttrs[i].dataType));
        EXPECT_EQ(d.variable_type, a.dynClassAttrs[i].variableType);
    }
    for (pv_uint32_t i = 0; i < a.numPersResAttrs; ++i) {
        const RMPersAttrDefs &def = a.persResAttrs[i];
        SCOPED_TRACE(def.pName);
        auto p =
            at<hub_cdb_pattr>(file, base + head.rsrc_pattrs.offset + i * sizeof(hub_cdb_pattr));
        EXPECT_EQ(p.attribute_id, i);
        EXPECT_EQ(textAt(file, data + p.name.offset), def.pName);
        EXPECT_EQ(p.data_type, static_cast<uint32_t>(def.dataType));
        // The fragment stores ranges and the table a bit set, so the ranges are expanded before
        // the eight bytes are compared.
        EXPECT_EQ(varietyBits(file, varieties + p.varieties.offset),
                  std::vector<unsigned char>(def.varieties, def.varieties + 8));
    }
    for (pv_uint32_t i = 0; i < a.numDynResAttrs; ++i) {
        const RMDynAttrDefs &def = a.dynResAttrs[i];
        SCOPED_TRACE(def.pName);
        auto d =
            at<hub_cdb_dattr>(file, base + head.rsrc_dattrs.offset + i * sizeof(hub_cdb_dattr));
        EXPECT_EQ(d.attribute_id, i);
        EXPECT_EQ(textAt(file, data + d.name.offset),
                  std::string(def.pName) + (i >= GetParam().totalFrom ? "Total" : ""));
        EXPECT_EQ(d.data_type, static_cast<uint32_t>(def.dataType));
        EXPECT_EQ(d.variable_type, def.variableType);
        // Only zero against nonzero is compared, so the two sides may use different bits.
        EXPECT_EQ(d.properties != 0, def.properties != 0) << "public or not";
        EXPECT_EQ(varietyBits(file, varieties + d.varieties.offset),
                  std::vector<unsigned char>(def.varieties, def.varieties + 8));
    }
}

TEST_P(HostFragment, MapsToTheManagersCatalogAndKeysAndPollsEveryCounterAndQuantity) {
    const RMAttrClassV1 &a = *GetParam().attrs;
    auto maps = sections(file, DSECT_CMMAP);
    ASSERT_EQ(maps.size(), 1u);
    auto map = at<hub_cdb_cmmap>(file, maps[0].first);
    // Two offsets add up here: the map's data starts at data_offset within the section, and the
    // catalog name lies at catalog_offset within that data.
    EXPECT_EQ(textAt(file, maps[0].first + map.data_offset + map.catalog_offset), "ZEL.HostRM.cat");
    EXPECT_EQ(map.message_set, 1u);
    EXPECT_EQ(map.first_class_key, 1u);
    EXPECT_EQ(map.last_class_key, 199u);

    auto managers = sections(file, DSECT_RSRC_MGR);
    ASSERT_EQ(managers.size(), 1u);
    auto rm = at<hub_cdb_rsrc_mgr>(file, managers[0].first);
    // Unlike the map, this section has its data at a fixed distance from its start, and
    // name_offset counts from there.
    EXPECT_EQ(textAt(file, managers[0].first + HUB_CDB_RSRC_MGR_DATA + rm.name_offset),
              "ZEL.HostRM");

    auto vars = sections(file, DSECT_VAR_CLASS);
    // One counter or quantity is enough to require a variable class. With none, the section must
    // be absent and the test is done.
    bool polled = false;
    for (pv_uint32_t i = 0; i < a.numDynResAttrs; ++i)
        polled = polled || a.dynResAttrs[i].variableType == HUB_COUNTER ||
                 a.dynResAttrs[i].variableType == HUB_QUANTITY;
    ASSERT_EQ(vars.size(), polled ? 1u : 0u) << "one variable class for what is polled";
    if (!polled) return;
    auto vc = at<hub_cdb_var_class>(file, vars[0].first);
    EXPECT_GT(vc.observation_interval, 0u);
    EXPECT_LE(vc.observation_interval, 10u) << "a few seconds";
    // Indexed by attribute id, so the order of the members in the file does not matter.
    std::vector<bool> member(a.numDynResAttrs, false);
    // The member words follow the section's data, whose length is data_size, and take four bytes
    // each.
    size_t words = vars[0].first + HUB_CDB_VAR_CLASS_DATA + vc.data_size;
    for (uint32_t k = 0; k < vc.member_count; ++k) {
        uint32_t m = at<uint32_t>(file, words + 4 * k);
        // A member word holds a class attribute flag as well as an index. Both are checked before
        // the index is used on the vector.
        ASSERT_FALSE(HUB_CDB_MEMBER_IS_CLASS_ATTR(m));
        ASSERT_LT(HUB_CDB_MEMBER_INDEX(m), a.numDynResAttrs);
        member[HUB_CDB_MEMBER_INDEX(m)] = true;
    }
    for (pv_uint32_t i = 0; i < a.numDynResAttrs; ++i) {
        hub_variable_type_t t = a.dynResAttrs[i].variableType;
        // Works in both directions: a counter or quantity left out fails, and so does a member of
        // any other variable type.
        EXPECT_EQ(member[i], t == HUB_COUNTER || t == HUB_QUANTITY) << a.dynResAttrs[i].pName;
    }
}

INSTANTIATE_TEST_SUITE_P(Classes, HostFragment, ::testing::ValuesIn(kFragments),
                         [](const ::testing::TestParamInfo<FragmentCase> &info) {
                             // Test names may not contain a dot, so the four characters of the
                             // prefix are skipped: "ZEL.Host" becomes "Host".
                             std::string n = info.param.className + 4;  // after "ZEL."
                             return n;
                         });

}  // namespace
