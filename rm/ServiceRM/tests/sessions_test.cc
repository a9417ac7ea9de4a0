// The sessions of ZEL.Vnt to the local daemon and the partitions, with their
// dispatch threads, over a scripted client library: the local daemon serves
// the ZEL.ManagedNode resources of the script, each partition a session
// that its dispatch serves until the script breaks or ends it.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "se_support.h"

using namespace setest;
using namespace std::chrono_literals;

namespace {

// One partition as the scripted daemon describes it. Changing power or refuse alters only later
// answers and session starts; no event is sent by that.
struct Node {
    std::string name;
    pv_uint32_t power = 1;
    bool refuse = false;  // its daemon refuses sessions
    std::string lpar = "1";
    pv_resource_handle_t handle{};
};

// State shared by the client calls below, which run on the manager's session threads as well as on
// the test's own thread, so m guards it. The one condition variable wakes both blocked dispatches
// and retry waits, and each waiter therefore checks its own condition again.
struct Script {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Node> nodes;
    std::map<mc_sess_hndl_t, std::string> hosts;  // "" the local daemon
    std::map<mc_sess_hndl_t, int> breakWith;      // what its dispatch returns next
    std::set<mc_sess_hndl_t> ended;
    std::vector<std::string> log;
    // Incremented before use, so the first session is 101. It is not reset between tests, and a
    // handle is therefore never given out twice.
    mc_sess_hndl_t next = 100;
    // Retry waits are numbered from 1 and wait n ends once released reaches n. With released at 1
    // the first wait returns and a second one blocks.
    int retries = 0;               // retry waits begun
    int released = 0;              // retry waits allowed to end
    bool freeRetries = false;      // retry waits end at once
    std::vector<unsigned> waited;  // each retry wait, in milliseconds
    int refuseLocal = 0;           // local session starts still refused
    bool stop = false;
    bool leaveStrings = false;  // answer the node query with a malformed name
    // The tokens the manager passed when it registered. Tests hand them back to the callbacks to
    // play the daemon's events.
    _EventCBack *defined = nullptr, *undefined = nullptr, *config = nullptr;
    // These deques own what the answers point to. Appending to a deque does not move its elements,
    // so pointers given out earlier stay valid as more answers are built.
    std::deque<std::string> texts;
    std::deque<pv_resource_handle_t> handles;
    std::deque<std::vector<mc_attribute_t>> attrs;
    std::deque<std::vector<mc_query_rsp_t>> queries;
    std::deque<std::vector<pv_structured_data_t *>> data;
    std::deque<mc_class_action_rsp_t> answers;
    // Values made by toPv, kept with their types so that resetScript can free them.
    std::vector<std::pair<pv_data_type_t, pv_value_t>> cells;
} script;

// Compares whole handles byte by byte. The result points into script.nodes, so the caller must
// hold script.m and must not use it after nodes are added or erased.
Node *nodeByHandle(const pv_resource_handle_t &h) {
    for (Node &n : script.nodes)
        if (std::memcmp(&n.handle, &h, sizeof h) == 0) return &n;
    return nullptr;
}

mc_attribute_t text(const char *name, const std::string &value) {
    // The string is stored before its pointer is taken. A short string may keep its characters
    // inside the object itself, so the pointer must come from the stored copy and not from value.
    script.texts.push_back(value);
    mc_attribute_t a{const_cast<char *>(name), 0, PV_CHAR_PTR, {}};
    a.mc_at_value.ptr_char = const_cast<char *>(script.texts.back().c_str());
    return a;
}
mc_attribute_t handleAttr(const pv_resource_handle_t &h) {
    script.handles.push_back(h);
    mc_attribute_t a{const_cast<char *>("ResourceHandle"), 0, PV_RSRC_HANDLE_PTR, {}};
    a.mc_at_value.ptr_rsrc_handle = &script.handles.back();
    return a;
}
mc_attribute_t power(pv_uint32_t value) {
    mc_attribute_t a{const_cast<char *>("PowerStatus"), 2, PV_UINT32, {}};
    a.mc_at_value.val_uint32 = value;
    return a;
}
// Wraps the attributes in a response of one element. Both the attributes and the response stay in
// the script, so the returned pointer outlives the call. The caller holds script.m.
mc_query_rsp_t *answer(std::vector<mc_attribute_t> a) {
    script.attrs.push_back(std::move(a));
    mc_query_rsp_t r{};
    r.mc_attrs = script.attrs.back().data();
    r.mc_attr_count = static_cast<pv_uint32_t>(script.attrs.back().size());
    script.queries.push_back({r});
    return script.queries.back().data();
}
// Names the session for the log: "local" for the empty host and "?" for a handle that was never
// given out.
std::string hostOf(mc_sess_hndl_t s) {
    auto it = script.hosts.find(s);
    return it == script.hosts.end() ? "?" : it->second.empty() ? "local" : it->second;
}

int query(mc_sess_hndl_t s, mc_query_rsp_t **responses, pv_uint32_t *count, const pv_char_t *cls,
          const pv_char_t *, const pv_char_t *const *, pv_uint32_t) {
    std::lock_guard<std::mutex> hold(script.m);
    EXPECT_STREQ(cls, "ZEL.ManagedNode") << "only the nodes are queried by selection here";
    EXPECT_EQ(hostOf(s), "local");
    std::vector<mc_query_rsp_t> r;
    for (const Node &n : script.nodes) {
        mc_query_rsp_t *one =
            answer({text("Hostname", script.leaveStrings ? std::string(100, 'x') : n.name),
                    handleAttr(n.handle)});
        // This copies the response record only; its attribute pointer still leads to the storage
        // that answer() keeps.
        r.push_back(*one);
    }
    // answer() stores each response in a vector of its own, but the caller expects one contiguous
    // array, so the gathered copies are stored once more. Without nodes the count is 0.
    script.queries.push_back(r);
    *responses = script.queries.back().data();
    *count = static_cast<pv_uint32_t>(r.size());
    return 0;
}

int queryP(mc_sess_hndl_t s, mc_query_rsp_t **response, pv_resource_handle_t h,
           const pv_char_t *const *names, pv_uint32_t count) {
    std::lock_guard<std::mutex> hold(script.m);
    EXPECT_EQ(hostOf(s), "local");
    // The names ZEL.ManagedNode has.
    std::set<std::string> asked(names, names + count);
    // Only three of the requested names are checked, while the answer is always the same five
    // attributes. Its 30-character OSversion is deliberate: the start-up test expects it to be
    // rejected as too long.
    EXPECT_TRUE(asked.count("HWtype") && asked.count("OSversion") && asked.count("LParID"));
    Node *n = nodeByHandle(h);
    // An unknown handle gets a nonzero result and *response is left as it was.
    if (n == nullptr) return 0x10008;
    *response = answer({text("HWModel", "9117-570"), text("HWSerialNum", "10ABCDE"),
                        text("LParID", n->lpar), text("OSType", "AIX"),
                        text("OSversion", std::string(30, 'v'))});
    return 0;
}

int queryD(mc_sess_hndl_t, mc_query_rsp_t **response, pv_resource_handle_t h,
           const pv_char_t *const *names, pv_uint32_t) {
    std::lock_guard<std::mutex> hold(script.m);
    EXPECT_STREQ(names[0], "PowerStatus");
    // The power is read at the time of the call, so a test should change the node with setNode
    // before it delivers the matching event.
    Node *n = nodeByHandle(h);
    if (n == nullptr) return 0x10008;
    *response = answer({power(n->power)});
    return 0;
}

int classAction(mc_sess_hndl_t s, mc_class_action_rsp_t **responses, pv_uint32_t *count,
                const pv_char_t *, const pv_char_t *action, const pv_structured_data_t *) {
    std::lock_guard<std::mutex> hold(script.m);
    // The log holds the action and the host, for example "getHighestChangeCounter host1", so that
    // tests can check its place among the session starts and registrations.
    script.log.push_back(std::string(action) + " " + hostOf(s));
    // No events on the partition: the synchronisation copies nothing.
    pv_value_t v = toPv(SValue::sd({SValue::uint32(0)}));
    // The response below points at the same structured data. It must stay allocated until the
    // manager is done with it, so it is freed by resetScript and not here.
    script.cells.emplace_back(PV_SD_PTR, v);
    script.data.push_back({v.ptr_sd});
    mc_class_action_rsp_t one{};
    one.mc_data = script.data.back().data();
    one.mc_count = 1;
    script.answers.push_back(one);
    *responses = &script.answers.back();
    *count = 1;
    return 0;
}

int regEvent(mc_sess_hndl_t s, mc_reg_rsp_t **response, mc_reg_opts_t, const pv_char_t *cls,
             const pv_char_t *, const pv_char_t *const *, pv_uint32_t, const pv_char_t *expr,
             const pv_char_t *, mc_event_cb_t *, void *token) {
    std::lock_guard<std::mutex> hold(script.m);
    script.log.push_back("reg " + hostOf(s) + " " + cls + " " + expr);
    // Two registrations for this class are made on the local session and both store their token
    // here. The later one, with the power expression, is therefore the one that powerEvent uses.
    if (std::string(cls) == "ZEL.ManagedNode") script.config = static_cast<_EventCBack *>(token);
    *response = nullptr;
    return 0;
}

int regClass(mc_sess_hndl_t s, mc_reg_rsp_t **response, mc_reg_opts_t, const pv_char_t *cls,
             const pv_char_t *const *, pv_uint32_t, const pv_char_t *expr, const pv_char_t *,
             mc_class_event_cb_t *callback, void *token) {
    std::lock_guard<std::mutex> hold(script.m);
    EXPECT_EQ(callback, __ManagedNodeClass_event_cb);
    // The callback's registrations differ only in the expression, which also decides below which
    // of the two tokens is kept.
    script.log.push_back("class " + hostOf(s) + " " + cls + " " + expr);
    (std::string(expr) == "ResourceDefined" ? script.defined : script.undefined) =
        static_cast<_EventCBack *>(token);
    *response = nullptr;
    return 0;
}

// The script owns every response it gives out, so there is nothing to free here.
int freeResponse(void *) { return 0; }

int startSession(pv_contact_t *contacts, pv_uint32_t count, mc_session_opts_t options,
                 mc_sess_hndl_t *session) {
    std::lock_guard<std::mutex> hold(script.m);
    // A start without contacts is the local session, kept under an empty host name; otherwise the
    // first contact names the partition.
    std::string host = count == 0 ? "" : contacts[0].point.IP_point.name;
    if (count != 0) {
        EXPECT_EQ(options, MC_SESSION_OPTS_LOCAL_SCOPE);
    }
    // Logged before either refusal is considered, so a failed attempt shows up too: "start host3"
    // is in the start-up log although host3 refuses.
    script.log.push_back("start " + (host.empty() ? std::string("local") : host));
    // Counts down to success. With refuseLocal at 2, two attempts return 1 and the third opens a
    // session.
    if (host.empty() && script.refuseLocal > 0) {
        --script.refuseLocal;
        return 1;
    }
    for (const Node &n : script.nodes)
        if (n.name == host && n.refuse) return 1;
    *session = ++script.next;
    script.hosts[*session] = host;
    return 0;
}

int endSession(mc_sess_hndl_t s) {
    std::lock_guard<std::mutex> hold(script.m);
    // The handle stays in hosts after it ended, so a second end is told apart through the ended
    // set and also gets 5, without a second log line.
    if (!script.hosts.count(s) || script.ended.count(s)) return 5;
    script.log.push_back("end " + hostOf(s));
    script.ended.insert(s);
    // Wakes the dispatch that blocks on this session, so that its thread can leave.
    script.cv.notify_all();
    return 0;
}

// Blocks as a real dispatch would until the test breaks this session or somebody ends it. The wait
// gives up script.m, so the other client calls go on meanwhile.
int dispatch(mc_sess_hndl_t s, mc_dispatch_opts_t options) {
    std::unique_lock<std::mutex> hold(script.m);
    EXPECT_EQ(options, MC_DISPATCH_OPTS_ASSIGN);
    if (!script.hosts.count(s)) return 5;
    script.cv.wait(hold, [&] { return script.ended.count(s) || script.breakWith.count(s); });
    // An end takes precedence over a scripted break, so a session that has both returns 4.
    if (script.ended.count(s)) return 4;
    int rc = script.breakWith[s];
    // A break is returned once only; a later dispatch on the same session would block again.
    script.breakWith.erase(s);
    return rc;
}

// Replaces the timed wait before a reopen. The requested time is only recorded, and the test
// decides when the wait ends. The result is false once the test is stopping, and true when the
// next attempt may go ahead.
bool retryWait(unsigned int milliseconds) {
    std::unique_lock<std::mutex> hold(script.m);
    script.waited.push_back(milliseconds);
    // The number is taken under the lock, so two threads that wait at once hold different numbers
    // and are released in order.
    int mine = ++script.retries;
    script.cv.notify_all();
    script.cv.wait(hold,
                   [&] { return script.stop || script.freeRetries || script.released >= mine; });
    return !script.stop;
}

class SessionsTest : public SeTest {
  protected:
    void SetUp() override {
        // The base set-up comes first because it creates the manager and vnt, whose hooks are
        // replaced further down.
        SeTest::SetUp();
        resetScript();
        saved = vntCalls;
        // The calls are assigned by position, so this order must follow the members of
        // VntClientCalls.
        vntCalls = {query,      classAction, regEvent, freeResponse, startSession,
                    endSession, queryP,      queryD,   regClass,     dispatch};
        savedUtil = vntutilPath;
        standin = std::string(PV_SOURCE_DIR) + "/platform/console/vntutil";
        // The path points into the member string, so standin must not change while it is in use.
        // TearDown restores the old path before the string is destroyed.
        vntutilPath = standin.c_str();
        // Removes the calls recorded by an earlier test, which the wait for the inventory scan
        // would otherwise take for its own.
        std::filesystem::remove_all("/var/pv/standin/vntutil");
        // Start-up would pause here; the tests have nothing to wait for.
        vnt->startUpSleep = [](unsigned int) {};
        vnt->sessionRetryWait = retryWait;
    }
    void TearDown() override {
        {
            // A thread held in retryWait leaves only when stop is set, so this has to come before
            // the manager is deleted. The lock is dropped again before that, because ending a
            // session and returning from dispatch both take it.
            std::lock_guard<std::mutex> hold(script.m);
            script.stop = true;
        }
        script.cv.notify_all();
        SeTest::TearDown();  // ends the sessions and joins their threads
        // The real calls come back only after the threads that use the scripted ones are gone.
        vntCalls = saved;
        vntutilPath = savedUtil;
        resetScript();
    }
    static void resetScript() {
        std::lock_guard<std::mutex> hold(script.m);
        // The structured data is freed before the list that holds the only record of its type is
        // cleared.
        for (auto &[type, value] : script.cells) freePv(type, &value);
        script.cells.clear();
        script.nodes.clear();
        script.hosts.clear();
        script.breakWith.clear();
        script.ended.clear();
        script.log.clear();
        script.retries = script.released = script.refuseLocal = 0;
        script.stop = script.leaveStrings = script.freeRetries = false;
        script.waited.clear();
        script.defined = script.undefined = script.config = nullptr;
    }
    // Adds a node to the script only; the manager learns of it at start-up or through a class
    // event.
    void addNode(const std::string &name, pv_uint32_t powerStatus, bool refuse = false) {
        std::lock_guard<std::mutex> hold(script.m);
        Node n;
        n.name = name;
        n.power = powerStatus;
        n.refuse = refuse;
        // The partition id and the handle's id1 both come from the position: the first node gets
        // "1" and 1. They are distinct as long as nothing is added after an erase, since the
        // shorter list would give a number out again.
        n.lpar = std::to_string(script.nodes.size() + 1);
        n.handle.header = 0x4e4f4445;
        n.handle.id.id1 = static_cast<pv_uint32_t>(script.nodes.size() + 1);
        script.nodes.push_back(n);
    }
    // Changes what the daemon answers from now on, without telling the manager. A name that is not
    // in the script changes nothing.
    void setNode(const std::string &name, pv_uint32_t powerStatus, bool refuse) {
        std::lock_guard<std::mutex> hold(script.m);
        for (Node &n : script.nodes)
            if (n.name == name) n.power = powerStatus, n.refuse = refuse;
    }
    // Delivers the daemon's power event of a node, as its local session
    // would.
    void powerEvent(const std::string &name, pv_uint32_t value, mc_event_flags_t flags = 0) {
        std::vector<mc_attribute_t> a;
        {
            // The lock covers only the building of the attributes. The callback below may start or
            // end sessions in this same thread, and those calls take script.m, which is not
            // recursive.
            std::lock_guard<std::mutex> hold(script.m);
            // A name outside the script gets no handle attribute, so the event then carries just
            // the host name and the power.
            for (const Node &n : script.nodes)
                if (n.name == name) a.push_back(handleAttr(n.handle));
            a.push_back(text("Hostname", name));
            a.push_back(power(value));
        }
        mc_event_t event{};
        event.mc_event_flags = flags;
        event.mc_attrs = a.data();
        event.mc_attr_count = static_cast<pv_uint32_t>(a.size());
        __ManagedNodeConfig_event_cb(0, &event, script.config);
    }
    // Calls the callback directly in the test's thread, with an empty event. What changed has to
    // be put into the script beforehand, since the manager finds it out by querying the nodes.
    void classEvent(_EventCBack *token) {
        mc_class_event_t event{};
        __ManagedNodeClass_event_cb(0, &event, token);
    }
    std::vector<std::string> takeLog() {
        std::lock_guard<std::mutex> hold(script.m);
        std::vector<std::string> out;
        // Taking the log also empties it, so the next comparison covers only what happened after
        // this call.
        out.swap(script.log);
        return out;
    }
    // A bounded wait for what the session threads do.
    template <typename F>
    bool eventually(F done, const char *what) {
        // The condition is polled without any lock, so it has to take the ones it needs itself.
        // Running out of time is recorded as a failure but does not end the test; the caller goes
        // on to its next checks.
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "waited 20 s for " << what;
                return false;
            }
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    // A copy of a slot's state, so that expectations can be checked without holding the manager's
    // lock.
    struct SlotView {
        pv_int32_t state, working, power, start;
        bool thread;
    };
    SlotView view(const char *name) {
        // Session threads change the slots, so all fields are read under one lock and belong
        // together.
        std::lock_guard<std::recursive_mutex> hold(vnt->getLock());
        NodeSession *s =
            std::string(name) == "localNode0" ? vnt->getLocSession() : vnt->getRemSession(name);
        // A missing slot looks like a free one without a thread, which lets tests poll for a slot
        // that may not exist.
        if (s == nullptr) return {NS_FREE, 0, 0, 0, false};
        return {s->state, s->workingState, s->powerStatus, s->startResult,
                vnt->hasSessionThread(s)};
    }
    bool slotIs(const char *name, pv_int32_t state, bool thread) {
        SlotView v = view(name);
        return v.state == state && v.thread == thread;
    }

    VntClientCalls saved{};
    const char *savedUtil = nullptr;
    std::string standin;
};

TEST_F(SessionsTest, StartUpOpensTheSessionsOfPoweredPartitionsAndRetriesARefusal) {
    // Three cases: host1 is powered and accepts, host2 is off, and host3 is powered but refuses
    // its first session.
    addNode("host1", 1);
    addNode("host2", 0);
    addNode("host3", 1, true);
    ASSERT_TRUE(vnt->startUp(0, nullptr));
    std::vector<std::string> log = takeLog();
    // The exact order counts. host2 is absent because it has no power, and host3 has a start but
    // no synchronisation or registration because it was refused.
    EXPECT_EQ(log, (std::vector<std::string>{
                       "start local", "start host1", "start host3", "getHighestChangeCounter host1",
                       "reg host1 ZEL.ServiceEvent ConfigChanged",
                       "reg host1 ZEL.ServiceEvent ConfigChangedName.Count > 0",
                       "class local ZEL.ManagedNode ResourceDefined",
                       "class local ZEL.ManagedNode ResourceUndefined",
                       "reg local ZEL.ManagedNode ConfigChanged",
                       "reg local ZEL.ManagedNode (PowerStatus == 1) || (PowerStatus == 0)"}));
    struct Expect {
        const char *name;
        pv_int32_t state, working, power, start;
        bool thread;
    } expected[] = {
        {"localNode0", NS_ACTIVE, NS_WORK_INITIAL, 0, 0, true},
        {"host1", NS_ACTIVE, NS_WORK_WORKING, 1, 0, true},
        {"host2", NS_INACTIVE, NS_WORK_INITIAL, 0, -1, false},  // no power: never tried
        {"host3", NS_INACTIVE, NS_WORK_INITIAL, 1, 1, true},    // its thread retries
    };
    // The start result tells the two inactive partitions apart: -1 for host2, which was never
    // tried, and 1 for host3, which is what startSession returned.
    for (const Expect &e : expected) {
        SCOPED_TRACE(e.name);
        SlotView v = view(e.name);
        EXPECT_EQ(v.state, e.state);
        EXPECT_EQ(v.working, e.working);
        EXPECT_EQ(v.power, e.power);
        EXPECT_EQ(v.start, e.start);
        EXPECT_EQ(v.thread, e.thread);
    }
    // The node data over the local session; a value longer than its field
    // is malformed and left empty.
    {
        // The slot's strings are read in place here, so the manager's lock is held for the whole
        // block.
        std::lock_guard<std::recursive_mutex> hold(vnt->getLock());
        NodeSession *s = vnt->getRemSession("host1");
        EXPECT_STREQ(s->mtm, "9117-570");
        EXPECT_STREQ(s->lparId, "1");
        EXPECT_STREQ(s->osType, "AIX");
        EXPECT_STREQ(s->osVersion, "");
    }
    EXPECT_NE(vnt->findCEC("9117-570", "10ABCDE"), nullptr);
    EXPECT_NE(vnt->intGetMTMSHandle("9117-570", "10ABCDE"), 0u);
    // The console's inventory scan of the opened partition.
    eventually(
        [] {
            // The file is opened and read anew on each poll, because the program may not have
            // written its line yet. A missing file reads as empty and the wait goes on.
            std::ifstream in("/var/pv/standin/vntutil/calls");
            std::string all((std::istreambuf_iterator<char>(in)), {});
            return all.find("korvscan 1 9117-570 10ABCDE\n") != std::string::npos;
        },
        "vntutil korvscan");

    // host3's thread waits before its next attempt (0.2 s the first time);
    // once its daemon takes sessions, the next attempt opens, synchronises
    // and works it.
    eventually(
        [] {
            std::lock_guard<std::mutex> hold(script.m);
            return script.retries == 1;
        },
        "host3's first retry wait");
    {
        std::lock_guard<std::mutex> hold(script.m);
        EXPECT_EQ(script.waited, (std::vector<unsigned>{200}));
    }
    EXPECT_EQ(view("host3").state, NS_INACTIVE);
    // host3's thread is still held in its retry wait, so the daemon's new answer is in place
    // before the attempt that will meet it.
    setNode("host3", 1, false);
    {
        std::lock_guard<std::mutex> hold(script.m);
        // Ends the first wait only. Had the second attempt been refused as well, its wait would
        // block and the condition below would time out.
        script.released = 1;
    }
    script.cv.notify_all();
    eventually([&] { return view("host3").working == NS_WORK_WORKING; }, "host3 working");
    EXPECT_EQ(view("host3").state, NS_ACTIVE);
    log = takeLog();
    EXPECT_EQ(log,
              (std::vector<std::string>{"start host3", "getHighestChangeCounter host3",
                                        "reg host3 ZEL.ServiceEvent ConfigChanged",
                                        "reg host3 ZEL.ServiceEvent ConfigChangedName.Count > 0"}));
}

TEST_F(SessionsTest, PowerOnGivesASessionAndPowerOffEndsIt) {
    addNode("host1", 0);
    ASSERT_TRUE(vnt->startUp(0, nullptr));
    takeLog();
    // Without this token powerEvent would hand a null pointer to the callback.
    ASSERT_NE(script.config, nullptr);
    // What is no power change does nothing.
    powerEvent("host1", 1, MC_EVENT_EXPR_FALSE);
    // The script knows no such node, so this event must not lead to a session either.
    powerEvent("nohost", 1);
    EXPECT_TRUE(takeLog().empty());
    EXPECT_TRUE(slotIs("host1", NS_INACTIVE, false));

    // The second round shows that a slot whose session was ended by a power-off can be opened
    // again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // The script changes before the event, so that a query made while the event is handled
        // agrees with it.
        setNode("host1", 1, false);
        powerEvent("host1", 1);
        EXPECT_EQ(takeLog(), (std::vector<std::string>{
                                 "start host1", "getHighestChangeCounter host1",
                                 "reg host1 ZEL.ServiceEvent ConfigChanged",
                                 "reg host1 ZEL.ServiceEvent ConfigChangedName.Count > 0"}));
        EXPECT_TRUE(slotIs("host1", NS_ACTIVE, true));
        EXPECT_EQ(view("host1").working, NS_WORK_WORKING);

        setNode("host1", 0, false);
        powerEvent("host1", 0);
        EXPECT_EQ(takeLog(), (std::vector<std::string>{"end host1"}));
        EXPECT_EQ(view("host1").state, NS_INACTIVE);
        EXPECT_EQ(view("host1").power, 0);
        // Ending the session only wakes the dispatch; its thread leaves a little later. Waiting
        // for that also makes the next round start from a slot without a thread.
        eventually([&] { return !view("host1").thread; }, "host1's thread to leave");
    }
}

TEST_F(SessionsTest, NodesComeAndGoWithTheClassEvents) {
    addNode("host1", 1);
    ASSERT_TRUE(vnt->startUp(0, nullptr));
    takeLog();
    // The class events below need the tokens that start-up stored, so the test stops here if the
    // registration is missing.
    ASSERT_NE(script.defined, nullptr);
    // 17 new nodes, powered off: the 16 slots double to 32.
    for (int i = 1; i <= 17; ++i) addNode("n" + std::to_string(i), 0);
    classEvent(script.defined);
    for (int i = 1; i <= 17; ++i)
        EXPECT_EQ(view(("n" + std::to_string(i)).c_str()).state, NS_INACTIVE);
    // Slots are numbered from 0, so after one doubling index 31 is the last that exists and 32
    // must give null.
    EXPECT_NE(vnt->getRemSession(31), nullptr);
    EXPECT_EQ(vnt->getRemSession(32), nullptr);
    EXPECT_EQ(takeLog(), std::vector<std::string>{});  // nobody to open

    // host1 is undefined: its slot is freed, its session ended and its
    // thread leaves; the others stay.
    {
        std::lock_guard<std::mutex> hold(script.m);
        // host1 was added first, so this removes it. The event that follows carries no name, and
        // the manager has to notice by itself which node is gone.
        script.nodes.erase(script.nodes.begin());
    }
    // The slot is looked up beforehand because the name no longer finds it afterwards, while its
    // state and thread still have to be checked.
    NodeSession *slot = vnt->getRemSession("host1");
    ASSERT_NE(slot, nullptr);
    classEvent(script.undefined);
    EXPECT_EQ(takeLog(), (std::vector<std::string>{"end host1"}));
    EXPECT_EQ(vnt->getRemSession("host1"), nullptr);
    EXPECT_EQ(slot->state, NS_FREE);
    eventually([&] { return !vnt->hasSessionThread(slot); }, "host1's thread to leave");
    EXPECT_EQ(view("n17").state, NS_INACTIVE);
    // A name too long for the slot is refused, not cut.
    {
        std::lock_guard<std::mutex> hold(script.m);
        // From now on each node is reported with a name of 100 characters.
        script.leaveStrings = true;
    }
    classEvent(script.defined);
    // The shorter name is what a cut would have left: 100 characters in a field of 100 bytes keep
    // 99 and the terminator. The -1 shows that no slot was made under it.
    EXPECT_EQ(vnt->getSessionIndex(std::string(99, 'x').c_str()), -1);
}

TEST_F(SessionsTest, ABrokenSessionIsReopenedByItsThread) {
    addNode("host1", 1);
    ASSERT_TRUE(vnt->startUp(0, nullptr));
    takeLog();
    // Each case gives the slot to break, the result its dispatch returns and the full log of the
    // recovery. Both 3 and 5 must lead to an end of the old session and a new start.
    const struct {
        const char *name;
        int rc;
        std::vector<std::string> log;
    } cases[] = {
        // The local session comes back with its registrations and a
        // refresh of the nodes (first: its refresh ends before the
        // partition's cases, which log nothing of it).
        {"localNode0",
         3,
         {"end local", "start local", "class local ZEL.ManagedNode ResourceDefined",
          "class local ZEL.ManagedNode ResourceUndefined",
          "reg local ZEL.ManagedNode ConfigChanged",
          "reg local ZEL.ManagedNode (PowerStatus == 1) || (PowerStatus == 0)"}},
        {"host1",
         3,
         {"end host1", "start host1", "getHighestChangeCounter host1",
          "reg host1 ZEL.ServiceEvent ConfigChanged",
          "reg host1 ZEL.ServiceEvent ConfigChangedName.Count > 0"}},
        {"host1",
         5,
         {"end host1", "start host1", "getHighestChangeCounter host1",
          "reg host1 ZEL.ServiceEvent ConfigChanged",
          "reg host1 ZEL.ServiceEvent ConfigChangedName.Count > 0"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.rc));
        {
            std::lock_guard<std::mutex> hold(script.m);
            // A reopened session has a new handle, so the handle is looked up for each case; a
            // break stored under an old one would reach no dispatch.
            mc_sess_hndl_t current = std::string(c.name) == "localNode0"
                                         ? vnt->getLocSession()->session
                                         : vnt->getRemSession(c.name)->session;
            script.breakWith[current] = c.rc;
        }
        script.cv.notify_all();
        // The wait ends at the expected number of lines, and the comparison after it then checks
        // their text and order.
        eventually(
            [&] {
                std::lock_guard<std::mutex> hold(script.m);
                return script.log.size() >= c.log.size();
            },
            "the session to come back");
        EXPECT_EQ(takeLog(), c.log);
        // The last log line may be written before the slot is marked active, so the state is
        // awaited separately.
        eventually([&] { return view(c.name).state == NS_ACTIVE; }, "the session active");
        EXPECT_TRUE(view(c.name).thread);
    }
    EXPECT_EQ(view("host1").working, NS_WORK_WORKING);
    // A session that ends ends its thread too.
    {
        std::lock_guard<std::mutex> hold(script.m);
        // 4 is also what dispatch returns for an ended session, so the thread must leave instead
        // of reopening, unlike after the breaks above.
        script.breakWith[vnt->getRemSession("host1")->session] = 4;
    }
    script.cv.notify_all();
    eventually([&] { return !view("host1").thread; }, "host1's thread to end");
    EXPECT_EQ(view("host1").state, NS_INACTIVE);
}

// The local daemon restarts and takes sessions a while later: the broken
// session's thread tries at once, then after 0.2 s, each wait doubling up
// to 60 s; once the session opened, the next break starts from 0.2 s.
TEST_F(SessionsTest, AReopenThatFailsIsRetriedSoonThenLessOften) {
    ASSERT_TRUE(vnt->startUp(0, nullptr));
    // Eleven refusals mean eleven waits, with the twelfth attempt succeeding. Doubling from 200 ms
    // gives 51200 at the ninth wait; the tenth would be 102400 and is held at 60000, as is the
    // next. The second case then expects 200 again, and the third reopens at once without any
    // wait.
    const struct {
        int refused;
        std::vector<unsigned> waits;
    } cases[] = {
        {11, {200, 400, 800, 1600, 3200, 6400, 12800, 25600, 51200, 60000, 60000}},
        {1, {200}},
        {0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.refused);
        mc_sess_hndl_t before;
        {
            std::lock_guard<std::mutex> hold(script.m);
            // Each wait is still recorded but ends immediately; the first case would otherwise
            // take 222.2 s.
            script.freeRetries = true;
            script.refuseLocal = c.refused;
            script.waited.clear();
            // The old handle is kept because the slot may still look active just after the break.
            // Only an active slot with another handle proves that the session was reopened.
            before = vnt->getLocSession()->session;
            script.breakWith[before] = 3;
        }
        script.cv.notify_all();
        eventually(
            [&] {
                SlotView v = view("localNode0");
                std::lock_guard<std::recursive_mutex> hold(vnt->getLock());
                return v.state == NS_ACTIVE && vnt->getLocSession()->session != before;
            },
            "the local session reopened");
        // The waits are compared after the session is open again, so the list for this case is
        // complete.
        std::lock_guard<std::mutex> hold(script.m);
        EXPECT_EQ(script.waited, c.waits);
    }
}

TEST_F(SessionsTest, AFullThreadTableLeavesTheSlotWithoutAThread) {
    // Every dispatch thread of the manager taken (runnables never started).
    for (int i = 0; i < RMRmcpV1::kMaxThreads; ++i) {
        // Filling the table beforehand makes start-up open its sessions with no thread left to
        // serve them.
        pthread_t id{};
        rmcp->startCallbackThread(&id, new RMRunnableV1(0, 0, 1, 0));
    }
    addNode("host1", 1);
    ASSERT_TRUE(vnt->startUp(0, nullptr));
    // The session itself must still open: a slot can be active and have no dispatch thread, and
    // the local session is treated the same way.
    EXPECT_TRUE(slotIs("host1", NS_ACTIVE, false));
    EXPECT_TRUE(slotIs("localNode0", NS_ACTIVE, false));
    // The next refresh tries again, and is refused again without harm.
    vnt->refreshRemoteSessions(6);
    EXPECT_TRUE(slotIs("host1", NS_ACTIVE, false));
}

}  // namespace
