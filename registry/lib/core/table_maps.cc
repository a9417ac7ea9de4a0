// The four maps of a table and the key file of the two-copy commit.
#include <pv/SRTableMaps.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include <pv/SRTableFormat.h>

#include "io.h"

namespace {

// A stat that fails for any reason counts as absent.
bool exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// Copies the bytes out, so off need not be aligned. The caller must know that off lies inside the
// map.
uint32_t u32(const SRMap *m, uint32_t off) {
    uint32_t v;
    std::memcpy(&v, m->locate(off), sizeof v);
    return v;
}

// Creates an empty file unless it exists; true when it made one.
bool ensureFile(const char *path) {
    if (exists(path)) return false;
    int fd = sr_io::open(path, O_CREAT | O_RDWR, 0600);
    if (fd < 0) throw SRException(errno == ENOSPC ? SR_DEVICE_FULL : sr_io::openCode(errno));
    close(fd);
    return true;
}

}  // namespace

// Builds a table held in transient maps, with no key or lock file.
SRTableMaps::SRTableMaps(uint32_t stateSize, uint32_t columnSize, uint32_t rowSize,
                         uint32_t variableSize)
    : persistent(0) {
    // The four stay in smart pointers until the last one exists: if a later one throws, the
    // destructor of this object does not run and the earlier maps would leak.
    std::unique_ptr<SRMap> s(new SRTransientMap(stateSize)), c(new SRTransientMap(columnSize)),
        r(new SRTransientMap(rowSize)), v(new SRTransientMap(variableSize));
    itsState = s.release();
    itsColumns = c.release();
    itsRows = r.release();
    itsVariable = v.release();
}

// A base of "t" gives t.state, t.columns, t.rows, t.variable, t.lock and t.key. The maps come
// first and the key last, so a newly written key finds the maps it refers to already there.
SRTableMaps::SRTableMaps(uint32_t stateSize, uint32_t columnSize, uint32_t rowSize,
                         uint32_t variableSize, const SRString &base, Mode mode)
    : persistent(1), itsKeyFile(base + ".key"), itsLockFile(base + ".lock") {
    uint8_t create = mode == Create;
    std::unique_ptr<SRPersistentMap> s(new SRPersistentMap(base + ".state", stateSize, create));
    std::unique_ptr<SRPersistentMap> c(new SRPersistentMap(base + ".columns", columnSize, create));
    std::unique_ptr<SRPersistentMap> r(new SRPersistentMap(base + ".rows", rowSize, create));
    std::unique_ptr<SRPersistentMap> v(
        new SRPersistentMap(base + ".variable", variableSize, create));
    bool made = s->created() || c->created() || r->created() || v->created();
    made |= ensureFile(itsLockFile);
    if (!exists(itsKeyFile)) {
        if (mode == Open)
            syslog(LOG_WARNING, "registry table %s: key file lost, re-created naming copy 0",
                   static_cast<const char *>(base));
        int fd = sr_io::open(itsKeyFile, O_CREAT | O_RDWR, 0600);
        if (fd < 0) throw SRException(errno == ENOSPC ? SR_DEVICE_FULL : sr_io::openCode(errno));
        uint8_t zero = 0;
        bool written = sr_io::write(fd, &zero, 1, itsKeyFile) == 1;
        // Saved at once, because the sync and the close below may change errno.
        int e = errno;
        bool synced = written && sr_io::fdatasync(fd, itsKeyFile) == 0;
        close(fd);
        if (!written && e == ENOSPC) throw SRException(SR_DEVICE_FULL);
        // Also reached when the write itself failed for a reason other than a full device, since
        // synced is then false.
        if (!synced) throw SRException(SR_FILE_WRITE_ERROR);
        made = true;
    }
    // New names must last before any commit relies on them.
    if (made && sr_io::syncParent(itsKeyFile) != 0) throw SRException(SR_FILE_WRITE_ERROR);
    itsState = s.release();
    itsColumns = c.release();
    itsRows = r.release();
    itsVariable = v.release();
    // Opening also attaches the maps to the copy the key names and checks the state header. The
    // order matters: validateState reads through the maps that beginRead has set.
    if (mode == Open) {
        int rc = beginRead();
        if (rc == 0) rc = validateState();
        if (rc != 0) {
            // The constructor is about to throw, so the destructor will not run, and the maps have
            // already left their smart pointers.
            for (int i = 0; i < 4; ++i) delete each(i);
            throw SRException(rc);
        }
    }
}

// The key and lock files belong to no map, so they are removed here, and only for a persistent
// table that was marked deleted.
SRTableMaps::~SRTableMaps() {
    closeKey();
    for (int i = 0; i < 4; ++i) delete each(i);
    if (persistent && deleted) {
        unlink(itsKeyFile);
        unlink(itsLockFile);
    }
}

// The cast holds only for a persistent table, so callers test persistent first.
SRPersistentMap *SRTableMaps::persistentMap(int i) const {
    return static_cast<SRPersistentMap *>(each(i));
}

// Fixes the numbering used by the loops here: 0 state, 1 columns, 2 rows, anything else variable.
SRMap *SRTableMaps::each(int i) const {
    switch (i) {
        case 0:
            return itsState;
        case 1:
            return itsColumns;
        case 2:
            return itsRows;
        default:
            return itsVariable;
    }
}

// Can be called repeatedly: the -1 marks the descriptor as closed.
void SRTableMaps::closeKey() {
    if (keyDescriptor >= 0) close(keyDescriptor);
    keyDescriptor = -1;
}

// Returns the copy number, or -1 if the byte cannot be read, the file is empty or the value is out
// of range. pread leaves the file position alone, and a read broken off by a signal is repeated.
int SRTableMaps::readKey(int fd) {
    uint8_t b;
    ssize_t n;
    do n = pread(fd, &b, 1, 0);
    while (n < 0 && errno == EINTR);
    // Anything but 0 or 1 would index a copy that does not exist.
    if (n != 1 || b > 1) return -1;
    return b;
}

// Attaches the four maps to the copy the key names at this moment. It stops at the first map that
// fails, so those before it may already have moved. A transient table has no copies and returns 0.
int SRTableMaps::beginRead() {
    if (!persistent) return 0;
    int fd = sr_io::open(itsKeyFile, O_RDONLY);
    if (fd < 0) return sr_io::openCode(errno);
    int key = readKey(fd);
    close(fd);
    if (key < 0) return -1;
    itsCurrentCopy = static_cast<uint8_t>(key);
    for (int i = 0; i < 4; ++i)
        if (int rc = each(i)->beginRead(itsCurrentCopy)) return rc;
    return 0;
}

int SRTableMaps::beginWrite() {
    SRTableMaps *self = this;
    int rc = 0;
    BeginWrites(&self, 1, &rc);
    return rc;
}

// With key 0, copy 0 is backed up to copy 1 and the key then becomes 1. Readers see copy 1 while
// copy 0 is changed, until the commit flushes copy 0 and sets the key back to 0. Failures are kept
// per table in results, and the other tables go on. A table that succeeds keeps its key descriptor
// open for the commit.
void SRTableMaps::BeginWrites(SRTableMaps **maps, size_t n, int *results) {
    // Every backup is written, then all are synced together: each must be
    // on disk before its key names it, but none depends on another. Then
    // every key names its backup, the keys synced together.
    std::vector<sr_io::SyncJob> jobs;
    std::vector<size_t> owner;
    std::exception_ptr thrown;
    // Closes and forgets the jobs from one index on. A failing table so discards its own files,
    // while those queued by earlier tables stay. The two vectors run in parallel and must shrink
    // together.
    auto dropJobs = [&](size_t from) {
        for (size_t i = from; i < jobs.size(); ++i) close(jobs[i].fd);
        jobs.resize(from);
        owner.resize(from);
    };
    for (size_t k = 0; k < n; ++k) {
        SRTableMaps *t = maps[k];
        results[k] = 0;
        if (!t->persistent) continue;
        t->closeKey();
        t->keyDescriptor = sr_io::open(t->itsKeyFile, O_RDWR);
        if (t->keyDescriptor < 0) {
            results[k] = sr_io::openCode(errno);
            continue;
        }
        int key = t->readKey(t->keyDescriptor);
        if (key < 0) {
            t->closeKey();
            results[k] = -1;
            continue;
        }
        uint8_t c = static_cast<uint8_t>(key);
        t->itsCurrentCopy = c;
        size_t first = jobs.size();
        try {
            for (int i = 0; i < 4 && results[k] == 0; ++i) {
                sr_io::SyncJob j;
                j.path = t->persistentMap(i)->copyName(1 - c);
                results[k] = t->persistentMap(i)->writeBackup(c, j.fd);
                // The descriptor is queued even if the backup failed, so that dropJobs closes it.
                if (j.fd >= 0) {
                    jobs.push_back(j);
                    owner.push_back(k);
                }
            }
        } catch (...) {
            results[k] = SR_DEVICE_FULL;
            // Only the first exception is held, and it is thrown again once the other tables have
            // their keys.
            if (!thrown) thrown = std::current_exception();
        }
        if (results[k] != 0) {
            dropJobs(first);
            t->closeKey();
        }
    }
    sr_io::syncAll(jobs.data(), jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) {
        // Closed whatever the outcome, since these descriptors serve the sync alone.
        close(jobs[i].fd);
        if (jobs[i].result != 0 && results[owner[i]] == 0) {
            results[owner[i]] = SR_FILE_WRITE_ERROR;
            maps[owner[i]]->closeKey();
        }
    }
    for (size_t k = 0; k < n; ++k) {
        SRTableMaps *t = maps[k];
        if (!t->persistent || results[k] != 0) continue;
        for (int i = 0; i < 4; ++i) t->persistentMap(i)->backupSynced();
        // The backup becomes the current copy, because WriteKeys writes this very byte into the
        // key file.
        t->itsCurrentCopy = static_cast<uint8_t>(1 - t->itsCurrentCopy);
    }
    // No restore is asked for: the backup was just made from the other copy and nothing has been
    // changed since, so the key may name either.
    bool full = WriteKeys(maps, n, results, false);
    if (thrown) std::rethrow_exception(thrown);
    if (full) throw SRException(SR_DEVICE_FULL);
}

// The data must be on disk before the key names it. If the flush fails, the key is not touched and
// still names the backup.
int SRTableMaps::commitWrite(uint32_t stateBytes, uint32_t columnBytes, uint32_t rowBytes,
                             uint32_t variableBytes) {
    if (int rc = flushWrite(stateBytes, columnBytes, rowBytes, variableBytes)) return rc;
    return switchKey();
}

int SRTableMaps::flushWrite(uint32_t stateBytes, uint32_t columnBytes, uint32_t rowBytes,
                            uint32_t variableBytes) {
    // The sizes are stored as state, columns, rows, variable, and FlushWrites picks them by that
    // index.
    Flush f{this, {stateBytes, columnBytes, rowBytes, variableBytes}, 0};
    FlushWrites(&f, 1);
    return f.result;
}

void SRTableMaps::FlushWrites(Flush *flushes, size_t n) {
    // The changed maps of every table are flushed together, all before any
    // of their keys.
    std::vector<sr_io::SyncJob> jobs;
    std::vector<size_t> owner;
    for (size_t k = 0; k < n; ++k) {
        SRTableMaps *t = flushes[k].maps;
        // Turns back from the backup to the copy that was changed, undoing the step in
        // BeginWrites: 1 becomes 0 again.
        t->itsCurrentCopy = static_cast<uint8_t>(1 - t->itsCurrentCopy);
        flushes[k].result = 0;
        if (!t->persistent) continue;
        for (int i = 0; i < 4; ++i) {
            SRPersistentMap *m = t->persistentMap(i);
            // A map without changes to flush adds no job, which spares a sync.
            if (!m->needsFlush()) continue;
            sr_io::SyncJob j;
            // These jobs name a range of mapped memory, where those of BeginWrites carry a
            // descriptor.
            j.addr = m->base();
            j.length = m->totalBytes();
            j.path = m->copyName(t->itsCurrentCopy);
            jobs.push_back(j);
            owner.push_back(k);
        }
    }
    sr_io::syncAll(jobs.data(), jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i)
        if (jobs[i].result != 0) flushes[owner[i]].result = -1;
    std::exception_ptr thrown;
    for (size_t k = 0; k < n; ++k) {
        SRTableMaps *t = flushes[k].maps;
        // One failed map fails its whole table. Closing the key leaves the file naming the backup,
        // so readers keep the state from before the change.
        if (flushes[k].result != 0) {
            t->closeKey();
            continue;
        }
        uint8_t c = t->itsCurrentCopy;
        if (t->persistent)
            for (int i = 0; i < 4; ++i) t->persistentMap(i)->flushed();
        // Rows come before columns here, hence index 2 ahead of index 1. Transient tables are
        // trimmed too.
        const struct {
            SRMap *map;
            uint32_t size;
        } trims[] = {{t->itsState, flushes[k].sizes[0]},
                     {t->itsRows, flushes[k].sizes[2]},
                     {t->itsColumns, flushes[k].sizes[1]},
                     {t->itsVariable, flushes[k].sizes[3]}};
        try {
            for (const auto &trim : trims)
                if (int rc = trim.map->truncateTo(trim.size, c)) {
                    // A trim that fails counts as a failed flush: the key is given up and the
                    // remaining maps are left untrimmed.
                    t->closeKey();
                    flushes[k].result = rc;
                    break;
                }
        } catch (...) {
            t->closeKey();
            flushes[k].result = SR_FILE_WRITE_ERROR;
            if (!thrown) thrown = std::current_exception();
        }
    }
    if (thrown) std::rethrow_exception(thrown);
}

int SRTableMaps::switchKey() {
    SRTableMaps *self = this;
    int rc = 0;
    SwitchKeys(&self, 1, &rc);
    return rc;
}

// Completes the commit for tables whose flush succeeded. One whose flush failed has its key closed
// already, and passing it here gives SR_FILE_LSEEK_ERROR.
void SRTableMaps::SwitchKeys(SRTableMaps **maps, size_t n, int *results) {
    // Each key names a copy already flushed, and none depends on another.
    for (size_t k = 0; k < n; ++k) results[k] = 0;
    bool full = WriteKeys(maps, n, results, true);
    // Done before the throw below, so no key descriptor stays open after a full device.
    for (size_t k = 0; k < n; ++k) maps[k]->closeKey();
    if (full) throw SRException(SR_DEVICE_FULL);
}

// Writes itsCurrentCopy into each key file, passing over transient tables and those whose result
// is already nonzero. Returns true if a write met a full device, leaving it to the caller to throw
// once its own work is finished. With restore set, a key that cannot be synced is put back.
bool SRTableMaps::WriteKeys(SRTableMaps **maps, size_t n, int *results, bool restore) {
    // The key bytes are written, then synced together.
    std::vector<sr_io::SyncJob> jobs;
    std::vector<size_t> owner;
    bool full = false;
    for (size_t k = 0; k < n; ++k) {
        SRTableMaps *t = maps[k];
        if (!t->persistent || results[k] != 0) continue;
        // The same descriptor serves the start and the commit of a write. Without the seek, the
        // second key byte would land behind the first and readers would still see the old one.
        if (lseek(t->keyDescriptor, 0, SEEK_SET) < 0) {
            t->closeKey();
            results[k] = SR_FILE_LSEEK_ERROR;
            continue;
        }
        if (sr_io::write(t->keyDescriptor, &t->itsCurrentCopy, 1, t->itsKeyFile) != 1) {
            // errno is looked at before closeKey, whose close may change it.
            full |= errno == ENOSPC;
            t->closeKey();
            results[k] = SR_FILE_WRITE_ERROR;
            continue;
        }
        sr_io::SyncJob j;
        // The descriptor is only lent to the job: on success it stays open with the table.
        j.fd = t->keyDescriptor;
        j.path = t->itsKeyFile;
        jobs.push_back(j);
        owner.push_back(k);
    }
    sr_io::syncAll(jobs.data(), jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) {
        if (jobs[i].result == 0) continue;
        SRTableMaps *t = maps[owner[i]];
        // The new key may not last: put the one back that names the backup,
        // so that what readers see matches the failure reported.
        uint8_t b = static_cast<uint8_t>(1 - t->itsCurrentCopy);
        // If the key was to become 0, a 1 is written back. The outcome of this attempt is not
        // reported, as the table has failed either way.
        if (restore && lseek(t->keyDescriptor, 0, SEEK_SET) == 0 &&
            sr_io::write(t->keyDescriptor, &b, 1, t->itsKeyFile) == 1)
            sr_io::fdatasync(t->keyDescriptor, t->itsKeyFile);
        t->closeKey();
        results[owner[i]] = SR_FILE_WRITE_ERROR;
    }
    return full;
}

// Nothing on disk needs undoing: the key has named the backup since BeginWrites. The maps still
// show the abandoned changes until they are attached again with beginRead.
int SRTableMaps::cancelWrite() {
    if (persistent) closeKey();
    return 0;
}

// Only sets marks here; the key and lock files go when this object is destroyed.
void SRTableMaps::markDeleted() {
    for (int i = 0; i < 4; ++i) each(i)->markDeleted();
    deleted = 1;
}

// Checks that the counts, offsets and totals of the state header agree with each other and fit the
// sizes of the maps. Returns 0 or SR_INCONSISTENT_FILE_COPIES.
int SRTableMaps::validateState() const {
    using namespace sr_format;
    const SRMap *s = itsState;
    // Comes first, since the reads below rely on the header lying inside the map.
    if (!s->contains(0, kStateTotalBytes)) return SR_INCONSISTENT_FILE_COPIES;
    // Held in 64 bits because the products can pass 32: 70000 rows of 70000 columns are 4900000000
    // slots.
    uint64_t columns = u32(s, kTotalColumns), rows = u32(s, kTotalRows);
    uint64_t varTotal = u32(s, kVariableTotal);
    uint8_t keyEstablished = *s->locate(kKeyEstablished);
    // The key column is compared with the column count only when a key is established; without one
    // its value is ignored.
    bool ok = u32(s, kStateTotal) == kStateTotalBytes &&
              u32(s, kNewColumnOffset) == columns * kColumnRecordBytes &&
              columns * kColumnRecordBytes <= itsColumns->totalBytes() &&
              u32(s, kNewRowOffset) == rows * columns * kSlotBytes &&
              rows * columns * kSlotBytes <= itsRows->totalBytes() &&
              varTotal <= itsVariable->totalBytes() && u32(s, kVariableUnused) <= varTotal &&
              keyEstablished <= 1 && (!keyEstablished || u32(s, kKeyColumn) < columns) &&
              std::memchr(s->locate(kTableName), 0, kNameBytes) != nullptr;
    return ok ? 0 : SR_INCONSISTENT_FILE_COPIES;
}
