// Building outgoing packets: notifications and responses.
#include <pv/pmsg.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "packet.h"
#include "packet_layout.h"
#include "trace.h"

using rmi::Layout;
using rmi::load16;
using rmi::load32;
using rmi::store16;
using rmi::store32;

namespace {

constexpr uint32_t kAreaStep = 256;
constexpr int kNoMemory = RM_COMMON_ERROR(1);

// Rounds a byte count up to whole steps of 256: 1 and 256 give 256, 257 gives 512, and 0 stays 0.
// Callers that need memory even for nothing must therefore pass at least 1.
uint32_t round_area(uint64_t n) {
    return static_cast<uint32_t>((n + kAreaStep - 1) / kAreaStep * kAreaStep);
}

// Rederives the layout from the kind in word 0 and the code at byte 4, so the packet stores no
// layout of its own. Both init functions must have written those two fields before a filler runs.
// The size test keeps the two reads inside the buffer; an unallocated packet or another kind gives
// false.
bool layout_of(const rmi_pkt_t *pkt, Layout *l) {
    if (!pkt->fixed || pkt->fixed_size < 8) return false;
    uint32_t kind = RMI_PKT_KIND(load32(pkt->fixed));
    uint32_t code = load16(pkt->fixed + 4);
    if (kind == RMI_PKT_NOTIFICATION) return rmi::notification_layout(code, l);
    if (kind == RMI_PKT_RESPONSE) return rmi::response_layout(code, l);
    return false;
}

uint32_t count_of(const rmi_pkt_t *pkt, const Layout &l) {
    // Position 0 is word 0 of the packet and can never hold a count, so count_at 0 serves as the
    // mark of a layout without entries.
    return l.count_at ? load32(pkt->fixed + l.count_at) : 0;
}

// The bytes one error record and its strings take in the error area.
uint64_t error_bytes(const cu_error_t *e) {
    if (!e || e->cu_error_id == 0) return 0;
    // A null string still costs one byte, because rmi_copy_error_to_pkt stores it as an empty
    // string with its terminator. With a catalog name of 5 characters, a null FFDC id and a
    // default message of 1 character, the strings take 6 + 1 + 2 = 9 bytes.
    auto len = [](const char *s) -> uint64_t { return s ? std::strlen(s) + 1 : 1; };
    // The argument count is capped at 0xFFFF because the record stores it in 16 bits. The loop
    // below and rmi_copy_error_to_pkt apply the same cap; if they differed, the copy could write
    // past the room reserved from this sum.
    uint64_t n = RMI_ERROR_RECORD_SIZE(e->cu_arg_cnt > 0xFFFF ? 0xFFFF : e->cu_arg_cnt);
    n += len(e->cu_msg_cat) + len(e->cu_ffdc_id) + len(e->cu_msg_default);
    for (uint32_t i = 0; i < e->cu_arg_cnt && i < 0xFFFF; ++i)
        if (e->cu_args[i].cu_arg_type == CU_ERROR_ARG_CHAR_STR)
            n += len(e->cu_args[i].cu_arg_value.cu_arg_char_str);
    return n;
}

// Whether the packet stays within the 24-bit length of word 0 after adding
// `entries` entries, error bytes and value bytes.
bool fits_length(const rmi_pkt_t *pkt, const Layout &l, uint32_t entries, uint64_t err,
                 uint64_t val) {
    // Counts the entries in use, not the allocated size, since spare capacity is not part of the
    // packet's length. With base 40, entry size 16 and 2 entries present, one more gives 40 + 16 *
    // 3 = 88 bytes, to which both areas and the new bytes are added.
    uint64_t fixed = l.base + uint64_t(l.entry) * (count_of(pkt, l) + entries);
    return fixed + pkt->errors_used + err + pkt->values_used + val <= RMI_PKT_MAX_LENGTH;
}

// Makes room for one more entry: a fixed capacity refuses, a growing one
// reallocates with room for `growth` more.
int room_for_entry(rmi_pkt_t *pkt, const Layout &l, rmi_error_ctx_t *ctx) {
    // Room is judged by capacity alone, so capacity and fixed_size must move together. With entry
    // size 24 and growth 16, a full packet of 424 bytes becomes 808 bytes and its capacity rises
    // from 16 to 32.
    if (count_of(pkt, l) < pkt->capacity) return 0;
    if (l.growth == 0) return RMI_ERROR(ctx, 0, RM_ETOO_MUCH_DATA);
    uint64_t size = uint64_t(pkt->fixed_size) + uint64_t(l.entry) * l.growth;
    if (size > RMI_PKT_MAX_LENGTH) return RMI_ERROR(ctx, 0, RM_ETOO_MUCH_DATA);
    auto *p = static_cast<uint8_t *>(std::realloc(pkt->fixed, size));
    if (!p) return RMI_ERROR(ctx, 0, kNoMemory);
    // The fillers leave some fields of an entry unwritten and count on them being 0, so the new
    // tail must be cleared as calloc cleared the first part.
    std::memset(p + pkt->fixed_size, 0, size - pkt->fixed_size);
    pkt->fixed = p;
    pkt->fixed_size = static_cast<uint32_t>(size);
    pkt->capacity += l.growth;
    return 0;
}

// The place of the next entry; the count is raised by commit().
uint8_t *next_entry(rmi_pkt_t *pkt, const Layout &l) {
    return pkt->fixed + l.base + size_t(l.entry) * count_of(pkt, l);
}
// Raising the count is what makes an entry part of the packet: until then the length computations
// ignore its bytes and the next filler gets the same slot. It must therefore come after the last
// step that can fail.
void commit(rmi_pkt_t *pkt, const Layout &l) {
    store32(pkt->fixed + l.count_at, count_of(pkt, l) + 1);
    pkt->data_flag |= RMI_PKT_DATA_ADDED;
}

// Checks the layout, the room for an entry and the 24-bit length.
int begin_entry(rmi_pkt_t *pkt, Layout *l, uint64_t err, uint64_t val, rmi_error_ctx_t *ctx) {
    if (!layout_of(pkt, l) || l->count_at == 0) return RMI_INTERNAL(ctx);
    // A full packet of fixed capacity is refused before the length is computed, and the length is
    // tested before the buffer grows, so a refused entry leaves the packet as it was.
    if (count_of(pkt, *l) >= pkt->capacity && l->growth == 0)
        return RMI_ERROR(ctx, 0, RM_ETOO_MUCH_DATA);
    if (!fits_length(pkt, *l, 1, err, val)) return RMI_ERROR(ctx, 0, RM_ETOO_MUCH_DATA);
    return room_for_entry(pkt, *l, ctx);
}

// Ensures size free bytes in the value area and a buffer that is not null, even for a size of 0.
// With 256 bytes allocated, 200 used and 100 wanted, the 56 free are too few and the area grows to
// 512. It may move the area, so positions in it are kept as offsets.
int grow_values(rmi_pkt_t *pkt, uint32_t size, rmi_error_ctx_t *ctx) {
    if (pkt->values_size - pkt->values_used >= size && pkt->values) return 0;
    // The whole request is added to the old size, not just the shortfall, so the free space
    // afterwards covers size whatever was used before.
    uint64_t grown = uint64_t(pkt->values_size) + round_area(size ? size : 1);
    if (grown > RMI_PKT_MAX_LENGTH) return RMI_ERROR(ctx, 0, RM_ETOO_MUCH_DATA);
    auto *p = static_cast<uint8_t *>(std::realloc(pkt->values, grown));
    if (!p) return RMI_ERROR(ctx, 0, kNoMemory);
    std::memset(p + pkt->values_size, 0, grown - pkt->values_size);
    pkt->values = p;
    pkt->values_size = static_cast<uint32_t>(grown);
    return 0;
}

// The data type a manager put in a record, read as a number: it may hold a
// value that is no data type at all.
pv_data_type_t type_of(const rm_attribute_value *v) {
    static_assert(sizeof v->rm_data_type == sizeof(uint32_t));
    uint32_t t;
    // Copied as raw bytes because loading an enum object that holds a number outside its range is
    // undefined behaviour, and the compiler could then drop the range test below.
    std::memcpy(&t, &v->rm_data_type, sizeof t);
    // Every number above the maximum collapses to the maximum plus one, so an invalid type stays
    // invalid for the pmsg calls and cannot turn into a valid one.
    return static_cast<pv_data_type_t>(t > PV_DATA_TYPE_MAX ? PV_DATA_TYPE_MAX + 1 : t);
}

int pmsg_error(rmi_error_ctx_t *ctx, int status) { return RMI_XLATE(ctx, RMI_XLATE_PMSG, status); }

// The size a value takes in the value data area.
int value_size(pv_data_type_t type, const pv_value_t *value, uint32_t *size, rmi_error_ctx_t *ctx) {
    pv_pmsg_len_t n = 0;
    int rc = pv_pmsg_size_conv_protocol_value_1(0, 0, type, value, &n);
    if (rc != 0) return pmsg_error(ctx, rc);
    *size = n;
    return 0;
}

// An error offset field: the error record appended, or RMI_NO_OFFSET.
int put_error(rmi_pkt_t *pkt, uint8_t *field, const cu_error_t *error, rmi_error_ctx_t *ctx) {
    uint32_t off;
    if (int rc = rmi_copy_error_to_pkt(pkt, error, &off, ctx); rc != 0) return rc;
    store32(field, off);
    return 0;
}

// Adds an entry whose only indirect part is its error: the error record is
// appended and its offset put in, write fills the entry's fixed fields, and
// the entry is committed; nothing is committed when a step fails.
template <class Write>
int error_only_entry(rmi_pkt_t *pkt, const cu_error_t *error, rmi_error_ctx_t *ctx, Write write) {
    Layout l;
    int rc = begin_entry(pkt, &l, error_bytes(error), 0, ctx);
    if (rc != 0) return rc;
    uint8_t *e = next_entry(pkt, l);
    rc = put_error(pkt, e + l.entry_error, error, ctx);
    if (rc != 0) return rc;
    // write cannot fail and must leave the error field alone, since its offset is already in
    // place. If put_error failed, neither the count nor errors_used has moved, so the caller can
    // go on using the packet.
    write(e);
    commit(pkt, l);
    return 0;
}

// An absent handle becomes zero bytes, written explicitly so the result does not depend on what
// the slot held.
void put_handle(uint8_t *p, const pv_resource_handle_t *h) {
    if (h)
        std::memcpy(p, h, sizeof(rmi_rsrc_handle_t));
    else
        std::memset(p, 0, sizeof(rmi_rsrc_handle_t));
}

}  // namespace

// Allocates base plus count entries at once, with the count field itself still 0: the count
// parameter is the capacity, and entries are counted as they are committed. On failure the packet
// is left without buffers, which rmi_xmit_pkt and rmi_free_pkt_buffers accept.
int rmi_init_notification_pkt(rmi_pkt_t *pkt, const void *object, uint32_t code, uint32_t count,
                              rmi_error_ctx_t *ctx) {
    *pkt = rmi_pkt_t{};
    Layout l;
    // A code must be in the notification range and also have a layout; the second test fills the
    // sizes used below. A refused code is traced before the internal error is returned.
    if (code < RMI_NOTIFY_RMGR_ID || code > RMI_NOTIFY_SHMSEG_EXHAUSTED ||
        !rmi::notification_layout(code, &l)) {
        (void)tr_record_data_1(RMI_TRACE_COMPONENT, RMI_TR_BAD_NOTIFY_CODE, 1, &code, sizeof code);
        return RMI_INTERNAL(ctx);
    }
    // Computed in 64 bits so that a large count cannot wrap around to a small allocation. With
    // base 48, entry size 24 and count 3 the buffer has 120 bytes.
    uint64_t size = l.base + uint64_t(l.entry) * count;
    if (size > RMI_PKT_MAX_LENGTH) return RMI_ERROR(ctx, 0, RM_ETOO_MUCH_DATA);
    pkt->fixed = static_cast<uint8_t *>(std::calloc(size, 1));
    if (!pkt->fixed) return RMI_ERROR(ctx, 0, kNoMemory);
    pkt->fixed_size = static_cast<uint32_t>(size);
    pkt->capacity = count;
    // The kind is needed now because layout_of reads it; the length stays 0 until
    // rmi_prepare_pkt_for_xmit knows the total.
    store32(pkt->fixed, RMI_PKT_WORD0(RMI_PKT_NOTIFICATION, 0));
    store16(pkt->fixed + 4, static_cast<uint16_t>(code));
    rmi_target_t t;
    rmi_copy_object_to_target(object, &t);
    std::memcpy(pkt->fixed + offsetof(rmi_notification_hdr_t, target), &t, sizeof t);
    return 0;
}

// The caller chooses both sizes, and just the base is checked here. fixed_size must cover the base
// plus capacity entries, because room_for_entry looks at capacity and not at the bytes. A null
// group or target leaves its fields 0.
int rmi_init_response_pkt(rmi_pkt_t *pkt, const rmi_cmdgrp_hdr_t *group, uint16_t code,
                          uint32_t cmd_index, const rmi_target_t *target, uint32_t fixed_size,
                          uint32_t capacity, rmi_error_ctx_t *ctx) {
    *pkt = rmi_pkt_t{};
    Layout l;
    if (!rmi::response_layout(code, &l) || fixed_size < l.base || fixed_size > RMI_PKT_MAX_LENGTH)
        return RMI_INTERNAL(ctx);
    pkt->fixed = static_cast<uint8_t *>(std::calloc(fixed_size, 1));
    if (!pkt->fixed) return RMI_ERROR(ctx, 0, kNoMemory);
    pkt->fixed_size = fixed_size;
    pkt->capacity = capacity;
    rmi_response_hdr_t h{};
    h.word0 = RMI_PKT_WORD0(RMI_PKT_RESPONSE, 0);
    h.code = code;
    h.group_id = group ? group->group_id : 0;
    h.daemon_word = group ? group->daemon_word : 0;
    h.cmd_index = cmd_index;
    if (target) h.target = *target;  // hubd matches the echo byte for byte
    std::memcpy(pkt->fixed, &h, sizeof h);
    // Packet-wide error fields start absent.
    if (l.whole_error >= 0) store32(pkt->fixed + l.whole_error, RMI_NO_OFFSET);
    return 0;
}

// Grows the error area by needed bytes rounded up to 256, or by one step when needed is 0. Unlike
// grow_values it takes the shortfall, not the full request: with 256 allocated, 200 used and 300
// wanted, the caller passes 244 and gets 512 bytes, 312 of them free.
int rmi_resize_pkt_data_buffer(rmi_pkt_t *pkt, uint32_t needed, rmi_error_ctx_t *ctx) {
    uint64_t grown = uint64_t(pkt->errors_size) + (needed ? round_area(needed) : kAreaStep);
    if (grown > RMI_PKT_MAX_LENGTH) return RMI_ERROR(ctx, 0, RM_ETOO_MUCH_DATA);
    auto *p = static_cast<uint8_t *>(std::realloc(pkt->errors, grown));
    if (!p) return RMI_ERROR(ctx, 0, kNoMemory);
    std::memset(p + pkt->errors_size, 0, grown - pkt->errors_size);
    pkt->errors = p;
    pkt->errors_size = static_cast<uint32_t>(grown);
    return 0;
}

int rmi_copy_error_to_pkt(rmi_pkt_t *pkt, const cu_error_t *e, uint32_t *offset,
                          rmi_error_ctx_t *ctx) {
    *offset = RMI_NO_OFFSET;
    if (!e || e->cu_error_id == 0) return 0;
    uint64_t need = error_bytes(e);
    // This bounds the error area by itself. The limit for the packet as a whole is kept by
    // fits_length in the fillers and again by rmi_prepare_pkt_for_xmit.
    if (uint64_t(pkt->errors_used) + need > RMI_PKT_MAX_LENGTH)
        return RMI_ERROR(ctx, 0, RM_ETOO_MUCH_DATA);
    if (!pkt->errors)
        if (int rc = rmi_resize_pkt_data_buffer(pkt, 0, ctx); rc != 0) return rc;
    if (pkt->errors_size - pkt->errors_used < need)
        if (int rc = rmi_resize_pkt_data_buffer(
                pkt, static_cast<uint32_t>(need - (pkt->errors_size - pkt->errors_used)), ctx);
            rc != 0)
            return rc;
    uint32_t argc = e->cu_arg_cnt > 0xFFFF ? 0xFFFF : e->cu_arg_cnt;
    uint32_t at = pkt->errors_used;
    // Taken after the growth above, since realloc may have moved the area. From here on nothing
    // reallocates, so rec stays valid while the strings are appended.
    uint8_t *rec = pkt->errors + at;
    // Strings start right behind the argument slots, in the order catalog, FFDC id, default
    // message, then string arguments. For a record at offset 0 with record size 52 and a catalog
    // name of 5 characters, the catalog goes to 52 and the FFDC id to 58.
    uint32_t pos = at + RMI_ERROR_RECORD_SIZE(argc);
    // Argument slots are 12 bytes: a type word and 8 bytes of payload. Clearing them makes the
    // second payload word 0 for arguments that fill one word, and both words 0 for an unknown
    // type.
    std::memset(rec, 0, RMI_ERROR_RECORD_SIZE(argc));
    auto put_string = [&](const char *s) {
        if (!s) s = "";
        size_t n = std::strlen(s) + 1;
        std::memcpy(pkt->errors + pos, s, n);
        uint32_t where = pos;
        pos += static_cast<uint32_t>(n);
        return where;
    };
    store32(rec + offsetof(rmi_error_data_t, error_id), static_cast<uint32_t>(e->cu_error_id));
    store32(rec + offsetof(rmi_error_data_t, msg_set), static_cast<uint32_t>(e->cu_msg_set));
    store32(rec + offsetof(rmi_error_data_t, msg_num), static_cast<uint32_t>(e->cu_msg_num));
    store16(rec + offsetof(rmi_error_data_t, arg_count), static_cast<uint16_t>(argc));
    store32(rec + offsetof(rmi_error_data_t, cat_offset), put_string(e->cu_msg_cat));
    store32(rec + offsetof(rmi_error_data_t, ffdc_offset), put_string(e->cu_ffdc_id));
    store32(rec + offsetof(rmi_error_data_t, default_offset), put_string(e->cu_msg_default));
    for (uint32_t i = 0; i < argc; ++i) {
        const cu_error_arg_t &a = e->cu_args[i];
        uint8_t *p = rec + sizeof(rmi_error_data_t) + 12 * size_t(i);
        store32(p, static_cast<uint32_t>(a.cu_arg_type));
        switch (a.cu_arg_type) {
            case CU_ERROR_ARG_INT:
                store32(p + 4, static_cast<uint32_t>(a.cu_arg_value.cu_arg_int));
                break;
            // The slot takes the low 32 bits of a long, and likewise of a pointer below; where
            // these types have 64 bits the upper half is not sent.
            case CU_ERROR_ARG_LONG:
                store32(p + 4, static_cast<uint32_t>(a.cu_arg_value.cu_arg_long));
                break;
            case CU_ERROR_ARG_VOID_PTR:
                store32(p + 4, static_cast<uint32_t>(
                                   reinterpret_cast<uintptr_t>(a.cu_arg_value.cu_arg_void_ptr)));
                break;
            // Both types are 8 bytes wide and are copied as raw bytes from the start of the union,
            // so no numeric conversion touches a double.
            case CU_ERROR_ARG_LONG_LONG:
            case CU_ERROR_ARG_DOUBLE:
                std::memcpy(p + 4, &a.cu_arg_value, 8);
                break;
            case CU_ERROR_ARG_CHAR_STR:
                store32(p + 4, put_string(a.cu_arg_value.cu_arg_char_str));
                break;
            // An argument of unknown type is traced but does not fail the copy: the receiver gets
            // its type word with a zero payload, and the rest of the error is kept.
            default:
                (void)tr_record_data_1(RMI_TRACE_COMPONENT, RMI_TR_BAD_ERROR_ARG, 1, &a.cu_arg_type,
                                       sizeof a.cu_arg_type);
                break;
        }
    }
    // The area is claimed as the last step, so an early return above leaves errors_used as it was.
    pkt->errors_used = pos;
    *offset = at;
    return 0;
}

// Converts a value into the value area and puts its descriptor in the fixed part. The bytes at out
// + 4 to out + 7 are not touched; callers that use them must fill them.
int rmi_copy_pv_value_to_pkt(rmi_pkt_t *pkt, pv_data_type_t type, const pv_value_t *value,
                             uint8_t *out, rmi_error_ctx_t *ctx) {
    uint32_t size = 0;
    if (int rc = value_size(type, value, &size, ctx); rc != 0) return rc;
    if (uint64_t(pkt->values_used) + size > RMI_PKT_MAX_LENGTH)
        return RMI_ERROR(ctx, 0, RM_ETOO_MUCH_DATA);
    if (int rc = grow_values(pkt, size, ctx); rc != 0) return rc;
    pv_pmsg_value_t slot{};
    // The builder gets the start of the area plus the used count and advances the latter. The
    // packet takes over the new count only on success, so a failed conversion's bytes are
    // overwritten by the next value.
    pv_pmsg_off_t used = pkt->values_used;
    int rc = pv_pmsg_build_conv_protocol_value_1(nullptr, 0, type, value, &slot, pkt->values,
                                                 pkt->values_size, &used);
    if (rc != 0) return pmsg_error(ctx, rc);
    pkt->values_used = used;
    store32(out, static_cast<uint32_t>(type));
    std::memcpy(out + 8, &slot, sizeof slot);
    return 0;
}

int rmi_copy_attr_value_to_pkt(rmi_pkt_t *pkt, const rm_attribute_value *v,
                               rmi_attr_value_rec_t *out, rmi_error_ctx_t *ctx) {
    // Built in a local record because the layout differs: the call below leaves type, gap, value,
    // and the two stores turn that into id, type, value. out is written only when the conversion
    // succeeded.
    uint8_t rec[sizeof(rmi_attr_value_rec_t)];
    if (int rc = rmi_copy_pv_value_to_pkt(pkt, type_of(v), &v->rm_value, rec, ctx); rc != 0)
        return rc;
    store32(rec, v->rm_attribute_id);
    store32(rec + 4, static_cast<uint32_t>(type_of(v)));
    std::memcpy(out, rec, sizeof rec);
    return 0;
}

// For responses whose error field covers the whole packet instead of an entry. Success also has to
// be recorded through this call: it stores RMI_NO_OFFSET and sets the data flag, which marks the
// packet as answered.
int rmi_copy_data_to_simple_rsp_pkt(rmi_pkt_t *pkt, const cu_error_t *error, rmi_error_ctx_t *ctx) {
    Layout l;
    if (!layout_of(pkt, &l) || l.whole_error < 0) return RMI_INTERNAL(ctx);
    if (!fits_length(pkt, l, 0, error_bytes(error), 0)) return RMI_ERROR(ctx, 0, RM_ETOO_MUCH_DATA);
    if (int rc = put_error(pkt, pkt->fixed + l.whole_error, error, ctx); rc != 0) return rc;
    pkt->data_flag |= RMI_PKT_DATA_ADDED;
    return 0;
}

int rmi_copy_data_to_simple_class_id_rsp_pkt(rmi_pkt_t *pkt, uint16_t class_id,
                                             const cu_error_t *error, rmi_error_ctx_t *ctx) {
    return error_only_entry(pkt, error, ctx, [&](uint8_t *e) {
        store32(e, class_id);  // the reserved half stays 0
    });
}

int rmi_copy_data_to_bind_rcp_rsp_pkt(rmi_pkt_t *pkt, const pv_resource_handle_t *handle,
                                      uint32_t daemon_word, uint16_t class_id, uint32_t token,
                                      const cu_error_t *error, rmi_error_ctx_t *ctx) {
    return error_only_entry(pkt, error, ctx, [&](uint8_t *e) {
        put_handle(e, handle);
        // The class id is written as a full word: its upper half is zero.
        store32(e + offsetof(rmi_rsp_bind_rcp_entry_t, class_id), class_id);
        store32(e + offsetof(rmi_rsp_bind_rcp_entry_t, rsrc_token), token);
        store32(e + offsetof(rmi_rsp_bind_rcp_entry_t, daemon_word), daemon_word);
    });
}

int rmi_copy_data_to_unbind_rcp_rsp_pkt(rmi_pkt_t *pkt, uint32_t token, const cu_error_t *error,
                                        rmi_error_ctx_t *ctx) {
    return error_only_entry(pkt, error, ctx, [&](uint8_t *e) { store32(e, token); });
}

int rmi_copy_data_to_simple_rsrc_hndl_rsp_pkt(rmi_pkt_t *pkt, const pv_resource_handle_t *handle,
                                              const cu_error_t *error, rmi_error_ctx_t *ctx) {
    return error_only_entry(pkt, error, ctx, [&](uint8_t *e) { put_handle(e, handle); });
}

// An enumeration reports either handles or one error for the whole packet. An error sets the count
// back to 0, so handles added before it are not sent; a handle appends an entry and clears the
// packet's error; neither of them gives an empty result.
int rmi_copy_data_to_enum_rsrc_rsp_pkt(rmi_pkt_t *pkt, const pv_resource_handle_t *handle,
                                       const cu_error_t *error, rmi_error_ctx_t *ctx) {
    Layout l;
    if (!layout_of(pkt, &l) || l.whole_error < 0 || l.count_at == 0) return RMI_INTERNAL(ctx);
    // begin_entry is not used here because an error takes no entry, and a full packet must still
    // be able to report one.
    if (error && error->cu_error_id != 0) {
        if (!fits_length(pkt, l, 0, error_bytes(error), 0))
            return RMI_ERROR(ctx, 0, RM_ETOO_MUCH_DATA);
        if (int rc = put_error(pkt, pkt->fixed + l.whole_error, error, ctx); rc != 0) return rc;
        store32(pkt->fixed + l.count_at, 0);
    } else if (handle) {
        if (int rc = begin_entry(pkt, &l, 0, 0, ctx); rc != 0) return rc;
        put_handle(next_entry(pkt, l), handle);
        store32(pkt->fixed + l.whole_error, RMI_NO_OFFSET);
        commit(pkt, l);
    } else {
        store32(pkt->fixed + l.count_at, 0);
        store32(pkt->fixed + l.whole_error, RMI_NO_OFFSET);
    }
    pkt->data_flag |= RMI_PKT_DATA_ADDED;
    return 0;
}

int rmi_copy_data_to_integrity_ck_rsp_pkt(rmi_pkt_t *pkt, uint32_t severity, uint32_t integer,
                                          const cu_error_t *error, rmi_error_ctx_t *ctx) {
    return error_only_entry(pkt, error, ctx, [&](uint8_t *e) {
        store32(e, severity);
        store32(e + 4, integer);
    });
}

// An entry carries either structured data or an error. The value is sized and converted only
// without an error; otherwise its type and descriptor are left unwritten. The integer is stored in
// both cases.
int rmi_copy_data_to_action_rsp_pkt(rmi_pkt_t *pkt, uint32_t integer,
                                    const pv_structured_data_t *sd, const cu_error_t *error,
                                    rmi_error_ctx_t *ctx) {
    Layout l;
    bool has_error = error && error->cu_error_id != 0;
    pv_value_t v{};
    v.ptr_sd = const_cast<pv_structured_data_t *>(sd);
    uint32_t vsize = 0;
    if (!has_error)
        if (int rc = value_size(PV_SD_PTR, &v, &vsize, ctx); rc != 0) return rc;
    if (int rc = begin_entry(pkt, &l, error_bytes(error), vsize, ctx); rc != 0) return rc;
    uint8_t *e = next_entry(pkt, l);
    if (has_error) {
        if (int rc = put_error(pkt, e + l.entry_error, error, ctx); rc != 0) return rc;
    } else {
        // Passing e + 4 puts the data type at byte 4 and the protocol value at byte 12, leaving
        // byte 0 for the integer.
        if (int rc = rmi_copy_pv_value_to_pkt(pkt, PV_SD_PTR, &v, e + 4, ctx); rc != 0) return rc;
        store32(e + l.entry_error, RMI_NO_OFFSET);
    }
    store32(e, integer);
    commit(pkt, l);
    return 0;
}

int rmi_copy_data_to_constraint_rsp_pkt(rmi_pkt_t *pkt, const void *constraint,
                                        rmi_error_ctx_t *ctx) {
    // No constraint is not a failure: nothing is added, and the data flag is not set by this call.
    if (!constraint) return 0;
    Layout l;
    if (int rc = begin_entry(pkt, &l, 0, 0, ctx); rc != 0) return rc;
    std::memcpy(next_entry(pkt, l), constraint, RMI_CONSTRAINT_SIZE);
    commit(pkt, l);
    return 0;
}

int rmi_copy_data_to_attr_value_rsp_pkt(rmi_pkt_t *pkt, const rm_attribute_value *value,
                                        rmi_error_ctx_t *ctx) {
    Layout l;
    uint32_t vsize = 0;
    // type_of is applied both here and in rmi_copy_attr_value_to_pkt, so the size checked against
    // the limit belongs to the same type that is later converted.
    if (int rc = value_size(type_of(value), &value->rm_value, &vsize, ctx); rc != 0) return rc;
    if (int rc = begin_entry(pkt, &l, 0, vsize, ctx); rc != 0) return rc;
    uint8_t *e = next_entry(pkt, l);
    rmi_attr_value_rec_t rec;
    if (int rc = rmi_copy_attr_value_to_pkt(pkt, value, &rec, ctx); rc != 0) return rc;
    std::memcpy(e, &rec, sizeof rec);
    store32(e + l.entry_error, RMI_NO_OFFSET);
    commit(pkt, l);
    return 0;
}

int rmi_copy_error_to_attr_value_rsp_pkt(rmi_pkt_t *pkt, uint32_t attr_id, const cu_error_t *error,
                                         rmi_error_ctx_t *ctx) {
    return error_only_entry(pkt, error, ctx, [&](uint8_t *e) {
        store32(e, attr_id);  // data type 0 and a zero value
    });
}

int rmi_copy_data_to_monitor_rsp_pkt(rmi_pkt_t *pkt, const rm_attribute_value *value,
                                     uint32_t cell_offset, rmi_error_ctx_t *ctx) {
    Layout l;
    uint32_t vsize = 0;
    if (int rc = value_size(type_of(value), &value->rm_value, &vsize, ctx); rc != 0) return rc;
    if (int rc = begin_entry(pkt, &l, 0, vsize, ctx); rc != 0) return rc;
    uint8_t *e = next_entry(pkt, l);
    rmi_attr_value_rec_t rec;
    if (int rc = rmi_copy_attr_value_to_pkt(pkt, value, &rec, ctx); rc != 0) return rc;
    // The entry is the cell offset, then the attribute record from byte 4, then the error offset.
    // The error variant below keeps this order, with the attribute id at byte 4.
    store32(e, cell_offset);
    std::memcpy(e + 4, &rec, sizeof rec);
    store32(e + l.entry_error, RMI_NO_OFFSET);
    commit(pkt, l);
    return 0;
}

int rmi_copy_error_to_monitor_rsp_pkt(rmi_pkt_t *pkt, uint32_t attr_id, const cu_error_t *error,
                                      rmi_error_ctx_t *ctx) {
    // A real error is required, since the entry written below has no cell and no value; successes
    // go through rmi_copy_data_to_monitor_rsp_pkt.
    if (!error || error->cu_error_id == 0) return RMI_ERROR(ctx, 0, RM_EINVALID_PARAM);
    return error_only_entry(pkt, error, ctx, [&](uint8_t *e) {
        store32(e, RMI_NO_OFFSET);
        store32(e + 4, attr_id);
    });
}

int rmi_copy_data_to_attr_id_rsp_pkt(rmi_pkt_t *pkt, uint32_t attr_id, const cu_error_t *error,
                                     rmi_error_ctx_t *ctx) {
    return error_only_entry(pkt, error, ctx, [&](uint8_t *e) { store32(e, attr_id); });
}

int rmi_copy_data_to_get_control_log_rsp_pkt(rmi_pkt_t *pkt, const rm_rm_control_log_entry_t *entry,
                                             rmi_error_ctx_t *ctx) {
    // A missing log entry adds nothing and counts as success. An entry without an error id is
    // still added, with RMI_NO_OFFSET as its error.
    if (!entry) return 0;
    const cu_error_t *error = entry->error.cu_error_id != 0 ? &entry->error : nullptr;
    return error_only_entry(pkt, error, ctx, [&](uint8_t *e) {
        store32(e, entry->type);
        store32(e + offsetof(rmi_rsp_control_log_entry_t, time_stamp), entry->time_stamp);
    });
}

// The error and the value share the fixed part without entries. An error suppresses the value;
// with neither, just the absent error is recorded. The value's place is taken from rmi_rsp_acl_t,
// so a response code filled here must have that structure's layout.
int rmi_copy_data_to_simple_value_rsp_pkt(rmi_pkt_t *pkt, pv_data_type_t type,
                                          const pv_value_t *value, const cu_error_t *error,
                                          rmi_error_ctx_t *ctx) {
    Layout l;
    if (!layout_of(pkt, &l) || l.whole_error < 0) return RMI_INTERNAL(ctx);
    bool has_error = error && error->cu_error_id != 0;
    uint32_t vsize = 0;
    if (!has_error && value)
        if (int rc = value_size(type, value, &vsize, ctx); rc != 0) return rc;
    if (!fits_length(pkt, l, 0, error_bytes(error), vsize))
        return RMI_ERROR(ctx, 0, RM_ETOO_MUCH_DATA);
    if (int rc = put_error(pkt, pkt->fixed + l.whole_error, error, ctx); rc != 0) return rc;
    if (!has_error && value)
        if (int rc = rmi_copy_pv_value_to_pkt(pkt, type, value,
                                              pkt->fixed + offsetof(rmi_rsp_acl_t, data_type), ctx);
            rc != 0)
            return rc;
    pkt->data_flag |= RMI_PKT_DATA_ADDED;
    return 0;
}

// The result follows the committed count, so it can be smaller than fixed_size. A packet without a
// known layout gives 0.
uint32_t rmi_pkt_fixed_len(const rmi_pkt_t *pkt) {
    Layout l;
    if (!layout_of(pkt, &l)) return 0;
    return l.base + l.entry * count_of(pkt, l);
}

// Moves a record's offsets from the error area to the packet by adding delta. It must run once per
// record, since a second pass would add delta again.
void rmi_adjust_pkt_error_offsets(uint32_t delta, uint8_t *rec) {
    for (size_t field :
         {offsetof(rmi_error_data_t, ffdc_offset), offsetof(rmi_error_data_t, cat_offset),
          offsetof(rmi_error_data_t, default_offset)}) {
        uint32_t v = load32(rec + field);
        if (v != RMI_NO_OFFSET) store32(rec + field, v + delta);
    }
    uint32_t argc = load16(rec + offsetof(rmi_error_data_t, arg_count));
    for (uint32_t i = 0; i < argc; ++i) {
        uint8_t *a = rec + sizeof(rmi_error_data_t) + 12 * size_t(i);
        // Only string arguments hold an offset; adding delta to a number would corrupt it. No test
        // for RMI_NO_OFFSET is needed because put_string gives even a null string a place.
        if (load32(a) == CU_ERROR_ARG_CHAR_STR) store32(a + 4, load32(a + 4) + delta);
    }
}

// Fixes the final order: fixed part, error area, value area. With 48 fixed, 100 error and 40 value
// bytes, a record at error offset 0 moves to 48, the value area starts at 148 and the length is
// 188. Call it once, after the last entry, because a further entry would lengthen the fixed part
// and make these offsets wrong.
int rmi_prepare_pkt_for_xmit(rmi_pkt_t *pkt, rmi_error_ctx_t *ctx) {
    Layout l;
    if (!layout_of(pkt, &l)) return RMI_INTERNAL(ctx);
    uint32_t count = count_of(pkt, l);
    uint64_t f = l.base + uint64_t(l.entry) * count;
    // The count must be covered by what was allocated, otherwise the relocation loop would run
    // past the buffer.
    if (f > pkt->fixed_size) return RMI_INTERNAL(ctx);
    uint64_t total = f + pkt->errors_used + pkt->values_used;
    if (total > RMI_PKT_MAX_LENGTH) return RMI_ERROR(ctx, 0, RM_ETOO_MUCH_DATA);
    auto fixed = static_cast<uint32_t>(f);
    auto relocate = [&](uint8_t *field) {
        uint32_t off = load32(field);
        // An absent error keeps its mark, and an offset outside the used area is left alone
        // instead of being followed into foreign memory. The record must be adjusted while off is
        // still relative to the error area.
        if (off == RMI_NO_OFFSET || off >= pkt->errors_used) return;
        rmi_adjust_pkt_error_offsets(fixed, pkt->errors + off);
        store32(field, off + fixed);
    };
    if (l.whole_error >= 0) relocate(pkt->fixed + l.whole_error);
    if (l.entry_error >= 0)
        for (uint32_t i = 0; i < count; ++i)
            relocate(pkt->fixed + l.base + size_t(l.entry) * i + l.entry_error);
    // The value descriptors are not rewritten: this pair gives the area's start and length, and
    // offsets inside the area stay relative to that start. Without values the start is
    // RMI_NO_OFFSET and the length 0.
    if (l.value_area >= 0) {
        store32(pkt->fixed + l.value_area,
                pkt->values_used ? fixed + pkt->errors_used : RMI_NO_OFFSET);
        store32(pkt->fixed + l.value_area + 4, pkt->values_used);
    }
    pkt->fixed_len = fixed;
    // The kind is read back before word 0 is overwritten with kind and total length.
    uint32_t kind = RMI_PKT_KIND(load32(pkt->fixed));
    store32(pkt->fixed, RMI_PKT_WORD0(kind, total));
    return 0;
}

// free accepts null, so a partly built packet can be passed; resetting the structure lets a second
// call do nothing.
void rmi_free_pkt_buffers(rmi_pkt_t *pkt) {
    std::free(pkt->fixed);
    std::free(pkt->errors);
    std::free(pkt->values);
    *pkt = rmi_pkt_t{};
}

int rmi_xmit_pkt(rmi_pkt_t *pkt, rmi_pkt_queue_t queue, void *session, rmi_error_ctx_t *ctx) {
    if (!pkt->fixed) return 0;
    int rc = rmi_prepare_pkt_for_xmit(pkt, ctx);
    int taken = 0;
    if (rc == 0) rc = queue(session, pkt, &taken, ctx);
    // Ownership follows taken, not the status: a queue that took the buffers keeps them even if it
    // returns an error, and a failed preparation leaves taken at 0, so the buffers are freed here.
    // Afterwards the caller must neither free nor reuse them.
    if (!taken) rmi_free_pkt_buffers(pkt);
    return rc;
}
