// The memory-mapped block heap.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <pv/dev_exception.h>
#include <pv/dev_memmap.h>
#include <pv/dev_trace.h>

#include <cstdio>
#include <cstring>

namespace {

// Trace of component _SDK.
constexpr unsigned int kErrors = 0, kInfo = 1;
enum : unsigned int {
    kTraceOpenCheck = 50,  // condition and offending value of a failed opening check
    kTraceAlloc = 51,      // size and offset of an allocated block
    kTraceExtend = 52,     // the new mapped length
    kTraceViolated = 53,   // condition of a violated invariant
};
// One record per block: only at the detailed level.
constexpr unsigned int kAllocLevel = 4;

// Offsets keep bit 31 for the free flag: the heap never grows up to it.
constexpr uint32_t kMaxLength = 0x7FFFF000u;

// An interrupted open is retried, so a signal does not surface as COpenErrorV1. A missing file is
// created empty, which the constructor takes as the request for a new heap.
int open_file(const char *path) {
    int fd;
    do {
        fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Moves a file that holds no heap out of the way under the first free name
// "<path>.bad", "<path>.bad.1", ...; a hard link never replaces anything.
bool set_aside(const char *path) {
    // The name is formatted into a buffer of its own: GCC 12 at -O3 takes
    // appends to a std::string here for overlapping copies (-Wrestrict).
    size_t room = std::strlen(path) + sizeof ".bad.999";
    char *aside = static_cast<char *>(std::malloc(room));
    if (aside == nullptr) {
        errno = ENOMEM;
        return false;
    }
    // Releases the name buffer on each return path below.
    struct Free {
        char *p;
        ~Free() { std::free(p); }
    } free_aside{aside};
    // The bound belongs to the buffer size: sizeof ".bad.999" is 9 with the closing zero, which
    // leaves room for three digits at most. Raising the limit means enlarging room as well.
    for (int n = 0; n < 1000; ++n) {
        if (n == 0)
            std::snprintf(aside, room, "%s.bad", path);
        else
            std::snprintf(aside, room, "%s.bad.%d", path, n);
        // link fails with EEXIST when the name is taken, whereas rename would replace that file.
        // If the unlink fails, the result is false and the bytes stay reachable under both names.
        if (::link(path, aside) == 0) return ::unlink(path) == 0;
        if (errno == EEXIST) continue;
        // A file system without hard links: rename onto a name that is free.
        struct stat st;
        if (errno == EPERM && ::lstat(aside, &st) != 0 && errno == ENOENT)
            return ::rename(path, aside) == 0;
        return false;
    }
    // All 1000 names are taken; the constructor passes this errno on in COpenErrorV1.
    errno = EEXIST;
    return false;
}

}  // namespace

// Opens the file, decides between a new and an existing heap, maps it and then either builds or
// verifies the structure. The destructor does not run when a constructor throws, so the catch
// block undoes whatever was reached, judged by pItsMap and itsFd. A heap that fails verification
// does not throw: the object exists with itsBad set, and alloc and free then refuse to work.
CMemMapV1::CMemMapV1(const char *path, uint32_t userHeaderSize, uint32_t maxSize, void *addressHint)
    : itsFd(-1),
      pItsMap(nullptr),
      pItsUserHdr(nullptr),
      itsTotalSize(0),
      itsBlockCount(0),
      itsViolation(nullptr),
      itsMaxSize(maxSize),
      itsPageSize(static_cast<uint32_t>(sysconf(_SC_PAGESIZE))),
      itsUserHeaderSize(userHeaderSize),
      itsBad(false),
      pItsTrace(nullptr) {
    // Keeps the rounding sums in firstBlockOffset and minLength far from 32-bit overflow.
    if (userHeaderSize > kMaxLength / 2) throw CInvalidParameterV1();
    pItsTrace = CTraceManagerV1::newComponent("_SDK", nullptr, 0);
    try {
        bool created = false;
        // The length a new heap needs: the headers and one smallest block.
        uint32_t minLength =
            (firstBlockOffset() + kMinBlock + itsPageSize - 1) / itsPageSize * itsPageSize;
        // Runs a second time only after a file without a heap was moved aside; open_file then
        // creates an empty file under the freed name.
        for (;;) {
            itsFd = open_file(path);
            if (itsFd < 0) throw COpenErrorV1(errno);
            struct statfs sfs;
            if (::fstatfs(itsFd, &sfs) != 0) throw CBadStatfsV1(errno);
            if (sfs.f_type == 0) throw CNoMapAFSV1();
            struct stat st;
            if (::fstat(itsFd, &st) != 0) throw CBadStatV1(errno);
            if (!S_ISREG(st.st_mode)) throw CNotRegFileV1();
            uint32_t magic = 0;
            // The length is tested first, so a file too short for the headers and one block is not
            // accepted on its magic alone. pread leaves the file position where it was.
            bool heap = static_cast<uint64_t>(st.st_size) >= minLength &&
                        ::pread(itsFd, &magic, sizeof magic, 0) == sizeof magic && magic == kMagic;
            if (st.st_size > 0 && !heap) {
                ::close(itsFd);
                // The descriptor is closed already; without this reset the catch block would close
                // the same number again if set_aside fails.
                itsFd = -1;
                if (!set_aside(path)) throw COpenErrorV1(errno);
                continue;
            }
            if (st.st_size == 0) {
                if (::lseek(itsFd, 0, SEEK_SET) < 0) throw CBadWriteV1(errno);
                // fill counts its argument down to what is left unwritten, so it gets a copy and
                // minLength stays intact for itsTotalSize.
                uint32_t count = minLength;
                if (fill(count) != 0) throw CBadWriteV1(errno);
                // The pages are really written and flushed before they are mapped. A full disk is
                // thus reported here as CBadWriteV1, not later as a SIGBUS on a store into a hole.
                if (::fsync(itsFd) != 0) throw CBadWriteV1(errno);
                itsTotalSize = minLength;
                created = true;
            } else {
                // A partial page at the end is left out of the mapping. With 4096-byte pages a
                // file of 10000 bytes is mapped as 8192, and the last block must then end at 8192
                // to pass verification.
                uint64_t whole = static_cast<uint64_t>(st.st_size) / itsPageSize * itsPageSize;
                itsTotalSize = static_cast<uint32_t>(whole > kMaxLength ? kMaxLength : whole);
            }
            break;
        }
        // Without MAP_FIXED the address is only a wish, and the kernel may choose another.
        // MAP_SHARED makes stores reach the file.
        void *m = ::mmap(addressHint, itsTotalSize, PROT_READ | PROT_WRITE, MAP_SHARED, itsFd, 0);
        if (m == MAP_FAILED) throw CBadMMapV1(errno);
        pItsMap = static_cast<char *>(m);
        pItsUserHdr = pItsMap + sizeof(CMemMapHeaderV1);
        if (created)
            create();
        else if (verifyAtOpen() != nullptr)
            itsBad = true;
        // Comes last, so no failure path has to destroy the mutex; nothing earlier in the
        // constructor locks it.
        int rc = pthread_mutex_init(&itsMutex, nullptr);
        if (rc != 0) throw CPthreadMutexErrorV1(rc);
    } catch (...) {
        if (pItsMap != nullptr) ::munmap(pItsMap, itsTotalSize);
        if (itsFd >= 0) ::close(itsFd);
        CTraceManagerV1::deleteComponent(pItsTrace);
        throw;
    }
}

// A heap marked bad is not flushed. The map pointer is null here when extend lost the mapping and
// could not restore it.
CMemMapV1::~CMemMapV1() {
    if (pItsMap != nullptr) {
        if (!itsBad) ::msync(pItsMap, itsTotalSize, MS_SYNC);
        ::munmap(pItsMap, itsTotalSize);
    }
    if (itsFd >= 0) ::close(itsFd);
    pthread_mutex_destroy(&itsMutex);
    CTraceManagerV1::deleteComponent(pItsTrace);
}

// Notes a broken invariant and hands the condition back, so that check can return it directly. The
// pointer is kept, not the text, so pass only string literals. A later successful check does not
// reset itsViolation.
const char *CMemMapV1::violated(const char *condition) {
    pItsTrace->recordString(kErrors, 1, kTraceViolated, condition);
    return itsViolation = condition;
}

const char *CMemMapV1::failedAtOpen(const char *condition, uint32_t value) {
    pItsTrace->recordFmtString(kErrors, 1, kTraceOpenCheck, "%s: %u", condition,
                               static_cast<unsigned>(value));
    return itsViolation = condition;
}

// Turns the pattern-filled file into a heap with a single free block. With 4096-byte pages and no
// user header, the block starts at 56, its next is 4096 and both its size and freeSize are 4040.
void CMemMapV1::create() {
    CMemMapHeaderV1 *h = hdr();
    uint32_t first = firstBlockOffset();
    h->magic = kMagic;
    h->firstBlock = h->lastBlock = h->firstFree = first;
    h->freeSize = itsTotalSize - first;
    h->reserved32 = h->reserved44 = h->reserved48 = 0;
    h->freeInProgress = 0;
    CMemMapFreeBlockV1 *b = blk(first);
    // Offset 0 says that no block precedes this one, and the flag marks it free.
    b->hdr.prev = kFreeBit;
    b->hdr.next = itsTotalSize;
    b->prevFree = b->nextFree = 0;
    b->size = h->freeSize;
    // The file still holds the fill pattern here, so the user's area has to be cleared explicitly.
    std::memset(pItsUserHdr, 0, itsUserHeaderSize);
    ::msync(pItsMap, itsTotalSize, MS_SYNC);
}

// Read-only walk of the chain and the free list. Besides the conditions
// every heap meets, each step must move forward and every block must hold a
// free block's fields, so that a damaged file can neither loop nor make the
// walk read outside the mapping.
const char *CMemMapV1::verifyAtOpen() {
    const CMemMapHeaderV1 *h = hdr();
    const uint32_t lower = firstBlockOffset(), upper = itsTotalSize;
    auto in_bounds = [&](uint32_t off) { return off >= lower && off < upper && off % 4 == 0; };
    // Counts up in the chain walk and down in the free list walk. It is signed so that a list
    // longer than the chain's count of free blocks shows as a negative value, which also ends a
    // circular list.
    int64_t freeBlocks = 0;
    uint32_t allocated = 0, prev = 0, last = 0;
    uint64_t freeBytes = 0;
    uint32_t off = h->firstBlock;
    if (off != upper) {
        for (;;) {
            if (!in_bounds(off)) return failedAtOpen("chain: block offset within the heap", off);
            const CMemMapFreeBlockV1 *b = blk(off);
            if ((b->hdr.prev & ~kFreeBit) != prev)
                return failedAtOpen("chain: hdr.prev names the preceding block", b->hdr.prev);
            uint32_t next = b->hdr.next;
            if (next <= off || next > upper || next - off < kMinBlock)
                return failedAtOpen("chain: hdr.next follows the block", next);
            if (b->hdr.prev & kFreeBit) {
                ++freeBlocks;
                freeBytes += next - off;
            } else {
                ++allocated;
            }
            // Kept for the lastBlock test, since prev still names the block before it when the
            // loop ends.
            last = off;
            if (next == upper) break;
            prev = off;
            off = next;
        }
        if (h->lastBlock != last) return failedAtOpen("lastBlock is the last block", h->lastBlock);
    }
    prev = 0;
    for (off = h->firstFree; off != 0;) {
        if (!in_bounds(off)) return failedAtOpen("free list: block offset within the heap", off);
        const CMemMapFreeBlockV1 *b = blk(off);
        if (!(b->hdr.prev & kFreeBit)) return failedAtOpen("free list: block is free", b->hdr.prev);
        if (b->prevFree != prev)
            return failedAtOpen("free list: prevFree names the previous", b->prevFree);
        // A free block is checked against both physical neighbours, because free and take rewrite
        // the neighbours' headers through these offsets.
        uint32_t before = b->hdr.prev & ~kFreeBit;
        if (before != 0 && (!in_bounds(before) || blk(before)->hdr.next != off))
            return failedAtOpen("free list: preceding block names the block", before);
        uint32_t next = b->hdr.next;
        if (next != 0) {
            if (b->size != next - off) return failedAtOpen("free list: size of the block", b->size);
            if (next != upper && (!in_bounds(next) || (blk(next)->hdr.prev & ~kFreeBit) != off))
                return failedAtOpen("free list: following block names the block", next);
        }
        if (--freeBlocks < 0) return failedAtOpen("free list: only blocks of the chain", off);
        prev = off;
        off = b->nextFree;
    }
    if (freeBlocks != 0)
        return failedAtOpen("every free block is on the free list",
                            static_cast<uint32_t>(freeBlocks));
    if (freeBytes != h->freeSize)
        return failedAtOpen("freeSize is the size of the free blocks", h->freeSize);
    // Reached only when everything holds; after a failed check the count stays 0.
    itsBlockCount = allocated;
    return nullptr;
}

// Returns the first block on the list that is large enough, not the best fitting one. Offset 0
// lies in the heap header and so can stand for "none". The step limit is the number of smallest
// blocks the mapping could hold, which ends the search on a circular list.
uint32_t CMemMapV1::firstFit(uint32_t need) const {
    uint32_t steps = itsTotalSize / kMinBlock;
    for (uint32_t off = hdr()->firstFree; off != 0 && steps-- > 0; off = blk(off)->nextFree)
        if (blk(off)->size >= need) return off;
    return 0;
}

// Changes only the neighbours' links and the list head. The block's own links, free flag and size
// stay as they are, and freeSize is left to the caller.
void CMemMapV1::unlinkFree(uint32_t off) {
    CMemMapFreeBlockV1 *b = blk(off);
    if (b->prevFree != 0)
        blk(b->prevFree)->nextFree = b->nextFree;
    else
        hdr()->firstFree = b->nextFree;
    if (b->nextFree != 0) blk(b->nextFree)->prevFree = b->prevFree;
}

// Puts the block at the head, so the block pushed last is tried first by firstFit. The caller sets
// the free flag, the size and freeSize.
void CMemMapV1::pushFree(uint32_t off) {
    CMemMapHeaderV1 *h = hdr();
    CMemMapFreeBlockV1 *b = blk(off);
    b->prevFree = 0;
    b->nextFree = h->firstFree;
    if (h->firstFree != 0) blk(h->firstFree)->prevFree = off;
    h->firstFree = off;
}

// Takes a free block out of the list for alloc, cutting off the tail when it is large enough to
// stand alone. The caller guarantees that the block's size is at least need and that need is a
// multiple of 4, not below kMinBlock.
void CMemMapV1::take(uint32_t off, uint32_t need) {
    CMemMapHeaderV1 *h = hdr();
    CMemMapFreeBlockV1 *b = blk(off);
    uint32_t size = b->size;
    // For a 100-byte block, a need of 76 splits it and leaves 24 bytes free. A need of 80 takes
    // all 100, since 100 is not greater than 80 + 20.
    if (size > need + kMinBlock) {
        uint32_t rest = off + need;
        // need is at least 20, so the new header lies behind all five fields of the old one. The
        // old links are still intact when unlinkFree reads them.
        CMemMapFreeBlockV1 *r = blk(rest);
        r->hdr.prev = off | kFreeBit;
        r->hdr.next = b->hdr.next;
        r->size = size - need;
        if (b->hdr.next != itsTotalSize) {
            CMemMapFreeBlockV1 *n = blk(b->hdr.next);
            // The block after the remainder must name it as predecessor while keeping its own free
            // flag.
            n->hdr.prev = rest | (n->hdr.prev & kFreeBit);
        }
        if (h->lastBlock == off) h->lastBlock = rest;
        b->hdr.next = rest;
        unlinkFree(off);
        b->hdr.prev &= ~kFreeBit;
        pushFree(rest);
    } else {
        // The surplus goes to the user too, so freeSize has to drop by the whole block.
        need = size;
        unlinkFree(off);
        b->hdr.prev &= ~kFreeBit;
        h->reserved44 = 0;
    }
    h->freeSize -= need;
    // freeSize is unsigned: subtracting too much wraps to a huge value, which this test catches.
    // The violation is only recorded, and the allocation still completes.
    if (!(h->freeSize < itsTotalSize)) violated("pMapHdr->freeSize < itsTotalSize");
}

// Searches the free list, then grows the file if allowed, and returns the address just behind the
// 8-byte block header. The mutex has default attributes, so a thread that already holds it through
// mutexLock must not call alloc or free.
void *CMemMapV1::alloc(uint32_t size, int extendFlag) {
    mutexLock();
    void *result = nullptr;
    try {
        if (!itsBad && pItsMap != nullptr && size <= kMaxLength) {
            // Adds the header and rounds up to 4: 13 bytes need 24. A request for 5 gives 16 and
            // is raised to 20, because the block must hold the free-list fields once it is
            // released. The size limit above keeps the sum from overflowing.
            uint32_t need = (size + 8 + 3) & ~3u;
            if (need < kMinBlock) need = kMinBlock;
            uint32_t off = firstFit(need);
            if (off == 0 && itsMaxSize != 0 &&
                static_cast<int64_t>(hdr()->freeSize) + itsMaxSize - itsTotalSize - 8 < need) {
                compress(0);
                off = firstFit(need);
            }
            // After growing, the whole free list is searched again: the grown
            // block need not be at its head.
            if (off == 0 && extendFlag == 1 && extend(need > kMinGrowth ? need : kMinGrowth))
                off = firstFit(need);
            if (off != 0) {
                // Offsets stay valid across extend, whereas pointers do not, so addresses are
                // computed from pItsMap only after any growth.
                take(off, need);
                ++itsBlockCount;
                pItsTrace->recordMultUint32(kInfo, kAllocLevel, kTraceAlloc, 2,
                                            blk(off)->hdr.next - off, off);
                result = pItsMap + off + sizeof(CMemMapBlockHeaderV1);
            }
        }
    } catch (...) {
        // extend can throw with the mutex held; it is released before the exception goes on.
        mutexUnlock();
        throw;
    }
    mutexUnlock();
    return result;
}

// An allocated block: aligned inside the heap, in use, and named by both
// physical neighbours.
bool CMemMapV1::inUseBlock(uint32_t off) const {
    // The neighbour tests matter for a repeated free. A block merged into its predecessor keeps a
    // header without the free flag, but the predecessor's next no longer names it, so it is
    // rejected.
    const CMemMapHeaderV1 *h = hdr();
    if (off < h->firstBlock || off >= itsTotalSize || off % 4 != 0) return false;
    const CMemMapFreeBlockV1 *b = blk(off);
    if (b->hdr.prev & kFreeBit) return false;
    uint32_t next = b->hdr.next;
    if (next <= off || next > itsTotalSize || next - off < kMinBlock) return false;
    if (next != itsTotalSize && (blk(next)->hdr.prev & ~kFreeBit) != off) return false;
    uint32_t before = b->hdr.prev;
    if (off == h->firstBlock) return before == 0;
    return before >= h->firstBlock && before < off && blk(before)->hdr.next == off;
}

// Returns the block to the heap and merges it at once with a free neighbour on either side.
// Example: 56 is free (40 bytes), 96 is released (24), 120 is free (100). The result is one free
// block at 56 of 164 bytes, the block at 220 names 56 as its predecessor, and freeSize grows by 24
// only.
void CMemMapV1::free(void *address) {
    mutexLock();
    CMemMapHeaderV1 *h = hdr();
    char *a = static_cast<char *>(address);
    if (itsBad || pItsMap == nullptr || a < pItsMap + sizeof(CMemMapBlockHeaderV1) ||
        a >= pItsMap + itsTotalSize ||
        !inUseBlock(static_cast<uint32_t>(a - pItsMap - sizeof(CMemMapBlockHeaderV1)))) {
        if (!itsBad && address != nullptr) violated("free: the address is an allocated block");
        mutexUnlock();
        return;
    }
    uint32_t off = static_cast<uint32_t>(a - pItsMap - sizeof(CMemMapBlockHeaderV1));
    CMemMapFreeBlockV1 *b = blk(off);
    // Taken before any merging, which changes the lengths but must not change what is added to
    // freeSize.
    uint32_t size = b->hdr.next - off;
    if (!((h->freeSize + size) < itsTotalSize)) violated("(pMapHdr->freeSize+size) < itsTotalSize");
    b->size = size;
    h->freeSize += size;
    --itsBlockCount;
    // Set before the chain is changed and cleared after the last change, so a nonzero value in the
    // file marks a release that did not finish.
    h->freeInProgress = off;

    uint32_t cur = off;
    bool merged = false;
    uint32_t before = b->hdr.prev & ~kFreeBit;
    // The first block is excluded because its predecessor offset is 0, where the heap header lies
    // and the magic would be read as a block's prev.
    if (off != h->firstBlock && (blk(before)->hdr.prev & kFreeBit)) {
        CMemMapFreeBlockV1 *p = blk(before);
        // The predecessor is already flagged and on the free list, so it only grows; the released
        // block's header becomes plain free space.
        p->hdr.next = b->hdr.next;
        p->size += size;
        if (h->lastBlock == off) h->lastBlock = before;
        cur = before;
        merged = true;
    }
    CMemMapFreeBlockV1 *c = blk(cur);
    uint32_t next = c->hdr.next;
    if (next != itsTotalSize) {
        CMemMapFreeBlockV1 *n = blk(next);
        if (n->hdr.prev & kFreeBit) {
            if (h->lastBlock == next) h->lastBlock = cur;
            c->hdr.next = n->hdr.next;
            c->size += n->size;
            // The following block disappears into this one and must leave the list, or a later
            // search could hand out the same bytes twice.
            unlinkFree(next);
            if (c->hdr.next != itsTotalSize) {
                CMemMapFreeBlockV1 *after = blk(c->hdr.next);
                after->hdr.prev = cur | (after->hdr.prev & kFreeBit);
            }
        } else {
            n->hdr.prev = cur | (n->hdr.prev & kFreeBit);
        }
    }
    // A block that was not merged backwards is not on the list yet. One that was must not be
    // pushed again, since that would damage the links.
    if (!merged) {
        c->hdr.prev |= kFreeBit;
        pushFree(cur);
    }
    h->freeInProgress = 0;
    mutexUnlock();
}

// Takes no lock; alloc calls it with the mutex held. It writes new pages, maps the longer file and
// adds the space to the last block or as a new one. On success the mapping may have moved, so
// pointers into the heap are stale.
bool CMemMapV1::extend(uint32_t needed) {
    CMemMapHeaderV1 *h = hdr();
    uint64_t n = needed;
    bool lastFree = (blk(h->lastBlock)->hdr.prev & kFreeBit) != 0;
    // A free last block counts towards the request. If it has 16000 bytes and 16384 are asked for,
    // 384 are missing, which becomes one 4096-byte page and a last block of 20096 bytes.
    if (lastFree) n = n > blk(h->lastBlock)->size ? n - blk(h->lastBlock)->size : 0;
    if (n == 0) return true;
    n = (n + itsPageSize - 1) / itsPageSize * itsPageSize;
    const uint32_t oldTotal = itsTotalSize;
    // n is 64 bits wide, so the sum cannot wrap before it is compared.
    if (oldTotal + n > kMaxLength) return false;

    // New space goes right after the mapped pages (a partial page at the end
    // of the file is not part of the heap) and is written, not left a hole.
    uint32_t count = static_cast<uint32_t>(n);
    if (::lseek(itsFd, oldTotal, SEEK_SET) < 0) return false;
    fill(count);
    // A short write still helps if it covers whole pages: with 10000 of 16384 bytes written and
    // 4096-byte pages, growth is 8192 and ftruncate cuts the rest off. The result is then true
    // with less than was asked for, so alloc must search again.
    uint32_t growth = static_cast<uint32_t>(n - count) / itsPageSize * itsPageSize;
    if (growth != n && ::ftruncate(itsFd, oldTotal + growth) != 0) growth = 0;
    if (growth == 0) return false;

    ::munmap(pItsMap, oldTotal);
    uint32_t newTotal = oldTotal + growth;
    void *m = ::mmap(nullptr, newTotal, PROT_READ | PROT_WRITE, MAP_SHARED, itsFd, 0);
    if (m == MAP_FAILED) {
        int err = errno;
        // Brings the file back to the length that the header and chain still describe, before the
        // old range is mapped again.
        if (::ftruncate(itsFd, oldTotal) != 0) err = errno;
        m = ::mmap(nullptr, oldTotal, PROT_READ | PROT_WRITE, MAP_SHARED, itsFd, 0);
        if (m == MAP_FAILED) {
            // The null pointers make later calls of alloc and free refuse, and keep the destructor
            // from unmapping a range that is gone.
            pItsMap = pItsUserHdr = nullptr;
            throw CBadMMapV1(errno ? errno : err);
        }
        pItsMap = static_cast<char *>(m);
        pItsUserHdr = pItsMap + sizeof(CMemMapHeaderV1);
        return false;
    }
    pItsMap = static_cast<char *>(m);
    pItsUserHdr = pItsMap + sizeof(CMemMapHeaderV1);
    // The former header pointer refers to the removed mapping and must be fetched anew.
    h = hdr();
    // A free last block is lengthened in place, so growth does not create two adjacent free
    // blocks. Its list position does not change.
    if (blk(h->lastBlock)->hdr.prev & kFreeBit) {
        CMemMapFreeBlockV1 *last = blk(h->lastBlock);
        last->size += growth;
        last->hdr.next += growth;
    } else {
        CMemMapFreeBlockV1 *b = blk(oldTotal);
        // The new block starts exactly where the old mapping ended, which is also where the former
        // last block ends.
        b->hdr.prev = h->lastBlock | kFreeBit;
        b->hdr.next = newTotal;
        b->size = growth;
        blk(h->lastBlock)->hdr.next = oldTotal;
        pushFree(oldTotal);
        h->lastBlock = oldTotal;
    }
    itsTotalSize = newTotal;
    h->freeSize += growth;
    pItsTrace->recordUint32(kInfo, 1, kTraceExtend, newTotal);
    return true;
}

// Expects the exact address alloc returned, as it steps back 8 bytes to the header without
// checking. The result can exceed the rounded request by up to 20 bytes when alloc took a block
// whole.
uint32_t CMemMapV1::getBlkSize(const void *address) const {
    uint32_t off = static_cast<uint32_t>(static_cast<const char *>(address) - pItsMap -
                                         sizeof(CMemMapBlockHeaderV1));
    uint32_t next = blk(off)->hdr.next;
    return next == 0 ? itsTotalSize - off : next - off;
}

// This is a sum over all free blocks less one smallest block, so a request below it can still fail
// when the space is fragmented.
uint32_t CMemMapV1::getFreeSize() const {
    uint32_t bytes = hdr()->freeSize;
    return bytes > kMinBlock ? bytes - kMinBlock : 0;
}

void CMemMapV1::compress(int) {}

void CMemMapV1::sync() {
    if (pItsMap != nullptr) ::msync(pItsMap, itsTotalSize, MS_SYNC);
}

// Walks the free list, compares its sum with freeSize, then walks the chain, and stops at the
// first violation. It takes no lock, so the caller must keep other threads from changing the heap
// meanwhile. The argument is ignored.
const char *CMemMapV1::check(int) {
    const CMemMapHeaderV1 *h = hdr();
    // No valid list can have more entries than this, so a circular one ends as a violation.
    uint32_t steps = itsTotalSize / kMinBlock + 1;
    uint32_t prevOffset = 0;
    uint64_t size = 0;
    for (uint32_t off = h->firstFree; off != 0; off = blk(off)->nextFree) {
        if (!(off < itsTotalSize) || steps-- == 0) return violated("nextOffset < itsTotalSize");
        const CMemMapFreeBlockV1 *b = blk(off);
        if (!(b->hdr.prev & kFreeBit)) return violated("pFreeBlk->hdr.prev < 0");
        if (b->prevFree != prevOffset) return violated("pFreeBlk->prevFree == prevOffset");
        size += b->size;
        prevOffset = off;
    }
    if (size != h->freeSize) return violated("size == pMapHdr->freeSize");
    prevOffset = 0;
    for (uint32_t off = h->firstBlock; off != itsTotalSize;) {
        if (!(off < itsTotalSize)) return violated("nextOffset < itsTotalSize");
        const CMemMapFreeBlockV1 *b = blk(off);
        if ((b->hdr.prev & ~kFreeBit) != prevOffset)
            return violated("(pFreeBlk->hdr.prev&~0x80000000) == prevOffset");
        uint32_t next = b->hdr.next;
        if (next == 0) break;
        // Each step must move forward, which guarantees that the walk ends.
        if (!(next > off)) return violated("nextOffset > prevOffset");
        prevOffset = off;
        off = next;
    }
    return nullptr;
}

// Writes in pieces of up to 256 bytes: a count of 600 goes out as 256, 256 and 88 when no write
// falls short. The caller positions the file first.
int CMemMapV1::fill(uint32_t &count) {
    static const auto pattern = [] {
        struct P {
            unsigned char b[256];
        } p;
        for (int i = 0; i < 256; ++i) p.b[i] = static_cast<unsigned char>(i);
        return p;
    }();
    while (count > 0) {
        size_t piece = count < 256 ? count : 256;
        ssize_t w = ::write(itsFd, pattern.b, piece);
        if (w < 0 && errno == EINTR) continue;
        // A write of 0 bytes also counts as failure, or the loop might not end.
        if (w <= 0) return -1;
        count -= static_cast<uint32_t>(w);
    }
    return 0;
}

// For users who need several heap operations or their own data in the heap guarded together; calls
// of alloc and free must stay outside, as they lock the same mutex.
void CMemMapV1::mutexLock() {
    int rc = pthread_mutex_lock(&itsMutex);
    if (rc != 0) throw CPthreadMutexErrorV1(rc);
}

void CMemMapV1::mutexUnlock() {
    int rc = pthread_mutex_unlock(&itsMutex);
    if (rc != 0) throw CPthreadMutexErrorV1(rc);
}
