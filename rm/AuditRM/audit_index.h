// The in-memory indexes of the audit manager that the class and subsystem
// control points keep: the subsystem index (subsystem id -> subsystem and
// the time range of its records), the language table, a subsystem's field
// registry and template index, and the conversions of the subsystem
// attributes RetentionPeriod and MaxSize.
//
// None of them locks: the subsystem index and the language table are used
// under the class mutex, a field registry and a template index under their
// subsystem's mutex (class mutex before subsystem mutex). Growth follows
// fixed steps so that ids need not be dense; a failed allocation throws
// RMOperErrorV1 and leaves the structure as it was.
#ifndef PV_AUDIT_INDEX_H
#define PV_AUDIT_INDEX_H

#include <pv/cu.h>

#include <stdint.h>

#include <vector>

class AuditLogRcp;
class AuditLogTemplateRcp;

// RetentionPeriod hours as microseconds (0: records never age out).
int64_t auditRetention(uint32_t hours);
// MaxSize megabytes as bytes: 1 to 2047 megabytes, else no limit
// (0x7fffffff).
uint32_t auditMaxSize(uint32_t megabytes);
// The time at or before which records have aged out: 0 without retention.
int64_t auditThresholdTime(int64_t retention, int64_t now);

// A subsystem name: an ASCII letter, then letters, digits and '_'.
bool auditNameOk(const char *name);
// A MessageCatalog value: a plain file name, since it becomes part of a
// catalog path (no '/', not "." or "..", not empty).
bool auditCatalogNameOk(const char *name);

struct AuditSSIndexEntry {
    uint32_t inUse;          // given to a subsystem or reserved by a definition
    AuditLogRcp *subsystem;  // null when none
    int64_t oldest;          // lower bound of its records' times
    int64_t newest;          // upper bound of its records' times
};

class AuditSubsystemIndex {
  public:
    static constexpr int64_t kNoOldest = INT64_MAX;

    AuditSubsystemIndex();  // 16 free entries
    // Reserves the lowest free entry, doubling the index when all are used.
    uint32_t allocSSIndexEntry();
    // Enters a subsystem at id, growing the index to id + 8 when needed.
    void setSSIndexEntry(uint32_t id, AuditLogRcp *subsystem);
    void freeSSIndexEntry(uint32_t id);
    // The subsystem at id, or null (also beyond the index).
    AuditLogRcp *getSSIndexEntry(uint32_t id) const;
    void resetSSTimes(uint32_t id);
    void updateSSTimes(uint32_t id, int64_t time);
    // The entry at id, or null beyond the index; valid until it grows.
    const AuditSSIndexEntry *entry(uint32_t id) const;
    uint32_t size() const { return static_cast<uint32_t>(itsEntries.size()); }

  private:
    std::vector<AuditSSIndexEntry> itsEntries;
};

// Language names by index; an index, once given, names its language for
// the daemon's life.
class AuditLangTable {
  public:
    AuditLangTable();  // 8 free slots
    ~AuditLangTable();
    AuditLangTable(const AuditLangTable &) = delete;
    AuditLangTable &operator=(const AuditLangTable &) = delete;
    // The name at index, or null beyond the table or for a free slot.
    const char *getLang(uint32_t index) const;
    // The index of the name, entered in the highest free slot when new; a
    // full table doubles and the first new slot is used.
    uint32_t getLangIndex(const char *name);

  private:
    std::vector<char *> itsNames;
};

struct AuditField {
    char *name;           // null for a free slot
    pv_data_type_t type;  // the field's data type
    uint32_t uses;        // templates that use it
    uint32_t descId;      // description message number
    uint32_t nameId;      // display name message number
    uint32_t props;       // 1: the value is a message number of the catalog
};

// The fields shared by the templates of one subsystem; slots 0 to 4 hold
// the common fields "Time", "Subsystem", "SequenceNumber", "Category" and
// "TemplateId" for good.
class AuditFieldRegistry {
  public:
    static constexpr uint32_t kMaxFields = 65535;
    static constexpr uint32_t kCommonFields = 5;

    AuditFieldRegistry();
    ~AuditFieldRegistry();
    AuditFieldRegistry(const AuditFieldRegistry &) = delete;
    AuditFieldRegistry &operator=(const AuditFieldRegistry &) = delete;

    // The slot of the first field of that name, or -1.
    int findField(const char *name) const;
    // The slot of the field, shared when one of the name exists with the
    // same characteristics (InvFieldDef when they differ), else new in the
    // lowest free slot; beyond kMaxFields fields InvFieldDefCnt.
    uint32_t addField(const char *name, pv_data_type_t type, uint32_t descId, uint32_t nameId,
                      uint32_t props);
    // Places a field at a given slot; nothing when the slot is taken.
    void setField(uint32_t slot, const char *name, pv_data_type_t type, uint32_t descId,
                  uint32_t nameId, uint32_t props);
    // Drops one use; the last use frees the slot and the count shrinks to
    // the highest occupied slot.
    void removeField(uint32_t slot);
    // 0 at or beyond the field count.
    pv_data_type_t getFieldType(uint32_t slot) const;
    uint32_t getFieldProp(uint32_t slot) const;
    uint32_t getNumFields() const { return itsCount; }
    uint32_t getMaxFields() const { return static_cast<uint32_t>(itsFields.size()); }
    // The field at slot, or null beyond the count.
    const AuditField *field(uint32_t slot) const;

  private:
    std::vector<AuditField> itsFields;
    uint32_t itsCount;

    void fill(uint32_t slot, const char *name, pv_data_type_t type, uint32_t descId,
              uint32_t nameId, uint32_t props);
};

// A subsystem's catalog texts by language index and message number. A text
// found stays for the daemon's life; a default is never kept, so a later
// call looks the catalog up again.
class AuditMessageCache {
  public:
    AuditMessageCache();  // 8 languages
    ~AuditMessageCache();
    AuditMessageCache(const AuditMessageCache &) = delete;
    AuditMessageCache &operator=(const AuditMessageCache &) = delete;
    // The text of message number of set in catalog for the language (locale
    // the language's name, from the language table), or deflt: when the
    // catalog or the message is missing, the number is above NL_MSGMAX, the
    // catalog name is not a plain file name, or the text's conversions
    // differ from the default's (a listing formats with it).
    const char *getMessage(uint32_t langIndex, const char *locale, const char *catalog,
                           uint32_t set, uint32_t number, const char *deflt);

  private:
    std::vector<std::vector<char *>> itsTexts;
};

// A subsystem's templates by template id.
class AuditTemplateIndex {
  public:
    AuditTemplateIndex();  // 16 free entries
    // Enters or (with null) clears a template; an id beyond the index grows
    // it to id + 16 entries.
    void setTPIndexEntry(uint32_t templateId, AuditLogTemplateRcp *tpl);
    AuditLogTemplateRcp *getTPIndexEntry(uint32_t templateId) const;
    uint32_t getNumTemplates() const;
    uint32_t capacity() const { return static_cast<uint32_t>(itsEntries.size()); }

  private:
    std::vector<AuditLogTemplateRcp *> itsEntries;
};

#endif
