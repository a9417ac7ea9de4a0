// The control blocks that carry a command group through hubd: the message
// buffer block (xcb), the command tracking block (ctb), the send-message
// block (smb) and the resource handle list (rhcl), with the queue element
// and the resource handle control block they point at. Every block starts
// with, or carries, a 4-byte eye-catcher (bytes as they lie in memory) that
// is cleared when it is freed. Later rooms fill the fields this file only
// allocates and frees.
//
// Threads: main thread only.
#ifndef HUBD_CORE_BLOCKS_H
#define HUBD_CORE_BLOCKS_H

#include <pv/cu.h>
#include <pv/pmsg.h>

#include <cstddef>

#include "mem.h"

struct ctb;

// Generic queue element (pool kind 0): holds one use of its ctb.
struct gq_elem {
    gq_elem *next;
    void *spare;
    ctb *cmd;
};
struct gq_list {
    gq_elem *head, *tail;
};

// Puts e last on the singly linked queue head..tail.
template <typename Node>
void queue_append(Node *&head, Node *&tail, Node *e) {
    e->next = nullptr;
    if (tail != nullptr)
        tail->next = e;
    else
        head = e;
    tail = e;
}

// Resource handle control block (pool kind 2).
struct rsrc_hndl_cb {
    pv_resource_handle_t handle;
    pv_uint32_t rm_reference[2];  // the bound resource control point at its manager
    pv_uint32_t ref_count;        // 32 bits: one per list entry may exceed 65535
    pv_uint16_t flags;
    void *instance;  // resource instance, or null
    pv_uint32_t access;
};

// ---- Message buffer block ----
enum xcb_kind : pv_uint8_t {
    XCB_CMDLIST = 0,
    XCB_MCMDLIST = 1,
    XCB_CLNTCMD = 4,
    XCB_CLNTRSP = 5,
    XCB_FRMPEER = 6,
    XCB_ALLPEER = 7,
    XCB_TOPEER = 8,
    XCB_PEERRSP = 9,
    XCB_RMRSP = 10,
    XCB_RMCMD = 11,
};
enum : pv_uint8_t { XCB_TRACED = 0x01, XCB_KEEP = 0x02 };

struct xcb_entry {
    pv_uint32_t capacity;
    void *data;
    pv_uint32_t length;  // bytes in use
};

struct xcb {
    char eye[4];  // "0BCX"
    xcb *next;    // write queue or smb chain
    void *owner;  // for kind 0 the ctb whose command list it carries
    pv_uint32_t total_length;
    pv_uint32_t written;
    pv_uint8_t kind;
    pv_uint8_t flags;
    pv_uint16_t used;
    pv_uint16_t allocated;
    xcb_entry entry[];
};
struct xcb_list {
    xcb *head, *tail;
};
constexpr int kXcbEntriesMax = 32767;

// n entries (1..32767), zeroed, then buffers by the size list: a size above 1
// gives the entry a buffer of that size, 1 none, 0 ends the list (no buffer
// for the rest), -1 gives this entry and all later ones the previous size
// (512 when that was 1 or less). Appended to list when it is given.
xcb *alloc_xcb(xcb_list *list, int n, ...);
// The next unused entry of x (which must have one) with a new buffer of
// size bytes, all of them to send; returns the buffer.
void *xcb_add_buffer(xcb *x, pv_uint32_t size);
// Grows the entry array to allocated + k + 4 entries; the new ones zeroed.
xcb *realloc_xcb(xcb *x, int k);
void free_xcb(xcb *x);
// Buffers of kXcbRecycledSize bytes freed with their xcb are kept (up to
// kXcbRecycledKept of them) for the next xcb_recycled_buffer: responses
// packed into such buffers come and go with every evaluation pass, and
// memory fresh from the system costs a page fault per page. Main thread.
constexpr pv_uint32_t kXcbRecycledSize = 64 * 1024;
constexpr size_t kXcbRecycledKept = 64;
void *xcb_recycled_buffer();

// ---- Command tracking block ----
struct ctb_cmd {
    pv_uint16_t flags;
    pv_uint16_t code;
    pv_uint32_t token;     // the client's command token
    pv_uint32_t expected;  // final responses still expected
};
static_assert(sizeof(ctb_cmd) == 12, "command entries are 12 bytes");

enum : pv_uint32_t {
    CTB_CLIENT = 0x1,  // made for a client command group
    CTB_LOCAL_SCOPE = 0x4,
    CTB_ONE_NODE = 0x10,     // node_target holds one node number
    CTB_KEEP_1 = 0x100,      // any of the three keeps the ctb alive
    CTB_EVENT_REG = 0x1000,  // an event registration
    CTB_ONE_NODE2 = 0x800,   // second_node_target holds one node number
    CTB_KEEP_3 = 0x20000,
    CTB_CMD_WRITING = 0x80000,
    CTB_ON_ROUTING = 0x800000,  // on the routing queue
    CTB_FROM_PEER = 0x8000000,  // received from a peer: its identity is another node's
};
enum : pv_uint8_t { CTB_KIND_DEF_QUERY = 3, CTB_KIND_RM_CMDGRP = 4 };

union node_target {
    void *list;  // node list / node list map, freed with the ctb
    pv_int32_t node;
};

struct smb;

struct ctb {
    ctb *next, *prev;  // in the circular list named by owner
    char eye[4];       // "0BTC"
    void *owner;
    pv_uint16_t index;  // slot in idxctrl_cmd_trkng_blk
    pv_uint32_t sequence;
    pv_pmsg_locale_info_t *locale_info;  // copy inside the block
    pv_uint32_t locale_info_len;
    const char *locale;  // messages locale, inside the copy
    void *identity;      // copy inside the block, or null
    node_target nodes;
    node_target nodes2;
    void *local_targets, *peer_targets;  // rhcl (plain blocks for kind 3)
    pv_uint32_t outstanding;
    void *buffer;
    smb *smbs;
    xcb *cmd_buf;
    pv_uint32_t flags;
    pv_uint8_t kind;
    pv_uint16_t use_count;
    void *session;             // the client session (lccb) of a client group; null once gone
    pv_int32_t peer_group;     // -1 for a client group
    pv_uint32_t peer_id[2];    // how a peer names its command group
    pv_uint16_t target_class;  // the class the commands address, once formatted
    pv_uint64_t holder;        // who it counts against (ctb_hold); 0: no one
    pv_uint16_t commands;
    ctb_cmd cmd[];
};

// A circular list of ctbs with its head, and how many it holds (what one
// session or peer may keep is bounded by it).
struct ctb_list {
    ctb *next, *prev;
    pv_uint32_t count;
};

extern idx_table *idxctrl_cmd_trkng_blk;
extern idx_table *idxctrl_send_msg_blk;

// A new ctb, or null when its index table is full (the caller answers the
// client or closes its connection). identity's first word is its length; it
// is copied only when its second word is not 0. A locale block without the
// messages category leaves locale null: the daemon's own texts. Equal
// locale blocks are kept once and shared by every ctb that names them: a
// session's blocks would otherwise hold its (up to 64 KiB) block each.
ctb *alloc_ctb(int count, const void *locale_info, pv_uint32_t locale_len, const void *identity,
               int local_scope);
// The tracking table's slots. The daemon's own commands, which outside
// groups give rise to, keep a reserve; root's local sessions (the
// managers', the administrators') keep another that no other client or
// peer takes, so that they are served while others fill the rest.
constexpr pv_uint32_t kCtbTableSlots = 65535;
constexpr pv_uint32_t kCtbInternalReserve = 4096;
constexpr pv_uint32_t kCtbRootReserve = 4096;
// Root's local sessions fill the table up to here,
constexpr pv_uint32_t kCtbOutsideMax = kCtbTableSlots - kCtbInternalReserve;
// every other outside group (of other identities and of peers) up to here.
constexpr pv_uint32_t kCtbSharedMax = kCtbOutsideMax - kCtbRootReserve;
// Whether a group of root's local sessions may take one more ctb.
bool ctb_room_for_outside();
// Counts the ctb against a holder (an identity's sessions together, or a
// peer; a non-zero key) until it is freed, also past its session's end:
// what a holder's commands keep in the table is its own.
void ctb_hold(ctb *c, pv_uint64_t holder);
// The ctbs counted against a holder now.
pv_uint32_t ctbs_held(pv_uint64_t holder);
// The ctbs counted against any holder now (the daemon's own are not).
pv_uint32_t ctbs_held_by_all();
pv_uint32_t ctbs_in_use();
// Distinct locale blocks that ctbs share now.
size_t ctb_shared_locales();
// 1 when freed, 0 while something is outstanding.
int free_ctb_check(ctb *c);
void ctb_unlink(ctb *c);

// ---- Send-message block ----
struct smb {
    char eye[4];  // "0BMS"
    smb *next;    // next smb of the ctb
    pv_uint32_t sequence;
    pv_uint16_t index;  // slot in idxctrl_send_msg_blk
    ctb *cmd;           // null once detached
    void *handles;      // rhcl
    pv_uint16_t node;
    xcb *messages;
    pv_uint16_t expected, answered, failed;
    void *buffer;
    // The peer protocol's: its flags, the next block of its node's anchor,
    // and the shared command message its packets point into.
    pv_uint16_t flags;
    smb *anchor_next;
    void *message;
    // A block without handle list: how many of its commands have had their
    // last answer (the peer answers them in order).
    pv_uint16_t commands_answered;
};
// A new smb, or null when its index table is full.
smb *alloc_smb();
void free_smbs(ctb *c);
void free_smb(smb *s);

// ---- Resource handle list ----
struct rhcl_entry {
    rsrc_hndl_cb *rhcb;  // holds one reference
    void *datum;
};
struct rhcl {
    char eye[4];  // "LCHR"
    void *user;
    void *words[2];
    pv_uint32_t count;
    rhcl_entry entry[];
};
rhcl *alloc_rhcl(pv_uint32_t n);
void free_rhcl(rhcl *r);

// ---- Resource handles ----
// The loaded classes, as the class definition loader sees them: the
// highest class id, and per id whether the class is loaded and its class
// resource handle's header word.
struct hubd_class_source {
    pv_uint16_t (*max_class_id)();
    bool (*class_header)(pv_uint16_t class_id, pv_uint32_t *header);
};
void set_class_source(const hubd_class_source *source);
// The source set last, or null before the database is loaded.
const hubd_class_source *get_class_source();
// The error detail made for an incorrect handle (message 93), by the room
// that owns error details.
using make_detail_fn = void *(*)(void *context, int message_number);
void set_detail_maker(make_detail_fn fn);

constexpr int kBadResourceHandle = 0x3002C;
// 0, or 0x3002C for a handle whose class is not loaded or whose node cannot
// be; the class id is stored in every case.
int check_resource_handle(const pv_resource_handle_t *handle, pv_uint16_t *class_id, void **detail,
                          void *context);

#endif
