// hubd's class definition loader on mutated databases: the checksum is made
// right so that the mutations reach the sections, and every manager is
// defined with class key 1 so that the maps apply. A database is refused,
// ends the daemon with an internal error (caught here), or loads into
// tables whose every link stays inside them.
#include <pv/cdb_reader.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cdb/cdb.h"
#include "core/core.h"

namespace {

struct internal_error {};

// Only the internal error record throws, which unwinds out of the loader to the catch in the entry
// point. Other records are dropped here and the loader carries on to its own return.
void throwing_writer(const errlog_record &r) {
    if (r.index == HUBD_2610_101_ER) throw internal_error{};
}

// Gives the same definition whatever the name, so each manager the loader asks about gets class
// key 1. The length passed is one less than the array, which keeps the closing NUL out of the
// text.
int defined(const char *name, rsrc_manager_t **info, hub_rminfo_err_t *err) {
    static char def[] =
        "ResourceManager\n\tClassKey=1\n\tStartCommand=/bin/x\n\tStopCommand=/bin/y\n"
        "\tStartTime=5\n";
    std::FILE *f = fmemopen(def, sizeof def - 1, "r");
    int rc = hub_read_rm_info(f, name, info, err);
    std::fclose(f);
    return rc;
}

// Compares addresses without following vc, so a stray pointer is reported rather than read.
bool is_var_class(const rsrc_variable_class_ctrl_t *vc) {
    for (pv_uint32_t i = 0; i < CDB_number_rvclass; ++i)
        if (rsrc_variable_class_ctrl_ptrs[i] == vc) return true;
    return false;
}

// Reads a value through its pointers, so that a sanitizer sees a bad one. Structured data recurses
// with each element's own type; an array of them recurses with PV_SD_PTR for each member.
void check_value(pv_uint32_t type, const pv_value_t &v) {
    switch (type) {
        case PV_CHAR_PTR:
            (void)std::strlen(v.ptr_char);
            break;
        case PV_SD_PTR:
            for (pv_uint32_t i = 0; i < v.ptr_sd->element_count; ++i)
                check_value(v.ptr_sd->elements[i].data_type, v.ptr_sd->elements[i].value);
            break;
        case PV_CHAR_PTR_ARRAY:
        case PV_SD_PTR_ARRAY:
            for (pv_uint32_t i = 0; i < v.ptr_array->element_count; ++i)
                check_value(type == PV_SD_PTR_ARRAY ? PV_SD_PTR : PV_CHAR_PTR,
                            v.ptr_array->elements[i]);
            break;
        default:
            break;
    }
}

void check_tables() {
    for (pv_uint32_t id = 0; id <= CDB_max_class_id; ++id) {
        const rsrc_class_ctrl_t *c = rsrc_class_ctrl_ptrs[id];
        if (c == nullptr) continue;
        // Classes may share a name: if 2 and 5 do, a lookup giving 2 passes for both. Testing
        // found > id first keeps the index within the table.
        pv_uint16_t found = cdbi_get_class_id(c->name);
        if (found > id || std::strcmp(rsrc_class_ctrl_ptrs[found]->name, c->name) != 0)
            __builtin_trap();
        // The low 13 bits of the header must give back the class's own slot: 0x4005 gives 5.
        if ((c->class_handle.header & 0x1FFF) != id || c->highest_variety > HUB_CDB_MAX_VARIETY)
            __builtin_trap();
        if (c->serving_manager != nullptr &&
            rsrc_mgr_ctrl_ptrs[c->serving_manager->head.rm_ID] != c->serving_manager)
            __builtin_trap();
        for (const cdb_pattr &a : c->rsrc_pattrs) check_value(a.file.data_type, a.default_value);
        for (const cdb_pattr &a : c->class_pattrs) check_value(a.file.data_type, a.default_value);
        for (const auto *list : {&c->rsrc_dattrs, &c->class_dattrs})
            for (const cdb_dattr &d : *list) {
                if (d.var_class != nullptr && !is_var_class(d.var_class)) __builtin_trap();
                check_value(d.file.data_type, d.init_value);
            }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const bool once = [] {
        log_set_writer(throwing_writer);
        cdb_set_rm_info_reader(defined);
        return true;
    }();
    (void)once;
    std::vector<std::uint8_t> file(data, data + size);
    // Both bounds on the length word must hold before the checksum is computed and stored at byte
    // 4; otherwise the input goes to the loader as it came.
    if (file.size() >= sizeof(hub_cdb_header)) {
        std::uint32_t length = pv::cdb::load<std::uint32_t>(file.data());
        if (length >= sizeof(hub_cdb_header) && length <= file.size() &&
            pv::cdb::checksum_end(pv::cdb::Kind::assembled, length) <= file.size())
            pv::cdb::store<std::uint32_t>(file.data() + 4,
                                          pv::cdb::assembled_checksum(file, length));
    }
    // Stays false when the loader throws, so half-built tables are not walked.
    bool loaded = false;
    try {
        loaded = cdb_load_image(file);
    } catch (const internal_error &) {
    }
    if (loaded) check_tables();
    cdb_unload_for_tests();
    return 0;
}
