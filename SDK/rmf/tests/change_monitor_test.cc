// Change monitors of a table: what a field change and an added row report,
// the growth and release of the monitor state, replacement by id, a column
// added under monitors, and match sets through a class control point.
#include <algorithm>
#include <utility>
#include <vector>

#include "control_support.h"
#include "table_support.h"

namespace rmftest {
namespace {

// Checks which reports a table sends when rows enter or leave the selections watched on it, and
// how the table's monitor state grows, shrinks and is released. ChangeMonitorTest writes to a
// local table whose callback stores each report, and the tests compare the stored reports with the
// expected ones. MatchSetTest puts a class control point in front of such a table and checks the
// enumeration, the notification and the answers that reach the fake library. Both groups look at
// the monitor counts inside the table through the accessors here, since reports alone would not
// show state left behind.
struct MonitorPeek : RMBaseTableV1 {
    // Naming the member through the derived struct passes the access check, yet the pointer to
    // member has the base class's type, so it applies to a plain table. No MonitorPeek object is
    // ever made.
    static pv_uint32_t monitors(RMBaseTableV1 *t) { return t->*(&MonitorPeek::itsCMNum); }
    // changeFields evaluates monitors only while this count is non-zero, and addFields does the
    // same with itsCMNumAdd. A count that is wrong after a replace or remove would silence reports
    // or cause needless work.
    static pv_uint32_t numSet(RMBaseTableV1 *t) { return t->*(&MonitorPeek::itsCMNumSet); }
    static pv_uint32_t numAdd(RMBaseTableV1 *t) { return t->*(&MonitorPeek::itsCMNumAdd); }
    static pv_uint32_t entries(RMBaseTableV1 *t) { return t->*(&MonitorPeek::itsCMNumEntries); }
    static void *block(RMBaseTableV1 *t) { return t->*(&MonitorPeek::pItsChgMonData); }
    // Copies one entry per column the monitor state has room for, so the vector's size tells that
    // room. The table needs a monitor, because the array belongs to the state.
    static std::vector<pv_uint32_t> positions(RMBaseTableV1 *t) {
        pv_uint32_t *p = t->*(&MonitorPeek::pItsCMInputNdx);
        return std::vector<pv_uint32_t>(p, p + t->*(&MonitorPeek::itsCMColumns));
    }
};

using Changes = std::vector<std::pair<pv_uint64_t, pv_uint32_t>>;
// These are the change types found in a report. They are not the flags given when a monitor is
// added, which come next.
constexpr pv_uint32_t kRm = RM_MATCH_SET_CHANGE_REMOVE, kAdd = RM_MATCH_SET_CHANGE_ADD;
// The flags choose the kind of write that is watched, not the direction of the change. With the
// remove flag alone a field change is reported on entering as well as on leaving; the add flag
// covers added rows only.
constexpr pv_uint32_t kBoth = RM_MATCH_SET_REMOVE | RM_MATCH_SET_ADD;

// One callback call: the row's key and the changes as pairs of monitor id and change type, in the
// order delivered.
struct Report {
    std::string key;
    Changes changes;
};

class ChangeMonitorTest : public TreeTest {
  protected:
    void SetUp() override {
        TreeTest::SetUp();
        table_ = tree().createLocalTable("/Local/cm", kv_columns(), kKvColumns);
        // The callback is a static function, so the fixture travels as the token and record()
        // casts it back.
        table_->setChangeCallback(&ChangeMonitorTest::record, this);
    }
    void TearDown() override {
        tree().closeTable(table_);
        TreeTest::TearDown();
    }
    static void record(void *token, pv_value_t *key, rm_match_set_change *changes,
                       pv_uint32_t count) {
        auto *self = static_cast<ChangeMonitorTest *>(token);
        // Key and changes are copied before anything else runs, so the stored report does not
        // depend on the caller's memory after the call.
        Report r{key->ptr_char, {}};
        for (pv_uint32_t i = 0; i < count; ++i)
            r.changes.emplace_back(changes[i].rm_match_set_id, changes[i].rm_change_type);
        self->reports_.push_back(r);
        // Runs after the report is stored. If the hook writes the table again, the nested report
        // therefore lands behind this one and reports_ keeps the order of the writes.
        if (self->onReport) self->onReport();
    }
    // Makes the same change through either write call, so that one list of expectations can serve
    // both.
    void setV(const char *key, pv_int32_t v, bool byIndex) {
        pv_value_t value = int_value(v);
        if (!byIndex) {
            table_->setFieldByKey(str_value(key), PV_CHAR_PTR, "V", &value, PV_INT32);
            return;
        }
        // A row's index is not known from its key, so the rows are scanned for it. The key string
        // read from each row belongs to the caller and is freed before the next turn.
        for (pv_int32_t row = 0, n = rows_of(table_); row < n; ++row) {
            pv_value_t k;
            table_->getFieldByIndex(row, "K", &k);
            bool same = std::strcmp(k.ptr_char, key) == 0;
            std::free(k.ptr_char);
            if (same) return table_->setFieldByIndex(row, "V", &value, PV_INT32);
        }
        FAIL() << "no row " << key;
    }
    // Joins the changes of all reports and empties the list, so the next step starts clean. The
    // number of calls is lost in the joining; a test that cares about it checks reports_.size()
    // first.
    Changes take() {
        Changes all;
        for (auto &r : reports_) all.insert(all.end(), r.changes.begin(), r.changes.end());
        reports_.clear();
        return all;
    }

    RMTableV1 *table_ = nullptr;
    std::vector<Report> reports_;
    std::function<void()> onReport;
};

TEST_F(ChangeMonitorTest, FieldChangesReportEnteringAndLeavingInBothForms) {
    struct Step {
        pv_int32_t v;
        Changes expected;
    };
    // The row starts at V = 5, outside "V > 10". 20 enters, 30 stays inside, 1 leaves, 2 stays
    // outside and 11 enters again; only the three crossings are reported.
    const Step steps[] = {
        {20, {{7, kAdd}}}, {30, {}}, {1, {{7, kRm}}}, {2, {}}, {11, {{7, kAdd}}},
    };
    for (bool byIndex : {false, true}) {
        SCOPED_TRACE(byIndex ? "by index" : "by key");
        const char *key = byIndex ? "i1" : "k1";
        add_kv(table_, key, 5);
        table_->addChangeMonitor("V > 10", 7, kBoth);
        for (const Step &s : steps) {
            setV(key, s.v, byIndex);
            ASSERT_LE(reports_.size(), 1u);
            if (!reports_.empty()) {
                EXPECT_EQ(reports_[0].key, key);
            }
            EXPECT_EQ(take(), s.expected) << "V = " << s.v;
        }
        // Other columns and deleted rows are never reported.
        pv_value_t n = str_value("x");
        table_->setFieldByKey(str_value(key), PV_CHAR_PTR, "N", &n, PV_CHAR_PTR);
        // The row is deleted at V = 11, while it is in the match set, and still no leaving is
        // reported.
        table_->deleteRows("K == $S", key);
        EXPECT_TRUE(reports_.empty());
        table_->removeChangeMonitor(7);
    }
}

TEST_F(ChangeMonitorTest, AddedRowsReportMatchingMonitorsNewestFirst) {
    table_->addChangeMonitor("  ", 1, kBoth);  // blank: every added row, no field change
    table_->addChangeMonitor("V > 10", 2, RM_MATCH_SET_ADD);
    table_->addChangeMonitor("V > 10", 3, RM_MATCH_SET_REMOVE);
    table_->addChangeMonitor("V == 0 && N == \"\"", 4, RM_MATCH_SET_ADD);
    EXPECT_EQ(MonitorPeek::monitors(table_), 4u);

    add_kv(table_, "a", 20);
    // V = 20 also satisfies monitor 3, but that one has only the remove flag and so ignores added
    // rows. Monitor 4 wants V == 0.
    EXPECT_EQ(take(), (Changes{{2, kAdd}, {1, kAdd}}));
    add_kv(table_, "b", 5);
    EXPECT_EQ(take(), (Changes{{1, kAdd}}));
    // V and N unset: their defaults are read back from the new row.
    pv_value_t k = str_value("c");
    table_->addRowV(1, "K", &k, PV_CHAR_PTR);
    EXPECT_EQ(take(), (Changes{{4, kAdd}, {1, kAdd}}));
    // Only the set monitor sees field changes; the blank one never does.
    setV("b", 50, false);
    ASSERT_EQ(reports_.size(), 1u);
    // V goes from 5 to 50. Monitor 2 has the same selection as 3 but only the add flag, so it
    // stays quiet.
    EXPECT_EQ(take(), (Changes{{3, kAdd}}));
}

TEST_F(ChangeMonitorTest, OneCallCarriesAllMonitorsAndTheSeventeenthGrowsTheArray) {
    add_kv(table_, "k", 0);
    // Sixteen monitors just fill the first block of entries; the next one doubles it to 32.
    for (pv_uint64_t id = 1; id <= 16; ++id) table_->addChangeMonitor("V > 10", id, kBoth);
    EXPECT_EQ(MonitorPeek::entries(table_), 16u);
    table_->addChangeMonitor("V > 10", 17, kBoth);
    EXPECT_EQ(MonitorPeek::entries(table_), 32u);
    setV("k", 99, false);
    // One write makes one call, with all 17 changes in it, instead of a call per monitor.
    ASSERT_EQ(reports_.size(), 1u);
    Changes expected;
    // The newest monitor comes first, so ids run from 17 down to 1. The unsigned id ends the loop
    // when it reaches 0.
    for (pv_uint64_t id = 17; id >= 1; --id) expected.emplace_back(id, kAdd);
    EXPECT_EQ(take(), expected);
}

TEST_F(ChangeMonitorTest, StateFollowsTheMonitorsAndBadMonitorsAreNotAdded) {
    table_->addChangeMonitor("V > 1", 1, kBoth);
    EXPECT_EQ(MonitorPeek::numSet(table_), 2u);  // V and the key
    EXPECT_EQ(MonitorPeek::numAdd(table_), 2u);
    // An unknown column or a syntax error adds nothing.
    for (const char *bad : {"Missing > 1", "V >", "S.x == 1"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(table_->addChangeMonitor(bad, 2, kBoth), RMOperErrorV1);
        // A refused monitor must leave both counts as they were, including those for columns found
        // before the error.
        EXPECT_EQ(MonitorPeek::monitors(table_), 1u);
        EXPECT_EQ(MonitorPeek::numSet(table_), 2u);
    }
    // The same id replaces the monitor, counts consistent.
    table_->addChangeMonitor("N == \"z\"", 1, RM_MATCH_SET_REMOVE);
    EXPECT_EQ(MonitorPeek::monitors(table_), 1u);
    EXPECT_EQ(MonitorPeek::numSet(table_), 2u);  // N and the key
    // The replacement has only the remove flag, so the add count of the old monitor has to go back
    // to zero.
    EXPECT_EQ(MonitorPeek::numAdd(table_), 0u);
    // Had "V > 1" survived, adding this row with V = 5 would be reported. The write of 9 touches a
    // column that the new selection does not use.
    add_kv(table_, "k", 5);
    setV("k", 9, false);
    EXPECT_TRUE(reports_.empty());
    pv_value_t z = str_value("z");
    table_->setFieldByKey(str_value("k"), PV_CHAR_PTR, "N", &z, PV_CHAR_PTR);
    EXPECT_EQ(take(), (Changes{{1, kAdd}}));

    table_->removeChangeMonitor(42);  // absent: nothing changes
    EXPECT_EQ(MonitorPeek::monitors(table_), 1u);
    table_->removeChangeMonitor(1);
    // Removing the last monitor releases the whole block, and the count held for the key goes with
    // it.
    EXPECT_EQ(MonitorPeek::block(table_), nullptr);
    EXPECT_EQ(MonitorPeek::numSet(table_), 0u);
    EXPECT_EQ(MonitorPeek::entries(table_), 0u);
    table_->addChangeMonitor("V > 1", 3, kBoth);
    ASSERT_NE(MonitorPeek::block(table_), nullptr);
    // In fresh state no column has an input position yet, not even V and the key, which the new
    // monitor uses. The mark for that is 0xFFFFFFFF.
    for (pv_uint32_t p : MonitorPeek::positions(table_)) EXPECT_EQ(p, 0xFFFFFFFFu);
}

TEST_F(ChangeMonitorTest, AColumnAddedBeforeAMonitorGetsRoomInTheState) {
    // The state is sized for the columns of this moment, which is what the columns added below
    // outgrow.
    table_->addChangeMonitor("V > 10", 1, kBoth);
    size_t before = MonitorPeek::positions(table_).size();
    sr_column_struct_t extra[3];
    // Fields that are not set below must be zero, since the whole struct is handed to the
    // registry.
    std::memset(extra, 0, sizeof extra);
    const char *names[3] = {"W", "X", "Y"};
    for (int i = 0; i < 3; ++i) {
        extra[i].name = const_cast<char *>(names[i]);
        extra[i].type = PV_INT32;
        extra[i].qualifier = SR_STANDARD;
    }
    // The columns go straight to the registry by handle, not through the table object. The object
    // can take them into account only when the next monitor is added.
    ASSERT_EQ(sr_add_columns(table_->getHandle(), extra, 3), 0);
    table_->addChangeMonitor("Y > 10", 2, kBoth);
    // Uses Y, the last of the three, so room for only some of the new columns would not be enough.
    EXPECT_EQ(MonitorPeek::positions(table_).size(), before + 3);
    add_kv(table_, "k", 0);
    EXPECT_TRUE(reports_.empty());
    pv_value_t y = int_value(40), v = int_value(40);
    // Both fields go from 0 to 40 in one call, so a monitor from before the growth and one from
    // after it must both still find their column.
    table_->setFieldsByKeyV(str_value("k"), PV_CHAR_PTR, 2, "Y", &y, PV_INT32, "V", &v, PV_INT32);
    EXPECT_EQ(take(), (Changes{{2, kAdd}, {1, kAdd}}));
}

TEST_F(ChangeMonitorTest, StructuredDataFieldsResolveThroughTheColumnLayout) {
    static sr_sd_field_def_t fields[2] = {{PV_INT32, const_cast<char *>("a")},
                                          {PV_CHAR_PTR, const_cast<char *>("b")}};
    // The definition ends in an array of fields, so the buffer holds the struct plus two of them.
    // It is static and aligned, so the column definition can point at it for as long as the table
    // exists.
    alignas(sr_sd_def_t) static unsigned char layout[sizeof(sr_sd_def_t) + sizeof fields];
    auto *def = reinterpret_cast<sr_sd_def_t *>(layout);
    def->number_of_fields = 2;
    std::memcpy(def->fields, fields, sizeof fields);
    const RMColumn columns[] = {
        {"K", PV_CHAR_PTR, SR_PRIMARY_KEY, nullptr, 0, nullptr},
        {"S", PV_SD_PTR, SR_STANDARD, nullptr, 0, def},
    };
    RMTableV1 *t = tree().createLocalTable("/Local/sd", columns, 2);
    t->setChangeCallback(&ChangeMonitorTest::record, this);
    // The name S.a is looked up in the layout given with column S, which is why that column
    // carries def.
    t->addChangeMonitor("S.a > 3", 9, kBoth);
    auto sdOf = [](pv_int32_t a) { return RMMakeSdImmV1(2, PV_INT32, a, PV_CHAR_PTR, "text"); };
    pv_structured_data_t *low = sdOf(1), *high = sdOf(8);
    pv_value_t k = str_value("r"), s;
    s.ptr_sd = low;
    // The field a is 1 in the added row, below the limit of 3; the later write of 8 enters the
    // set.
    t->addRowV(2, "K", &k, PV_CHAR_PTR, "S", &s, PV_SD_PTR);
    EXPECT_TRUE(reports_.empty());
    s.ptr_sd = high;
    t->setFieldByKey(k, PV_CHAR_PTR, "S", &s, PV_SD_PTR);
    EXPECT_EQ(take(), (Changes{{9, kAdd}}));
    std::free(low);
    std::free(high);
    tree().closeTable(t);
}

TEST_F(ChangeMonitorTest, TheCallbackMayWriteTheSameTable) {
    add_kv(table_, "k", 0);
    table_->addChangeMonitor("V > 10", 1, kBoth);
    int depth = 0;
    onReport = [&] {
        // The write from inside the hook causes a second report and so a second call. Without this
        // stop the hook would write once more.
        if (++depth > 1) return;
        setV("k", 0, true);  // leaves the match set again, from inside the report
    };
    setV("k", 20, true);
    ASSERT_EQ(reports_.size(), 2u);
    // The outer write took V from 0 to 20 and the nested one back to 0, so entering is stored
    // first and leaving second.
    EXPECT_EQ(reports_[0].key, "k");
    EXPECT_EQ(reports_[1].key, "k");
    EXPECT_EQ(take(), (Changes{{1, kAdd}, {1, kRm}}));
    EXPECT_EQ(value_of(table_, "k"), 0);
}

// ---- match sets through a class ----

class MatchSetTest : public ControlTest {
  protected:
    void SetUp() override {
        ControlTest::SetUp();
        std::string pattern =
            (std::filesystem::temp_directory_path() / "pv-rmf-ms-XXXXXX").string();
        // mkdtemp writes the chosen name into the pattern, so the directory is known only after
        // this call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ms = pattern;
        tree = std::make_unique<RMTreeV1>((dir_ms + "/server").c_str());
        // The table below lives under /Local, so that mount must exist first.
        ASSERT_EQ(sr_mount_transient(tree->getRegistryTree(), "/Local"), 0);
        static const RMColumn columns[] = {
            {"ResourceHandle", PV_RSRC_HANDLE_PTR, SR_PRIMARY_KEY, nullptr, 0, nullptr},
            {"V", PV_INT32, SR_STANDARD, nullptr, 0, nullptr},
        };
        table = tree->createLocalTable("/Local/res", columns, 2);
        for (std::uint32_t i = 1; i <= 3; ++i) {
            handles[i] = handle(i);
            pv_value_t h, v = int_value(static_cast<pv_int32_t>(i));
            // The value points into the fixture's handles array. Slot 0 stays unused, so that row
            // i has the handle at index i.
            h.ptr_rsrc_handle = &handles[i];
            table->addRowV(2, "ResourceHandle", &h, PV_RSRC_HANDLE_PTR, "V", &v, PV_INT32);
        }
        // The list is static and outlives a test, so ids of an earlier one are dropped here.
        enumerated().clear();
    }
    void TearDown() override {
        // The table is closed while its tree still exists, and the directory is removed only when
        // the tree is gone.
        tree->closeTable(table);
        tree.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_ms, ec);
        ControlTest::TearDown();
    }
    // A function-local static, because the response callback is a plain function pointer and its
    // lambda can capture nothing.
    static std::vector<std::uint32_t> &enumerated() {
        static std::vector<std::uint32_t> ids;
        return ids;
    }
    rm_enum_resources_response *enumRecord() {
        // Static, so the pointer returned stays valid after the call. The next call fills the same
        // record again, so one response is used at a time.
        static rm_enum_resources_response r;
        r = loggingRecord<rm_enum_resources_response>();
        r.EnumerateResourcesResponse = [](rm_enum_resources_response *,
                                          pv_resource_handle_t *h) -> pv_int32_t {
            enumerated().push_back(h->id.id1);
            return 0;
        };
        return &r;
    }
    rm_simple_response *simpleRecord() {
        static rm_simple_response r;
        r = loggingRecord<rm_simple_response>();
        return &r;
    }
    // Returns the names of the calls so far and clears them, so each check sees only what came
    // after the previous one.
    std::vector<std::string> entries() {
        std::vector<std::string> out;
        for (auto &c : fake.calls()) out.push_back(c.entry);
        fake.clear();
        return out;
    }
    void setV(std::uint32_t i, pv_int32_t v) {
        pv_value_t key, value = int_value(v);
        key.ptr_rsrc_handle = &handles[i];
        table->setFieldByKey(key, PV_RSRC_HANDLE_PTR, "V", &value, PV_INT32);
    }

    std::string dir_ms;
    std::unique_ptr<RMTreeV1> tree;
    RMTableV1 *table = nullptr;
    pv_resource_handle_t handles[4];
};

using Strings = std::vector<std::string>;

TEST_F(MatchSetTest, AMatchSetAnswersItsRowsAndReportsLaterChanges) {
    rccp->setResourceTable(table);
    rccp->setLibraryToken(reinterpret_cast<rm_lib_token_t>(0x51));
    RMRccpV1 *base = rccp;
    // The qualified name runs the base class's own operation, even where the test's control point
    // overrides it.
    base->RMRccpV1::startMonitoringMatchSet(new RMxEnumResourcesResponseV1(enumRecord()), "V >= 2",
                                            77, RM_MATCH_SET_REMOVE | RM_MATCH_SET_ADD);
    EXPECT_EQ(entries(), (Strings{"ResponseComplete"}));
    std::vector<std::uint32_t> ids = enumerated();
    // The test asks which rows were answered, not in which order.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{2, 3}));

    // V goes from 1 to 9 and crosses the limit of 2. Rows 2 and 3 were inside from the start and
    // cause no notification.
    setV(1, 9);  // enters the set
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].entry, "NotifyMatchSetsChanged");
    EXPECT_EQ(calls[0].args, (Args{0x51, 1}));
    fake.clear();

    base->RMRccpV1::stopMonitoringMatchSet(new RMxSimpleResponseV1(simpleRecord()), 77);
    calls = fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].entry, "SimpleResponse");
    EXPECT_EQ(calls[0].args, (Args{0}));
    fake.clear();
    // Going from 9 back to 0 would leave the set, so silence here shows that the monitor is really
    // gone.
    setV(1, 0);
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_EQ(MonitorPeek::monitors(table), 0u);

    // An empty string answers every row; a text that does not compile takes
    // its monitor back.
    enumerated().clear();
    base->RMRccpV1::startMonitoringMatchSet(new RMxEnumResourcesResponseV1(enumRecord()), "", 78,
                                            RM_MATCH_SET_ADD);
    EXPECT_EQ(enumerated().size(), 3u);
    EXPECT_EQ(entries(), (Strings{"ResponseComplete"}));
    base->RMRccpV1::startMonitoringMatchSet(new RMxEnumResourcesResponseV1(enumRecord()), "V == $S",
                                            79, RM_MATCH_SET_ADD);
    EXPECT_EQ(entries(), (Strings{"ResponseCompleteError"}));
    // The one that remains is 78.
    EXPECT_EQ(MonitorPeek::monitors(table), 1u);  // the failed one was taken back
}

// The fixture's table exists, but it is never given to the control point, so each operation has to
// answer through its own response and leave the table without a monitor.
TEST_F(MatchSetTest, WithoutATableBothOperationsAnswer2610_800) {
    RMRccpV1 *base = rccp;
    base->RMRccpV1::startMonitoringMatchSet(new RMxEnumResourcesResponseV1(enumRecord()), "V > 1",
                                            5, RM_MATCH_SET_ADD);
    base->RMRccpV1::stopMonitoringMatchSet(new RMxSimpleResponseV1(simpleRecord()), 5);
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].entry, "ResponseCompleteError");
    EXPECT_EQ(calls[0].args, (Args{0x10000}));
    EXPECT_EQ(calls[1].entry, "SimpleResponse");
    EXPECT_EQ(calls[1].args, (Args{0x10000}));
    EXPECT_EQ(MonitorPeek::monitors(table), 0u);
}

}  // namespace
}  // namespace rmftest
