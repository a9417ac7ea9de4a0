// The objects behind the handles of libpv_sr and the process-wide state.
//
// A handle value is a token: the low 32 bits are a slot of the handle
// table plus 1, the high 32 bits that slot's generation, which grows when
// the slot is freed. A stale or made-up value finds no object. A call
// holds a shared_ptr to the object it found, so a close on another thread
// only drops the table's copy and the object lives until the call returns.
//
// Lock order: ForkMutex, then ListsMutex (every child list: the root's and
// the tree handles'), then the handle table; the handle table is never
// held while another lock is taken, and the core's locks are taken with
// none of ours but ForkMutex or ListsMutex held. All three are held across
// fork, so a child never inherits one held by a thread it lacks.
#ifndef PV_SR_PROCEDURAL_HANDLES_H
#define PV_SR_PROCEDURAL_HANDLES_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include <pv/SR.h>
#include <pv/sr.h>

namespace sr_proc {

struct Handle {
    virtual ~Handle() = default;
};

struct TreeHandle : Handle {
    explicit TreeHandle(const SRReference<SRTree> &t) : tree(t) {}
    SRReference<SRTree> tree;
    std::vector<uint64_t> children;  // table handles opened or created here
    bool closed = false;             // children and closed under ListsMutex
};

struct TableHandle : Handle {
    TableHandle(const SRReference<SRTable> &t, std::shared_ptr<TreeHandle> tr, bool root)
        : table(t), tree(std::move(tr)), ownedByRoot(root) {}
    SRReference<SRTable> table;
    std::shared_ptr<TreeHandle> tree;  // the tree handle it came through
    bool ownedByRoot;                  // a selection result
};

class HandleTable {
  public:
    HandleTable();
    ~HandleTable();
    // Throws std::bad_alloc.
    uint64_t insert(std::shared_ptr<Handle> handle);
    std::shared_ptr<Handle> find(uint64_t token);
    // The handle removed, or null when the token names none.
    std::shared_ptr<Handle> erase(uint64_t token);
    // Drops every handle (unload).
    void clear();
    // Held across fork, so the child never inherits it held by a thread it
    // lacks; the parent and the child (whose one thread took it) release
    // it. A mutex, not a read-write lock: glibc's read-write unlock tells a
    // writer by its thread id, which the child's thread no longer has, so
    // in the child it undid a read lock and left the write lock held.
    void lockForFork() { pthread_mutex_lock(&itsLock); }
    void unlockForFork() { pthread_mutex_unlock(&itsLock); }

  private:
    struct Slot {
        uint32_t generation = 1;
        std::shared_ptr<Handle> handle;
    };
    pthread_mutex_t itsLock;
    std::vector<Slot> itsSlots;
    std::vector<uint32_t> itsFree;
};

// Serialises the changing calls; held across fork.
extern pthread_mutex_t ForkMutex;
// Guards every child list; held across fork. One for all lists: a mutex
// per tree handle could not be held across fork in the lock order (the
// tree handles are found through the handle table, which comes last).
extern std::mutex ListsMutex;

class ForkLock {
  public:
    ForkLock() { pthread_mutex_lock(&ForkMutex); }
    ForkLock(const ForkLock &) = delete;
    ForkLock &operator=(const ForkLock &) = delete;
    virtual ~ForkLock() { pthread_mutex_unlock(&ForkMutex); }
};

HandleTable &handles();

// The tree and table handle of a token, or null (wrong kind included).
std::shared_ptr<TreeHandle> findTree(sr_opaque_handle_t token);
std::shared_ptr<TableHandle> findTable(sr_opaque_handle_t token);

// The root's operations. Each throws what the core throws, with nothing
// left in any list.
sr_opaque_handle_t openNestedTree(const SRString &name);
void closeTree(sr_opaque_handle_t token);
sr_opaque_handle_t openTable(const std::shared_ptr<TreeHandle> &tree, const SRString &name);
sr_opaque_handle_t createTable(const std::shared_ptr<TreeHandle> &tree, const SRString &name,
                               sr_column_struct_t *columns, unsigned count);
int deleteTable(const std::shared_ptr<TreeHandle> &tree, const SRString &name);
// A handle for a selection's result, owned by the root.
sr_opaque_handle_t adoptSelection(const std::shared_ptr<TableHandle> &source,
                                  const SRReference<SRTable> &result);
void closeTable(sr_opaque_handle_t token, const std::shared_ptr<TableHandle> &table);
// Closes the tree handle's table handles of table name in tree.
void removeHandles(TreeHandle &handle, const SRString &name, const SRTree *tree);
// "0", "1", ...: distinct for concurrent callers, never reused.
SRString TreeName();

// Runs f; whatever it throws becomes a code, and *out (when given) 0.
template <class F>
int guarded(F &&f, sr_opaque_handle_t *out = nullptr) {
    int rc;
    try {
        return f();
    } catch (const SRException &e) {
        // A core exception carrying 0 is still a failure, not a success.
        rc = e.code != 0 ? e.code : int{SR_INVALID_RETURN_CODE};
    } catch (const std::bad_alloc &) {
        rc = SR_CANNOT_MALLOC;
    } catch (...) {
        rc = SR_INVALID_RETURN_CODE;
    }
    if (out) *out = 0;
    return rc;
}

}  // namespace sr_proc

#endif
