// Local trees: the entries in a topology table, the tables in a cache, in
// memory or in a directory that processes share.
#include <pv/SRTransaction.h>
#include <pv/SRTree.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>

#include "io.h"

namespace {

// Owner only, for directories here and files below; the process umask can narrow these modes but
// not widen them.
constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kFileMode = 0600;
// New handles tried when a table's file name is taken already.
constexpr int kNameTries = 16;

// What may follow a table's base name on disk. Both removal helpers below walk this list, so a
// file kind that is missing here would stay behind after a failed creation.
const char *const kTableFileSuffixes[] = {
    ".key",       ".lock",   ".state.0", ".state.1",    ".columns.0",
    ".columns.1", ".rows.0", ".rows.1",  ".variable.0", ".variable.1",
};

// Builds the tree's lock, with a lock file for a shared tree or without one when lockFile is null.
// The path goes over as a heap copy because the caller's string may be gone right after the call,
// as the one in the persistent constructor is.
SRRWLock *treeLock(const SRString *lockFile) {
    char *path = nullptr;
    if (lockFile) {
        path = strdup(*lockFile);
        if (!path) throw SRException(SR_CANNOT_MALLOC);
    }
    return new SRRWLock(path);
}

// A base to which suffixes are added, not a file: for "/r" it is "/r/Metadata/TopologyTable", and
// the key is then in "/r/Metadata/TopologyTable.key".
SRString topologyPath(const SRString &directory) { return directory + "/Metadata/TopologyTable"; }

// A base name read from the topology becomes a file name: only the form
// that PersistentNameFromResourceId writes may, so no entry can name a
// file outside the Data directory.
bool isTableBaseName(const char *name) {
    size_t n = std::strlen(name);
    if (n == 0 || n > 64) return false;
    int dots = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = name[i];
        if (c == '.') {
            // A group may be neither empty nor end in a minus sign; the return below asks the same
            // of the last group, which no dot follows.
            if (i == 0 || name[i - 1] == '.' || name[i - 1] == '-') return false;
            ++dots;
        } else if (c != '-' && (c < '0' || c > '9')) {
            return false;
        }
    }
    return dots == 4 && name[n - 1] != '.' && name[n - 1] != '-';
}

// An unreadable or missing directory counts as not empty, so the constructor remakes a tree only
// when it has seen that there are no tables to lose.
bool isEmptyDirectory(const SRString &path) {
    std::error_code ec;
    return std::filesystem::is_empty(static_cast<const char *>(path), ec) && !ec;
}

// The topology's files but its lock file, which others may hold locked.
void removeTopologyFiles(const SRString &base) {
    for (const char *s : kTableFileSuffixes)
        if (std::strcmp(s, ".lock") != 0) unlink(base + s);
}

// Takes the lock file too, as the caller has just claimed that name for itself. Suffixes whose
// file was not made yet are simply passed over.
void removeTableFiles(const SRString &base) {
    for (const char *s : kTableFileSuffixes) unlink(base + s);
}

// Holds a write lock, no checkpoint: for reads that must not race with
// another thread's opening of a table.
class WriteLockHeld {
  public:
    explicit WriteLockHeld(SRResource *r) : itsResource(r) {
        // When the lock is refused the constructor throws and the destructor does not run, so only
        // a lock that was obtained is released.
        if (int rc = r->lockWrite(0)) throw SRException(rc);
    }
    // A copy would release the same lock a second time.
    WriteLockHeld(const WriteLockHeld &) = delete;
    WriteLockHeld &operator=(const WriteLockHeld &) = delete;
    ~WriteLockHeld() { itsResource->unlockWrite(); }

  private:
    SRResource *itsResource;
};

}  // namespace

// ---- Construction

SRLocalTree::SRLocalTree(SRRegistry *registry, const SRString &name)
    : SRTree(registry, name, treeLock(nullptr)), itsStorage(SR_TRANSIENT), itsCreate(0) {
    // With itsCreate at 0 this tree belongs to one process: the locks below skip their recovery
    // and remapping, and isCurrent accepts what is cached.
    itsTopology = new SRTopologyTable(name, SR_TRANSIENT, itsStoring, itsReading);
    commonConstructor();
}

// Opens the tree in directory, or makes it if it has no key file yet. The order matters:
// directories, lock file, creation lock, write lock, recovery of a cut short commit, and only then
// the topology. A nonzero create makes the tree one that processes share.
SRLocalTree::SRLocalTree(SRRegistry *registry, const SRString &name, const SRString &directory,
                         unsigned char create)
    : SRTree(registry, name,
             [&] {
                 // The base class is built before the body runs, so directory and lock file may
                 // not exist yet when the lock is given this path.
                 SRString lockFile = topologyPath(directory) + ".lock";
                 return treeLock(create ? &lockFile : nullptr);
             }()),
      itsDirectory(directory),
      itsStorage(SR_PERSISTENT),
      itsCreate(create) {
    createAllDirectoriesInPath(directory + "/Metadata");
    createAllDirectoriesInPath(directory + "/Data");
    SRString base = topologyTableAbsoluteFilesystemPath();
    SRString lockFile = base + ".lock";
    // O_EXCL makes the file only if it is missing; EEXIST is the normal result for a tree that was
    // opened before. Only its existence matters here, so the descriptor is closed at once.
    int fd = sr_io::open(lockFile, O_CREAT | O_EXCL | O_RDONLY | O_CLOEXEC, kFileMode);
    if (fd >= 0) {
        close(fd);
    } else if (errno != EEXIST) {
        int e = errno;
        // ENOENT means that the Metadata directory could not be made. createAllDirectoriesInPath
        // passes over such failures, so they are reported here, as missing permission.
        throw SRException(e == EACCES || e == ENOENT ? SR_NO_PERMISSION
                          : e == ENOSPC              ? SR_DEVICE_FULL
                                                     : 36);
    }
    // Stays -1 when no creation lock is taken, which the cleanup paths test.
    int creation = -1;
    if (create) {
        SRString creationFile = directory + "/Metadata/registry_creation_lock_file";
        creation = sr_io::open(creationFile, O_WRONLY | O_CREAT | O_CLOEXEC, kFileMode);
        if (creation < 0)
            throw SRException(errno == ENOSPC ? int{SR_DEVICE_FULL} : int{SR_NO_PERMISSION});
        // Held until the constructor ends, so two processes opening the same new directory cannot
        // both make its topology: the second waits and then finds the key file. Closing the
        // descriptor gives the lock up; the file itself stays.
        if (sr_io::flock(creation, LOCK_EX, creationFile) != 0) {
            close(creation);
            throw SRException(SR_COULD_NOT_LOCK);
        }
    }
    // Goes to the lock directly, since this class's lockWrite would use itsTopology, which does
    // not exist yet.
    if (int rc = itsLock->lockWrite(1, 0)) {
        if (creation >= 0) close(creation);
        throw SRException(rc);
    }
    try {
        // A commit that died after its copies were durable is finished
        // before anything is read.
        if (int rc = SRTransaction::RecoverDirectory(directory)) throw SRException(rc);
        // A making of the tree cut short leaves entries that do not open,
        // or files that cannot be made again, and no table yet: with
        // nothing to lose, and under the creation lock, it is made again.
        // Anything else is damage, reported.
        auto makeNew = [&] {
            // Assigned before the root entry is added, so that if commonConstructor fails, the
            // half-made table can still be reached and deleted.
            itsTopology = new SRTopologyTable(base, SR_PERSISTENT, itsStoring, itsReading);
            commonConstructor();
        };
        // To be called only from inside a catch block: its bare throw passes on the exception
        // being handled there, and would end the program if there were none.
        auto remake = [&] {
            if (!create || !isEmptyDirectory(directory + "/Data")) throw;
            delete itsTopology;
            // Cleared before makeNew, which may throw again; the outer handler would otherwise
            // delete the same table twice.
            itsTopology = nullptr;
            removeTopologyFiles(base);
            makeNew();
        };
        struct stat st;
        SRString key = base + ".key";
        // The key file decides between opening and making: without a regular file of that name the
        // topology is treated as not made yet.
        if (stat(key, &st) == 0 && S_ISREG(st.st_mode)) {
            try {
                itsTopology = new SRTopologyTable(base, itsStoring, itsReading);
                // Must come before the row count is read, so that the count is that of the
                // committed copy.
                itsTopology->recover();
                // Cut short before the root entry was added.
                if (itsTopology->getNumberOfRows() == 0) commonConstructor();
            } catch (const SRException &) {
                remake();
            }
        } else {
            try {
                makeNew();
            } catch (const SRException &) {
                remake();
            }
        }
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the table and both locks
        // are released here, the table while the write lock is still held.
        delete itsTopology;
        itsTopology = nullptr;
        itsLock->unlockWrite();
        if (creation >= 0) close(creation);
        throw;
    }
    // The creation lock goes last, so a process waiting for it finds the tree finished and
    // unlocked.
    itsLock->unlockWrite();
    if (creation >= 0) close(creation);
}

// The cached tables outlive this body, so the deletion marks can still be taken off before they
// are destroyed.
SRLocalTree::~SRLocalTree() {
    // Deletions that were never committed keep their tables' files.
    undoPendingDeletes();
    delete itsTopology;
}

SRPersistentTree::~SRPersistentTree() = default;
SRTransientTree::~SRTransientTree() = default;

// Adds the root directory and commits it at once. Creating a table looks its parent up as an
// entry, so without this one nothing could be created directly under the root.
void SRLocalTree::commonConstructor() {
    SRTopologyTable::Entry root("/", SR_DIRECTORY, 0, nullptr);
    if (int rc = itsTopology->checkpoint(1, 0)) throw SRException(rc);
    itsTopology->addEntry(root);
    if (int rc = itsTopology->synchronize()) throw SRException(rc);
}

// Makes each directory on the way down by cutting a private copy of the path at every slash:
// "/a/b/Data" makes "/a", "/a/b" and then "/a/b/Data". The scan starts after the first character
// so that a leading slash does not yield an empty name.
void SRLocalTree::createAllDirectoriesInPath(const SRString &path) {
    SRString p(path);
    char *text = p;
    for (char *s = text + 1; *s; ++s) {
        if (*s != '/') continue;
        *s = '\0';
        // An existing directory is the usual case. Failures other than a full disk are not
        // reported here; they show when a file is opened inside.
        if (mkdir(text, kDirectoryMode) != 0 && errno == ENOSPC) throw SRException(SR_DEVICE_FULL);
        *s = '/';
    }
    if (mkdir(text, kDirectoryMode) != 0 && errno == ENOSPC) throw SRException(SR_DEVICE_FULL);
}

SRString SRLocalTree::topologyTableAbsoluteFilesystemPath() const {
    return topologyPath(itsDirectory);
}

// For base name "1.2.3.4.5" this is "Data/1.2.3.4.5.lock" below the tree's directory, the file
// commonCreateTable made to claim the name.
SRString SRLocalTree::tableLockPath(const char *baseName) const {
    return itsDirectory + "/Data/" + baseName + ".lock";
}

// ---- Locks and commit

int SRLocalTree::lockRead() {
    int rc = SRTree::lockRead();
    if (rc != 0 || !itsCreate) return rc;
    try {
        // Several threads can hold the read lock at once, and each may move the one shared
        // topology object to newer maps; the mutex makes them take turns.
        std::lock_guard<std::mutex> turn(itsMapsMutex);
        rc = itsTopology->obtainCurrentMaps();
    } catch (const SRException &e) {
        rc = e.code;
    }
    // On an error the caller holds nothing and must not unlock.
    if (rc != 0) SRTree::unlockRead();
    return rc;
}

// A nonzero flag says that the write lock stands in for a read lock; unlockRead then knows to
// release a write lock. The flag is stored only once everything has succeeded, and a failure after
// locking gives the lock back.
int SRLocalTree::lockWrite(unsigned char flag) {
    int rc = SRTree::lockWrite(0);
    if (rc != 0) return rc;
    // A write lock alone (no checkpoint) also reads the entries: they must
    // be the ones another process committed last, after any transaction
    // that died half switched is finished.
    if (itsCreate) {
        rc = SRTransaction::RecoverDirectory(itsDirectory);
        try {
            if (rc == 0) rc = itsTopology->obtainCurrentMaps();
        } catch (const SRException &e) {
            rc = e.code;
        }
        if (rc != 0) {
            SRTree::unlockWrite();
            return rc;
        }
    }
    writeHeldForRead = flag;
    return 0;
}

int SRLocalTree::unlockRead() {
    if (writeHeldForRead) return unlockWrite();
    return SRTree::unlockRead();
}

int SRLocalTree::unlockWrite() {
    // Cleared while the lock is still held; after the release another thread may already have set
    // it for its own use.
    writeHeldForRead = 0;
    return SRTree::unlockWrite();
}

int SRLocalTree::checkpoint() { return itsTopology->checkpoint(1, 0); }

// Deleted tables leave the cache only after the entries have committed. If the commit fails,
// synchronizeEntries has already undone the deletions.
int SRLocalTree::synchronize() {
    int rc = synchronizeEntries();
    if (rc == 0) committed();
    return rc;
}

// Commits the entries alone. On success the pending deletions stay listed, so whoever calls this
// directly must call committed() afterwards. On failure the commit's own code is returned, not
// that of the recovery.
int SRLocalTree::synchronizeEntries() {
    int rc = itsTopology->synchronize();
    if (rc != 0) {
        // What did not commit is undone, in memory too.
        itsTopology->recover();
        undoPendingDeletes();
    }
    return rc;
}

void SRLocalTree::committed() {
    // Only now that no entry names them may deleted tables' files go.
    std::vector<SRString> gone;
    // Swapping leaves the member list empty before the first table is removed, so a later undo
    // cannot reach tables already dropped.
    gone.swap(itsPendingDeletes);
    for (const SRString &path : gone) itsTables.remove(path);
}

// The deletion marks come off whatever the topology returns, so that tables and entries go back
// together.
int SRLocalTree::recover() {
    int rc = itsTopology->recover();
    undoPendingDeletes();
    return rc;
}

// Marks the table now and leaves its removal to committed(). A table that is not cached is opened
// first, which needs its entry, so this has to run before the entry is deleted.
void SRLocalTree::deleteCachedTable(const SRString &path) {
    SRReference<SRTable> t = tableReference(path, 0);
    t->markDeleted();
    itsPendingDeletes.push_back(path);
}

void SRLocalTree::undoPendingDeletes() {
    // Paths that no longer lead to a cached SRLocalTable are skipped.
    for (const SRString &path : itsPendingDeletes)
        if (SRLocalTable *t = dynamic_cast<SRLocalTable *>(itsTables.peek(path)))
            t->unmarkDeleted();
    itsPendingDeletes.clear();
}

// ---- Tables

bool SRLocalTree::isCurrent(const SRString &path, SRTable *table) {
    // In a shared tree, another process may have deleted a table and made a new one under the same
    // path. The path matches but the base name does not: a cached table on "Data/1.2.3.4.5" is
    // stale once the entry names "6.7.8.9.10". The caller must hold the tree's lock.
    if (!itsCreate) return true;
    SRTopologyTable::Entry e;
    SRLocalTable *local = dynamic_cast<SRLocalTable *>(table);
    return local && itsTopology->locateEntry(path, e) && e.type == SR_TABLE &&
           local->tableData()->basePath() == itsDirectory + "/Data/" + e.persistentPath;
}

// Tries the cache under the read lock, and takes the write lock only if the table is absent or
// stale. The guard lives inside the try block, so the read lock is gone before the write lock is
// asked for; holding both would make the thread wait for itself.
SRReference<SRTable> SRLocalTree::tableReference(const SRString &path) {
    SRString abs = absolutePath(path);
    try {
        ReadOperation guard(this);
        SRReference<SRTable> t = itsTables.find(abs);
        if (isCurrent(abs, t.get())) return t;
    } catch (const SRException &) {
    }
    WriteLockHeld held(this);
    // Another thread may have opened it meanwhile.
    return tableReference(abs, 0);
}

// The unnamed argument only tells the overloads apart. This one takes no lock and expects the
// write lock to be held, because it may change the cache.
SRReference<SRTable> SRLocalTree::tableReference(const SRString &path, unsigned) {
    SRString abs = absolutePath(path);
    try {
        SRReference<SRTable> t = itsTables.find(abs);
        if (isCurrent(abs, t.get())) return t;
        // Deleted by another process: users of the old one see it so.
        t->markDeleted();
        // The table object stays marked for those who still hold it, but its data does not: the
        // old files are for the process that deleted the table to remove.
        static_cast<SRLocalTable *>(t.get())->tableData()->unmarkDeleted();
        itsTables.remove(abs);
    } catch (const SRException &) {
    }
    return cacheTableReference(abs);
}

// Opens the table that the entry at path names and caches it. Ownership moves from data to table
// to cache, and each unique_ptr lets go only after the next owner has been built or has accepted
// it, so an exception on the way frees what was opened.
SRReference<SRTable> SRLocalTree::cacheTableReference(const SRString &path) {
    SRTopologyTable::Entry e;
    if (!itsTopology->locateEntry(path, e) || e.type != SR_TABLE) throw SRException(SR_NO_TABLE);
    std::unique_ptr<SRLocalTable> table;
    if (itsStorage == SR_PERSISTENT) {
        // Checked before any path is built from the name.
        if (!isTableBaseName(e.persistentPath)) throw SRException(SR_INCONSISTENT_FILE_COPIES);
        SRString lock = tableLockPath(e.persistentPath);
        std::unique_ptr<SRTableDat> data;
        {
            // Another process may be writing the table: open what it
            // committed, under the table's shared lock. Without that lock
            // the opening could map a copy while a writer changes it in
            // place, and read it as damaged (606) or as an older table.
            std::unique_ptr<SRRWLock> opening(itsCreate ? treeLock(&lock) : nullptr);
            if (opening)
                if (int rc = opening->lockRead(1, 0)) throw SRException(rc);
            try {
                data.reset(new SRTableDat(itsDirectory + "/Data/" + e.persistentPath, itsStoring,
                                          itsReading));
            } catch (...) {
                // The lock has no guard object here, so the failing path has to release it by hand
                // before passing the exception on.
                if (opening) opening->unlockRead();
                throw;
            }
            if (opening) opening->unlockRead();
        }
        table.reset(
            new SRLocalTable(path, this, data.get(), itsCreate ? (const char *)lock : nullptr));
        data.release();
        // Start on the copy the key names.
        if (int rc = table->lockWrite(0)) throw SRException(rc);
        // The result is kept and tested only after the unlock, so a failed recovery does not leave
        // the table locked.
        int rc = table->recover();
        table->unlockWrite();
        if (rc != 0) throw SRException(rc);
    } else if (itsStorage == SR_TRANSIENT) {
        std::unique_ptr<SRTableDat> data(
            new SRTableDat(path, SR_TRANSIENT, SRString(""), itsStoring, itsReading, 0));
        table.reset(new SRLocalTable(path, this, data.get(), nullptr));
        data.release();
    } else {
        throw SRException(SR_NO_TABLE);
    }
    SRReference<SRTable> r = itsTables.insert(table.get());
    table.release();
    return r;
}

// Makes every check before anything is written: columns present, their types, the form of the
// path, an existing parent directory, and no entry of that name. A refused call therefore leaves
// neither files nor entries.
SRReference<SRTable> SRLocalTree::createTableImplementation(const SRString &path,
                                                            sr_column_struct_t *columns,
                                                            unsigned count) {
    if (!columns || count == 0) throw SRException(SR_KEY_EXPECTED);
    for (unsigned i = 0; i < count; ++i)
        if (int rc = CheckFieldType(columns[i].type)) throw SRException(rc);
    SRPath p(path);
    p.parse();
    if (p.isDirectory()) throw SRException(SR_INVALID_PATHNAME);
    SRTopologyTable::Entry e;
    if (!itsTopology->locateEntry(p.parentDirectory(), e) || e.type != SR_DIRECTORY)
        throw SRException(SR_NO_DIRECTORY);
    if (itsTopology->locateEntry(path, e)) throw SRException(SR_TABLE_EXISTS);
    return commonCreateTable(path, columns, count);
}

// Writes and syncs the table's own files first and adds the entry afterwards, so an entry never
// names files that are not complete. The entry itself lasts only once the tree is synchronized.
SRReference<SRTable> SRLocalTree::commonCreateTable(const SRString &path,
                                                    sr_column_struct_t *columns, unsigned count) {
    SRString baseName, base;
    std::unique_ptr<SRTableDat> data;
    if (itsStorage == SR_PERSISTENT) {
        // The lock file claims the name: a name in use is never shared.
        for (int tries = 0;; ++tries) {
            pv_resource_handle_t handle;
            CreateResourceHandle(&handle);
            baseName = SRTopologyTable::PersistentNameFromResourceId(&handle);
            base = itsDirectory + "/Data/" + baseName;
            // With O_EXCL just one creator, in whatever process, can make the file; another that
            // drew the same name gets EEXIST and draws a new handle.
            int fd = sr_io::open(base + ".lock", O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, kFileMode);
            if (fd >= 0) {
                close(fd);
                break;
            }
            // Only a taken name is worth another try. At the sixteenth clash tries is 15, and the
            // call gives up with SR_FILE_OPEN_ERROR; other errors end the loop at once.
            if (errno != EEXIST || tries + 1 == kNameTries)
                throw SRException(errno == ENOSPC ? SR_DEVICE_FULL : sr_io::openCode(errno));
        }
        try {
            data.reset(new SRTableDat(path, SR_PERSISTENT, base, itsStoring, itsReading, 0));
        } catch (...) {
            // The lock file claimed above goes as well, or the name would stay taken with no table
            // behind it.
            removeTableFiles(base);
            throw;
        }
    } else {
        data.reset(new SRTableDat(path, SR_TRANSIENT, SRString(""), itsStoring, itsReading, 0));
    }
    // Does not return: it marks the data deleted and throws, and the unique_ptr then destroys the
    // data. It is usable only until data.release() below.
    auto fail = [&](int rc) {
        data->markDeleted();
        throw SRException(rc);
    };
    int rc = data->checkpoint(1, 0);
    if (rc == 0) rc = data->addColumns(columns, count, 1);
    // Columns, files and their directory entries are on disk before the
    // entry that names them commits.
    int src = rc == 0 ? data->synchronize() : 0;
    if (rc == 0) rc = src;
    if (rc != 0) fail(rc);
    SRTopologyTable::Entry entry(path, SR_TABLE, 0, baseName);
    if ((rc = itsTopology->addEntry(entry)) != 0) fail(rc);
    std::unique_ptr<SRLocalTable> table(new SRLocalTable(
        path, this, data.get(), itsCreate ? (const char *)tableLockPath(baseName) : nullptr));
    data.release();
    // A deleted table of that name that is not yet committed gives way.
    itsTables.remove(path);
    try {
        SRReference<SRTable> r = itsTables.insert(table.get());
        table.release();
        return r;
    } catch (...) {
        table->markDeleted();
        // The entry was added before the insertion failed, and must go too, or the topology would
        // name a table that was just marked deleted.
        itsTopology->deleteEntry(path, 0, 0, 0);
        throw;
    }
}

// The table is looked up and marked before its entry goes, since opening it needs that entry. A
// missing entry is reported to callers as a missing table.
int SRLocalTree::deleteTableImplementation(const SRString &path) {
    int rc = 0;
    try {
        deleteCachedTable(path);
        rc = itsTopology->deleteEntry(path, 0, 1, 0);
    } catch (const SRException &e) {
        rc = e.code;
    }
    return rc == SR_NO_ENTRY ? SR_NO_TABLE : rc;
}

// ---- Directories

int SRLocalTree::createDirectoryImplementation(const SRString &path, int force) {
    return commonCreateDirectory(path, force, SR_DIRECTORY);
}

// Without force the parent must already exist, and one entry of the given kind is added. With
// force every missing directory on the path is added: for "/a/b/c" with only "/a" present, missing
// becomes 1, and "/a/b" and then "/a/b/c" are made.
int SRLocalTree::commonCreateDirectory(const SRString &path, int force, sr_entry_t kind) {
    SRPath p(path);
    p.parse();
    SRTopologyTable::Entry e;
    if (!force) {
        if (!itsTopology->locateEntry(p.parentDirectory(), e) || e.type != SR_DIRECTORY)
            return SR_NO_DIRECTORY;
        int rc = itsTopology->addEntry(SRTopologyTable::Entry(path, kind, 0, nullptr));
        return rc == SR_DUPLICATE_KEY ? SR_DIRECTORY_EXISTS : rc;
    }
    unsigned n = p.componentCount(), missing = n;
    SRString prefix;
    for (unsigned i = 0; i < n; ++i) {
        prefix += "/";
        prefix += p.component(i);
        if (!itsTopology->locateEntry(prefix, e)) {
            // The search stops at the first gap, and everything from there down is created.
            missing = i;
            break;
        }
        // A table in the middle of the path cannot hold a directory.
        if (e.type != SR_DIRECTORY) return SR_NO_DIRECTORY;
    }
    // No gap was found, so the whole path exists; a path without components, where n is 0, ends
    // here too.
    if (missing == n) return SR_DIRECTORY_EXISTS;
    for (unsigned i = missing; i < n; ++i) {
        // "/c1/.../ci": the first i + 1 components.
        SRString part;
        for (unsigned j = 0; j <= i; ++j) {
            part += "/";
            part += p.component(j);
        }
        itsTopology->addEntry(SRTopologyTable::Entry(part, SR_DIRECTORY, 0, nullptr));
    }
    return 0;
}

int SRLocalTree::deleteDirectoryImplementation(const SRString &path, int recursive) {
    Iterator it = iterator(path);
    if (!it.first(SRString("")) || it.getType() != SR_DIRECTORY) return SR_NO_DIRECTORY;
    SRString children(path);
    // The closing slash keeps siblings apart: deleting "/a" must match "/a/x" but not "/ab". The
    // root already ends in one.
    if (children != "/") children += "/";
    if (!recursive) {
        while (it++)
            if (std::strncmp(it.getPath(), children, children.length()) == 0)
                return SR_DIRECTORY_NOT_EMPTY;
        return itsTopology->deleteEntry(path, 0, 0, 1);
    }
    std::vector<SRString> tables;
    // The prefix test also matches tables in deeper directories, so all of them are collected, and
    // marked below while their entries can still be found.
    while (it++)
        if (std::strncmp(it.getPath(), children, children.length()) == 0 &&
            it.getType() == SR_TABLE)
            tables.emplace_back(it.getPath());
    for (const SRString &t : tables) deleteCachedTable(t);
    return itsTopology->deleteEntry(path, recursive, recursive, 1);
}

int SRLocalTree::listDirectoryImplementation(const SRString &path, sr_directory_list_t *out,
                                             unsigned recursive) {
    if (!out) return SR_NULL_POINTER;
    return itsTopology->listDirectory(path, out, itsStorage, recursive);
}

// Frees the names before the array that holds their pointers. The struct itself stays the
// caller's, and its fields are not reset, so a list may be passed here only once.
int SRLocalTree::FreeDirectoryList(sr_directory_list_t *list, unsigned) {
    if (!list) return SR_NULL_POINTER;
    for (pv_int32_t i = 0; i < list->length; ++i) std::free(list->list[i].name);
    std::free(list->list);
    return 0;
}

int SRLocalTree::isInDirectoryImplementation(const SRString &directory, const SRString &name,
                                             sr_entry_list_t *out) {
    if (!out) return SR_NULL_POINTER;
    SRTopologyTable::Entry e;
    if (!itsTopology->locateEntry(directory, e) || e.type != SR_DIRECTORY) return SR_NO_DIRECTORY;
    SRString prefix(directory);
    if (prefix != "/") prefix += "/";
    SRString full;
    if (name[0] == '/') {
        // An absolute name must lie directly in the directory. For "/a", the name "/a/b" leaves
        // "b" and is looked up, while "/a/b/c" leaves "b/c", whose slash makes it SR_NO_ENTRY.
        if (std::strncmp(name, prefix, prefix.length()) != 0 ||
            std::strchr(static_cast<const char *>(name) + prefix.length(), '/'))
            return SR_NO_ENTRY;
        full = name;
    } else {
        full = prefix + name;
    }
    if (!itsTopology->locateEntry(full, e)) return SR_NO_ENTRY;
    // Persistence is a property of the whole tree, so it is taken from itsStorage and not from the
    // entry.
    bool persistent = itsStorage == SR_PERSISTENT;
    if (e.type == SR_TABLE)
        *out = persistent ? SR_PERSISTENT_TABLE : SR_TRANSIENT_TABLE;
    else if (e.type == SR_DIRECTORY)
        *out = persistent ? SR_PERSISTENT_DIRECTORY : SR_TRANSIENT_DIRECTORY;
    else
        return SR_NO_ENTRY;
    return 0;
}

// ---- Other

SRTree::Iterator SRLocalTree::iterator(const SRString &path) {
    // Takes no lock: the iterator reads the topology itself, so the caller holds the tree's lock
    // for as long as it is used.
    return Iterator(itsTopology, absolutePath(path));
}

int SRLocalTree::dump() {
    // Unlike the Implementation methods above, which leave locking to their caller, this one takes
    // the read lock itself.
    ReadOperation guard(this);
    return itsTopology->dump(std::cout);
}
