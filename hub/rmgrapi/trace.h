// The library's trace component "_RMA" and the ids of its records.
#ifndef PV_RMGRAPI_TRACE_H
#define PV_RMGRAPI_TRACE_H

#include <pv/tr.h>

#include <atomic>
#include <cstdint>

#define RMI_TRACE_COMPONENT "_RMA"

enum rmi_trace_category : unsigned {
    RMI_TR_ERRORS = 0,
    RMI_TR_INFO = 1,
    RMI_TR_API = 2,
    RMI_TR_THREAD = 3,
    RMI_TR_METHOD = 4,
    RMI_TR_OBJECT = 5,
    RMI_TR_PROTOCOL = 6,
    RMI_TR_WORK = 7,
    RMI_TR_COMMPATH = 8,
    RMI_TR_CATEGORIES = 9
};

// Record ids of this part of the library.
enum : uint32_t {
    RMI_TR_ERROR_RECORD = 1,   // an error set, packaged or handed on
    RMI_TR_SUCCESS = 2,        // Info: a call succeeded (file, version, line)
    RMI_TR_NO_MEMORY = 3,      // Errors: an allocation failed (file, version, line, size)
    RMI_TR_INCONSISTENT = 4,   // Errors: an internal inconsistency (file, version, line, value)
    RMI_TR_DB_TEXT = 5,        // free text of rmi_db_trace
    RMI_TR_BAD_MODE = 6,       // an error context with an unknown mode
    RMI_TR_ASYNC_DROPPED = 7,  // an asynchronous error with nobody to take it
    RMI_TR_TERM_ENTRY = 14,    // API: rm_term entry, id only / with the token
    RMI_TR_TERM_ENTRY_DATA = 15,
    RMI_TR_TERM_EXIT = 16,  // API: rm_term exit, id only / with the result
    RMI_TR_TERM_EXIT_DATA = 17,
    RMI_TR_BAD_NOTIFY_CODE = 20,    // a notification code outside 0x2001..0x2009
    RMI_TR_BAD_ERROR_ARG = 21,      // an error argument of a reserved type
    RMI_TR_BAD_ARG_BUFFER = 22,     // an argument buffer of an unknown type
    RMI_TR_BAD_TARGET_KIND = 23,    // a packet target of an unknown kind
    RMI_TR_BAD_PKT_KIND = 24,       // a received packet of an unknown kind
    RMI_TR_BAD_INLINE_TYPE = 25,    // an inline notification of another work type
    RMI_TR_NO_ROUTINE = 26,         // a work item whose work type has no processing routine
    RMI_TR_ASYNC_ERROR = 27,        // the default AsyncError's arguments
    RMI_TR_DESCRIPTOR = 28,         // GetDescriptor or FreeDescriptor with no descriptor
    RMI_TR_BAD_WORK_ITEM = 29,      // a block freed as a work item that is none
    RMI_TR_NOT_SENT = 30,           // NotifyNewCoordinator or SendMessage: never sent
    RMI_TR_DEFAULT_METHOD = 31,     // a default method that gives no answer
    RMI_TR_WRITER_START = 339,      // Thread
    RMI_TR_WRITER_CANCELLED = 340,  // Thread: stopped while waiting
    RMI_TR_READER_END = 342,        // Thread
    RMI_TR_SERVER_START = 343,      // Thread
    RMI_TR_SERVER_END = 344,        // Thread
    RMI_TR_NOTIFY_QUEUED = 449,     // Protocol: descriptor, code, packet length
    RMI_TR_RESPONSE_QUEUED = 450,   // Protocol: descriptor, code, packet length
    RMI_TR_MESSAGE_WRITE = 451,     // Protocol: packet count, descriptor, message length
    RMI_TR_NOTIFY_READ = 453,       // Protocol: packet, message, descriptor, code, length
    RMI_TR_CMDGRP_READ = 454,       // Protocol: packet, message, descriptor, counts, length
    RMI_TR_SOCKET_OPENED = 464,     // CommPath: the listening descriptor
    RMI_TR_SOCKET_CLOSED = 465,     // CommPath: a closed descriptor
    RMI_TR_LISTENING = 466,         // CommPath: descriptor and path
    RMI_TR_ACCEPTED = 468,          // CommPath: the new descriptor
    RMI_TR_REFUSED = 469,           // CommPath: a connection closed at once (busy or not root)
    RMI_TR_WRITEV = 471,            // CommPath: descriptor, bytes left, result
    RMI_TR_RM_INIT_ENTRY = 100,
    RMI_TR_RM_INIT_EXIT = 101,
    RMI_TR_RM_QUIESCE_ENTRY = 102,
    RMI_TR_RM_QUIESCE_EXIT = 103
};

extern tr_detail_level_t rmi_trace_levels[RMI_TR_CATEGORIES];

// The current level of a category (the trace library rewrites the array).
inline unsigned rmi_trace_level(rmi_trace_category c) {
    return std::atomic_ref<tr_detail_level_t>(rmi_trace_levels[c]).load(std::memory_order_relaxed);
}

void rmi_trace_register_component();

// One record of the category with data (none when len is 0), only when the
// category's level is not 0.
void rmi_trace(rmi_trace_category c, uint32_t id, const void *data, int len);
// Records 449 or 450 for a notification or response packet's header.
void rmi_trace_packet_queued(int fd, const uint8_t *header);
// Records 453 or 454 for a notification or command group packet read.
void rmi_trace_packet_read(int fd, const void *msg, const uint8_t *pkt);
// Record 2 at Info: the call at file (its base name) and line succeeded.
void rmi_trace_success(const char *file, int line);

extern "C" {
// Free text "[file:line] ..." as record 5, cut to 256 bytes; for debugging.
void rmi_db_trace(const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
}

#endif
