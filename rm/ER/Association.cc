/*
 * Keeps the associations that tie a condition to an event response, and passes the events of
 * conditions on to those responses. An association lives in three places that have to stay in
 * step: its row in the resource table, its AssociationRcp object and, while ActiveFlag is 1, a
 * registration with the condition class, which the object's itsRegStatus records. StartUp finds
 * the two partner classes, and registerActiveRes restores registrations from the stored rows.
 * Events come in through propagateEvent, which selects the active rows and queues an Event for
 * each row.
 */
#include "Association.h"

#include "ERClassUtil.h"
#include "ERrmRmcp.h"
#include "Event.h"

#include <stdlib.h>
#include <string.h>

#include <new>
#include <vector>

using namespace erclass;

namespace {

// Ids put into error records, several of which are also return codes. kErrRead and kErrWrite tell
// a caller which table operation failed, while the record itself is mapped from the exception.
enum : int {
    kErrNoCondClass = 0x200,
    kErrNoERClass = 0x201,
    kErrDuplicate = 0x202,
    kErrActionArg = 0x203,
    kErrRead = 0x222,
    kErrWrite = 0x223,
    kErrRange = 0x18002,
    kErrBadAction = 0x1000e,
};
enum : int {
    kMsgBadCondition = 25,
    kMsgBadResponse = 26,
    kMsgNoCondClass = 27,
    kMsgActiveFlag = 32,
    kMsgDuplicate = 33,
    kMsgBadActionId = 71,
    kMsgActionCount = 72,
    kMsgActionType = 73,
};
constexpr char kNoERClass[] = "The EventResponseRccp control point cannot be obtained.";

const char kClassTable[] = "/ZEL/Association/Class";
const char kResourceTable[] = "/ZEL/Association/Resources";

RMPersAttrDefn *const persClassAttrs = persSelectableClassAttrs;
constexpr pv_uint32_t kNumPersClass = kNumSelectableClassAttrs;

// An association defined without ActiveFlag starts inactive. The attribute table below takes its
// defaults by address, so this has to be a variable.
pv_uint32_t DefActiveFlag = 0;
constexpr pv_uint32_t kRs = kPapSelect | kPapInv | kPapReadOnly;
constexpr pv_uint32_t kOptSel = kPapPublic | kPapSelect | kPapOpt;
constexpr pv_uint32_t kReqSel = kPapPublic | kPapSelect | kPapReqd;
// The position of an entry is its attribute id: the code indexes this table by id, and the masks
// below and the seen masks use 1 << id. Moving an entry would change lookups and masks alike.
RMPersAttrDef persResAttrs[kAssocNumPersRes] = {
    {"ResourceHandle", PV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, kRs},
    {"Name", PV_CHAR_PTR, nullptr, nullptr, 0, kOptSel},
    {"Variety", PV_UINT32, nullptr, nullptr, 0, kRs},
    {"ActiveFlag", PV_UINT32, nullptr, &DefActiveFlag, 0, kOptSel},
    {"ConditionHandle", PV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, kReqSel},
    {"EventResponseHandle", PV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, kReqSel},
};

const pv_data_type_t dynClassAttrs[] = {PV_NONE, PV_NONE, PV_NONE};
constexpr pv_uint32_t kNumDynClass = 3;
constexpr pv_uint32_t kNumDynRes = 1;

// Each bit is 1 << id, here 1 << 4 | 1 << 5 = 0x30. The mask has 8 bits, so ids above 7 would need
// a wider type.
constexpr std::uint8_t AssociationReqdAttrList = 0x30;  // ConditionHandle, EventResponseHandle
constexpr std::uint8_t AssociationInvAttrList = 0x05;   // ResourceHandle, Variety

using AssocTrace = OpTrace;

using ClassLock = ScopedLock<RMRccpV1>;

// Packs the text directly, without a message catalog. The caller gets the record and must release
// it.
cu_error_t *noERClass() {
    cu_error_t *e = nullptr;
    cu_pkg_error_1(&e, kErrNoERClass, nullptr, nullptr, 0, 1, kNoERClass);
    return e;
}

using AssocRead = ResourceValues;

// Answers an enumeration under the class lock; a failed table read ends the
// answer with its mapped error instead.
template <class Answer>
void answerEnumeration(RMRccpV1 *rccp, RMEnumResourcesResponseV1 *response, Answer &&answer) {
    try {
        // The lock ends with the try block, so the closing response goes out after it is released,
        // on success and on failure.
        ClassLock hold(rccp);
        answer();
    } catch (const std::exception &ex) {
        cu_error_t *e = RMMapExceptionToErrorV1(ex);
        response->responseCompleteError(e);
        cu_rel_error_1(e);
        return;
    }
    response->responseComplete();
}

}  // namespace

// ---- the class ----

AssociationRccp::AssociationRccp(const char *className, rm_object_type type, RMRmcpV1 *rmcp)
    : RMTableRccpV1(className, type, rmcp,
                    {persClassAttrs, kNumPersClass, dynClassAttrs, kNumDynClass}) {
    AssocTrace trace(kErdTraceAssocClassConstruct);
    // Another kind of manager, or one without a tree, is refused. The destructor relies on this
    // when it uses static_cast and takes the tree without a test.
    auto *er = dynamic_cast<ERrmRmcp *>(rmcp);
    if (er == nullptr || er->getTree() == nullptr)
        throw RMOperErrorV1("AssociationRccp::AssociationRccp", __LINE__, __FILE__, "ERrmRmcp", 0);
    RMTreeV1 *tree = er->getTree();
    // Tells the catch block whether a mount was made that has to be undone.
    bool mounted = false;
    try {
        openClassTables(tree, kClassTable, persClassAttrs, kNumPersClass, kResourceTable,
                        persResAttrs, kAssocNumPersRes, pItsClassTable, pItsTable, mounted);
        setResourceTable(pItsTable);
        // Builds the AssociationRcp objects for the stored handles. The pointer is not kept here;
        // other methods reach the object through findRcpByHandle.
        loadStoredResources(pItsTable, false,
                            [this](pv_resource_handle_t *h) { new AssociationRcp(h, this); });
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the tables and the mount
        // have to be undone here. The resource table is withdrawn first, so that the base class is
        // not left with a closed one.
        setResourceTable(nullptr);
        if (pItsTable) tree->closeTable(pItsTable);
        if (pItsClassTable) tree->closeTable(pItsClassTable);
        if (mounted) tree->unmountRegistryServer();
        throw;
    }
}

AssociationRccp::~AssociationRccp() {
    AssocTrace trace(kErdTraceAssocClassDestruct);
    RMTreeV1 *tree = static_cast<ERrmRmcp *>(getRmcp())->getTree();
    setResourceTable(nullptr);
    if (pItsTable) tree->closeTable(pItsTable);
    if (pItsClassTable) tree->closeTable(pItsClassTable);
}

ConditionRccp *AssociationRccp::conditions() const {
    // Until StartUp has filled the member, each call looks the class up again and does not store
    // the result. Null means that the class was not found or is of another type.
    if (pItsConditions) return pItsConditions;
    return dynamic_cast<ConditionRccp *>(getRmcp()->findRccpByName("ZEL.Condition"));
}
EventResponseRccp *AssociationRccp::responses() const {
    if (pItsResponses) return pItsResponses;
    return dynamic_cast<EventResponseRccp *>(getRmcp()->findRccpByName("ZEL.EventResponse"));
}

int AssociationRccp::StartUp() {
    AssocTrace trace(kErdTraceAssocStartUp);
    // The other classes are found once, here, with no lock held: the
    // manager takes its own lock and then the classes' when it stops, so
    // a look-up under the class lock would take them the other way.
    pItsConditions = conditions();
    pItsResponses = responses();
    ConditionRccp *cond = conditions();
    if (cond == nullptr) {
        // Only the code is returned, so the record is released as soon as it is packed.
        cu_rel_error_1(package("AssociationRccp::StartUp", kErrNoCondClass, kMsgNoCondClass));
        return kErrNoCondClass;
    }
    // The result of the condition class's own start becomes the result of this one.
    return cond->StartUp();
}

int AssociationRccp::registerActiveRes() {
    AssocTrace trace(kErdTraceAssocRegisterActive);
    // The lock is held over the whole loop, so that define and undefine, which take the same lock,
    // cannot shift rows while they are read by index.
    ClassLock hold(this);
    ConditionRccp *cond = conditions();
    if (cond == nullptr) {
        cu_rel_error_1(
            package("AssociationRccp::registerActiveRes", kErrNoCondClass, kMsgNoCondClass));
        return kErrNoCondClass;
    }
    Metadata meta(pItsTable);
    for (pv_int32_t row = 0; row < meta.rows(); ++row) {
        FieldRead read;
        read.add("ResourceHandle", PV_RSRC_HANDLE_PTR);
        read.add("ActiveFlag", PV_UINT32);
        read.add("ConditionHandle", PV_RSRC_HANDLE_PTR);
        read.byIndex(pItsTable, row);
        auto *rcp = static_cast<AssociationRcp *>(findRcpByHandle(read.values[0].ptr_rsrc_handle));
        // A row without its object means that table and memory disagree. The pass stops there with
        // an exception that leaves this method.
        if (rcp == nullptr)
            throw RMOperErrorV1("AssociationRccp::registerActiveRes", __LINE__, __FILE__,
                                "findRcpByHandle", kErrNoResource);
        // Only active rows reach regCondRcp, because the && stops at a flag other than 1. A
        // refused registration leaves the status off while the stored flag is still 1;
        // setAttributeValues tries again on a later change.
        if (read.values[1].val_uint32 == 1 && cond->regCondRcp(read.values[2].ptr_rsrc_handle) == 0)
            rcp->setRegStatusOn();
        else
            rcp->setRegStatusOff();
    }
    return 0;
}

void AssociationRccp::propagateEvent(const condEventData &data) {
    AssocTrace trace(kErdTraceAssocPropagate);
    EventResponseRccp *er = responses();
    // Without the response class there is nowhere to queue, so the event is dropped.
    if (er == nullptr) return;
    auto *text = dynamic_cast<ERrmText *>(getRmcp());
    try {
        pv_char_t *cols[] = {colName("ResourceHandle"), colName("EventResponseHandle")};
        // Inactive associations are left out by the query itself, so the registration status is
        // not looked at. The method takes no class lock and works from the rows the query
        // returned.
        Selection found(pItsTable->select(cols, 2, "(ConditionHandle == $RH) && (ActiveFlag == 1)",
                                          data.condHandle));
        timeval when{static_cast<time_t>(data.eventTimeSec),
                     static_cast<suseconds_t>(data.eventTimeUsec)};
        // An Event carries at most one attribute, the first; with none, the constructor gets null
        // pointers and PV_UNKNOWN.
        const mc_attribute_t *first = data.attrCount > 0 ? data.attrs : nullptr;
        for (pv_int32_t row = 0; row < found.rows(); ++row) {
            pv_value_t assoc{}, response{};
            found->getFieldsByIndexV(row, 2, "ResourceHandle", &assoc, "EventResponseHandle",
                                     &response);
            // The handles that getFieldsByIndexV gives out have to be freed here. This one is
            // fetched but not needed.
            free(assoc.ptr_rsrc_handle);
            if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceAssocQueueBefore);
            // A failed allocation gives null instead of an exception. The response handle is still
            // freed before the null test, and only this response misses the event, as the loop
            // goes on.
            Event *event = new (std::nothrow)
                Event(data.condHandle, data.condName, data.nodeName, data.severity, data.rsrcHandle,
                      data.rsrcName, data.classDisplayName, data.className, &when,
                      data.rearmFlag ? MC_EVENT_RE_ARM : 0, data.expression, data.dattrDisplayName,
                      first ? first->mc_at_name : nullptr, first ? first->mc_at_dtype : PV_UNKNOWN,
                      first ? &first->mc_at_value : nullptr, response.ptr_rsrc_handle, text);
            // The handle is freed right after construction, so the event cannot go on using this
            // pointer.
            free(response.ptr_rsrc_handle);
            if (event == nullptr) {
                if (pTrace) pTrace->recordId(kErdErrors, 1, kErdTraceAssocNoEvent);
                continue;
            }
            // The event is handed over; nothing here touches or deletes it afterwards.
            er->QueueEvent(event);
            if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceAssocQueueAfter);
        }
    } catch (const std::exception &ex) {
        // The method has no result to report through, so an error is traced and released. Events
        // queued for earlier rows stay queued.
        cu_error_t *e = RMMapExceptionToErrorV1(ex);
        traceMapped("AssociationRccp::propagateEvent", e);
        if (e) cu_rel_error_1(e);
    }
}

// Looks for a row with this pair of handles, whatever its ActiveFlag is. The return code and the
// error are set together, which lets callers look at the error alone.
int AssociationRccp::validateAssoUnique(const pv_resource_handle_t *condition,
                                        const pv_resource_handle_t *response, cu_error_t **error) {
    AssocTrace trace(kErdTraceAssocValidateUnique);
    try {
        pv_char_t *cols[] = {colName("Name")};
        Selection found(pItsTable->select(
            cols, 1, "ConditionHandle==$RH && EventResponseHandle==$RH", condition, response));
        if (found.rows() > 0) {
            *error = package("AssociationRccp::validateAssoUnique", kErrDuplicate, kMsgDuplicate);
            return kErrDuplicate;
        }
    } catch (const std::exception &ex) {
        *error = RMMapExceptionToErrorV1(ex);
        traceMapped("AssociationRccp::validateAssoUnique", *error);
        return kErrRead;
    }
    return 0;
}

// An object can still be found after its resource was deleted, so isDeleted is asked as well.
int AssociationRccp::validateAssoRH(const pv_resource_handle_t *handle) {
    RMRcpV1 *rcp = findRcpByHandle(handle);
    return rcp && !rcp->isDeleted() ? 0 : kErrNoResource;
}

// Removes the associations that refer to a resource that goes away: kind 1 means the handle is a
// condition, kind 2 an event response. The caller gets no result; a failure is traced and ends the
// loop, and rows removed before it are still reported.
void AssociationRccp::deleteRHfromTable(int kind, const pv_resource_handle_t *handle) {
    ClassLock hold(this);
    ConditionRccp *cond = conditions();
    std::vector<pv_resource_handle_t *> undefined;
    bool removed = false;
    try {
        pv_char_t *cols[] = {colName("ResourceHandle"), colName("ConditionHandle")};
        Selection found(pItsTable->select(
            cols, 2, kind == 1 ? "ConditionHandle == $RH" : "EventResponseHandle == $RH", handle));
        for (pv_int32_t row = 0; row < found.rows(); ++row) {
            pv_value_t assoc{}, condition{};
            found->getFieldsByIndexV(row, 2, "ResourceHandle", &assoc, "ConditionHandle",
                                     &condition);
            auto *rcp = static_cast<AssociationRcp *>(findRcpByHandle(assoc.ptr_rsrc_handle));
            // A condition that goes drops its own registrations.
            if (kind == 2 && rcp && rcp->getItsRegStatus() == 1 && cond) {
                cond->unregCondRcp(condition.ptr_rsrc_handle);
                rcp->setRegStatusOff();
            }
            free(condition.ptr_rsrc_handle);
            pItsTable->deleteRows("ResourceHandle == $RH", assoc.ptr_rsrc_handle);
            removed = true;
            // Only bound resources are reported as undefined. Their handles have to outlive the
            // loop and are freed at the end of the method; the others are freed at once. isBoundTo
            // has to be asked before deleteRcp.
            if (rcp && rcp->isBoundTo())
                undefined.push_back(assoc.ptr_rsrc_handle);
            else
                free(assoc.ptr_rsrc_handle);
            if (rcp) rcp->deleteRcp();
        }
    } catch (const std::exception &ex) {
        cu_error_t *e = RMMapExceptionToErrorV1(ex);
        traceMapped("AssociationRccp::deleteRHfromTable", e);
        if (e) cu_rel_error_1(e);
    }
    if (removed) {
        // Dynamic class attribute 1 is reported once for the whole call, however many rows went.
        pv_uint32_t ids[] = {1};
        reportDynAttributeValues(ids, 1, nullptr);
    }
    if (!undefined.empty())
        notifyResourcesUndefined(undefined.data(), static_cast<pv_uint32_t>(undefined.size()));
    for (pv_resource_handle_t *h : undefined) free(h);
}

void AssociationRccp::enumerateResources(RMEnumResourcesResponseV1 *response) {
    AssocTrace trace(kErdTraceAssocEnumerate);
    answerEnumeration(this, response, [&] { answerHandles(pItsTable, response); });
}

void AssociationRccp::enumerateSelectResources(RMEnumResourcesResponseV1 *response,
                                               const char *select) {
    AssocTrace trace(kErdTraceAssocEnumerateSelect);
    answerEnumeration(this, response, [&] { answerSelectedHandles(pItsTable, select, response); });
}

void AssociationRccp::validateResourceHandles(RMValidateResourceHandlesResponseV1 *response,
                                              pv_resource_handle_t *handles, pv_uint32_t count) {
    // The lambda is true for a handle that has no object in this class.
    answerHandleChecks("AssociationRccp::validateResourceHandles", response, handles, count,
                       [this](pv_resource_handle_t *h) { return findRcpByHandle(h) == nullptr; });
    response->responseComplete();
}

void AssociationRccp::defineResource(RMDefineResourceResponseV1 *response, pv_structured_data_t *,
                                     rm_attribute_value *values, pv_uint32_t count) {
    AssocTrace trace(kErdTraceAssocDefine);
    const char op[] = "AssociationRccp::defineResource";
    ClassLock hold(this);
    ConditionRccp *cond = conditions();
    EventResponseRccp *er = responses();
    cu_error_t *e = nullptr;
    if (cond == nullptr)
        e = package(op, kErrNoCondClass, kMsgNoCondClass);
    else if (er == nullptr)
        e = noERClass();
    std::uint8_t seen = 0;
    bool active = false;
    const pv_resource_handle_t *condition = nullptr, *eventResponse = nullptr;
    // The first two columns are set by the class itself; AssociationInvAttrList names them as
    // invalid for the caller to give. Their slots stay null until the handle is made. The three
    // vectors are parallel, so each push has to go to all of them.
    std::vector<pv_char_t *> names = {colName("ResourceHandle"), colName("Variety")};
    std::vector<pv_value_t *> slots = {nullptr, nullptr};
    std::vector<pv_data_type_t> types = {PV_RSRC_HANDLE_PTR, PV_UINT32};
    // An error found above keeps the loop from running, so cond and er are not null inside it. The
    // first bad attribute ends the loop, and the caller gets that one error.
    for (pv_uint32_t i = 0; i < count && e == nullptr; ++i) {
        pv_uint32_t id = values[i].rm_attribute_id;
        const pv_value_t &v = values[i].rm_value;
        e = defineError(op, values[i], persResAttrs, kAssocNumPersRes, seen,
                        AssociationInvAttrList);
        if (e) break;
        if (id == kAssocActiveFlag) {
            if (v.val_uint32 > 1)
                e = package(op, kErrRange, kMsgActiveFlag);
            else
                active = v.val_uint32 == 1;
        } else if (id == kAssocConditionHandle) {
            if (cond->validateCondRH(v.ptr_rsrc_handle) != 0)
                e = package(op, kErrRange, kMsgBadCondition);
            condition = v.ptr_rsrc_handle;
        } else if (id == kAssocEventResponseHandle) {
            if (er->ValidateERRH(v.ptr_rsrc_handle) != 0)
                e = package(op, kErrRange, kMsgBadResponse);
            eventResponse = v.ptr_rsrc_handle;
        }
        if (e) break;
        // One bit for each attribute given: ConditionHandle and EventResponseHandle together make
        // 0x10 | 0x20 = 0x30, the required mask.
        seen = static_cast<std::uint8_t>(seen | (1u << id));
        names.push_back(colName(persResAttrs[id].pName));
        // This points into the caller's array, so the values must stay in place until addRow.
        slots.push_back(&values[i].rm_value);
        types.push_back(values[i].rm_data_type);
    }
    if (e == nullptr)
        e = missingError(op, AssociationReqdAttrList, seen, persResAttrs, kAssocNumPersRes);
    // The return code is not needed, as a duplicate or a failed read sets e.
    if (e == nullptr) validateAssoUnique(condition, eventResponse, &e);
    if (e != nullptr) {
        response->defineResourceResponse(nullptr, e);
        cu_rel_error_1(e);
        return;
    }
    pv_resource_handle_t handle{};
    AssociationRcp *rcp = nullptr;
    // Becomes true once success was sent. An exception after that, from the attribute report, is
    // only traced: the resource stays and no second response contradicts the first.
    bool answered = false;
    try {
        makeResourceHandles(static_cast<unsigned>(getRmcp()->getNodeNumber()), 0, 1, &handle);
        rcp = new (std::nothrow) AssociationRcp(&handle, this);
        if (rcp == nullptr) throw RMOperErrorV1(op, __LINE__, __FILE__, "new AssociationRcp", 0);
        pv_value_t handleValue{}, variety{};
        handleValue.ptr_rsrc_handle = &handle;
        variety.val_uint32 = 1;
        slots[0] = &handleValue;
        slots[1] = &variety;
        // The row goes in before the registration, so a failed write leaves no registration
        // behind.
        pItsTable->addRow(names.data(), slots.data(), types.data(),
                          static_cast<pv_uint32_t>(names.size()));
        if (active) {
            cond->regCondRcp(condition);
            rcp->setRegStatusOn();
        }
        response->defineResourceResponse(&handle, nullptr);
        answered = true;
        pv_uint32_t defined[] = {0};
        reportDynAttributeValues(defined, 1, nullptr);
    } catch (const std::exception &ex) {
        e = RMMapExceptionToErrorV1(ex);
        traceMapped(op, e);
        if (!answered) {
            if (rcp) rcp->deleteRcp();
            response->defineResourceResponse(nullptr, e);
        }
        cu_rel_error_1(e);
    }
}

void AssociationRccp::undefineResources(RMUndefineResourcesResponseV1 *response,
                                        pv_structured_data_t *, pv_resource_handle_t *handles,
                                        pv_uint32_t count) {
    AssocTrace trace(kErdTraceAssocUndefine);
    ClassLock hold(this);
    std::vector<pv_resource_handle_t *> undefined;
    bool removed = false;
    // The last lambda only notes that something was removed, so the class attribute is reported
    // once for the call and not at all if nothing went.
    undefineHandles(
        "AssociationRccp::undefineResources", response, handles, count,
        [this](pv_resource_handle_t *h) {
            return static_cast<AssociationRcp *>(findRcpByHandle(h));
        },
        undefined, [&](const pv_resource_handle_t &) { removed = true; });
    response->responseComplete();
    if (removed) {
        pv_uint32_t ids[] = {1};
        reportDynAttributeValues(ids, 1, nullptr);
    }
    // Sent after the response is complete. The handles are not freed here, unlike those collected
    // in deleteRHfromTable.
    if (!undefined.empty())
        notifyResourcesUndefined(undefined.data(), static_cast<pv_uint32_t>(undefined.size()));
}

void AssociationRccp::getClassAttributeValues(RMAttributeValueResponseV1 *response,
                                              pv_uint32_t *ids, pv_uint32_t count) {
    answerClassValues("AssociationRccp::getClassAttributeValues", response, ids, count,
                      persClassAttrs, kNumPersClass, pItsClassTable, true);
}

void AssociationRccp::invokeClassAction(RMActionResponseV1 *response, pv_uint32_t actionId,
                                        pv_structured_data_t *argument) {
    // Action 0 is the only one; another id is answered with an error that names it. Both ways end
    // in the same responseComplete, so setActiveFlags does not call it.
    if (actionId == 0) {
        setActiveFlags(response, argument);
    } else {
        cu_error_t *e = package("AssociationRccp::invokeClassAction", kErrBadAction,
                                kMsgBadActionId, static_cast<int>(actionId), "ZEL.Association");
        response->actionErrorResponse(static_cast<int>(actionId), e);
        cu_rel_error_1(e);
    }
    response->responseComplete();
}

// Takes two parallel arrays, the handles and their new flags. A fault in the shape of the argument
// refuses the whole action, while an unknown handle is answered singly and the rest go on. The
// class lock is held until the registrations at the end are done.
void AssociationRccp::setActiveFlags(RMActionResponseV1 *response, pv_structured_data_t *argument) {
    const char op[] = "AssociationRccp::setActiveFlags";
    ClassLock hold(this);
    cu_error_t *e = nullptr;
    if (argument == nullptr || argument->element_count < 2)
        e = package(op, kErrActionArg, kMsgActionCount);
    else if (argument->elements[0].data_type != PV_RSRC_HANDLE_PTR_ARRAY ||
             argument->elements[1].data_type != PV_INT32_ARRAY)
        e = package(op, kErrActionArg, kMsgActionType);
    const pv_array_t *handles = e ? nullptr : argument->elements[0].value.ptr_array;
    const pv_array_t *flags = e ? nullptr : argument->elements[1].value.ptr_array;
    pv_uint32_t n = handles ? handles->element_count : 0;
    // A null array counts as empty, so two arrays that are null or empty pass and the action
    // changes nothing.
    if (e == nullptr && n != (flags ? flags->element_count : 0))
        e = package(op, kErrActionArg, kMsgActionCount);
    if (e) {
        response->actionErrorResponse(0, e);
        cu_rel_error_1(e);
        return;
    }
    // The handles are copied by value, because current, from which they are read, ends with each
    // pass of the loop.
    std::vector<pv_resource_handle_t> toRegister, toUnregister;
    for (pv_uint32_t i = 0; i < n; ++i) {
        pv_resource_handle_t *h = handles->elements[i].ptr_rsrc_handle;
        pv_int32_t f = flags->elements[i].val_int32;
        auto *rcp = h && validateAssoRH(h) == 0 ? static_cast<AssociationRcp *>(findRcpByHandle(h))
                                                : nullptr;
        if (rcp == nullptr) {
            // Room for a record of two elements: an 8-byte header and two elements of 16 bytes
            // make 40. The alignment is needed because the bytes are used as a structure that
            // holds a pointer.
            alignas(8) unsigned char bytes[8 + 2 * 16] = {};
            auto *sd = reinterpret_cast<pv_structured_data_t *>(bytes);
            sd->element_count = 2;
            sd->elements[0].data_type = PV_INT32;
            sd->elements[0].value.val_int32 = 1;
            sd->elements[1].data_type = PV_RSRC_HANDLE_PTR;
            sd->elements[1].value.ptr_rsrc_handle = h;
            response->actionResponse(0, sd);
            continue;
        }
        AssocRead current({kAssocActiveFlag, kAssocConditionHandle});
        cu_error_t *re = nullptr;
        if (rcp->getPersResourceAttrsFromTable(current.values.data(), 2, &re) != 0) {
            if (re) cu_rel_error_1(re);
            continue;
        }
        // An unchanged flag causes no write and no report, and the registration is left as it is.
        if (static_cast<pv_int32_t>(current.values[0].rm_value.val_uint32) == f) continue;
        pv_resource_handle_t condition = *current.values[1].rm_value.ptr_rsrc_handle;
        rm_attribute_value flag{kAssocActiveFlag, PV_UINT32, {}};
        flag.rm_value.val_uint32 = static_cast<pv_uint32_t>(f);
        cu_error_t *we = nullptr;
        if (rcp->setPersResourceAttrsToTable(&flag, 1, &we) != 0) {
            if (we) cu_rel_error_1(we);
            continue;
        }
        // Only a flag of 1 makes an association active: events reach its
        // response only then, so only then is its condition registered.
        if (f == 1 && rcp->getItsRegStatus() == 0) toRegister.push_back(condition);
        if (f != 1 && rcp->getItsRegStatus() == 1) toUnregister.push_back(condition);
        if (f == 1)
            rcp->setRegStatusOn();
        else
            rcp->setRegStatusOff();
        rcp->reportConfigChanged(&flag, 1);
    }
    // The condition class is called only after the loop. A condition that is in both lists is
    // registered before it is unregistered.
    if (ConditionRccp *cond = conditions()) {
        for (pv_resource_handle_t &c : toRegister) cond->regCondRcp(&c);
        for (pv_resource_handle_t &c : toUnregister) cond->unregCondRcp(&c);
    }
}

cu_error_t *AssociationRccp::badClassAttrIdError(const char *method) {
    return package(("AssociationRccp::" + std::string(method)).c_str(), kErrAttr, kMsgBadId);
}

// ---- the resources ----

AssociationRcp::AssociationRcp(const pv_resource_handle_t *handle, RMRccpV1 *rccp)
    : RMTableRcpV1(handle, rccp, 1, kAssocNumPersRes, kNumDynRes) {}

int AssociationRcp::getPersResourceAttrsFromTable(rm_attribute_value *values, pv_uint32_t count,
                                                  cu_error_t **error) {
    return readResourceRow("AssociationRcp::getPersResourceAttrsFromTable", getRccp()->getTable(),
                           getResourceHandle(), persResAttrs, values, count, error, kErrRead);
}

int AssociationRcp::setPersResourceAttrsToTable(rm_attribute_value *values, pv_uint32_t count,
                                                cu_error_t **error) {
    return writeResourceRow("AssociationRcp::setPersResourceAttrsToTable", getRccp()->getTable(),
                            getResourceHandle(), persResAttrs, values, count, error, kErrWrite);
}

int AssociationRcp::undefineThisFromTable(cu_error_t **error) {
    // Unregistering needs the condition handle, which is read from the row, so it has to come
    // before the row is deleted. If the read fails, the method returns with row and registration
    // as they were.
    if (itsRegStatus.load() == 1) {
        ConditionRccp *cond = getRccp()->conditions();
        if (cond == nullptr) {
            *error =
                package("AssociationRcp::undefineThisFromTable", kErrNoCondClass, kMsgNoCondClass);
            return kErrNoCondClass;
        }
        AssocRead current({kAssocConditionHandle});
        if (getPersResourceAttrsFromTable(current.values.data(), 1, error) != 0) return kErrRead;
        cond->unregCondRcp(current.values[0].rm_value.ptr_rsrc_handle);
        itsRegStatus = 0;
    }
    try {
        getRccp()->getTable()->deleteRows("ResourceHandle == $RH", getResourceHandle());
    } catch (const std::exception &ex) {
        *error = RMMapExceptionToErrorV1(ex);
        traceMapped("AssociationRcp::undefineThisFromTable", *error);
        return kErrWrite;
    }
    return 0;
}

int AssociationRcp::reportConfigChanged(rm_attribute_value *changed, pv_uint32_t count) {
    std::vector<rm_attribute_value> notify;
    // Attributes for which isNotified is false are left out, and if none remain no notification is
    // sent. The configuration change below is reported in either case.
    for (pv_uint32_t i = 0; i < count; ++i)
        if (isNotified(changed[i].rm_attribute_id)) notify.push_back(changed[i]);
    if (!notify.empty())
        notifyPersistentResourceAttrsModified(notify.data(),
                                              static_cast<pv_uint32_t>(notify.size()));
    // The class name is needed: the method of the same name in this class hides the base version.
    RMTableRcpV1::reportConfigChanged(kAssocConfigChanged);
    return 0;
}

void AssociationRcp::getAttributeValues(RMAttributeValueResponseV1 *response, pv_uint32_t *ids,
                                        pv_uint32_t count) {
    // The lock spans both the isDeleted test and the read, so undefineResources, which takes the
    // same lock, cannot come between them.
    ClassLock hold(getRccp());
    answerResourceValues("AssociationRcp::getAttributeValues", response, ids, count,
                         kAssocNumPersRes, isDeleted(),
                         [this](rm_attribute_value *values, pv_uint32_t n, cu_error_t **e) {
                             return getPersResourceAttrsFromTable(values, n, e);
                         });
}

void AssociationRcp::setAttributeValues(RMAttributeIdResponseV1 *response,
                                        rm_attribute_value *values, pv_uint32_t count) {
    const char op[] = "AssociationRcp::setAttributeValues";
    AssociationRccp *rccp = getRccp();
    ClassLock hold(rccp);
    if (isDeleted()) {
        answerSetNoResource(op, response, values, count);
        return;
    }
    // Answers for one attribute and releases the record, so the record must not be used after the
    // call.
    auto fail = [&](pv_uint32_t id, cu_error_t *e) {
        response->attributeIdResponse(static_cast<int>(id), e);
        cu_rel_error_1(e);
    };
    std::uint32_t seen = 0;
    bool failed = false;
    const pv_uint32_t *newFlag = nullptr;
    const pv_resource_handle_t *newCondition = nullptr, *newResponse = nullptr;
    Updates updates;
    // Unlike in defineResource, the loop goes on after a fault, so that each bad attribute gets
    // its own answer.
    for (pv_uint32_t i = 0; i < count; ++i) {
        cu_error_t *e = setError(op, values[i], persResAttrs, kAssocNumPersRes, seen);
        pv_uint32_t id = values[i].rm_attribute_id;
        if (e == nullptr && id == kAssocActiveFlag && values[i].rm_value.val_uint32 > 1)
            e = package(op, kErrRange, kMsgActiveFlag);
        if (e) {
            fail(id, e);
            failed = true;
            continue;
        }
        seen |= 1u << id;
        if (id == kAssocActiveFlag) newFlag = &values[i].rm_value.val_uint32;
        if (id == kAssocConditionHandle) newCondition = values[i].rm_value.ptr_rsrc_handle;
        if (id == kAssocEventResponseHandle) newResponse = values[i].rm_value.ptr_rsrc_handle;
        updates.add(persResAttrs[id].pName, values[i], isNotified(id));
    }
    ConditionRccp *cond = nullptr;
    // Both attributes affect which condition is registered, so the condition class is required for
    // them. A change of Name alone goes on without it.
    if (newFlag || newCondition) {
        cond = rccp->conditions();
        if (cond == nullptr) {
            fail(kAssocConditionHandle, package(op, kErrNoCondClass, kMsgNoCondClass));
            failed = true;
        }
    }
    if (newCondition && cond && cond->validateCondRH(newCondition) != 0) {
        fail(kAssocConditionHandle, package(op, kErrRange, kMsgBadCondition));
        failed = true;
    }
    if (newResponse) {
        EventResponseRccp *er = rccp->responses();
        if (er == nullptr) {
            fail(kAssocEventResponseHandle, noERClass());
            failed = true;
        } else if (er->ValidateERRH(newResponse) != 0) {
            fail(kAssocEventResponseHandle, package(op, kErrRange, kMsgBadResponse));
            failed = true;
        }
    }
    // One bad attribute stops the entire change before anything is written. The answers for the
    // bad ones have already been sent.
    if (failed || updates.count() == 0) {
        response->responseComplete();
        return;
    }
    // All six attributes are asked for in id order, so the values can be indexed by id. The read
    // has to come before the write, as the old condition handle is needed afterwards to
    // unregister.
    AssocRead current({kAssocResourceHandle, kAssocName, kAssocVariety, kAssocActiveFlag,
                       kAssocConditionHandle, kAssocEventResponseHandle});
    cu_error_t *e = nullptr;
    // Uniqueness concerns the pair as it will be after the change, so a half that is not being set
    // is taken from the stored row. With only a new response, for example, the stored condition is
    // paired with it.
    if (getPersResourceAttrsFromTable(current.values.data(), kAssocNumPersRes, &e) == 0 &&
        (newCondition || newResponse))
        rccp->validateAssoUnique(
            newCondition ? newCondition
                         : current.values[kAssocConditionHandle].rm_value.ptr_rsrc_handle,
            newResponse ? newResponse
                        : current.values[kAssocEventResponseHandle].rm_value.ptr_rsrc_handle,
            &e);
    // An error from the read or from the uniqueness check keeps the write from happening.
    if (e == nullptr) setPersResourceAttrsToTable(values, count, &e);
    if (e != nullptr) {
        // The attributes are written in one call, so its error is given for each one that was to
        // be changed.
        for (pv_uint32_t id : updates.ids) response->attributeIdResponse(static_cast<int>(id), e);
        cu_rel_error_1(e);
        response->responseComplete();
        return;
    }
    // The flag as it stands after the write: the new one if given, else the stored one.
    pv_uint32_t flag = newFlag ? *newFlag : current.values[kAssocActiveFlag].rm_value.val_uint32;
    const pv_resource_handle_t *oldCondition =
        current.values[kAssocConditionHandle].rm_value.ptr_rsrc_handle;
    const pv_resource_handle_t *condition = newCondition ? newCondition : oldCondition;
    // Still null when neither the flag nor the condition was set, for instance on a change of
    // Name.
    if (cond == nullptr) cond = rccp->conditions();
    if (cond) {
        // Brings the registration in line with the flag. Status 0 with flag 1 registers, which
        // also repeats an attempt that failed in registerActiveRes. Status 1 with flag 0 drops the
        // old condition even if a new one was given in the same call, since the old one is what
        // was registered.
        if (itsRegStatus == 0 && flag == 1) {
            cond->regCondRcp(condition);
            itsRegStatus = 1;
        } else if (itsRegStatus == 1 && flag == 0) {
            cond->unregCondRcp(oldCondition);
            itsRegStatus = 0;
        } else if (itsRegStatus == 1 && flag == 1 && newCondition) {
            // The status stays 1 here, as one registration replaces the other; the new condition
            // is registered before the old one is dropped.
            cond->regCondRcp(newCondition);
            cond->unregCondRcp(oldCondition);
        }
    }
    response->responseComplete();
    // Notifications follow the completed response and are reached only when the write has
    // succeeded.
    if (!updates.notify.empty())
        notifyPersistentResourceAttrsModified(updates.notify.data(),
                                              static_cast<pv_uint32_t>(updates.notify.size()));
    RMTableRcpV1::reportConfigChanged(kAssocConfigChanged);
}

void AssociationRcp::computeDynValues(const pv_uint32_t *ids, pv_uint32_t count,
                                      std::vector<rm_attribute_value> &values) {
    configChangedValues(ids, count, values);
}

bool AssociationRcp::readPersValues(std::vector<rm_attribute_value> &values) {
    return readForReport(this, values);
}

cu_error_t *AssociationRcp::badResAttrIdError(const char *method) {
    return package(("AssociationRcp::" + std::string(method)).c_str(), kErrAttr, kMsgBadId);
}

RMRccpV1 *initAssociation(const char *className, rm_object_type type, ERrmRmcp *rmcp) {
    // Exceptions of the constructor pass on to the caller, who otherwise gets the new object as
    // its base type.
    return new AssociationRccp(className, type, rmcp);
}
