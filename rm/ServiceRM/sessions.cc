// The sessions of ZEL.Vnt: one to the local daemon, through which the
// partitions (ZEL.ManagedNode resources) and their power are learnt, and one
// to each partition whose power is on. Each session has a dispatch thread
// that runs its callbacks and reopens it when it breaks.
//
// Slots are changed under the VntRccp lock, which is never held across a
// client call: a call works on a copy of the handle, and what it learnt is
// written back under the lock afterwards, after checking that the slot is
// still the one it was (same name, not freed meanwhile).
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "service_rm.h"

extern char **environ;

const char kLocalNodeName[] = "localNode0";

namespace {

const char kManagedNode[] = "ZEL.ManagedNode";
// ZEL.ManagedNode spells these "HWtype" and "OSversion": a name the class
// lacks fails the whole query or registration.
const pv_char_t *const kInfoNames[7] = {"Name",   "HWtype", "HWModel",  "HWSerialNum",
                                        "LParID", "OSType", "OSversion"};
const pv_char_t *const kPowerNames[1] = {"PowerStatus"};
const pv_char_t *const kNodeListNames[2] = {"Hostname", "ResourceHandle"};
const pv_char_t *const kConfigNames[5] = {"ResourceHandle", "Hostname", "OSversion", "HWtype",
                                          "HWModel"};

bool sameHandle(const pv_resource_handle_t &a, const pv_resource_handle_t &b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A text from a peer into a field of size bytes, terminated; a longer one
// is malformed and leaves the field empty.
void copyPeerText(char *to, size_t size, const char *from, const char *what) {
    size_t n = from != nullptr ? std::strlen(from) : 0;
    if (n >= size) {
        __VWarning("malformed %s: %u characters", what, static_cast<unsigned>(n));
        n = 0;
    }
    if (n != 0) std::memcpy(to, from, n);
    to[n] = '\0';
}

const mc_attribute_t *findAttr(const mc_attribute_t *attrs, pv_uint32_t count, const char *name) {
    for (pv_uint32_t i = 0; i < count; ++i)
        if (attrs[i].mc_at_name != nullptr && std::strcmp(attrs[i].mc_at_name, name) == 0)
            return &attrs[i];
    return nullptr;
}

const char *textOf(const mc_attribute_t *a) {
    return a != nullptr && a->mc_at_dtype == PV_CHAR_PTR ? a->mc_at_value.ptr_char : nullptr;
}

const pv_resource_handle_t *handleOf(const mc_attribute_t *a) {
    return a != nullptr && a->mc_at_dtype == PV_RSRC_HANDLE_PTR ? a->mc_at_value.ptr_rsrc_handle
                                                                : nullptr;
}

// What a query of the partitions answered: host name and node handle.
struct NodeEntry {
    std::string name;
    pv_resource_handle_t handle{};
    bool hasName = false;
};

// The ZEL.ManagedNode resources of the local daemon; false when the query
// failed.
bool queryNodes(mc_sess_hndl_t local, std::vector<NodeEntry> *out, const char *failure) {
    mc_query_rsp_t *responses = nullptr;
    pv_uint32_t count = 0;
    int rc =
        vntCalls.queryPSelect(local, &responses, &count, kManagedNode, nullptr, kNodeListNames, 2);
    if (rc != 0) {
        __VWarning(failure, rc);
        if (responses != nullptr) vntCalls.freeResponse(responses);
        return false;
    }
    for (pv_uint32_t i = 0; responses != nullptr && i < count; ++i) {
        const mc_query_rsp_t &r = responses[i];
        if (r.mc_error.mc_errnum != 0 || r.mc_attr_count == 0) continue;
        NodeEntry e;
        const char *name = textOf(findAttr(r.mc_attrs, r.mc_attr_count, "Hostname"));
        const pv_resource_handle_t *h =
            handleOf(findAttr(r.mc_attrs, r.mc_attr_count, "ResourceHandle"));
        if (name != nullptr && name[0] != '\0' && std::strlen(name) < sizeof(NodeSession{}.name)) {
            e.name = name;
            e.hasName = true;
        } else if (name != nullptr && name[0] != '\0') {
            __VWarning("malformed Hostname: %u characters",
                       static_cast<unsigned>(std::strlen(name)));
        }
        e.handle = h != nullptr ? *h : r.mc_rsrc_hndl;
        out->push_back(std::move(e));
    }
    if (responses != nullptr) vntCalls.freeResponse(responses);
    return true;
}

// A session thread: runs HUBdispatch for its slot's name.
class CondHUBRunnable : public RMRunnableV1 {
  public:
    CondHUBRunnable(VntRccp *vnt, const char *name)
        : RMRunnableV1(0, 0, 1, 0), itsVnt(vnt), itsName(name) {}
    ~CondHUBRunnable() override { syncStop(); }
    const char *name() const { return itsName.c_str(); }

  protected:
    void *run(void *) override {
        itsVnt->HUBdispatch(itsName.c_str());
        return nullptr;
    }

  private:
    VntRccp *itsVnt;
    std::string itsName;
};

}  // namespace

void VntRccp::initLocalSession() {
    NodeSession *local = getLocSession();
    {
        std::lock_guard<std::recursive_mutex> hold(itsLock);
        if (local->state == NS_ACTIVE) {
            __VWarning("session has been initialized.");
            return;
        }
        if (itsSessionStop) return;
        std::strcpy(local->name, kLocalNodeName);
    }
    mc_sess_hndl_t session{};
    int rc = vntCalls.startSession(nullptr, 0, MC_SESSION_OPTS_NONE, &session);
    std::lock_guard<std::recursive_mutex> hold(itsLock);
    local->startResult = rc;
    if (rc != 0) {
        __VError("Can't start localsession rc=%d!", rc);
        return;
    }
    if (itsSessionStop) {
        vntCalls.endSession(session);
        return;
    }
    local->session = session;
    local->state = NS_ACTIVE;
}

void VntRccp::initRemoteSessions() {
    mc_sess_hndl_t local;
    {
        std::lock_guard<std::recursive_mutex> hold(itsLock);
        if (itsLocalSession.state != NS_ACTIVE) {
            __VError("No local session available.");
            return;
        }
        local = itsLocalSession.session;
    }
    std::vector<NodeEntry> nodes;
    if (!queryNodes(local, &nodes, "mc_query_p_select_bp failed rc=%d")) return;
    for (const NodeEntry &e : nodes)
        if (e.hasName) initOneRemoteSession(e.name.c_str(), e.handle, 1);
    printAllNodes();
}

NodeSession *VntRccp::initOneRemoteSession(const char *name, const pv_resource_handle_t &handle,
                                           int action) {
    if (name == nullptr || name[0] == '\0' || std::strlen(name) >= sizeof(NodeSession{}.name)) {
        __VError("Invalid pNodeName=%d", name != nullptr ? static_cast<int>(std::strlen(name)) : 0);
        return nullptr;
    }
    NodeSession *slot;
    mc_sess_hndl_t local;
    {
        std::lock_guard<std::recursive_mutex> hold(itsLock);
        int index = getSessionIndex(name);
        slot = getRemSession(index >= 0 ? index : getFreeSessionSlot());
        if (slot->state == NS_FREE) {
            std::strcpy(slot->name, name);
            slot->state = NS_INACTIVE;
        }
        if (slot->state == NS_ACTIVE ||
            std::find(itsOpening.begin(), itsOpening.end(), slot) != itsOpening.end()) {
            // Active, or being opened by another thread: left as it is.
            __VDebug("NODE <%s> is ACTIVE.\n", name);
            if (slot->mtm[0] != '\0' && slot->mts[0] != '\0' && !findCEC(slot->mtm, slot->mts))
                addCEC(slot->mtm, slot->mts);
            return slot;
        }
        slot->handle = handle;
        local = itsLocalSession.session;
        itsOpening.push_back(slot);
    }
    const std::string key = name;
    // The node's data, read into a copy and taken only while the slot is
    // still this node's.
    NodeSession info;
    info.powerStatus = -1;
    mc_query_rsp_t *r = nullptr;
    int rc = vntCalls.queryPHandle(local, &r, handle, kInfoNames, 7);
    bool haveInfo = rc == 0 && r != nullptr && r->mc_error.mc_errnum == 0;
    if (!haveInfo) {
        __VWarning("mc_query_p_select_bp failed. rc=%d", rc);
    } else {
        const struct {
            const char *attr;
            char *field;
        } fields[] = {{"HWModel", info.mtm},
                      {"HWSerialNum", info.mts},
                      {"LParID", info.lparId},
                      {"OSType", info.osType},
                      {"OSversion", info.osVersion}};
        for (const auto &f : fields)
            if (const mc_attribute_t *a = findAttr(r->mc_attrs, r->mc_attr_count, f.attr))
                copyPeerText(f.field, 25, textOf(a), f.attr);
    }
    if (r != nullptr) vntCalls.freeResponse(r);
    if (haveInfo) {
        r = nullptr;
        rc = vntCalls.queryDHandle(local, &r, handle, kPowerNames, 1);
        if (rc != 0 || r == nullptr || r->mc_error.mc_errnum != 0 || r->mc_attr_count == 0)
            __VWarning("mc_query_d_select_bp failed. rc=%d", rc);
        else
            info.powerStatus = r->mc_attrs[0].mc_at_value.val_uint32 == 1 ? 1 : 0;
        if (r != nullptr) vntCalls.freeResponse(r);
    }
    bool powered;
    {
        std::lock_guard<std::recursive_mutex> hold(itsLock);
        if (haveInfo && slot->state != NS_FREE && key == slot->name) {
            std::memcpy(slot->mtm, info.mtm, sizeof slot->mtm);
            std::memcpy(slot->mts, info.mts, sizeof slot->mts);
            std::memcpy(slot->lparId, info.lparId, sizeof slot->lparId);
            std::memcpy(slot->osType, info.osType, sizeof slot->osType);
            std::memcpy(slot->osVersion, info.osVersion, sizeof slot->osVersion);
            if (info.powerStatus >= 0) slot->powerStatus = info.powerStatus;
        }
        powered = slot->powerStatus == 1 && !itsSessionStop;
    }
    int started = -1;
    mc_sess_hndl_t session{};
    if (powered && action == 1) {
        pv_contact_t contact{};
        contact.type = PV_CONTACT_IP;
        contact.point.IP_point.name = const_cast<char *>(key.c_str());
        started = vntCalls.startSession(&contact, 1, MC_SESSION_OPTS_LOCAL_SCOPE, &session);
        if (started != 0) __VWarning("mc_start_session failed <%s>, rc=%d.", key.c_str(), started);
    } else if (!powered) {
        __VDebug("NODE <%s> PowerStatus OFF\n", key.c_str());
    }
    bool opened = false;
    {
        std::lock_guard<std::recursive_mutex> hold(itsLock);
        itsOpening.erase(std::find(itsOpening.begin(), itsOpening.end(), slot));
        bool still = slot->state != NS_FREE && key == slot->name;
        if (started == 0 && (!still || itsSessionStop)) {
            // The node went, or the sessions stop: nobody would serve it.
            vntCalls.endSession(session);
        } else if (still) {
            if (powered && action == 1) slot->startResult = started;
            if (started == 0) {
                slot->session = session;
                slot->state = NS_ACTIVE;
                opened = true;
            } else {
                slot->state = NS_INACTIVE;
            }
        }
        if (still && slot->mtm[0] != '\0' && slot->mts[0] != '\0' &&
            findCEC(slot->mtm, slot->mts) == nullptr)
            addCEC(slot->mtm, slot->mts);
    }
    itsSessionChange.notify_all();
    if (opened) InvokeKorvScan(2, slot);
    return slot;
}

void VntRccp::InvokeKorvScan(int action, NodeSession *slot) {
    if (action != 2 || slot == nullptr) return;
    std::string lpar, mtm, mts;
    {
        std::lock_guard<std::recursive_mutex> hold(itsLock);
        lpar = slot->lparId;
        mtm = slot->mtm;
        mts = slot->mts;
    }
    const char *argv[] = {vntutilPath, "korvscan", lpar.c_str(), mtm.c_str(), mts.c_str(), nullptr};
    __VTrace("Call %s korvscan %s %s %s", vntutilPath, lpar.c_str(), mtm.c_str(), mts.c_str());
    int rc = spawnInBackground(vntutilPath, argv);
    __VTrace("InvokeKorvScan start rc=%d", rc);
}

void VntRccp::RegisterManagedNodeEvent(NodeSession *local) {
    mc_sess_hndl_t session;
    {
        std::lock_guard<std::recursive_mutex> hold(itsLock);
        itsNodeDefinedToken = {1, this, nullptr};
        itsNodeUndefinedToken = {2, this, nullptr};
        itsNodeConfigToken = {3, this, nullptr};
        session = local->session;
    }
    const struct {
        const char *expr;
        _EventCBack *token;
        const char *callFailed;
        const char *answerFailed;
    } classRegs[2] = {
        {"ResourceDefined", &itsNodeDefinedToken, "rc_reg_class_event_bp fails.1 rc=%d!",
         "mc_reg_class_select_bp.1 failed errnum=%d, msg=%s"},
        {"ResourceUndefined", &itsNodeUndefinedToken, "rc_reg_class_event fails.2 rc=%d!",
         "mc_reg_class_select_bp.2 failed errnum=%d, msg=%s"}};
    for (const auto &c : classRegs) {
        mc_reg_rsp_t *response = nullptr;
        int rc = vntCalls.regClassEvent(session, &response, 0, kManagedNode, nullptr, 0, c.expr,
                                        nullptr, __ManagedNodeClass_event_cb, c.token);
        if (rc != 0)
            __VWarning(c.callFailed, rc);
        else if (response != nullptr && response->mc_error.mc_errnum != 0)
            __VWarning(c.answerFailed, response->mc_error.mc_errnum,
                       response->mc_error.mc_error_msg ? response->mc_error.mc_error_msg : "");
        if (response != nullptr) vntCalls.freeResponse(response);
    }
    const char *const exprs[2] = {"ConfigChanged", "(PowerStatus == 1) || (PowerStatus == 0)"};
    for (int i = 0; i < 2; ++i) {
        mc_reg_rsp_t *response = nullptr;
        int rc = vntCalls.regEventSelect(session, &response, MC_REG_OPTS_IMMED_EVAL, kManagedNode,
                                         nullptr, kConfigNames, 5, exprs[i], nullptr,
                                         __ManagedNodeConfig_event_cb, &itsNodeConfigToken);
        if (rc != 0 && i == 0) __VWarning("mc_reg_event_select_bp fails.3 rc=%d!", rc);
        if (rc != 0 && i == 1) __VError("\tmc_reg_event_select_bp fails.4 rc=%d!", rc);
        if (rc == 0 && response != nullptr && response->mc_error.mc_errnum != 0)
            __VWarning("mc_reg_event_select_bp.%d failed errnum=%d", i + 3,
                       response->mc_error.mc_errnum);
        if (response != nullptr) vntCalls.freeResponse(response);
    }
}

void VntRccp::refreshRemoteSessions(int action) {
    printAllNodes();
    mc_sess_hndl_t local;
    {
        std::lock_guard<std::recursive_mutex> hold(itsLock);
        local = itsLocalSession.session;
    }
    std::vector<NodeEntry> nodes;
    if (!queryNodes(local, &nodes, "after mc_query_p_select_bp ret=%d")) {
        printAllNodes();
        return;
    }
    if (action & 4) {
        std::vector<mc_sess_hndl_t> ended;
        {
            std::lock_guard<std::recursive_mutex> hold(itsLock);
            for (NodeSession *slot : itsSessions) {
                if (slot->state == NS_FREE) continue;
                bool listed = std::any_of(nodes.begin(), nodes.end(), [&](const NodeEntry &e) {
                    return e.hasName && e.name == slot->name;
                });
                if (listed) continue;
                __VTrace("\tRemove NodeSession (%s)...", slot->name);
                if (slot->state == NS_ACTIVE) ended.push_back(slot->session);
                slot->setNodeFree();
            }
        }
        itsSessionChange.notify_all();
        for (mc_sess_hndl_t s : ended)
            if (vntCalls.endSession(s) != 0) __VWarning("mc_end_session fails!");
    }
    if (action & 2) {
        bool added = false;
        for (const NodeEntry &e : nodes) {
            if (!e.hasName || getSessionIndex(e.name.c_str()) >= 0) continue;
            NodeSession *slot = initOneRemoteSession(e.name.c_str(), e.handle, 1);
            if (slot == nullptr) continue;
            added = true;
            bool active, powered;
            {
                std::lock_guard<std::recursive_mutex> hold(itsLock);
                active = slot->state == NS_ACTIVE;
                powered = slot->powerStatus == 1;
            }
            if (active) {
                syncWithManagedNode(slot);
                assignEventCBThread(slot);
                std::lock_guard<std::recursive_mutex> hold(itsLock);
                if (slot->state == NS_ACTIVE) slot->workingState = NS_WORK_WORKING;
            } else if (powered) {
                __VWarning("PowerStatus==1 but initOneRemoteSession() failed");
                assignEventCBThread(slot);
            }
        }
        if (added) syncWithOtherTYKs();
        processPropTable();
    }
    // Slots that could not get a thread before (the manager's table was
    // full) get one now.
    std::vector<NodeSession *> waiting;
    {
        std::lock_guard<std::recursive_mutex> hold(itsLock);
        for (NodeSession *slot : itsSessions)
            if (slot->state != NS_FREE && (slot->state == NS_ACTIVE || slot->powerStatus == 1) &&
                !hasSessionThread(slot))
                waiting.push_back(slot);
    }
    for (NodeSession *slot : waiting) assignEventCBThread(slot);
    printAllNodes();
}

bool VntRccp::hasSessionThread(const NodeSession *slot) {
    std::lock_guard<std::recursive_mutex> hold(itsLock);
    return std::any_of(
        itsSessionThreads.begin(), itsSessionThreads.end(),
        [&](const SessionThread &t) { return t.slot == slot && t.name == slot->name; });
}

int VntRccp::assignEventCBThread(NodeSession *slot) {
    std::string name;
    {
        std::lock_guard<std::recursive_mutex> hold(itsLock);
        if (itsSessionStop || slot->state == NS_FREE || hasSessionThread(slot)) return 0;
        name = slot->name;
        itsSessionThreads.push_back({slot, name, false, false});
    }
    __VTrace("assignEventCBThread <%s>", name.c_str());
    CondHUBRunnable *runnable = nullptr;
    try {
        runnable = new CondHUBRunnable(this, name.c_str());
    } catch (const std::bad_alloc &) {
        sessionThreadLeaves(slot, name);
        throw CNoMemoryV1();
    }
    try {
        runnable->start(nullptr);
    } catch (const std::exception &e) {
        __VWarning("Can't start the thread of <%s>: %s", name.c_str(), e.what());
        delete runnable;
        sessionThreadLeaves(slot, name);
        return 0;
    }
    // The thread waits at its gate until it is recorded, so the manager
    // sees it running and takes its slot back once it has ended.
    bool refused = false;
    pthread_t id{};
    try {
        getRmcp()->startCallbackThread(&id, runnable);
    } catch (const RMTooManyThreadsV1 &) {
        // Nothing may unwind through the client library's callbacks: the
        // thread leaves at once and the slot waits for the next refresh.
        __VWarning("No dispatch thread for <%s>: too many threads", name.c_str());
        refused = true;
    }
    {
        std::lock_guard<std::recursive_mutex> hold(itsLock);
        for (SessionThread &t : itsSessionThreads)
            if (t.slot == slot && t.name == name && !t.gateOpen) {
                t.gateOpen = true;
                t.refused = refused;
                break;
            }
    }
    itsSessionChange.notify_all();
    if (refused) {
        runnable->join(nullptr);
        delete runnable;
    }
    return 0;
}

bool VntRccp::ownsSlot(const NodeSession *slot, const std::string &name, bool local) {
    return local || (slot->state != NS_FREE && name == slot->name);
}

void VntRccp::sessionThreadLeaves(const NodeSession *slot, const std::string &name) {
    {
        std::lock_guard<std::recursive_mutex> hold(itsLock);
        auto it =
            std::find_if(itsSessionThreads.begin(), itsSessionThreads.end(),
                         [&](const SessionThread &t) { return t.slot == slot && t.name == name; });
        if (it != itsSessionThreads.end()) itsSessionThreads.erase(it);
    }
    itsSessionChange.notify_all();
}

bool VntRccp::waitBeforeRetry(unsigned milliseconds) {
    if (sessionRetryWait) {
        bool go = sessionRetryWait(milliseconds);
        std::lock_guard<std::recursive_mutex> hold(itsLock);
        return go && !itsSessionStop;
    }
    std::unique_lock<std::recursive_mutex> hold(itsLock);
    itsSessionChange.wait_for(hold, std::chrono::milliseconds(milliseconds),
                              [this] { return itsSessionStop; });
    return !itsSessionStop;
}

int VntRccp::HUBdispatch(const char *nameArgument) {
    const std::string name = nameArgument != nullptr ? nameArgument : "";
    const bool local = name == kLocalNodeName;
    NodeSession *slot = nullptr;
    bool refused = false;
    {
        // The gate: the thread's own record, opened once it was recorded.
        std::unique_lock<std::recursive_mutex> hold(itsLock);
        SessionThread *mine = nullptr;
        itsSessionChange.wait(hold, [&] {
            mine = nullptr;
            for (SessionThread &t : itsSessionThreads)
                if (t.name == name && (mine == nullptr || !t.gateOpen)) mine = &t;
            return mine == nullptr || mine->gateOpen;
        });
        if (mine != nullptr) {
            slot = mine->slot;
            refused = mine->refused;
        }
    }
    if (slot == nullptr || refused) {
        if (slot == nullptr) __VWarning("Can't find node <%s>!", name.c_str());
        if (slot != nullptr) sessionThreadLeaves(slot, name);
        return 0;
    }
    SessionRetryBackoff backoff;
    for (;;) {
        mc_sess_hndl_t session;
        bool active;
        {
            std::lock_guard<std::recursive_mutex> hold(itsLock);
            if (itsSessionStop || !ownsSlot(slot, name, local)) break;
            session = slot->session;
            active = slot->state == NS_ACTIVE;
            // A partition without power has nothing to retry: its next
            // power-on starts a thread again.
            if (!active && !local && slot->powerStatus != 1) break;
        }
        // No session: the last attempt failed, the next comes after the wait.
        if (!active && !waitBeforeRetry(backoff.next())) break;
        if (active) {
            int rc = vntCalls.dispatch(session, MC_DISPATCH_OPTS_ASSIGN);
            bool broken = false;
            {
                std::lock_guard<std::recursive_mutex> hold(itsLock);
                if (itsSessionStop) break;
                if (!ownsSlot(slot, name, local)) {
                    __VTrace("\tExit HUBdispatch: NODE <%s> was removed", name.c_str());
                    break;
                }
                if (slot->session != session || slot->state != NS_ACTIVE) {
                    // Another thread ended it (power off) or opened a new
                    // one meanwhile: serve the new one, or end.
                    if (slot->state == NS_ACTIVE) continue;
                    break;
                }
                if (rc == 4) {
                    __VTrace("\tMC_ESESSEND");
                    slot->state = NS_INACTIVE;
                    break;
                }
                if (rc == 3 || rc == 5) {
                    __VTrace("\tMC_ESESSINTRPT PowerStatus=%d", slot->powerStatus);
                    slot->state = NS_INACTIVE;
                    slot->workingState = NS_WORK_DISRUPTED;
                    broken = true;
                } else {
                    __VWarning("HUBdispatch <%s>: unhandled result %d", name.c_str(), rc);
                    continue;
                }
            }
            // The broken session is ended so that the library frees it.
            if (broken) vntCalls.endSession(session);
        }
        bool reopened;
        if (local) {
            initLocalSession();
            {
                std::lock_guard<std::recursive_mutex> hold(itsLock);
                reopened = slot->state == NS_ACTIVE;
            }
            if (reopened) {
                RegisterManagedNodeEvent(slot);
                refreshRemoteSessions(6);
            }
        } else {
            pv_resource_handle_t handle;
            {
                std::lock_guard<std::recursive_mutex> hold(itsLock);
                handle = slot->handle;
            }
            initOneRemoteSession(name.c_str(), handle, 1);
            bool pending;
            {
                std::lock_guard<std::recursive_mutex> hold(itsLock);
                reopened = ownsSlot(slot, name, local) && slot->state == NS_ACTIVE;
                pending = slot->pendingPropagation != 0;
                if (!reopened)
                    __VWarning("Session <%s> not reopened, rc=%d", name.c_str(), slot->startResult);
            }
            if (reopened) {
                __VTrace("\tNew session to <%s>", name.c_str());
                syncWithManagedNode(slot);
                {
                    std::lock_guard<std::recursive_mutex> hold(itsLock);
                    if (slot->state == NS_ACTIVE) slot->workingState = NS_WORK_WORKING;
                }
                if (pending) processPropTable();
            }
        }
        if (reopened) backoff.reset();
    }
    sessionThreadLeaves(slot, name);
    return 1;
}

mc_sess_hndl_t VntRccp::intGetMTMSHandle(const char *mtm, const char *mts) {
    std::lock_guard<std::recursive_mutex> hold(itsLock);
    NodeSession *slot = getRemSession(mtm, mts);
    return slot != nullptr ? slot->session : 0;
}

void VntRccp::stopSessions() {
    std::vector<mc_sess_hndl_t> ended;
    {
        std::lock_guard<std::recursive_mutex> hold(itsLock);
        itsSessionStop = true;
        for (NodeSession *slot : itsSessions)
            if (slot->state == NS_ACTIVE) {
                ended.push_back(slot->session);
                slot->state = NS_INACTIVE;
            }
        if (itsLocalSession.state == NS_ACTIVE) {
            ended.push_back(itsLocalSession.session);
            itsLocalSession.state = NS_INACTIVE;
        }
    }
    itsSessionChange.notify_all();
    for (mc_sess_hndl_t s : ended) vntCalls.endSession(s);
    std::unique_lock<std::recursive_mutex> hold(itsLock);
    itsSessionChange.wait(hold, [this] { return itsSessionThreads.empty(); });
}

void __ManagedNodeClass_event_cb(mc_sess_hndl_t, mc_class_event_t *event, void *token) {
    auto *t = static_cast<_EventCBack *>(token);
    if (t != nullptr && t->vnt != nullptr && t->kind == 1)
        t->vnt->refreshRemoteSessions(2);
    else if (t != nullptr && t->vnt != nullptr && t->kind == 2)
        t->vnt->refreshRemoteSessions(4);
    else
        __VDebug("Unrecognized Node class event.");
    if (event != nullptr) vntCalls.freeResponse(event);
}

void __ManagedNodeConfig_event_cb(mc_sess_hndl_t, mc_event_t *event, void *token) {
    auto *t = static_cast<_EventCBack *>(token);
    if (event == nullptr) return;
    if (event->mc_event_flags & MC_EVENT_EXPR_FALSE) {
        __VTrace("Discard EVENT_EXPR_FALSE ev_type=%d!", t != nullptr ? t->kind : -1);
    } else if (event->mc_error.mc_errnum != 0 || event->mc_attr_count == 0) {
        __VWarning("ManagedNodeConfig: Invalid event");
    } else if (t == nullptr || t->vnt == nullptr || t->kind != 3) {
        __VWarning("Not ManagedNodeConfig event!");
    } else {
        VntRccp *vnt = t->vnt;
        const mc_attribute_t *power =
            findAttr(event->mc_attrs, event->mc_attr_count, "PowerStatus");
        if (power != nullptr && power->mc_at_dtype == PV_UINT32) {
            pv_uint32_t value = power->mc_at_value.val_uint32;
            const char *host = textOf(findAttr(event->mc_attrs, event->mc_attr_count, "Hostname"));
            const pv_resource_handle_t *h =
                handleOf(findAttr(event->mc_attrs, event->mc_attr_count, "ResourceHandle"));
            pv_resource_handle_t handle = h != nullptr ? *h : event->mc_rsrc_hndl;
            NodeSession *slot = nullptr;
            std::string name;
            pv_int32_t before = 0;
            {
                std::lock_guard<std::recursive_mutex> hold(vnt->getLock());
                if (host != nullptr && host[0] != '\0') {
                    slot = vnt->getRemSession(host);
                } else {
                    // An event without its returned attributes: the node's
                    // resource handle names the slot.
                    for (int i = 0; NodeSession *s = vnt->getRemSession(i); ++i)
                        if (s->state != NS_FREE && sameHandle(s->handle, event->mc_rsrc_hndl)) {
                            slot = s;
                            break;
                        }
                }
                if (slot != nullptr) {
                    name = slot->name;
                    before = slot->powerStatus;
                }
            }
            if (slot == nullptr) {
                __VWarning("Unknown NODE(%s) SHOULDN'T GET HERE!!", host != nullptr ? host : "");
            } else if (value == 1 && before == 0) {
                {
                    std::lock_guard<std::recursive_mutex> hold(vnt->getLock());
                    slot->handle = handle;
                    // initOneRemoteSession reads the power again; the event
                    // already says it is on.
                    slot->powerStatus = 1;
                }
                vnt->initOneRemoteSession(name.c_str(), handle, 1);
                bool active, powered;
                {
                    std::lock_guard<std::recursive_mutex> hold(vnt->getLock());
                    active = slot->state == NS_ACTIVE && name == slot->name;
                    powered = slot->powerStatus == 1;
                }
                if (active) {
                    vnt->syncWithManagedNode(slot);
                    vnt->assignEventCBThread(slot);
                    {
                        std::lock_guard<std::recursive_mutex> hold(vnt->getLock());
                        if (slot->state == NS_ACTIVE) slot->workingState = NS_WORK_WORKING;
                    }
                    vnt->processPropTable();
                } else if (powered) {
                    __VWarning("PowerStatus==1 but initOneRemoteSession() failed");
                    vnt->assignEventCBThread(slot);
                }
            } else {
                mc_sess_hndl_t ended{};
                bool end = false;
                {
                    std::lock_guard<std::recursive_mutex> hold(vnt->getLock());
                    if (value == 0) {
                        if (slot->state == NS_ACTIVE) {
                            ended = slot->session;
                            end = true;
                        }
                        slot->session = 0;
                        slot->state = NS_INACTIVE;
                    } else if (value == 2) {
                        __VWarning("PowerStatus of <%s> is 2", name.c_str());
                    }
                    if (name == slot->name) slot->powerStatus = static_cast<pv_int32_t>(value);
                }
                if (end && vntCalls.endSession(ended) != 0) __VWarning("mc_end_session fails!");
            }
        }
    }
    vntCalls.freeResponse(event);
}
