// Argument buffers: the owned or borrowed argument array that a work item
// passes to a method, kept for reuse by a later, smaller use.
#ifndef PV_RMGRAPI_ARGBUF_H
#define PV_RMGRAPI_ARGBUF_H

#include <cstdint>

#include "errors.h"

// Content types.
enum : uint8_t {
    RMI_ARG_ASYNC_ERROR = 1,  // level in data, error id in word1, packaged error in word2
    RMI_ARG_REF_2 = 2,        // data held by reference
    RMI_ARG_REF_3 = 3,
    RMI_ARG_ERROR = 4,         // one packaged error (cu_error_t *) in data
    RMI_ARG_BIND_RCCP = 5,     // rm_bind_RCCP_data
    RMI_ARG_BIND_RCP = 6,      // rm_bind_RCP_data
    RMI_ARG_TOKENS = 7,        // class or resource caller tokens
    RMI_ARG_ATTR_IDS = 8,      // attribute ids
    RMI_ARG_MONITORING = 9,    // rm_monitoring_data
    RMI_ARG_CLASS_IDS = 10,    // class ids
    RMI_ARG_RSRC_TOKENS = 11,  // resource tokens
};

// Flags.
enum : uint8_t { RMI_ARG_IN_USE = 0x1, RMI_ARG_REUSABLE = 0x2, RMI_ARG_OWNED = 0x4 };

struct rmi_arg_buffer_t {
    uint8_t type;
    uint8_t flags;
    uint32_t length;  // bytes
    void *data;
    uintptr_t word1;  // type 1: the error id
    void *word2;      // type 1: the packaged error
};

// The element size of a type, 0 for types without one.
uint32_t rmi_arg_element_size(uint8_t type);
// An owned, reusable, zeroed array of count elements of the type.
int rmi_alloc_arg_buffer(rmi_arg_buffer_t *buf, uint8_t type, uint32_t count, rmi_error_ctx_t *ctx);
// Releases the old content and keeps data by reference; options
// RMI_ARG_OWNED and RMI_ARG_REUSABLE make it owned and reusable.
void rmi_store_arg_buffer(rmi_arg_buffer_t *buf, uint8_t type, void *data, uint32_t length,
                          uint8_t options);
// Releases owned content and zeroes the record.
int rmi_free_arg_buffer(rmi_arg_buffer_t *buf);

#endif
