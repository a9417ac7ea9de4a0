// The client control blocks (session, command group, command, registration
// group, event registration) and the records that carry protocol messages
// through the library's queues.
//
// Lock order: the session handle table's mutex, a session mutex, the command
// group handle table's mutex, a command group mutex, a registration group
// mutex. A thread that holds an inner mutex and needs an outer one pins the
// inner block by its reference count, unlocks it, takes the outer mutex and
// relocks. Reference counts change under the session mutex (and the group's
// own for cgp_refcnt, rgp_refcnt); whoever sees a count reach 0 destroys the
// block after releasing the mutexes.
#ifndef PV_MC_OBJECTS_H
#define PV_MC_OBJECTS_H

#include <pthread.h>
#include <pv/hubcp_format.h>
#include <pv/mc.h>

#include <cstddef>
#include <cstdint>

#include "heap.h"

// A link of a doubly linked list; a null forward pointer is on no list. The
// owner of a list keeps a sentinel link.
struct imc_link {
    imc_link *link_fwd_p;
    imc_link *link_back_p;
};
void imc_list_init(imc_link *head);
bool imc_list_empty(const imc_link *head);
void imc_list_append(imc_link *head, imc_link *link);
void imc_list_remove(imc_link *link);
inline bool imc_on_list(const imc_link *link) { return link->link_fwd_p != nullptr; }
imc_link *imc_list_first(imc_link *head);  // null when empty
#define IMC_CONTAINER(ptr, type, member) \
    reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, member))

// Control block tags: "HUBA" and the kind, read as a big-endian number.
#define IMC_SESS_MAGIC 0x4855424173657373ull
#define IMC_CMDGRP_MAGIC 0x4855424163677270ull
#define IMC_CMD_MAGIC 0x48554241636D6E64ull
#define IMC_REGGRP_MAGIC 0x4855424172656767ull
#define IMC_REG_MAGIC 0x4855424165726567ull

#define IMC_NO_ID 0xFFFFu
#define IMC_ID_TABLE_MAX 65534u  // largest index of an id table
#define IMC_MAX_MEMBERS 65535u   // groups per session, commands per group, ...

// Session flags: any of them makes the session unusable for good. Precedence
// of the reported error: failed, then ended, then interrupted.
#define IMC_SES_INTERRUPTED 1u
#define IMC_SES_FAILED 2u
#define IMC_SES_ENDED 4u

// Reader and writer thread states.
#define IMC_THREAD_NONE 0
#define IMC_THREAD_RUNNING 1
#define IMC_THREAD_CANCELLED 2
#define IMC_THREAD_ENDED 3

// One received response or event, or a marker embedded in a group or
// registration (then never freed on its own).
#define IMC_PRL_ALLOCATED 1u
#define IMC_PRL_DELAYED 2u
#define IMC_PRL_EVENT 4u
#define IMC_PRL_EVENT_STALE 8u
// The response lies in the entry's own block, behind it: one allocation.
#define IMC_PRL_INLINE 16u
// Of an inline entry: the pool class of its block (rsp_pool.h).
#define IMC_PRL_POOL_SHIFT 8u
#define IMC_PRL_POOL_MASK 0xF00u
struct imc_pmsg_rsp_t {
    imc_link prl_prime_link;  // session queue, reader lists, command list, handle record
    imc_link prl_secnd_link;  // group queue or registration event queue
    uint32_t prl_flags;
    uint32_t prl_id;           // command or registration identifier; markers: (id << 16) | 0xFFFF
    hubcp_rsp_hdr_t *prl_rsp;  // the response buffer (its first word is its length), or null
};

struct imc_pmsg_cmd_t {
    imc_link pcm_link;
    hubcp_cmd_hdr_t *pcm_cmd;  // owned
};

struct imc_pmsg_cmdgrp_t {
    imc_link pcg_link;         // on the session's send queue
    imc_link pcg_cmds;         // imc_pmsg_cmd_t in command order
    hubcp_msg_hdr_t *pcg_hdr;  // null until imc_send_cmdgrp builds it
};

// What a calling form gives with its command (seven words).
struct imc_rsp_desc_t {
    uint32_t rd_form;  // 0 single pointer, 1 pointer array and count, 2 callback
    void (*rd_rsp_routine)();
    void (*rd_ptr_builder)();
    uint32_t rd_record_size;
    uint32_t rd_key_offset;
    void *rd_target1;  // caller's pointer or callback
    void *rd_target2;  // caller's count pointer or token
};

// What a registration command gives for its events (five words).
struct imc_event_desc_t {
    void (*ed_routine)();
    uint32_t ed_record_size;
    uint32_t ed_key_offset;
    void *ed_callback;
    void *ed_token;
};

// The responses or events of one resource, kept in order.
struct imc_rsrc_hndl_rsps_t {
    pv_resource_handle_t rhr_key;
    imc_link rhr_responses;  // through the entries' prime link
    uint32_t rhr_response_cnt;
    imc_link rhr_orphan_link;
};

struct imc_cmdgrp;
struct imc_reggrp;

// The response handling of a group (set by the routing of responses); the
// reader calls it for an abandoned waited group, with cancellation disabled
// and both mutexes held. A null entry: the session has failed.
typedef void (*imc_cmdgrp_rsp_handler_t)(imc_cmdgrp *group, imc_pmsg_rsp_t *entry);

struct imc_session {
    uint64_t ses_magic;
    pthread_mutex_t ses_mutex;
    uint32_t ses_refcnt;
    mc_sess_hndl_t ses_hndl;
    uint32_t ses_sequence;
    uint32_t ses_flags;
    cu_error_t *ses_error;
    cu_iconv_t *ses_to_utf8;    // client code set to UTF-8 (commands)
    cu_iconv_t *ses_from_utf8;  // UTF-8 to client code set (records)
    int ses_cat_count;          // the locale description sent to the daemon
    int *ses_categories;
    pv_char_t **ses_cat_names;
    int ses_item_count;
    int *ses_items;
    pv_char_t **ses_item_values;
    pv_char_t *ses_codeset;
    int32_t ses_pid;
    int64_t ses_start_sec;
    uint32_t ses_start_usec;
    pv_contact_t *ses_contact;  // the TCP contact connected; null for a local session
    mc_session_opts_t ses_options;
    int ses_socket;
    uint32_t ses_comm_refcnt;
    void *ses_security;
    pthread_t ses_reader;
    pthread_t ses_writer;
    int ses_reader_state;
    int ses_writer_state;
    pthread_cond_t ses_thread_cond;
    ih_heap_t ses_cmdgrps;
    uint32_t ses_cmdgrp_cnt;
    uint32_t ses_cmdgrp_active_cnt;
    ih_heap_t ses_reggrps;
    uint32_t ses_reggrp_cnt;
    uint32_t ses_events_active_cnt;
    pthread_cond_t ses_send_cond;
    imc_link ses_send_queue;
    uint32_t ses_send_queue_cnt;
    pthread_cond_t ses_recv_cond;
    imc_link ses_recv_queue;
    uint32_t ses_recv_queue_cnt;
    uint32_t ses_recv_queue_only_cnt;
    uint32_t ses_dispatching_thread_cnt;
    uint32_t ses_waiting_thread_cnt;
    int ses_pipe_fds[2];
    unsigned ses_pipe_exists : 1;
    unsigned ses_pipe_byte : 1;
    unsigned ses_pipe_closed : 1;
};

#define IMC_CGP_ACTIVE 1u
#define IMC_CGP_WAITED 2u
#define IMC_CGP_ABANDONED 4u
#define IMC_CGP_PTR_RSPS_BUILT 8u
#define IMC_CGP_COMPLETE 16u

struct imc_cmdgrp {
    uint64_t cgp_magic;
    pthread_mutex_t cgp_mutex;
    uint32_t cgp_refcnt;
    mc_cmdgrp_hndl_t cgp_cmdgrp_hndl;
    uint32_t cgp_cmdgrp_id;
    mc_sess_hndl_t cgp_sess_hndl;
    imc_session *cgp_session;
    uint32_t cgp_ses_flags;
    cu_error_t *cgp_ses_error;
    cu_iconv_t *cgp_to_utf8;
    cu_iconv_t *cgp_from_utf8;
    mc_cmd_grp_opts_t cgp_options;
    uint8_t cgp_flags;
    imc_reggrp *cgp_reggrp;
    imc_pmsg_cmdgrp_t *cgp_msg;
    void *cgp_target;
    ih_heap_t cgp_cmds;
    uint32_t cgp_cmd_cnt;
    uint32_t cgp_unreg_cnt;
    uint32_t cgp_ptr_cmd_cnt;
    uint32_t cgp_pending_cnt;
    uint32_t cgp_completed_cnt;
    uint32_t cgp_cb_active_cnt;
    uint32_t cgp_delayed_cnt;
    void *cgp_complete_cb;
    void *cgp_complete_token;
    imc_cmdgrp_rsp_handler_t cgp_rsp_handler;
    rst_tree_t cgp_rsrc_hndls;
    uint32_t cgp_rsrc_hndl_cnt;
    imc_link cgp_orphans;
    uint32_t cgp_rsrc_hndl_orphan_cnt;
    pthread_cond_t cgp_cond;
    imc_link cgp_recv_queue;
    uint32_t cgp_recv_queue_cnt;
    uint32_t cgp_ses_recv_queue_cnt;
    imc_pmsg_rsp_t cgp_orphans_rsp_link;
    imc_pmsg_rsp_t cgp_rsp_link;
};

#define IMC_CMD_LAST_RSP 1u
#define IMC_CMD_AWAITING 2u

struct imc_cmd {
    uint64_t cmd_magic;
    uint32_t cmd_cmdmem_id;
    uint32_t cmd_delayed_cnt;
    uint32_t cmd_cb_active_cnt;
    uint8_t cmd_flags;
    imc_link cmd_rsps;
    uint32_t cmd_rsp_cnt;
    imc_rsp_desc_t cmd_rsp_desc;
};

struct imc_reggrp {
    uint64_t rgp_magic;
    pthread_mutex_t rgp_mutex;
    uint32_t rgp_refcnt;
    uint32_t rgp_reggrp_id;
    uint32_t rgp_ses_flags;
    cu_iconv_t *rgp_to_utf8;
    cu_iconv_t *rgp_from_utf8;
    ih_heap_t rgp_regs;
    uint32_t rgp_reg_cnt;
};

#define IMC_REG_REGISTERED 1u
#define IMC_REG_UNREG_PENDING 2u

struct imc_reg {
    uint64_t reg_magic;
    uint32_t reg_regmem_id;
    imc_event_desc_t reg_event_desc;
    uint32_t reg_flags;
    rst_tree_t reg_rsrc_hndls;
    uint32_t reg_rsrc_hndl_cnt;
    imc_link reg_orphans;
    uint32_t reg_rsrc_hndl_orphan_cnt;
    imc_pmsg_rsp_t *reg_unreg_rsp;
    bool reg_unregistered;
    imc_link reg_events;
    uint32_t reg_ses_recv_queue_event_cnt;
    imc_pmsg_rsp_t reg_orphans_rsp_link;
};

// 0, or the error number set as the thread's error.
int imc_create_sess(imc_session **out);
void imc_destroy_sess(imc_session *session);
int imc_check_sess_ok(uint32_t ses_flags, cu_error_t *error);
// The result a sender gets for a sent group whose session became unusable:
// the stored error when failed, else 2610-610 when ended, else 2610-611.
int imc_check_sent_cmdgrp(uint32_t ses_flags, cu_error_t *error);
int imc_create_cmdgrp(imc_cmdgrp **out);
int imc_link_cmdgrp(imc_session *session, imc_cmdgrp *group);
void imc_unlink_cmdgrp(imc_session *session, imc_cmdgrp *group);
void imc_destroy_cmdgrp(imc_cmdgrp *group);
int imc_create_cmd(const imc_rsp_desc_t *desc, imc_cmd **cmd, imc_pmsg_cmd_t **msg);
int imc_link_cmd(imc_cmdgrp *group, imc_cmd *cmd, imc_pmsg_cmd_t *msg);
void imc_destroy_cmd(imc_cmd *cmd, imc_pmsg_cmd_t *msg);
int imc_send_cmdgrp(imc_session *session, imc_cmdgrp *group, void *complete_cb, void *token);
int imc_create_reggrp(imc_reggrp **out);
int imc_link_reggrp(imc_session *session, imc_reggrp *reggrp);
void imc_unlink_reggrp(imc_session *session, imc_reggrp *reggrp);
void imc_destroy_reggrp(imc_reggrp *reggrp);
int imc_create_reg(const imc_event_desc_t *desc, imc_reg **out);
int imc_link_reg(imc_reggrp *reggrp, imc_reg *reg, imc_pmsg_cmd_t *msg);
void imc_unlink_reg(imc_reggrp *reggrp, imc_reg *reg);
void imc_destroy_reg(imc_reg *reg);
void imc_disassociate_cmdgrp_reggrp(imc_cmdgrp *group);
void imc_unlink_destroy_cmdgrp_reggrp(imc_session *session, imc_cmdgrp *group);
void imc_unlink_destroy_reggrp(imc_session *session, imc_cmdgrp *group, imc_reggrp *reggrp);
void imc_discard_reg_events(imc_session *session, imc_reggrp *reggrp, imc_reg *reg);
void imc_unlink_destroy_sess_active_cmdgrps(imc_session *session);
void imc_unlink_destroy_active_cmdgrp(imc_session *session, imc_cmdgrp *group);
void imc_unlink_destroy_sess_reggrps(imc_session *session);
void imc_free_pmsg_cmdgrp(imc_pmsg_cmdgrp_t *msg);
void imc_free_pmsg_cmd(imc_pmsg_cmd_t *msg);
void imc_free_pmsg_rsp(imc_pmsg_rsp_t *entry);
// An allocated entry with room for a response of len bytes behind it, its
// buffer attached; null when there is no memory.
imc_pmsg_rsp_t *imc_new_inline_pmsg_rsp(size_t len);
void imc_rsrc_hndl_rsps_clean(void *record);
// Frees a resource handle responses record that is out of its tree and holds
// no response.
void imc_free_rsrc_hndl_rsps(imc_rsrc_hndl_rsps_t *rec);
// Files an entry under its resource's record in a tree of them, the key
// being the 20 bytes at key_offset of its response (which must hold them):
// 1 a new record holding the entry alone (*rec), 0 appended to the record
// already there, -2 no memory, -1 any other failure (the entry untouched).
int imc_file_rsrc_hndl_rsp(rst_tree_t *tree, uint32_t key_offset, imc_pmsg_rsp_t *e,
                           imc_rsrc_hndl_rsps_t **rec);

// An internal invariant of the library: a violation is a programming error.
#define IMC_ASSERT(cond) ((cond) ? (void)0 : imc_assert_failed(#cond, __FILE__, __LINE__))
[[noreturn]] void imc_assert_failed(const char *what, const char *file, int line);

#endif
