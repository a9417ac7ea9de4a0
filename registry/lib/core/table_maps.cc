// The four maps of a table and the key file of the two-copy commit.
#include <pv/SRTableMaps.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include <pv/SRTableFormat.h>

#include "io.h"

namespace {

bool exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0;
}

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

SRTableMaps::SRTableMaps(uint32_t stateSize, uint32_t columnSize, uint32_t rowSize,
                         uint32_t variableSize)
    : persistent(0) {
    std::unique_ptr<SRMap> s(new SRTransientMap(stateSize)), c(new SRTransientMap(columnSize)),
        r(new SRTransientMap(rowSize)), v(new SRTransientMap(variableSize));
    itsState = s.release();
    itsColumns = c.release();
    itsRows = r.release();
    itsVariable = v.release();
}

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
        int e = errno;
        bool synced = written && sr_io::fdatasync(fd, itsKeyFile) == 0;
        close(fd);
        if (!written && e == ENOSPC) throw SRException(SR_DEVICE_FULL);
        if (!synced) throw SRException(SR_FILE_WRITE_ERROR);
        made = true;
    }
    // New names must last before any commit relies on them.
    if (made && sr_io::syncParent(itsKeyFile) != 0) throw SRException(SR_FILE_WRITE_ERROR);
    itsState = s.release();
    itsColumns = c.release();
    itsRows = r.release();
    itsVariable = v.release();
    if (mode == Open) {
        int rc = beginRead();
        if (rc == 0) rc = validateState();
        if (rc != 0) {
            for (int i = 0; i < 4; ++i) delete each(i);
            throw SRException(rc);
        }
    }
}

SRTableMaps::~SRTableMaps() {
    closeKey();
    for (int i = 0; i < 4; ++i) delete each(i);
    if (persistent && deleted) {
        unlink(itsKeyFile);
        unlink(itsLockFile);
    }
}

SRPersistentMap *SRTableMaps::persistentMap(int i) const {
    return static_cast<SRPersistentMap *>(each(i));
}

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

void SRTableMaps::closeKey() {
    if (keyDescriptor >= 0) close(keyDescriptor);
    keyDescriptor = -1;
}

int SRTableMaps::readKey(int fd) {
    uint8_t b;
    ssize_t n;
    do n = pread(fd, &b, 1, 0);
    while (n < 0 && errno == EINTR);
    // Anything but 0 or 1 would index a copy that does not exist.
    if (n != 1 || b > 1) return -1;
    return b;
}

int SRTableMaps::writeKey(uint8_t copy, int restore) {
    if (lseek(keyDescriptor, 0, SEEK_SET) < 0) {
        closeKey();
        return SR_FILE_LSEEK_ERROR;
    }
    if (sr_io::write(keyDescriptor, &copy, 1, itsKeyFile) != 1) {
        int e = errno;
        closeKey();
        if (e == ENOSPC) throw SRException(SR_DEVICE_FULL);
        return SR_FILE_WRITE_ERROR;
    }
    if (sr_io::fdatasync(keyDescriptor, itsKeyFile) != 0) {
        // The new key may not last: put the one back that names the backup,
        // so that what readers see matches the failure reported.
        if (restore >= 0 && lseek(keyDescriptor, 0, SEEK_SET) == 0) {
            uint8_t b = static_cast<uint8_t>(restore);
            if (sr_io::write(keyDescriptor, &b, 1, itsKeyFile) == 1)
                sr_io::fdatasync(keyDescriptor, itsKeyFile);
        }
        closeKey();
        return SR_FILE_WRITE_ERROR;
    }
    return 0;
}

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
    if (!persistent) return 0;
    closeKey();
    keyDescriptor = sr_io::open(itsKeyFile, O_RDWR);
    if (keyDescriptor < 0) return sr_io::openCode(errno);
    int key = readKey(keyDescriptor);
    if (key < 0) {
        closeKey();
        return -1;
    }
    uint8_t c = static_cast<uint8_t>(key);
    itsCurrentCopy = c;
    // The four backups are written, then synced together: each must be on
    // disk before the key names it, but none depends on another.
    sr_io::SyncJob jobs[4];
    auto closeJobs = [&] {
        for (auto &j : jobs)
            if (j.fd >= 0) close(j.fd);
    };
    try {
        for (int i = 0; i < 4; ++i) {
            jobs[i].path = persistentMap(i)->copyName(1 - c);
            if (int rc = persistentMap(i)->writeBackup(c, jobs[i].fd)) {
                closeJobs();
                closeKey();
                return rc;
            }
        }
    } catch (...) {
        closeJobs();
        closeKey();
        throw;
    }
    sr_io::syncAll(jobs, 4);
    closeJobs();
    for (int i = 0; i < 4; ++i)
        if (jobs[i].result != 0) {
            closeKey();
            return SR_FILE_WRITE_ERROR;
        }
    for (int i = 0; i < 4; ++i) persistentMap(i)->backupSynced();
    itsCurrentCopy = static_cast<uint8_t>(1 - c);
    return writeKey(itsCurrentCopy, -1);
}

int SRTableMaps::commitWrite(uint32_t stateBytes, uint32_t columnBytes, uint32_t rowBytes,
                             uint32_t variableBytes) {
    if (int rc = flushWrite(stateBytes, columnBytes, rowBytes, variableBytes)) return rc;
    return switchKey();
}

int SRTableMaps::flushWrite(uint32_t stateBytes, uint32_t columnBytes, uint32_t rowBytes,
                            uint32_t variableBytes) {
    itsCurrentCopy = static_cast<uint8_t>(1 - itsCurrentCopy);
    uint8_t c = itsCurrentCopy;
    try {
        if (persistent) {
            // The changed maps are flushed together, all before the key.
            sr_io::SyncJob jobs[4];
            size_t n = 0;
            for (int i = 0; i < 4; ++i) {
                SRPersistentMap *m = persistentMap(i);
                if (!m->needsFlush()) continue;
                jobs[n].addr = m->base();
                jobs[n].length = m->totalBytes();
                jobs[n++].path = m->copyName(c);
            }
            sr_io::syncAll(jobs, n);
            for (size_t i = 0; i < n; ++i)
                if (jobs[i].result != 0) {
                    closeKey();
                    return -1;
                }
            for (int i = 0; i < 4; ++i) persistentMap(i)->flushed();
        }
        const struct {
            SRMap *map;
            uint32_t size;
        } trims[] = {{itsState, stateBytes},
                     {itsRows, rowBytes},
                     {itsColumns, columnBytes},
                     {itsVariable, variableBytes}};
        for (const auto &t : trims)
            if (int rc = t.map->truncateTo(t.size, c)) {
                closeKey();
                return rc;
            }
    } catch (...) {
        closeKey();
        throw;
    }
    return 0;
}

int SRTableMaps::switchKey() {
    if (!persistent) return 0;
    uint8_t c = itsCurrentCopy;
    int rc = writeKey(c, 1 - c);
    closeKey();
    return rc;
}

int SRTableMaps::cancelWrite() {
    if (persistent) closeKey();
    return 0;
}

void SRTableMaps::markDeleted() {
    for (int i = 0; i < 4; ++i) each(i)->markDeleted();
    deleted = 1;
}

int SRTableMaps::validateState() const {
    using namespace sr_format;
    const SRMap *s = itsState;
    if (!s->contains(0, kStateTotalBytes)) return SR_INCONSISTENT_FILE_COPIES;
    uint64_t columns = u32(s, kTotalColumns), rows = u32(s, kTotalRows);
    uint64_t varTotal = u32(s, kVariableTotal);
    uint8_t keyEstablished = *s->locate(kKeyEstablished);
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
