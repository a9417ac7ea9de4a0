// The handle table, the root and its operations, the load-time state.
#include "handles.h"

#include <algorithm>
#include <cstring>

namespace sr_proc {

HandleTable::HandleTable() { pthread_mutex_init(&itsLock, nullptr); }

HandleTable::~HandleTable() {
    clear();
    pthread_mutex_destroy(&itsLock);
}

// A token carries the slot's generation in the high word and the slot number plus 1 in the low
// word, so slot 2 in generation 1 gives 0x100000003. The added 1 keeps the low word from being 0,
// which find and erase reject.
uint64_t HandleTable::insert(std::shared_ptr<Handle> handle) {
    pthread_mutex_lock(&itsLock);
    // The unlock sits in a destructor because growing the vectors below may throw with the mutex
    // held.
    struct Unlock {
        pthread_mutex_t *l;
        ~Unlock() { pthread_mutex_unlock(l); }
    } unlock{&itsLock};
    uint32_t index;
    if (!itsFree.empty()) {
        index = itsFree.back();
        itsFree.pop_back();
    } else {
        // The slot number plus 1 must fit the low word.
        if (itsSlots.size() >= UINT32_MAX - 1) throw std::bad_alloc();
        // Room for one free entry per slot is made before the slot exists, so a failure here
        // leaves the table unchanged.
        itsFree.reserve(itsSlots.size() + 1);  // erase never allocates
        itsSlots.emplace_back();
        index = static_cast<uint32_t>(itsSlots.size() - 1);
    }
    Slot &s = itsSlots[index];
    s.handle = std::move(handle);
    return (uint64_t{s.generation} << 32) | (uint64_t{index} + 1);
}

// Returns null for a token that is zero, out of range or stale. The shared pointer is copied under
// the lock, so the caller's object survives an erase on another thread.
std::shared_ptr<Handle> HandleTable::find(uint64_t token) {
    uint64_t low = token & 0xffffffffu;
    uint32_t generation = static_cast<uint32_t>(token >> 32);
    std::shared_ptr<Handle> h;
    pthread_mutex_lock(&itsLock);
    if (low != 0 && low <= itsSlots.size() && itsSlots[low - 1].generation == generation)
        h = itsSlots[low - 1].handle;
    pthread_mutex_unlock(&itsLock);
    return h;
}

// Of several threads erasing one token, just one gets the handle and the others get null;
// closeTree and closeTable rely on this to do their follow-up work once.
std::shared_ptr<Handle> HandleTable::erase(uint64_t token) {
    uint64_t low = token & 0xffffffffu;
    uint32_t generation = static_cast<uint32_t>(token >> 32);
    std::shared_ptr<Handle> h;
    pthread_mutex_lock(&itsLock);
    if (low != 0 && low <= itsSlots.size()) {
        Slot &s = itsSlots[low - 1];
        if (s.generation == generation && s.handle) {
            h = std::move(s.handle);
            s.handle.reset();
            // The new generation makes old tokens for this slot fail when it is used again. On
            // overflow it goes from 0xffffffff to 1, skipping 0.
            if (++s.generation == 0) s.generation = 1;
            itsFree.push_back(static_cast<uint32_t>(low - 1));
        }
    }
    pthread_mutex_unlock(&itsLock);
    // The object goes (and releases its core reference) outside the lock.
    return h;
}

void HandleTable::clear() {
    // The slots are swapped into a local vector so that the handles are destroyed at the end of
    // the function, after the mutex is released.
    std::vector<Slot> slots;
    pthread_mutex_lock(&itsLock);
    slots.swap(itsSlots);
    itsFree.clear();
    pthread_mutex_unlock(&itsLock);
}

pthread_mutex_t ForkMutex;
std::mutex ListsMutex;

namespace {

// Takes the locks in the order the rest of the code uses, ListsMutex before the table's lock, so a
// fork cannot deadlock with a thread that is inserting a handle. Holding them across the fork
// means the child gets lists and a table that no thread was halfway through changing.
void ForkPrepareHandler() {
    pthread_mutex_lock(&ForkMutex);
    ListsMutex.lock();
    handles().lockForFork();
}

void releaseAfterFork() {
    handles().unlockForFork();
    ListsMutex.unlock();
    pthread_mutex_unlock(&ForkMutex);
}

void ForkParentHandler() { releaseAfterFork(); }

// The child's one thread is the one that took the locks in prepare.
void ForkChildHandler() { releaseAfterFork(); }

int InitializeRegistry() {
    std::memset(&ForkMutex, 0, sizeof ForkMutex);
    pthread_mutex_init(&ForkMutex, nullptr);
    return pthread_atfork(ForkPrepareHandler, ForkParentHandler, ForkChildHandler);
}

// The root: the registry and every tree handle and selection result.
struct Root {
    Root() : registry(new SRRegistry(SRString("C API"))), RegistryReference(registry) {}
    ~Root() {
        // Handles first (they hold trees and tables of the registry), then
        // the registry with its last reference.
        table.clear();
    }
    SRRegistry *registry;
    SRReference<SRRegistry> RegistryReference;
    HandleTable table;
    std::vector<uint64_t> children;  // tree handles and selection results, under ListsMutex
};

// Load-time state, made in this order in this unit.
int initializeRC = InitializeRegistry();
Root Registry;
// Used only to hand out distinct numbers, so relaxed ordering is enough: no other data is
// published through it.
std::atomic<uint64_t> TreeIndex{0};

// A token that is no longer listed is ignored; this happens when closeTree has already taken the
// whole list while a table was being closed.
void unlink(std::vector<uint64_t> &list, uint64_t token) {
    std::lock_guard<std::mutex> g(ListsMutex);
    auto i = std::find(list.begin(), list.end(), token);
    if (i != list.end()) list.erase(i);
}

}  // namespace

HandleTable &handles() { return Registry.table; }

// Gives null for a stale token and also for a live one of another kind, such as a table's.
std::shared_ptr<TreeHandle> findTree(sr_opaque_handle_t token) {
    return std::dynamic_pointer_cast<TreeHandle>(Registry.table.find(token));
}

std::shared_ptr<TableHandle> findTable(sr_opaque_handle_t token) {
    return std::dynamic_pointer_cast<TableHandle>(Registry.table.find(token));
}

SRString TreeName() {
    return SRString(static_cast<long long>(TreeIndex.fetch_add(1, std::memory_order_relaxed)));
}

sr_opaque_handle_t openNestedTree(const SRString &name) {
    auto h = std::make_shared<TreeHandle>(Registry.registry->nestedTreeReference(name));
    std::lock_guard<std::mutex> g(ListsMutex);
    // Space is reserved before the insert so that push_back cannot throw afterwards and leave a
    // live token that no list knows.
    Registry.children.reserve(Registry.children.size() + 1);
    uint64_t token = Registry.table.insert(h);
    Registry.children.push_back(token);
    return token;
}

void closeTree(sr_opaque_handle_t token) {
    std::shared_ptr<Handle> h = Registry.table.find(token);
    auto tree = std::dynamic_pointer_cast<TreeHandle>(h);
    // The erase settles which thread closes the tree; one that comes second stops here. The local
    // pointers keep the object alive for the steps below.
    if (!tree || !Registry.table.erase(token)) return;
    unlink(Registry.children, token);
    std::vector<uint64_t> children;
    {
        std::lock_guard<std::mutex> g(ListsMutex);
        // Setting the flag and taking the list happen under one lock, the one adopt holds when it
        // tests the flag. A table opened at the same moment is therefore either in the list taken
        // here or refused there.
        tree->closed = true;
        children.swap(tree->children);
    }
    // Erased after ListsMutex is released, so table references are not dropped under it. A child
    // that closeTable has already erased is passed over.
    for (uint64_t c : children) Registry.table.erase(c);
}

namespace {

sr_opaque_handle_t adopt(const std::shared_ptr<TreeHandle> &tree,
                         const SRReference<SRTable> &table) {
    auto h = std::make_shared<TableHandle>(table, tree, false);
    // Declared after the handle, so if the test below throws, the mutex is released before the
    // handle is destroyed.
    std::lock_guard<std::mutex> g(ListsMutex);
    // Closed on another thread meanwhile: the handle would belong to no one.
    if (tree->closed) throw SRException(SR_INVALID_HANDLE);
    tree->children.reserve(tree->children.size() + 1);
    uint64_t token = Registry.table.insert(h);
    tree->children.push_back(token);
    return token;
}

}  // namespace

sr_opaque_handle_t openTable(const std::shared_ptr<TreeHandle> &tree, const SRString &name) {
    return adopt(tree, tree->tree->tableReference(name));
}

sr_opaque_handle_t createTable(const std::shared_ptr<TreeHandle> &tree, const SRString &name,
                               sr_column_struct_t *columns, unsigned count) {
    return adopt(tree, tree->tree->createTable(name, columns, count));
}

// A selection result goes into the root's list, not its tree's, so closeTree does not erase it and
// it stays open until it is closed itself or the root goes. Its handle is given the source's tree
// handle.
sr_opaque_handle_t adoptSelection(const std::shared_ptr<TableHandle> &source,
                                  const SRReference<SRTable> &result) {
    auto h = std::make_shared<TableHandle>(result, source->tree, true);
    std::lock_guard<std::mutex> g(ListsMutex);
    Registry.children.reserve(Registry.children.size() + 1);
    uint64_t token = Registry.table.insert(h);
    Registry.children.push_back(token);
    return token;
}

void closeTable(sr_opaque_handle_t token, const std::shared_ptr<TableHandle> &table) {
    // If closeTree or another closeTable got there first, the lists are left alone.
    if (!Registry.table.erase(token)) return;
    if (table->ownedByRoot)
        unlink(Registry.children, token);
    else
        unlink(table->tree->children, token);
}

// Drops the tree's handles on the table of this name; a null tree matches by name alone. The list
// is compacted in place: with children 5, 6, 7 and a match on 6, the list ends as 5, 7 and 6 goes
// to be erased once the mutex is free.
void removeHandles(TreeHandle &handle, const SRString &name, const SRTree *tree) {
    std::vector<uint64_t> gone;
    {
        std::lock_guard<std::mutex> g(ListsMutex);
        auto keep = handle.children.begin();
        for (uint64_t c : handle.children) {
            auto t = findTable(c);
            if (t && t->table->name() == name && (!tree || t->table->tree() == tree))
                gone.push_back(c);
            else
                *keep++ = c;
        }
        handle.children.erase(keep, handle.children.end());
    }
    for (uint64_t c : gone) Registry.table.erase(c);
}

int deleteTable(const std::shared_ptr<TreeHandle> &handle, const SRString &name) {
    SRTree *tree = handle->tree.get();
    // A failed deletion returns before any handle is touched, so the open handles remain usable.
    if (int rc = tree->deleteTable(name)) return rc;
    try {
        SRString abs = tree->absolutePath(name), rest;
        // The optional lets the reference be filled under the read guard and still be there after
        // the guard has ended, when the handles are removed.
        std::optional<SRReference<SRTree>> mounted;
        {
            SRResource::ReadOperation guard(tree);
            mounted.emplace(tree->nestedTree(abs, rest));
        }
        // Tables under a mount point are known by their path within the mounted tree, so both that
        // path and that tree are needed to match them.
        removeHandles(*handle, rest, mounted->get());
    } catch (...) {
        // In no mount: the table was the tree's own, named by its path.
        removeHandles(*handle, tree->absolutePath(name), tree);
    }
    // The table is already deleted by now, so a failed mount lookup changes only how handles are
    // matched, not the result.
    return 0;
}

}  // namespace sr_proc
