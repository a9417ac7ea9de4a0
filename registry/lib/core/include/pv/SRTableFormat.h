// The files of a persistent table with base name B, and the header of its
// state map.
//
//   B.key                  one byte, 0 or 1: the copy readers map
//   B.lock                 empty; the table lock takes flock on it
//   B.state.0, B.state.1   state map copies    (header below)
//   B.columns.0/.1         column records of 280 bytes
//   B.rows.0/.1            rows of totalColumns x 8-byte slots
//   B.variable.0/.1        value entries: u32 length, then the bytes
//
// State map, host byte order, unaligned:
//   0 u32 stateTotalBytes (355)  4 u32 stateUnusedBytes  8 u32 totalColumns
//   12 u32 totalRows  16 u64 tableChangeCounter  24 u32 variableTotalBytes
//   28 u32 variableUnusedBytes  32 u32 rowChangeCounterColumnIndex
//   36 u32 keyColumnIndex  40 u8 keyColumnIsEstablished  41 u32 newColumnOffset
//   45 u32 newRowOffset  49 u8 commitOperationIsInProgress  50 u32 version
//   54 reserved[46]  100 tableName[256]
#ifndef PV_SRTABLEFORMAT_H
#define PV_SRTABLEFORMAT_H

#include <cstdint>

namespace sr_format {

constexpr uint32_t kStateTotalBytes = 355;
constexpr uint32_t kColumnRecordBytes = 280;
constexpr uint32_t kSlotBytes = 8;
constexpr uint32_t kNameBytes = 256;

enum StateOffset : uint32_t {
    kStateTotal = 0,
    kStateUnused = 4,
    kTotalColumns = 8,
    kTotalRows = 12,
    kTableChangeCounter = 16,
    kVariableTotal = 24,
    kVariableUnused = 28,
    kRowChangeCounterColumn = 32,
    kKeyColumn = 36,
    kKeyEstablished = 40,
    kNewColumnOffset = 41,
    kNewRowOffset = 45,
    kCommitInProgress = 49,
    kVersion = 50,
    kReserved = 54,
    kTableName = 100,
};

static_assert(kTableName + kNameBytes - 1 == kStateTotalBytes, "state map holds 355 bytes");
static_assert(kVersion + 4 == kReserved && kReserved + 46 == kTableName, "reserved bytes 54-99");

}  // namespace sr_format

#endif
