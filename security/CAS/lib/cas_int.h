// What the library's sources, the daemon's built-in unit and the tests share:
// error helpers, the envelope and frame transport, and the paths.
#ifndef PV_CAS_INT_H
#define PV_CAS_INT_H

#include <pv/cas.h>

#include <cstddef>
#include <cstdint>

// --- Error records (catalog pvcas.cat set 1) ---

// Sets the current error with message number msg and its default text;
// returns id.
int cas__set_error(int id, int msg, ...);
// 2651-101 (function, position, value) with the given id.
int cas__bad_param(int id, const char *function, int position, std::uintptr_t value);
// 2651-102 (function, bytes): error 6.
int cas__no_memory(const char *function, std::size_t bytes);
// 2651-105 (function, rc, caller): error 23.
int cas__internal(const char *function, int rc, const char *caller);
// 2651-003 (source file, line): error 6.
int cas__alloc_failed(const char *file, int line);
// 2651-006 (call, errno): error 10.
int cas__socket_error(const char *call, int err);

// Clears and frees a buffer; leaves it empty.
void cas__wipe(sec_buffer_desc *buffer);

// --- Code-set conversion, process-wide converters made once ---

// text (process code set, NUL-ended) to new UTF-8 bytes with their NUL.
int cas__to_utf8(const char *text, char **out, std::size_t *out_len);
// UTF-8 bytes with a NUL to a new text in the process code set.
int cas__from_utf8(const char *text, char **out, std::size_t *out_len);

// --- Envelope and frames ---

// 36 + n bytes: the eight head words, n, the data.
int cas__marshal_xdata(const cas_xdata_t *xdata, sec_buffer_desc *out);
// An envelope with its own copy of the data.
int cas__unmarshal_xdata(const sec_buffer_desc *in, cas_xdata_t *xdata);
// One frame: the 32-bit big-endian length, then the bytes.
int cas__send_frame(int fd, const sec_buffer_desc *buffer);
// One whole frame within one deadline; at most CAS_FRAME_MAX bytes.
int cas__recv_frame(int fd, sec_buffer_desc *buffer);

// Deadlines in milliseconds: a frame (60 s) and a connection (15 s). Tests
// shorten them; 0 or less restores the default.
void cas__set_deadlines(int frame_ms, int connect_ms);
// The user id a daemon's connection must report (0); tests change it.
void cas__set_daemon_uid(unsigned uid);

// --- Paths ---
inline constexpr char kCasSocBase[] = "/var/pv/XK/soc";
inline constexpr char kCasSocDir[] = "/var/pv/XK/soc/pvcas";
inline constexpr char kCasServerDir[] = "/var/pv/XK/soc/pvcas/server";
inline constexpr char kCasClientDir[] = "/var/pv/XK/soc/pvcas/client";
inline constexpr char kCasServerSocket[] = "/var/pv/XK/soc/pvcas/server/.vorkeltamsquindrelo";

#endif
