/* The table through which callbacks find the Java environment of the thread
 * that dispatches: one entry per thread inside JNIdispatch, packed in the
 * order they began. One mutex guards it; no lock is taken while it is held. */
#ifndef PV_HUBJNI_ENVTABLE_H
#define PV_HUBJNI_ENVTABLE_H

#include <jni.h>
#include <pthread.h>

#include <pv/mc.h>

namespace pvjni {

struct env_item {
    JNIEnv *env;            /* of the dispatching thread */
    mc_sess_hndl_t session; /* the session it dispatches */
    jclass callback_class;  /* global reference to McCallback */
    jmethodID notify;       /* McCallback.notifyConsumer (JJJI)V */
    pthread_t thread;
};

/* Appends; the table grows as needed, so no dispatching thread loses its
 * callbacks. */
void save_env_item(env_item *item);
/* Removes the entry, deletes its global reference and frees it; false when
 * it is not in the table (JNIcleanup took it). */
bool clear_env_item(JNIEnv *env, env_item *item);
/* The first entry of the calling thread, or null. */
env_item *find_env_item();
JNIEnv *find_env();
/* Removes every entry of the session; the number removed. */
int cleanup_session(JNIEnv *env, mc_sess_hndl_t session);
/* Entries of the session, in table order (for tests). */
int count_session_entries(mc_sess_hndl_t session);

}  // namespace pvjni

#endif
