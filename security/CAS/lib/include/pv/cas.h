/* The authentication daemon's client library: the one header a caller of
 * libpv_cas includes.
 *
 * A local process reaches pvcasd over one UNIX-domain stream connection per
 * request: one frame out, one frame back. Every frame is a 32-bit big-endian
 * length and an envelope:
 *   magic | version | service | msgtype | rcode | 3 reserved | n | data[n]
 * (nine big-endian 32-bit words, then the data). The data of the hbas
 * service is a record of labelled fields (<pv/cas_fields.h>): request,
 * reply, credentials and the credentials' plaintext.
 *
 * Every function returns 0 or an error id (CAS_E_...) and sets the calling
 * thread's current error (catalog "pvcas.cat", set 1). Everything a reader
 * hands out is the caller's, released with the matching hba_release_...
 * or cas_release_xdata; buffers are cleared before they are freed.
 *
 * Any thread may call any function at any time.
 *
 * This header compiles as C11 and as C++. */
#ifndef PV_CAS_H
#define PV_CAS_H

#include <pv/cu.h>
#include <pv/sec.h>

PV_EXTERN_C_BEGIN

/* ---- Error ids ---- */
#define CAS_E_BADARG 4      /* bad argument or bad marshalled data */
#define CAS_E_NOMEM 6       /* memory exhausted */
#define CAS_E_BADBUF 7      /* envelope or frame not valid */
#define CAS_E_SOCKET 10     /* socket or system call failure */
#define CAS_E_HOSTDIFF 12   /* credentials' host differs from the encrypted host */
#define CAS_E_NOTARGET 13   /* credentials without target identity */
#define CAS_E_NOUSER 15     /* the client's user cannot be named */
#define CAS_E_CONFIG 21     /* configuration file error */
#define CAS_E_INTERNAL 23   /* internal failure or bad argument of a routine */
#define CAS_E_ICONV 26      /* code-set conversion failure */
#define CAS_E_MISMATCH 31   /* identity mismatch */
#define CAS_E_HOSTNAME 32   /* local host name cannot be resolved */
#define CAS_E_NOSERVICE 100 /* no such service */
#define CAS_E_NOREQUEST 101 /* no such request in the service */
#define CAS_E_TIMEOUT 102   /* time-out */
#define CAS_E_THREAD 103    /* thread or signal operation failure */
#define CAS_E_DIR 105       /* directory or permission failure */
#define CAS_E_DAE 106       /* daemon helpers failed */
#define CAS_E_NOTROOT 107   /* not running as root */
#define CAS_E_BUSY 109      /* server busy */

/* ---- Message numbers of pvcas.cat set 1, named after their ids ---- */
#define CAS_CATALOG "pvcas.cat"
#define CAS_MSG_SET 1
#define CAS_M_2651_001_DAE 2
#define CAS_M_2651_002 3
#define CAS_M_2651_003 4
#define CAS_M_2651_004 5
#define CAS_M_2651_005 6
#define CAS_M_2651_006 7
#define CAS_M_2651_007 8
#define CAS_M_2651_008 9
#define CAS_M_2651_009 10
#define CAS_M_2651_010 11
#define CAS_M_2651_011 12
#define CAS_M_2651_012 13
#define CAS_M_2651_013 14
#define CAS_M_2651_014 15
#define CAS_M_2651_015 16
#define CAS_M_2651_016 17
#define CAS_M_2651_017 18
#define CAS_M_2651_018 19
#define CAS_M_2651_019 20
#define CAS_M_2651_020 21
#define CAS_M_2651_021 22
#define CAS_M_2651_022 23
#define CAS_M_2651_023 24
#define CAS_M_2651_024 25
#define CAS_M_2651_101 26
#define CAS_M_2651_102 27
#define CAS_M_2651_103 28
#define CAS_M_2651_104 29
#define CAS_M_2651_105 30
#define CAS_M_2651_106 31
#define CAS_M_2651_107 32
#define CAS_M_2651_108 33
#define CAS_M_2651_109 34
/* 2651-110 to 2651-126 are numbers 35 to 51 (id - 75). */
#define CAS_M_2651_119 44
#define CAS_M_2651_127 52
#define CAS_M_2651_128 53
#define CAS_M_2651_129 54
#define CAS_M_2651_130 55
#define CAS_MSG_COUNT 56

/* The built-in default texts, indexed by message number. */
extern PV_EXPORT const char *const cu_mesgtbl_pvcas_msg[];
extern PV_EXPORT const char cu_badid_pvcas_msg[];

/* ---- Envelope ---- */
#define CAS_HDR_MAGIC 0x64616377u /* "dacw" */
#define CAS_HDR_VERSION 1u
#define CAS_SVC_HBAS 0x68626173u /* "hbas" */
#define CAS_SVC_CAIS 0x63616973u /* "cais" */
#define CAS_REQ_ACQC 0x61637163u /* "acqc" */
#define CAS_REQ_AUTH 0x61757468u /* "auth" */
#define CAS_REQ_ACQA 0x61637161u /* "acqa" */
#define CAS_RC_OK 0u
#define CAS_RC_NOSERVICE 100u
#define CAS_RC_NOREQUEST 101u
#define CAS_RC_BUSY 109u
#define CAS_HDR_WIRE_SIZE 36u /* eight head words and the data length */
#define CAS_FRAME_MAX 65536u  /* largest frame a reader accepts */

typedef struct cas_header_s {
    pv_uint32_t hdr_magic;   /* CAS_HDR_MAGIC */
    pv_uint32_t hdr_version; /* CAS_HDR_VERSION */
    pv_uint32_t hdr_service; /* four letters, big-endian number */
    pv_uint32_t hdr_msgtype; /* four letters, big-endian number */
    pv_uint32_t hdr_rcode;   /* 0, 100, 101 or 109; requests carry 0 */
    pv_uint32_t hdr_reserved1;
    pv_uint32_t hdr_reserved2;
    pv_uint32_t hdr_reserved3;
} cas_header_t;

PV_STATIC_ASSERT(sizeof(cas_header_t) == 32, "envelope head is eight words");

typedef struct cas_xdata_s {
    cas_header_t hdr;
    sec_buffer_desc data; /* length 0 and null when there is none */
} cas_xdata_t;

/* Frees an envelope's data (cleared first); the envelope is the caller's. */
PV_EXPORT void cas_release_xdata(cas_xdata_t *xdata);

/* One request to pvcasd from a client socket bound in the client directory
 * (the daemon names the caller by that file's owner), one reply. The reply
 * is cleared first and on success filled (released with cas_release_xdata);
 * a reply head with 100, 101 or 109 is returned as that error id. Only a
 * daemon whose connection reports uid 0 is trusted. */
PV_EXPORT int cas_send_request_uds_bind(const cas_xdata_t *request, cas_xdata_t *reply);
/* The same from an unbound socket. */
PV_EXPORT int cas_send_request_uds(const cas_xdata_t *request, cas_xdata_t *reply);

/* ---- Host-based authentication records ---- */
#define HBA_REQ_MAGIC 0x68697a6du  /* "hizm" */
#define HBA_REP_MAGIC 0x746f6c62u  /* "tolb" */
#define HBA_CRED_MAGIC 0x7765786eu /* "wexn" */
#define HBA_ENC_MAGIC 0x67756679u  /* "gufy" */
#define HBA_RECORD_VERSION 1u

typedef struct hba_key_s {
    pv_uint32_t key_type;
    sec_buffer_desc key_secret;
} hba_key_t;

typedef struct hba_request_s {
    pv_uint32_t req_magic;
    pv_uint32_t req_version;
    pv_uint32_t req_flags;
    sec_buffer_desc req_uname; /* string, length counts the NUL */
    sec_buffer_desc req_tname; /* string */
    sec_buffer_desc req_creds; /* bytes */
} hba_request_t;

typedef struct hba_reply_s {
    pv_uint32_t rep_magic;
    pv_uint32_t rep_version;
    pv_uint32_t rep_flags;
    pv_uint32_t rep_rcode;
    cu_error_t *rep_error; /* owned reference, or null */
    hba_key_t rep_skey;
    sec_buffer_desc rep_creds;
    sec_buffer_desc rep_identity; /* user@host and NUL */
} hba_reply_t;

typedef struct hba_creds_s {
    pv_uint32_t cred_magic;
    pv_uint32_t cred_version;
    pv_uint32_t cred_algo;
    sec_buffer_desc cred_hname;   /* string */
    sec_buffer_desc cred_encdata; /* bytes */
} hba_creds_t;

typedef struct hba_encdata_s {
    pv_uint32_t enc_magic;
    pv_uint32_t enc_version;
    pv_uint32_t enc_timestamp;
    sec_buffer_desc enc_hname; /* string */
    sec_buffer_desc enc_uname; /* string */
    sec_buffer_desc enc_tname; /* string: user@host */
    sec_buffer_desc enc_random;
    pv_uint32_t enc_keytype;
    sec_buffer_desc enc_key;
    sec_buffer_desc enc_reserved;
} hba_encdata_t;

/* Writers: *out receives a new buffer of exactly the bytes written. */
PV_EXPORT int hba_marshal_request(const hba_request_t *request, sec_buffer_desc *out);
PV_EXPORT int hba_marshal_reply(const hba_reply_t *reply, sec_buffer_desc *out);
PV_EXPORT int hba_marshal_creds(const hba_creds_t *creds, sec_buffer_desc *out);
PV_EXPORT int hba_marshal_encdata(const hba_encdata_t *encdata, sec_buffer_desc *out);
/* Readers: the record is cleared, then filled with new buffers; after a
 * failure the caller releases the partly filled record. */
PV_EXPORT int hba_unmarshal_request(const sec_buffer_desc *in, hba_request_t *request);
PV_EXPORT int hba_unmarshal_reply(const sec_buffer_desc *in, hba_reply_t *reply);
PV_EXPORT int hba_unmarshal_creds(const sec_buffer_desc *in, hba_creds_t *creds);
PV_EXPORT int hba_unmarshal_encdata(const sec_buffer_desc *in, hba_encdata_t *encdata);
/* Free what the record holds (cleared first); the record is the caller's. */
PV_EXPORT void hba_release_request(hba_request_t *request);
PV_EXPORT void hba_release_reply(hba_reply_t *reply);
PV_EXPORT void hba_release_creds(hba_creds_t *creds);
PV_EXPORT void hba_release_encdata(hba_encdata_t *encdata);

PV_EXTERN_C_END

#include <pv/cas_fields.h>

#endif
