// The framework trace component and the framework's recursive mutexes.
#include <pv/rmf_exception.h>
#include <pv/rmf_trace.h>

#include <mutex>

CTraceComponentV1 *pRmfTrace = nullptr;

namespace {

const tr_category_description_t traceCategories[] = {
    {RM_TRACE_ERRORS, const_cast<char *>("Errors"), 1, 0},
    {RM_TRACE_INFO, const_cast<char *>("Info"), 1, 0},
};

// Registrations made through RMTraceInit; the last RMTraceTerm clears
// pRmfTrace before the trace manager deletes the component.
std::mutex registrationLock;
int registrations = 0;

}  // namespace

void RMTraceInit() {
    std::lock_guard<std::mutex> hold(registrationLock);
    CTraceComponentV1 *component = nullptr;
    try {
        component = CTraceManagerV1::newComponent(
            "_RMF", traceCategories,
            static_cast<int>(sizeof traceCategories / sizeof *traceCategories));
    } catch (const CExceptionV1 &) {
        component = nullptr;
    }
    if (component == nullptr) throw RMNoTraceV1();
    // Later registrations get the shared component back: the pointer is
    // written only when it changes, since dispatch threads read it unlocked.
    if (pRmfTrace != component) pRmfTrace = component;
    ++registrations;
}

void RMTraceTerm() {
    std::lock_guard<std::mutex> hold(registrationLock);
    if (registrations == 0 || pRmfTrace == nullptr) return;
    CTraceComponentV1 *component = pRmfTrace;
    if (--registrations == 0) pRmfTrace = nullptr;
    CTraceManagerV1::deleteComponent(component);
}

void RMInitMutex(pthread_mutex_t *mutex) {
    pthread_mutexattr_t attributes;
    int rc = pthread_mutexattr_init(&attributes);
    if (rc != 0)
        throw RMOperErrorV1("RMInitMutex", __LINE__, __FILE__, "pthread_mutexattr_init", rc);
    rc = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0) rc = pthread_mutex_init(mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (rc != 0) throw RMOperErrorV1("RMInitMutex", __LINE__, __FILE__, "pthread_mutex_init", rc);
}
