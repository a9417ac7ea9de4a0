// Resource manager definition files "/usr/sbin/pavo/cfg/rmdefs/<name>.mdef":
// how hubd starts a manager and which class key it serves. One stanza
// "ResourceManager" with indented lines name=value.
//
// A definition names a command that hubd runs as root, so a file that is not
// owned by root, or that group or others may write, is refused (code 2 with
// EPERM), as is anything but a regular file.
//
// Threads: the main thread only (the error name lives until the next call).
#ifndef HUBD_CDB_RMDEF_H
#define HUBD_CDB_RMDEF_H

#include <pv/cu.h>

#include <cstdio>

inline constexpr char kRmdefPath[] = "/usr/sbin/pavo/cfg/rmdefs/%s.mdef";

enum : pv_uint16_t { RM_PROP_MKDIRS = 1, RM_PROP_AUTOSTART = 2 };

// One allocation: this record, then the four texts (name, start command,
// stop command, user name) with their NULs; the pointers point into it. The
// caller frees it with one free().
struct rsrc_manager_t {
    pv_uint32_t rm_cbID;  // not set by the reader
    pv_uint16_t rm_props;
    pv_uint16_t rm_ID;  // not set by the reader
    pv_uint16_t rm_start_time;
    pv_uint16_t rm_classkey;
    char *rm_name;
    char *rm_start_cmd;
    char *rm_stop_cmd;
    char *rm_user_name;  // "" when absent
    pv_uint16_t rm_reserved[2];
};

struct hub_rminfo_err_t {
    pv_int32_t rre_errno;            // 0 for syntax errors
    pv_uint32_t rre_error_line;      // 1-based, 0 none
    pv_uint32_t rre_error_position;  // 1-based column, 0 none
    const char *rre_error_name;      // the attribute, keyword or word; "" none
};

enum rm_attr_type : int { RM_ATTR_NUMBER = 0, RM_ATTR_TEXT = 1, RM_ATTR_KEYWORDS = 2 };
struct key_words_t {
    const char *kw_name;  // null ends the table
    pv_uint16_t kw_value;
};
struct rm_attr_t {
    const char *attr_name;  // null ends the table
    int attr_type;
    pv_uint16_t attr_bit;
    const key_words_t *attr_kws;
};
extern const key_words_t kw_props[];
extern const rm_attr_t rm_attrs[];
inline constexpr char stanza_name[] = "ResourceManager";

// 0: *info is the record, or null when the manager has no file; otherwise a
// code 1..14 with *info null and *err filled.
int hub_get_rm_info(const char *name, rsrc_manager_t **info, hub_rminfo_err_t *err);
// The syntax of an opened definition (the fuzzer feeds it memory): the same
// codes but 1 and 2; the stream stays open.
int hub_read_rm_info(std::FILE *file, const char *name, rsrc_manager_t **info,
                     hub_rminfo_err_t *err);

#endif
