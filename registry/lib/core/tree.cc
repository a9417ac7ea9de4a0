// The tree base: guarded entry points, the current directory, path syntax,
// table handles and column type checks.
#include <pv/SRNestedTree.h>
#include <pv/SRRegistry.h>
#include <pv/SRTransaction.h>
#include <pv/SRTree.h>

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <functional>

namespace {

std::atomic<uint32_t> handleCounter{0};

}  // namespace

// The tree owns the lock it is given, on failure too. A constructor that throws never gets its
// destructor run, so the handles already opened and the lock are freed by hand before the throw.
SRTree::SRTree(SRRegistry *registry, const SRString &name, SRRWLock *lock)
    : SRResource(name), itsRegistry(registry), itsCurrentDirectory("/"), itsLock(lock) {
    if (SRRegistry::GetStringConversionHandles(&itsStoring, &itsReading) != 0) {
        if (itsStoring) cu_iconv_close_1(itsStoring);
        if (itsReading) cu_iconv_close_1(itsReading);
        delete itsLock;
        throw SRException(-1);
    }
}

SRTree::~SRTree() {
    delete itsLock;
    if (itsStoring) cu_iconv_close_1(itsStoring);
    if (itsReading) cu_iconv_close_1(itsReading);
}

// A deleted tree refuses new locks with a code, while unlockRead and unlockWrite make no such
// test, so a holder that took its lock before the deletion can still let go.
int SRTree::lockRead() {
    if (deleted) return 36;
    return itsLock->lockRead(1, 0);
}

int SRTree::lockWrite(unsigned char) {
    if (deleted) return 36;
    return itsLock->lockWrite(1, 0);
}

int SRTree::unlockRead() { return itsLock->unlockRead(); }
int SRTree::unlockWrite() { return itsLock->unlockWrite(); }

// The base tree has no mount points, so mounting and unmounting are refused here and a tree that
// supports them must override these methods.
int SRTree::nestTransientTree(const SRString &, const SRString &) { return SR_ILLEGAL_OPERATION; }

int SRTree::nestPersistentTree(const SRString &, const SRString &, const SRString &,
                               unsigned char) {
    return SR_ILLEGAL_OPERATION;
}

int SRTree::unnestTree(const SRString &) { return SR_ILLEGAL_OPERATION; }

// The code -1 matters: otherTree below reads it as "no mount points here" and lets the path
// through, while other codes make it refuse the request.
SRReference<SRTree> SRTree::nestedTree(const SRString &, SRString &) { throw SRException(-1); }

const char *SRTree::getCurrentDirectory() {
    { ReadOperation guard(this); }
    return itsCurrentDirectory;
}

// The new directory is stored as an absolute path but is not looked up in the tree here. A
// relative path is resolved against the old directory, so in "/a" the path "b" leads to "/a/b". A
// path holding "//" or of 256 characters or more leaves the old directory in place.
int SRTree::changeCurrentDirectory(const SRString &path) {
    WriteLock guard(this);
    if (std::strstr(path, "//") || path.length() >= 256) return SR_INVALID_DIRECTORY;
    if (path == itsCurrentDirectory) return 0;
    itsCurrentDirectory = path == "/" ? SRString("/") : absolutePath(path);
    return 0;
}

// The root is a case of its own so that the joint never doubles the slash: "b" becomes "/b" in "/"
// and "/a/b" in "/a". A path that starts with a slash ignores the current directory.
SRString SRTree::absolutePath(const SRString &path) const {
    SRString r;
    if (path[0] == '/')
        r = path;
    else if (itsCurrentDirectory == "/")
        r = SRString("/") + path;
    else
        r = itsCurrentDirectory + "/" + path;
    unsigned n = r.length();
    // One trailing slash is cut so that "/a/" and "/a" name the same entry; the test n > 1 spares
    // the root itself.
    if (n > 1 && r[n - 1] == '/') static_cast<char *>(r)[n - 1] = '\0';
    return r;
}

int SRTree::createDirectory(const SRString &path, int force) {
    // The syntax check runs on the path as the caller gave it, before the current directory is put
    // in front, and ahead of any lock.
    if (int rc = CheckPathSyntax(path)) return rc;
    SRString abs = absolutePath(path);
    return changeRC([&] { return createDirectoryImplementation(abs, force); });
}

int SRTree::deleteDirectory(const SRString &path, int recursive) {
    SRString abs = absolutePath(path);
    return changeRC([&] { return deleteDirectoryImplementation(abs, recursive); });
}

int SRTree::listDirectory(const SRString &path, sr_directory_list_t *out, unsigned recursive) {
    SRString abs = absolutePath(path);
    ReadOperation guard(this);
    return listDirectoryImplementation(abs, out, recursive);
}

int SRTree::isInDirectory(const SRString &directory, const SRString &name, sr_entry_list_t *out) {
    SRString abs = absolutePath(directory);
    ReadOperation guard(this);
    return isInDirectoryImplementation(abs, name, out);
}

SRReference<SRTable> SRTree::createTable(const SRString &path, sr_column_struct_t *columns,
                                         unsigned count) {
    // This method returns a reference and has no room for a code, so a bad path is thrown, and it
    // handles its own guard where the int methods go through changeRC.
    if (int rc = CheckPathSyntax(path)) throw SRException(rc);
    SRString abs = absolutePath(path);
    WriteOperation guard(this);
    try {
        return createTableImplementation(abs, columns, count);
    } catch (const SRException &) {
        // The guard must learn of the failure before it goes out of scope; the same exception then
        // goes on to the caller.
        guard.cancel();
        throw;
    }
}

int SRTree::deleteTable(const SRString &path) {
    SRString abs = absolutePath(path);
    return changeRC([&] { return deleteTableImplementation(abs); });
}

// The table gives only a bare pointer to its tree, so a counted reference is fetched from the
// registry under the tree's name.
SRReference<SRTree> SRTree::TreeReference(SRReference<SRTable> table) {
    SRTree *tree = table->tree();
    return tree->registry()->treeReference(tree->name());
}

// Accepts 1 to 255 letters, digits, underscores and slashes without two slashes in a row: "/a/b_1"
// passes, "a-b" and "/a//b" fail. Dots are refused too, so ".." cannot get in.
int SRTree::CheckPathSyntax(const char *path) {
    if (!path) return SR_INVALID_PATHNAME;
    size_t n = std::strlen(path);
    if (n < 1 || n > 255) return SR_INVALID_PATHNAME;
    for (size_t i = 0; i < n; ++i) {
        // The character functions are undefined for negative values, which a plain char above 127
        // may have, hence the cast.
        unsigned char c = static_cast<unsigned char>(path[i]);
        if (std::isspace(c)) return SR_INVALID_PATHNAME;
        if (!std::isalnum(c) && c != '_' && c != '/') return SR_INVALID_PATHNAME;
    }
    if (std::strstr(path, "//")) return SR_INVALID_PATHNAME;
    return 0;
}

// Fills 20 bytes at the given address, so the caller must provide at least that much. The words
// are the low half of the address, a counter, the process id and the time in seconds and
// microseconds; the process id tells apart processes whose counters agree.
int SRTree::CreateResourceHandle(pv_resource_handle_t *handle) {
    if (!handle) return -1;
    uint32_t w[5];
    w[0] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
    // Two handles made in one microsecond still differ here.
    w[1] = ++handleCounter;
    pid_t pid = getpid();
    w[2] = pid > 0 ? static_cast<uint32_t>(pid) : 0;
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    w[3] = static_cast<uint32_t>(tv.tv_sec);
    w[4] = static_cast<uint32_t>(tv.tv_usec);
    std::memcpy(handle, w, sizeof w);
    return 0;
}

int SRTree::CheckFieldType(pv_data_type_t type) {
    // A range test, which relies on the enumerators between these two being the column types.
    return type >= PV_INT32 && type <= PV_SD_PTR_ARRAY ? 0 : 35;
}

// Stops at the first type refused and returns its code; a count of zero passes.
int SRTree::CheckFieldTypes(const pv_data_type_t *types, int count) {
    for (int i = 0; i < count; ++i)
        if (int rc = CheckFieldType(types[i])) return rc;
    return 0;
}

// ---- Transactions

namespace {

// A transaction commits one tree under one record: a request of another
// tree, or on a path that a mount point hands to another tree, could not
// commit with the rest, and is refused.
bool otherTree(SRTree *tree, const SRString &path) {
    SRString rest;
    try {
        tree->nestedTree(path, rest);
        return true;
    } catch (const SRNestedTree::PathNotNested &) {
        return false;
    } catch (const SRException &e) {
        return e.code != -1;  // -1: a tree without mount points
    }
}

// All refusals come before the request is made, so a refused call leaves the queue as it was. The
// operation only runs at commit, and the queued request belongs to the transaction, which deletes
// it whether the commit succeeds, fails or is cancelled.
int queueOn(SRReference<SRTransaction> &tx, SRTree *tree, uint16_t code,
            std::function<int()> operation, std::initializer_list<const SRString *> paths = {}) {
    if (tx->tree() != tree) return SR_ILLEGAL_OPERATION;
    for (const SRString *p : paths)
        if (otherTree(tree, *p)) return SR_ILLEGAL_OPERATION;
    if (int rc = tx->lock()) return rc;
    int rc = tx->queueRequest(new SRTransaction::Call(tree, code, std::move(operation)));
    tx->unlock();
    return rc;
}

}  // namespace

SRReference<SRTransaction> SRTree::transactionReference() {
    return SRReference<SRTransaction>(new SRTransaction(this));
}

int SRTree::createDirectory(SRReference<SRTransaction> tx, const SRString &path, int force) {
    if (int rc = CheckPathSyntax(path)) return rc;
    SRString abs = absolutePath(path);
    // The codes queued in this file make commit take the tree's write lock first, so the
    // operations call the implementations directly and not the guarded entry points. The path is
    // fixed now: "b" queued in "/a" stays "/a/b" even if the current directory changes before the
    // commit. The tree is held as a bare pointer and must outlive the request.
    return queueOn(tx, this, SR_REQUEST_CREATE_DIRECTORY,
                   [this, abs, force] { return createDirectoryImplementation(abs, force); },
                   {&abs});
}

int SRTree::deleteDirectory(SRReference<SRTransaction> tx, const SRString &path, int recursive) {
    SRString abs = absolutePath(path);
    return queueOn(tx, this, SR_REQUEST_DELETE_DIRECTORY,
                   [this, abs, recursive] { return deleteDirectoryImplementation(abs, recursive); },
                   {&abs});
}

int SRTree::createTable(SRReference<SRTransaction> tx, const SRString &path,
                        sr_column_struct_t *columns, unsigned count) {
    if (int rc = CheckPathSyntax(path)) return rc;
    SRString abs = absolutePath(path);
    // Only the pointer to the columns is kept, not a copy of the array, so the caller must leave
    // the array in place until the transaction has ended.
    return queueOn(tx, this, SR_REQUEST_CREATE_TABLE,
                   [this, abs, columns, count] {
                       // The reference it returns is not kept.
                       createTableImplementation(abs, columns, count);
                       // A failed creation throws, and the commit loop turns that exception into
                       // its code, so reaching this line means success.
                       return 0;
                   },
                   {&abs});
}

int SRTree::deleteTable(SRReference<SRTransaction> tx, const SRString &path) {
    SRString abs = absolutePath(path);
    return queueOn(tx, this, SR_REQUEST_DELETE_TABLE,
                   [this, abs] { return deleteTableImplementation(abs); }, {&abs});
}

int SRTree::copyResources(SRReference<SRTransaction> tx, SRReference<SRTree> source,
                          const SRString &from, const SRString &to, unsigned char move,
                          unsigned char overwrite) {
    // Source and target must be this one tree, since the commit locks and restores just the tree
    // of the transaction.
    if (source.get() != this) return SR_ILLEGAL_OPERATION;
    SRString a = absolutePath(from), b = absolutePath(to);
    return queueOn(tx, this, SR_REQUEST_COPY,
                   [this, source, a, b, move, overwrite] {
                       return copyResourcesImplementation(source, a, b, move, overwrite);
                   },
                   {&a, &b});
}

int SRTree::copyTable(SRReference<SRTransaction> tx, SRReference<SRTable> table, const SRString &to,
                      unsigned char move, unsigned char overwrite) {
    // A table of another tree; a selection's result belongs to none.
    if (table->name()[0] == '/' && table->tree() != this) return SR_ILLEGAL_OPERATION;
    SRString b = absolutePath(to);
    // The captured reference keeps the table object alive until the request is deleted, even if
    // the caller drops its own.
    return queueOn(tx, this, SR_REQUEST_COPY,
                   [this, table, b, move, overwrite] {
                       return copyTableImplementation(table, b, move, overwrite);
                   },
                   {&b});
}
