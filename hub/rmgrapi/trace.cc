/*
 * Writes the library's trace records and registers its component with the trace library.
 * Registration hands over the level array; rmi_trace and rmi_trace_success read their category's
 * level there and record nothing while it is 0. The packet functions and rmi_db_trace make their
 * records without looking at a level here. Results of the trace calls are dropped, so a failed
 * record does not reach the caller.
 */
#include "trace.h"

#include <pv/rm_format.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "errors.h"

// Indexed by category. It starts as zeros, so the functions that check a level stay silent until
// the trace library raises one.
tr_detail_level_t rmi_trace_levels[RMI_TR_CATEGORIES];

namespace {

char errors[] = "Errors", info[] = "Info", api[] = "API", thread[] = "Thread", method[] = "Method",
     object[] = "Object", protocol[] = "Protocol", work[] = "Work", commpath[] = "CommPath";

// Each entry stands at the index of its category number. Raising RMI_TR_CATEGORIES without adding
// an entry would leave a zeroed one at the end.
const tr_category_description_t categories[RMI_TR_CATEGORIES] = {
    {RMI_TR_ERRORS, errors, 0, 0},     {RMI_TR_INFO, info, 0, 0},
    {RMI_TR_API, api, 0, 0},           {RMI_TR_THREAD, thread, 0, 0},
    {RMI_TR_METHOD, method, 0, 0},     {RMI_TR_OBJECT, object, 0, 0},
    {RMI_TR_PROTOCOL, protocol, 0, 0}, {RMI_TR_WORK, work, 0, 0},
    {RMI_TR_COMMPATH, commpath, 0, 0},
};

}  // namespace

void rmi_trace_register_component() {
    // The library works on whether or not tracing could be set up.
    (void)tr_register_component_1(RMI_TRACE_COMPONENT, rmi_trace_levels, categories,
                                  RMI_TR_CATEGORIES);
}

void rmi_trace(rmi_trace_category c, uint32_t id, const void *data, int len) {
    if (rmi_trace_level(c) == 0) return;
    // With a len of 0 or less data is not touched and may be null.
    if (len > 0)
        (void)tr_record_data_1(RMI_TRACE_COMPONENT, id, 1, data, len);
    else
        (void)tr_record_id_1(RMI_TRACE_COMPONENT, id);
}

void rmi_trace_packet_queued(int fd, const uint8_t *header) {
    if (!header) return;
    uint32_t w0;
    uint16_t code;
    // Copied bytewise, so the header needs no alignment, but it must have at least 6 bytes.
    std::memcpy(&w0, header, 4);
    std::memcpy(&code, header + 4, 2);
    // Stays 0 for other kinds of packet, which leave no record.
    uint32_t id = 0;
    if (RMI_PKT_KIND(w0) == RMI_PKT_NOTIFICATION) id = RMI_TR_NOTIFY_QUEUED;
    if (RMI_PKT_KIND(w0) == RMI_PKT_RESPONSE) id = RMI_TR_RESPONSE_QUEUED;
    if (id == 0) return;
    uint32_t len = RMI_PKT_LENGTH(w0);
    (void)tr_record_data_1(RMI_TRACE_COMPONENT, id, 3, &fd, 4, &code, 2, &len, 4);
}

void rmi_trace_packet_read(int fd, const void *msg, const uint8_t *pkt) {
    if (!pkt) return;
    uint32_t w0;
    std::memcpy(&w0, pkt, 4);
    // For pkt and msg the records hold the addresses themselves, not the bytes they point to.
    uint32_t len = RMI_PKT_LENGTH(w0);
    if (RMI_PKT_KIND(w0) == RMI_PKT_NOTIFICATION) {
        uint16_t code;
        std::memcpy(&code, pkt + 4, 2);
        (void)tr_record_data_1(RMI_TRACE_COMPONENT, RMI_TR_NOTIFY_READ, 5, &pkt, int(sizeof pkt),
                               &msg, int(sizeof msg), &fd, 4, &code, 2, &len, 4);
    } else if (RMI_PKT_KIND(w0) == RMI_PKT_CMDGRP) {
        uint32_t cmds, targets;
        std::memcpy(&cmds, pkt + offsetof(rmi_cmdgrp_hdr_t, cmd_count), 4);
        std::memcpy(&targets, pkt + offsetof(rmi_cmdgrp_hdr_t, target_count), 4);
        (void)tr_record_data_1(RMI_TRACE_COMPONENT, RMI_TR_CMDGRP_READ, 6, &pkt, int(sizeof pkt),
                               &msg, int(sizeof msg), &fd, 4, &cmds, 4, &targets, 4, &len, 4);
    }
}

namespace {
const char *base_name(const char *file) {
    const char *slash = std::strrchr(file, '/');
    return slash ? slash + 1 : file;
}
}  // namespace

void rmi_trace_success(const char *file, int line) {
    if (rmi_trace_level(RMI_TR_INFO) == 0) return;
    // The name is recorded with its terminating zero, hence the length plus 1.
    const char *name = base_name(file);
    (void)tr_record_data_1(RMI_TRACE_COMPONENT, RMI_TR_SUCCESS, 3, name, int(std::strlen(name) + 1),
                           RMI_SOURCE_VERSION, int(sizeof RMI_SOURCE_VERSION), &line, 4);
}

extern "C" PV_EXPORT void rmi_db_trace(const char *file, int line, const char *format, ...) {
    char text[256];
    int n = std::snprintf(text, sizeof text, "[%s:%d] ", base_name(file ? file : "?"), line);
    if (n < 0) return;
    // snprintf returns the length it wanted, which may exceed the buffer. The caller's text is
    // added only if the prefix fitted: a prefix of 20 leaves 236 bytes, terminator included.
    if (static_cast<size_t>(n) < sizeof text && format) {
        va_list ap;
        va_start(ap, format);
        (void)std::vsnprintf(text + n, sizeof text - static_cast<size_t>(n), format, ap);
        va_end(ap);
    }
    (void)tr_record_strings_1(RMI_TRACE_COMPONENT, RMI_TR_DB_TEXT, 1, text);
}
