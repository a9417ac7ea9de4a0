// What the record actions share: the pending removal ranges of one deletion
// run, their merging into the RecordsRemoved value, the sizing of an added
// record, and the scan callback's form.
//
// A deletion run gathers the sequence numbers it removes into at most 256
// ranges of consecutive numbers per subsystem; a flush announces them to
// the class (all ranges, merged across subsystems) and to every subsystem
// that had some (its own ranges), so a client learns of many removals in
// one notification instead of one per record.
#ifndef PV_AUDIT_RECORDS_H
#define PV_AUDIT_RECORDS_H

#include "audit_log_format.h"

#include <pv/cu.h>

#include <stdint.h>

#include <vector>

class AuditLogRccp;
class AuditLogRcp;
class AuditLogTemplateRcp;

struct DeleteRecordsCBToken_t {
    static constexpr uint32_t kCapacity = 256;
    struct Range {
        uint64_t first;
        uint64_t last;
        AuditLogRcp *subsystem;
    };
    AuditLogRccp *owner = nullptr;  // whose records are removed
    uint32_t numDeleted = 0;
    uint32_t numRanges = 0;
    uint32_t capacity = kCapacity;
    Range ranges[kCapacity];

    bool full() const { return numRanges >= capacity; }
    // Extends the last range when it is the subsystem's and ends just
    // before seq, else appends one; the caller flushed a full token first.
    void addRange(uint64_t seq, AuditLogRcp *subsystem);
};

// The first, last, first, last ... list of the pending ranges (of one
// subsystem, or of all for null), a range merged into the one before it
// when it starts one after that one ends.
std::vector<uint64_t> auditRemovedPairs(const DeleteRecordsCBToken_t &token,
                                        const AuditLogRcp *subsystem);
// The RecordsRemoved value {RecordCount, SeqNumCount, SeqNumRanges} in one
// malloc'd block (free() releases it), or null when there is no memory.
pv_structured_data_t *auditRemovedValue(uint32_t recordCount, const std::vector<uint64_t> &pairs);

// Size of a record (header, slots and variable data) for a template's
// field types and the values given, in 64 bits: a 4 GiB string cannot wrap
// it.
uint64_t auditRecordSize(const std::vector<pv_data_type_t> &types,
                         const pv_structured_data_element_t *values);

class AuditTemplateView;
// Whether one record body of a template matches a compiled selection (null:
// every record) that names the fields set in bits (refCount one more than
// the highest): a template without them does not match; the template's
// field map gives the slots, and base is the mapping's start, to which the
// slots' item offsets count. An evaluation error is no match.
//
// With fast, a selection that does not name Subsystem is evaluated over the
// named slots gathered by field id, without the map: the evaluator's fast
// path. Built with AddressSanitizer that path's frame (some 95 KiB) does
// not fit the 64 KiB stack of a dispatch thread, so there it is off by
// default; both paths give the same answers.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAuditFastEval = false;
#else
constexpr bool kAuditFastEval = true;
#endif
bool auditEvalRecord(void *expr, const uint8_t *bits, int refCount, const char *body,
                     const char *base, const AuditTemplateView &view, bool fast = kAuditFastEval);

// A scan's callback: 0 when the record stays, non-zero when the callback
// removed it.
using AuditScanCB = int (*)(void *token, RecHdr *record, AuditLogRcp *subsystem,
                            AuditLogTemplateRcp *tpl);

// The common fields of a class-wide selection: name, data type, variable
// id (also the body slot and the field id in every field registry).
struct AuditComField {
    const char *name;
    pv_data_type_t type;
    uint32_t id;
};
extern const AuditComField kAuditComFields[5];

#endif
