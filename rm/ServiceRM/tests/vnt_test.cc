// The ZEL.Vnt class: its class actions with their input checks, the
// propagation of changed settings, the partitions it lists, its class
// attributes, its start and the wait for the console utility.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "se_support.h"

namespace setest {
namespace {

using VntTest = SeTest;

SValue t(const char *s) { return SValue::text(s); }
SValue i32(pv_int32_t v) { return SValue::int32(v); }

// The answers of one class action.
struct Answers {
    std::vector<SValue> data;
    std::vector<Err> errors;
    int completed = 0;
};
Answers act(VntRccp *vnt, pv_uint32_t action, const SValue *input) {
    ActionResp r;
    pv_value_t cell{};
    if (input != nullptr) cell = toPv(*input);
    vnt->invokeClassAction(&r, action, input != nullptr ? cell.ptr_sd : nullptr);
    freePv(PV_SD_PTR, &cell);
    return {r.data, r.errors, r.completed};
}

std::vector<pv_uint32_t> numbers(const SValue &record) {
    std::vector<pv_uint32_t> out;
    for (const SValue &f : record.items) out.push_back(f.u32());
    return out;
}

TEST_F(VntTest, ClassActionsAnswerTheirStatus) {
    const std::string long25(25, 'm');
    struct Case {
        const char *name;
        pv_uint32_t action;
        SValue input;
        std::vector<pv_uint32_t> answer;  // the one data record
        bool errorAfter;                  // an action error without record follows
    };
    const Case cases[] = {
        {"get unknown machine", 1, SValue::sd({t("m"), t("s"), t("OS")}), {0, 1}, false},
        {"set SWITCH off", 0, SValue::sd({t("m"), t("s"), t("SWITCH"), i32(0)}), {0}, false},
        {"get SWITCH after", 1, SValue::sd({t("m"), t("s"), t("SWITCH")}), {0, 0}, false},
        {"get other class", 1, SValue::sd({t("m"), t("s"), t("TYK")}), {0, 1}, false},
        {"set from the other console",
         0,
         SValue::sd({t("m2"), t("s2"), t("OS"), i32(10)}),
         {0},
         false},
        {"its flag", 1, SValue::sd({t("m2"), t("s2"), t("OS")}), {0, 0}, false},
        {"set 2", 0, SValue::sd({t("m"), t("s"), t("OS"), i32(2)}), {22}, true},
        {"set short", 0, SValue::sd({t("m"), t("s"), t("OS")}), {22}, true},
        {"set flag as text", 0, SValue::sd({t("m"), t("s"), t("OS"), t("1")}), {22}, true},
        {"set integer as text", 0, SValue::sd({i32(5), t("s"), t("OS"), i32(1)}), {22}, true},
        {"set 25-character model",
         0,
         SValue::sd({t(long25.c_str()), t("s"), t("OS"), i32(1)}),
         {22},
         true},
        {"get short", 1, SValue::sd({t("m"), t("s")}), {22}, true},
        {"get serial as integer", 1, SValue::sd({t("m"), i32(1), t("OS")}), {22}, true},
        {"call home unknown", 3, SValue::sd({t("m3"), t("s3")}), {0, 1}, false},
        {"call home off", 2, SValue::sd({t("m3"), t("s3"), i32(0)}), {0}, false},
        {"call home after", 3, SValue::sd({t("m3"), t("s3")}), {0, 0}, false},
        {"call home short", 2, SValue::sd({t("m3"), t("s3")}), {22}, true},
        {"call home setting as text", 2, SValue::sd({t("m3"), t("s3"), t("0")}), {22}, true},
        {"get call home short", 3, SValue::sd({t("m3")}), {22}, true},
        {"prune 90 90", 4, SValue::sd({i32(90), i32(90)}), {0}, false},
        {"prune 89 90", 4, SValue::sd({i32(89), i32(90)}), {22}, true},
        {"prune negative is large", 4, SValue::sd({i32(-1), i32(90)}), {0}, false},
        {"prune as text", 4, SValue::sd({t("90"), i32(90)}), {22}, true},
        {"get prune", 5, SValue::sd({}), {0, 90, 90}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Answers r = act(vnt, c.action, &c.input);
        EXPECT_EQ(r.completed, 1);
        ASSERT_EQ(r.data.size(), 1u);
        EXPECT_EQ(numbers(r.data[0]), c.answer);
        for (const SValue &f : r.data[0].items) EXPECT_EQ(f.type, PV_UINT32);
        if (c.errorAfter) {
            ASSERT_EQ(r.errors.size(), 1u);
            EXPECT_EQ(r.errors[0].id, 0);  // no error record
        } else {
            EXPECT_TRUE(r.errors.empty());
        }
    }
    Answers none = act(vnt, 0, nullptr);
    EXPECT_EQ(numbers(none.data.at(0)), std::vector<pv_uint32_t>{22});
    Answers unknown = act(vnt, 7, nullptr);
    ASSERT_EQ(unknown.errors.size(), 1u);
    EXPECT_EQ(unknown.errors[0].id, SE_ERR_ACTION);
    EXPECT_NE(unknown.errors[0].rendered.find("2610-814"), std::string::npos);
    EXPECT_EQ(unknown.completed, 1);
    vnt->waitForPropagations();
}

TEST_F(VntTest, OnlyOwnSettingChangesArePropagated) {
    // The propagation thread asks the console utility for a machine whose
    // other console is not yet known: that call shows that it ran.
    std::filesystem::create_directories("/var/pv/standin");
    const char *saved = vntutilPath;
    std::string standin = std::string(PV_SOURCE_DIR) + "/platform/console/vntutil";
    vntutilPath = standin.c_str();
    auto calls = [] {
        std::ifstream in("/var/pv/standin/vntutil/calls");
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    };
    struct Case {
        const char *name;
        pv_uint32_t action;
        SValue input;
        size_t calls;
    };
    const Case cases[] = {
        {"collection, own", 0, SValue::sd({t("m"), t("s"), t("OS"), i32(1)}), 1},
        {"collection, from the other console", 0, SValue::sd({t("m"), t("s"), t("OS"), i32(11)}),
         0},
        {"call home, own", 2, SValue::sd({t("m"), t("s"), i32(1)}), 1},
        {"call home, from the other console", 2, SValue::sd({t("m"), t("s"), i32(10)}), 0},
        {"refused", 0, SValue::sd({t("m"), t("s"), t("OS"), i32(3)}), 0},
    };
    ASSERT_TRUE(vnt->addCEC("m", "s"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all("/var/pv/standin/vntutil");
        vnt->findCEC("m", "s")->infoMask = -1;
        act(vnt, c.action, &c.input);
        vnt->waitForPropagations();
        std::vector<std::string> lines = calls();
        ASSERT_EQ(lines.size(), c.calls);
        if (c.calls != 0) {
            EXPECT_EQ(lines[0], "TykCimQuery m s");
        }
    }
    vntutilPath = saved;
}

NodeSession *partition(VntRccp *vnt, const char *name, const char *mtm, const char *mts,
                       const char *lpar, pv_int32_t state) {
    NodeSession *n = vnt->getRemSession(vnt->getFreeSessionSlot());
    n->state = state;
    std::strcpy(n->name, name);
    std::strcpy(n->mtm, mtm);
    std::strcpy(n->mts, mts);
    std::strcpy(n->lparId, lpar);
    std::strcpy(n->osType, "AIX");
    std::strcpy(n->osVersion, "5.3");
    return n;
}

TEST_F(VntTest, GetNodesInfoListsTheSelectedPartitions) {
    // Without sessions: only the end record.
    SValue all = SValue::sd({t(""), t("")});
    Answers empty = act(vnt, 6, &all);
    ASSERT_EQ(empty.data.size(), 1u);
    ASSERT_EQ(empty.data[0].items.size(), 1u);
    EXPECT_EQ(empty.data[0].items[0].type, PV_INT32);
    EXPECT_EQ(empty.data[0].items[0].u32(), 1u);

    partition(vnt, "lpar1.example", "9117-570", "10ABCDE", "1", NS_ACTIVE);
    partition(vnt, "lpar2.example", "9117-570", "10ABCDE", "2", NS_INACTIVE);
    partition(vnt, "other.example", "9406-520", "20XYZ", "1", NS_ACTIVE);
    partition(vnt, "blank.example", "", "30BLANK", "1", NS_ACTIVE);
    struct Case {
        const char *name;
        SValue input;
        std::vector<std::string> hosts;  // before the end record; "22": the status record
    };
    const Case cases[] = {
        {"all",
         SValue::sd({t(""), t("")}),
         {"lpar1.example", "lpar2.example", "other.example", "blank.example"}},
        {"one machine",
         SValue::sd({t("9117-570"), t("10ABCDE")}),
         {"lpar1.example", "lpar2.example"}},
        {"empty model, serial given", SValue::sd({t(""), t("30BLANK")}), {"blank.example"}},
        {"unknown machine", SValue::sd({t("9117-570"), t("nope")}), {}},
        {"short input", SValue::sd({t("")}), {}},
        {"serial as integer", SValue::sd({t(""), i32(1)}), {"22"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Answers r = act(vnt, 6, &c.input);
        EXPECT_EQ(r.completed, 1);
        if (c.hosts == std::vector<std::string>{"22"}) {
            ASSERT_EQ(r.data.size(), 1u);
            EXPECT_EQ(numbers(r.data[0]), std::vector<pv_uint32_t>{22});
            continue;
        }
        ASSERT_EQ(r.data.size(), c.hosts.size() + 1);
        for (size_t i = 0; i < c.hosts.size(); ++i) {
            const SValue &rec = r.data[i];
            ASSERT_EQ(rec.items.size(), 6u);
            EXPECT_EQ(rec.items[0].u32(), 0u);
            EXPECT_EQ(rec.items[1].str, c.hosts[i]);
            EXPECT_EQ(rec.items[3].str, "AIX");
            EXPECT_EQ(rec.items[4].str, "5.3");
            EXPECT_EQ(rec.items[5].type, PV_INT32);
            EXPECT_EQ(rec.items[5].u32(), c.hosts[i] == "lpar2.example" ? 0u : 1u);
        }
        EXPECT_EQ(numbers(r.data.back()), std::vector<pv_uint32_t>{1});
    }
}

TEST_F(VntTest, SessionTableGrowsWithoutMovingSlots) {
    std::vector<NodeSession *> slots;
    for (int i = 0; i < 17; ++i)
        slots.push_back(partition(vnt, ("p" + std::to_string(i)).c_str(), "m", "s",
                                  std::to_string(i).c_str(), NS_ACTIVE));
    for (int i = 0; i < 17; ++i) EXPECT_EQ(vnt->getRemSession(i), slots[static_cast<size_t>(i)]);
    EXPECT_EQ(vnt->getSessionIndex("p16"), 16);
    EXPECT_EQ(vnt->getRemSession("p3"), slots[3]);
    EXPECT_EQ(vnt->getRemSession("m", "s", "5"), slots[5]);
    EXPECT_EQ(vnt->getRemSession("m", "s", nullptr), nullptr);
    EXPECT_EQ(vnt->getRemSession(nullptr, nullptr, nullptr), vnt->getLocSession());
    slots[0]->state = NS_INACTIVE;
    EXPECT_EQ(vnt->getRemSession("m", "s"), slots[1]);
    slots[4]->setNodeFree();
    EXPECT_EQ(vnt->getFreeSessionSlot(), 4);
    EXPECT_EQ(vnt->getSessionIndex("p4"), -1);
}

TEST_F(VntTest, ClassAttributes) {
    IdResp set;
    rm_attribute_value values[3] = {{0, PV_UINT32, {}}, {0, PV_UINT32, {}}, {1, PV_UINT32, {}}};
    vnt->setClassAttributeValues(&set, values, 3);
    ASSERT_EQ(set.answers.size(), 3u);
    EXPECT_EQ(set.answers[0].second.id, SE_ERR_READ_ONLY);
    EXPECT_NE(set.answers[0].second.rendered.find("2610-805"), std::string::npos);
    EXPECT_EQ(set.answers[1].second.id, SE_ERR_DUPLICATE);
    EXPECT_EQ(set.answers[2].second.id, SE_ERR_INVALID_ATTR);
    EXPECT_EQ(set.completed, 1);

    ValueResp get;
    pv_uint32_t ids[3] = {0, 0, 1};
    vnt->getClassAttributeValues(&get, ids, 3);
    ASSERT_EQ(get.values.size(), 1u);
    EXPECT_EQ(get.values[0].second.u32(), 1u);
    ASSERT_EQ(get.errors.size(), 2u);
    EXPECT_EQ(get.errors[0].second.id, SE_ERR_DUPLICATE);
    EXPECT_EQ(get.errors[0].second.msg, 2);
    EXPECT_NE(get.errors[0].second.rendered.find("Variety"), std::string::npos);
    EXPECT_EQ(get.errors[1].second.id, SE_ERR_INVALID_ATTR);

    vnt->setLibraryToken(rmftest::fakeLibToken());
    ValueResp enable;
    vnt->enablePersClassAttrsNotification(&enable, ids, 3);
    EXPECT_EQ(enable.values.size(), 1u);  // once, though asked twice
    EXPECT_EQ(enable.errors.size(), 1u);
    ValueResp watch;
    rm_monitoring_data m[2] = {{0, 0}, {1, 0}};
    vnt->startMonitoringClassAttrs(&watch, m, 2);
    ASSERT_EQ(watch.values.size(), 1u);
    EXPECT_EQ(watch.values[0].second.type, PV_NONE);
    EXPECT_EQ(watch.errors.size(), 1u);
    IdResp stop;
    vnt->stopMonitoringClassAttrs(&stop, ids, 3);
    EXPECT_EQ(stop.answers.size(), 3u);
    EXPECT_EQ(stop.answers[2].second.id, SE_ERR_INVALID_ATTR);
    fake->clear();
    pv_uint32_t changed = 0;
    vnt->reportDynAttributeValues(&changed, 1, nullptr);
    for (const auto &c : fake->calls()) EXPECT_NE(c.entry, "NotifyDynamicClassAttrsModified");
    vnt->setLibraryToken(nullptr);
}

void noSlice() {}

TEST_F(VntTest, StartUpWithoutLocalSessionAndAHangingUtility) {
    // No local daemon to take the session: start-up stops at its second
    // step, after the console flag is set.
    EXPECT_FALSE(vnt->startUp(0, nullptr));
    EXPECT_TRUE(vnt->intOnTYK());

    // A console utility that never ends is killed after its slices.
    std::filesystem::create_directories("/var/pv/standin");
    const std::string script = "/var/pv/standin/hang";
    std::ofstream(script) << "#!/bin/sh\nexec sleep 600\n";
    chmod(script.c_str(), 0755);
    const char *saved = vntutilPath;
    vntutilPath = script.c_str();
    vnt->vntutilSlice = noSlice;
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(vnt->getTYKInfo("m", "nofile"), 0);
    // Bounded: far below the utility's own 600 s.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(300));
    vntutilPath = saved;
}

}  // namespace
}  // namespace setest
