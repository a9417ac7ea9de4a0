// Tables from attribute definitions: creation, the class table's row, the
// layout and node checks, the conversions of a rebuild, the leftover
// temporary table, and rebuilds killed at random points and at each file step.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include <pv/SRio.h>

#include "table_build_internal.h"
#include "table_internal.h"
#include "table_support.h"

namespace rmftest {
namespace {

pv_int32_t gNode = 1;

int fakeClusterInfo(cu_cluster_info_t *info) {
    info->cu_node_number = gNode;
    return 0;
}

RMPersAttrDefs def(const char *name, pv_data_type_t type, void *deflt = nullptr,
                   pv_uint32_t numDefaults = 0, sr_sd_def_t *sd = nullptr) {
    RMPersAttrDefs d;
    std::memset(&d, 0, sizeof d);
    d.pName = name;
    d.dataType = type;
    d.pSdDef = sd;
    d.pDefaultValue = deflt;
    d.numDefaults = numDefaults;
    d.varieties[0] = 0x02;
    return d;
}

// A structured-data layout owned by the test.
struct SdDefBlock {
    std::vector<unsigned char> block;
    explicit SdDefBlock(std::vector<std::pair<pv_data_type_t, const char *>> fields)
        : block(offsetof(sr_sd_def_t, fields) + (fields.size() + 1) * sizeof(sr_sd_field_def_t)) {
        sr_sd_def_t *d = get();
        d->number_of_fields = static_cast<pv_uint32_t>(fields.size());
        for (size_t i = 0; i < fields.size(); ++i) {
            d->fields[i].type = fields[i].first;
            d->fields[i].name = const_cast<char *>(fields[i].second);
        }
    }
    sr_sd_def_t *get() { return reinterpret_cast<sr_sd_def_t *>(block.data()); }
};

class TableBuildTest : public TreeTest {
  protected:
    void SetUp() override {
        TreeTest::SetUp();
        gNode = 1;
        pv::rmf::clusterInfo = fakeClusterInfo;
    }
    void TearDown() override {
        pv::rmf::clusterInfo = cu_get_cluster_info_1;
        TreeTest::TearDown();
    }
    // Builds the table of the definitions and closes it again.
    int morph(const std::vector<RMPersAttrDefs> &defs, int nodeFlag = 1) {
        int created = -1;
        RMCachedTableV1 *t =
            morphTable(&tree(), "/T", defs.data(), static_cast<pv_uint32_t>(defs.size()), "K",
                       nullptr, nodeFlag, &created);
        tree().closeTable(t);
        return created;
    }
    // Runs f on the server table itself.
    template <class F>
    void onServer(F &&f, const char *name = "/T") {
        RMTableV1 *t = tree().openServerTable(name, SR_READ | SR_WRITE);
        Finally close([&] { tree().closeTable(t); });
        f(t);
    }
    pv_value_t field(const char *key, const char *column) {
        pv_value_t v;
        std::memset(&v, 0, sizeof v);
        onServer([&](RMTableV1 *t) { t->getFieldByKey(str_value(key), PV_CHAR_PTR, column, &v); });
        return v;
    }
    pv_data_type_t typeOf(const char *column) {
        pv_data_type_t type = PV_UNKNOWN;
        onServer([&](RMTableV1 *t) { type = TablePeek::dataType(t, column); });
        return type;
    }
    using Finally = pv::rmf::Finally<std::function<void()>>;
};

TEST_F(TableBuildTest, FirstStartCreatesAndTheClassTableGetsItsOneRow) {
    pv_int32_t variety = 7;
    const RMPersAttrDefn classDefs[] = {
        {"Variety", PV_INT32, &variety, 0, 0},
        {"Name", PV_CHAR_PTR, const_cast<char *>("cls"), 0, 0},
    };
    for (int start = 0; start < 2; ++start) {
        RMCachedTableV1 *c = RMCreateClassTableV1(&tree(), "/C", classDefs, 2, "Variety");
        EXPECT_EQ(rows_of(c), 1) << "start " << start;
        pv_value_t v, name;
        c->getFieldByIndex(0, "Variety", &v);
        c->getFieldByIndex(0, "Name", &name);
        EXPECT_EQ(v.val_int32, 7);
        EXPECT_STREQ(name.ptr_char, "cls");
        std::free(name.ptr_char);
        tree().closeTable(c);
    }

    const RMPersAttrDef resourceDefs[] = {
        {"K", PV_CHAR_PTR, nullptr, nullptr, 0, 0},
        {"V", PV_INT32, nullptr, &variety, 0, 0},
    };
    RMCachedTableV1 *r = RMCreateResourceTableV1(&tree(), "/R", resourceDefs, 2, "K", nullptr);
    EXPECT_EQ(rows_of(r), 0);
    add_kv(r, "a", 1);
    tree().closeTable(r);
    std::vector<RMPersAttrDefs> same = {def("K", PV_CHAR_PTR), def("V", PV_INT32, &variety)};
    int created = -1;
    r = morphTable(&tree(), "/R", same.data(), 2, "K", nullptr, 1, &created);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(value_of(r, "a"), 1);
    tree().closeTable(r);
}

TEST_F(TableBuildTest, UnchangedDefinitionsCopyNothingAndAddedAttributesTakeTheirDefault) {
    std::vector<RMPersAttrDefs> defs = {def("K", PV_CHAR_PTR), def("V", PV_INT32),
                                        def("Gone", PV_INT32)};
    EXPECT_EQ(morph(defs), 1);
    std::vector<std::string> order;
    onServer([&](RMTableV1 *t) {
        for (int i = 0; i < 5; ++i) add_kv(t, ("k" + std::to_string(4 - i)).c_str(), i * 10);
        for (int i = 0; i < 3; ++i) {
            pv_value_t v = int_value(20);
            t->setFieldByKey(str_value("k2"), PV_CHAR_PTR, "V", &v, PV_INT32);
        }
        for (pv_int32_t row = 0; row < 5; ++row) {
            pv_value_t k;
            t->getFieldByIndex(row, "K", &k);
            order.push_back(k.ptr_char);
            std::free(k.ptr_char);
        }
    });
    // A row's change counter starts afresh only in a rebuilt table.
    auto counterOfK2 = [&] { return field("k2", "RowChangeCounter").val_uint64; };
    pv_uint64_t before = counterOfK2();
    EXPECT_EQ(morph(defs), 0);
    EXPECT_EQ(counterOfK2(), before);

    pv_int32_t nine = 9;
    defs = {def("K", PV_CHAR_PTR), def("V", PV_INT32), def("W", PV_INT32, &nine)};
    morph(defs);
    EXPECT_NE(counterOfK2(), before);
    EXPECT_EQ(typeOf("Gone"), PV_UNKNOWN);
    onServer([&](RMTableV1 *t) {
        ASSERT_EQ(rows_of(t), 5);
        for (pv_int32_t row = 0; row < 5; ++row) {  // number and order kept
            pv_value_t k, v, w;
            t->getFieldsByIndexV(row, 3, "K", &k, "V", &v, "W", &w);
            EXPECT_EQ(k.ptr_char, order[static_cast<size_t>(row)]);
            pv_int32_t expected = 10 * (4 - (k.ptr_char[1] - '0'));
            EXPECT_EQ(v.val_int32, expected);
            EXPECT_EQ(w.val_int32, 9);
            std::free(k.ptr_char);
        }
    });
}

struct Retype {
    const char *name;
    pv_data_type_t from, to;
    std::function<pv_value_t()> make;  // the stored value
    std::function<void(const pv_value_t &)> check;
};

pv_value_t v64(pv_int64_t i) {
    pv_value_t v;
    v.val_int64 = i;
    return v;
}
pv_value_t vf(double d) {
    pv_value_t v;
    v.val_float64 = d;
    return v;
}

TEST_F(TableBuildTest, RetypedColumnsConvertTheirValues) {
    static pv_int32_t four_five[] = {4, 5}, one_minus_two[] = {1, -2};
    const Retype cases[] = {
        {"int32 to int64 keeps the sign", PV_INT32, PV_INT64, [] { return int_value(-5); },
         [](const pv_value_t &v) { EXPECT_EQ(v.val_int64, -5); }},
        {"float to int32 truncates", PV_FLOAT64, PV_INT32, [] { return vf(2.9); },
         [](const pv_value_t &v) { EXPECT_EQ(v.val_int32, 2); }},
        {"negative float toward zero", PV_FLOAT64, PV_INT64, [] { return vf(-2.9); },
         [](const pv_value_t &v) { EXPECT_EQ(v.val_int64, -2); }},
        {"float beyond int32 saturates", PV_FLOAT64, PV_INT32, [] { return vf(1e20); },
         [](const pv_value_t &v) { EXPECT_EQ(v.val_int32, std::numeric_limits<int32_t>::max()); }},
        {"negative float to uint32 saturates at 0", PV_FLOAT64, PV_UINT32, [] { return vf(-7.5); },
         [](const pv_value_t &v) { EXPECT_EQ(v.val_uint32, 0u); }},
        {"NaN becomes 0", PV_FLOAT64, PV_UINT64, [] { return vf(std::nan("")); },
         [](const pv_value_t &v) { EXPECT_EQ(v.val_uint64, 0u); }},
        {"int64 to int32 keeps the low bits", PV_INT64, PV_INT32,
         [] { return v64((1LL << 40) + 5); },
         [](const pv_value_t &v) { EXPECT_EQ(v.val_int32, 5); }},
        {"uint64 to float unsigned", PV_UINT64, PV_FLOAT64,
         [] { return v64(static_cast<pv_int64_t>(1ULL << 63)); },
         [](const pv_value_t &v) { EXPECT_EQ(v.val_float64, 9223372036854775808.0); }},
        {"text to a one-element array", PV_CHAR_PTR, PV_CHAR_PTR_ARRAY,
         [] { return str_value("abc"); },
         [](const pv_value_t &v) {
             ASSERT_EQ(v.ptr_array->element_count, 1u);
             EXPECT_STREQ(v.ptr_array->elements[0].ptr_char, "abc");
         }},
        {"array to its first element", PV_INT32_ARRAY, PV_INT32,
         [] {
             pv_value_t v;
             v.ptr_array = RMMakeArrayV1(PV_INT32_ARRAY, 2, four_five);
             return v;
         },
         [](const pv_value_t &v) { EXPECT_EQ(v.val_int32, 4); }},
        {"int array to float array", PV_INT32_ARRAY, PV_FLOAT64_ARRAY,
         [] {
             pv_value_t v;
             v.ptr_array = RMMakeArrayV1(PV_INT32_ARRAY, 2, one_minus_two);
             return v;
         },
         [](const pv_value_t &v) {
             ASSERT_EQ(v.ptr_array->element_count, 2u);
             EXPECT_EQ(v.ptr_array->elements[0].val_float64, 1.0);
             EXPECT_EQ(v.ptr_array->elements[1].val_float64, -2.0);
         }},
    };
    for (const Retype &c : cases) {
        SCOPED_TRACE(c.name);
        tree().deleteServerTable("/T");
        morph({def("K", PV_CHAR_PTR), def("X", c.from)});
        pv_value_t stored = c.make();
        onServer([&](RMTableV1 *t) {
            pv_value_t k = str_value("r");
            t->addRowV(2, "K", &k, PV_CHAR_PTR, "X", &stored, static_cast<int>(c.from));
        });
        if (c.from >= PV_INT32_ARRAY) std::free(stored.ptr_array);
        morph({def("K", PV_CHAR_PTR), def("X", c.to)});
        EXPECT_EQ(typeOf("X"), c.to);
        pv_value_t got = field("r", "X");
        c.check(got);
        if (c.to >= PV_CHAR_PTR) std::free(got.ptr_char);
    }
}

TEST_F(TableBuildTest, IncompatibleTypesFailBeforeAnythingChanges) {
    morph({def("K", PV_CHAR_PTR), def("X", PV_CHAR_PTR)});
    onServer([](RMTableV1 *t) {
        pv_value_t k = str_value("r"), x = str_value("12");
        t->addRowV(2, "K", &k, PV_CHAR_PTR, "X", &x, PV_CHAR_PTR);
    });
    std::vector<RMPersAttrDefs> defs = {def("K", PV_CHAR_PTR), def("X", PV_INT32)};
    EXPECT_THROW(morphTable(&tree(), "/T", defs.data(), 2, "K", nullptr, 1, nullptr),
                 RMOperErrorV1);
    EXPECT_EQ(typeOf("X"), PV_CHAR_PTR);
    pv_value_t x = field("r", "X");
    EXPECT_STREQ(x.ptr_char, "12");
    std::free(x.ptr_char);
    EXPECT_EQ(mounts(), 0u);  // every table was closed
}

TEST_F(TableBuildTest, ALeftoverTemporaryTableIsReplacedByTheRebuild) {
    morph({def("K", PV_CHAR_PTR), def("V", PV_INT32)});
    onServer([](RMTableV1 *t) { add_kv(t, "a", 3); });
    RMTableV1 *junk = tree().createServerTable("/T_tmp", kv_columns(), kKvColumns);
    add_kv(junk, "junk", 1);
    tree().closeTable(junk);
    morph({def("K", PV_CHAR_PTR), def("V", PV_INT64)});
    EXPECT_THROW(tree().openServerTable("/T_tmp", SR_READ), RMNoTableV1);
    onServer([](RMTableV1 *t) { EXPECT_EQ(rows_of(t), 1); });
    EXPECT_EQ(field("a", "V").val_int64, 3);
}

TEST_F(TableBuildTest, ANewNodeNumberRelocatesNodeColumnsAndLooseHandles) {
    std::vector<RMPersAttrDefs> defs = {def("K", PV_CHAR_PTR),
                                        def("NodeNumber", PV_UINT32),
                                        def("NodeList", PV_UINT32_ARRAY),
                                        def("H", PV_RSRC_HANDLE_PTR),
                                        def("F", PV_RSRC_HANDLE_PTR),
                                        def("HA", PV_RSRC_HANDLE_PTR_ARRAY)};
    morph(defs);
    pv_resource_handle_t loose = cu_gen_resource_handle_1(11, 1, 3, 0);
    pv_resource_handle_t fixed = cu_gen_resource_handle_1(12, 1, 3, 1);
    pv_resource_handle_t list[2] = {loose, fixed};
    const pv_resource_handle_t *listPtrs[2] = {&list[0], &list[1]};
    onServer([&](RMTableV1 *t) {
        pv_value_t k = str_value("r"), h, f, ha;
        h.ptr_rsrc_handle = &loose;
        f.ptr_rsrc_handle = &fixed;
        ha.ptr_array = RMMakeArrayV1(PV_RSRC_HANDLE_PTR_ARRAY, 2, listPtrs);
        // NodeNumber and NodeList take this node's defaults.
        t->addRowV(4, "K", &k, PV_CHAR_PTR, "H", &h, PV_RSRC_HANDLE_PTR, "F", &f,
                   PV_RSRC_HANDLE_PTR, "HA", &ha, PV_RSRC_HANDLE_PTR_ARRAY);
        std::free(ha.ptr_array);
    });
    EXPECT_EQ(field("r", "NodeNumber").val_uint32, 1u);
    // A row's change counter starts afresh only in a rebuilt table.
    onServer([&](RMTableV1 *t) {
        pv_value_t f;
        f.ptr_rsrc_handle = &fixed;
        for (int i = 0; i < 3; ++i)
            t->setFieldByKey(str_value("r"), PV_CHAR_PTR, "F", &f, PV_RSRC_HANDLE_PTR);
    });
    pv_uint64_t before = field("r", "RowChangeCounter").val_uint64;
    morph(defs);  // same node: nothing to do
    EXPECT_EQ(field("r", "RowChangeCounter").val_uint64, before);

    gNode = 2;
    morph(defs);
    EXPECT_NE(field("r", "RowChangeCounter").val_uint64, before);
    EXPECT_EQ(field("r", "NodeNumber").val_uint32, 2u);
    pv_value_t nodes = field("r", "NodeList");
    ASSERT_EQ(nodes.ptr_array->element_count, 1u);
    EXPECT_EQ(nodes.ptr_array->elements[0].val_uint32, 2u);
    std::free(nodes.ptr_array);
    pv_value_t h = field("r", "H"), f = field("r", "F"), ha = field("r", "HA");
    EXPECT_EQ(cu_get_resource_location_1(h.ptr_rsrc_handle), 2);
    EXPECT_EQ(cu_get_resource_location_1(f.ptr_rsrc_handle), 1);
    ASSERT_EQ(ha.ptr_array->element_count, 2u);
    EXPECT_EQ(cu_get_resource_location_1(ha.ptr_array->elements[0].ptr_rsrc_handle), 2);
    EXPECT_EQ(cu_get_resource_location_1(ha.ptr_array->elements[1].ptr_rsrc_handle), 1);
    std::free(h.ptr_rsrc_handle);
    std::free(f.ptr_rsrc_handle);
    std::free(ha.ptr_array);
    // New rows default to the new node, too.
    onServer([](RMTableV1 *t) {
        pv_value_t k = str_value("s");
        t->addRowV(1, "K", &k, PV_CHAR_PTR);
    });
    EXPECT_EQ(field("s", "NodeNumber").val_uint32, 2u);
}

TEST_F(TableBuildTest, StructuredDataMovesFieldsByName) {
    SdDefBlock oldLayout({{PV_INT32, "a"}, {PV_CHAR_PTR, "b"}});
    SdDefBlock newLayout({{PV_CHAR_PTR, "b"}, {PV_INT64, "a"}, {PV_INT32, "c"}});
    EXPECT_EQ(createSdMap(oldLayout.get(), oldLayout.get()), nullptr);
    EXPECT_EQ(check_compat_types(PV_SD_PTR, oldLayout.get(), PV_SD_PTR, newLayout.get()), 1);
    morph({def("K", PV_CHAR_PTR), def("S", PV_SD_PTR, nullptr, 0, oldLayout.get())});
    onServer([](RMTableV1 *t) {
        pv_value_t k = str_value("r"), s;
        s.ptr_sd = RMMakeSdImmV1(2, PV_INT32, -4, PV_CHAR_PTR, "text");
        t->addRowV(2, "K", &k, PV_CHAR_PTR, "S", &s, PV_SD_PTR);
        std::free(s.ptr_sd);
    });
    morph({def("K", PV_CHAR_PTR), def("S", PV_SD_PTR, nullptr, 0, newLayout.get())});
    pv_value_t s = field("r", "S");
    ASSERT_EQ(s.ptr_sd->element_count, 3u);
    EXPECT_EQ(s.ptr_sd->elements[0].data_type, PV_CHAR_PTR);
    EXPECT_STREQ(s.ptr_sd->elements[0].value.ptr_char, "text");
    EXPECT_EQ(s.ptr_sd->elements[1].data_type, PV_INT64);
    EXPECT_EQ(s.ptr_sd->elements[1].value.val_int64, -4);
    EXPECT_EQ(s.ptr_sd->elements[2].data_type, PV_INT32);
    EXPECT_EQ(s.ptr_sd->elements[2].value.val_int32, 0);
    std::free(s.ptr_sd);
}

TEST(TableBuildValues, CompatibilityAndFreeList) {
    struct Case {
        pv_data_type_t from, to;
        int expected;
    } cases[] = {
        {PV_INT32, PV_INT32, 0},
        {PV_INT32, PV_FLOAT64, 1},
        {PV_CHAR_PTR, PV_CHAR_PTR_ARRAY, 1},
        {PV_UINT64_ARRAY, PV_INT32, 1},
        {PV_CHAR_PTR, PV_INT32, -1},
        {PV_RSRC_HANDLE_PTR, PV_BINARY_PTR, -1},
        {PV_SD_PTR, PV_INT32, -1},
        {PV_SD_PTR, PV_SD_PTR_ARRAY, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(check_compat_types(c.from, nullptr, c.to, nullptr), c.expected)
            << c.from << " -> " << c.to;

    RMFreeList *list = nullptr;
    for (int i = 0; i < 200; ++i) addToFreeList(&list, std::malloc(8));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 200u);
    EXPECT_EQ(list->capacity, 256u);
    freeItemsInList(&list);
    EXPECT_EQ(list, nullptr);

    pv_value_t v;
    initValue(&v, PV_RSRC_HANDLE_PTR);
    EXPECT_EQ(v.ptr_rsrc_handle, cu_ptr_invld_rsrc_hndl_1);
    v.val_int64 = -1;
    initValue(&v, PV_UINT64);
    EXPECT_EQ(v.val_uint64, 0u);
}

// ---- rebuilds killed part-way ----

// Enough rows that the table's file takes several writes; more add nothing
// but time to each rebuild.
constexpr int kRows = 200;

const RMColumn kColumnsA[] = {
    {"K", PV_CHAR_PTR, SR_PRIMARY_KEY, nullptr, 0, nullptr},
    {"V", PV_INT32, SR_STANDARD, nullptr, 0, nullptr},
    {"S", PV_CHAR_PTR, SR_STANDARD, nullptr, 0, nullptr},
};

// Zero-padded: the registry keeps rows in key order.
std::string keyOf(int row) {
    char key[16];
    std::snprintf(key, sizeof key, "k%05d", row);
    return key;
}

std::vector<RMPersAttrDefs> layout(bool wide) {
    static pv_int32_t nine = 9;
    if (!wide) return {def("K", PV_CHAR_PTR), def("V", PV_INT32), def("S", PV_CHAR_PTR)};
    return {def("K", PV_CHAR_PTR), def("V", PV_INT64), def("S", PV_CHAR_PTR),
            def("W", PV_INT32, &nine)};
}

// In a child: 0 when the table has either layout with all rows intact.
int checkRows(RMTreeV1 &tree, bool *wide) {
    RMTableV1 *t = tree.openServerTable("/T", SR_READ);
    pv_data_type_t v = TablePeek::dataType(t, "V");
    *wide = v == PV_INT64;
    int rc = 0;
    if (v != PV_INT32 && v != PV_INT64) rc = 10;
    if (rc == 0 && (TablePeek::dataType(t, "W") == PV_INT32) != *wide) rc = 11;
    if (rc == 0 && rows_of(t) != kRows) rc = 12;
    for (int row = 0; rc == 0 && row < kRows; row += kRows / 10 - 1) {
        pv_value_t k, value, s;
        t->getFieldsByIndexV(row, 3, "K", &k, "V", &value, "S", &s);
        std::string key = keyOf(row), text = "s" + std::to_string(row);
        pv_int64_t got = *wide ? value.val_int64 : value.val_int32;
        if (key != k.ptr_char || text != s.ptr_char || got != row) rc = 13;
        std::free(k.ptr_char);
        std::free(s.ptr_char);
    }
    tree.closeTable(t);
    return rc;
}

// Runs f in a child and returns its exit status; kills it after killAfter
// when that is not negative. Bounded: a child still running after a
// minute is killed and reported.
template <class F>
int inChild(F &&f, std::chrono::microseconds killAfter = std::chrono::microseconds(-1)) {
    pid_t pid = fork();
    if (pid == 0) {
        int rc = 99;
        try {
            rc = f();
        } catch (...) {
            rc = 98;
        }
        _exit(rc);
    }
    if (killAfter.count() >= 0) {
        std::this_thread::sleep_for(killAfter);
        kill(pid, SIGKILL);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return 97;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return WEXITSTATUS(status);
}

// A server directory holding /T in the narrow layout with kRows rows. Every
// tree is opened in a child, so the parent holds no registry state.
class TableBuildCrash : public ::testing::Test {
  protected:
    void SetUp() override {
#ifdef __SANITIZE_THREAD__
        // One process at a time: nothing here for the thread checker.
        GTEST_SKIP() << "crash consistency, single-threaded";
#endif
        std::string pattern =
            (std::filesystem::temp_directory_path() / "pv-rmf-kill-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        top_ = pattern;
        dir_ = top_ + "/server";
        ASSERT_EQ(inChild([&] {
                      build(false);
                      // Written in memory and copied over whole: no commit per row.
                      RMTreeV1 tree(dir_.c_str());
                      if (sr_mount_transient(tree.getRegistryTree(), "/Fill") != 0) return 1;
                      RMTableV1 *t = tree.createLocalTable("/Fill/T", kColumnsA, 3);
                      for (int row = 0; row < kRows; ++row) {
                          std::string key = keyOf(row), s = "s" + std::to_string(row);
                          pv_value_t k = str_value(key.c_str()), v = int_value(row),
                                     sv = str_value(s.c_str());
                          t->addRowV(3, "K", &k, PV_CHAR_PTR, "V", &v, PV_INT32, "S", &sv,
                                     PV_CHAR_PTR);
                      }
                      tree.mountRegistryServer();
                      if (sr_copy_entry(tree.getRegistryTree(), "/Fill/T", "/Server/T", 1) != 0)
                          return 2;
                      tree.unmountRegistryServer();
                      tree.closeTable(t);
                      return 0;
                  }),
                  0);
    }
    void TearDown() override {
        std::error_code ec;
        if (!top_.empty()) std::filesystem::remove_all(top_, ec);
    }
    // A start of the manager: the table rebuilt to the layout.
    int build(bool wide) {
        RMTreeV1 tree(dir_.c_str());
        std::vector<RMPersAttrDefs> defs = layout(wide);
        RMCachedTableV1 *t =
            morphTable(&tree, "/T", defs.data(), static_cast<pv_uint32_t>(defs.size()), "K",
                       nullptr, 0, nullptr);
        tree.closeTable(t);
        return 0;
    }
    // In a child: the next start finds one whole table, 0 for the narrow
    // layout and 1 for the wide one; with complete, it then rebuilds it to
    // target and must find that.
    int nextStart(bool complete, bool target) {
        return inChild([&] {
            bool wide = false;
            {
                RMTreeV1 tree(dir_.c_str());
                if (int rc = checkRows(tree, &wide)) return rc;
            }
            if (!complete) return wide ? 1 : 0;
            build(target);
            RMTreeV1 tree(dir_.c_str());
            if (int rc = checkRows(tree, &wide)) return 20 + rc;
            return wide ? 1 : 0;
        });
    }
    using Finally = pv::rmf::Finally<std::function<void()>>;
    std::string top_, dir_;
};

// SIGKILL at random moments of a rebuild, each start towards the layout
// the last one that got through did not have.
TEST_F(TableBuildCrash, ARebuildKilledAnywhereLeavesTheOldOrTheNewTable) {
    // One whole rebuild gives the span the kills are spread over (the
    // kills are faults injected, nothing is timed).
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(inChild([&] { return build(true); }), 0);
    auto span = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    std::mt19937 random(51);
    bool target = false;  // the layout the killed starts rebuild towards
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::uniform_int_distribution<long> at(0, span.count() * 11 / 10);
        int killed = inChild([&] { return build(target); }, std::chrono::microseconds(at(random)));
        ASSERT_TRUE(killed == 0 || killed == -SIGKILL) << killed;
        bool complete = round % 10 == 9;
        int found = nextStart(complete, target);
        ASSERT_TRUE(found == 0 || found == 1) << found;
        if (complete) {
            EXPECT_EQ(found == 1, target);
        }
        // Once a start got through, the next ones rebuild the other way.
        if ((found == 1) == target) target = !target;
    }
}

// The file steps of a rebuild (opens, writes, syncs, length changes, locks)
// as the registry reports them, shared with the children that take them.
struct Steps {
    long seen;  // steps taken by the current child
    long at;    // the step the child is killed at, or -1 to record them
    // The steps recorded: their kind, and whether one is the same kind on
    // the same file as the step before it.
    static constexpr long kMax = 8192;
    signed char op[kMax];
    bool repeat[kMax];
    char last[PATH_MAX];
    static int Hook(void *arg, int op, const char *path) {
        auto *s = static_cast<Steps *>(arg);
        long n = s->seen++;
        if (n == s->at) raise(SIGKILL);
        if (s->at >= 0) return 0;
        if (n >= kMax) return ENOSPC;
        char step[PATH_MAX];
        std::snprintf(step, sizeof step, "%d %s", op, path);
        s->op[n] = static_cast<signed char>(op);
        s->repeat[n] = n > 0 && std::strcmp(step, s->last) == 0;
        std::memcpy(s->last, step, sizeof step);
        return 0;
    }
    // Where a kill leaves a state of its own: before the first step, and
    // after each step that may change the files but the writes that another
    // write to the same file follows (the rows written in pieces). A
    // process's end undoes no sync and keeps no lock.
    std::vector<long> distinct() const {
        std::vector<long> at = {0};
        for (long n = 1; n < seen; ++n) {
            int before = op[n - 1];
            if (before == SR_IO_SYNC || before == SR_IO_LOCK) continue;
            if (before == SR_IO_WRITE && op[n] == SR_IO_WRITE && repeat[n]) continue;
            at.push_back(n);
        }
        return at;
    }
};

// The same rebuild from the same table, killed once at each of its file
// steps that leaves a state of its own; the next start finds the old table
// or the new, and completes the rebuild.
TEST_F(TableBuildCrash, ARebuildKilledAtEachFileStepLeavesTheOldOrTheNewTable) {
    std::string saved = top_ + "/saved";
    std::filesystem::copy(dir_, saved, std::filesystem::copy_options::recursive);
    auto *steps = static_cast<Steps *>(
        mmap(nullptr, sizeof(Steps), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(steps, MAP_FAILED);
    Finally unmap([&] { munmap(steps, sizeof(Steps)); });
    auto rebuildWide = [&](long at) {
        steps->seen = 0;
        steps->at = at;
        return inChild([&] {
            SRSetIoHook(Steps::Hook, steps);
            return build(true);
        });
    };
    ASSERT_EQ(rebuildWide(-1), 0);
    long all = steps->seen;
    ASSERT_LE(all, Steps::kMax);
    std::vector<long> kills = steps->distinct();
    ASSERT_GT(kills.size(), 10u);
    for (long at : kills) {
        SCOPED_TRACE("killed at file step " + std::to_string(at) + " of " + std::to_string(all));
        std::filesystem::remove_all(dir_);
        std::filesystem::copy(saved, dir_, std::filesystem::copy_options::recursive);
        ASSERT_EQ(rebuildWide(at), -SIGKILL);
        ASSERT_EQ(nextStart(true, true), 1);
    }
}

}  // namespace
}  // namespace rmftest
