// The class control point: its method tables, resource list, finders,
// resource binding, handles and notifications.
#include <pv/rmf_control.h>
#include <pv/rmf_exception.h>
#include <pv/rmf_tree.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "control_internal.h"
#include "library.h"
#include "request_trace.h"

using namespace pv::rmf;

namespace {

cu_error_t *packageText(int id, const char *text) {
    cu_error_t *error = nullptr;
    cu_pkg_error_1(&error, id, nullptr, nullptr, 1, 1, text);
    return error;
}

void bareExit(unsigned int id) {
    if (infoLevel() >= 1) recordBare(id);
}

// One flag for the process, shared by every class object, so the id generator is set up once
// however many classes make handles.
std::once_flag resourceIdsReady;

}  // namespace

// Keeps two tables of each kind: the library's default methods as they came, through which this
// class calls the library, and a copy given to the stub setters. The mutex, the name and the
// registration follow in that order. A failure there undoes the earlier steps by hand, since the
// destructor does not run for an object whose constructor throws.
RMRccpV1::RMRccpV1(const char *className, rm_object_type type, RMRmcpV1 *rmcp)
    : itsLibToken(nullptr),
      pItsRmcp(rmcp),
      itsRccpMethods{},
      itsOwnRccpMethods{},
      itsRcpMethods{},
      itsOwnRcpMethods{},
      pItsFirstRcp(nullptr),
      itsId(0),
      pItsClassName(nullptr),
      pItsResourceTable(nullptr) {
    if (className == nullptr || className[0] == '\0') {
        traceEnter(541);
        throw RMClassNameMissingV1("RMRccp::RMRccp", __LINE__, __FILE__);
    }
    traceEnter(541, 542, [&](TraceData &d) { d.str(className); });
    int rc = library.defaultRccp(type, &itsRccpMethods);
    if (rc != 0)
        RMMapErrorToExceptionV1("RMRccp::RMRccp", __LINE__, __FILE__, "rm_get_default_RCCP_methods",
                                rc);
    // Copied before the stubs go in, so that itsRccpMethods keeps the library's own entries, which
    // the notifications and default operations below call.
    itsOwnRccpMethods = itsRccpMethods;
    setRCCPStubAddresses(&itsOwnRccpMethods);
    rc = library.defaultRcp(type, &itsRcpMethods);
    if (rc != 0)
        RMMapErrorToExceptionV1("RMRccp::RMRccp", __LINE__, __FILE__, "rm_get_default_RCP_methods",
                                rc);
    itsOwnRcpMethods = itsRcpMethods;
    setRCPStubAddresses(&itsOwnRcpMethods);
    RMInitMutex(&itsGblMutex);
    std::size_t n = std::strlen(className) + 1;
    pItsClassName = static_cast<char *>(std::malloc(n));
    if (pItsClassName == nullptr) {
        pthread_mutex_destroy(&itsGblMutex);
        throw RMOperErrorV1("RMRccp::RMRccp", __LINE__, __FILE__, "malloc", 0);
    }
    std::memcpy(pItsClassName, className, n);
    try {
        rc = rmcp->getResourceClassId(pItsClassName, &itsId);
        if (rc != 0)
            RMMapErrorToExceptionV1("RMRccp::RMRccp", __LINE__, __FILE__, "getResourceClassId", rc);
        rmcp->addRccp(this);
    } catch (...) {
        std::free(pItsClassName);
        pthread_mutex_destroy(&itsGblMutex);
        throw;
    }
    bareExit(543);
}

// Deletes the resources while the class is still registered and its mutex usable. Each one leaves
// the list through removeRcp, which takes the mutex again in this thread, so the mutex has to be
// recursive. It is released before it is destroyed, as destroying a locked mutex is undefined.
RMRccpV1::~RMRccpV1() {
    traceEnter(544, 545, [&](TraceData &d) { d.str(pItsClassName); });
    lock();
    while (pItsFirstRcp != nullptr) delete pItsFirstRcp->rcp;  // unlinks itself
    pItsRmcp->removeRccp(this);
    std::free(pItsClassName);
    pItsClassName = nullptr;
    unlock();
    pthread_mutex_destroy(&itsGblMutex);
    bareExit(546);
}

// ---- resource list ----

void RMRccpV1::addRcp(RMRcpV1 *rcp) {
    lockRccpV1 hold(this);
    auto *node = static_cast<RcpNode *>(std::malloc(sizeof(RcpNode)));
    if (node == nullptr) throw RMOperErrorV1("RMRccp::addRcp", __LINE__, __FILE__, "malloc", 0);
    node->next = pItsFirstRcp;
    node->rcp = rcp;
    pItsFirstRcp = node;
}

// Frees the node and leaves the object itself to the caller; an object that is not in the list is
// ignored. The class destructor counts on this unlinking, as its loop ends only when the list is
// empty.
void RMRccpV1::removeRcp(RMRcpV1 *rcp) {
    lockRccpV1 hold(this);
    for (RcpNode **at = &pItsFirstRcp; *at != nullptr; at = &(*at)->next) {
        if ((*at)->rcp == rcp) {
            RcpNode *gone = *at;
            *at = gone->next;
            std::free(gone);
            return;
        }
    }
}

// The caller must hold the class mutex. Deleted resources that are still in the list are passed
// over, so their handles count as unknown.
RMRcpV1 *RMRccpV1::find(const pv_resource_handle_t *handle) {
    for (RcpNode *n = pItsFirstRcp; n != nullptr; n = n->next)
        if (!n->rcp->isDeleted() && cu_rsrcs_are_same_1(n->rcp->getResourceHandle(), handle))
            return n->rcp;
    return nullptr;
}

// Returns the object without a reservation, so the mutex no longer protects it once this returns.
// A caller that keeps the pointer needs a hold on it, as findAndReserveRcp gives.
RMRcpV1 *RMRccpV1::findRcpByHandle(const pv_resource_handle_t *handle) {
    traceEnter(593);
    RMRcpV1 *found;
    {
        lockRccpV1 hold(this);
        found = find(handle);
    }
    unsigned int level = infoLevel();
    if (level >= 2) {
        TraceData d;
        d.ptr(found);
        d.record(595);
    } else if (level == 1) {
        recordBare(594);
    }
    return found;
}

// Like findRcpByHandle, but a found object comes back with one reference more, which the caller
// must give back with unreserve. Null means not found and leaves nothing to give back.
RMRcpV1 *RMRccpV1::findAndReserveRcp(const pv_resource_handle_t *handle) {
    traceEnter(596);
    RMRcpV1 *found;
    {
        // Reserved under the class mutex, so that the last unreserve, which
        // checks the count again under it, cannot free the object meanwhile.
        lockRccpV1 hold(this);
        found = find(handle);
        if (found != nullptr) found->reserve();
    }
    unsigned int level = infoLevel();
    if (level >= 2) {
        TraceData d;
        d.ptr(found);
        d.record(598);
    } else if (level == 1) {
        recordBare(597);
    }
    return found;
}

// The class mutex is held during the whole walk, calls included. A function that returns 0 ends it
// early.
void RMRccpV1::enumerateRcps(int (*function)(void *, RMRcpV1 *, int), void *token) {
    lockRccpV1 hold(this);
    for (RcpNode *n = pItsFirstRcp; n != nullptr;) {
        // Read before the call, because the function may delete its object, as destructRcp does,
        // and the node is freed with it.
        RcpNode *next = n->next;
        if (!n->rcp->isDeleted() && function(token, n->rcp, next == nullptr ? 1 : 0) == 0) return;
        n = next;
    }
}

int destructRcp(void *, RMRcpV1 *rcp, int) {
    delete rcp;
    return 1;
}

// The default makes no object: it packages an error and returns null, and bindRCP sends that error
// as the answer for the handle.
RMRcpV1 *RMRccpV1::createRCP(pv_resource_handle_t *, cu_error_t **error) {
    RMPkgCommonErrorV1(RM_COMMON_ERROR(0xA), nullptr, error);
    return nullptr;
}

// ---- binding ----

void RMRccpV1::bindRCP(RMBindRCPResponseV1 *response, rm_bind_RCP_data *data, pv_uint32_t count) {
    // Each entry is answered on its own, so a bad handle does not stop the ones after it. On
    // success the object keeps one reference for as long as it is bound, whether it was found or
    // newly created, and unbindRCP gives that back.
    for (pv_uint32_t i = 0; i < count; ++i) {
        cu_error_t *error = nullptr;
        RMRcpV1 *rcp = findAndReserveRcp(data[i].rm_resource_handle);
        // A binding holds one reference: a second bind replaces the token.
        bool extra = rcp != nullptr && rcp->isBoundTo();
        if (rcp == nullptr) {
            rcp = createRCP(data[i].rm_resource_handle, &error);
            if (rcp != nullptr) rcp->reserve();
        }
        if (rcp != nullptr) {
            response->bindRCPResponse(data[i].rm_lib_token, rcp);
            rcp->setLibraryToken(data[i].rm_lib_token);
            // Counting only the references of the binding, a second bind goes from 1 to 2 in
            // findAndReserveRcp and back to 1 here.
            if (extra) rcp->unreserve();
        } else {
            if (error == nullptr) error = packageText(RM_COMMON_ERROR(8), "Invalid Handle");
            response->bindRCPErrorResponse(data[i].rm_lib_token, error);
        }
        if (error != nullptr) cu_rel_error_1(error);
    }
    response->responseComplete();
}

void RMRccpV1::unbindRCP(RMUnbindRCPResponseV1 *response, RMRcpV1 **resources, pv_uint32_t count) {
    for (pv_uint32_t i = 0; i < count; ++i) {
        RMRcpV1 *rcp = resources[i];
        // A token that is not null marks the object as bound. A null entry and an object that is
        // not bound take the same error path, so a reference is given back only where a binding
        // took one.
        rm_lib_token_t token = rcp != nullptr ? rcp->getLibraryToken() : nullptr;
        if (token != nullptr) {
            response->unbindRCPResponse(token, nullptr);
            rcp->setLibraryToken(nullptr);
            // Comes last, because it may give back the final reference; rcp is not touched after
            // it.
            rcp->unreserve();
        } else {
            cu_error_t *error = packageText(RM_COMMON_ERROR(8), "Invalid handle specified.");
            response->unbindRCPResponse(nullptr, error);
            cu_rel_error_1(error);
        }
    }
    response->responseComplete();
}

// ---- handles ----

void RMRccpV1::makeResourceHandles(unsigned int nodeNumber, unsigned int fixed, unsigned int count,
                                   pv_resource_handle_t *handles) {
    // Without fixed the caller's node number is ignored and 0xffff goes into every handle. With
    // fixed it is cut to 16 bits below, so it has to be at most 65535.
    if (fixed == 0) nodeNumber = 0xffff;
    // A failed set-up throws out of call_once, so the next call tries again.
    std::call_once(resourceIdsReady, [] {
        int rc = cu_gen_rsrc_ids_init_1();
        if (rc != 0)
            RMMapErrorToExceptionV1("RMRccp::makeResourceHandle", __LINE__, __FILE__,
                                    "cu_create_uuids_init", rc);
    });
    for (unsigned int i = 0; i < count; ++i) {
        pv_resource_id_t id;
        int rc = cu_gen_rsrc_ids_1(&id, 1);
        if (rc != 0)
            RMMapErrorToExceptionV1("RMRccp::makeResourceHandle", __LINE__, __FILE__,
                                    "cu_create_uuids", rc);
        handles[i] =
            cu_gen_resource_handle_ext_1(id, static_cast<pv_uint16_t>(nodeNumber), itsId, fixed);
    }
}

// ---- notifications ----

int RMRccpV1::notifyResourcesUndefined(pv_resource_handle_t **handles, pv_uint32_t count) {
    return notify(
        159, this, count, [&] { traceHandlePtrs(handles, count); },
        [&] {
            // The library takes the handles side by side.
            std::vector<pv_resource_handle_t> list(count);
            // Each pointer is followed here, so none may be null. The copies live until the
            // library call has returned.
            for (pv_uint32_t i = 0; i < count; ++i) list[i] = *handles[i];
            return itsRccpMethods.NotifyResourcesUndefined(getLibraryToken(), this, list.data(),
                                                           count);
        });
}

int RMRccpV1::notifyPersistentClassAttrsModified(rm_attribute_value *values, pv_uint32_t count) {
    return notify(
        163, this, count, [&] { traceAttrValues(values, count); },
        [&] {
            return itsRccpMethods.NotifyPersistentClassAttrsModified(getLibraryToken(), this,
                                                                     values, count);
        });
}

int RMRccpV1::notifyDynamicClassAttrsModified(rm_attribute_value *values, pv_uint32_t count) {
    return notify(
        167, this, count, [&] { traceAttrValues(values, count); },
        [&] {
            return itsRccpMethods.NotifyDynamicClassAttrsModified(getLibraryToken(), this, values,
                                                                  count);
        });
}

int RMRccpV1::notifyMatchSetsChanged(pv_resource_handle_t *handle, rm_match_set_change *changes,
                                     pv_uint32_t count) {
    return notify(
        586, this, count, [&] { traceMatchSetChanges(changes, count); },
        [&] {
            return itsRccpMethods.NotifyMatchSetsChanged(getLibraryToken(), this, handle, changes,
                                                         count);
        });
}

int RMRccpV1::notifyNewCoordinator() {
    return notify(
        175, this, 0, [] {},
        [&] { return itsRccpMethods.NotifyNewCoordinator(getLibraryToken(), this); });
}

int RMRccpV1::sendMessage(pv_uint32_t kind, pv_uint32_t *nodes, pv_uint32_t count, void *data,
                          pv_uint32_t length) {
    return itsRccpMethods.SendMessage(getLibraryToken(), this, kind, nodes, count, data, length);
}

// ---- default operations: the library's answers ----

void RMRccpV1::reportDynAttributeValues(pv_uint32_t *, pv_uint32_t, RMAttributeValueResponseV1 *) {}
// Both default reports send nothing. The monitor passes the dynamic one a null response, so a
// class with its own version has to expect null.
void RMRccpV1::reportPersAttributeValues(pv_uint32_t *, pv_uint32_t, RMAttributeValueResponseV1 *) {
}

// The pattern of the default operations: the library's method answers through the library's
// response, which getLibResp takes out of r, and afterDefault then deals with r itself. The type
// argument is the RMx class that goes with the type of r, so the two have to change together. The
// call uses itsRccpMethods, since itsOwnRccpMethods has been given to the stub setter.
void RMRccpV1::enumerateResources(RMEnumResourcesResponseV1 *r) {
    itsRccpMethods.EnumerateResources(this, r->getLibResp());
    afterDefault<RMxEnumResourcesResponseV1>(r);
}
void RMRccpV1::enumerateSelectResources(RMEnumResourcesResponseV1 *r, const char *select) {
    itsRccpMethods.EnumerateSelectResources(this, r->getLibResp(), select);
    afterDefault<RMxEnumResourcesResponseV1>(r);
}
void RMRccpV1::validateResourceHandles(RMValidateResourceHandlesResponseV1 *r,
                                       pv_resource_handle_t *handles, pv_uint32_t count) {
    itsRccpMethods.ValidateResourceHandles(this, r->getLibResp(), handles, count);
    afterDefault<RMxValidateResourceHandlesResponseV1>(r);
}
void RMRccpV1::defineResource(RMDefineResourceResponseV1 *r, pv_structured_data_t *data,
                              rm_attribute_value *values, pv_uint32_t count) {
    itsRccpMethods.DefineResource(this, r->getLibResp(), data, values, count);
    afterDefault<RMxDefineResourceResponseV1>(r);
}
void RMRccpV1::undefineResources(RMUndefineResourcesResponseV1 *r, pv_structured_data_t *data,
                                 pv_resource_handle_t *handles, pv_uint32_t count) {
    itsRccpMethods.UndefineResources(this, r->getLibResp(), data, handles, count);
    afterDefault<RMxUndefineResourcesResponseV1>(r);
}
void RMRccpV1::refreshConfig(RMSimpleResponseV1 *r) {
    itsRccpMethods.RefreshConfig(this, r->getLibResp());
    afterDefault<RMxSimpleResponseV1>(r);
}
void RMRccpV1::performIntegrityChecks(RMIntegrityCheckResponseV1 *r,
                                      hub_integrity_check_type_t type, int flags) {
    itsRccpMethods.PerformIntegrityChecks(this, r->getLibResp(), type, flags);
    afterDefault<RMxIntegrityCheckResponseV1>(r);
}
void RMRccpV1::getClassAttributeValues(RMAttributeValueResponseV1 *r, pv_uint32_t *ids,
                                       pv_uint32_t count) {
    itsRccpMethods.GetClassAttributeValues(this, r->getLibResp(), ids, count);
    afterDefault<RMxAttributeValueResponseV1>(r);
}
// The answer is an attribute id response, not a value response, so the type argument differs from
// that of getClassAttributeValues.
void RMRccpV1::setClassAttributeValues(RMAttributeIdResponseV1 *r, rm_attribute_value *values,
                                       pv_uint32_t count) {
    itsRccpMethods.SetClassAttributeValues(this, r->getLibResp(), values, count);
    afterDefault<RMxAttributeIdResponseV1>(r);
}
void RMRccpV1::invokeClassAction(RMActionResponseV1 *r, pv_uint32_t action,
                                 pv_structured_data_t *data) {
    itsRccpMethods.InvokeClassAction(this, r->getLibResp(), action, data);
    afterDefault<RMxActionResponseV1>(r);
}
void RMRccpV1::coordinatorElected(RMSimpleResponseV1 *r) {
    itsRccpMethods.CoordinatorElected(this, r->getLibResp());
    afterDefault<RMxSimpleResponseV1>(r);
}
void RMRccpV1::enablePersClassAttrsNotification(RMAttributeValueResponseV1 *r, pv_uint32_t *ids,
                                                pv_uint32_t count) {
    itsRccpMethods.EnablePersClassAttrsNotification(this, r->getLibResp(), ids, count);
    afterDefault<RMxAttributeValueResponseV1>(r);
}
void RMRccpV1::disablePersClassAttrsNotification(RMAttributeIdResponseV1 *r, pv_uint32_t *ids,
                                                 pv_uint32_t count) {
    itsRccpMethods.DisablePersClassAttrsNotification(this, r->getLibResp(), ids, count);
    afterDefault<RMxAttributeIdResponseV1>(r);
}
void RMRccpV1::startMonitoringClassAttrs(RMAttributeValueResponseV1 *r, rm_monitoring_data *data,
                                         pv_uint32_t count) {
    itsRccpMethods.StartMonitoringClassAttrs(this, r->getLibResp(), data, count);
    afterDefault<RMxAttributeValueResponseV1>(r);
}
void RMRccpV1::stopMonitoringClassAttrs(RMAttributeIdResponseV1 *r, pv_uint32_t *ids,
                                        pv_uint32_t count) {
    itsRccpMethods.StopMonitoringClassAttrs(this, r->getLibResp(), ids, count);
    afterDefault<RMxAttributeIdResponseV1>(r);
}

// Match sets are monitored over the class's registry resource table; with
// no table attached the class has none to offer.
namespace {

// The resource table reports here, its key value being the resource handle.
void stubChangeCallback(void *token, pv_value_t *key, rm_match_set_change *changes,
                        pv_uint32_t count) {
    // The token is the class object that startMonitoringMatchSet gave to setChangeCallback. The
    // key is read as a handle pointer, so the table's key has to be of that type. The
    // notification's return code is dropped.
    static_cast<RMRccpV1 *>(token)->notifyMatchSetsChanged(key->ptr_rsrc_handle, changes, count);
}

// Null, the empty string and text of only spaces, tabs and newlines count as no selection, and the
// caller then lists every row.
bool blank(const char *text) {
    if (text == nullptr) return true;
    for (; *text != '\0'; ++text)
        if (*text != ' ' && *text != '\t' && *text != '\n') return false;
    return true;
}

void answerNoTable(RMEnumResourcesResponseV1 *r) {
    cu_error_t *error = nullptr;
    RMPkgCommonErrorV1(RM_COMMON_ERROR(0), nullptr, &error);
    r->responseCompleteError(error);
    cu_rel_error_1(error);
}

}  // namespace

// Registers the match set and lists the resources that match now, both under one exclusive lock on
// the table, so that another thread's change cannot slip in between the two. A failure ends the
// response with an error, even when some rows have already been sent.
void RMRccpV1::startMonitoringMatchSet(RMEnumResourcesResponseV1 *r, const char *select,
                                       pv_uint64_t matchSetId, pv_uint32_t options) {
    RMBaseTableV1 *table = pItsResourceTable;
    if (table == nullptr) {
        answerNoTable(r);
        return;
    }
    RMTreeV1 *tree = table->getTree();
    void *lockSet = nullptr;
    bool added = false;
    RMTableV1 *selection = nullptr;
    RMBaseTableV1 *source = table;
    RMTableMetadata *metadata = nullptr;
    try {
        RMBaseTableV1 *exclusive[1] = {table};
        // Waits until the table is free. The tree allows one lock set per thread, so the calling
        // thread must not hold one already.
        lockSet = tree->lockTables(nullptr, 0, exclusive, 1, RM_SCOPE_LOCAL);
        // Set before the monitor is added, so that the first change already has somewhere to go.
        table->setChangeCallback(stubChangeCallback, this);
        table->addChangeMonitor(select, matchSetId, options);
        added = true;
        if (!blank(select)) {
            // The client's text is matched as written, never expanded.
            pv_char_t *names[1] = {const_cast<pv_char_t *>("ResourceHandle")};
            selection = table->selectText(names, 1, select);
            // From here the rows are read from the selection, a table object of its own that has
            // to be closed. With a blank text source stays the resource table, which is not closed
            // here.
            source = selection;
        }
        metadata = source->getMetadata(0);
        for (pv_int32_t row = 0; row < metadata->number_of_rows; ++row) {
            pv_value_t value;
            std::memset(&value, 0, sizeof value);
            source->getFieldsByIndexV(row, 1, "ResourceHandle", &value);
            r->enumResourcesResponse(value.ptr_rsrc_handle);
            // The handle was allocated for this row and is freed once the response has been given
            // it.
            std::free(value.ptr_rsrc_handle);
        }
        // Released in the reverse order of taking. Each pointer is cleared after its release, so
        // that a later step that throws does not make the handler release it again.
        source->freeMetadata(metadata);
        metadata = nullptr;
        if (selection != nullptr) tree->closeTable(selection);
        selection = nullptr;
        tree->unlockTables(lockSet);
        lockSet = nullptr;
    } catch (const std::exception &e) {
        // Freed first, because source may be the selection that is closed next.
        if (metadata != nullptr) source->freeMetadata(metadata);
        try {
            if (selection != nullptr) tree->closeTable(selection);
            if (added) table->removeChangeMonitor(matchSetId);
        } catch (const std::exception &) {
        }
        // In a block of its own, so that the lock set is still released when the clean-up above
        // throws. Left locked, the table would block its other users.
        try {
            if (lockSet != nullptr) tree->unlockTables(lockSet);
        } catch (...) {
        }
        cu_error_t *error = RMMapExceptionToErrorV1(e);
        r->responseCompleteError(error);
        if (error != nullptr) cu_rel_error_1(error);
        return;
    }
    r->responseComplete();
}

// Ends with a single simpleResponse whichever way it goes; an error that stays null means success.
void RMRccpV1::stopMonitoringMatchSet(RMSimpleResponseV1 *r, pv_uint64_t matchSetId) {
    cu_error_t *error = nullptr;
    if (pItsResourceTable == nullptr) {
        RMPkgCommonErrorV1(RM_COMMON_ERROR(0), nullptr, &error);
    } else {
        try {
            pItsResourceTable->removeChangeMonitor(matchSetId);
        } catch (const std::exception &e) {
            error = RMMapExceptionToErrorV1(e);
        }
    }
    r->simpleResponse(error);
    if (error != nullptr) cu_rel_error_1(error);
}

void RMRccpV1::joinPhase0(RMSimpleResponseV1 *r) {
    itsRccpMethods.JoinPhase0(this, r->getLibResp());
    afterDefault<RMxSimpleResponseV1>(r);
}
void RMRccpV1::joinPhase1(RMSimpleResponseV1 *r) {
    itsRccpMethods.JoinPhase1(this, r->getLibResp());
    afterDefault<RMxSimpleResponseV1>(r);
}
// A message has no response object, so there is no afterDefault; the same holds for
// sendMessageError.
void RMRccpV1::messageReceived(pv_uint32_t kind, void *data, pv_uint32_t length) {
    itsRccpMethods.MessageReceived(this, kind, data, length);
}
void RMRccpV1::sendMessageError(pv_uint32_t kind, pv_uint32_t *nodes, pv_uint32_t count,
                                cu_error_t *error) {
    itsRccpMethods.SendMessageError(this, kind, nodes, count, error);
}
// The default ignores the change and does not pass it to the library, unlike the operations around
// it.
void RMRccpV1::connectionChanged(rm_connection_changed_type) {}
void RMRccpV1::getClassACL(RMGetAclResponseV1 *r) {
    itsRccpMethods.GetClassACL(this, r->getLibResp());
    afterDefault<RMxGetAclResponseV1>(r);
}
void RMRccpV1::setClassACL(RMSimpleResponseV1 *r, pv_binary_t *acl) {
    itsRccpMethods.SetClassACL(this, r->getLibResp(), acl);
    afterDefault<RMxSimpleResponseV1>(r);
}
void RMRccpV1::getNewResourceACL(RMGetAclResponseV1 *r) {
    itsRccpMethods.GetNewResourceACL(this, r->getLibResp());
    afterDefault<RMxGetAclResponseV1>(r);
}
// Setting is answered by a simple response, so the type argument differs from the one in
// getNewResourceACL.
void RMRccpV1::setNewResourceACL(RMSimpleResponseV1 *r, pv_binary_t *acl) {
    itsRccpMethods.SetNewResourceACL(this, r->getLibResp(), acl);
    afterDefault<RMxSimpleResponseV1>(r);
}
