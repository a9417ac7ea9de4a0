// The reading loop and the field table that the records and blocks share.
#ifndef PV_CAS_FIELDS_INT_H
#define PV_CAS_FIELDS_INT_H

#include <pv/cas.h>

#include <cstddef>

enum class cas_kind { u32, str, bytes, err, key };

// One known label of a record and where its value goes: a pv_uint32_t,
// a sec_buffer_desc (strings and byte streams), a cu_error_t * or an
// hba_key_t.
struct cas_field {
    pv_uint16_t label;
    cas_kind kind;
    void *dest;
};

// Reads a label; one at or below base is corrupt.
int cas__next_label(const pv_uint8_t **cursor, const pv_uint8_t *end, pv_uint16_t base,
                    pv_uint16_t *label);
// An unknown label's 32-bit field counts bytes to skip.
int cas__skip_unknown(const pv_uint8_t **cursor, const pv_uint8_t *end);
// One field of a known label, its label already read.
int cas__read_field(const cas_field &field, const pv_uint8_t **cursor, const pv_uint8_t *end);
// The fields between p and end, up to end_label (0: the block has none).
int cas__read_fields(const pv_uint8_t *p, const pv_uint8_t *end, pv_uint16_t base,
                     pv_uint16_t end_label, const cas_field *fields, std::size_t count);

#endif
