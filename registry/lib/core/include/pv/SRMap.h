// Byte maps: growable blocks of bytes addressed by offsets, on the heap
// (SRTransientMap) or as two memory-mapped copy files B.0 and B.1
// (SRPersistentMap), one mapped at a time. Fresh file space always holds
// the fill pattern 00 01 ... FF from the start of each addition.
#ifndef PV_SRMAP_H
#define PV_SRMAP_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include <pv/SRResource.h>
#include <pv/SRString.h>

class SR_API SRMap {
  public:
    explicit SRMap(uint32_t initialSize) : itsTotalBytes(initialSize) {}
    SRMap(const SRMap &) = delete;
    SRMap &operator=(const SRMap &) = delete;
    virtual ~SRMap() = default;

    virtual int increase(ptrdiff_t &displacement, uint32_t additional) = 0;
    virtual int truncateTo(uint32_t size, uint8_t copy) = 0;
    virtual int beginRead(uint8_t copy) = 0;
    virtual int beginWrite(uint8_t copy) = 0;
    virtual int commitWrite(uint8_t copy) = 0;
    virtual void markDeleted() = 0;

    uint8_t *locate(uint32_t offset) const { return itsBase + offset; }
    bool contains(uint32_t offset, uint32_t length) const {
        return static_cast<uint64_t>(offset) + length <= itsTotalBytes;
    }
    uint32_t available(uint32_t offset) const {
        return offset < itsTotalBytes ? itsTotalBytes - offset : 0;
    }
    bool containsAddress(const void *p) const {
        const uint8_t *b = static_cast<const uint8_t *>(p);
        return itsBase && b >= itsBase && b < itsBase + itsTotalBytes;
    }
    uint32_t totalBytes() const { return itsTotalBytes; }

    // Writes length bytes from source at offset, growing the map first.
    // displacement: how far the storage moved; a source inside the map
    // (sourceInMap) is corrected by it before the copy.
    int set(uint32_t offset, const void *source, uint32_t length, ptrdiff_t &displacement,
            uint8_t sourceInMap, uint8_t mayOverlap);
    void copy(uint32_t to, uint32_t from, uint32_t length);
    void move(uint32_t to, uint32_t from, uint32_t length);

    static void DumpStorage(const void *address, uint32_t length, uint32_t wordsPerLine);
    void dump() const;

    static uint32_t PageSize;
    // Whole pages covering n bytes; one page for 0.
    static uint32_t Pages(uint32_t n) { return n == 0 ? 1 : (n - 1) / PageSize + 1; }

  protected:
    uint8_t *itsBase = nullptr;
    uint32_t itsTotalBytes;
};

class SR_API SRPersistentMap : public SRMap {
  public:
    // Creates both copy files when both are missing and create is set;
    // with create clear, missing files are SR_FILE_STAT_ERROR, as is one
    // copy without the other. Throws SRException.
    SRPersistentMap(const SRString &baseName, uint32_t initialSize, uint8_t create = 1);
    ~SRPersistentMap() override;

    int increase(ptrdiff_t &displacement, uint32_t additional) override;
    int truncateTo(uint32_t size, uint8_t copy) override;
    int beginRead(uint8_t copy) override;
    int beginWrite(uint8_t copy) override;
    int commitWrite(uint8_t copy) override;
    void markDeleted() override { deleted = 1; }

    // beginWrite in steps, for a table that syncs its four backups
    // together: maps copy for writing and writes it into the other copy,
    // whose open descriptor fd the caller syncs and closes; then
    // backupSynced once that sync succeeded.
    int writeBackup(uint8_t copy, int &fd);
    void backupSynced();
    // commitWrite in steps: whether the working copy changed since the
    // write began (else it is on disk already); flushed after the caller
    // synced it.
    bool needsFlush() const;
    void flushed();
    void *base() const { return itsBase; }

    // Writes pages pages of the fill pattern at the position given.
    static int InitializePages(int fd, off_t offset, int origin, uint32_t pages, const char *path);
    int doReadMap(const SRString &name, uint32_t length);
    int doWriteMap(const SRString &name, uint32_t length);

    uint8_t isMapped() const { return mapped; }
    uint8_t isWritable() const { return writable; }
    uint8_t currentCopy() const { return itsCurrentCopy; }
    // Whether the constructor made the two files.
    uint8_t created() const { return itsCreated; }
    const SRString &copyName(uint8_t copy) const { return copy ? itsName1 : itsName0; }

  private:
    int map(const SRString &name, uint32_t length, bool forWrite);
    void unmap();
    // Maps copy c as beginRead decides: again when not mapped, when the
    // other copy is mapped or when the file grew.
    int mapCopy(uint8_t copy, bool forWrite);

    uint8_t mapped = 0;
    uint8_t writable = 1;
    uint8_t itsCurrentCopy = 0;
    uint8_t deleted = 0;
    uint8_t itsCreated = 0;
    uint32_t itsMappedLength = 0;
    // The working copy's bytes when the write began (they were on disk):
    // a map no change touched is not flushed again at the commit.
    std::vector<uint8_t> itsAtBegin;
    SRString itsName0;
    SRString itsName1;
};

class SR_API SRTransientMap : public SRMap {
  public:
    explicit SRTransientMap(uint32_t initialSize);
    ~SRTransientMap() override;

    int increase(ptrdiff_t &displacement, uint32_t additional) override;
    int truncateTo(uint32_t size, uint8_t copy) override;
    int beginRead(uint8_t) override { return 0; }
    int beginWrite(uint8_t) override { return 0; }
    int commitWrite(uint8_t) override { return 0; }
    void markDeleted() override {}
};

#endif
