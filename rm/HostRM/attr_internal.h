// What the class and resource halves of the attribute services share.
#ifndef PV_RM_ATTR_INTERNAL_H
#define PV_RM_ATTR_INTERNAL_H

#include <cstring>
#include <exception>
#include <vector>

#include "attr_services.h"

namespace rmattrs {

// Trace record ids of the family, on the daemon's "Errors".
enum : unsigned int {
    kTraceBadHandle = 100,
    kTraceBadStopId = 101,
    kTraceBadStopVariety = 102,
    kTraceMonitorFailed = 103,
    kTraceRefreshFailed = 104,
};

void traceError(unsigned int traceId, const char *routine, int line, cu_error_t *error);

// Frees what a pointer-typed value points to.
void freeValue(pv_data_type_t type, pv_value_t *value);
void freeValues(std::vector<rm_attribute_value> &values);

// The record of a caught exception, which the caller releases.
inline cu_error_t *mapped(const std::exception &e) { return RMMapExceptionToErrorV1(e); }

inline rm_attribute_value attrValue(pv_uint32_t id, pv_data_type_t type, pv_value_t value) {
    rm_attribute_value v;
    std::memset(&v, 0, sizeof v);
    v.rm_attribute_id = id;
    v.rm_data_type = type;
    v.rm_value = value;
    return v;
}

// The persistent attributes of ids (each valid, each once) read in one
// call: read(names, value slots, count) does the table access. The values
// come back in order of ids; a throw leaves nothing allocated.
template <class Defs, class Read>
std::vector<rm_attribute_value> readAttrs(const Defs *defs, const std::vector<pv_uint32_t> &ids,
                                          Read &&read) {
    std::vector<rm_attribute_value> out;
    if (ids.empty()) return out;
    std::vector<pv_char_t *> names(ids.size());
    std::vector<pv_value_t> slots(ids.size());
    std::vector<pv_value_t *> ptrs(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        names[i] = const_cast<pv_char_t *>(defs[ids[i]].pName);
        std::memset(&slots[i], 0, sizeof slots[i]);
        ptrs[i] = &slots[i];
    }
    read(names.data(), ptrs.data(), static_cast<pv_uint32_t>(ids.size()));
    out.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i)
        out.push_back(attrValue(ids[i], defs[ids[i]].dataType, slots[i]));
    return out;
}

// One accepted value of a set request.
struct Accepted {
    pv_uint32_t id;
    rm_attribute_value *value;
    bool notify;
};

// Checks of a set request, in order (duplicate, invalid id, read-only,
// wrong type); refused values are answered at once, accepted ones returned.
// notified(id) is read under the caller's lock.
template <class Defs, class Notified>
std::vector<Accepted> checkSet(const RMAttrRccpV1 *rccp, const Defs *defs, pv_uint32_t rows,
                               RMAttributeIdResponseV1 *response, rm_attribute_value *values,
                               pv_uint32_t count, Notified &&notified) {
    const RMAttrMessagesV1 &m = *rccp->getAttrs().messages;
    std::vector<Accepted> accepted;
    RMAttrBitsV1 seen(rows);
    for (pv_uint32_t i = 0; i < count; ++i) {
        pv_uint32_t id = values[i].rm_attribute_id;
        cu_error_t *error = nullptr;
        if (id < rows && seen.test(id))
            error = rccp->makeError(0x18004, m.duplicate, defs[id].pName);
        else if (id >= rows)
            error = rccp->makeError(0x18000, m.invalidId, nullptr);
        else if ((defs[id].properties & RMF_PAP_READ_ONLY) != 0)
            error = rccp->makeError(0x10005, m.readOnly, defs[id].pName);
        else if (values[i].rm_data_type != defs[id].dataType)
            error = rccp->makeError(0x18005, m.wrongType, defs[id].pName);
        if (error != nullptr) {
            response->attributeIdResponse(static_cast<int>(id), error);
            cu_rel_error_1(error);
            continue;
        }
        seen.set(id);
        accepted.push_back({id, &values[i], notified(id)});
    }
    return accepted;
}

// Writes the accepted values with write(names, values, types, count) and
// completes the response; a failed write answers every accepted value with
// its error. Returns whether the write succeeded (and something was
// written).
template <class Defs, class Write>
bool writeAccepted(const Defs *defs, const std::vector<Accepted> &accepted,
                   RMAttributeIdResponseV1 *response, Write &&write) {
    bool wrote = false;
    if (!accepted.empty()) {
        std::vector<pv_char_t *> n(accepted.size());
        std::vector<pv_value_t *> v(accepted.size());
        std::vector<pv_data_type_t> t(accepted.size());
        for (size_t i = 0; i < accepted.size(); ++i) {
            n[i] = const_cast<pv_char_t *>(defs[accepted[i].id].pName);
            v[i] = &accepted[i].value->rm_value;
            t[i] = accepted[i].value->rm_data_type;
        }
        try {
            write(n.data(), v.data(), t.data(), static_cast<pv_uint32_t>(accepted.size()));
            wrote = true;
        } catch (const std::exception &e) {
            cu_error_t *error = mapped(e);
            for (const Accepted &a : accepted)
                response->attributeIdResponse(static_cast<int>(a.id), error);
            cu_rel_error_1(error);
        }
    }
    response->responseComplete();
    return wrote;
}

// The values of the accepted ones whose notification is on.
std::vector<rm_attribute_value> notifyList(const std::vector<Accepted> &accepted);

// Newly enabled ids whose report threw e: not enabled after all (the
// client got no value for them), each answered with the error.
template <class Lock, class Owner>
void refuseEnabled(Owner *owner, RMAttrBitsV1 &bits, const std::vector<pv_uint32_t> &ids,
                   RMAttributeValueResponseV1 *response, const std::exception &e) {
    cu_error_t *error = mapped(e);
    for (pv_uint32_t id : ids) {
        {
            Lock hold(owner);
            bits.clear(id);
        }
        response->attributeValueErrorResponse(static_cast<int>(id), error);
    }
    cu_rel_error_1(error);
}

// Inside the handler of what the report of newly enabled ids threw: true
// when it was a standard exception, which refuseEnabled answered.
template <class Lock, class Owner>
bool refuseCaught(Owner *owner, RMAttrBitsV1 &bits, const std::vector<pv_uint32_t> &ids,
                  RMAttributeValueResponseV1 *response) {
    try {
        throw;
    } catch (const std::exception &e) {
        refuseEnabled<Lock>(owner, bits, ids, response, e);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace rmattrs

#endif
