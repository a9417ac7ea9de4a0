// The class attribute requests that ZEL.ServiceEvent and ZEL.Vnt answer
// alike: persistent ones read from row 0 of the class table, dynamic ones
// all quanta that carry the value 1 when reported.
#include "service_rm.h"

namespace {

// Answers reads of persistent class attributes from the class table, and sorts the entries of a
// write request into refused and accepted ones. Both go through the request in order and answer a
// bad or repeated id on its own, so the other entries are still handled. An error is released as
// soon as it has been passed to the response, so it must not be used after the answer helpers.
// Once values are written, notifyWritten passes on those that are marked for notification.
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

SeClassAttrRccp::SeClassAttrRccp(const char *className, rm_object_type type, RMRmcpV1 *rmcp,
                                 ClassAttrs attrs, unsigned int getTraceId, unsigned int setTraceId)
    : RMTableRccpV1(className, type, rmcp, attrs),
      itsGetTraceId(getTraceId),
      itsSetTraceId(setTraceId) {}

void SeClassAttrRccp::trace(unsigned int traceId, pv_uint32_t id) const {
    if (pSedTrace != nullptr) pSedTrace->recordUint32(SED_INFO, 1, traceId, id);
}

void SeClassAttrRccp::getClassAttributeValues(RMAttributeValueResponseV1 *response,
                                              pv_uint32_t *ids, pv_uint32_t count) {
    const char *r = "getClassAttributeValues";
    // Has one flag per persistent attribute, so the range check must come before seen[id] is
    // touched.
    std::vector<bool> seen(itsClassAttrs.numPers);
    for (pv_uint32_t i = 0; i < count; ++i) {
        pv_uint32_t id = ids[i];
        trace(itsGetTraceId, id);
        if (id >= itsClassAttrs.numPers) {
            answerValueError(response, id, notValid(r));
            continue;
        }
        if (seen[id]) {
            answerValueError(
                response, id,
                pkg_error(SE_ERR_DUPLICATE, 2, r, nullptr, itsClassAttrs.pPers[id].pName));
            continue;
        }
        // Set before the read, so a repeated id counts as a duplicate even if the first read
        // failed.
        seen[id] = true;
        rm_attribute_value v{id, itsClassAttrs.pPers[id].dataType, {}};
        try {
            // An exception costs just this id its value: it becomes an error answer and the loop
            // goes on.
            pItsClassTable->getFieldByIndex(0, itsClassAttrs.pPers[id].pName, &v.rm_value);
        } catch (const std::exception &x) {
            answerValueError(response, id, RMMapExceptionToErrorV1(x));
            continue;
        }
        response->attributeValueResponse(&v, 1);
        // The value read from the table is released here, so the response must be given it first.
        freePv(itsClassAttrs.pPers[id].dataType, &v.rm_value);
    }
    // Comes once after all ids, also for an empty request.
    response->responseComplete();
}

// Returns the entries that passed, in request order. Refused ones are already answered, accepted
// ones are not, and responseComplete is not called here.
std::vector<rm_attribute_value> SeClassAttrRccp::checkSet(RMAttributeIdResponseV1 *response,
                                                          rm_attribute_value *values,
                                                          pv_uint32_t count) {
    const char *r = "setClassAttributeValues";
    std::vector<bool> seen(itsClassAttrs.numPers);
    std::vector<rm_attribute_value> accepted;
    for (pv_uint32_t i = 0; i < count; ++i) {
        pv_uint32_t id = values[i].rm_attribute_id;
        trace(itsSetTraceId, id);
        cu_error_t *e = nullptr;
        // The range check comes first because the later ones index by id. The first match decides:
        // a read-only id sent twice is answered as read-only, then as a duplicate.
        if (id >= itsClassAttrs.numPers)
            e = notValid(r);
        else if (seen[id])
            e = pkg_error(SE_ERR_DUPLICATE, 2, r, nullptr, itsClassAttrs.pPers[id].pName);
        else if (itsClassAttrs.pPers[id].readOnly)
            e = pkg_common_error(SE_ERR_READ_ONLY, r, nullptr);
        else if (values[i].rm_data_type != itsClassAttrs.pPers[id].dataType)
            e = pkg_common_error(SE_ERR_TYPE, r, nullptr);
        // Refused entries are marked too, but an id out of range has no flag to set.
        if (id < itsClassAttrs.numPers) seen[id] = true;
        if (e != nullptr)
            answerIdError(response, id, e);
        else
            accepted.push_back(values[i]);
    }
    return accepted;
}

cu_error_t *SeClassAttrRccp::badClassAttrIdError(const char *method) { return notValid(method); }

void SeClassAttrRccp::notifyWritten(std::vector<rm_attribute_value> &written) {
    std::vector<rm_attribute_value> out;
    for (const rm_attribute_value &v : written)
        if (v.rm_attribute_id < itsClassAttrs.numPers &&
            (itsNotifyClassAttrs & (1u << v.rm_attribute_id)) != 0)
            out.push_back(v);
    // Nothing is sent when no written attribute is marked or nothing is bound to the class.
    if (!out.empty() && isBoundTo())
        notifyPersistentClassAttrsModified(out.data(), static_cast<pv_uint32_t>(out.size()));
}
