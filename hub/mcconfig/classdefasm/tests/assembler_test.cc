// The assembler in process: the class id map reader, and truncated and
// corrupted fragments, which must end in a warning or a status with its
// message, never in a crash or a database that the reader refuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <pv/cdb_reader.h>

#include "assembler.h"
#include "cdef_builder.h"
#include "class_id.h"
#include "fuzz_fragment.h"

namespace pv::cdb {
namespace {

using testing::Buffer;

std::unique_ptr<ClassId> read_map(const std::string &text) {
    std::FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    auto map = ClassId::Read(f);
    std::fclose(f);
    return map;
}

TEST(ClassIdTest, ReadsNamesAndIdsInFileOrder) {
    auto map =
        read_map("#ZEL.X 9\nZEL.A\t 12abc extra\n  ZEL.B +5\nZEL.C -1\nZEL.D 70000\nZEL.E 3");
    ASSERT_NE(map, nullptr);
    std::vector<std::pair<std::string, int>> got;
    for (const ClassId *e = map.get(); e; e = e->next()) got.emplace_back(e->name(), e->id());
    // "%d" reads the leading number; ids keep 16 bits; the last line has no
    // newline and is not read.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{
                       {"ZEL.A", 12}, {"ZEL.B", 5}, {"ZEL.C", 65535}, {"ZEL.D", 4464}}));
    EXPECT_EQ(map->find("ZEL.C")->id_text(), "-1");
    EXPECT_EQ(map->find("ZEL.E"), nullptr);
    EXPECT_EQ(read_map("# only a comment\n"), nullptr);
}

TEST(ClassIdTest, ThrowsOnLinesItCannotUse) {
    struct Case {
        std::string text;
        unsigned line;
    } cases[] = {{"ZEL.A 1\nZEL.B\n", 2},
                 {"\n", 1},
                 {" \t \n", 1},
                 {"ZEL.A x1\n", 1},
                 {"ZEL.A 1 " + std::string(1016, 'y') + "\n", 1},
                 {"# " + std::string(1022, 'c') + "\n", 1}};
    for (const Case &c : cases) {
        try {
            read_map(c.text);
            ADD_FAILURE() << c.text.substr(0, 20);
        } catch (const ClassId::SyntaxError &e) {
            EXPECT_EQ(e.line, c.line) << c.text.substr(0, 20);
        }
    }
    // 1023 characters are still a line.
    EXPECT_NE(read_map("ZEL.A 1 " + std::string(1015, 'y') + "\n"), nullptr);
}

TEST(ClassIdTest, ALongMapIsFreedWithoutDeepRecursion) {
    std::string text;
    for (int i = 0; i < 200000; ++i) {
        text += 'C';
        text += std::to_string(i);
        text += " 1\n";
    }
    auto map = read_map(text);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->find("C199999")->id(), 1);
}

struct Result {
    int status;
    std::string messages;
};

// One fragment through the assembler with its class mapped to id 1.
Result assemble(Buffer file, std::vector<uint8_t> *out) {
    ClassId map("ZEL.A", "1");
    Result r{0, ""};
    Assembler as(&map, [&](const std::string &m) { r.messages += m + "\n"; });
    r.status = as.add("a.cdef", file);
    if (r.status == kDone) r.status = as.finish({1, 2}, out);
    return r;
}

TEST(CorruptionTest, TruncatedFragmentsEndInAStatusOrAWarning) {
    const Buffer full = testing::class_fragment("ZEL.A", "RM");
    const std::set<int> statuses = {kVarClassFirst, kMultipleClass,  kMultipleRsrcMgr,
                                    kMissingCmmap,  kDuplicateCmmap, kNoClass};
    auto refused = [&](const Result &r) {
        return statuses.count(r.status) && r.messages.find("Exiting....") != std::string::npos;
    };
    for (size_t n = 0; n < full.size(); ++n) {
        // As cut, the length word claims more than the file: it is skipped,
        // unless only bytes beyond the checksum's whole words are gone; then
        // the last section is cut (the map's catalog name loses its NUL).
        Buffer cut(full.begin(), full.begin() + n);
        std::vector<uint8_t> out;
        Result r = assemble(cut, &out);
        if (n >= checksum_end(Kind::fragment, uint32_t(full.size() - 4))) {
            EXPECT_TRUE(refused(r)) << n << ": " << r.messages;
        } else {
            EXPECT_EQ(r.status, kNoClass) << n;
            EXPECT_EQ(r.messages.rfind("Skipping invalid input file (a.cdef):  ", 0), 0u) << n;
        }
        if (n < sizeof(hub_cdb_header)) continue;
        // With the length word and checksum made to fit, the sections are cut.
        store<uint32_t>(cut.data(), uint32_t(n - 4));
        testing::fix_fragment_checksum(cut);
        r = assemble(cut, &out);
        EXPECT_TRUE(refused(r)) << n << ": " << r.status;
        EXPECT_TRUE(fuzz_fragment(cut.data(), cut.size())) << n;
    }
}

TEST(CorruptionTest, CorruptedBytesNeverYieldADatabaseTheReaderRefuses) {
    const Buffer full = testing::class_fragment("ZEL.A", "RM");
    int assembled = 0;
    for (size_t at = 0; at < full.size(); ++at) {
        for (int kind = 0; kind < 4; ++kind) {
            Buffer b = full;
            b[at] = kind == 0 ? 0x00 : kind == 1 ? 0xFF : kind == 2 ? b[at] ^ 0x01 : b[at] ^ 0x80;
            EXPECT_TRUE(fuzz_fragment(b.data(), b.size())) << at << "/" << kind;
            std::vector<uint8_t> out;
            testing::fix_fragment_checksum(b);
            if (assemble(b, &out).status == kDone) ++assembled;
        }
    }
    // Most bytes are texts, values and reserved fields: those still assemble.
    EXPECT_GT(assembled, int(full.size()));
}

TEST(CorruptionTest, ACorruptedFragmentIsRefusedWithItsMessage) {
    Buffer f = testing::class_fragment("ZEL.A", "RM");
    Database db;
    ASSERT_EQ(Database::open(f, Kind::fragment, &db), Fault::none);
    const uint32_t vc = db.entry(2).offset;
    store<uint32_t>(f.data() + vc + offsetof(hub_cdb_var_class, member_count), 1000);
    testing::fix_fragment_checksum(f);
    std::vector<uint8_t> out;
    Result r = assemble(f, &out);
    EXPECT_EQ(r.status, kVarClassFirst);
    EXPECT_EQ(r.messages,
              "Invalid input CDB (VAR_CLASS dsect 2 of file(a.cdef): the members are beyond the "
              "section).  Exiting....\n");
    EXPECT_TRUE(out.empty());
}

// The assembler writes the class id into the class's head; a fragment whose
// structured data area reaches into the head is checked as it is written,
// with that id, so a definition that the new id puts out of its area is
// refused rather than written into a database the reader refuses.
TEST(CorruptionTest, AClassIsCheckedWithTheIdItIsWrittenWith) {
    Buffer f = testing::class_fragment("ZEL.A", "RM");
    Database db;
    ASSERT_EQ(Database::open(f, Kind::fragment, &db), Fault::none);
    uint8_t *cls = f.data() + db.entry(0).offset;
    hub_cdb_class h = load<hub_cdb_class>(cls);
    // The area moves to the head, so nothing refers into it but the reset
    // arguments, put at the head's class id.
    auto none = [](uint8_t *ref) { store<uint32_t>(ref, HUB_CDB_NONE); };
    for (hub_cdb_ref *r : {&h.define_sd, &h.undefine_sd, &h.online_sd, &h.offline_sd})
        none(reinterpret_cast<uint8_t *>(r));
    auto each = [&](hub_cdb_ref list, uint32_t n, size_t size, std::initializer_list<size_t> at) {
        for (uint32_t i = 0; i < n; ++i)
            for (size_t field : at) none(cls + list.offset + i * size + field);
    };
    each(h.class_pattrs, h.class_pattr_count, sizeof(hub_cdb_pattr), {offsetof(hub_cdb_pattr, sd)});
    each(h.rsrc_pattrs, h.rsrc_pattr_count, sizeof(hub_cdb_pattr), {offsetof(hub_cdb_pattr, sd)});
    each(h.class_dattrs, h.class_dattr_count, sizeof(hub_cdb_dattr), {offsetof(hub_cdb_dattr, sd)});
    each(h.rsrc_dattrs, h.rsrc_dattr_count, sizeof(hub_cdb_dattr), {offsetof(hub_cdb_dattr, sd)});
    for (auto [list, n] : {std::pair{h.class_actions, h.class_action_count},
                           std::pair{h.rsrc_actions, h.rsrc_action_count}})
        each(list, n, sizeof(hub_cdb_action),
             {offsetof(hub_cdb_action, input_sd), offsetof(hub_cdb_action, response_sd)});
    each(h.errors, h.error_count, sizeof(hub_cdb_error), {offsetof(hub_cdb_error, input_sd)});
    h.sd_area.offset = 0;
    h.sd_size = offsetof(hub_cdb_class, description_msg) + 2;
    // The reset arguments' element count is the class id and the message
    // number beside it: none in the fragment (id 0), one once the id is 1,
    // which the area (ending with that count) cannot hold.
    h.reset_sd.offset = offsetof(hub_cdb_class, class_id) - offsetof(hub_cdb_sd, element_count);
    h.class_id = 0;
    h.description_msg = 0;
    store(cls, h);
    testing::fix_fragment_checksum(f);
    std::string why;
    Bytes body;
    ASSERT_TRUE(db.body(0, &body));
    ASSERT_TRUE(check_class(Bytes(cls, body.size()), &why)) << "the fragment is sound: " << why;
    std::vector<uint8_t> out;
    Result r = assemble(f, &out);
    EXPECT_EQ(r.status, kMultipleClass) << r.messages;
    EXPECT_EQ(r.messages,
              "Invalid input CDB (CLASS dsect 0 of file(a.cdef): reset arguments structured data "
              "definition is not in its area).  Exiting....\n");
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(fuzz_fragment(f.data(), f.size()));
}

// The daemon refuses a resource attribute whose varieties go beyond 64, so
// the assembler does not write one; class attributes are not limited.
TEST(CorruptionTest, ResourceAttributeVarietiesStopAt64) {
    struct Case {
        uint32_t last;
        bool resource_attrs_keep_the_list;
        int status;
    } cases[] = {{64, true, kDone}, {65, true, kMultipleClass}, {65, false, kDone}};
    for (const Case &c : cases) {
        Buffer f = testing::class_fragment("ZEL.A", "RM");
        Database db;
        ASSERT_EQ(Database::open(f, Kind::fragment, &db), Fault::none);
        const uint32_t cls = db.entry(0).offset;
        hub_cdb_class h = load<hub_cdb_class>(f.data() + cls);
        // The test class's variety lists: "1..2" of "Name", shared by the
        // other resource attributes but "Tags" and by the class dynamic
        // attribute, and the empty list of "Level".
        const uint32_t one_two =
            load<hub_cdb_pattr>(f.data() + cls + h.rsrc_pattrs.offset).varieties.offset;
        const uint32_t empty =
            load<hub_cdb_pattr>(f.data() + cls + h.class_pattrs.offset).varieties.offset;
        store<uint32_t>(f.data() + cls + h.variety_area.offset + one_two + 12, c.last);
        if (!c.resource_attrs_keep_the_list) {
            for (uint32_t i = 0; i < h.rsrc_pattr_count; ++i)
                store<uint32_t>(f.data() + cls + h.rsrc_pattrs.offset + 72 * i +
                                    offsetof(hub_cdb_pattr, varieties),
                                empty);
            store<uint32_t>(
                f.data() + cls + h.rsrc_dattrs.offset + offsetof(hub_cdb_dattr, varieties), empty);
        }
        testing::fix_fragment_checksum(f);
        std::vector<uint8_t> out;
        Result r = assemble(f, &out);
        EXPECT_EQ(r.status, c.status) << c.last << ": " << r.messages;
        if (c.status != kDone) {
            EXPECT_EQ(r.messages,
                      "Invalid input CDB (CLASS dsect 0 of file(a.cdef): a resource attribute has "
                      "variety 65, above 64).  Exiting....\n");
        }
    }
}

}  // namespace
}  // namespace pv::cdb
