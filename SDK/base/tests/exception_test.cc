// The exception hierarchy: texts, codes, error records and their traces.
#include <cstring>
#include <functional>
#include <string>

#include "dev_test.h"

namespace {

using devtest::find;
using devtest::TraceFixture;

// One row of the table test. The exception is kept as a callable that throws it, because the rows
// differ in static type and must really be thrown to go through the handlers.
struct Case {
    const char *text;
    int code;
    std::function<void()> raise;
    std::function<bool(const CExceptionV1 &)> is_type;
};

// The pointer form of dynamic_cast gives null on a mismatch instead of throwing. It also accepts
// classes derived from T.
template <typename T>
bool is(const CExceptionV1 &e) {
    return dynamic_cast<const T *>(&e) != nullptr;
}

#define NOARG(T, text)                    \
    Case {                                \
        text, 0, [] { throw T(); }, is<T> \
    }
// The nonzero 7 shows that the constructor passes its code on: a class that dropped it would
// answer 0 and fail.
#define CODE(T, text)                      \
    Case {                                 \
        text, 7, [] { throw T(7); }, is<T> \
    }

TEST(Exception, EveryClassAnswersItsTextAndCode) {
    // The texts are spelled out rather than derived from the class names, since they leave off the
    // V1 and one differs further: CCommandNoUserNameV1 answers "CCommandNoUser".
    const Case cases[] = {
        NOARG(CInvalidParameterV1, "CInvalidParameter"),
        NOARG(CInternalV1, "CInternal"),
        NOARG(CGeneralExceptionV1, "CGeneralException"),
        NOARG(CNoResourcesV1, "CNoResources"),
        NOARG(CNoMemoryV1, "CNoMemory"),
        CODE(CBadOpenDirV1, "CBadOpenDir"),
        CODE(CBadReadDirV1, "CBadReadDir"),
        CODE(CBadStatV1, "CBadStat"),
        CODE(CBadStatfsV1, "CBadStatfs"),
        CODE(CBadCdV1, "CBadCd"),
        NOARG(CNoRuntimeDirV1, "CNoRuntimeDir"),
        NOARG(CPathTooLongV1, "CPathTooLong"),
        CODE(CTraceLibErrorV1, "CTraceLibError"),
        CODE(CPthreadMutexErrorV1, "CPthreadMutexError"),
        CODE(CPthreadCondErrorV1, "CPthreadCondError"),
        CODE(CPipeErrorV1, "CPipeError"),
        CODE(CForkErrorV1, "CForkError"),
        CODE(CExecErrorV1, "CExecError"),
        CODE(CGetpwnamErrorV1, "CGetpwnamError"),
        CODE(CChdirErrorV1, "CChdirError"),
        CODE(CWaitpidErrorV1, "CWaitpidError"),
        CODE(COpenErrorV1, "COpenError"),
        NOARG(CNoMapAFSV1, "CNoMapAFS"),
        NOARG(CNotRegFileV1, "CNotRegFile"),
        CODE(CBadWriteV1, "CBadWrite"),
        CODE(CBadMMapV1, "CBadMMap"),
        NOARG(CCommandRunningV1, "CCommandRunning"),
        NOARG(CCommandInvalidV1, "CCommandInvalid"),
        NOARG(CCommandNoUserNameV1, "CCommandNoUser"),
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The CErrorExceptionV1 handler has to come first. That class derives from CExceptionV1,
        // so the base handler would otherwise take it and the check would never fire.
        try {
            c.raise();
            ADD_FAILURE() << "nothing thrown";
        } catch (const CErrorExceptionV1 &) {
            ADD_FAILURE() << "not a system-error class";
        } catch (const CExceptionV1 &e) {
            EXPECT_STREQ(e.what(), c.text);
            EXPECT_EQ(e.getErrorCode(), c.code);
            EXPECT_TRUE(c.is_type(e));
        }
    }
}

TEST(Exception, BaseFormsTakeTheirTextAndCode) {
    EXPECT_STREQ(CExceptionV1().what(), "CException");
    EXPECT_EQ(CExceptionV1().getErrorCode(), 0);
    EXPECT_STREQ(CExceptionV1(42).what(), "CException");
    EXPECT_EQ(CExceptionV1(42).getErrorCode(), 42);
    EXPECT_STREQ(CExceptionV1(std::string("disk on fire")).what(), "disk on fire");
    // An empty text stays empty; it does not fall back to "CException".
    EXPECT_STREQ(CExceptionV1(std::string()).what(), "");
    // The routine text goes into the trace only.
    CExceptionV1 traced("malloc", 0, __LINE__, __FILE__, nullptr, 0, 2, 1);
    EXPECT_STREQ(traced.what(), "CException");
    EXPECT_EQ(traced.getErrorCode(), 0);
}

TEST(Exception, CopiesShareTheText) {
    CExceptionV1 original(std::string("shared text"));
    CExceptionV1 copy(original);
    // These are const char pointers, so EXPECT_EQ compares addresses: the copy must point at the
    // same characters, not at equal ones.
    EXPECT_EQ(copy.what(), original.what());
    CExceptionV1 assigned;
    assigned = copy;
    EXPECT_EQ(assigned.what(), original.what());
    { CExceptionV1 gone(original); }
    // The copy destroyed just above must not have freed the text that the original still uses.
    EXPECT_STREQ(original.what(), "shared text");
}

// Builds a record with message set 1, number 3 and the argument 17, so the default text reads
// "Value 17." The caller owns the reference returned and releases it with cu_rel_error_1.
cu_error_t *packaged(int id, const char *text = "Value %1$d.") {
    cu_error_t *error = nullptr;
    cu_pkg_error_1(&error, id, nullptr, "pv_dev_test.cat", 1, 3, text, 17);
    return error;
}

TEST(ErrorException, WithoutAnErrorHoldsTheNoErrorRecord) {
    // The default constructor takes the thread's current error, so one left over from earlier code
    // would show up in from_thread.
    cu_set_no_error_1();
    CErrorExceptionV1 from_thread;
    CErrorExceptionV1 from_null(static_cast<cu_error_t *>(nullptr));
    for (const CErrorExceptionV1 *e : {&from_thread, &from_null}) {
        EXPECT_STREQ(e->what(), "CErrorException");
        EXPECT_EQ(e->getErrorCode(), 0);
        cu_error_t *error = e->getError();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->cu_error_id, 0);
        cu_rel_error_1(error);
    }
}

TEST(ErrorException, TakesTheThreadsCurrentError) {
    cu_set_error_1(12, nullptr, "pv_dev_test.cat", 1, 4, "Disk %1$s is full.", "sda");
    CErrorExceptionV1 e;
    // Clearing the thread's error after construction shows that the exception holds on to the
    // record itself and does not look it up again later.
    cu_set_no_error_1();
    EXPECT_EQ(e.getErrorCode(), 12);
    cu_error_t *error = e.getError();
    EXPECT_EQ(error->cu_error_id, 12);
    EXPECT_EQ(error->cu_msg_num, 4);
    char *text = nullptr;
    cu_get_errmsg_1(error, &text);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "Disk sda is full.");
    cu_rel_errmsg_1(text);
    cu_rel_error_1(error);
}

TEST(ErrorException, PackagesACataloguedMessage) {
    // The trailing arguments fill the message by position: 3 goes to %1$d and "/tmp" to %2$s.
    CErrorExceptionV1 e(77, "fid", "pv_dev_test.cat", 1, 9, "%1$d files in %2$s", 3, "/tmp");
    EXPECT_EQ(e.getErrorCode(), 77);
    cu_error_t *error = e.getError();
    EXPECT_EQ(error->cu_error_id, 77);
    EXPECT_EQ(error->cu_msg_set, 1);
    EXPECT_EQ(error->cu_msg_num, 9);
    char *text = nullptr;
    cu_get_errmsg_1(error, &text);
    EXPECT_STREQ(text, "3 files in /tmp");
    cu_rel_errmsg_1(text);
    cu_rel_error_1(error);
}

TEST(ErrorException, FailedPackagingKeepsTheGivenCode) {
    // A null message text makes the packaging fail. The exception's code and its record's id then
    // differ: 77 as given against -1.
    CErrorExceptionV1 e(77, nullptr, "pv_dev_test.cat", 1, 9, nullptr);
    EXPECT_EQ(e.getErrorCode(), 77);
    cu_error_t *error = e.getError();
    EXPECT_EQ(error->cu_error_id, -1);  // the internal-failure record
    cu_rel_error_1(error);
}

// The record must live exactly as long as a reference to it: an extra
// release shows as a use after free, a missing one as a leak.
TEST(ErrorException, CopiesAndThrowsShareTheRecord) {
    cu_error_t *error = packaged(21);
    auto *e = new CErrorExceptionV1(error);
    // Gives up the test's own reference at once, so from here the record lives only through the
    // exception's.
    cu_rel_error_1(error);
    EXPECT_EQ(e->getErrorCode(), 21);
    cu_error_t *held = nullptr;
    try {
        // Throwing *e copies it, so the handler sees a second object that shares the record.
        throw *e;
    } catch (const CExceptionV1 &caught) {
        const auto *copy = dynamic_cast<const CErrorExceptionV1 *>(&caught);
        ASSERT_NE(copy, nullptr);
        EXPECT_STREQ(copy->what(), "CErrorException");
        EXPECT_EQ(copy->getErrorCode(), 21);
        // The thrown copy dies with the handler; this reference keeps the record usable after it.
        held = copy->getError();
    }
    // Starts out with the no-error record, so the assignment has to replace a record already held.
    CErrorExceptionV1 assigned(static_cast<cu_error_t *>(nullptr));
    assigned = *e;
    // With the original gone, the assigned object must answer from its own reference.
    delete e;
    EXPECT_EQ(assigned.getErrorCode(), 21);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->cu_error_id, 21);
    EXPECT_EQ(held->cu_msg_num, 3);
    cu_error_t *again = assigned.getError();
    // Same address, not just same id: throw, copy and assignment all passed on one record.
    EXPECT_EQ(again, held);
    cu_rel_error_1(again);
    cu_rel_error_1(held);
}

class ExceptionTrace : public TraceFixture {
  protected:
    void SetUp() override {
        TraceFixture::SetUp();
        component_ = CTraceManagerV1::newComponent("EXCT", nullptr, 0);
    }
    // Clears the thread's error too, since the tests here set one and later tests run on the same
    // thread.
    void TearDown() override {
        CTraceManagerV1::deleteComponent(component_);
        cu_set_no_error_1();
        TraceFixture::TearDown();
    }
    CTraceComponentV1 *component_ = nullptr;
};

TEST_F(ExceptionTrace, BaseTraceRecordsTheThreadsErrorOnly) {
    cu_set_no_error_1();
    // Three cases follow, told apart by trace id. Id 5 has no thread error to record. Id 6 has one
    // and is traced at level 1. Id 7 has the same error but asks for level 2, above the level 1
    // that the fixture sets, so only 6 reaches the file.
    CExceptionV1 quiet("malloc", 0, 10, "a.cc", component_, 5, 2, 1);
    cu_set_error_1(31, nullptr, "pv_dev_test.cat", 1, 2, "Out of %1$s.", "memory");
    CExceptionV1 traced("malloc", 0, 11, "a.cc", component_, 6, 2, 1);
    CExceptionV1 below("malloc", 0, 12, "a.cc", component_, 7, 2, 2);
    // The trace leaves the thread's error alone.
    cu_error_t *current = nullptr;
    cu_get_error_1(&current);
    EXPECT_EQ(current->cu_error_id, 31);
    cu_rel_error_1(current);

    auto recs = records();
    EXPECT_TRUE(find(recs, "EXCT", 5).empty());
    EXPECT_TRUE(find(recs, "EXCT", 7).empty());
    auto six = find(recs, "EXCT", 6);
    ASSERT_EQ(six.size(), 1u);
    EXPECT_EQ(six[0].error_id, 31);
    EXPECT_EQ(six[0].routine, "malloc");
    EXPECT_STREQ(traced.what(), "CException");
}

TEST_F(ExceptionTrace, ErrorExceptionTracesItsOwnRecord) {
    // With no thread error set, the ids 44 and 45 found in the trace can only come from the
    // exceptions' own records.
    cu_set_no_error_1();
    cu_error_t *error = packaged(44);
    CErrorExceptionV1 traced("open", error, 20, "b.cc", component_, 8, 2, 1);
    CErrorExceptionV1 message("stat", 21, "b.cc", component_, 9, 2, 1, 45, nullptr,
                              "pv_dev_test.cat", 1, 3, "Value %1$d.", 5);
    // A null error leaves nothing to trace, so id 10 must be missing although its level is
    // enabled.
    CErrorExceptionV1 none("none", static_cast<cu_error_t *>(nullptr), 22, "b.cc", component_, 10,
                           2, 1);
    cu_rel_error_1(error);

    auto recs = records();
    auto eight = find(recs, "EXCT", 8);
    ASSERT_EQ(eight.size(), 1u);
    EXPECT_EQ(eight[0].error_id, 44);
    EXPECT_EQ(eight[0].routine, "open");
    auto nine = find(recs, "EXCT", 9);
    ASSERT_EQ(nine.size(), 1u);
    EXPECT_EQ(nine[0].error_id, 45);
    EXPECT_TRUE(find(recs, "EXCT", 10).empty());
    EXPECT_EQ(message.getErrorCode(), 45);
}

}  // namespace
