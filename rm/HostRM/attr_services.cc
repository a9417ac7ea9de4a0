// The attribute services of a class control point, and what both halves
// share.
#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>

#include "attr_internal.h"
#include "rmd_frame.h"

namespace rmattrs {

// Records the error without taking it over: callers still answer with it or release it. Without a
// trace object, or with a null error, nothing happens.
void traceError(unsigned int traceId, const char *routine, int line, cu_error_t *error) {
    if (pTrace != nullptr && error != nullptr)
        pTrace->recordError(RMD_TRACE_ERRORS, 1, traceId, routine, line, __FILE__, &error);
}

// Values of other types are left untouched. For pointer types only the block the value points to
// is freed, not anything that block might refer to.
void freeValue(pv_data_type_t type, pv_value_t *value) {
    if (!RMIsPointerTypeV1(type)) return;
    switch (type) {
        case PV_CHAR_PTR:
            std::free(value->ptr_char);
            break;
        case PV_BINARY_PTR:
            std::free(value->ptr_binary);
            break;
        case PV_RSRC_HANDLE_PTR:
            std::free(value->ptr_rsrc_handle);
            break;
        case PV_SD_PTR:
            std::free(value->ptr_sd);
            break;
        case PV_SBS_PTR:
            std::free(value->ptr_sbs);
            break;
        // The remaining pointer types, arrays among them, are freed through ptr_array as one
        // block.
        default:
            std::free(value->ptr_array);
            break;
    }
    // With the pointer zeroed, a second call on the same value frees null, which does nothing.
    std::memset(value, 0, sizeof *value);
}

// Also empties the vector, so no entry is left that refers to freed memory.
void freeValues(std::vector<rm_attribute_value> &values) {
    for (rm_attribute_value &v : values) freeValue(v.rm_data_type, &v.rm_value);
    values.clear();
}

// Copies the structures but not the memory behind pointer values. The result is valid only as long
// as the values the accepted entries point to, and must not be passed to freeValues.
std::vector<rm_attribute_value> notifyList(const std::vector<Accepted> &accepted) {
    std::vector<rm_attribute_value> out;
    for (const Accepted &a : accepted)
        if (a.notify) out.push_back(*a.value);
    return out;
}

}  // namespace rmattrs

using namespace rmattrs;

namespace {
// The table below stores this variable's address, so it needs static storage.
pv_uint32_t defaultVariety = 1;
}  // namespace

const RMPersAttrDef RMAttrVarietyClassAttrV1[1] = {
    {"Variety", PV_UINT32, nullptr, &defaultVariety, 1, RMF_PAP_READ_ONLY},
};

// The rows give the ids 0, 1 and 2, so a class that uses this table as it stands has 2 as its
// classConfigChanged. Reordering the rows would change the ids.
const RMDynAttrDef RMAttrClassChangesV1[3] = {
    {"ResourceDefined", PV_NONE, nullptr, HUB_QUANTUM, 0},
    {"ResourceUndefined", PV_NONE, nullptr, HUB_QUANTUM, 0},
    {"ConfigChanged", PV_NONE, nullptr, HUB_QUANTUM, 0},
};

bool RMVarietyInV1(const unsigned char varieties[8], unsigned int variety) {
    // Variety 10, for example, is bit 2 of byte 1, mask 4. The bound is tested first, since
    // variety 64 would read byte 8, past the end of the array.
    return variety < 64 && (varieties[variety / 8] & (1u << (variety % 8))) != 0;
}

bool RMIsPointerTypeV1(pv_data_type_t type) {
    // A range test on the type numbers: it relies on every type from PV_CHAR_PTR to
    // PV_SD_PTR_ARRAY being a pointer type and none lying outside. freeValue decides by it what to
    // free.
    return type >= PV_CHAR_PTR && type <= PV_SD_PTR_ARRAY;
}

namespace {

bool polled(hub_variable_type_t type) { return type == HUB_COUNTER || type == HUB_QUANTITY; }

}  // namespace

// The structure attrs is copied into itsAttrs, but the tables, strings and messages it points to
// are not, so they must outlive the control point. The tables are not opened here. Until
// openTables is called pItsTree stays null, and closeTables then does nothing.
RMAttrRccpV1::RMAttrRccpV1(const char *className, rm_object_type type, RMRmcpV1 *rmcp,
                           const RMAttrClassV1 &attrs, RMScheduleClockV1 *monitorClock)
    : RMTableRccpV1(className, type, rmcp,
                    {attrs.persClassAttrs, attrs.numPersClassAttrs, attrs.dynClassAttrs,
                     attrs.numDynClassAttrs}),
      itsAttrs(attrs),
      pItsMonitor(nullptr),
      pItsTree(nullptr) {
    pItsMonitor = monitorClock != nullptr ? new RMMonitorV1(monitorClock) : new RMMonitorV1();
}

RMAttrRccpV1::~RMAttrRccpV1() {
    // The order matters. With the monitor gone no poll can reach a resource being deleted, and the
    // resources go while itsAttrs, which their destructors read, still exists. The tables close
    // last.
    deleteMonitor();
    deleteRcps();
    closeTables();
}

void RMAttrRccpV1::deleteRcps() { enumerateRcps(destructRcp, nullptr); }

void RMAttrRccpV1::deleteMonitor() {
    delete pItsMonitor;
    // leaveMonitor tests for this null when resources are deleted later, and a repeated call
    // deletes null, which is harmless.
    pItsMonitor = nullptr;
}

void RMAttrRccpV1::closeTables() {
    if (pItsTree == nullptr) return;
    if (pItsTable != nullptr) {
        // The framework is told to let go of the table before it is closed, so it is not left with
        // a pointer to a closed table.
        setResourceTable(nullptr);
        pItsTree->closeTable(pItsTable);
        pItsTable = nullptr;
    }
    // Each table is tested on its own, so one may be open without the other.
    if (pItsClassTable != nullptr) {
        pItsTree->closeTable(pItsClassTable);
        pItsClassTable = nullptr;
    }
}

void RMAttrRccpV1::openTables(RMTreeV1 *tree) {
    // Stored before anything that can throw, so that closeTables can still close a class table if
    // creating the resource table fails.
    pItsTree = tree;
    // Declared outside the if because selectString points into it until the resource table has
    // been created. Node 3 gives "NodeList==3". The longest text is 10 characters plus 11 for a
    // 32-bit int and the terminator, 22 in all.
    char select[32];
    const char *selectString = nullptr;
    if (itsAttrs.selectNodeList && std::strcmp(getRmcp()->getClusterName(), "XK") != 0) {
        std::snprintf(select, sizeof select, "NodeList==%i", getRmcp()->getNodeNumber());
        selectString = select;
    }
    tree->mountRegistryServer();
    // The guard is created after the mount has succeeded, so a failed mount is not unmounted. From
    // there on its destructor unmounts on return and on an exception alike.
    struct Unmount {
        RMTreeV1 *t;
        ~Unmount() { t->unmountRegistryServer(); }
    } unmount{tree};
    pItsClassTable = RMCreateClassTableV1(tree, itsAttrs.classTable, itsAttrs.persClassAttrs,
                                          itsAttrs.numPersClassAttrs, itsAttrs.classKey);
    pItsTable =
        RMCreateResourceTableV1(tree, itsAttrs.resourceTable, itsAttrs.persResAttrs,
                                itsAttrs.numPersResAttrs, itsAttrs.resourceKey, selectString);
    // Registered last, when both tables exist.
    setResourceTable(pItsTable);
}

// The message number also indexes the default texts, so it must be one that m.defaults covers. The
// name is passed on as the argument of the message text, and messages that take none go through
// the second call.
cu_error_t *RMAttrRccpV1::makeError(int errorId, int message, const char *name) const {
    const RMAttrMessagesV1 &m = *itsAttrs.messages;
    cu_error_t *error = nullptr;
    if (name != nullptr)
        cu_pkg_error_1(&error, errorId, nullptr, m.catalog, m.set, message, m.defaults[message],
                       name);
    else
        cu_pkg_error_1(&error, errorId, nullptr, m.catalog, m.set, message, m.defaults[message]);
    return error;
}

void RMAttrRccpV1::refreshResource(RMAttrRcpV1 *) {}

cu_error_t *RMAttrRccpV1::badClassAttrIdError(const char *) {
    return makeError(0x18000, itsAttrs.messages->invalidId, nullptr);
}

bool RMAttrRccpV1::notifyReportFailed(const std::vector<pv_uint32_t> &ids,
                                      RMAttributeValueResponseV1 *response) {
    return refuseCaught<lockRccpV1>(this, itsNotifyClassAttrs, ids, response);
}

bool RMAttrRccpV1::classDynValue(pv_uint32_t id, rm_attribute_value *value) {
    // The id is used as an index without a check, so the caller must pass one below
    // numDynClassAttrs.
    const RMDynAttrDef &def = itsAttrs.dynClassAttrs[id];
    // For other variable types value is left unwritten and false says there is nothing to report.
    if (def.variableType != HUB_QUANTUM) return false;
    pv_value_t one;
    // Only the 32-bit member is set below. Clearing the rest gives the whole value defined bytes.
    std::memset(&one, 0, sizeof one);
    one.val_uint32 = 1;
    *value = attrValue(id, def.dataType, one);
    return true;
}

// ---- resources ---------------------------------------------------------

void RMAttrRccpV1::enumerateResources(RMEnumResourcesResponseV1 *response) {
    // The return in the handler keeps the two completions apart: a failure completes the response
    // with the error, and only success reaches responseComplete. The error is released after the
    // response call has used it.
    try {
        answerHandles(pItsTable, response, itsAttrs.resourceKey);
    } catch (const std::exception &e) {
        cu_error_t *error = mapped(e);
        response->responseCompleteError(error);
        cu_rel_error_1(error);
        return;
    }
    response->responseComplete();
}

void RMAttrRccpV1::enumerateSelectResources(RMEnumResourcesResponseV1 *response,
                                            const char *select) {
    // Completes in the same either-or way as enumerateResources, including when the selection
    // itself makes the call throw.
    try {
        answerSelectedHandles(pItsTable, select, response, itsAttrs.resourceKey);
    } catch (const std::exception &e) {
        cu_error_t *error = mapped(e);
        response->responseCompleteError(error);
        cu_rel_error_1(error);
        return;
    }
    response->responseComplete();
}

void RMAttrRccpV1::validateResourceHandles(RMValidateResourceHandlesResponseV1 *response,
                                           pv_resource_handle_t *handles, pv_uint32_t count) {
    for (pv_uint32_t i = 0; i < count; ++i) {
        cu_error_t *error = nullptr;
        // A handle counts as valid when the class has a control point for it. The resource table
        // is not read. Each handle gets its own answer, in request order, with a null error when
        // it was found.
        if (findRcpByHandle(&handles[i]) == nullptr) {
            error = makeError(0x10008, itsAttrs.messages->handleNotFound, nullptr);
            traceError(kTraceBadHandle, "validateResourceHandles", __LINE__, error);
        }
        response->validateResourceHandlesResponse(&handles[i], error);
        if (error != nullptr) cu_rel_error_1(error);
    }
    response->responseComplete();
}

void RMAttrRccpV1::refreshConfig(RMSimpleResponseV1 *response) {
    // The callback captures nothing, so that it can be passed as a plain function, and gets the
    // object and the first error through the token.
    struct Refresh {
        RMAttrRccpV1 *self;
        cu_error_t *error;
    } state{this, nullptr};
    enumerateRcps(
        [](void *token, RMRcpV1 *rcp, int) -> int {
            auto *s = static_cast<Refresh *>(token);
            auto *resource = dynamic_cast<RMAttrRcpV1 *>(rcp);
            // Returning 1 goes on with the next resource. One that is not an RMAttrRcpV1 is passed
            // over without an error.
            if (resource == nullptr) return 1;
            // Caught inside the callback, so that the exception does not unwind through
            // enumerateRcps and end the walk.
            try {
                s->self->refreshResource(resource);
            } catch (const std::exception &e) {
                // The others are still refreshed; the client hears of the
                // first failure.
                cu_error_t *error = mapped(e);
                traceError(kTraceRefreshFailed, "refreshConfig", __LINE__, error);
                // The first error is kept until it has been sent in the response below. Later ones
                // are released as soon as they are traced.
                if (s->error == nullptr)
                    s->error = error;
                else
                    cu_rel_error_1(error);
            }
            return 1;
        },
        &state);
    response->simpleResponse(state.error);
    if (state.error != nullptr) cu_rel_error_1(state.error);
}

void RMAttrRccpV1::coordinatorElected(RMSimpleResponseV1 *response) {
    response->simpleResponse(nullptr);
}

// ---- persistent class attributes ------------------------------------------

void RMAttrRccpV1::getClassAttributeValues(RMAttributeValueResponseV1 *response, pv_uint32_t *ids,
                                           pv_uint32_t count) {
    const pv_uint32_t rows = itsAttrs.numPersClassAttrs;
    RMAttrBitsV1 seen(rows);
    std::vector<pv_uint32_t> list;
    for (pv_uint32_t i = 0; i < count; ++i) {
        pv_uint32_t id = ids[i];
        cu_error_t *error = nullptr;
        // Unlike getAttributeValues of a resource, a repeated id is refused here. With one
        // attribute and ids {0, 0, 5}, the first is read, the second gets 0x18004 with the
        // attribute's name and the third 0x18000.
        if (id < rows && seen.test(id))
            error =
                makeError(0x18004, itsAttrs.messages->duplicate, itsAttrs.persClassAttrs[id].pName);
        else if (id >= rows)
            error = makeError(0x18000, itsAttrs.messages->invalidId, nullptr);
        if (error != nullptr) {
            response->attributeValueErrorResponse(static_cast<int>(id), error);
            cu_rel_error_1(error);
            continue;
        }
        seen.set(id);
        list.push_back(id);
    }
    std::vector<rm_attribute_value> values;
    try {
        values = readAttrs(itsAttrs.persClassAttrs, list,
                           [&](pv_char_t **n, pv_value_t **v, pv_uint32_t k) {
                               // The class table has one row, so it is read by index 0 and not by
                               // key.
                               pItsClassTable->getFieldsByIndex(0, n, v, k);
                           });
    } catch (const std::exception &e) {
        cu_error_t *error = mapped(e);
        // If the read throws, values is still empty. The ids are answered here, the loop below
        // sends nothing, and the response is completed once either way.
        for (pv_uint32_t id : list)
            response->attributeValueErrorResponse(static_cast<int>(id), error);
        cu_rel_error_1(error);
    }
    for (rm_attribute_value &v : values) response->attributeValueResponse(&v, 1);
    freeValues(values);
    response->responseComplete();
}

void RMAttrRccpV1::setClassAttributeValues(RMAttributeIdResponseV1 *response,
                                           rm_attribute_value *values, pv_uint32_t count) {
    std::vector<Accepted> accepted;
    {
        // Held only while checkSet reads the notification bits. The write and the notifications
        // below run without it.
        lockRccpV1 hold(this);
        accepted =
            checkSet(this, itsAttrs.persClassAttrs, itsAttrs.numPersClassAttrs, response, values,
                     count, [&](pv_uint32_t id) { return itsNotifyClassAttrs.test(id); });
    }
    bool wrote =
        writeAccepted(itsAttrs.persClassAttrs, accepted, response,
                      [&](pv_char_t **n, pv_value_t **v, pv_data_type_t *t, pv_uint32_t k) {
                          pItsClassTable->setFieldsByIndex(0, n, v, t, k);
                      });
    // Nothing is announced unless the write succeeded. As with resources, the response is left to
    // checkSet and writeAccepted.
    if (!wrote) return;
    std::vector<rm_attribute_value> notify = notifyList(accepted);
    if (!notify.empty()) sendPersChanges(notify.data(), static_cast<pv_uint32_t>(notify.size()));
    // -1 means the class has no ConfigChanged, and has to be ruled out before the cast makes it a
    // huge unsigned id.
    if (itsAttrs.classConfigChanged >= 0) {
        pv_uint32_t id = static_cast<pv_uint32_t>(itsAttrs.classConfigChanged);
        if (isClassAttrMonitored(id)) reportDynAttributeValues(&id, 1, nullptr);
    }
}

// ---- dynamic class attributes ---------------------------------------------

void RMAttrRccpV1::startMonitoringClassAttrs(RMAttributeValueResponseV1 *response,
                                             rm_monitoring_data *data, pv_uint32_t count) {
    struct Started {
        pv_uint32_t id;
        int interval;
        // True if the bit was set before this entry, also by an earlier entry of the same request,
        // so a repeated id is registered once.
        bool was;
    };
    std::vector<Started> started;
    for (pv_uint32_t i = 0; i < count; ++i) {
        pv_uint32_t id = data[i].rm_attribute_id;
        if (id >= itsAttrs.numDynClassAttrs) {
            cu_error_t *error = makeError(0x18000, itsAttrs.messages->invalidId, nullptr);
            response->attributeValueErrorResponse(static_cast<int>(id), error);
            cu_rel_error_1(error);
            continue;
        }
        lockRccpV1 hold(this);
        started.push_back({id, data[i].rm_reporting_interval, itsMonitoredClassAttrs.test(id)});
        itsMonitoredClassAttrs.set(id);
    }
    // Registered outside the mutex (the monitor's thread holds its own
    // while a poll takes ours); a second start registers nothing more.
    std::vector<pv_uint32_t> ids;
    // Registration comes before the report and the completion, unlike for resources, so a failure
    // can still be answered to the client.
    for (const Started &s : started) {
        if (!s.was && polled(itsAttrs.dynClassAttrs[s.id].variableType)) {
            try {
                pItsMonitor->addRccpAttribute(this, s.interval, static_cast<int>(s.id), 0);
            } catch (const std::exception &e) {
                {
                    // A failed registration takes the bit back, in a block of its own so that the
                    // mutex is free again before the response is called.
                    lockRccpV1 hold(this);
                    itsMonitoredClassAttrs.clear(s.id);
                }
                cu_error_t *error = mapped(e);
                response->attributeValueErrorResponse(static_cast<int>(s.id), error);
                cu_rel_error_1(error);
                // Skips the push below, so an id already answered with an error is not reported as
                // well.
                continue;
            }
        }
        // Reached also by ids that were monitored already and by those that are not polled: each
        // of them gets its current value reported.
        ids.push_back(s.id);
    }
    if (!ids.empty()) {
        try {
            reportDynAttributeValues(ids.data(), static_cast<pv_uint32_t>(ids.size()), response);
        } catch (const std::exception &e) {
            cu_error_t *error = mapped(e);
            for (pv_uint32_t id : ids)
                response->attributeValueErrorResponse(static_cast<int>(id), error);
            cu_rel_error_1(error);
        }
    }
    response->responseComplete();
}

void RMAttrRccpV1::stopMonitoringClassAttrs(RMAttributeIdResponseV1 *response, pv_uint32_t *ids,
                                            pv_uint32_t count) {
    // Holds one entry per requested id. Entries that stay null are answered as success, also for
    // ids that were not monitored.
    std::vector<cu_error_t *> errors(count, nullptr);
    std::vector<pv_uint32_t> stopped;
    for (pv_uint32_t i = 0; i < count; ++i) {
        pv_uint32_t id = ids[i];
        if (id >= itsAttrs.numDynClassAttrs) {
            errors[i] = makeError(0x18000, itsAttrs.messages->invalidId, nullptr);
            traceError(kTraceBadStopId, "stopMonitoringClassAttrs", __LINE__, errors[i]);
            continue;
        }
        lockRccpV1 hold(this);
        if (!itsMonitoredClassAttrs.test(id)) continue;  // not monitored: left alone
        itsMonitoredClassAttrs.clear(id);
        stopped.push_back(id);
    }
    // Only bits this call cleared are in stopped, so an id given twice is removed from the monitor
    // once. The mutex is no longer held here.
    for (pv_uint32_t id : stopped)
        if (polled(itsAttrs.dynClassAttrs[id].variableType))
            pItsMonitor->removeRccpAttribute(this, static_cast<int>(id));
    // Answers go out after the monitor has dropped the attributes, in request order, and each
    // error is released once it has been sent.
    for (pv_uint32_t i = 0; i < count; ++i) {
        response->attributeIdResponse(static_cast<int>(ids[i]), errors[i]);
        if (errors[i] != nullptr) cu_rel_error_1(errors[i]);
    }
    response->responseComplete();
}
