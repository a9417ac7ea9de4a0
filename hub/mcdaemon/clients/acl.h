// Access control of hubd: the lists read from "/var/pv/cfg/pvhub.acls" (or
// the built-in lines when the file is missing), one per class, with the
// OTHER list for the classes that have no stanza, and the check of a
// command group's identity against its target class's list.
//
// A new file replaces the lists only when all of it is correct; a class
// keeps its list until then. The commands room tells the check what it
// alone knows of a ctb (acl_set_command_source).
//
// Threads: the main thread only.
#ifndef HUBD_CLIENTS_ACL_H
#define HUBD_CLIENTS_ACL_H

#include <pv/cu.h>

#include <cstdio>

#include "core/core.h"

inline constexpr char kAclPath[] = "/var/pv/cfg/pvhub.acls";

// Permission bits of an entry and the rights a command needs.
enum : pv_uint32_t {
    ACL_QUERY = 0x1,
    ACL_ENUMERATE = 0x2,
    ACL_EVENT = 0x4,
    ACL_VALIDATE = 0x8,
    ACL_READ = 0xF,  // r
    ACL_DEFINE = 0x10,
    ACL_REFRESH = 0x20,
    ACL_SET = 0x40,
    ACL_ONLINE = 0x80,
    ACL_WRITE = 0xF0,  // w
    ACL_ADMIN = 0x100,
};
// Command table values that are not bits: a definition query (never
// checked) and an action (the action definition's own permissions).
constexpr pv_uint32_t kAclRightsQdef = 0x80000002;
constexpr pv_uint32_t kAclRightsAction = 0x80000003;

enum : pv_uint8_t { ACL_OBJ_CLASS = 1, ACL_OBJ_RSRC = 2, ACL_OBJ_BOTH = 3 };
enum : pv_uint8_t { ACL_MATCH_WHOLE = 0, ACL_MATCH_HOST = 1, ACL_MATCH_ANY = 2 };

struct acl_entry_t {
    pv_uint32_t perms;
    pv_uint8_t types;  // ACL_OBJ_
    pv_uint8_t flags;  // ACL_MATCH_
    char user[];       // NUL-ended
};
struct acl_t {
    char tag[4];            // "CLCA"
    pv_uint32_t ref_count;  // classes using it
    pv_uint32_t count;      // entries
    pv_uint32_t max;        // capacity of entries: 16, grown by 16
    acl_entry_t **entries;  // in file order
};

// Reads the file (0) or the restricted built-in lines (non-zero) and swaps
// the lists in: 0, or 1 with the error on standard error and the previous
// lists still in force.
int acl_refresh(int restricted);
// The same on an open file; null reads the built-in lines.
int acl_refresh_from(std::FILE *f);
// The next line of f, or with f null the next built-in line (buf holds at
// least 100 bytes); after the last built-in line null, and the built-in
// list is reset to its first line and to all three lines.
char *acl_fgets(char *buf, int size, std::FILE *f);
// Every defined class gets its own list, or other when per_class[id] is
// null; old lists lose a reference.
void acl_replace_acls(acl_t *const *per_class, acl_t *other);
// Drops one reference; at 0 frees the list ("ACL's freed").
void acl_free_acl(acl_t *acl);
// One of the nine error texts, with the file name and the number.
void acl_log_err(int code, int number);
// Where acl_log_err writes: the fuzzer's sink; null restores standard error.
void acl_set_error_stream(std::FILE *f);
// Traces every class's list.
void acl_dump();
// The list in force for a class; null when it has none.
const acl_t *acl_of_class(pv_uint16_t class_id);

// What the commands room knows of a ctb: its target class, and the command
// table's rights of command i (kAclRightsAction with the action's index in
// *action_index).
struct acl_command_source {
    pv_uint16_t (*target_class)(const ctb *c);
    pv_uint32_t (*rights)(const ctb *c, int i, pv_uint32_t *action_index);
};
void acl_set_command_source(acl_command_source source);

// 0 when the command group may run, 1 when it is refused. The resource list
// argument is ignored. Internal groups and the daemon's own manager and
// match-set kinds (5, 6, 7) are not checked; a group without an identity is
// checked as UNAUTHENT. Refused while no command source is set.
int acl_check(const ctb *c, const void *racl);

#endif
