/* Runs a call with a cancellation cleanup handler in C: a cancelled thread
 * runs the handler as glibc unwinds it, with no C++ landing pad in the
 * way. */
#include <pthread.h>

int zogs_call_with_cleanup(int (*fn)(void *), void *arg, void (*cleanup)(void *), void *carg);

int zogs_call_with_cleanup(int (*fn)(void *), void *arg, void (*cleanup)(void *), void *carg) {
    int rc;
    pthread_cleanup_push(cleanup, carg);
    rc = fn(arg);
    pthread_cleanup_pop(0);
    return rc;
}
