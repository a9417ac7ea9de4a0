// Trees of directories and tables addressed by registry paths.
//
// SRTree holds the entry points: each checks the path, takes the guard on
// the tree, makes the path absolute and calls the derived implementation.
// SRLocalTree keeps its entries in a topology table and its tables in a
// cache, in memory or in a directory D shared by processes:
//
//   D/Metadata/                               0700
//   D/Metadata/TopologyTable.{key,lock,...}   the entries' table files
//   D/Metadata/registry_creation_lock_file    flock'ed while a tree object
//                                             is built with the create flag
//   D/Data/<w0.w1.w2.w3.w4>.{key,lock,...}    one table's files (0600),
//                                             named by its handle's words
//
// Lock order: the tree before its tables; a tree before a tree mounted in
// it; the registry root's lock after a nested tree's (mounting).
#ifndef PV_SRTREE_H
#define PV_SRTREE_H

#include <cstdint>
#include <mutex>
#include <vector>

#include <pv/SRLock.h>
#include <pv/SRResource.h>
#include <pv/SRString.h>
#include <pv/SRTable.h>
#include <pv/SRTopologyTable.h>
#include <pv/cu_iconv.h>
#include <pv/sr_types.h>

class SRRegistry;
class SRTransaction;

class SR_API SRTree : public SRResource {
  public:
    class SR_API Iterator : public SRTopologyTable::Iterator {
      public:
        using SRTopologyTable::Iterator::Iterator;
    };

    // Takes ownership of lock (also when the construction fails); throws
    // SRException -1 when the converters cannot be opened.
    SRTree(SRRegistry *registry, const SRString &name, SRRWLock *lock);
    ~SRTree() override;

    // 36 when the tree is marked deleted; else the lock's, blocking.
    int lockRead() override;
    int lockWrite(unsigned char flag) override;
    int unlockRead() override;
    int unlockWrite() override;

    virtual SRReference<SRTable> tableReference(const SRString &path) = 0;
    virtual int dump() = 0;
    virtual Iterator iterator(const SRString &path) = 0;
    // Trees without mounts refuse these with 25; nestedTree throws -1.
    virtual int nestTransientTree(const SRString &directory, const SRString &name);
    virtual int nestPersistentTree(const SRString &directory, const SRString &name,
                                   const SRString &fsDirectory, unsigned char create);
    virtual int unnestTree(const SRString &path);
    virtual SRReference<SRTree> nestedTree(const SRString &path, SRString &rest);
    // Copies: the tree whose operation is called is the target. The
    // implementations take no locks; the callers hold a write guard on the
    // target and a read guard (copy) or write guard (move) on the source.
    virtual int copyResourcesImplementation(SRReference<SRTree> source, const SRString &from,
                                            const SRString &to, unsigned char move,
                                            unsigned char overwrite) = 0;
    // Both paths inside this tree; 25 for trees without mounts.
    virtual int copyResources(const SRString &from, const SRString &to, unsigned char move,
                              unsigned char overwrite);
    virtual int copyTable(SRReference<SRTable> table, const SRString &to, unsigned char move,
                          unsigned char overwrite);
    virtual int copyTableImplementation(SRReference<SRTable> table, const SRString &to,
                                        unsigned char move, unsigned char overwrite) = 0;
    virtual int createDirectoryImplementation(const SRString &path, int force) = 0;
    virtual int deleteDirectoryImplementation(const SRString &path, int recursive) = 0;
    virtual int listDirectoryImplementation(const SRString &path, sr_directory_list_t *out,
                                            unsigned recursive) = 0;
    virtual int isInDirectoryImplementation(const SRString &directory, const SRString &name,
                                            sr_entry_list_t *out) = 0;
    virtual SRReference<SRTable> createTableImplementation(const SRString &path,
                                                           sr_column_struct_t *columns,
                                                           unsigned count) = 0;
    virtual int deleteTableImplementation(const SRString &path) = 0;
    // For callers that hold the tree's write lock: takes no lock.
    virtual SRReference<SRTable> tableReference(const SRString &path, unsigned) = 0;

    const char *getCurrentDirectory();
    int changeCurrentDirectory(const SRString &path);
    SRString absolutePath(const SRString &path) const;

    int createDirectory(const SRString &path, int force);
    int deleteDirectory(const SRString &path, int recursive);
    int listDirectory(const SRString &path, sr_directory_list_t *out, unsigned recursive);
    int isInDirectory(const SRString &directory, const SRString &name, sr_entry_list_t *out);
    // Throws SRException on failure.
    SRReference<SRTable> createTable(const SRString &path, sr_column_struct_t *columns,
                                     unsigned count);
    int deleteTable(const SRString &path);
    // From a path of source to a path of this tree; 214 for one path of
    // one tree. Locks this tree, then the source.
    int copyResources(SRReference<SRTree> source, const SRString &from, const SRString &to,
                      unsigned char move, unsigned char overwrite);

    // A new transaction on this tree.
    SRReference<SRTransaction> transactionReference();
    // Transactional forms: each checks what it can, queues a request and
    // changes nothing until the transaction commits.
    int createDirectory(SRReference<SRTransaction> tx, const SRString &path, int force);
    int deleteDirectory(SRReference<SRTransaction> tx, const SRString &path, int recursive);
    int createTable(SRReference<SRTransaction> tx, const SRString &path,
                    sr_column_struct_t *columns, unsigned count);
    int deleteTable(SRReference<SRTransaction> tx, const SRString &path);
    int copyResources(SRReference<SRTransaction> tx, SRReference<SRTree> source,
                      const SRString &from, const SRString &to, unsigned char move,
                      unsigned char overwrite);
    int copyTable(SRReference<SRTransaction> tx, SRReference<SRTable> table, const SRString &to,
                  unsigned char move, unsigned char overwrite);

    // The registry root's tree of the table's tree.
    static SRReference<SRTree> TreeReference(SRReference<SRTable> table);
    // 0, or 31: 1 to 255 bytes of letters, digits, '_' and '/', no "//".
    static int CheckPathSyntax(const char *path);
    // A handle no other table of any process shares: the handle's address,
    // a process-wide counter, the process id, seconds and microseconds.
    static int CreateResourceHandle(pv_resource_handle_t *handle);
    static int CheckFieldType(pv_data_type_t type);
    static int CheckFieldTypes(const pv_data_type_t *types, int count);

    SRRegistry *registry() const { return itsRegistry; }
    cu_iconv_t *storingConverter() const { return itsStoring; }
    cu_iconv_t *readingConverter() const { return itsReading; }

  protected:
    // Runs f under a WriteOperationRC: 0 commits, else the change is
    // undone. A failure to take the guard throws; later ones are returned.
    template <class F>
    int changeRC(F &&f);

    SRRegistry *itsRegistry;
    SRString itsCurrentDirectory;
    SRResourceCache<SRTable> itsTables;
    SRRWLock *itsLock;
    cu_iconv_t *itsStoring = nullptr;
    cu_iconv_t *itsReading = nullptr;
};

class SR_API SRLocalTree : public SRTree {
  public:
    // An in-memory tree.
    SRLocalTree(SRRegistry *registry, const SRString &name);
    // A tree in directory (made with its parents when missing). With
    // create, the tree and its tables lock through files, so processes
    // sharing the directory exclude each other. Throws SRException.
    SRLocalTree(SRRegistry *registry, const SRString &name, const SRString &directory,
                unsigned char create);
    ~SRLocalTree() override;

    // With a lock file, both locks map the topology's current copy.
    int lockRead() override;
    int lockWrite(unsigned char flag) override;
    int unlockRead() override;
    int unlockWrite() override;
    int checkpoint() override;
    // Commits the entries; only then do deleted tables' files go.
    int synchronize() override;
    // Undoes the entries' change and keeps the tables it deleted.
    int recover() override;
    // synchronize in two steps, for a transaction that commits the entries
    // with its tables: the entries, then (with no table lock held) the
    // release of the tables deleted.
    int synchronizeEntries();
    void committed();

    SRReference<SRTable> tableReference(const SRString &path) override;
    int dump() override;
    Iterator iterator(const SRString &path) override;
    int createDirectoryImplementation(const SRString &path, int force) override;
    int deleteDirectoryImplementation(const SRString &path, int recursive) override;
    int listDirectoryImplementation(const SRString &path, sr_directory_list_t *out,
                                    unsigned recursive) override;
    int isInDirectoryImplementation(const SRString &directory, const SRString &name,
                                    sr_entry_list_t *out) override;
    SRReference<SRTable> createTableImplementation(const SRString &path,
                                                   sr_column_struct_t *columns,
                                                   unsigned count) override;
    int deleteTableImplementation(const SRString &path) override;
    SRReference<SRTable> tableReference(const SRString &path, unsigned) override;
    int copyResourcesImplementation(SRReference<SRTree> source, const SRString &from,
                                    const SRString &to, unsigned char move,
                                    unsigned char overwrite) override;
    int copyTableImplementation(SRReference<SRTable> table, const SRString &to, unsigned char move,
                                unsigned char overwrite) override;
    // Makes target's data a copy of source's, under source's read lock and
    // target's write lock.
    virtual int copyTableContents(SRReference<SRTable> source, SRReference<SRTable> target);

    // The path that entry below sourceRoot gets below targetRoot; 25 when
    // entry is not below sourceRoot.
    static int TargetPath(const SRString &sourceRoot, const SRString &targetRoot,
                          const SRString &entry, SRString &result);
    static int FreeDirectoryList(sr_directory_list_t *list, unsigned flags);

    SRTopologyTable *topology() const { return itsTopology; }
    sr_storage_t storage() const { return itsStorage; }
    const SRString &directory() const { return itsDirectory; }

  protected:
    int commonCreateDirectory(const SRString &path, int force, sr_entry_t kind);
    SRReference<SRTable> commonCreateTable(const SRString &path, sr_column_struct_t *columns,
                                           unsigned count);
    SRReference<SRTable> cacheTableReference(const SRString &path);
    void commonConstructor();
    SRString topologyTableAbsoluteFilesystemPath() const;
    static void createAllDirectoriesInPath(const SRString &path);

  private:
    // A table's lock file, when the tree has the create flag.
    SRString tableLockPath(const char *baseName) const;
    // A new table at path that receives source's contents.
    int copyIntoNewTable(const SRString &path, SRReference<SRTable> source);
    // Copies the entries of source from (a table or a subtree) to root.
    int copySubtree(SRReference<SRTree> source, const SRString &from, const SRString &root,
                    unsigned char move);
    // Whether a cached table is still the one the entries name: another
    // process sharing the tree may have deleted it and made a new one.
    bool isCurrent(const SRString &path, SRTable *table);
    // Marks the table deleted; it leaves the cache when the change commits.
    void deleteCachedTable(const SRString &path);
    void undoPendingDeletes();

    SRTopologyTable *itsTopology = nullptr;
    SRString itsDirectory;
    sr_storage_t itsStorage;
    unsigned char itsCreate;
    std::vector<SRString> itsPendingDeletes;
    // Readers share the tree lock; their re-mapping of the entries takes
    // turns.
    std::mutex itsMapsMutex;
};

class SR_API SRPersistentTree : public SRLocalTree {
  public:
    SRPersistentTree(SRRegistry *registry, const SRString &name, const SRString &directory,
                     unsigned char create)
        : SRLocalTree(registry, name, directory, create) {}
    ~SRPersistentTree() override;
};

class SR_API SRTransientTree : public SRLocalTree {
  public:
    SRTransientTree(SRRegistry *registry, const SRString &name) : SRLocalTree(registry, name) {}
    ~SRTransientTree() override;
};

template <class F>
inline int SRTree::changeRC(F &&f) {
    int rc = 0;
    bool taken = false;
    try {
        WriteOperationRC guard(this, rc);
        taken = true;
        try {
            rc = f();
        } catch (const SRException &e) {
            rc = e.code;
        }
    } catch (const SRException &e) {
        if (!taken) throw;
        rc = e.code;
    }
    return rc;
}

#endif
