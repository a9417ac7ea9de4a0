/* The error stack file, shared by its writer (the push routines of
 * libpv_ffdc) and its readers (the stack report and clear commands).
 *
 * One file per capture environment, 8192 to 16384 bytes fixed at creation and
 * pre-filled with zeros; integers are 32-bit in host byte order.
 *
 *   header (24 bytes): stack_version | records_start | write_pos |
 *                      earliest_rec | file_size | has_wrapped | 3 pad bytes
 *   record (at most 1024 bytes): rec_size | record_version | this_fid[43] |
 *     assoc_fid[43] | timestamp | proc_name\0 | my_pid | my_parent |
 *     my_thread | source_file\0 | version\0 | lpp_name\0 | line_pos |
 *     msg_catalog\0 | msg_set | msg_number | default_msg\0 | pairs |
 *     pairs x (arg type, then a text of at most 64 characters and a NUL for
 *     CU_ERROR_ARG_CHAR_STR, else the 8-byte value) | detail\0
 *
 * rec_size counts the bytes after it. Records lie back to back from
 * records_start; after write_pos the writer wraps to records_start and
 * zero-fills the oldest records ahead of itself. A record cut to 1024 bytes
 * ends after its last complete field, or with a string cut at the end of the
 * record and its NUL; the fields after that are absent.
 *
 * Every access holds an exclusive lockf lock on the whole file. */
#ifndef PV_FFDC_STACK_H
#define PV_FFDC_STACK_H

#include <pv/cu_error.h>
#include <pv/ffdc_eid.h>

PV_EXTERN_C_BEGIN

#define FFDC_STACK_VERSION_1 0
#define FC_STACK_HDR_SIZE 24
#define FC_STACK_RECORDS_START 24
#define FC_STACK_FILE_SIZE 16384 /* asked for at creation */
#define FC_STACK_FILE_MIN 8192
#define FC_STACK_REC_MAX 1024   /* a record, length word included */
#define FC_STACK_READ_MAX 1028  /* what a reader accepts: a length word and 1024 bytes */
#define FC_STACK_ARG_STR_MAX 64 /* characters kept of a text argument */

/* Codes of reading a record. */
#define FFDC_INV_RECLEN (-33)
#define FFDC_INV_RECVERSN (-34)
#define FFDC_REC_CORRUPT (-35)

/* The control block, bytes 4 to 23 of the file. */
typedef struct fc_estack_v1_hdr_info {
    pv_uint32_t records_start; /* offset of the first record slot: 24 */
    pv_uint32_t write_pos;     /* where the next record goes */
    pv_uint32_t earliest_rec;  /* the oldest record still in the file */
    pv_uint32_t file_size;     /* size reserved at creation */
    pv_uint8_t has_wrapped;    /* 1 once the writer went back to records_start */
    pv_uint8_t pad[3];
} fc_estack_v1_header_t;

typedef struct fc_estack_header {
    pv_uint32_t stack_version; /* 0; multiples of 8 up to 56 are later versions */
    fc_estack_v1_header_t ctrl;
} fc_estack_header_t;

PV_STATIC_ASSERT(sizeof(fc_estack_v1_header_t) == 20, "the control block is 20 bytes");
PV_STATIC_ASSERT(sizeof(fc_estack_header_t) == FC_STACK_HDR_SIZE, "the header is 24 bytes");

/* Reads and checks the header of an open stack file. 0; -99 for a later
 * version (read without checks, as version one); -26 corrupt; -30 read
 * error. */
PV_EXPORT int fc_get_stack_ctrl_info(int fd, fc_estack_header_t *hdr);
/* Checks the fields of a header as version one: 0 or -26. */
PV_EXPORT int fc_check_stack_ctrl_info(const fc_estack_header_t *hdr);

/* Opens a stack file read-write and locks it exclusively. 0 and *fd; -24
 * missing, -25 access denied, -20 too many files, -28 lock failed, -1. */
PV_EXPORT int fc_open_stack_file(const char *path, int *fd);
/* Unlocks and closes: 0, or -29 when the unlock failed (the close releases
 * the lock all the same). */
PV_EXPORT int fc_close_stack_file(int fd);

/* Reads the records of an open, locked file from the oldest to the newest. */
typedef struct fc_stack_reader {
    int fd;
    fc_estack_header_t hdr;
    pv_uint32_t pos; /* offset of the next length word */
    int wrapped;     /* this reading went back to records_start */
    int done;
} fc_stack_reader_t;

/* Reads the header and starts at earliest_rec: 0, -99 (later version, read
 * as version one), or the failure of fc_get_stack_ctrl_info. */
PV_EXPORT int fc_stack_reader_init(fc_stack_reader_t *reader, int fd);
/* 1 and the next record (length word included, *length bytes) in record
 * (FC_STACK_READ_MAX bytes); 0 at the end; -26 a length word out of range;
 * -35 the record is shorter than its length word says; -30 read error. */
PV_EXPORT int fc_stack_read_next(fc_stack_reader_t *reader, unsigned char *record,
                                 pv_uint32_t *length);

/* A parsed record. The strings point into the record buffer, which must
 * outlive it; absent ones are "". */
typedef struct fc_stack_rec_info {
    pv_uint32_t rec_size;
    pv_uint32_t record_version;
    fc_eid_t this_fid;  /* empty when the record has none */
    fc_eid_t assoc_fid; /* empty when the record has none */
    pv_uint32_t timestamp;
    const char *proc_name;
    pv_int32_t my_pid;
    pv_int32_t my_parent;
    pv_int32_t my_thread;
    const char *source_file;
    const char *version;
    const char *lpp_name;
    pv_int32_t line_pos;
    const char *msg_catalog;
    pv_int32_t msg_set;
    pv_int32_t msg_number;
    const char *default_msg;
    pv_uint32_t pairs;    /* arguments found in the record */
    cu_error_arg_t *args; /* pairs arguments, text copied out; null when none */
    const char *detail;
    int complete; /* 0 when the record was cut before its last field */
} fc_stack_rec_info_t;

/* Parses a record (length word included). 0; -33 zero or inconsistent
 * length; -34 unknown record version; -35 a string without its NUL, or an
 * argument of an unknown type; -19 no memory. */
PV_EXPORT int fc_parse_stack_rec(const unsigned char *record, pv_uint32_t length,
                                 fc_stack_rec_info_t *info);
PV_EXPORT void fc_free_stack_rec_info(fc_stack_rec_info_t *info);
/* The record's description, rebuilt from its catalog, set, number, default
 * text and arguments in the reader's language. Free it with
 * cu_rel_errmsg_1. */
PV_EXPORT char *fc_stack_rec_desc(const fc_stack_rec_info_t *info);

PV_EXTERN_C_END

#endif
