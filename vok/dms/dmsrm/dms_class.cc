// The shared request mechanics of the management-server classes.
#include "dms_class.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>

#include "dmsrm.h"

// The events carry no value, and as HUB_QUANTUM entries they do not satisfy polled(): a class
// using this table reports them when they happen, through publishClassEvent, and not from the
// monitor.
const RMDynAttrDef dmsClassEvents[DMS_NumClassEvents] = {
    {"ResourceDefined", PV_NONE, nullptr, HUB_QUANTUM, RMF_DAP_PUBLIC},
    {"ResourceUndefined", PV_NONE, nullptr, HUB_QUANTUM, RMF_DAP_PUBLIC},
    {"ConfigChanged", PV_NONE, nullptr, HUB_QUANTUM, RMF_DAP_PUBLIC},
};

namespace {

// Trace record ids of the pattern.
enum : unsigned int {
    kTraceError = 100,
    kTraceUnknownHandle = 101,
    kTraceBadId = 102,
};

pv_char_t *name(const char *s) { return const_cast<pv_char_t *>(s); }

// The range is checked before the table is indexed, so an unknown type counts as no pointer and
// dmsFreeValue leaves its value alone.
bool isPointerType(pv_data_type_t type) {
    return type > 0 && type <= PV_DATA_TYPE_MAX && (cu_dtc_table_1[type] & CU_DTC_POINTER) != 0;
}

// One value per attribute, answered each in its own list.
void answerEach(RMAttributeValueResponseV1 *response, std::vector<rm_attribute_value> &values) {
    for (rm_attribute_value &v : values) response->attributeValueResponse(&v, 1);
}

}  // namespace

namespace {

// Turns the out parameter of RMPkgCommonErrorV1 into a return value, so that the table below can
// use it in one expression. The caller releases the error.
cu_error_t *common(int id, const char *name = nullptr) {
    cu_error_t *error = nullptr;
    RMPkgCommonErrorV1(id, nullptr, &error, name);
    return error;
}

}  // namespace

// Both tables fill DMSErrorsV1 by position: bad id, bad handle, read-only attribute, wrong type.
// This one takes its texts from the DMSRM catalog, the next one from the common errors. Each call
// makes a new error that the caller releases.
const DMSErrorsV1 dmsPatternErrors = {
    [] { return dmsError(DMS_ERR_INVALID_ATTR, dmsMsg(0)); },
    [] { return dmsError(RM_COMMON_ERROR(8), dmsMsg(3)); },
    [](const char *n) { return dmsError(RM_COMMON_ERROR(5), dmsMsg(5), n); },
    [](const char *n) { return dmsError(DMS_ERR_WRONG_TYPE, dmsMsg(7), n); },
};
const DMSErrorsV1 dmsCommonErrors = {
    [] { return common(RM_COMMON_ERROR(6)); },
    [] { return common(RM_COMMON_ERROR(8)); },
    [](const char *n) { return common(RM_COMMON_ERROR(5), n); },
    [](const char *n) { return common(RM_COMMON_ERROR(0x14), n); },
};

// messageNumber names the message in the catalog and also indexes cu_mesgtbl_DMSRM_set, so it must
// be valid for both. The further arguments have to fit the inserts of that message, since no
// compiler check covers them.
cu_error_t *dmsError(int errorId, int messageNumber, ...) {
    cu_error_t *error = nullptr;
    va_list args;
    va_start(args, messageNumber);
    cu_vpkg_error_1(&error, errorId, nullptr, DMSRM_CATALOG, 1, messageNumber,
                    cu_mesgtbl_DMSRM_set[messageNumber], args);
    va_end(args);
    return error;
}

// Works only inside a catch handler: the bare throw raises the current exception again to sort it
// by type, and without one the program would terminate. The caller owns the error returned.
cu_error_t *dmsMapCaught(const char *method) {
    try {
        throw;
    } catch (abi::__forced_unwind &) {
        // Thread cancellation unwinds with this type and must be passed on, so it is caught ahead
        // of the general handler. For the callers it means that dmsMapCaught itself can leave by
        // an exception.
        throw;
    } catch (const std::exception &e) {
        return RMMapExceptionToErrorV1(e);
    } catch (...) {
        return dmsError(RM_ERROR_OPERATION, dmsMsg(37), method);
    }
}

void dmsRelease(cu_error_t *error) {
    if (error != nullptr) cu_rel_error_1(error);
}

// Whatever the pointer type, the value is freed through ptr_char, since the members of the union
// share their storage. The null left behind makes a second call harmless.
void dmsFreeValue(pv_data_type_t type, pv_value_t *value) {
    if (isPointerType(type)) {
        std::free(value->ptr_char);
        value->ptr_char = nullptr;
    }
}

// The error is only recorded; the caller still holds it and releases it later.
void dmsTraceError(const char *method, cu_error_t *error) {
    if (pTrace != nullptr && error != nullptr)
        pTrace->recordError(RMD_TRACE_ERRORS, 1, kTraceError, method, __LINE__, __FILE__, &error);
}

// Sorts the entries of a set request: a refused one is answered at once with its error, an
// accepted one is returned unanswered for the caller to write. With five definitions, the ids 0,
// 0, 9 give one accepted entry, one repeat and one bad id. Values are copied shallowly, so
// pointers in them still lead into the request.
std::vector<DMSAcceptedV1> dmsCheckSetEntries(const RMPersAttrDef *defs, pv_uint32_t numDefs,
                                              RMAttributeIdResponseV1 *response,
                                              const rm_attribute_value *values, pv_uint32_t count,
                                              const DMSErrorsV1 &errors) {
    std::vector<DMSAcceptedV1> accepted;
    std::set<pv_uint32_t> seen;
    for (pv_uint32_t i = 0; i < count; ++i) {
        const rm_attribute_value &v = values[i];
        cu_error_t *error = nullptr;
        if (v.rm_attribute_id >= numDefs) {
            error = errors.badId();
        } else {
            const RMPersAttrDef &def = defs[v.rm_attribute_id];
            // The id is noted before the other checks, so a second entry counts as a repeat even
            // if the first was refused as read-only or of the wrong type.
            if (!seen.insert(v.rm_attribute_id).second)
                error = dmsError(DMS_ERR_REPEATED_ATTR, dmsMsg(6), def.pName);
            else if ((def.properties & RMF_PAP_READ_ONLY) != 0)
                error = errors.readOnly(def.pName);
            else if (v.rm_data_type != def.dataType)
                error = errors.wrongType(def.pName);
        }
        if (error != nullptr) {
            response->attributeIdResponse(static_cast<int>(v.rm_attribute_id), error);
            cu_rel_error_1(error);
            continue;
        }
        accepted.push_back({v.rm_attribute_id, v.rm_data_type, v.rm_value});
    }
    return accepted;
}

// Checks one value of a define request and returns the first error or null. The caller keeps the
// given bits across the calls for one resource, since they are what reveals a repeated attribute.
// Attributes not allowed in a define come from the invalid bits and not from the read-only
// property.
cu_error_t *dmsCheckDefineValue(const RMPersAttrDef *defs, pv_uint32_t numDefs,
                                const unsigned char *invalid, unsigned char *given,
                                const rm_attribute_value &v) {
    if (v.rm_attribute_id >= numDefs) return dmsError(DMS_ERR_INVALID_ATTR, dmsMsg(0));
    const RMPersAttrDef &def = defs[v.rm_attribute_id];
    if (dmsBitIsSet(given, v.rm_attribute_id))
        return dmsError(DMS_ERR_INVALID_ATTR, dmsMsg(6), def.pName);
    // Marked ahead of the type check, so an id given first with a wrong type and then again is
    // reported as repeated.
    dmsSetBit(given, v.rm_attribute_id);
    if (v.rm_data_type != def.dataType) return dmsError(DMS_ERR_WRONG_TYPE, dmsMsg(7), def.pName);
    if (dmsBitIsSet(invalid, v.rm_attribute_id))
        return dmsError(DMS_ERR_INVALID_ATTR, dmsMsg(2), def.pName);
    return nullptr;
}

namespace {

using ReportFn = std::function<void(pv_uint32_t *, pv_uint32_t)>;

// Reads the fields of the list in one call and answers one value each;
// a failed read answers each with the mapped error.
void readAndAnswer(RMAttributeValueResponseV1 *response, std::vector<pv_char_t *> &names,
                   std::vector<rm_attribute_value> &values, const char *method,
                   const std::function<void(pv_char_t **, pv_value_t **, pv_uint32_t)> &read) {
    // Nothing is answered or completed for an empty list; completing the response stays with the
    // caller in every case.
    if (values.empty()) return;
    // The slots point into values, which must not grow from here on. names, values and slots run
    // in step, so the field for names[i] lands in values[i].
    std::vector<pv_value_t *> slots;
    for (rm_attribute_value &v : values) slots.push_back(&v.rm_value);
    try {
        read(names.data(), slots.data(), static_cast<pv_uint32_t>(names.size()));
        answerEach(response, values);
        // Values of pointer type were allocated by the read and are freed once they have been
        // answered.
        for (rm_attribute_value &v : values) dmsFreeValue(v.rm_data_type, &v.rm_value);
    } catch (...) {
        cu_error_t *error = dmsMapCaught(method);
        // The fields are read in one call, so no single one can be blamed: all ids get the same
        // error, which is released once after the loop.
        for (rm_attribute_value &v : values)
            response->attributeValueErrorResponse(static_cast<int>(v.rm_attribute_id), error);
        dmsRelease(error);
    }
}

// Answers the current values of the list, or each its mapped error; then
// completes.
void reportAndComplete(RMAttributeValueResponseV1 *response, std::vector<pv_uint32_t> &list,
                       const char *method, const ReportFn &report) {
    // With every id refused there is nothing to report, but the request must still be completed.
    if (!list.empty()) {
        try {
            report(list.data(), static_cast<pv_uint32_t>(list.size()));
        } catch (...) {
            cu_error_t *error = dmsMapCaught(method);
            for (pv_uint32_t id : list)
                response->attributeValueErrorResponse(static_cast<int>(id), error);
            dmsRelease(error);
        }
    }
    response->responseComplete();
}

// These two kinds are sampled at an interval and so need an entry in the monitor; for the others
// the monitored bit alone is enough.
bool polled(const RMDynAttrDef &def) {
    return def.variableType == HUB_COUNTER || def.variableType == HUB_QUANTITY;
}

// Counters and quantities go to the monitor thread (add); every valid id
// gets its bit and its current value (report).
void startMonitoring(RMAttributeValueResponseV1 *response, rm_monitoring_data *data,
                     pv_uint32_t count, const RMDynAttrDef *defs, pv_uint32_t numDefs,
                     unsigned char *bits, const char *method,
                     const std::function<void(pv_uint32_t, int)> &add, const ReportFn &report,
                     const DMSErrorsV1 &errors) {
    // Collects the ids that were accepted; a refused id has had its error by then and must not be
    // answered a second time with a value.
    std::vector<pv_uint32_t> list;
    for (pv_uint32_t i = 0; i < count; ++i) {
        pv_uint32_t id = data[i].rm_attribute_id;
        cu_error_t *error = nullptr;
        if (id >= numDefs) {
            error = errors.badId();
        } else if (polled(defs[id])) {
            try {
                // A failure here concerns this id alone: it is answered with the mapped error, and
                // the loop goes on with the rest.
                add(id, data[i].rm_reporting_interval);
            } catch (...) {
                error = dmsMapCaught(method);
            }
        }
        if (error != nullptr) {
            response->attributeValueErrorResponse(static_cast<int>(id), error);
            cu_rel_error_1(error);
            continue;
        }
        // The bit is set only after add has succeeded, so for a polled id it also tells
        // stopMonitoring that there is a monitor entry to remove.
        dmsSetBit(bits, id);
        list.push_back(id);
    }
    reportAndComplete(response, list, method, report);
}

void stopMonitoring(RMAttributeIdResponseV1 *response, pv_uint32_t *ids, pv_uint32_t count,
                    const RMDynAttrDef *defs, pv_uint32_t numDefs, unsigned char *bits,
                    const char *method, const std::function<void(pv_uint32_t)> &remove,
                    const DMSErrorsV1 &errors) {
    // Each id gets exactly one answer, where a null error means success. An id that is valid but
    // not monitored is left as it is and counts as stopped.
    for (pv_uint32_t i = 0; i < count; ++i) {
        pv_uint32_t id = ids[i];
        cu_error_t *error = nullptr;
        if (id >= numDefs) {
            error = errors.badId();
            dmsTraceError(method, error);
        } else if (dmsBitIsSet(bits, id)) {
            try {
                // The bit is cleared last: if the removal throws, it stays set and a later stop
                // tries again.
                if (polled(defs[id])) remove(id);
                dmsClearBit(bits, id);
            } catch (...) {
                error = dmsMapCaught(method);
            }
        }
        response->attributeIdResponse(static_cast<int>(id), error);
        dmsRelease(error);
    }
    response->responseComplete();
}

}  // namespace

// ---- class control point ----

DMSClassRccpV1::DMSClassRccpV1(const char *className, rm_object_type type, RMRmcpV1 *rmcp,
                               RMTreeV1 *tree, const DMSClassDefsV1 &defs)
    : RMTableRccpV1(
          className, type, rmcp,
          {defs.persClassAttrs, defs.numPersClassAttrs, defs.dynClassAttrs, defs.numDynClassAttrs}),
      pItsTree(tree),
      itsDefs(defs) {
    // The bit arrays for class attributes have to hold 32 bits, the limit checked just below; the
    // highest id let through is then 31.
    static_assert(sizeof itsMonitoredClassAttrs.bytes * 8 >= 32 &&
                  sizeof itsNotifyClassAttrs.bytes * 8 >= 32);
    if (defs.numPersClassAttrs > 32 || defs.numDynClassAttrs > 32 || defs.numPersResAttrs > 24 ||
        defs.numDynResAttrs > 8)
        throw RMOperErrorV1("DMSClassRccpV1", __LINE__, __FILE__, "definitions", 0);
    // Tells the handler whether an unmount is still owed. The registry is mounted only while the
    // two tables are created.
    bool mounted = false;
    try {
        pItsTree->mountRegistryServer();
        mounted = true;
        pItsClassTable = RMCreateClassTableV1(pItsTree, defs.classTable, defs.persClassAttrs,
                                              defs.numPersClassAttrs, "Variety");
        pItsTable = RMCreateResourceTableV1(pItsTree, defs.resourceTable, defs.persResAttrs,
                                            defs.numPersResAttrs, "ResourceHandle", nullptr);
        // Cleared ahead of the call, so that an unmount that throws is not repeated in the
        // handler.
        mounted = false;
        pItsTree->unmountRegistryServer();
        setResourceTable(pItsTable);
        pItsMonitor = new RMMonitorV1();
    } catch (...) {
        if (mounted) pItsTree->unmountRegistryServer();
        // The destructor does not run for an object whose constructor throws, so what was made up
        // to this point is released here.
        release();
        throw;
    }
}

DMSClassRccpV1::~DMSClassRccpV1() { release(); }

// Serves the destructor and a constructor that failed halfway, hence the null checks. The monitor
// goes first, as it holds registrations of this object and its resources; then the base gives up
// the table, and only then are the tables closed.
void DMSClassRccpV1::release() {
    delete pItsMonitor;
    pItsMonitor = nullptr;
    setResourceTable(nullptr);
    if (pItsClassTable != nullptr) pItsTree->closeTable(pItsClassTable);
    if (pItsTable != nullptr) pItsTree->closeTable(pItsTable);
    pItsClassTable = nullptr;
    pItsTable = nullptr;
}

// Builds a control point for each row of the resource table. newRcp must not keep the handle
// pointer it is given, because the handle is freed before loadedRcp is called.
void DMSClassRccpV1::loadResources() {
    RMTableMetadata *metadata = pItsTable->getMetadata(0);
    pv_value_t handle{};
    try {
        for (pv_int32_t row = 0; row < metadata->number_of_rows; ++row) {
            pItsTable->getFieldByIndex(row, "ResourceHandle", &handle);
            DMSClassRcpV1 *rcp = newRcp(handle.ptr_rsrc_handle);
            std::free(handle.ptr_rsrc_handle);
            // Without the null, a throw from loadedRcp or from the next read would make the
            // handler free the same handle twice.
            handle.ptr_rsrc_handle = nullptr;
            loadedRcp(rcp);
        }
    } catch (...) {
        std::free(handle.ptr_rsrc_handle);
        pItsTable->freeMetadata(metadata);
        throw;
    }
    pItsTable->freeMetadata(metadata);
}

// Wraps the variable arguments for vrowsExist and returns its result.
int DMSClassRccpV1::rowsExist(cu_error_t **error, const char *column, const char *selection, ...) {
    va_list args;
    va_start(args, selection);
    int rc = vrowsExist(error, column, selection, args);
    va_end(args);
    return rc;
}

// Returns 1 if the selection finds a row, 0 if not and -1 on failure, so a caller must compare the
// result: taken as a truth value, -1 would pass for found. On failure *error receives the mapped
// error, which the caller releases; with a null error pointer it is dropped.
int DMSClassRccpV1::vrowsExist(cu_error_t **error, const char *column, const char *selection,
                               va_list args) {
    RMTableV1 *result = nullptr;
    RMTableMetadata *metadata = nullptr;
    try {
        pv_char_t *columns[] = {name(column)};
        // The selection result is a table of its own and has to be closed through the tree, after
        // its metadata has been freed.
        result = pItsTable->vselect(columns, 1, selection, args);
        metadata = result->getMetadata(0);
        int found = metadata->number_of_rows > 0 ? 1 : 0;
        result->freeMetadata(metadata);
        pItsTree->closeTable(result);
        return found;
    } catch (...) {
        cu_error_t *mapped = dmsMapCaught("rowsExist");
        // The cleanup may throw as well; that is swallowed, so the caller hears of the first
        // failure.
        try {
            if (metadata != nullptr) result->freeMetadata(metadata);
            if (result != nullptr) pItsTree->closeTable(result);
        } catch (...) {
        }
        if (error != nullptr)
            *error = mapped;
        else
            dmsRelease(mapped);
        return -1;
    }
}

// Adds one row holding the handle, the variety, the name if there is one, and the given
// attributes: a name and two values make five columns. The ids index persResAttrs directly, so the
// caller must have checked them, as dmsCheckDefineValue does.
void DMSClassRccpV1::addResourceRow(const pv_resource_handle_t *handle, const char *rowName,
                                    const rm_attribute_value *values, pv_uint32_t count) {
    std::vector<pv_char_t *> names = {name("ResourceHandle"), name("Variety")};
    pv_value_t handleValue, variety, nameValue;
    handleValue.ptr_rsrc_handle = const_cast<pv_resource_handle_t *>(handle);
    // Clears the wider member first, so that no part of the eight bytes is left undefined behind
    // the 32-bit value.
    variety.val_uint64 = 0;
    variety.val_uint32 = 1;
    std::vector<pv_value_t> copies = {handleValue, variety};
    std::vector<pv_data_type_t> types = {PV_RSRC_HANDLE_PTR, PV_UINT32};
    copies.reserve(3 + count);
    if (rowName != nullptr) {
        nameValue.ptr_char = const_cast<pv_char_t *>(rowName);
        names.push_back(name("Name"));
        copies.push_back(nameValue);
        types.push_back(PV_CHAR_PTR);
    }
    for (pv_uint32_t i = 0; i < count; ++i) {
        names.push_back(name(itsDefs.persResAttrs[values[i].rm_attribute_id].pName));
        copies.push_back(values[i].rm_value);
        types.push_back(values[i].rm_data_type);
    }
    // The addresses are taken only now that copies is complete, since a vector that grows may move
    // its elements.
    std::vector<pv_value_t *> slots;
    for (pv_value_t &c : copies) slots.push_back(&c);
    pItsTable->addRow(names.data(), slots.data(), types.data(),
                      static_cast<pv_uint32_t>(names.size()));
}

// Handles each resource on its own, so one refusal does not stop the others. checkUndefine can
// veto a removal by returning an error; the handles that were removed are gathered for
// completeUndefine, which tells the subscribers.
void DMSClassRccpV1::undefineResources(RMUndefineResourcesResponseV1 *response,
                                       pv_structured_data_t *, pv_resource_handle_t *handles,
                                       pv_uint32_t count) {
    std::vector<pv_resource_handle_t> removed;
    for (pv_uint32_t i = 0; i < count; ++i) {
        cu_error_t *error = nullptr;
        try {
            // The lock covers the lookup, the check and the removal of one resource, and is given
            // up before the response is called.
            std::lock_guard<std::recursive_mutex> hold(itsMutex);
            auto *rcp = static_cast<DMSClassRcpV1 *>(findRcpByHandle(&handles[i]));
            if (rcp == nullptr) {
                error = errors().badHandle();
            } else {
                error = checkUndefine(rcp);
                if (error == nullptr) {
                    // The row goes first: if its deletion throws, the control point is still there
                    // and matches the table.
                    pItsTable->deleteRows("ResourceHandle == $RH", &handles[i]);
                    rcp->deleteRcp();
                    removed.push_back(handles[i]);
                }
            }
        } catch (...) {
            dmsRelease(error);
            error = dmsMapCaught("undefineResources");
        }
        response->undefineResourcesResponse(&handles[i], error);
        dmsRelease(error);
    }
    completeUndefine(response, removed);
}

// The requester gets the completion before the event and the notification go out. If nothing was
// removed, neither is sent.
void DMSClassRccpV1::completeUndefine(RMUndefineResourcesResponseV1 *response,
                                      std::vector<pv_resource_handle_t> &removed) {
    response->responseComplete();
    if (removed.empty()) return;
    publishClassEvent(DMS_ResourceUndefined);
    // notifyResourcesUndefined takes an array of pointers; these lead into removed, which stays
    // unchanged until the call returns.
    std::vector<pv_resource_handle_t *> list;
    for (pv_resource_handle_t &h : removed) list.push_back(&h);
    notifyResourcesUndefined(list.data(), static_cast<pv_uint32_t>(list.size()));
}

// Does nothing while the event is not monitored. The null response shows that no request is being
// answered.
void DMSClassRccpV1::publishClassEvent(pv_uint32_t id) {
    if (!isClassAttrMonitored(id)) return;
    pv_uint32_t ids[1] = {id};
    reportDynAttributeValues(ids, 1, nullptr);
}

void DMSClassRccpV1::enumerateResources(RMEnumResourcesResponseV1 *response) {
    try {
        answerHandles(pItsTable, response);
    } catch (...) {
        cu_error_t *error = dmsMapCaught("enumerateResources");
        response->responseCompleteError(error);
        dmsRelease(error);
        // responseCompleteError has already ended the request, so responseComplete must not
        // follow.
        return;
    }
    response->responseComplete();
}

void DMSClassRccpV1::enumerateSelectResources(RMEnumResourcesResponseV1 *response,
                                              const char *select) {
    try {
        answerSelectedHandles(pItsTable, select, response);
    } catch (...) {
        cu_error_t *error = dmsMapCaught("enumerateSelectResources");
        response->responseCompleteError(error);
        dmsRelease(error);
        return;
    }
    response->responseComplete();
}

// Every handle is answered, with a null error if it is known. An unknown one is also traced, but
// does not end the loop.
void DMSClassRccpV1::validateResourceHandles(RMValidateResourceHandlesResponseV1 *response,
                                             pv_resource_handle_t *handles, pv_uint32_t count) {
    for (pv_uint32_t i = 0; i < count; ++i) {
        cu_error_t *error = nullptr;
        if (findRcpByHandle(&handles[i]) == nullptr) {
            error = errors().badHandle();
            dmsTraceError("validateResourceHandles", error);
        }
        response->validateResourceHandlesResponse(&handles[i], error);
        dmsRelease(error);
    }
    response->responseComplete();
}

// There is nothing to reload here, so the request is answered at once with success.
void DMSClassRccpV1::refreshConfig(RMSimpleResponseV1 *response) {
    response->simpleResponse(nullptr);
}

void DMSClassRccpV1::coordinatorElected(RMSimpleResponseV1 *response) {
    response->simpleResponse(nullptr);
}

// Bad and repeated ids are refused at once, each with its own error; the rest are read together in
// one call. For ids 0, 0, 1 the table is asked for two fields and the second 0 gets an error.
void DMSClassRccpV1::getClassAttributeValues(RMAttributeValueResponseV1 *response, pv_uint32_t *ids,
                                             pv_uint32_t count) {
    std::vector<pv_char_t *> names;
    std::vector<rm_attribute_value> values;
    std::set<pv_uint32_t> seen;
    for (pv_uint32_t i = 0; i < count; ++i) {
        cu_error_t *error = nullptr;
        if (ids[i] >= itsDefs.numPersClassAttrs)
            error = errors().badId();
        else if (!seen.insert(ids[i]).second)
            error =
                dmsError(DMS_ERR_REPEATED_ATTR, dmsMsg(6), itsDefs.persClassAttrs[ids[i]].pName);
        if (error != nullptr) {
            response->attributeValueErrorResponse(static_cast<int>(ids[i]), error);
            cu_rel_error_1(error);
            continue;
        }
        names.push_back(name(itsDefs.persClassAttrs[ids[i]].pName));
        values.push_back({ids[i], itsDefs.persClassAttrs[ids[i]].dataType, {}});
    }
    readAndAnswer(response, names, values, "getClassAttributeValues",
                  [&](pv_char_t **n, pv_value_t **v, pv_uint32_t c) {
                      // The class attributes are read from row 0, the same row that
                      // setClassAttributeValues writes.
                      pItsClassTable->getFieldsByIndex(0, n, v, c);
                  });
    response->responseComplete();
}

// The error stays with the caller, who releases it after all entries have been answered.
void DMSClassRccpV1::answerRuleError(RMAttributeIdResponseV1 *response,
                                     const std::vector<DMSAcceptedV1> &accepted,
                                     cu_error_t *error) {
    // Every accepted entry hears of it: none of them was written.
    for (const DMSAcceptedV1 &a : accepted)
        response->attributeIdResponse(static_cast<int>(a.id), error);
}

// Checks the entries, asks checkClassRules about the accepted ones as a whole, writes them in one
// call and then notifies. An accepted entry gets an answer of its own only on failure; on success
// the completion alone stands for it.
void DMSClassRccpV1::setClassAttributeValues(RMAttributeIdResponseV1 *response,
                                             rm_attribute_value *values, pv_uint32_t count) {
    std::vector<DMSAcceptedV1> accepted;
    bool written = false;
    try {
        accepted = dmsCheckSetEntries(itsDefs.persClassAttrs, itsDefs.numPersClassAttrs, response,
                                      values, count, errors());
        if (!accepted.empty()) {
            cu_error_t *rule = checkClassRules(accepted);
            if (rule != nullptr) {
                answerRuleError(response, accepted, rule);
                cu_rel_error_1(rule);
                response->responseComplete();
                return;
            }
            std::vector<pv_char_t *> names;
            std::vector<pv_value_t *> slots;
            std::vector<pv_data_type_t> types;
            for (DMSAcceptedV1 &a : accepted) {
                names.push_back(name(itsDefs.persClassAttrs[a.id].pName));
                // Points into accepted, which must not change its size before the write.
                slots.push_back(&a.value);
                types.push_back(a.type);
            }
            pItsClassTable->setFieldsByIndex(0, names.data(), slots.data(), types.data(),
                                             static_cast<pv_uint32_t>(names.size()));
            // Set between the write and the hook: if afterClassWrite throws, the values are
            // already stored, and the entries must not be answered as failed.
            written = true;
            afterClassWrite(accepted);
        }
    } catch (...) {
        cu_error_t *error = dmsMapCaught("setClassAttributeValues");
        if (!written)
            for (const DMSAcceptedV1 &a : accepted)
                response->attributeIdResponse(static_cast<int>(a.id), error);
        dmsRelease(error);
        response->responseComplete();
        // Also skips the notifications below, even when the write itself went through.
        return;
    }
    response->responseComplete();
    std::vector<rm_attribute_value> notify;
    // Only attributes with their notify bit set are passed on; the values still point into the
    // request's data.
    for (const DMSAcceptedV1 &a : accepted)
        if (dmsBitIsSet(itsNotifyClassAttrs.bytes, a.id)) notify.push_back({a.id, a.type, a.value});
    if (!notify.empty())
        notifyPersistentClassAttrsModified(notify.data(), static_cast<pv_uint32_t>(notify.size()));
    // A negative id means that the class has no such event.
    int changed = configChangedClassId();
    if (!accepted.empty() && changed >= 0) publishClassEvent(static_cast<pv_uint32_t>(changed));
}

// To be called from within a catch handler, as dmsMapCaught needs the current exception. All ids
// get the same error.
bool DMSClassRccpV1::notifyReportFailed(const std::vector<pv_uint32_t> &ids,
                                        RMAttributeValueResponseV1 *response) {
    cu_error_t *error = dmsMapCaught("enablePersClassAttrsNotification");
    for (pv_uint32_t id : ids) response->attributeValueErrorResponse(static_cast<int>(id), error);
    dmsRelease(error);
    return true;
}

void DMSClassRccpV1::startMonitoringClassAttrs(RMAttributeValueResponseV1 *response,
                                               rm_monitoring_data *data, pv_uint32_t count) {
    startMonitoring(
        response, data, count, itsDefs.dynClassAttrs, itsDefs.numDynClassAttrs,
        itsMonitoredClassAttrs.bytes, "startMonitoringClassAttrs",
        [&](pv_uint32_t id, int interval) {
            // The interval comes from the entry of the request, so each attribute is sampled at
            // its own rate.
            pItsMonitor->addRccpAttribute(this, interval, static_cast<int>(id), 0);
        },
        [&](pv_uint32_t *list, pv_uint32_t n) { reportDynAttributeValues(list, n, response); },
        errors());
}

// Only counters and quantities reach the lambda, since stopMonitoring calls it for polled
// attributes alone.
void DMSClassRccpV1::stopMonitoringClassAttrs(RMAttributeIdResponseV1 *response, pv_uint32_t *ids,
                                              pv_uint32_t count) {
    stopMonitoring(
        response, ids, count, itsDefs.dynClassAttrs, itsDefs.numDynClassAttrs,
        itsMonitoredClassAttrs.bytes, "stopMonitoringClassAttrs",
        [&](pv_uint32_t id) { pItsMonitor->removeRccpAttribute(this, static_cast<int>(id)); },
        errors());
}

// ---- resource control point ----

DMSClassRcpV1::DMSClassRcpV1(const pv_resource_handle_t *handle, DMSClassRccpV1 *rccp,
                             unsigned int variety)
    : RMTableRcpV1(handle, rccp, variety, rccp->getDefs().numPersResAttrs,
                   rccp->getDefs().numDynResAttrs) {}

// Gives the same value for every id, namely configChangedValue. The 64-bit member is cleared first
// so that the upper half is defined.
void DMSClassRcpV1::dynResValue(pv_uint32_t, rm_attribute_value *value) {
    value->rm_value.val_uint64 = 0;
    value->rm_value.val_uint32 = configChangedValue();
}

// Appends one value for each id, in the order given. The ids index dynResAttrs without a check, so
// the caller passes only valid ones.
void DMSClassRcpV1::computeDynValues(const pv_uint32_t *ids, pv_uint32_t count,
                                     std::vector<rm_attribute_value> &values) {
    const DMSClassDefsV1 &defs = getRccp()->getDefs();
    for (pv_uint32_t i = 0; i < count; ++i) {
        rm_attribute_value v{};
        v.rm_attribute_id = ids[i];
        v.rm_data_type = defs.dynResAttrs[ids[i]].dataType;
        dynResValue(ids[i], &v);
        values.push_back(v);
    }
}

// The result is always true; a failed read can show itself only as an exception.
bool DMSClassRcpV1::readPersValues(std::vector<rm_attribute_value> &values) {
    readOwnRow(getRccp()->getTable(), getRccp()->getDefs().persResAttrs, values);
    return true;
}

// The method name decides about the trace, so the stop request has to pass exactly the string
// compared here. The caller releases the error.
cu_error_t *DMSClassRcpV1::badResAttrIdError(const char *method) {
    cu_error_t *error = getRccp()->errors().badId();
    // As the class's stop does, a stop of an unknown id is traced.
    if (std::strcmp(method, "stopMonitoringResourceAttrs") == 0) dmsTraceError(method, error);
    return error;
}

// Registers a polled attribute with the monitor and returns null on success. Other kinds need no
// registration and succeed at once. The id must be valid, as it is used as an index first.
cu_error_t *DMSClassRcpV1::startResAttr(pv_uint32_t id, int interval, const char *method) {
    if (!polled(getRccp()->getDefs().dynResAttrs[id])) return nullptr;
    try {
        getRccp()->getMonitor()->addRcpAttribute(this, interval, static_cast<int>(id), 0);
    } catch (...) {
        return dmsMapCaught(method);
    }
    return nullptr;
}

// The counterpart of startResAttr, with the same test, so only what was registered there is
// removed here.
cu_error_t *DMSClassRcpV1::stopResAttr(pv_uint32_t id, const char *method) {
    if (!polled(getRccp()->getDefs().dynResAttrs[id])) return nullptr;
    try {
        getRccp()->getMonitor()->removeRcpAttribute(this, static_cast<int>(id));
    } catch (...) {
        return dmsMapCaught(method);
    }
    return nullptr;
}

// Like notifyReportFailed, this needs a current exception, and it answers all ids with one shared
// error.
bool DMSClassRcpV1::resReportFailed(const char *method, const std::vector<pv_uint32_t> &ids,
                                    RMAttributeValueResponseV1 *response) {
    cu_error_t *error = dmsMapCaught(method);
    for (pv_uint32_t id : ids) response->attributeValueErrorResponse(static_cast<int>(id), error);
    dmsRelease(error);
    return true;
}

// Unlike the class's version this one accepts repeats: ids 2, 2 fill two entries and get two
// answers. Only ids out of range are refused.
void DMSClassRcpV1::getAttributeValues(RMAttributeValueResponseV1 *response, pv_uint32_t *ids,
                                       pv_uint32_t count) {
    const DMSClassDefsV1 &defs = getRccp()->getDefs();
    std::vector<pv_char_t *> names;
    std::vector<rm_attribute_value> values;
    for (pv_uint32_t i = 0; i < count; ++i) {
        if (ids[i] >= defs.numPersResAttrs) {
            cu_error_t *error = getRccp()->errors().badId();
            response->attributeValueErrorResponse(static_cast<int>(ids[i]), error);
            cu_rel_error_1(error);
            continue;
        }
        // A repeated id is read and answered again.
        names.push_back(name(defs.persResAttrs[ids[i]].pName));
        values.push_back({ids[i], defs.persResAttrs[ids[i]].dataType, {}});
    }
    readAndAnswer(response, names, values, "getAttributeValues",
                  [&](pv_char_t **n, pv_value_t **v, pv_uint32_t c) {
                      // The row is found by the resource's own handle as key, so its position in
                      // the table does not matter.
                      getRccp()->getTable()->getFieldsByKey(ownKey(), PV_RSRC_HANDLE_PTR, n, v, c);
                  });
    response->responseComplete();
}

void DMSClassRcpV1::writeFields(const std::vector<DMSAcceptedV1> &entries) {
    if (entries.empty()) return;
    const DMSClassDefsV1 &defs = getRccp()->getDefs();
    std::vector<pv_char_t *> names;
    std::vector<pv_value_t> copies;
    std::vector<pv_value_t *> slots;
    std::vector<pv_data_type_t> types;
    // Needed for correctness: the loop takes the address of each copy as it is added, and a
    // reallocation would leave the earlier slots pointing at freed memory.
    copies.reserve(entries.size());
    for (const DMSAcceptedV1 &a : entries) {
        names.push_back(name(defs.persResAttrs[a.id].pName));
        copies.push_back(a.value);
        slots.push_back(&copies.back());
        types.push_back(a.type);
    }
    getRccp()->getTable()->setFieldsByKey(ownKey(), PV_RSRC_HANDLE_PTR, names.data(), slots.data(),
                                          types.data(), static_cast<pv_uint32_t>(names.size()));
}

// Passes on only the attributes for which notification is on; if there are none, no call is made.
void DMSClassRcpV1::publishPersistent(const std::vector<DMSAcceptedV1> &entries) {
    std::vector<rm_attribute_value> notify;
    for (const DMSAcceptedV1 &a : entries)
        if (isNotified(a.id)) notify.push_back({a.id, a.type, a.value});
    if (!notify.empty())
        notifyPersistentResourceAttrsModified(notify.data(),
                                              static_cast<pv_uint32_t>(notify.size()));
}

// Refused entries have been answered by dmsCheckSetEntries; the accepted ones are written in one
// call and, if that fails, all get the same error. No rule check comes between, as it does for the
// class attributes.
void DMSClassRcpV1::setAttributeValues(RMAttributeIdResponseV1 *response,
                                       rm_attribute_value *values, pv_uint32_t count) {
    const DMSClassDefsV1 &defs = getRccp()->getDefs();
    std::vector<DMSAcceptedV1> accepted;
    try {
        accepted = dmsCheckSetEntries(defs.persResAttrs, defs.numPersResAttrs, response, values,
                                      count, getRccp()->errors());
        writeFields(accepted);
    } catch (...) {
        cu_error_t *error = dmsMapCaught("setAttributeValues");
        for (const DMSAcceptedV1 &a : accepted)
            response->attributeIdResponse(static_cast<int>(a.id), error);
        dmsRelease(error);
        response->responseComplete();
        return;
    }
    // The request is completed first, so what publishPersistent and reportConfigChange do comes
    // after the answer. With no entry accepted, nothing was written and no change is reported.
    response->responseComplete();
    publishPersistent(accepted);
    if (!accepted.empty()) reportConfigChange();
}
