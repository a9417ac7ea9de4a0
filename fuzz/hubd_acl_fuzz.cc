// hubd's access control file reader on any file text, with two classes
// defined: a file it takes leaves every class a tagged, non-empty list (or
// none, without its stanza or OTHER), and
// one it refuses leaves the lists that were in force.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cdb/cdb.h"
#include "clients/acl.h"

namespace {

rsrc_class_ctrl_t *make_class(const char *name) {
    auto *c = new rsrc_class_ctrl_t{};
    c->name = name;
    return c;
}

bool set_up() {
    CDB_max_class_id = 2;
    rsrc_class_ctrl_ptrs =
        static_cast<rsrc_class_ctrl_t **>(std::calloc(3, sizeof(rsrc_class_ctrl_t *)));
    rsrc_class_ctrl_ptrs[0] = make_class("ZEL.A");
    rsrc_class_ctrl_ptrs[2] = make_class("ZEL.B");
    // The reader's complaints are its normal answer here.
    acl_set_error_stream(std::fopen("/dev/null", "w"));
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static bool ready = set_up();
    (void)ready;
    if (size == 0) return 0;
    const acl_t *before[3] = {acl_of_class(0), acl_of_class(1), acl_of_class(2)};
    std::FILE *f = fmemopen(const_cast<std::uint8_t *>(data), size, "r");
    if (f == nullptr) return 0;
    int rc = acl_refresh_from(f);
    std::fclose(f);
    for (pv_uint16_t id = 0; id < 3; ++id) {
        const acl_t *a = acl_of_class(id);
        if (id == 1) {
            if (a != nullptr) std::abort();  // no class, no list
        } else if (rc != 0) {
            if (a != before[id]) std::abort();
        } else if (a != nullptr &&
                   (std::memcmp(a->tag, "CLCA", 4) != 0 || a->count == 0 || a->count > a->max)) {
            std::abort();
        }
    }
    return 0;
}
