// The helpers the audit classes share.
#include "audit_common.h"

#include <pv/ZEL_AuditRM_msgtbl.h>

namespace {

// Only numbers from 1 up to one less than the table's count index the default texts. Zero,
// negative and larger numbers get the bad-id text, so the table is not read outside its bounds.
const char *msg(int number) {
    return number > 0 && number < static_cast<int>(cu_mesgtbl_AuditRM_set_count)
               ? cu_mesgtbl_AuditRM_set[number]
               : cu_badid_AuditRM_set;
}

}  // namespace

cu_error_t *auditError(int errorId, int number, const char *insert) {
    cu_error_t *error = nullptr;
    if (insert != nullptr)
        cu_pkg_error_1(&error, errorId, nullptr, kAuditCatalog, kAuditMsgSet, number, msg(number),
                       insert);
    else
        cu_pkg_error_1(&error, errorId, nullptr, kAuditCatalog, kAuditMsgSet, number, msg(number));
    return error;
}

void AuditRow::add(const char *name, pv_value_t value, pv_data_type_t type) {
    // Only the pointer is kept, so the name must live until addTo has run.
    itsNames.push_back(const_cast<pv_char_t *>(name));
    itsValues.push_back(value);
    itsTypes.push_back(type);
}

void auditFixStoredVariety(RMBaseTableV1 *table, pv_int32_t row) {
    pv_value_t variety{};
    // Reading first spares a write for rows that already hold the right variety.
    table->getFieldsByIndexV(row, 1, "Variety", &variety);
    if (variety.val_uint32 == kAuditResourceVariety) return;
    variety.val_uint32 = kAuditResourceVariety;
    table->setFieldByIndex(static_cast<pv_uint32_t>(row), "Variety", &variety, PV_UINT32);
}

void AuditRow::addTo(RMBaseTableV1 *table) {
    // The pointers are taken only now, because a later add could move the values.
    std::vector<pv_value_t *> values;
    for (auto &v : itsValues) values.push_back(&v);
    table->addRow(itsNames.data(), values.data(), itsTypes.data(),
                  static_cast<pv_uint32_t>(itsNames.size()));
}

void auditDeleteResources(RMRccpV1 *rccp) {
    std::vector<RMRcpV1 *> left;
    // The resources are collected first and deleted afterwards, so that the list does not change
    // while it is being walked.
    rccp->enumerateRcps(
        [](void *token, RMRcpV1 *rcp, int) {
            static_cast<std::vector<RMRcpV1 *> *>(token)->push_back(rcp);
            return 1;
        },
        &left);
    for (RMRcpV1 *rcp : left) delete rcp;
}

int AuditRewrittenValues::attributeValueResponse(rm_attribute_value *values, unsigned int count) {
    // Rewriting works on a copy, leaving the caller's array as it was. The storage in keep must
    // outlast the forwarded call, since rewritten values may point into it.
    std::vector<rm_attribute_value> out(values, values + count);
    AuditKeep keep;
    for (rm_attribute_value &v : out) itsRewrite(v, keep);
    return pItsTo->attributeValueResponse(out.data(), count);
}
