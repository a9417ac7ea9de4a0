// Helpers of the table and tree tests: a registry root, column lists and
// listings as text.
#ifndef SR_TREE_TEST_H
#define SR_TREE_TEST_H

#include <gtest/gtest.h>
#include <pv/SR.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "sr_test.h"
#include "table_test.h"

namespace sr_test {

// Columns of the tests' tables: a string key K and an int32 V.
inline std::vector<sr_column_struct_t> keyValueColumns() {
    return {column("K", PV_CHAR_PTR, SR_PRIMARY_KEY, str("")), column("V", PV_INT32)};
}

inline SRReference<SRTable> createKV(SRTree &tree, const char *path) {
    std::vector<sr_column_struct_t> c = keyValueColumns();
    return tree.createTable(path, c.data(), static_cast<unsigned>(c.size()));
}

inline int addKV(SRTable &t, const char *k, int32_t v) {
    pv_value_t key = str(k), value = i32(v);
    pv_value_t *values[] = {&key, &value};
    const char *names[] = {"K", "V"};
    pv_data_type_t types[] = {PV_CHAR_PTR, PV_INT32};
    return t.addRow(const_cast<char **>(names), values, 2, types);
}

// The V of row k, or -1 when it cannot be read.
inline int32_t valueOf(SRTable &t, const char *k) {
    pv_value_t key = str(k), out{};
    if (t.getFieldByKey(key, SRString("V"), &out, PV_CHAR_PTR) != 0) return -1;
    return out.val_int32;
}

inline uint32_t rowsOf(SRTable &t) {
    sr_table_metadata_t *m = nullptr;
    if (t.getTableMetadata(0, &m) != 0) return 0xFFFFFFFFu;
    uint32_t n = m->number_of_rows;
    SRTable::FreeTableMetadata(m);
    return n;
}

// A listing as "name:type" items joined by blanks; the list is freed.
inline std::string listing(SRTree &tree, const char *path, unsigned recursive, int *rc = nullptr) {
    sr_directory_list_t list{};
    int r = tree.listDirectory(path, &list, recursive);
    if (rc) *rc = r;
    if (r != 0) return "error " + std::to_string(r);
    std::string s;
    for (int i = 0; i < list.length; ++i) {
        if (!s.empty()) s += " ";
        s += std::string(list.list[i].name) + ":" + std::to_string(list.list[i].type);
    }
    SRLocalTree::FreeDirectoryList(&list, 0);
    return s;
}

// Runs f in a child process; its exit status (0 when f returned true).
inline int inChild(const std::function<bool()> &f) {
    pid_t pid = fork();
    if (pid == 0) {
        bool ok = false;
        try {
            ok = f();
        } catch (...) {
        }
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

}  // namespace sr_test

#endif
