/* libpv_sr: the registry through plain functions over handles.
 *
 * A handle (sr_opaque_handle_t) names one open tree or table of this
 * process; 0 is none. It is a token, not an address: a slot of a
 * process-wide table with a generation, so a closed or made-up handle is
 * refused with SR_INVALID_HANDLE and never followed.
 *
 * Ownership: the process's root owns every tree handle and every selection
 * result; a tree handle owns the table handles opened or created through
 * it; closing a handle closes what it owns.
 *
 * Changing calls hold one process-wide mutex, also taken by fork's prepare
 * handler, so a fork waits for them and the child starts with it free.
 * No exception leaves these functions. */
#ifndef PV_SR_PROCEDURAL_H
#define PV_SR_PROCEDURAL_H

#include <stdarg.h>
#include <sys/types.h>

#include <pv/cu_value.h>
#include <pv/sr_types.h>

/* Declares with C linkage the calls that open trees, reach tables through them and read, change or
   select their rows. Each call answers with an int code, and handles and values come back through
   pointer parameters. A caller gets a tree handle from sr_open_tree, passes it to sr_open_table or
   sr_create_table, and gives the table handle to the column, row and field calls. A selection
   yields one more table handle, which the same table calls accept. Codes, enum values and struct
   layouts are compiled into callers, so changing one breaks programs already built. */
PV_EXTERN_C_BEGIN

typedef pv_uint64_t sr_opaque_handle_t;

/* Return codes. The registry core's C++ header names the same codes (with
 * its own values for the two noted below); a C++ unit that includes both
 * includes the core's first and gets its names. */
#ifndef PV_SRRESOURCE_H
enum {
    /* Callers test for 0, so no failure may carry it: a core exception whose code is 0 is turned
       into SR_INVALID_RETURN_CODE before it gets here. */
    SR_SUCCESS = 0,
    SR_NOT_IMPLEMENTED = 1,
    SR_DOWN = 20,
    SR_CONNECTION_LOST = 21,
    SR_NO_PERMISSION = 22,
    SR_NO_PERMISSION_SO = 23,
    SR_NO_PERMISSION_TA = 24,
    SR_ILLEGAL_OPERATION = 25,
    SR_CANNOT_WRITE = 26,
    /* Also what a std::bad_alloc thrown during a guarded call becomes. */
    SR_CANNOT_MALLOC = 27,
    SR_INVALID_OP = 28,
    SR_NULL_PARAMETER = 29,
    /* Given for 0, for a handle already closed, and for one of the wrong kind, such as a tree
       handle passed to sr_close_table. */
    SR_INVALID_HANDLE = 30,
    /* The table calls that take a table name answer this, not SR_NULL_POINTER, when that name is
       null. */
    SR_INVALID_PATHNAME = 31,
    SR_INVALID_OPCODE = 32,
    SR_NO_CONNECTION = 33,
    SR_DUPLICATE_HANDLE = 34,
    SR_ACKNOWLEDGE = 98,
    /* The catch-all: an exception that is neither a core exception nor std::bad_alloc ends as this
       code, and so does a core exception carrying 0. */
    SR_INVALID_RETURN_CODE = 99,
    SR_CONNECTION_REFUSED = 100,
    SR_INVALID_TREE = 101,
    SR_NO_SERVER = 102,
    SR_NO_TABLE_FIRST = 103,
    SR_NO_TABLE_SECOND = 104,
    SR_NO_DIRECTORY = 200,
    SR_DIRECTORY_NOT_EMPTY = 201,
    SR_TRANSIENT_SUBDIRECTORY = 202,
    SR_DIRECTORY_EXISTS = 203,
    SR_TABLE_EXISTS = 204,
    SR_CANNOT_MOUNT_TO_EXISTING_MOUNT_POINT = 205,
    SR_INVALID_DIRECTORY = 206,
    /* A null column name, column list or result pointer that a table call checks itself gives this
       code; a null table name gives SR_INVALID_PATHNAME. */
    SR_NULL_POINTER = 207,
    SR_INVALID_STORAGE = 208,
    SR_INVALID_FORCE = 209,
    SR_INVALID_RECURSIVE = 210,
    SR_TABLES_LOCKED = 211,
    SR_NO_ENTRY = 212,
    SR_PERSISTENT_UNDER_TRANSIENT = 213,
    SR_ENTRY_EXISTS = 214,
    SR_DUPLICATE_ENTRY = 300,
    /* sr_merge_table reports this for every core exception, whatever code the exception carried. */
    SR_NO_TABLE = 400,
    SR_INVALID_TABLE_HANDLE = 401,
    SR_DUPLICATE_COLUMN = 402,
    SR_OUTSTANDING_USERS = 403,
    SR_KEY_EXPECTED = 404,
    SR_KEY_NOT_FOUND = 405,
    SR_DUPLICATE_KEY = 406,
    SR_INVALID_KEY = 407,
    SR_INVALID_ROW_INDEX = 408,
    SR_ILLEGAL_FOREIGN_KEY = 409,
    SR_NO_COLUMN = 410,
    SR_NO_DATA = 411,
    SR_ILLEGAL_SELECTION_STRING = 412,
    SR_UNMATCHING_SEARCH_PARAM = 413,
    SR_NO_PARENT = 414,
    SR_IS_DELETED = 415,
    SR_COL_TYPE_ERROR = 416,
    SR_CANNOT_ALTER_KEY = 417,
    SR_CANNOT_SET_ROW_CHANGE_FIELD = 418,
    SR_INVALID_COLUMN = 419,
    SR_ALL_METADATA_INVALID = 420,
    /* sr_open_table gives this for a mode below 0 or above 7. */
    SR_INVALID_MODE = 421,
    SR_KEY_NOT_ESTABLISHED = 422,
    SR_INVALID_OVERWRITE = 423,
    SR_LOCK_RELEASED = 500,
    SR_COULD_NOT_LOCK = 501,
    SR_INVALID_LOCKID = 502,
    SR_INVALID_BLOCKING_FLAG = 503,
    SR_COULD_NOT_UNLOCK = 505,
    SR_OUT_OF_LOCK_SET = 506,
    SR_NOT_IN_LOCK_SET = 507,
    SR_SE_UNMATCHING_PARENTHESIS = 550,
    SR_SE_NO_COLUMN = 551,
    SR_SE_INVALID_TYPE_VARIABLE = 552,
    SR_SE_INVALID_OPERATOR = 554,
    SR_SE_INVALID_COMPARISON = 555,
    SR_SE_ILLEGAL_SELECTION_STRING = 556,
    SR_SE_EXTRA_CHARS = 557,
    SR_SE_NO_VAR_PARAMETER = 558,
    SR_SE_UNMATCHING_TYPE_VARIABLE = 559,
    SR_SE_COULD_NOT_EVAL = 560,
    SR_SE_ILLEGAL_RANGE_LIST = 561,
    SR_SE_ILLEGAL_RANGE = 562,
    SR_SE_ILLEGAL_COLUMN_NAME = 563,
    SR_SE_ILLEGAL_STRING_CONSTANT = 564,
    SR_SE_NULL_STRING_CONSTANT = 565,
    SR_SE_ILLEGAL_NUMERIC_CONSTANT = 566,
    SR_SE_NULL_NUMERIC_CONSTANT = 567,
    SR_SE_ILLEGAL_REGEX = 568,
    SR_FILE_OPEN_ERROR = 600,
    SR_FILE_STAT_ERROR = 601,
    SR_FILE_LSEEK_ERROR = 602,
    SR_FILE_WRITE_ERROR = 603,
    SR_MMAP_ERROR = 604,
    SR_UNMAP_ERROR = 605,
    SR_INCONSISTENT_FILE_COPIES = 606,
    SR_MEMORY_ERROR = 607,
    SR_MEMORY_NOT_INITIALIZED = 608,
    SR_MEMCPY_ERROR = 609,
    SR_MEMORY_SYNC_ERROR = 610,
    SR_NOT_ENOUGH_MEMORY = 611,
    SR_INVALID_SERVER_RESULT = 700,
    SR_NO_SERVER_RESULT = 701,
    SR_SOCK_CONNECT_ERROR = 800,
    SR_SOCK_CREATE_ERROR = 801,
    SR_MUTEX_LOCK_FAILED = 802,
    SR_NO_SERVER_LIST = 803,
    SR_SERVER_LIST_SIZE_MISMATCH = 804,
    SR_SERVER_LIST_MISMATCH = 805,
    SR_REPLIC_NO_QUORUM = 900,
    SR_REPLIC_LIST_CORRUPTED = 901,
    SR_ILLEGAL_NAME = 902,
    SR_REPLIC_GENERAL_ERROR = 903,
    SR_TOPOLOGY_MISMATCH = 904
};
/* SR_TRANSACTION_ABORTED has no value on this platform. */
#endif

/* Open modes (combinable, 0 to 7) and lock calls. */
enum { SR_READ = 1, SR_WRITE = 2, SR_METADATA = 4 };
/* These fit the blocking_flag of sr_lock_tables, which is not implemented, so neither value has an
   effect yet. */
enum { SR_NONBLOCKING = 0, SR_BLOCKING = 1 };

/* One per table in the lock_kinds array of sr_lock_tables, matched by position with table_handles. */
typedef enum sr_lock { SR_NO_LOCK = 0, SR_READ_LOCK = 1, SR_WRITE_LOCK = 2 } sr_lock_t;

/* The element type of the list sr_who_has_lock would give out. That call returns
   SR_NOT_IMPLEMENTED without touching its pointers, so no caller receives one of these from this
   library. */
typedef struct sr_lock_owner {
    pv_int32_t node_id;
    uid_t user_id;
    pv_int32_t process_id;
} sr_lock_owner_t;

/* A server of a remote mount (not implemented). */
typedef struct sr_server_id {
    pv_char_t *ip_addr;
    pv_int32_t port_number;
    pv_char_t *host_name;
} sr_server_id_t;

/* Trees, mounts and directories. */
PV_EXPORT int sr_open_tree(sr_opaque_handle_t *tree_handle, pv_int32_t number_of_retries,
                           pv_int64_t timeout);
/* Also closes the table handles opened or created through this tree handle, so their values give
   SR_INVALID_HANDLE afterwards. Selection results belong to the root and stay open until
   sr_close_table. */
PV_EXPORT int sr_close_tree(sr_opaque_handle_t tree_handle);
PV_EXPORT int sr_mount_transient(sr_opaque_handle_t tree_handle, const pv_char_t *directory_name);
PV_EXPORT int sr_mount_persistent(sr_opaque_handle_t tree_handle, const pv_char_t *directory_name,
                                  const pv_char_t *fs_directory_name, pv_int32_t create);
PV_EXPORT int sr_mount_local(sr_opaque_handle_t tree_handle, const pv_char_t *directory_name,
                             const pv_char_t *fs_directory_name, pv_int32_t create);
PV_EXPORT int sr_mount_local_tree(sr_opaque_handle_t tree_handle, const pv_char_t *directory_name,
                                  const pv_char_t *fs_directory_name, pv_int32_t create);
PV_EXPORT int sr_unmount_directory(sr_opaque_handle_t tree_handle, const pv_char_t *directory_name);
PV_EXPORT int sr_mount_directory(sr_opaque_handle_t tree_handle, const pv_char_t *directory_name,
                                 sr_server_id_t *server_list);
PV_EXPORT int sr_mount_global_tree(sr_opaque_handle_t tree_handle, const pv_char_t *directory_name,
                                   sr_server_id_t *server_list);
PV_EXPORT int sr_create_directory(sr_opaque_handle_t tree_handle, const pv_char_t *directory_name,
                                  sr_storage_t storage, pv_int32_t force);
PV_EXPORT int sr_delete_directory(sr_opaque_handle_t tree_handle, const pv_char_t *directory_name,
                                  pv_int32_t recursive);
PV_EXPORT int sr_change_current_directory(sr_opaque_handle_t tree_handle,
                                          const pv_char_t *directory_name);
/* *directory_name is from malloc: the caller frees it. */
PV_EXPORT int sr_get_current_directory(sr_opaque_handle_t tree_handle, pv_char_t **directory_name);
/* Has two outputs besides the code: the kind of the entry and its storage, each written through
   its own pointer. */
PV_EXPORT int sr_is_in_directory(sr_opaque_handle_t tree_handle, const pv_char_t *directory_name,
                                 const pv_char_t *entry_name, sr_entry_t *entry_type,
                                 sr_storage_t *entry_storage);
/* The list goes back with sr_free_directory_list. */
PV_EXPORT int sr_get_directory_list(sr_opaque_handle_t tree_handle, const pv_char_t *directory_name,
                                    pv_int32_t recursive, sr_entry_metadata_t **list,
                                    pv_int32_t *count);
/* Takes the count because a plain pointer does not carry the length of its array. Pass the list
   together with the count that sr_get_directory_list gave for it. */
PV_EXPORT int sr_free_directory_list(sr_entry_metadata_t *list, pv_int32_t count);
PV_EXPORT int sr_move_entry(sr_opaque_handle_t tree_handle, const pv_char_t *source_entry_name,
                            const pv_char_t *target_entry_name, pv_int32_t overwrite);
PV_EXPORT int sr_copy_entry(sr_opaque_handle_t tree_handle, const pv_char_t *source_entry_name,
                            const pv_char_t *target_entry_name, pv_int32_t overwrite);
/* The source is the open table behind the handle, so only the target is named. sr_move_entry takes
   a tree handle and names both ends. */
PV_EXPORT int sr_move_table(sr_opaque_handle_t table_handle, const pv_char_t *target_table_name,
                            pv_int32_t overwrite);
PV_EXPORT int sr_copy_table(sr_opaque_handle_t table_handle, const pv_char_t *target_table_name,
                            pv_int32_t overwrite);
PV_EXPORT int sr_dump_tree(sr_opaque_handle_t tree_handle);
PV_EXPORT int sr_dump_table(sr_opaque_handle_t table_handle);
PV_EXPORT int sr_dump_nested_tree(sr_opaque_handle_t tree_handle, const pv_char_t *directory_name);

/* Tables. */
PV_EXPORT int sr_open_table(sr_opaque_handle_t tree_handle, const pv_char_t *table_name,
                            pv_int32_t mode, sr_opaque_handle_t *result_table_handle);
/* Takes handles from sr_open_table, sr_create_table and the select calls alike. A second close of
   the same value gives SR_INVALID_HANDLE, even when the slot already serves another table, because
   the generation in the value no longer matches. */
PV_EXPORT int sr_close_table(sr_opaque_handle_t table_handle);
/* Check the return code before using *result_table_handle. It is set to 0 when table_name is null
   or the creation throws, but a tree_handle that names no tree leaves it as it was. */
PV_EXPORT int sr_create_table(sr_opaque_handle_t tree_handle, const pv_char_t *table_name,
                              sr_column_struct_t *columns, pv_uint32_t number_of_columns,
                              sr_opaque_handle_t *result_table_handle);
/* Works by name through a tree handle; no table handle is needed, and closing one does not delete
   its table. */
PV_EXPORT int sr_delete_table(sr_opaque_handle_t tree_handle, const pv_char_t *table_name);
PV_EXPORT int sr_add_columns(sr_opaque_handle_t table_handle, sr_column_struct_t *new_columns,
                             pv_uint32_t number_of_columns);
PV_EXPORT int sr_delete_columns(sr_opaque_handle_t table_handle, pv_char_t **column_names,
                                pv_uint32_t number_of_columns);
/* column_names, values and value_types run in parallel: entry i of each describes the same field,
   and number_of_values is the length of all three. */
PV_EXPORT int sr_add_row(sr_opaque_handle_t table_handle, pv_char_t **column_names,
                         pv_value_t **values, pv_data_type_t *value_types,
                         pv_uint32_t number_of_values);
/* The arguments after selection_criteria fill its "$" markers. The compiler checks neither their
   number nor their types, so they must match the markers. Text from outside belongs in
   sr_delete_rows_text, where a "$" is plain text. */
PV_EXPORT int sr_delete_rows(sr_opaque_handle_t table_handle, const pv_char_t *selection_criteria,
                             ...);
/* *metadata goes back with sr_free_table_metadata. */
PV_EXPORT int sr_get_table_metadata(sr_opaque_handle_t table_handle, pv_int32_t all_metadata,
                                    sr_table_metadata_t **metadata);
/* Unlike free(), it refuses null, with SR_NULL_POINTER. */
PV_EXPORT int sr_free_table_metadata(sr_table_metadata_t *metadata);
/* new_value is passed by value, with new_value_type telling how to read it. The field setters take
   a pointer to the value instead. */
PV_EXPORT int sr_change_default_value(sr_opaque_handle_t table_handle, const pv_char_t *column_name,
                                      pv_value_t new_value, pv_data_type_t new_value_type);
PV_EXPORT int sr_change_column_name(sr_opaque_handle_t table_handle, const pv_char_t *column_name,
                                    const pv_char_t *new_name);
/* The result belongs to the root, not the tree: close it with sr_close_table. */
PV_EXPORT int sr_select(sr_opaque_handle_t table_handle, pv_char_t **column_names,
                        pv_uint32_t number_of_columns, sr_opaque_handle_t *result_table_handle,
                        const pv_char_t *selection_string, ...);
/* table_name is resolved in the tree whose handle the table handle came through, and may lead into
   a tree mounted there. The merge is called on the named table with the handle's table as its
   argument. */
PV_EXPORT int sr_merge_table(sr_opaque_handle_t table_handle, const pv_char_t *table_name);
/* Values of pointer types read are from malloc: the caller frees them. */
PV_EXPORT int sr_get_field_by_key(sr_opaque_handle_t table_handle, pv_value_t row_key,
                                  pv_data_type_t row_key_type, const pv_char_t *column_name,
                                  pv_value_t *result);
/* result is an array of pointers, one for each column name, where sr_get_field_by_key takes a
   pointer to a single value. A null column_names or result gives SR_NULL_POINTER. */
PV_EXPORT int sr_get_fields_by_key(sr_opaque_handle_t table_handle, pv_value_t row_key,
                                   pv_data_type_t row_key_type, pv_char_t **column_names,
                                   pv_value_t **result, pv_uint32_t number_of_columns);
/* row_index is signed and is passed on as given, so the core judges whether it is in range,
   negative values included. */
PV_EXPORT int sr_get_field_by_index(sr_opaque_handle_t table_handle, pv_int32_t row_index,
                                    const pv_char_t *column_name, pv_value_t *result);
PV_EXPORT int sr_get_fields_by_index(sr_opaque_handle_t table_handle, pv_int32_t row_index,
                                     pv_char_t **column_names, pv_value_t **result,
                                     pv_uint32_t number_of_columns);
/* Two types are passed: row_key_type for the key that finds the row and new_field_type for the
   value stored. Only column_name is checked for null here; new_field goes to the core as it is. */
PV_EXPORT int sr_set_field_by_key(sr_opaque_handle_t table_handle, pv_value_t row_key,
                                  pv_data_type_t row_key_type, const pv_char_t *column_name,
                                  pv_value_t *new_field, pv_data_type_t new_field_type);
/* values and value_types are matched with column_names by position, while row_key_type describes
   the single key. */
PV_EXPORT int sr_set_fields_by_key(sr_opaque_handle_t table_handle, pv_value_t row_key,
                                   pv_data_type_t row_key_type, pv_char_t **column_names,
                                   pv_value_t **values, pv_data_type_t *value_types,
                                   pv_uint32_t number_of_columns);
/* Needs no key type, since the row is found by position. */
PV_EXPORT int sr_set_field_by_index(sr_opaque_handle_t table_handle, pv_int32_t row_index,
                                    const pv_char_t *column_name, pv_value_t *new_field,
                                    pv_data_type_t new_field_type);
PV_EXPORT int sr_set_fields_by_index(sr_opaque_handle_t table_handle, pv_int32_t row_index,
                                     pv_char_t **column_names, pv_value_t **values,
                                     pv_data_type_t *value_types, pv_uint32_t number_of_columns);

/* For the framework: the selection forms with an argument list, and with
 * a selection used as it is (no "$" markers expanded), for outside text. */
PV_EXPORT int sr_vselect(sr_opaque_handle_t table_handle, pv_char_t **column_names,
                         pv_uint32_t number_of_columns, sr_opaque_handle_t *result_table_handle,
                         const pv_char_t *selection_string, va_list args);
/* Works on a copy of args, so the caller's list is not consumed: the caller may pass it again and
   must still end it with va_end. */
PV_EXPORT int sr_vdelete_rows(sr_opaque_handle_t table_handle, const pv_char_t *selection_criteria,
                              va_list args);
/* Takes no arguments for markers, so a "$" inside selection cannot make it read arguments that
   were not passed. The result is owned by the root, as with sr_select. */
PV_EXPORT int sr_select_text(sr_opaque_handle_t table_handle, pv_char_t **column_names,
                             pv_uint32_t number_of_columns, sr_opaque_handle_t *result_table_handle,
                             const pv_char_t *selection);
/* The deleting counterpart of sr_select_text; use it when the criteria contain text that the
   program did not write itself. */
PV_EXPORT int sr_delete_rows_text(sr_opaque_handle_t table_handle, const pv_char_t *selection);

/* Not implemented: each returns SR_NOT_IMPLEMENTED whatever its arguments. */
PV_EXPORT int sr_join(sr_opaque_handle_t first_table_handle, const pv_char_t *first_prefix,
                      pv_char_t **first_column_names, pv_uint32_t first_number_of_columns,
                      sr_opaque_handle_t second_table_handle, const pv_char_t *second_prefix,
                      pv_char_t **second_column_names, pv_uint32_t second_number_of_columns,
                      const pv_char_t *foreign_key, sr_opaque_handle_t *new_table_handle,
                      const pv_char_t *selection_string, ...);
/* *transaction_id is not written, so there is no handle to commit or cancel. Changes made through
   the other calls are not grouped. */
PV_EXPORT int sr_begin_transaction(sr_opaque_handle_t *transaction_id);
PV_EXPORT int sr_commit_transaction(sr_opaque_handle_t transaction_id);
PV_EXPORT int sr_cancel_transaction(sr_opaque_handle_t transaction_id);
/* *lock_id is not written and no table is locked, so callers cannot use this to keep other users
   out. */
PV_EXPORT int sr_lock_tables(pv_int32_t blocking_flag, pv_int64_t timeout,
                             sr_opaque_handle_t *lock_id, sr_opaque_handle_t *table_handles,
                             sr_lock_t *lock_kinds, pv_uint32_t number_of_tables);
PV_EXPORT int sr_unlock_tables(sr_opaque_handle_t lock_id);
/* Neither *owner_list nor *number_of_owners is written; a caller that reads them must have set
   them first. */
PV_EXPORT int sr_who_has_lock(sr_opaque_handle_t tree_handle, const pv_char_t *table_name,
                              sr_lock_owner_t **owner_list, pv_int32_t *number_of_owners);
PV_EXPORT int sr_free_owner_list(sr_lock_owner_t *owner_list);
/* The explicit void makes this a full prototype in C too, where empty parentheses before C23 would
   leave the arguments unchecked. */
PV_EXPORT int sr_server_acknowledge(void);

/* A token needs all 64 bits: slot plus 1 in the low half, generation in the high half. Slot 4 in
   generation 1 is 0x0000000100000005, and after a close the same slot gives 0x0000000200000005.
   With a 32-bit type the generation would be cut off and both would read as 5, so a closed handle
   could reach a newer object. */
PV_STATIC_ASSERT(sizeof(sr_opaque_handle_t) == 8, "a handle is an unsigned 64-bit value");

/* New prototypes go above this line; below it a C++ unit would give them C++ linkage, and the
   names would not match at link time. */
PV_EXTERN_C_END

#endif
