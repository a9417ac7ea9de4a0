// Resource manager definition files as hubd reads them: any bytes give a
// record with its texts or one error code with its place, never a read
// outside a line or a value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cdb/rmdef.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    // An exact-size heap copy, so that the sanitizer sees any step past it.
    std::vector<char> text(data, data + size);
    std::FILE *f = fmemopen(text.data(), text.size(), "r");
    if (f == nullptr) return 0;
    rsrc_manager_t *info = reinterpret_cast<rsrc_manager_t *>(1);
    hub_rminfo_err_t err{};
    int rc = hub_read_rm_info(f, "ZEL.Fuzz", &info, &err);
    std::fclose(f);
    if (rc == 0) {
        if (info == nullptr || std::strcmp(info->rm_name, "ZEL.Fuzz") != 0) __builtin_trap();
        // Every text lies in the record's one allocation, each ended by a NUL.
        if (info->rm_start_cmd != info->rm_name + std::strlen(info->rm_name) + 1 ||
            info->rm_stop_cmd != info->rm_start_cmd + std::strlen(info->rm_start_cmd) + 1 ||
            info->rm_user_name != info->rm_stop_cmd + std::strlen(info->rm_stop_cmd) + 1)
            __builtin_trap();
        if ((info->rm_props & RM_PROP_MKDIRS) && info->rm_user_name[0] == '\0') __builtin_trap();
        std::free(info);
        return 0;
    }
    // Codes 1 and 2 belong to opening the file, which the stream reader
    // never does.
    if (rc < 3 || rc > 14 || info != nullptr || err.rre_error_name == nullptr) __builtin_trap();
    if (err.rre_error_position > 1023 || err.rre_errno != 0) __builtin_trap();
    (void)std::strlen(err.rre_error_name);
    return 0;
}
