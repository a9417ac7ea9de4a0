/* Labelled fields: what every record inside an envelope is made of.
 *
 *   field:  label u16 | n u32 | value[n]     (big-endian)
 *   end:    label u16 alone
 * Kinds: 32-bit (n 4), 64-bit (n 8, high word first), string (UTF-8 with
 * its NUL, n 0 for none), byte stream (n 0 for none), nested block (a byte
 * stream of fields, no end label). A reader skips an unknown label above
 * the record's base whose 4-byte value counts the bytes to skip.
 *
 * Writers append at *cursor and advance it. The variable-size writers also
 * take the buffer's start and size: with grow set they enlarge the buffer
 * by the value's length first (the cursor keeps its offset). Readers are
 * called once the label is read: they read the length and the value
 * between *cursor and end and advance *cursor. Every value a reader returns
 * is new and the caller's.
 *
 * Included by <pv/cas.h>. */
#ifndef PV_CAS_FIELDS_H
#define PV_CAS_FIELDS_H

#include <pv/cu.h>
#include <pv/sec.h>

PV_EXTERN_C_BEGIN

struct hba_key_s;

/* Error block (a cu_error_t), in this order; arguments follow the count. */
#define CAS_ERR_BASE 0xCEB0
#define CAS_ERR_ID 0xCEB1
#define CAS_ERR_FFDC_ID 0xCEB2
#define CAS_ERR_CATALOG 0xCEB3
#define CAS_ERR_SET 0xCEB4
#define CAS_ERR_NUMBER 0xCEB5
#define CAS_ERR_DEFAULT 0xCEB6
#define CAS_ERR_ARG_COUNT 0xCEB7
#define CAS_ERR_ARG_INT 0xCEB8
#define CAS_ERR_ARG_LONG 0xCEB9 /* 32-bit; 64-bit for a long beyond 32 bits */
#define CAS_ERR_ARG_LONG_LONG 0xCEBA
#define CAS_ERR_ARG_DOUBLE 0xCEBB /* always 0: the value is not carried */
#define CAS_ERR_ARG_STRING 0xCEBC
#define CAS_ERR_ARG_POINTER 0xCEBD /* always 0: no address leaves the process */

/* Session-key block (hba_key_t). */
#define CAS_KEY_BASE 0xCEA0
#define CAS_KEY_TYPE 0xCEA1
#define CAS_KEY_BYTES 0xCEA2

/* Records: base, fields, end. */
#define HBA_REQ_BASE 0xB0A0
#define HBA_REQ_END 0xB0AF
#define HBA_REP_BASE 0xB0B0
#define HBA_REP_END 0xB0BF
#define HBA_CRED_BASE 0xB0C0
#define HBA_CRED_END 0xB0CF
#define HBA_ENC_BASE 0xB0E0
#define HBA_ENC_END 0xB0EF

#define CAS_FIELD_HEAD 6u /* label and length */
#define CAS_LABEL_SIZE 2u

/* Big-endian wire words. A 64-bit float goes out low-order word first. */
PV_EXPORT void cas__encode_16int(pv_uint16_t value, pv_uint8_t *to);
PV_EXPORT void cas__encode_32int(pv_uint32_t value, pv_uint8_t *to);
PV_EXPORT void cas__encode_64int(pv_uint64_t value, pv_uint8_t *to);
PV_EXPORT void cas__encode_32flt(float value, pv_uint8_t *to);
PV_EXPORT void cas__encode_64flt(double value, pv_uint8_t *to);
PV_EXPORT pv_uint16_t cas__unencode_16int(const pv_uint8_t *from);
PV_EXPORT pv_uint32_t cas__unencode_32int(const pv_uint8_t *from);
PV_EXPORT pv_uint64_t cas__unencode_64int(const pv_uint8_t *from);
PV_EXPORT float cas__unencode_32flt(const pv_uint8_t *from);
PV_EXPORT double cas__unencode_64flt(const pv_uint8_t *from);

/* Writers. */
PV_EXPORT int cas__marshal_32int(pv_uint16_t label, pv_uint32_t value, pv_uint8_t **cursor);
PV_EXPORT int cas__marshal_64int(pv_uint16_t label, pv_uint64_t value, pv_uint8_t **cursor);
PV_EXPORT int cas__marshal_string(pv_uint16_t label, const char *text, int grow, pv_uint32_t *size,
                                  pv_uint8_t **start, pv_uint8_t **cursor);
PV_EXPORT int cas__marshal_bytestream(pv_uint16_t label, const void *bytes, pv_uint32_t length,
                                      int grow, pv_uint32_t *size, pv_uint8_t **start,
                                      pv_uint8_t **cursor);
PV_EXPORT int cas__marshal_errblock(pv_uint16_t label, const cu_error_t *error, int grow,
                                    pv_uint32_t *size, pv_uint8_t **start, pv_uint8_t **cursor);
PV_EXPORT int cas__marshal_seckey(pv_uint16_t label, const struct hba_key_s *key, int grow,
                                  pv_uint32_t *size, pv_uint8_t **start, pv_uint8_t **cursor);
PV_EXPORT int hba__marshal_endlabel(pv_uint16_t label, pv_uint8_t **cursor);

/* Readers. A string comes back in the process's code set with its length
 * counting the NUL; none is (0, null). */
PV_EXPORT int cas__unmarshal_32int(const pv_uint8_t **cursor, const pv_uint8_t *end,
                                   pv_uint32_t *value);
PV_EXPORT int cas__unmarshal_64int(const pv_uint8_t **cursor, const pv_uint8_t *end,
                                   pv_uint64_t *value);
PV_EXPORT int cas__unmarshal_string(const pv_uint8_t **cursor, const pv_uint8_t *end,
                                    pv_uint32_t *length, char **text);
PV_EXPORT int cas__unmarshal_bytestream(const pv_uint8_t **cursor, const pv_uint8_t *end,
                                        pv_uint32_t *length, void **bytes);
/* An empty block gives a record with error id 0; release with cu_rel_error_1. */
PV_EXPORT int cas__unmarshal_errblock(const pv_uint8_t **cursor, const pv_uint8_t *end,
                                      cu_error_t **error);
PV_EXPORT int cas__unmarshal_seckey(const pv_uint8_t **cursor, const pv_uint8_t *end,
                                    struct hba_key_s *key);

PV_EXTERN_C_END

#endif
