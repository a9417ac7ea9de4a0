// What the table tests share: a tree over a fresh server registry directory
// with a transient mount for local tables, a small key/value table layout,
// value makers, and a view of the protected state of trees and tables.
#ifndef PV_SDK_RMF_TESTS_TABLE_SUPPORT_H
#define PV_SDK_RMF_TESTS_TABLE_SUPPORT_H

#include <gtest/gtest.h>
#include <pv/rmf.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "rmf_fixture.h"

namespace rmftest {

// The protected state, read through member pointers named in a derived
// class: no object is cast to a type it is not.
struct TablePeek : RMBaseTableV1 {
    static RMLockMode_t mode(RMBaseTableV1 *t) { return t->*(&TablePeek::itsLockMode); }
    static int holders(RMBaseTableV1 *t) { return t->*(&TablePeek::itsHoldersCount); }
    static int capacity(RMBaseTableV1 *t) { return t->*(&TablePeek::itsMaxLockHolders); }
    static pthread_rwlock_t *rwlock(RMBaseTableV1 *t) { return &(t->*(&TablePeek::itsLock)); }
    static void take(RMBaseTableV1 *t, RMLockMode_t m) { (t->*(&TablePeek::lock))(m); }
    static void release(RMBaseTableV1 *t) { (t->*(&TablePeek::unlock))(); }
    static pv_data_type_t dataType(RMBaseTableV1 *t, const char *column) {
        return (t->*(&TablePeek::getDataType))(column);
    }
    static void setMonitorCounts(RMBaseTableV1 *t, pv_uint16_t add, pv_uint16_t set) {
        t->*(&TablePeek::itsCMNumAdd) = add;
        t->*(&TablePeek::itsCMNumSet) = set;
    }
};

struct TreePeek : RMTreeV1 {
    static pv_uint32_t mounts(RMTreeV1 &t) { return t.*(&TreePeek::itsMountCount); }
    static RMLockMode_t lockMode(RMTreeV1 &t, RMBaseTableV1 *table) {
        return (t.*(&TreePeek::queryLockMode))(table);
    }
};

inline pv_value_t str_value(const char *s) {
    pv_value_t v;
    std::memset(&v, 0, sizeof v);
    v.ptr_char = const_cast<char *>(s);
    return v;
}

inline pv_value_t int_value(pv_int32_t i) {
    pv_value_t v;
    std::memset(&v, 0, sizeof v);
    v.val_int32 = i;
    return v;
}

// K (string, key), V (int32), N (string, no default given).
inline const RMColumn *kv_columns() {
    static const RMColumn columns[] = {
        {"K", PV_CHAR_PTR, SR_PRIMARY_KEY, nullptr, 0, nullptr},
        {"V", PV_INT32, SR_STANDARD, nullptr, 0, nullptr},
        {"N", PV_CHAR_PTR, SR_STANDARD, nullptr, 0, nullptr},
    };
    return columns;
}
constexpr pv_uint32_t kKvColumns = 3;

inline void add_kv(RMBaseTableV1 *t, const char *key, pv_int32_t value) {
    pv_value_t k = str_value(key), v = int_value(value);
    t->addRowV(2, "K", &k, PV_CHAR_PTR, "V", &v, PV_INT32);
}

inline pv_int32_t value_of(RMBaseTableV1 *t, const char *key) {
    pv_value_t out;
    std::memset(&out, 0, sizeof out);
    t->getFieldByKey(str_value(key), PV_CHAR_PTR, "V", &out);
    return out.val_int32;
}

inline pv_int32_t rows_of(RMBaseTableV1 *t) {
    RMTableMetadata *m = t->getMetadata(0);
    pv_int32_t rows = m->number_of_rows;
    t->freeMetadata(m);
    return rows;
}

// The rendered message of a framework exception.
inline std::string message_of(const CErrorExceptionV1 &e) {
    cu_error_t *error = e.getError();
    std::string text = message_of(error);
    cu_rel_error_1(error);
    return text;
}

// Runs f and returns the message of the framework exception it throws.
template <class Exception, class F>
std::string thrown_message(F &&f) {
    try {
        f();
    } catch (const Exception &e) {
        return message_of(e);
    }
    ADD_FAILURE() << "nothing thrown";
    return "";
}

// A tree over a fresh server registry, with "/Local" mounted for local
// tables.
class TreeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "pv-rmf-tree-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        tree_ = std::make_unique<RMTreeV1>((dir_ + "/server").c_str());
        ASSERT_EQ(sr_mount_transient(tree_->getRegistryTree(), "/Local"), 0);
    }
    void TearDown() override {
        tree_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    RMTreeV1 &tree() { return *tree_; }
    pv_uint32_t mounts() { return TreePeek::mounts(*tree_); }
    // Whether the server table of that name is reachable through the tree,
    // that is, whether "/Server" is mounted.
    bool server_mounted(const char *name) {
        sr_opaque_handle_t table = 0;
        std::string path = std::string("/Server/") + name;
        if (sr_open_table(tree_->getRegistryTree(), path.c_str(), SR_READ, &table) != 0)
            return false;
        sr_close_table(table);
        return true;
    }

    std::string dir_;
    std::unique_ptr<RMTreeV1> tree_;
};

}  // namespace rmftest

#endif
