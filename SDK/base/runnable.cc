// Runnable threads and the signal handler thread.
#include <cxxabi.h>
#include <pv/dev_exception.h>
#include <pv/dev_runnable.h>
#include <pv/dev_trace.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

#include "lock.h"

namespace {

using pv::dev::Lock;

constexpr std::size_t kDefaultStackPages = 24;
constexpr std::size_t kRedZonePageLimit = 1024;  // up to this, a red zone counts pages
constexpr std::size_t kSignalStackPages = 8;
// A sanitizer build grows every frame (red zones around the locals, the
// checker's own calls) two to three times, so a stack sized for the product
// build overflows there under the same calls; its threads get four times
// the room. The size the object reports stays the one it was given.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kSanitizerStackFactor = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t kSanitizerStackFactor = 4;
#else
constexpr std::size_t kSanitizerStackFactor = 1;
#endif
#else
constexpr std::size_t kSanitizerStackFactor = 1;
#endif

// Trace ids of component _SDK.
enum : unsigned int {
    kTraceRunThrew = 23,
    kTraceSyncStopSelf = 24,
    kTraceRunReturned = 25,
    kTraceStarting = 26,
    kTraceSyncSignal = 27,
    kTraceSyncSignalFatal = 29,
    kTraceSignal = 30,
    kTraceRedZone = 31,
    kTraceDestructor = 32,
    kTraceStopping = 33,
    kTraceJoining = 34,
    kTraceStopped = 35,
};
constexpr unsigned int kErrors = 0, kInfo = 1, kExceptions = 2;

std::once_flag statics_once;

void async_signals(sigset_t *set) {
    sigemptyset(set);
    for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD, SIGCONT})
        sigaddset(set, s);
    for (int s = 20; s <= 30; ++s) sigaddset(set, s);
}

std::uint64_t self_id() { return static_cast<std::uint64_t>(pthread_self()); }

}  // namespace

CTraceComponentV1 *CRunnableV1::itsTraceComponent = nullptr;
CRunnableV1 *CRunnableV1::itsList = nullptr;
pthread_mutex_t CRunnableV1::itsDataLock;
pthread_mutex_t CRunnableV1::itsRunningLock;
pthread_cond_t CRunnableV1::itsJoinedCond;
std::size_t CRunnableV1::itsPageSize = 0;
bool CRunnableV1::itsStaticsInited = false;

#define PV_THROW(routine, code) \
    throw CExceptionV1(routine, code, __LINE__, __FILE__, itsTraceComponent, 0, kExceptions, 1)

void CRunnableV1::initStaticVars() {
    // A throw leaves the flag unset, so the next constructor tries again.
    std::call_once(statics_once, [] {
        if (!itsTraceComponent)
            itsTraceComponent = CTraceManagerV1::newComponent("_SDK", nullptr, 0);
        itsPageSize = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        itsList = nullptr;
        if (pthread_mutex_init(&itsDataLock, nullptr) != 0) PV_THROW("pthread_mutex_init", 1);
        if (pthread_mutex_init(&itsRunningLock, nullptr) != 0) PV_THROW("pthread_mutex_init", 1);
        if (pthread_cond_init(&itsJoinedCond, nullptr) != 0) PV_THROW("pthread_cond_init", 1);
        struct sigaction action = {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND | SA_ONSTACK | SA_SIGINFO;
        for (int s : {SIGSEGV, SIGILL, SIGBUS}) {
            int rc = sigaction(s, &action, nullptr);
            if (rc != 0) PV_THROW("sigaction", rc);
        }
        itsStaticsInited = true;
    });
}

CRunnableV1::CRunnableV1(std::size_t stackSize, int customStack, std::size_t redZoneSize,
                         int blockAsyncSigs)
    : itsNext(nullptr),
      itsPrev(nullptr),
      itsThreadId(static_cast<pthread_t>(-1)),
      itsIsRunning(0),
      itsStackSize(0),
      itsRedZoneSize(0),
      itsHasCustomStack(customStack ? 1 : 0),
      itsBlockAsyncSigs(blockAsyncSigs),
      itsStackBase(nullptr),
      itsStackTop(nullptr),
      itsRedZonePtr(nullptr),
      itsWorkSpace(nullptr),
      itsWorkSpaceSize(0),
      itsSignalHandlerStackAddress(nullptr),
      itsSignalHandlerStackBase(nullptr),
      itsRunData(nullptr),
      itsThreadLive(false),
      itsJoinState(kNothingToJoin) {
    initStaticVars();
    itsStackSize = stackSize ? stackSize : kDefaultStackPages * itsPageSize;
    itsRedZoneSize = redZoneSize <= kRedZonePageLimit ? redZoneSize * itsPageSize : redZoneSize;
    Lock lock(itsDataLock);
    itsNext = itsList;
    if (itsList) itsList->itsPrev = this;
    itsList = this;
}

CRunnableV1::~CRunnableV1() {
    pthread_t self = pthread_self();
    pthread_t thread = itsThreadId.load();
    itsTraceComponent->recordMultUint64(kInfo, 1, kTraceDestructor, 2, self_id(), thread);
    if (thread != static_cast<pthread_t>(-1) && !pthread_equal(self, thread)) {
        itsTraceComponent->recordMultUint64(kInfo, 1, kTraceStopping, 2, self_id(), thread);
        try {
            stop();
        } catch (const CExceptionV1 &) {
        }
        itsTraceComponent->recordMultUint64(kInfo, 1, kTraceJoining, 2, self_id(), thread);
        pthread_t joinable;
        if (claimJoin(&joinable)) joinThread(joinable, nullptr);
    }
    itsTraceComponent->recordMultUint64(kInfo, 1, kTraceStopped, 2, self_id(), thread);
    {
        Lock lock(itsDataLock);
        if (itsPrev)
            itsPrev->itsNext = itsNext;
        else
            itsList = itsNext;
        if (itsNext) itsNext->itsPrev = itsPrev;
    }
    if (itsRedZonePtr && mprotect(itsRedZonePtr, itsRedZoneSize, PROT_READ | PROT_WRITE) != 0)
        itsTraceComponent->recordInt32(kInfo, 1, kTraceRedZone, errno);
    if (itsWorkSpace) munmap(itsWorkSpace, itsWorkSpaceSize);
    if (itsSignalHandlerStackBase)
        munmap(itsSignalHandlerStackBase, kSignalStackPages * itsPageSize);
}

bool CRunnableV1::setRunning() {
    Lock lock(itsRunningLock);
    if (itsIsRunning.load()) return true;
    itsIsRunning.store(1, std::memory_order_release);
    return false;
}

bool CRunnableV1::resetRunning() {
    Lock lock(itsRunningLock);
    if (!itsIsRunning.load()) return true;
    itsIsRunning.store(0, std::memory_order_release);
    return false;
}

pthread_t CRunnableV1::getThreadId() const {
    Lock lock(itsRunningLock);
    return itsThreadLive ? itsThreadId.load() : 0;
}

bool CRunnableV1::claimJoin(pthread_t *thread) {
    Lock lock(itsRunningLock);
    while (itsJoinState == kJoining) pthread_cond_wait(&itsJoinedCond, &itsRunningLock);
    if (itsJoinState != kJoinPending) return false;
    itsJoinState = kJoining;
    *thread = itsThreadId.load();
    return true;
}

int CRunnableV1::joinThread(pthread_t thread, void **result) {
    int rc = pthread_join(thread, result);
    Lock lock(itsRunningLock);
    itsJoinState = kNothingToJoin;
    pthread_cond_broadcast(&itsJoinedCond);
    return rc;
}

pthread_t CRunnableV1::start(void *runData) {
    if (setRunning()) PV_THROW("CRunnable::start: thread already started", 1);
    // From here on a failure gives the flag back: the object can start again.
    struct Rollback {
        CRunnableV1 *self;
        bool armed = true;
        ~Rollback() {
            if (armed) self->resetRunning();
        }
    } rollback{this};

    // A former thread (returned or cancelled) may still be on its way out on
    // the stacks that this start reuses.
    pthread_t former;
    if (claimJoin(&former)) joinThread(former, nullptr);
    itsRunData = runData;

    if (!itsSignalHandlerStackBase) {
        void *block = mmap(nullptr, kSignalStackPages * itsPageSize, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) PV_THROW("malloc", 0);
        itsSignalHandlerStackBase = static_cast<char *>(block);
        itsSignalHandlerStackAddress = itsSignalHandlerStackBase + kSignalStackPages * itsPageSize;
    }

    pthread_attr_t attributes;
    int rc = pthread_attr_init(&attributes);
    if (rc != 0) PV_THROW("pthread_attr_init", rc);
    struct AttrGuard {
        pthread_attr_t *a;
        ~AttrGuard() { pthread_attr_destroy(a); }
    } attr_guard{&attributes};
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_JOINABLE);
    rc = pthread_attr_setstacksize(&attributes, itsStackSize * kSanitizerStackFactor);
    if (rc != 0) PV_THROW("pthread_attr_setstacksize", rc);

    if (itsHasCustomStack) {
        if (!itsWorkSpace) {
            std::size_t size = itsRedZoneSize + itsStackSize + itsPageSize;
            void *block =
                mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (block == MAP_FAILED) PV_THROW("malloc", 0);
            itsWorkSpace = block;
            itsWorkSpaceSize = size;
            // The first page boundary above the block's start.
            auto start = reinterpret_cast<std::uintptr_t>(block);
            char *red = reinterpret_cast<char *>((start + itsPageSize) & ~(itsPageSize - 1));
            if (itsRedZoneSize && mprotect(red, itsRedZoneSize, PROT_NONE) != 0) {
                int error = errno;
                munmap(itsWorkSpace, itsWorkSpaceSize);
                itsWorkSpace = nullptr;
                PV_THROW("mprotect", error);
            }
            itsRedZonePtr = itsRedZoneSize ? red : nullptr;
            itsStackTop = red + itsRedZoneSize;
            itsStackBase = itsStackTop + itsStackSize;
        }
        rc = pthread_attr_setstack(&attributes, itsStackTop, itsStackSize);
        if (rc != 0) PV_THROW("pthread_attr_setstack", rc);
    }

    pthread_t thread;
    {
        // Held until the id is stored, so that a thread that ends at once
        // finds itself as this run's thread; it is live from its first
        // instruction on.
        Lock lock(itsRunningLock);
        itsThreadLive = true;
        rc = pthread_create(&thread, &attributes, stubCRunnable, this);
        if (rc == 0) {
            itsThreadId.store(thread);
            itsJoinState = kJoinPending;
        } else {
            itsThreadLive = false;
        }
    }
    if (rc != 0) PV_THROW("pthread_create", rc);
    rollback.armed = false;
    return thread;
}

void CRunnableV1::stop() {
    pthread_t self = pthread_self();
    Lock lock(itsRunningLock);
    if (itsThreadLive && pthread_equal(self, itsThreadId.load())) PV_THROW("CRunnable::stop()", 1);
    // Under the lock the thread cannot pass its end: it has not been joined,
    // so its id is still valid for the cancellation.
    if (!itsIsRunning.load() || !itsThreadLive) return;
    int rc = pthread_cancel(itsThreadId.load());
    if (rc != 0) PV_THROW("pthread_cancel", rc);
    itsThreadLive = false;
    itsIsRunning.store(0, std::memory_order_release);
}

void CRunnableV1::join(void **result) {
    pthread_t thread;
    {
        Lock lock(itsRunningLock);
        if (itsThreadLive && pthread_equal(pthread_self(), itsThreadId.load()))
            PV_THROW("pthread_join", EDEADLK);
    }
    if (!claimJoin(&thread)) PV_THROW("pthread_join", ESRCH);
    int rc = joinThread(thread, result);
    if (rc != 0) PV_THROW("pthread_join", rc);
}

void CRunnableV1::syncStop() {
    bool own;
    {
        Lock lock(itsRunningLock);
        own = itsThreadLive && pthread_equal(pthread_self(), itsThreadId.load());
    }
    if (own) {
        itsTraceComponent->recordUint64(kInfo, 1, kTraceSyncStopSelf, self_id());
        return;
    }
    try {
        stop();
    } catch (const CExceptionV1 &) {
    }
    pthread_t thread;
    if (claimJoin(&thread)) joinThread(thread, nullptr);
}

void CRunnableV1::endOfThread() {
    // After a stop the flags are the stopper's already. This test needs no
    // lock, which matters on the way out of a cancelled blocking call, where
    // ThreadSanitizer loses track of the locks the thread takes.
    if (!itsThreadLive.load(std::memory_order_acquire)) return;
    Lock lock(itsRunningLock);
    if (itsThreadLive && pthread_equal(pthread_self(), itsThreadId.load())) {
        itsThreadLive = false;
        itsIsRunning.store(0, std::memory_order_release);
    }
}

void *CRunnableV1::stubCRunnable(void *self) {
    return static_cast<CRunnableV1 *>(self)->threadMain();
}

// The forced unwinding of a cancellation carries no C++ object: the
// sanitizer would take its catch clause for a null reference.
__attribute__((no_sanitize("null"))) void *CRunnableV1::threadMain() {
    // The creator stores the id only once pthread_create has returned: a
    // signal routed or a stop refused early in run must already find it.
    itsThreadId.store(pthread_self());
    sigset_t mask;
    sigemptyset(&mask);
    if (itsBlockAsyncSigs) {
        async_signals(&mask);
        sigaddset(&mask, SIGTERM);
    }
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);

    // The former alternate stack (a sanitizer's, say) comes back before the
    // thread ends: whoever set it up frees it then, and this object's block
    // is not left installed in a thread that outlives it.
    stack_t own = {};
    own.ss_sp = itsSignalHandlerStackBase;
    own.ss_size = kSignalStackPages * itsPageSize;
    own.ss_flags = 0;
    stack_t former = {};
    bool installed = sigaltstack(&own, &former) == 0;
    struct AltStack {
        bool installed;
        stack_t former;
        ~AltStack() {
            if (installed) sigaltstack(&former, nullptr);
        }
    } alt_stack{installed, former};

    CTraceComponentV1 *trace = itsTraceComponent;
    trace->recordMultUint64(kInfo, 1, kTraceStarting, 2, self_id(), itsStackSize);
    void *result;
    try {
        result = run(itsRunData);
    } catch (abi::__forced_unwind &) {
        // Cancelled (or pthread_exit): the unwinding must go on.
        endOfThread();
        throw;
    } catch (...) {
        handleException();
        trace->recordUint64(kErrors, 1, kTraceRunThrew, self_id());
        endOfThread();
        throw;
    }
    // After this the object may be gone: only the static component is used.
    endOfThread();
    trace->recordUint64(kInfo, 1, kTraceRunReturned, self_id());
    return result;
}

void *CRunnableV1::handleException() { return nullptr; }

void CRunnableV1::handleSyncSignals(int) {}

void CRunnableV1::reportAllThreads() {
    Lock lock(itsDataLock);
    for (CRunnableV1 *r = itsList; r; r = r->itsNext) r->reportStackUsage();
}

void CRunnableV1::stubSignalHandler(int signalNumber, siginfo_t *, void *) {
    itsTraceComponent->recordMultUint64(kInfo, 1, kTraceSyncSignal, 2, signalNumber, self_id());
    if (signalNumber != SIGSEGV && signalNumber != SIGBUS)
        itsTraceComponent->recordId(kErrors, 1, kTraceSyncSignalFatal);
    pthread_t self = pthread_self();
    Lock lock(itsDataLock);
    for (CRunnableV1 *r = itsList; r; r = r->itsNext) {
        if (pthread_equal(r->itsThreadId.load(), self)) {
            r->handleSyncSignals(signalNumber);
            break;
        }
    }
}

CSignalHandlerV1::CSignalHandlerV1(std::size_t stackSize, int customStack, std::size_t redZoneSize,
                                   int blockAsyncSigs)
    : CRunnableV1(stackSize, customStack, redZoneSize, blockAsyncSigs) {}

CSignalHandlerV1::~CSignalHandlerV1() { syncStop(); }

void *CSignalHandlerV1::run(void *) {
    sigset_t set;
    async_signals(&set);
    for (;;) {
        int signalNumber = 0;
        // sigwait is a cancellation point: stop ends the loop here.
        if (sigwait(&set, &signalNumber) == 0) handleSignal(signalNumber);
    }
    return nullptr;
}

void CSignalHandlerV1::handleSignal(int signalNumber) {
    itsTraceComponent->recordInt32(kInfo, 1, kTraceSignal, signalNumber);
}
