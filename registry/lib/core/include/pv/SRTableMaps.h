// The four byte maps of a table and, on disk, the key file and lock file of
// its two-copy commit. A change runs beginWrite (back up the committed copy
// into the other one, point the key at the backup), changes in place, then
// commitWrite (flush, trim, point the key back). A crash at any step leaves
// a key that names a complete copy; see <pv/SRTableFormat.h> for the files.
#ifndef PV_SRTABLEMAPS_H
#define PV_SRTABLEMAPS_H

#include <cstddef>
#include <cstdint>

#include <pv/SRMap.h>
#include <pv/SRString.h>

class SR_API SRTableMaps {
  public:
    enum Mode { Create, Open };

    // A transient table: four heap maps.
    SRTableMaps(uint32_t stateSize, uint32_t columnSize, uint32_t rowSize, uint32_t variableSize);
    // A persistent table on base name B. Create makes the files that are
    // missing. Open requires the map files (else SR_FILE_STAT_ERROR),
    // re-creates a lost key file as 0 (logged), and checks the state of
    // the copy the key names (SR_INCONSISTENT_FILE_COPIES). Throws
    // SRException.
    SRTableMaps(uint32_t stateSize, uint32_t columnSize, uint32_t rowSize, uint32_t variableSize,
                const SRString &baseName, Mode mode = Create);
    SRTableMaps(const SRTableMaps &) = delete;
    SRTableMaps &operator=(const SRTableMaps &) = delete;
    virtual ~SRTableMaps();

    int beginRead();
    int beginWrite();
    // Each size is the bytes in use of that map, 0 to keep its length.
    int commitWrite(uint32_t stateBytes, uint32_t columnBytes, uint32_t rowBytes,
                    uint32_t variableBytes);
    // The two halves of commitWrite: flushWrite makes the changed copy
    // durable (a crash after it still reads the backup); switchKey then
    // names it. Between the two, a transaction records its tables.
    int flushWrite(uint32_t stateBytes, uint32_t columnBytes, uint32_t rowBytes,
                   uint32_t variableBytes);
    int switchKey();
    // beginWrite, flushWrite and switchKey of several tables at once, for a
    // transaction: the syncs of all the tables are issued together. Each
    // result as the single call gives; a full device while trimming or
    // writing a key is thrown once every table was dealt with.
    static void BeginWrites(SRTableMaps **maps, size_t n, int *results);
    struct Flush {
        SRTableMaps *maps;
        uint32_t sizes[4];  // state, column, row, variable bytes
        int result;
    };
    static void FlushWrites(Flush *flushes, size_t n);
    static void SwitchKeys(SRTableMaps **maps, size_t n, int *results);
    int cancelWrite();
    void markDeleted();

    // 0 when the mapped state header fits the maps it describes, else
    // SR_INCONSISTENT_FILE_COPIES. Call after beginRead or beginWrite.
    int validateState() const;

    SRMap *stateMap() const { return itsState; }
    SRMap *columnMap() const { return itsColumns; }
    SRMap *rowMap() const { return itsRows; }
    SRMap *variableMap() const { return itsVariable; }
    uint8_t currentCopy() const { return itsCurrentCopy; }
    uint8_t isPersistent() const { return persistent; }
    const SRString &keyFileName() const { return itsKeyFile; }
    const SRString &lockFileName() const { return itsLockFile; }

  private:
    // Reads the key byte from fd: 0 or 1, or -1 for anything else.
    int readKey(int fd);
    void closeKey();
    // Writes each current copy as its key byte (maps whose result is not 0
    // are left alone), the syncs together; a failed one is closed with
    // SR_FILE_WRITE_ERROR, and with restore its old key is put back. True
    // when a write found the device full.
    static bool WriteKeys(SRTableMaps **maps, size_t n, int *results, bool restore);
    SRMap *each(int i) const;
    // Map i of a persistent table.
    SRPersistentMap *persistentMap(int i) const;

    uint8_t itsCurrentCopy = 0;
    int keyDescriptor = -1;
    uint8_t deleted = 0;
    uint8_t persistent;
    SRString itsKeyFile;
    SRString itsLockFile;
    SRMap *itsState = nullptr;
    SRMap *itsColumns = nullptr;
    SRMap *itsRows = nullptr;
    SRMap *itsVariable = nullptr;
};

#endif
