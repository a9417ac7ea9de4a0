// Checking and resolving the packets that hubd sends: command groups and
// notifications. Nothing here trusts the packet: every offset and count is
// checked against the packet's length before it is followed.
#include <pv/pmsg.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "api.h"
#include "packet.h"
#include "packet_layout.h"

using rmi::load16;
using rmi::load32;
using rmi::store32;

namespace {

// Subtracts instead of adding, so no sum can overflow; the first test keeps the subtraction from
// wrapping. With offset 90, size 20 and limit 100, 20 <= 10 fails. An offset equal to the limit
// passes when the size is 0.
bool fits(uint64_t offset, uint64_t size, uint64_t limit) {
    return offset <= limit && size <= limit - offset;
}

// The bytes a command's body needs beyond its header, counted entries
// included; false when the command is too short for them.
bool body_fits(const uint8_t *cmd, uint32_t len) {
    // The caller must already have found that len covers the command header, since the code is
    // read here without a test.
    uint16_t code = load16(cmd + 4);
    // The count word lies directly before the entries in each use, so the first test also makes
    // the count readable. The product is taken in 64 bits: a count of 0x40000000 with 4-byte
    // entries would wrap to 0 in 32 bits and pass.
    auto counted = [&](uint32_t count_at, uint32_t entries_at, uint32_t entry) {
        if (len < entries_at) return false;
        return fits(entries_at, uint64_t(load32(cmd + count_at)) * entry, len);
    };
    // The terminator must lie inside the command, so even an empty string takes one byte. The
    // length test comes first because len - at would wrap otherwise.
    auto string_at = [&](uint32_t at) {
        return len > at && std::memchr(cmd + at, 0, len - at) != nullptr;
    };
    switch (code) {
        case RMI_CMD_VALIDATE_HANDLES:
            return counted(8, 12, sizeof(rmi_rsrc_handle_t));
        case RMI_CMD_BIND_RCCP:
        case RMI_CMD_UNBIND_RCCP:
            return counted(8, 12, 2);
        case RMI_CMD_ENUM_SELECT_RSRCS:
            return string_at(8);
        case RMI_CMD_DEFINE_CONSTRAINT:
            return len >= 8 + RMI_CONSTRAINT_SIZE;
        case RMI_CMD_UNDEFINE_CONSTRAINT:
        case RMI_CMD_GET_CONTROL_LOG:
            return len >= 12;
        case RMI_CMD_CONSTRAINT_ADVISORY:
            return counted(8, 12, 44);
        case RMI_CMD_BIND_RCP:
            return counted(8, 12, sizeof(rmi_cmd_bind_rcp_entry_t));
        case RMI_CMD_UNBIND_RCP:
        case RMI_CMD_GET_ATTR_VALUES:
        case RMI_CMD_ENABLE_PERS_NOTIFY:
        case RMI_CMD_DISABLE_PERS_NOTIFY:
            return counted(8, 12, 4);
        case RMI_CMD_DEFINE_RSRC:
            return counted(32, 36, sizeof(rmi_attr_value_rec_t));
        case RMI_CMD_UNDEFINE_RSRCS:
            return counted(32, 36, sizeof(rmi_rsrc_handle_t));
        case RMI_CMD_INTEGRITY_CHECK:
            return len >= sizeof(rmi_cmd_integrity_check_t);
        case RMI_CMD_INVOKE_ACTION:
        case RMI_CMD_INJECT_ERROR:
            return len >= sizeof(rmi_cmd_word_value_t);
        case RMI_CMD_SET_ATTR_VALUES:
            return counted(16, 20, sizeof(rmi_attr_value_rec_t));
        case RMI_CMD_ONLINE:
            return counted(36, 40, 24);
        case RMI_CMD_OFFLINE:
        case RMI_CMD_RESET:
        case RMI_CMD_SET_ACL:
        case RMI_CMD_SET_NEW_RSRC_ACL:
            return len >= sizeof(rmi_cmd_value_t);
        case RMI_CMD_START_MONITOR:
            return counted(12, 16, sizeof(rmi_cmd_monitor_entry_t));
        case RMI_CMD_STOP_MONITOR:
            return counted(12, 16, 4);
        case RMI_CMD_START_MATCH_SET:
            return string_at(sizeof(rmi_cmd_match_set_t));
        case RMI_CMD_STOP_MATCH_SET:
            return len >= 16;
    }
    // A code without a case passes on its header alone, unknown codes included.
    return true;
}

// The value area of a command: [*base, *base + *size), empty when absent.
bool value_area(uint8_t *cmd, uint32_t len, uint8_t **base, uint32_t *size) {
    // The offset counts from the start of the command, not of the packet. Both words are read
    // unchecked, so callers first require sizeof(rmi_cmd_value_area_t) bytes. With an absent
    // offset the length word is ignored; on failure the outputs are not set.
    uint32_t off = load32(cmd + 8), n = load32(cmd + 12);
    if (off == RMI_NO_OFFSET) {
        *base = nullptr;
        *size = 0;
        return true;
    }
    if (!fits(off, n, len)) return false;
    *base = cmd + off;
    *size = n;
    return true;
}

// Selects the commands whose area is checked in rmi_check_cmdgrp_pkt and whose values are
// converted in rmi_resolve_client_command_pkt. A code handled in the latter's switch must be
// listed here too, or that function returns 0 before reaching it.
bool uses_value_area(uint16_t code) {
    switch (code) {
        case RMI_CMD_DEFINE_RSRC:
        case RMI_CMD_UNDEFINE_RSRCS:
        case RMI_CMD_INVOKE_ACTION:
        case RMI_CMD_SET_ATTR_VALUES:
        case RMI_CMD_ONLINE:
        case RMI_CMD_OFFLINE:
        case RMI_CMD_RESET:
        case RMI_CMD_SET_ACL:
        case RMI_CMD_SET_NEW_RSRC_ACL:
        case RMI_CMD_INJECT_ERROR:
            return true;
    }
    return false;
}

int pmsg_error(rmi_error_ctx_t *ctx, int status) { return RMI_XLATE(ctx, RMI_XLATE_PMSG, status); }

// Converts the 8-byte value that lies 8 bytes after the type field, in place.
int resolve_pv_value(uint8_t *type_field, uint32_t expected, uint8_t *area, uint32_t size,
                     rmi_error_ctx_t *ctx) {
    // The type must be the one the command calls for, since the conversion below is told to treat
    // the slot as that type.
    if (load32(type_field) != expected) return RMI_INTERNAL(ctx);
    uint8_t *slot = type_field + 8;
    pv_pmsg_value_t in;
    // Copied out because the slot may lie at any 4-byte offset, too loosely aligned for a direct
    // access.
    std::memcpy(&in, slot, sizeof in);
    if (in.val_anchor.offset == PV_PMSG_ABSENT_OFFSET) {
        // An absent value is a null pointer for the method.
        void *none = nullptr;
        std::memcpy(slot, &none, sizeof none);
        return 0;
    }
    pv_uint32_t done = 0;
    // The slot is both source and destination, so the 8 bytes that held an offset into the area
    // hold the converted value afterwards.
    int rc = pv_pmsg_build_conv_client_values_1(nullptr, 0, static_cast<pv_data_type_t>(expected),
                                                1, slot, 8, 0, slot, 8, 0, 0, area, size, &done);
    return rc == 0 ? 0 : pmsg_error(ctx, rc);
}

// Converts the value of each record in place. Unlike resolve_pv_value it passes PV_UNKNOWN with
// the offset of data_type, so the type comes from each record. The count must already have been
// checked against the command's length, as body_fits does.
int resolve_attr_values(uint8_t *records, uint32_t count, uint8_t *area, uint32_t size,
                        rmi_error_ctx_t *ctx) {
    if (count == 0) return 0;
    pv_uint32_t done = 0;
    int rc = pv_pmsg_build_conv_client_values_1(
        nullptr, 0, PV_UNKNOWN, count, records, sizeof(rmi_attr_value_rec_t),
        offsetof(rmi_attr_value_rec_t, value), records, sizeof(rmi_attr_value_rec_t),
        offsetof(rmi_attr_value_rec_t, value), offsetof(rmi_attr_value_rec_t, data_type), area,
        size, &done);
    return rc == 0 ? 0 : pmsg_error(ctx, rc);
}

// A NUL-terminated string at an offset of the packet, or null when the
// offset is absent or the text does not end in the packet.
const char *text_at(const uint8_t *pkt, uint32_t len, uint32_t off, bool *bad) {
    // An absent offset gives null without touching *bad, which is how callers tell it from a
    // broken one. The flag is set but never cleared here, so several calls can share it and be
    // tested once at the end.
    if (off == RMI_NO_OFFSET) return nullptr;
    if (off >= len || !std::memchr(pkt + off, 0, len - off)) {
        *bad = true;
        return nullptr;
    }
    return reinterpret_cast<const char *>(pkt + off);
}

}  // namespace

// Checks a whole command group without changing it: header, tables, targets, each command, and
// last that the parts do not overlap. It has to succeed before rmi_cmdgrp_command is used, which
// follows the same offsets without tests.
int rmi_check_cmdgrp_pkt(const uint8_t *pkt, uint32_t len, rmi_error_ctx_t *ctx) {
    if (len < sizeof(rmi_cmdgrp_hdr_t) || RMI_PKT_KIND(load32(pkt)) != RMI_PKT_CMDGRP ||
        RMI_PKT_LENGTH(load32(pkt)) > len)
        return RMI_INTERNAL(ctx);
    rmi_cmdgrp_hdr_t h;
    std::memcpy(&h, pkt, sizeof h);
    // Both products are formed in 64 bits so that a large count cannot wrap. An empty target table
    // still needs an offset no greater than len.
    if (!fits(sizeof h, uint64_t(h.cmd_count) * sizeof(rmi_cmd_entry_t), len) ||
        !fits(h.targets_offset, uint64_t(h.target_count) * sizeof(rmi_target_t), len))
        return RMI_INTERNAL(ctx);
    if (h.sec_offset != RMI_NO_OFFSET && !fits(h.sec_offset, h.sec_length, len))
        return RMI_INTERNAL(ctx);
    if (h.locale_offset != RMI_NO_OFFSET && !fits(h.locale_offset, h.locale_length, len))
        return RMI_INTERNAL(ctx);
    for (uint32_t i = 0; i < h.target_count; ++i) {
        rmi_target_t t;
        std::memcpy(&t, pkt + h.targets_offset + size_t(i) * sizeof t, sizeof t);
        // A target refers to its command by index, so a group with targets but no commands is
        // refused.
        if (t.cmd_index >= h.cmd_count) return RMI_INTERNAL(ctx);
    }
    // The header with its entries, the targets and every command lie apart:
    // the reader writes into commands (work types, resolved values) and must
    // not change what it checked elsewhere.
    std::vector<std::pair<uint64_t, uint64_t>> parts;
    parts.reserve(size_t(h.cmd_count) + 2);
    parts.push_back({0, sizeof h + uint64_t(h.cmd_count) * sizeof(rmi_cmd_entry_t)});
    // An empty table is left out because its offset means nothing: a zero-length part at 50 would
    // seem to collide with a command covering 40 to 60.
    if (h.target_count)
        parts.push_back({h.targets_offset, uint64_t(h.target_count) * sizeof(rmi_target_t)});
    for (uint32_t j = 0; j < h.cmd_count; ++j) {
        uint32_t off = load32(pkt + sizeof h + size_t(j) * sizeof(rmi_cmd_entry_t));
        // The order of tests matters: the header must fit before the length in its first word is
        // read, and that length must cover the header before body_fits reads the code.
        if (!fits(off, sizeof(rmi_cmd_hdr_t), len)) return RMI_INTERNAL(ctx);
        uint32_t clen = load32(pkt + off);
        if (clen < sizeof(rmi_cmd_hdr_t) || !fits(off, clen, len) || !body_fits(pkt + off, clen))
            return RMI_INTERNAL(ctx);
        // The area is measured against clen, not len, so it cannot reach into a neighbouring
        // command. The cast only suits value_area's signature; nothing is written, and base and
        // size are dropped.
        if (uses_value_area(load16(pkt + off + 4))) {
            uint8_t *base;
            uint32_t size;
            if (clen < sizeof(rmi_cmd_value_area_t) ||
                !value_area(const_cast<uint8_t *>(pkt) + off, clen, &base, &size))
                return RMI_INTERNAL(ctx);
        }
        parts.push_back({off, clen});
    }
    // Once sorted by start, comparing neighbours is enough to find any overlap. Parts 0-60 and
    // 60-100 may touch, but a further one starting at 90 is refused because 60 + 40 > 90.
    std::sort(parts.begin(), parts.end());
    for (size_t i = 1; i < parts.size(); ++i)
        if (parts[i - 1].first + parts[i - 1].second > parts[i].first) return RMI_INTERNAL(ctx);
    return 0;
}

// Performs no checks: the packet must have passed rmi_check_cmdgrp_pkt and j must be below its
// command count. The result points into the packet; cmd_len may be null.
uint8_t *rmi_cmdgrp_command(uint8_t *pkt, uint32_t j, uint32_t *cmd_len) {
    uint32_t off = load32(pkt + sizeof(rmi_cmdgrp_hdr_t) + size_t(j) * sizeof(rmi_cmd_entry_t));
    if (cmd_len) *cmd_len = load32(pkt + off);
    return pkt + off;
}

// Checks an error record and turns its string arguments from offsets into pointers, in place. It
// must run only once per record, as a second run would read part of a pointer as an offset. An
// absent record gives 0 with *record null; on failure *record is also null, but earlier arguments
// may already be rewritten.
int rmi_resolve_client_pkt_error(uint8_t *pkt, uint32_t len, uint32_t off, uint8_t **record,
                                 rmi_error_ctx_t *ctx) {
    *record = nullptr;
    if (off == RMI_NO_OFFSET) return 0;
    if (!fits(off, sizeof(rmi_error_data_t), len)) return RMI_INTERNAL(ctx);
    uint8_t *rec = pkt + off;
    // The fixed part has just been found to fit, so the argument count can be read; the next test
    // then covers the whole record with that many arguments.
    uint32_t argc = load16(rec + offsetof(rmi_error_data_t, arg_count));
    if (!fits(off, RMI_ERROR_RECORD_SIZE(argc), len)) return RMI_INTERNAL(ctx);
    bool bad = false;
    // These three texts are only checked. Their fields stay offsets, because
    // rmi_package_client_error resolves them again from the packet.
    for (size_t field :
         {offsetof(rmi_error_data_t, ffdc_offset), offsetof(rmi_error_data_t, cat_offset),
          offsetof(rmi_error_data_t, default_offset)})
        (void)text_at(pkt, len, load32(rec + field), &bad);
    if (bad) return RMI_INTERNAL(ctx);
    // String arguments become the addresses of their texts; an absent one
    // becomes a null pointer.
    for (uint32_t i = 0; i < argc; ++i) {
        // An argument takes 12 bytes: a type word, then 8 bytes of value. Argument 2 thus starts
        // 24 bytes after the fixed part, and its value 4 bytes later.
        uint8_t *a = rec + sizeof(rmi_error_data_t) + 12 * size_t(i);
        if (load32(a) != CU_ERROR_ARG_CHAR_STR) continue;
        const char *s = text_at(pkt, len, load32(a + 4), &bad);
        if (bad) return RMI_INTERNAL(ctx);
        // The offset was read before this write, which fills the whole 8-byte value with the
        // pointer.
        std::memcpy(a + 4, &s, sizeof s);
    }
    *record = rec;
    return 0;
}

// Checks a notification by its code and, for the two codes that carry an error record, resolves it
// into *error. For the others *error stays null, which rmi_package_client_error accepts as no
// error.
int rmi_resolve_client_notification_pkt(uint8_t *pkt, uint32_t len, uint8_t **error,
                                        rmi_error_ctx_t *ctx) {
    *error = nullptr;
    if (len < sizeof(rmi_notification_hdr_t) || RMI_PKT_KIND(load32(pkt)) != RMI_PKT_NOTIFICATION ||
        RMI_PKT_LENGTH(load32(pkt)) > len)
        return RMI_INTERNAL(ctx);
    switch (load16(pkt + 4)) {
        case RMI_NOTIFY_CLIENT_ID:
        case RMI_NOTIFY_SHMSEG_ID:
            return len >= sizeof(rmi_notify_word_t) ? 0 : RMI_INTERNAL(ctx);
        case RMI_NOTIFY_ASYNC_ERROR:
            if (len < sizeof(rmi_notify_async_error_t)) return RMI_INTERNAL(ctx);
            return rmi_resolve_client_pkt_error(pkt, len, load32(pkt + 20), error, ctx);
        // The word at 24 counts the bytes that follow the fixed part; no terminator is required
        // among them.
        case RMI_NOTIFY_MESSAGE:
            if (len < sizeof(rmi_notify_message_t) ||
                !fits(sizeof(rmi_notify_message_t), load32(pkt + 24), len))
                return RMI_INTERNAL(ctx);
            return 0;
        // The word at 32 counts 4-byte items after the fixed part, and the error record's offset
        // is at 24. Both are read only after the length test.
        case RMI_NOTIFY_SEND_MESSAGE_ERROR:
            if (len < sizeof(rmi_notify_send_message_error_t) ||
                !fits(sizeof(rmi_notify_send_message_error_t), uint64_t(load32(pkt + 32)) * 4, len))
                return RMI_INTERNAL(ctx);
            return rmi_resolve_client_pkt_error(pkt, len, load32(pkt + 24), error, ctx);
    }
    // Other codes pass with only the header checked.
    return 0;
}

// Builds a cu_error_t from a record that rmi_resolve_client_pkt_error has already handled, since
// string arguments must be pointers by now. pkt and len must describe the packet holding the
// record, because the text offsets count from its start. A null record gives 0 and a null *out.
int rmi_package_client_error(const uint8_t *rec, const uint8_t *pkt, uint32_t len, cu_error_t **out,
                             rmi_error_ctx_t *ctx) {
    *out = nullptr;
    if (!rec) return 0;
    // The package points into the record and its strings, as the packet
    // carried them: it must be released before the message is freed. Its
    // argument vector is the record's own, which has the layout of
    // cu_error_arg_t and needs its alignment.
    if (reinterpret_cast<uintptr_t>(rec) % alignof(cu_error_arg_t) != 0) return RMI_INTERNAL(ctx);
    bool bad = false;
    const char *ffdc =
        text_at(pkt, len, load32(rec + offsetof(rmi_error_data_t, ffdc_offset)), &bad);
    const char *cat = text_at(pkt, len, load32(rec + offsetof(rmi_error_data_t, cat_offset)), &bad);
    const char *def =
        text_at(pkt, len, load32(rec + offsetof(rmi_error_data_t, default_offset)), &bad);
    if (bad) return RMI_INTERNAL(ctx);
    uint32_t argc = load16(rec + offsetof(rmi_error_data_t, arg_count));
    auto *args =
        reinterpret_cast<cu_error_arg_t *>(const_cast<uint8_t *>(rec) + sizeof(rmi_error_data_t));
    // Rewrites the arguments in the record itself, despite the const parameter, so that each
    // 8-byte value has the form its type needs in memory.
    for (uint32_t i = 0; i < argc; ++i) {
        uint8_t *a = reinterpret_cast<uint8_t *>(&args[i]);
        uint32_t type = load32(a);
        if (type == CU_ERROR_ARG_LONG) {
            // A 32-bit long on the wire; this platform's is 64 bits wide.
            int64_t v = static_cast<int32_t>(load32(a + 4));
            // The value passed through int32_t, which keeps the sign: 0xFFFFFFFE is stored as -2,
            // not as 4294967294.
            std::memcpy(a + 4, &v, sizeof v);
        } else if (type == CU_ERROR_ARG_VOID_PTR || type == CU_ERROR_ARG_INT) {
            // These types use the first four bytes of the value; the rest is cleared so that
            // leftover packet bytes do not become part of a pointer.
            std::memset(a + 8, 0, 4);
        } else if (type != CU_ERROR_ARG_LONG_LONG && type != CU_ERROR_ARG_DOUBLE &&
                   type != CU_ERROR_ARG_CHAR_STR) {
            // A reserved or unknown type travels as a zero integer.
            store32(a, CU_ERROR_ARG_INT);
            std::memset(a + 4, 0, 8);
        }
    }
    int id = static_cast<int>(load32(rec));
    int rc = cu_apkg_error_1(out, id, ffdc, cat,
                             static_cast<int>(load32(rec + offsetof(rmi_error_data_t, msg_set))),
                             static_cast<int>(load32(rec + offsetof(rmi_error_data_t, msg_num))),
                             def, argc ? args : nullptr, argc);
    // Success is recognised by the call handing back the id it was given; any other result counts
    // as failure.
    if (rc != id) {
        *out = nullptr;  // the shared internal-failure record, not ours to release
        return RMI_INTERNAL(ctx);
    }
    return 0;
}

// Converts the values of one command in place, so that their offsets into the value area become
// addresses. cmd and len are the command's own, as rmi_cmdgrp_command gives them. It must run once
// per command, because converted slots no longer hold offsets.
int rmi_resolve_client_command_pkt(uint8_t *cmd, uint32_t len, rmi_error_ctx_t *ctx) {
    if (len < sizeof(rmi_cmd_hdr_t)) return RMI_INTERNAL(ctx);
    uint16_t code = load16(cmd + 4);
    if (!uses_value_area(code)) return 0;
    if (!rmi_API.conversion_flag) return RMI_INTERNAL(ctx);
    uint8_t *area;
    uint32_t size;
    // The size test makes the offset and length words readable, and body_fits vouches for the
    // counts that the cases below pass on.
    if (len < sizeof(rmi_cmd_value_area_t) || !body_fits(cmd, len) ||
        !value_area(cmd, len, &area, &size))
        return RMI_INTERNAL(ctx);
    switch (code) {
        case RMI_CMD_DEFINE_RSRC:
            // Attributes go first; if they fail, the value behind the type field at 16 is left
            // unconverted. That value fills 24 to 31, just before the count at 32.
            if (int rc = resolve_attr_values(cmd + sizeof(rmi_cmd_define_t), load32(cmd + 32), area,
                                             size, ctx);
                rc != 0)
                return rc;
            return resolve_pv_value(cmd + 16, PV_SD_PTR, area, size, ctx);
        case RMI_CMD_SET_ATTR_VALUES:
            return resolve_attr_values(cmd + sizeof(rmi_cmd_set_attrs_t), load32(cmd + 16), area,
                                       size, ctx);
        case RMI_CMD_UNDEFINE_RSRCS:
        case RMI_CMD_OFFLINE:
        case RMI_CMD_RESET:
            return resolve_pv_value(cmd + 16, PV_SD_PTR, area, size, ctx);
        case RMI_CMD_INVOKE_ACTION:
        case RMI_CMD_ONLINE:
        case RMI_CMD_INJECT_ERROR:
            // The type is at 20 here, so the value fills 28 to 35; for RMI_CMD_ONLINE the entry
            // count follows at 36.
            return resolve_pv_value(cmd + 20, PV_SD_PTR, area, size, ctx);
        case RMI_CMD_SET_ACL:
        case RMI_CMD_SET_NEW_RSRC_ACL:
            // An ACL travels as binary data, not as the structured data the other commands expect,
            // so a different type is demanded.
            return resolve_pv_value(cmd + 16, PV_BINARY_PTR, area, size, ctx);
    }
    return 0;
}
