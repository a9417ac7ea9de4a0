// Exceptions of the resource manager framework and the functions that move
// between them, error records and the trace.
//
// Every class adds nothing to its base but constructors. Those derived from
// CErrorExceptionV1 package an error record of the catalog "pv_rmf.cat", set
// 1, and write it to the framework trace ("Errors", level 1 or more) when
// they are built; what() gives the class's name text and getErrorCode() the
// error id. Those derived from CExceptionV1 carry only their name text and
// the code 0.
#ifndef PV_RMF_EXCEPTION_H
#define PV_RMF_EXCEPTION_H

#include <pv/dev.h>

#include <exception>

// The general id of a failed operation and the framework's error ids.
enum {
    RM_ERROR_OPERATION = 0x18001,
    RM_ERROR_NO_FUNCTION = 0x18007,
    RM_ERROR_INVALID_PERIOD = 0x18008,
    RM_ERROR_NO_OPERATION_NAME = 0x18009,
    RM_ERROR_CLASS_NAME_MISSING = 0x1800A,
    RM_ERROR_TOO_MANY_THREADS = 0x1800B,
    RM_ERROR_TOO_MANY_PARMS = 0x1800C,
    RM_ERROR_TABLE_EXISTS = 0x1800D,
    RM_ERROR_INVALID_TABLE_NAME = 0x1800E,
    RM_ERROR_INVALID_TABLE_POINTER = 0x1800F,
    RM_ERROR_GLOBAL_SCOPE = 0x18010,
    RM_ERROR_TABLE_IN_BOTH_LISTS = 0x18011,
    RM_ERROR_LOCK_SET_ACTIVE = 0x18012,
    RM_ERROR_INVALID_LOCK_SET = 0x18013,
    RM_ERROR_LOCK_SET_WRONG_THREAD = 0x18014,
    RM_ERROR_TRANSACTION_ACTIVE = 0x18015,
    RM_ERROR_NO_EXCLUSIVE_TABLES = 0x18016,
    RM_ERROR_LOCAL_TABLE_INVALID = 0x18017,
    RM_ERROR_TRANSACTION_NOT_SUPPORTED = 0x18018,
    RM_ERROR_NO_TABLE = 0x1801A,
    RM_ERROR_TABLES_LOCKED_SHARED = 0x1801B,
    RM_ERROR_NO_TRANSACTION = 0x1801D,
    RM_ERROR_INTERNAL = 0x1000007
};

class PV_EXPORT RMOperErrorV1 : public CErrorExceptionV1 {
  public:
    // Message 1: the operation's int result.
    RMOperErrorV1(const char *routine, unsigned int line, const char *file, const char *operation,
                  int result);
    // Message 1, with the failure identifier in the record.
    RMOperErrorV1(const char *routine, unsigned int line, const char *file, const char *ffdcId,
                  const char *operation, int result);
    // Message 5: the text of an exception that the operation raised.
    RMOperErrorV1(const char *routine, unsigned int line, const char *file, const char *operation,
                  const char *exceptionText);
    // Message 7: an exception's text and code, with the failure identifier.
    RMOperErrorV1(const char *routine, unsigned int line, const char *file, const char *ffdcId,
                  const char *operation, const char *exceptionText, int code);
    ~RMOperErrorV1() override;
};

// "pthread_mutex_init" and "malloc" failures of unknown routines (message 1
// with the result -1).
class PV_EXPORT RMMutexInitErrorV1 : public CErrorExceptionV1 {
  public:
    RMMutexInitErrorV1(unsigned int line, const char *file);
    ~RMMutexInitErrorV1() override;
};
class PV_EXPORT RMAllocErrorV1 : public CErrorExceptionV1 {
  public:
    RMAllocErrorV1(unsigned int line, const char *file);
    ~RMAllocErrorV1() override;
};

class PV_EXPORT RMInvalidPeriodV1 : public CErrorExceptionV1 {
  public:
    RMInvalidPeriodV1(const char *routine, int period, unsigned int line, const char *file);
    ~RMInvalidPeriodV1() override;
};

// The message number is kept as given; outside 1 to 31 the default text is
// the catalog's bad-id text.
class PV_EXPORT RMInternalErrorV1 : public CErrorExceptionV1 {
  public:
    RMInternalErrorV1(const char *routine, unsigned int line, const char *file,
                      unsigned int messageNumber);
    ~RMInternalErrorV1() override;
};

// The classes built from the throw site alone.
#define PV_RMF_SITE_EXCEPTION(name)                                     \
    class PV_EXPORT name : public CErrorExceptionV1 {                   \
      public:                                                           \
        name(const char *routine, unsigned int line, const char *file); \
        ~name() override;                                               \
    }
PV_RMF_SITE_EXCEPTION(RMNoFunctionV1);
PV_RMF_SITE_EXCEPTION(RMNoOperationNameV1);
PV_RMF_SITE_EXCEPTION(RMIllegalNestingV1);
PV_RMF_SITE_EXCEPTION(RMTooManyThreadsV1);
PV_RMF_SITE_EXCEPTION(RMTooManyParmsV1);
PV_RMF_SITE_EXCEPTION(RMTableExistsV1);
PV_RMF_SITE_EXCEPTION(RMInvalidTableNameV1);
PV_RMF_SITE_EXCEPTION(RMInvalidTablePointerV1);
PV_RMF_SITE_EXCEPTION(RMNoTablesV1);
PV_RMF_SITE_EXCEPTION(RMNoGlobalScopeV1);
PV_RMF_SITE_EXCEPTION(RMTableInBothListsV1);
PV_RMF_SITE_EXCEPTION(RMLockSetActiveV1);
PV_RMF_SITE_EXCEPTION(RMInvalidLockSetV1);
PV_RMF_SITE_EXCEPTION(RMLockSetWrongThreadV1);
PV_RMF_SITE_EXCEPTION(RMTransactionActiveV1);
PV_RMF_SITE_EXCEPTION(RMNoExclusiveTablesV1);
PV_RMF_SITE_EXCEPTION(RMLocalTableInvalidV1);
PV_RMF_SITE_EXCEPTION(RMTransactionNotSupportedV1);
PV_RMF_SITE_EXCEPTION(RMNoTableV1);
PV_RMF_SITE_EXCEPTION(RMTablesLockedSharedV1);
PV_RMF_SITE_EXCEPTION(RMNoTransactionV1);
#undef PV_RMF_SITE_EXCEPTION

// Also built without a site: routine "Unknown", line 0, file "Unknown".
class PV_EXPORT RMClassNameMissingV1 : public CErrorExceptionV1 {
  public:
    RMClassNameMissingV1();
    RMClassNameMissingV1(const char *routine, unsigned int line, const char *file);
    ~RMClassNameMissingV1() override;
};

// The exceptions without an error record.
#define PV_RMF_PLAIN_EXCEPTION(name)             \
    class PV_EXPORT name : public CExceptionV1 { \
      public:                                    \
        name();                                  \
        ~name() override;                        \
    }
PV_RMF_PLAIN_EXCEPTION(RMNoTraceV1);
PV_RMF_PLAIN_EXCEPTION(RMPathTooLongV1);
PV_RMF_PLAIN_EXCEPTION(RMMutexAttrInitErrorV1);
PV_RMF_PLAIN_EXCEPTION(RMAllocFailedV1);
PV_RMF_PLAIN_EXCEPTION(RMRcpNotFoundV1);
#undef PV_RMF_PLAIN_EXCEPTION

// Called right after a library call returned the non-zero result: records
// the thread's current error when it is that result's (its failure
// identifier then goes into the exception) and throws RMOperErrorV1.
[[noreturn]] PV_EXPORT void RMMapErrorToExceptionV1(const char *routine, unsigned int line,
                                                    const char *file, const char *operation,
                                                    int result);
// A new record for the exception, which the caller releases (cu_rel_error_1):
// the record of an error exception, else message 10 (other CExceptionV1) or
// 11 (any other exception) under 0x18001.
PV_EXPORT cu_error_t *RMMapExceptionToErrorV1(const std::exception &exception);
// Throws RMOperErrorV1 for a caught exception: message 7 with the code and
// failure identifier of a CExceptionV1, message 5 for any other.
[[noreturn]] PV_EXPORT void RMMapException(const char *routine, int line, const char *file,
                                           const char *operation, const std::exception &exception);
// After a call that set the thread's current error: when that error is the
// result's, records it and points *ffdcId at its failure identifier, which
// stays valid while the thread's current error is not replaced; otherwise
// *ffdcId is left alone.
PV_EXPORT void RMProcessError(int result, const char **ffdcId, unsigned int traceId,
                              const char *operation, unsigned int line, const char *file);
// Records a packaged error that does not stop the operation; throws nothing.
PV_EXPORT int RMTraceError(const char *routine, int line, const char *file, unsigned int traceId,
                           int errorId, const char *ffdcId, const char *catalog, int set,
                           int messageNumber, const char *defaultText, ...);
// Packages a common resource manager error (0x10000 to 0x18000) or the
// framework's 0x18001 into *error with the failure identifier and the
// arguments: 0, or -1 for any other id (then *error is left alone).
PV_EXPORT int RMPkgCommonErrorV1(int errorId, const char *ffdcId, cu_error_t **error, ...);

#endif
