/* Layout of the class definition database: the per-class fragments (".cdef"),
 * assembled.cdb and its installed copy mc.cdb share it.
 *
 *   file:      hub_cdb_header (80) | directory: entry count x hub_cdb_dir_entry (16) | bodies
 *   reference: u32 offset from a named base, 4 reserved bytes; HUB_CDB_NONE = nothing
 *   value:     8-byte slot; scalar types hold the value, pointer types (8..22) hold a
 *              data area offset in their low word
 *
 * Integers are little-endian, the byte order of the platform the format was
 * made on. Everything is made of 32-bit and 16-bit words so that the layout is
 * the same whatever the pointer size; where the original platform kept a
 * timeval or a pointer the file has explicit u32 words. Sections may start at
 * any offset, so readers copy fields out (memcpy) rather than cast. */
#ifndef PV_CDB_FORMAT_H
#define PV_CDB_FORMAT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define HUB_CDB_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define HUB_CDB_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define HUB_CDB_FORMAT 0x666d7431u /* '1','t','m','f' in file order */
#define HUB_CDB_NONE 0xFFFFFFFFu   /* a reference to nothing */
#define HUB_CDB_NO_CLASS 0x1FFFu   /* resource handles carry 13 bits of class id */
#define HUB_CDB_NO_LOCATOR 0xFFFFu
#define HUB_CDB_MAX_VARIETY 64u /* highest last variety of a resource attribute */

/* Section types. The class hash type is defined but never written; readers
 * ignore it. */
#define DSECT_RSRC_MGR 3
#define DSECT_VAR_CLASS 4
#define DSECT_CLASS 5
#define DSECT_CMMAP 6
#define DSECT_CLASS_HASH 7

/* The fragment name suffix and the name of the assembler's output. */
#define HUB_CDB_FRAGMENT_SUFFIX ".cdef"
#define HUB_CDB_ASSEMBLED_NAME "assembled.cdb"

typedef struct hub_cdb_ref {
    uint32_t offset; /* from the base the field names; HUB_CDB_NONE for nothing */
    uint32_t reserved;
} hub_cdb_ref;

typedef struct hub_cdb_value {
    uint32_t word[2]; /* the value as in pv_value_t; word[0] a data area offset for pointer types */
} hub_cdb_value;

typedef struct hub_cdb_timeval {
    uint32_t tv_sec;
    uint32_t tv_usec;
} hub_cdb_timeval;

typedef struct hub_cdb_header {
    uint32_t cdb_hdr_length;       /* file size - 4 */
    uint32_t cdb_hdr_checksum;     /* fragment and assembled rules differ */
    uint32_t cdb_hdr_format;       /* HUB_CDB_FORMAT */
    uint32_t cdb_hdr_word3;        /* 0 when assembled; part of the version string */
    hub_cdb_timeval cdb_hdr_time;  /* assembly time */
    uint32_t cdb_hdr_entries;      /* directory entries from offset 80 */
    uint16_t cdb_hdr_max_rm_id;    /* highest resource manager id (ids from 0) */
    uint16_t cdb_hdr_max_class_id; /* highest class id */
    uint8_t cdb_hdr_reserved[48];  /* carried over from the first fragment */
} hub_cdb_header;

typedef struct hub_cdb_dir_entry {
    uint32_t type;   /* DSECT_... */
    uint32_t offset; /* of the body, from the start of the file */
    uint32_t length; /* of the body */
    uint32_t reserved;
} hub_cdb_dir_entry;

/* DSECT_RSRC_MGR: the head, then the data area holding the manager's name. */
typedef struct hub_cdb_rsrc_mgr {
    uint32_t word;  /* copied into the daemon's manager block, not interpreted */
    uint16_t rm_id; /* written by the assembler */
    uint16_t reserved1;
    uint32_t name_offset; /* from the data area at HUB_CDB_RSRC_MGR_DATA */
    uint8_t reserved2[12];
} hub_cdb_rsrc_mgr;
#define HUB_CDB_RSRC_MGR_DATA 24

/* DSECT_CLASS: this head, then arrays and areas anywhere in the section, each
 * located from the section start. The data area runs to the end of the
 * section. An array or area of count or size 0 may carry any offset. */
typedef struct hub_cdb_class {
    uint32_t reserved1;
    uint32_t properties;         /* mc_rsrc_class_props_t bits */
    hub_cdb_ref name;            /* data area */
    hub_cdb_ref text2;           /* data area; resolved by the daemon, not interpreted */
    hub_cdb_ref class_pattrs;    /* hub_cdb_pattr[class_pattr_count] */
    hub_cdb_ref class_dattrs;    /* hub_cdb_dattr[class_dattr_count] */
    hub_cdb_ref rsrc_pattrs;     /* hub_cdb_pattr[rsrc_pattr_count] */
    hub_cdb_ref rsrc_dattrs;     /* hub_cdb_dattr[rsrc_dattr_count] */
    hub_cdb_ref define_sd;       /* structured data area: define arguments */
    hub_cdb_ref undefine_sd;     /* ... undefine arguments */
    hub_cdb_ref online_sd;       /* ... online arguments */
    hub_cdb_ref offline_sd;      /* ... offline arguments */
    hub_cdb_ref reset_sd;        /* ... reset arguments */
    hub_cdb_ref class_actions;   /* hub_cdb_action[class_action_count] */
    hub_cdb_ref rsrc_actions;    /* hub_cdb_action[rsrc_action_count] */
    hub_cdb_ref errors;          /* hub_cdb_error[error_count] */
    hub_cdb_ref entries;         /* 8-byte entries[entry_count], copied, not interpreted */
    hub_cdb_ref variety_area;    /* variety_size bytes */
    hub_cdb_ref further_area;    /* further_size bytes, copied, not interpreted */
    hub_cdb_ref sd_area;         /* sd_size bytes */
    hub_cdb_ref vv_area;         /* vv_size bytes */
    hub_cdb_ref data_area;       /* to the end of the section */
    uint16_t class_pattr_count;  /* 168 */
    uint16_t class_dattr_count;  /* 170 */
    uint16_t rsrc_pattr_count;   /* 172 */
    uint16_t rsrc_dattr_count;   /* 174 */
    uint16_t class_action_count; /* 176 */
    uint16_t rsrc_action_count;  /* 178 */
    uint16_t error_count;        /* 180 */
    uint16_t entry_count;        /* 182 */
    uint32_t variety_size;       /* 184 */
    uint32_t further_size;       /* 188 */
    uint32_t sd_size;            /* 192 */
    uint32_t vv_size;            /* 196 */
    uint8_t reserved2[8];        /* 200 */
    uint16_t class_id;           /* 208; written by the assembler, below HUB_CDB_NO_CLASS */
    uint16_t description_msg;    /* 210 */
    uint16_t display_name_msg;   /* 212 */
    uint16_t locator;            /* 214; resource persistent attribute index, or 0xFFFF */
    uint8_t reserved3[8];        /* 216 */
} hub_cdb_class;

/* Persistent attribute definition. */
typedef struct hub_cdb_pattr {
    uint32_t reserved1;
    uint32_t properties; /* mc_pattr_props_t bits */
    hub_cdb_ref name;    /* data area */
    uint16_t description_msg;
    uint16_t display_name_msg;
    uint16_t group_name_msg;
    uint16_t group_id;
    hub_cdb_value default_value;
    uint32_t attribute_id;
    uint32_t data_type;    /* pv_data_type_t */
    hub_cdb_ref varieties; /* variety area; always present */
    hub_cdb_ref vv_list;   /* valid value area */
    hub_cdb_ref sd;        /* structured data area; for data types 11 and 22 */
    uint8_t reserved2[8];
} hub_cdb_pattr;

/* Dynamic attribute definition. */
typedef struct hub_cdb_dattr {
    uint32_t reserved1;
    uint32_t properties;   /* mc_dattr_props_t bits */
    hub_cdb_ref name;      /* data area */
    hub_cdb_ref var_class; /* reserved in the file; the daemon's variable class link */
    uint8_t reserved2[8];
    hub_cdb_value init_value;
    hub_cdb_value min_value;      /* pointer types are not resolved */
    hub_cdb_value max_value;      /* pointer types are not resolved */
    hub_cdb_ref varieties;        /* variety area; always present */
    hub_cdb_ref vv_list;          /* valid value area */
    hub_cdb_ref sd;               /* structured data area */
    hub_cdb_ref expression;       /* data area */
    hub_cdb_ref rearm_expression; /* data area */
    uint8_t reserved3[8];
    uint32_t data_type;     /* pv_data_type_t */
    uint32_t variable_type; /* hub_variable_type_t */
    uint16_t description_msg;
    uint16_t display_name_msg;
    uint16_t group_name_msg;
    uint16_t group_id;
    uint32_t attribute_id;
    uint16_t reserved4;
    uint16_t expression_description_msg;
    uint16_t rearm_description_msg; /* 0 none */
    uint8_t reserved5[6];
} hub_cdb_dattr;

/* Action definition. */
typedef struct hub_cdb_action {
    uint32_t reserved1;
    uint32_t action_id;
    uint32_t properties; /* mc_action_props_t bits */
    uint16_t description_msg;
    uint16_t display_name_msg;
    uint16_t confirm_prompt_msg;
    uint16_t timeout;
    uint32_t permissions;
    hub_cdb_ref name;        /* data area */
    hub_cdb_ref varieties;   /* variety area; always present */
    hub_cdb_ref input_sd;    /* structured data area */
    hub_cdb_ref response_sd; /* structured data area */
} hub_cdb_action;

/* Error definition. */
typedef struct hub_cdb_error {
    uint8_t reserved1[16];
    hub_cdb_ref text;      /* data area */
    hub_cdb_ref varieties; /* variety area */
    hub_cdb_ref input_sd;  /* structured data area */
    uint8_t reserved2[8];
} hub_cdb_error;

/* Structured data definition: this head, then element_count elements. */
typedef struct hub_cdb_sd {
    uint32_t reserved;
    uint32_t element_count;
} hub_cdb_sd;

typedef struct hub_cdb_sd_element {
    hub_cdb_ref name;   /* data area */
    uint32_t data_type; /* pv_data_type_t */
    uint16_t display_name_msg;
    uint16_t description_msg;
    hub_cdb_ref vv_list; /* valid value area; meaningful when has_vv is 1 */
    uint32_t reserved1;
    uint16_t has_vv;
    uint16_t reserved2;
} hub_cdb_sd_element;

/* Valid value list: this head, then entry_count entries. */
typedef struct hub_cdb_vv_list {
    uint32_t reserved;
    uint32_t entry_count;
} hub_cdb_vv_list;

typedef struct hub_cdb_vv {
    hub_cdb_value low;  /* of the base type (the element type for arrays) */
    hub_cdb_value high; /* used with non-pointer types */
    uint16_t label_msg;
    uint8_t reserved[6];
} hub_cdb_vv;

/* Variety list: this head, then range_count ranges. */
typedef struct hub_cdb_variety_list {
    uint32_t reserved;
    uint32_t range_count;
} hub_cdb_variety_list;

typedef struct hub_cdb_variety_range {
    uint32_t first;
    uint32_t last;
} hub_cdb_variety_range;

/* DSECT_VAR_CLASS: this head, data_size bytes of data area, then
 * member_count u32 members. */
typedef struct hub_cdb_var_class {
    uint32_t reserved1;
    uint16_t observation_interval;
    uint16_t reporting_interval;
    uint32_t name_offset; /* data area */
    uint32_t reserved2;
    uint32_t compat_name_offset; /* data area, HUB_CDB_NONE none */
    uint32_t reserved3;
    uint32_t member_count;
    uint32_t data_size;
    uint8_t reserved4[8];
} hub_cdb_var_class;
#define HUB_CDB_VAR_CLASS_DATA 40

/* Member word: bits 16..31 class id (written by the assembler), bit 15 set
 * for a class dynamic attribute, bits 0..14 the index into that array. */
#define HUB_CDB_MEMBER_CLASS_ID(m) ((uint16_t)((m) >> 16))
#define HUB_CDB_MEMBER_IS_CLASS_ATTR(m) (((m)&0x8000u) != 0)
#define HUB_CDB_MEMBER_INDEX(m) ((m)&0x7FFFu)

/* DSECT_CMMAP: the mapping of a class to its resource manager, for managers
 * whose class key lies in first_class_key..last_class_key. The head is 30
 * bytes in the file; the struct has 2 bytes of tail padding. */
typedef struct hub_cdb_cmmap {
    uint32_t reserved1;
    uint16_t class_id;       /* written by the assembler */
    uint16_t rm_id;          /* written by the assembler */
    uint32_t catalog_offset; /* from the data area */
    uint32_t reserved2;
    uint32_t data_offset; /* data area, from the section start */
    uint32_t reserved3;
    uint16_t message_set;
    uint16_t first_class_key;
    uint16_t last_class_key;
} hub_cdb_cmmap;
#define HUB_CDB_CMMAP_HEAD 30

HUB_CDB_STATIC_ASSERT(sizeof(hub_cdb_ref) == 8, "reference slot is 8 bytes");
HUB_CDB_STATIC_ASSERT(sizeof(hub_cdb_value) == 8, "value slot is 8 bytes");
HUB_CDB_STATIC_ASSERT(sizeof(hub_cdb_timeval) == 8, "assembly time is two u32");

HUB_CDB_STATIC_ASSERT(sizeof(hub_cdb_header) == 80, "header is 80 bytes");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_header, cdb_hdr_checksum) == 4, "checksum at 4");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_header, cdb_hdr_format) == 8, "format at 8");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_header, cdb_hdr_word3) == 12, "word 3 at 12");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_header, cdb_hdr_time) == 16, "assembly time at 16");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_header, cdb_hdr_entries) == 24, "entry count at 24");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_header, cdb_hdr_max_rm_id) == 28, "manager id at 28");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_header, cdb_hdr_max_class_id) == 30, "class id at 30");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_header, cdb_hdr_reserved) == 32, "reserved at 32");

HUB_CDB_STATIC_ASSERT(sizeof(hub_cdb_dir_entry) == 16, "directory entry is 16 bytes");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_dir_entry, offset) == 4, "body offset at 4");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_dir_entry, length) == 8, "body length at 8");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_dir_entry, reserved) == 12, "reserved at 12");

HUB_CDB_STATIC_ASSERT(sizeof(hub_cdb_rsrc_mgr) == HUB_CDB_RSRC_MGR_DATA, "manager head is 24");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_rsrc_mgr, rm_id) == 4, "manager id at 4");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_rsrc_mgr, name_offset) == 8, "name offset at 8");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_rsrc_mgr, reserved2) == 12, "reserved at 12");

HUB_CDB_STATIC_ASSERT(sizeof(hub_cdb_class) == 224, "class head is 224 bytes");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_class, properties) == 4, "class properties at 4");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_class, name) == 8, "class name at 8");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_class, text2) == 16, "second text at 16");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_class, class_pattrs) == 24, "class pattrs at 24");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_class, class_dattrs) == 32, "class dattrs at 32");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_class, rsrc_pattrs) == 40, "resource pattrs at 40");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_class, rsrc_dattrs) == 48, "resource dattrs at 48");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_class, define_sd) == 56, "define arguments at 56");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_class, undefine_sd) == 64, "undefine arguments at 64");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_class, online_sd) == 72, "online arguments at 72");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_class, offline_sd) == 80, "offline arguments at 80");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_class, reset_sd) == 88, "reset arguments at 88");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_class, class_actions) == 96, "class actions at 96");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_class, rsrc_actions) == 104, "resource actions at 104");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_class, errors) == 112, "errors at 112");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_class, entries) == 120, "8-byte entries at 120");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_class, variety_area) == 128, "variety area at 128");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_class, further_area) == 136, "further area at 136");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_class, sd_area) == 144, "SD area at 144");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_class, vv_area) == 152, "valid value area at 152");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_class, data_area) == 160, "data area at 160");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_class, class_pattr_count) == 168, "counts at 168");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_class, class_dattr_count) == 170, "count at 170");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_class, rsrc_pattr_count) == 172, "count at 172");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_class, rsrc_dattr_count) == 174, "count at 174");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_class, class_action_count) == 176, "count at 176");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_class, rsrc_action_count) == 178, "count at 178");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_class, error_count) == 180, "count at 180");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_class, entry_count) == 182, "count at 182");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_class, variety_size) == 184, "variety size at 184");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_class, further_size) == 188, "further size at 188");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_class, sd_size) == 192, "SD size at 192");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_class, vv_size) == 196, "valid value size at 196");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_class, reserved2) == 200, "reserved at 200");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_class, class_id) == 208, "class id at 208");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_class, description_msg) == 210, "description at 210");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_class, display_name_msg) == 212, "display name at 212");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_class, locator) == 214, "locator at 214");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_class, reserved3) == 216, "reserved at 216");

HUB_CDB_STATIC_ASSERT(sizeof(hub_cdb_pattr) == 72, "persistent attribute is 72 bytes");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_pattr, properties) == 4, "properties at 4");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_pattr, name) == 8, "name at 8");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_pattr, description_msg) == 16, "description at 16");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_pattr, display_name_msg) == 18, "display name at 18");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_pattr, group_name_msg) == 20, "group name at 20");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_pattr, group_id) == 22, "group id at 22");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_pattr, default_value) == 24, "default value at 24");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_pattr, attribute_id) == 32, "attribute id at 32");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_pattr, data_type) == 36, "data type at 36");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_pattr, varieties) == 40, "varieties at 40");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_pattr, vv_list) == 48, "valid values at 48");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_pattr, sd) == 56, "SD definition at 56");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_pattr, reserved2) == 64, "reserved at 64");

HUB_CDB_STATIC_ASSERT(sizeof(hub_cdb_dattr) == 136, "dynamic attribute is 136 bytes");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_dattr, properties) == 4, "properties at 4");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_dattr, name) == 8, "name at 8");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_dattr, var_class) == 16, "variable class at 16");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_dattr, reserved2) == 24, "reserved at 24");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_dattr, init_value) == 32, "initial value at 32");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_dattr, min_value) == 40, "minimum at 40");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_dattr, max_value) == 48, "maximum at 48");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_dattr, varieties) == 56, "varieties at 56");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_dattr, vv_list) == 64, "valid values at 64");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_dattr, sd) == 72, "SD definition at 72");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_dattr, expression) == 80, "expression at 80");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_dattr, rearm_expression) == 88, "rearm at 88");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_dattr, reserved3) == 96, "reserved at 96");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_dattr, data_type) == 104, "data type at 104");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_dattr, variable_type) == 108, "variable type at 108");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_dattr, description_msg) == 112, "description at 112");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_dattr, display_name_msg) == 114, "display at 114");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_dattr, group_name_msg) == 116, "group name at 116");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_dattr, group_id) == 118, "group id at 118");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_dattr, attribute_id) == 120, "attribute id at 120");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_dattr, reserved4) == 124, "reserved at 124");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_dattr, expression_description_msg) == 126,
                      "expression description at 126");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_dattr, rearm_description_msg) == 128,
                      "rearm description at 128");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_dattr, reserved5) == 130, "reserved at 130");

HUB_CDB_STATIC_ASSERT(sizeof(hub_cdb_action) == 56, "action is 56 bytes");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_action, action_id) == 4, "action id at 4");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_action, properties) == 8, "properties at 8");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_action, description_msg) == 12, "description at 12");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_action, display_name_msg) == 14, "display name at 14");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_action, confirm_prompt_msg) == 16, "prompt at 16");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_action, timeout) == 18, "time-out at 18");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_action, permissions) == 20, "permissions at 20");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_action, name) == 24, "name at 24");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_action, varieties) == 32, "varieties at 32");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_action, input_sd) == 40, "input SD at 40");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_action, response_sd) == 48, "response SD at 48");

HUB_CDB_STATIC_ASSERT(sizeof(hub_cdb_error) == 48, "error is 48 bytes");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_error, text) == 16, "text at 16");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_error, varieties) == 24, "varieties at 24");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_error, input_sd) == 32, "input SD at 32");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_error, reserved2) == 40, "reserved at 40");

HUB_CDB_STATIC_ASSERT(sizeof(hub_cdb_sd) == 8, "SD definition head is 8 bytes");
HUB_CDB_STATIC_ASSERT(sizeof(hub_cdb_sd_element) == 32, "SD element is 32 bytes");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_sd_element, data_type) == 8, "element type at 8");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_sd_element, display_name_msg) == 12, "display at 12");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_sd_element, description_msg) == 14, "description at 14");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_sd_element, vv_list) == 16, "valid values at 16");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_sd_element, reserved1) == 24, "reserved at 24");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_sd_element, has_vv) == 28, "valid value flag at 28");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_sd_element, reserved2) == 30, "reserved at 30");

HUB_CDB_STATIC_ASSERT(sizeof(hub_cdb_vv_list) == 8, "valid value list head is 8 bytes");
HUB_CDB_STATIC_ASSERT(sizeof(hub_cdb_vv) == 24, "valid value is 24 bytes");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_vv, high) == 8, "high value at 8");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_vv, label_msg) == 16, "label at 16");
HUB_CDB_STATIC_ASSERT(sizeof(hub_cdb_variety_list) == 8, "variety list head is 8 bytes");
HUB_CDB_STATIC_ASSERT(sizeof(hub_cdb_variety_range) == 8, "variety range is 8 bytes");

HUB_CDB_STATIC_ASSERT(sizeof(hub_cdb_var_class) == HUB_CDB_VAR_CLASS_DATA, "var class head 40");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_var_class, observation_interval) == 4, "observation at 4");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_var_class, reporting_interval) == 6, "reporting at 6");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_var_class, name_offset) == 8, "name at 8");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_var_class, compat_name_offset) == 16, "compat at 16");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_var_class, member_count) == 24, "member count at 24");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_var_class, data_size) == 28, "data size at 28");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_var_class, reserved4) == 32, "reserved at 32");

HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_cmmap, class_id) == 4, "map class id at 4");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_cmmap, rm_id) == 6, "map manager id at 6");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_cmmap, catalog_offset) == 8, "catalog name at 8");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_cmmap, data_offset) == 16, "data area at 16");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_cmmap, message_set) == 24, "message set at 24");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_cmmap, first_class_key) == 26, "first key at 26");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_cmmap, last_class_key) == 28, "last key at 28");
HUB_CDB_STATIC_ASSERT(offsetof(hub_cdb_cmmap, last_class_key) + 2 == HUB_CDB_CMMAP_HEAD,
                      "map head is 30 bytes");

#endif
