// Framework exceptions and the mapping between exceptions, error records and
// the trace.
#include <pv/pv_rmf_msgtbl.h>
#include <pv/rm.h>
#include <pv/rmf_exception.h>
#include <pv/rmf_trace.h>

#include <cstdarg>

namespace {

// Builds the framework's exceptions and turns failures from one form into another: a result code
// into a thrown exception, a caught exception into an error record or a new exception, and a code
// with arguments into a packaged record. The exceptions with a record take their default text from
// the message table through one macro, while the plain ones hold just a name and code 0. Functions
// that fetch a record own one reference and release it before they return or throw, unless the
// record is their result. Recording depends on the shared pRmfTrace, but exceptions and records
// are made with tracing off too.
const char kCatalog[] = "pv_rmf.cat";
constexpr int kSet = 1;
// Passed as trace id where no particular trace point is named, as by the site exceptions; the
// operation errors pass 1 instead.
constexpr unsigned int kNoTraceId = 0xFFFFFFFF;
constexpr unsigned int kMinLevel = 1;

// Message numbers.
enum {
    // Each number serves both as the message number in the catalog and as the index of the default
    // text in the table, so the two must stay in step. The constructors below also use numbers
    // that have no name here.
    kMsgOperError = 1,
    kMsgOperException = 5,
    kMsgOperExceptionCode = 7,
    kMsgUnexpectedCode = 10,
    kMsgUnexpected = 11,
};

// The result is never out of the table's bounds: with a count of 31, numbers 1 to 30 index it,
// while 0 and 31 give the fallback text. A negative number converted to unsigned becomes huge and
// takes the fallback too.
const char *text(unsigned int number) {
    return number >= 1 && number < cu_mesgtbl_pv_rmf_set_count ? cu_mesgtbl_pv_rmf_set[number]
                                                               : cu_badid_pv_rmf_set;
}

// The null test must come first, since errors can be mapped while there is no trace object;
// callers then skip the recording and go on.
bool errorsOn() { return pRmfTrace != nullptr && pRmfTrace->getDetailLevel(RM_TRACE_ERRORS) != 0; }

// One reference to the thread's current error when it is the result's.
cu_error_t *currentErrorOf(int result) {
    // The thread's current error may stem from an earlier, unrelated failure, so it counts only
    // when its id equals result. Otherwise its reference is given back here and the caller gets
    // null, which means that no details are known. A non-null answer must be released by the
    // caller.
    cu_error_t *error = nullptr;
    cu_get_error_1(&error);
    if (error != nullptr && error->cu_error_id == result) return error;
    cu_rel_error_1(error);
    return nullptr;
}

}  // namespace

// Every error exception: name text, throw site, the framework component,
// trace id, category "Errors" from level 1, error id, catalog set 1.
#define RMF_ERROR_BASE(name, routine, line, file, traceId, errorId, ffdcId, number, ...)         \
    CErrorExceptionV1(name, routine, line, file, pRmfTrace, traceId, RM_TRACE_ERRORS, kMinLevel, \
                      errorId, ffdcId, kCatalog, kSet, static_cast<int>(number),                 \
                      text(number) __VA_OPT__(, ) __VA_ARGS__)

// The arguments after the message number fill the inserts of the message text, so their order and
// types are fixed by it: here the int result, then the operation.
RMOperErrorV1::RMOperErrorV1(const char *routine, unsigned int line, const char *file,
                             const char *operation, int result)
    : RMF_ERROR_BASE("RMOperError", routine, line, file, 1, RM_ERROR_OPERATION, nullptr,
                     kMsgOperError, result, operation) {}

// Same message as above, but the record also carries the caller's failure identifier, which may be
// null.
RMOperErrorV1::RMOperErrorV1(const char *routine, unsigned int line, const char *file,
                             const char *ffdcId, const char *operation, int result)
    : RMF_ERROR_BASE("RMOperError", routine, line, file, 1, RM_ERROR_OPERATION, ffdcId,
                     kMsgOperError, result, operation) {}

// Differs from the first constructor only in the type of the last argument: an int result selects
// message 1, a text selects message 5, whose inserts are the exception's text and then the
// operation.
RMOperErrorV1::RMOperErrorV1(const char *routine, unsigned int line, const char *file,
                             const char *operation, const char *exceptionText)
    : RMF_ERROR_BASE("RMOperError", routine, line, file, 1, RM_ERROR_OPERATION, nullptr,
                     kMsgOperException, exceptionText, operation) {}

// The failure identifier goes into the record, so that it travels with the
// answer built from it.
RMOperErrorV1::RMOperErrorV1(const char *routine, unsigned int line, const char *file,
                             const char *ffdcId, const char *operation, const char *exceptionText,
                             int code)
    : RMF_ERROR_BASE("RMOperError", routine, line, file, 1, RM_ERROR_OPERATION, ffdcId,
                     kMsgOperExceptionCode, exceptionText, operation, code) {}

RMOperErrorV1::~RMOperErrorV1() = default;

// No result is passed in, so the message shows -1 and the fixed operation name; the routine is
// given as "Unknown" for the same reason.
RMMutexInitErrorV1::RMMutexInitErrorV1(unsigned int line, const char *file)
    : RMF_ERROR_BASE("RMMutexInitError", "Unknown", line, file, 1, RM_ERROR_OPERATION, nullptr,
                     kMsgOperError, -1, "pthread_mutex_init") {}
RMMutexInitErrorV1::~RMMutexInitErrorV1() = default;

RMAllocErrorV1::RMAllocErrorV1(unsigned int line, const char *file)
    : RMF_ERROR_BASE("RMAllocError", "Unknown", line, file, 1, RM_ERROR_OPERATION, nullptr,
                     kMsgOperError, -1, "malloc") {}
RMAllocErrorV1::~RMAllocErrorV1() = default;

RMInvalidPeriodV1::RMInvalidPeriodV1(const char *routine, int period, unsigned int line,
                                     const char *file)
    : RMF_ERROR_BASE("RMInvalidPeriod", routine, line, file, kNoTraceId, RM_ERROR_INVALID_PERIOD,
                     nullptr, 4, period) {}
RMInvalidPeriodV1::~RMInvalidPeriodV1() = default;

// The caller picks the message, and no inserts are passed, so the chosen text must not need any. A
// number outside the table still yields an exception, with the fallback text.
RMInternalErrorV1::RMInternalErrorV1(const char *routine, unsigned int line, const char *file,
                                     unsigned int messageNumber)
    : RMF_ERROR_BASE("RMInternalError", routine, line, file, kNoTraceId, RM_ERROR_INTERNAL, nullptr,
                     messageNumber) {}
RMInternalErrorV1::~RMInternalErrorV1() = default;

// Defines the constructor and destructor of an exception told apart by its name, error id and
// message number alone. The last line has no semicolon because each use supplies it.
#define RMF_SITE_EXCEPTION(name, textName, errorId, number)                                      \
    name::name(const char *routine, unsigned int line, const char *file)                         \
        : RMF_ERROR_BASE(textName, routine, line, file, kNoTraceId, errorId, nullptr, number) {} \
    name::~name() = default
RMF_SITE_EXCEPTION(RMNoFunctionV1, "RMNoFunction", RM_ERROR_NO_FUNCTION, 2);
RMF_SITE_EXCEPTION(RMNoOperationNameV1, "RMNoOperationName", RM_ERROR_NO_OPERATION_NAME, 3);
RMF_SITE_EXCEPTION(RMIllegalNestingV1, "RMIllegalNesting", RM_ERROR_CLASS_NAME_MISSING, 6);
RMF_SITE_EXCEPTION(RMTooManyThreadsV1, "RMTooManyThreads", RM_ERROR_TOO_MANY_THREADS, 8);
RMF_SITE_EXCEPTION(RMTooManyParmsV1, "RMTooManyParms", RM_ERROR_TOO_MANY_PARMS, 12);
RMF_SITE_EXCEPTION(RMTableExistsV1, "RMTableExists", RM_ERROR_TABLE_EXISTS, 13);
RMF_SITE_EXCEPTION(RMInvalidTableNameV1, "RMInvalidTableName", RM_ERROR_INVALID_TABLE_NAME, 14);
RMF_SITE_EXCEPTION(RMInvalidTablePointerV1, "RMInvalidTablePointer", RM_ERROR_INVALID_TABLE_POINTER,
                   15);
RMF_SITE_EXCEPTION(RMNoTablesV1, "RMNoTables", RM_ERROR_INVALID_TABLE_POINTER, 16);
RMF_SITE_EXCEPTION(RMNoGlobalScopeV1, "RMGlobalScope", RM_ERROR_GLOBAL_SCOPE, 17);
RMF_SITE_EXCEPTION(RMTableInBothListsV1, "RMTableInBothLists", RM_ERROR_TABLE_IN_BOTH_LISTS, 18);
RMF_SITE_EXCEPTION(RMLockSetActiveV1, "RMLockSetActive", RM_ERROR_LOCK_SET_ACTIVE, 19);
RMF_SITE_EXCEPTION(RMInvalidLockSetV1, "RMInvalidLockSet", RM_ERROR_INVALID_LOCK_SET, 20);
RMF_SITE_EXCEPTION(RMLockSetWrongThreadV1, "RMLockSetWrongThread", RM_ERROR_LOCK_SET_WRONG_THREAD,
                   21);
RMF_SITE_EXCEPTION(RMTransactionActiveV1, "RMTransactionActive", RM_ERROR_TRANSACTION_ACTIVE, 22);
RMF_SITE_EXCEPTION(RMNoExclusiveTablesV1, "RMNoExclusiveTables", RM_ERROR_NO_EXCLUSIVE_TABLES, 23);
RMF_SITE_EXCEPTION(RMLocalTableInvalidV1, "RMLocalTableInvalid", RM_ERROR_LOCAL_TABLE_INVALID, 24);
RMF_SITE_EXCEPTION(RMTransactionNotSupportedV1, "RMTransactionNotSupported",
                   RM_ERROR_TRANSACTION_NOT_SUPPORTED, 25);
RMF_SITE_EXCEPTION(RMNoTableV1, "RMNoTable", RM_ERROR_NO_TABLE, 27);
RMF_SITE_EXCEPTION(RMTablesLockedSharedV1, "RMTablesLockedShared", RM_ERROR_TABLES_LOCKED_SHARED,
                   28);
RMF_SITE_EXCEPTION(RMNoTransactionV1, "RMNoTransaction", RM_ERROR_NO_TRANSACTION, 30);
RMF_SITE_EXCEPTION(RMClassNameMissingV1, "RMClassNameMissing", RM_ERROR_CLASS_NAME_MISSING, 6);
#undef RMF_SITE_EXCEPTION

// For throwers that don't give their site: delegates with placeholders, so the record has the same
// id and message as with a known site.
RMClassNameMissingV1::RMClassNameMissingV1() : RMClassNameMissingV1("Unknown", 0, "Unknown") {}

// These derive from CExceptionV1 directly and have no error record. When one is mapped, the
// functions below therefore take their second branch and build the record from its text and code
// 0.
#define RMF_PLAIN_EXCEPTION(name, textName)     \
    name::name() : CExceptionV1(textName, 0) {} \
    name::~name() = default
RMF_PLAIN_EXCEPTION(RMNoTraceV1, "RMNoTrace");
RMF_PLAIN_EXCEPTION(RMPathTooLongV1, "RMPathTooLong");
RMF_PLAIN_EXCEPTION(RMMutexAttrInitErrorV1, "RMMutexAttrInitError");
RMF_PLAIN_EXCEPTION(RMAllocFailedV1, "RMAllocFailed");
RMF_PLAIN_EXCEPTION(RMRcpNotFoundV1, "RMRcpNotFound");
#undef RMF_PLAIN_EXCEPTION

void RMMapErrorToExceptionV1(const char *routine, unsigned int line, const char *file,
                             const char *operation, int result) {
    // Null when the thread's current error doesn't belong to result; the exception is then thrown
    // all the same, without a failure identifier, and nothing is recorded.
    cu_error_t *error = currentErrorOf(result);
    if (error != nullptr && errorsOn())
        pRmfTrace->recordError(RM_TRACE_ERRORS, kMinLevel, kNoTraceId, operation,
                               static_cast<int>(line), file, &error);
    // The exception copies the identifier before the reference goes.
    RMOperErrorV1 failure(routine, line, file, error ? error->cu_ffdc_id : nullptr, operation,
                          result);
    // The release has to come before the throw, as nothing after it runs; that is why the
    // exception is built as a local first.
    cu_rel_error_1(error);
    throw failure;
}

// The caller owns the reference it gets and must release it.
cu_error_t *RMMapExceptionToErrorV1(const std::exception &exception) {
    // Tested before the plain type, so that an existing record is handed on with its own id and
    // message instead of being replaced by a generic one.
    if (auto *withRecord = dynamic_cast<const CErrorExceptionV1 *>(&exception))
        return withRecord->getError();
    // From here on a new record is made under the general operation id: message 10 with text and
    // code for a framework exception, message 11 with the text alone for other standard
    // exceptions.
    cu_error_t *error = nullptr;
    if (auto *plain = dynamic_cast<const CExceptionV1 *>(&exception))
        cu_pkg_error_1(&error, RM_ERROR_OPERATION, nullptr, kCatalog, kSet, kMsgUnexpectedCode,
                       text(kMsgUnexpectedCode), plain->what(), plain->getErrorCode());
    else
        cu_pkg_error_1(&error, RM_ERROR_OPERATION, nullptr, kCatalog, kSet, kMsgUnexpected,
                       text(kMsgUnexpected), exception.what());
    return error;
}

// Never returns normally: whatever comes in leaves as RMOperErrorV1 naming this site and
// operation, with the old exception's text inside the new message.
void RMMapException(const char *routine, int line, const char *file, const char *operation,
                    const std::exception &exception) {
    unsigned int at = static_cast<unsigned int>(line);
    if (auto *withRecord = dynamic_cast<const CErrorExceptionV1 *>(&exception)) {
        // The record may be null, and then identifier null and code 0 are used. Otherwise the
        // original failure identifier is carried over, so the rethrown error can still be traced
        // to the first failure.
        cu_error_t *error = withRecord->getError();
        RMOperErrorV1 failure(routine, at, file, error ? error->cu_ffdc_id : nullptr, operation,
                              exception.what(), error ? error->cu_error_id : 0);
        cu_rel_error_1(error);
        throw failure;
    }
    if (auto *plain = dynamic_cast<const CExceptionV1 *>(&exception))
        throw RMOperErrorV1(routine, at, file, nullptr, operation, plain->what(),
                            plain->getErrorCode());
    // With five arguments and a text last, this selects the constructor for message 5, which shows
    // no code.
    throw RMOperErrorV1(routine, at, file, operation, exception.what());
}

void RMProcessError(int result, const char **ffdcId, unsigned int traceId, const char *operation,
                    unsigned int line, const char *file) {
    cu_error_t *error = currentErrorOf(result);
    // Without a matching record *ffdcId is left unchanged, so the caller must initialise it
    // beforehand.
    if (error == nullptr) return;
    if (errorsOn())
        pRmfTrace->recordError(RM_TRACE_ERRORS, kMinLevel, traceId, operation,
                               static_cast<int>(line), file, &error);
    // The thread's current error keeps its own reference, so the identifier
    // outlives this one.
    if (ffdcId != nullptr) *ffdcId = error->cu_ffdc_id;
    cu_rel_error_1(error);
}

int RMTraceError(const char *routine, int line, const char *file, unsigned int traceId, int errorId,
                 const char *ffdcId, const char *catalog, int set, int messageNumber,
                 const char *defaultText, ...) {
    // The record is packaged even with tracing off, then released here: it exists just for the
    // trace, and the caller receives 0 whatever happened.
    cu_error_t *error = nullptr;
    va_list args;
    va_start(args, defaultText);
    cu_vpkg_error_1(&error, errorId, ffdcId, catalog, set, messageNumber, defaultText, args);
    va_end(args);
    if (error != nullptr && errorsOn())
        pRmfTrace->recordError(RM_TRACE_ERRORS, kMinLevel, traceId, routine, line, file, &error);
    cu_rel_error_1(error);
    return 0;
}

// Packages a record in *error with the variable arguments as inserts. It returns 0 once the
// packaging call is made, or -1 for an unknown id, in which case *error is untouched.
int RMPkgCommonErrorV1(int errorId, const char *ffdcId, cu_error_t **error, ...) {
    int id, set, number;
    const char *catalog, *defaultText;
    // 0x10000 is a common error like the others: answers built from it must
    // carry it rather than go out as success.
    if (errorId >= 0x10000 && errorId <= 0x18000) {
        // Both ends of the range belong to it: 0x10000 and 0x18000 are looked up here, 0x18001 is
        // not. The inserts passed must fit the message found.
        const rm_common_error *common = rm_get_common_error(errorId);
        id = common->rm_error_id;
        catalog = common->rm_msg_cat;
        set = common->rm_msg_set;
        number = common->rm_msg_num;
        defaultText = common->rm_msg_default;
    } else if (errorId == RM_ERROR_OPERATION) {
        // Uses the same message as the first RMOperErrorV1 constructor, so the variable arguments
        // must be an int result followed by the operation text.
        id = RM_ERROR_OPERATION;
        catalog = kCatalog;
        set = kSet;
        number = kMsgOperError;
        defaultText = text(kMsgOperError);
    } else {
        return -1;
    }
    // Started only after the unknown id has returned, so that each va_start is matched by its
    // va_end.
    va_list args;
    va_start(args, error);
    cu_vpkg_error_1(error, id, ffdcId, catalog, set, number, defaultText, args);
    va_end(args);
    return 0;
}
