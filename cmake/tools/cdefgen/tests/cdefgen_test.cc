// The fragment writer end to end: a description through cdefgen, the
// fragment through classdefasm, the database read back; and the faults of
// descriptions, each with its line.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <pv/cdb_reader.h>
#include <pv/testing/run.h>

#include "cdef_builder.h"
#include "data_types.h"
#include "description.h"

namespace pv::cdefgen {
namespace {

namespace fs = std::filesystem;
using cdb::Bytes;
using cdb::load;
namespace fx = cdb::testing;

// Gives a test its own directory under /tmp and removes it with everything in it when the object
// goes out of scope. The programs under test write their outputs here too, so results must be read
// while the object is alive.
class TempDir {
  public:
    TempDir() {
        // mkdtemp overwrites the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal. The finished name is then copied into path_, which
        // outlives the array.
        char tmpl[] = "/tmp/cdefgen_test.XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        path_ = tmpl;
    }
    ~TempDir() { fs::remove_all(path_); }
    // Returns a plain string, which can go straight into an argument list. As / binds tighter than
    // +, an expression such as dir / "bad.desc" + ":5:" appends to the finished path.
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// The value a slot of `type` holds, written back in the description's
// syntax, so that the expectations read like the descriptions.
std::string render(Bytes data, uint32_t type, hub_cdb_value slot) {
    // Every read of the data area goes through this bounds check, so a bad offset or count ends
    // the test with an exception and not a stray read. The length is 64 bits wide and the callers
    // widen their counts first: 0x10000000 entries of 16 bytes would wrap to 0 in 32 bits and pass
    // as an empty read.
    auto at = [&](uint32_t off, uint64_t n) {
        const uint8_t *p = cdb::locate(data, off, n);
        if (!p) throw std::runtime_error("value outside the data area");
        return p;
    };
    // The slot has two readings. The first word is the value itself for 32-bit types and an offset
    // into the data area for pointer and array types; all eight bytes together are the value for
    // 64-bit types.
    const uint32_t low = slot.word[0];
    uint64_t both;
    std::memcpy(&both, &slot, 8);
    switch (type) {
        case PV_INT32:
            return std::to_string(static_cast<int32_t>(low));
        // The bare type codes 3 to 5 differ in width and sign: 3 is the low word unsigned, 4 is
        // all eight bytes signed, 5 is all eight unsigned. An array of PV_UINT32 holding
        // 0xFFFFFFFF must therefore come back as 4294967295 and not as -1.
        case 3:
            return std::to_string(low);
        case 4:
            return std::to_string(static_cast<int64_t>(both));
        case 5:
            return std::to_string(both);
        case PV_FLOAT32: {
            float f;
            std::memcpy(&f, &low, 4);
            // std::to_string prints six decimals, so 100.5 becomes "100.500000". Expectations for
            // floating types are built with std::to_string as well, not typed as literals.
            return std::to_string(f);
        }
        case PV_FLOAT64: {
            double d;
            std::memcpy(&d, &both, 8);
            return std::to_string(d);
        }
        case PV_CHAR_PTR: {
            const char *t = cdb::text_at(data, low);
            if (!t) throw std::runtime_error("text outside the data area");
            // Quotes inside the text are not escaped again. A default written as "with \"quote\""
            // is rendered with bare inner quotes, the one place where the output departs from what
            // a description would accept.
            return std::string("\"") + t + "\"";
        }
        // The offset leads to a 4-byte length followed directly by that many bytes. For 0x00ff10
        // the length is 3, and the leading zero byte is kept because each byte is printed as two
        // digits.
        case PV_BINARY_PTR: {
            uint32_t n = load<uint32_t>(at(low, 4));
            const uint8_t *p = at(low + 4, n);
            std::string s = "0x";
            // Two digits and the terminating zero that snprintf writes.
            char hex[3];
            for (uint32_t k = 0; k < n; ++k) snprintf(hex, sizeof hex, "%02x", p[k]), s += hex;
            return s;
        }
        // A handle is a fixed 20 bytes, five 32-bit words with no count in front. The words are
        // printed in decimal, so 0x4001 in a description is expected back as 16385.
        case PV_RSRC_HANDLE_PTR: {
            const uint8_t *p = at(low, 20);
            std::string s = "{";
            for (int k = 0; k < 5; ++k)
                s += (k ? ", " : "") + std::to_string(load<uint32_t>(p + 4 * k));
            return s + "}";
        }
        // An 8-byte header starts with the element count; 16-byte elements follow, with the type
        // code at 0 and the value slot at 8. Each element carries its own type, so the rendering
        // recurses per element, and a nested array or text takes its offset from the same data
        // area. A count of 0 gives "{}".
        case PV_SD_PTR: {
            uint32_t n = load<uint32_t>(at(low, 8));
            const uint8_t *p = at(low + 8, uint64_t{n} * 16);
            std::string s = "{";
            for (uint32_t k = 0; k < n; ++k) {
                uint32_t t = load<uint32_t>(p + 16 * k);
                s += (k ? ", " : "") + std::string(data_type_name(t)) + " " +
                     render(data, t, load<hub_cdb_value>(p + 16 * k + 8));
            }
            return s + "}";
        }
        default:
            break;
    }
    // Arrays share the 8-byte header but their elements are bare 8-byte slots without a type; the
    // type comes from base_type. An array of structured data thus passes through here and then
    // through the PV_SD_PTR case, as in {{PV_CHAR_PTR "a"}, {}}.
    if (is_array(type)) {
        uint32_t n = load<uint32_t>(at(low, 8));
        const uint8_t *p = at(low + 8, uint64_t{n} * 8);
        std::string s = "{";
        for (uint32_t k = 0; k < n; ++k)
            s += (k ? ", " : "") + render(data, base_type(type), load<hub_cdb_value>(p + 8 * k));
        return s + "}";
    }
    // Reached by types that have no case above and are not arrays.
    return "none";
}

// Keeps three conditions apart for the expectations: "absent" when there is no reference at all,
// "outside" when the header does not fit in the area, and "none" when a list exists but has no
// ranges.
std::string varieties(Bytes area, hub_cdb_ref r) {
    if (r.offset == HUB_CDB_NONE) return "absent";
    const uint8_t *p = cdb::locate(area, r.offset, 8);
    if (!p) return "outside";
    // The count is the second word of the 8-byte header, unlike in the data area, where it is the
    // first. Pairs of low and high follow. A single variety is stored as a range of itself, so "1,
    // 3-4" reads back as "1-1,3-4".
    uint32_t n = load<uint32_t>(p + 4);
    p = cdb::locate(area, r.offset + 8, uint64_t{n} * 8);
    std::string s;
    for (uint32_t k = 0; k < n; ++k)
        s += (k ? "," : "") + std::to_string(load<uint32_t>(p + 8 * k)) + "-" +
             std::to_string(load<uint32_t>(p + 8 * k + 4));
    return s.empty() ? "none" : s;
}

// Copies an array of fixed-size records out of the class body; the reference counts from the start
// of the body, not of one of its areas. Nothing is bounds-checked here, so the section must have
// passed check_class first, as generate_and_assemble arranges. Copying also spares the caller any
// concern about the alignment of T in the file.
template <class T>
std::vector<T> records(const cdb::ClassSection &c, hub_cdb_ref r, uint16_t count) {
    std::vector<T> out(count);
    // With a count of 0 the offset is not used, so it may hold anything.
    if (count) std::memcpy(out.data(), c.body.data() + r.offset, count * sizeof(T));
    return out;
}

// An assembled one-class database, read back.
struct Assembled {
    // The buffer the database is opened on is kept beside it, so that it lives as long as the
    // sections read from it.
    Buffer bytes;
    cdb::Database db;
    cdb::ClassSection cls;
    cdb::RsrcMgrSection rm;
    std::vector<cdb::VarClassSection> var_classes;
    // Runs parallel to var_classes: members[i] holds the raw member words of var_classes[i].
    std::vector<std::vector<uint32_t>> members;
    cdb::CmmapSection map;

    const char *text(hub_cdb_ref r) const { return cdb::text_at(cls.data, r.offset); }
    std::string value(uint32_t type, hub_cdb_value v) const { return render(cls.data, type, v); }
    // The structured data definition at a reference, as "name TYPE [vv]" items.
    std::string sd(hub_cdb_ref r) const {
        if (r.offset == HUB_CDB_NONE) return "absent";
        // Same header as a variety list, count in the second word, then elements of 32 bytes.
        // Element 1 therefore starts 40 bytes after the reference.
        uint32_t n = load<uint32_t>(cls.sd.data() + r.offset + 4);
        std::string s;
        for (uint32_t k = 0; k < n; ++k) {
            auto e = load<hub_cdb_sd_element>(cls.sd.data() + r.offset + 8 + 32 * k);
            s += (k ? ", " : "") + std::string(text(e.name)) + " " + data_type_name(e.data_type);
            // The brackets show that the element names a list of valid values; an element without
            // one ends after its type.
            if (e.has_vv) s += " [" + vv(e.vv_list, e.data_type) + "]";
        }
        return s;
    }
    // Renders a list of valid values as "low..high:label" items parted by spaces. The type may be
    // that of an array attribute: its valid values apply to the elements, so both ends are
    // rendered with the base type.
    std::string vv(hub_cdb_ref r, uint32_t type) const {
        if (r.offset == HUB_CDB_NONE) return "absent";
        uint32_t n = load<uint32_t>(cls.vv.data() + r.offset + 4);
        std::string s;
        for (uint32_t k = 0; k < n; ++k) {
            auto v = load<hub_cdb_vv>(cls.vv.data() + r.offset + 8 + 24 * k);
            s += (k ? " " : "") + value(base_type(type), v.low);
            // Pointer types have no ranges, so just the one value is printed. Numbers always show
            // both ends: "value 1 to 3 label 7" gives 1..3:7, while "value -4 label 8", which has
            // no upper end, reads back with 0 there and gives -4..0:8.
            if (!is_pointer(base_type(type))) s += ".." + value(base_type(type), v.high);
            s += ":" + std::to_string(v.label_msg);
        }
        return s;
    }
};

// Runs cdefgen on the description and classdefasm on its fragment (the
// class mapped to id 7), and reads the result back.
void generate_and_assemble(const std::string &description, Assembled *a) {
    // Lives until the function returns, by which time the assembled database has been read into
    // a->bytes.
    TempDir dir;
    fx::write_file(dir / "class.desc", description);
    pv::testing::RunResult r = pv::testing::run({CDEFGEN_PATH, dir / "class.desc", dir / "x.cdef"});
    ASSERT_EQ(r.status, 0) << r.err;
    Buffer frag = fx::read_file(dir / "x.cdef");
    // The description is parsed a second time, in this process, just to learn the class name for
    // the id map.
    Class c = read_description(description);
    // The id given here shows up in the expectations: as class_id 7 and as the upper half of
    // variable class members, 0x0007xxxx.
    fx::write_file(dir / "classid.map", c.name + " 7\n");
    r = pv::testing::run({CLASSDEFASM_PATH, dir / "classid.map"},
                         {{"HUB_CLASSDEFASM_INPUT_DIRECTORY", dir.path()},
                          {"HUB_CLASSDEFASM_OUTPUT_DIRECTORY", dir.path()}});
    ASSERT_EQ(r.status, 0) << r.err;
    // A run that succeeds but prints something on its error output fails the test too.
    ASSERT_EQ(r.err, "");
    a->bytes = fx::read_file(dir / "assembled.cdb");
    ASSERT_EQ(cdb::Database::open(a->bytes, cdb::Kind::assembled, &a->db), cdb::Fault::none);
    std::string error;
    // The ASSERT macros return from this function alone, which is why it returns void and hands
    // its result back through a pointer. Callers must wrap it in ASSERT_NO_FATAL_FAILURE or they
    // would go on with a half-filled Assembled.
    ASSERT_TRUE(a->db.check_sections(&error)) << error;
    // Sorts the entries into the fields of Assembled by section type. Class, manager and map have
    // one slot each, which a later entry of the same type would overwrite, so this suits a
    // database of one class; variable classes are collected in entry order.
    for (uint32_t i = 0; i < a->db.entry_count(); ++i) {
        Bytes body;
        ASSERT_TRUE(a->db.body(i, &body));
        switch (a->db.entry(i).type) {
            case DSECT_CLASS:
                ASSERT_TRUE(cdb::read_class(body, &a->cls, &error)) << error;
                ASSERT_TRUE(cdb::check_class(body, &error)) << error;
                break;
            case DSECT_RSRC_MGR:
                ASSERT_TRUE(cdb::read_rsrc_mgr(body, &a->rm, &error)) << error;
                break;
            // The braces are needed: without them the later case labels would jump past the
            // initialization of v and m, which C++ rejects.
            case DSECT_VAR_CLASS: {
                cdb::VarClassSection v;
                ASSERT_TRUE(cdb::read_var_class(body, &v, &error)) << error;
                std::vector<uint32_t> m;
                for (uint32_t k = 0; k < v.head.member_count; ++k)
                    m.push_back(load<uint32_t>(body.data() + v.members_offset + 4 * k));
                a->var_classes.push_back(v);
                a->members.push_back(m);
                break;
            }
            case DSECT_CMMAP:
                ASSERT_TRUE(cdb::read_cmmap(body, &a->map, &error)) << error;
                break;
        }
    }
}

struct RoundTrip {
    // Also becomes the test's name through the suite's name generator, so it must be unique and
    // made of letters and digits.
    const char *name;
    const char *description;
    std::function<void(const Assembled &)> check;
};

const RoundTrip kRoundTrips[] = {
    {"AttributesVarietiesAndVariableClass", R"(# a host-like class
class ZEL.Sample
    properties MC_RSRC_CLASS_HAS_RSRC_INSTS MC_RSRC_CLASS_MTYPE_SUBDIVIDED 0x4
    description 1
    display-name 3
    locator NodeList
manager ZEL.SampleRM
catalog ZEL.SampleRM.cat set 2 keys 100-199

persistent class 0 Variety PV_UINT32
    properties RMF_PAP_READ_ONLY
    default 1
dynamic class 2 ConfigChanged PV_NONE Quantum
persistent resource 0 Name PV_CHAR_PTR
    properties RMF_PAP_PUBLIC, RMF_PAP_SELECT RMF_PAP_REQD_FOR_DEFINE
    varieties 1-2
persistent resource 1 NodeList PV_UINT32_ARRAY
    properties RMF_PAP_INV_FOR_DEFINE RMF_PAP_READ_ONLY
    default {1, 2, 0xFFFFFFFF}
    varieties 1, 3-4
persistent resource 2 RealMemSize PV_INT64
    default -5
    varieties none
dynamic resource 0 ConfigChanged PV_UINT32 State
    varieties 1-2
dynamic resource 7 PctTotalTimeIdle PV_FLOAT64 Quantity
    properties RMF_DAP_PUBLIC
    min 0
    max 100.5
    varieties 1-2
    expression "PctTotalTimeIdle < 10"
    rearm "PctTotalTimeIdle > 15"
    expression-description 11
    rearm-description 12
dynamic resource 14 VMPgInRate PV_INT64 Counter
    properties 32
    varieties 1-64
dynamic resource 49 LoadAverage PV_FLOAT64_ARRAY State
    initial {0.5, 1, 2.25}
variable-class ZEL.Sample.vc
    observe 5
    report 10
    compat old.vc
    members PctTotalTimeIdle, VMPgInRate class:ConfigChanged
)",
     [](const Assembled &a) {
         EXPECT_STREQ(a.cls.name, "ZEL.Sample");
         EXPECT_EQ(a.cls.head.class_id, 7);
         // The field mixes names and numbers: the two named properties supply 0x2000 and 2, the
         // literal 0x4 supplies the last bit.
         EXPECT_EQ(a.cls.head.properties, 0x2000u | 2 | 4);
         EXPECT_EQ(a.cls.head.description_msg, 1);
         EXPECT_EQ(a.cls.head.display_name_msg, 3);
         // The locator is stored as a number, not a name. NodeList has id 1 and is also at index
         // 1, so this case does not tell the two apart.
         EXPECT_EQ(a.cls.head.locator, 1);
         EXPECT_STREQ(a.rm.name, "ZEL.SampleRM");
         EXPECT_STREQ(a.map.catalog, "ZEL.SampleRM.cat");
         EXPECT_EQ(a.map.head.class_id, 7);
         // The map and the manager section have to agree on the manager's id, whatever value the
         // assembler chose.
         EXPECT_EQ(a.map.head.rm_id, a.rm.head.rm_id);
         EXPECT_EQ(a.map.head.message_set, 2);
         EXPECT_EQ(a.map.head.first_class_key, 100);
         EXPECT_EQ(a.map.head.last_class_key, 199);

         auto cp =
             records<hub_cdb_pattr>(a.cls, a.cls.head.class_pattrs, a.cls.head.class_pattr_count);
         ASSERT_EQ(cp.size(), 1u);
         EXPECT_STREQ(a.text(cp[0].name), "Variety");
         EXPECT_EQ(cp[0].properties, 1u);
         EXPECT_EQ(a.value(cp[0].data_type, cp[0].default_value), "1");
         EXPECT_EQ(varieties(a.cls.variety, cp[0].varieties), "none");
         auto cd =
             records<hub_cdb_dattr>(a.cls, a.cls.head.class_dattrs, a.cls.head.class_dattr_count);
         ASSERT_EQ(cd.size(), 1u);
         EXPECT_EQ(cd[0].attribute_id, 2u);
         EXPECT_EQ(cd[0].data_type, 1u);
         // The four variable types used in this description read back as Counter 0, Quantity 1,
         // State 2 and Quantum 3.
         EXPECT_EQ(cd[0].variable_type, 3u);

         auto rp =
             records<hub_cdb_pattr>(a.cls, a.cls.head.rsrc_pattrs, a.cls.head.rsrc_pattr_count);
         ASSERT_EQ(rp.size(), 3u);
         EXPECT_STREQ(a.text(rp[0].name), "Name");
         // The three names are parted once by a comma and once by a space; both separators must be
         // taken for all three bits to be set.
         EXPECT_EQ(rp[0].properties, 32u | 16u | 2u);  // client interface bits
         // A PV_CHAR_PTR attribute without a default still has a valid text, the empty one.
         EXPECT_EQ(a.value(8, rp[0].default_value), "\"\"");
         EXPECT_EQ(varieties(a.cls.variety, rp[0].varieties), "1-2");
         EXPECT_EQ(rp[1].attribute_id, 1u);
         EXPECT_EQ(rp[1].data_type, 14u);
         EXPECT_EQ(rp[1].properties, 4u | 1u);
         EXPECT_EQ(a.value(14, rp[1].default_value), "{1, 2, 4294967295}");
         EXPECT_EQ(varieties(a.cls.variety, rp[1].varieties), "1-1,3-4");
         EXPECT_EQ(a.value(4, rp[2].default_value), "-5");
         EXPECT_EQ(rp[2].sd.offset, HUB_CDB_NONE);
         EXPECT_EQ(rp[2].vv_list.offset, HUB_CDB_NONE);

         auto rd =
             records<hub_cdb_dattr>(a.cls, a.cls.head.rsrc_dattrs, a.cls.head.rsrc_dattr_count);
         ASSERT_EQ(rd.size(), 4u);
         EXPECT_EQ(rd[0].variable_type, 2u);
         EXPECT_EQ(rd[0].expression.offset, HUB_CDB_NONE);
         EXPECT_EQ(rd[1].attribute_id, 7u);
         EXPECT_EQ(rd[1].properties, 32u);
         EXPECT_EQ(rd[1].variable_type, 1u);
         EXPECT_EQ(a.value(7, rd[1].min_value), std::to_string(0.0));
         EXPECT_EQ(a.value(7, rd[1].max_value), std::to_string(100.5));
         EXPECT_STREQ(a.text(rd[1].expression), "PctTotalTimeIdle < 10");
         EXPECT_STREQ(a.text(rd[1].rearm_expression), "PctTotalTimeIdle > 15");
         EXPECT_EQ(rd[1].expression_description_msg, 11);
         EXPECT_EQ(rd[1].rearm_description_msg, 12);
         // Being a member of a variable class leaves no reference in the attribute itself; the
         // link is held in the variable class section.
         EXPECT_EQ(rd[1].var_class.offset, HUB_CDB_NONE);
         EXPECT_EQ(rd[2].variable_type, 0u);
         EXPECT_EQ(varieties(a.cls.variety, rd[2].varieties), "1-64");
         EXPECT_EQ(a.value(18, rd[3].init_value), "{" + std::to_string(0.5) + ", " +
                                                      std::to_string(1.0) + ", " +
                                                      std::to_string(2.25) + "}");
         // The maximum is taken over the resource attributes; here 64 comes from the range 1-64 of
         // VMPgInRate.
         EXPECT_EQ(cdb::highest_resource_variety(a.cls), 64u);

         ASSERT_EQ(a.var_classes.size(), 1u);
         EXPECT_STREQ(a.var_classes[0].name, "ZEL.Sample.vc");
         EXPECT_STREQ(a.var_classes[0].compat_name, "old.vc");
         EXPECT_EQ(a.var_classes[0].head.observation_interval, 5);
         EXPECT_EQ(a.var_classes[0].head.reporting_interval, 10);
         // Resource attributes by their index in the array, class ones with
         // bit 15; the assembler wrote the class id above them.
         EXPECT_EQ(a.members[0], (std::vector<uint32_t>{0x00070001u, 0x00070002u, 0x00078000u}));
     }},
    {"ActionsStructuredDataValidValuesAndErrors", R"(
class PV.Actions
    define-arguments Args
    reset-arguments Args
manager PV.ActionsRM word 0xC0FFEE
catalog actions.cat set 1 keys 5-5
valid-values Levels PV_INT32
    value 1 to 3 label 7
    value -4 label 8
valid-values Modes PV_CHAR_PTR
    value "fast" label 9
structure Args
    element Level PV_INT32 values Levels display-name 21 description 22
    element Mode PV_CHAR_PTR values Modes
structure Result
    element Handle PV_RSRC_HANDLE_PTR
persistent resource 0 Mode PV_CHAR_PTR
    values Modes
    default "fast"
persistent resource 1 Settings PV_SD_PTR
    sd Args
    default {PV_INT32 2, PV_CHAR_PTR "slow", PV_UINT32_ARRAY {4, 5}}
persistent resource 2 Owner PV_RSRC_HANDLE_PTR
    default {0x4001, 1, 2, 3, 0xFFFFFFFF}
persistent resource 3 Key PV_BINARY_PTR
    default 0x00ff10
persistent resource 4 History PV_SD_PTR_ARRAY
    sd Result
    default {{PV_CHAR_PTR "a"}, {}}
persistent resource 5 Names PV_CHAR_PTR_ARRAY
    default {"x", "with \"quote\""}
    values Modes
action resource 3 Restart
    properties MC_RSRC_ACTION_LONG_RUNNING MC_RSRC_ACTION_PUBLIC
    permissions 0x14
    timeout 90
    varieties 2
    description 30
    display-name 31
    prompt 32
    input Args
    response Result
action class 0 Sweep
error
    text "The resource is busy."
    varieties 1-2
    input Args
error
    text "Plain."
)",
     [](const Assembled &a) {
         EXPECT_EQ(a.rm.head.word, 0xC0FFEEu);
         EXPECT_EQ(a.sd(a.cls.head.define_sd),
                   "Level PV_INT32 [1..3:7 -4..0:8], Mode PV_CHAR_PTR [\"fast\":9]");
         // Two uses of the structure Args share one stored definition, so the offsets themselves
         // are equal, not merely the contents.
         EXPECT_EQ(a.cls.head.reset_sd.offset, a.cls.head.define_sd.offset);
         EXPECT_EQ(a.cls.head.online_sd.offset, HUB_CDB_NONE);
         auto rp =
             records<hub_cdb_pattr>(a.cls, a.cls.head.rsrc_pattrs, a.cls.head.rsrc_pattr_count);
         ASSERT_EQ(rp.size(), 6u);
         EXPECT_EQ(a.vv(rp[0].vv_list, 8), "\"fast\":9");
         EXPECT_EQ(a.value(8, rp[0].default_value), "\"fast\"");
         EXPECT_EQ(a.sd(rp[1].sd), a.sd(a.cls.head.define_sd));
         EXPECT_EQ(a.value(11, rp[1].default_value),
                   "{PV_INT32 2, PV_CHAR_PTR \"slow\", PV_UINT32_ARRAY {4, 5}}");
         EXPECT_EQ(a.value(10, rp[2].default_value), "{16385, 1, 2, 3, 4294967295}");
         EXPECT_EQ(a.value(9, rp[3].default_value), "0x00ff10");
         EXPECT_EQ(a.value(22, rp[4].default_value), "{{PV_CHAR_PTR \"a\"}, {}}");
         EXPECT_EQ(a.sd(rp[4].sd), "Handle PV_RSRC_HANDLE_PTR");
         EXPECT_EQ(a.value(19, rp[5].default_value), "{\"x\", \"with \"quote\"\"}");
         // The list Modes is declared for PV_CHAR_PTR and the attribute is an array of it: valid
         // values are matched against the element type.
         EXPECT_EQ(a.vv(rp[5].vv_list, 19), "\"fast\":9");

         auto ra =
             records<hub_cdb_action>(a.cls, a.cls.head.rsrc_actions, a.cls.head.rsrc_action_count);
         ASSERT_EQ(ra.size(), 1u);
         EXPECT_STREQ(a.text(ra[0].name), "Restart");
         EXPECT_EQ(ra[0].action_id, 3u);
         EXPECT_EQ(ra[0].properties, 3u);
         EXPECT_EQ(ra[0].permissions, 0x14u);
         EXPECT_EQ(ra[0].timeout, 90);
         EXPECT_EQ(ra[0].description_msg, 30);
         EXPECT_EQ(ra[0].display_name_msg, 31);
         EXPECT_EQ(ra[0].confirm_prompt_msg, 32);
         EXPECT_EQ(varieties(a.cls.variety, ra[0].varieties), "2-2");
         EXPECT_EQ(a.sd(ra[0].input_sd), a.sd(a.cls.head.define_sd));
         EXPECT_EQ(a.sd(ra[0].response_sd), "Handle PV_RSRC_HANDLE_PTR");
         auto ca = records<hub_cdb_action>(a.cls, a.cls.head.class_actions,
                                           a.cls.head.class_action_count);
         ASSERT_EQ(ca.size(), 1u);
         EXPECT_STREQ(a.text(ca[0].name), "Sweep");
         // Leaving out varieties means different things by block: an action gets an empty list,
         // "none", while an error block further down gets no reference at all, "absent".
         EXPECT_EQ(varieties(a.cls.variety, ca[0].varieties), "none");
         EXPECT_EQ(ca[0].input_sd.offset, HUB_CDB_NONE);

         auto er = records<hub_cdb_error>(a.cls, a.cls.head.errors, a.cls.head.error_count);
         ASSERT_EQ(er.size(), 2u);
         EXPECT_STREQ(a.text(er[0].text), "The resource is busy.");
         EXPECT_EQ(varieties(a.cls.variety, er[0].varieties), "1-2");
         EXPECT_EQ(a.sd(er[0].input_sd), a.sd(a.cls.head.define_sd));
         EXPECT_EQ(varieties(a.cls.variety, er[1].varieties), "absent");
         EXPECT_TRUE(a.var_classes.empty());
     }},
    {"BareClass", "class PV.Bare\nmanager M\ncatalog c.cat set 3 keys 0-0\n",
     [](const Assembled &a) {
         EXPECT_STREQ(a.cls.name, "PV.Bare");
         EXPECT_EQ(a.cls.head.locator, HUB_CDB_NO_LOCATOR);
         // The counts cannot be negative, so a sum of 0 proves that each of the four is 0.
         EXPECT_EQ(a.cls.head.rsrc_pattr_count + a.cls.head.rsrc_dattr_count +
                       a.cls.head.class_pattr_count + a.cls.head.class_dattr_count,
                   0);
         EXPECT_EQ(a.cls.text2, nullptr);
         EXPECT_EQ(a.map.head.message_set, 3);
         EXPECT_EQ(a.map.head.last_class_key, 0);
     }},
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// RoundTrip. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const RoundTrip &r, std::ostream *os) { *os << r.name; }

class CdefgenRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(CdefgenRoundTrip, AssembledAndReadBack) {
    Assembled a;
    // Stops the test when a step failed, since check indexes into arrays that would then be empty.
    ASSERT_NO_FATAL_FAILURE(generate_and_assemble(GetParam().description, &a));
    GetParam().check(a);
}

INSTANTIATE_TEST_SUITE_P(Descriptions, CdefgenRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const auto &info) { return std::string(info.param.name); });

// The minimum around a body: class, manager and catalog lines.
std::string with_class(const std::string &body) {
    return "class C\nmanager M\ncatalog c.cat set 1 keys 1-2\n" + body;
}

struct Bad {
    std::string text;
    // The line the fault must be reported on, counted from 1, or 0 when a whole block or line is
    // missing.
    int line;
    const char *message;  // a part of the message
};

TEST(CdefgenDescription, FaultsNameTheirLine) {
    const Bad cases[] = {
        {"manager M\ncatalog c set 1 keys 1-2\n", 0, "no \"class\" block"},
        {"class C\ncatalog c set 1 keys 1-2\n", 0, "no \"manager\" line"},
        {"class C\nmanager M\n", 0, "no \"catalog\" line"},
        {with_class("class D\n"), 4, "one class (the first is on line 1)"},
        {with_class("persistent resource 0 A PV_UINT33\n"), 4, "unknown data type \"PV_UINT33\""},
        {with_class("dynamic resource 0 A PV_INT32 Gauge\n"), 4, "unknown variable type \"Gauge\""},
        {with_class("persistent resource x A PV_INT32\n"), 4, "the id must be a number"},
        {with_class("persistent thing 0 A PV_INT32\n"), 4, "\"class\" or \"resource\" expected"},
        {with_class("persistent resource 0 A PV_INT32\n  default 2147483648\n"), 5, "out of range"},
        {with_class("persistent resource 0 A PV_UINT32\n  default -1\n"), 5, "must be a number"},
        {with_class("persistent resource 0 A PV_UINT32_ARRAY\n  default {1, 2\n"), 5,
         "\"}\" expected"},
        {with_class("persistent resource 0 A PV_CHAR_PTR\n  default \"open\n"), 5,
         "unterminated quoted text"},
        {with_class("persistent resource 0 A PV_BINARY_PTR\n  default 0x123\n"), 5,
         "pairs of hexadecimal digits"},
        {with_class("persistent resource 0 A PV_INT32\n  colour red\n"), 5,
         "unknown field \"colour\" in a persistent attribute block"},
        {with_class("persistent resource 0 A PV_INT32\n  default 1\n  default 2\n"), 6,
         "\"default\" is given twice"},
        {with_class("persistent resource 0 A PV_INT32\n  properties RMF_PAP_LOUD\n"), 5,
         "unknown attribute property \"RMF_PAP_LOUD\""},
        {with_class("persistent resource 0 A PV_INT32\n  varieties 3-1\n"), 5, "runs backwards"},
        {with_class("persistent resource 0 A PV_INT32\n  varieties 1-65\n"), 4,
         "resource attributes go up to 64"},
        {with_class("persistent resource 0 A PV_INT32\npersistent resource 0 B PV_INT32\n"), 5,
         "id 0 of \"B\" is also the id of \"A\""},
        {with_class("dynamic resource 0 A PV_INT32 State\ndynamic resource 1 A PV_INT32 State\n"),
         5, "\"A\" is defined twice (first on line 4)"},
        {with_class("persistent resource 0 A PV_SD_PTR\n  sd Missing\n"), 5,
         "no structured data definition named \"Missing\""},
        {with_class("persistent resource 0 A PV_INT32\n  sd S\nstructure S\n"), 5,
         "only PV_SD_PTR and PV_SD_PTR_ARRAY"},
        {with_class("valid-values V PV_CHAR_PTR\n  value \"a\"\npersistent resource 0 A PV_INT32\n"
                    "  values V\n"),
         7, "holds PV_CHAR_PTR, not PV_INT32"},
        {with_class("valid-values V PV_INT32_ARRAY\n"), 4, "give the element type"},
        {with_class("variable-class vc\n  members Nope\n"), 5,
         "no resource dynamic attribute named \"Nope\""},
        {with_class("error\n  varieties 1\n"), 4, "the error has no \"text\""},
        {with_class("  text \"x\"\n"), 4, "\"text\" outside of a block"},
        {"class C\n  locator Name\nmanager M\ncatalog c set 1 keys 1-2\n", 2,
         "no resource persistent attribute named \"Name\""},
        {"class C\nmanager M\ncatalog c set 1 keys 9-2\n", 3, "class key range 9-2 runs backwards"},
        {"class C\nmanager M\ncatalog c set 1 keys 1-70000\n", 3, "is above 65535"},
        {with_class("structure S\n  element E PV_SBS_PTR\n"), 5,
         "elements cannot be of PV_SBS_PTR"},
        {with_class("persistent resource 0 A PV_CHAR_PTR\n  default \"a\\b\"\n"), 5,
         "a backslash in quoted text"},
    };
    for (const Bad &b : cases) {
        try {
            read_description(b.text);
            // A description accepted by mistake is recorded without ending the loop, so one run
            // shows all the cases that fail.
            ADD_FAILURE() << "accepted:\n" << b.text;
        } catch (const DescriptionError &e) {
            EXPECT_EQ(e.line, b.line) << e.what() << "\nin:\n" << b.text;
            EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos)
                << e.what() << "\nin:\n"
                << b.text;
        }
    }
}

TEST(CdefgenCommand, ReportsFaultsWithFileAndLineAndWritesNothing) {
    TempDir dir;
    fx::write_file(dir / "bad.desc", with_class("persistent resource 0 A PV_INT32\n  default x\n"));
    pv::testing::RunResult r = pv::testing::run({CDEFGEN_PATH, dir / "bad.desc", dir / "out.cdef"});
    // The exit status tells the kinds of failure apart: 1 for a fault in the description or an
    // unreadable file, 2 for a wrong command line.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, dir / "bad.desc" + ":5: a PV_INT32 value must be a number, not \"x\"\n");
    EXPECT_FALSE(fs::exists(dir / "out.cdef"));
    // A temporary output left beside the target would count as something written.
    EXPECT_FALSE(fs::exists(dir / "out.cdef.tmp"));

    r = pv::testing::run({CDEFGEN_PATH, dir / "missing.desc", dir / "out.cdef"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot read"), std::string::npos);
    r = pv::testing::run({CDEFGEN_PATH, dir / "bad.desc"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "usage: cdefgen DESCRIPTION OUTPUT\n");
}

// The example of README.md is a description cdefgen takes and classdefasm
// assembles.
TEST(CdefgenReadme, ExampleAssembles) {
    std::ifstream f(README_PATH);
    std::string readme((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Searching from one past the start keeps the example's own heading from matching as the next
    // one. If no heading follows, to is npos and the substring runs to the end of the text.
    size_t from = readme.find("## Example\n\n"), to = readme.find("\n## ", from + 1);
    // Must come before the substr, which throws for a start of npos. An unreadable README ends
    // here too, as its text is then empty.
    ASSERT_NE(from, std::string::npos);
    std::istringstream in(readme.substr(from, to - from));
    std::string line, description;
    // Keeps the lines indented by four spaces, which Markdown shows as code, and drops the prose
    // between them. Just the first four spaces are removed, so fields indented further stay
    // indented in the description.
    while (std::getline(in, line))
        if (line.rfind("    ", 0) == 0) description += line.substr(4) + "\n";
    Assembled a;
    ASSERT_NO_FATAL_FAILURE(generate_and_assemble(description, &a));
    EXPECT_STREQ(a.cls.name, "ZEL.Example");
    EXPECT_EQ(a.cls.head.rsrc_dattr_count, 2);
    EXPECT_EQ(a.members.size(), 1u);
}

// The test class of the assembler's and readers' tests is itself made
// through a description: its fragment must be one the assembler takes.
TEST(CdefgenBuilder, TestClassFragmentAssembles) {
    TempDir dir;
    fx::write_file(dir / "t.cdef", fx::class_fragment("PV.Test", "TestRM"));
    // The name must match the one passed to class_fragment, since the map assigns the id by class
    // name.
    fx::write_file(dir / "classid.map", std::string("PV.Test 3\n"));
    pv::testing::RunResult r = pv::testing::run({CLASSDEFASM_PATH, dir / "classid.map"},
                                                {{"HUB_CLASSDEFASM_INPUT_DIRECTORY", dir.path()},
                                                 {"HUB_CLASSDEFASM_OUTPUT_DIRECTORY", dir.path()}});
    ASSERT_EQ(r.status, 0) << r.err;
    Buffer bytes = fx::read_file(dir / "assembled.cdb");
    cdb::Database db;
    ASSERT_EQ(cdb::Database::open(bytes, cdb::Kind::assembled, &db), cdb::Fault::none);
    std::string error;
    EXPECT_TRUE(db.check_sections(&error)) << error;
    EXPECT_EQ(db.entry_count(), 4u);
}

}  // namespace
}  // namespace pv::cdefgen
