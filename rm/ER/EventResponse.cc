/*
 * Keeps event responses as rows of a persistent table and turns incoming events into queued
 * commands. The class object opens the tables and creates resource objects for the stored rows;
 * its define, undefine and set requests change rows under the exclusive table lock. StartUp
 * creates the command queue and its workers. QueueEvent then reserves the addressed response,
 * completes the event's environment list and calls RunCommands, which selects the actions that
 * apply and queues a RunCommand for those it can convert. On the way down the workers are stopped
 * before the queue and the tables go.
 */
#include "EventResponse.h"

#include "ERClassUtil.h"

#include "ERrmRmcp.h"
#include "erd_trace.h"

#include <ctype.h>
#include <pv/ZEL_ERrm_msgtbl.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <new>
#include <vector>

namespace {

// Message numbers of set 1 of this class alone.
enum : int {
    kMsgNameExists = 12,
    kMsgNameBlank = 75,
    kMsgNameInvalid = 76,
};

// Attribute property bits.
enum : pv_uint32_t {
    kPapPublic = 0x01,
    kPapSelect = 0x02,
    kPapReqdForDefine = 0x04,
    kPapInvForDefine = 0x10,
    kPapReadOnly = 0x20,
};

const char kClassTable[] = "/ZEL/EventResponse/Class";
const char kResourceTable[] = "/ZEL/EventResponse/Resources";
const char kRoutine[] = "EventResponseRccp::EventResponseRccp";

// Static arrays, so that the definition below can point at the names for as long as the process
// runs.
char fActionName[] = "ActionName", fWeekDay[] = "WeekDay", fStartTime[] = "StartTime",
     fEndTime[] = "EndTime", fCommand[] = "Command", fEventType[] = "EventType",
     fCheckReturnCode[] = "CheckReturnCode", fReturnCode[] = "ReturnCode",
     fStandardOutFlag[] = "StandardOutFlag";

// The element definition of Actions, laid out as the registry's record.
struct ActionsSdDef {
    // The same shape as sr_sd_def_t but with room for all the fields, so that it can be
    // initialized statically.
    pv_uint32_t number_of_fields;
    sr_sd_field_def_t fields[kActionFieldCount];
};
// RunCommands reads an action's elements by position (kActionName, kActionCommand and so on), so
// the order here must agree with those constants.
ActionsSdDef actions_sd_pa = {kActionFieldCount,
                              {{PV_CHAR_PTR, fActionName},
                               {PV_UINT32_ARRAY, fWeekDay},
                               {PV_UINT32_ARRAY, fStartTime},
                               {PV_UINT32_ARRAY, fEndTime},
                               {PV_CHAR_PTR, fCommand},
                               {PV_UINT32, fEventType},
                               {PV_UINT32, fCheckReturnCode},
                               {PV_INT32, fReturnCode},
                               {PV_UINT32, fStandardOutFlag}}};
// persResAttrs passes this record as an sr_sd_def_t through a cast. The build stops if the two
// layouts place the fields differently.
static_assert(offsetof(ActionsSdDef, fields) == offsetof(sr_sd_def_t, fields));

// An attribute's position is its id: the methods below index this table with the ids of a request.
RMPersAttrDefn persClassAttrs[] = {
    {"Variety", PV_UINT32, nullptr, 0, kPapReadOnly},
    {"ResourceType", PV_UINT32, nullptr, 0, kPapReadOnly | kPapPublic},
};
constexpr pv_uint32_t kNumPersClass = 2;

// Position is the attribute id here too, so ResourceHandle is 0, Name 1, Variety 2 and Actions 3.
// A change of order must be carried into kERName, kERActions and the two bit sets below.
RMPersAttrDef persResAttrs[] = {
    {"ResourceHandle", PV_RSRC_HANDLE_PTR, nullptr, nullptr, 0,
     kPapReadOnly | kPapInvForDefine | kPapSelect},
    {"Name", PV_CHAR_PTR, nullptr, nullptr, 0, kPapPublic | kPapSelect | kPapReqdForDefine},
    {"Variety", PV_UINT32, nullptr, nullptr, 0, kPapReadOnly | kPapInvForDefine},
    {"Actions", PV_SD_PTR_ARRAY, reinterpret_cast<sr_sd_def_t *>(&actions_sd_pa), nullptr, 0,
     kPapReqdForDefine},
};
// Bounds the ids accepted and sizes the column arrays of defineResource, so it must match the
// number of rows above. The one-byte sets of seen ids have room for ids 0 to 7.
constexpr pv_uint32_t kNumPersRes = 4;

// Data types of the dynamic attributes.
const pv_data_type_t dynClassAttrs[] = {PV_NONE, PV_NONE, PV_NONE};
constexpr pv_uint32_t kNumDynClass = 3;
constexpr pv_uint32_t kNumDynRes = 1;

// Bit sets over resource attribute ids: byte id/8, bit id%8.
constexpr std::uint8_t EventResponseReqdAttrList = 0x0a;  // Name, Actions
constexpr std::uint8_t EventResponseInvAttrList = 0x05;   // ResourceHandle, Variety

}  // namespace

using namespace erclass;

namespace {

// Holds a reader/writer lock for a scope.
class TableLock {
  public:
    TableLock(EventResponseRccp *rccp, bool exclusive) : itsRccp(rccp) {
        if (exclusive)
            rccp->wrLockTable();
        else
            rccp->rdLockTable();
    }
    ~TableLock() { release(); }
    // Clearing the pointer lets a caller release early without the destructor unlocking a second
    // time.
    void release() {
        if (itsRccp) itsRccp->unlockTable();
        itsRccp = nullptr;
    }

  private:
    EventResponseRccp *itsRccp;
};

}  // namespace

// ---- the class ----

EventResponseRccp::EventResponseRccp(const char *className, rm_object_type type, RMRmcpV1 *rmcp)
    : RMTableRccpV1(className, type, rmcp,
                    {persClassAttrs, kNumPersClass, dynClassAttrs, kNumDynClass}) {
    if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceRccpEnter);
    // Checked once here, which is what allows closeTables to use a static_cast to the same type
    // later.
    auto *er = dynamic_cast<ERrmRmcp *>(rmcp);
    if (er == nullptr || er->getTree() == nullptr) {
        if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceRccpExit);
        // Thrown before the lock and the tables exist, so there is nothing to undo yet.
        throw RMOperErrorV1(kRoutine, __LINE__, __FILE__, "ERrmRmcp", 0);
    }
    pItsText = er;
    int rc = pthread_rwlock_init(&itsTableLock, nullptr);
    if (rc != 0) {
        if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceRccpExit);
        throw RMOperErrorV1(kRoutine, __LINE__, __FILE__, "pthread_rwlock_init", rc);
    }

    RMTreeV1 *tree = er->getTree();
    // Tells the failure path whether the registry was mounted during this construction and so has
    // to be unmounted again.
    bool mounted = false;
    try {
        openClassTables(tree, kClassTable, persClassAttrs, kNumPersClass, kResourceTable,
                        persResAttrs, kNumPersRes, pItsClassTable, pItsTable, mounted);
        setResourceTable(pItsTable);
        // The pointer is not kept here; later requests reach the object through findRcpByHandle.
        loadStoredResources(pItsTable, true,
                            [this](pv_resource_handle_t *h) { new EventResponseRcp(h, this); });
    } catch (...) {
        // The destructor does not run when the constructor throws, so the work is undone here. The
        // base class loses its table pointer before the table is closed, and the lock goes last.
        setResourceTable(nullptr);
        closeTables();
        if (mounted) tree->unmountRegistryServer();
        pthread_rwlock_destroy(&itsTableLock);
        if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceRccpExit);
        throw;
    }
    if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceRccpExit);
}

EventResponseRccp::~EventResponseRccp() {
    if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceRccpDeleteEnter);
    // Must come first: the workers serve the queue, so they have to be finished before it is
    // deleted.
    StopCommands();
    // Null if StopCommands gave up on a worker, and then the queue is left in place for that
    // worker.
    delete pItsOwnQueue;
    pthread_rwlock_destroy(&itsTableLock);
    setResourceTable(nullptr);
    closeTables();
    itsNumThreadDone = 0;
    itsDestroyed = 1;
    if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceRccpDeleteExit);
}

void EventResponseRccp::closeTables() {
    RMTreeV1 *tree = static_cast<ERrmRmcp *>(getRmcp())->getTree();
    // Each pointer is tested and then cleared, so this works after a partly failed open and does
    // nothing when called again.
    if (pItsTable) tree->closeTable(pItsTable);
    pItsTable = nullptr;
    if (pItsClassTable) tree->closeTable(pItsClassTable);
    pItsClassTable = nullptr;
}

// Returns 0 for a usable name; otherwise *error is a new error that the caller releases. Callers
// that go on to write the name hold the exclusive table lock, so no other definition can take it
// between this check and the write.
int EventResponseRccp::validateResourceName(const char *name, cu_error_t **error) {
    const char op[] = "validateResourceName";
    if (name == nullptr) {
        *error = package(op, kErrAttr, kMsgNameBlank);
        return kErrAttr;
    }
    size_t spaces = 0, length = strlen(name);
    for (size_t i = 0; i < length; ++i) {
        // isspace is undefined for negative values, and bytes of UTF-8 names can be negative as
        // plain char.
        if (isspace(static_cast<unsigned char>(name[i]))) ++spaces;
        // Refused wherever it stands, since scripts put the name between quotes.
        if (name[i] == '"') {
            *error = package(op, kErrAttr, kMsgNameInvalid, name);
            return kErrAttr;
        }
    }
    // Covers the empty name too, where both counts are 0.
    if (spaces == length) {
        *error = package(op, kErrAttr, kMsgNameBlank);
        return kErrAttr;
    }
    pv_char_t *cols[] = {colName("Name")};
    Selection found(pItsTable->select(cols, 1, "Name==$S", name));
    if (found.rows() > 0) {
        *error = package(op, kErrAttr, kMsgNameExists, name);
        return 1;
    }
    return 0;
}

void EventResponseRccp::enumerateResources(RMEnumResourcesResponseV1 *response) {
    {
        // Held only while the handles are read; the response is completed after the lock is gone.
        TableLock hold(this, false);
        answerHandles(pItsTable, response);
    }
    response->responseComplete();
}

void EventResponseRccp::enumerateSelectResources(RMEnumResourcesResponseV1 *response,
                                                 const char *select) {
    answerSelectedHandles(pItsTable, select, response);
    response->responseComplete();
}

void EventResponseRccp::validateResourceHandles(RMValidateResourceHandlesResponseV1 *response,
                                                pv_resource_handle_t *handles, pv_uint32_t count) {
    {
        TableLock hold(this, false);
        answerHandleChecks("validateResourceHandles", response, handles, count,
                           [this](pv_resource_handle_t *h) {
                               RMRcpV1 *rcp = findRcpByHandle(h);
                               // True marks the handle as bad: no object has it, or the object is
                               // already deleted.
                               return rcp == nullptr || rcp->isDeleted();
                           });
    }
    response->responseComplete();
}

void EventResponseRccp::defineResource(RMDefineResourceResponseV1 *response, pv_structured_data_t *,
                                       rm_attribute_value *values, pv_uint32_t count) {
    const char op[] = "defineResource";
    if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceDefineEnter);
    // One bit for each attribute accepted so far, compared at the end with the required set.
    std::uint8_t seen = 0;
    cu_error_t *e = nullptr;
    const char *name = nullptr;
    pv_char_t *names[kNumPersRes + 1];
    pv_value_t *slots[kNumPersRes + 1];
    pv_data_type_t types[kNumPersRes + 1];
    pv_uint32_t n = 1;  // column 0 is the new handle's
    // Kept until the method returns, so that the name found free below is still free when addRow
    // stores it.
    TableLock hold(this, true);
    // The first error ends the loop and refuses the whole definition, unlike setAttributeValues,
    // which answers attributes one by one.
    for (pv_uint32_t i = 0; i < count && e == nullptr; ++i) {
        pv_uint32_t id = values[i].rm_attribute_id;
        e = defineError(op, values[i], persResAttrs, kNumPersRes, seen, EventResponseInvAttrList,
                        kErrAttr);
        if (e) break;
        // Set only once the name has passed. As Name is also required, name is not null by the
        // time the trace takes its length.
        if (id == kERName && validateResourceName(values[i].rm_value.ptr_char, &e) == 0)
            name = values[i].rm_value.ptr_char;
        if (id == kERActions) ValidateActions(values[i], op, &e);
        if (e == nullptr) {
            // Name sets 0x02 and Actions 0x08, together the required 0x0a.
            seen |= static_cast<std::uint8_t>(1u << id);
            names[n] = colName(persResAttrs[id].pName);
            slots[n] = &values[i].rm_value;
            types[n] = values[i].rm_data_type;
            ++n;
        }
    }
    // Looked at only when nothing failed before, so the client sees the first error and not one
    // that follows from it.
    if (e == nullptr)
        e = missingError(op, EventResponseReqdAttrList, seen, persResAttrs, kNumPersRes);
    if (e != nullptr) {
        response->defineResourceResponse(nullptr, e);
        cu_rel_error_1(e);
        return;
    }

    pv_resource_handle_t handle{};
    EventResponseRcp *rcp = nullptr;
    try {
        makeResourceHandles(static_cast<unsigned>(getRmcp()->getNodeNumber()), 0, 1, &handle);
        // The nothrow form reports lack of memory as null, which is turned into an operation error
        // so that it takes the same failure path as the rest.
        rcp = new (std::nothrow) EventResponseRcp(&handle, this);
        if (rcp == nullptr)
            throw RMOperErrorV1("EventResponseRccp::DefineResource", __LINE__, __FILE__,
                                "new EventResponseRcp", 0);
        pv_value_t handleValue{}, variety{};
        // The slots point at these locals and at the request's values, so both must stay alive
        // until addRow returns.
        handleValue.ptr_rsrc_handle = &handle;
        variety.val_uint32 = erclass::kResourceVariety;
        names[0] = colName("ResourceHandle");
        slots[0] = &handleValue;
        types[0] = PV_RSRC_HANDLE_PTR;
        // With Name and Actions given, n is 3 here: the handle is in column 0, the two values in 1
        // and 2, Variety in 3, and addRow gets 4 columns.
        names[n] = colName("Variety");
        slots[n] = &variety;
        types[n] = PV_UINT32;
        pItsTable->addRow(names, slots, types, n + 1);
    } catch (const std::exception &ex) {
        // The object exists but its row does not, so it must go too. It is still null when making
        // the handle or the object was what failed.
        if (rcp) rcp->deleteRcp();
        e = RMMapExceptionToErrorV1(ex);
        traceMapped(op, e);
        response->defineResourceResponse(&handle, e);
        cu_rel_error_1(e);
        return;
    }
    if (pTrace) {
        pTrace->recordId(kErdInfo, 1, kErdTraceDefineDone);
        pTrace->recordData(kErdInfo, 1, kErdTraceDefineName, name,
                           static_cast<int>(strlen(name) + 1));
    }
    response->defineResourceResponse(&handle, nullptr);
    // Reported only after the row is stored and the client has its handle.
    pv_uint32_t defined[] = {kERResourceDefined};
    reportDynAttributeValues(defined, 1, nullptr);
}

void EventResponseRccp::undefineResources(RMUndefineResourcesResponseV1 *response,
                                          pv_structured_data_t *, pv_resource_handle_t *handles,
                                          pv_uint32_t count) {
    // Null when that class is not there or is of another type; the rows are then removed without
    // touching associations.
    auto *assoc = dynamic_cast<ERAssociationLink *>(getRmcp()->findRccpByName("ZEL.Association"));
    // Two handles give a capacity of 16, five give 5. The list therefore never outgrows its
    // reserved room.
    const size_t capacity = count > 3 ? count : 16;
    std::vector<pv_resource_handle_t *> undefined;
    undefined.reserve(capacity);
    bool removed = false;
    {
        TableLock hold(this, true);
        for (pv_uint32_t i = 0; i < count; ++i) {
            RMRcpV1 *rcp = findRcpByHandle(&handles[i]);
            if (rcp == nullptr || rcp->isDeleted()) {
                // A bad handle is answered with its own error and the remaining ones are still
                // processed.
                cu_error_t *e = package("undefineResources", kErrNoResource, kMsgNoResource);
                response->undefineResourcesResponse(&handles[i], e);
                cu_rel_error_1(e);
                continue;
            }
            pItsTable->deleteRows("ResourceHandle == $RH", &handles[i]);
            response->undefineResourcesResponse(&handles[i], nullptr);
            // Asked before deleteRcp, after which rcp is not used again. The list points into the
            // caller's handles array, so that array must last until the final notification.
            if (rcp->isBoundTo()) undefined.push_back(&handles[i]);
            if (assoc) assoc->deleteRHfromTable(2, &handles[i]);
            rcp->deleteRcp();
            removed = true;
            // Happens only with more than 3 handles, all of them bound. Clearing the list keeps
            // the call at the end from announcing them again.
            if (undefined.size() == capacity) {
                notifyResourcesUndefined(undefined.data(),
                                         static_cast<pv_uint32_t>(undefined.size()));
                undefined.clear();
            }
        }
    }
    response->responseComplete();
    // One report for the whole request, however many responses were removed, and none if every
    // handle was refused.
    if (removed) {
        pv_uint32_t ids[] = {kERResourceUndefined};
        reportDynAttributeValues(ids, 1, nullptr);
    }
    if (!undefined.empty())
        notifyResourcesUndefined(undefined.data(), static_cast<pv_uint32_t>(undefined.size()));
}

void EventResponseRccp::refreshConfig(RMSimpleResponseV1 *response) {
    // Nothing is reread here, so the request is answered at once without an error.
    response->simpleResponse(nullptr);
}

void EventResponseRccp::coordinatorElected(RMSimpleResponseV1 *response) {
    response->simpleResponse(nullptr);
}

void EventResponseRccp::getClassAttributeValues(RMAttributeValueResponseV1 *response,
                                                pv_uint32_t *ids, pv_uint32_t count) {
    answerClassValues("getClassAttributeValues", response, ids, count, persClassAttrs,
                      kNumPersClass, pItsClassTable, true);
}

void EventResponseRccp::setClassAttributeValues(RMAttributeIdResponseV1 *response,
                                                rm_attribute_value *values, pv_uint32_t count) {
    const char op[] = "setClassAttributeValues";
    std::uint8_t seen = 0;
    Updates updates;
    for (pv_uint32_t i = 0; i < count; ++i) {
        pv_uint32_t id = values[i].rm_attribute_id;
        if (pTrace) pTrace->recordUint32(kErdInfo, 1, kErdTraceSetAttrId, id);
        cu_error_t *e = setError(op, values[i], persClassAttrs, kNumPersClass, seen);
        if (e) {
            // A refused attribute gets its own answer and the others go on to the write.
            response->attributeIdResponse(static_cast<int>(id), e);
            cu_rel_error_1(e);
            continue;
        }
        seen |= static_cast<std::uint8_t>(1u << id);
        updates.add(persClassAttrs[id].pName, values[i], isClassAttrNotified(id));
    }
    // The accepted values go out in a single write, made by the callback. Row 0 is the row that
    // holds the class's own attributes.
    updates.write(op, response, [&] {
        pItsClassTable->setFieldsByIndex(0, updates.names.data(), updates.slots.data(),
                                         updates.types.data(), updates.count());
    });
    response->responseComplete();
    if (!updates.notify.empty())
        notifyPersistentClassAttrsModified(updates.notify.data(),
                                           static_cast<pv_uint32_t>(updates.notify.size()));
    // Needs both an attribute that was updated and someone monitoring the configuration change.
    if (!updates.ids.empty() && isClassAttrMonitored(kERClassConfigChanged)) {
        pv_uint32_t ids[] = {kERClassConfigChanged};
        reportDynAttributeValues(ids, 1, nullptr);
    }
}

cu_error_t *EventResponseRccp::badClassAttrIdError(const char *method) {
    return package(method, kErrAttr, kMsgBadId);
}

// Does nothing before StartUp. Calling it again is harmless, because joined workers are cleared
// from the array and a queue that was given up is forgotten.
void EventResponseRccp::StopCommands(unsigned graceMs) {
    if (pItsOwnQueue == nullptr) return;
    // A worker whose command outlived the stop's bound cannot be joined;
    // it and the queue it serves are left to the process's end rather than
    // hang the stop.
    if (!pItsOwnQueue->shutDown(graceMs)) {
        // Dropping the pointer also keeps the destructor from deleting a queue that the remaining
        // worker may still be using.
        pItsOwnQueue = nullptr;
        return;
    }
    for (int i = 0; i < kWorkers; ++i) {
        if (pItsWorkers[i] == nullptr) continue;
        try {
            pItsWorkers[i]->join(nullptr);
        } catch (const CExceptionV1 &) {
            // Joined already.
        }
        delete pItsWorkers[i];
        pItsWorkers[i] = nullptr;
    }
}

int EventResponseRccp::StartUp(ERAssociationLink *assoc) {
    if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceStartUpEnter);
    // Looked up on each call; if the class is not found, the recorder set earlier stays.
    // RunCommands hands it to the commands it creates.
    if (auto *condition =
            dynamic_cast<ERAuditRecorder *>(getRmcp()->findRccpByName("ZEL.Condition")))
        pItsConditionRccp = condition;
    // A repeated StartUp keeps the running queue and its workers.
    if (pItsOwnQueue == nullptr) {
        pItsOwnQueue = new ERCommandQ();
        pItsERCommandQ = pItsOwnQueue;
        // The class owns its workers (not the manager's thread slots): stop
        // joins them in order, before the condition class goes.
        for (int i = 0; i < kWorkers; ++i) {
            itsThreadIds[i] = 0;
            pItsWorkers[i] = new ERThread();
            itsThreadIds[i] = pItsWorkers[i]->start(pItsOwnQueue);
        }
    }
    // Comes last, with the queue and the workers in place, and its result is the one returned;
    // without an association class that is 0.
    int rc = assoc ? assoc->StartUp() : 0;
    if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceStartUpExit);
    return rc;
}

// Takes over the event and deletes it on both ways out, so the caller must not use it afterwards.
// The result is 0 even when the response no longer exists or its commands could not be queued.
int EventResponseRccp::QueueEvent(Event *event) {
    if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceQueueEnter);
    const char op[] = "QueueEvent";
    auto *handle = const_cast<pv_resource_handle_t *>(event->getEventResponseRH());
    // The reservation keeps the response object in place while its actions are read and queued, so
    // each path has to give it back.
    RMRcpV1 *reserved = findAndReserveRcp(handle);
    auto *rcp = dynamic_cast<EventResponseRcp *>(reserved);
    if (rcp == nullptr) {
        // An object of another type was found: the cast failed, but the reservation was still
        // made.
        if (reserved) reserved->unreserve();
        // There is no response object to carry the error, so it is released as soon as it is
        // packaged.
        cu_rel_error_1(package(op, kErrNoResource, kMsgNoResource));
        delete event;
        if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceQueueExit);
        return 0;
    }
    try {
        pv_char_t *cols[] = {colName("Name")};
        Selection found(pItsTable->select(cols, 1, "ResourceHandle == $RH", handle));
        if (found.rows() == 0) {
            cu_rel_error_1(package(op, kErrNoResource, kMsgNoResource));
        } else {
            pv_value_t name{};
            found->getFieldsByIndexV(0, 1, "Name", &name);
            // The name must be appended before the closing null, and both must be in place before
            // RunCommands passes the list on.
            event->setEventResponseName(name.ptr_char, pItsText);
            event->setEnvListEnd();
            // The event holds its own copy by now.
            free(name.ptr_char);
            rcp->RunCommands(event);
        }
    } catch (const std::exception &ex) {
        // The event's caller is the condition's callback: nothing to answer.
        cu_error_t *e = RMMapExceptionToErrorV1(ex);
        traceMapped(op, e);
        cu_rel_error_1(e);
    }
    // Outside the try block, so a failed read or a failed command still frees the event and gives
    // back the reservation.
    delete event;
    rcp->unreserve();
    if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceQueueExit);
    return 0;
}

int EventResponseRccp::ValidateActions(rm_attribute_value value, const char *operation,
                                       cu_error_t **error) {
    return ERValidateActions(value, operation, error);
}

// Returns 0 for a live response and 1 for one that is unknown or deleted, the reverse of a truth
// value.
int EventResponseRccp::ValidateERRH(const pv_resource_handle_t *handle) {
    if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceERRHEnter);
    RMRcpV1 *rcp = findRcpByHandle(handle);
    int rc = rcp == nullptr || rcp->isDeleted() ? 1 : 0;
    if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceERRHExit);
    return rc;
}

RMRccpV1 *initEventResponse(const char *className, rm_object_type type, ERrmRmcp *rmcp) {
    // A failed construction leaves as an exception, not as a null result.
    return new EventResponseRccp(className, type, rmcp);
}

// ---- a resource ----

EventResponseRcp::EventResponseRcp(const pv_resource_handle_t *handle, EventResponseRccp *rccp)
    : RMTableRcpV1(handle, rccp, 1, kNumPersRes, kNumDynRes) {
    if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceRcpEnter);
    if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceRcpExit);
}

EventResponseRcp::~EventResponseRcp() {
    if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceRcpDeleteEnter);
    if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceRcpDeleteExit);
}

void EventResponseRcp::computeDynValues(const pv_uint32_t *ids, pv_uint32_t count,
                                        std::vector<rm_attribute_value> &values) {
    configChangedValues(ids, count, values);
}

// A failed read goes on to the caller.
bool EventResponseRcp::readPersValues(std::vector<rm_attribute_value> &values) {
    readOwnRow(getRccp()->getTable(), persResAttrs, values);
    return true;
}

cu_error_t *EventResponseRcp::badResAttrIdError(const char *method) {
    return package(method, kErrAttr, kMsgBadId);
}

void EventResponseRcp::getAttributeValues(RMAttributeValueResponseV1 *response, pv_uint32_t *ids,
                                          pv_uint32_t count) {
    // Sized to the request: repeated ids are each answered.
    FieldRead read;
    // Grows in step with read, so accepted[i] belongs to read.types[i] and read.values[i].
    std::vector<pv_uint32_t> accepted;
    for (pv_uint32_t i = 0; i < count; ++i) {
        if (pTrace) pTrace->recordUint32(kErdInfo, 1, kErdTraceGetAttrId, ids[i]);
        // Must come before persResAttrs is indexed. For ids 1, 9 and 3, the 9 is answered with an
        // error while Name and Actions are read and answered.
        if (ids[i] >= kNumPersRes) {
            cu_error_t *e = package("getAttributeValues", kErrAttr, kMsgBadId);
            response->attributeValueErrorResponse(static_cast<int>(ids[i]), e);
            cu_rel_error_1(e);
            continue;
        }
        accepted.push_back(ids[i]);
        read.add(persResAttrs[ids[i]].pName, persResAttrs[ids[i]].dataType);
    }
    if (!accepted.empty()) {
        // One read by the resource's handle fetches all accepted fields; it is skipped when no id
        // was accepted.
        read.byKey(getRccp()->getTable(), getResourceHandle());
        for (size_t i = 0; i < accepted.size(); ++i) {
            rm_attribute_value r{accepted[i], read.types[i], read.values[i]};
            response->attributeValueResponse(&r, 1);
        }
    }
    response->responseComplete();
}

void EventResponseRcp::setAttributeValues(RMAttributeIdResponseV1 *response,
                                          rm_attribute_value *values, pv_uint32_t count) {
    const char op[] = "setAttributeValues";
    EventResponseRccp *rccp = getRccp();
    std::uint8_t seen = 0;
    Updates updates;
    {
        // Spans the name check and the write, so two requests cannot both settle on the same name.
        // The block ends before the response is completed and the notifications go out.
        TableLock hold(rccp, true);
        for (pv_uint32_t i = 0; i < count; ++i) {
            pv_uint32_t id = values[i].rm_attribute_id;
            if (pTrace) pTrace->recordUint32(kErdInfo, 1, kErdTraceSetAttrId, id);
            // The general checks run first, and only a value that passes them reaches the name or
            // action check.
            cu_error_t *e = setError(op, values[i], persResAttrs, kNumPersRes, seen);
            if (e == nullptr && id == kERName)
                rccp->validateResourceName(values[i].rm_value.ptr_char, &e);
            else if (e == nullptr && id == kERActions)
                rccp->ValidateActions(values[i], op, &e);
            if (e) {
                response->attributeIdResponse(static_cast<int>(id), e);
                cu_rel_error_1(e);
                continue;
            }
            // Only accepted attributes are marked, so a refused entry does not count as already
            // seen for a later one with the same id.
            seen |= static_cast<std::uint8_t>(1u << id);
            updates.add(persResAttrs[id].pName, values[i], isNotified(id));
        }
        updates.write(op, response, [&] {
            // The row is found by this resource's handle, and all the collected fields are written
            // in one call.
            pv_value_t key{};
            key.ptr_rsrc_handle = getResourceHandle();
            rccp->getTable()->setFieldsByKey(key, PV_RSRC_HANDLE_PTR, updates.names.data(),
                                             updates.slots.data(), updates.types.data(),
                                             updates.count());
        });
    }
    response->responseComplete();
    if (!updates.notify.empty())
        notifyPersistentResourceAttrsModified(updates.notify.data(),
                                              static_cast<pv_uint32_t>(updates.notify.size()));
    if (!updates.ids.empty()) reportConfigChanged(kERConfigChanged);
}

void EventResponseRcp::RunCommands(Event *event, const ERLocalTime &localTime) {
    if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceRunEnter);
    EventResponseRccp *rccp = getRccp();
    FieldRead read;
    read.add("Actions", PV_SD_PTR_ARRAY);
    read.byKey(rccp->getTable(), getResourceHandle());
    // Points at what read fetched, so read has to stay in scope for the whole loop.
    const pv_array_t *actions = read.values[0].ptr_array;
    if (actions == nullptr || actions->element_count == 0) {
        if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceRunNoActions);
        return;
    }
    // The event's flags, its timestamp and the local time decide which actions run. run.index
    // leads back to the action's place in the stored array, and the returned list lives until the
    // loop ends.
    for (const ERActionRun &run : ERSelectActions(actions, *event->getEventFlags(),
                                                  *event->getEventTimestamp(), localTime)) {
        const pv_structured_data_t *sd = actions->elements[run.index].ptr_sd;
        const char *actionName = sd->elements[kActionName].value.ptr_char;
        const char *command = sd->elements[kActionCommand].value.ptr_char;
        char *sysCommand = nullptr;
        if (rccp->getText()->convUtf8ToSys(command ? command : "", &sysCommand) != 0 ||
            sysCommand == nullptr) {
            // Never run a blank command in place of one we cannot convert.
            if (pTrace)
                pTrace->recordString(kErdErrors, 1, kErdTraceCommandSkipped,
                                     actionName ? actionName : "");
            // Only this action is skipped; the ones after it are still tried.
            continue;
        }
        ERCommandQ *queue = rccp->getERCommandQ();
        // Without a queue the action is traced and dropped, not kept for later.
        if (queue == nullptr) {
            if (pTrace)
                pTrace->recordString(kErdErrors, 1, kErdTraceNoQueue, actionName ? actionName : "");
            // This path leaves the loop body early and would miss the free further down.
            free(sysCommand);
            continue;
        }
        // Gets the command both as stored in UTF-8 and as converted to the system's code set,
        // along with the event's environment list, which must already have its closing null.
        auto *cmd = new RunCommand(rccp->getConditionRccp(), event->getEventType(),
                                   event->getConditionName(), command, sysCommand,
                                   event->getEventResponseName(), event->getEventTimestamp(),
                                   sd->elements[kActionCheckReturnCode].value.val_uint32,
                                   sd->elements[kActionReturnCode].value.val_int32,
                                   event->getEnvList(), run.captureFlags, RunCommand::kOutputSize);
        free(sysCommand);
        // The command is not deleted here; it is left to the queue from this call on.
        queue->AddRunCommand(cmd);
    }
    if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceRunExit);
}
