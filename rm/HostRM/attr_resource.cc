// The attribute services of a resource control point.
#include <map>

#include "attr_internal.h"
#include "rmd_frame.h"

using namespace rmattrs;

namespace {

// Only counters and quantities are registered with the class's monitor. States and quanta just
// have their bit set, so nothing has to be added or removed there for them.
bool polled(hub_variable_type_t type) { return type == HUB_COUNTER || type == HUB_QUANTITY; }

}  // namespace

// The base is built before pItsAttrRccp is set, so the attribute counts have to come from the rccp
// parameter here.
RMAttrRcpV1::RMAttrRcpV1(const pv_resource_handle_t *handle, RMAttrRccpV1 *rccp,
                         unsigned int variety)
    : RMTableRcpV1(handle, rccp, variety, rccp->getAttrs().numPersResAttrs,
                   rccp->getAttrs().numDynResAttrs),
      pItsAttrRccp(rccp) {}

// By now a derived part is already gone. If its destructor has called leaveMonitor, every bit is
// clear and this call finds nothing to remove.
RMAttrRcpV1::~RMAttrRcpV1() { leaveMonitor(); }

// Works in two phases: under the mutex it clears the set bits and notes the polled ids, then it
// talks to the monitor with the mutex released. Taking the monitor's mutex while holding this one
// would reverse the order used by a poll and could deadlock. stopAttribute is not called, and from
// the base destructor such a call would reach only the empty base version.
void RMAttrRcpV1::leaveMonitor() {
    const RMAttrClassV1 &a = pItsAttrRccp->getAttrs();
    std::vector<pv_uint32_t> polledIds;
    {
        lockRcpV1 hold(this);
        for (pv_uint32_t id = 0; id < a.numDynResAttrs; ++id) {
            if (!itsMonitoredAttrs.test(id)) continue;
            itsMonitoredAttrs.clear(id);
            if (polled(a.dynResAttrs[id].variableType)) polledIds.push_back(id);
        }
    }
    RMMonitorV1 *monitor = pItsAttrRccp->getMonitor();
    // The monitor is null once the class has run deleteMonitor. The bits are clear by then, and
    // there is no registration left to take back.
    if (monitor == nullptr) return;
    for (pv_uint32_t id : polledIds) monitor->removeRcpAttribute(this, static_cast<int>(id));
}

void RMAttrRcpV1::startAttribute(pv_uint32_t, int, bool) {}

void RMAttrRcpV1::stopAttribute(pv_uint32_t) {}

cu_error_t *RMAttrRcpV1::badResAttrIdError(const char *) {
    return pItsAttrRccp->makeError(0x18000, pItsAttrRccp->getAttrs().messages->invalidId, nullptr);
}

bool RMAttrRcpV1::resReportFailed(const char *, const std::vector<pv_uint32_t> &ids,
                                  RMAttributeValueResponseV1 *response) {
    return refuseCaught<lockRcpV1>(this, itsNotifyAttrs, ids, response);
}

namespace {

// This resource's row of the resource table, by its handle.
pv_value_t keyOf(RMRcpV1 *rcp) {
    // The key borrows the pointer that getResourceHandle returns, so it is used at once for one
    // table call and never freed. Zeroing first leaves no undefined bytes in the rest of the
    // value.
    pv_value_t key;
    std::memset(&key, 0, sizeof key);
    key.ptr_rsrc_handle = rcp->getResourceHandle();
    return key;
}

}  // namespace

// ---- persistent resource attributes ---------------------------------------

void RMAttrRcpV1::getAttributeValues(RMAttributeValueResponseV1 *response, pv_uint32_t *ids,
                                     pv_uint32_t count) {
    const RMAttrClassV1 &a = pItsAttrRccp->getAttrs();
    // An id asked twice is answered twice; the registry reads it once.
    std::vector<pv_uint32_t> list, unique;
    RMAttrBitsV1 seen(a.numPersResAttrs);
    for (pv_uint32_t i = 0; i < count; ++i) {
        pv_uint32_t id = ids[i];
        // A bad id is answered at once and left out of both lists, so it does not stop the
        // remaining ids from being read.
        if (id >= a.numPersResAttrs) {
            cu_error_t *error = pItsAttrRccp->makeError(0x18000, a.messages->invalidId, nullptr);
            response->attributeValueErrorResponse(static_cast<int>(id), error);
            cu_rel_error_1(error);
            continue;
        }
        list.push_back(id);
        if (!seen.test(id)) unique.push_back(id);
        seen.set(id);
    }
    std::vector<rm_attribute_value> values;
    try {
        values =
            readAttrs(a.persResAttrs, unique, [&](pv_char_t **n, pv_value_t **v, pv_uint32_t k) {
                pItsAttrRccp->getTable()->getFieldsByKey(keyOf(this), PV_RSRC_HANDLE_PTR, n, v, k);
            });
    } catch (const std::exception &e) {
        cu_error_t *error = mapped(e);
        for (pv_uint32_t id : list)
            response->attributeValueErrorResponse(static_cast<int>(id), error);
        cu_rel_error_1(error);
        // Every listed id has just been answered with the error. Emptying the list keeps the loop
        // below from answering them again out of an empty values vector.
        list.clear();
    }
    // Looking values up by their attribute id means the answers do not depend on the order in
    // which readAttrs returns them.
    std::map<pv_uint32_t, size_t> slot;
    for (size_t i = 0; i < values.size(); ++i) slot[values[i].rm_attribute_id] = i;
    for (pv_uint32_t id : list) {
        // This copies the structure only, so for pointer types a repeated id shares one block of
        // memory. The blocks are therefore released once, through values, after the last answer.
        rm_attribute_value v = values[slot[id]];
        response->attributeValueResponse(&v, 1);
    }
    freeValues(values);
    response->responseComplete();
}

void RMAttrRcpV1::setAttributeValues(RMAttributeIdResponseV1 *response, rm_attribute_value *values,
                                     pv_uint32_t count) {
    const RMAttrClassV1 &a = pItsAttrRccp->getAttrs();
    std::vector<Accepted> accepted;
    {
        // The lock covers the check because the lambda reads itsNotifyAttrs. It ends before the
        // table is written and before changes are sent.
        lockRcpV1 hold(this);
        accepted = checkSet(pItsAttrRccp, a.persResAttrs, a.numPersResAttrs, response, values,
                            count, [&](pv_uint32_t id) { return itsNotifyAttrs.test(id); });
    }
    bool wrote = writeAccepted(
        a.persResAttrs, accepted, response,
        [&](pv_char_t **n, pv_value_t **v, pv_data_type_t *t, pv_uint32_t k) {
            pItsAttrRccp->getTable()->setFieldsByKey(keyOf(this), PV_RSRC_HANDLE_PTR, n, v, t, k);
        });
    // Change notifications and ConfigChanged follow only a successful write. This method never
    // completes the response itself, but hands it to checkSet and writeAccepted.
    if (!wrote) return;
    std::vector<rm_attribute_value> notify = notifyList(accepted);
    if (!notify.empty()) sendPersChanges(notify.data(), static_cast<pv_uint32_t>(notify.size()));
    // The sign is tested before the cast, because -1 (no such attribute) would become 4294967295
    // as an unsigned id.
    if (a.resourceConfigChanged >= 0) {
        pv_uint32_t id = static_cast<pv_uint32_t>(a.resourceConfigChanged);
        if (isMonitored(id)) reportDynAttributeValues(&id, 1, nullptr);
    }
}

// Fills values in place: the caller supplies the attribute ids, and each entry gets its type and
// value here. An exception from the table read passes through to the caller, before any entry has
// been changed.
bool RMAttrRcpV1::readPersValues(std::vector<rm_attribute_value> &values) {
    const RMAttrClassV1 &a = pItsAttrRccp->getAttrs();
    // Type and name must both match, so another column that holds a resource handle is still read
    // from the table.
    auto isHandle = [&](pv_uint32_t id) {
        return a.persResAttrs[id].dataType == PV_RSRC_HANDLE_PTR &&
               std::strcmp(a.persResAttrs[id].pName, a.resourceKey) == 0;
    };
    std::vector<pv_uint32_t> read;
    for (const rm_attribute_value &v : values)
        if (!isHandle(v.rm_attribute_id)) read.push_back(v.rm_attribute_id);
    std::vector<rm_attribute_value> fetched =
        readAttrs(a.persResAttrs, read, [&](pv_char_t **n, pv_value_t **v, pv_uint32_t k) {
            pItsAttrRccp->getTable()->getFieldsByKey(keyOf(this), PV_RSRC_HANDLE_PTR, n, v, k);
        });
    // Walks fetched in step with the entries that are not the handle, so readAttrs has to return
    // one value per id in the order of read. With ids {A, handle, B}, fetched[0] goes to A and
    // fetched[1] to B. Memory behind the fetched values passes to the caller with them.
    size_t next = 0;
    for (rm_attribute_value &v : values) {
        if (!isHandle(v.rm_attribute_id)) {
            v = fetched[next++];
            continue;
        }
        v.rm_data_type = PV_RSRC_HANDLE_PTR;
        v.rm_value.ptr_rsrc_handle = getResourceHandle();
    }
    return true;
}

// ---- dynamic resource attributes ------------------------------------------

void RMAttrRcpV1::startMonitoringResourceAttrs(RMAttributeValueResponseV1 *response,
                                               rm_monitoring_data *data, pv_uint32_t count) {
    const RMAttrClassV1 &a = pItsAttrRccp->getAttrs();
    struct Started {
        pv_uint32_t id;
        int interval;
        // Whether the bit was already set before this entry. If a request names a new id twice,
        // the first entry has false and the second true, so only the first registers with the
        // monitor or is undone on failure.
        bool was;
    };
    std::vector<Started> started;
    for (pv_uint32_t i = 0; i < count; ++i) {
        pv_uint32_t id = data[i].rm_attribute_id;
        cu_error_t *error = nullptr;
        if (id >= a.numDynResAttrs)
            error = pItsAttrRccp->makeError(0x18000, a.messages->invalidId, nullptr);
        else if (!RMVarietyInV1(a.dynResAttrs[id].varieties, getVariety()))
            error = pItsAttrRccp->makeError(0x10015, a.messages->invalidId, nullptr);
        if (error != nullptr) {
            response->attributeValueErrorResponse(static_cast<int>(id), error);
            cu_rel_error_1(error);
            continue;
        }
        // Taken per item and only after the checks, so the error answers above are sent without
        // the mutex. Testing and setting the bit in one hold lets just one of two concurrent
        // starts see it clear.
        lockRcpV1 hold(this);
        started.push_back({id, data[i].rm_reporting_interval, itsMonitoredAttrs.test(id)});
        itsMonitoredAttrs.set(id);
    }
    // Start steps may schedule: outside the mutex.
    for (const Started &s : started) startAttribute(s.id, s.interval, s.was);
    if (!started.empty()) {
        std::vector<pv_uint32_t> ids;
        for (const Started &s : started) ids.push_back(s.id);
        try {
            reportDynAttributeValues(ids.data(), static_cast<pv_uint32_t>(ids.size()), response);
        } catch (const std::exception &e) {
            // Nothing monitored that the client was told failed.
            cu_error_t *error = mapped(e);
            for (Started &s : started) {
                // Attributes that were monitored before this request keep their bit and are not
                // stopped. They are still answered with the error, as their values could not be
                // reported.
                if (!s.was) {
                    {
                        // The inner block ends the lock before stopAttribute runs.
                        lockRcpV1 hold(this);
                        itsMonitoredAttrs.clear(s.id);
                    }
                    stopAttribute(s.id);
                }
                response->attributeValueErrorResponse(static_cast<int>(s.id), error);
            }
            cu_rel_error_1(error);
            // Keeps the registration loop below from handing the failed attributes to the monitor.
            started.clear();
        }
    }
    response->responseComplete();
    // Only now polled; a second start registers nothing more.
    for (const Started &s : started) {
        if (s.was || !polled(a.dynResAttrs[s.id].variableType)) continue;
        try {
            pItsAttrRccp->getMonitor()->addRcpAttribute(this, s.interval, static_cast<int>(s.id),
                                                        0);
        } catch (const std::exception &e) {
            cu_error_t *error = mapped(e);
            // The response is already complete, so a failed registration can only be traced.
            traceError(kTraceMonitorFailed, "startMonitoringResourceAttrs", __LINE__, error);
            cu_rel_error_1(error);
        }
    }
}

void RMAttrRcpV1::stopMonitoringResourceAttrs(RMAttributeIdResponseV1 *response, pv_uint32_t *ids,
                                              pv_uint32_t count) {
    const RMAttrClassV1 &a = pItsAttrRccp->getAttrs();
    // Runs parallel to ids, so the answers can wait until all stopping is done and still go out in
    // request order. A null entry is answered as success, which includes an id that was not
    // monitored or was repeated in the request.
    std::vector<cu_error_t *> errors(count, nullptr);
    std::vector<pv_uint32_t> stopped;
    for (pv_uint32_t i = 0; i < count; ++i) {
        pv_uint32_t id = ids[i];
        if (id >= a.numDynResAttrs) {
            errors[i] = pItsAttrRccp->makeError(0x18000, a.messages->invalidId, nullptr);
            traceError(kTraceBadStopId, "stopMonitoringResourceAttrs", __LINE__, errors[i]);
            continue;
        }
        if (!RMVarietyInV1(a.dynResAttrs[id].varieties, getVariety())) {
            errors[i] = pItsAttrRccp->makeError(0x10015, a.messages->invalidId, nullptr);
            traceError(kTraceBadStopVariety, "stopMonitoringResourceAttrs", __LINE__, errors[i]);
            continue;
        }
        lockRcpV1 hold(this);
        if (!itsMonitoredAttrs.test(id)) continue;  // not monitored: left alone
        itsMonitoredAttrs.clear(id);
        stopped.push_back(id);
    }
    // The monitor registration goes before the class's stop step, and both run after the bit is
    // cleared and the mutex released.
    for (pv_uint32_t id : stopped) {
        if (polled(a.dynResAttrs[id].variableType))
            pItsAttrRccp->getMonitor()->removeRcpAttribute(this, static_cast<int>(id));
        stopAttribute(id);
    }
    for (pv_uint32_t i = 0; i < count; ++i) {
        response->attributeIdResponse(static_cast<int>(ids[i]), errors[i]);
        // Each packaged error is kept for its answer, even after tracing, and is released only
        // here.
        if (errors[i] != nullptr) cu_rel_error_1(errors[i]);
    }
    response->responseComplete();
}
