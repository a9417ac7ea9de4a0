// The control points: the manager (one per process, it starts libpv_rm and
// owns the dispatch threads), its resource classes and their resources.
// The library calls them through the framework's method-table stubs, each
// of which makes a response object and calls a virtual operation.
//
// Locks: manager, then class, then resource; each is a recursive mutex
// (RMInitMutex). A resource that drops its last reference takes its class's
// mutex before its own again. The manager's thread slots have a mutex of
// their own, taken by start and startCallbackThread and never with another
// framework lock held inside it.
//
// References of a resource: one from its construction (dropped by
// deleteRcp), one per binding (dropped by the unbinding), and one per
// findAndReserveRcp or reserve. The object is freed when the count reaches
// 0, which only a resource marked deleted may do.
//
// Every request is answered once and no exception reaches the library: a
// stub that meets one from the operation answers what is still open with
// the mapped error (abi::__forced_unwind goes on).
#ifndef PV_RMF_CONTROL_H
#define PV_RMF_CONTROL_H

#include <pthread.h>
#include <pv/dev.h>
#include <pv/rm.h>
#include <pv/rmf_response.h>

#include <atomic>
#include <cstdint>
#include <mutex>

class RMRmcpV1;
class RMRccpV1;
class RMRcpV1;
class RMBaseTableV1;

// A dispatch thread: serves the library's work items until it is quiesced.
class PV_EXPORT RMRunnableV1 : public CRunnableV1 {
  public:
    RMRunnableV1(unsigned int stackSize, char customStack, unsigned int redZoneSize,
                 int blockAsyncSigs);
    ~RMRunnableV1() override;

  protected:
    // The argument is the manager control point.
    void *run(void *argument) override;
};

class PV_EXPORT RMRmcpV1 {
  public:
    static constexpr int kMaxThreads = 256;

    RMRmcpV1(const char *name, int version);
    // Virtual, so that deleting a daemon's manager through this class ends
    // its own part too.
    virtual ~RMRmcpV1();
    RMRmcpV1(const RMRmcpV1 &) = delete;
    RMRmcpV1 &operator=(const RMRmcpV1 &) = delete;

    void initRMapi();
    void termRMapi();

    void start(pthread_t *threadId);
    // The manager owns a runnable it is given; the caller starts it.
    void startCallbackThread(pthread_t *threadId, RMRunnableV1 *runnable);

    int dispatchRequests(rm_dispatch_opts options);
    int getDescriptor(int *descriptor);
    int freeDescriptor(int descriptor);
    int getResourceClassId(const char *className, pv_uint16_t *classId);
    int getResourceClassName(pv_uint16_t classId, char *buffer, pv_uint32_t size);

    const char *getResourceManagerName() const { return pItsName; }
    const char *getClusterId() const { return itsClusterInfo.cu_cluster_ID; }
    const char *getClusterName() const { return itsClusterInfo.cu_cluster_name; }
    int getNodeNumber() const { return itsClusterInfo.cu_node_number; }
    rm_lib_token_t getLibraryToken() const { return itsLibToken; }
    void lock() { pthread_mutex_lock(&itsGblMutex); }
    void unlock() { pthread_mutex_unlock(&itsGblMutex); }

    virtual void addRccp(RMRccpV1 *rccp);
    virtual void removeRccp(RMRccpV1 *rccp);
    virtual RMRccpV1 *findRccpById(pv_uint16_t classId);
    virtual RMRccpV1 *findRccpByName(const char *className);
    virtual void enumerateRccps(int (*function)(void *, RMRccpV1 *, int), void *token);
    virtual RMRccpV1 *createRCCP(const char *className, cu_error_t **error);
    virtual void bindRCCP(RMBindRCCPResponseV1 *response, rm_bind_RCCP_data *data,
                          pv_uint32_t count);
    virtual void unbindRCCP(RMUnbindRCCPResponseV1 *response, RMRccpV1 **classes,
                            pv_uint32_t count);
    virtual void asyncError(rm_async_error_level level, int code, cu_error_t *error);

  protected:
    // Ends the library, then deletes every class with its resources.
    void cleanup();

  private:
    struct RccpNode {
        RccpNode *next;
        RMRccpV1 *rccp;
    };

    rm_lib_token_t itsLibToken;
    rm_RMCP_methods itsRmcpMethods;
    pthread_mutex_t itsGblMutex;
    char *pItsName;
    int itsVersion;
    RccpNode *pItsFirstRccp;  // newest first
    cu_cluster_info_t itsClusterInfo;
    RMRunnableV1 *pRunnables[kMaxThreads];
    // Slots whose thread was seen running: only those can have ended.
    bool itsSlotStarted[kMaxThreads];
    std::mutex itsSlotMutex;  // serialises start and startCallbackThread
};

// The process's manager control point, or null.
PV_EXPORT extern RMRmcpV1 *pRmcp;

class PV_EXPORT RMRccpV1 {
  public:
    RMRccpV1(const char *className, rm_object_type type, RMRmcpV1 *rmcp);
    virtual ~RMRccpV1();
    RMRccpV1(const RMRccpV1 &) = delete;
    RMRccpV1 &operator=(const RMRccpV1 &) = delete;

    virtual void reportDynAttributeValues(pv_uint32_t *ids, pv_uint32_t count,
                                          RMAttributeValueResponseV1 *response);
    virtual void reportPersAttributeValues(pv_uint32_t *ids, pv_uint32_t count,
                                           RMAttributeValueResponseV1 *response);
    virtual RMRcpV1 *createRCP(pv_resource_handle_t *handle, cu_error_t **error);
    virtual void addRcp(RMRcpV1 *rcp);
    virtual void removeRcp(RMRcpV1 *rcp);
    virtual RMRcpV1 *findRcpByHandle(const pv_resource_handle_t *handle);
    virtual void enumerateRcps(int (*function)(void *, RMRcpV1 *, int), void *token);
    virtual void bindRCP(RMBindRCPResponseV1 *response, rm_bind_RCP_data *data, pv_uint32_t count);
    virtual void unbindRCP(RMUnbindRCPResponseV1 *response, RMRcpV1 **resources, pv_uint32_t count);
    virtual void enumerateResources(RMEnumResourcesResponseV1 *response);
    virtual void enumerateSelectResources(RMEnumResourcesResponseV1 *response, const char *select);
    virtual void validateResourceHandles(RMValidateResourceHandlesResponseV1 *response,
                                         pv_resource_handle_t *handles, pv_uint32_t count);
    virtual void defineResource(RMDefineResourceResponseV1 *response, pv_structured_data_t *data,
                                rm_attribute_value *values, pv_uint32_t count);
    virtual void undefineResources(RMUndefineResourcesResponseV1 *response,
                                   pv_structured_data_t *data, pv_resource_handle_t *handles,
                                   pv_uint32_t count);
    virtual void refreshConfig(RMSimpleResponseV1 *response);
    virtual void performIntegrityChecks(RMIntegrityCheckResponseV1 *response,
                                        hub_integrity_check_type_t type, int flags);
    virtual void getClassAttributeValues(RMAttributeValueResponseV1 *response, pv_uint32_t *ids,
                                         pv_uint32_t count);
    virtual void setClassAttributeValues(RMAttributeIdResponseV1 *response,
                                         rm_attribute_value *values, pv_uint32_t count);
    virtual void invokeClassAction(RMActionResponseV1 *response, pv_uint32_t actionId,
                                   pv_structured_data_t *data);
    virtual void coordinatorElected(RMSimpleResponseV1 *response);
    virtual void enablePersClassAttrsNotification(RMAttributeValueResponseV1 *response,
                                                  pv_uint32_t *ids, pv_uint32_t count);
    virtual void disablePersClassAttrsNotification(RMAttributeIdResponseV1 *response,
                                                   pv_uint32_t *ids, pv_uint32_t count);
    virtual void startMonitoringClassAttrs(RMAttributeValueResponseV1 *response,
                                           rm_monitoring_data *data, pv_uint32_t count);
    virtual void stopMonitoringClassAttrs(RMAttributeIdResponseV1 *response, pv_uint32_t *ids,
                                          pv_uint32_t count);
    virtual void startMonitoringMatchSet(RMEnumResourcesResponseV1 *response, const char *select,
                                         pv_uint64_t matchSetId, pv_uint32_t options);
    virtual void stopMonitoringMatchSet(RMSimpleResponseV1 *response, pv_uint64_t matchSetId);
    virtual void joinPhase0(RMSimpleResponseV1 *response);
    virtual void joinPhase1(RMSimpleResponseV1 *response);
    virtual void messageReceived(pv_uint32_t kind, void *data, pv_uint32_t length);
    virtual void sendMessageError(pv_uint32_t kind, pv_uint32_t *nodes, pv_uint32_t count,
                                  cu_error_t *error);
    virtual void connectionChanged(rm_connection_changed_type change);
    virtual void getClassACL(RMGetAclResponseV1 *response);
    virtual void setClassACL(RMSimpleResponseV1 *response, pv_binary_t *acl);
    virtual void getNewResourceACL(RMGetAclResponseV1 *response);
    virtual void setNewResourceACL(RMSimpleResponseV1 *response, pv_binary_t *acl);
    virtual RMRcpV1 *findAndReserveRcp(const pv_resource_handle_t *handle);

    RMRmcpV1 *getRmcp() const { return pItsRmcp; }
    rm_lib_token_t getLibraryToken() const { return itsLibToken.load(std::memory_order_acquire); }
    void setLibraryToken(rm_lib_token_t token) {
        itsLibToken.store(token, std::memory_order_release);
    }
    bool isBoundTo() const { return getLibraryToken() != nullptr; }
    pv_uint16_t getResourceClassId() const { return itsId; }
    const char *getResourceClassName() const { return pItsClassName; }
    rm_RCCP_methods *getRccpMethods() { return &itsOwnRccpMethods; }
    rm_RCP_methods *getRcpMethods() { return &itsOwnRcpMethods; }
    // The library's default resource table, which resources answer through.
    rm_RCP_methods *getDefaultRcpMethods() { return &itsRcpMethods; }
    RMBaseTableV1 *getResourceTable() const { return pItsResourceTable; }
    void setResourceTable(RMBaseTableV1 *table) { pItsResourceTable = table; }
    void lock() { pthread_mutex_lock(&itsGblMutex); }
    void unlock() { pthread_mutex_unlock(&itsGblMutex); }

    // count new handles of this class; without the fixed flag at 0xffff.
    void makeResourceHandles(unsigned int nodeNumber, unsigned int fixed, unsigned int count,
                             pv_resource_handle_t *handles);

    int notifyResourcesUndefined(pv_resource_handle_t **handles, pv_uint32_t count);
    int notifyPersistentClassAttrsModified(rm_attribute_value *values, pv_uint32_t count);
    int notifyDynamicClassAttrsModified(rm_attribute_value *values, pv_uint32_t count);
    int notifyMatchSetsChanged(pv_resource_handle_t *handle, rm_match_set_change *changes,
                               pv_uint32_t count);
    int notifyNewCoordinator();
    int sendMessage(pv_uint32_t kind, pv_uint32_t *nodes, pv_uint32_t count, void *data,
                    pv_uint32_t length);

  private:
    struct RcpNode {
        RcpNode *next;
        RMRcpV1 *rcp;
    };
    RMRcpV1 *find(const pv_resource_handle_t *handle);

    std::atomic<rm_lib_token_t> itsLibToken;
    RMRmcpV1 *pItsRmcp;
    rm_RCCP_methods itsRccpMethods;
    rm_RCCP_methods itsOwnRccpMethods;
    rm_RCP_methods itsRcpMethods;
    rm_RCP_methods itsOwnRcpMethods;
    pthread_mutex_t itsGblMutex;
    RcpNode *pItsFirstRcp;  // newest first
    pv_uint16_t itsId;
    char *pItsClassName;
    RMBaseTableV1 *pItsResourceTable;  // not owned
};

class PV_EXPORT RMRcpV1 {
  public:
    static constexpr std::uint32_t kDeleted = 0x80000000u;

    RMRcpV1(const pv_resource_handle_t *handle, RMRccpV1 *rccp, unsigned int variety);
    virtual ~RMRcpV1();
    RMRcpV1(const RMRcpV1 &) = delete;
    RMRcpV1 &operator=(const RMRcpV1 &) = delete;

    // Marks the resource deleted and drops the creation reference, once.
    virtual void deleteRcp();
    virtual void reportDynAttributeValues(pv_uint32_t *ids, pv_uint32_t count,
                                          RMAttributeValueResponseV1 *response);
    virtual void reportPersAttributeValues(pv_uint32_t *ids, pv_uint32_t count,
                                           RMAttributeValueResponseV1 *response);
    virtual void getAttributeValues(RMAttributeValueResponseV1 *response, pv_uint32_t *ids,
                                    pv_uint32_t count);
    virtual void setAttributeValues(RMAttributeIdResponseV1 *response, rm_attribute_value *values,
                                    pv_uint32_t count);
    virtual void invokeAction(RMActionResponseV1 *response, pv_uint32_t actionId,
                              pv_structured_data_t *data);
    virtual void injectError(RMSimpleResponseV1 *response, pv_uint32_t kind,
                             pv_structured_data_t *data);
    virtual void enumerateConstraints(RMEnumConstraintsResponseV1 *response);
    virtual void defineConstraint(RMSimpleResponseV1 *response, hub_constraint_t *constraint);
    virtual void undefineConstraint(RMSimpleResponseV1 *response, pv_uint32_t constraintId);
    virtual void enablePersResourceAttrsNotification(RMAttributeValueResponseV1 *response,
                                                     pv_uint32_t *ids, pv_uint32_t count);
    virtual void disablePersResourceAttrsNotification(RMAttributeIdResponseV1 *response,
                                                      pv_uint32_t *ids, pv_uint32_t count);
    virtual void startMonitoringResourceAttrs(RMAttributeValueResponseV1 *response,
                                              rm_monitoring_data *data, pv_uint32_t count);
    virtual void stopMonitoringResourceAttrs(RMAttributeIdResponseV1 *response, pv_uint32_t *ids,
                                             pv_uint32_t count);
    virtual void online(RMSimpleResponseV1 *response, pv_uint32_t node, pv_structured_data_t *data,
                        hub_constraint_resolved_t *constraints, pv_uint32_t count);
    virtual void offline(RMSimpleResponseV1 *response, pv_structured_data_t *data);
    virtual void reset(RMSimpleResponseV1 *response, pv_structured_data_t *data);
    virtual void constraintAdvisory(RMSimpleResponseV1 *response,
                                    hub_constraint_alternate_resource_t *alternates,
                                    pv_uint32_t count);
    virtual void getControlLog(RMGetControlLogResponseV1 *response, pv_uint32_t kind);
    virtual void getResourceACL(RMGetAclResponseV1 *response);
    virtual void setResourceACL(RMSimpleResponseV1 *response, pv_binary_t *acl);
    virtual void setResourceVariety(unsigned int variety) { itsVariety = variety; }
    virtual unsigned int getResourceVariety() { return itsVariety; }

    void reserve();
    void unreserve();
    bool isDeleted() const {
        return (itsProperties.load(std::memory_order_acquire) & kDeleted) != 0;
    }
    RMRccpV1 *getRccp() const { return pItsRccp; }
    RMRmcpV1 *getRmcp() const { return pItsRmcp; }
    pv_resource_handle_t *getResourceHandle() { return &itsResourceHandle; }
    rm_lib_token_t getLibraryToken() const { return itsLibToken.load(std::memory_order_acquire); }
    void setLibraryToken(rm_lib_token_t token) {
        itsLibToken.store(token, std::memory_order_release);
    }
    bool isBoundTo() const { return getLibraryToken() != nullptr; }
    std::uint32_t getRefCount();
    void lock() { pthread_mutex_lock(&itsGblMutex); }
    void unlock() { pthread_mutex_unlock(&itsGblMutex); }

    int notifyPersistentResourceAttrsModified(rm_attribute_value *values, pv_uint32_t count);
    int notifyDynamicResourceAttrsModified(rm_attribute_value *values, pv_uint32_t count);

  private:
    std::atomic<rm_lib_token_t> itsLibToken;
    RMRccpV1 *pItsRccp;
    RMRmcpV1 *pItsRmcp;
    rm_RCP_methods *pItsRcpMethods;
    pthread_mutex_t itsGblMutex;
    pv_resource_handle_t itsResourceHandle;
    std::atomic<std::uint32_t> itsProperties;
    std::uint32_t itsRefCount;  // under itsGblMutex
    unsigned int itsVariety;
};

// Scoped holders of the three mutexes.
class PV_EXPORT lockRmcpV1 {
  public:
    explicit lockRmcpV1(RMRmcpV1 *rmcp) : itsRmcp(rmcp) { itsRmcp->lock(); }
    ~lockRmcpV1() { itsRmcp->unlock(); }
    lockRmcpV1(const lockRmcpV1 &) = delete;
    lockRmcpV1 &operator=(const lockRmcpV1 &) = delete;

  private:
    RMRmcpV1 *itsRmcp;
};
class PV_EXPORT lockRccpV1 {
  public:
    explicit lockRccpV1(RMRccpV1 *rccp) : itsRccp(rccp) { itsRccp->lock(); }
    ~lockRccpV1() { itsRccp->unlock(); }
    lockRccpV1(const lockRccpV1 &) = delete;
    lockRccpV1 &operator=(const lockRccpV1 &) = delete;

  private:
    RMRccpV1 *itsRccp;
};
class PV_EXPORT lockRcpV1 {
  public:
    explicit lockRcpV1(RMRcpV1 *rcp) : itsRcp(rcp) { itsRcp->lock(); }
    ~lockRcpV1() { itsRcp->unlock(); }
    lockRcpV1(const lockRcpV1 &) = delete;
    lockRcpV1 &operator=(const lockRcpV1 &) = delete;

  private:
    RMRcpV1 *itsRcp;
};

// Write the framework stubs into a copy of the library's default tables.
PV_EXPORT rm_RCCP_methods *setRCCPStubAddresses(rm_RCCP_methods *methods);
PV_EXPORT rm_RCP_methods *setRCPStubAddresses(rm_RCP_methods *methods);
// For enumerateRcps: deletes the one resource it is given; returns 1.
PV_EXPORT int destructRcp(void *token, RMRcpV1 *rcp, int isLast);

#endif
