// The class definition loader and its lookups on databases that classdefasm
// assembles from small fragments, installed as mc.cdb in the sandbox: the
// typed tables, their independence of the directory order, mc.cdb_vers,
// the managers' definitions, and every way a database ends the daemon.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <pv/cdb_reader.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "assembler.h"
#include "cdb/cdb.h"
#include "cdef_builder.h"
#include "class_id.h"
#include "loop/loop.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
namespace tb = pv::cdb::testing;
using pv::cdb::load;
using pv::cdb::store;
using tb::Buffer;

// Assembles small class databases, installs them in the configuration directory, loads them into
// the daemon's global tables and compares the tables with what went in. A load takes two calls in
// order: get_CDB_version_from_CDB sets CDB_version, then read_reloc_cdb reads the file and ends
// the daemon if its version differs. Some tests change bytes of an assembled database and must
// then call fix_assembled, or the checksum stops the load before the change is seen. The fixture
// empties directories, tables and hooks around each test. Loads that end the daemon run in a child
// process, where the logged template and the exit status are matched.
const std::string kCfg = "/var/pv/testcl/cfg";
const std::string kDb = kCfg + "/mc.cdb";
const std::string kVers = kCfg + "/mc.cdb_vers";
const std::string kDefs = "/usr/sbin/pavo/cfg/rmdefs";

struct Fragment {
    std::string file;
    Buffer bytes;
};

// Each line of map_text gives a class name and its id. Fragments are added in the order given, and
// that order shows in the result: managers are numbered from 0 as they first appear, and the
// loader meets the classes in the same order.
Buffer assemble(const std::vector<Fragment> &frags, const std::string &map_text) {
    // The stream is opened for reading only, so the text behind the const_cast is not written to.
    std::FILE *f = fmemopen(const_cast<char *>(map_text.data()), map_text.size(), "r");
    auto map = pv::cdb::ClassId::Read(f);
    std::fclose(f);
    // The assembler gets a plain pointer to the map, so map has to live until finish is done. A
    // message from the assembler fails the test.
    pv::cdb::Assembler as(map.get(), [](const std::string &m) { ADD_FAILURE() << m; });
    for (const Fragment &fr : frags) EXPECT_EQ(as.add(fr.file, fr.bytes), 0) << fr.file;
    Buffer out;
    EXPECT_EQ(as.finish({1000, 0}, &out), 0);
    return out;
}

// key becomes the manager's class key, which decides the class maps that apply to it. extra is put
// at the end as it is, so it has to bring its own tabs and newlines.
void write_def(const std::string &rm, int key, const std::string &extra = "") {
    fs::create_directories(kDefs);
    std::ofstream(kDefs + "/" + rm + ".mdef")
        << "ResourceManager\n\tClassKey=" << key << "\n\tStartCommand=\"/bin/" << rm
        << " -x\"\n\tStopCommand=/bin/stop\n\tStartTime=30\n"
        << extra;
}

// The sections of a database or fragment, by directory index.
hub_cdb_dir_entry entry(const Buffer &b, uint32_t i) {
    // The directory follows the 80-byte header at 16 bytes an entry, so entry 2 is at 80 + 32 =
    // 112.
    return load<hub_cdb_dir_entry>(b.data() + 80 + 16 * i);
}
uint32_t entry_count(const Buffer &b) { return load<hub_cdb_header>(b.data()).cdb_hdr_entries; }
// The first section of a type (and, for classes, of a class id).
uint32_t section(const Buffer &b, uint32_t type, int class_id = -1) {
    // Gives the section's offset from the start of the buffer. A class_id of -1 takes the first
    // section of the type, whatever its class.
    for (uint32_t i = 0; i < entry_count(b); ++i) {
        hub_cdb_dir_entry e = entry(b, i);
        if (e.type != type) continue;
        if (class_id >= 0 &&
            load<uint16_t>(b.data() + e.offset + offsetof(hub_cdb_class, class_id)) != class_id)
            continue;
        return e.offset;
    }
    ADD_FAILURE() << "no section of type " << type;
    // 0 is where the header starts, not a section; a caller goes on with it, but the test has
    // already failed.
    return 0;
}
// The checksum is the word at 4 and is worked out over the length in the word at 0. Call this
// after the last change, and with a length that fits the buffer.
void fix_assembled(Buffer &b) {
    store<uint32_t>(b.data() + 4, pv::cdb::assembled_checksum(b, load<uint32_t>(b.data())));
}

// The class section of a fragment or database: the varieties of its
// attributes. The builder's variety area holds "1..2" at 0 and an empty
// list at 16.
void set_last_variety(Buffer &b, uint32_t cls, uint32_t last) {
    // Offsets inside a class section count from the section's start, so cls is added to each. The
    // word 12 bytes into the variety area is the end of the range "1..2"; attributes that use the
    // list at 0 share it, so one store changes it for all of them.
    hub_cdb_class h = load<hub_cdb_class>(b.data() + cls);
    store<uint32_t>(b.data() + cls + h.variety_area.offset + 12, last);
}
// Moves the resource attributes off the shared list at 0 while the class attributes stay on it.
// The 72 is the step from one persistent attribute to the next.
void resource_attrs_to_empty_varieties(Buffer &b, uint32_t cls) {
    hub_cdb_class h = load<hub_cdb_class>(b.data() + cls);
    for (uint32_t i = 0; i < h.rsrc_pattr_count; ++i)
        store<uint32_t>(
            b.data() + cls + h.rsrc_pattrs.offset + 72 * i + offsetof(hub_cdb_pattr, varieties),
            16);
    store<uint32_t>(b.data() + cls + h.rsrc_dattrs.offset + offsetof(hub_cdb_dattr, varieties), 16);
}

// The hooks capture nothing, so they note their calls in globals, which SetUp clears.
std::vector<pv_uint16_t> loaded_classes;
int peers_calls, acl_calls;

// The directories, the tables, hubd_flags and cdb_load_hooks all outlive a test, so SetUp starts
// from none of them and TearDown puts them back. A test writes its manager definitions before it
// loads, since the load reads them.
class CdbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::remove_all(kCfg);
        fs::remove_all(kDefs);
        fs::create_directories(kCfg);
        cdb_unload_for_tests();
        hubd_flags = HUBD_CDB_VERSION_LOCAL;
        loaded_classes.clear();
        peers_calls = acl_calls = 0;
        cdb_load_hooks = {[](pv_uint16_t id) { loaded_classes.push_back(id); },
                          [] { ++peers_calls; },
                          [](int builtin) {
                              ++acl_calls;
                              // A result of 1 means the lists could not be had. Returning builtin
                              // lets the call for the file's own lists succeed, so one load makes
                              // one call.
                              return builtin;
                          }};
    }
    void TearDown() override {
        cdb_unload_for_tests();
        cdb_load_hooks = {};
        hubd_flags = 0;
    }

    // Three classes: ZEL.A (id 3) and ZEL.B (id 1) served by RMA, ZEL.C
    // (id 7) of RMC, whose map applies to class keys 5..9 only.
    Buffer standard() {
        write_def("RMA", 1, "\tProperties=MkDirs,AutoStart\n\tUserName=rma\n");
        // Key 3 is outside 5..9, so ZEL.C ends up with no serving manager. The ids 3, 1 and 7 are
        // out of order and leave gaps on purpose of the checks on empty slots and on load order.
        write_def("RMC", 3);
        return assemble(
            {{"a.cdef", tb::class_fragment("ZEL.A", "RMA")},
             {"b.cdef", tb::class_fragment("ZEL.B", "RMA")},
             {"c.cdef", tb::fragment({{DSECT_CLASS, tb::class_section("ZEL.C")},
                                      {DSECT_RSRC_MGR, tb::rsrc_mgr_section("RMC", 0xC)},
                                      {DSECT_CMMAP, tb::cmmap_section("c.cat", 4, 5, 9)}})}},
            "ZEL.A 3\nZEL.B 1\nZEL.C 7\n");
    }

    void install(const Buffer &db) { tb::write_file(kDb, db); }
    // The version has to be set first, as read_reloc_cdb compares it with the file's. A failed
    // ASSERT here leaves this helper but not the test that called it.
    void load_db() {
        get_CDB_version_from_CDB();
        ASSERT_EQ(read_reloc_cdb(), 0);
    }
    hubd_test::Recorder recorder;
};

// What the tables hold, in words, for comparing two loads.
std::string summary() {
    // Managers and variable classes are written by name, not by pointer, because addresses differ
    // from one load to the next.
    std::ostringstream o;
    o << "max " << CDB_max_rm_id << "/" << CDB_max_class_id << "\n";
    // The highest id is itself a slot, so the loop includes it, and slots in between can be null.
    for (int i = 0; i <= CDB_max_rm_id; ++i) {
        const rsrc_mgr_ctrl_t *m = rsrc_mgr_ctrl_ptrs[i];
        if (!m) continue;
        o << "rm " << i << " " << m->head.rm_name << " key " << m->head.rm_classkey << " flags "
          << m->rm_flags << "\n";
    }
    for (int i = 0; i <= CDB_max_class_id; ++i) {
        const rsrc_class_ctrl_t *c = rsrc_class_ctrl_ptrs[i];
        if (!c) continue;
        o << "class " << i << " " << c->name << " rm "
          << (c->serving_manager ? c->serving_manager->head.rm_name : "-") << " flags "
          << c->class_flags << " cat " << c->catalog_name << " set " << c->message_set;
        for (const cdb_dattr &d : c->rsrc_dattrs)
            o << " d " << d.name << " vc " << (d.var_class ? d.var_class->name : "-");
        for (const cdb_dattr &d : c->class_dattrs)
            o << " D " << d.name << " vc " << (d.var_class ? d.var_class->name : "-");
        o << "\n";
    }
    // The maps keep the directory order; what they say must not change.
    std::set<std::pair<int, int>> maps;
    for (pv_uint32_t i = 0; i < CDB_number_cmmaps; ++i)
        maps.emplace(class_mgr_maps[i].class_id, class_mgr_maps[i].rm_id);
    for (auto [c, r] : maps) o << "map " << c << " " << r << "\n";
    return o.str();
}

TEST_F(CdbTest, LoadsTheAssembledDatabaseIntoTypedTables) {
    Buffer db = standard();
    install(db);
    load_db();
    EXPECT_EQ(std::string(CDB_version), pv::cdb::version_string(load<hub_cdb_header>(db.data())));
    // These are highest ids, not counts: two managers give 1, and three classes give 7. ASSERT is
    // used because the tables are indexed up to them below.
    ASSERT_EQ(CDB_max_rm_id, 1);
    ASSERT_EQ(CDB_max_class_id, 7);

    const rsrc_mgr_ctrl_t *rma = rsrc_mgr_ctrl_ptrs[0], *rmc = rsrc_mgr_ctrl_ptrs[1];
    ASSERT_TRUE(rma && rmc);
    EXPECT_STREQ(rma->head.rm_name, "RMA");
    EXPECT_EQ(rma->head.rm_cbID, 0x00C0FFEEu);
    EXPECT_EQ(rma->head.rm_ID, 0);
    EXPECT_EQ(rma->head.rm_classkey, 1);
    EXPECT_EQ(rma->head.rm_start_time, 30);
    EXPECT_EQ(rma->head.rm_props, RM_PROP_MKDIRS | RM_PROP_AUTOSTART);
    EXPECT_STREQ(rma->head.rm_start_cmd, "/bin/RMA -x");
    EXPECT_STREQ(rma->head.rm_user_name, "rma");
    // Stays null although write_def puts a StopCommand in the file.
    EXPECT_EQ(rma->head.rm_stop_cmd, nullptr);
    EXPECT_EQ(rma->rm_fd, -1);
    EXPECT_EQ(rma->rm_start_fd, -1);
    EXPECT_EQ(rma->rm_flags, RMGR_USES_SHM);  // ZEL.A's "Value" is a Counter
    EXPECT_EQ(rmc->head.rm_cbID, 0xCu);
    EXPECT_EQ(rmc->rm_flags, 0);  // its only class's map does not apply

    for (int id : {0, 2, 4, 5, 6}) EXPECT_EQ(rsrc_class_ctrl_ptrs[id], nullptr) << id;
    const rsrc_class_ctrl_t *a = rsrc_class_ctrl_ptrs[3];
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->name, "ZEL.A");
    EXPECT_STREQ(a->text2, "second text");
    EXPECT_EQ(a->head.class_id, 3);
    EXPECT_EQ(a->head.properties, 0x5u);
    EXPECT_EQ(a->serving_manager, rma);
    EXPECT_EQ(a->catalog_name, "ZEL.A.cat");
    EXPECT_EQ(a->message_set, 1);
    EXPECT_EQ(a->class_flags, CLASS_USES_SHM);
    // The highest number in the varieties of the resource attributes, here the end of "1..2".
    EXPECT_EQ(a->highest_variety, 2);
    pv_resource_handle_t h = cu_gen_resource_handle_ext_1(
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}, 0xFFFF, 3, 0);
    // Compared byte by byte with a handle made for class id 3, so every field has to match.
    EXPECT_EQ(std::memcmp(&a->class_handle, &h, sizeof h), 0);
    EXPECT_EQ(a->instances.count, 0u);
    // The seed is the low 32 bits of the address of instances itself, so it matches only while the
    // class block stays where it was loaded.
    EXPECT_EQ(a->instances.random_state,
              static_cast<pv_uint32_t>(reinterpret_cast<uintptr_t>(&a->instances)));

    // Values of pointer types are rebuilt in their in-memory form.
    ASSERT_EQ(a->rsrc_pattrs.size(), 3u);
    const cdb_pattr &name = a->rsrc_pattrs[0];
    EXPECT_STREQ(name.name, "Name");
    EXPECT_STREQ(name.default_value.ptr_char, "none");
    EXPECT_EQ(name.file.description_msg, 30);
    ASSERT_NE(name.vv, nullptr);
    ASSERT_EQ(name.vv->count, 2u);
    EXPECT_STREQ(name.vv->entries[0].low.ptr_char, "a");
    EXPECT_STREQ(name.vv->entries[1].low.ptr_char, "b");
    EXPECT_EQ(name.vv->entries[1].label_msg, 11);
    ASSERT_NE(name.varieties, nullptr);
    ASSERT_EQ(name.varieties->count, 1u);
    EXPECT_EQ(name.varieties->ranges[0].first, 1u);
    EXPECT_EQ(name.varieties->ranges[0].last, 2u);
    // The default is a structure of two elements, "x" and 5, whose names are in the attribute's sd
    // definition.
    const pv_structured_data_t *info = a->rsrc_pattrs[1].default_value.ptr_sd;
    ASSERT_EQ(info->element_count, 2u);
    EXPECT_EQ(info->elements[0].data_type, PV_CHAR_PTR);
    EXPECT_STREQ(info->elements[0].value.ptr_char, "x");
    EXPECT_EQ(info->elements[1].value.val_int32, 5);
    ASSERT_NE(a->rsrc_pattrs[1].sd, nullptr);
    EXPECT_STREQ(a->rsrc_pattrs[1].sd->elements[1].name, "Count");
    const pv_array_t *tags = a->rsrc_pattrs[2].default_value.ptr_array;
    ASSERT_EQ(tags->element_count, 2u);
    EXPECT_STREQ(tags->elements[0].ptr_char, "t1");
    EXPECT_STREQ(tags->elements[1].ptr_char, "t2");
    // An empty variety list is still an object, with a count of 0. The error further down has no
    // list at all, and there the pointer is null.
    EXPECT_EQ(a->rsrc_pattrs[2].varieties->count, 0u);
    EXPECT_EQ(a->class_pattrs.at(0).default_value.val_int32, 42);

    // at() throws when the vector is empty, which fails the test instead of reading past its end.
    const cdb_dattr &value = a->rsrc_dattrs.at(0);
    EXPECT_STREQ(value.expression, "Value > 10");
    EXPECT_STREQ(value.rearm_expression, "Value < 5");
    EXPECT_EQ(value.file.rearm_description_msg, 40);
    EXPECT_EQ(value.file.max_value.word[0], 100u);
    ASSERT_NE(value.var_class, nullptr);
    EXPECT_STREQ(value.var_class->name, "ZEL.A_vc");
    EXPECT_STREQ(value.var_class->compat_name, "compat");
    EXPECT_EQ(value.var_class->head.observation_interval, 60);
    EXPECT_EQ(value.var_class->head.reporting_interval, 300);
    // The resource and the class attribute belong to one variable class and must point to the same
    // object, not to equal copies.
    EXPECT_EQ(a->class_dattrs.at(0).var_class, value.var_class);
    EXPECT_EQ(a->class_dattrs[0].expression, nullptr);

    const cdb_action &reset = a->rsrc_actions.at(0);
    EXPECT_STREQ(reset.name, "Reset");
    EXPECT_EQ(reset.file.timeout, 60);
    ASSERT_NE(reset.input_sd, nullptr);
    EXPECT_EQ(reset.response_sd, nullptr);
    EXPECT_STREQ(reset.input_sd->elements[0].name, "Force");
    ASSERT_NE(reset.input_sd->elements[0].vv, nullptr);
    EXPECT_STREQ(reset.input_sd->elements[0].vv->entries[0].low.ptr_char, "yes");
    EXPECT_EQ(reset.input_sd->elements[1].vv, nullptr);
    // One definition in the file is one definition in memory.
    EXPECT_EQ(a->define_sd, reset.input_sd);
    EXPECT_EQ(a->undefine_sd, nullptr);
    EXPECT_STREQ(a->errors.at(0).text, "The resource is busy.");
    EXPECT_EQ(a->errors[0].varieties, nullptr);
    EXPECT_EQ(a->entries, (std::vector<pv_uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(a->further, (std::vector<pv_uint8_t>{9, 9, 9, 9, 8, 8, 8, 8}));

    const rsrc_class_ctrl_t *c = rsrc_class_ctrl_ptrs[7];
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->serving_manager, nullptr);
    // The catalog name comes with the map that applies, so "c.cat" is not taken over.
    EXPECT_EQ(c->catalog_name, "");
    // No variable class lists its attributes.
    EXPECT_EQ(c->rsrc_dattrs.at(0).var_class, nullptr);

    // ZEL.C has no variable class section, so three classes give two.
    ASSERT_EQ(CDB_number_rvclass, 2u);
    EXPECT_STREQ(rsrc_variable_class_ctrl_ptrs[1]->name, "ZEL.B_vc");
    // The map that did not apply is still in the table, with its key range.
    ASSERT_EQ(CDB_number_cmmaps, 3u);
    EXPECT_EQ(class_mgr_maps[2].class_id, 7);
    EXPECT_EQ(class_mgr_maps[2].rm_id, 1);
    EXPECT_EQ(class_mgr_maps[2].first_key, 5);
    EXPECT_EQ(class_mgr_maps[2].last_key, 9);

    // The hook runs in directory order, 3, 1, 7, not by rising id.
    EXPECT_EQ(loaded_classes, (std::vector<pv_uint16_t>{3, 1, 7}));
    EXPECT_EQ(peers_calls, 1);
    EXPECT_EQ(acl_calls, 1);
    EXPECT_TRUE(hubd_flags & HUBD_CLASS_NLMS);

    // The handles of loaded classes check out; others do not.
    pv_uint16_t id = 0;
    EXPECT_EQ(check_resource_handle(&a->class_handle, &id, nullptr, nullptr), 0);
    pv_resource_handle_t other = a->class_handle;
    // The low 13 bits of the header are the class id. Only they change, from 3 to 2, an id with an
    // empty slot, so the refusal is due to the class.
    other.header = (other.header & ~0x1FFFu) | 2;
    EXPECT_EQ(check_resource_handle(&other, &id, nullptr, nullptr), kBadResourceHandle);
}

// Names must match in case as well. A miss gives -1 for a manager or a field, 0x1FFF for a class
// and null for an attribute or action. The kind letter picks the list: p, d and r search those of
// the resource, P, D and c those of the class, and neither falls back on the other.
TEST_F(CdbTest, LookupsFindTheFirstOfTheirKindOnly) {
    install(standard());
    load_db();
    EXPECT_EQ(cdbi_get_rm_id("RMA"), 0);
    EXPECT_EQ(cdbi_get_rm_id("RMC"), 1);
    EXPECT_EQ(cdbi_get_rm_id("rma"), -1);
    EXPECT_EQ(cdbi_get_class_id("ZEL.C"), 7);
    EXPECT_EQ(cdbi_get_class_id("ZEL.B"), 1);
    EXPECT_EQ(cdbi_get_class_id("ZEL.D"), 0x1FFF);
    EXPECT_EQ(cdbi_get_pattr_p(3, "Name", 'p'), &rsrc_class_ctrl_ptrs[3]->rsrc_pattrs[0]);
    EXPECT_EQ(cdbi_get_pattr_p(3, "Name", 'P'), nullptr);
    EXPECT_EQ(cdbi_get_pattr_p(3, "Level", 'P'), &rsrc_class_ctrl_ptrs[3]->class_pattrs[0]);
    EXPECT_EQ(cdbi_get_pattr_p(3, "Level", 'p'), nullptr);
    EXPECT_EQ(cdbi_get_dattr_p(1, "Value", 'd'), &rsrc_class_ctrl_ptrs[1]->rsrc_dattrs[0]);
    EXPECT_EQ(cdbi_get_dattr_p(1, "Value", 'D'), nullptr);
    EXPECT_EQ(cdbi_get_dattr_p(1, "Load", 'D'), &rsrc_class_ctrl_ptrs[1]->class_dattrs[0]);
    const cdb_action *reset = cdbi_get_action_p(7, "Reset", 'r');
    EXPECT_EQ(reset, &rsrc_class_ctrl_ptrs[7]->rsrc_actions[0]);
    EXPECT_EQ(cdbi_get_action_p(7, "Reset", 'c'), nullptr);
    EXPECT_EQ(cdbi_get_sd_field_id(reset->input_sd, "Count"), 1);
    EXPECT_EQ(cdbi_get_sd_field_id(reset->input_sd, "count"), -1);
    EXPECT_EQ(cdbi_get_sd_field_id(nullptr, "Count"), -1);
    // A definition with no elements has a null array, so the search has to go by the count.
    cdb_sd empty{0, nullptr};
    EXPECT_EQ(cdbi_get_sd_field_id(&empty, "Count"), -1);
    EXPECT_EQ(cdbi_attr_is_locator(3, 0), 1);  // the builder's locator
    EXPECT_EQ(cdbi_attr_is_locator(3, 1), 0);

    // Class ids and kinds come from validated commands: anything else is the
    // daemon's own fault.
    struct Case {
        const char *what;
        std::function<void()> call;
    } faults[] = {
        {"empty slot", [] { cdbi_get_pattr_p(2, "Name", 'p'); }},
        {"above the highest id", [] { cdbi_get_dattr_p(8, "Value", 'd'); }},
        {"wrong kind", [] { cdbi_get_action_p(3, "Reset", 'p'); }},
        {"locator of no class", [] { cdbi_attr_is_locator(0x1FFF, 0); }},
    };
    // Id 2 is a gap between 1 and 3, and 8 is one above the highest id. Each call must end the
    // process with status 1 and say "internal error", so it runs in a child.
    for (const Case &f : faults)
        EXPECT_EXIT(f.call(), ::testing::ExitedWithCode(1), "internal error") << f.what;
}

TEST_F(CdbTest, TwoAttributesOfOneNameGiveTheFirst) {
    Buffer db = standard();
    uint32_t cls = section(db, DSECT_CLASS, 3);
    hub_cdb_class h = load<hub_cdb_class>(db.data() + cls);
    // Resource attribute 1 ("Info") takes the name of attribute 0 ("Name").
    const uint32_t first = cls + h.rsrc_pattrs.offset + offsetof(hub_cdb_pattr, name);
    // The name field holds the place of the text, not the text, so copying one word makes both
    // attributes share the string. Adding the size of one entry gets to the same field of
    // attribute 1.
    store<uint32_t>(db.data() + first + sizeof(hub_cdb_pattr), load<uint32_t>(db.data() + first));
    fix_assembled(db);
    install(db);
    load_db();
    const rsrc_class_ctrl_t *a = rsrc_class_ctrl_ptrs[3];
    ASSERT_STREQ(a->rsrc_pattrs[1].name, "Name");
    EXPECT_EQ(cdbi_get_pattr_p(3, "Name", 'p'), &a->rsrc_pattrs[0]);
    // No attribute is called "Info" any more, as its only holder was renamed.
    EXPECT_EQ(cdbi_get_pattr_p(3, "Info", 'p'), nullptr);
}

// Only the directory is turned round; the sections stay where they are. With maps and classes read
// before what they refer to, a loader that resolved names as it went would leave managers or
// variable classes unset.
TEST_F(CdbTest, TheDirectoryOrderDoesNotChangeTheTables) {
    Buffer db = standard();
    install(db);
    load_db();
    const std::string expected = summary();
    cdb_unload_for_tests();
    // Every entry in reverse: maps before classes, classes before managers.
    Buffer rev = db;
    uint32_t n = entry_count(db);
    // Entries are read from db, since the first half of rev has been overwritten by the time the
    // second half is written.
    for (uint32_t i = 0; i < n; ++i) store(rev.data() + 80 + 16 * i, entry(db, n - 1 - i));
    fix_assembled(rev);
    // Shows that the order really changed: a class map now comes first.
    ASSERT_EQ(entry(rev, 0).type, uint32_t(DSECT_CMMAP));
    install(rev);
    load_db();
    EXPECT_EQ(summary(), expected);
}

// The old text is longer than the new, so a file written over but not cut short would keep its
// tail.
TEST_F(CdbTest, TheVersionFileHoldsTheVersionAndIsRewrittenEachLoad) {
    Buffer db = standard();
    install(db);
    tb::write_file(kVers, std::string("an older and much longer version text\n"));
    ASSERT_EQ(::chmod(kVers.c_str(), 0600), 0);
    // With this umask a new file would lose its group and other bits, and the old file has 0600.
    // The 0644 below must therefore be set by the load itself.
    mode_t old = ::umask(077);
    load_db();
    ::umask(old);
    std::string expected = pv::cdb::version_string(load<hub_cdb_header>(db.data())) + "\n";
    Buffer got = tb::read_file(kVers);
    EXPECT_EQ(std::string(got.begin(), got.end()), expected);
    struct stat st;
    ASSERT_EQ(::stat(kVers.c_str(), &st), 0);
    // The mask leaves out the file type, which st_mode also holds.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Four classes with three managers: the map of ZEL.P takes key 0 alone, that of ZEL.Q keys 1 to 5,
// and the other two have the builder's default range, which takes 0.
TEST_F(CdbTest, ManagerDefinitionsDecideWhichMapsApply) {
    // RMX has no definition: class key 0, so only a map that takes 0 applies.
    // RMY's file is not root's: refused, logged, and treated as absent.
    write_def("RMY", 2);
    // Giving the file to another user needs root, so the test has to run as root.
    ASSERT_EQ(::chown((kDefs + "/RMY.mdef").c_str(), 1234, 0), 0);
    Buffer state_only = tb::class_section("ZEL.S");
    {
        // Its one dynamic resource attribute becomes a State.
        hub_cdb_class h = load<hub_cdb_class>(state_only.data());
        store<uint32_t>(
            state_only.data() + h.rsrc_dattrs.offset + offsetof(hub_cdb_dattr, variable_type), 2);
    }
    Buffer db =
        assemble({{"p.cdef", tb::fragment({{DSECT_CLASS, tb::class_section("ZEL.P")},
                                           {DSECT_RSRC_MGR, tb::rsrc_mgr_section("RMX")},
                                           {DSECT_CMMAP, tb::cmmap_section("p.cat", 1, 0, 0)}})},
                  {"q.cdef", tb::fragment({{DSECT_CLASS, tb::class_section("ZEL.Q")},
                                           {DSECT_RSRC_MGR, tb::rsrc_mgr_section("RMX")},
                                           {DSECT_CMMAP, tb::cmmap_section("q.cat", 1, 1, 5)}})},
                  {"r.cdef", tb::fragment({{DSECT_CLASS, tb::class_section("ZEL.R")},
                                           {DSECT_RSRC_MGR, tb::rsrc_mgr_section("RMY")},
                                           {DSECT_CMMAP, tb::cmmap_section("r.cat")}})},
                  {"s.cdef", tb::fragment({{DSECT_CLASS, state_only},
                                           {DSECT_RSRC_MGR, tb::rsrc_mgr_section("RMZ")},
                                           {DSECT_CMMAP, tb::cmmap_section("s.cat")}})}},
                 "ZEL.P 0\nZEL.Q 1\nZEL.R 2\nZEL.S 3\n");
    install(db);
    load_db();
    // RMX stands in two fragments but is one manager, so the ids are 0 to 2.
    ASSERT_EQ(CDB_max_rm_id, 2);
    EXPECT_EQ(rsrc_mgr_ctrl_ptrs[0]->head.rm_classkey, 0);
    // Without a definition the start command is an empty string, not null.
    EXPECT_STREQ(rsrc_mgr_ctrl_ptrs[0]->head.rm_start_cmd, "");
    EXPECT_EQ(rsrc_class_ctrl_ptrs[0]->serving_manager, rsrc_mgr_ctrl_ptrs[0]);
    EXPECT_EQ(rsrc_class_ctrl_ptrs[1]->serving_manager, nullptr);
    // Not 2, as RMY's file says: nothing of a refused definition is used.
    EXPECT_EQ(rsrc_mgr_ctrl_ptrs[1]->head.rm_classkey, 0);
    EXPECT_EQ(rsrc_class_ctrl_ptrs[2]->serving_manager, rsrc_mgr_ctrl_ptrs[1]);
    // State and Quantum values come in notifications, not shared memory.
    EXPECT_EQ(rsrc_class_ctrl_ptrs[3]->class_flags, 0);
    EXPECT_EQ(rsrc_class_ctrl_ptrs[3]->serving_manager, rsrc_mgr_ctrl_ptrs[2]);
    EXPECT_EQ(rsrc_mgr_ctrl_ptrs[2]->rm_flags, 0);
    // Set through ZEL.P, whose map applies and whose dynamic attribute was left as the builder
    // made it.
    EXPECT_EQ(rsrc_mgr_ctrl_ptrs[0]->rm_flags, RMGR_USES_SHM);
    // Only RMY's refusal is an error: a missing file is no definition.
    int refused = 0;
    // RMX and RMZ have no file and must not be logged, so the count of refusals has to be 1.
    for (const hubd_test::Logged &l : hubd_test::logged()) {
        if (l.index != HUBD_2610_107_ER) continue;
        ++refused;
        EXPECT_EQ(hubd_test::word(l.data, 0), 2u);
        EXPECT_EQ(hubd_test::word(l.data, 4), pv_uint32_t(EPERM));
        // The manager's name is a C string 16 bytes into the record's data.
        EXPECT_EQ(std::string(l.data.c_str() + 16), "RMY");
    }
    EXPECT_EQ(refused, 1);
}

// 64 is the last number accepted; 65 is one of the cases that end the daemon further down.
TEST_F(CdbTest, VarietiesOfResourceAttributesStopAt64) {
    Buffer db = standard();
    uint32_t cls = section(db, DSECT_CLASS, 3);
    set_last_variety(db, cls, 64);
    fix_assembled(db);
    install(db);
    load_db();
    EXPECT_EQ(rsrc_class_ctrl_ptrs[3]->highest_variety, 64);
    cdb_unload_for_tests();

    // Class attributes are not limited.
    resource_attrs_to_empty_varieties(db, cls);
    // The resource attributes now use the empty list, so this range belongs to the class
    // attributes alone. That gives a highest variety of 0 although a range up to 1000 is loaded.
    set_last_variety(db, cls, 1000);
    fix_assembled(db);
    install(db);
    load_db();
    EXPECT_EQ(rsrc_class_ctrl_ptrs[3]->highest_variety, 0);
    EXPECT_EQ(rsrc_class_ctrl_ptrs[3]->class_dattrs[0].varieties->ranges[0].last, 1000u);
}

// A failing load ends the daemon: the template it logged, then the status.
void print_template(const errlog_record &r) { std::fprintf(stderr, "template %d\n", r.index); }

// A database left empty by change means that no file is installed. template_index is matched
// against the line print_template writes to stderr, together with the exit status.
struct EndCase {
    const char *what;
    std::function<void(Buffer &)> change;  // of the installed database
    // Sets or clears HUBD_CDB_VERSION_LOCAL. A missing database ends with status 0 when it is set
    // and with 1 when it is not.
    bool version_local;
    int status;
    int template_index;
};

TEST_F(CdbTest, EveryWayADatabaseEndsTheDaemon) {
    const Buffer good = standard();
    const EndCase cases[] = {
        {"wrong checksum", [](Buffer &b) { b[200] ^= 1; }, true, 0, HUBD_2610_105_ER},
        {"length word above the file",
         [](Buffer &b) {
             // The checksum cannot be made for it: the walk would leave the file.
             store<uint32_t>(b.data(), uint32_t(b.size()));
         },
         true, 0, HUBD_2610_105_ER},
        {"length word below 80",
         [](Buffer &b) {
             // 60 is less than the header's own 80 bytes, though the file is longer.
             store<uint32_t>(b.data(), 60);
             // A wrong checksum logs the same template, so without this the case would pass
             // without reaching the length check.
             fix_assembled(b);
         },
         true, 0, HUBD_2610_105_ER},
        {"shorter than a header", [](Buffer &b) { b.resize(60); }, true, 0, HUBD_2610_105_ER},
        {"a section leaves the file",
         [](Buffer &b) {
             // A word of the first directory entry. A value of 1 << 30 puts the section far past
             // the end of the file.
             store<uint32_t>(b.data() + 80 + 8, 1u << 30);
             fix_assembled(b);
         },
         true, 0, HUBD_2610_105_ER},
        {"no database with -c", [](Buffer &b) { b.clear(); }, true, 0, HUBD_2610_104_ER},
        {"no database without -c", [](Buffer &b) { b.clear(); }, false, 1, HUBD_2610_101_ER},
        {"highest variety 65",
         [](Buffer &b) {
             // One above the limit. The checksum is right again after it, so the load gets as far
             // as the attributes.
             set_last_variety(b, section(b, DSECT_CLASS, 3), 65);
             fix_assembled(b);
         },
         true, 1, HUBD_2610_101_ER},
        {"variable class member beyond the attributes",
         [](Buffer &b) {
             uint32_t vc = section(b, DSECT_VAR_CLASS);
             hub_cdb_var_class h = load<hub_cdb_var_class>(b.data() + vc);
             // The members of a variable class follow its 40-byte head and its data. The low half
             // of this one is attribute number 9, more than the class has.
             store<uint32_t>(b.data() + vc + 40 + h.data_size, (3u << 16) | 9);
             fix_assembled(b);
         },
         true, 1, HUBD_2610_101_ER},
        {"manager id above the highest",
         [](Buffer &b) {
             // The manager's id is 4 bytes into its section. The highest id in this database is 1,
             // so 5 has no slot.
             store<uint16_t>(b.data() + section(b, DSECT_RSRC_MGR) + 4, 5);
             fix_assembled(b);
         },
         true, 1, HUBD_2610_101_ER},
    };
    for (const EndCase &c : cases) {
        // Each case starts from a fresh copy, so changes do not add up.
        Buffer db = good;
        c.change(db);
        // Without this a case with no database would load the one before it.
        fs::remove(kDb);
        if (!db.empty()) install(db);
        // The block runs in a child, so the writer, flags and version set there do not reach the
        // next case. CDB_version is taken from the changed file when it still has a full header,
        // so that a version mismatch is not what ends the load. Status 99 marks a load that came
        // through and matches no case.
        EXPECT_EXIT(
            {
                log_set_writer(print_template);
                hubd_flags = c.version_local ? pv_uint32_t{HUBD_CDB_VERSION_LOCAL} : 0u;
                std::snprintf(CDB_version, sizeof CDB_version, "%s",
                              pv::cdb::version_string(load<hub_cdb_header>(good.data())).c_str());
                if (db.size() >= 80)
                    std::snprintf(CDB_version, sizeof CDB_version, "%s",
                                  pv::cdb::version_string(load<hub_cdb_header>(db.data())).c_str());
                read_reloc_cdb();
                std::fprintf(stderr, "loaded\n");
                std::exit(99);
            },
            ::testing::ExitedWithCode(c.status), "template " + std::to_string(c.template_index))
            << c.what;
    }
}

TEST_F(CdbTest, VersionsFilesAndAccessListsThatEndTheDaemon) {
    const Buffer good = standard();
    install(good);
    // Runs body in a child, so the flags and hooks it changes are gone afterwards. A body that
    // returns exits with 99 and fails the match.
    auto end = [](std::function<void()> body, int status, int index) {
        EXPECT_EXIT(
            {
                log_set_writer(print_template);
                body();
                std::exit(99);
            },
            ::testing::ExitedWithCode(status), "template " + std::to_string(index));
    };
    // A version other than the file's: with -c, and without it (the fetch
    // has no source in this daemon).
    for (pv_uint32_t flags : {pv_uint32_t{HUBD_CDB_VERSION_LOCAL}, pv_uint32_t{0}})
        end(
            [flags] {
                hubd_flags = flags;
                // Three numbers that differ from the file's version; the file itself is good, so
                // nothing else can end the load.
                std::snprintf(CDB_version, sizeof CDB_version, "1,2,3");
                read_reloc_cdb();
            },
            1, HUBD_2610_101_ER);
    // mc.cdb_vers cannot be created.
    fs::create_directories(kVers);
    // A directory now has that name, so the version file cannot be opened for writing.
    end(
        [] {
            get_CDB_version_from_CDB();
            read_reloc_cdb();
        },
        0, HUBD_2610_106_ER);
    // Removed so that the next load gets past the version file to the access lists.
    fs::remove_all(kVers);
    // Neither the file's nor the built-in access lists.
    end(
        [] {
            // Fails whatever it is asked for, the file's lists or the built-in ones, which leaves
            // the load nothing to fall back on.
            cdb_load_hooks.acl_refresh = [](int) { return 1; };
            get_CDB_version_from_CDB();
            read_reloc_cdb();
        },
        1, HUBD_2610_101_ER);
    // The version from a file too short for a header, and from none.
    tb::write_file(kDb, Buffer(good.begin(), good.begin() + 79));
    // 79 bytes is one short of a header. Reading the version alone ends the daemon here, before
    // read_reloc_cdb is called.
    end(get_CDB_version_from_CDB, 0, HUBD_2610_105_ER);
    fs::remove(kDb);
    end(get_CDB_version_from_CDB, 0, HUBD_2610_104_ER);
}

}  // namespace
