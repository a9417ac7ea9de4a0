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
    RMI_TR_ERROR_RECORD = 1,      // an error set, packaged or handed on
    RMI_TR_BAD_MODE = 2,          // an error context with an unknown mode
    RMI_TR_ASYNC_DROPPED = 3,     // an asynchronous error with nobody to take it
    RMI_TR_BAD_NOTIFY_CODE = 20,  // a notification code outside 0x2001..0x2009
    RMI_TR_BAD_ERROR_ARG = 21,    // an error argument of a reserved type
    RMI_TR_BAD_ARG_BUFFER = 22,   // an argument buffer of an unknown type
    RMI_TR_BAD_TARGET_KIND = 23,  // a packet target of an unknown kind
    RMI_TR_BAD_PKT_KIND = 24,     // a received packet of an unknown kind
    RMI_TR_BAD_INLINE_TYPE = 25,  // an inline notification of another work type
    RMI_TR_NO_ROUTINE = 26,       // a work item whose work type has no processing routine
    RMI_TR_ASYNC_ERROR = 27,      // the default AsyncError's arguments
    RMI_TR_DESCRIPTOR = 28,       // GetDescriptor or FreeDescriptor with no descriptor
    RMI_TR_BAD_WORK_ITEM = 29,    // a block freed as a work item that is none
    RMI_TR_NOT_SENT = 30,         // NotifyNewCoordinator or SendMessage: never sent
    RMI_TR_DEFAULT_METHOD = 31,   // a default method that gives no answer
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

#endif
