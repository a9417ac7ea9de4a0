// sr_ functions of trees, mounts and directories.
#include <cstdlib>
#include <cstring>

#include "handles.h"

using namespace sr_proc;

namespace {

// The mount functions' split of a path into parent directory and last
// component, as the core parses paths.
template <class F>
int splitPath(const pv_char_t *path, F &&f) {
    SRPath p{SRString(path)};
    p.parse();
    // "/" and a path ending in "/" name no mount point.
    if (p.lastName().length() == 0) return int{SR_INVALID_PATHNAME};
    return f(p.parentDirectory(), p.lastName());
}

int mountPersistent(sr_opaque_handle_t tree_handle, const pv_char_t *directory_name,
                    const pv_char_t *fs_directory_name) {
    if (!directory_name || !fs_directory_name) return SR_INVALID_PATHNAME;
    return guarded([&] {
        auto t = findTree(tree_handle);
        if (!t) return int{SR_INVALID_HANDLE};
        return splitPath(directory_name, [&](const SRString &dir, const SRString &last) {
            // The create flag is always given: the tree is made when missing.
            return t->tree->nestPersistentTree(dir, last, SRString(fs_directory_name), 1);
        });
    });
}

int copyEntry(sr_opaque_handle_t tree_handle, const pv_char_t *source, const pv_char_t *target,
              pv_int32_t overwrite, unsigned char move) {
    ForkLock lock;
    if (!source || !target) return SR_INVALID_PATHNAME;
    return guarded([&] {
        auto t = findTree(tree_handle);
        if (!t) return int{SR_INVALID_HANDLE};
        return t->tree->copyResources(SRString(source), SRString(target), move,
                                      static_cast<unsigned char>(overwrite));
    });
}

int copyTable(sr_opaque_handle_t table_handle, const pv_char_t *target, pv_int32_t overwrite,
              unsigned char move) {
    ForkLock lock;
    if (table_handle == 0) return SR_INVALID_HANDLE;
    if (!target) return SR_INVALID_PATHNAME;
    return guarded([&] {
        auto h = findTable(table_handle);
        if (!h) return int{SR_INVALID_HANDLE};
        return h->tree->tree->copyTable(SRReference<SRTable>(h->table), SRString(target), move,
                                        static_cast<unsigned char>(overwrite));
    });
}

}  // namespace

extern "C" {

int sr_open_tree(sr_opaque_handle_t *tree_handle, pv_int32_t, pv_int64_t) {
    if (!tree_handle) return SR_NULL_POINTER;
    return guarded(
        [&] {
            *tree_handle = openNestedTree(TreeName());
            return 0;
        },
        tree_handle);
}

int sr_close_tree(sr_opaque_handle_t tree_handle) {
    guarded([&] {
        closeTree(tree_handle);
        return 0;
    });
    return 0;
}

int sr_mount_transient(sr_opaque_handle_t tree_handle, const pv_char_t *directory_name) {
    if (!directory_name) return SR_INVALID_PATHNAME;
    return guarded([&] {
        auto t = findTree(tree_handle);
        if (!t) return int{SR_INVALID_HANDLE};
        return splitPath(directory_name, [&](const SRString &dir, const SRString &last) {
            return t->tree->nestTransientTree(dir, last);
        });
    });
}

int sr_mount_persistent(sr_opaque_handle_t tree_handle, const pv_char_t *directory_name,
                        const pv_char_t *fs_directory_name, pv_int32_t) {
    return mountPersistent(tree_handle, directory_name, fs_directory_name);
}

int sr_mount_local(sr_opaque_handle_t tree_handle, const pv_char_t *directory_name,
                   const pv_char_t *fs_directory_name, pv_int32_t) {
    return mountPersistent(tree_handle, directory_name, fs_directory_name);
}

int sr_mount_local_tree(sr_opaque_handle_t tree_handle, const pv_char_t *directory_name,
                        const pv_char_t *fs_directory_name, pv_int32_t) {
    return mountPersistent(tree_handle, directory_name, fs_directory_name);
}

int sr_unmount_directory(sr_opaque_handle_t tree_handle, const pv_char_t *directory_name) {
    if (!directory_name) return SR_INVALID_PATHNAME;
    return guarded([&] {
        auto t = findTree(tree_handle);
        if (!t) return int{SR_INVALID_HANDLE};
        return t->tree->unnestTree(SRString(directory_name));
    });
}

int sr_mount_directory(sr_opaque_handle_t, const pv_char_t *, sr_server_id_t *) {
    return SR_NOT_IMPLEMENTED;
}

int sr_mount_global_tree(sr_opaque_handle_t, const pv_char_t *, sr_server_id_t *) {
    return SR_NOT_IMPLEMENTED;
}

int sr_create_directory(sr_opaque_handle_t tree_handle, const pv_char_t *directory_name,
                        sr_storage_t, pv_int32_t force) {
    ForkLock lock;
    if (!directory_name) return SR_INVALID_PATHNAME;
    return guarded([&] {
        auto t = findTree(tree_handle);
        if (!t) return int{SR_INVALID_HANDLE};
        return t->tree->createDirectory(SRString(directory_name), force);
    });
}

int sr_delete_directory(sr_opaque_handle_t tree_handle, const pv_char_t *directory_name,
                        pv_int32_t recursive) {
    ForkLock lock;
    if (!directory_name) return SR_INVALID_PATHNAME;
    return guarded([&] {
        auto t = findTree(tree_handle);
        if (!t) return int{SR_INVALID_HANDLE};
        return t->tree->deleteDirectory(SRString(directory_name), recursive);
    });
}

int sr_change_current_directory(sr_opaque_handle_t tree_handle, const pv_char_t *directory_name) {
    if (!directory_name) return SR_NULL_POINTER;
    return guarded([&] {
        auto t = findTree(tree_handle);
        if (!t) return int{SR_INVALID_HANDLE};
        return t->tree->changeCurrentDirectory(SRString(directory_name));
    });
}

int sr_get_current_directory(sr_opaque_handle_t tree_handle, pv_char_t **directory_name) {
    if (!directory_name) return SR_NULL_POINTER;
    return guarded([&] {
        auto t = findTree(tree_handle);
        if (!t) return int{SR_INVALID_HANDLE};
        char *copy = strdup(t->tree->getCurrentDirectory());
        if (!copy) return int{SR_CANNOT_MALLOC};
        *directory_name = copy;
        return 0;
    });
}

int sr_is_in_directory(sr_opaque_handle_t tree_handle, const pv_char_t *directory_name,
                       const pv_char_t *entry_name, sr_entry_t *entry_type,
                       sr_storage_t *entry_storage) {
    if (!directory_name || !entry_type || !entry_storage) return SR_NULL_POINTER;
    if (!entry_name) return SR_INVALID_PATHNAME;
    return guarded([&] {
        auto t = findTree(tree_handle);
        if (!t) return int{SR_INVALID_HANDLE};
        sr_entry_list_t kind = SR_UNKNOWN_ENTRY_LIST;
        int rc = t->tree->isInDirectory(SRString(directory_name), SRString(entry_name), &kind);
        // The core tells an absent entry by a code; here it is an answer.
        if (rc == SR_NO_ENTRY)
            kind = SR_UNKNOWN_ENTRY_LIST;
        else if (rc != 0)
            return rc;
        sr_entry_t type = SR_UNKNOWN_ENTRY;
        sr_storage_t storage = SR_UNKNOWN_STORAGE;
        switch (kind) {
            case SR_PERSISTENT_TABLE:
                type = SR_TABLE, storage = SR_PERSISTENT;
                break;
            case SR_TRANSIENT_TABLE:
                type = SR_TABLE, storage = SR_TRANSIENT;
                break;
            case SR_PERSISTENT_DIRECTORY:
                type = SR_DIRECTORY, storage = SR_PERSISTENT;
                break;
            case SR_TRANSIENT_DIRECTORY:
                type = SR_DIRECTORY, storage = SR_TRANSIENT;
                break;
            default:
                break;
        }
        *entry_type = type;
        *entry_storage = storage;
        return 0;
    });
}

int sr_get_directory_list(sr_opaque_handle_t tree_handle, const pv_char_t *directory_name,
                          pv_int32_t recursive, sr_entry_metadata_t **list, pv_int32_t *count) {
    if (!directory_name || !list || !count) return SR_NULL_POINTER;
    return guarded([&] {
        auto t = findTree(tree_handle);
        if (!t) return int{SR_INVALID_HANDLE};
        sr_directory_list_t l = {0, nullptr};
        if (int rc = t->tree->listDirectory(SRString(directory_name), &l,
                                            static_cast<unsigned>(recursive != 0)))
            return rc;
        *list = l.list;
        *count = l.length;
        return 0;
    });
}

int sr_free_directory_list(sr_entry_metadata_t *list, pv_int32_t count) {
    if (!list) return SR_NULL_POINTER;
    for (pv_int32_t i = 0; i < count; ++i) std::free(list[i].name);
    std::free(list);
    return 0;
}

int sr_move_entry(sr_opaque_handle_t tree_handle, const pv_char_t *source_entry_name,
                  const pv_char_t *target_entry_name, pv_int32_t overwrite) {
    return copyEntry(tree_handle, source_entry_name, target_entry_name, overwrite, 1);
}

int sr_copy_entry(sr_opaque_handle_t tree_handle, const pv_char_t *source_entry_name,
                  const pv_char_t *target_entry_name, pv_int32_t overwrite) {
    return copyEntry(tree_handle, source_entry_name, target_entry_name, overwrite, 0);
}

int sr_move_table(sr_opaque_handle_t table_handle, const pv_char_t *target_table_name,
                  pv_int32_t overwrite) {
    return copyTable(table_handle, target_table_name, overwrite, 1);
}

int sr_copy_table(sr_opaque_handle_t table_handle, const pv_char_t *target_table_name,
                  pv_int32_t overwrite) {
    return copyTable(table_handle, target_table_name, overwrite, 0);
}

int sr_dump_tree(sr_opaque_handle_t tree_handle) {
    return guarded([&] {
        auto t = findTree(tree_handle);
        if (!t) return int{SR_INVALID_HANDLE};
        return t->tree->dump();
    });
}

int sr_dump_table(sr_opaque_handle_t table_handle) {
    if (table_handle == 0) return SR_INVALID_HANDLE;
    return guarded([&] {
        auto h = findTable(table_handle);
        if (!h) return int{SR_INVALID_HANDLE};
        return h->table->dump();
    });
}

int sr_dump_nested_tree(sr_opaque_handle_t tree_handle, const pv_char_t *directory_name) {
    if (!directory_name) return SR_NULL_POINTER;
    auto h = findTree(tree_handle);
    if (!h) return SR_INVALID_HANDLE;
    try {
        SRTree *tree = h->tree.get();
        SRString rest;
        std::optional<SRReference<SRTree>> mounted;
        {
            SRResource::ReadOperation guard(tree);
            mounted.emplace(tree->nestedTree(tree->absolutePath(SRString(directory_name)), rest));
        }
        (*mounted)->dump();
        return 0;
    } catch (...) {
        return 36;
    }
}

}  // extern "C"
