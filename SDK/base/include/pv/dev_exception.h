// Exceptions of the daemon base library and of everything built on it.
//
// CExceptionV1 carries a text and an integer code; CErrorExceptionV1 also
// holds a counted reference to an error record of the common utilities, whose
// message a reader renders in its own locale (cu_get_errmsg_1). The text
// (what) of every class is its class name without "V1"; copies share one
// reference-counted copy of a text that is not a class text.
//
// The tracing constructors write one error trace record under the given
// component when its level for the category is at least the minimum level:
// CExceptionV1 records the calling thread's current error (nothing when the
// thread has none), CErrorExceptionV1 its own record. The routine text goes
// only into that record, never into the exception's text. They never change
// the thread's current error.
//
// Copies of one exception must not be made or destroyed on two threads at
// once (the text's count is not locked); error records count under their own
// lock.
#ifndef PV_DEV_EXCEPTION_H
#define PV_DEV_EXCEPTION_H

#include <pv/cu.h>

#include <exception>
#include <memory>
#include <string>

class CTraceComponentV1;

class PV_EXPORT CExceptionV1 : public std::exception {
  public:
    CExceptionV1();
    explicit CExceptionV1(int code);
    explicit CExceptionV1(const std::string &text);
    CExceptionV1(const char *routine, int code, unsigned int line, const char *file,
                 CTraceComponentV1 *component, unsigned int traceId, unsigned int category,
                 unsigned int minLevel);
    CExceptionV1(const CExceptionV1 &other);
    CExceptionV1 &operator=(const CExceptionV1 &other);
    ~CExceptionV1() override;

    // The text, or "" when it is empty.
    const char *what() const noexcept override;
    virtual int getErrorCode() const;

  protected:
    // A class text of a subclass: kept by pointer, never copied.
    CExceptionV1(const char *text, int code);
    CExceptionV1(const char *text, const char *routine, int code, unsigned int line,
                 const char *file, CTraceComponentV1 *component, unsigned int traceId,
                 unsigned int category, unsigned int minLevel);

  private:
    std::shared_ptr<const char> desc;

  protected:
    int itsErrorCode;
};

class PV_EXPORT CErrorExceptionV1 : public CExceptionV1 {
  public:
    // The calling thread's current error.
    CErrorExceptionV1();
    CErrorExceptionV1(const char *routine, unsigned int line, const char *file,
                      CTraceComponentV1 *component, unsigned int traceId, unsigned int category,
                      unsigned int minLevel);
    // The given record (null: the no-error record).
    explicit CErrorExceptionV1(cu_error_t *error);
    CErrorExceptionV1(const char *routine, cu_error_t *error, unsigned int line, const char *file,
                      CTraceComponentV1 *component, unsigned int traceId, unsigned int category,
                      unsigned int minLevel);
    // A catalogued message packaged into a new record; the arguments follow
    // the default text's conversions.
    CErrorExceptionV1(int errorId, const char *ffdcId, const char *catalog, int set, int number,
                      const char *defaultText, ...);
    CErrorExceptionV1(const char *routine, unsigned int line, const char *file,
                      CTraceComponentV1 *component, unsigned int traceId, unsigned int category,
                      unsigned int minLevel, int errorId, const char *ffdcId, const char *catalog,
                      int set, int number, const char *defaultText, ...);
    CErrorExceptionV1(const CErrorExceptionV1 &other);
    CErrorExceptionV1 &operator=(const CErrorExceptionV1 &other);
    ~CErrorExceptionV1() override;

    // A new counted reference (cu_rel_error_1 gives it back); the no-error
    // record when the exception holds none.
    virtual cu_error_t *getError() const;

  protected:
    // The same forms with the class text of a subclass in place of
    // "CErrorException".
    explicit CErrorExceptionV1(const char *text);
    CErrorExceptionV1(const char *text, const char *routine, unsigned int line, const char *file,
                      CTraceComponentV1 *component, unsigned int traceId, unsigned int category,
                      unsigned int minLevel);
    CErrorExceptionV1(const char *text, cu_error_t *error);
    CErrorExceptionV1(const char *text, const char *routine, cu_error_t *error, unsigned int line,
                      const char *file, CTraceComponentV1 *component, unsigned int traceId,
                      unsigned int category, unsigned int minLevel);
    CErrorExceptionV1(const char *text, int errorId, const char *ffdcId, const char *catalog,
                      int set, int number, const char *defaultText, ...);
    CErrorExceptionV1(const char *text, const char *routine, unsigned int line, const char *file,
                      CTraceComponentV1 *component, unsigned int traceId, unsigned int category,
                      unsigned int minLevel, int errorId, const char *ffdcId, const char *catalog,
                      int set, int number, const char *defaultText, ...);

  private:
    void traceError(const char *routine, unsigned int line, const char *file,
                    CTraceComponentV1 *component, unsigned int traceId, unsigned int category,
                    unsigned int minLevel);

    cu_error_t *itsError;
};

// The system-error and command runner classes: their type names the failure.
// Those with an int take the errno value or the failing call's result.
#define PV_DEV_EXCEPTION_NOARG(name, text)       \
    class PV_EXPORT name : public CExceptionV1 { \
      public:                                    \
        name();                                  \
        ~name() override;                        \
    }
#define PV_DEV_EXCEPTION_CODE(name, text)        \
    class PV_EXPORT name : public CExceptionV1 { \
      public:                                    \
        explicit name(int code);                 \
        ~name() override;                        \
    }
#define PV_DEV_EXCEPTIONS(NOARG, CODE)                \
    NOARG(CInvalidParameterV1, "CInvalidParameter");  \
    NOARG(CInternalV1, "CInternal");                  \
    NOARG(CGeneralExceptionV1, "CGeneralException");  \
    NOARG(CNoResourcesV1, "CNoResources");            \
    NOARG(CNoMemoryV1, "CNoMemory");                  \
    CODE(CBadOpenDirV1, "CBadOpenDir");               \
    CODE(CBadReadDirV1, "CBadReadDir");               \
    CODE(CBadStatV1, "CBadStat");                     \
    CODE(CBadStatfsV1, "CBadStatfs");                 \
    CODE(CBadCdV1, "CBadCd");                         \
    NOARG(CNoRuntimeDirV1, "CNoRuntimeDir");          \
    NOARG(CPathTooLongV1, "CPathTooLong");            \
    CODE(CTraceLibErrorV1, "CTraceLibError");         \
    CODE(CPthreadMutexErrorV1, "CPthreadMutexError"); \
    CODE(CPthreadCondErrorV1, "CPthreadCondError");   \
    CODE(CPipeErrorV1, "CPipeError");                 \
    CODE(CForkErrorV1, "CForkError");                 \
    CODE(CExecErrorV1, "CExecError");                 \
    CODE(CGetpwnamErrorV1, "CGetpwnamError");         \
    CODE(CChdirErrorV1, "CChdirError");               \
    CODE(CWaitpidErrorV1, "CWaitpidError");           \
    CODE(COpenErrorV1, "COpenError");                 \
    NOARG(CNoMapAFSV1, "CNoMapAFS");                  \
    NOARG(CNotRegFileV1, "CNotRegFile");              \
    CODE(CBadWriteV1, "CBadWrite");                   \
    CODE(CBadMMapV1, "CBadMMap");                     \
    NOARG(CCommandRunningV1, "CCommandRunning");      \
    NOARG(CCommandInvalidV1, "CCommandInvalid");      \
    NOARG(CCommandNoUserNameV1, "CCommandNoUser")

PV_DEV_EXCEPTIONS(PV_DEV_EXCEPTION_NOARG, PV_DEV_EXCEPTION_CODE);

#undef PV_DEV_EXCEPTION_NOARG
#undef PV_DEV_EXCEPTION_CODE

#endif
