/*
 * Checks that each framework exception carries the right text, error code, message and trace
 * record, and that the mapping functions turn errors into exceptions and back. A table of lambdas
 * throws the exceptions one by one, and the tests then compare the caught object, its error record
 * and the trace written meanwhile. Two pieces of state are shared: the trace, which grows during a
 * test, so records are counted before and after, and the thread's current error, which some
 * mapping functions read and which the tests set and clear around them. Error records are
 * reference counted, so each one obtained is released, by hand or through Held.
 */
#include <pv/rmf.h>
#include <pv/tr_file.h>

#include <cstdio>
#include <functional>
#include <stdexcept>

#include "rmf_fixture.h"

namespace rmftest {
namespace {

using Raise = std::function<void()>;

// One throw and all that it must leave behind. The texts are compared with the caught exception
// and its error record, and traceId and routine with the trace record written by the throw.
struct RecordCase {
    const char *what;
    Raise raise;
    int code;
    int msg;
    unsigned int traceId;
    const char *routine;
    const char *ffdc;      // expected failure identifier, or null
    // For null only the message number's prefix and the closing newline are checked, not the
    // wording.
    const char *rendered;  // the whole text, or null: the message id's prefix
};

// The trace id expected of the exceptions other than the RMOperError family, which is recorded
// under id 1. It is also the value the tests pass to RMTraceError themselves.
constexpr unsigned int kAll = 0xFFFFFFFF;

// Codes are not unique: RMClassNameMissing and RMIllegalNesting share both 0x1800A and message 6,
// while RMInvalidTablePointer and RMNoTables share 0x1800F but differ in message. Constructors
// that take no routine report "Unknown". The last entry asks for a message number the catalog
// lacks, and so expects the catalog's own complaint, with no number prefix and no newline.
const RecordCase kRecordCases[] = {
    {"RMOperError",
     [] {
         throw RMOperErrorV1("RMTree::mountRegistryServer", 12, "RMRegistry", "sr_mount_directory",
                             7);
     },
     0x18001, 1, 1, "RMTree::mountRegistryServer", nullptr,
     "2645-000 Operation failed due to error 7 returned from sr_mount_directory.\n"},
    {"RMOperError", [] { throw RMOperErrorV1("r6", 1, "f", "FID6", "sr_open_table", 3); }, 0x18001,
     1, 1, "r6", "FID6", "2645-000 Operation failed due to error 3 returned from sr_open_table.\n"},
    {"RMOperError", [] { throw RMOperErrorV1("r5", 1, "f", "op5", "boom"); }, 0x18001, 5, 1, "r5",
     nullptr, "2645-004 Operation failed due to exception boom from op5.\n"},
    {"RMOperError", [] { throw RMOperErrorV1("r7", 1, "f", "FID7", "op7", "boom", 42); }, 0x18001,
     7, 1, "r7", "FID7",
     "2645-006 Operation failed due to exception boom from op7 with error code 42.\n"},
    {"RMMutexInitError", [] { throw RMMutexInitErrorV1(3, "f"); }, 0x18001, 1, 1, "Unknown",
     nullptr, "2645-000 Operation failed due to error -1 returned from pthread_mutex_init.\n"},
    {"RMAllocError", [] { throw RMAllocErrorV1(3, "f"); }, 0x18001, 1, 1, "Unknown", nullptr,
     "2645-000 Operation failed due to error -1 returned from malloc.\n"},
    {"RMNoFunction", [] { throw RMNoFunctionV1("r", 1, "f"); }, 0x18007, 2, kAll, "r", nullptr,
     nullptr},
    {"RMInvalidPeriod", [] { throw RMInvalidPeriodV1("r", 0, 1, "f"); }, 0x18008, 4, kAll, "r",
     nullptr, "2645-003 The specified period 0 between operations is not valid.\n"},
    {"RMNoOperationName", [] { throw RMNoOperationNameV1("r", 1, "f"); }, 0x18009, 3, kAll, "r",
     nullptr, nullptr},
    {"RMClassNameMissing", [] { throw RMClassNameMissingV1(); }, 0x1800A, 6, kAll, "Unknown",
     nullptr, "2645-005 A class name must be specified to create an Rccp.\n"},
    {"RMClassNameMissing", [] { throw RMClassNameMissingV1("r", 1, "f"); }, 0x1800A, 6, kAll, "r",
     nullptr, nullptr},
    {"RMIllegalNesting", [] { throw RMIllegalNestingV1("r", 1, "f"); }, 0x1800A, 6, kAll, "r",
     nullptr, nullptr},
    {"RMTooManyThreads", [] { throw RMTooManyThreadsV1("r", 1, "f"); }, 0x1800B, 8, kAll, "r",
     nullptr, nullptr},
    {"RMTooManyParms", [] { throw RMTooManyParmsV1("r", 1, "f"); }, 0x1800C, 12, kAll, "r", nullptr,
     nullptr},
    {"RMTableExists", [] { throw RMTableExistsV1("r", 1, "f"); }, 0x1800D, 13, kAll, "r", nullptr,
     nullptr},
    {"RMInvalidTableName", [] { throw RMInvalidTableNameV1("r", 1, "f"); }, 0x1800E, 14, kAll, "r",
     nullptr, nullptr},
    {"RMInvalidTablePointer", [] { throw RMInvalidTablePointerV1("r", 1, "f"); }, 0x1800F, 15, kAll,
     "r", nullptr, nullptr},
    {"RMNoTables", [] { throw RMNoTablesV1("r", 1, "f"); }, 0x1800F, 16, kAll, "r", nullptr,
     nullptr},
    {"RMGlobalScope", [] { throw RMNoGlobalScopeV1("r", 1, "f"); }, 0x18010, 17, kAll, "r", nullptr,
     nullptr},
    {"RMTableInBothLists", [] { throw RMTableInBothListsV1("r", 1, "f"); }, 0x18011, 18, kAll, "r",
     nullptr, nullptr},
    {"RMLockSetActive", [] { throw RMLockSetActiveV1("r", 1, "f"); }, 0x18012, 19, kAll, "r",
     nullptr, nullptr},
    {"RMInvalidLockSet", [] { throw RMInvalidLockSetV1("r", 1, "f"); }, 0x18013, 20, kAll, "r",
     nullptr, nullptr},
    {"RMLockSetWrongThread", [] { throw RMLockSetWrongThreadV1("r", 1, "f"); }, 0x18014, 21, kAll,
     "r", nullptr, nullptr},
    {"RMTransactionActive", [] { throw RMTransactionActiveV1("r", 1, "f"); }, 0x18015, 22, kAll,
     "r", nullptr, nullptr},
    {"RMNoExclusiveTables", [] { throw RMNoExclusiveTablesV1("r", 1, "f"); }, 0x18016, 23, kAll,
     "r", nullptr, nullptr},
    {"RMLocalTableInvalid", [] { throw RMLocalTableInvalidV1("r", 1, "f"); }, 0x18017, 24, kAll,
     "r", nullptr, nullptr},
    {"RMTransactionNotSupported", [] { throw RMTransactionNotSupportedV1("r", 1, "f"); }, 0x18018,
     25, kAll, "r", nullptr, nullptr},
    {"RMNoTable", [] { throw RMNoTableV1("r", 1, "f"); }, 0x1801A, 27, kAll, "r", nullptr, nullptr},
    {"RMTablesLockedShared", [] { throw RMTablesLockedSharedV1("r", 1, "f"); }, 0x1801B, 28, kAll,
     "r", nullptr, nullptr},
    {"RMNoTransaction", [] { throw RMNoTransactionV1("r", 1, "f"); }, 0x1801D, 30, kAll, "r",
     nullptr, nullptr},
    {"RMInternalError", [] { throw RMInternalErrorV1("r", 1, "f", 31); }, 0x1000007, 31, kAll, "r",
     nullptr,
     "2645-030 Internal error. Attempt to unlock a table by a thread that does not hold a lock.\n"},
    {"RMInternalError", [] { throw RMInternalErrorV1("r", 1, "f", 40); }, 0x1000007, 40, kAll, "r",
     nullptr, "Bad message id for message set pv_rmf_set"},
};

// A missing record and a record without an identifier both give an empty string, so the
// comparisons need no null checks.
std::string ffdc_of(cu_error_t *e) { return e && e->cu_ffdc_id ? e->cu_ffdc_id : ""; }

class ExceptionTest : public TraceTest {};

TEST_F(ExceptionTest, EveryClassCarriesItsTextIdMessageAndTraceRecord) {
    for (const auto &c : kRecordCases) {
        SCOPED_TRACE(std::string(c.what) + " message " + std::to_string(c.msg));
        // Records of earlier cases stay in the trace, so the count taken here is what shows that
        // this throw adds exactly one.
        auto before = of_type(records(), pv::tr::kError).size();
        try {
            c.raise();
            ADD_FAILURE() << "nothing thrown";
        } catch (const CErrorExceptionV1 &e) {
            EXPECT_STREQ(e.what(), c.what);
            EXPECT_EQ(e.getErrorCode(), c.code);
            // The thrown object is a copy: it holds its own reference.
            CErrorExceptionV1 copy(e);
            // getError adds a reference for the caller, released at the end of the block. The
            // record must stay readable through the copy as well as through the caught object.
            cu_error_t *error = copy.getError();
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->cu_error_id, c.code);
            EXPECT_EQ(error->cu_msg_num, c.msg);
            EXPECT_EQ(error->cu_msg_set, 1);
            EXPECT_STREQ(error->cu_msg_cat, "pv_rmf.cat");
            EXPECT_EQ(ffdc_of(error), c.ffdc ? c.ffdc : "");
            std::string text = message_of(error);
            if (c.rendered) {
                EXPECT_EQ(text, c.rendered);
            } else {
                char prefix[32];
                // The printed number is one lower than the message number: message 2 must begin
                // with "2645-001 ".
                std::snprintf(prefix, sizeof prefix, "2645-%03d ", c.msg - 1);
                EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
                EXPECT_EQ(text.back(), '\n');
            }
            cu_rel_error_1(error);
        }
        auto errors = of_type(records(), pv::tr::kError);
        // Exactly one more record: throwing writes it, while copying the exception and reading its
        // error must not write another.
        ASSERT_EQ(errors.size(), before + 1);
        EXPECT_EQ(errors.back().error_id, c.code);
        EXPECT_EQ(errors.back().msg_num, c.msg);
        EXPECT_EQ(errors.back().id, c.traceId);
        EXPECT_EQ(errors.back().routine, c.routine);
    }
}

TEST_F(ExceptionTest, ErrorsLevelZeroWritesNoRecord) {
    // Must come before the throws, since the level decides at the moment of the throw whether a
    // record is written.
    levels("_RMF:Errors=0");
    for (const auto &c : kRecordCases) {
        try {
            c.raise();
        } catch (const CErrorExceptionV1 &) {
        }
    }
    // A direct call has to obey the level too, not just the constructors of the exceptions.
    RMTraceError("r", 1, "f", kAll, 0x18001, nullptr, "pv_rmf.cat", 1, 9, "%1$s %2$d", "x", 1);
    EXPECT_TRUE(of_type(records(), pv::tr::kError).empty());
}

// These exceptions have no error record behind them, so their code is 0 and the text is all a
// handler can learn from them.
TEST(PlainExceptionTest, CarryOnlyTheirTextAndCodeZero) {
    const std::pair<Raise, const char *> cases[] = {
        {[] { throw RMNoTraceV1(); }, "RMNoTrace"},
        {[] { throw RMPathTooLongV1(); }, "RMPathTooLong"},
        {[] { throw RMMutexAttrInitErrorV1(); }, "RMMutexAttrInitError"},
        {[] { throw RMAllocFailedV1(); }, "RMAllocFailed"},
        {[] { throw RMRcpNotFoundV1(); }, "RMRcpNotFound"},
    };
    for (const auto &[raise, what] : cases) {
        try {
            raise();
            ADD_FAILURE() << what;
        } catch (const CErrorExceptionV1 &) {
            // This handler stands before the one for CExceptionV1, so an exception that did hold a
            // record ends here as a failure and never reaches the text check.
            ADD_FAILURE() << what << " holds a record";
        } catch (const CExceptionV1 &e) {
            EXPECT_STREQ(e.what(), what);
            EXPECT_EQ(e.getErrorCode(), 0);
        }
    }
}

// The mapping functions.

template <typename F>
RMOperErrorV1 caught(F f) {
    // Runs f and returns a copy of the RMOperErrorV1 it throws, which stays usable after the
    // handler ends. An exception of another type is not caught here and goes on to the caller.
    try {
        f();
    } catch (const RMOperErrorV1 &e) {
        return e;
    }
    ADD_FAILURE() << "no RMOperErrorV1";
    // Reached only when f returned normally. The failure is already noted, and this object lets
    // the calling test carry on with something valid to look at.
    return RMOperErrorV1("none", 0, "none", "none", 0);
}

// Owns one reference to an error record and releases it at the end of the scope, also when a fatal
// assertion leaves the test early. Give each reference to one Held only, because a copy would
// release it a second time.
struct Held {
    explicit Held(cu_error_t *e) : error(e) {}
    ~Held() { cu_rel_error_1(error); }
    cu_error_t *error;
};

TEST_F(ExceptionTest, MapErrorToExceptionTakesTheCurrentErrorOnlyWhenItIsTheResults) {
    // Leaves an error with id 7 as the thread's current one, as a failed library call would. The
    // mapping call below is given the result 7, so the two belong together.
    cu_set_error_1(7, "FID-MAP", "x.cat", 1, 1, "seven\n");
    auto matched = caught(
        [] { RMMapErrorToExceptionV1("RMTree::open", 40, "RMRegistry", "sr_open_tree", 7); });
    Held m(matched.getError());
    EXPECT_EQ(m.error->cu_error_id, 0x18001);
    // The identifier of the current error passes into the new exception, which ties the
    // framework's error to the failure that caused it.
    EXPECT_EQ(ffdc_of(m.error), "FID-MAP");
    EXPECT_EQ(message_of(m.error),
              "2645-000 Operation failed due to error 7 returned from sr_open_tree.\n");
    // The matching error gets a trace record of its own, under the name of the failed routine.
    // Selecting by id leaves out the record of the RMOperError itself, which is written under id
    // 1.
    auto seven = with_id(of_type(records(), pv::tr::kError), kAll);
    ASSERT_FALSE(seven.empty());
    EXPECT_EQ(seven.front().error_id, 7);
    EXPECT_EQ(seven.front().routine, "sr_open_tree");

    // Now the current error is 5 while the call reports 8, so it is taken for an unrelated one:
    // its identifier is not passed on and no record with id 5 may appear.
    cu_set_error_1(5, "FID-OTHER", "x.cat", 1, 1, "five\n");
    auto other = caught(
        [] { RMMapErrorToExceptionV1("RMTree::open", 41, "RMRegistry", "sr_open_tree", 8); });
    Held o(other.getError());
    EXPECT_EQ(ffdc_of(o.error), "");
    for (const auto &r : of_type(records(), pv::tr::kError)) EXPECT_NE(r.error_id, 5);
    // The current error belongs to the thread and would otherwise still be there for the next
    // test.
    cu_set_no_error_1();
}

// Three families are told apart. An exception with an error record keeps its own id and message;
// one with only a text and a code becomes message 10, which shows both; any other standard
// exception becomes message 11, which has just the text. The last two get the general id 0x18001.
TEST_F(ExceptionTest, MapExceptionToErrorByFamily) {
    struct Case {
        Raise raise;
        int id;
        int msg;
        const char *rendered;
    };
    const Case cases[] = {
        {[] { throw RMTooManyThreadsV1("r", 1, "f"); }, 0x1800B, 8,
         "2645-007 A new thread cannot be started because the maximum number are already "
         "running.\n"},
        {[] { throw RMNoTraceV1(); }, 0x18001, 10,
         "2645-009 An unexpected exception RMNoTrace was caught with error code 0.\n"},
        {[] { throw CTraceLibErrorV1(35); }, 0x18001, 10,
         "2645-009 An unexpected exception CTraceLibError was caught with error code 35.\n"},
        {[] { throw std::runtime_error("plain"); }, 0x18001, 11,
         "2645-010 An unexpected exception plain was caught.\n"},
    };
    for (const auto &c : cases) {
        try {
            c.raise();
        } catch (const std::exception &e) {
            // The function receives a reference to std::exception, so it has to find the family
            // from the object's real type and not from the declared one.
            Held h(RMMapExceptionToErrorV1(e));
            ASSERT_NE(h.error, nullptr);
            EXPECT_EQ(h.error->cu_error_id, c.id);
            EXPECT_EQ(h.error->cu_msg_num, c.msg);
            EXPECT_EQ(message_of(h.error), c.rendered);
        }
    }
}

// Here the result is always an RMOperError, whatever came in. Message 7 is used when the source
// has an error code and message 5 when it is a plain standard exception. The code is shown in
// decimal: 0x1801A appears as 98330 and 0x18001 as 98305.
TEST_F(ExceptionTest, MapExceptionThrowsOperErrorByFamily) {
    struct Case {
        Raise raise;
        int msg;
        const char *ffdc;
        const char *rendered;
    };
    const Case cases[] = {
        {[] { throw RMNoTableV1("r", 1, "f"); }, 7, "",
         "2645-006 Operation failed due to exception RMNoTable from RMTable::open with error code "
         "98330.\n"},
        {[] { throw RMOperErrorV1("r", 1, "f", "FID-IN", "sr_x", 2); }, 7, "FID-IN",
         "2645-006 Operation failed due to exception RMOperError from RMTable::open with error "
         "code 98305.\n"},
        {[] { throw CTraceLibErrorV1(35); }, 7, "",
         "2645-006 Operation failed due to exception CTraceLibError from RMTable::open with error "
         "code 35.\n"},
        {[] { throw std::runtime_error("plain"); }, 5, "",
         "2645-004 Operation failed due to exception plain from RMTable::open.\n"},
    };
    for (const auto &c : cases) {
        // The mapping call throws from inside the handler, so its new exception leaves the lambda
        // and is the one that caught returns, not the original.
        auto mapped = caught([&] {
            try {
                c.raise();
            } catch (const std::exception &e) {
                RMMapException("RMTable::RMTable", 9, "RMRegistry", "RMTable::open", e);
            }
        });
        Held h(mapped.getError());
        EXPECT_EQ(mapped.getErrorCode(), 0x18001);
        EXPECT_EQ(h.error->cu_msg_num, c.msg);
        // A failure identifier survives the mapping only if the source carried one, as the
        // RMOperError with FID-IN does. The other cases must come out with none.
        EXPECT_EQ(ffdc_of(h.error), c.ffdc);
        EXPECT_EQ(message_of(h.error), c.rendered);
    }
}

TEST_F(ExceptionTest, ProcessErrorHandsOutTheMatchingFailureIdentifier) {
    cu_set_error_1(9, "FID-PROC", "x.cat", 1, 1, "nine\n");
    // The starting value is a marker: after the first call it shows that a result that does not
    // match leaves the caller's pointer alone.
    const char *ffdc = "untouched";
    // The result 8 differs from the current error 9, so this call must neither set the identifier
    // nor write a record. The next call passes 9 and does both.
    RMProcessError(8, &ffdc, 1, "dae_init", 20, "RMDaemon");
    EXPECT_STREQ(ffdc, "untouched");
    RMProcessError(9, &ffdc, 1, "dae_init", 21, "RMDaemon");
    EXPECT_STREQ(ffdc, "FID-PROC");
    // Reading the trace replaces the thread's error.
    auto errors = of_type(records(), pv::tr::kError);
    // One record from two calls, so the call that did not match wrote nothing. Its id 1 is the
    // third argument handed to RMProcessError.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].id, 1u);
    EXPECT_EQ(errors[0].error_id, 9);
    EXPECT_EQ(errors[0].routine, "dae_init");
    cu_set_no_error_1();
}

TEST_F(ExceptionTest, TraceErrorRecordsWithoutThrowing) {
    // Meant for places that must report a failure without throwing. The format is followed by its
    // own arguments, here a string and a number, in the order its positions name them.
    EXPECT_NO_THROW(RMTraceError("RMSchedule::mutexUnlock", 3, "RMSchedule", kAll, 0x18001, nullptr,
                                 "pv_rmf.cat", 1, 9, "%1$s %2$d", "pthread_mutex_unlock", 1));
    auto errors = of_type(records(), pv::tr::kError);
    // One call, one record; the routine is the name given by the caller, not the pthread function
    // passed as a message argument.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].msg_num, 9);
    EXPECT_EQ(errors[0].routine, "RMSchedule::mutexUnlock");
}

// Common ids come from one catalog and framework ids from another. In the common cases the message
// number is the id's low part plus one: 0x1000a gives message 11, printed as 2610-810. Ids outside
// the two groups are refused with -1, and so is 0x18002, although it directly follows an accepted
// one.
TEST(PkgCommonErrorTest, CommonAndFrameworkIdsAndTheRest) {
    struct Case {
        int id;
        int result;
        int recordId;
        const char *catalog;
        int msg;
        const char *rendered;
    };
    const Case cases[] = {
        // 0x10000 is packaged like every other common error.
        {0x10000, 0, 0x10000, "pv_rm.cat", 1, "2610-800 The requested service is not available.\n"},
        {0x10001, 0, 0x10001, "pv_rm.cat", 2,
         "2610-801 An attempt to allocate memory was unsuccessful.\n"},
        {0x1000a, 0, 0x1000a, "pv_rm.cat", 11,
         "2610-810 The specified resource handle does not correspond to an existing resource.\n"},
        {0x18001, 0, 0x18001, "pv_rmf.cat", 1,
         "2645-000 Operation failed due to error 4 returned from sr_x.\n"},
        {0x18002, -1, 0, nullptr, 0, nullptr},
        {0xFFFF, -1, 0, nullptr, 0, nullptr},
        {0x1000007, -1, 0, nullptr, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        cu_error_t *error = nullptr;
        // The trailing 4 and "sr_x" fill the places in the message text. Only the framework
        // message uses them; the common texts shown have no places to fill.
        EXPECT_EQ(RMPkgCommonErrorV1(c.id, "FID-PKG", &error, 4, "sr_x"), c.result);
        if (c.result != 0) {
            // A refused id must leave the output pointer null, so there is nothing to release and
            // the remaining checks are passed over.
            EXPECT_EQ(error, nullptr);
            continue;
        }
        Held h(error);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->cu_error_id, c.recordId);
        EXPECT_STREQ(error->cu_msg_cat, c.catalog);
        EXPECT_EQ(error->cu_msg_num, c.msg);
        EXPECT_EQ(ffdc_of(error), "FID-PKG");
        EXPECT_EQ(message_of(error), c.rendered);
    }
}

}  // namespace
}  // namespace rmftest
