// A heap of variable-size blocks inside one memory-mapped regular file: a
// persistent allocator whose blocks survive the process. The file holds the
// heap header, the user's header area and the chain of blocks; blocks name
// each other by byte offsets from the start of the file, so the mapping may
// lie anywhere (and moves when the file grows). One process at a time uses
// a heap file.
//
// File: all fields 32-bit, host byte order, offsets from byte 0.
//   header (56 bytes) | user header (padded to 4) | block | block | ...
//   block: prev (bit 31: free) | next | user bytes...
//   free block: prev | next | prevFree | nextFree | size
// Blocks are multiples of 4 and at least 20 bytes; the last block's next is
// the mapped length, always whole pages.
//
// Trace (component "_SDK"): a failed opening check names its condition and
// the offending value, and a violated invariant of alloc, free or check its
// condition (Errors, level 1); growth records the new length (Info, level
// 1); every allocation its size and offset (Info, level 4, being one record
// per block).
#ifndef PV_DEV_MEMMAP_H
#define PV_DEV_MEMMAP_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <pv/cu_base.h>

class CTraceComponentV1;

struct CMemMapHeaderV1 {
    uint32_t magic;           // kMemMapMagic
    uint32_t firstFree;       // head of the free list; 0 when empty
    uint32_t firstBlock;      // 56 + user header size rounded up to 4
    uint32_t lastBlock;       // last block of the chain
    uint32_t freeSize;        // bytes of all free blocks, headers included
    uint32_t reserved20[3];   // not written (fill pattern in a new file)
    uint32_t reserved32;      // 0 at creation
    uint32_t reserved36[2];   // not written
    uint32_t reserved44;      // 0 at creation and when a free block is taken whole
    uint32_t reserved48;      // 0 at creation
    uint32_t freeInProgress;  // block being released; 0 when none
};
static_assert(sizeof(CMemMapHeaderV1) == 56);
static_assert(offsetof(CMemMapHeaderV1, freeSize) == 16);
static_assert(offsetof(CMemMapHeaderV1, reserved44) == 44);
static_assert(offsetof(CMemMapHeaderV1, freeInProgress) == 52);

struct CMemMapBlockHeaderV1 {
    uint32_t prev;  // offset of the physically preceding block; bit 31 set when free
    uint32_t next;  // offset of the physically following block (last: the mapped length)
};
static_assert(sizeof(CMemMapBlockHeaderV1) == 8);

struct CMemMapFreeBlockV1 {
    CMemMapBlockHeaderV1 hdr;
    uint32_t prevFree;  // previous on the free list; 0 for the first
    uint32_t nextFree;  // next on the free list; 0 for the last
    uint32_t size;      // whole size, header included
};
static_assert(sizeof(CMemMapFreeBlockV1) == 20);

class PV_EXPORT CMemMapV1 {
  public:
    static constexpr uint32_t kMagic = 0x0AB00FE0;
    static constexpr uint32_t kFreeBit = 0x80000000;
    static constexpr uint32_t kMinBlock = 20;
    static constexpr uint32_t kMinGrowth = 16384;

    // Opens or creates path (mode 0600) and maps it. A non-empty file that
    // holds no heap (too short, or a bad magic) is renamed aside to
    // "<path>.bad" (or "<path>.bad.N" when that exists) before a fresh heap
    // is made, so its bytes are never lost. A heap that fails the opening
    // check is left untouched and marked bad. The hint is given to the first
    // mapping only. Throws COpenErrorV1, CBadStatfsV1, CNoMapAFSV1,
    // CBadStatV1, CNotRegFileV1, CBadWriteV1, CBadMMapV1 or
    // CPthreadMutexErrorV1.
    CMemMapV1(const char *path, uint32_t userHeaderSize, uint32_t maxSize, void *addressHint);
    ~CMemMapV1();
    CMemMapV1(const CMemMapV1 &) = delete;
    CMemMapV1 &operator=(const CMemMapV1 &) = delete;

    // A block of at least size usable bytes, or null. With extend 1 the file
    // grows when nothing fits; every address taken from the heap or from
    // pItsUserHdr before must then be recomputed from its offset.
    void *alloc(uint32_t size, int extend);
    // Releases a block that alloc returned; an address that is not an
    // allocated block of this heap changes nothing.
    void free(void *address);
    // Grows the file and the mapping by at least needed bytes; false when
    // not even one page could be written (the heap is then as it was).
    // Throws CBadMMapV1 when not even the old length can be mapped again.
    bool extend(uint32_t needed);
    // Whole size of the block that holds address, header included.
    uint32_t getBlkSize(const void *address) const;
    // Free bytes that one allocation could use at most.
    uint32_t getFreeSize() const;
    void compress(int);
    // Flushes the whole mapping to the file synchronously.
    void sync();
    // Verifies the free list and the chain: null when they hold, else the
    // text of the first violated condition (also kept in itsViolation).
    const char *check(int = 0);
    // Writes count bytes of the fill pattern (0..255 repeated) at the file's
    // current position: 0, or -1 with the count left unwritten in count.
    int fill(uint32_t &count);
    void mutexLock();
    void mutexUnlock();

    bool isBad() const { return itsBad; }

    // Read directly by the user of the heap.
    int itsFd;
    char *pItsMap;           // the heap header
    char *pItsUserHdr;       // pItsMap + 56
    uint32_t itsTotalSize;   // mapped length, whole pages
    uint32_t itsBlockCount;  // allocated blocks
    // The last violated condition of the opening check, alloc, free or
    // check; null when none was seen.
    const char *itsViolation;

  private:
    uint32_t itsMaxSize;
    uint32_t itsPageSize;
    uint32_t itsUserHeaderSize;
    pthread_mutex_t itsMutex;
    bool itsBad;
    CTraceComponentV1 *pItsTrace;  // the shared "_SDK" component

    CMemMapHeaderV1 *hdr() const { return reinterpret_cast<CMemMapHeaderV1 *>(pItsMap); }
    CMemMapFreeBlockV1 *blk(uint32_t off) const {
        return reinterpret_cast<CMemMapFreeBlockV1 *>(pItsMap + off);
    }
    uint32_t firstBlockOffset() const { return 56 + ((itsUserHeaderSize + 3) & ~3u); }
    void open(const char *path);
    void create();
    const char *verifyAtOpen();
    const char *failedAtOpen(const char *condition, uint32_t value);
    uint32_t firstFit(uint32_t need) const;
    void take(uint32_t off, uint32_t need);
    void unlinkFree(uint32_t off);
    void pushFree(uint32_t off);
    bool inUseBlock(uint32_t off) const;
    const char *violated(const char *condition);
};

#endif
