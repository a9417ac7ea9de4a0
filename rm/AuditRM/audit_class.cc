// The audit log class and its subsystems: definition and undefinition over
// the registry tables, the attribute services, pruning by time and size.
#include "audit_class.h"

#include "audit_template.h"
#include "audit_template_class.h"

#include "audit_common.h"

#include <pv/ZEL_AuditRM_msgtbl.h>
#include <pv/rmf_exception.h>

#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <string>
#include <vector>

namespace {

pv_uint32_t kDefVariety = 1;
pv_uint32_t kNoHours = 0;
pv_uint32_t kOneMegabyte = 1;

const RMPersAttrDef kPersClass[] = {
    {"Variety", PV_UINT32, nullptr, &kDefVariety, 1, RMF_PAP_READ_ONLY},
};

const RMDynAttrDef kDynClass[] = {
    {"ResourceDefined", PV_NONE, nullptr, HUB_QUANTUM, 0},
    {"ResourceUndefined", PV_NONE, nullptr, HUB_QUANTUM, 0},
    {"ConfigChanged", PV_NONE, nullptr, HUB_QUANTUM, 0},
    {"RecordsAdded", PV_UINT32, nullptr, HUB_STATE, 0},
    {"RecordsRemoved", PV_SD_PTR, nullptr, HUB_STATE, 0},
    {"AuditLogSize", PV_INT64, nullptr, HUB_QUANTITY, 0},
};

constexpr pv_uint32_t kReqd = 0x27;    // public, selectable, required, read-only
constexpr pv_uint32_t kInv = 0x32;     // selectable, invalid at define, read-only
constexpr pv_uint32_t kInvPub = 0x33;  // the same, public
constexpr pv_uint32_t kOpt = 0x0b;     // public, selectable, optional at define

const RMPersAttrDefs kPersRes[] = {
    {"Name", PV_CHAR_PTR, nullptr, nullptr, 0, kReqd, {2}},
    {"ResourceHandle", PV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, kInv, {2}},
    {"Variety", PV_UINT32, nullptr, nullptr, 0, kInv, {2}},
    {"MessageCatalog", PV_CHAR_PTR, nullptr, nullptr, 0, kReqd, {2}},
    {"MessageSet", PV_UINT32, nullptr, nullptr, 0, kReqd, {2}},
    {"DescriptionId", PV_UINT32, nullptr, nullptr, 0, kReqd, {2}},
    {"DescriptionText", PV_CHAR_PTR, nullptr, nullptr, 0, kInvPub, {2}},
    {"RetentionPeriod", PV_UINT32, nullptr, &kNoHours, 1, kOpt, {2}},
    {"MaxSize", PV_UINT32, nullptr, &kOneMegabyte, 1, kOpt, {2}},
    {"SubsystemId", PV_UINT32, nullptr, nullptr, 0, kInvPub, {2}},
};

const RMDynAttrDefs kDynRes[] = {
    {"ConfigChanged", PV_UINT32, nullptr, HUB_STATE, 0, {2}},
    {"RecordsAdded", PV_UINT32, nullptr, HUB_STATE, 0, {2}},
    {"RecordsRemoved", PV_SD_PTR, nullptr, HUB_STATE, 0, {2}},
};

const RMAttrMessagesV1 kMessages = {kAuditCatalog,         kAuditMsgSet, 1, 4, 5, 6, 7,
                                    cu_mesgtbl_AuditRM_set};

const RMAttrClassV1 kAttrs = {
    kPersClass,
    1,
    kDynClass,
    6,
    kPersRes,
    kSsAttrs,
    kDynRes,
    3,
    "/ZEL/AuditLog/Class",
    "Variety",
    "/ZEL/AuditLog/Resources",
    "ResourceHandle",
    false,
    &kMessages,
    -1,
    0,
};

// Attributes that a definition must give, and those it must not.
constexpr pv_uint32_t kReqdAttrs = 0x0039;
constexpr pv_uint32_t kInvAttrs = 0x0246;

// Holds the log lock exclusive for a scope.
class LogWriteLock {
  public:
    explicit LogWriteLock(AuditLogRccp *c) : pItsClass(c) { pItsClass->wrlock_log(); }
    ~LogWriteLock() { pItsClass->unlock_log(); }
    LogWriteLock(const LogWriteLock &) = delete;
    LogWriteLock &operator=(const LogWriteLock &) = delete;

  private:
    AuditLogRccp *pItsClass;
};

char *copyString(const char *s, const char *routine) {
    char *out = strdup(s != nullptr ? s : "");
    if (out == nullptr) throw RMOperErrorV1(routine, __LINE__, __FILE__, "new", 0);
    return out;
}

}  // namespace

// ---- the manager control point ------------------------------------------

namespace {

const RMDClassEntryV1 kClasses[] = {
    {"ZEL.AuditLog", initAuditLog},
    {"ZEL.AuditLogTemplate", initAuditLogTemplate},
};
const RMDCatalogV1 kCatalog = {kAuditCatalog, kAuditMsgSet, 8, 9, cu_mesgtbl_AuditRM_set};

}  // namespace

AuditRMRmcp::AuditRMRmcp(const char *name, int version)
    : RMRmcpV1(name, version), pItsTree(nullptr) {
    pItsTree = new RMTreeV1(RMD_LOCAL_TREE);
}

AuditRMRmcp::~AuditRMRmcp() {
    cleanup();
    delete pItsTree;
    pItsTree = nullptr;
}

RMRccpV1 *AuditRMRmcp::createRCCP(const char *className, cu_error_t **error) {
    return RMDCreateRccpV1(kClasses, static_cast<int>(sizeof kClasses / sizeof kClasses[0]),
                           kCatalog, className, this, error);
}

void AuditRMRmcp::asyncError(rm_async_error_level level, int code, cu_error_t *error) {
    RMDAsyncErrorV1(level, code, error);
}

int AuditRMRmcp::validateName(const char *name) { return auditNameOk(name) ? 1 : 0; }

RMRccpV1 *initAuditLog(const char *className, rm_object_type type, RMRmcpV1 *rmcp) {
    return new AuditLogRccp(className, type, rmcp);
}

// ---- the class control point ----------------------------------------------

AuditLogRccp::AuditLogRccp(const char *className, rm_object_type type, RMRmcpV1 *rmcp,
                           std::function<int64_t()> clock)
    : RMAttrRccpV1(className, type, rmcp, kAttrs), itsLog(*this), itsClock(std::move(clock)) {
    auto *manager = dynamic_cast<AuditRMRmcp *>(rmcp);
    if (manager == nullptr)
        throw RMOperErrorV1("AuditLogRccp::AuditLogRccp", __LINE__, __FILE__, "getTree", 0);
    openTables(manager->getTree());
    RMTableMetadata *m = getTable()->getMetadata(0);
    pv_int32_t rows = m->number_of_rows;
    getTable()->freeMetadata(m);
    for (pv_int32_t row = 0; row < rows; ++row) {
        pv_value_t handle{}, name{}, catalog{}, set{}, desc{}, id{}, hours{}, megabytes{};
        auditFixStoredVariety(getTable(), row);
        getTable()->getFieldsByIndexV(row, 8, "ResourceHandle", &handle, "Name", &name,
                                      "MessageCatalog", &catalog, "MessageSet", &set,
                                      "DescriptionId", &desc, "SubsystemId", &id, "RetentionPeriod",
                                      &hours, "MaxSize", &megabytes);
        try {
            auto *ss = new AuditLogRcp(handle.ptr_rsrc_handle, this, name.ptr_char, id.val_uint32,
                                       catalog.ptr_char, set.val_uint32, desc.val_uint32,
                                       auditRetention(hours.val_uint32),
                                       auditMaxSize(megabytes.val_uint32));
            itsIndex.setSSIndexEntry(id.val_uint32, ss);
        } catch (...) {
            free(handle.ptr_rsrc_handle);
            free(name.ptr_char);
            free(catalog.ptr_char);
            throw;
        }
        free(handle.ptr_rsrc_handle);
        free(name.ptr_char);
        free(catalog.ptr_char);
    }
}

AuditLogRccp::~AuditLogRccp() {
    deleteMonitor();
    // The subsystems still here (the manager's clean-up deletes them
    // first) go while this class is whole: they leave the monitor through
    // it.
    auditDeleteResources(this);
}

int64_t AuditLogRccp::now() const {
    if (itsClock) return itsClock();
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

AuditLogRcp *AuditLogRccp::findSubsystem(const char *name) {
    AuditScopeLock<RMRccpV1> l(this);
    for (uint32_t i = 0; i < itsIndex.size(); ++i) {
        AuditLogRcp *ss = itsIndex.getSSIndexEntry(i);
        if (ss != nullptr && strcmp(ss->getName(), name) == 0) return ss;
    }
    return nullptr;
}

AuditLogRcp *AuditLogRccp::getSSIndexEntry(uint32_t id) {
    AuditScopeLock<RMRccpV1> l(this);
    return itsIndex.getSSIndexEntry(id);
}

const char *AuditLogRccp::getLang(uint32_t index) {
    AuditScopeLock<RMRccpV1> l(this);
    return itsLangs.getLang(index);
}

uint32_t AuditLogRccp::getLangIndex(const char *name) {
    AuditScopeLock<RMRccpV1> l(this);
    return itsLangs.getLangIndex(name);
}

void AuditLogRccp::reportQuantum(pv_uint32_t id) { reportDynAttributeValues(&id, 1, nullptr); }

bool AuditLogRccp::classDynValue(pv_uint32_t id, rm_attribute_value *value) {
    *value = rm_attribute_value{};
    value->rm_attribute_id = id;
    value->rm_data_type = kDynClass[id].dataType;
    switch (id) {
        case kClsRecordsAdded:
            value->rm_value.val_uint32 = itsLog.getNumRecords();
            return true;
        case kClsAuditLogSize: {
            CMemMapV1 *m = itsLog.getMemMap();
            value->rm_value.val_int64 = m != nullptr ? m->itsTotalSize : 0;
            return true;
        }
        case kClsRecordsRemoved:
            // The first value; the ranges come with the deletions.
            value->rm_value.ptr_sd = auditRemovedValue(itsLog.getNumRecords(), {});
            return value->rm_value.ptr_sd != nullptr;
        default:
            return RMAttrRccpV1::classDynValue(id, value);
    }
}

void AuditLogRccp::defineResource(RMDefineResourceResponseV1 *response, pv_structured_data_t *,
                                  rm_attribute_value *values, pv_uint32_t count) {
    AuditScopeLock<RMRccpV1> l(this);
    const rm_attribute_value *given[kSsAttrs] = {};
    cu_error_t *error = nullptr;
    for (pv_uint32_t i = 0; i < count && error == nullptr; ++i) {
        const rm_attribute_value &v = values[i];
        if (v.rm_attribute_id >= kSsAttrs) {
            error = auditError(0x18000, 1);
            break;
        }
        const RMPersAttrDefs &def = kPersRes[v.rm_attribute_id];
        if (given[v.rm_attribute_id] != nullptr)
            error = auditError(0x18000, 6, def.pName);
        else if (v.rm_data_type != def.dataType)
            error = auditError(0x18005, 7, def.pName);
        else if ((kInvAttrs >> v.rm_attribute_id) & 1)
            error = auditError(0x18000, 3, def.pName);
        else if (v.rm_attribute_id == kSsName && !AuditRMRmcp::validateName(v.rm_value.ptr_char))
            // The name becomes part of records and selections.
            error = auditError(9, 20);
        else if (v.rm_attribute_id == kSsName && findSubsystem(v.rm_value.ptr_char) != nullptr)
            error = auditError(12, 25, v.rm_value.ptr_char);
        else if (v.rm_attribute_id == kSsCatalog && !auditCatalogNameOk(v.rm_value.ptr_char))
            // The catalog name becomes part of a path.
            error = auditError(9, 21);
        given[v.rm_attribute_id] = &v;
    }
    for (pv_uint32_t id = 0; id < kSsAttrs && error == nullptr; ++id)
        if (((kReqdAttrs >> id) & 1) && given[id] == nullptr)
            error = auditError(0x18006, 11, kPersRes[id].pName);
    if (error != nullptr) {
        response->defineResourceResponse(nullptr, error);
        cu_rel_error_1(error);
        return;
    }

    pv_resource_handle_t handle;
    uint32_t id = 0;
    bool reserved = false;
    AuditLogRcp *ss = nullptr;
    try {
        makeResourceHandles(static_cast<unsigned>(getRmcp()->getNodeNumber()), 1, 1, &handle);
        id = itsIndex.allocSSIndexEntry();
        reserved = true;
        auto u32 = [&](pv_uint32_t a, pv_uint32_t deflt) {
            return given[a] != nullptr ? given[a]->rm_value.val_uint32 : deflt;
        };
        pv_uint32_t hours = u32(kSsRetention, 0), megabytes = u32(kSsMaxSize, 1);
        ss = new AuditLogRcp(&handle, this, given[kSsName]->rm_value.ptr_char, id,
                             given[kSsCatalog]->rm_value.ptr_char, u32(kSsSet, 0),
                             u32(kSsDescId, 0), auditRetention(hours), auditMaxSize(megabytes));
        itsIndex.setSSIndexEntry(id, ss);

        AuditRow row;
        for (pv_uint32_t a = 0; a < kSsAttrs; ++a)
            if (given[a] != nullptr)
                row.add(kPersRes[a].pName, given[a]->rm_value, kPersRes[a].dataType);
        pv_value_t h{}, sid{}, variety{};
        h.ptr_rsrc_handle = &handle;
        sid.val_uint32 = id;
        variety.val_uint32 = kAuditResourceVariety;
        row.add("ResourceHandle", h, PV_RSRC_HANDLE_PTR);
        row.add("Variety", variety, PV_UINT32);
        row.add("SubsystemId", sid, PV_UINT32);
        row.addTo(getTable());
    } catch (const std::exception &e) {
        if (ss != nullptr) {
            itsIndex.freeSSIndexEntry(id);
            ss->deleteRcp();
        } else if (reserved) {
            itsIndex.freeSSIndexEntry(id);
        }
        cu_error_t *mapped = RMMapExceptionToErrorV1(e);
        response->defineResourceResponse(nullptr, mapped);
        cu_rel_error_1(mapped);
        return;
    }
    response->defineResourceResponse(&handle, nullptr);
    reportQuantum(kClsResourceDefined);
}

void AuditLogRccp::undefineResources(RMUndefineResourcesResponseV1 *response,
                                     pv_structured_data_t *, pv_resource_handle_t *handles,
                                     pv_uint32_t count) {
    AuditScopeLock<RMRccpV1> l(this);
    std::vector<pv_resource_handle_t> gone;
    for (pv_uint32_t i = 0; i < count; ++i) {
        auto *ss = dynamic_cast<AuditLogRcp *>(findRcpByHandle(&handles[i]));
        cu_error_t *error = nullptr;
        if (ss == nullptr) {
            error = auditError(0x10008, 4);
        } else if (ss->getNumTemplates() != 0) {
            error = auditError(10, 22, ss->getName());
        } else {
            try {
                getTable()->deleteRows("ResourceHandle == $RH", &handles[i]);
            } catch (const std::exception &e) {
                error = RMMapExceptionToErrorV1(e);
            }
        }
        response->undefineResourcesResponse(&handles[i], error);
        if (error != nullptr) {
            cu_rel_error_1(error);
            continue;
        }
        itsIndex.freeSSIndexEntry(ss->getId());
        ss->deleteRcp();
        gone.push_back(handles[i]);
    }
    response->responseComplete();
    if (gone.empty()) return;
    reportQuantum(kClsResourceUndefined);
    std::vector<pv_resource_handle_t *> list;
    for (auto &h : gone) list.push_back(&h);
    notifyResourcesUndefined(list.data(), static_cast<pv_uint32_t>(list.size()));
}

void AuditLogRccp::refreshConfig(RMSimpleResponseV1 *response) {
    // Not under the class mutex: pruning waits for the log lock first.
    try {
        pruneByTime(kAllSubsystems);
    } catch (const std::exception &e) {
        cu_error_t *mapped = RMMapExceptionToErrorV1(e);
        response->simpleResponse(mapped);
        cu_rel_error_1(mapped);
        return;
    }
    response->simpleResponse(nullptr);
}

void AuditLogRccp::enumerateResources(RMEnumResourcesResponseV1 *response) {
    AuditScopeLock<RMRccpV1> l(this);
    RMAttrRccpV1::enumerateResources(response);
}

void AuditLogRccp::enumerateSelectResources(RMEnumResourcesResponseV1 *response,
                                            const char *select) {
    AuditScopeLock<RMRccpV1> l(this);
    RMAttrRccpV1::enumerateSelectResources(response, select);
}

void AuditLogRccp::pruneByTime(uint32_t id) {
    LogWriteLock log(this);
    uint32_t first = id, last = id;
    if (id == kAllSubsystems) {
        AuditScopeLock<RMRccpV1> l(this);
        first = 0;
        last = itsIndex.size() == 0 ? 0 : itsIndex.size() - 1;
    }
    for (uint32_t i = first; i <= last && i != kAllSubsystems; ++i) {
        int64_t threshold = 0, oldest = 0;
        {
            AuditScopeLock<RMRccpV1> l(this);
            const AuditSSIndexEntry *e = itsIndex.entry(i);
            if (e == nullptr || !e->inUse || e->subsystem == nullptr) continue;
            threshold = e->subsystem->getThresholdTime();
            oldest = e->oldest;
        }
        if (threshold != 0 && oldest <= threshold) deleteSSRecordsByTime(i, threshold);
    }
}

void AuditLogRccp::adjustTimes(uint32_t id, const AuditLog::Pruned &pruned) {
    AuditScopeLock<RMRccpV1> l(this);
    if (itsIndex.entry(id) == nullptr) return;
    if (pruned.stopped) {
        // The walk stopped at the subsystem's oldest record that stays.
        AuditSSIndexEntry e = *itsIndex.entry(id);
        itsIndex.resetSSTimes(id);
        itsIndex.updateSSTimes(id, pruned.stopTime);
        if (e.newest > pruned.stopTime) itsIndex.updateSSTimes(id, e.newest);
    } else {
        itsIndex.resetSSTimes(id);
    }
}

uint32_t AuditLogRccp::deleteSSRecordsByTime(uint32_t id, int64_t threshold) {
    AuditLogRcp *ss = getSSIndexEntry(id);
    if (ss == nullptr) return 0;
    DeleteRecordsCBToken_t token;
    token.owner = this;
    AuditLog::Pruned p = itsLog.deleteSSRecordsByTime(id, threshold, removing(ss, token));
    adjustTimes(id, p);
    flushDeletes(&token);
    return p.removed;
}

uint32_t AuditLogRccp::deleteSSRecordsBySize(uint32_t id, int64_t bytes) {
    AuditLogRcp *ss = getSSIndexEntry(id);
    if (ss == nullptr) return 0;
    DeleteRecordsCBToken_t token;
    token.owner = this;
    AuditLog::Pruned p = itsLog.deleteSSRecordsBySize(id, bytes, removing(ss, token));
    adjustTimes(id, p);
    flushDeletes(&token);
    return p.removed;
}

AuditLog::RemovingFn AuditLogRccp::removing(AuditLogRcp *ss, DeleteRecordsCBToken_t &token) {
    if (!removalsWatched(ss)) return {};
    return [this, ss, &token](uint32_t rec) {
        if (token.full()) flushDeletes(&token);
        token.addRange(load64(itsLog.record(rec) + sizeof(RecHdr) + kAuditSeqAt), ss);
    };
}

bool AuditLogRccp::hasSubsystem(uint32_t ssId) { return getSSIndexEntry(ssId) != nullptr; }

bool AuditLogRccp::templateTypes(uint32_t ssId, uint32_t templateId,
                                 std::vector<pv_data_type_t> &types) {
    AuditLogRcp *ss = getSSIndexEntry(ssId);
    return ss != nullptr && ss->templateTypes(templateId, types);
}

void AuditLogRccp::resetCounts() {
    AuditScopeLock<RMRccpV1> l(this);
    for (uint32_t i = 0; i < itsIndex.size(); ++i) {
        itsIndex.resetSSTimes(i);
        AuditLogRcp *ss = itsIndex.getSSIndexEntry(i);
        if (ss == nullptr) continue;
        ss->clrNumRecords();
        ss->resetSize();
    }
}

void AuditLogRccp::recordCounted(uint32_t ssId, int64_t time, uint32_t blockSize) {
    AuditScopeLock<RMRccpV1> l(this);
    AuditLogRcp *ss = itsIndex.getSSIndexEntry(ssId);
    if (ss == nullptr) return;
    itsIndex.updateSSTimes(ssId, time);
    ss->incNumRecords();
    ss->incSize(blockSize);
}

void AuditLogRccp::recordRemoved(uint32_t ssId, uint32_t blockSize) {
    AuditScopeLock<RMRccpV1> l(this);
    AuditLogRcp *ss = itsIndex.getSSIndexEntry(ssId);
    if (ss == nullptr) return;
    ss->decNumRecords();
    ss->decSize(blockSize);
}

// ---- the subsystem ---------------------------------------------------------

AuditLogRcp::AuditLogRcp(const pv_resource_handle_t *handle, AuditLogRccp *rccp, const char *name,
                         uint32_t id, const char *catalog, uint32_t messageSet,
                         uint32_t descriptionId, int64_t retention, uint32_t maxSize)
    : RMAttrRcpV1(handle, rccp, 1),
      pItsAuditRccp(rccp),
      itsConfigChanged(0),
      itsName(nullptr),
      itsId(id),
      itsCatalog(nullptr),
      itsMessageSet(messageSet),
      itsDescriptionId(descriptionId),
      itsRetention(retention),
      itsMaxSize(maxSize),
      itsNumRecords(0),
      itsSize(0) {
    itsName = copyString(name, "AuditLogRcp::AuditLogRcp");
    try {
        itsCatalog = copyString(catalog, "AuditLogRcp::AuditLogRcp");
    } catch (...) {
        free(itsName);
        throw;
    }
}

AuditLogRcp::~AuditLogRcp() {
    leaveMonitor();
    free(itsName);
    free(itsCatalog);
}

int AuditLogRcp::findField(const char *name) {
    AuditScopeLock<RMRcpV1> l(this);
    return itsFields.findField(name);
}

int AuditLogRcp::findField(const char *name, pv_data_type_t *type) {
    AuditScopeLock<RMRcpV1> l(this);
    int slot = itsFields.findField(name);
    if (slot >= 0) *type = itsFields.getFieldType(static_cast<uint32_t>(slot));
    return slot;
}

uint32_t AuditLogRcp::addField(const char *name, pv_data_type_t type, uint32_t descId,
                               uint32_t nameId, uint32_t props) {
    AuditScopeLock<RMRcpV1> l(this);
    return itsFields.addField(name, type, descId, nameId, props);
}

void AuditLogRcp::removeField(uint32_t slot) {
    AuditScopeLock<RMRcpV1> l(this);
    itsFields.removeField(slot);
}

void AuditLogRcp::setTPIndexEntry(uint32_t templateId, AuditLogTemplateRcp *tpl,
                                  const AuditTemplateView *view) {
    AuditScopeLock<RMRcpV1> l(this);
    itsTemplates.setTPIndexEntry(templateId, tpl);
    if (templateId >= itsViews.size()) itsViews.resize(itsTemplates.capacity(), nullptr);
    itsViews[templateId] = tpl != nullptr ? view : nullptr;
}

AuditLogTemplateRcp *AuditLogRcp::getTPIndexEntry(uint32_t templateId) {
    AuditScopeLock<RMRcpV1> l(this);
    return itsTemplates.getTPIndexEntry(templateId);
}

uint32_t AuditLogRcp::getNumTemplates() {
    AuditScopeLock<RMRcpV1> l(this);
    return itsTemplates.getNumTemplates();
}

bool AuditLogRcp::templateTypes(uint32_t templateId, std::vector<pv_data_type_t> &types) {
    AuditScopeLock<RMRcpV1> l(this);
    const AuditTemplateView *view = templateId < itsViews.size() ? itsViews[templateId] : nullptr;
    if (itsTemplates.getTPIndexEntry(templateId) == nullptr || view == nullptr) return false;
    types.clear();
    for (uint32_t i = 0; i < view->getNumFields(); ++i)
        types.push_back(itsFields.getFieldType(view->getFieldId(i)));
    return true;
}

const char *AuditLogRcp::getMessage(uint32_t langIndex, uint32_t number, const char *deflt) {
    // Class mutex before the subsystem's.
    AuditScopeLock<RMRccpV1> c(pItsAuditRccp);
    AuditScopeLock<RMRcpV1> l(this);
    return itsMessages.getMessage(langIndex, pItsAuditRccp->getLang(langIndex), itsCatalog,
                                  itsMessageSet, number, deflt);
}

int64_t AuditLogRcp::getThresholdTime() const {
    return auditThresholdTime(itsRetention, pItsAuditRccp->now());
}

void AuditLogRcp::computeDynValues(const pv_uint32_t *ids, pv_uint32_t count,
                                   std::vector<rm_attribute_value> &values) {
    for (pv_uint32_t i = 0; i < count; ++i) {
        rm_attribute_value v{};
        v.rm_attribute_id = ids[i];
        v.rm_data_type = kDynRes[ids[i]].dataType;
        if (ids[i] == 0)
            v.rm_value.val_uint32 = itsConfigChanged;
        else if (ids[i] == 1)
            v.rm_value.val_uint32 = itsNumRecords;
        else if ((v.rm_value.ptr_sd = auditRemovedValue(itsNumRecords, {})) == nullptr)
            continue;  // no memory: no first value
        values.push_back(v);
    }
}

uint32_t auditClientLanguage(AuditLogRccp *rccp, const char *locale) {
    if (locale == nullptr) locale = "C";
    pv_char_t *utf8 = nullptr;
    if (cu_get_utf8_locale_1(locale, &utf8) != 0 || utf8 == nullptr) return rccp->getLangIndex("C");
    uint32_t index = rccp->getLangIndex(utf8);
    cu_rel_utf8_locale_1(utf8);
    return index;
}

void AuditLogRcp::getAttributeValues(RMAttributeValueResponseV1 *response, pv_uint32_t *ids,
                                     pv_uint32_t count) {
    bool text = false;
    for (pv_uint32_t i = 0; i < count; ++i) text = text || ids[i] == kSsDescText;
    if (!text) return RMAttrRcpV1::getAttributeValues(response, ids, count);
    const char *locale = nullptr;
    if (response->getClientLocale(RM_LOCALE_CATEGORY, LC_MESSAGES, &locale) != 0) locale = nullptr;
    const uint32_t lang = auditClientLanguage(pItsAuditRccp, locale);
    // DescriptionText: message DescriptionId of the catalog, else as stored.
    AuditRewrittenValues localised(response, [&](rm_attribute_value &v, AuditKeep &) {
        if (v.rm_attribute_id == kSsDescText && v.rm_data_type == PV_CHAR_PTR)
            v.rm_value.ptr_char = const_cast<char *>(
                getMessage(lang, itsDescriptionId, v.rm_value.ptr_char ? v.rm_value.ptr_char : ""));
    });
    RMAttrRcpV1::getAttributeValues(&localised, ids, count);
}

void AuditLogRcp::setAttributeValues(RMAttributeIdResponseV1 *response, rm_attribute_value *values,
                                     pv_uint32_t count) {
    // The services check and write the row; what was written is then read
    // back and applied, so a refused value changes nothing here.
    RMAttrRcpV1::setAttributeValues(response, values, count);
    bool asked[2] = {false, false};
    for (pv_uint32_t i = 0; i < count; ++i) {
        if (values[i].rm_attribute_id == kSsRetention) asked[0] = true;
        if (values[i].rm_attribute_id == kSsMaxSize) asked[1] = true;
    }
    if (!asked[0] && !asked[1]) return;
    pv_value_t key{}, hours{}, megabytes{};
    key.ptr_rsrc_handle = getResourceHandle();
    getRccp()->getResourceTable()->getFieldsByKeyV(key, PV_RSRC_HANDLE_PTR, 2, "RetentionPeriod",
                                                   &hours, "MaxSize", &megabytes);
    if (asked[0]) applyRetention(hours.val_uint32);
    if (asked[1]) applyMaxSize(megabytes.val_uint32);
}

void AuditLogRcp::applyRetention(uint32_t hours) {
    int64_t fresh = auditRetention(hours);
    if (fresh == itsRetention) return;
    if (fresh != 0 && (itsRetention == 0 || itsRetention >= fresh)) {
        LogWriteLock log(pItsAuditRccp);
        itsRetention = fresh;
        pItsAuditRccp->deleteSSRecordsByTime(itsId, getThresholdTime());
        return;
    }
    itsRetention = fresh;
}

void AuditLogRcp::applyMaxSize(uint32_t megabytes) {
    uint32_t fresh = auditMaxSize(megabytes);
    if (fresh < itsMaxSize && fresh < itsSize) {
        LogWriteLock log(pItsAuditRccp);
        pItsAuditRccp->deleteSSRecordsBySize(itsId, static_cast<int64_t>(itsSize) - fresh);
    }
    itsMaxSize = fresh;
}
