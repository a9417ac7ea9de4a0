#include <gtest/gtest.h>
#include <pv/cu.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "error_internal.h"
#include "mem.h"

namespace {

using pv::cu::error_ref_counts;

struct Counts {
    int thread, external;
    bool operator==(const Counts &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Counts &c) {
    return os << "{thread " << c.thread << ", external " << c.external << "}";
}

Counts counts(cu_error_t *e) {
    Counts c{};
    error_ref_counts(e, &c.thread, &c.external);
    return c;
}

cu_error_t *current() {
    cu_error_t *e = nullptr;
    cu_get_error_1(&e);
    cu_rel_error_1(e);  // the slot still holds it
    return e;
}

class ErrorRecords : public ::testing::Test {
  protected:
    void TearDown() override {
        pv::cu::mem_fail_after(0);
        cu_set_no_error_1();
    }
};

TEST_F(ErrorRecords, NewThreadSeesTheNoErrorRecord) {
    cu_set_error_1(13, nullptr, "cat", 1, 2, "text\n");
    cu_error_t *seen = nullptr;
    std::thread([&] { cu_get_error_1(&seen); }).join();
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->cu_error_id, 0);
    EXPECT_STREQ(seen->cu_msg_cat, "clerror");
    EXPECT_EQ(seen->cu_msg_set, 1);
    EXPECT_EQ(seen->cu_msg_num, 1);
    EXPECT_STREQ(seen->cu_msg_default, "XXXX-YYY No error to report.\n");
    EXPECT_EQ(seen->cu_arg_cnt, 0u);
    EXPECT_EQ(seen->cu_args, nullptr);
    cu_rel_error_1(seen);
    EXPECT_EQ(current()->cu_error_id, 13);  // this thread kept its own
}

TEST_F(ErrorRecords, SetErrorCopiesEverythingAndReturnsTheId) {
    std::string ffdc = "fid", cat = "pv_cu.cat", fmt = "%1$s at %2$d\n", arg = "here";
    EXPECT_EQ(cu_set_error_1(13, ffdc.c_str(), cat.c_str(), 1, 7, fmt.c_str(), arg.c_str(), 42),
              13);
    ffdc = cat = fmt = arg = "overwritten";
    cu_error_t *e = nullptr;
    cu_get_error_1(&e);
    EXPECT_EQ(e->cu_error_id, 13);
    EXPECT_STREQ(e->cu_ffdc_id, "fid");
    EXPECT_STREQ(e->cu_msg_cat, "pv_cu.cat");
    EXPECT_EQ(e->cu_msg_set, 1);
    EXPECT_EQ(e->cu_msg_num, 7);
    EXPECT_STREQ(e->cu_msg_default, "%1$s at %2$d\n");
    ASSERT_EQ(e->cu_arg_cnt, 2u);
    EXPECT_EQ(e->cu_args[0].cu_arg_type, CU_ERROR_ARG_CHAR_STR);
    EXPECT_STREQ(e->cu_args[0].cu_arg_value.cu_arg_char_str, "here");
    EXPECT_EQ(e->cu_args[1].cu_arg_type, CU_ERROR_ARG_INT);
    EXPECT_EQ(+e->cu_args[1].cu_arg_value.cu_arg_int, 42);
    EXPECT_EQ(counts(e), (Counts{1, 1}));
    cu_rel_error_1(e);
    EXPECT_EQ(cu_set_no_error_1(), 0);
    EXPECT_EQ(current()->cu_error_id, 0);
}

TEST_F(ErrorRecords, ReportingTheCurrentErrorAgainUsesItsOwnStrings) {
    cu_set_error_1(40, "fid", "cat", 1, 3, "%1$s\n", "first");
    cu_error_t *e = current();  // no reference of our own: only the slot holds it
    // The new record is built before the old one goes, so its strings are
    // still there to be copied.
    EXPECT_EQ(cu_set_error_1(41, e->cu_ffdc_id, e->cu_msg_cat, 1, 4, e->cu_msg_default,
                             +e->cu_args[0].cu_arg_value.cu_arg_char_str),
              41);
    cu_error_t *now = current();
    EXPECT_EQ(now->cu_error_id, 41);
    EXPECT_STREQ(now->cu_ffdc_id, "fid");
    EXPECT_STREQ(now->cu_msg_default, "%1$s\n");
    EXPECT_STREQ(now->cu_args[0].cu_arg_value.cu_arg_char_str, "first");
}

TEST_F(ErrorRecords, NullStringsAndNullFormat) {
    EXPECT_EQ(cu_set_error_1(5, nullptr, nullptr, 0, 0, "plain"), 5);
    EXPECT_EQ(current()->cu_ffdc_id, nullptr);
    EXPECT_EQ(current()->cu_msg_cat, nullptr);
    EXPECT_EQ(cu_set_error_1(5, nullptr, nullptr, 0, 0, nullptr), -1);
    EXPECT_EQ(current()->cu_error_id, -1);
    cu_error_t *e = nullptr;
    EXPECT_EQ(cu_pkg_error_1(&e, 5, nullptr, nullptr, 0, 0, nullptr), -1);
    EXPECT_EQ(e->cu_error_id, -1);
    cu_rel_error_1(e);  // harmless on the static record
}

TEST_F(ErrorRecords, UntypableFormatFailsWithTheInternalRecord) {
    EXPECT_EQ(cu_set_error_1(9, nullptr, "c", 1, 1, "%1$d %s", 1, "x"), -1);
    cu_error_t *e = current();
    EXPECT_EQ(e->cu_error_id, -1);
    EXPECT_EQ(e->cu_msg_num, 2);
    EXPECT_STREQ(e->cu_msg_default, "XXXX-YYY Cannot report error because of internal failure.\n");
    EXPECT_EQ(counts(e), (Counts{-1, -1}));
}

TEST_F(ErrorRecords, PsetOfTheCurrentRecordChangesNoCount) {
    cu_error_t *e = nullptr;
    ASSERT_EQ(cu_pkg_error_1(&e, 21, nullptr, "c", 1, 3, "pkg %s\n", "x"), 21);
    EXPECT_EQ(counts(e), (Counts{0, 1}));
    EXPECT_EQ(cu_pset_error_1(e), 21);
    EXPECT_EQ(counts(e), (Counts{1, 1}));
    EXPECT_EQ(cu_pset_error_1(e), 21);
    EXPECT_EQ(counts(e), (Counts{1, 1}));
    cu_set_no_error_1();
    EXPECT_EQ(counts(e), (Counts{0, 1}));
    cu_rel_error_1(e);  // the last reference: freed here (ASan checks nothing is left)
}

TEST_F(ErrorRecords, PackagedRecordSharedByThreadsIsFreedOnceAfterAllLetGo) {
    cu_error_t *e = nullptr;
    ASSERT_EQ(cu_pkg_error_1(&e, 77, "fid", "c", 1, 4, "%s %s\n", "a", "b"), 77);
    std::thread t1([e] { EXPECT_EQ(cu_pset_error_1(e), 77); });
    t1.join();  // at exit t1's slot drops its hold
    EXPECT_EQ(counts(e), (Counts{0, 1}));

    // Two threads hold it as current while the packager lets go first.
    std::mutex m;
    std::condition_variable cv;
    int holding = 0;
    bool release = false;
    auto holder = [&] {
        cu_pset_error_1(e);
        std::unique_lock<std::mutex> lk(m);
        ++holding;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
        cu_set_no_error_1();
    };
    std::thread a(holder), b(holder);
    {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return holding == 2; });
    }
    EXPECT_EQ(counts(e), (Counts{2, 1}));
    cu_rel_error_1(e);
    EXPECT_EQ(counts(e), (Counts{2, 0}));
    {
        std::lock_guard<std::mutex> lk(m);
        release = true;
    }
    cv.notify_all();
    a.join();
    b.join();  // the second to let go freed it
}

TEST_F(ErrorRecords, GetAndDupHandOutReferences) {
    cu_set_error_1(3, nullptr, "c", 1, 1, "x");
    cu_error_t *a = nullptr, *b = nullptr;
    cu_get_error_1(&a);
    cu_dup_error_1(a, &b);
    EXPECT_EQ(a, b);
    EXPECT_EQ(counts(a), (Counts{1, 2}));
    cu_set_error_1(4, nullptr, "c", 1, 1, "y");  // the slot lets go, the record lives on
    EXPECT_EQ(counts(a), (Counts{0, 2}));
    EXPECT_EQ(a->cu_error_id, 3);
    cu_rel_error_1(a);
    cu_rel_error_1(b);
}

TEST_F(ErrorRecords, NullActsOnTheNoErrorRecordAndChangesNothing) {
    cu_error_t *e = nullptr;
    cu_dup_error_1(nullptr, &e);
    EXPECT_EQ(e->cu_error_id, 0);
    EXPECT_EQ(counts(e), (Counts{-1, -1}));
    cu_rel_error_1(nullptr);
    cu_rel_error_1(e);
    EXPECT_EQ(counts(e), (Counts{-1, -1}));
    EXPECT_EQ(cu_pset_error_1(nullptr), 0);
    EXPECT_EQ(current()->cu_error_id, 0);
    cu_error_t *ok = nullptr;
    EXPECT_EQ(cu_pkg_no_error_1(&ok), 0);
    EXPECT_EQ(ok, e);
}

TEST_F(ErrorRecords, AdoptingPackageReferencesTheCallersData) {
    char text[] = "%1$s\n";
    char word[] = "mine";
    cu_error_arg_t args[1];
    args[0].cu_arg_type = CU_ERROR_ARG_CHAR_STR;
    args[0].cu_arg_value.cu_arg_char_str = word;
    cu_error_t *e = nullptr;
    ASSERT_EQ(cu_apkg_error_1(&e, 8, nullptr, "c", 1, 2, text, args, 1), 8);
    EXPECT_EQ(e->cu_msg_default, text);
    EXPECT_EQ(e->cu_args, args);
    EXPECT_EQ(e->cu_arg_cnt, 1u);
    cu_rel_error_1(e);  // frees the block only: the stack data above stay the caller's
    ASSERT_EQ(cu_apkg_error_1(&e, 8, nullptr, nullptr, 0, 0, nullptr, nullptr, 0), 8);
    EXPECT_EQ(e->cu_msg_default, nullptr);
    cu_rel_error_1(e);
}

// Parts the caller allocated stay the caller's whether packaging works or
// not: the record renders from them while it lives, its last release leaves
// them intact, and the caller frees them (a record that freed them too would
// be a double free, one that copied them would not render from them).
TEST_F(ErrorRecords, AdoptingPackageLeavesHeapPartsToTheCaller) {
    struct Case {
        const char *name;
        long fail_after;  // 0: no allocation fails
        int rc;
    };
    const Case cases[] = {{"packaged", 0, 9}, {"no memory for the record", 1, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char *ffdc = strdup("FFDC1");
        char *cat = strdup("nosuch.cat");
        char *text = strdup("%1$s has %2$d items.\n");
        auto *args = static_cast<cu_error_arg_t *>(calloc(2, sizeof(cu_error_arg_t)));
        ASSERT_TRUE(ffdc && cat && text && args);
        args[0].cu_arg_type = CU_ERROR_ARG_CHAR_STR;
        args[0].cu_arg_value.cu_arg_char_str = strdup("disk");
        args[1].cu_arg_type = CU_ERROR_ARG_INT;
        args[1].cu_arg_value.cu_arg_int = 3;

        cu_error_t *e = nullptr;
        pv::cu::mem_fail_after(c.fail_after);
        EXPECT_EQ(cu_apkg_error_1(&e, 9, ffdc, cat, 4, 5, text, args, 2), c.rc);
        pv::cu::mem_fail_after(0);
        ASSERT_NE(e, nullptr);
        if (c.rc == -1) {
            EXPECT_EQ(e->cu_error_id, -1);
            EXPECT_EQ(e->cu_msg_num, 2);  // the internal-failure record
        } else {
            EXPECT_EQ(e->cu_ffdc_id, ffdc);
            EXPECT_EQ(e->cu_msg_cat, cat);
            EXPECT_EQ(e->cu_msg_set, 4);
            EXPECT_EQ(e->cu_msg_num, 5);
            EXPECT_EQ(e->cu_msg_default, text);
            EXPECT_EQ(e->cu_args, args);
            EXPECT_EQ(e->cu_arg_cnt, 2u);
            pv_char_t *shown = nullptr;
            cu_get_errmsg_1(e, &shown);
            EXPECT_STREQ(shown, "disk has 3 items.\n");
            cu_rel_errmsg_1(shown);
            cu_error_t *again = nullptr;
            cu_dup_error_1(e, &again);
            cu_rel_error_1(again);
        }
        cu_rel_error_1(e);
        EXPECT_STREQ(ffdc, "FFDC1");
        EXPECT_STREQ(text, "%1$s has %2$d items.\n");
        EXPECT_STREQ(args[0].cu_arg_value.cu_arg_char_str, "disk");
        cu_rel_error_args_1(args, 2);
        free(ffdc);
        free(cat);
        free(text);
    }
}

// A thread whose slot cannot be allocated has no current error: setting one
// fails without effect, reading one gives the internal-failure record, and a
// record offered to it gains no reference.
TEST_F(ErrorRecords, ThreadWithoutASlot) {
    cu_error_t *pkg = nullptr;
    ASSERT_EQ(cu_pkg_error_1(&pkg, 50, nullptr, "c", 1, 1, "pkg\n"), 50);
    std::thread([pkg] {
        // Each call's first allocation is the slot's.
        pv::cu::mem_fail_after(1);
        EXPECT_EQ(cu_set_error_1(12, nullptr, "c", 1, 1, "%s\n", "x"), -1);
        pv::cu::mem_fail_after(1);
        EXPECT_EQ(cu_pset_error_1(pkg), -1);
        EXPECT_EQ(counts(pkg), (Counts{0, 1}));
        pv::cu::mem_fail_after(1);
        EXPECT_EQ(cu_set_no_error_1(), 0);
        pv::cu::mem_fail_after(1);
        cu_error_t *e = nullptr;
        cu_get_error_1(&e);
        pv::cu::mem_fail_after(0);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->cu_error_id, -1);
        EXPECT_EQ(e->cu_msg_num, 2);
        cu_rel_error_1(e);
        // Once memory is back the thread gets its slot and the no-error record.
        EXPECT_EQ(current()->cu_error_id, 0);
    }).join();
    cu_rel_error_1(pkg);
}

// Out of memory at every allocation of a call: the call fails with -1 and
// the internal-failure record, and nothing built is left behind.
TEST_F(ErrorRecords, EveryAllocationFailureIsReportedAndLeaksNothing) {
    cu_set_no_error_1();  // the slot exists before allocations start failing
    int failures = 0;
    for (long n = 1;; ++n) {
        pv::cu::mem_fail_after(n);
        int rc = cu_set_error_1(30, "fid", "cat", 1, 2, "%1$s %2$.*3$s %4$d\n", "one", "two", 2, 9);
        bool failed_inside = rc == -1;
        pv::cu::mem_fail_after(0);
        if (!failed_inside) {
            cu_error_t *e = current();
            EXPECT_EQ(e->cu_error_id, 30);
            EXPECT_STREQ(e->cu_args[1].cu_arg_value.cu_arg_char_str, "tw");
            break;
        }
        ++failures;
        EXPECT_EQ(current()->cu_error_id, -1);
        EXPECT_STREQ(current()->cu_msg_default,
                     "XXXX-YYY Cannot report error because of internal failure.\n");
    }
    EXPECT_GE(failures, 5);  // block, three strings, vector pieces, string copies

    for (long n = 1;; ++n) {
        pv::cu::mem_fail_after(n);
        cu_error_t *e = nullptr;
        int rc = cu_pkg_error_1(&e, 31, "fid", "cat", 1, 2, "%s\n", "x");
        pv::cu::mem_fail_after(0);
        if (rc == 31) {
            cu_rel_error_1(e);
            break;
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(e->cu_error_id, -1);
    }
}

}  // namespace
