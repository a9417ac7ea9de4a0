// The manager control point and its dispatch threads.
#include <pv/rmf_control.h>
#include <pv/rmf_exception.h>
#include <pv/rmf_trace.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "library.h"
#include "request_trace.h"
#include "stubs.h"

using namespace pv::rmf;

// Keeps the process's connection to the resource monitoring library: it registers with it, runs
// threads that dispatch its requests, and holds the list of resource classes those requests refer
// to. The constructor obtains the library's default method table, registers a copy with its own
// stubs in three entries, and only then sets pRmcp. Threads made by startCallbackThread loop in
// RMRunnableV1::run until dispatchRequests reports RM_EQUIESCED, so teardown ends the library
// session before it stops the threads. itsGblMutex belongs to the object and the class list, while
// itsSlotMutex covers the thread slots.
RMRmcpV1 *pRmcp = nullptr;

namespace {

// True only while tracing was started by the constructor here, so that tracing set up elsewhere in
// the process is left running on teardown.
bool traceInitedByRmcp = false;

// A failing dispatch thread waits this long, doubling up to the maximum.
constexpr unsigned int kFirstBackoff = 10000, kMaxBackoff = 1000000;

void bareExit(unsigned int id) {
    if (infoLevel() >= 1) recordBare(id);
}

// The caller passes its own line, since __LINE__ used here would give this helper's position for
// each failure.
[[noreturn]] void throwLibraryError(const char *routine, unsigned int line, const char *operation,
                                    int rc) {
    RMMapErrorToExceptionV1(routine, line, __FILE__, operation, rc);
}

// The caller owns the returned error and releases it with cu_rel_error_1, as bindRCCP and
// unbindRCCP do after sending their response.
cu_error_t *packageText(int id, const char *text) {
    cu_error_t *error = nullptr;
    cu_pkg_error_1(&error, id, nullptr, nullptr, 1, 1, text);
    return error;
}

}  // namespace

// ---- dispatch threads ----

RMRunnableV1::RMRunnableV1(unsigned int stackSize, char customStack, unsigned int redZoneSize,
                           int blockAsyncSigs)
    : CRunnableV1(stackSize, customStack, redZoneSize, blockAsyncSigs) {}

// Stopping here rather than leaving it to the base destructor means the thread is told to stop
// while this derived object is still whole.
RMRunnableV1::~RMRunnableV1() { syncStop(); }

// The argument is the RMRmcpV1 that startCallbackThread hands to start. The loop has one way out,
// RM_EQUIESCED; any other code is recorded and followed by a pause and another try.
void *RMRunnableV1::run(void *argument) {
    auto *rmcp = static_cast<RMRmcpV1 *>(argument);
    unsigned int backoff = kFirstBackoff;
    for (;;) {
        int rc = rmcp->dispatchRequests(RM_DISPATCH_ASSIGN_THREAD);
        if (rc == RM_EQUIESCED) return nullptr;
        recordFailure("DispatchRequests", rc, __LINE__, __FILE__);
        // A library that keeps refusing must not spin this thread.
        library.sleepMicroseconds(backoff);
        // Comparing with half the maximum keeps the doubling from passing it: 10000, 20000 and so
        // on up to 640000, which is over 500000 and so is followed by 1000000, where it stays.
        backoff = backoff >= kMaxBackoff / 2 ? kMaxBackoff : backoff * 2;
    }
}

// ---- construction and the library ----

RMRmcpV1::RMRmcpV1(const char *name, int version)
    : itsLibToken(nullptr),
      itsRmcpMethods{},
      pItsName(nullptr),
      itsVersion(version),
      pItsFirstRccp(nullptr),
      itsClusterInfo{},
      pRunnables{},
      itsSlotStarted{} {
    // Tracing has to exist before traceEnter below records the constructor's arguments.
    if (pRmfTrace == nullptr) {
        RMTraceInit();
        traceInitedByRmcp = true;
    }
    traceEnter(547, 548, [&](TraceData &d) {
        d.str(name != nullptr ? name : "").u32(static_cast<std::uint32_t>(version));
    });
    RMInitMutex(&itsGblMutex);
    try {
        if (name != nullptr) {
            std::size_t n = std::strlen(name) + 1;
            pItsName = static_cast<char *>(std::malloc(n));
            if (pItsName == nullptr)
                throw RMOperErrorV1("RMRmcp::RMRmcp", __LINE__, __FILE__, "malloc", 0);
            std::memcpy(pItsName, name, n);
        }
        initRMapi();
    } catch (...) {
        // A constructor that throws never has its destructor run, so the name, the mutex and any
        // tracing started above are undone here before the exception goes on.
        std::free(pItsName);
        pthread_mutex_destroy(&itsGblMutex);
        if (traceInitedByRmcp) {
            traceInitedByRmcp = false;
            RMTraceTerm();
        }
        throw;
    }
    // Set last, so a failed construction leaves the global pointer as it was.
    pRmcp = this;
    bareExit(549);
}

// Does nothing once a token is held. Each failing step throws, and itsLibToken is stored only
// after library.init succeeds, so a non-null token means a registered session.
void RMRmcpV1::initRMapi() {
    if (itsLibToken != nullptr) return;
    int rc = library.clusterInfo(&itsClusterInfo);
    if (rc != 0) throwLibraryError("RMRmcp::RMRmcp", __LINE__, "cu_get_cluster_info", rc);
    rc = library.defaultRmcp(&itsRmcpMethods);
    if (rc != 0) throwLibraryError("RMRmcp::RMRmcp", __LINE__, "rm_get_default_RMCP_methods", rc);
    // The stubs go into a copy so that itsRmcpMethods keeps the library's own entries, which
    // dispatchRequests, asyncError and the other service methods call through.
    rm_RMCP_methods own = itsRmcpMethods;
    own.BindRCCP = stubBindRCCP;
    own.UnbindRCCP = stubUnbindRCCP;
    own.AsyncError = stubAsyncError;
    rm_lib_token_t token = nullptr;
    rc = library.init(pItsName, static_cast<pv_uint32_t>(itsVersion), this, &own, &token);
    if (rc != 0) throwLibraryError("RMRmcp::initRMapi", __LINE__, "rm_init", rc);
    itsLibToken = token;
}

// Quiesces first, then repeats the terminate call every 10000 microseconds while the library
// answers RM_ENOT_QUIESCED. Any other failure is recorded and ends the attempts. The token is
// cleared in either case, so a second call returns at once.
void RMRmcpV1::termRMapi() {
    if (itsLibToken == nullptr) return;
    int rc = library.quiesce(itsLibToken);
    if (rc != 0) recordFailure("rm_quiesce", rc, __LINE__, __FILE__);
    for (;;) {
        rc = library.term(itsLibToken);
        if (rc == 0) break;
        if (rc == RM_ENOT_QUIESCED) {
            library.sleepMicroseconds(10000);
            continue;
        }
        recordFailure("rm_term", rc, __LINE__, __FILE__);
        break;
    }
    itsLibToken = nullptr;
}

void RMRmcpV1::cleanup() {
    termRMapi();
    lockRmcpV1 hold(this);
    // The head is read afresh on each pass because deleting a class takes its node off the list. A
    // class destructor that stopped doing so would leave this loop on a deleted object.
    while (pItsFirstRccp != nullptr) {
        RMRccpV1 *rccp = pItsFirstRccp->rccp;
        rccp->enumerateRcps(destructRcp, nullptr);
        delete rccp;  // its destructor unlinks it
    }
}

// The lock is held across cleanup, which locks the same object again, so the mutex must allow
// relocking by its owner. The session ends before the slots are emptied, because run returns only
// on RM_EQUIESCED.
RMRmcpV1::~RMRmcpV1() {
    traceEnter(550);
    lock();
    pRmcp = nullptr;
    cleanup();
    {
        std::lock_guard<std::mutex> slots(itsSlotMutex);
        for (auto &slot : pRunnables) {
            if (slot == nullptr) continue;
            slot->syncStop();
            delete slot;
            slot = nullptr;
        }
    }
    std::free(pItsName);
    pItsName = nullptr;
    // The mutex must be unlocked before it is destroyed; destroying a locked pthread mutex is
    // undefined.
    unlock();
    pthread_mutex_destroy(&itsGblMutex);
    bareExit(551);
    if (traceInitedByRmcp) {
        traceInitedByRmcp = false;
        RMTraceTerm();
    }
}

// ---- threads ----

void RMRmcpV1::start(pthread_t *threadId) { startCallbackThread(threadId, nullptr); }

// With a null runnable, creates and starts a new one; otherwise it only files the given one in a
// slot without starting it. A filed runnable belongs to this object, which deletes it when its
// thread has ended or in the destructor. When no slot is free the exception comes before filing,
// so the runnable remains the caller's.
void RMRmcpV1::startCallbackThread(pthread_t *threadId, RMRunnableV1 *runnable) {
    std::lock_guard<std::mutex> slots(itsSlotMutex);
    int free = -1;
    for (int i = 0; i < kMaxThreads; ++i) {
        RMRunnableV1 *r = pRunnables[i];
        if (r != nullptr) {
            // A thread seen running that runs no more has ended: its
            // runnable's own state says so, and deleting it joins it.
            if (r->getRunning()) {
                // Remembering that the thread has run separates one that has ended from one that
                // has not begun; the latter also reports not running but must keep its slot.
                itsSlotStarted[i] = true;
            } else if (itsSlotStarted[i]) {
                try {
                    delete r;
                } catch (const std::exception &e) {
                    RMMapException("RMRmcp::start", __LINE__, __FILE__, "RMRunnable::~RMRunnable",
                                   e);
                }
                pRunnables[i] = nullptr;
                itsSlotStarted[i] = false;
            }
        }
        // Tested after the reclaiming above, so a slot just emptied counts. With slot 0 running,
        // slot 1 ended and slot 2 empty, free becomes 1.
        if (pRunnables[i] == nullptr && free < 0) free = i;
    }
    if (free < 0) throw RMTooManyThreadsV1("RMRmcp::start", __LINE__, __FILE__);
    if (runnable != nullptr) {
        pRunnables[free] = runnable;
        // A runnable filed before its thread runs gets false here, which keeps a later sweep from
        // deleting it too early.
        itsSlotStarted[free] = runnable->getRunning();
    } else {
        try {
            runnable = new RMRunnableV1(0, 0, 1, 1);
        } catch (const std::exception &e) {
            RMMapException("RMRmcp::start", __LINE__, __FILE__, "RMRunnable::RMRunnable", e);
        }
        pRunnables[free] = runnable;
        try {
            runnable->start(this);
        } catch (const std::exception &e) {
            // The slot is emptied before the delete so that neither a later sweep nor the
            // destructor meets the dead pointer.
            pRunnables[free] = nullptr;
            delete runnable;
            RMMapException("RMRmcp::start", __LINE__, __FILE__, "RMRunnable::start", e);
        }
        itsSlotStarted[free] = true;
    }
    if (threadId != nullptr) *threadId = runnable->getThreadId();
}

// ---- library services ----

int RMRmcpV1::dispatchRequests(rm_dispatch_opts options) {
    traceEnter(44, 45, [&](TraceData &d) { d.u32(options); });
    int rc = itsRmcpMethods.DispatchRequests(itsLibToken, options);
    traceExit(46, 47, rc);
    return rc;
}

int RMRmcpV1::getDescriptor(int *descriptor) {
    traceEnter(48);
    int rc = itsRmcpMethods.GetDescriptor(itsLibToken, descriptor);
    // The level is read once, so one call leaves either the detailed record or the bare one, even
    // if the level changes meanwhile.
    unsigned int level = infoLevel();
    if (level >= 2) {
        TraceData d;
        // A null descriptor pointer is traced as -1, which appears as 4294967295 in the unsigned
        // field.
        d.u32(static_cast<std::uint32_t>(rc))
            .u32(static_cast<std::uint32_t>(descriptor != nullptr ? *descriptor : -1));
        d.record(50);
    } else if (level == 1) {
        recordBare(49);
    }
    return rc;
}

int RMRmcpV1::freeDescriptor(int descriptor) {
    traceEnter(51, 52, [&](TraceData &d) { d.u32(static_cast<std::uint32_t>(descriptor)); });
    int rc = itsRmcpMethods.FreeDescriptor(itsLibToken, descriptor);
    traceExit(53, 54, rc);
    return rc;
}

int RMRmcpV1::getResourceClassId(const char *className, pv_uint16_t *classId) {
    traceEnter(55, 56, [&](TraceData &d) { d.str(className != nullptr ? className : ""); });
    int rc = itsRmcpMethods.GetResourceClassId(itsLibToken, className, classId);
    unsigned int level = infoLevel();
    if (level >= 2) {
        TraceData d;
        d.u32(static_cast<std::uint32_t>(rc)).u32(classId != nullptr ? *classId : 0);
        d.record(58);
    } else if (level == 1) {
        recordBare(57);
    }
    return rc;
}

int RMRmcpV1::getResourceClassName(pv_uint16_t classId, char *buffer, pv_uint32_t size) {
    traceEnter(59, 60, [&](TraceData &d) { d.u32(classId); });
    // Emptied beforehand so that the trace below finds a terminated string even if the library
    // fails without writing a name.
    if (buffer != nullptr && size > 0) buffer[0] = '\0';
    int rc = itsRmcpMethods.GetResourceClassName(itsLibToken, classId, buffer, size);
    unsigned int level = infoLevel();
    if (level >= 2) {
        TraceData d;
        d.u32(static_cast<std::uint32_t>(rc));
        // The length is capped at size - 1, so a 48-byte buffer yields at most 47 bytes of name
        // even if no terminator was written.
        if (buffer != nullptr && size > 0) d.bytes(buffer, strnlen(buffer, size - 1)).u32(0);
        d.record(62);
    } else if (level == 1) {
        recordBare(61);
    }
    return rc;
}

// ---- classes ----

void RMRmcpV1::addRccp(RMRccpV1 *rccp) {
    lockRmcpV1 hold(this);
    auto *node = static_cast<RccpNode *>(std::malloc(sizeof(RccpNode)));
    if (node == nullptr) throw RMOperErrorV1("RMRmcp::addRccp", __LINE__, __FILE__, "malloc", 0);
    // New classes go to the front, so searches and enumeration meet the latest one first.
    // Duplicates are not checked for, and removeRccp takes off one node per call.
    node->next = pItsFirstRccp;
    node->rccp = rccp;
    pItsFirstRccp = node;
}

void RMRmcpV1::removeRccp(RMRccpV1 *rccp) {
    lockRmcpV1 hold(this);
    // Walking the links rather than the nodes lets the head and later nodes be unlinked by the
    // same assignment. A class that is not listed is ignored.
    for (RccpNode **at = &pItsFirstRccp; *at != nullptr; at = &(*at)->next) {
        if ((*at)->rccp == rccp) {
            RccpNode *gone = *at;
            *at = gone->next;
            std::free(gone);
            return;
        }
    }
}

RMRccpV1 *RMRmcpV1::findRccpById(pv_uint16_t classId) {
    lockRmcpV1 hold(this);
    for (RccpNode *n = pItsFirstRccp; n != nullptr; n = n->next)
        if (n->rccp->getResourceClassId() == classId) return n->rccp;
    return nullptr;
}

RMRccpV1 *RMRmcpV1::findRccpByName(const char *className) {
    lockRmcpV1 hold(this);
    for (RccpNode *n = pItsFirstRccp; n != nullptr; n = n->next)
        if (className != nullptr && std::strcmp(n->rccp->getResourceClassName(), className) == 0)
            return n->rccp;
    return nullptr;
}

void RMRmcpV1::enumerateRccps(int (*function)(void *, RMRccpV1 *, int), void *token) {
    lockRmcpV1 hold(this);
    for (RccpNode *n = pItsFirstRccp; n != nullptr;) {
        // The successor is fetched before the callback, which may therefore remove the class it is
        // given, but not the one after it. The last argument marks the final class: three classes
        // give 0, 0, 1. Returning 0 stops the walk.
        RccpNode *next = n->next;
        if (function(token, n->rccp, next == nullptr ? 1 : 0) == 0) return;
        n = next;
    }
}

// This implementation creates nothing and reports error 9, so bindRCCP answers an unknown class
// with that error.
RMRccpV1 *RMRmcpV1::createRCCP(const char *, cu_error_t **error) {
    RMPkgCommonErrorV1(RM_COMMON_ERROR(9), nullptr, error);
    return nullptr;
}

void RMRmcpV1::bindRCCP(RMBindRCCPResponseV1 *response, rm_bind_RCCP_data *data,
                        pv_uint32_t count) {
    // A class already listed is bound directly; otherwise its name is looked up and createRCCP is
    // asked for it. A failed lookup gives error 9, and a null result without an error gives error
    // 7, so no entry goes unanswered. responseComplete follows once, even for a count of zero.
    for (pv_uint32_t i = 0; i < count; ++i) {
        RMRccpV1 *rccp = findRccpById(data[i].rm_class_id);
        cu_error_t *error = nullptr;
        if (rccp == nullptr) {
            char name[48];
            if (getResourceClassName(data[i].rm_class_id, name, sizeof name) != 0) {
                error = packageText(RM_COMMON_ERROR(9), "Class name is invalid.");
            } else {
                rccp = createRCCP(name, &error);
                if (rccp == nullptr && error == nullptr)
                    error = packageText(RM_COMMON_ERROR(7), "Class name is invalid");
            }
        }
        if (error != nullptr) {
            response->bindRCCPErrorResponse(data[i].rm_lib_token, error);
            cu_rel_error_1(error);
        }
        if (rccp != nullptr) {
            response->bindRCCPResponse(data[i].rm_lib_token, rccp);
            rccp->setLibraryToken(data[i].rm_lib_token);
        }
    }
    response->responseComplete();
}

void RMRmcpV1::unbindRCCP(RMUnbindRCCPResponseV1 *response, RMRccpV1 **classes, pv_uint32_t count) {
    for (pv_uint32_t i = 0; i < count; ++i) {
        RMRccpV1 *rccp = classes[i];
        // A null class and a class without a token both lead to the error branch. The token is
        // cleared after a successful response, so a class listed twice succeeds the first time and
        // gets error 8 the second.
        rm_lib_token_t token = rccp != nullptr ? rccp->getLibraryToken() : nullptr;
        if (token != nullptr) {
            response->unbindRCCPResponse(token, nullptr);
            rccp->setLibraryToken(nullptr);
        } else {
            cu_error_t *error = packageText(RM_COMMON_ERROR(8), "Invalid object handle.");
            response->unbindRCCPResponse(nullptr, error);
            cu_rel_error_1(error);
        }
    }
    response->responseComplete();
}

void RMRmcpV1::asyncError(rm_async_error_level level, int code, cu_error_t *error) {
    // Uses the saved default entry, not the stub that initRMapi registered in its place.
    itsRmcpMethods.AsyncError(this, level, code, error);
}
