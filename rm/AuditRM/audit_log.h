// The record store of the audit manager: the mapped audit log, its lock and
// its start (finishing or discarding an interrupted rebuild, converting an
// "AUDT" log, checking an "AUD2" log and rebuilding a damaged one), and the
// linking and removal of single records. Layout in audit_log_format.h.
//
// The store knows nothing of subsystems and templates; it asks an
// AuditLogSchema which subsystem ids are defined and which field types a
// template has, and tells it every record it counts or removes, so that the
// class control point keeps the per-subsystem counts, sizes and times.
//
// Rebuilds write "auditlog.bak" and commit it with one rename over
// "auditlog" after the new file and its directory are on disk, so a crash at
// any moment leaves one complete log under "auditlog" (or, from an older
// writer, under "auditlog.bak" alone, which the next start takes).
//
// Nothing in the file is trusted: every link and slot offset is checked
// against its record and the mapping before it is followed; records that
// fail are dropped by a rebuild and counted (getDropped).
//
// Locks: prepareFile and the rebuilds run before any other thread and take
// none. Afterwards every access to the mapping holds the log lock, shared to
// read, exclusive to change records or the header. The log lock comes
// before the class mutex; it is not recursive.
#ifndef PV_AUDIT_LOG_H
#define PV_AUDIT_LOG_H

#include "audit_log_format.h"

#include <pv/dev.h>

#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

class AuditLogSchema {
  public:
    virtual ~AuditLogSchema() = default;
    // Whether a subsystem is defined at the id.
    virtual bool hasSubsystem(uint32_t ssId) = 0;
    // The field types of a template, in field order; false when the
    // subsystem or the template is not defined.
    virtual bool templateTypes(uint32_t ssId, uint32_t templateId,
                               std::vector<pv_data_type_t> &types) = 0;
    // Every subsystem's count, size and times back to their reset values.
    virtual void resetCounts() = 0;
    // A record of the subsystem with this time and block size is in the log.
    virtual void recordCounted(uint32_t ssId, int64_t time, uint32_t blockSize) = 0;
    // A record of the subsystem with this block size left the log.
    virtual void recordRemoved(uint32_t ssId, uint32_t blockSize) = 0;
};

class AuditLog {
  public:
    static constexpr const char *kLogPath = "/var/pv/XK/run/mc/ZEL.AuditRM/auditlog";

    // The node's log at its fixed path.
    explicit AuditLog(AuditLogSchema &schema);
    // A log at another path (its rebuild copy is path + ".bak").
    AuditLog(AuditLogSchema &schema, const char *path);
    virtual ~AuditLog();
    AuditLog(const AuditLog &) = delete;
    AuditLog &operator=(const AuditLog &) = delete;

    // Opens the log at start; afterwards it is "AUD2" and sound. Throws the
    // allocator's exceptions and RMOperErrorV1.
    void prepareFile();
    // 1 when the list is sound and holds every allocated block, else 0.
    // Counts the records it meets (the schema and getNumRecords).
    int checkLogOk();
    // Rebuild a damaged "AUD2" log or an "AUDT" log into a new file that
    // replaces it; RMOperErrorV1 when the new log has no room or cannot be
    // committed (the old log then stays).
    void recoverLog();
    void convertLog();

    void rdlock_log();
    void wrlock_log();
    void unlock_log();

    // Valid until the mapping moves (an allocation that extends the file).
    AuditMapHdr *getMapHdr() const;
    CMemMapV1 *getMemMap() const { return pItsLog; }
    char *record(uint32_t recordOffset) const { return pItsLog->pItsMap + recordOffset; }
    uint32_t recordOffset(const void *address) const {
        return static_cast<uint32_t>(static_cast<const char *>(address) - pItsLog->pItsMap);
    }

    uint32_t getNumRecords() const { return itsNumRecords; }
    void incNumRecords() { ++itsNumRecords; }
    void decNumRecords() { --itsNumRecords; }
    // Records the last rebuild could not keep.
    uint32_t getDropped() const { return itsDropped; }

    // Writes magic, body length and checksum of a record whose body is in
    // place.
    void sealRecord(uint32_t recordOffset, uint32_t bodyLength);
    // Links a record into the time-ordered list after the records of equal
    // time (as an added record goes), or before them (as a rebuild copies a
    // record found later in the file).
    void linkRecord(uint32_t recordOffset, bool beforeEqual = false);
    void unlinkRecord(uint32_t recordOffset);
    // Writes a record into a block that alloc returned (size bytes, as
    // auditRecordSize gives for the types): the common slots from the four
    // common input elements, the fields from the ones after them, the
    // header and checksum; only then links it and advances the header's
    // sequence number. Returns the record offset. The caller holds the log
    // lock exclusive and counts the record.
    uint32_t putRecord(void *data, uint32_t ssId, const std::vector<pv_data_type_t> &types,
                       const pv_structured_data_element_t *input, uint32_t size);
    // Flushes to disk the pages an addition changed: the headers, the
    // record's block (with the start of the next) and its neighbours'
    // headers; false when a flush failed (errno tells why).
    bool syncRecord(uint32_t recordOffset);
    // Flushes the whole mapping; false when it failed.
    bool syncAll();
    // Clears a record's magic and length, unlinks it, frees its block and
    // uncounts it; returns the block size. The caller holds the log lock
    // exclusive.
    uint32_t removeRecord(uint32_t recordOffset);

    // What a pruning walk did: records removed, and whether it stopped at a
    // record of the subsystem that stays (then its time).
    struct Pruned {
        uint32_t removed;
        bool stopped;
        int64_t stopTime;
    };
    // Called with each record just before a pruning walk removes it.
    using RemovingFn = std::function<void(uint32_t recordOffset)>;
    // Walk from the oldest record over one subsystem's records: by time,
    // remove those at or before the threshold up to the first younger one;
    // by size, remove the oldest until their blocks add up to the amount
    // (at least one). The caller holds the log lock exclusive.
    Pruned deleteSSRecordsByTime(uint32_t ssId, int64_t threshold, const RemovingFn &removing = {});
    Pruned deleteSSRecordsBySize(uint32_t ssId, int64_t bytes, const RemovingFn &removing = {});

  protected:
    // Called during a rebuild after each record copied (the count so far)
    // and once more just before the new log is committed: the crash tests
    // stop the process there.
    virtual void rebuildStep(uint32_t copied);
    // Called during a removal between clearing the record's seal and
    // unlinking it, for the same tests.
    virtual void removeStep();

  private:
    AuditLogSchema &itsSchema;
    std::string itsPath;
    std::string itsBakPath;
    CMemMapV1 *pItsLog;
    pthread_rwlock_t itsLogLock;
    uint32_t itsNumRecords;
    uint32_t itsDropped;

    CMemMapV1 *openNew(const char *routine);
    uint32_t copyBody(CMemMapV1 *to, const char *from, uint32_t bodyAt, uint32_t length,
                      const std::vector<pv_data_type_t> &types, const char *routine);
    void commit(CMemMapV1 *fresh, const char *routine);
    void writeFreshHeader(uint64_t lastSeq);
};

#endif
