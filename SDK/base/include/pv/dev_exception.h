// Exceptions of the daemon base library: a text and an integer code; each
// system-error and command-runner class names its failure by its type and
// answers what() with its class name without the suffix V1.
#ifndef PV_DEV_EXCEPTION_H
#define PV_DEV_EXCEPTION_H

#include <pv/cu_base.h>

#include <exception>
#include <memory>
#include <string>

class PV_EXPORT CExceptionV1 : public std::exception {
  public:
    CExceptionV1();
    explicit CExceptionV1(int code);
    explicit CExceptionV1(const std::string &text);
    CExceptionV1(const CExceptionV1 &other) = default;
    CExceptionV1 &operator=(const CExceptionV1 &other) = default;
    ~CExceptionV1() override;

    const char *what() const noexcept override;
    virtual int getErrorCode() const;

  protected:
    CExceptionV1(const char *text, int code);

  private:
    // Copies share the characters: a throw copies the object.
    std::shared_ptr<const std::string> desc;

  protected:
    int itsErrorCode;
};

// One class per failure; classes with a code carry errno or the failing
// call's result.
#define PV_DEV_EXCEPTION(name, text)             \
    class PV_EXPORT name : public CExceptionV1 { \
      public:                                    \
        name();                                  \
        ~name() override;                        \
    }
#define PV_DEV_CODE_EXCEPTION(name, text)        \
    class PV_EXPORT name : public CExceptionV1 { \
      public:                                    \
        explicit name(int code);                 \
        ~name() override;                        \
    }

PV_DEV_EXCEPTION(CInvalidParameterV1, "CInvalidParameter");
PV_DEV_EXCEPTION(CNoMemoryV1, "CNoMemory");
PV_DEV_CODE_EXCEPTION(CBadStatV1, "CBadStat");
PV_DEV_CODE_EXCEPTION(CBadStatfsV1, "CBadStatfs");
PV_DEV_CODE_EXCEPTION(CPthreadMutexErrorV1, "CPthreadMutexError");
PV_DEV_CODE_EXCEPTION(CPthreadCondErrorV1, "CPthreadCondError");
PV_DEV_CODE_EXCEPTION(CPipeErrorV1, "CPipeError");
PV_DEV_CODE_EXCEPTION(CForkErrorV1, "CForkError");
PV_DEV_CODE_EXCEPTION(CGetpwnamErrorV1, "CGetpwnamError");
PV_DEV_CODE_EXCEPTION(CWaitpidErrorV1, "CWaitpidError");
PV_DEV_CODE_EXCEPTION(COpenErrorV1, "COpenError");
PV_DEV_EXCEPTION(CNoMapAFSV1, "CNoMapAFS");
PV_DEV_EXCEPTION(CNotRegFileV1, "CNotRegFile");
PV_DEV_CODE_EXCEPTION(CBadWriteV1, "CBadWrite");
PV_DEV_CODE_EXCEPTION(CBadMMapV1, "CBadMMap");
PV_DEV_EXCEPTION(CCommandRunningV1, "CCommandRunning");
PV_DEV_EXCEPTION(CCommandInvalidV1, "CCommandInvalid");
PV_DEV_EXCEPTION(CCommandNoUserNameV1, "CCommandNoUser");

#endif
