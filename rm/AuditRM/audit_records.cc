// The record actions of ZEL.AuditLog: adding a record, the three scans,
// retrieval and deletion with their callbacks, and the announcement of
// removed records.
#include "audit_records.h"

#include "audit_class.h"
#include "audit_common.h"
#include "audit_template_class.h"
#include "audit_trace.h"

#include <pv/ZEL_AuditRM_msgtbl.h>
#include <pv/rmf_exception.h>

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <unordered_map>

// Entry 1 must stay the subsystem's name: auditEvalRecord takes its id from that position to
// choose between its two ways of evaluating. In a class-wide selection these five are the only
// names that resolve.
const AuditComField kAuditComFields[5] = {
    {"Time", PV_INT64, 0},      {"Subsystem", PV_CHAR_PTR, 1}, {"SequenceNumber", PV_INT64, 2},
    {"Category", PV_UINT32, 3}, {"TemplateId", PV_UINT32, 4},
};

// auditEvalRecord hands a template's field map to the evaluator as an array of
// cu_variable_override_t by a plain cast, so the entry size and the place of the value must agree.
// A change to MapEntry that breaks this stops the build here.
static_assert(sizeof(AuditTemplateView::MapEntry) == sizeof(cu_variable_override_t));
static_assert(offsetof(AuditTemplateView::MapEntry, value) ==
              offsetof(cu_variable_override_t, p_value));

// Only the newest range can grow, so runs are joined just when records arrive in sequence order
// from one subsystem: 5, 6, 7 become one range 5..7, while 5, 7 take two. When the array is full,
// a record that does not extend the last range is dropped silently, so the caller has to flush
// first.
void DeleteRecordsCBToken_t::addRange(uint64_t seq, AuditLogRcp *subsystem) {
    if (numRanges != 0) {
        Range &last = ranges[numRanges - 1];
        if (last.subsystem == subsystem && last.last + 1 == seq) {
            last.last = seq;
            return;
        }
    }
    if (numRanges < capacity) ranges[numRanges++] = Range{seq, seq, subsystem};
}

// Flattens the ranges into first, last, first, last. A null subsystem takes all ranges and also
// joins neighbours across subsystems: 5..7 of one and 8..9 of another give 5, 9. With a subsystem
// given, its own ranges alone count, and the same token gives 5, 7 for the first.
std::vector<uint64_t> auditRemovedPairs(const DeleteRecordsCBToken_t &token,
                                        const AuditLogRcp *subsystem) {
    std::vector<uint64_t> out;
    for (uint32_t i = 0; i < token.numRanges; ++i) {
        const DeleteRecordsCBToken_t::Range &r = token.ranges[i];
        if (subsystem != nullptr && r.subsystem != subsystem) continue;
        if (!out.empty() && out.back() + 1 == r.first)
            out.back() = r.last;
        else {
            out.push_back(r.first);
            out.push_back(r.last);
        }
    }
    return out;
}

// Builds the value in one block, the structured data first and the array behind it, so a single
// free of the returned pointer releases both. The caller owns it; null means out of memory.
pv_structured_data_t *auditRemovedValue(uint32_t recordCount, const std::vector<uint64_t> &pairs) {
    size_t head =
        offsetof(pv_structured_data_t, elements) + 3 * sizeof(pv_structured_data_element_t);
    // Rounds up to a multiple of 8 because the array holds 64-bit values: 61 would become 64, and
    // 64 stays 64.
    head = (head + 7) & ~size_t{7};
    size_t size = head + offsetof(pv_array_t, elements) + sizeof(pv_value_t) * pairs.size();
    auto *sd = static_cast<pv_structured_data_t *>(calloc(1, size));
    if (sd == nullptr) return nullptr;
    auto *array = reinterpret_cast<pv_array_t *>(reinterpret_cast<char *>(sd) + head);
    array->element_count = static_cast<pv_uint32_t>(pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i)
        array->elements[i].val_int64 = static_cast<pv_int64_t>(pairs[i]);
    sd->element_count = 3;
    sd->elements[0].data_type = PV_UINT32;
    sd->elements[0].value.val_uint32 = recordCount;
    sd->elements[1].data_type = PV_UINT32;
    // This counts array elements, not ranges: two ranges of removed records give 4.
    sd->elements[1].value.val_uint32 = static_cast<pv_uint32_t>(pairs.size());
    sd->elements[2].data_type = PV_INT64_ARRAY;
    sd->elements[2].value.ptr_array = array;
    return sd;
}

// The sum is kept in 64 bits so that large items cannot wrap it before addRecord compares it with
// the limits. values must hold at least as many elements as types, which checkRecord has
// established by then.
uint64_t auditRecordSize(const std::vector<pv_data_type_t> &types,
                         const pv_structured_data_element_t *values) {
    uint64_t size = sizeof(RecHdr) + kAuditFixedBody + uint64_t{kAuditSlot} * types.size();
    for (size_t i = 0; i < types.size(); ++i) size += auditItemSize(types[i], values[i].value);
    return size;
}

namespace {

// Number 0 and numbers past the end of the table get the catalog's bad-id text instead of an
// access outside the array.
const char *msgText(int number) {
    return number > 0 && number < static_cast<int>(cu_mesgtbl_AuditRM_set_count)
               ? cu_mesgtbl_AuditRM_set[number]
               : cu_badid_AuditRM_set;
}

// An error of the audit catalog with the inserts of its default text.
cu_error_t *errorOf(int errorId, int number, ...) {
    cu_error_t *error = nullptr;
    va_list ap;
    va_start(ap, number);
    cu_vpkg_error_1(&error, errorId, nullptr, kAuditCatalog, kAuditMsgSet, number, msgText(number),
                    ap);
    va_end(ap);
    return error;
}

enum TraceId : unsigned int { kTraceAdded = 60, kTraceActionError };

// Answers and releases an action error, tracing it.
void answerError(RMActionResponseV1 *response, int actionId, cu_error_t *error) {
    if (pTrace)
        pTrace->recordFmtString(kArdErrors, 1, kTraceActionError, "action %d error 0x%x", actionId,
                                error != nullptr ? static_cast<unsigned>(error->cu_error_id) : 0u);
    // The error is released right after it is answered, so a caller hands over ownership and must
    // not touch it again. A null error is still answered, and traced as 0.
    response->actionErrorResponse(actionId, error);
    if (error != nullptr) cu_rel_error_1(error);
}

// Holds the log lock for a scope.
class LogLock {
  public:
    LogLock(AuditLogRccp *c, bool exclusive) : pItsClass(c) {
        if (exclusive)
            pItsClass->wrlock_log();
        else
            pItsClass->rdlock_log();
    }
    ~LogLock() { pItsClass->unlock_log(); }
    // A copy would unlock the log a second time when it is destroyed.
    LogLock(const LogLock &) = delete;
    LogLock &operator=(const LogLock &) = delete;

  private:
    AuditLogRccp *pItsClass;
};

const char *skipBlanks(const char *s) {
    while (s != nullptr && (*s == ' ' || *s == '\t' || *s == '\n')) ++s;
    return s;
}

// The compiled selection of one action and, for a subsystem, the fields it
// names.
struct Selection {
    // Must be set before compile is called, since it decides which resolver is used and therefore
    // which names are valid.
    AuditLogRcp *subsystem = nullptr;  // null: class-wide
    // One bit per field id named. The scans get a bare pointer to these bytes and to the
    // expression, so the Selection has to outlive the scan.
    std::vector<uint8_t> bits;
    // The highest field id named plus one, not the number of fields named.
    int refCount = 0;
    cu_compiled_expr_t expr = nullptr;
    ~Selection() {
        if (expr != nullptr) cu_free_expr_1(expr, 0);
    }
};

// Notes a field the selection names.
void refer(Selection *sel, int id) {
    // Id 10 needs two bytes, sets bit 2 of the second one and raises refCount to 11. Naming a
    // field twice changes nothing.
    if (sel->bits.size() * 8 <= static_cast<size_t>(id)) sel->bits.resize(id / 8 + 1, 0);
    sel->bits[id / 8] |= static_cast<uint8_t>(1u << (id % 8));
    sel->refCount = std::max(sel->refCount, id + 1);
}

int resolveFieldNameGbl(void *token, pv_char_t *name, pv_uint32_t, pv_int32_t parent,
                        cu_validate_data_t *out) {
    // Only top-level names are resolved; a name inside another value is refused, which makes the
    // compilation fail.
    if (parent != -1) return -1;
    for (const AuditComField &f : kAuditComFields)
        if (strcmp(f.name, name) == 0) {
            out->type = f.type;
            out->id = f.id;
            refer(static_cast<Selection *>(token), static_cast<int>(f.id));
            return 0;
        }
    return -1;
}

int resolveFieldName(void *token, pv_char_t *name, pv_uint32_t, pv_int32_t parent,
                     cu_validate_data_t *out) {
    auto *sel = static_cast<Selection *>(token);
    if (parent != -1) return -1;
    pv_data_type_t type = PV_UNKNOWN;
    // Unlike the class-wide resolver, this one asks the subsystem, so the fields of its templates
    // can be named as well as whatever else findField knows.
    int id = sel->subsystem->findField(name, &type);
    if (id < 0) return -1;
    out->type = type;
    out->id = static_cast<pv_uint32_t>(id);
    refer(sel, id);
    return 0;
}

// Compiles a selection text: null for no selection (null or blank), else
// the error the compiler left, which the caller answers and releases.
cu_error_t *compile(const char *text, Selection &sel) {
    text = skipBlanks(text);
    // Returning null with sel.expr still null means "no selection". The two callers treat that
    // differently: retrieval then answers all records, deletion removes none.
    if (text == nullptr || *text == '\0') return nullptr;
    int rc = sel.subsystem != nullptr
                 ? cu_comp_expr_1(text, 0, resolveFieldName, &sel, &sel.expr)
                 : cu_comp_expr_1(text, 0, resolveFieldNameGbl, &sel, &sel.expr);
    if (rc == 0) return nullptr;
    // The destructor of Selection frees any expression that is not null, so nothing may be left
    // here after a failed compilation.
    sel.expr = nullptr;
    cu_error_t *error = nullptr;
    cu_get_error_1(&error);
    return error;
}

}  // namespace

// ---- scans -----------------------------------------------------------------

bool auditEvalRecord(void *expr, const uint8_t *bits, int refCount, const char *body,
                     const char *base, const AuditTemplateView &view, bool fast) {
    // No expression matches every record, which is what deleteAllRecords relies on when it passes
    // null.
    if (expr == nullptr) return true;
    // A record whose template lacks a field the selection names cannot match. This also has to
    // come before the map is used below, which is read for each field named.
    if (bits != nullptr && !view.checkFieldCompat(bits, refCount)) return false;
    auto *compiled = static_cast<cu_compiled_expr_t>(expr);
    int result = 0, rc;
    const AuditTemplateView::MapEntry *map = view.getFieldMap();
    if (fast && bits != nullptr && !(bits[0] & (1u << kAuditComFields[1].id))) {
        // Without the subsystem's name every value named lies in the
        // record: the slots named are gathered by field id and evaluated
        // without the map, the evaluator's fast path.
        pv_value_t local[16];
        std::vector<pv_value_t> wide;
        pv_value_t *values = local;
        // Sixteen values fit on the stack, so the common small selection needs no allocation per
        // record; a refCount of 17 moves to the vector.
        if (refCount > 16) {
            wide.resize(refCount);
            values = wide.data();
        }
        // Values are placed by field id, not packed: a selection naming ids 0 and 7 has refCount 8
        // and fills values[0] and values[7]. The entries between stay unset, as the expression
        // does not refer to them.
        for (int id = 0; id < refCount; ++id)
            if (bits[id / 8] & (1u << (id % 8)))
                memcpy(&values[id], body + kAuditSlot * static_cast<uint32_t>(map[id].source),
                       kAuditSlot);
        rc = cu_exec_expr_1(compiled, CU_EXPR_OPT_BASE, values, static_cast<pv_uint32_t>(refCount),
                            &result, base);
    } else {
        rc = cu_exec_expr_1(compiled, CU_EXPR_OPT_BASE | CU_EXPR_OPT_OVERRIDES, body, 256, &result,
                            base, reinterpret_cast<const cu_variable_override_t *>(map));
    }
    // A failed evaluation counts as no match, so a record that cannot be judged is neither
    // returned nor deleted.
    return rc == 0 && result != 0;
}

bool AuditLogRccp::recordMatches(void *expr, const uint8_t *bits, int refCount, const char *body,
                                 const AuditTemplateView &view) {
    return auditEvalRecord(expr, bits, refCount, body, itsLog.getMemMap()->pItsMap, view);
}

// The one loop behind all scans: it follows the linked list of the log from its first record. The
// caller must hold the log lock, exclusively if the callback removes records. The callback returns
// nonzero when it removed the record.
void AuditLogRccp::scan(uint32_t ssId, int64_t templateId, void *expr, const uint8_t *bits,
                        int refCount, int keepTimes, AuditScanCB cb, void *token) {
    if (itsLog.getMemMap() == nullptr) return;
    // With keepTimes the index times are cleared here and built again below from the records that
    // remain, since a removal may take away the oldest or newest record of a subsystem.
    if (keepTimes) {
        AuditScopeLock<RMRccpV1> l(this);
        if (ssId == kAllSubsystems)
            for (uint32_t i = 0; i < itsIndex.size(); ++i) itsIndex.resetSSTimes(i);
        else
            itsIndex.resetSSTimes(ssId);
    }
    // The subsystem and template of the record before: records of one
    // source tend to follow each other.
    uint32_t lastSs = kAllSubsystems, lastTp = 0;
    AuditLogRcp *ss = nullptr;
    AuditLogTemplateRcp *tpl = nullptr;
    for (uint32_t off = itsLog.getMapHdr()->first; off != 0;) {
        // Read the mapping afresh: a callback may have removed records.
        auto *rec = reinterpret_cast<RecHdr *>(itsLog.record(off));
        // The link is read before the callback runs, because deleteRecordsCB removes the record
        // and its header cannot be relied on afterwards.
        uint32_t next = rec->next;
        const char *body = reinterpret_cast<const char *>(rec) + sizeof(RecHdr);
        uint32_t recSs = load32(body + kAuditSubsystemAt), recTp = load32(body + kAuditTemplateAt);
        off = next;
        if (ssId != kAllSubsystems && recSs != ssId) continue;
        if (recSs != lastSs || recTp != lastTp || ss == nullptr || tpl == nullptr) {
            ss = getSSIndexEntry(recSs);
            tpl = ss != nullptr ? ss->getTPIndexEntry(recTp) : nullptr;
            lastSs = recSs;
            lastTp = recTp;
        }
        if (ss == nullptr || tpl == nullptr) continue;  // never in a sound log
        int64_t time = static_cast<int64_t>(load64(body + kAuditTimeAt));
        // A negative templateId means any template. The comparison is made in 64 bits, so each
        // 32-bit template id can be asked for without being mistaken for "any".
        bool offered = templateId < 0 || recTp == static_cast<uint64_t>(templateId);
        int removed = 0;
        if (offered && recordMatches(expr, bits, refCount, body, tpl->getView()))
            removed = cb(token, rec, ss, tpl);
        // Records that were not offered or did not match also reach this point: they stay in the
        // log, so their times count. The object's lock is taken just for the update and is not
        // held while the callback runs.
        if (keepTimes && !removed) {
            AuditScopeLock<RMRccpV1> l(this);
            itsIndex.updateSSTimes(recSs, time);
        }
    }
}

void AuditLogRccp::scanAllRecords(void *expr, const uint8_t *bits, int refCount, int keepTimes,
                                  AuditScanCB cb, void *token) {
    scan(kAllSubsystems, -1, expr, bits, refCount, keepTimes, cb, token);
}

void AuditLogRccp::scanSSRecords(uint32_t ssId, void *expr, const uint8_t *bits, int refCount,
                                 int keepTimes, AuditScanCB cb, void *token) {
    scan(ssId, -1, expr, bits, refCount, keepTimes, cb, token);
}

void AuditLogRccp::scanTPRecords(uint32_t ssId, uint32_t templateId, void *expr,
                                 const uint8_t *bits, int refCount, int keepTimes, AuditScanCB cb,
                                 void *token) {
    scan(ssId, templateId, expr, bits, refCount, keepTimes, cb, token);
}

// ---- deletion ----------------------------------------------------------------

bool AuditLogRccp::removalsWatched(AuditLogRcp *ss) {
    // Either watcher is enough to make deleteRecordsCB collect ranges: the class attribute or
    // attribute 2 of the record's own subsystem. With neither, deletion skips the bookkeeping.
    return isClassAttrMonitored(kClsRecordsRemoved) || ss->isMonitored(2);
}

int AuditLogRccp::deleteRecordsCB(void *token, RecHdr *record, AuditLogRcp *ss,
                                  AuditLogTemplateRcp *) {
    auto *t = static_cast<DeleteRecordsCBToken_t *>(token);
    AuditLogRccp *self = t->owner;
    const char *body = reinterpret_cast<const char *>(record) + sizeof(RecHdr);
    if (self->removalsWatched(ss)) {
        // Flushing first makes sure addRange has room. It is done even if this record could have
        // extended the last range, which merely splits one run over two announcements.
        if (t->full()) self->flushDeletes(t);
        // The sequence number lies in the record's body, so it has to be read before the record is
        // removed below.
        t->addRange(load64(body + kAuditSeqAt), ss);
    }
    self->itsLog.removeRecord(self->itsLog.recordOffset(record));
    ++t->numDeleted;
    // Tells scan that the record is gone, so that its time is not entered in the index again.
    return 1;
}

// Announces the collected ranges and empties the token for further use. It runs in the middle of a
// scan when the token is full and once more after the scan, so one deletion may produce several
// announcements, each with the record count of that moment.
void AuditLogRccp::flushDeletes(DeleteRecordsCBToken_t *t) {
    if (t->numRanges == 0) return;
    if (isClassAttrMonitored(kClsRecordsRemoved)) {
        rm_attribute_value v{};
        v.rm_attribute_id = kClsRecordsRemoved;
        v.rm_data_type = PV_SD_PTR;
        v.rm_value.ptr_sd =
            auditRemovedValue(itsLog.getNumRecords(), auditRemovedPairs(*t, nullptr));
        // If the value could not be allocated the announcement is left out; the records are
        // removed all the same, and the free below accepts null.
        if (v.rm_value.ptr_sd != nullptr) sendDynValues(&v, 1);
        free(v.rm_value.ptr_sd);
    }
    // A subsystem may own several ranges but gets one announcement per flush: ranges of A, B, A
    // lead to one for A with both of its ranges and one for B.
    std::vector<AuditLogRcp *> seen;
    for (uint32_t i = 0; i < t->numRanges; ++i) {
        AuditLogRcp *ss = t->ranges[i].subsystem;
        if (std::find(seen.begin(), seen.end(), ss) != seen.end()) continue;
        seen.push_back(ss);
        if (ss->isMonitored(2)) ss->announceRemoved(auditRemovedPairs(*t, ss));
    }
    t->numRanges = 0;
}

void AuditLogRccp::syncLog(const char *routine) {
    if (!itsLog.syncAll()) throw RMOperErrorV1(routine, __LINE__, __FILE__, "msync", errno);
}

// Removes the matching records and returns their number. It does not write the log to disk;
// deleteMatching calls syncLog afterwards.
uint32_t AuditLogRccp::deleteSelected(uint32_t ssId, void *expr, const uint8_t *bits,
                                      int refCount) {
    DeleteRecordsCBToken_t token;
    token.owner = this;
    scan(ssId, -1, expr, bits, refCount, 1, deleteRecordsCB, &token);
    // The scan flushes only when the token is full, so the last ranges are still waiting here and
    // would otherwise go unannounced.
    flushDeletes(&token);
    return token.numDeleted;
}

// Removes the records of one template of one subsystem without a selection. As with
// deleteSelected, no sync is done here.
uint32_t AuditLogRccp::deleteAllRecords(uint32_t id, uint32_t templateId) {
    if (itsLog.getMemMap() == nullptr) return 0;
    DeleteRecordsCBToken_t token;
    token.owner = this;
    scanTPRecords(id, templateId, nullptr, nullptr, 0, 1, deleteRecordsCB, &token);
    flushDeletes(&token);
    return token.numDeleted;
}

// ---- retrieval ---------------------------------------------------------------

namespace {

// One GetRecords: the response, the language, the detail choice, the
// count answered, and per template a copy of its skeleton with the field
// types it was made from.
struct GetRecordsToken {
    AuditLogRccp *rccp;
    RMActionResponseV1 *response;
    int actionId;
    uint32_t langIndex;
    uint32_t includeDetail;
    uint32_t answered = 0;
    struct Copy {
        std::vector<pv_data_type_t> types;
        // Held as 64-bit words so that the structured data laid over them is aligned for its
        // 8-byte values.
        std::vector<uint64_t> aligned;  // the skeleton's copy
    };
    std::unordered_map<const AuditLogTemplateRcp *, Copy> copies;
};

size_t skeletonBytes(uint32_t elements) {
    return offsetof(pv_structured_data_t, elements) +
           sizeof(pv_structured_data_element_t) * elements;
}

// A copy of an item of the mapping in memory of its own (8-byte aligned, as
// the response's readers take its value), or null.
void *copyItem(const char *item, size_t bytes) {
    // malloc(0) may return null, which the caller would take for a lack of memory, so at least one
    // byte is asked for.
    void *p = malloc(bytes != 0 ? bytes : 1);
    if (p != nullptr) memcpy(p, item, bytes);
    return p;
}

// An array of the addresses of a stored pointer array's elements.
pv_array_t *pointerArray(const char *head) {
    uint32_t count = load32(head);
    auto *a = static_cast<pv_array_t *>(
        malloc(offsetof(pv_array_t, elements) + sizeof(pv_value_t) * (count ? count : 1)));
    if (a == nullptr) return nullptr;
    a->element_count = count;
    // Each element has an 8-byte slot after an 8-byte head, and the slot starts with an offset
    // counted from the head. Element 2 is read at head + 24; an offset of 40 there gives head +
    // 40. The addresses point into the mapping, so they hold only under the log lock; the array
    // itself is the caller's to free.
    for (uint32_t k = 0; k < count; ++k)
        a->elements[k].ptr_char = const_cast<char *>(head + load32(head + 8 + 8 * k));
    return a;
}

}  // namespace

// Answers one record. The skeleton and field types of its template are fetched at the first record
// of that template and reused for the rest of the scan. The result is 0 throughout, since nothing
// is removed here.
int AuditLogRccp::getRecordsCB(void *token, RecHdr *record, AuditLogRcp *ss,
                               AuditLogTemplateRcp *tpl) {
    auto *t = static_cast<GetRecordsToken *>(token);
    const AuditTemplateView &view = tpl->getView();
    auto found = t->copies.find(tpl);
    if (found == t->copies.end()) {
        GetRecordsToken::Copy c;
        // Without the field types the stored items cannot be interpreted, so the record is left
        // out of the answer.
        if (!ss->templateTypes(tpl->getId(), c.types)) return 0;
        size_t bytes = skeletonBytes(view.getSkeleton()->element_count);
        // Rounds the bytes up to whole words: 20 bytes take 3 words.
        c.aligned.resize((bytes + 7) / 8);
        found = t->copies.emplace(tpl, std::move(c)).first;
    }
    GetRecordsToken::Copy &c = found->second;
    auto *sd = reinterpret_cast<pv_structured_data_t *>(c.aligned.data());
    // The skeleton is copied again for every record because the previous one overwrote values and
    // may have shortened element_count.
    memcpy(sd, view.getSkeleton(), skeletonBytes(view.getSkeleton()->element_count));

    const char *map = t->rccp->itsLog.getMemMap()->pItsMap;
    const char *body = reinterpret_cast<const char *>(record) + sizeof(RecHdr);
    const uint32_t n = view.getNumFields();
    // Elements 0, 2, 3 and 5 are set per record; 1 and 4 keep what the template's skeleton holds.
    sd->elements[0].value.val_int64 = static_cast<pv_int64_t>(load64(body + kAuditTimeAt));
    sd->elements[2].value.val_int64 = static_cast<pv_int64_t>(load64(body + kAuditSeqAt));
    sd->elements[3].value.val_uint32 = load32(body + kAuditCategoryAt);
    sd->elements[5].value.ptr_char = const_cast<char *>(
        ss->getMessage(t->langIndex, tpl->getFormatMsgId(), tpl->getDefMsgText()));
    // Without detail only the fields used as message inserts are shown, and never more than the
    // template has: 5 fields with 3 inserts give shown = 3 and an element count of 9.
    uint32_t shown = t->includeDetail ? n : std::min(tpl->getInsertCount(), n);
    sd->element_count = 6 + shown;

    std::vector<void *> temporaries;
    for (uint32_t i = 0; i < shown; ++i) {
        pv_structured_data_element_t &e = sd->elements[6 + i];
        const char *slot = body + kAuditFixedBody + kAuditSlot * i;
        pv_data_type_t stored = i < c.types.size() ? c.types[i] : PV_UNKNOWN;
        // For the pointer types the slot holds an offset from the start of the mapping. For the
        // numeric types it holds the value itself, and then this address is computed but not used.
        const char *item = map + load32(slot);
        void *temp = nullptr;
        switch (e.data_type) {
            case PV_INT32:
            case PV_UINT32:
            case PV_FLOAT32:
            case PV_INT64:
            case PV_UINT64:
            case PV_FLOAT64:
                memcpy(&e.value, slot, 8);
                break;
            case PV_CHAR_PTR:
                if (stored != PV_CHAR_PTR)  // a message number of the catalog
                    e.value.ptr_char =
                        const_cast<char *>(ss->getMessage(t->langIndex, load32(slot), ""));
                else
                    e.value.ptr_char = const_cast<char *>(item);
                break;
            case PV_BINARY_PTR:
                // A stored binary is a 4-byte length followed by that many bytes, and both are
                // copied.
                temp = copyItem(item, 4 + load32(item));
                e.value.ptr_binary = static_cast<pv_binary_t *>(temp);
                break;
            case PV_RSRC_HANDLE_PTR:
                temp = copyItem(item, sizeof(pv_resource_handle_t));
                e.value.ptr_rsrc_handle = static_cast<pv_resource_handle_t *>(temp);
                break;
            case PV_INT32_ARRAY:
            case PV_UINT32_ARRAY:
            case PV_INT64_ARRAY:
            case PV_UINT64_ARRAY:
            case PV_FLOAT32_ARRAY:
            case PV_FLOAT64_ARRAY:
                // An 8-byte head with the count, then 8 bytes per element: 3 elements take 32
                // bytes.
                temp = copyItem(item, 8 + size_t{8} * load32(item));
                // The shared empty array stands in when memory runs out. temp is null then, so it
                // does not enter the list of blocks to free.
                e.value.ptr_array =
                    temp != nullptr ? static_cast<pv_array_t *>(temp) : cu_ptr_empty_array_1;
                break;
            case PV_CHAR_PTR_ARRAY:
            case PV_BINARY_PTR_ARRAY:
            case PV_RSRC_HANDLE_PTR_ARRAY:
                temp = pointerArray(item);
                e.value.ptr_array =
                    temp != nullptr ? static_cast<pv_array_t *>(temp) : cu_ptr_empty_array_1;
                break;
            default:
                break;
        }
        if (temp != nullptr) temporaries.push_back(temp);
        if ((e.data_type == PV_BINARY_PTR || e.data_type == PV_RSRC_HANDLE_PTR) && temp == nullptr)
            e.value.ptr_char = nullptr;  // sent as the empty value
    }
    // The response copies the values at once: nothing of the mapping is
    // used after the lock is released.
    t->response->actionResponse(t->actionId, sd);
    // The answer goes out in portions of ten records, so a large log need not be gathered whole
    // before the client sees anything.
    if (++t->answered % 10 == 0) t->response->sendResponse();
    for (void *p : temporaries) free(p);
    return 0;
}

namespace {

// The client's language.
uint32_t clientLanguage(AuditLogRccp *rccp, RMActionResponseV1 *response) {
    const char *locale = nullptr;
    // On failure the locale is reset to null, so auditClientLanguage gets no leftover value.
    if (response->getClientLocale(RM_LOCALE_CATEGORY, LC_MESSAGES, &locale) != 0) locale = nullptr;
    return auditClientLanguage(rccp, locale);
}

cu_error_t *checkGetInput(const pv_structured_data_t *input) {
    // The count is checked before any element is read. Further elements are accepted and ignored.
    if (input == nullptr || input->element_count < 2) return errorOf(15, 31);
    if (input->elements[0].data_type != PV_CHAR_PTR || input->elements[1].data_type != PV_UINT32)
        return errorOf(15, 32);
    if (input->elements[1].value.val_uint32 > 1) return errorOf(15, 33);
    return nullptr;
}

cu_error_t *checkDeleteInput(const pv_structured_data_t *input) {
    if (input == nullptr || input->element_count < 1) return errorOf(16, 34);
    if (input->elements[0].data_type != PV_CHAR_PTR) return errorOf(15, 35);
    return nullptr;
}

}  // namespace

void AuditLogRccp::getSelected(RMActionResponseV1 *response, int actionId,
                               pv_structured_data_t *input, AuditLogRcp *ss) {
    // Input check, compilation and the language lookup all come before the lock, so a bad request
    // is refused without waiting for the log.
    if (cu_error_t *error = checkGetInput(input)) return answerError(response, actionId, error);
    Selection sel;
    sel.subsystem = ss;
    if (cu_error_t *error = compile(input->elements[0].value.ptr_char, sel))
        return answerError(response, actionId, error);
    GetRecordsToken token{this,
                          response,
                          actionId,
                          clientLanguage(this, response),
                          input->elements[1].value.val_uint32,
                          0,
                          {}};
    // A shared lock is enough because nothing is changed. It has to last for the whole scan, as
    // the answers are built from addresses inside the mapping. Being declared last, it is released
    // before the token and the selection go away.
    LogLock lock(this, false);
    scan(ss != nullptr ? ss->getId() : kAllSubsystems, -1, sel.expr, sel.bits.data(), sel.refCount,
         0, getRecordsCB, &token);
}

void AuditLogRccp::deleteMatching(RMActionResponseV1 *response, int actionId,
                                  pv_structured_data_t *input, AuditLogRcp *ss) {
    if (cu_error_t *error = checkDeleteInput(input)) return answerError(response, actionId, error);
    Selection sel;
    sel.subsystem = ss;
    if (cu_error_t *error = compile(input->elements[0].value.ptr_char, sel))
        return answerError(response, actionId, error);
    uint32_t deleted = 0;
    // A blank selection removes nothing and answers 0, so a client cannot empty the log by leaving
    // the text out.
    if (sel.expr != nullptr) {
        LogLock lock(this, true);
        deleted = deleteSelected(ss != nullptr ? ss->getId() : kAllSubsystems, sel.expr,
                                 sel.bits.data(), sel.refCount);
        try {
            syncLog("AuditLogRccp::deleteRecords");
        } catch (const std::exception &e) {
            // By now the records are gone from the mapping and their removal has been announced;
            // the client gets the error in place of the count.
            return answerError(response, actionId, RMMapExceptionToErrorV1(e));
        }
    }
    // A structured data value with room for exactly one element, kept on the stack so that no
    // allocation can fail after the deletion is done.
    struct {
        pv_uint32_t element_count;
        pv_structured_data_element_t elements[1];
    } out{};
    out.element_count = 1;
    out.elements[0].data_type = PV_UINT32;
    out.elements[0].value.val_uint32 = deleted;
    response->actionResponse(actionId, reinterpret_cast<pv_structured_data_t *>(&out));
}

void AuditLogRccp::getRecords(RMActionResponseV1 *response, int actionId,
                              pv_structured_data_t *input) {
    getSelected(response, actionId, input, nullptr);
}

void AuditLogRccp::deleteRecords(RMActionResponseV1 *response, int actionId,
                                 pv_structured_data_t *input) {
    deleteMatching(response, actionId, input, nullptr);
}

void AuditLogRccp::invokeClassAction(RMActionResponseV1 *response, pv_uint32_t actionId,
                                     pv_structured_data_t *input) {
    try {
        switch (actionId) {
            case 0:
                // Pruning comes before the retrieval because getSelected holds just a shared lock
                // while it scans.
                pruneByTime(kAllSubsystems);
                getRecords(response, 0, input);
                break;
            case 1:
                deleteRecords(response, 1, input);
                break;
            default:
                answerError(
                    response, static_cast<int>(actionId),
                    errorOf(0x1000e, 12, static_cast<int>(actionId), getResourceClassName()));
                break;
        }
    } catch (const std::exception &e) {
        answerError(response, static_cast<int>(actionId), RMMapExceptionToErrorV1(e));
    }
    // Reached on every path, including unknown actions and caught exceptions, so the request is
    // completed exactly once.
    response->responseComplete();
}

// ---- the subsystem's actions -------------------------------------------------

void AuditLogRcp::invokeAction(RMActionResponseV1 *response, pv_uint32_t actionId,
                               pv_structured_data_t *input) {
    try {
        switch (actionId) {
            case 0:
                // A retention of 0 means no limit by age, so there is nothing to prune.
                if (itsRetention != 0) pItsAuditRccp->pruneByTime(itsId);
                getRecords(response, 0, input);
                break;
            case 1:
                deleteRecords(response, 1, input);
                break;
            case 2:
                addRecord(response, input);
                break;
            default:
                answerError(response, static_cast<int>(actionId),
                            errorOf(0x1000e, 12, static_cast<int>(actionId), "ZEL.AuditLog"));
                break;
        }
    } catch (const std::exception &e) {
        answerError(response, static_cast<int>(actionId), RMMapExceptionToErrorV1(e));
    }
    response->responseComplete();
}

void AuditLogRcp::getRecords(RMActionResponseV1 *response, int actionId,
                             pv_structured_data_t *input) {
    pItsAuditRccp->getSelected(response, actionId, input, this);
}

void AuditLogRcp::deleteRecords(RMActionResponseV1 *response, int actionId,
                                pv_structured_data_t *input) {
    pItsAuditRccp->deleteMatching(response, actionId, input, this);
}

void AuditLogRcp::announceRemoved(const std::vector<uint64_t> &pairs) {
    rm_attribute_value v{};
    v.rm_attribute_id = 2;
    v.rm_data_type = PV_SD_PTR;
    // Reports the subsystem's own record count, where the class announcement in flushDeletes uses
    // that of the whole log.
    v.rm_value.ptr_sd = auditRemovedValue(itsNumRecords, pairs);
    if (v.rm_value.ptr_sd != nullptr) sendDynValues(&v, 1);
    free(v.rm_value.ptr_sd);
}

// The input is four common elements followed by the template's fields in order. On success types
// holds the field types, which addRecord needs for the size and for storing the record.
cu_error_t *AuditLogRcp::checkRecord(const pv_structured_data_t *input,
                                     std::vector<pv_data_type_t> &types) {
    if (input == nullptr || input->element_count < 4) return errorOf(13, 26, itsName);
    const pv_data_type_t common[4] = {PV_INT64, PV_UINT32, PV_UINT32, PV_UINT32};
    for (int k = 0; k < 4; ++k)
        if (input->elements[k].data_type != common[k]) return errorOf(13, 27, itsName);
    uint32_t tp = input->elements[2].value.val_uint32;
    if (!templateTypes(tp, types)) return errorOf(13, 28, static_cast<int>(tp), itsName);
    // The count must match exactly: a template with 3 fields takes 7 elements. This has to precede
    // the loop below, which indexes by the template's count.
    if (input->element_count != types.size() + 4) return errorOf(13, 26, itsName);
    for (uint32_t i = 0; i < types.size(); ++i)
        if (input->elements[4 + i].data_type != types[i])
            return errorOf(13, 29, static_cast<int>(i + 4), static_cast<int>(tp), itsName);
    return nullptr;
}

void AuditLogRcp::addRecord(RMActionResponseV1 *response, pv_structured_data_t *input) {
    AuditLog &log = pItsAuditRccp->getLog();
    // Held exclusively to the end, so that making room, linking, counting and syncing appear to
    // other log users as one step.
    LogLock lock(pItsAuditRccp, true);
    std::vector<pv_data_type_t> types;
    if (cu_error_t *error = checkRecord(input, types)) return answerError(response, 2, error);
    const pv_structured_data_element_t *fields = input->elements + 4;
    const uint64_t size = auditRecordSize(types, fields);
    // Beyond the subsystem's limit, or beyond what one block of a file
    // with 32-bit offsets can hold.
    if (size > itsMaxSize || size > 0x7fffffffu) return answerError(response, 2, errorOf(14, 30));
    const uint32_t s = static_cast<uint32_t>(size);

    // Room: retention, the subsystem's limit, free space, growth, and as a
    // last resort the subsystem's own oldest records.
    // Pruning and compaction change the file far from the new record: then
    // the whole mapping is flushed before the answer, or a power loss could
    // bring pruned records back.
    const uint32_t recordsBefore = log.getNumRecords();
    bool compressed = false;
    if (itsRetention != 0) pItsAuditRccp->deleteSSRecordsByTime(itsId, getThresholdTime());
    bool bySize = false;
    // Added in 64 bits, as two 32-bit sizes could wrap and seem to fit. With 900 bytes in use, a
    // record of 200 and a limit of 1000, 100 bytes of old records have to go.
    if (uint64_t{itsSize} + s > itsMaxSize) {
        pItsAuditRccp->deleteSSRecordsBySize(itsId, int64_t{itsSize} + s - itsMaxSize);
        bySize = true;
    }
    CMemMapV1 *m = log.getMemMap();
    void *data = nullptr;
    if (m->getFreeSize() >= s) {
        data = m->alloc(s, 0);
        // Enough space is free but not in one piece, so the file is compacted and the request
        // repeated. Blocks may move, so no record address from before may be used afterwards.
        if (data == nullptr) {
            m->compress(0);
            compressed = true;
            data = m->alloc(s, 0);
        }
    }
    if (data == nullptr) data = m->alloc(s, 1);
    // Tried only if this subsystem was not already cut by size and has at least as many bytes as
    // the record needs, so that its own records can make the room.
    if (data == nullptr && !bySize && itsSize >= s) {
        int64_t need = int64_t{s} - m->getFreeSize();
        // A record of 300 with 120 free asks for 180. If the free total already suffices but no
        // block could be had, the difference is not positive and 1 is passed, which still asks for
        // a removal.
        pItsAuditRccp->deleteSSRecordsBySize(itsId, need > 0 ? need : 1);
        data = m->alloc(s, 0);
        if (data == nullptr) {
            m->compress(0);
            compressed = true;
            data = m->alloc(s, 0);
        }
    }
    if (data == nullptr) return answerError(response, 2, errorOf(14, 30));

    const uint32_t rec = log.putRecord(data, itsId, types, input->elements, s);
    // The size counted is that of the block allocated, which need not equal the size requested.
    pItsAuditRccp->recordCounted(itsId, input->elements[0].value.val_int64, m->getBlkSize(data));
    // Must be worked out before the new record is counted: 50 records with one pruned leave 49,
    // but after the increment it would be 50 again and the pruning would go unnoticed.
    const bool pruned = compressed || log.getNumRecords() < recordsBefore;
    log.incNumRecords();
    if (!(pruned ? log.syncAll() : log.syncRecord(rec))) {
        // The record stays: it is linked and whole, only not known to be
        // on disk; the client is told that it may not be.
        return answerError(response, 2,
                           RMMapExceptionToErrorV1(RMOperErrorV1("AuditLogRcp::addRecord", __LINE__,
                                                                 __FILE__, "msync", errno)));
    }
    // The reports follow the sync, so watchers of the two counters are not told of a record whose
    // write to disk failed.
    pv_uint32_t added = kClsRecordsAdded;
    pItsAuditRccp->reportDynAttributeValues(&added, 1, nullptr);
    pv_uint32_t mine = 1;
    reportDynAttributeValues(&mine, 1, nullptr);
    if (pTrace)
        pTrace->recordFmtString(kArdInfo, 1, kTraceAdded, "%s size %u records %u", itsName, itsSize,
                                itsNumRecords);
}
