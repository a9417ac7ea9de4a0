// ZEL.ManagedNode: one resource per managed node, named by its host name,
// and the watch over the nodes' reachability (Status) and power
// (PowerStatus).
//
// Defining, renaming and removing a node keep three things in step with the
// table: the pollers' host lists, hubd's access control file (two entries
// per node in the stanzas ZEL.PreManagedNode, ZEL.ManagedNode and
// ZEL.NodeGroup) and the configuration file manager's cfd.conf.
//
// Host names are checked before they reach a file, an identity, a command
// or a poller: 1 to 123 letters, digits, '-', '.' or '_', not starting
// with '-' (a line break in one would write any line into the access
// control file).
//
// Lock order: itsMutex (every check-then-write: define, rename, removal,
// also the removal from the partition callback), then the node groups'
// class mutex (their member lists follow a removal or rename), then
// monitorRcpListMutex (the monitored-node list, held across each walk),
// then the framework's class mutex (inside findAndReserveRcp), then a
// poller's own lock. The session to a removed node's management server
// runs with none of them held.
//
// Threads: requests on the framework's dispatch threads; NodeStatusUpdate
// on statusUpdateScheduler's thread; NodePowerStatusUpdate, the one-shot
// NodePowerStatusInit and the pollers' change callbacks on
// powerStatusUpdateScheduler's thread.
#ifndef PV_MANAGED_NODE_H
#define PV_MANAGED_NODE_H

#include <pthread.h>
#include <pv/dmsrm_fping.h>
#include <pv/dmsrm_partition.h>
#include <pv/dmsrm_power.h>
#include <pv/vok_common.h>

#include <mutex>
#include <string>

#include "dms_class.h"

// Persistent resource attribute ids.
enum : pv_uint32_t {
    MN_ResourceHandle = 0,
    MN_Variety = 1,
    MN_Hostname = 2,
    MN_HWModel = 5,
    MN_HWSerialNum = 6,
    MN_LParID = 7,
    MN_Name = 8,
    MN_UniversalId = 20,
    MN_NumPersResAttrs = 24,
};
// Persistent class attribute ids.
enum : pv_uint32_t {
    MN_ClassVariety = 0,
    MN_HostResponseTimeout = 1,
    MN_FpingInterval = 2,
    MN_powerStatusInterval = 3,
};
// Dynamic class and resource attribute ids.
enum : pv_uint32_t {
    MN_ResourceDefined = DMS_ResourceDefined,
    MN_ResourceUndefined = DMS_ResourceUndefined,
    MN_ClassConfigChanged = DMS_ClassConfigChanged
};
enum : pv_uint32_t { MN_ConfigChanged = 0, MN_Status = 1, MN_PowerStatus = 2 };

constexpr pv_uint32_t DefHostResponseTimeout = 500;
constexpr pv_uint32_t DefFpingInterval = 5000;
constexpr pv_uint32_t DefpowerStatusInterval = 5;
constexpr pv_uint32_t DefResVariety = 1;
// The longest powerStatusInterval whose period (minutes x 60000 ms) fits
// in 32 bits.
constexpr pv_uint32_t MaxpowerStatusInterval = 71582;

extern const DMSClassDefsV1 managedNodeDefs;

// Whether name may be a node's host name.
bool dmsValidHostname(const char *name);

class ManagedNodeRcp;

struct NodeRcpEntry {
    pv_value_t nRcp;  // the node's own copy of its handle (20 bytes)
    NodeRcpEntry *next;
};

class ManagedNodeRccp : public DMSClassRccpV1 {
  public:
    // The fixed paths of the files the class edits.
    static const char kAclFile[];  // "/var/pv/cfg/pvhub.acls"
    static const char kCfdFile[];  // "/etc/opt/vok/cfd.conf"

    // What tests put in place before a class is made: the clock of both
    // schedulers (null: the system's), the pollers' directory (null: the
    // current one) and the editors' hooks.
    static RMScheduleClockV1 *scheduleClock;
    static const char *pollerDir;
    static vok::EditorHooks editorHooks;

    ManagedNodeRccp(const char *className, rm_object_type type, RMRmcpV1 *rmcp, RMTreeV1 *tree);
    ~ManagedNodeRccp() override;

    void defineResource(RMDefineResourceResponseV1 *response, pv_structured_data_t *options,
                        rm_attribute_value *values, pv_uint32_t count) override;
    void undefineResources(RMUndefineResourcesResponseV1 *response, pv_structured_data_t *options,
                           pv_resource_handle_t *handles, pv_uint32_t count) override;

    // A malloc'ed copy of the new node's handle, or null with *error set.
    pv_resource_handle_t *createResource(pv_structured_data_t *options,
                                         const rm_attribute_value *values, pv_uint32_t count,
                                         cu_error_t **error);
    pv_resource_handle_t *createOrUpdateResource(const char *hostName, pv_uint64_t universalId,
                                                 const rm_attribute_value *values,
                                                 pv_uint32_t count, cu_error_t **error);
    ManagedNodeRcp *hostExists(const char *hostName, pv_uint64_t universalId, cu_error_t **error);
    // 1 exists, 0 does not, -1 error (in *error).
    int hostnameExists(const char *hostName, cu_error_t **error);
    int universalIdExists(pv_uint64_t universalId, cu_error_t **error);
    // The selection takes its markers' values from the arguments.
    int mNodeExists(cu_error_t **error, const char *selection, ...);
    void undefineResource(const pv_resource_handle_t *handle);
    int removeMgmtSvrInfo(const char *hostName);
    // Walk the monitored-node list; the node returned is reserved (the
    // caller unreserves it).
    ManagedNodeRcp *getRcpByName(const char *hostName);
    ManagedNodeRcp *getRcpByUid(pv_uint64_t universalId);

    // The monitored-node list.
    void addRcpToMonitorList(const pv_value_t *handle);
    void removeRcpFromMonitorList(const pv_value_t *handle);
    int monitoredCount();
    // The Hostname of every row, in row order; the caller frees the list.
    strent *readHostList();
    pv_uint32_t getNodeStatus(const char *hostName);
    pv_uint32_t getNodePowerStatus(const char *hostName);
    pv_uint32_t getFpingInterval();
    pv_uint32_t getHostResponseInterval();
    pv_uint32_t getPowerStatusInterval();
    void scheduleStatusUpdates();
    void schedulePowerStatusUpdates();
    void schedulePowerStatusInit();
    void removePowerStatInitOp();
    void sendStatusChanges(const strent *changed);
    PartitionEntry *getPartitionInfo();

    static void nodeStatusUpdate(void *token);
    static void nodePowerStatusUpdate(void *token);
    static void nodePowerStatusInit(void *token);
    static void PowerStatusChangeCB(void *token, strent *changed);
    static void PartitionStatusChangeCB(void *token, strent *changed);
    static void PartitionDeleteCB(void *token, const char *hostName);

    // Both schedulers stop; no cycle runs afterwards.
    void stopThreads() override;

    int isRunningOnTYK() const { return runningOnTYK; }
    // The periods of the two periodic operations now scheduled (ms).
    unsigned int statusPeriod() const { return itsStatusPeriod; }
    unsigned int powerPeriod() const { return itsPowerPeriod; }
    FpingClass &fping() { return fpingInst; }

    // The node's two entries (root@host "rw", host "r") in the stanzas
    // ZEL.PreManagedNode, ZEL.ManagedNode and ZEL.NodeGroup, in that order,
    // each stanza tried whatever the one before answered; false when any
    // failed.
    static bool grantAccess(const char *hostName);

    // Effects of a host name change shared by a set and a conversion:
    // false when a poller or access control step failed, *cfmFailed when
    // the cfd.conf step did.
    bool moveHost(const char *oldName, const char *newName, bool *cfmFailed);

  protected:
    DMSClassRcpV1 *newRcp(const pv_resource_handle_t *handle) override;
    void loadedRcp(DMSClassRcpV1 *rcp) override;
    cu_error_t *checkClassRules(const std::vector<DMSAcceptedV1> &accepted) override;
    void afterClassWrite(const std::vector<DMSAcceptedV1> &accepted) override;
    int configChangedClassId() const override { return MN_ClassConfigChanged; }

  private:
    friend class ManagedNodeRcp;

    FpingClass fpingInst;
    PowerStatus pwrStatInst;
    PartitionStatus ptnStatInst;
    int runningOnTYK = 0;
    RMScheduleV1 *statusUpdateScheduler = nullptr;
    RMScheduleV1 *powerStatusUpdateScheduler = nullptr;
    void *fpingSchedOperation = nullptr;
    void *powerStatSchedOperation = nullptr;
    void *powerStatInitOperation = nullptr;
    unsigned int itsStatusPeriod = 0;
    unsigned int itsPowerPeriod = 0;
    NodeRcpEntry *monitoredNodeRcpList = nullptr;
    NodeRcpEntry *LastRcpInMonitoredList = nullptr;
    std::mutex itsOpMutex;  // the operation handles

    static pthread_mutex_t monitorRcpListMutex;

    pv_uint32_t readInterval(pv_uint32_t id, pv_uint32_t fallback);
    // Removal steps of one node under the class mutex, all but the session
    // to the node; false when a file step failed (traced). *removedHost is
    // the node's host name, when it had one.
    bool removeNode(ManagedNodeRcp *rcp, std::string *removedHost);
    // removeNode with the handle's resource reserved meanwhile: -1 when
    // there is none, else 1 or 0 as removeNode answers.
    int removeReserved(const pv_resource_handle_t *handle, std::string *removedHost);
    // Tells the node groups that a host was removed (newName null) or
    // renamed.
    void notifyNodeGroups(const char *oldName, const char *newName);
    bool revokeAccess(const char *hostName);
    void watchNode(const pv_value_t *handle, const char *hostName, const char *partitionKey);
    void publishChange(const strent *changed, pv_uint32_t id);
    void freeMonitorList();
};

class ManagedNodeRcp : public DMSClassRcpV1 {
  public:
    ManagedNodeRcp(const pv_resource_handle_t *handle, ManagedNodeRccp *rccp);

    void setAttributeValues(RMAttributeIdResponseV1 *response, rm_attribute_value *values,
                            pv_uint32_t count) override;
    void invokeAction(RMActionResponseV1 *response, pv_uint32_t actionId,
                      pv_structured_data_t *data) override;
    // A conversion's update: the ids are valid, nothing is checked.
    void reInitResAttributeValues(const rm_attribute_value *values, pv_uint32_t count,
                                  cu_error_t **error);
    // A malloc'ed copy of the Hostname of the row, or null.
    char *getHostName();
    pv_uint64_t getHostUId();
    pv_uint32_t getStatus();
    pv_uint32_t getPowerStatus();
    void beginMonitoringNode();
    void endMonitoringNode();
    ManagedNodeRccp *getRccp() const {
        return static_cast<ManagedNodeRccp *>(DMSClassRcpV1::getRccp());
    }

  protected:
    void dynResValue(pv_uint32_t id, rm_attribute_value *value) override;

  private:
    // Writes the entries, applies a host name change and publishes; the
    // error of a file step, or null.
    void applyChanges(std::vector<DMSAcceptedV1> &accepted, const char *oldName,
                      const char *newName, bool combined, cu_error_t **fileError);
};

#endif
