// The fork gate of the registry core (see <pv/SRForkGate.h>).
#include <pv/SRForkGate.h>

#include <pthread.h>

namespace {

pthread_mutex_t gateMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t idle = PTHREAD_COND_INITIALIZER;  // a fork waits here for busy threads
pthread_cond_t open = PTHREAD_COND_INITIALIZER;  // idle threads wait here for a fork
int busyThreads = 0;
int forksPending = 0;  // forks in prepare, waiting or forking
int forksWaitingNow = 0;
// Core locks this thread holds or is taking, nested.
thread_local int depth = 0;

int othersAllowed() { return depth > 0 ? 1 : 0; }

void prepare() {
    pthread_mutex_lock(&gateMutex);
    ++forksPending;
    ++forksWaitingNow;
    // The forking thread's own locks go with it into the child.
    while (busyThreads > othersAllowed()) pthread_cond_wait(&idle, &gateMutex);
    --forksWaitingNow;
    // The mutex stays held across fork: nothing changes the counts.
}

void parent() {
    --forksPending;
    pthread_cond_broadcast(&open);
    pthread_mutex_unlock(&gateMutex);
}

// The child's one thread is the forking one; waiters of the parent are not
// there, so the conditions start afresh.
void child() {
    forksPending = 0;
    forksWaitingNow = 0;
    busyThreads = othersAllowed();
    pthread_cond_init(&idle, nullptr);
    pthread_cond_init(&open, nullptr);
    pthread_mutex_unlock(&gateMutex);
}

const int registered = pthread_atfork(prepare, parent, child);

}  // namespace

void SRForkGate::enter() {
    if (depth++ > 0) return;
    pthread_mutex_lock(&gateMutex);
    while (forksPending > 0) pthread_cond_wait(&open, &gateMutex);
    ++busyThreads;
    pthread_mutex_unlock(&gateMutex);
}

void SRForkGate::leave() {
    if (depth <= 0 || --depth > 0) return;
    pthread_mutex_lock(&gateMutex);
    --busyThreads;
    if (forksPending > 0) pthread_cond_broadcast(&idle);
    pthread_mutex_unlock(&gateMutex);
}

int SRForkGate::forksWaiting() {
    (void)registered;
    pthread_mutex_lock(&gateMutex);
    int n = forksWaitingNow;
    pthread_mutex_unlock(&gateMutex);
    return n;
}
