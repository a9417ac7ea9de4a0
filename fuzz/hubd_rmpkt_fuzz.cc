// hubd's checks of what a resource manager sends: a message (stream header
// and packets, as read from the manager's connection) goes through the
// packet walk into the notification and response dispatch. The hooks of the
// rooms above stand in as readers of everything the checks let through:
// every entry, handle and value the dispatch hands on must lie inside its
// packet, which AddressSanitizer holds it to (the message is an exact-size
// copy).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rm/rm.h"

namespace {

constexpr pv_uint16_t kClass = 3;
volatile pv_uint32_t sink;

void touch(const pv_uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i) sink = sink + p[i];
}

int read_values(rsrc_mgr_ctrl_t *, const pv_uint8_t *pkt, pv_uint32_t length, bool) {
    pv_uint32_t n, area, area_length;
    std::memcpy(&n, pkt + 28, 4);
    std::memcpy(&area, pkt + 20, 4);
    std::memcpy(&area_length, pkt + 24, 4);
    touch(pkt, 32 + 16 * static_cast<size_t>(n));
    for (pv_uint32_t i = 0; i < n; ++i) {
        const pv_uint8_t *e = pkt + 32 + 16 * static_cast<size_t>(i);
        pv_uint32_t type, off, len;
        std::memcpy(&type, e + 4, 4);
        std::memcpy(&off, e + 8, 4);
        std::memcpy(&len, e + 12, 4);
        if (cu_dtc_table_1[type] & CU_DTC_POINTER) touch(pkt + area + off, len);
    }
    if (area != RMI_NO_OFFSET && static_cast<pv_uint64_t>(area) + area_length > length)
        __builtin_trap();
    return 0;
}

int read_response(rsrc_mgr_ctrl_t *, const pv_uint8_t *pkt, pv_uint32_t length) {
    touch(pkt, sizeof(rmi_response_hdr_t));
    touch(pkt, length);
    return 0;
}

void read_match(const pv_uint32_t ids[2], const pv_resource_handle_t *h, int change) {
    sink = sink + ids[0] + ids[1] + h->header + static_cast<pv_uint32_t>(change);
}

void read_handles(pv_uint16_t, const pv_resource_handle_t *h, pv_uint32_t n) {
    for (pv_uint32_t i = 0; i < n; ++i) sink = sink + h[i].header + h[i].id.id4;
}

struct World {
    rsrc_mgr_ctrl_t *mgr;
    rsrc_class_ctrl_t *cls;
    rsrc_hndl_cb known[2];
    World() {
        CDB_max_rm_id = 1;
        rsrc_mgr_ctrl_ptrs = static_cast<rsrc_mgr_ctrl_t **>(std::calloc(2, sizeof(void *)));
        static char name[] = "FuzzRM";
        mgr = static_cast<rsrc_mgr_ctrl_t *>(std::calloc(1, sizeof(rsrc_mgr_ctrl_t)));
        mgr->head.rm_name = name;
        mgr->head.rm_ID = 1;
        mgr->head.rm_classkey = 1;
        mgr->rm_fd = mgr->rm_start_fd = -1;
        rsrc_mgr_ctrl_ptrs[1] = mgr;
        CDB_max_class_id = kClass;
        rsrc_class_ctrl_ptrs =
            static_cast<rsrc_class_ctrl_t **>(std::calloc(kClass + 1, sizeof(void *)));
        cls = new rsrc_class_ctrl_t{};
        rst_init(&cls->instances, RST_KEY_HANDLE);
        rsrc_class_ctrl_ptrs[kClass] = cls;
        // Two resources of the class: handles with id1 1 and 2.
        for (pv_uint32_t i = 0; i < 2; ++i) {
            known[i] = {};
            known[i].handle.header = kClass;
            known[i].handle.id.id1 = i + 1;
            void *o = &known[i];
            rst_insert(&cls->instances, &o);
        }
        rm_hooks.attrs_modified = read_values;
        rm_hooks.process_response = read_response;
        rm_hooks.match_set_change = read_match;
        rm_hooks.undefine_notify = read_handles;
    }
    void reset() {
        mgr->rm_flags = 0;
        mgr->rm_shm_size = 0;
        command_queue = {};
        for (rsrc_hndl_cb &k : known) k.flags = 0, k.ref_count = 0;
        free_ng_rh_list(cls);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static World world;
    if (size > 1 << 20) return 0;
    world.reset();
    std::vector<pv_uint8_t> msg(data, data + size);
    msg.shrink_to_fit();
    pv_uint32_t failed = 0;
    int rc = parse_rm_message(world.mgr, msg.data(), static_cast<pv_uint32_t>(msg.size()), &failed);
    // The manager uses no segment: nothing may create one (outside a sandbox).
    if (world.mgr->rm_flags & RMGR_USES_SHM || seg_ctrl_list != nullptr) __builtin_trap();
    if (rc != 0 && size >= 12) {
        pv_uint32_t n;
        std::memcpy(&n, data + 8, 4);
        if (failed >= n && n != 0) __builtin_trap();
    }
    return 0;
}
