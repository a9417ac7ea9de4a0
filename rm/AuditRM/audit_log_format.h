// The audit log file: one block heap (CMemMapV1) whose 20-byte user area is
// the audit header and whose allocated blocks each hold one record. Shared
// by everything that reads or writes the file. Integers are little-endian
// (host order), offsets are 32-bit byte offsets from the start of the file.
//
//   file:   heap header (56) | AuditMapHdr (20) | blocks from offset 76
//   header: magic "AUD2" | u64 last sequence | u32 first (oldest) | u32 last
//   record: RecHdr (20) | body: 8-byte slots, then the variable data
//   RecHdr: magic "AUD2" | u32 next (newer) | u32 prev (older) | u32 body
//           length | u32 checksum (byte sum of the body)
//   slots:  0 Time (i64 us) | 1 subsystem id | 2 sequence (u64) |
//           3 Category | 4 TemplateId | 5 + i template field i
//
// Pointer-type fields hold in their slot the file offset of an item in the
// variable data area (4-byte aligned, sizes multiples of 4). Arrays start
// with an 8-byte head (count, 4 zero bytes) and count 8-byte entries; for
// strings, binaries and handles an entry holds the element's offset counted
// from the head. The earlier layout "AUDT" has only next and prev ahead of
// the same body and no magic, length or checksum.
//
// Records sit at block + 8, so 64-bit fields are only 4-byte aligned: they
// are read and written through load64/store64.
#ifndef PV_AUDIT_LOG_FORMAT_H
#define PV_AUDIT_LOG_FORMAT_H

#include <pv/cu.h>

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

constexpr uint32_t kAuditMagic = 0x32445541;     // "AUD2"
constexpr uint32_t kAuditOldMagic = 0x54445541;  // "AUDT"
constexpr uint32_t kAuditUserArea = 20;
constexpr uint32_t kAuditFirstBlock = 76;
constexpr uint32_t kAuditBlockHdr = 8;
constexpr uint32_t kAuditSlot = 8;
constexpr uint32_t kAuditCommonSlots = 5;
constexpr uint32_t kAuditFixedBody = kAuditSlot * kAuditCommonSlots;  // 40
constexpr uint32_t kAuditOldRecHdr = 8;

struct __attribute__((packed, aligned(4))) AuditMapHdr {
    uint32_t magic;    // "AUD2"; "AUDT" in an old log
    uint64_t lastSeq;  // last sequence number given; 0 in a new log
    uint32_t first;    // record offset of the oldest record; 0 when empty
    uint32_t last;     // record offset of the newest record; 0 when empty
};
static_assert(sizeof(AuditMapHdr) == kAuditUserArea);
static_assert(offsetof(AuditMapHdr, lastSeq) == 4);
static_assert(offsetof(AuditMapHdr, first) == 12);
static_assert(offsetof(AuditMapHdr, last) == 16);

struct RecHdr {
    uint32_t magic;     // "AUD2"; 0 once deleted
    uint32_t next;      // record offset of the next newer record; 0 for the newest
    uint32_t prev;      // record offset of the next older record; 0 for the oldest
    uint32_t length;    // body length; 0 once deleted
    uint32_t checksum;  // byte sum of the body, modulo 2^32
};
static_assert(sizeof(RecHdr) == 20);

struct OldRecHdr {
    uint32_t next;
    uint32_t prev;
};
static_assert(sizeof(OldRecHdr) == kAuditOldRecHdr);

// Offsets of the common slots within a body.
enum : uint32_t {
    kAuditTimeAt = 0,
    kAuditSubsystemAt = 8,
    kAuditSeqAt = 16,
    kAuditCategoryAt = 24,
    kAuditTemplateAt = 32
};

inline uint64_t load64(const char *p) {
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return v;
}
inline void store64(char *p, uint64_t v) { memcpy(p, &v, sizeof v); }
inline uint32_t load32(const char *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}
inline void store32(char *p, uint32_t v) { memcpy(p, &v, sizeof v); }

// Byte sum of a body taken as unsigned 8-bit values, modulo 2^32.
uint32_t auditChecksum(const char *body, uint32_t length);

// Field types that a template may declare: 2 to 10 and 13 to 21.
bool auditFieldTypeOk(uint32_t type);
// Whether the slot of a field of this type holds an item offset.
bool auditIsPointerType(uint32_t type);

// Bytes of the variable data area that a value of a pointer type takes (0
// for the other types), in 64 bits so that no value wraps it. A null
// pointer is stored as the empty value.
uint64_t auditItemSize(pv_data_type_t type, pv_value_t value);
// Writes the slot of a field (the value of a scalar; for a pointer type the
// item's file offset) with zeros in the bytes the value does not fill.
void auditPutSlot(char *slot, pv_data_type_t type, pv_value_t value, uint32_t itemOffset);
// Writes the item of a pointer-type value at item (auditItemSize bytes, which
// the caller checked to fit; padding zeroed).
void auditPutItem(char *item, pv_data_type_t type, pv_value_t value);

// Whether a record body can be read safely: it holds the common slots and
// one slot per field type, and the item of every pointer-type field lies
// with all its array entries and strings inside the variable data area.
// map is the file's mapping, bodyAt the body's file offset (inside the
// mapping) and length its length.
bool auditBodyOk(const char *map, uint32_t bodyAt, uint32_t length,
                 const std::vector<pv_data_type_t> &types);

#endif
