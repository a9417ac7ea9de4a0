// Exceptions of the daemon base library.
#include <pv/dev_exception.h>

namespace {
const char kExceptionText[] = "CException";
}

CExceptionV1::CExceptionV1() : CExceptionV1(kExceptionText, 0) {}
CExceptionV1::CExceptionV1(int code) : CExceptionV1(kExceptionText, code) {}
CExceptionV1::CExceptionV1(const std::string &text)
    : desc(std::make_shared<const std::string>(text)), itsErrorCode(0) {}
CExceptionV1::CExceptionV1(const char *text, int code)
    : desc(std::make_shared<const std::string>(text)), itsErrorCode(code) {}
CExceptionV1::~CExceptionV1() = default;

const char *CExceptionV1::what() const noexcept { return desc ? desc->c_str() : ""; }
int CExceptionV1::getErrorCode() const { return itsErrorCode; }

#define PV_DEV_EXCEPTION_DEF(name, text)    \
    name::name() : CExceptionV1(text, 0) {} \
    name::~name() = default;
#define PV_DEV_CODE_EXCEPTION_DEF(name, text)          \
    name::name(int code) : CExceptionV1(text, code) {} \
    name::~name() = default;

PV_DEV_EXCEPTION_DEF(CInvalidParameterV1, "CInvalidParameter")
PV_DEV_EXCEPTION_DEF(CNoMemoryV1, "CNoMemory")
PV_DEV_CODE_EXCEPTION_DEF(CBadStatV1, "CBadStat")
PV_DEV_CODE_EXCEPTION_DEF(CBadStatfsV1, "CBadStatfs")
PV_DEV_CODE_EXCEPTION_DEF(CPthreadMutexErrorV1, "CPthreadMutexError")
PV_DEV_CODE_EXCEPTION_DEF(CPthreadCondErrorV1, "CPthreadCondError")
PV_DEV_CODE_EXCEPTION_DEF(CPipeErrorV1, "CPipeError")
PV_DEV_CODE_EXCEPTION_DEF(CForkErrorV1, "CForkError")
PV_DEV_CODE_EXCEPTION_DEF(CGetpwnamErrorV1, "CGetpwnamError")
PV_DEV_CODE_EXCEPTION_DEF(CWaitpidErrorV1, "CWaitpidError")
PV_DEV_CODE_EXCEPTION_DEF(COpenErrorV1, "COpenError")
PV_DEV_EXCEPTION_DEF(CNoMapAFSV1, "CNoMapAFS")
PV_DEV_EXCEPTION_DEF(CNotRegFileV1, "CNotRegFile")
PV_DEV_CODE_EXCEPTION_DEF(CBadWriteV1, "CBadWrite")
PV_DEV_CODE_EXCEPTION_DEF(CBadMMapV1, "CBadMMap")
PV_DEV_EXCEPTION_DEF(CCommandRunningV1, "CCommandRunning")
PV_DEV_EXCEPTION_DEF(CCommandInvalidV1, "CCommandInvalid")
PV_DEV_EXCEPTION_DEF(CCommandNoUserNameV1, "CCommandNoUser")
