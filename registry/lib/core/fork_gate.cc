// The fork gate of the registry core (see <pv/SRForkGate.h>). Threads that
// become busy or idle touch only two atomic counts while no fork is
// pending; the mutex and the conditions serve the waits around a fork.
#include <pv/SRForkGate.h>

#include <pthread.h>

#include <atomic>

namespace {

pthread_mutex_t gateMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t idle = PTHREAD_COND_INITIALIZER;  // a fork waits here for busy threads
pthread_cond_t open = PTHREAD_COND_INITIALIZER;  // idle threads wait here for a fork
// Both sequentially consistent: a thread that becomes busy and a fork that
// starts each see the other's count.
std::atomic<int> busyThreads{0};
std::atomic<int> forksPending{0};  // forks in prepare, waiting or forking
int forksWaitingNow = 0;           // under gateMutex
// Core locks this thread holds or is taking, nested.
thread_local int depth = 0;

int othersAllowed() { return depth > 0 ? 1 : 0; }

void wakeFork() {
    pthread_mutex_lock(&gateMutex);
    pthread_cond_broadcast(&idle);
    pthread_mutex_unlock(&gateMutex);
}

void prepare() {
    pthread_mutex_lock(&gateMutex);
    forksPending.fetch_add(1);
    ++forksWaitingNow;
    // The forking thread's own locks go with it into the child.
    while (busyThreads.load() > othersAllowed()) pthread_cond_wait(&idle, &gateMutex);
    --forksWaitingNow;
    // The mutex stays held across fork: no idle thread gets in meanwhile.
}

void parent() {
    forksPending.fetch_sub(1);
    pthread_cond_broadcast(&open);
    pthread_mutex_unlock(&gateMutex);
}

// The child's one thread is the forking one; waiters of the parent are not
// there, so the conditions start afresh.
void child() {
    forksPending.store(0);
    forksWaitingNow = 0;
    busyThreads.store(othersAllowed());
    pthread_cond_init(&idle, nullptr);
    pthread_cond_init(&open, nullptr);
    pthread_mutex_unlock(&gateMutex);
}

const int registered = pthread_atfork(prepare, parent, child);

}  // namespace

void SRForkGate::enter() {
    if (depth++ > 0) return;
    busyThreads.fetch_add(1);
    if (forksPending.load() == 0) return;
    // A fork is pending: step back, let it go first, then come in.
    busyThreads.fetch_sub(1);
    wakeFork();
    pthread_mutex_lock(&gateMutex);
    while (forksPending.load() > 0) pthread_cond_wait(&open, &gateMutex);
    busyThreads.fetch_add(1);
    pthread_mutex_unlock(&gateMutex);
}

void SRForkGate::leave() {
    if (depth <= 0 || --depth > 0) return;
    busyThreads.fetch_sub(1);
    if (forksPending.load() > 0) wakeFork();
}

int SRForkGate::forksWaiting() {
    (void)registered;
    pthread_mutex_lock(&gateMutex);
    int n = forksWaitingNow;
    pthread_mutex_unlock(&gateMutex);
    return n;
}
