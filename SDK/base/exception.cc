// The exception hierarchy of the daemon base library.
#include <pv/dev_exception.h>
#include <pv/dev_trace.h>

#include <cstdarg>
#include <cstring>
#include <new>

namespace {

// Implements the library's exceptions: each carries a text and a code, and CErrorExceptionV1 also
// owns a cu_error_t record. The constructors lead into a few that do the work: forms without a
// text supply the class text, and forms that take a routine, line and file also write a trace
// record if the component admits it. Copies of an exception share the text, but each copy has its
// own duplicate of the error record and releases it. Macros at the end define the classes that
// differ only in name, text and code.
const char kExceptionText[] = "CException";
const char kErrorExceptionText[] = "CErrorException";

// A class text lives as long as the library: the pointer shares no count.
std::shared_ptr<const char> static_text(const char *text) {
    // Aliasing an empty owner makes get() return the text while nothing is ever deleted. It
    // allocates nothing, so it cannot fail, which shared_text relies on when memory is short.
    return std::shared_ptr<const char>(std::shared_ptr<const char>(), text);
}

// A caller's text: one counted copy that every copy of the exception shares.
// Without memory the exception keeps the base class text rather than fail.
std::shared_ptr<const char> shared_text(const std::string &text) {
    try {
        std::shared_ptr<char[]> copy(new char[text.size() + 1]);
        // The terminating null is copied too: "abc" takes 4 bytes.
        std::memcpy(copy.get(), text.c_str(), text.size() + 1);
        // Points at the characters but shares ownership with the array, so the last copy of the
        // exception frees it with delete[].
        return std::shared_ptr<const char>(copy, copy.get());
    } catch (const std::bad_alloc &) {
        return static_text(kExceptionText);
    }
}

bool admits(CTraceComponentV1 *component, unsigned int category, unsigned int minLevel) {
    // The null test comes first and also covers the callers, which use component->getName() only
    // after this returned true. With minLevel 1, a detail level of 0 is refused and 1 is admitted.
    return component != nullptr &&
           component->getDetailLevel(static_cast<int>(category)) >= minLevel;
}

// The record becomes the property of the exception that stores it, whose destructor releases it.
// Null is returned if the call sets no record.
cu_error_t *thread_error() {
    cu_error_t *error = nullptr;
    cu_get_error_1(&error);
    return error;
}

// The argument stays with its owner; the duplicate needs a release of its own.
cu_error_t *dup_error(cu_error_t *error) {
    cu_error_t *copy = nullptr;
    cu_dup_error_1(error, &copy);
    return copy;
}

// Uses up args, so the caller may only call va_end on it afterwards.
cu_error_t *package(int errorId, const char *ffdcId, const char *catalog, int set, int number,
                    const char *defaultText, va_list args) {
    cu_error_t *error = nullptr;
    cu_vpkg_error_1(&error, errorId, ffdcId, catalog, set, number, defaultText, args);
    return error;
}

}  // namespace

// CExceptionV1

CExceptionV1::CExceptionV1() : desc(static_text(kExceptionText)), itsErrorCode(0) {}

CExceptionV1::CExceptionV1(int code) : desc(static_text(kExceptionText)), itsErrorCode(code) {}

CExceptionV1::CExceptionV1(const std::string &text) : desc(shared_text(text)), itsErrorCode(0) {}

CExceptionV1::CExceptionV1(const char *routine, int code, unsigned int line, const char *file,
                           CTraceComponentV1 *component, unsigned int traceId,
                           unsigned int category, unsigned int minLevel)
    : CExceptionV1(kExceptionText, routine, code, line, file, component, traceId, category,
                   minLevel) {}

// Keeps the pointer without copying the characters, so the text must outlive every copy of the
// exception, as a string literal does. The std::string constructor is the one for text built at
// run time.
CExceptionV1::CExceptionV1(const char *text, int code)
    : desc(static_text(text)), itsErrorCode(code) {}

// The exception is complete whether or not a record is written. The throw macros pass category 2
// and minLevel 1, so a component whose detail level for category 2 is 0 gets no record.
CExceptionV1::CExceptionV1(const char *text, const char *routine, int code, unsigned int line,
                           const char *file, CTraceComponentV1 *component, unsigned int traceId,
                           unsigned int category, unsigned int minLevel)
    : desc(static_text(text)), itsErrorCode(code) {
    // The thread's current error, released by the trace facility: nothing is
    // written when the thread has no error.
    if (admits(component, category, minLevel))
        tr_record_error_1(component->getName(), traceId, routine, static_cast<int>(line), file,
                          nullptr);
}

// Copying only shares the text and allocates nothing, so it cannot run out of memory while an
// exception is being thrown.
CExceptionV1::CExceptionV1(const CExceptionV1 &other)
    : std::exception(other), desc(other.desc), itsErrorCode(other.itsErrorCode) {}

CExceptionV1 &CExceptionV1::operator=(const CExceptionV1 &other) {
    desc = other.desc;
    itsErrorCode = other.itsErrorCode;
    return *this;
}

CExceptionV1::~CExceptionV1() = default;

// A null text leaves desc empty; callers then get "" and can print the result without a test.
const char *CExceptionV1::what() const noexcept { return desc ? desc.get() : ""; }

int CExceptionV1::getErrorCode() const { return itsErrorCode; }

// CErrorExceptionV1

CErrorExceptionV1::CErrorExceptionV1() : CErrorExceptionV1(kErrorExceptionText) {}

CErrorExceptionV1::CErrorExceptionV1(const char *routine, unsigned int line, const char *file,
                                     CTraceComponentV1 *component, unsigned int traceId,
                                     unsigned int category, unsigned int minLevel)
    : CErrorExceptionV1(kErrorExceptionText, routine, line, file, component, traceId, category,
                        minLevel) {}

CErrorExceptionV1::CErrorExceptionV1(cu_error_t *error)
    : CErrorExceptionV1(kErrorExceptionText, error) {}

CErrorExceptionV1::CErrorExceptionV1(const char *routine, cu_error_t *error, unsigned int line,
                                     const char *file, CTraceComponentV1 *component,
                                     unsigned int traceId, unsigned int category,
                                     unsigned int minLevel)
    : CErrorExceptionV1(kErrorExceptionText, routine, error, line, file, component, traceId,
                        category, minLevel) {}

// C++ cannot pass "..." on to another constructor, so each form with message arguments unpacks
// them itself. The error code is the caller's errorId and is not read back from the packaged
// record.
CErrorExceptionV1::CErrorExceptionV1(int errorId, const char *ffdcId, const char *catalog, int set,
                                     int number, const char *defaultText, ...)
    : CExceptionV1(kErrorExceptionText, errorId), itsError(nullptr) {
    va_list args;
    va_start(args, defaultText);
    itsError = package(errorId, ffdcId, catalog, set, number, defaultText, args);
    va_end(args);
}

CErrorExceptionV1::CErrorExceptionV1(const char *routine, unsigned int line, const char *file,
                                     CTraceComponentV1 *component, unsigned int traceId,
                                     unsigned int category, unsigned int minLevel, int errorId,
                                     const char *ffdcId, const char *catalog, int set, int number,
                                     const char *defaultText, ...)
    : CExceptionV1(kErrorExceptionText, errorId), itsError(nullptr) {
    va_list args;
    va_start(args, defaultText);
    itsError = package(errorId, ffdcId, catalog, set, number, defaultText, args);
    va_end(args);
    // Has to follow package: traceError skips an exception that holds no record yet.
    traceError(routine, line, file, component, traceId, category, minLevel);
}

CErrorExceptionV1::CErrorExceptionV1(const char *text)
    : CExceptionV1(text, 0), itsError(thread_error()) {
    // The base class is built before itsError is, so it starts with code 0 and gets the record's
    // id here. Without a record the code stays 0.
    itsErrorCode = itsError ? itsError->cu_error_id : 0;
}

// Records the thread's current error, which the delegated constructor has already taken into
// itsError.
CErrorExceptionV1::CErrorExceptionV1(const char *text, const char *routine, unsigned int line,
                                     const char *file, CTraceComponentV1 *component,
                                     unsigned int traceId, unsigned int category,
                                     unsigned int minLevel)
    : CErrorExceptionV1(text) {
    traceError(routine, line, file, component, traceId, category, minLevel);
}

// Works on a duplicate, so the caller still owns error and has to release it.
CErrorExceptionV1::CErrorExceptionV1(const char *text, cu_error_t *error)
    : CExceptionV1(text, 0), itsError(dup_error(error)) {
    itsErrorCode = itsError ? itsError->cu_error_id : 0;
}

CErrorExceptionV1::CErrorExceptionV1(const char *text, const char *routine, cu_error_t *error,
                                     unsigned int line, const char *file,
                                     CTraceComponentV1 *component, unsigned int traceId,
                                     unsigned int category, unsigned int minLevel)
    : CErrorExceptionV1(text, error) {
    // The delegated constructor has finished by now, so if this call threw, the destructor would
    // still run and release the duplicate.
    traceError(routine, line, file, component, traceId, category, minLevel);
}

CErrorExceptionV1::CErrorExceptionV1(const char *text, int errorId, const char *ffdcId,
                                     const char *catalog, int set, int number,
                                     const char *defaultText, ...)
    : CExceptionV1(text, errorId), itsError(nullptr) {
    va_list args;
    va_start(args, defaultText);
    itsError = package(errorId, ffdcId, catalog, set, number, defaultText, args);
    va_end(args);
}

CErrorExceptionV1::CErrorExceptionV1(const char *text, const char *routine, unsigned int line,
                                     const char *file, CTraceComponentV1 *component,
                                     unsigned int traceId, unsigned int category,
                                     unsigned int minLevel, int errorId, const char *ffdcId,
                                     const char *catalog, int set, int number,
                                     const char *defaultText, ...)
    : CExceptionV1(text, errorId), itsError(nullptr) {
    va_list args;
    va_start(args, defaultText);
    itsError = package(errorId, ffdcId, catalog, set, number, defaultText, args);
    va_end(args);
    traceError(routine, line, file, component, traceId, category, minLevel);
}

// A shared pointer to the record would be released twice, once by each exception; hence the
// duplicate.
CErrorExceptionV1::CErrorExceptionV1(const CErrorExceptionV1 &other)
    : CExceptionV1(other), itsError(other.itsError ? dup_error(other.itsError) : nullptr) {}

CErrorExceptionV1 &CErrorExceptionV1::operator=(const CErrorExceptionV1 &other) {
    if (this != &other) {
        // The other record is duplicated before the held one is released. The test for
        // self-assignment saves a needless duplicate and release.
        cu_error_t *copy = other.itsError ? dup_error(other.itsError) : nullptr;
        if (itsError) cu_rel_error_1(itsError);
        itsError = copy;
        // Brings over the text and the code, which belong to the base class.
        CExceptionV1::operator=(other);
    }
    return *this;
}

CErrorExceptionV1::~CErrorExceptionV1() {
    if (itsError) cu_rel_error_1(itsError);
}

// Hands out a new duplicate that the caller must release with cu_rel_error_1. It stays valid after
// the exception is gone.
cu_error_t *CErrorExceptionV1::getError() const { return dup_error(itsError); }

// Common last step of the constructors that take a routine, line and file. It changes nothing in
// the exception, and without a held record it does nothing.
void CErrorExceptionV1::traceError(const char *routine, unsigned int line, const char *file,
                                   CTraceComponentV1 *component, unsigned int traceId,
                                   unsigned int category, unsigned int minLevel) {
    // A pointer to the held record: the trace facility records it and keeps
    // no reference. It writes nothing for error id 0.
    if (admits(component, category, minLevel) && itsError)
        tr_record_error_1(component->getName(), traceId, routine, static_cast<int>(line), file,
                          &itsError);
}

// The classes that name a failure by their type.
#define PV_DEV_EXCEPTION_NOARG(name, text)  \
    name::name() : CExceptionV1(text, 0) {} \
    name::~name() = default
// For classes that carry a code, as in CBadCdV1(rc); a class thrown without one, as CNoMemoryV1(),
// needs the other form, which stores 0. The macro ends without a semicolon, so the place of use
// supplies it.
#define PV_DEV_EXCEPTION_CODE(name, text)              \
    name::name(int code) : CExceptionV1(text, code) {} \
    name::~name() = default

// The list receives both macros, so the definitions follow from the class list and are not written
// out here. The texts have to be literals, since only their pointers are kept.
PV_DEV_EXCEPTIONS(PV_DEV_EXCEPTION_NOARG, PV_DEV_EXCEPTION_CODE);
