/*
 * Registers conditions for events with hubd on the nodes they name, and turns arriving events into
 * log records, condition state and calls to a sink. StartUp opens the local session, recovers the
 * audit log and managed nodes, and starts the thread that handles removed nodes; a new session
 * gets a dispatch thread that rebuilds it after a loss. regHUB and unregHUB settle counts and
 * tokens under the class lock and queue the hubd work for one registration thread. An event
 * carries a serial number, which is looked up in a token index under condGblMutex. Where both
 * locks are held, the class lock is taken before condGblMutex.
 */
#include "CondMonitor.h"

#include "ERClassUtil.h"
#include "ERrmRmcp.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <map>

using namespace erclass;

namespace {

constexpr char kLocalNode[] = "localnode";
constexpr char kManagedNode[] = "ZEL.ManagedNode";
// The first two are the same number, 0x112 = 256 + 18 = 274: one goes into the error record, the
// other is what StartUp returns.
enum : int { kErrNoAssociation = 0x112, kResultNoAssociation = 274, kMsgNoClass = 28 };
enum : int { kResultRegFailed = 307, kResultUnregFailed = 308, kResultNotRegistered = 309 };
enum : int { kMsgHubError = 37 };
// The one dispatch result that makes HUBdispatch clean the session and end its thread; after any
// other it tries to reconnect.
enum : int { kDispatchEnded = 4 };

// The published tokens, under condGblMutex.
std::map<std::uint64_t, ERTokenTarget> &tokenIndex() {
    // Built on first use. The reference is good only while the caller holds condGblMutex, so
    // callers copy what they need before they let go of it.
    static std::map<std::uint64_t, ERTokenTarget> index;
    return index;
}

using ClassLock = ScopedLock<ConditionRccp>;

// Holds condGblMutex for a scope. Copying is forbidden because a second destructor would unlock
// the mutex twice. No hubd call is made within such a scope.
class GblLock {
  public:
    GblLock() { pthread_mutex_lock(&condGblMutex); }
    ~GblLock() { pthread_mutex_unlock(&condGblMutex); }
    GblLock(const GblLock &) = delete;
    GblLock &operator=(const GblLock &) = delete;
};

// The text of the calling thread's error record, or "".
std::string currentErrorText() {
    cu_error_t *current = nullptr;
    char *text = nullptr;
    cu_get_error_1(&current);
    if (current) cu_get_errmsg_1(current, &text);
    // The text is copied before both library objects are released. The record belongs to the
    // thread, so this must run on the thread that failed.
    std::string out = text ? text : "";
    if (text) cu_rel_errmsg_1(text);
    if (current) cu_rel_error_1(current);
    return out;
}

void traceError(const char *operation, const char *what) {
    if (pTrace) pTrace->recordString(kErdErrors, 1, kErdTraceClassError, 2, operation, what);
}

// How events are freed, also those of registrations no longer known: the
// calls of the monitor that made them.
std::atomic<const ERClientCalls *> eventCalls{&ERLibraryCalls};

// The event callback: the token is the registration's serial.
void cond_event_cb(mc_sess_hndl_t, mc_event_t *event, void *token) {
    ERTokenTarget target;
    // regHUB_I makes the reverse conversion. The serial passes through a pointer, so it comes back
    // unchanged only if it fits the pointer's width, as it does with 64-bit pointers. A number
    // cannot dangle: an event for a token that was withdrawn simply finds no entry and is freed.
    auto serial = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(token));
    if (ERTokenResolve(serial, &target)) target.monitor->eventArrived(serial, event);
    eventCalls.load()->freeResponse(event);
}

// Unlike cond_event_cb, these two class callbacks get the monitor's own address as token, so the
// monitor must outlive the sessions they are registered on. Kind 2 takes in new nodes within the
// callback.
void cond_nodeDefined_cb(mc_sess_hndl_t, mc_class_event_t *event, void *token) {
    auto *monitor = static_cast<CondMonitor *>(token);
    if (event->mc_error.mc_errnum == 0) monitor->regUpdateAllManagedNodes(2);
    monitor->calls()->freeResponse(event);
}
void cond_nodeUndefined_cb(mc_sess_hndl_t, mc_class_event_t *event, void *token) {
    auto *monitor = static_cast<CondMonitor *>(token);
    // Kind 3 only wakes the thread in unregRemovedManagedNodes, so this callback makes no query
    // and takes no class lock itself.
    if (event->mc_error.mc_errnum == 0) monitor->regUpdateAllManagedNodes(3);
    monitor->calls()->freeResponse(event);
}

}  // namespace

// An entry with the same serial is overwritten. This matters after a session is rebuilt: the token
// keeps its serial, and the new entry replaces the old session handle.
void ERTokenPublish(std::uint64_t serial, const ERTokenTarget &target) {
    GblLock gbl;
    tokenIndex()[serial] = target;
}

// Fails for an unknown serial and for one marked invalid on its session, and then leaves the
// target untouched. On success the entry is copied out under the lock, so the caller can go on
// using it while another thread withdraws the serial.
bool ERTokenResolve(std::uint64_t serial, ERTokenTarget *target) {
    GblLock gbl;
    auto found = tokenIndex().find(serial);
    if (found == tokenIndex().end()) return false;
    if (pGblInvTokens && pGblInvTokens->isTokenExisted(found->second.sess, serial)) return false;
    *target = found->second;
    return true;
}

// Erasing an unknown serial does nothing, so a second withdrawal does no harm.
void ERTokenWithdraw(std::uint64_t serial) {
    GblLock gbl;
    tokenIndex().erase(serial);
}

// Returns a strdup copy that the caller must free, or null when the call fails, nothing comes
// back, the element holds an error or there is no display name. The copy comes before the release
// because the name lies in the response.
char *getClassDisplayName(const ERClientCalls *calls, mc_sess_hndl_t session, const char *cls) {
    mc_qdef_rsrc_class_rsp_t *rsp = nullptr;
    pv_uint32_t n = 0;
    char *out = nullptr;
    if (calls->qdefResourceClass(session, &rsp, &n, MC_QDEF_OPTS_NONE, cls) == 0 && rsp && n > 0 &&
        rsp[0].mc_error.mc_errnum == 0 && rsp[0].mc_display_name)
        out = strdup(rsp[0].mc_display_name);
    if (rsp) calls->freeResponse(rsp);
    return out;
}

// Keeps the same contract as getClassDisplayName. A null attribute skips the query and gives null.
char *getDattrDisplayName(const ERClientCalls *calls, mc_sess_hndl_t session, const char *cls,
                          const char *attr) {
    mc_qdef_dattr_rsp_t *rsp = nullptr;
    pv_uint32_t n = 0;
    char *out = nullptr;
    const pv_char_t *names[] = {attr};
    if (attr &&
        calls->qdefDAttribute(session, &rsp, &n, MC_QDEF_OPTS_NONE, cls, 0, names, 1) == 0 && rsp &&
        n > 0 && rsp[0].mc_error.mc_errnum == 0 && rsp[0].mc_display_name)
        out = strdup(rsp[0].mc_display_name);
    if (rsp) calls->freeResponse(rsp);
    return out;
}

CondMonitor::CondMonitor(ConditionRccp *rccp, const ERClientCalls *calls)
    : pItsRccp(rccp), pItsCalls(calls) {
    // One pointer for the whole process: the monitor constructed last decides how events are
    // freed.
    eventCalls = calls;
    // A sleep that shutdown can cut short. The predicate also guards against spurious wakeups, so
    // reconnectHUB gets its full pause unless isStopping() turns true.
    itsSleeper = [this](unsigned milliseconds) {
        std::unique_lock<std::mutex> lock(itsStopMutex);
        itsStopCond.wait_for(lock, std::chrono::milliseconds(milliseconds),
                             [this] { return pItsRccp->isStopping(); });
    };
}

// isStopping() must already be true when this is called. Otherwise the woken sleeper finds its
// predicate false and sleeps on until its time runs out.
void CondMonitor::stopping() {
    std::lock_guard<std::mutex> lock(itsStopMutex);
    itsStopCond.notify_all();
}

CondMonitor::~CondMonitor() {
    // The sessions have ended: a job still calling hubd returns at once.
    stopJobs();
    // The woken thread leaves its loop only when isStopping() is true, and the wait here has no
    // time limit, so the stop flag must be set before destruction. Once itsUnregEnded is seen,
    // that thread no longer touches the monitor.
    if (itsUnregStarted) {
        pthread_mutex_lock(pItsRccp->unregMutex());
        pthread_cond_broadcast(pItsRccp->unregCond());
        pthread_mutex_unlock(pItsRccp->unregMutex());
        std::unique_lock<std::mutex> lock(itsUnregEndMutex);
        itsUnregEndCond.wait(lock, [this] { return itsUnregEnded; });
    }
    // The dispatch threads have ended (or are left to the process's end
    // after the class's bounded wait); the manager joins them.
}

// The notification is sent with the mutex held, so the destructor cannot get past its wait and
// destroy the condition variable while the call is still running.
void CondMonitor::unregEnded() {
    std::lock_guard<std::mutex> lock(itsUnregEndMutex);
    itsUnregEnded = true;
    itsUnregEndCond.notify_all();
}

// The thread is recorded once it runs: the manager takes a runnable it has
// seen running and that runs no more as ended, and deletes it.
CondHUBRunnable::CondHUBRunnable(CondMonitor *monitor, std::string nodeName)
    : RMRunnableV1(0, 0, 1, 0), pItsMonitor(monitor), itsNodeName(std::move(nodeName)) {}

// The argument points into this runnable's own itsNodeName, which lives as long as the runnable.
// threadEnded balances the threadBegan of assignEventCBthread and comes last, after all use of the
// session.
void *CondHUBRunnable::run(void *nodeName) {
    pItsMonitor->HUBdispatch(static_cast<const char *>(nodeName));
    pItsMonitor->pItsRccp->threadEnded();
    return nullptr;
}

CondUnregRunnable::CondUnregRunnable(CondMonitor *monitor)
    : RMRunnableV1(0, 0, 1, 0), pItsMonitor(monitor) {}

void *CondUnregRunnable::run(void *monitor) {
    auto *m = static_cast<CondMonitor *>(monitor);
    m->unregRemovedManagedNodes();
    // Must stay the last use of the monitor: the destructor may go on and free it as soon as this
    // has signalled.
    m->unregEnded();
    return nullptr;
}

// The null result also picks the message number at the log calls. With managed nodes installed, a
// successful registration on "n1" is logged as 25 with that name; without them it is logged as 1
// with no node.
const char *CondMonitor::auditNode(const char *nodeName) const {
    return gblManagedNodeInstalled.load() ? nodeName : nullptr;
}

int CondMonitor::StartUp() {
    if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceMonStartUp);
    CondSessions *sessions = pItsRccp->getItsSessions();
    mc_sess_hndl_t local = 0;
    {
        ClassLock lock(pItsRccp);
        int id = addNodeSession(kLocalNode);
        if (id < 0) return 0;
        // This reference belongs to no condition. It keeps the local session's count above zero,
        // so HUBdispatch does not clean that session after a reconnect when no condition uses it.
        sessions->incRefCnt(id);
        local = *sessions->getSession(id);
        pItsRccp->setHUBsesshndl(local);
    }
    if (local == 0) {
        // The local dispatch thread keeps rebuilding it.
        traceError("ConditionRccp::StartUp", "no session with the local hubd");
        return 0;
    }
    localRecovery();
    int rc = 0;
    // The outcome is only kept in rc for the return value. The thread for removed nodes is started
    // whether or not there is a sink and whether or not its registration worked.
    if (pItsSink) {
        rc = pItsSink->registerActiveRes();
    } else {
        cu_error_t *e = package("ConditionRccp::regAssoActiveRes", kErrNoAssociation, kMsgNoClass,
                                "ZEL.Association");
        cu_rel_error_1(e);
        rc = kResultNoAssociation;
    }
    assignUnregNodeThread();
    return rc;
}

// The local session's work after it (re)starts: the audit log, and the
// managed nodes.
void CondMonitor::localRecovery() {
    ERAuditLog *log = pItsRccp->getAuditLog();
    log->defineAuditSS();
    log->defineAuditTP();
    ClassLock lock(pItsRccp);
    // The flag is set before anything that logs registrations, since auditNode reads it to choose
    // message numbers. It is asked again on each local reconnect, so a class installed while hubd
    // was down is noticed then.
    gblManagedNodeInstalled = queryManagedNodeInstalled();
    if (gblManagedNodeInstalled.load()) {
        getAllManagedNodes();
        monitorManagedNodes();
    }
}

// Asks only whether the class exists. A failed call, an empty answer and an error in the element
// all count as "not installed", so a query failure also turns managed-node handling off until the
// next recovery.
int CondMonitor::queryManagedNodeInstalled() {
    mc_qdef_rsrc_class_rsp_t *rsp = nullptr;
    pv_uint32_t n = 0;
    int rc = pItsCalls->qdefResourceClass(pItsRccp->getHUBsesshndl(), &rsp, &n,
                                          MC_QDEF_OPTS_NODSCRP, kManagedNode);
    int installed = rc == 0 && rsp && n > 0 && rsp[0].mc_error.mc_errnum == 0 ? 1 : 0;
    if (rsp) pItsCalls->freeResponse(rsp);
    if (pTrace) pTrace->recordInt32(kErdInfo, 1, kErdTraceMonManagedNodes, installed);
    return installed;
}

// Lookup and creation happen under one hold of the class lock, so two callers cannot both open a
// session for a node and start two dispatch threads. An id does not promise a live session: its
// handle can be 0, which callers test.
int CondMonitor::addNodeSession(const char *nodeName) {
    CondSessions *sessions = pItsRccp->getItsSessions();
    ClassLock lock(pItsRccp);
    int id = sessions->findIdByName(nodeName);
    if (id >= 0) return id;
    mc_sess_hndl_t *slot = nullptr;
    id = sessions->establishSession(nodeName, slot);
    assignEventCBthread(id);
    return id;
}

namespace {

// Starts a runnable and hands it to the manager, which owns it from then
// on; one that cannot start is deleted here.
void startWithManager(RMRmcpV1 *rmcp, RMRunnableV1 *runnable, void *runData,
                      const char *operation) {
    // Both failure paths delete the runnable before they rethrow, so a caller that catches must
    // not touch it again, only undo its own bookkeeping.
    try {
        runnable->start(runData);
    } catch (...) {
        delete runnable;
        throw;
    }
    pthread_t tid;
    try {
        rmcp->startCallbackThread(&tid, runnable);
    } catch (...) {
        // No slot: the thread runs on, owned by nobody; it is stopped and
        // joined here rather than left to run over freed state.
        runnable->syncStop();
        delete runnable;
        traceError(operation, "no thread slot of the manager");
        throw;
    }
}

}  // namespace

void CondMonitor::assignEventCBthread(int nodeId) {
    CondHUBRunnable *runnable = nullptr;
    try {
        runnable = new CondHUBRunnable(this, pItsRccp->getItsSessions()->getNodeName(nodeId));
    } catch (const std::bad_alloc &) {
        throw CNoMemoryV1();
    }
    // Counted before the start, because the new thread may finish and call threadEnded before
    // startWithManager returns. If the start fails, run never makes that call or its thread has
    // been stopped, and the catch block settles the count.
    pItsRccp->threadBegan();
    try {
        startWithManager(pItsRccp->getRmcp(), runnable,
                         const_cast<char *>(runnable->nodeName().c_str()),
                         "ConditionRccp::assignEventCBthread");
    } catch (...) {
        pItsRccp->threadEnded();
        throw;
    }
}

void CondMonitor::assignUnregNodeThread() {
    CondUnregRunnable *runnable = nullptr;
    try {
        runnable = new CondUnregRunnable(this);
    } catch (const std::bad_alloc &) {
        throw CNoMemoryV1();
    }
    startWithManager(pItsRccp->getRmcp(), runnable, this, "ConditionRccp::assignUnregNodeThread");
    // Set only once the thread has been handed over. The destructor waits for the thread's end
    // only when this is set, and would otherwise wait for a thread that never ran.
    itsUnregStarted = true;
}

// Body of a node's dispatch thread. It stays in dispatch while the session lives, then reports the
// loss, reconnects and dispatches on the new handle. It ends when the node's session is no longer
// known, dispatch returns kDispatchEnded, no reference is left after a reconnect, or the class is
// stopping.
void CondMonitor::HUBdispatch(const char *name) {
    std::string nodeName = name;
    CondSessions *sessions = pItsRccp->getItsSessions();
    mc_sess_hndl_t sess = 0;
    {
        ClassLock lock(pItsRccp);
        int id = sessions->findIdByName(nodeName.c_str());
        if (id < 0) return;
        // Handle 0 means the session could not be opened when it was created, so one more try is
        // made here. Mode 2 then gives a token to active conditions that lack one on this node;
        // "*" conditions are included only if the node is in the managed list.
        if (*sessions->getSession(id) == 0) {
            mc_sess_hndl_t *slot = nullptr;
            sessions->rebuildSession(nodeName.c_str(), slot);
            bool managed = pItsRccp->getItsNodeList()->isNodeNameExisted(nodeName.c_str());
            if (*sessions->getSession(id) != 0) {
                if (nodeName == kLocalNode) pItsRccp->setHUBsesshndl(*sessions->getSession(id));
                regCondForNode(managed ? Select::NamedOrAll : Select::Named, id, nodeName.c_str(),
                               2);
            }
        }
        sess = *sessions->getSession(id);
    }
    for (;;) {
        int rc = pItsCalls->dispatch(sess, MC_DISPATCH_OPTS_ASSIGN);
        // Requests stop using it at once and wait for the rebuild.
        if (nodeName == kLocalNode) pItsRccp->HUBsessLost(sess);
        ClassLock lock(pItsRccp);
        int id = sessions->findIdByName(nodeName.c_str());
        if (id < 0) break;
        if (rc == kDispatchEnded) {
            sessions->cleanSession(id);
            break;
        }
        // Marks for invalid tokens are keyed by session handle and serial. They go before the
        // session ends, because tokens keep their serials: if a new session were given the same
        // handle number, an old mark would make ERTokenResolve reject its events.
        if (sessions->isSessValid(id)) {
            {
                GblLock gbl;
                if (pGblInvTokens) pGblInvTokens->deleteTokensBySess(sess);
            }
            sessions->endSession(id);
            reportSessLost(id, nodeName.c_str());
        }
        // The lock is held just once here, so this really frees it. reconnectHUB sleeps between
        // tries, and with the lock held it would block all other work of the class.
        pItsRccp->unlock();
        reconnectHUB(nodeName.c_str());
        pItsRccp->lock();
        // The session may have been dropped while the lock was free, so the earlier id is not
        // relied on.
        id = sessions->findIdByName(nodeName.c_str());
        if (id < 0) break;
        // Tokens hold one reference each on their node's session. At zero no condition needs the
        // node, and the session is cleaned instead of being dispatched again.
        if (sessions->getRefCnt(id) <= 0) {
            sessions->cleanSession(id);
            break;
        }
        if (pItsRccp->isStopping()) break;
        sess = *sessions->getSession(id);
    }
}

// Tries until the session is back (0), rebuildSession answers -2, which is passed on, or the class
// stops (-1). Call it without the class lock, which it takes for each try and drops before it
// sleeps.
int CondMonitor::reconnectHUB(const char *nodeName) {
    CondSessions *sessions = pItsRccp->getItsSessions();
    // The first try usually comes before a restarted hubd listens: the
    // next ones follow soon, then less often.
    ERRetryBackoff backoff;
    while (!pItsRccp->isStopping()) {
        int rc;
        {
            ClassLock lock(pItsRccp);
            mc_sess_hndl_t *slot = nullptr;
            rc = sessions->rebuildSession(nodeName, slot);
            if (rc == 0 && strcmp(nodeName, kLocalNode) == 0)
                pItsRccp->setHUBsesshndl(*sessions->getSession(sessions->findIdByName(nodeName)));
        }
        if (rc == -2) return rc;
        if (rc == 0) {
            // For the local node, recovery comes first: it renews the managed-node flag that
            // auditNode uses for the records written by the registrations after it.
            if (strcmp(nodeName, kLocalNode) == 0) localRecovery();
            regSessRestoredNode(nodeName);
            return 0;
        }
        itsSleeper(backoff.next());
    }
    return -1;
}

// Collects the conditions for a node name. A condition with NodeNames {"*"} is found by All and
// NamedOrAll but not by Named for "n1"; one with {"n1"} is found by Named and NamedOrAll but not
// by All. Results are copied, so they outlive the table selection. An exception becomes a trace
// record and false, and rows read before it stay in the output.
bool CondMonitor::selectConditions(Select select, const char *nodeName,
                                   std::vector<pv_resource_handle_t> *handles,
                                   std::vector<std::vector<std::string>> *nodeNames) {
    try {
        pv_char_t *cols[] = {colName("ResourceHandle"), colName("NodeNames")};
        pv_uint32_t ncols = nodeNames ? 2 : 1;
        RMBaseTableV1 *table = pItsRccp->getTable();
        RMTableV1 *found = nullptr;
        switch (select) {
            case Select::Named:
                found = table->select(cols, ncols, "NodeNames |< $S", nodeName);
                break;
            case Select::NamedOrAll:
                found = table->select(cols, ncols, "(NodeNames |< $S) || (NodeNames |< \"*\")",
                                      nodeName);
                break;
            case Select::All:
                found = table->select(cols, ncols, "NodeNames |< \"*\"");
                break;
        }
        Selection rows(found);
        for (pv_int32_t r = 0; r < rows.rows(); ++r) {
            pv_value_t handle{}, names{};
            if (nodeNames)
                rows->getFieldsByIndexV(r, 2, "ResourceHandle", &handle, "NodeNames", &names);
            else
                rows->getFieldsByIndexV(r, 1, "ResourceHandle", &handle);
            if (handle.ptr_rsrc_handle) handles->push_back(*handle.ptr_rsrc_handle);
            // The row's handle was copied into the vector, so its storage can go; free accepts the
            // null of a row without one.
            free(handle.ptr_rsrc_handle);
            if (nodeNames) {
                std::vector<std::string> list;
                for (pv_uint32_t i = 0; names.ptr_array && i < names.ptr_array->element_count; ++i)
                    if (names.ptr_array->elements[i].ptr_char)
                        list.emplace_back(names.ptr_array->elements[i].ptr_char);
                nodeNames->push_back(list);
                free(names.ptr_array);
            }
        }
    } catch (const std::exception &ex) {
        cu_error_t *e = RMMapExceptionToErrorV1(ex);
        traceMapped("ConditionRccp::selectConditions", e);
        if (e) cu_rel_error_1(e);
        return false;
    }
    return true;
}

// The token stays on the list with isRegistered 0, which is how regSessRestoredNode later finds
// what to register again. The class lock is taken here although HUBdispatch already holds it, so
// it has to be a lock that one thread can take repeatedly.
void CondMonitor::reportSessLost(int nodeId, const char *nodeName) {
    ClassLock lock(pItsRccp);
    bool managed = pItsRccp->getItsNodeList()->isNodeNameExisted(nodeName);
    std::vector<pv_resource_handle_t> handles;
    selectConditions(managed ? Select::NamedOrAll : Select::Named, nodeName, &handles, nullptr);
    for (const pv_resource_handle_t &h : handles) {
        auto *rcp = static_cast<ConditionRcp *>(pItsRccp->findRcpByHandle(&h));
        if (rcp == nullptr || rcp->getRegCnt() <= 0) continue;
        EventToken *token = rcp->getRegList()->getTokenByNodeId(nodeId);
        if (token == nullptr) continue;
        if (token->isRegistered) {
            token->isRegistered = 0;
            rcp->updateMonitorStatus();
        }
        // Logged for each active condition with a token on the node, even if the token was already
        // unregistered before the loss.
        pItsRccp->packLog(rcp, 30, nullptr, nullptr, nullptr, nodeName);
    }
}

void CondMonitor::regSessRestoredNode(const char *nodeName) {
    ClassLock lock(pItsRccp);
    CondSessions *sessions = pItsRccp->getItsSessions();
    int id = sessions->findIdByName(nodeName);
    if (id < 0 || *sessions->getSession(id) == 0) return;
    // The wide selection does no harm: mode 1 skips conditions without a token on this node, so
    // nothing new is created.
    regCondForNode(Select::NamedOrAll, id, nodeName, 1);
}

// Mode 1 registers existing tokens again after a session comes back and logs successes only. The
// other mode creates tokens where none exists and logs both outcomes. Conditions with a
// registration count of 0 are skipped in both. The caller holds the class lock.
void CondMonitor::regCondForNode(Select select, int nodeId, const char *nodeName, int mode) {
    CondSessions *sessions = pItsRccp->getItsSessions();
    const char *node = auditNode(nodeName);
    std::vector<pv_resource_handle_t> handles;
    selectConditions(select, nodeName, &handles, nullptr);
    for (const pv_resource_handle_t &h : handles) {
        auto *rcp = static_cast<ConditionRcp *>(pItsRccp->findRcpByHandle(&h));
        if (rcp == nullptr || rcp->getRegCnt() <= 0) continue;
        EventToken *token = rcp->getRegList()->getTokenByNodeId(nodeId);
        if (mode == 1) {
            if (token == nullptr) continue;
            int rc = regHUB_I(rcp, token);
            rcp->updateMonitorStatus();
            if (rc == 0) pItsRccp->packLog(rcp, node ? 29 : 20, nullptr, nullptr, nullptr, node);
        } else {
            if (token != nullptr) continue;
            token = rcp->getRegList()->createToken(nodeId);
            // The reference goes with the token, not with success. A failed registration keeps
            // both, so the next mode 1 pass after a reconnect tries it again.
            sessions->incRefCnt(nodeId);
            int rc = regHUB_I(rcp, token);
            rcp->updateMonitorStatus();
            // regHUB_I leaves its failure in the thread's error record, from which the text is
            // taken. The temporary string lives until the whole call has returned, so its c_str()
            // is valid for packLog.
            pItsRccp->packLog(rcp, rc == 0 ? (node ? 25 : 1) : (node ? 26 : 2), nullptr, nullptr,
                              rc == 0 ? nullptr : currentErrorText().c_str(), node);
        }
    }
}

void CondMonitor::unregCondForNode(Select select, const char *nodeName) {
    CondSessions *sessions = pItsRccp->getItsSessions();
    const char *node = auditNode(nodeName);
    int nodeId = sessions->findIdByName(nodeName);
    if (nodeId < 0) return;
    std::vector<pv_resource_handle_t> handles;
    std::vector<std::vector<std::string>> names;
    selectConditions(select, nodeName, &handles, &names);
    for (size_t i = 0; i < handles.size(); ++i) {
        auto *rcp = static_cast<ConditionRcp *>(pItsRccp->findRcpByHandle(&handles[i]));
        if (rcp == nullptr || rcp->getRegCnt() <= 0) continue;
        bool named = false;
        // A condition that also names the node itself keeps its registration. When "n1" leaves the
        // managed nodes, {"*"} loses its token there, while {"*", "n1"} keeps it.
        for (const std::string &n : names[i]) named = named || n == nodeName;
        if (named) continue;
        EventToken *token = rcp->getRegList()->getTokenByNodeId(nodeId);
        if (token == nullptr) continue;
        dropToken(rcp, token, false);
        pItsRccp->packLog(rcp, node ? 27 : 3, nullptr, nullptr, nullptr, node);
        // dropToken does not release the session reference that came with the token, so its caller
        // has to.
        sessions->decRefCnt(nodeId);
        rcp->updateMonitorStatus();
    }
}

// Unregisters a token when it is registered and takes it off the list; a
// failed unregistration leaves its serial in the invalid-token set.
void CondMonitor::dropToken(ConditionRcp *rcp, EventToken *token, bool audit) {
    CondSessions *sessions = pItsRccp->getItsSessions();
    // Copied because the token is taken off the list at the end, and the node id is needed for
    // that and for the session lookup.
    pv_int32_t nodeId = token->nodeId;
    const char *node = auditNode(sessions->getNodeName(nodeId));
    int rc = token->isRegistered ? unregHUB_I(rcp, token) : 0;
    if (rc != 0) {
        mc_sess_hndl_t *sess = sessions->getSession(nodeId);
        GblLock gbl;
        // hubd may still send events for a registration it did not drop. With this mark
        // ERTokenResolve refuses them.
        if (pGblInvTokens && sess) pGblInvTokens->createToken(*sess, token->serial);
    }
    if (audit)
        pItsRccp->packLog(rcp, rc == 0 ? (node ? 27 : 3) : (node ? 28 : 4), nullptr, nullptr,
                          rc == 0 ? nullptr : currentErrorText().c_str(), node);
    rcp->getRegList()->deleteTokenByNodeId(nodeId);
}

void CondMonitor::registerOnNode(ConditionRcp *rcp, const char *nodeName, bool audit) {
    CondSessions *sessions = pItsRccp->getItsSessions();
    int id = addNodeSession(nodeName);
    if (id < 0) return;
    if (*sessions->getSession(id) == 0 && !sessions->hasFirstStart(id)) return;
    // One token per node and condition. With NodeNames {"n1", "*"} and n1 managed, registerNodes
    // comes here twice for n1, and the second call stops at this test.
    if (rcp->getRegList()->getTokenByNodeId(id) != nullptr) return;
    EventToken *token = rcp->getRegList()->createToken(id);
    int rc = regHUB_I(rcp, token);
    // Taken even when the registration failed, since the token stays on the list and is tried
    // again after a reconnect.
    sessions->incRefCnt(id);
    if (audit) {
        const char *node = auditNode(nodeName);
        pItsRccp->packLog(rcp, rc == 0 ? (node ? 25 : 1) : (node ? 26 : 2), nullptr, nullptr,
                          rc == 0 ? nullptr : currentErrorText().c_str(), node);
    }
}

// Bit 1 of the option forces new registrations without touching the count; bit 2 asks for log
// records. Without force, the first call sets the count to 1 and queues the work, and a second
// call only raises it to 2. The result 0 means accepted: how the registrations went shows later in
// the monitor status and, if asked for, the log.
int CondMonitor::regHUB(ConditionRcp *rcp, int option) {
    ClassLock lock(pItsRccp);
    bool force = (option & 1) != 0;
    if (!force) {
        if (rcp->getRegCnt() > 0) {
            rcp->incRegCnt();
            return 0;
        }
        rcp->setRegCnt(1);
    }
    // The count is kept here; the registrations, which wait for hubd, are
    // made by the registration thread.
    pv_resource_handle_t handle = *rcp->getResourceHandle();
    queueJob([this, handle, option] {
        ClassLock held(pItsRccp);
        auto *found = static_cast<ConditionRcp *>(pItsRccp->findRcpByHandle(&handle));
        if (found && !found->isDeleted() && found->getRegCnt() > 0) registerNodes(found, option);
    });
    return 0;
}

// Runs as a job under the class lock. Explicit names are registered first, then the managed nodes
// if "*" was listed; null and empty names are passed over. The monitor status is brought up to
// date even when the node names cannot be read.
void CondMonitor::registerNodes(ConditionRcp *rcp, int option) {
    rm_attribute_value v{kCondNodeNames, PV_UNKNOWN, {}};
    cu_error_t *e = nullptr;
    if (rcp->getPersResourceAttrsFromTable(&v, 1, &e) != 0) {
        if (e) cu_rel_error_1(e);
        rcp->updateMonitorStatus();
        return;
    }
    std::vector<std::string> nodes;
    bool all = false;
    for (pv_uint32_t i = 0; v.rm_value.ptr_array && i < v.rm_value.ptr_array->element_count; ++i) {
        const char *n = v.rm_value.ptr_array->elements[i].ptr_char;
        if (n == nullptr || *n == '\0') continue;
        if (strcmp(n, "*") == 0)
            all = true;
        else
            nodes.emplace_back(n);
    }
    freeValue(PV_CHAR_PTR_ARRAY, v.rm_value);
    bool audit = (option & 2) != 0;
    for (const std::string &n : nodes) registerOnNode(rcp, n.c_str(), audit);
    if (all) {
        ManagedNodeList *list = pItsRccp->getItsNodeList();
        std::vector<std::string> managed;
        // Slots of the list can be empty, hence the null test.
        for (int j = 0; j < list->numSlots(); ++j)
            if (list->getNodeName(j)) managed.emplace_back(list->getNodeName(j));
        for (const std::string &n : managed) registerOnNode(rcp, n.c_str(), audit);
    }
    rcp->updateMonitorStatus();
}

// Registers one token and returns 0, kResultRegFailed or kCondTableFailed. A hubd or session
// failure is also put into the thread's error record, where callers fetch the text for the log.
// isRegistered stays 0 until hubd has accepted, so an early return cannot leave a token that looks
// registered.
int CondMonitor::regHUB_I(ConditionRcp *rcp, EventToken *token) {
    CondSessions *sessions = pItsRccp->getItsSessions();
    token->pRcp = rcp;
    token->isRegistered = 0;
    const char op[] = "ConditionRcp::regHUB_I";
    if (!sessions->isSessValid(token->nodeId)) {
        cu_error_t *e = package(op, kResultRegFailed, kMsgHubError, "Invalid HUB session handle. ");
        cu_pset_error_1(e);
        cu_rel_error_1(e);
        return kResultRegFailed;
    }
    rm_attribute_value v[] = {{kCondResourceClass, PV_UNKNOWN, {}},
                              {kCondSelectionString, PV_UNKNOWN, {}},
                              {kCondEventExpression, PV_UNKNOWN, {}},
                              {kCondRearmExpression, PV_UNKNOWN, {}}};
    cu_error_t *e = nullptr;
    if (rcp->getPersResourceAttrsFromTable(v, 4, &e) != 0) {
        if (e) {
            cu_pset_error_1(e);
            cu_rel_error_1(e);
        }
        return kCondTableFailed;
    }
    const char *select =
        v[1].rm_value.ptr_char && *v[1].rm_value.ptr_char ? v[1].rm_value.ptr_char : nullptr;
    const char *rearm =
        v[3].rm_value.ptr_char && *v[3].rm_value.ptr_char ? v[3].rm_value.ptr_char : nullptr;
    // An empty rearm expression was turned into null above, so no rearm events are asked for; a
    // non-empty one adds that option bit. An empty selection string likewise becomes null.
    mc_reg_opts_t options = MC_REG_OPTS_IMMED_EVAL | (rearm ? MC_REG_OPTS_REARM_EVENT : 0);
    mc_sess_hndl_t sess = *sessions->getSession(token->nodeId);
    // Published before hubd is called: with immediate evaluation an event can reach the dispatch
    // thread before the registration call returns, and without an entry cond_event_cb would drop
    // it.
    ERTokenPublish(token->serial, {*rcp->getResourceHandle(), token->nodeId,
                                   sessions->getNodeName(token->nodeId), sess, this});
    // eventArrived relies on this request: it expects the resource's name as the second attribute
    // of an event.
    const pv_char_t *attrs[] = {"Name"};
    mc_reg_rsp_t *rsp = nullptr;
    int rc = pItsCalls->regEventSelect(
        sess, &rsp, options, v[0].rm_value.ptr_char, select, attrs, 1, v[2].rm_value.ptr_char,
        rearm, cond_event_cb, reinterpret_cast<void *>(static_cast<std::uintptr_t>(token->serial)));
    int result = 0;
    // There are two levels of failure. If the call itself fails, the text comes from the thread's
    // error record; if hubd refuses, it comes from the response.
    if (rc == 0 && rsp && rsp->mc_error.mc_errnum == 0) {
        token->regId = rsp->mc_registration_id;
        token->isRegistered = 1;
    } else {
        std::string text = rc != 0                             ? currentErrorText()
                           : rsp && rsp->mc_error.mc_error_msg ? rsp->mc_error.mc_error_msg
                                                               : "";
        cu_error_t *failed =
            package(op, kResultRegFailed, kMsgHubError, oneLine(text.c_str()).c_str());
        cu_pset_error_1(failed);
        cu_rel_error_1(failed);
        result = kResultRegFailed;
    }
    if (rsp) pItsCalls->freeResponse(rsp);
    for (auto &one : v) freeValue(PV_CHAR_PTR, one.rm_value);
    return result;
}

// Counterpart of regHUB with the same option bits. Without force, a count of 3 becomes 2 and
// nothing else happens, a count of 1 becomes 0 and the tokens are dropped, and a count of 0 gives
// 309. With force the tokens go and the count stays, so a forced regHUB can follow and register
// afresh.
int CondMonitor::unregHUB(ConditionRcp *rcp, int option) {
    ClassLock lock(pItsRccp);
    bool force = (option & 1) != 0;
    pv_int32_t count = rcp->getRegCnt();
    if (count <= 0) return kResultNotRegistered;
    if (!force) {
        if (count > 1) {
            rcp->decRegCnt();
            return 0;
        }
        rcp->setRegCnt(0);
    }
    // The tokens leave the list now, so their events are dropped from here
    // on; hubd is told by the registration thread.
    struct Drop {
        // Plain copies, because the tokens are deleted before the job runs. The handle is the one
        // the session has at removal.
        pv_int32_t nodeId;
        mc_sess_hndl_t sess;
        mc_registration_id_t regId;
        bool registered;
        std::uint64_t serial;
    };
    std::vector<Drop> drops;
    CondSessions *sessions = pItsRccp->getItsSessions();
    RegList *list = rcp->getRegList();
    for (int i = 0; i < list->numSlots(); ++i) {
        EventToken *token = list->getTokenByIndex(i);
        if (token == nullptr) continue;
        mc_sess_hndl_t *sess = sessions->getSession(token->nodeId);
        drops.push_back({token->nodeId, sess ? *sess : 0, token->regId, token->isRegistered != 0,
                         token->serial});
        list->deleteTokenByIndex(i);
    }
    rcp->updateMonitorStatus();
    std::string name;
    bool audit = (option & 2) != 0;
    // The name is read now because the condition may no longer exist when the job logs; packLog is
    // then given the name and no condition.
    if (audit) {
        char *read = nullptr;
        cu_error_t *e = nullptr;
        rcp->getConditionName(&read, &e);
        if (e) cu_rel_error_1(e);
        name = read ? read : "";
        free(read);
    }
    queueJob([this, drops, name, audit] {
        for (const Drop &d : drops) {
            // hubd is called without the class lock, so a slow answer does not hold up requests.
            // The lock is taken only afterwards, for the log and the session data.
            int rc = d.registered ? unregister(d.sess, d.regId) : 0;
            ClassLock held(pItsRccp);
            CondSessions *sessions = pItsRccp->getItsSessions();
            if (rc != 0) {
                GblLock gbl;
                if (pGblInvTokens) pGblInvTokens->createToken(d.sess, d.serial);
            }
            if (audit) {
                const char *node = auditNode(sessions->getNodeName(d.nodeId));
                pItsRccp->packLog(nullptr, rc == 0 ? (node ? 27 : 3) : (node ? 28 : 4),
                                  name.c_str(), nullptr,
                                  rc == 0 ? nullptr : currentErrorText().c_str(), node);
            }
            // Released after hubd was told, so the session is not cleaned for want of references
            // while the unregistration still needs it.
            sessions->decRefCnt(d.nodeId);
        }
    });
    return 0;
}

int CondMonitor::unregHUB_I(ConditionRcp *, EventToken *token) {
    mc_sess_hndl_t *sess = pItsRccp->getItsSessions()->getSession(token->nodeId);
    // A node without a session slot gives kResultUnregFailed without a call to hubd.
    return sess ? unregister(*sess, token->regId) : kResultUnregFailed;
}

namespace {

// What an asynchronous unregistration keeps until its group ends: the
// response the library fills in, and the token it was sent for.
struct UnregGroup {
    const ERClientCalls *calls;
    mc_unreg_rsp_t *response = nullptr;
};

// Runs once the sent group ends and is then the owner of the UnregGroup. The group's error is
// looked at first, and the response's own error only if the group succeeded. The result is traced
// but reported to no one.
void cond_cmdgrp_cb(mc_sess_hndl_t, int errnum, void *token) {
    auto *group = static_cast<UnregGroup *>(token);
    pv_int32_t failed = errnum;
    if (failed == 0 && group->response != nullptr) failed = group->response->mc_error.mc_errnum;
    if (pTrace) pTrace->recordInt32(kErdInfo, 1, kErdTraceMonCmdGrpDone, failed);
    if (group->response != nullptr) group->calls->freeResponse(group->response);
    delete group;
}

}  // namespace

int CondMonitor::unregHUB_IA(ConditionRcp *, mc_sess_hndl_t *sess, mc_registration_id_t regId,
                             EventToken *) {
    mc_cmdgrp_hndl_t handle{};
    // If the group cannot be started there is nothing to cancel and nothing has been allocated, so
    // the code is returned directly.
    int rc = pItsCalls->startCmdGrp(*sess, MC_CMD_GRP_OPTS_NONE, &handle);
    if (rc != 0) return rc;
    // On the heap because the library gets the address of its response field and fills it after
    // this method has returned.
    auto *group = new UnregGroup{pItsCalls, nullptr};
    rc = pItsCalls->unregEventAp(handle, &group->response, regId);
    // After a successful send the group belongs to cond_cmdgrp_cb, which may already have deleted
    // it on another thread, so it must not be touched again here.
    if (rc == 0) rc = pItsCalls->sendCmdGrp(handle, cond_cmdgrp_cb, group);
    if (rc != 0) {
        // Not sent: the callback never comes.
        pItsCalls->cancelCmdGrp(handle);
        delete group;
    }
    return rc;
}

// Works on a bare handle and registration id, needing neither token nor condition, so the queued
// job of unregHUB can use it after both are gone. A missing response counts as a failure with an
// empty text.
int CondMonitor::unregister(mc_sess_hndl_t sess, mc_registration_id_t regId) {
    mc_unreg_rsp_t *rsp = nullptr;
    int rc = pItsCalls->unregEvent(sess, &rsp, regId);
    int result = 0;
    if (rc != 0 || rsp == nullptr || rsp->mc_error.mc_errnum != 0) {
        std::string text = rc != 0                             ? currentErrorText()
                           : rsp && rsp->mc_error.mc_error_msg ? rsp->mc_error.mc_error_msg
                                                               : "";
        cu_error_t *failed = package("ConditionRcp::unregHUB_I", kResultRegFailed, kMsgHubError,
                                     oneLine(text.c_str()).c_str());
        cu_pset_error_1(failed);
        cu_rel_error_1(failed);
        result = kResultUnregFailed;
    }
    if (rsp) pItsCalls->freeResponse(rsp);
    return result;
}

// ---- the registration thread ----

void CondMonitor::queueJob(std::function<void()> job) {
    // The thread is started with the first job. It blocks on itsJobsMutex until the job has been
    // pushed. Jobs are added at the back and taken from the front by one thread, so a forced
    // unregHUB followed by a forced regHUB reaches hubd in that order.
    std::lock_guard<std::mutex> guard(itsJobsMutex);
    if (!itsRegStarted) {
        itsRegStarted = true;
        itsRegThread = std::thread([this] { runJobs(); });
    }
    itsJobs.push_back(std::move(job));
    itsJobsCond.notify_all();
}

void CondMonitor::runJobs() {
    std::unique_lock<std::mutex> lock(itsJobsMutex);
    for (;;) {
        itsJobsCond.wait(lock, [this] { return itsJobsStop || !itsJobs.empty(); });
        if (itsJobsStop) break;
        std::function<void()> job = std::move(itsJobs.front());
        itsJobs.pop_front();
        ++itsJobsRunning;
        // The mutex must be free while a job runs: jobs take the class lock, and regHUB and
        // unregHUB call queueJob with that lock held. Holding both here would deadlock the two
        // threads.
        lock.unlock();
        job();
        lock.lock();
        --itsJobsRunning;
        // Wakes flush, which needs the running count as well as the queue: during the last job the
        // queue is already empty but the work is not done.
        itsJobsCond.notify_all();
    }
}

// Returns false if work is left when the time is up. Do not call it with the class lock held,
// since jobs need that lock, nor from within a job, which counts itself as running; either way it
// could only time out.
bool CondMonitor::flush(int timeoutMs) {
    std::unique_lock<std::mutex> lock(itsJobsMutex);
    return itsJobsCond.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [this] { return itsJobs.empty() && itsJobsRunning == 0; });
}

void CondMonitor::stopJobs() {
    {
        std::lock_guard<std::mutex> guard(itsJobsMutex);
        itsJobsStop = true;
        // Jobs still waiting are discarded and never run. One that is running is finished, and the
        // join waits for it. A second call finds nothing to join.
        itsJobs.clear();
        itsJobsCond.notify_all();
    }
    if (itsRegThread.joinable()) itsRegThread.join();
}

// The result tells only whether the query worked; true with no names is possible, so callers who
// act on absent nodes also test for an empty list. Elements with an error or without a string
// value are left out.
bool CondMonitor::queryManagedNodeNames(std::vector<std::string> *names) {
    mc_query_rsp_t *rsp = nullptr;
    pv_uint32_t n = 0;
    const pv_char_t *attrs[] = {"Name"};
    int rc = pItsCalls->queryPSelect(pItsRccp->getHUBsesshndl(), &rsp, &n, kManagedNode, nullptr,
                                     attrs, 1);
    if (rc == 0) {
        for (pv_uint32_t i = 0; rsp && i < n; ++i)
            if (rsp[i].mc_error.mc_errnum == 0 && rsp[i].mc_attr_count > 0 &&
                rsp[i].mc_attrs[0].mc_at_dtype == PV_CHAR_PTR &&
                rsp[i].mc_attrs[0].mc_at_value.ptr_char)
                names->emplace_back(rsp[i].mc_attrs[0].mc_at_value.ptr_char);
    }
    if (rsp) pItsCalls->freeResponse(rsp);
    return rc == 0;
}

// Only adds names. A failed query leaves the list as it was, and nodes that have gone are taken
// out elsewhere.
void CondMonitor::getAllManagedNodes() {
    std::vector<std::string> names;
    queryManagedNodeNames(&names);
    ClassLock lock(pItsRccp);
    ManagedNodeList *list = pItsRccp->getItsNodeList();
    for (const std::string &n : names)
        if (!list->isNodeNameExisted(n.c_str())) list->addNodeName(n.c_str());
}

void CondMonitor::monitorManagedNodes() {
    // Both registrations belong to this local session and end with it, which is why localRecovery
    // makes them again after a reconnect.
    mc_sess_hndl_t local = pItsRccp->getHUBsesshndl();
    mc_reg_rsp_t *rsp = nullptr;
    if (pItsCalls->regClassEvent(local, &rsp, 0, kManagedNode, nullptr, 0, "ResourceDefined",
                                 nullptr, cond_nodeDefined_cb, this) == 0 &&
        rsp)
        pItsCalls->freeResponse(rsp);
    rsp = nullptr;
    if (pItsCalls->regClassEvent(local, &rsp, 0, kManagedNode, nullptr, 0, "ResourceUndefined",
                                 nullptr, cond_nodeUndefined_cb, this) == 0 &&
        rsp)
        pItsCalls->freeResponse(rsp);
}

// Despite the name, it answers 1 as soon as one condition listing "*" has a registration count
// above 0.
int CondMonitor::isAllNodesMonitored() {
    std::vector<pv_resource_handle_t> handles;
    selectConditions(Select::All, nullptr, &handles, nullptr);
    for (const pv_resource_handle_t &h : handles) {
        auto *rcp = static_cast<ConditionRcp *>(pItsRccp->findRcpByHandle(&h));
        if (rcp && rcp->getRegCnt() > 0) return 1;
    }
    return 0;
}

// Kind 3 only signals the other thread. Kind 2 adds new nodes; kind 4 also removes those that have
// gone. With a list of {a, b} and a query result of {b, c}, kind 2 adds c, and kind 4 adds c and
// removes a.
void CondMonitor::regUpdateAllManagedNodes(int kind) {
    if (kind == 3) {
        pthread_mutex_lock(pItsRccp->unregMutex());
        pthread_cond_signal(pItsRccp->unregCond());
        pthread_mutex_unlock(pItsRccp->unregMutex());
        return;
    }
    ClassLock lock(pItsRccp);
    std::vector<std::string> names;
    // An empty answer is treated like a failed query, so it is not read as "all nodes are gone",
    // which would drop every registration made for "*".
    if (!queryManagedNodeNames(&names) || names.empty()) return;
    ManagedNodeList *list = pItsRccp->getItsNodeList();
    std::vector<std::string> added, removed;
    for (const std::string &n : names)
        if (!list->isNodeNameExisted(n.c_str())) {
            list->addNodeName(n.c_str());
            added.push_back(n);
        }
    if (kind == 4)
        for (int j = 0; j < list->numSlots(); ++j) {
            const char *n = list->getNodeName(j);
            bool present = false;
            for (const std::string &q : names) present = present || (n && q == n);
            if (n && !present) removed.emplace_back(n);
        }
    // Sessions to new nodes are opened only if an active condition lists "*". Select::All suffices
    // because only such conditions are affected by a node joining the managed ones.
    if (isAllNodesMonitored()) {
        CondSessions *sessions = pItsRccp->getItsSessions();
        for (const std::string &n : added) {
            int id = addNodeSession(n.c_str());
            if (id >= 0 && *sessions->getSession(id) != 0)
                regCondForNode(Select::All, id, n.c_str(), 2);
        }
    }
    for (const std::string &n : removed) {
        unregCondForNode(Select::All, n.c_str());
        list->removeNodeName(n.c_str());
    }
}

// Body of the thread for removed nodes. The lock order is unregMutex, then the class lock, so code
// that holds the class lock must not take unregMutex; kind 3 of regUpdateAllManagedNodes returns
// before it takes the class lock.
void CondMonitor::unregRemovedManagedNodes() {
    pthread_mutex_lock(pItsRccp->unregMutex());
    while (!pItsRccp->isStopping()) {
        pthread_cond_wait(pItsRccp->unregCond(), pItsRccp->unregMutex());
        if (pItsRccp->isStopping()) break;
        ClassLock lock(pItsRccp);
        std::vector<std::string> names;
        // Going back to the wait releases the class lock with the scope. The whole list is
        // compared each time, so nodes missed now are found at the next signal, and a spurious
        // wakeup simply finds nothing to remove.
        if (!queryManagedNodeNames(&names) || names.empty()) continue;
        ManagedNodeList *list = pItsRccp->getItsNodeList();
        std::vector<std::string> removed;
        for (int j = 0; j < list->numSlots(); ++j) {
            const char *n = list->getNodeName(j);
            bool present = false;
            for (const std::string &q : names) present = present || (n && q == n);
            if (n && !present) removed.emplace_back(n);
        }
        for (const std::string &n : removed) {
            unregCondForNode(Select::All, n.c_str());
            list->removeNodeName(n.c_str());
        }
    }
    pthread_mutex_unlock(pItsRccp->unregMutex());
}

// Called on a dispatch thread without the class lock. The serial is resolved and the condition
// looked up by handle, as either may have gone since the registration. The reservation holds the
// condition until the end, so a return added after it would have to free the values and call
// unreserve.
void CondMonitor::eventArrived(std::uint64_t serial, const mc_event_t *event) {
    ERTokenTarget target;
    if (!ERTokenResolve(serial, &target)) return;
    auto *rcp = static_cast<ConditionRcp *>(pItsRccp->findAndReserveRcp(&target.condition));
    if (rcp == nullptr) return;
    const char *node = auditNode(target.nodeName.c_str());
    const char *rsrcName = "";
    // The second attribute is the "Name" that regHUB_I asked for; the first is used further on as
    // the dynamic attribute. Without a usable string the name stays "".
    if (event->mc_attr_count >= 2 && event->mc_attrs[1].mc_at_dtype == PV_CHAR_PTR &&
        event->mc_attrs[1].mc_at_value.ptr_char)
        rsrcName = event->mc_attrs[1].mc_at_value.ptr_char;
    rm_attribute_value v[] = {{kCondName, PV_UNKNOWN, {}},
                              {kCondSeverity, PV_UNKNOWN, {}},
                              {kCondResourceClass, PV_UNKNOWN, {}},
                              {kCondEventExpression, PV_UNKNOWN, {}},
                              {kCondRearmExpression, PV_UNKNOWN, {}}};
    cu_error_t *e = nullptr;
    bool read = rcp->getPersResourceAttrsFromTable(v, 5, &e) == 0;
    if (e) cu_rel_error_1(e);
    auto str = [&](int i) -> const char * {
        return read && v[i].rm_value.ptr_char ? v[i].rm_value.ptr_char : "";
    };
    // Severity falls back to 3 when the attributes could not be read; the strings fall back to "".
    pv_uint32_t severity = read ? v[1].rm_value.val_uint32 : 3;
    mc_event_flags_t flags = event->mc_event_flags;
    condOccur occur{};
    occur.eventFlags = flags;
    occur.eventTimeSec = event->mc_timestamp.mc_sec;
    occur.eventTimeUsec = event->mc_timestamp.mc_usec;
    occur.nodeName = target.nodeName.c_str();
    if (event->mc_error.mc_errnum != 0) {
        occur.kind = 1;
        occur.errNum = event->mc_error.mc_errnum;
        occur.errMsg = event->mc_error.mc_error_msg;
        rcp->updateCondOccur(occur);
        // The codes of the first group are logged without a text, 0x40002 with the resource's name
        // under the same numbers as an unassigned resource below, and the rest with hubd's own
        // message.
        switch (event->mc_error.mc_errnum) {
            case 0x40003:
            case 0x40004:
            case 0x4000a:
            case 0x4000b:
            case 0x4000c:
            case 0x4000d:
                pItsRccp->packLog(rcp, node ? 35 : 24, str(0), nullptr, nullptr, node);
                break;
            case 0x40002:
                pItsRccp->packLog(rcp, node ? 34 : 23, str(0), rsrcName, nullptr, node);
                break;
            default: {
                // hubd's text is the record's Error field, without its
                // line end (the listing puts the field on a line of its own).
                std::string why = event->mc_error.mc_error_msg ? event->mc_error.mc_error_msg : "";
                while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
                pItsRccp->packLog(rcp, node ? 32 : 6, str(0), nullptr, why.c_str(), node);
                break;
            }
        }
    } else {
        // The flags are tested one after another since they can come together. A refresh whose
        // expression is true is logged as 33 (or 22) and then also handled as an ordinary event
        // below, while one whose expression is false stops after the kind 2 update.
        if (flags & MC_EVENT_REFRESH) {
            pItsRccp->packLog(rcp, node ? 33 : 22, str(0), nullptr, nullptr, node);
            if (flags & MC_EVENT_EXPR_FALSE) {
                occur.kind = 2;
                rcp->updateCondOccur(occur);
            }
        }
        if (flags & MC_EVENT_UNASSIGN) {
            pItsRccp->packLog(rcp, node ? 34 : 23, str(0), rsrcName, nullptr, node);
            occur.kind = 3;
            occur.rsrcHndl = &event->mc_rsrc_hndl;
            occur.rsrcName = rsrcName;
            rcp->updateCondOccur(occur);
        }
        if ((flags & (MC_EVENT_EXPR_FALSE | MC_EVENT_UNASSIGN)) == 0) {
            timeval when{event->mc_timestamp.mc_sec, event->mc_timestamp.mc_usec};
            pItsRccp->packEventLog(when, flags, str(0), rsrcName, node);
            occur.kind = 4;
            occur.rsrcHndl = &event->mc_rsrc_hndl;
            occur.rsrcName = rsrcName;
            // The condition is given pointers into the event, not copies. cond_event_cb frees the
            // event after this method returns, so whatever is to last longer has to be copied
            // during the call.
            occur.attrs = event->mc_attr_count > 0 ? event->mc_attrs : nullptr;
            rcp->updateCondOccur(occur);
            // Display names are asked of the local hubd, not of the node the event came from.
            // Either may come back null and is passed on as such.
            mc_sess_hndl_t local = pItsRccp->getHUBsesshndl();
            char *classDisplay = getClassDisplayName(pItsCalls, local, str(2));
            char *dattrDisplay =
                event->mc_attr_count > 0
                    ? getDattrDisplayName(pItsCalls, local, str(2), event->mc_attrs[0].mc_at_name)
                    : nullptr;
            bool rearm = (flags & MC_EVENT_RE_ARM) != 0;
            // The structure borrows from the event, the values read and local strings, so it is
            // valid only during propagateEvent. A rearm event carries the flag 1 and the rearm
            // expression; others carry 0 and the event expression.
            condEventData data{rcp->getResourceHandle(),
                               str(0),
                               target.nodeName.c_str(),
                               severity,
                               &event->mc_rsrc_hndl,
                               rsrcName,
                               classDisplay,
                               str(2),
                               dattrDisplay,
                               event->mc_timestamp.mc_sec,
                               event->mc_timestamp.mc_usec,
                               rearm ? 1u : 0u,
                               rearm ? str(4) : str(3),
                               event->mc_attrs,
                               event->mc_attr_count};
            if (pItsSink) {
                pItsSink->propagateEvent(data);
            } else {
                cu_error_t *none =
                    package("cond_event_cb", kErrNoAssociation, kMsgNoClass, "ZEL.Association");
                cu_rel_error_1(none);
            }
            free(classDisplay);
            free(dattrDisplay);
        }
    }
    if (read) {
        // Index 1 is left out because the severity is a number and owns no storage. The strings
        // are freed only here since str() hands out pointers into them until the end.
        for (int i : {0, 2, 3, 4}) freeValue(PV_CHAR_PTR, v[i].rm_value);
    }
    rcp->unreserve();
}

// Gives null for a null manager, for a class that is not found and for one that is not an
// ERCondEventSink, as dynamic_cast yields null in the last two cases.
ERCondEventSink *ERFindEventSink(RMRmcpV1 *rmcp) {
    return rmcp ? dynamic_cast<ERCondEventSink *>(rmcp->findRccpByName("ZEL.Association"))
                : nullptr;
}
