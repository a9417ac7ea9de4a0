/* The trace facility: the one header a caller of libpv_tr includes.
 *
 * A program registers trace components, each with a table of categories and
 * an array of detail levels (one byte per category) that the library fills
 * from the trace specification ("component:category=level" items, from
 * PV_TR_TRACE_LEVELS or tr_set_trace_levels_1). Before each record it might
 * write, a component reads its level for the record's category and calls a
 * record function only when that level is high enough; the record functions
 * themselves look at no level. Records go into one memory-mapped circular
 * file per process (PV_TR_FILENAME or tr_set_filename_1, PV_TR_SIZE or
 * tr_set_size_1, 64 KB by default), which is opened the first time a name is
 * set and some registered component has a non-zero level. Its layout is in
 * <pv/tr_file.h>.
 *
 * The library stores each level byte with one relaxed atomic store while
 * other threads may read it; C++ readers load it the same way
 * (std::atomic_ref<tr_detail_level_t>, std::memory_order_relaxed).
 *
 * The configuration functions return 0 or an error id and leave the detail
 * in the calling thread's error record (catalog "pv_tr.cat", set 1, the
 * message number of the id). The record functions never touch the thread's
 * error; they return 0 (also when no file is open, or when the record does
 * not fit and is dropped) or one of these codes: 2 component id null or
 * empty, 9 lock failure, 27 a string null or empty, 29 more than 16 data
 * blocks, 30 a data block pointer null, 31 a data block length not in
 * 1..0x100000, 33 format null or empty, 34 string count not in 1..32.
 *
 * The thread field of every record is the writing thread's kernel thread id
 * (gettid), the number ps and debuggers show.
 *
 * A query reads the header of a trace file (which process and program wrote
 * it, on which platform) without taking part in the writer's handshake; its
 * functions return 0 or an error id with the thread's error set, like the
 * configuration functions. */
#ifndef PV_TR_H
#define PV_TR_H

#include <stdarg.h>

#include <pv/cu.h>

PV_EXTERN_C_BEGIN

/* One detail level of one category: 0 off, up to 255. */
typedef pv_uint8_t tr_detail_level_t;

/* One entry of a component's category table (the caller's). */
typedef struct tr_category_description {
    pv_uint32_t category_id;             /* index in the level array, below the count */
    char *category_name;                 /* matched by the category patterns */
    pv_uint32_t default_level_of_detail; /* set by an item without a level; 0..255 */
    pv_uint32_t minimum_level_of_detail; /* set at registration; floor of every level */
} tr_category_description_t;

/* Configuration. levels must stay valid while the component is registered;
 * the library writes it in place and zeroes it at unregistration. */
PV_EXPORT int tr_register_component_1(const char *component_id, tr_detail_level_t *levels,
                                      const tr_category_description_t *categories,
                                      unsigned int count);
PV_EXPORT int tr_unregister_component_1(const char *component_id);
/* A null or empty name stops file tracing; a name must be shorter than 4096. */
PV_EXPORT int tr_set_filename_1(const char *name);
/* buffer holds at least 4096 bytes. */
PV_EXPORT int tr_get_filename_1(char *buffer);
PV_EXPORT int tr_set_size_1(int size);
/* 0 with the mapped length, or 25 (a warning) with the requested size. */
PV_EXPORT int tr_get_size_1(int *size);
PV_EXPORT int tr_set_trace_levels_1(const char *specification);
PV_EXPORT int tr_flush_1(void);
/* Ends tracing for the process; runs at exit by itself. */
PV_EXPORT int tr_term(void);

/* The same functions under their second names. */
PV_EXPORT int __tr_register_component_1(const char *component_id, tr_detail_level_t *levels,
                                        const tr_category_description_t *categories,
                                        unsigned int count);
PV_EXPORT int __tr_unregister_component_1(const char *component_id);
PV_EXPORT int __tr_set_filename_1(const char *name);
PV_EXPORT int __tr_set_size_1(int size);
PV_EXPORT int __tr_set_trace_levels_1(const char *specification);

/* Records. The first 4 bytes of component become the record's component. */
PV_EXPORT int tr_record_id_1(const char *component, pv_uint32_t trace_id);
/* count strings (1..32) of type char*. */
PV_EXPORT int tr_record_strings_v_1(const char *component, pv_uint32_t trace_id, int count,
                                    va_list args);
PV_EXPORT int tr_record_strings_1(const char *component, pv_uint32_t trace_id, int count, ...);
PV_EXPORT int tr_record_string_1(const char *component, const char *string);
/* The text is formatted into at most 1023 characters. */
PV_EXPORT int tr_record_vfmt_string_1(const char *component, pv_uint32_t trace_id,
                                      const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));
PV_EXPORT int tr_record_fmt_string_1(const char *component, pv_uint32_t trace_id,
                                     const char *format, ...) __attribute__((format(printf, 3, 4)));
PV_EXPORT int tr_record_vprintf_1(const char *component, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));
PV_EXPORT int tr_record_printf_1(const char *component, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
/* count (at most 16) pairs of a pointer and an int length (1..0x100000). */
PV_EXPORT int tr_record_data_v_1(const char *component, pv_uint32_t trace_id, int count,
                                 va_list args);
PV_EXPORT int tr_record_data_1(const char *component, pv_uint32_t trace_id, int count, ...);
/* count values of 32 or 64 bits; values that do not fit are dropped. */
PV_EXPORT int tr_record_values_32_1(const char *component, pv_uint32_t trace_id, pv_uint32_t count,
                                    ...);
PV_EXPORT int tr_record_values_32_v_1(const char *component, pv_uint32_t trace_id,
                                      pv_uint32_t count, va_list args);
PV_EXPORT int tr_record_values_64_1(const char *component, pv_uint32_t trace_id, pv_uint32_t count,
                                    ...);
PV_EXPORT int tr_record_values_64_v_1(const char *component, pv_uint32_t trace_id,
                                      pv_uint32_t count, va_list args);
PV_EXPORT int tr_record_int32_1(const char *component, pv_uint32_t trace_id, pv_int32_t value);
PV_EXPORT int tr_record_uint32_1(const char *component, pv_uint32_t trace_id, pv_uint32_t value);
PV_EXPORT int tr_record_int32_2_1(const char *component, pv_uint32_t trace_id, pv_int32_t value1,
                                  pv_int32_t value2);
PV_EXPORT int tr_record_uint32_2_1(const char *component, pv_uint32_t trace_id, pv_uint32_t value1,
                                   pv_uint32_t value2);
PV_EXPORT int tr_record_int64_1(const char *component, pv_uint32_t trace_id, pv_int64_t value);
PV_EXPORT int tr_record_uint64_1(const char *component, pv_uint32_t trace_id, pv_uint64_t value);
PV_EXPORT int tr_record_int64_2_1(const char *component, pv_uint32_t trace_id, pv_int64_t value1,
                                  pv_int64_t value2);
PV_EXPORT int tr_record_uint64_2_1(const char *component, pv_uint32_t trace_id, pv_uint64_t value1,
                                   pv_uint64_t value2);
/* Records *error when error and *error are non-null, else the thread's
 * current error, which is then stored through error when *error was null
 * (the caller releases it) or released. Nothing is written for error id 0. */
PV_EXPORT int tr_record_error_1(const char *component, pv_uint32_t trace_id, const char *routine,
                                int line, const char *file, cu_error_t **error);

/* Queries. A handle maps the file's first page read-only; every read gives
 * the header's value at the time of the call. */
typedef void *tr_query_handle_t;

/* 0, or 14 no memory, 17 name null or empty, 18 open failed, 19 status
 * failed or refused file system, 20 not a regular file, 21 mapping failed, 36
 * smaller than a page, 37 handle null. *handle is set only on success. */
PV_EXPORT int tr_open_query_1(const char *file_name, tr_query_handle_t *handle);
/* 0, or 37 when handle is not an open query. The handle is gone after it. */
PV_EXPORT int tr_close_query_1(tr_query_handle_t handle);
PV_EXPORT int tr_query_pid_1(tr_query_handle_t handle, int *pid);
/* *program is a new copy (the caller frees it with free): 0, 14 or 37. */
PV_EXPORT int tr_query_prog_1(tr_query_handle_t handle, char **program);
/* The platform code byte, 0..255. */
PV_EXPORT int tr_query_platform_1(tr_query_handle_t handle, int *platform);

PV_EXTERN_C_END

#endif
