// Room cdb/ of hubd: the class definition database "/var/pv/<cluster>/cfg/
// mc.cdb" loaded once into the daemon's own definition tables, the lookups
// by name over them, the resource manager definition files (rmdef.h) and
// the balanced search tree of resource handles (rst.h).
//
// The file goes through the bounds-checked reader shared with classdefasm
// and is decoded into typed records: every reference of the file becomes a
// pointer into the daemon's copies, values of pointer types are rebuilt in
// their in-memory form, and nothing of the file is patched in place. The
// records keep the file's record beside the resolved pointers, so every
// plain field is read as the format names it.
//
// It uses core/ and the daemon flag word of loop/; the steps that belong to
// rooms above (node list maps, access control lists) go through
// cdb_load_hooks.
//
// Threads: the main thread only. The tables never change after the load.
#ifndef HUBD_CDB_CDB_H
#define HUBD_CDB_CDB_H

#include <pv/cdb_format.h>
#include <pv/cu.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cdb/rmdef.h"
#include "cdb/rst.h"

inline constexpr char kCdbPath[] = "/var/pv/%s/cfg/mc.cdb";
inline constexpr char kCdbVersPath[] = "/var/pv/%s/cfg/mc.cdb_vers";

// ---- Decoded definitions ----
struct cdb_variety_list {
    pv_uint32_t count;
    const hub_cdb_variety_range *ranges;
};
struct cdb_vv {
    pv_value_t low;   // resolved for pointer base types
    pv_value_t high;  // as in the file
    pv_uint16_t label_msg;
};
struct cdb_vv_list {
    pv_uint32_t count;
    const cdb_vv *entries;
};
struct cdb_sd_element {
    const char *name;
    pv_data_type_t data_type;
    pv_uint16_t display_name_msg;
    pv_uint16_t description_msg;
    const cdb_vv_list *vv;  // null unless the element has valid values
};
struct cdb_sd {
    pv_uint32_t count;
    const cdb_sd_element *elements;
};

struct rsrc_variable_class_ctrl_t;

// Each record: the file's record as it was (offsets untouched), then what
// its references resolve to (null for none).
struct cdb_pattr {
    hub_cdb_pattr file;
    const char *name;
    pv_value_t default_value;
    const cdb_variety_list *varieties;
    const cdb_vv_list *vv;
    const cdb_sd *sd;
};
struct cdb_dattr {
    hub_cdb_dattr file;
    const char *name;
    const char *expression;
    const char *rearm_expression;
    pv_value_t init_value;  // minimum and maximum stay as in file
    const cdb_variety_list *varieties;
    const cdb_vv_list *vv;
    const cdb_sd *sd;
    const rsrc_variable_class_ctrl_t *var_class;  // the variable class listing it
};
struct cdb_action {
    hub_cdb_action file;
    const char *name;
    const cdb_variety_list *varieties;
    const cdb_sd *input_sd;
    const cdb_sd *response_sd;
};
struct cdb_error {
    hub_cdb_error file;
    const char *text;
    const cdb_variety_list *varieties;
    const cdb_sd *input_sd;
};

// ---- Resource manager control block (its run-time fields belong to the
// manager connection room) ----
enum rsrc_mgr_ctrl_flags : pv_uint16_t {
    RMGR_USES_SHM = 0x0001,
    RMGR_CONNECTING = 0x0002,
    RMGR_CONNECTED = 0x0004,
    RMGR_RETRY_SCHEDULED = 0x0008,
    RMGR_READY = 0x0010,
    RMGR_QUEUED = 0x0040,
    RMGR_STALLED = 0x0080,
    RMGR_START_WINDOW = 0x0100,
    RMGR_PROTOCOL_ERROR = 0x0200,
    RMGR_STARTED = 0x0400,
    RMGR_GONE = 0x0800,
};
// One allocation: the block, then the name, start command and user name.
struct rsrc_mgr_ctrl_t {
    rsrc_manager_t head;  // rm_stop_cmd is null: the daemon keeps none
    void *rm_next_queued;
    pv_uint16_t rm_flags;
    pv_int32_t rm_connect_tries;
    pv_int32_t rm_fd;        // -1 none
    pv_int32_t rm_start_fd;  // -1 none
    pv_int32_t rm_pid;
    void *rm_stalled_head, *rm_stalled_tail;
    void *rm_out_head, *rm_out_tail;
    void *rm_out_mark;
    void *rm_in_buf;
    pv_uint32_t rm_in_size, rm_in_len;
    void *rm_shm;
    pv_uint32_t rm_shm_size;
    void *rm_bind_pending;
    void *rm_ident_pending;
};

// ---- Class control block ----
enum : pv_uint16_t { CLASS_USES_SHM = 0x0001 };  // a Counter or Quantity attribute

struct cdb_list_head {
    void *head, *tail;
};

struct rsrc_class_ctrl_t {
    hub_cdb_class head;  // the section's head as in the file
    const char *name;
    const char *text2;
    std::vector<cdb_pattr> class_pattrs, rsrc_pattrs;
    std::vector<cdb_dattr> class_dattrs, rsrc_dattrs;
    std::vector<cdb_action> class_actions, rsrc_actions;
    std::vector<cdb_error> errors;
    std::vector<pv_uint8_t> entries;  // the 8-byte entries, not interpreted
    std::vector<pv_uint8_t> further;  // the area at 136, not interpreted
    const cdb_sd *define_sd, *undefine_sd, *online_sd, *offline_sd, *reset_sd;

    rsrc_mgr_ctrl_t *serving_manager;  // of the applying map; null until then
    pv_uint16_t class_flags;           // CLASS_USES_SHM
    pv_uint16_t message_set;
    pv_uint16_t highest_variety;  // of the resource attributes; at most 64
    std::string catalog_name;
    cdb_list_head match_sets;  // run-time lists of the rooms above
    cdb_list_head handle_collection;
    pv_resource_handle_t class_handle;
    rst_tree_t instances;  // resource handle control blocks

    // What the pointers above point into.
    std::vector<char> data;  // copy of the data area: texts and values
    std::vector<std::unique_ptr<std::max_align_t[]>> blocks;
};

struct rsrc_variable_class_ctrl_t {
    hub_cdb_var_class head;
    pv_uint32_t run[2];  // observation state; zero at load
    const char *name;
    const char *compat_name;  // null when none
    std::vector<char> data;
};

struct class_mgr_map_t {
    pv_uint16_t class_id;
    pv_uint16_t rm_id;
    pv_uint16_t first_key;
    pv_uint16_t last_key;
};
static_assert(sizeof(class_mgr_map_t) == 8, "class-manager map entries are 8 bytes");

// ---- The tables ----
extern char CDB_version[32];  // "%d,%d,%d"; empty while unknown
extern pv_uint16_t CDB_max_rm_id;
extern pv_uint16_t CDB_max_class_id;
extern rsrc_mgr_ctrl_t **rsrc_mgr_ctrl_ptrs;      // CDB_max_rm_id + 1
extern rsrc_class_ctrl_t **rsrc_class_ctrl_ptrs;  // CDB_max_class_id + 1
extern pv_uint32_t CDB_number_rvclass;
extern rsrc_variable_class_ctrl_t **rsrc_variable_class_ctrl_ptrs;
extern pv_uint32_t CDB_number_cmmaps;
extern class_mgr_map_t *class_mgr_maps;

// ---- Loading ----
// The steps of the load that rooms above carry out; an empty hook is a step
// with nothing to do yet.
struct cdb_hooks {
    void (*class_loaded)(pv_uint16_t class_id);  // this node into the class's node list map
    void (*peers_to_all_classes)();              // known peers into the map of class 0x1FFF
    int (*acl_refresh)(int builtin);             // 0 when the lists are loaded
};
extern cdb_hooks cdb_load_hooks;

// Sets CDB_version from the header of mc.cdb (option -c).
void get_CDB_version_from_CDB();
// 0 when loaded; every failure ends the daemon inside the call.
int read_reloc_cdb();
// The checks and passes of the load on a database image (read_reloc_cdb
// maps mc.cdb and compares its version first): false when the image is
// refused (format, length word, checksum, or a reference that leaves its
// area); the internal errors of the passes end the daemon.
bool cdb_load_image(std::span<const pv_uint8_t> file);
// Where the loader reads the managers' definitions: hub_get_rm_info unless
// a test or the fuzzer gives another reader (null restores it).
using cdb_rm_info_reader = int (*)(const char *name, rsrc_manager_t **info, hub_rminfo_err_t *err);
void cdb_set_rm_info_reader(cdb_rm_info_reader reader);
// Frees the tables so that a test can load another database.
void cdb_unload_for_tests();

// ---- Lookups ----
int cdbi_get_rm_id(const char *name);             // -1 none
pv_uint16_t cdbi_get_class_id(const char *name);  // 0x1FFF none
// kind 'P' class, 'p' resource attributes; null when not found.
const cdb_pattr *cdbi_get_pattr_p(pv_uint16_t class_id, const char *name, char kind);
// kind 'D' class, 'd' resource attributes.
const cdb_dattr *cdbi_get_dattr_p(pv_uint16_t class_id, const char *name, char kind);
int cdbi_attr_is_locator(pv_uint16_t class_id, pv_uint32_t index);
// kind 'c' class, 'r' resource actions.
const cdb_action *cdbi_get_action_p(pv_uint16_t class_id, const char *name, char kind);
int cdbi_get_sd_field_id(const cdb_sd *sd, const char *name);  // -1 none

#endif
