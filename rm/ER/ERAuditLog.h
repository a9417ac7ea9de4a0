// The audit log client: the manager's audit subsystem "ERRM" with its 35
// record templates, defined in the audit log when missing, and the adding
// of records (the AddRecord action of the subsystem's ZEL.AuditLog
// resource). The condition class owns the one instance, sets the local
// session before the define calls, and hands it every record it packs.
//
// No failure reaches a client or stops the manager: each is traced (213,
// or 212 for a failed AddRecord answer) and the work goes on; a record
// whose subsystem handle is unknown is dropped.
//
// Locks: itsHandleMutex guards the lookup of the subsystem's handle, so
// no caller sees itsHandleKnown set before itsAuditLogRH is written. The
// define calls run on one thread at a time (start-up, session rebuild).
#ifndef PV_ER_AUDIT_LOG_H
#define PV_ER_AUDIT_LOG_H

#include <pthread.h>
#include <pv/cu.h>
#include <pv/mc.h>

#include <atomic>

#include "ERClient.h"

// The subsystem's twelve fields and 35 templates, as defined.
struct ERAuditField {
    const char *name;
    pv_data_type_t type;
    pv_uint32_t displayMsg;
    pv_uint32_t descriptionMsg;
};
enum : int { kERAuditFieldCount = 12, kERAuditTemplateCount = 35, kERAuditMaxFields = 9 };
struct ERAuditTemplate {
    pv_uint32_t id;
    pv_uint32_t formatMsg;
    int fieldCount;
    int fields[kERAuditMaxFields];  // indexes into ERAuditFields
};
extern const ERAuditField ERAuditFields[kERAuditFieldCount];
extern const ERAuditTemplate ERAuditTemplates[kERAuditTemplateCount];

class ERAuditLog {
  public:
    explicit ERAuditLog(const ERClientCalls *calls = &ERLibraryCalls);
    ~ERAuditLog();
    ERAuditLog(const ERAuditLog &) = delete;
    ERAuditLog &operator=(const ERAuditLog &) = delete;

    void setSession(mc_sess_hndl_t session) { itsSessHndl = session; }

    // 0 once "ERRM" exists, 1 when it could not be defined.
    int defineAuditSS();
    // 0 once all 35 templates exist, 1 while some could not be defined.
    int defineAuditTP();
    // One template: 0 or 1.
    int mcdefineTP(mc_attribute_t *attrs, pv_uint32_t count);
    // Sends the record (which stays the caller's) with AddRecord; always 0.
    int addAuditRecord(pv_structured_data_t *record);
    // 0 with the first handle and the number of matches, else 1 and 0.
    int enumerateResources(const char *className, const char *select, pv_resource_handle_t *handle,
                           pv_uint32_t *count);
    void traceErrorMsg(const char *routine, const char *message);

    static void addAuditRecord_cb(mc_sess_hndl_t session, mc_action_rsp_t *response, void *token);

    bool subsystemDefined() const { return itsSubsystemDefined != 0; }
    bool templatesDefined() const { return itsTemplatesDefined != 0; }
    bool handleKnown() const { return itsHandleKnown.load() != 0; }

  private:
    // Renders and traces the thread's current error.
    void traceCurrentError(const char *routine);

    const ERClientCalls *pItsCalls;
    mc_sess_hndl_t itsSessHndl = 0;
    pv_uint32_t itsSubsystemDefined = 0;
    pv_uint32_t itsTemplatesDefined = 0;
    std::atomic<pv_uint32_t> itsHandleKnown{0};
    pv_resource_handle_t itsAuditLogRH = {};
    pthread_mutex_t itsHandleMutex;
};

#endif
