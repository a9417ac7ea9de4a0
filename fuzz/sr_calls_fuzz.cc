// Sequences of sr_ calls with handle values taken from the input: real
// handles, closed ones and arbitrary words. Every call must return a code;
// none may follow a value that names no open handle.
#include <pv/sr.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Reads from the front and gives 0 once nothing is left, so a step cut off by the end of the input
// still completes with zeros as its choices.
struct Input {
    const uint8_t *p;
    size_t n;
    uint8_t byte() {
        if (!n) return 0;
        --n;
        return *p++;
    }
    // The first byte is the most significant, and missing bytes count as 0.
    uint64_t word() {
        uint64_t w = 0;
        for (int i = 0; i < 8; ++i) w = (w << 8) | byte();
        return w;
    }
};

// The names mix absolute, relative and malformed ones. The last entry is null, so a call can also
// receive no path at all.
const char *const kPaths[] = {"/T", "/T/t", "/T/d", "/T/d/u",    "/",
                              "/P", "t",    "/T/",  "bad..name", nullptr};

// Clears the whole union before setting the pointer, so no byte of it is left undefined. The value
// only borrows the string, which must outlive it.
pv_value_t Str(const char *s) {
    pv_value_t v;
    std::memset(&v, 0, sizeof v);
    v.ptr_char = const_cast<char *>(s);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in{data, size};
    // One tree for the run (the registry keeps every tree it made), emptied
    // after each input.
    static sr_opaque_handle_t tree = [] {
        sr_opaque_handle_t t = 0;
        sr_open_tree(&t, 0, 0);
        sr_mount_transient(t, "/T");
        return t;
    }();
    // Entries are not removed on close, which is how closed handles come to be used again. The
    // tree is first, so the list is never empty.
    std::vector<sr_opaque_handle_t> known{tree};  // opened here, maybe closed since
    // Bytes below 200 pick a known handle, 200 to 229 give 0, and the rest take eight more bytes
    // as a raw word. With 3 known handles, byte 7 picks index 1.
    auto handle = [&]() -> sr_opaque_handle_t {
        uint8_t b = in.byte();
        if (b < 200 && !known.empty()) return known[b % known.size()];
        if (b < 230) return 0;
        return in.word();
    };
    auto path = [&] { return kPaths[in.byte() % (sizeof kPaths / sizeof *kPaths)]; };
    sr_column_struct_t c[2];
    // Zeroing first gives the members not set below a defined value, such as the qualifier of V.
    std::memset(c, 0, sizeof c);
    c[0].name = const_cast<char *>("K");
    c[0].type = PV_CHAR_PTR;
    c[0].qualifier = SR_PRIMARY_KEY;
    c[0].default_value = Str("");
    c[1].name = const_cast<char *>("V");
    c[1].type = PV_INT32;
    const char *names[] = {"K", "V"};
    // The handle is read before the operation: bytes 0, 4, 1 pick the tree, then table creation,
    // then "/T/t". The cap of 64 bounds the work of a long input.
    for (int steps = 0; in.n && steps < 64; ++steps) {
        sr_opaque_handle_t h = handle(), out = 0;
        pv_value_t v;
        std::memset(&v, 0, sizeof v);
        switch (in.byte() % 14) {
            case 0: {
                sr_entry_t type;
                sr_storage_t storage;
                sr_is_in_directory(h, path(), path(), &type, &storage);
                break;
            }
            case 1:
                // The tree must stay open, because the static handle serves all later inputs.
                if (h != tree) sr_close_tree(h);
                break;
            case 2:
                sr_mount_transient(h, path());
                break;
            case 3:
                sr_create_directory(h, path(), SR_TRANSIENT, in.byte() & 1);
                break;
            case 4:
                if (sr_create_table(h, path(), c, 2, &out) == 0) known.push_back(out);
                break;
            case 5:
                if (sr_open_table(h, path(), in.byte() % 9, &out) == 0) known.push_back(out);
                break;
            case 6:
                sr_close_table(h);
                break;
            case 7:
                sr_delete_table(h, path());
                break;
            case 8: {
                // The key is the same in every call, so a second add to one table repeats its
                // primary key.
                pv_value_t k = Str("k"), val;
                std::memset(&val, 0, sizeof val);
                val.val_int32 = in.byte();
                pv_value_t *values[] = {&k, &val};
                pv_data_type_t types[] = {PV_CHAR_PTR, PV_INT32};
                sr_add_row(h, const_cast<char **>(names), values, types, 2);
                break;
            }
            case 9:
                // The braces widen the byte to int, the type in which it passes through the
                // variadic arguments.
                if (sr_select(h, const_cast<char **>(names), 2, &out, "V > $I", int{in.byte()}) ==
                    0)
                    known.push_back(out);
                break;
            case 10:
                // Asks for the key that the add above uses, so a row added earlier can be found.
                sr_get_field_by_key(h, Str("k"), PV_CHAR_PTR, "V", &v);
                break;
            case 11:
                sr_merge_table(h, path());
                break;
            case 12: {
                sr_entry_metadata_t *list = nullptr;
                pv_int32_t n = 0;
                // The list is released only after success, with the count that came with it.
                if (sr_get_directory_list(h, path(), in.byte() & 1, &list, &n) == 0)
                    sr_free_directory_list(list, n);
                break;
            }
            case 13:
                sr_move_entry(h, path(), path(), in.byte());
                break;
        }
    }
    // Close what the input opened and empty the tree, so each input starts
    // afresh.
    for (sr_opaque_handle_t k : known) {
        // Handles are closed without tracking whether a step closed them already, so some are
        // closed twice; the returned codes are ignored.
        sr_close_table(k);
        if (k != tree) sr_close_tree(k);
    }
    // Set before the deletes because kPaths also holds names without a leading slash.
    sr_change_current_directory(tree, "/");
    for (const char *p : kPaths)
        if (p && std::strcmp(p, "/") != 0 && std::strcmp(p, "/T") != 0) {
            // What a name stands for now is not recorded, so each is tried as a table and then as
            // a directory. The null entry is ruled out before strcmp sees it.
            sr_delete_table(tree, p);
            sr_delete_directory(tree, p, 1);
        }
    // A step may have mounted "/P"; its turn comes after the deletes.
    sr_unmount_directory(tree, "/P");
    return 0;
}
