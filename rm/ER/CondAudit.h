// The audit records of the condition code: one per event of a condition
// (templates 5 and 31) and one per change in its monitoring (the other
// templates of subsystem "ERRM" that conditions write), handed to the
// audit log client. The response commands' records come through
// makeAuditRecord too. The condition class is the writer.
//
// Record layout: Time (PV_INT64, microseconds since the epoch when
// written), Category (PV_UINT32, 0 information, 1 error), TemplateId,
// SourceNode (3 for event records, 1 for the others), then the template's
// fields (PV_CHAR_PTR, except Event Time, PV_INT64 microseconds).
//
// No operation fails its caller: each returns 0; the audit log client
// traces what it cannot send.
#ifndef PV_ER_COND_AUDIT_H
#define PV_ER_COND_AUDIT_H

#include "ERAuditLog.h"
#include "ERrmText.h"
#include "RunCommand.h"

#include <pv/mc.h>
#include <sys/time.h>

// What a record needs of a condition it does not name: the condition's
// Name from its row. The condition's resource control point provides it.
class ERConditionName {
  public:
    virtual ~ERConditionName() = default;
    // 0 and a new copy (freed with free), or a table failure with its
    // packaged error record.
    virtual int getConditionName(char **name, cu_error_t **error) = 0;
};

class ConditionAuditWriter : public ERAuditRecorder {
  public:
    using Clock = void (*)(timeval *now);
    // log and text stay the caller's; clock gives the time of writing.
    ConditionAuditWriter(ERAuditLog *log, ERrmText *text, Clock clock = systemClock);

    // Hands the record, which stays the caller's, to the audit log client.
    int makeAuditRecord(pv_structured_data_t *record) override;
    // The event record: template 31 with a node name, else 5.
    int packEventLog(const timeval &eventTime, mc_event_flags_t flags, const char *conditionName,
                     const char *resourceName, const char *nodeName);
    // A monitoring record of templateId. A null conditionName is read
    // through condition, and is "" when there is none or it cannot be read.
    // Null texts are written as "".
    int packLog(ERConditionName *condition, pv_uint32_t templateId, const char *conditionName,
                const char *resourceName, const char *errorText, const char *nodeName);

    static void systemClock(timeval *now) { gettimeofday(now, nullptr); }

  protected:
    // The condition class makes its audit log client after this base.
    void setAuditLog(ERAuditLog *log) { pItsAuditLog = log; }

  private:
    ERAuditLog *pItsAuditLog;
    ERrmText *pItsText;
    Clock itsClock;
};

#endif
