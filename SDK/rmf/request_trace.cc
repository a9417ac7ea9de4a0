/*
 * Builds and writes the trace records that need more than a bare id: exit codes, failed calls and
 * the elements of request arrays. The array functions write one record for each element, led by
 * its index, and write nothing for a null array whatever the count. They do not test the detail
 * level themselves, so callers do that first.
 */
#include "request_trace.h"

#include <pv/rmf_exception.h>
#include <pv/rmf_value.h>

namespace pv::rmf {

// Level 0 was filtered out by the inline caller. A negative rc keeps its bits: -1 is recorded as
// 0xFFFFFFFF.
void traceExitSlow(unsigned int level, unsigned int bare, unsigned int withData, std::int32_t rc) {
    if (level >= 2) {
        TraceData d;
        d.u32(static_cast<std::uint32_t>(rc));
        d.record(withData);
    } else {
        recordBare(bare);
    }
}

// The error object is built only when the record will be written, and it is released here
// afterwards.
void recordFailure(const char *operation, int result, int line, const char *file) {
    CTraceComponentV1 *t = pRmfTrace;
    if (t == nullptr || t->getDetailLevel(RM_TRACE_ERRORS) == 0) return;
    cu_error_t *error = nullptr;
    RMPkgCommonErrorV1(RM_ERROR_OPERATION, nullptr, &error, result, operation);
    t->recordError(RM_TRACE_ERRORS, 1, 0xFFFFFFFF, operation, line, file, &error);
    cu_rel_error_1(error);
}

void traceAttrIds(unsigned int id, const pv_uint32_t *ids, pv_uint32_t count) {
    for (pv_uint32_t i = 0; ids != nullptr && i < count; ++i) {
        TraceData d;
        d.u32(i).u32(ids[i]);
        d.record(id);
    }
}

void traceAttrValues(const rm_attribute_value *values, pv_uint32_t count) {
    for (pv_uint32_t i = 0; values != nullptr && i < count; ++i) {
        // Copied to locals because the trace call takes the index and the id by address.
        pv_uint32_t index = i, id = values[i].rm_attribute_id;
        RMTraceValueV1(354, values[i].rm_data_type, &values[i].rm_value, 2, &index,
                       static_cast<int>(sizeof index), &id, static_cast<int>(sizeof id));
    }
}

void traceMonitoringData(const rm_monitoring_data *data, pv_uint32_t count) {
    for (pv_uint32_t i = 0; data != nullptr && i < count; ++i) {
        TraceData d;
        d.u32(i)
            .u32(data[i].rm_attribute_id)
            .u32(static_cast<std::uint32_t>(data[i].rm_reporting_interval));
        d.record(111);
    }
}

void traceHandles(const pv_resource_handle_t *handles, pv_uint32_t count) {
    for (pv_uint32_t i = 0; handles != nullptr && i < count; ++i) {
        TraceData d;
        d.u32(i).handle(&handles[i]);
        d.record(377);
    }
}

void traceHandlePtrs(pv_resource_handle_t *const *handles, pv_uint32_t count) {
    for (pv_uint32_t i = 0; handles != nullptr && i < count; ++i) {
        TraceData d;
        d.u32(i).handle(handles[i]);
        d.record(377);
    }
}

void traceMatchSetChanges(const rm_match_set_change *changes, pv_uint32_t count) {
    for (pv_uint32_t i = 0; changes != nullptr && i < count; ++i) {
        TraceData d;
        d.u32(i).u64(changes[i].rm_match_set_id);
        // The change type selects the record id: type 2 gives 592.
        d.record(590 + changes[i].rm_change_type);
    }
}

void traceSd(unsigned int id, pv_structured_data_t *data) {
    pv_value_t value{};
    value.ptr_sd = data;
    RMTraceValueV1(id, PV_SD_PTR, &value, 0);
}

void traceAcl(const pv_binary_t *acl) {
    // An absent or empty list leaves no record.
    if (acl == nullptr || acl->length == 0) return;
    TraceData d;
    d.bytes(acl->data, acl->length);
    d.record(87);
}

}  // namespace pv::rmf
