// The registry tree of a resource manager: one registry tree of its own,
// the server registry (a persistent tree kept in the directory given to the
// constructor) mounted at "/Server" while something needs it, the open table
// objects shared through reference counts, and lock sets.
//
// Every operation throws a framework exception on failure after undoing its
// own partial work: no table object, list element, mount, lock or lock set
// is left behind, and the tree mutex is released.
//
// Server paths: "/Server", then '/' unless the name begins with one, then
// the name; table objects record their names with a leading '/', and opens
// compare that name exactly.
//
// Lock order: the tree mutex (recursive) may be held while a table object is
// made or deleted and while registry calls run. lockTables and unlockTables
// hold it only for their list work, never while they wait for a table. A
// lock set locks its tables in one global order (the tables' serial
// numbers), whatever order the caller names them in.
#ifndef PV_RMF_TREE_H
#define PV_RMF_TREE_H

#include <pv/rmf_table.h>

enum RMScope_t { RM_SCOPE_LOCAL = 0, RM_SCOPE_GLOBAL = 1 };

struct RMTableElm {
    RMTableElm *pNext;
    RMBaseTableV1 *pTable;
    pv_int32_t refCount;  // opens not yet closed
};

// One allocation: the record, the shared and exclusive table pointers, the
// handle room reserved for transactions, and the locking order.
struct RMLockSet {
    RMLockSet *pNext;
    unsigned char srLockSet[16];  // reserved for transactions
    pv_uint32_t flags;            // always 0: no transactions
    RMScope_t scope;
    pthread_t threadId;  // the only thread that may use the set
    pv_uint32_t numberShared;
    RMBaseTableV1 **pSharedTables;  // in the caller's order
    pv_uint32_t numberSharedHandles;
    sr_opaque_handle_t *pSharedHandles;
    pv_uint32_t numberExclusive;
    RMBaseTableV1 **pExclusiveTables;
    pv_uint32_t numberExclusiveHandles;
    sr_opaque_handle_t *pExclusiveHandles;
    pv_uint32_t numberLocked;  // entries of pOrder locked so far
    struct Entry {
        RMBaseTableV1 *pTable;
        RMLockMode_t mode;
    } * pOrder;  // every table with its mode, by serial number
};

class PV_EXPORT RMTreeV1 {
  public:
    // Opens a registry tree; dirPath holds the server registry's files.
    explicit RMTreeV1(const char *dirPath);
    // Closes every table still open, unmounts "/Server" and closes the
    // tree. Lock sets must have been released by their owners.
    ~RMTreeV1();
    RMTreeV1(const RMTreeV1 &) = delete;
    RMTreeV1 &operator=(const RMTreeV1 &) = delete;

    sr_opaque_handle_t getRegistryTree() const { return itsTree; }

    // Counted: "/Server" is mounted from the first to the last.
    void mountRegistryServer();
    void unmountRegistryServer();

    // Each open or create returns the shared object with one reference
    // more; each must be balanced by one closeTable.
    RMTableV1 *openLocalTable(const char *name, pv_uint32_t mode);
    RMTableV1 *createLocalTable(const char *name, const RMColumn *columns, pv_uint32_t count);
    RMTableV1 *openServerTable(const char *name, pv_uint32_t mode);
    RMTableV1 *createServerTable(const char *name, const RMColumn *columns, pv_uint32_t count);
    RMCachedTableV1 *openCachedTable(const char *name, pv_uint32_t mode, const char *selectString);
    RMCachedTableV1 *createCachedTable(const char *name, const RMColumn *columns, pv_uint32_t count,
                                       const char *selectString);
    void closeTable(RMBaseTableV1 *table);

    // A table that does not exist is no failure.
    void deleteLocalTable(const char *name);
    void deleteServerTable(const char *name);
    void moveLocalTable(const char *from, const char *to, pv_int32_t overwrite);
    void moveServerTable(const char *from, const char *to, pv_int32_t overwrite);

    // Blocks until every table is locked, then returns the set's address.
    // One set per thread; only its thread may release it.
    void *lockTables(RMBaseTableV1 **shared, pv_uint32_t numberShared, RMBaseTableV1 **exclusive,
                     pv_uint32_t numberExclusive, RMScope_t scope);
    void unlockTables(void *lockSet);

    // Not supported: each throws once the set has been checked.
    void beginTransaction(void *lockSet);
    void commitTransaction(void *lockSet);
    void cancelTransaction(void *lockSet);

    void mutexLock();
    void mutexUnlock();

  protected:
    friend class RMBaseTableV1;
    friend class RMTableV1;
    friend class RMCachedTableV1;

    void addTableToList(RMBaseTableV1 *table);
    void removeTableFromList(RMBaseTableV1 *table);
    RMBaseTableV1 *incTableRefCnt(const char *name, RMTableType_t kind);
    pv_int32_t decTableRefCnt(RMBaseTableV1 *table);
    // The table's mode in the calling thread's lock set.
    RMLockMode_t queryLockMode(RMBaseTableV1 *table);

    RMTableV1 *openServerTableI(const char *name, pv_uint32_t mode, int flag);
    RMTableV1 *findServerTableI(const char *name);

    RMTableV1 *createTableI(const char *name, const RMColumn *columns, pv_uint32_t count,
                            RMTableType_t kind);
    RMTableV1 *createTracedI(const char *name, const RMColumn *columns, pv_uint32_t count,
                             RMTableType_t kind, unsigned int traceId);
    template <class Make>
    RMBaseTableV1 *openTableI(const char *name, RMTableType_t kind, Make &&make);
    RMLockSet *findLockSetI(void *lockSet);

    RMTableElm *pItsTables;     // newest first
    RMLockSet *pItsLockSets;    // newest first
    pv_uint32_t itsMountCount;  // mounts of "/Server" outstanding
    sr_opaque_handle_t itsTree;
    pthread_mutex_t itsMutex;  // recursive: the lists and the count
    char *pItsDirPath;
};

// Holds the tree's mutex for a scope.
class PV_EXPORT RMlockTreeV1 {
  public:
    explicit RMlockTreeV1(RMTreeV1 *tree) : pItsTree(tree) { pItsTree->mutexLock(); }
    ~RMlockTreeV1() { pItsTree->mutexUnlock(); }
    RMlockTreeV1(const RMlockTreeV1 &) = delete;
    RMlockTreeV1 &operator=(const RMlockTreeV1 &) = delete;

  private:
    RMTreeV1 *pItsTree;
};

#endif
