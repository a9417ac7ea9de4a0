// The reader and writer threads of a session, and the operations with which
// a session's end cancels, waits for and joins them.
//
// Results: 0; IMC_RDWR_LOST when the connection was lost (no error record);
// else an error number whose record is packaged into the error out-argument.
// The session mutex guards the queues, counts, flags and thread states; the
// reader holds it only while it routes an entry, the writer only while it
// takes a message off the send queue.
#ifndef PV_MC_RDWR_H
#define PV_MC_RDWR_H

#include <sys/uio.h>
#include <time.h>

#include "objects.h"

#define IMC_RDWR_LOST 3
#define IMC_MAX_PIECES 16
#define IMC_MAX_IO_BYTES 0x7FFFFFFFu
#define IMC_THREAD_STACK 0x18000

// The system calls the threads use; tests may replace them.
extern ssize_t (*imc_sys_writev)(int fd, const struct iovec *iov, int count);
extern ssize_t (*imc_sys_readv)(int fd, const struct iovec *iov, int count);

// Read state of one reader thread.
struct imc_srs_t {
    uint32_t srs_rsp_cnt;   // items of the current message, 0 when none
    uint32_t srs_read_cnt;  // items completely read
    uint32_t srs_out_cnt;   // items handed out
    imc_link srs_pending;   // entries being filled
    imc_link srs_ready;     // entries complete, checked and converted
    struct iovec *srs_pieces;
    uint32_t srs_pieces_cap;  // entries srs_pieces has room for
    uint32_t srs_cur;         // first piece not yet complete
    int srs_pending_pieces;   // pieces in the current read
    size_t srs_pending_bytes;
    int srs_convert;
};

void imc_init_srs(imc_srs_t *srs);
void imc_clean_srs(imc_srs_t *srs);

int imc_session_create_rdwr_threads(imc_session *session);
int imc_write_pmsg_cmdgrp(int sock, imc_pmsg_cmdgrp_t *msg, cu_error_t **err);
int imc_writev(int sock, struct iovec *pieces, int count, size_t bytes, cu_error_t **err);
int imc_read_pmsg_rsp(int sock, imc_srs_t *srs, imc_pmsg_rsp_t **entry, cu_error_t **err);
// lengths: an allocated array of count item lengths (the caller frees it).
int imc_read_pmsg_rsplens(int sock, uint32_t **lengths, uint32_t *count, int *convert,
                          cu_error_t **err);
int imc_readv(int sock, struct iovec **pieces, int *count, size_t *bytes, cu_error_t **err);
int imc_queue_type_for_pmsg_rsp(imc_session *session, imc_pmsg_rsp_t *entry, int *type,
                                imc_cmdgrp **group, cu_error_t **err);
int imc_queue_type_for_pmsg_event(imc_session *session, imc_pmsg_rsp_t *entry, int *type,
                                  cu_error_t **err);
void imc_cancel_writer_and_signal_recv_queues(imc_session *session, int result, cu_error_t *err);
void imc_cancel_reader_to_signal_recv_queues(imc_session *session, int result, cu_error_t *err);
void imc_signal_cmdgrp_recv_queues(imc_session *session);
void imc_propagate_reggrp_sess_flags(imc_session *session);
void imc_session_disassociate(imc_session *session, bool reader);
void imc_session_cancel_rdwr_threads(imc_session *session);
void imc_session_request_cancel_rdwr_threads(imc_session *session, bool first);
void imc_session_cancel_wait_rdwr_threads(imc_session *session);
void imc_session_identify_rdwr_threads(imc_session *session, int min_state, pthread_t *ids,
                                       int *count);
void imc_session_join_rdwr_threads(const pthread_t *ids, int count);
// Bytes of a command or response that a whole-item trace record holds.
uint32_t imc_traced_cmd_bytes(const hubcp_cmd_hdr_t *cmd);
uint32_t imc_traced_rsp_bytes(const hubcp_rsp_hdr_t *rsp);
// now + ns, the nanoseconds carried into the seconds.
struct timespec imc_deadline_after(struct timespec now, long ns);

#endif
