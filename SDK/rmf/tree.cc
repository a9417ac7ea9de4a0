// The registry tree of a resource manager: the counted server mount, the
// shared table objects, lock sets and the transactions it refuses.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "table_internal.h"

using namespace pv::rmf;

namespace {

constexpr size_t kStackColumnBytes = 4096;

// At level 2 and above this writes the name under id and then the columns; at level 1 it writes
// just the bare record id - 1, and below that nothing.
void traceColumns(unsigned int id, const char *name, const RMColumn *columns, pv_uint32_t count) {
    if (infoLevel() < 2) {
        if (infoLevel() >= 1) recordBare(id - 1);
        return;
    }
    TraceData d;
    d.str(name != nullptr ? name : "");
    d.record(id);
    RMBaseTableV1::traceColumnDefs(columns, count);
}

}  // namespace

// ---- construction ----------------------------------------------------

RMTreeV1::RMTreeV1(const char *dirPath)
    : pItsTables(nullptr),
      pItsLockSets(nullptr),
      itsMountCount(0),
      itsTree(0),
      pItsDirPath(nullptr) {
    const char kRoutine[] = "RMTreeV1::RMTreeV1";
    // The trace registration is counted, so each way out of a failed construction has to give it
    // back with RMTraceTerm; the destructor does not run for an object whose constructor threw.
    RMTraceInit();
    traceEnter(401);
    ExitTrace exit(402);
    try {
        RMInitMutex(&itsMutex);
    } catch (...) {
        RMTraceTerm();
        throw;
    }
    // Undoes the earlier steps before the failure passes on.
    auto fail = [&](const char *operation, int rc) {
        // Zero marks a tree that is not open, so the same cleanup serves a failure before and
        // after sr_open_tree.
        if (itsTree != 0) sr_close_tree(itsTree);
        itsTree = 0;
        std::free(pItsDirPath);
        pItsDirPath = nullptr;
        pthread_mutex_destroy(&itsMutex);
        // The error is made while the trace registration is still held, since RMTraceTerm may
        // clear the shared trace component.
        RMOperErrorV1 failure(kRoutine, __LINE__, __FILE__, operation, rc);
        RMTraceTerm();
        throw failure;
    };
    pItsDirPath = strdup(dirPath != nullptr ? dirPath : "");
    if (pItsDirPath == nullptr) fail("strdup", 0);
    int rc = sr_open_tree(&itsTree, 0, 0);
    if (rc != 0) {
        // The handle is reset in case the failed call changed it; otherwise the cleanup would
        // close a tree that was never opened.
        itsTree = 0;
        fail("sr_open_tree", rc);
    }
}

RMTreeV1::~RMTreeV1() {
    {
        // The inner scope ends before RMTraceTerm, so the exit record is written while the trace
        // component is still registered.
        traceEnter(403);
        ExitTrace exit(404);
        int rc = pthread_mutex_lock(&itsMutex);
        if (rc != 0) {
            traceNonFatal("RMTreeV1::~RMTreeV1", __LINE__, __FILE__, "pthread_mutex_lock", rc);
            return;
        }
        // Each pass drops one reference, so a table opened three times takes three passes. Tables
        // go before the tree is closed because deleting them still uses it: they close handles and
        // give back mounts.
        while (pItsTables != nullptr) {
            RMBaseTableV1 *table = pItsTables->pTable;
            try {
                closeTable(table);
            } catch (...) {
                // If closing throws, the entry is removed whatever its count, so the loop moves on
                // instead of meeting the same table again.
                removeTableFromList(table);
                delete table;
            }
        }
        // Mounts still counted once the tables are gone need just one unmount, since only the step
        // from 0 to 1 mounted anything.
        if (itsMountCount != 0) {
            rc = sr_unmount_directory(itsTree, pRegistryMountPoint);
            if (rc != 0)
                traceNonFatal("RMTreeV1::~RMTreeV1", __LINE__, __FILE__, "sr_unmount_directory",
                              rc);
            itsMountCount = 0;
        }
        sr_close_tree(itsTree);
        itsTree = 0;
        std::free(pItsDirPath);
        pItsDirPath = nullptr;
        // A mutex must be unlocked before it is destroyed.
        pthread_mutex_unlock(&itsMutex);
        pthread_mutex_destroy(&itsMutex);
    }
    RMTraceTerm();
}

void RMTreeV1::mutexLock() {
    int rc = pthread_mutex_lock(&itsMutex);
    if (rc != 0)
        throw RMOperErrorV1("RMTreeV1::mutexLock", __LINE__, __FILE__, "pthread_mutex_lock", rc);
}

void RMTreeV1::mutexUnlock() {
    int rc = pthread_mutex_unlock(&itsMutex);
    // A failed unlock is traced and not thrown, unlike a failed lock, so giving the tree back
    // cannot replace an exception already on its way.
    if (rc != 0)
        traceNonFatal("RMTreeV1::mutexUnlock", __LINE__, __FILE__, "pthread_mutex_unlock", rc);
}

// ---- the server mount ----------------------------------------------------

void RMTreeV1::mountRegistryServer() {
    RMlockTreeV1 hold(this);
    traceEnter(405);
    ExitTrace exit(406);
    // Only the first of several nested mounts reaches the registry; the rest just raise the count,
    // and each needs its own unmountRegistryServer.
    if (itsMountCount++ != 0) return;
    int rc = sr_mount_local_tree(itsTree, pRegistryMountPoint, pItsDirPath, 1);
    if (rc != 0) {
        // The count is taken back so that the next call tries to mount again instead of believing
        // the server is mounted.
        --itsMountCount;
        throw RMOperErrorV1("RMTreeV1::mountRegistryServer", __LINE__, __FILE__,
                            "sr_mount_local_tree", rc);
    }
    traceEnter(409);
}

void RMTreeV1::unmountRegistryServer() {
    RMlockTreeV1 hold(this);
    traceEnter(407);
    ExitTrace exit(408);
    if (itsMountCount == 0) return;  // nothing outstanding: never wraps
    // With two mounts outstanding the first call goes from 2 to 1 and returns; the second reaches
    // 0 and unmounts.
    if (--itsMountCount != 0) return;
    traceEnter(410);
    int rc = sr_unmount_directory(itsTree, pRegistryMountPoint);
    if (rc != 0)
        throw RMOperErrorV1("RMTreeV1::unmountRegistryServer", __LINE__, __FILE__,
                            "sr_unmount_directory", rc);
}

// ---- the table list ------------------------------------------------------

void RMTreeV1::addTableToList(RMBaseTableV1 *table) {
    RMlockTreeV1 hold(this);
    auto *element = static_cast<RMTableElm *>(std::malloc(sizeof(RMTableElm)));
    if (element == nullptr)
        throw RMOperErrorV1("RMTreeV1::addTableToList", __LINE__, __FILE__, "malloc", 0);
    // The single reference belongs to the caller that is opening the table. If malloc failed
    // above, nothing was listed and the caller still owns the object.
    element->pNext = pItsTables;
    element->pTable = table;
    element->refCount = 1;
    pItsTables = element;
}

// Drops the entry without looking at its count and without deleting the table. A table that is not
// listed is ignored.
void RMTreeV1::removeTableFromList(RMBaseTableV1 *table) {
    RMlockTreeV1 hold(this);
    // Walking by the address of the link lets the first entry be unlinked in the same way as a
    // later one.
    for (RMTableElm **at = &pItsTables; *at != nullptr; at = &(*at)->pNext) {
        if ((*at)->pTable != table) continue;
        RMTableElm *gone = *at;
        *at = gone->pNext;
        std::free(gone);
        return;
    }
}

RMBaseTableV1 *RMTreeV1::incTableRefCnt(const char *name, RMTableType_t kind) {
    RMlockTreeV1 hold(this);
    for (RMTableElm *e = pItsTables; e != nullptr; e = e->pNext) {
        const char *own = e->pTable->getTableName();
        // Kind and name must both match, so a local and a server table of one name are separate
        // objects. The open mode is not compared: a later opener shares the object as it was first
        // opened.
        if (e->pTable->getType() == kind && own != nullptr && std::strcmp(own, name) == 0) {
            ++e->refCount;
            return e->pTable;
        }
    }
    return nullptr;
}

pv_int32_t RMTreeV1::decTableRefCnt(RMBaseTableV1 *table) {
    RMlockTreeV1 hold(this);
    for (RMTableElm **at = &pItsTables; *at != nullptr; at = &(*at)->pNext) {
        if ((*at)->pTable != table) continue;
        // From 2 the count drops to 1 and the entry stays; from 1 it drops to 0 and the entry is
        // freed. The table object itself is left for the caller to delete.
        pv_int32_t left = --(*at)->refCount;
        if (left < 1) {
            RMTableElm *gone = *at;
            *at = gone->pNext;
            std::free(gone);
        }
        return left;
    }
    // A pointer that is not listed is refused here, before closeTable can delete it.
    throw RMInvalidTablePointerV1("RMTreeV1::decTableRefCnt", __LINE__, __FILE__);
}

// Lends the pointer without adding a reference, so it stays good only while some opener still
// holds the table.
RMTableV1 *RMTreeV1::findServerTableI(const char *name) {
    RMlockTreeV1 hold(this);
    for (RMTableElm *e = pItsTables; e != nullptr; e = e->pNext) {
        const char *own = e->pTable->getTableName();
        if (e->pTable->getType() == RM_TABLE_GLOBAL && own != nullptr &&
            std::strcmp(own, name) == 0)
            return static_cast<RMTableV1 *>(e->pTable);
    }
    return nullptr;
}

// ---- opening and closing -------------------------------------------------

template <class Make>
RMBaseTableV1 *RMTreeV1::openTableI(const char *name, RMTableType_t kind, Make &&make) {
    // The tree stays held from the lookup until the new object is listed, so two threads cannot
    // both make an object for the same name and kind.
    RMlockTreeV1 hold(this);
    if (RMBaseTableV1 *shared = incTableRefCnt(name, kind)) return shared;
    RMBaseTableV1 *table = make();
    try {
        addTableToList(table);
    } catch (...) {
        // An object that could not be listed has no other owner, so it is deleted before the
        // exception goes on.
        delete table;
        throw;
    }
    return table;
}

RMTableV1 *RMTreeV1::openServerTableI(const char *name, pv_uint32_t mode, int) {
    return static_cast<RMTableV1 *>(openTableI(name, RM_TABLE_GLOBAL, [&] {
        try {
            return new RMTableV1(this, name, mode, RM_TABLE_GLOBAL, 0);
        } catch (const std::bad_alloc &) {
            throw RMOperErrorV1("RMTreeV1::openServerTable", __LINE__, __FILE__, "new RMTable", 0);
        }
    }));
}

RMTableV1 *RMTreeV1::openLocalTable(const char *name, pv_uint32_t mode) {
    traceEnter(441, 442, [&](TraceData &d) { d.str(name).u32(mode); });
    ExitTrace exit(443, 444);
    auto *table = static_cast<RMTableV1 *>(openTableI(name, RM_TABLE_LOCAL, [&] {
        try {
            return new RMTableV1(this, name, mode, RM_TABLE_LOCAL, 0);
        } catch (const std::bad_alloc &) {
            throw RMOperErrorV1("RMTreeV1::openLocalTable", __LINE__, __FILE__, "new RMTable", 0);
        }
    }));
    exit.result(table);
    return table;
}

RMTableV1 *RMTreeV1::openServerTable(const char *name, pv_uint32_t mode) {
    traceEnter(437, 438, [&](TraceData &d) { d.str(name).u32(mode); });
    ExitTrace exit(439, 440);
    RMTableV1 *table = openServerTableI(name, mode, 0);
    exit.result(table);
    return table;
}

RMCachedTableV1 *RMTreeV1::openCachedTable(const char *name, pv_uint32_t mode,
                                           const char *selectString) {
    traceEnter(433, 434, [&](TraceData &d) {
        d.str(name).u32(mode).str(selectString != nullptr ? selectString : "");
    });
    ExitTrace exit(435, 436);
    // This first lookup saves loading a copy when the table is already open. It does not settle
    // the matter, because the tree is released again before the new object is made.
    if (RMBaseTableV1 *shared = incTableRefCnt(name, RM_TABLE_CACHED)) {
        exit.result(shared);
        return static_cast<RMCachedTableV1 *>(shared);
    }
    RMCachedTableV1 *table;
    try {
        table = new RMCachedTableV1(this, name, mode, selectString);
    } catch (const std::bad_alloc &) {
        throw RMOperErrorV1("RMTreeV1::openCachedTable", __LINE__, __FILE__, "new RMCachedTable",
                            0);
    }
    // The copy is made before the object is listed and without the tree
    // mutex: a reload takes the table's mutex and then the tree's, the order
    // every read keeps.
    try {
        table->reloadCache();
    } catch (...) {
        delete table;
        throw;
    }
    RMlockTreeV1 hold(this);
    // The second lookup closes the gap left by loading without the tree. If two threads both
    // missed at first, the one that gets here first lists its table; the other deletes its own and
    // shares that one, whose count becomes 2.
    if (RMBaseTableV1 *shared = incTableRefCnt(name, RM_TABLE_CACHED)) {
        delete table;  // another thread opened it meanwhile
        exit.result(shared);
        return static_cast<RMCachedTableV1 *>(shared);
    }
    try {
        addTableToList(table);
    } catch (...) {
        delete table;
        throw;
    }
    exit.result(table);
    return table;
}

// Creates the table in the registry, then wraps the open handle in a listed object. A server table
// needs the mount first, and until the object exists this method must undo both the handle and the
// mount itself.
RMTableV1 *RMTreeV1::createTableI(const char *name, const RMColumn *columns, pv_uint32_t count,
                                  RMTableType_t kind) {
    const char kRoutine[] = "RMTreeV1::createTable";
    RMlockTreeV1 hold(this);
    std::string path = kind == RM_TABLE_GLOBAL ? serverPath(name) : std::string(name);
    // The converted columns: on the stack while they fit in 4096 bytes.
    alignas(sr_column_struct_t) unsigned char stack[kStackColumnBytes];
    size_t bytes = sizeof(sr_column_struct_t) * static_cast<size_t>(count);
    void *buffer = stack;
    void *heap = nullptr;
    // Exactly 4096 bytes already go to the heap; smaller sets use the stack.
    if (bytes >= kStackColumnBytes) {
        buffer = heap = std::malloc(bytes);
        if (heap == nullptr) throw RMOperErrorV1(kRoutine, __LINE__, __FILE__, "malloc", 0);
    }
    // When the stack was used heap is null, and free does nothing with it.
    Finally freeBuffer([&] { std::free(heap); });
    sr_column_struct_t *converted = nullptr;
    RMBaseTableV1::convertColDefns(columns, &converted, count, buffer);

    bool mounted = false;
    // The flag is read when the scope ends, not here, so this does nothing before the mount
    // succeeds or after the table object has taken it over.
    Finally giveBack([&] {
        if (mounted) unmountRegistryServer();
    });
    if (kind == RM_TABLE_GLOBAL) {
        mountRegistryServer();
        mounted = true;
    }
    sr_opaque_handle_t handle = 0;
    int rc = sr_create_table(itsTree, path.c_str(), converted, count, &handle);
    if (rc == SR_TABLE_EXISTS) throw RMTableExistsV1(kRoutine, __LINE__, __FILE__);
    if (rc == SR_NO_DIRECTORY) {
        // A missing directory is created once and the call repeated: for "/a/b/t" that is "/a/b".
        // A path with no slash, or with its last slash in front as in "/t", has no parent to
        // create and is refused.
        size_t slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0)
            throw RMInvalidTableNameV1(kRoutine, __LINE__, __FILE__);
        rc = sr_create_directory(itsTree, path.substr(0, slash).c_str(), SR_PERSISTENT, 1);
        if (rc != 0) throw RMOperErrorV1(kRoutine, __LINE__, __FILE__, "sr_create_directory", rc);
        rc = sr_create_table(itsTree, path.c_str(), converted, count, &handle);
    }
    if (rc != 0) throw RMOperErrorV1(kRoutine, __LINE__, __FILE__, "sr_create_table", rc);
    RMTableV1 *table;
    try {
        table = new RMTableV1(this, name, 3, kind, handle);
    } catch (const std::bad_alloc &) {
        // No object took the handle, so it is closed here, and giveBack drops the mount of a
        // server table.
        sr_close_table(handle);
        throw RMOperErrorV1(kRoutine, __LINE__, __FILE__, "new RMTable", 0);
    } catch (...) {
        sr_close_table(handle);
        throw;
    }
    // From here the object holds the mount and closes the handle.
    mounted = false;
    try {
        addTableToList(table);
    } catch (...) {
        // Deleting the object gives back the handle and any mount with it, so neither is undone
        // separately here.
        delete table;
        throw;
    }
    return table;
}

RMTableV1 *RMTreeV1::createLocalTable(const char *name, const RMColumn *columns,
                                      pv_uint32_t count) {
    // With 480 the bare entry record is 479 and the exits are 481 and 482; the server form starts
    // from 476 in the same way.
    return createTracedI(name, columns, count, RM_TABLE_LOCAL, 480);
}

RMTableV1 *RMTreeV1::createServerTable(const char *name, const RMColumn *columns,
                                       pv_uint32_t count) {
    return createTracedI(name, columns, count, RM_TABLE_GLOBAL, 476);
}

// The entry record with data is traceId, the bare one the id before it, the
// exits the two after it.
RMTableV1 *RMTreeV1::createTracedI(const char *name, const RMColumn *columns, pv_uint32_t count,
                                   RMTableType_t kind, unsigned int traceId) {
    traceColumns(traceId, name, columns, count);
    ExitTrace exit(traceId + 1, traceId + 2);
    RMTableV1 *table = createTableI(name, columns, count, kind);
    exit.result(table);
    return table;
}

RMCachedTableV1 *RMTreeV1::createCachedTable(const char *name, const RMColumn *columns,
                                             pv_uint32_t count, const char *selectString) {
    if (infoLevel() >= 2) {
        TraceData d;
        d.str(name).str(selectString != nullptr ? selectString : "");
        d.record(472);
        RMBaseTableV1::traceColumnDefs(columns, count);
    } else {
        traceEnter(471);
    }
    ExitTrace exit(473, 474);
    // The table is created through a server object, which serves only until the cached one is
    // open. closeServer then closes that object, also when opening fails; the table in the
    // registry is not deleted by this.
    RMTableV1 *server = createTableI(name, columns, count, RM_TABLE_GLOBAL);
    Finally closeServer([&] { closeTable(server); });
    RMCachedTableV1 *table = openCachedTable(name, 3, selectString);
    exit.result(table);
    return table;
}

void RMTreeV1::closeTable(RMBaseTableV1 *table) {
    traceEnter(445, 446, [&](TraceData &d) { d.ptr(table); });
    ExitTrace exit(447);
    RMlockTreeV1 hold(this);
    // When the count reaches 0 the entry is already unlinked, so a later open cannot find the
    // object that is being deleted.
    if (decTableRefCnt(table) == 0) delete table;
}

// ---- deleting and moving -------------------------------------------------

void RMTreeV1::deleteLocalTable(const char *name) {
    RMlockTreeV1 hold(this);
    int rc = sr_delete_table(itsTree, name);
    // A table that does not exist counts as deleted, so calling this twice is no error.
    if (rc != 0 && rc != SR_NO_TABLE)
        throw RMOperErrorV1("RMTreeV1::deleteLocalTable", __LINE__, __FILE__, "sr_delete_table",
                            rc);
}

void RMTreeV1::deleteServerTable(const char *name) {
    RMlockTreeV1 hold(this);
    std::string path = serverPath(name);
    // The mount is held just for this call: if nothing else has the server mounted, it is mounted
    // and unmounted around the delete, otherwise only the count moves.
    mountRegistryServer();
    Finally unmount([&] { unmountRegistryServer(); });
    int rc = sr_delete_table(itsTree, path.c_str());
    if (rc != 0 && rc != SR_NO_TABLE)
        throw RMOperErrorV1("RMTreeV1::deleteServerTable", __LINE__, __FILE__, "sr_delete_table",
                            rc);
}

void RMTreeV1::moveLocalTable(const char *from, const char *to, pv_int32_t overwrite) {
    RMlockTreeV1 hold(this);
    // Unlike a delete, a move throws on any nonzero result; whether an existing target may be
    // replaced is left to the overwrite argument.
    int rc = sr_move_entry(itsTree, from, to, overwrite);
    if (rc != 0)
        throw RMOperErrorV1("RMTreeV1::moveLocalTable", __LINE__, __FILE__, "sr_move_entry", rc);
}

void RMTreeV1::moveServerTable(const char *from, const char *to, pv_int32_t overwrite) {
    RMlockTreeV1 hold(this);
    std::string source = serverPath(from), target = serverPath(to);
    mountRegistryServer();
    Finally unmount([&] { unmountRegistryServer(); });
    int rc = sr_move_entry(itsTree, source.c_str(), target.c_str(), overwrite);
    if (rc != 0)
        throw RMOperErrorV1("RMTreeV1::moveServerTable", __LINE__, __FILE__, "sr_move_entry", rc);
}

// ---- lock sets -----------------------------------------------------------

RMLockSet *RMTreeV1::findLockSetI(void *lockSet) {
    // The caller's pointer is compared but never followed, so an unknown or outdated one yields
    // null. The callers hold the tree during the search and while they use the result.
    for (RMLockSet *s = pItsLockSets; s != nullptr; s = s->pNext)
        if (s == lockSet) return s;
    return nullptr;
}

// Checks the request, records it in one block, locks the tables in a fixed order and lists the set
// last. The tree is not held while tables are being locked, which keeps the order of table first
// and tree second.
void *RMTreeV1::lockTables(RMBaseTableV1 **shared, pv_uint32_t numberShared,
                           RMBaseTableV1 **exclusive, pv_uint32_t numberExclusive,
                           RMScope_t scope) {
    const char kRoutine[] = "RMTreeV1::lockTables";
    traceEnter(411, 412, [&](TraceData &d) {
        d.u32(numberShared).u32(numberExclusive).u32(static_cast<pv_uint32_t>(scope));
    });
    ExitTrace exit(413, 414);
    pthread_t self = pthread_self();
    if (numberShared == 0 && numberExclusive == 0) throw RMNoTablesV1(kRoutine, __LINE__, __FILE__);
    if (scope != RM_SCOPE_LOCAL) throw RMNoGlobalScopeV1(kRoutine, __LINE__, __FILE__);
    size_t total = static_cast<size_t>(numberShared) + numberExclusive;
    // Numbers both lists as one, exclusive tables first: with 2 exclusive and 3 shared, index 1 is
    // exclusive[1] and index 2 is shared[0].
    auto tableAt = [&](size_t i) {
        return i < numberExclusive ? exclusive[i] : shared[i - numberExclusive];
    };
    // This finds a table named twice within one list as well as one named in both.
    for (size_t i = 0; i < total; ++i)
        for (size_t j = i + 1; j < total; ++j)
            if (tableAt(i) == tableAt(j)) throw RMTableInBothListsV1(kRoutine, __LINE__, __FILE__);
    {
        RMlockTreeV1 hold(this);
        // A thread may hold one set at a time. Only the thread itself adds sets under its own id,
        // so the answer still holds when the new set is listed further down.
        for (RMLockSet *s = pItsLockSets; s != nullptr; s = s->pNext)
            if (pthread_equal(s->threadId, self))
                throw RMLockSetActiveV1(kRoutine, __LINE__, __FILE__);
    }

    // One block: the record, both table lists, the handle room, the order.
    size_t bytes = sizeof(RMLockSet) + total * sizeof(RMBaseTableV1 *) +
                   total * sizeof(sr_opaque_handle_t) + total * sizeof(RMLockSet::Entry);
    // The zero fill matters: numberLocked must start at 0, and the handle room is reserved without
    // being filled here.
    auto *set = static_cast<RMLockSet *>(std::calloc(1, bytes));
    if (set == nullptr) throw RMOperErrorV1(kRoutine, __LINE__, __FILE__, "malloc", 0);
    auto *tables = reinterpret_cast<RMBaseTableV1 **>(set + 1);
    auto *handles = reinterpret_cast<sr_opaque_handle_t *>(tables + total);
    auto *order = reinterpret_cast<RMLockSet::Entry *>(handles + total);
    set->numberShared = numberShared;
    set->pSharedTables = tables;
    set->numberSharedHandles = numberShared;
    set->pSharedHandles = handles;
    set->numberExclusive = numberExclusive;
    // Here the shared tables come first, the reverse of tableAt: with 1 shared and 2 exclusive,
    // slot 0 is shared and slots 1 and 2 are exclusive.
    set->pExclusiveTables = tables + numberShared;
    set->numberExclusiveHandles = numberExclusive;
    set->pExclusiveHandles = handles + numberShared;
    set->pOrder = order;
    for (pv_uint32_t i = 0; i < numberShared; ++i) tables[i] = shared[i];
    for (pv_uint32_t i = 0; i < numberExclusive; ++i) set->pExclusiveTables[i] = exclusive[i];
    for (size_t i = 0; i < total; ++i)
        order[i] = {tableAt(i), i < numberExclusive ? RM_LOCK_EXCLUSIVE : RM_LOCK_SHARED};
    // All callers lock by rising itsSerial. If one thread asks for A and B and another for B and
    // A, both start with the same table, so neither can hold what the other waits for.
    std::sort(order, order + total, [](const RMLockSet::Entry &a, const RMLockSet::Entry &b) {
        return a.pTable->itsSerial < b.pTable->itsSerial;
    });

    try {
        // The count goes up only after a lock succeeds, so when one throws it equals the number of
        // locks held.
        for (; set->numberLocked < total; ++set->numberLocked)
            order[set->numberLocked].pTable->lock(order[set->numberLocked].mode);
    } catch (...) {
        // The locks taken so far are released in reverse. Failures while doing so are swallowed,
        // so the caller sees the exception that stopped the locking.
        while (set->numberLocked > 0) {
            try {
                order[--set->numberLocked].pTable->unlock();
            } catch (...) {
            }
        }
        std::free(set);
        throw;
    }
    set->flags = 0;
    set->threadId = self;
    set->scope = scope;
    {
        RMlockTreeV1 hold(this);
        // The set is listed once all its locks are held, so a lookup never finds one that is half
        // locked.
        set->pNext = pItsLockSets;
        pItsLockSets = set;
    }
    exit.result(set);
    return set;
}

void RMTreeV1::unlockTables(void *lockSet) {
    const char kRoutine[] = "RMTreeV1::unlockTables";
    traceEnter(415, 416, [&](TraceData &d) { d.ptr(lockSet); });
    ExitTrace exit(417);
    RMLockSet *set;
    {
        RMlockTreeV1 hold(this);
        set = findLockSetI(lockSet);
        if (set == nullptr) throw RMInvalidLockSetV1(kRoutine, __LINE__, __FILE__);
        if (!pthread_equal(set->threadId, pthread_self()))
            throw RMLockSetWrongThreadV1(kRoutine, __LINE__, __FILE__);
        // The set leaves the list while the tree is held; after that no other call can find it,
        // and its tables are unlocked without the tree.
        for (RMLockSet **at = &pItsLockSets; *at != nullptr; at = &(*at)->pNext)
            if (*at == set) {
                *at = set->pNext;
                break;
            }
    }
    while (set->numberLocked > 0) {
        try {
            // A failed unlock does not stop the loop: the remaining tables are still released and
            // the block is freed.
            set->pOrder[--set->numberLocked].pTable->unlock();
        } catch (...) {
        }
    }
    std::free(set);
}

// Reports how the calling thread holds the table through its lock set, and RM_LOCK_NONE when the
// thread has no set. Sets of other threads are passed over.
RMLockMode_t RMTreeV1::queryLockMode(RMBaseTableV1 *table) {
    RMlockTreeV1 hold(this);
    pthread_t self = pthread_self();
    for (RMLockSet *s = pItsLockSets; s != nullptr; s = s->pNext) {
        if (!pthread_equal(s->threadId, self)) continue;
        for (pv_uint32_t i = 0; i < s->numberExclusive; ++i)
            if (s->pExclusiveTables[i] == table) return RM_LOCK_EXCLUSIVE;
        for (pv_uint32_t i = 0; i < s->numberShared; ++i)
            if (s->pSharedTables[i] == table) return RM_LOCK_SHARED;
        // A thread with an active set may use just the tables in it, so asking about another one
        // is an error and not RM_LOCK_NONE.
        throw RMLockSetActiveV1("RMTreeV1::queryLockMode", __LINE__, __FILE__);
    }
    return RM_LOCK_NONE;
}

// ---- transactions: not supported ----------------------------------------

void RMTreeV1::beginTransaction(void *lockSet) {
    const char kRoutine[] = "RMTreeV1::beginTransaction";
    traceEnter(424, 425, [&](TraceData &d) { d.ptr(lockSet); });
    RMlockTreeV1 hold(this);
    // The checks run in a fixed order that decides which exception a bad request gets: unknown
    // set, no exclusive tables, wrong thread, then a local table among the exclusive ones. A
    // request that passes them all is still refused.
    RMLockSet *set = findLockSetI(lockSet);
    if (set == nullptr) throw RMInvalidLockSetV1(kRoutine, __LINE__, __FILE__);
    if (set->numberExclusive == 0) throw RMNoExclusiveTablesV1(kRoutine, __LINE__, __FILE__);
    if (!pthread_equal(set->threadId, pthread_self()))
        throw RMLockSetWrongThreadV1(kRoutine, __LINE__, __FILE__);
    for (pv_uint32_t i = 0; i < set->numberExclusive; ++i)
        if (set->pExclusiveTables[i]->getType() == RM_TABLE_LOCAL)
            throw RMLocalTableInvalidV1(kRoutine, __LINE__, __FILE__);
    throw RMTransactionNotSupportedV1(kRoutine, __LINE__, __FILE__);
}

void RMTreeV1::commitTransaction(void *lockSet) {
    const char kRoutine[] = "RMTreeV1::commitTransaction";
    traceEnter(427, 428, [&](TraceData &d) { d.ptr(lockSet); });
    RMlockTreeV1 hold(this);
    RMLockSet *set = findLockSetI(lockSet);
    if (set == nullptr) throw RMInvalidLockSetV1(kRoutine, __LINE__, __FILE__);
    if (!pthread_equal(set->threadId, pthread_self()))
        throw RMLockSetWrongThreadV1(kRoutine, __LINE__, __FILE__);
    // No transaction can have been started, since beginTransaction always throws; a valid set from
    // the right thread therefore ends here.
    throw RMNoTransactionV1(kRoutine, __LINE__, __FILE__);
}

void RMTreeV1::cancelTransaction(void *lockSet) {
    const char kRoutine[] = "RMTreeV1::cancelTransaction";
    traceEnter(430, 431, [&](TraceData &d) { d.ptr(lockSet); });
    RMlockTreeV1 hold(this);
    // The set must be known, but unlike commitTransaction this does not look at which thread owns
    // it.
    if (findLockSetI(lockSet) == nullptr) throw RMInvalidLockSetV1(kRoutine, __LINE__, __FILE__);
    throw RMNoTransactionV1(kRoutine, __LINE__, __FILE__);
}
