// Byte maps on the heap and in two memory-mapped copy files.
#include <pv/SRMap.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "io.h"

namespace {

// Stores bytes addressed by offset, either in a heap block or in one of two files mapped into
// memory. A write past the end goes through increase, which may move the base, so callers get the
// displacement to correct pointers they hold. For the files, beginWrite maps the named copy,
// writes its contents to the other copy and syncs that before changes start. commitWrite then
// flushes the changed copy only if it differs from the snapshot taken at the start.
struct FillPattern {
    uint8_t bytes[256];
    FillPattern() {
        for (int i = 0; i < 256; ++i) bytes[i] = static_cast<uint8_t>(i);
    }
};
const FillPattern ResizeBytes;

// Owns a descriptor for one scope, so that the early returns and throws below close it. A negative
// value owns nothing.
class Fd {
  public:
    explicit Fd(int fd) : fd(fd) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int fd;
};

}  // namespace

uint32_t SRMap::PageSize = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));

// Writes length bytes at offset, growing the map first if they do not fit. After a growth,
// displacement tells how far the base moved; it is zero otherwise.
int SRMap::set(uint32_t offset, const void *source, uint32_t length, ptrdiff_t &displacement,
               uint8_t sourceInMap, uint8_t mayOverlap) {
    displacement = 0;
    if (!contains(offset, length)) {
        // Only the missing part is requested: with 4096 bytes held, writing 10 bytes at offset
        // 4090 asks for 4 more.
        int rc = increase(displacement, offset + length - itsTotalBytes);
        if (rc != 0) return rc;
    }
    const uint8_t *src = static_cast<const uint8_t *>(source);
    // A source inside the map moved with it, so the old pointer is shifted by the same distance
    // before it is read.
    if (sourceInMap)
        src = reinterpret_cast<const uint8_t *>(reinterpret_cast<uintptr_t>(src) + displacement);
    if (length == 0) return 0;
    if (mayOverlap)
        std::memmove(locate(offset), src, length);
    else
        std::memcpy(locate(offset), src, length);
    return 0;
}

// The source address is taken before set may grow the map, which is why it is flagged as lying
// inside. The two ranges must not overlap; move is the form for ranges that do.
void SRMap::copy(uint32_t to, uint32_t from, uint32_t length) {
    ptrdiff_t d;
    set(to, locate(from), length, d, 1, 0);
}

void SRMap::move(uint32_t to, uint32_t from, uint32_t length) {
    ptrdiff_t d;
    set(to, locate(from), length, d, 1, 1);
}

void SRMap::DumpStorage(const void *address, uint32_t length, uint32_t wordsPerLine) {
    const uint8_t *p = static_cast<const uint8_t *>(address);
    // 16 words give lines of 64 bytes. Zero words would never advance the loop, so it falls back
    // to one word.
    uint32_t perLine = wordsPerLine * 4;
    if (perLine == 0) perLine = 4;
    std::cout.setf(std::ios::hex, std::ios::basefield);
    std::cout.setf(std::ios::showbase);
    for (uint32_t i = 0; i < length; i += perLine) {
        std::cout << static_cast<const void *>(p + i) << ' ';
        for (uint32_t j = 0; j < perLine && i + j < length; ++j) {
            char b[3];
            std::snprintf(b, sizeof b, "%.2x", p[i + j]);
            std::cout << b;
            if (j % 4 == 3) std::cout << ' ';
        }
        std::cout << std::endl;
    }
}

void SRMap::dump() const {
    std::cout << "length(" << itsTotalBytes << ") map : " << std::endl;
    DumpStorage(itsBase, itsTotalBytes, 16);
}

// Writes real bytes instead of just extending the file, so a full device shows up here and not as
// a fault when the mapping is touched. A full device throws; other failures return a code.
int SRPersistentMap::InitializePages(int fd, off_t offset, int origin, uint32_t pages,
                                     const char *path) {
    if (lseek(fd, offset, origin) < 0) return SR_FILE_LSEEK_ERROR;
    // With 4096-byte pages, 3 pages make 3 * 16 = 48 blocks of 256 bytes.
    uint64_t blocks = static_cast<uint64_t>(pages) * (PageSize / 256);
    for (uint64_t i = 0; i < blocks; ++i) {
        if (sr_io::write(fd, ResizeBytes.bytes, 256, path) != 256) {
            if (errno == ENOSPC) throw SRException(SR_DEVICE_FULL);
            return SR_FILE_WRITE_ERROR;
        }
    }
    return 0;
}

// Both copies must exist, or neither with create set; one alone is refused. The opens of existing
// files only probe permissions, since mapping opens them again by name.
SRPersistentMap::SRPersistentMap(const SRString &baseName, uint32_t initialSize, uint8_t create)
    : SRMap(initialSize), itsName0(baseName + ".0"), itsName1(baseName + ".1") {
    struct stat st;
    bool have0 = stat(itsName0, &st) == 0;
    bool have1 = stat(itsName1, &st) == 0;
    if (have0 != have1 || (!have0 && !create)) throw SRException(SR_FILE_STAT_ERROR);
    if (!have0) {
        for (const SRString *name : {&itsName0, &itsName1}) {
            int fd = sr_io::open(*name, O_CREAT | O_RDWR, 0600);
            if (fd < 0) {
                if (errno == ENOSPC) throw SRException(SR_DEVICE_FULL);
                throw SRException(sr_io::openCode(errno));
            }
            Fd f(fd);
            int rc = InitializePages(fd, 0, SEEK_SET, Pages(initialSize), *name);
            if (rc != 0) throw SRException(rc);
        }
        itsCreated = 1;
        return;
    }
    int fd = sr_io::open(itsName0, O_RDWR);
    if (fd < 0 && (errno == EACCES || errno == EPERM)) {
        fd = sr_io::open(itsName0, O_RDONLY);
        if (fd < 0) throw SRException(SR_NO_PERMISSION);
        writable = 0;
    } else if (fd < 0) {
        throw SRException(SR_FILE_OPEN_ERROR);
    }
    close(fd);
    fd = sr_io::open(itsName1, O_RDWR);
    if (fd < 0 && (errno == EACCES || errno == EPERM)) {
        // Read-only use needs both copies to agree: if the first can be written and the second
        // cannot, no write could keep its backup.
        if (writable) throw SRException(SR_NO_PERMISSION);
        fd = sr_io::open(itsName1, O_RDONLY);
        if (fd < 0) throw SRException(SR_NO_PERMISSION);
    } else if (fd < 0) {
        throw SRException(SR_FILE_OPEN_ERROR);
    }
    close(fd);
}

SRPersistentMap::~SRPersistentMap() {
    unmap();
    if (deleted) {
        unlink(itsName0);
        unlink(itsName1);
    }
}

void SRPersistentMap::unmap() {
    // The mapped length is kept apart from the total because truncateTo lowers the total while the
    // mapping keeps its size.
    if (mapped) munmap(itsBase, itsMappedLength);
    mapped = 0;
    itsBase = nullptr;
    itsMappedLength = 0;
}

int SRPersistentMap::map(const SRString &name, uint32_t length, bool forWrite) {
    unmap();
    // A writable map is mapped for writing even by a reader, so mapCopy can reuse that mapping
    // when a write begins on the same copy.
    bool rw = forWrite || writable;
    int fd = sr_io::open(name, rw ? O_RDWR : O_RDONLY);
    if (fd < 0) return sr_io::openCode(errno);
    void *p = mmap(nullptr, length, rw ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    // The mapping stays valid after its descriptor is closed.
    close(fd);
    if (p == MAP_FAILED) return SR_MMAP_ERROR;
    itsBase = static_cast<uint8_t *>(p);
    itsTotalBytes = itsMappedLength = length;
    mapped = 1;
    return 0;
}

int SRPersistentMap::doReadMap(const SRString &name, uint32_t length) {
    return map(name, length, false);
}

int SRPersistentMap::doWriteMap(const SRString &name, uint32_t length) {
    return map(name, length, true);
}

int SRPersistentMap::mapCopy(uint8_t copy, bool forWrite) {
    const SRString &name = copyName(copy);
    struct stat st;
    if (stat(name, &st) != 0) return SR_FILE_STAT_ERROR;
    uint32_t length = static_cast<uint32_t>(st.st_size);
    // Map again whenever the length changed: another process may have grown
    // the file, or cut it at its commit, and a mapping past the end of the
    // file faults when touched.
    if (mapped && copy == itsCurrentCopy && length == itsTotalBytes) return 0;
    int rc = forWrite ? doWriteMap(name, length) : doReadMap(name, length);
    // The current copy changes only once its mapping exists.
    if (rc == 0) itsCurrentCopy = copy;
    return rc;
}

int SRPersistentMap::beginRead(uint8_t copy) { return mapCopy(copy, false); }

// Maps the given copy and writes its whole contents over the start of the other one. On success
// the caller owns fd and has to sync it, then call backupSynced; on failure fd is -1.
int SRPersistentMap::writeBackup(uint8_t copy, int &fd) {
    fd = -1;
    itsAtBegin.clear();
    if (!writable) return SR_NO_PERMISSION;
    int rc = mapCopy(copy, true);
    if (rc != 0) return rc;
    const SRString &other = copyName(1 - copy);
    Fd f(sr_io::open(other, O_RDWR));
    if (f.fd < 0) return sr_io::openCode(errno);
    if (lseek(f.fd, 0, SEEK_SET) < 0) return SR_FILE_LSEEK_ERROR;
    if (sr_io::write(f.fd, itsBase, itsTotalBytes, other) != static_cast<ssize_t>(itsTotalBytes)) {
        if (errno == ENOSPC) throw SRException(SR_DEVICE_FULL);
        return SR_FILE_WRITE_ERROR;
    }
    // The swap leaves -1 in the guard, so its destructor does not close the descriptor handed out.
    std::swap(fd, f.fd);
    return 0;
}

// Snapshots the bytes as they stand before any change; needsFlush compares against them.
void SRPersistentMap::backupSynced() { itsAtBegin.assign(itsBase, itsBase + itsTotalBytes); }

int SRPersistentMap::beginWrite(uint8_t copy) {
    int fd;
    if (int rc = writeBackup(copy, fd)) return rc;
    Fd f(fd);
    // The backup is what a crash falls back to: it must be on disk before
    // the key names it.
    if (sr_io::fdatasync(fd, copyName(1 - copy)) != 0) return SR_FILE_WRITE_ERROR;
    backupSynced();
    return 0;
}

bool SRPersistentMap::needsFlush() const {
    if (!mapped) return false;
    // The copy the key named when the write began was on disk then (a key
    // names a copy only once it is); bytes that no change touched need no
    // flush before the key names them again.
    return itsAtBegin.size() != itsTotalBytes ||
           std::memcmp(itsAtBegin.data(), itsBase, itsTotalBytes) != 0;
}

int SRPersistentMap::commitWrite(uint8_t) {
    // Asked before the snapshot is cleared, since an empty snapshot would make any mapped data
    // look changed.
    bool flush = needsFlush();
    itsAtBegin.clear();
    if (!flush) return 0;
    return sr_io::msync(itsBase, itsTotalBytes, copyName(itsCurrentCopy)) == 0 ? 0 : -1;
}

void SRPersistentMap::flushed() { itsAtBegin.clear(); }

// Appends whole pages to the current copy's file and maps it afresh, usually at another address.
// Pointers into the old mapping are invalid until displacement is added to them.
int SRPersistentMap::increase(ptrdiff_t &displacement, uint32_t additional) {
    intptr_t old = reinterpret_cast<intptr_t>(itsBase);
    uint32_t before = itsTotalBytes;
    displacement = 0;
    unmap();
    // Until the growth succeeds nothing is mapped, so nothing may be
    // addressed either.
    itsTotalBytes = 0;
    const SRString &name = copyName(itsCurrentCopy);
    int fd = sr_io::open(name, O_RDWR);
    if (fd < 0) return sr_io::openCode(errno);
    Fd f(fd);
    uint32_t pages = Pages(additional);
    int rc = InitializePages(fd, 0, SEEK_END, pages, name);
    if (rc != 0) return rc;
    // From 8192 bytes, one more page of 4096 gives a total of 12288.
    uint32_t total = before + pages * PageSize;
    void *p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return -1;
    itsBase = static_cast<uint8_t *>(p);
    itsTotalBytes = itsMappedLength = total;
    mapped = 1;
    displacement = reinterpret_cast<intptr_t>(itsBase) - old;
    return 0;
}

int SRPersistentMap::truncateTo(uint32_t size, uint8_t copy) {
    // Zero or a size beyond the total leaves the map as it is and counts as success.
    if (size == 0 || size > itsTotalBytes) return 0;
    // With 4096-byte pages, size 5000 gives 5000 / 4096 + 1 = 2 pages, or 8192 bytes.
    uint64_t length = (static_cast<uint64_t>(size) / PageSize + 1) * PageSize;
    // An exact fit would ask for a page more than is mapped: the total must
    // never pass the mapping, so the map keeps its length then.
    if (length > itsTotalBytes) length = itsTotalBytes;
    const SRString &name = copyName(copy);
    int fd = sr_io::open(name, O_WRONLY);
    if (fd < 0) return -1;
    Fd f(fd);
    if (sr_io::ftruncate(fd, static_cast<off_t>(length), name) != 0) {
        if (errno == ENOSPC) throw SRException(SR_DEVICE_FULL);
        return -1;
    }
    itsTotalBytes = static_cast<uint32_t>(length);
    return 0;
}

SRTransientMap::SRTransientMap(uint32_t initialSize) : SRMap(initialSize) {
    // At least one byte is requested, because malloc(0) may return null without having failed.
    itsBase = static_cast<uint8_t *>(std::malloc(initialSize ? initialSize : 1));
    if (!itsBase) throw SRException(SR_CANNOT_MALLOC);
}

SRTransientMap::~SRTransientMap() { std::free(itsBase); }

int SRTransientMap::increase(ptrdiff_t &displacement, uint32_t additional) {
    intptr_t old = reinterpret_cast<intptr_t>(itsBase);
    uint8_t *p = static_cast<uint8_t *>(std::realloc(itsBase, itsTotalBytes + additional));
    // A failed realloc leaves the old block intact and still owned by itsBase.
    if (!p) throw SRException(SR_CANNOT_MALLOC);
    itsBase = p;
    itsTotalBytes += additional;
    displacement = reinterpret_cast<intptr_t>(p) - old;
    return 0;
}

// Cuts to the exact byte count, not to pages. The block may move here too and no displacement is
// reported, so addresses must be located again afterwards.
int SRTransientMap::truncateTo(uint32_t size, uint8_t) {
    if (size == 0 || size > itsTotalBytes) return 0;
    uint8_t *p = static_cast<uint8_t *>(std::realloc(itsBase, size));
    if (!p) throw SRException(SR_CANNOT_MALLOC);
    itsBase = p;
    itsTotalBytes = size;
    return 0;
}
