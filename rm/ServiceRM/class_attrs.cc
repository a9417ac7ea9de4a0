// The class attribute requests that ZEL.ServiceEvent and ZEL.Vnt answer
// alike: persistent ones read from row 0 of the class table, dynamic ones
// all quanta that carry the value 1 when reported.
#include "service_rm.h"

namespace {

void answerValueError(RMAttributeValueResponseV1 *r, pv_uint32_t id, cu_error_t *e) {
    r->attributeValueErrorResponse(static_cast<int>(id), e);
    cu_rel_error_1(e);
}

void answerIdError(RMAttributeIdResponseV1 *r, pv_uint32_t id, cu_error_t *e) {
    r->attributeIdResponse(static_cast<int>(id), e);
    cu_rel_error_1(e);
}

cu_error_t *notValid(const char *routine) {
    return pkg_common_error(SE_ERR_INVALID_ATTR, routine, nullptr);
}

}  // namespace

void ClassAttrFace::init(RMRccpV1 *owner, RMBaseTableV1 *classTable, const char *const *attrNames,
                         const pv_data_type_t *attrTypes, const bool *attrReadOnly,
                         pv_uint32_t persistent, pv_uint32_t dynamic) {
    rccp = owner;
    table = classTable;
    names = attrNames;
    types = attrTypes;
    readOnly = attrReadOnly;
    persCount = persistent;
    dynCount = dynamic;
    notified = monitored = 0;
}

void ClassAttrFace::trace(unsigned int traceId, pv_uint32_t id) const {
    if (pSedTrace != nullptr) pSedTrace->recordUint32(SED_INFO, 1, traceId, id);
}

void ClassAttrFace::get(RMAttributeValueResponseV1 *response, pv_uint32_t *ids, pv_uint32_t count,
                        unsigned int traceId) {
    const char *r = "getClassAttributeValues";
    std::vector<bool> seen(persCount);
    for (pv_uint32_t i = 0; i < count; ++i) {
        pv_uint32_t id = ids[i];
        trace(traceId, id);
        if (id >= persCount) {
            answerValueError(response, id, notValid(r));
            continue;
        }
        if (seen[id]) {
            answerValueError(response, id, pkg_error(SE_ERR_DUPLICATE, 2, r, nullptr, names[id]));
            continue;
        }
        seen[id] = true;
        rm_attribute_value v{id, types[id], {}};
        try {
            table->getFieldByIndex(0, names[id], &v.rm_value);
        } catch (const std::exception &x) {
            answerValueError(response, id, RMMapExceptionToErrorV1(x));
            continue;
        }
        response->attributeValueResponse(&v, 1);
        freePv(types[id], &v.rm_value);
    }
    response->responseComplete();
}

std::vector<rm_attribute_value> ClassAttrFace::checkSet(RMAttributeIdResponseV1 *response,
                                                        rm_attribute_value *values,
                                                        pv_uint32_t count, unsigned int traceId) {
    const char *r = "setClassAttributeValues";
    std::vector<bool> seen(persCount);
    std::vector<rm_attribute_value> accepted;
    for (pv_uint32_t i = 0; i < count; ++i) {
        pv_uint32_t id = values[i].rm_attribute_id;
        trace(traceId, id);
        cu_error_t *e = nullptr;
        if (id >= persCount)
            e = notValid(r);
        else if (seen[id])
            e = pkg_error(SE_ERR_DUPLICATE, 2, r, nullptr, names[id]);
        else if (readOnly[id])
            e = pkg_common_error(SE_ERR_READ_ONLY, r, nullptr);
        else if (values[i].rm_data_type != types[id])
            e = pkg_common_error(SE_ERR_TYPE, r, nullptr);
        if (id < persCount) seen[id] = true;
        if (e != nullptr)
            answerIdError(response, id, e);
        else
            accepted.push_back(values[i]);
    }
    return accepted;
}

void ClassAttrFace::enable(RMAttributeValueResponseV1 *response, pv_uint32_t *ids,
                           pv_uint32_t count) {
    std::vector<pv_uint32_t> fresh;
    for (pv_uint32_t i = 0; i < count; ++i) {
        if (ids[i] >= persCount) {
            answerValueError(response, ids[i], notValid("enablePersClassAttrsNotification"));
            continue;
        }
        if ((notified & (1u << ids[i])) == 0) fresh.push_back(ids[i]);
        notified |= static_cast<pv_uint8_t>(1u << ids[i]);
    }
    if (!fresh.empty()) reportPers(fresh.data(), static_cast<pv_uint32_t>(fresh.size()), response);
    response->responseComplete();
}

void ClassAttrFace::disable(RMAttributeIdResponseV1 *response, pv_uint32_t *ids,
                            pv_uint32_t count) {
    for (pv_uint32_t i = 0; i < count; ++i) {
        if (ids[i] >= persCount) {
            answerIdError(response, ids[i], notValid("disablePersClassAttrsNotification"));
            continue;
        }
        notified &= static_cast<pv_uint8_t>(~(1u << ids[i]));
        response->attributeIdResponse(static_cast<int>(ids[i]), nullptr);
    }
    response->responseComplete();
}

void ClassAttrFace::startMonitoring(RMAttributeValueResponseV1 *response, rm_monitoring_data *data,
                                    pv_uint32_t count) {
    std::vector<pv_uint32_t> ids;
    for (pv_uint32_t i = 0; i < count; ++i) {
        pv_uint32_t id = data[i].rm_attribute_id;
        if (id >= dynCount) {
            answerValueError(response, id, notValid("startMonitoringClassAttrs"));
            continue;
        }
        // Every dynamic class attribute is a quantum: nothing for the
        // monitor to poll.
        monitored |= static_cast<pv_uint8_t>(1u << id);
        ids.push_back(id);
    }
    if (!ids.empty()) reportDyn(ids.data(), static_cast<pv_uint32_t>(ids.size()), response);
    response->responseComplete();
}

void ClassAttrFace::stopMonitoring(RMAttributeIdResponseV1 *response, pv_uint32_t *ids,
                                   pv_uint32_t count) {
    for (pv_uint32_t i = 0; i < count; ++i) {
        if (ids[i] >= dynCount) {
            answerIdError(response, ids[i], notValid("stopMonitoringClassAttrs"));
            continue;
        }
        monitored &= static_cast<pv_uint8_t>(~(1u << ids[i]));
        response->attributeIdResponse(static_cast<int>(ids[i]), nullptr);
    }
    response->responseComplete();
}

void ClassAttrFace::reportDyn(pv_uint32_t *ids, pv_uint32_t count,
                              RMAttributeValueResponseV1 *response) {
    std::vector<rm_attribute_value> out;
    pv_uint8_t done = 0;
    for (pv_uint32_t i = 0; i < count; ++i) {
        pv_uint32_t id = ids[i];
        if (id >= dynCount || (monitored & (1u << id)) == 0 || (done & (1u << id)) != 0) continue;
        done |= static_cast<pv_uint8_t>(1u << id);
        rm_attribute_value v{id, PV_NONE, {}};
        v.rm_value.val_uint32 = 1;
        out.push_back(v);
    }
    if (out.empty() || !rccp->isBoundTo()) return;
    if (response != nullptr)
        response->attributeValueResponse(out.data(), static_cast<unsigned int>(out.size()));
    else
        rccp->notifyDynamicClassAttrsModified(out.data(), static_cast<pv_uint32_t>(out.size()));
}

void ClassAttrFace::reportPers(pv_uint32_t *ids, pv_uint32_t count,
                               RMAttributeValueResponseV1 *response) {
    std::vector<rm_attribute_value> out;
    pv_uint8_t done = 0;
    try {
        for (pv_uint32_t i = 0; i < count; ++i) {
            pv_uint32_t id = ids[i];
            if (id >= persCount || (notified & (1u << id)) == 0 || (done & (1u << id)) != 0)
                continue;
            done |= static_cast<pv_uint8_t>(1u << id);
            rm_attribute_value v{id, types[id], {}};
            table->getFieldByIndex(0, names[id], &v.rm_value);
            out.push_back(v);
        }
        if (!out.empty() && rccp->isBoundTo()) {
            if (response != nullptr)
                response->attributeValueResponse(out.data(), static_cast<unsigned int>(out.size()));
            else
                rccp->notifyPersistentClassAttrsModified(out.data(),
                                                         static_cast<pv_uint32_t>(out.size()));
        }
    } catch (...) {
        for (rm_attribute_value &v : out) freePv(v.rm_data_type, &v.rm_value);
        throw;
    }
    for (rm_attribute_value &v : out) freePv(v.rm_data_type, &v.rm_value);
}

void ClassAttrFace::notifyWritten(std::vector<rm_attribute_value> &written) {
    std::vector<rm_attribute_value> out;
    for (const rm_attribute_value &v : written)
        if (v.rm_attribute_id < persCount && (notified & (1u << v.rm_attribute_id)) != 0)
            out.push_back(v);
    if (!out.empty() && rccp->isBoundTo())
        rccp->notifyPersistentClassAttrsModified(out.data(), static_cast<pv_uint32_t>(out.size()));
}
