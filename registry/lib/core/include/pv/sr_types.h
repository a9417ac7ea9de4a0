/* Public types of registry tables: column qualifiers, structured-data
 * definitions, column definitions and table metadata. */
#ifndef PV_SR_TYPES_H
#define PV_SR_TYPES_H

#include <pv/cu_value.h>

PV_EXTERN_C_BEGIN

typedef enum sr_qualifier {
    SR_UNKNOWN_QUALIFIER = 0,
    SR_STANDARD = 1,
    SR_SYSTEM = 2,
    SR_PRIMARY_KEY = 3
} sr_qualifier_t;

typedef enum sr_storage {
    SR_UNKNOWN_STORAGE = 0,
    SR_PERSISTENT = 1,
    SR_TRANSIENT = 2,
    SR_REMOTE = 3
} sr_storage_t;

typedef enum sr_entry {
    SR_UNKNOWN_ENTRY = 0,
    SR_TABLE = 1,
    SR_DIRECTORY = 2,
    SR_MOUNT_POINT = 3,
    SR_DIRECTORY_CONTAINER = 4,
    SR_LOCAL_PERSISTENCE_MOUNT_POINT = 5,
    SR_TREE = 6,
    SR_REGISTRY = 7
} sr_entry_t;

/* What an entry of a directory is. */
typedef enum sr_entry_list {
    SR_UNKNOWN_ENTRY_LIST = 0,
    SR_PERSISTENT_TABLE = 1,
    SR_TRANSIENT_TABLE = 2,
    SR_PERSISTENT_DIRECTORY = 3,
    SR_TRANSIENT_DIRECTORY = 4
} sr_entry_list_t;

/* One entry of a listing: name is the absolute path, from malloc. */
typedef struct sr_entry_metadata {
    pv_char_t *name;
    sr_entry_t type;
    sr_storage_t storage;
} sr_entry_metadata_t;

/* A listing: list is a malloc'ed array of length entries. */
typedef struct sr_directory_list {
    pv_int32_t length;
    sr_entry_metadata_t *list;
} sr_directory_list_t;

typedef struct sr_sd_field_def {
    pv_data_type_t type;
    pv_char_t *name;
} sr_sd_field_def_t;

/* One block: the count, then the fields; each name a separate block. */
typedef struct sr_sd_def_struct {
    pv_uint32_t number_of_fields;
    sr_sd_field_def_t fields[1];
} sr_sd_def_struct_t;
typedef sr_sd_def_struct_t sr_sd_def_t;

typedef struct sr_column_struct {
    pv_char_t *name;
    pv_data_type_t type;
    sr_qualifier_t qualifier;
    pv_value_t default_value;
    sr_sd_def_t *sd_defn;
    pv_int32_t properties;
} sr_column_struct_t;
typedef sr_column_struct_t sr_column_t;

typedef struct sr_table_metadata {
    pv_char_t *name;
    pv_uint32_t number_of_rows;
    pv_uint32_t number_of_columns;
    pv_uint64_t table_change_counter;
    pv_int32_t properties;
    sr_column_t *column_definitions;
} sr_table_metadata_t;

PV_STATIC_ASSERT(sizeof(sr_qualifier_t) == 4, "qualifier is a 32-bit code");
PV_STATIC_ASSERT(sizeof(sr_entry_t) == 4, "entry kind is a 32-bit code");

PV_EXTERN_C_END

#endif
