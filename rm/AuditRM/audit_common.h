// What the audit classes share: their catalog's errors, the class mutex for
// a scope, the rows they store at definition, and the deletion of the
// resources a class still holds when it goes.
#ifndef PV_AUDIT_COMMON_H
#define PV_AUDIT_COMMON_H

#include "audit_template.h"

#include <pv/rmf.h>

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

// Deletes the resources the class still lists (the manager's clean-up
// deletes them first; a class deleted on its own does it here), while the
// class is whole: they leave its monitor through it.
void auditDeleteResources(RMRccpV1 *rccp);

#endif
