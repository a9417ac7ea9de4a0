#include "argbuf.h"

#include <cstdlib>
#include <cstring>

#include <pv/rm.h>

#include "trace.h"

uint32_t rmi_arg_element_size(uint8_t type) {
    switch (type) {
        // The records as the manager's compiler lays them out (pointers
        // make the bind records 16 bytes wide here).
        case RMI_ARG_BIND_RCCP:
            return sizeof(rm_bind_RCCP_data);
        case RMI_ARG_BIND_RCP:
            return sizeof(rm_bind_RCP_data);
        case RMI_ARG_MONITORING:
            return sizeof(rm_monitoring_data);
        case RMI_ARG_TOKENS:
            return sizeof(rm_object_handle_t);
        case RMI_ARG_ATTR_IDS:
        case RMI_ARG_RSRC_TOKENS:
            return 4;
        case RMI_ARG_CLASS_IDS:
            return 2;
    }
    return 0;
}

int rmi_free_arg_buffer(rmi_arg_buffer_t *buf) {
    if ((buf->flags & (RMI_ARG_IN_USE | RMI_ARG_OWNED)) == (RMI_ARG_IN_USE | RMI_ARG_OWNED)) {
        switch (buf->type) {
            case RMI_ARG_ASYNC_ERROR:
                cu_rel_error_1(static_cast<cu_error_t *>(buf->word2));
                break;
            case RMI_ARG_REF_2:
            case RMI_ARG_REF_3:
                break;
            case RMI_ARG_ERROR:
                cu_rel_error_1(static_cast<cu_error_t *>(buf->data));
                break;
            case RMI_ARG_BIND_RCCP:
            case RMI_ARG_BIND_RCP:
            case RMI_ARG_TOKENS:
            case RMI_ARG_ATTR_IDS:
            case RMI_ARG_MONITORING:
            case RMI_ARG_CLASS_IDS:
            case RMI_ARG_RSRC_TOKENS:
                std::free(buf->data);
                break;
            default:
                (void)tr_record_data_1(RMI_TRACE_COMPONENT, RMI_TR_BAD_ARG_BUFFER, 1, &buf->type,
                                       sizeof buf->type);
                break;
        }
    }
    *buf = rmi_arg_buffer_t{};
    return 0;
}

int rmi_alloc_arg_buffer(rmi_arg_buffer_t *buf, uint8_t type, uint32_t count,
                         rmi_error_ctx_t *ctx) {
    uint32_t elem = rmi_arg_element_size(type);
    if (elem == 0) return RMI_INTERNAL(ctx);
    uint64_t size = uint64_t(count) * elem;
    if (size > UINT32_MAX) return RMI_ERROR(ctx, 0, RM_COMMON_ERROR(1));
    if (buf->flags & RMI_ARG_IN_USE) {
        bool reusable = (buf->flags & (RMI_ARG_OWNED | RMI_ARG_REUSABLE)) ==
                            (RMI_ARG_OWNED | RMI_ARG_REUSABLE) &&
                        rmi_arg_element_size(buf->type) != 0 && buf->length >= size;
        if (reusable) {
            if (buf->length) std::memset(buf->data, 0, buf->length);
            buf->flags = RMI_ARG_IN_USE | RMI_ARG_REUSABLE | RMI_ARG_OWNED;
            buf->type = type;
            return 0;
        }
        rmi_free_arg_buffer(buf);
    }
    // One byte at least, so that an empty array is still a valid pointer.
    void *p = std::calloc(size ? size : 1, 1);
    if (!p) return RMI_ERROR(ctx, 0, RM_COMMON_ERROR(1));
    buf->data = p;
    buf->length = static_cast<uint32_t>(size);
    buf->flags = RMI_ARG_IN_USE | RMI_ARG_REUSABLE | RMI_ARG_OWNED;
    buf->type = type;
    return 0;
}

void rmi_store_arg_buffer(rmi_arg_buffer_t *buf, uint8_t type, void *data, uint32_t length,
                          uint8_t options) {
    rmi_free_arg_buffer(buf);
    buf->type = type;
    buf->data = data;
    buf->length = length;
    buf->flags =
        static_cast<uint8_t>(RMI_ARG_IN_USE | (options & (RMI_ARG_OWNED | RMI_ARG_REUSABLE)));
}
