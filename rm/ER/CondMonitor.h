// The monitoring half of the condition class: the client sessions with the
// monitoring daemons and their dispatch threads, the event registrations
// of the conditions in use, their events, and the managed nodes.
//
// One session per node name ("localnode" is this node's hubd; it keeps an
// extra user, so it is never ended by users leaving), each with a dispatch
// thread that runs its callbacks and rebuilds it when it is lost: at once,
// then after 0.2 s, the wait doubling up to 10 s (ERRetryBackoff). A condition is in use while at
// least one active association refers to it; it is then registered on each node of its NodeNames
// ("*" standing for every managed node).
//
// Event tokens reach the client library as their serials. The callback
// resolves a serial through the published token index under condGblMutex
// and finds the condition by its handle, reserving it, so it never reads a
// token that an unregistration freed; an unknown or invalidated serial
// drops the event.
//
// Locks, in order: the unregister-thread mutex, the class mutex (every
// change of sessions, tokens, registrations and the managed node list),
// condGblMutex (the token index and the invalid-token set).
#ifndef PV_ER_COND_MONITOR_H
#define PV_ER_COND_MONITOR_H

#include "Condition.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CondMonitor;

// What an event needs of its registration, published under condGblMutex
// while the token lives (its destructor withdraws it).
struct ERTokenTarget {
    pv_resource_handle_t condition;  // the condition resource's handle
    pv_int32_t nodeId;
    std::string nodeName;
    mc_sess_hndl_t sess;
    CondMonitor *monitor = nullptr;
};
void ERTokenPublish(std::uint64_t serial, const ERTokenTarget &target);
// false for an unknown serial or one in the invalid-token set.
bool ERTokenResolve(std::uint64_t serial, ERTokenTarget *target);

// What one event hands to the associations; valid during the call only.
struct condEventData {
    const pv_resource_handle_t *condHandle;
    const char *condName;
    const char *nodeName;
    pv_uint32_t severity;
    const pv_resource_handle_t *rsrcHandle;
    const char *rsrcName;
    const char *classDisplayName;  // may be null
    const char *className;
    const char *dattrDisplayName;  // may be null
    pv_int64_t eventTimeSec;
    pv_int64_t eventTimeUsec;
    pv_uint32_t rearmFlag;
    const char *expression;  // RearmExpression for a rearm event
    const mc_attribute_t *attrs;
    pv_uint32_t attrCount;
};

// Where delivered events go: the association class.
class ERCondEventSink {
  public:
    virtual ~ERCondEventSink() = default;
    virtual void propagateEvent(const condEventData &event) = 0;
    // Registers the condition of every active association; 0 or its error.
    virtual int registerActiveRes() = 0;
};

// Copies of display names (freed with free), null when none is had.
char *getClassDisplayName(const ERClientCalls *calls, mc_sess_hndl_t session, const char *cls);
char *getDattrDisplayName(const ERClientCalls *calls, mc_sess_hndl_t session, const char *cls,
                          const char *attr);

class CondMonitor : public ERCondRegistration {
  public:
    // Waits between tries to rebuild a lost session, in milliseconds; the
    // default wait ends early when the class stops.
    using Sleeper = std::function<void(unsigned milliseconds)>;

    CondMonitor(ConditionRccp *rccp, const ERClientCalls *calls = &ERLibraryCalls);
    // Joins the threads that ended; the class ended the sessions before.
    ~CondMonitor() override;
    CondMonitor(const CondMonitor &) = delete;
    CondMonitor &operator=(const CondMonitor &) = delete;

    // The local session, the audit subsystem and templates, the managed
    // nodes, the conditions of the active associations, the unregister
    // thread. 0, or 274 when no association class registers them.
    int StartUp();

    int regHUB(ConditionRcp *rcp, int option) override;
    int unregHUB(ConditionRcp *rcp, int option) override;
    int regHUB_I(ConditionRcp *rcp, EventToken *token) override;
    int unregHUB_I(ConditionRcp *rcp, EventToken *token) override;
    // The same unregistration sent as a command group whose end
    // (cond_cmdgrp_cb, on the session's dispatch thread) is traced; the
    // client library's result. Nothing calls it yet.
    int unregHUB_IA(ConditionRcp *rcp, mc_sess_hndl_t *sess, mc_registration_id_t regId,
                    EventToken *token);
    int addNodeSession(const char *nodeName) override;
    int queryManagedNodeInstalled() override;
    void stopping() override;

    // The body of one session's dispatch thread.
    void HUBdispatch(const char *nodeName);
    void reportSessLost(int nodeId, const char *nodeName);
    void regSessRestoredNode(const char *nodeName);
    // Which conditions a scan of one node takes.
    enum class Select { Named, NamedOrAll, All };
    // mode 1 a restored session, 2 a new session or node.
    void regCondForNode(Select select, int nodeId, const char *nodeName, int mode);
    void unregCondForNode(Select select, const char *nodeName);

    void getAllManagedNodes();
    void monitorManagedNodes();
    // kind 2 a node defined, 3 one removed (the unregister thread works),
    // 4 both.
    void regUpdateAllManagedNodes(int kind);
    int isAllNodesMonitored();

    // The event callback's work, on a session's dispatch thread.
    void eventArrived(std::uint64_t serial, const mc_event_t *event);

    // Waits (bounded) until the registration thread has done every job
    // queued so far; false when the time ran out.
    bool flush(int timeoutMs);

    void setSink(ERCondEventSink *sink) { pItsSink = sink; }
    void setSleeper(Sleeper sleeper) { itsSleeper = sleeper; }
    const ERClientCalls *calls() const { return pItsCalls; }

  private:
    void assignEventCBthread(int nodeId);
    void assignUnregNodeThread();
    void unregRemovedManagedNodes();
    int reconnectHUB(const char *nodeName);
    void localRecovery();
    // The Names of ZEL.ManagedNode; false when the query failed.
    bool queryManagedNodeNames(std::vector<std::string> *names);
    // The handles of the conditions a scan selects, with their NodeNames
    // when asked; false after a table failure (traced).
    bool selectConditions(Select select, const char *nodeName,
                          std::vector<pv_resource_handle_t> *handles,
                          std::vector<std::vector<std::string>> *nodeNames);
    const char *auditNode(const char *nodeName) const;
    void registerOnNode(ConditionRcp *rcp, const char *nodeName, bool audit);
    void dropToken(ConditionRcp *rcp, EventToken *token, bool audit);
    void registerNodes(ConditionRcp *rcp, int option);
    // 0, or 308 with the thread's error record set.
    int unregister(mc_sess_hndl_t sess, mc_registration_id_t regId);
    // Calls to hubd that wait for an answer, taken in order by the
    // registration thread: requests arrive on the manager's one dispatch
    // thread (or in main before it starts), and hubd, registering for a
    // class of this manager, waits for that same thread to start
    // monitoring.
    void queueJob(std::function<void()> job);
    void runJobs();
    void stopJobs();

    friend class CondHUBRunnable;
    friend class CondUnregRunnable;
    // The unregister thread has left its loop.
    void unregEnded();

    ConditionRccp *pItsRccp;
    const ERClientCalls *pItsCalls;
    ERCondEventSink *pItsSink = nullptr;
    Sleeper itsSleeper;
    std::mutex itsStopMutex;
    std::condition_variable itsStopCond;
    std::mutex itsJobsMutex;
    std::condition_variable itsJobsCond;
    std::deque<std::function<void()>> itsJobs;
    int itsJobsRunning = 0;
    bool itsJobsStop = false;
    bool itsRegStarted = false;
    std::thread itsRegThread;
    // The session threads and the unregister thread belong to the
    // manager (startCallbackThread), which joins them once they end; the
    // monitor only waits for the unregister thread to leave its loop.
    std::mutex itsUnregEndMutex;
    std::condition_variable itsUnregEndCond;
    bool itsUnregStarted = false;
    bool itsUnregEnded = false;
};

// A session's dispatch thread: HUBdispatch for the node it is started with.
class CondHUBRunnable : public RMRunnableV1 {
  public:
    CondHUBRunnable(CondMonitor *monitor, std::string nodeName);
    const std::string &nodeName() const { return itsNodeName; }

  protected:
    void *run(void *nodeName) override;

  private:
    CondMonitor *pItsMonitor;
    std::string itsNodeName;
};

// The thread that unregisters the conditions of removed managed nodes.
class CondUnregRunnable : public RMRunnableV1 {
  public:
    explicit CondUnregRunnable(CondMonitor *monitor);

  protected:
    void *run(void *monitor) override;

  private:
    CondMonitor *pItsMonitor;
};

// The sink over the association class control point, found by name.
ERCondEventSink *ERFindEventSink(RMRmcpV1 *rmcp);

#endif
