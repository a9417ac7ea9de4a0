// Synchronisation of a partition's service events to the console, over a
// scripted partition session.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>

#include "se_support.h"

using namespace setest;

namespace {

// Client-form values that the script hands out and frees at the end.
struct Cells {
    std::vector<std::pair<pv_data_type_t, pv_value_t>> cells;
    ~Cells() {
        for (auto &[type, value] : cells) freePv(type, &value);
    }
    pv_value_t add(const SValue &v) {
        cells.emplace_back(v.type, toPv(v));
        return cells.back().second;
    }
};

struct Script {
    pv_uint32_t highest = 5;
    std::vector<pv_uint32_t> order{3, 1, 5, 2, 4};  // answer order of the events
    std::vector<std::string> selects, actions, registrations, sessions;
    std::function<void()> duringFirstQuery;
    std::unique_ptr<Cells> cells;
    std::vector<std::vector<mc_attribute_t>> attrs;
    std::vector<std::vector<mc_query_rsp_t>> queries;
    std::vector<std::vector<pv_structured_data_t *>> data;
    std::vector<std::vector<mc_class_action_rsp_t>> answers;
    int freed = 0;
} script;

std::vector<mc_attribute_t> eventAttrs(pv_uint32_t counter, const char *errorClass = "OS") {
    NodeSpec n;
    n.errorClass = errorClass;
    n.errorCode = "E" + std::to_string(counter);
    std::vector<mc_attribute_t> a;
    a.push_back({const_cast<char *>("ChangeCounter"), 1, PV_UINT32,
                 script.cells->add(SValue::uint32(counter))});
    a.push_back({const_cast<char *>("CallHomeCandidate"), 6, PV_CHAR_PTR,
                 script.cells->add(SValue::text("No"))});
    a.push_back(
        {const_cast<char *>("Nodes"), 14, PV_SD_PTR_ARRAY, script.cells->add(nodesOf({n}))});
    return a;
}

int query(mc_sess_hndl_t, mc_query_rsp_t **responses, pv_uint32_t *count, const pv_char_t *cls,
          const pv_char_t *select, const pv_char_t *const *names, pv_uint32_t nameCount) {
    EXPECT_STREQ(cls, "ZEL.ServiceEvent");
    EXPECT_EQ(nameCount, 12u);
    EXPECT_STREQ(names[11], "Nodes");
    script.selects.push_back(select);
    if (script.selects.size() == 1 && script.duringFirstQuery) script.duringFirstQuery();
    std::vector<mc_query_rsp_t> r;
    for (pv_uint32_t c : script.order) {
        script.attrs.push_back(eventAttrs(c));
        mc_query_rsp_t one{};
        one.mc_attrs = script.attrs.back().data();
        one.mc_attr_count = static_cast<pv_uint32_t>(script.attrs.back().size());
        r.push_back(one);
    }
    script.queries.push_back(r);
    *responses = script.queries.back().data();
    *count = static_cast<pv_uint32_t>(r.size());
    return 0;
}

int classAction(mc_sess_hndl_t, mc_class_action_rsp_t **responses, pv_uint32_t *count,
                const pv_char_t *, const pv_char_t *action, const pv_structured_data_t *in) {
    std::string text = action;
    for (pv_uint32_t i = 0; i < in->element_count; ++i)
        text += " " + (in->elements[i].data_type == PV_CHAR_PTR
                           ? std::string(in->elements[i].value.ptr_char)
                           : std::to_string(in->elements[i].value.val_int32));
    script.actions.push_back(text);
    pv_value_t v = script.cells->add(SValue::sd({SValue::uint32(script.highest)}));
    script.data.push_back({v.ptr_sd});
    mc_class_action_rsp_t one{};
    one.mc_data = script.data.back().data();
    one.mc_count = 1;
    script.answers.push_back({one});
    *responses = script.answers.back().data();
    *count = 1;
    return 0;
}

int registerEvent(mc_sess_hndl_t, mc_reg_rsp_t **response, mc_reg_opts_t, const pv_char_t *,
                  const pv_char_t *, const pv_char_t *const *, pv_uint32_t, const pv_char_t *expr,
                  const pv_char_t *, mc_event_cb_t *callback, void *) {
    EXPECT_EQ(callback, __SEConfigChanged_event_cb);
    script.registrations.push_back(expr);
    *response = nullptr;
    return 0;
}

int freeResponse(void *) { return ++script.freed, 0; }
int startSession(pv_contact_t *contacts, pv_uint32_t count, mc_session_opts_t options,
                 mc_sess_hndl_t *session) {
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(options, MC_SESSION_OPTS_LOCAL_SCOPE);
    script.sessions.push_back(std::string("start ") + contacts[0].point.IP_point.name);
    *session = 77;
    return 0;
}
int endSession(mc_sess_hndl_t session) {
    script.sessions.push_back("end " + std::to_string(session));
    return 0;
}

class SyncTest : public SeTest {
  protected:
    void SetUp() override {
        SeTest::SetUp();
        script = Script{};
        script.cells = std::make_unique<Cells>();
        saved = vntCalls;
        vntCalls = {query,      classAction, registerEvent, freeResponse, startSession,
                    endSession, nullptr,     nullptr,       nullptr,      nullptr};
        std::lock_guard<std::recursive_mutex> hold(vnt->getLock());
        partition = vnt->getRemSession(vnt->getFreeSessionSlot());
        std::strcpy(partition->name, "host1");
        std::strcpy(partition->mtm, "9117-570");
        std::strcpy(partition->mts, "10ABCDE");
        std::strcpy(partition->lparId, "1");
        partition->state = NS_ACTIVE;
        partition->workingState = NS_WORK_WORKING;
    }
    void TearDown() override {
        vntCalls = saved;
        SeTest::TearDown();
        script = Script{};
    }
    std::vector<std::string> errorCodes() {
        std::vector<std::string> out;
        for (const pv_resource_handle_t &h : handles())
            out.push_back(field(h, SE_Nodes).items[0].items[N_ErrorCode].str);
        return out;
    }

    NodeSession *partition = nullptr;
    VntClientCalls saved{};
};

TEST_F(SyncTest, NewerEventsAreCopiedOnceHighestFirst) {
    struct Round {
        pv_uint32_t highest;
        std::vector<pv_uint32_t> order;
        const char *select;
        std::vector<std::string> codes;  // all events afterwards, by creation
    } rounds[] = {
        {5, {3, 1, 5, 2, 4}, "ChangeCounter>0 && ChangeCounter<=5", {"E5", "E4", "E3", "E2", "E1"}},
        {7,
         {6, 7},
         "ChangeCounter>0 && ChangeCounter<=7",
         {"E5", "E4", "E3", "E2", "E1", "E7", "E6"}},
    };
    for (const Round &r : rounds) {
        SCOPED_TRACE(r.select);
        script.highest = r.highest;
        script.order = r.order;
        script.selects.clear();
        script.actions.clear();
        script.registrations.clear();
        script.freed = 0;
        vnt->syncWithManagedNode(partition);
        EXPECT_EQ(script.actions,
                  (std::vector<std::string>{"getHighestChangeCounter 9117-570 10ABCDE OS 1"}));
        EXPECT_EQ(script.selects, (std::vector<std::string>{r.select}));
        EXPECT_EQ(errorCodes(), r.codes);
        EXPECT_EQ(script.registrations,
                  (std::vector<std::string>{"ConfigChanged", "ConfigChangedName.Count > 0"}));
        EXPECT_EQ(script.freed, 2);  // the answer and the query
    }
}

TEST_F(SyncTest, AnEventDuringTheCopyRepeatsIt) {
    script.duringFirstQuery = [this] {
        std::vector<mc_attribute_t> a = eventAttrs(9);
        mc_event_t event{};
        event.mc_attrs = a.data();
        event.mc_attr_count = static_cast<pv_uint32_t>(a.size());
        __SEConfigChanged_event_cb(0, &event, &partition->changeToken);
    };
    partition->changeToken = {23, vnt, partition};
    vnt->syncWithManagedNode(partition);
    EXPECT_EQ(script.selects.size(), 2u);
    // The event itself was not applied: E9 never came in.
    std::vector<std::string> codes = errorCodes();
    EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()),
              (std::set<std::string>{"E1", "E2", "E3", "E4", "E5"}));
    EXPECT_EQ(partition->synchronising, 0);
}

TEST_F(SyncTest, ChangeEventsOfAWorkingPartition) {
    vnt->syncWithManagedNode(partition);
    size_t before = handles().size();
    // Kind 23: a new event of the partition is taken; an error event is not.
    std::vector<mc_attribute_t> a = eventAttrs(7);
    std::vector<mc_attribute_t> withCounter;
    withCounter.push_back(a[0]);
    withCounter.insert(withCounter.end(), a.begin(), a.end());
    mc_event_t event{};
    event.mc_attrs = withCounter.data();
    event.mc_attr_count = static_cast<pv_uint32_t>(withCounter.size());
    __SEConfigChanged_event_cb(0, &event, &partition->changeToken);
    EXPECT_EQ(handles().size(), before + 1);
    // A partition that is not working yet is not listened to.
    partition->workingState = NS_WORK_DISRUPTED;
    std::vector<mc_attribute_t> b = eventAttrs(8);
    mc_event_t other{};
    other.mc_attrs = b.data();
    other.mc_attr_count = static_cast<pv_uint32_t>(b.size());
    __SEConfigChanged_event_cb(0, &other, &partition->changeToken);
    EXPECT_EQ(handles().size(), before + 1);
    partition->workingState = NS_WORK_WORKING;
    // Kind 24 takes the change only when it names an attribute that peers
    // exchange: OpState alone changes nothing.
    pv_resource_handle_t e7{};
    for (const pv_resource_handle_t &h : handles())
        if (field(h, SE_Nodes).items[0].items[N_ErrorCode].str == "E7") e7 = h;
    std::string initial = field(e7, SE_Status).str;
    ASSERT_NE(initial, "Closed");
    for (const char *name : {"OpState", "Status"}) {
        pv_value_t names = script.cells->add(SValue::sd(
            {SValue::uint32(1), SValue::array(PV_CHAR_PTR_ARRAY, {SValue::text(name)})}));
        std::vector<mc_attribute_t> changed{
            {const_cast<char *>("ConfigChangedName"), 0, PV_SD_PTR, names},
            {const_cast<char *>("Status"), SE_Status, PV_CHAR_PTR,
             script.cells->add(SValue::text("Closed"))},
            eventAttrs(7)[2]};
        mc_event_t named{};
        named.mc_attrs = changed.data();
        named.mc_attr_count = static_cast<pv_uint32_t>(changed.size());
        __SEConfigChanged_event_cb(0, &named, &partition->changedNamesToken);
        EXPECT_EQ(field(e7, SE_Status).str, std::string(name) == "Status" ? "Closed" : initial)
            << name;
    }
    EXPECT_EQ(handles().size(), before + 1);
    EXPECT_EQ(script.freed, 2 + 4);
}

TEST_F(SyncTest, TheOtherConsole) {
    std::filesystem::create_directories("/var/pv/standin/vntutil/tykinfo");
    std::ofstream("/var/pv/standin/vntutil/tykinfo/10ABCDE") << "OTHER_TYKINFO=id2 name2 10.1.1.2";
    const char *savedUtil = vntutilPath;
    std::string standin = std::string(PV_SOURCE_DIR) + "/platform/console/vntutil";
    vntutilPath = standin.c_str();
    ASSERT_TRUE(vnt->addCEC("9117-570", "10ABCDE"));
    // CECCSP events are copied from the other console once a run.
    script.order = {2, 1};
    script.highest = 2;
    vnt->syncWithOtherTYKs();
    vnt->syncWithOtherTYKs();
    EXPECT_EQ(script.sessions, (std::vector<std::string>{"start 10.1.1.2", "end 77"}));
    EXPECT_EQ(script.actions,
              (std::vector<std::string>{"getHighestChangeCounter 9117-570 10ABCDE CECCSP "}));
    EXPECT_EQ(script.selects,
              (std::vector<std::string>{
                  "ChangeCounter>0 && ChangeCounter<=2 && Nodes[0].ErrorClass=='CECCSP'"}));
    EXPECT_EQ(errorCodes(), (std::vector<std::string>{"E2", "E1"}));
    // Own setting changes go to the other console with 10 added.
    script.actions.clear();
    _PropThreadData collection{0, 1, vnt, "9117-570", "10ABCDE", "OS"};
    vnt->propagateToOtherTYK(collection);
    vnt->findCEC("9117-570", "10ABCDE")->callHome = 0;
    _PropThreadData callHome{2, 0, vnt, "9117-570", "10ABCDE", ""};
    vnt->propagateToOtherTYK(callHome);
    EXPECT_EQ(script.actions, (std::vector<std::string>{"setEEDCollection 9117-570 10ABCDE OS 11",
                                                        "setCallHome 9117-570 10ABCDE 10"}));
    vntutilPath = savedUtil;
}

}  // namespace
