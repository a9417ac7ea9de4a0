/*
 * Finds the JNI environment of a thread by a linear search over a vector of entry pointers. An
 * entry passed to save_env_item belongs to the table until clear_env_item or cleanup_session
 * erases it, and whichever erases it also destroys it. Entries are erased under the mutex but
 * destroyed after it is released, so no JNI call is made with the lock held.
 */
#include "envtable.h"

#include <stdio.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "errors.h"

namespace pvjni {

namespace {

std::mutex table_mutex;
std::vector<env_item *> &table() {
    static auto *t = new std::vector<env_item *>;  // outlives every thread
    return *t;
}

void destroy(JNIEnv *env, env_item *item) {
    env->DeleteGlobalRef(item->callback_class);
    delete item;
}

}  // namespace

void save_env_item(env_item *item) {
    std::lock_guard<std::mutex> lock(table_mutex);
    table().push_back(item);
}

bool clear_env_item(JNIEnv *env, env_item *item) {
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        auto &t = table();
        auto it = std::find(t.begin(), t.end(), item);
        if (it == t.end()) {
            if (debug()) {
                printf("Cannot find the thread\n");
                fflush(stdout);
            }
            return false;
        }
        t.erase(it);
    }
    // Reached only by the caller that erased the pointer, so an entry that cleanup_session took
    // first is not freed a second time.
    destroy(env, item);
    return true;
}

env_item *find_env_item() {
    pthread_t self = pthread_self();
    std::lock_guard<std::mutex> lock(table_mutex);
    for (env_item *item : table())
        if (pthread_equal(item->thread, self)) return item;
    if (debug()) printf("Unable to find thread ID in environment arrray\n");
    return nullptr;
}

JNIEnv *find_env() {
    env_item *item = find_env_item();
    return item ? item->env : nullptr;
}

int cleanup_session(JNIEnv *env, mc_sess_hndl_t session) {
    std::vector<env_item *> removed;
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        auto &t = table();
        // Unlike remove_if, a partition keeps the unwanted pointers intact behind keep, where they
        // are copied out before the erase. With sessions 1, 2, 1, 3 and session 1 removed, the
        // table keeps 2, 3 in that order and the result is 2.
        auto keep = std::stable_partition(t.begin(), t.end(),
                                          [&](env_item *i) { return i->session != session; });
        removed.assign(keep, t.end());
        t.erase(keep, t.end());
    }
    if (removed.empty() && debug()) {
        printf("Cannot find the session\n");
        fflush(stdout);
    }
    for (env_item *item : removed) destroy(env, item);
    return static_cast<int>(removed.size());
}

int count_session_entries(mc_sess_hndl_t session) {
    std::lock_guard<std::mutex> lock(table_mutex);
    return static_cast<int>(std::count_if(table().begin(), table().end(),
                                          [&](env_item *i) { return i->session == session; }));
}

}  // namespace pvjni
