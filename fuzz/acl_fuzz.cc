// Stored access control lists are read back from files and peers: any bytes
// taken as a list are either refused or edited without reading or writing
// out of bounds.
#include <cstdint>
#include <cstdlib>

#include <pv/sec.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    // The first byte picks the edit; the rest is the stored list.
    uint8_t op = data[0];
    sec_buffer_desc acl{0, nullptr};
    if (sec_create_acl_from_data(static_cast<pv_int32_t>(size - 1), data + 1, &acl) != 0) return 0;
    sec_acle_t entry = nullptr;
    const char *ids[] = {"root@LOCALHOST", "someone", ""};
    if (sec_create_acle(op & 3, 0x7, (op >> 2) & 7, ids[(op >> 5) % 3], &entry) == 0) {
        // A change that succeeds frees the entry; one that fails leaves it.
        int rc =
            op & 0x80 ? sec_del_acle_from_acl(entry, 1, &acl) : sec_add_acle_to_acl(entry, 1, &acl);
        if (rc != 0) sec_release_acle(&entry);
    }
    // A buffer without the list magic is refused and left to its owner.
    if (sec_release_acl(&acl) != 0) sec_release_buffer(&acl);
    return 0;
}
