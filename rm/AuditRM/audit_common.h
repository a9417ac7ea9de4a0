// What the audit classes share: their catalog's errors, the class mutex for
// a scope, the rows they store at definition, and the deletion of the
// resources a class still holds when it goes.
#ifndef PV_AUDIT_COMMON_H
#define PV_AUDIT_COMMON_H

#include "audit_template.h"

#include <pv/rmf.h>

#include <functional>
#include <vector>

// An error of the audit catalog (set 1) with an optional text insert; the
// caller releases it.
cu_error_t *auditError(int errorId, int number, const char *insert = nullptr);

// Holds a control point's recursive mutex for a scope.
template <class T>
class AuditScopeLock {
  public:
    explicit AuditScopeLock(T *c) : pItsObject(c) { pItsObject->lock(); }
    ~AuditScopeLock() { pItsObject->unlock(); }
    AuditScopeLock(const AuditScopeLock &) = delete;
    AuditScopeLock &operator=(const AuditScopeLock &) = delete;

  private:
    T *pItsObject;
};

// The variety of every subsystem and template resource: their attributes
// describe variety 1 only.
constexpr pv_uint32_t kAuditResourceVariety = 1;
// Gives a stored row that holds another variety (rows written before the
// variety was stored hold 0) the classes' one.
void auditFixStoredVariety(RMBaseTableV1 *table, pv_int32_t row);

// The columns of a new row: (name, value, type) in order.
class AuditRow {
  public:
    void add(const char *name, pv_value_t value, pv_data_type_t type);
    void addTo(RMBaseTableV1 *table);

  private:
    std::vector<pv_char_t *> itsNames;
    std::vector<pv_value_t> itsValues;
    std::vector<pv_data_type_t> itsTypes;
};

// Storage that rewritten values point into, kept until they are answered.
using AuditKeep = std::vector<std::vector<uint64_t>>;

// Passes attribute values on to another response, each first rewritten by
// a function (which may point the value into the storage it is given).
class AuditRewrittenValues : public RMAttributeValueResponseV1 {
  public:
    using Rewrite = std::function<void(rm_attribute_value &value, AuditKeep &keep)>;
    AuditRewrittenValues(RMAttributeValueResponseV1 *to, Rewrite rewrite)
        : RMAttributeValueResponseV1(nullptr), pItsTo(to), itsRewrite(std::move(rewrite)) {}
    int attributeValueResponse(rm_attribute_value *values, unsigned int count) override;
    int attributeValueErrorResponse(int id, cu_error_t *error) override {
        return pItsTo->attributeValueErrorResponse(id, error);
    }
    int responseComplete() override { return pItsTo->responseComplete(); }
    int redirectResponse(unsigned int target) override { return pItsTo->redirectResponse(target); }
    int getClientLocale(rm_get_locale_type type, int item, const char **locale) override {
        return pItsTo->getClientLocale(type, item, locale);
    }

  private:
    RMAttributeValueResponseV1 *pItsTo;
    Rewrite itsRewrite;
};

// Deletes the resources the class still lists (the manager's clean-up
// deletes them first; a class deleted on its own does it here), while the
// class is whole: they leave its monitor through it.
void auditDeleteResources(RMRccpV1 *rccp);

#endif
