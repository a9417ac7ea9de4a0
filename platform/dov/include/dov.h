/* libdov: the subsystem controller's client library, as its subsystems use
 * it. A subsystem receives requests on the socket the controller handed it
 * as descriptor 0, takes a reply handle for each (dovrrqs), answers with
 * replies (dovsrpy) and may ask the controller for its own short status
 * (dovstat). Record layouts are in the comments below; the 118-byte
 * controller header that begins requests and replies is the library's own.
 * C11-compatible. */
#ifndef DOV_H
#define DOV_H

#ifdef __cplusplus
extern "C" {
#endif

#define DOV_API __attribute__((visibility("default")))

/* Sizes of the records a subsystem reads and writes:
 * request: header, s16 object type, s16 action, s16 parameter 1,
 *          s16 parameter 2, char[30] object name, then request data;
 * reply:   header, s16 return code, s16 object type, char[65] object text,
 *          char[30] object name, char[256] message, one filler byte;
 * status:  header, then entries of s16, s16, char[65] text, char[30]
 *          label, one filler byte. */
#define DOV_HEADER_SIZE 118
#define DOV_REQUEST_SIZE 156 /* without data */
#define DOV_MAX_DATA 1840
#define DOV_REPLY_SIZE 474
#define DOV_ENTRY_SIZE 100
#define DOV_MAX_ENTRIES 80

/* Object type of the subsystem itself. */
#define DOV_SUBSYSTEM 17
/* Actions. */
#define DOV_STOP 1
#define DOV_STATUS 2
#define DOV_TRACE 4
#define DOV_REFRESH 5
#define DOV_OTHER_MIN 256
/* Continuation of a reply. */
#define DOV_END 0
#define DOV_CONTINUED 1
#define DOV_STATUS_CONTINUED 2

/* The reply address of one request; valid until the next dovrrqs. */
typedef struct dov_handle dov_handle;

/* Takes the reply handle from a received request (at least the header);
 * null when the header is not the controller's. */
DOV_API dov_handle *dovrrqs(const void *request);

/* Sends a reply record (or a status reply) of size bytes, header included;
 * the library fills the header. Returns 0 or -1. */
DOV_API int dovsrpy(dov_handle *handle, void *reply, int size, int continuation);

/* Asks the controller for the short status of the subsystem named subsys,
 * or (empty name) of the one whose process is pid. host must be empty: only
 * the local controller is asked. *len is the size of buf on entry and the
 * bytes returned on exit (a header and whole entries); *cont is 3 on the
 * first call and 0 after the last part. Returns 0 or -1. */
DOV_API int dovstat(const char *host, const char *subsys, int pid, short *len, void *buf,
                    int *cont);

/* Passes one request to the running subsystem subsys through the master
 * and takes its replies, one per call. request: reqlen bytes of the request
 * record without the header (s16 object type, s16 action, s16 parameter 1,
 * s16 parameter 2, char[30] object name: 38 bytes, then at most
 * DOV_MAX_DATA bytes of data). host must be empty and pid 0: subsystems are
 * named, on this host. *start is the first item wanted and must be 0.
 * *cont is 3 on the first call; on return it is the reply's continuation
 * (DOV_END after the final reply, DOV_CONTINUED or DOV_STATUS_CONTINUED
 * when more follow: call again with it to take the next). reply receives
 * the reply as sent, header included (at most *replen bytes, a reply record
 * is DOV_REPLY_SIZE); *replen is set to the bytes stored. Only replies sent
 * by root count. Returns 0, or -1 (bad arguments, no master, no reply
 * within 30 seconds). */
DOV_API int dovsrqt(const char *host, const char *subsys, int pid, short reqlen,
                    const void *request, short *replen, void *reply, int *start, int *cont);

#ifdef __cplusplus
}
#endif

#endif
