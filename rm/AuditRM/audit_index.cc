// Subsystem index, language table, field registry and template index.
#include "audit_index.h"

#include "audit_template.h"

#include <pv/rmf_exception.h>

#include <limits.h>
#include <nl_types.h>
#include <stdlib.h>
#include <string.h>

#include <new>

namespace {

// Grows a vector to n entries of fill, turning a failed allocation into the
// framework's exception and leaving the vector as it was.
template <typename T>
void grow(std::vector<T> &v, size_t n, const T &fill, const char *routine, const char *operation) {
    try {
        v.resize(n, fill);
    } catch (const std::bad_alloc &) {
        throw RMOperErrorV1(routine, __LINE__, __FILE__, operation, 0);
    }
}

// The copy comes from strdup, so its owner releases it with free.
char *copyName(const char *name, const char *routine, const char *operation) {
    char *copy = strdup(name);
    if (copy == nullptr) throw RMOperErrorV1(routine, __LINE__, __FILE__, operation, 0);
    return copy;
}

}  // namespace

// Above 2562047788 hours the product leaves the signed range; a negative
// retention would age out every record at once, so it stays the longest.
int64_t auditRetention(uint32_t hours) {
    // The unsigned 64-bit product cannot wrap: even 4294967295 hours give about 1.55e19, below the
    // limit of about 1.84e19. A day, 24 hours, gives 86400000000 microseconds.
    uint64_t us = uint64_t{hours} * 3600000000ULL;
    return us > uint64_t{INT64_MAX} ? INT64_MAX : static_cast<int64_t>(us);
}

// Sizes from 1 to 2047 convert exactly, 2047 giving 2146435072 bytes. Zero and anything larger
// become 0x7fffffff, so the result always fits a signed 32-bit value.
uint32_t auditMaxSize(uint32_t megabytes) {
    return megabytes >= 1 && megabytes <= 2047 ? megabytes * 1048576u : 0x7fffffffu;
}

// A retention of 0 yields threshold 0; the plain subtraction would yield the current time instead.
// With now at 10000000000 and one hour of retention the threshold is 6400000000.
int64_t auditThresholdTime(int64_t retention, int64_t now) {
    return retention == 0 ? 0 : now - retention;
}

// The ranges are spelled out so that the process locale has no influence. "a1_b" passes, while
// "1a" and "_a" fail on their first character.
bool auditNameOk(const char *name) {
    if (name == nullptr || *name == '\0') return false;
    for (const char *p = name; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool later = p != name && ((c >= '0' && c <= '9') || c == '_');
        if (!letter && !later) return false;
    }
    return true;
}

// catopen takes a name containing a slash as a path, so only a plain file name is accepted here.
bool auditCatalogNameOk(const char *name) {
    return name != nullptr && *name != '\0' && strchr(name, '/') == nullptr &&
           strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

AuditSubsystemIndex::AuditSubsystemIndex() : itsEntries(16, AuditSSIndexEntry{0, nullptr, 0, 0}) {}

// Hands out the lowest free id and reserves it at once, so a second call before setSSIndexEntry
// gets another one. Until then a lookup of a new id finds null. With all 16 initial entries in use
// the table doubles and the id is 16.
uint32_t AuditSubsystemIndex::allocSSIndexEntry() {
    size_t id = 0;
    while (id < itsEntries.size() && itsEntries[id].inUse) ++id;
    if (id == itsEntries.size())
        grow(itsEntries, itsEntries.size() * 2, AuditSSIndexEntry{0, nullptr, 0, 0},
             "AuditLogRccp::allocSSIndexEntry", "malloc");
    itsEntries[id].inUse = 1;
    return static_cast<uint32_t>(id);
}

void AuditSubsystemIndex::setSSIndexEntry(uint32_t id, AuditLogRcp *subsystem) {
    // An id need not come from allocSSIndexEntry, so the table may have to grow here: id 20
    // against 16 entries makes it 28.
    if (id >= itsEntries.size())
        grow(itsEntries, size_t{id} + 8, AuditSSIndexEntry{0, nullptr, 0, 0},
             "AuditLogRccp::setSSIndexEntry", "malloc");
    // The time range starts out empty, which also discards what an earlier holder of the id left
    // behind.
    itsEntries[id] = AuditSSIndexEntry{1, subsystem, kNoOldest, 0};
}

void AuditSubsystemIndex::freeSSIndexEntry(uint32_t id) {
    if (id >= itsEntries.size()) return;
    // The old time range stays in the entry; setSSIndexEntry resets it when the id is used again.
    itsEntries[id].inUse = 0;
    itsEntries[id].subsystem = nullptr;
}

AuditLogRcp *AuditSubsystemIndex::getSSIndexEntry(uint32_t id) const {
    return id < itsEntries.size() ? itsEntries[id].subsystem : nullptr;
}

// The pointer goes into the vector and is invalid once the index grows. It is also returned for
// entries not in use.
const AuditSSIndexEntry *AuditSubsystemIndex::entry(uint32_t id) const {
    return id < itsEntries.size() ? &itsEntries[id] : nullptr;
}

// updateSSTimes can only widen a range, so a range that should shrink after removals must be reset
// here and then rebuilt from the remaining records.
void AuditSubsystemIndex::resetSSTimes(uint32_t id) {
    if (id >= itsEntries.size()) return;
    itsEntries[id].oldest = kNoOldest;
    itsEntries[id].newest = 0;
}

void AuditSubsystemIndex::updateSSTimes(uint32_t id, int64_t time) {
    if (id >= itsEntries.size()) return;
    AuditSSIndexEntry &e = itsEntries[id];
    // Both ends are tested separately because the first time after a reset has to set both. Times
    // may come in any order: 30 turns a range of 40 to 50 into 30 to 50.
    if (time < e.oldest) e.oldest = time;
    if (time > e.newest) e.newest = time;
}

AuditLangTable::AuditLangTable() : itsNames(8, nullptr) {}

AuditLangTable::~AuditLangTable() {
    for (char *n : itsNames) free(n);
}

// Null means either an index outside the table or a slot without a language.
const char *AuditLangTable::getLang(uint32_t index) const {
    return index < itsNames.size() ? itsNames[index] : nullptr;
}

// Finds a language or enters it. An index stays valid for the table's life, since entries are
// neither moved nor removed.
uint32_t AuditLangTable::getLangIndex(const char *name) {
    static const char *const routine = "AuditLogRccp::allocLangIndexEntry";
    size_t slot = itsNames.size();
    // The search goes on past a free slot because the name may still follow. The last free slot
    // wins: the first language gets 7, the next 6, and the ninth gets 8 after the table doubles to
    // 16.
    for (size_t i = 0; i < itsNames.size(); ++i) {
        if (itsNames[i] == nullptr)
            slot = i;
        else if (strcmp(itsNames[i], name) == 0)
            return static_cast<uint32_t>(i);
    }
    char *copy = copyName(name, routine, "malloc");
    if (slot == itsNames.size()) {
        try {
            grow(itsNames, itsNames.size() * 2, static_cast<char *>(nullptr), routine, "malloc");
        } catch (...) {
            // The table does not own the copy yet, so it is released here before the exception
            // goes on.
            free(copy);
            throw;
        }
    }
    itsNames[slot] = copy;
    return static_cast<uint32_t>(slot);
}

AuditFieldRegistry::AuditFieldRegistry()
    : itsFields(8, AuditField{nullptr, PV_UNKNOWN, 0, 0, 0, 0}), itsCount(0) {
    // The common fields take fixed slots 0 to 4 before any other field can be added.
    setField(0, "Time", PV_INT64, 0, 0, 0);
    setField(1, "Subsystem", PV_CHAR_PTR, 0, 0, 0);
    setField(2, "SequenceNumber", PV_INT64, 0, 0, 0);
    setField(3, "Category", PV_UINT32, 0, 0, 0);
    setField(4, "TemplateId", PV_UINT32, 0, 0, 0);
}

AuditFieldRegistry::~AuditFieldRegistry() {
    for (AuditField &f : itsFields) free(f.name);
}

int AuditFieldRegistry::findField(const char *name) const {
    for (uint32_t i = 0; i < itsCount; ++i)
        if (itsFields[i].name && strcmp(itsFields[i].name, name) == 0) return static_cast<int>(i);
    return -1;
}

// The slot must be empty, as a name already in it would not be freed. The name is copied before
// the assignment, so a failed copy leaves the slot unchanged.
void AuditFieldRegistry::fill(uint32_t slot, const char *name, pv_data_type_t type, uint32_t descId,
                              uint32_t nameId, uint32_t props) {
    itsFields[slot] =
        AuditField{copyName(name, "AuditLogRcp::addField", "new"), type, 1, descId, nameId, props};
}

// Returns the slot of a field, counting one more use if the name is already registered. Each
// successful call needs its own removeField.
uint32_t AuditFieldRegistry::addField(const char *name, pv_data_type_t type, uint32_t descId,
                                      uint32_t nameId, uint32_t props) {
    uint32_t freeSlot = itsCount;
    // Walking downwards leaves the lowest hole in freeSlot, yet still checks every name. With
    // slots 0 to 6 and a hole at 5, a new name goes to 5.
    for (uint32_t i = itsCount; i-- > 0;) {
        AuditField &f = itsFields[i];
        if (f.name == nullptr) {
            freeSlot = i;
        } else if (strcmp(f.name, name) == 0) {
            // Users of one name share the slot, so a differing definition is refused before the
            // use count changes.
            if (f.type != type || f.descId != descId || f.nameId != nameId || f.props != props)
                throw InvFieldDef("AuditLog::addField", __LINE__, __FILE__, name);
            ++f.uses;
            return i;
        }
    }
    if (freeSlot == itsCount) {
        // Field ids and template views are 16 bits wide.
        if (itsCount >= kMaxFields) throw InvFieldDefCnt("AuditLog::addField", __LINE__, __FILE__);
        if (itsCount == itsFields.size())
            grow(itsFields, itsFields.size() * 2, AuditField{nullptr, PV_UNKNOWN, 0, 0, 0, 0},
                 "AuditLogRcp::addField", "new");
        fill(freeSlot, name, type, descId, nameId, props);
        // The count rises only after fill succeeded, so a failed copy does not expose an empty
        // slot.
        ++itsCount;
    } else {
        fill(freeSlot, name, type, descId, nameId, props);
    }
    return freeSlot;
}

// Does nothing for a slot that already has a name, and adds no use.
void AuditFieldRegistry::setField(uint32_t slot, const char *name, pv_data_type_t type,
                                  uint32_t descId, uint32_t nameId, uint32_t props) {
    if (slot < itsFields.size() && itsFields[slot].name != nullptr) return;
    if (slot >= itsFields.size()) {
        size_t twice = itsFields.size() * 2;
        // Doubling is used when it reaches the slot: from 8 entries, slot 9 gives 16, but slot 20
        // gives 25.
        grow(itsFields, twice > slot ? twice : size_t{slot} + 5,
             AuditField{nullptr, PV_UNKNOWN, 0, 0, 0, 0}, "AuditLogRcp::addField", "new");
    }
    fill(slot, name, type, descId, nameId, props);
    // The count is one past the highest named slot; slots below it may be holes.
    if (itsCount <= slot) itsCount = slot + 1;
}

void AuditFieldRegistry::removeField(uint32_t slot) {
    if (slot >= itsCount || itsFields[slot].name == nullptr) return;
    AuditField &f = itsFields[slot];
    // The common fields belong to every record.
    if (slot < kCommonFields && f.uses == 1) return;
    if (--f.uses != 0) return;
    free(f.name);
    // A null name marks the hole that addField can refill. Trailing holes are then cut off: with
    // names in 0 to 4 and 6, removing 6 lowers the count from 7 to 5.
    f = AuditField{nullptr, PV_UNKNOWN, 0, 0, 0, 0};
    while (itsCount > 0 && itsFields[itsCount - 1].name == nullptr) --itsCount;
}

// A hole below the count yields an entry with a null name, so callers must check the name too.
const AuditField *AuditFieldRegistry::field(uint32_t slot) const {
    return slot < itsCount ? &itsFields[slot] : nullptr;
}

pv_data_type_t AuditFieldRegistry::getFieldType(uint32_t slot) const {
    return slot < itsCount ? itsFields[slot].type : PV_UNKNOWN;
}

// Zero is also a valid property value, so it does not show that the slot is empty.
uint32_t AuditFieldRegistry::getFieldProp(uint32_t slot) const {
    return slot < itsCount ? itsFields[slot].props : 0;
}

AuditTemplateIndex::AuditTemplateIndex() : itsEntries(16, nullptr) {}

// A null template clears the entry. The index grows as needed: id 40 against 16 entries makes 56.
void AuditTemplateIndex::setTPIndexEntry(uint32_t templateId, AuditLogTemplateRcp *tpl) {
    if (templateId >= itsEntries.size())
        grow(itsEntries, size_t{templateId} + 16, static_cast<AuditLogTemplateRcp *>(nullptr),
             "AuditLogRcp::allocTPIndexEntry", "malloc");
    itsEntries[templateId] = tpl;
}

AuditLogTemplateRcp *AuditTemplateIndex::getTPIndexEntry(uint32_t templateId) const {
    return templateId < itsEntries.size() ? itsEntries[templateId] : nullptr;
}

uint32_t AuditTemplateIndex::getNumTemplates() const {
    uint32_t n = 0;
    for (auto *t : itsEntries) n += t != nullptr;
    return n;
}

AuditMessageCache::AuditMessageCache() : itsTexts(8) {}

AuditMessageCache::~AuditMessageCache() {
    for (auto &language : itsTexts)
        for (char *t : language) free(t);
}

// Texts are cached by language and number alone, so one cache must serve a single catalog and set.
// A cached text belongs to the cache and lives as long as it does; a returned default remains the
// caller's. Failed lookups are not cached, so the catalog is opened again next time.
const char *AuditMessageCache::getMessage(uint32_t lang, const char *locale, const char *catalog,
                                          uint32_t set, uint32_t number, const char *deflt) {
    static const char *const routine = "AuditLogRcp::getMessage";
    // Beyond NL_MSGMAX no catalog holds the number; growing the cache to it
    // would only cost memory.
    if (number > NL_MSGMAX || !auditCatalogNameOk(catalog)) return deflt;
    if (lang >= itsTexts.size()) {
        size_t twice = itsTexts.size() * 2;
        try {
            itsTexts.resize(twice > lang ? twice : size_t{lang} + 8);
        } catch (const std::bad_alloc &) {
            throw RMOperErrorV1(routine, __LINE__, __FILE__, "malloc", 0);
        }
    }
    std::vector<char *> &texts = itsTexts[lang];
    if (number >= texts.size()) {
        size_t twice = texts.size() * 2;
        // Growth moves only the pointers, so texts returned earlier stay valid. An empty list
        // asked for number 10 gets 18 entries.
        grow(texts, twice > number ? twice : size_t{number} + 8, static_cast<char *>(nullptr),
             routine, "malloc");
    }
    if (texts[number] != nullptr) return texts[number];
    nl_catd cat = cu_catopen_1(locale, catalog, 0);
    if (cat == reinterpret_cast<nl_catd>(-1)) return deflt;
    const char *found = catgets(cat, static_cast<int>(set), static_cast<int>(number), nullptr);
    const char *result = deflt;
    // A translation whose conversions differ from the default's would make a formatter read the
    // wrong arguments, so the default is used instead. Without a default there is nothing to
    // compare.
    if (found != nullptr && (deflt == nullptr || sameConversions(found, deflt))) {
        // The catalog owns the text that catgets returns, so it must be copied before catclose.
        char *copy = strdup(found);
        if (copy == nullptr) {
            catclose(cat);
            throw RMOperErrorV1(routine, __LINE__, __FILE__, "malloc", 0);
        }
        texts[number] = copy;
        result = copy;
    }
    catclose(cat);
    return result;
}
