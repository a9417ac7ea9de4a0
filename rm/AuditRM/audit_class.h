// The audit log class ZEL.AuditLog: its class control point AuditLogRccp,
// which owns the record store, the subsystem index and the language table,
// and one resource control point AuditLogRcp per audit subsystem, with the
// subsystem's field registry, template index and message cache. The
// manager control point AuditRMRmcp owns the registry tree.
//
// Locks, in this order: the class mutex (the recursive one of RMRccpV1),
// then the log lock, then a subsystem's mutex; except that the record paths
// (pruning) take the log lock first and the class mutex inside it, so no
// code waits for the log lock while it holds the class mutex. The subsystem
// index and the language table change under the class mutex only.
#ifndef PV_AUDIT_CLASS_H
#define PV_AUDIT_CLASS_H

#include "attr_services.h"
#include "audit_index.h"
#include "audit_log.h"
#include "audit_records.h"
#include "audit_template.h"
#include "rmd_frame.h"

#include <functional>

class AuditRMRmcp : public RMRmcpV1 {
  public:
    AuditRMRmcp(const char *name, int version);
    ~AuditRMRmcp() override;

    RMRccpV1 *createRCCP(const char *className, cu_error_t **error) override;
    void asyncError(rm_async_error_level level, int code, cu_error_t *error) override;

    RMTreeV1 *getTree() const { return pItsTree; }
    // 1 for a name of letters, then letters, digits and '_'; else 0.
    static int validateName(const char *name);

  private:
    RMTreeV1 *pItsTree;
};

class AuditLogRcp;

class AuditLogRccp : public RMAttrRccpV1, public AuditLogSchema {
  public:
    static constexpr uint32_t kAllSubsystems = 0xffffffffu;

    // Opens the class's tables and makes a subsystem per stored row; the
    // log stays closed until prepareFile. The clock gives microseconds
    // since the epoch (null: gettimeofday).
    AuditLogRccp(const char *className, rm_object_type type, RMRmcpV1 *rmcp,
                 std::function<int64_t()> clock = {});
    ~AuditLogRccp() override;

    void defineResource(RMDefineResourceResponseV1 *response, pv_structured_data_t *options,
                        rm_attribute_value *values, pv_uint32_t count) override;
    void undefineResources(RMUndefineResourcesResponseV1 *response, pv_structured_data_t *options,
                           pv_resource_handle_t *handles, pv_uint32_t count) override;
    void refreshConfig(RMSimpleResponseV1 *response) override;
    void enumerateResources(RMEnumResourcesResponseV1 *response) override;
    void enumerateSelectResources(RMEnumResourcesResponseV1 *response, const char *select) override;

    // The record store (class mutex not needed: prepareFile runs before the
    // dispatch threads; afterwards the log lock guards it).
    void prepareFile() { itsLog.prepareFile(); }
    AuditLog &getLog() { return itsLog; }
    void rdlock_log() { itsLog.rdlock_log(); }
    void wrlock_log() { itsLog.wrlock_log(); }
    void unlock_log() { itsLog.unlock_log(); }

    // The subsystem index, under the class mutex.
    AuditLogRcp *findSubsystem(const char *name);
    AuditLogRcp *getSSIndexEntry(uint32_t id);
    // The languages, under the class mutex.
    const char *getLang(uint32_t index);
    uint32_t getLangIndex(const char *name);

    // Removes the aged-out records of one subsystem, or of every subsystem
    // for kAllSubsystems; takes the log lock exclusive itself.
    void pruneByTime(uint32_t id);
    // The caller holds the log lock exclusive. Each adjusts the subsystem's
    // time range afterwards.
    uint32_t deleteSSRecordsByTime(uint32_t id, int64_t threshold);
    uint32_t deleteSSRecordsBySize(uint32_t id, int64_t bytes);
    // Removes every record of a template of the subsystem; the caller holds
    // the log lock exclusive.
    uint32_t deleteAllRecords(uint32_t id, uint32_t templateId);

    // The class actions GetRecords (0) and DeleteRecords (1); the response
    // is completed here.
    void invokeClassAction(RMActionResponseV1 *response, pv_uint32_t actionId,
                           pv_structured_data_t *input) override;
    void getRecords(RMActionResponseV1 *response, int actionId, pv_structured_data_t *input);
    void deleteRecords(RMActionResponseV1 *response, int actionId, pv_structured_data_t *input);
    // Retrieval and deletion over all subsystems (null) or one; each takes
    // the log lock itself and answers on the response without completing it.
    void getSelected(RMActionResponseV1 *response, int actionId, pv_structured_data_t *input,
                     AuditLogRcp *ss);
    void deleteMatching(RMActionResponseV1 *response, int actionId, pv_structured_data_t *input,
                        AuditLogRcp *ss);

    // The scans walk the list from the oldest record, reading a record's
    // next before its callback runs (which may remove it); a compiled
    // expression (null: every record) with, for one subsystem's fields, the
    // bits of the fields it names and one more than the highest. With
    // keepTimes the time ranges of the subsystems scanned are rebuilt from
    // the records that stay. The caller holds the log lock.
    void scanAllRecords(void *expr, const uint8_t *bits, int refCount, int keepTimes,
                        AuditScanCB cb, void *token);
    void scanSSRecords(uint32_t ssId, void *expr, const uint8_t *bits, int refCount, int keepTimes,
                       AuditScanCB cb, void *token);
    void scanTPRecords(uint32_t ssId, uint32_t templateId, void *expr, const uint8_t *bits,
                       int refCount, int keepTimes, AuditScanCB cb, void *token);
    // Answers one record (token: the retrieval's); removes one record
    // (token: a DeleteRecordsCBToken_t whose owner is this class).
    static int getRecordsCB(void *token, RecHdr *record, AuditLogRcp *ss, AuditLogTemplateRcp *tpl);
    static int deleteRecordsCB(void *token, RecHdr *record, AuditLogRcp *ss,
                               AuditLogTemplateRcp *tpl);
    // Announces the pending ranges (class and subsystems where monitored)
    // and empties them.
    void flushDeletes(DeleteRecordsCBToken_t *token);
    // Whether removals of the subsystem's records are announced anywhere.
    bool removalsWatched(AuditLogRcp *ss);
    // Flushes the whole log; RMOperErrorV1 when the flush failed.
    void syncLog(const char *routine);

    int64_t now() const;

    // AuditLogSchema, called by the store with the log lock held (or before
    // any other thread runs).
    bool hasSubsystem(uint32_t ssId) override;
    bool templateTypes(uint32_t ssId, uint32_t templateId,
                       std::vector<pv_data_type_t> &types) override;
    void resetCounts() override;
    void recordCounted(uint32_t ssId, int64_t time, uint32_t blockSize) override;
    void recordRemoved(uint32_t ssId, uint32_t blockSize) override;

  protected:
    bool classDynValue(pv_uint32_t id, rm_attribute_value *value) override;
    // Where the quanta of defined and undefined subsystems go (a report
    // without a response).
    void reportQuantum(pv_uint32_t id);

  private:
    AuditLog itsLog;
    AuditSubsystemIndex itsIndex;
    AuditLangTable itsLangs;
    std::function<int64_t()> itsClock;

    void adjustTimes(uint32_t id, const AuditLog::Pruned &pruned);
    // What a pruning walk calls before each removal: the range gathering
    // of the deletion run, when anyone watches the subsystem's removals.
    AuditLog::RemovingFn removing(AuditLogRcp *ss, DeleteRecordsCBToken_t &token);
    void scan(uint32_t ssId, int64_t templateId, void *expr, const uint8_t *bits, int refCount,
              int keepTimes, AuditScanCB cb, void *token);
    bool recordMatches(void *expr, const uint8_t *bits, int refCount, const char *body,
                       const AuditTemplateView &view);
    uint32_t deleteSelected(uint32_t ssId, void *expr, const uint8_t *bits, int refCount);
};

class AuditLogRcp : public RMAttrRcpV1 {
  public:
    AuditLogRcp(const pv_resource_handle_t *handle, AuditLogRccp *rccp, const char *name,
                uint32_t id, const char *catalog, uint32_t messageSet, uint32_t descriptionId,
                int64_t retention, uint32_t maxSize);
    ~AuditLogRcp() override;

    void setAttributeValues(RMAttributeIdResponseV1 *response, rm_attribute_value *values,
                            pv_uint32_t count) override;
    // DescriptionText comes in the client's language.
    void getAttributeValues(RMAttributeValueResponseV1 *response, pv_uint32_t *ids,
                            pv_uint32_t count) override;
    // GetRecords (0), DeleteRecords (1) and AddRecord (2) of this
    // subsystem; the response is completed here.
    void invokeAction(RMActionResponseV1 *response, pv_uint32_t actionId,
                      pv_structured_data_t *input) override;
    void getRecords(RMActionResponseV1 *response, int actionId, pv_structured_data_t *input);
    void deleteRecords(RMActionResponseV1 *response, int actionId, pv_structured_data_t *input);
    // Adds one record; answers errors on the response, not its completion.
    void addRecord(RMActionResponseV1 *response, pv_structured_data_t *input);
    // Sends this subsystem's RecordsRemoved value for the pairs.
    void announceRemoved(const std::vector<uint64_t> &pairs);

    // The field registry and template index, under this object's mutex.
    int findField(const char *name);
    // The same with the field's data type.
    int findField(const char *name, pv_data_type_t *type);
    uint32_t addField(const char *name, pv_data_type_t type, uint32_t descId, uint32_t nameId,
                      uint32_t props);
    void removeField(uint32_t slot);
    AuditFieldRegistry &getRegistry() { return itsFields; }
    // Enters (with its views, which the record store reads for the field
    // types) or clears a template.
    void setTPIndexEntry(uint32_t templateId, AuditLogTemplateRcp *tpl,
                         const AuditTemplateView *view = nullptr);
    // The field types of a template in field order; false when none.
    bool templateTypes(uint32_t templateId, std::vector<pv_data_type_t> &types);
    AuditLogTemplateRcp *getTPIndexEntry(uint32_t templateId);
    uint32_t getNumTemplates();

    // The text of a catalog message in a language, or the default.
    const char *getMessage(uint32_t langIndex, uint32_t number, const char *deflt);

    int64_t getRetentionPeriod() const { return itsRetention; }
    int64_t getThresholdTime() const;
    uint32_t getMaxSize() const { return itsMaxSize; }
    void setRetention(int64_t retention) { itsRetention = retention; }
    void setMaxSize(uint32_t bytes) { itsMaxSize = bytes; }

    uint32_t getNumRecords() const { return itsNumRecords; }
    void incNumRecords() { ++itsNumRecords; }
    void decNumRecords() { --itsNumRecords; }
    void clrNumRecords() { itsNumRecords = 0; }
    uint32_t getSize() const { return itsSize; }
    uint32_t incSize(uint32_t bytes) { return itsSize += bytes; }
    uint32_t decSize(uint32_t bytes) { return itsSize -= bytes; }
    void resetSize() { itsSize = 0; }

    uint32_t getId() const { return itsId; }
    const char *getName() const { return itsName; }
    const char *getCatalog() const { return itsCatalog; }
    AuditLogRccp *getAuditRccp() const { return pItsAuditRccp; }

  protected:
    void computeDynValues(const pv_uint32_t *ids, pv_uint32_t count,
                          std::vector<rm_attribute_value> &values) override;

  private:
    AuditLogRccp *pItsAuditRccp;
    uint32_t itsConfigChanged;
    char *itsName;
    uint32_t itsId;
    char *itsCatalog;
    uint32_t itsMessageSet;
    uint32_t itsDescriptionId;
    int64_t itsRetention;
    uint32_t itsMaxSize;
    AuditFieldRegistry itsFields;
    AuditTemplateIndex itsTemplates;
    AuditMessageCache itsMessages;
    std::vector<const AuditTemplateView *> itsViews;  // beside the template index
    uint32_t itsNumRecords;
    uint32_t itsSize;

    // The checks of an added record, in order; the template's field types.
    cu_error_t *checkRecord(const pv_structured_data_t *input, std::vector<pv_data_type_t> &types);
    // Applies a new RetentionPeriod or MaxSize that was written to the row.
    void applyRetention(uint32_t hours);
    void applyMaxSize(uint32_t megabytes);
};

// Ids of the class's persistent resource attributes and dynamic attributes.
enum : pv_uint32_t {
    kSsName = 0,
    kSsHandle = 1,
    kSsVariety = 2,
    kSsCatalog = 3,
    kSsSet = 4,
    kSsDescId = 5,
    kSsDescText = 6,
    kSsRetention = 7,
    kSsMaxSize = 8,
    kSsId = 9,
    kSsAttrs = 10,
};
enum : pv_uint32_t {
    kClsResourceDefined = 0,
    kClsResourceUndefined = 1,
    kClsConfigChanged = 2,
    kClsRecordsAdded = 3,
    kClsRecordsRemoved = 4,
    kClsAuditLogSize = 5,
};

// The language index of a client's messages locale (null: "C"), through
// its UTF-8 locale name.
uint32_t auditClientLanguage(AuditLogRccp *rccp, const char *locale);

RMRccpV1 *initAuditLog(const char *className, rm_object_type type, RMRmcpV1 *rmcp);

#endif
