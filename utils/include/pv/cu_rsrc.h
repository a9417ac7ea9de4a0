/* Resource handles and resource identifiers.
 *
 * A handle names one resource anywhere in the cluster: header bits 0-12 hold
 * the class id, bit 14 says whether the location (the node number in bits
 * 16-31) is part of the resource's identity; bits 13 and 15 are 0 in every
 * handle built here. The 16-byte id is unique across nodes and time.
 *
 * Generated ids: id1/id2 hold the machine's hardware id (low, high word),
 * id3/id4 the creation time in nanoseconds since the epoch (low, high word)
 * at microsecond resolution. Ids are serialised within a process by a mutex
 * and between the processes of a node by a write lock on "/var/pv/lck/ids.lock",
 * always taken in that order. */
#ifndef PV_CU_RSRC_H
#define PV_CU_RSRC_H

#include <pv/cu_value.h>

PV_EXTERN_C_BEGIN

/* 1 when the location is significant, else 0. */
PV_EXPORT int cu_rsrc_is_fixed_1(const pv_resource_handle_t *handle);
PV_EXPORT pv_uint16_t cu_get_resource_location_1(const pv_resource_handle_t *handle);
/* Replaces the location bits only. */
PV_EXPORT void cu_set_resource_location_1(pv_resource_handle_t *handle, pv_uint16_t location);
/* id2 * 2^32 + id1. */
PV_EXPORT pv_uint64_t cu_get_resource_id_1(const pv_resource_handle_t *handle);
PV_EXPORT pv_resource_id_t cu_get_resource_id_ext_1(const pv_resource_handle_t *handle);
PV_EXPORT pv_resource_class_id_t cu_get_resource_class_id_1(const pv_resource_handle_t *handle);

/* The builders keep the low 13 bits of the class id and set bit 14 when
 * is_fixed is not 0. The short form stores id in id1 (low) and id2 (high)
 * and zeroes id3 and id4. */
PV_EXPORT pv_resource_handle_t cu_gen_resource_handle_1(pv_uint64_t id, pv_uint16_t location,
                                                        pv_resource_class_id_t class_id,
                                                        int is_fixed);
PV_EXPORT pv_resource_handle_t cu_gen_resource_handle_ext_1(pv_resource_id_t id,
                                                            pv_uint16_t location,
                                                            pv_resource_class_id_t class_id,
                                                            int is_fixed);

/* 1 when both name the same resource: equal class and flags and id, and, when
 * the location is significant, equal locations. */
PV_EXPORT int cu_rsrcs_are_same_1(const pv_resource_handle_t *a, const pv_resource_handle_t *b);
/* Total order consistent with cu_rsrcs_are_same_1: -1, 0 or 1. */
PV_EXPORT int cu_rsrc_hndl_cmp_1(const pv_resource_handle_t *a, const pv_resource_handle_t *b);
/* A copy located at 0xFFFF: one key for a resource however it was
 * reached. */
PV_EXPORT pv_resource_handle_t cu_get_canon_hndl_1(const pv_resource_handle_t *handle);

/* Creates the lock file and reads the hardware id; call once at start-up.
 * 0, or the error id (1) with the thread's error set. */
PV_EXPORT int cu_gen_rsrc_ids_init_1(void);
/* Fills ids[0..count-1] with new ids, unique on the node. 0, or the error
 * id (1) with the thread's error set. */
PV_EXPORT int cu_gen_rsrc_ids_1(pv_resource_id_t *ids, pv_uint32_t count);

/* Writes the 22-character text form and a NUL into text (23 bytes). */
PV_EXPORT void cu_rsrc_id_to_string_1(pv_resource_id_t id, pv_char_t *text);
/* Reads a text form back; reading stops at a NUL, missing or foreign
 * characters count 0. */
PV_EXPORT void cu_rsrc_id_from_string_1(pv_resource_id_t *id, const pv_char_t *text);

/* The hardware address of the first interface that has a non-zero one, as a
 * 48-bit number (first byte most significant), or 0 when there is none.
 * 0, or the error id (1) with the thread's error set. */
PV_EXPORT int cu_get_hwid_1(pv_uint64_t *hwid);

PV_EXTERN_C_END

#endif
