// Resource handle accessors, builders, identity and order.
#include <pv/cu.h>

namespace {

constexpr pv_uint32_t CLASS_ID_MASK = 0x1FFF;
constexpr pv_uint32_t FIXED_BIT = 0x4000;
constexpr pv_uint32_t LOW_HALF = 0xFFFF;  // class id and flags
constexpr pv_uint16_t CANON_LOCATION = 0xFFFF;

pv_uint32_t make_header(pv_uint16_t location, pv_resource_class_id_t class_id, int is_fixed) {
    pv_uint32_t header = static_cast<pv_uint32_t>(location) << 16;
    header |= class_id & CLASS_ID_MASK;
    if (is_fixed != 0) header |= FIXED_BIT;
    return header;
}

pv_uint16_t location_of(pv_uint32_t header) { return static_cast<pv_uint16_t>(header >> 16); }

template <typename T>
int order(T a, T b) {
    return a < b ? -1 : a > b ? 1 : 0;
}

}  // namespace

extern "C" {

int cu_rsrc_is_fixed_1(const pv_resource_handle_t *handle) {
    return (handle->header & FIXED_BIT) != 0 ? 1 : 0;
}

pv_uint16_t cu_get_resource_location_1(const pv_resource_handle_t *handle) {
    return location_of(handle->header);
}

void cu_set_resource_location_1(pv_resource_handle_t *handle, pv_uint16_t location) {
    handle->header = (handle->header & LOW_HALF) | (static_cast<pv_uint32_t>(location) << 16);
}

pv_uint64_t cu_get_resource_id_1(const pv_resource_handle_t *handle) {
    return (static_cast<pv_uint64_t>(handle->id.id2) << 32) | handle->id.id1;
}

pv_resource_id_t cu_get_resource_id_ext_1(const pv_resource_handle_t *handle) { return handle->id; }

pv_resource_class_id_t cu_get_resource_class_id_1(const pv_resource_handle_t *handle) {
    return static_cast<pv_resource_class_id_t>(handle->header & CLASS_ID_MASK);
}

pv_resource_handle_t cu_gen_resource_handle_1(pv_uint64_t id, pv_uint16_t location,
                                              pv_resource_class_id_t class_id, int is_fixed) {
    pv_resource_id_t rid{static_cast<pv_uint32_t>(id), static_cast<pv_uint32_t>(id >> 32), 0, 0};
    return pv_resource_handle_t{make_header(location, class_id, is_fixed), rid};
}

pv_resource_handle_t cu_gen_resource_handle_ext_1(pv_resource_id_t id, pv_uint16_t location,
                                                  pv_resource_class_id_t class_id, int is_fixed) {
    return pv_resource_handle_t{make_header(location, class_id, is_fixed), id};
}

int cu_rsrcs_are_same_1(const pv_resource_handle_t *a, const pv_resource_handle_t *b) {
    return cu_rsrc_hndl_cmp_1(a, b) == 0 ? 1 : 0;
}

int cu_rsrc_hndl_cmp_1(const pv_resource_handle_t *a, const pv_resource_handle_t *b) {
    pv_uint32_t low_a = a->header & LOW_HALF, low_b = b->header & LOW_HALF;
    if (int c = order(low_a, low_b)) return c;
    // The location is part of the identity only when the flag says so.
    if (low_a & FIXED_BIT) {
        if (int c = order(location_of(a->header), location_of(b->header))) return c;
    }
    if (int c = order(a->id.id2, b->id.id2)) return c;
    if (int c = order(a->id.id1, b->id.id1)) return c;
    if (int c = order(a->id.id4, b->id.id4)) return c;
    return order(a->id.id3, b->id.id3);
}

pv_resource_handle_t cu_get_canon_hndl_1(const pv_resource_handle_t *handle) {
    pv_resource_handle_t canon = *handle;
    cu_set_resource_location_1(&canon, CANON_LOCATION);
    return canon;
}

}  // extern "C"
