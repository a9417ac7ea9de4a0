// The resource class ZEL.Condition: what to watch (a class, a selection of
// its resources, one dynamic attribute, an event and a rearm expression, a
// severity, the nodes), kept in the manager's tables
// "/ZEL/Condition/Class" (one row) and "/ZEL/Condition/Resources" (one row
// per condition, keyed by ResourceHandle). The class control point checks
// definitions (the local hubd judges the registration arguments), answers
// the class operations and writes the condition code's audit records; the
// resource control point answers the attribute operations, decides what a
// change means for the registrations, and keeps ConfigChanged,
// MonitorStatus and ConditionOccur.
//
// The registrations themselves (regHUB, unregHUB, the per-node calls and
// the node sessions) are behind ERCondRegistration, which the monitoring
// half of the class provides; without it a condition is never in use.
//
// Locks, in order: the unregister-thread mutex, the class mutex
// (recursive: define, undefine, enumerate, a resource's get and set, every
// registration change), condGblMutex (the invalid-token set), then a
// resource's occurrence mutex (its ConditionOccur record, updated on a
// session thread and read and reset by a report on another). The bit sets
// of the class and of a resource change by single atomic steps and are
// read without a lock.
#ifndef PV_ER_CONDITION_H
#define PV_ER_CONDITION_H

#include "CondAudit.h"
#include "CondSessions.h"
#include "ERAuditLog.h"
#include "ERClient.h"
#include "ERLocalSession.h"
#include "ERrmText.h"

#include <pthread.h>
#include <pv/mc.h>
#include <pv/rmf.h>

#include <atomic>
#include <cstdint>

class ConditionRcp;

// Ids of the class's attributes.
enum : pv_uint32_t {
    kCondResourceHandle = 0,
    kCondName = 1,
    kCondVariety = 2,
    kCondResourceClass = 3,
    kCondDynamicAttribute = 4,
    kCondEventExpression = 5,
    kCondEventDescription = 6,
    kCondRearmExpression = 7,
    kCondRearmDescription = 8,
    kCondSelectionString = 9,
    kCondImmediateEvaluate = 10,
    kCondSeverity = 11,
    kCondNodeNames = 12,
    kCondNumPersRes = 13,
    kCondResourceDefined = 0,
    kCondResourceUndefined = 1,
    kCondClassConfigChanged = 2,
    kCondConfigChanged = 0,
    kCondMonitorStatus = 1,
    kCondConditionOccur = 2,
};

// Result numbers of the condition code besides the error ids.
enum : int { kCondTableFailed = 290, kCondRegSyntax = 306, kCondHubError = 307 };

// 1 while ZEL.ManagedNode is defined on the local daemon.
extern std::atomic<int> gblManagedNodeInstalled;
extern pthread_mutex_t condGblMutex;
extern SessEventTokens *pGblInvTokens;

// What the condition class needs of its registration code.
class ERCondRegistration {
  public:
    virtual ~ERCondRegistration() = default;
    // Every node registration of the condition: option bits 1 force, 2
    // audit, 4 keep the count.
    virtual int regHUB(ConditionRcp *rcp, int option) = 0;
    virtual int unregHUB(ConditionRcp *rcp, int option) = 0;
    // The registration of one token on its node's session.
    virtual int regHUB_I(ConditionRcp *rcp, EventToken *token) = 0;
    virtual int unregHUB_I(ConditionRcp *rcp, EventToken *token) = 0;
    // The session index of a node, established when missing; -1 on failure.
    virtual int addNodeSession(const char *nodeName) = 0;
    // 1 when ZEL.ManagedNode is defined on the local daemon.
    virtual int queryManagedNodeInstalled() = 0;
    // The class is going: waits for a retry end at once.
    virtual void stopping() {}
};

class ConditionRccp : public RMTableRccpV1<std::atomic<std::uint8_t>>, public ConditionAuditWriter {
  public:
    ConditionRccp(const char *className, rm_object_type type, RMRmcpV1 *rmcp,
                  const ERClientCalls *calls = &ERLibraryCalls);
    ~ConditionRccp() override;

    void reportDynAttributeValues(pv_uint32_t *ids, pv_uint32_t count,
                                  RMAttributeValueResponseV1 *response) override;
    void reportPersAttributeValues(pv_uint32_t *ids, pv_uint32_t count,
                                   RMAttributeValueResponseV1 *response) override;
    void enumerateResources(RMEnumResourcesResponseV1 *response) override;
    void enumerateSelectResources(RMEnumResourcesResponseV1 *response, const char *select) override;
    void validateResourceHandles(RMValidateResourceHandlesResponseV1 *response,
                                 pv_resource_handle_t *handles, pv_uint32_t count) override;
    void defineResource(RMDefineResourceResponseV1 *response, pv_structured_data_t *options,
                        rm_attribute_value *values, pv_uint32_t count) override;
    void undefineResources(RMUndefineResourcesResponseV1 *response, pv_structured_data_t *options,
                           pv_resource_handle_t *handles, pv_uint32_t count) override;
    void refreshConfig(RMSimpleResponseV1 *response) override;
    void getClassAttributeValues(RMAttributeValueResponseV1 *response, pv_uint32_t *ids,
                                 pv_uint32_t count) override;
    void enablePersClassAttrsNotification(RMAttributeValueResponseV1 *response, pv_uint32_t *ids,
                                          pv_uint32_t count) override;
    void disablePersClassAttrsNotification(RMAttributeIdResponseV1 *response, pv_uint32_t *ids,
                                           pv_uint32_t count) override;
    void startMonitoringClassAttrs(RMAttributeValueResponseV1 *response, rm_monitoring_data *data,
                                   pv_uint32_t count) override;
    void stopMonitoringClassAttrs(RMAttributeIdResponseV1 *response, pv_uint32_t *ids,
                                  pv_uint32_t count) override;

    // 0, or 0x113, 0x110 or 290 with *error packaged.
    int validateResourceName(const char *name, cu_error_t **error);
    // 0 when a condition has the handle, else 0x10008.
    int validateCondRH(const pv_resource_handle_t *handle);
    // An active association's use of a condition begins or ends: the
    // result of regHUB / unregHUB, 0x10008 for an unknown handle.
    int regCondRcp(const pv_resource_handle_t *handle);
    int unregCondRcp(const pv_resource_handle_t *handle);
    // 0 when hubd accepts the arguments, else 306 with *error (307). With
    // the manager's own session lost, *error says that hubd could not be
    // reached and *lost (when given) is set.
    int validateHUBregSyntax(const char *className, const char *select, const char *expr,
                             const char *rearmExpr, cu_error_t **error, bool *lost = nullptr);
    // The first variable of expr, cut at its first "@"; freed by the caller.
    static char *getDynAttr(const char *expr);

    ManagedNodeList *getItsNodeList() const { return pItsNodeList; }
    CondSessions *getItsSessions() const { return pItsSessions; }
    mc_sess_hndl_t getHUBsesshndl() const { return itsLocalSession.handle(); }
    void setHUBsesshndl(mc_sess_hndl_t session);
    // The local session was seen lost: requests wait for its rebuild.
    void HUBsessLost(mc_sess_hndl_t session) { itsLocalSession.lost(session); }
    ERLocalSession &getLocalSession() { return itsLocalSession; }
    ERAuditLog *getAuditLog() const { return pItsAuditLog; }
    ERCondRegistration *getRegistration() const { return pItsRegistration; }
    void setRegistration(ERCondRegistration *registration) { pItsRegistration = registration; }
    // The same, the class deleting it after its sessions ended.
    void adoptRegistration(ERCondRegistration *registration) {
        pItsOwnRegistration = pItsRegistration = registration;
    }
    bool isStopping() const { return itsStopping.load() != 0; }
    // The monitoring half: the local session, the audit log and the
    // managed nodes, then the registrations of the active associations.
    // Without a registration set before, the class makes its own.
    int StartUp();
    // Ends the sessions and the monitoring threads (bounded); no event
    // arrives afterwards. The daemon's stop calls it before any class
    // goes, the destructor again. Once only.
    void StopMonitoring();
    pthread_mutex_t *unregMutex() { return &itsUnregMutex; }
    pthread_cond_t *unregCond() { return &itsUnregCond; }
    // true when every dispatch thread that began has ended.
    bool threadsOut() const { return itsThreadsEnded.load() == itsThreadsBegan.load(); }
    void lock() { pthread_mutex_lock(&itsClassMutex); }
    void unlock() { pthread_mutex_unlock(&itsClassMutex); }
    // The dispatch threads of the sessions count themselves in and out.
    void threadBegan() { ++itsThreadsBegan; }
    void threadEnded() { ++itsThreadsEnded; }
    // How the destructor waits for dispatch threads (1 s a check, 30 checks).
    using Sleeper = void (*)(unsigned seconds);
    void setSleeper(Sleeper sleeper) { itsSleeper = sleeper; }
    static constexpr int kStopChecks = 30;

  protected:
    cu_error_t *badClassAttrIdError(const char *method) override;

  private:
    void closeTables();
    // One try of a define: false (nothing answered) when the local session
    // was found lost and retry allows another try, else answered.
    bool defineOnce(RMDefineResourceResponseV1 *response, rm_attribute_value *values,
                    pv_uint32_t count, bool retry);

    pthread_mutex_t itsClassMutex;
    pthread_mutex_t itsUnregMutex;
    pthread_cond_t itsUnregCond;
    std::atomic<std::uint32_t> itsStopping{0};
    std::atomic<std::uint32_t> itsThreadsBegan{0};
    std::atomic<std::uint32_t> itsThreadsEnded{0};
    ERLocalSession itsLocalSession;  // the local session handle
    CondSessions *pItsSessions = nullptr;
    ERAuditLog *pItsAuditLog = nullptr;
    ManagedNodeList *pItsNodeList = nullptr;
    const ERClientCalls *pItsCalls;
    ERCondRegistration *pItsRegistration = nullptr;
    ERCondRegistration *pItsOwnRegistration = nullptr;
    Sleeper itsSleeper;
};

// The fields of an occurrence that the event callback hands over.
struct condOccur {
    pv_uint32_t kind;  // 1 error, 2 refresh false, 3 resource left, 4 event
    pv_int32_t errNum;
    const char *errMsg;
    mc_event_flags_t eventFlags;
    pv_int64_t eventTimeSec;
    pv_int64_t eventTimeUsec;
    const pv_resource_handle_t *rsrcHndl;
    const char *rsrcName;
    const char *nodeName;
    const mc_attribute_t *attrs;  // the monitored dynamic attribute first
};

// The last occurrence of a condition, as ConditionOccur reports it.
struct CondOccurRecord {
    pv_int32_t eventOccur;
    pv_uint32_t kind;
    pv_int32_t errNum;
    char *errMsg;
    pv_int32_t eventFlags;
    pv_int64_t eventTimeSec;
    pv_int64_t eventTimeUsec;
    pv_resource_handle_t rsrcHndl;
    pv_int32_t dynAttrDataType;
    char *dynAttrSdDataType;
    char *dynAttrValue;
    char *rsrcName;
    char *nodeName;
};

class ConditionRcp : public RMTableRcpV1<std::atomic<std::uint16_t>>, public ERConditionName {
  public:
    ConditionRcp(const pv_resource_handle_t *handle, RMRccpV1 *rccp);
    ~ConditionRcp() override;

    // Under the occurrence mutex: ConditionOccur is sent, then reset.
    void reportDynAttributeValues(pv_uint32_t *ids, pv_uint32_t count,
                                  RMAttributeValueResponseV1 *response) override;
    void getAttributeValues(RMAttributeValueResponseV1 *response, pv_uint32_t *ids,
                            pv_uint32_t count) override;
    void setAttributeValues(RMAttributeIdResponseV1 *response, rm_attribute_value *values,
                            pv_uint32_t count) override;

    // Fills in types and values (new copies for pointer types, the
    // caller's); 0 or 290 with *error.
    int getPersResourceAttrsFromTable(rm_attribute_value *values, pv_uint32_t count,
                                      cu_error_t **error);
    int setPersResourceAttrsToTable(rm_attribute_value *values, pv_uint32_t count,
                                    cu_error_t **error);
    int undefineThisFromTable(cu_error_t **error);
    int getConditionName(char **name, cu_error_t **error) override;

    void updateMonitorStatus();
    void updateCondOccur(const condOccur &update);

    RegList *getRegList() const { return pItsRegList; }
    pv_int32_t getRegCnt() const { return itsRegCnt.load(); }
    // The registration code counts the condition's users.
    pv_int32_t incRegCnt() { return ++itsRegCnt; }
    pv_int32_t decRegCnt() { return --itsRegCnt; }
    void setRegCnt(pv_int32_t count) { itsRegCnt = count; }
    ConditionRccp *getRccp() const { return static_cast<ConditionRccp *>(RMRcpV1::getRccp()); }
    pv_uint32_t getConfigChanged() const { return configChangedValue(); }
    pv_uint32_t getMonitorStatus() const { return itsMonitorStatus; }

  protected:
    cu_error_t *badResAttrIdError(const char *method) override;
    bool readPersValues(std::vector<rm_attribute_value> &values) override;
    void traceRequest(Request request, bool entering) override;

  private:
    void initCondOccur();
    void freeCondOccur();
    void changeNodes(const pv_array_t *nodeNames);

    std::atomic<pv_uint32_t> itsMonitorStatus{0};
    CondOccurRecord itsOccur;
    pthread_mutex_t itsOccurMutex;
    std::atomic<pv_int32_t> itsRegCnt{0};
    std::atomic<pv_uint32_t> itsSomeUnregistered{0};
    RegList *pItsRegList = nullptr;
};

// The class table's creator of ZEL.Condition.
class ERrmRmcp;
RMRccpV1 *initCondition(const char *className, rm_object_type type, ERrmRmcp *rmcp);

#endif
