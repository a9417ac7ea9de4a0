// ZEL.ManagedNode: definition, change and removal of nodes, and the watch
// over their status and power.
#include "managed_node.h"

#include <unistd.h>

#include <pv/dmsrm_refresh.h>
#include <pv/has.h>
#include <pv/mc.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "dmsrm.h"
#include "node_group.h"

namespace {

enum : unsigned int {
    kTraceCycleFailed = 200,
    kTraceFileStep = 201,
};

constexpr pv_uint32_t kPub = RMF_PAP_PUBLIC, kSel = RMF_PAP_SELECT;
constexpr pv_uint32_t kOpt = RMF_PAP_PUBLIC | RMF_PAP_SELECT | RMF_PAP_OPT_FOR_DEFINE;
constexpr pv_uint32_t kFixed = RMF_PAP_SELECT | RMF_PAP_INV_FOR_DEFINE | RMF_PAP_READ_ONLY;

pv_uint32_t defVariety = 1, defTimeout = DefHostResponseTimeout, defInterval = DefFpingInterval,
            defPower = DefpowerStatusInterval;

const RMPersAttrDef persClassAttrs[] = {
    {"Variety", PV_UINT32, nullptr, &defVariety, 1, RMF_PAP_READ_ONLY},
    {"HostResponseTimeout", PV_UINT32, nullptr, &defTimeout, 1, kPub},
    {"FpingInterval", PV_UINT32, nullptr, &defInterval, 1, kPub},
    {"powerStatusInterval", PV_UINT32, nullptr, &defPower, 1, kPub},
};

const RMPersAttrDef persResAttrs[] = {
    {"ResourceHandle", PV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, kFixed},
    {"Variety", PV_UINT32, nullptr, nullptr, 0, kFixed},
    {"Hostname", PV_CHAR_PTR, nullptr, nullptr, 0, kPub | kSel | RMF_PAP_REQD_FOR_DEFINE},
    {"Macaddr", PV_CHAR_PTR, nullptr, nullptr, 0, kOpt},
    {"HWtype", PV_CHAR_PTR, nullptr, nullptr, 0, kOpt},
    {"HWModel", PV_CHAR_PTR, nullptr, nullptr, 0, kOpt},
    {"HWSerialNum", PV_CHAR_PTR, nullptr, nullptr, 0, kOpt},
    {"LParID", PV_CHAR_PTR, nullptr, nullptr, 0, kOpt},
    {"Name", PV_CHAR_PTR, nullptr, nullptr, 0, kFixed},
    {"ConsolePortNum", PV_CHAR_PTR, nullptr, nullptr, 0, kOpt},
    {"ConsoleServerName", PV_CHAR_PTR, nullptr, nullptr, 0, kOpt},
    {"HWControlPoint", PV_CHAR_PTR, nullptr, nullptr, 0, kOpt},
    {"SvcProcName", PV_CHAR_PTR, nullptr, nullptr, 0, kOpt},
    {"OSType", PV_CHAR_PTR, nullptr, nullptr, 0, kOpt},
    {"OSversion", PV_CHAR_PTR, nullptr, nullptr, 0, kOpt},
    {"OSDistribution", PV_CHAR_PTR, nullptr, nullptr, 0, kOpt},
    {"OSKernel", PV_CHAR_PTR, nullptr, nullptr, 0, kOpt},
    {"InstallDiskType", PV_CHAR_PTR, nullptr, nullptr, 0, kOpt},
    {"InstallDisk", PV_CHAR_PTR, nullptr, nullptr, 0, kOpt},
    {"InstallMethod", PV_CHAR_PTR, nullptr, nullptr, 0, kOpt},
    {"UniversalId", PV_UINT64, nullptr, nullptr, 0, kOpt},
    {"ConsoleMethod", PV_CHAR_PTR, nullptr, nullptr, 0, kOpt},
    {"ConsoleServerNumber", PV_CHAR_PTR, nullptr, nullptr, 0, kOpt},
    {"PowerMethod", PV_CHAR_PTR, nullptr, nullptr, 0, kOpt},
};
static_assert(sizeof persResAttrs / sizeof persResAttrs[0] == MN_NumPersResAttrs);

const RMDynAttrDef dynResAttrs[] = {
    {"ConfigChanged", PV_UINT32, nullptr, HUB_STATE, RMF_DAP_PUBLIC},
    {"Status", PV_UINT32, nullptr, HUB_STATE, RMF_DAP_PUBLIC},
    {"PowerStatus", PV_UINT32, nullptr, HUB_STATE, RMF_DAP_PUBLIC},
};

// The bit lists of the define checks.
const unsigned char ManagedNodeReqdAttrList[3] = {0x04, 0x00, 0x00};
const unsigned char ManagedNodeInvAttrList[3] = {0x03, 0x01, 0x00};

const char *const kStanzas[] = {"ZEL.PreManagedNode", "ZEL.ManagedNode", "ZEL.NodeGroup"};

std::string rootIdentity(const char *host) { return std::string("root@") + host; }

bool hasOptions(const pv_structured_data_t *options) {
    return options != nullptr && options->element_count != 0;
}

void traceFile(const char *method, int number, const char *host) {
    cu_error_t *error = host != nullptr ? dmsError(10, number, host) : dmsError(10, number);
    dmsTraceError(method, error);
    cu_rel_error_1(error);
}

}  // namespace

const DMSClassDefsV1 managedNodeDefs = {
    "/ZEL/ManagedNode/Class",
    "/ZEL/ManagedNode/Resources",
    persClassAttrs,
    sizeof persClassAttrs / sizeof persClassAttrs[0],
    persResAttrs,
    MN_NumPersResAttrs,
    dmsClassEvents,
    DMS_NumClassEvents,
    dynResAttrs,
    sizeof dynResAttrs / sizeof dynResAttrs[0],
};

bool dmsValidHostname(const char *name) {
    if (name == nullptr) return false;
    size_t n = std::strlen(name);
    if (n == 0 || n > 123 || name[0] == '-') return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

const char ManagedNodeRccp::kAclFile[] = "/var/pv/cfg/pvhub.acls";
const char ManagedNodeRccp::kCfdFile[] = "/etc/opt/vok/cfd.conf";
RMScheduleClockV1 *ManagedNodeRccp::scheduleClock = nullptr;
const char *ManagedNodeRccp::pollerDir = nullptr;
vok::EditorHooks ManagedNodeRccp::editorHooks;
pthread_mutex_t ManagedNodeRccp::monitorRcpListMutex = PTHREAD_MUTEX_INITIALIZER;

// ---- start and end of the class ----

ManagedNodeRccp::ManagedNodeRccp(const char *className, rm_object_type type, RMRmcpV1 *rmcp,
                                 RMTreeV1 *tree)
    : DMSClassRccpV1(className, type, rmcp, tree, managedNodeDefs),
      fpingInst(pollerDir),
      pwrStatInst(pollerDir) {
    try {
        loadResources();
        runningOnTYK = PartitionStatus::runningOnTYK();
        if (runningOnTYK) {
            ptnStatInst.registerForPartitionStatus(PartitionStatusChangeCB, this);
            ptnStatInst.registerForPartitionDelete(PartitionDeleteCB, this);
        } else {
            pwrStatInst.setCBMethod(PowerStatusChangeCB);
            pwrStatInst.setCBArgument(this);
        }
        statusUpdateScheduler =
            scheduleClock != nullptr ? new RMScheduleV1(scheduleClock) : new RMScheduleV1();
        powerStatusUpdateScheduler =
            scheduleClock != nullptr ? new RMScheduleV1(scheduleClock) : new RMScheduleV1();
        strent *hosts = readHostList();
        if (hosts != nullptr) {
            fpingInst.addHosts(hosts);
            if (runningOnTYK) {
                PartitionEntry *partitions = getPartitionInfo();
                ptnStatInst.addInitialHosts(partitions);
                while (partitions != nullptr) {
                    PartitionEntry *next = partitions->next;
                    PartitionStatus::freePartitionEnt(partitions);
                    partitions = next;
                }
            } else {
                pwrStatInst.addHosts(hosts, 1);
            }
            freestrlst(hosts);
        }
        nodeStatusUpdate(this);
        scheduleStatusUpdates();
        if (runningOnTYK) {
            ptnStatInst.updateStatus();
            schedulePowerStatusUpdates();
        } else {
            schedulePowerStatusUpdates();
            schedulePowerStatusInit();
        }
    } catch (...) {
        delete statusUpdateScheduler;
        delete powerStatusUpdateScheduler;
        statusUpdateScheduler = powerStatusUpdateScheduler = nullptr;
        freeMonitorList();
        throw;
    }
}

ManagedNodeRccp::~ManagedNodeRccp() {
    // No cycle may run on a class being taken apart.
    stopThreads();
    freeMonitorList();
}

void ManagedNodeRccp::stopThreads() {
    RMScheduleV1 *status, *power;
    {
        // A running operation may take the handles' mutex: the schedulers
        // are joined after it is released.
        std::lock_guard<std::mutex> hold(itsOpMutex);
        status = statusUpdateScheduler;
        power = powerStatusUpdateScheduler;
        statusUpdateScheduler = powerStatusUpdateScheduler = nullptr;
    }
    delete status;
    delete power;
}

void ManagedNodeRccp::freeMonitorList() {
    PollerLock hold(monitorRcpListMutex);
    while (monitoredNodeRcpList != nullptr) {
        NodeRcpEntry *next = monitoredNodeRcpList->next;
        std::free(monitoredNodeRcpList->nRcp.ptr_rsrc_handle);
        std::free(monitoredNodeRcpList);
        monitoredNodeRcpList = next;
    }
    LastRcpInMonitoredList = nullptr;
}

DMSClassRcpV1 *ManagedNodeRccp::newRcp(const pv_resource_handle_t *handle) {
    return new ManagedNodeRcp(handle, this);
}

void ManagedNodeRccp::loadedRcp(DMSClassRcpV1 *rcp) {
    pv_value_t handle;
    handle.ptr_rsrc_handle = rcp->getResourceHandle();
    addRcpToMonitorList(&handle);
}

// ---- the monitored-node list ----

void ManagedNodeRccp::addRcpToMonitorList(const pv_value_t *handle) {
    if (handle == nullptr || handle->ptr_rsrc_handle == nullptr) return;
    auto *entry = static_cast<NodeRcpEntry *>(std::malloc(sizeof(NodeRcpEntry)));
    auto *copy = static_cast<pv_resource_handle_t *>(std::malloc(sizeof(pv_resource_handle_t)));
    if (entry == nullptr || copy == nullptr) {
        std::free(entry);
        std::free(copy);
        throw RMOperErrorV1("addRcpToMonitorList", __LINE__, __FILE__, "malloc", 0);
    }
    std::memcpy(copy, handle->ptr_rsrc_handle, sizeof *copy);
    entry->nRcp.ptr_rsrc_handle = copy;
    entry->next = nullptr;
    PollerLock hold(monitorRcpListMutex);
    (LastRcpInMonitoredList == nullptr ? monitoredNodeRcpList : LastRcpInMonitoredList->next) =
        entry;
    LastRcpInMonitoredList = entry;
}

void ManagedNodeRccp::removeRcpFromMonitorList(const pv_value_t *handle) {
    if (handle == nullptr || handle->ptr_rsrc_handle == nullptr) return;
    PollerLock hold(monitorRcpListMutex);
    NodeRcpEntry *previous = nullptr;
    for (NodeRcpEntry *e = monitoredNodeRcpList; e != nullptr;) {
        NodeRcpEntry *next = e->next;
        if (cu_rsrcs_are_same_1(e->nRcp.ptr_rsrc_handle, handle->ptr_rsrc_handle)) {
            (previous == nullptr ? monitoredNodeRcpList : previous->next) = next;
            if (LastRcpInMonitoredList == e) LastRcpInMonitoredList = previous;
            std::free(e->nRcp.ptr_rsrc_handle);
            std::free(e);
        } else {
            previous = e;
        }
        e = next;
    }
}

int ManagedNodeRccp::monitoredCount() {
    PollerLock hold(monitorRcpListMutex);
    int n = 0;
    for (NodeRcpEntry *e = monitoredNodeRcpList; e != nullptr; e = e->next) ++n;
    return n;
}

ManagedNodeRcp *ManagedNodeRccp::getRcpByName(const char *hostName) {
    if (hostName == nullptr) return nullptr;
    PollerLock hold(monitorRcpListMutex);
    for (NodeRcpEntry *e = monitoredNodeRcpList; e != nullptr; e = e->next) {
        auto *rcp = static_cast<ManagedNodeRcp *>(findAndReserveRcp(e->nRcp.ptr_rsrc_handle));
        if (rcp == nullptr) continue;
        char *name = rcp->getHostName();
        bool match = name != nullptr && std::strcmp(name, hostName) == 0;
        std::free(name);
        if (match) return rcp;
        rcp->unreserve();
    }
    return nullptr;
}

ManagedNodeRcp *ManagedNodeRccp::getRcpByUid(pv_uint64_t universalId) {
    if (universalId == 0) return nullptr;
    PollerLock hold(monitorRcpListMutex);
    for (NodeRcpEntry *e = monitoredNodeRcpList; e != nullptr; e = e->next) {
        auto *rcp = static_cast<ManagedNodeRcp *>(findAndReserveRcp(e->nRcp.ptr_rsrc_handle));
        if (rcp == nullptr) continue;
        if (rcp->getHostUId() == universalId) return rcp;
        rcp->unreserve();
    }
    return nullptr;
}

strent *ManagedNodeRccp::readHostList() {
    strent *head = nullptr, *tail = nullptr;
    RMTableMetadata *metadata = pItsTable->getMetadata(0);
    try {
        for (pv_int32_t row = 0; row < metadata->number_of_rows; ++row) {
            pv_value_t name{};
            pItsTable->getFieldByIndex(row, "Hostname", &name);
            if (name.ptr_char == nullptr || name.ptr_char[0] == '\0') {
                std::free(name.ptr_char);
                continue;
            }
            strent *e = createstrent(name.ptr_char);
            std::free(name.ptr_char);
            if (e == nullptr) throw RMOperErrorV1("readHostList", __LINE__, __FILE__, "malloc", 0);
            (tail == nullptr ? head : tail->next) = e;
            tail = e;
        }
    } catch (...) {
        freestrlst(head);
        pItsTable->freeMetadata(metadata);
        throw;
    }
    pItsTable->freeMetadata(metadata);
    return head;
}

PartitionEntry *ManagedNodeRccp::getPartitionInfo() {
    PartitionEntry *head = nullptr, *tail = nullptr;
    RMTableMetadata *metadata = nullptr;
    try {
        metadata = pItsTable->getMetadata(0);
        for (pv_int32_t row = 0; row < metadata->number_of_rows; ++row) {
            pv_value_t host{}, model{}, serial{}, lpar{};
            pItsTable->getFieldsByIndexV(row, 4, "Hostname", &host, "HWModel", &model,
                                         "HWSerialNum", &serial, "LParID", &lpar);
            bool all = host.ptr_char != nullptr && model.ptr_char != nullptr &&
                       serial.ptr_char != nullptr && lpar.ptr_char != nullptr &&
                       host.ptr_char[0] != '\0' && model.ptr_char[0] != '\0' &&
                       serial.ptr_char[0] != '\0' && lpar.ptr_char[0] != '\0';
            PartitionEntry *e = nullptr;
            if (all) {
                std::string key =
                    std::string(lpar.ptr_char) + "*" + model.ptr_char + "*" + serial.ptr_char;
                e = static_cast<PartitionEntry *>(std::calloc(1, sizeof(PartitionEntry)));
                if (e != nullptr) {
                    e->hostName = strdup(host.ptr_char);
                    e->LPARInfo = strdup(key.c_str());
                    e->status = 127;
                }
            }
            for (pv_value_t *v : {&host, &model, &serial, &lpar}) std::free(v->ptr_char);
            if (!all) continue;
            if (e == nullptr || e->hostName == nullptr || e->LPARInfo == nullptr) {
                if (e != nullptr) PartitionStatus::freePartitionEnt(e);
                throw RMOperErrorV1("getPartitionInfo", __LINE__, __FILE__, "malloc", 0);
            }
            (tail == nullptr ? head : tail->next) = e;
            tail = e;
        }
        pItsTable->freeMetadata(metadata);
    } catch (...) {
        // The partition poller then starts empty.
        if (metadata != nullptr) pItsTable->freeMetadata(metadata);
        while (head != nullptr) {
            PartitionEntry *next = head->next;
            PartitionStatus::freePartitionEnt(head);
            head = next;
        }
        return nullptr;
    }
    return head;
}

// ---- values and intervals ----

pv_uint32_t ManagedNodeRccp::getNodeStatus(const char *hostName) {
    return hostName == nullptr ? 0 : fpingInst.getHostStatus(hostName);
}

pv_uint32_t ManagedNodeRccp::getNodePowerStatus(const char *hostName) {
    if (hostName == nullptr) return 0;
    if (runningOnTYK) return static_cast<pv_uint32_t>(ptnStatInst.getHostStatus(hostName));
    return pwrStatInst.getHostStatus(hostName, 1);
}

pv_uint32_t ManagedNodeRccp::readInterval(pv_uint32_t id, pv_uint32_t fallback) {
    try {
        pv_value_t v{};
        pItsClassTable->getFieldByIndex(0, persClassAttrs[id].pName, &v);
        return v.val_uint32 != 0 ? v.val_uint32 : fallback;
    } catch (...) {
        return fallback;
    }
}

pv_uint32_t ManagedNodeRccp::getFpingInterval() {
    return readInterval(MN_FpingInterval, DefFpingInterval);
}
pv_uint32_t ManagedNodeRccp::getHostResponseInterval() {
    return readInterval(MN_HostResponseTimeout, DefHostResponseTimeout);
}
pv_uint32_t ManagedNodeRccp::getPowerStatusInterval() {
    pv_uint32_t p = readInterval(MN_powerStatusInterval, DefpowerStatusInterval);
    return p > MaxpowerStatusInterval ? DefpowerStatusInterval : p;
}

// ---- schedules ----

void ManagedNodeRccp::scheduleStatusUpdates() {
    std::lock_guard<std::mutex> hold(itsOpMutex);
    if (statusUpdateScheduler == nullptr) return;  // stopped
    if (fpingSchedOperation != nullptr) statusUpdateScheduler->removeOperation(fpingSchedOperation);
    itsStatusPeriod = getFpingInterval();
    fpingSchedOperation = statusUpdateScheduler->addOperation("NodeStatusUpdate", nodeStatusUpdate,
                                                              this, itsStatusPeriod);
}

void ManagedNodeRccp::schedulePowerStatusUpdates() {
    std::lock_guard<std::mutex> hold(itsOpMutex);
    if (powerStatusUpdateScheduler == nullptr) return;
    if (powerStatSchedOperation != nullptr)
        powerStatusUpdateScheduler->removeOperation(powerStatSchedOperation);
    itsPowerPeriod = getPowerStatusInterval() * 60000u;
    powerStatSchedOperation = powerStatusUpdateScheduler->addOperation(
        "NodePowerStatusUpdate", nodePowerStatusUpdate, this, itsPowerPeriod);
}

void ManagedNodeRccp::schedulePowerStatusInit() {
    std::lock_guard<std::mutex> hold(itsOpMutex);
    if (powerStatusUpdateScheduler == nullptr) return;
    powerStatInitOperation = powerStatusUpdateScheduler->addOperation(
        "NodePowerStatusInit", nodePowerStatusInit, this, 20000u);
}

void ManagedNodeRccp::removePowerStatInitOp() {
    std::lock_guard<std::mutex> hold(itsOpMutex);
    if (powerStatInitOperation != nullptr && powerStatusUpdateScheduler != nullptr)
        powerStatusUpdateScheduler->removeOperation(powerStatInitOperation);
    powerStatInitOperation = nullptr;
}

void ManagedNodeRccp::nodeStatusUpdate(void *token) {
    auto *self = static_cast<ManagedNodeRccp *>(token);
    if (self == nullptr) return;
    strent *changed = nullptr;
    try {
        changed = self->fpingInst.updateStatusAndRetChanges();
        if (changed != nullptr) self->sendStatusChanges(changed);
    } catch (...) {
        cu_error_t *error = dmsMapCaught("nodeStatusUpdate");
        dmsTraceError("nodeStatusUpdate", error);
        dmsRelease(error);
    }
    freestrlst(changed);
}

void ManagedNodeRccp::nodePowerStatusUpdate(void *token) {
    auto *self = static_cast<ManagedNodeRccp *>(token);
    if (self == nullptr) return;
    try {
        if (self->runningOnTYK)
            self->ptnStatInst.updateStatus();
        else
            self->pwrStatInst.updateStatus();
    } catch (...) {
        cu_error_t *error = dmsMapCaught("nodePowerStatusUpdate");
        dmsTraceError("nodePowerStatusUpdate", error);
        dmsRelease(error);
    }
}

void ManagedNodeRccp::nodePowerStatusInit(void *token) {
    auto *self = static_cast<ManagedNodeRccp *>(token);
    if (self == nullptr) return;
    try {
        self->pwrStatInst.updateStatus();
    } catch (...) {
        cu_error_t *error = dmsMapCaught("nodePowerStatusInit");
        dmsTraceError("nodePowerStatusInit", error);
        dmsRelease(error);
    }
    self->removePowerStatInitOp();
}

void ManagedNodeRccp::publishChange(const strent *changed, pv_uint32_t id) {
    PollerLock hold(monitorRcpListMutex);
    for (NodeRcpEntry *e = monitoredNodeRcpList; e != nullptr; e = e->next) {
        auto *rcp = static_cast<ManagedNodeRcp *>(findAndReserveRcp(e->nRcp.ptr_rsrc_handle));
        if (rcp == nullptr) continue;
        try {
            char *name = rcp->getHostName();
            if (name != nullptr && checkstrinlist(name, changed)) {
                pv_uint32_t ids[1] = {id};
                rcp->reportDynAttributeValues(ids, 1, nullptr);
            }
            std::free(name);
        } catch (...) {
            cu_error_t *error = dmsMapCaught("publishChange");
            dmsTraceError("publishChange", error);
            dmsRelease(error);
        }
        rcp->unreserve();
    }
}

void ManagedNodeRccp::sendStatusChanges(const strent *changed) {
    publishChange(changed, MN_Status);
}

void ManagedNodeRccp::PowerStatusChangeCB(void *token, strent *changed) {
    auto *self = static_cast<ManagedNodeRccp *>(token);
    if (self != nullptr && changed != nullptr) self->publishChange(changed, MN_PowerStatus);
    freestrlst(changed);
}

void ManagedNodeRccp::PartitionStatusChangeCB(void *token, strent *changed) {
    PowerStatusChangeCB(token, changed);
}

void ManagedNodeRccp::PartitionDeleteCB(void *token, const char *hostName) {
    auto *self = static_cast<ManagedNodeRccp *>(token);
    if (self == nullptr || hostName == nullptr) return;
    pv_resource_handle_t match{};
    bool found = false;
    {
        PollerLock hold(monitorRcpListMutex);
        for (NodeRcpEntry *e = self->monitoredNodeRcpList; e != nullptr && !found; e = e->next) {
            RMRcpV1 *rcp = self->findAndReserveRcp(e->nRcp.ptr_rsrc_handle);
            if (rcp == nullptr) continue;
            char *name = static_cast<ManagedNodeRcp *>(rcp)->getHostName();
            if (name != nullptr && std::strcmp(name, hostName) == 0) {
                match = *e->nRcp.ptr_rsrc_handle;
                found = true;
            }
            std::free(name);
            rcp->unreserve();
        }
    }
    if (found) self->undefineResource(&match);
    sec_delete_host_token(hostName);
}

// ---- class attributes ----

cu_error_t *ManagedNodeRccp::checkClassRules(const std::vector<DMSAcceptedV1> &accepted) {
    pv_uint32_t t = 0, f = 0, p = 0;
    for (const DMSAcceptedV1 &a : accepted) {
        if (a.id == MN_HostResponseTimeout) t = a.value.val_uint32;
        if (a.id == MN_FpingInterval) f = a.value.val_uint32;
        if (a.id == MN_powerStatusInterval) p = a.value.val_uint32;
    }
    pv_uint32_t t2 = t != 0 ? t : getHostResponseInterval();
    pv_uint32_t f2 = f != 0 ? f : getFpingInterval();
    if (t != 0) {
        if (t < 50) return dmsError(1, dmsMsg(17), 50L);
        if (t > f2 / 2) return dmsError(1, dmsMsg(30));
    }
    if (f != 0 && static_cast<pv_uint64_t>(f) < 2ull * t2) return dmsError(1, dmsMsg(18));
    // Minutes past this would wrap the 32-bit period in milliseconds.
    if (p > MaxpowerStatusInterval) return dmsError(1, dmsMsg(39));
    return nullptr;
}

void ManagedNodeRccp::afterClassWrite(const std::vector<DMSAcceptedV1> &accepted) {
    for (const DMSAcceptedV1 &a : accepted) {
        if (a.value.val_uint32 == 0) continue;
        if (a.id == MN_HostResponseTimeout)
            fpingInst.setPingTimeOut(static_cast<int>(a.value.val_uint32));
        else if (a.id == MN_FpingInterval)
            scheduleStatusUpdates();
        else if (a.id == MN_powerStatusInterval)
            schedulePowerStatusUpdates();
    }
}

// ---- definition ----

int ManagedNodeRccp::mNodeExists(cu_error_t **error, const char *selection, ...) {
    va_list args;
    va_start(args, selection);
    int rc = vrowsExist(error, "Hostname", selection, args);
    va_end(args);
    return rc;
}

int ManagedNodeRccp::hostnameExists(const char *hostName, cu_error_t **error) {
    if (hostName == nullptr) return 0;
    if (!dmsValidHostname(hostName)) {
        if (error != nullptr) *error = dmsError(DMS_ERR_INVALID_ATTR, dmsMsg(51));
        return -1;
    }
    // The name travels as a value of the selection, never as its text.
    return mNodeExists(error, "Hostname == $S", hostName);
}

int ManagedNodeRccp::universalIdExists(pv_uint64_t universalId, cu_error_t **error) {
    if (universalId == 0) return 0;
    return mNodeExists(error, "UniversalId == $UL", universalId);
}

bool ManagedNodeRccp::grantAccess(const char *hostName) {
    std::string root = rootIdentity(hostName);
    StanzaEntry entries[2];
    entries[0].init(root.c_str(), BOTH, READ_WRITE, nullptr);
    entries[1].init(hostName, BOTH, READ, nullptr);
    bool ok = true;
    for (const char *stanza : kStanzas) {
        ACLFile acl(kAclFile, editorHooks);
        if (acl.AddOrUpdateEntries(stanza, entries, 2) != 0) ok = false;
    }
    return ok;
}

bool ManagedNodeRccp::revokeAccess(const char *hostName) {
    std::string root = rootIdentity(hostName);
    const char *identities[2] = {root.c_str(), hostName};
    bool ok = true;
    for (const char *stanza : kStanzas) {
        ACLFile acl(kAclFile, editorHooks);
        if (acl.DeleteEntries(stanza, identities, 2) != 0) ok = false;
    }
    return ok;
}

void ManagedNodeRccp::watchNode(const pv_value_t *handle, const char *hostName,
                                const char *partitionKey) {
    addRcpToMonitorList(handle);
    fpingInst.addHost(hostName);
    if (runningOnTYK) {
        if (partitionKey != nullptr) ptnStatInst.addHost(hostName, partitionKey);
    } else {
        pwrStatInst.addHost(hostName, 1);
    }
}

pv_resource_handle_t *ManagedNodeRccp::createResource(pv_structured_data_t *,
                                                      const rm_attribute_value *values,
                                                      pv_uint32_t count, cu_error_t **error) {
    *error = nullptr;
    std::lock_guard<std::recursive_mutex> hold(itsMutex);
    unsigned char given[3] = {};
    const char *host = nullptr, *model = nullptr, *serial = nullptr, *lpar = nullptr;
    for (pv_uint32_t i = 0; i < count; ++i) {
        const rm_attribute_value &v = values[i];
        *error =
            dmsCheckDefineValue(persResAttrs, MN_NumPersResAttrs, ManagedNodeInvAttrList, given, v);
        if (*error != nullptr) return nullptr;
        switch (v.rm_attribute_id) {
            case MN_Hostname: {
                host = v.rm_value.ptr_char;
                // A missing string is no host name either.
                int rc = hostnameExists(host != nullptr ? host : "", error);
                if (rc == 1) *error = dmsError(DMS_ERR_INVALID_ATTR, dmsMsg(19), host);
                if (rc != 0) return nullptr;
                break;
            }
            case MN_UniversalId: {
                int rc = universalIdExists(v.rm_value.val_uint64, error);
                if (rc == 1) *error = dmsError(DMS_ERR_INVALID_ATTR, dmsMsg(20));
                if (rc != 0) return nullptr;
                break;
            }
            case MN_HWModel:
                model = v.rm_value.ptr_char;
                break;
            case MN_HWSerialNum:
                serial = v.rm_value.ptr_char;
                break;
            case MN_LParID:
                lpar = v.rm_value.ptr_char;
                break;
            default:
                break;
        }
    }
    for (pv_uint32_t id = 0; id < MN_NumPersResAttrs; ++id) {
        if (dmsBitIsSet(ManagedNodeReqdAttrList, id) && !dmsBitIsSet(given, id)) {
            *error = dmsError(DMS_ERR_REQUIRED_ATTR, dmsMsg(13), persResAttrs[id].pName);
            return nullptr;
        }
    }

    pv_resource_handle_t handle{};
    ManagedNodeRcp *rcp = nullptr;
    bool rowAdded = false, watched = false;
    pv_value_t handleValue;
    handleValue.ptr_rsrc_handle = &handle;
    try {
        makeResourceHandles(static_cast<unsigned>(getRmcp()->getNodeNumber()), 0, 1, &handle);
        rcp = new ManagedNodeRcp(&handle, this);
        addResourceRow(&handle, host, values, count);
        rowAdded = true;
        std::string key;
        if (model != nullptr && serial != nullptr && lpar != nullptr)
            key = std::string(lpar) + "*" + model + "*" + serial;
        watched = true;
        watchNode(&handleValue, host, key.empty() ? nullptr : key.c_str());
    } catch (...) {
        *error = dmsMapCaught("createResource");
        // Nothing of a failed definition stays behind.
        try {
            if (watched) {
                removeRcpFromMonitorList(&handleValue);
                fpingInst.removeHost(host);
                if (runningOnTYK)
                    ptnStatInst.removeHost(host);
                else
                    pwrStatInst.removeHost(host, 1);
            }
            if (rowAdded) pItsTable->deleteRows("ResourceHandle == $RH", &handle);
        } catch (...) {
        }
        if (rcp != nullptr) rcp->deleteRcp();
        return nullptr;
    }

    bool aclOk = grantAccess(host);
    CFD_ConfFile cfd(kCfdFile, editorHooks);
    bool cfmOk = cfd.AddEntry(host) == 0;
    if (!aclOk) traceFile("createResource", dmsMsg(40), nullptr);
    if (!cfmOk) traceFile("createResource", dmsMsg(41), nullptr);
    if (!aclOk || !cfmOk) *error = dmsError(10, dmsMsg(42), host);

    auto *copy = static_cast<pv_resource_handle_t *>(std::malloc(sizeof handle));
    if (copy == nullptr) {
        dmsRelease(*error);
        *error = dmsError(RM_ERROR_OPERATION, dmsMsg(37), "createResource");
        return nullptr;
    }
    *copy = handle;
    return copy;
}

void ManagedNodeRccp::defineResource(RMDefineResourceResponseV1 *response,
                                     pv_structured_data_t *options, rm_attribute_value *values,
                                     pv_uint32_t count) {
    cu_error_t *error = nullptr;
    pv_resource_handle_t *handle = nullptr;
    try {
        handle = createResource(options, values, count, &error);
    } catch (...) {
        dmsRelease(error);
        error = dmsMapCaught("defineResource");
    }
    response->defineResourceResponse(handle, error);
    dmsRelease(error);
    if (handle != nullptr) {
        std::free(handle);
        publishClassEvent(MN_ResourceDefined);
    }
}

ManagedNodeRcp *ManagedNodeRccp::hostExists(const char *hostName, pv_uint64_t universalId,
                                            cu_error_t **error) {
    ManagedNodeRcp *byUid = getRcpByUid(universalId);
    ManagedNodeRcp *byName = getRcpByName(hostName);
    ManagedNodeRcp *match = nullptr;
    if (byUid != nullptr) {
        char *name = byUid->getHostName();
        bool same = name != nullptr && hostName != nullptr && std::strcmp(name, hostName) == 0;
        std::free(name);
        if (same || byName == nullptr)
            match = byUid;
        else
            *error = dmsError(11, dmsMsg(54));
    } else if (byName != nullptr) {
        if (byName->getHostUId() == 0)
            match = byName;
        else
            *error = dmsError(11, dmsMsg(55));
    }
    if (byUid != nullptr) byUid->unreserve();
    if (byName != nullptr) byName->unreserve();
    return match;
}

pv_resource_handle_t *ManagedNodeRccp::createOrUpdateResource(const char *hostName,
                                                              pv_uint64_t universalId,
                                                              const rm_attribute_value *values,
                                                              pv_uint32_t count,
                                                              cu_error_t **error) {
    *error = nullptr;
    std::lock_guard<std::recursive_mutex> hold(itsMutex);
    ManagedNodeRcp *match = hostExists(hostName, universalId, error);
    if (*error != nullptr) return nullptr;
    if (match == nullptr) return createResource(nullptr, values, count, error);
    auto *copy = static_cast<pv_resource_handle_t *>(std::malloc(sizeof(pv_resource_handle_t)));
    if (copy == nullptr)
        throw RMOperErrorV1("createOrUpdateResource", __LINE__, __FILE__, "malloc", 0);
    *copy = *match->getResourceHandle();
    match->reInitResAttributeValues(values, count, error);
    return copy;
}

// ---- removal ----

int ManagedNodeRccp::removeMgmtSvrInfo(const char *hostName) {
    char self[256];
    if (gethostname(self, sizeof self) != 0) return -1;
    self[sizeof self - 1] = '\0';
    pv_contact_t contact{};
    contact.type = PV_CONTACT_IP;
    contact.point.IP_point.port = 0;
    contact.point.IP_point.name = const_cast<pv_char_t *>(hostName);
    mc_sess_hndl_t session{};
    if (mc_start_session_1(&contact, 1, MC_SESSION_OPTS_LOCAL_SCOPE, &session) != 0) return -2;
    // This host's own name is a checked host name; the selection holds it
    // in quotes.
    std::string selection = std::string("Hostname==\"") + self + "\"";
    mc_enumerate_rsp_t *found = nullptr;
    pv_uint32_t n = 0;
    int rc =
        mc_enumerate_resources_bp_1(session, &found, &n, "ZEL.ManagementServer",
                                    dmsValidHostname(self) ? selection.c_str() : "Hostname==\"\"");
    if (rc != 0 || found == nullptr || n == 0 || found[0].mc_error.mc_errnum != 0 ||
        found[0].mc_rsrc_handle_count == 0) {
        if (found != nullptr) mc_free_response_1(found);
        mc_end_session_1(session);
        return -4;
    }
    pv_resource_handle_t target = found[0].mc_rsrc_handles[0];
    mc_free_response_1(found);
    pv_structured_data_t option{};
    option.element_count = 1;
    option.elements[0].data_type = PV_UINT32;
    option.elements[0].value.val_uint32 = 1;
    mc_undefine_rsrc_rsp_t *undefined = nullptr;
    rc = mc_undefine_resource_bp_1(session, &undefined, target, &option);
    bool ok = rc == 0 && undefined != nullptr && undefined->mc_error.mc_errnum == 0;
    if (undefined != nullptr) mc_free_response_1(undefined);
    mc_end_session_1(session);
    return ok ? 0 : -3;
}

bool ManagedNodeRccp::removeNode(ManagedNodeRcp *rcp, std::string *removedHost) {
    pv_resource_handle_t handle = *rcp->getResourceHandle();
    char *host = rcp->getHostName();
    try {
        pItsTable->deleteRows("ResourceHandle == $RH", &handle);
        pv_value_t hv;
        hv.ptr_rsrc_handle = &handle;
        removeRcpFromMonitorList(&hv);
    } catch (...) {
        std::free(host);
        throw;
    }
    bool failed = false;
    if (host != nullptr) {
        fpingInst.removeHost(host);
        if (runningOnTYK)
            ptnStatInst.removeHost(host);
        else
            pwrStatInst.removeHost(host, 1);
        notifyNodeGroups(host, nullptr);
        if (!revokeAccess(host)) {
            traceFile("undefineResource", dmsMsg(43), host);
            failed = true;
        }
        refreshhub();
        CFD_ConfFile cfd(kCfdFile, editorHooks);
        if (cfd.RemoveEntry(host) != 0) {
            traceFile("undefineResource", dmsMsg(44), host);
            failed = true;
        }
        *removedHost = host;
    }
    std::free(host);
    rcp->deleteRcp();
    return !failed;
}

int ManagedNodeRccp::removeReserved(const pv_resource_handle_t *handle, std::string *removedHost) {
    auto *rcp = static_cast<ManagedNodeRcp *>(findAndReserveRcp(handle));
    if (rcp == nullptr) return -1;
    bool ok;
    try {
        ok = removeNode(rcp, removedHost);
    } catch (...) {
        rcp->unreserve();
        throw;
    }
    rcp->unreserve();
    return ok ? 1 : 0;
}

void ManagedNodeRccp::undefineResources(RMUndefineResourcesResponseV1 *response,
                                        pv_structured_data_t *options,
                                        pv_resource_handle_t *handles, pv_uint32_t count) {
    std::vector<pv_resource_handle_t> removed;
    for (pv_uint32_t i = 0; i < count; ++i) {
        cu_error_t *error = nullptr;
        std::string host;
        bool ok = true, done = false;
        try {
            std::lock_guard<std::recursive_mutex> hold(itsMutex);
            int rc = removeReserved(&handles[i], &host);
            if (rc < 0) {
                error = dmsError(RM_COMMON_ERROR(8), dmsMsg(3));
            } else {
                ok = rc == 1;
                removed.push_back(handles[i]);
                done = true;
            }
        } catch (...) {
            dmsRelease(error);
            error = dmsMapCaught("undefineResources");
        }
        // The session to the node may wait long on a node that does not
        // answer: the class's other requests do not wait with it.
        if (done && !host.empty() && !hasOptions(options) && removeMgmtSvrInfo(host.c_str()) != 0) {
            traceFile("undefineResource", dmsMsg(46), host.c_str());
            ok = false;
        }
        if (done && !ok && !host.empty()) error = dmsError(10, dmsMsg(45), host.c_str());
        response->undefineResourcesResponse(&handles[i], error);
        dmsRelease(error);
    }
    completeUndefine(response, removed);
}

void ManagedNodeRccp::undefineResource(const pv_resource_handle_t *handle) {
    bool done = false;
    try {
        std::lock_guard<std::recursive_mutex> hold(itsMutex);
        std::string host;
        int rc = removeReserved(handle, &host);
        if (rc < 0) {
            cu_error_t *error = dmsError(RM_COMMON_ERROR(8), dmsMsg(3));
            dmsTraceError("undefineResource", error);
            dmsRelease(error);
            return;
        }
        if (rc == 0) traceFile("undefineResource", dmsMsg(45), host.c_str());
        done = true;
    } catch (...) {
        cu_error_t *error = dmsMapCaught("undefineResource");
        dmsTraceError("undefineResource", error);
        dmsRelease(error);
    }
    if (!done) return;
    publishClassEvent(MN_ResourceUndefined);
    pv_resource_handle_t copy = *handle;
    pv_resource_handle_t *list[1] = {&copy};
    notifyResourcesUndefined(list, 1);
}

bool ManagedNodeRccp::moveHost(const char *oldName, const char *newName, bool *cfmFailed) {
    fpingInst.removeHost(oldName);
    fpingInst.addHost(newName);
    if (runningOnTYK) {
        ptnStatInst.changeHostname(oldName, newName);
    } else {
        pwrStatInst.removeHost(oldName, 1);
        pwrStatInst.addHost(newName, 1);
    }
    bool ok = revokeAccess(oldName);
    ok = grantAccess(newName) && ok;
    refreshhub();
    {
        CFD_ConfFile cfd(kCfdFile, editorHooks);
        int removedRc = cfd.RemoveEntry(oldName);
        int addedRc = cfd.AddEntry(newName);
        *cfmFailed = removedRc != 0 || addedRc != 0;
    }
    notifyNodeGroups(oldName, newName);
    return ok;
}

void ManagedNodeRccp::notifyNodeGroups(const char *oldName, const char *newName) {
    auto *groups = dynamic_cast<NodeGroupRccp *>(getRmcp()->findRccpByName("ZEL.NodeGroup"));
    if (groups != nullptr) groups->nodeDelOrChangeCB(oldName, newName);
}

// ---- resource control point ----

ManagedNodeRcp::ManagedNodeRcp(const pv_resource_handle_t *handle, ManagedNodeRccp *rccp)
    : DMSClassRcpV1(handle, rccp, 1) {}

char *ManagedNodeRcp::getHostName() {
    pv_value_t v = readField("Hostname");
    if (v.ptr_char != nullptr && v.ptr_char[0] == '\0') {
        std::free(v.ptr_char);
        return nullptr;
    }
    return v.ptr_char;
}

pv_uint64_t ManagedNodeRcp::getHostUId() {
    try {
        return readField("UniversalId").val_uint64;
    } catch (...) {
        return 0;
    }
}

pv_uint32_t ManagedNodeRcp::getStatus() {
    char *name = getHostName();
    pv_uint32_t s = name != nullptr ? getRccp()->getNodeStatus(name) : 127;
    std::free(name);
    return s;
}

pv_uint32_t ManagedNodeRcp::getPowerStatus() {
    char *name = getHostName();
    pv_uint32_t s = name != nullptr ? getRccp()->getNodePowerStatus(name) : 127;
    std::free(name);
    return s;
}

void ManagedNodeRcp::beginMonitoringNode() {
    pv_value_t v;
    v.ptr_rsrc_handle = getResourceHandle();
    getRccp()->addRcpToMonitorList(&v);
}

void ManagedNodeRcp::endMonitoringNode() {
    pv_value_t v;
    v.ptr_rsrc_handle = getResourceHandle();
    getRccp()->removeRcpFromMonitorList(&v);
}

void ManagedNodeRcp::dynResValue(pv_uint32_t id, rm_attribute_value *value) {
    value->rm_value.val_uint64 = 0;
    switch (id) {
        case MN_ConfigChanged:
            value->rm_value.val_uint32 = configChangedValue();
            break;
        case MN_Status:
            value->rm_value.val_uint32 = getStatus();
            break;
        default:
            value->rm_value.val_uint32 = getPowerStatus();
            break;
    }
}

void ManagedNodeRcp::applyChanges(std::vector<DMSAcceptedV1> &accepted, const char *oldName,
                                  const char *newName, bool combined, cu_error_t **fileError) {
    writeFields(accepted);
    if (oldName == nullptr || newName == nullptr) return;
    bool cfmFailed = false;
    bool ok = getRccp()->moveHost(oldName, newName, &cfmFailed);
    if (!ok) traceFile("setAttributeValues", dmsMsg(47), nullptr);
    if (cfmFailed) traceFile("setAttributeValues", dmsMsg(48), nullptr);
    if ((!ok || cfmFailed) && combined) *fileError = dmsError(10, dmsMsg(49));
}

void ManagedNodeRcp::setAttributeValues(RMAttributeIdResponseV1 *response,
                                        rm_attribute_value *values, pv_uint32_t count) {
    ManagedNodeRccp *rccp = getRccp();
    std::vector<DMSAcceptedV1> accepted;
    char *oldName = nullptr;
    const char *newName = nullptr;
    cu_error_t *fileError = nullptr;
    bool changedName = false;
    try {
        std::lock_guard<std::recursive_mutex> hold(rccp->itsMutex);
        accepted = dmsCheckSetEntries(persResAttrs, MN_NumPersResAttrs, response, values, count);
        std::vector<DMSAcceptedV1> keep;
        for (DMSAcceptedV1 &a : accepted) {
            cu_error_t *error = nullptr;
            if (a.id == MN_Hostname) {
                const char *wanted = a.value.ptr_char != nullptr ? a.value.ptr_char : "";
                std::free(oldName);
                oldName = getHostName();
                bool same =
                    wanted[0] != '\0' && oldName != nullptr && std::strcmp(wanted, oldName) == 0;
                if (!same) {
                    int rc = rccp->hostnameExists(wanted, &error);
                    if (rc == 1) error = dmsError(DMS_ERR_INVALID_ATTR, dmsMsg(19), wanted);
                    if (rc == 0) {
                        changedName = true;
                        newName = wanted;
                    }
                }
            } else if (a.id == MN_UniversalId) {
                if (a.value.val_uint64 != getHostUId()) {
                    int rc = rccp->universalIdExists(a.value.val_uint64, &error);
                    if (rc == 1) error = dmsError(3, dmsMsg(20));
                }
            }
            if (error != nullptr) {
                response->attributeIdResponse(static_cast<int>(a.id), error);
                cu_rel_error_1(error);
                continue;
            }
            keep.push_back(a);
            if (a.id == MN_Hostname) keep.push_back({MN_Name, PV_CHAR_PTR, a.value});
        }
        accepted.swap(keep);
        applyChanges(accepted, changedName ? oldName : nullptr, newName, true, &fileError);
    } catch (...) {
        cu_error_t *error = dmsMapCaught("setAttributeValues");
        for (const DMSAcceptedV1 &a : accepted)
            if (a.id != MN_Name) response->attributeIdResponse(static_cast<int>(a.id), error);
        dmsRelease(error);
        dmsRelease(fileError);
        std::free(oldName);
        response->responseComplete();
        return;
    }
    std::free(oldName);
    if (fileError != nullptr) {
        response->attributeIdResponse(static_cast<int>(MN_Hostname), fileError);
        cu_rel_error_1(fileError);
    }
    response->responseComplete();
    publishPersistent(accepted);
    if (!accepted.empty()) reportConfigChange();
}

void ManagedNodeRcp::reInitResAttributeValues(const rm_attribute_value *values, pv_uint32_t count,
                                              cu_error_t **error) {
    ManagedNodeRccp *rccp = getRccp();
    std::vector<DMSAcceptedV1> accepted;
    char *oldName = nullptr;
    const char *newName = nullptr;
    try {
        std::lock_guard<std::recursive_mutex> hold(rccp->itsMutex);
        for (pv_uint32_t i = 0; i < count; ++i) {
            const rm_attribute_value &v = values[i];
            if (v.rm_attribute_id >= MN_NumPersResAttrs) continue;
            accepted.push_back({v.rm_attribute_id, v.rm_data_type, v.rm_value});
            if (v.rm_attribute_id != MN_Hostname) continue;
            const char *wanted = v.rm_value.ptr_char;
            // A conversion's name still has to be one that may reach a file.
            if (!dmsValidHostname(wanted)) {
                *error = dmsError(DMS_ERR_INVALID_ATTR, dmsMsg(51));
                return;
            }
            std::free(oldName);
            oldName = getHostName();
            if (oldName == nullptr || std::strcmp(oldName, wanted) != 0) newName = wanted;
            accepted.push_back({MN_Name, PV_CHAR_PTR, v.rm_value});
        }
        cu_error_t *unused = nullptr;
        applyChanges(accepted, newName != nullptr ? oldName : nullptr, newName, false, &unused);
    } catch (...) {
        *error = dmsMapCaught("reInitResAttributeValues");
        std::free(oldName);
        return;
    }
    std::free(oldName);
    publishPersistent(accepted);
    if (!accepted.empty()) reportConfigChange();
}

void ManagedNodeRcp::invokeAction(RMActionResponseV1 *response, pv_uint32_t actionId,
                                  pv_structured_data_t *data) {
    if (actionId == 0) {
        if (data == nullptr || data->element_count != 1 ||
            data->elements[0].data_type != PV_UINT32) {
            cu_error_t *error = dmsError(DMS_ERR_INVALID_ATTR, dmsMsg(39));
            response->actionErrorResponse(0, error);
            cu_rel_error_1(error);
        } else if (isMonitored(MN_PowerStatus)) {
            rm_attribute_value v{MN_PowerStatus, PV_UINT32, {}};
            v.rm_value.val_uint32 = data->elements[0].value.val_uint32;
            notifyDynamicResourceAttrsModified(&v, 1);
        }
    } else {
        cu_error_t *error = dmsError(RM_COMMON_ERROR(0xe), dmsMsg(16), static_cast<int>(actionId),
                                     "ZEL.ManagedNode");
        response->actionErrorResponse(static_cast<int>(actionId), error);
        cu_rel_error_1(error);
    }
    response->responseComplete();
}
