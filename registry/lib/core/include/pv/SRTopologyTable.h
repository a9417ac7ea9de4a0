// The entries of a tree: one row per directory, table and mount point,
// keyed by absolute path. Rows sort by strcmp of the path, and registry
// names hold only letters, digits and '_', so every entry below directory
// D follows D's own row directly: listings, iterators and subtree deletion
// walk one run of rows.
//
// Columns, after the engine's RowChangeCounter (the order is fixed):
//   path (string, key)  type (u32 sr_entry_t)  acls (u32, always 0)
//   persistentPath (string: a persistent table's file base name in Data/)
//   id (resource handle, zero)
// No locks here: the owning tree holds its lock around every call.
#ifndef PV_SRTOPOLOGYTABLE_H
#define PV_SRTOPOLOGYTABLE_H

#include <cstdint>

#include <pv/SRString.h>
#include <pv/SRTableDat.h>
#include <pv/sr_types.h>

class SR_API SRTopologyTable : public SRTableDat {
  public:
    // One entry as a record; both strings are owned heap copies.
    class SR_API Entry {
      public:
        enum : uint32_t { kType = 0x02, kAcls = 0x04, kPersistentPath = 0x08, kId = 0x10 };

        Entry();
        Entry(const char *path, sr_entry_t type, unsigned acls, const char *persistentPath);
        Entry(const char *path, sr_entry_t type, unsigned acls, const char *persistentPath,
              pv_resource_handle_t id);
        // A null id makes a new handle (SRTree::CreateResourceHandle).
        Entry(const char *path, sr_entry_t type, unsigned acls, const char *persistentPath,
              const pv_resource_handle_t *id);
        Entry(const Entry &other);
        Entry &operator=(const Entry &other);
        virtual ~Entry();

        void setPath(const char *p);
        void setType(sr_entry_t t);
        void setAcls(unsigned a);
        void setPersistentPath(const char *p);
        void setId(const pv_resource_handle_t &h);
        void unsetType() { mask &= ~kType; }
        void unsetAcls() { mask &= ~kAcls; }
        void unsetPersistentPath() { mask &= ~kPersistentPath; }
        void unsetId() { mask &= ~kId; }
        void setAll() { mask = 0xFFFFFFFFu; }
        void unsetAll() { mask = 0; }

        char *path;
        sr_entry_t type;
        uint32_t acls;
        char *persistentPath;
        pv_resource_handle_t id;
        uint32_t mask;
    };

    // Walks the rows whose path begins with a prefix. Pointers it returns
    // point into the table's maps: valid until the table changes.
    class SR_API Iterator {
      public:
        Iterator(SRTopologyTable *table, const SRString &prefix);
        Iterator(const Iterator &other) = default;
        virtual ~Iterator() = default;

        // Positions on the row of the prefix (a non-empty argument replaces
        // it); true when a row with exactly that path exists.
        bool first(const SRString &prefix);
        // The next row; false past the count or at the first row outside
        // the prefix.
        bool operator++(int);

        const char *getPath() const;
        const char *getPersistentPath() const;
        uint32_t getType() const;
        uint32_t getAcls() const;
        void getId(pv_resource_handle_t &out) const;
        void getEntry(Entry &out) const;
        Entry *getEntry() const;
        uint32_t index() const { return itsIndex; }

      private:
        uint32_t itsIndex;
        uint32_t itsCount;
        SRString itsPrefix;
        SRTopologyTable *itsTable;
    };

    static const char *const ColumnNames[5];

    // Opens an existing table on its file base; throws SRException, also
    // when the columns are not the five above.
    SRTopologyTable(const SRString &name, cu_iconv_t *storing, cu_iconv_t *reading);
    // Creates a table (name is also the file base of a persistent one).
    SRTopologyTable(const SRString &name, sr_storage_t storage, cu_iconv_t *storing,
                    cu_iconv_t *reading);
    ~SRTopologyTable() override;
    SRTopologyTable &operator=(const SRTopologyTable &) { return *this; }

    // A write keeps the table's way back (see SRTableDat::rollback).
    int checkpoint(uint32_t increment, uint8_t absolute) override;
    int synchronize() override;
    virtual int recover();

    int defineColumns();
    // 0, or the engine's code (406 when the path exists).
    int addEntry(const Entry &entry);
    bool locateEntry(const char *path, Entry &entry);
    // Deletes path's row and, with recursive, every row below it.
    int deleteEntry(const char *path, unsigned recursive, unsigned char skipChildCheck,
                    unsigned char directoryOnly);
    int deleteEntry(const Entry &entry);
    int renameEntry(const char *oldPath, const char *newPath);
    int listDirectory(const char *path, sr_directory_list_t *out, sr_storage_t storage,
                      unsigned recursive);
    int listDirectoryResults(const char *path, sr_entry_metadata_t *list, unsigned &count,
                             sr_storage_t storage, unsigned recursive);

    // The five words of the handle in "%d", joined by '.'.
    static SRString PersistentNameFromResourceId(const pv_resource_handle_t *handle);
    static void FreeVariableLengthFieldValues(pv_value_t *values);

  private:
    void checkColumns();
    // Whether path begins with prefix and continues with nothing, or the
    // rest has no further '/'.
    static bool IsDirectChild(const char *path, const SRString &childPrefix);
};

#endif
