// The data of one registry table laid out in the four maps of SRTableMaps
// (layout in <pv/SRTableFormat.h>): the cursors that read and write them,
// the column, row, selection and whole-table operations, and the static
// value helpers they share.
//
// Slots are 8 bytes. Fixed types (PV_INT32 to PV_FLOAT64, and anything
// outside 8 to 22) hold the value itself; the variable types 8 to 22 hold
// in their first 4 bytes the offset of a value entry in the variable map:
// a u32 length L, then L bytes of the value in protocol form, strings in
// UTF-8. Every offset and length read from a map is checked against the
// map; a damaged map gives SR_INCONSISTENT_FILE_COPIES.
#ifndef PV_SRTABLEDAT_H
#define PV_SRTABLEDAT_H

#include <cstdint>
#include <ostream>
#include <vector>

#include <pv/SRMap.h>
#include <pv/SRResource.h>
#include <pv/SRString.h>
#include <pv/SRTableMaps.h>
#include <pv/cu_expr.h>
#include <pv/cu_iconv.h>
#include <pv/cu_value.h>
#include <pv/sr_types.h>

// Column names: 1 to 255 characters, a letter first, then letters, digits
// or '_' (the locale's character classes).
SR_API int isValidColumnName(const char *name);

class SR_API SRTableDat {
  public:
    class TableState;
    class FieldRecord;
    class ColumnRecord;
    class RowRecord;
    class ColumnIterator;
    class RowIterator;

    class SR_API InvalidRowFieldIndexException {
      public:
        explicit InvalidRowFieldIndexException(int i) : index(i) {}
        virtual ~InvalidRowFieldIndexException() = default;
        int index;
    };

    // Holds reorganisation off while it lives; at its end, with result 0,
    // reorganises when the threshold is met.
    class SR_API TableReorganizationControl {
      public:
        explicit TableReorganizationControl(SRTableDat *table);
        virtual ~TableReorganizationControl();
        SRTableDat *itsTable;
        int result = 0;

      private:
        // Scopes nest (a merge adds rows): the outer one keeps its hold.
        uint8_t itsOuterAllowed;
    };

    class SR_API TableState {
      public:
        explicit TableState(SRMap *state) : itsState(state) {}
        uint32_t stateTotalBytes() const { return get32(0); }
        void stateTotalBytes(uint32_t v) { put(0, &v, 4); }
        uint32_t stateUnusedBytes() const { return get32(4); }
        void stateUnusedBytes(uint32_t v) { put(4, &v, 4); }
        uint32_t totalColumns() const { return get32(8); }
        void totalColumns(uint32_t v) { put(8, &v, 4); }
        uint32_t totalRows() const { return get32(12); }
        void totalRows(uint32_t v) { put(12, &v, 4); }
        uint64_t tableChangeCounter() const;
        void tableChangeCounter(uint64_t v) { put(16, &v, 8); }
        uint32_t variableTotalBytes() const { return get32(24); }
        void variableTotalBytes(uint32_t v) { put(24, &v, 4); }
        uint32_t variableUnusedBytes() const { return get32(28); }
        void variableUnusedBytes(uint32_t v) { put(28, &v, 4); }
        uint32_t rowChangeCounterColumnIndex() const { return get32(32); }
        void rowChangeCounterColumnIndex(uint32_t v) { put(32, &v, 4); }
        uint32_t keyColumnIndex() const { return get32(36); }
        void keyColumnIndex(uint32_t v) { put(36, &v, 4); }
        uint8_t keyColumnIsEstablished() const { return get8(40); }
        void keyColumnIsEstablished(uint8_t v) { put(40, &v, 1); }
        uint32_t newColumnOffset() const { return get32(41); }
        void newColumnOffset(uint32_t v) { put(41, &v, 4); }
        uint32_t newRowOffset() const { return get32(45); }
        void newRowOffset(uint32_t v) { put(45, &v, 4); }
        uint8_t commitOperationIsInProgress() const { return get8(49); }
        void beginCommitOperation() {
            uint8_t v = 1;
            put(49, &v, 1);
        }
        void endCommitOperation() {
            uint8_t v = 0;
            put(49, &v, 1);
        }
        uint32_t version() const { return get32(50); }
        void version(uint32_t v) { put(50, &v, 4); }
        const char *tableName() const;
        // 0, or 1183 without storing when the name is over 255 characters.
        int tableName(const char *name);

      private:
        uint32_t get32(uint32_t off) const;
        uint8_t get8(uint32_t off) const;
        void put(uint32_t off, const void *v, uint32_t n);
        SRMap *itsState;
    };

    class SR_API FieldRecord {
      public:
        FieldRecord(SRTableDat *table, SRMap *slotMap, uint32_t slotOffset, pv_data_type_t type,
                    uint8_t isNew);
        virtual ~FieldRecord() = default;
        uint32_t totalLength() const;
        // The stored form: the slot for a fixed type, the bytes after the
        // entry's length word for a variable type; null when new.
        void *value() const;
        pv_value_t *field(cu_iconv_t *reading) const;
        void field(pv_value_t &out, cu_iconv_t *reading) const;
        // Returns the offset of a newly appended entry, else 0.
        int value(const void *source, cu_iconv_t *storing, uint8_t packed);
        int value(const pv_value_t &v, cu_iconv_t *storing, uint8_t mode);
        pv_data_type_t type() const { return itsType; }

      private:
        // The entry offset held in the slot, checked against the map.
        uint32_t entryOffset() const;
        uint8_t itsNew;
        uint32_t itsSlotOffset;
        pv_data_type_t itsType;
        SRMap *itsSlotMap;
        SRMap *itsVariable;
        SRTableDat *itsTable;
    };

    class SR_API ColumnRecord {
      public:
        ColumnRecord(SRTableDat *table, uint32_t start) : itsStart(start), itsTable(table) {}
        virtual ~ColumnRecord() = default;
        void start(uint32_t offset) { itsStart = offset; }
        uint32_t start() const { return itsStart; }
        const char *name() const;
        void name(const char *text);
        pv_data_type_t type() const;
        void type(pv_data_type_t t);
        sr_qualifier_t qualifier() const;
        void qualifier(sr_qualifier_t q);
        uint32_t valueAsOffset() const;
        void valueAsOffset(uint32_t offset);
        uint32_t aggregateInfoAsOffset() const;
        void aggregateInfoAsOffset(uint32_t offset);
        FieldRecord defaultValue() const;
        int defaultValue(const pv_value_t &v, cu_iconv_t *storing, uint8_t mode);
        sr_sd_def_t *aggregateInfo() const;
        int aggregateInfo(const sr_sd_def_t *definition, cu_iconv_t *storing, uint8_t mode);
        void column(sr_column_struct_t &out, cu_iconv_t *reading) const;

      private:
        uint32_t itsStart;
        SRTableDat *itsTable;
    };

    class SR_API RowRecord {
      public:
        RowRecord(SRTableDat *table, uint32_t start) : itsStart(start), itsTable(table) {}
        virtual ~RowRecord() = default;
        void start(uint32_t offset) { itsStart = offset; }
        uint32_t start() const { return itsStart; }
        FieldRecord value(uint32_t index) const;
        uint32_t valueAsOffset(uint32_t index) const;
        void valueAsOffset(uint32_t index, uint32_t offset);
        int value(uint32_t index, pv_data_type_t type, const pv_value_t &v, cu_iconv_t *storing,
                  uint8_t mode);
        // Mode 2 by address: a copy of the stored value at stored, which need
        // not be aligned.
        int copyStored(uint32_t index, pv_data_type_t type, const void *stored);

      private:
        uint32_t itsStart;
        SRTableDat *itsTable;
    };

    class SR_API ColumnIterator {
      public:
        explicit ColumnIterator(SRTableDat *table);
        ~ColumnIterator() { delete itsRecord; }
        ColumnRecord *first();
        ColumnRecord *operator++(int);
        uint32_t index() const { return itsIndex; }

      private:
        uint32_t itsOffset = 0;
        ColumnRecord *itsRecord = nullptr;
        uint32_t itsCount;
        uint32_t itsIndex = 0;
        SRTableDat *itsTable;
    };

    class SR_API RowIterator {
      public:
        explicit RowIterator(SRTableDat *table);
        ~RowIterator() { delete itsRecord; }
        RowRecord *first();
        RowRecord *operator++(int);
        uint32_t index() const { return itsIndex; }

      private:
        uint32_t itsOffset = 0;
        RowRecord *itsRecord = nullptr;
        uint32_t itsCount;
        uint32_t itsIndex = 0;
        SRTableDat *itsTable;
    };

    // An unnamed transient table (the result of a selection).
    SRTableDat(cu_iconv_t *storing, cu_iconv_t *reading);
    // A new table: persistent maps on basePath, or transient maps.
    SRTableDat(const SRString &name, sr_storage_t storage, const SRString &basePath,
               cu_iconv_t *storing, cu_iconv_t *reading, uint64_t initialChangeCounter);
    // An existing persistent table; nothing is written. Throws SRException.
    SRTableDat(const SRString &basePath, cu_iconv_t *storing, cu_iconv_t *reading);
    SRTableDat(const SRTableDat &) = delete;
    SRTableDat &operator=(const SRTableDat &) = delete;
    virtual ~SRTableDat();

    virtual int checkpoint(uint32_t increment, uint8_t absolute);
    virtual int synchronize();
    // synchronize in two steps (see SRTableMaps::flushWrite).
    int prepareCommit();
    int finishCommit();
    // checkpoint (1, 0) and the two commit steps for several tables at once
    // (a transaction's): their syncs are issued together. results[k] as
    // the single call gives.
    static void Checkpoints(SRTableDat **tables, size_t n, int *results);
    static void PrepareCommits(SRTableDat **tables, size_t n, int *results);
    static void FinishCommits(SRTableDat **tables, size_t n, int *results);
    // Maps the copy that the key names and checks its layout.
    int obtainCurrentMaps();
    void markDeleted();
    // Keeps the files after all: the deletion did not commit.
    void unmarkDeleted() { deleted = 0; }
    // Undoing an abandoned write. A persistent table's backup copy is its
    // way back; a transient table keeps its flat form from the start of the
    // write (keepSnapshot, after checkpoint). rollback closes what the write
    // opened and maps the committed copy again, or restores the snapshot.
    void keepSnapshot();
    void dropSnapshot() { std::vector<char>().swap(itsSnapshot); }
    int rollback();
    void initializeNewTable(const char *name, uint64_t counter);

    const char *getName() const;
    int setName(const char *name);
    sr_storage_t getStorage() const { return itsStorage; }
    const SRString &basePath() const { return itsBasePath; }
    uint32_t getNumberOfColumns() const;
    uint32_t getNumberOfRows() const;
    TableState state() const { return TableState(itsMaps->stateMap()); }
    SRTableMaps *maps() const { return itsMaps; }
    cu_iconv_t *storingConverter() const { return itsStoring; }
    cu_iconv_t *readingConverter() const { return itsReading; }

    ColumnRecord *columnRecordByName(const char *name);
    int columnIndexByName(const char *name);
    int columnIndexAndRecordByName(const char *name, ColumnRecord *&record);
    pv_data_type_t columnTypeByName(const char *name);
    int getColumnType(const char *name, pv_data_type_t &type);
    int getColumnQualifier(const char *name, sr_qualifier_t &qualifier);
    int getColumnDefaultValue(const char *name, pv_value_t *&value);
    ColumnIterator *columnIterator() { return new ColumnIterator(this); }
    RowIterator *rowIterator() { return new RowIterator(this); }

    // Columns and metadata.
    int addColumns(sr_column_struct_t *columns, unsigned count, uint8_t user);
    int addColumn(ColumnRecord *source);
    ColumnRecord *appendColumn();
    int deleteColumns(char **names, unsigned count);
    int changeColumnName(const SRString &oldName, const SRString &newName);
    int setColumnDefaultValue(const SRString &name, pv_value_t value);
    int setTableChangeCounter(uint64_t counter);
    int getTableMetadata(int all, sr_table_metadata_t **out);
    static void FreeTableMetadata(sr_table_metadata_t *metadata);
    static void FreeColumnMetadata(sr_column_struct_t *columns, unsigned count);
    static void FreeAggregateInfo(sr_sd_def_t *definition);

    // Rows and fields.
    int rowIndexForKey(const pv_value_t &key, unsigned &index, unsigned linearLimit);
    int addRow(char **names, pv_value_t **values, unsigned count, uint8_t useCounter,
               uint64_t counter);
    int addRow(pv_value_t **values, uint8_t useCounter, uint64_t counter);
    int addRow(pv_value_t *values, uint8_t useCounter, uint64_t counter);
    RowRecord *insertRow(unsigned index);
    int getFieldByKey(const pv_value_t &key, const SRString &name, pv_value_t *out);
    int getFieldsByKey(const pv_value_t &key, char **names, unsigned count, pv_value_t **outs);
    int getFieldByIndex(int row, const SRString &name, pv_value_t *out);
    int getFieldsByIndex(int row, char **names, unsigned count, pv_value_t **outs);
    int setFieldByKey(const pv_value_t &key, const SRString &name, pv_value_t *value,
                      uint8_t useCounter, uint32_t counter);
    int setFieldsByKey(const pv_value_t &key, char **names, unsigned count, pv_value_t **values);
    int setFieldByIndex(int row, const SRString &name, pv_value_t *value, uint8_t useCounter,
                        uint32_t counter);
    int setFieldsByIndex(int row, char **names, unsigned count, pv_value_t **values);
    int getFieldByKey(const pv_value_t &key, unsigned position, pv_value_t *out);
    int getFieldsByKey(const pv_value_t &key, unsigned *positions, unsigned count,
                       pv_value_t **outs);
    int getFieldsByKey(const pv_value_t &key, unsigned *positions, unsigned count,
                       pv_value_t **outs, unsigned &rowIndex);
    int getFieldByIndex(int row, unsigned position, pv_value_t *out);
    int getFieldsByIndex(int row, unsigned *positions, unsigned count, pv_value_t **outs);
    int setFieldByKey(const pv_value_t &key, unsigned position, pv_value_t *value,
                      uint8_t useCounter, uint32_t counter);
    int setFieldsByKey(const pv_value_t &key, unsigned *positions, unsigned count,
                       pv_value_t **values);
    int setFieldByIndex(int row, unsigned position, pv_value_t *value, uint8_t useCounter,
                        uint32_t counter);
    int setFieldsByIndex(int row, unsigned *positions, unsigned count, pv_value_t **values);
    static int DeleteRows(SRTableDat *table, unsigned *indexes, unsigned count);

    // Selection and merge.
    int select(char **names, unsigned count, SRTableDat *&result, const char *selection);
    int deleteRows(const char *selection);
    int mergeTable(SRTableDat *target);
    static int ValidateColumnCallback(void *context, pv_char_t *name, pv_uint32_t length,
                                      pv_int32_t parent, cu_validate_data_t *out);

    // Flat form, dump and reorganisation.
    static unsigned Sizeof(SRTableDat *table);
    static char *Flatten(SRTableDat *table, char *buffer);
    // Returns null without writing the target when its write cannot begin,
    // or when the buffer does not describe a table.
    static char *Unflatten(SRTableDat *target, char *buffer, char *name);
    int dump(std::ostream &out);
    void reorganize();
    static void ReorganizeIfNecessary(SRTableDat *table);

    // Value helpers.
    static void SetFieldValue(pv_data_type_t type, pv_value_t *out, const void *source,
                              cu_iconv_t *converter, uint8_t fromClient);
    static void FreeField(pv_data_type_t type, pv_value_t &value);
    static void FreeField(pv_data_type_t type, pv_value_t *value);
    static int CompareFields(const pv_value_t &left, const pv_value_t &right, pv_data_type_t type);
    static SRString ColumnTypeAsString(pv_data_type_t type);
    static SRString ColumnQualifierAsString(sr_qualifier_t qualifier);
    static void DumpFieldValue(std::ostream &out, pv_data_type_t type, const void *source);
    static void DumpAggregateInfo(std::ostream &out, const sr_sd_def_t *definition);
    static bool IsVariableType(uint32_t type) {
        return type >= PV_CHAR_PTR && type <= PV_SD_PTR_ARRAY;
    }
    // Whether CompareFields orders values of the type.
    static bool IsOrderedType(uint32_t type) {
        return type >= PV_INT32 && type <= PV_RSRC_HANDLE_PTR;
    }

    // The length word of the entry at offset, checked to lie within the
    // variable bytes in use; throws SRException otherwise.
    uint32_t entryLength(uint32_t offset) const;

  private:
    friend class FieldRecord;
    friend class ColumnRecord;
    friend class RowRecord;
    friend class TableReorganizationControl;

    // Copies a flat form's four maps into the maps; false when the buffer
    // does not describe a table.
    static bool CopyImage(SRTableDat *target, char *buffer, char *&end);
    void takeConverters(cu_iconv_t *storing, cu_iconv_t *reading);
    // The rest of a checkpoint once the write began.
    void begun(uint32_t increment, uint8_t absolute);
    void initializeOrRelease(const char *name, uint64_t counter);
    // Converts and compiles a selection; 0 or the coded failure.
    int compileSelection(const char *selection, cu_compiled_expr_t &expr);
    // The evaluator's aligned copy of one row and its entries, reused.
    struct RowCopy {
        std::vector<pv_data_type_t> types;
        std::vector<uint64_t> slots;
        std::vector<uint64_t> entries;
    };
    // Runs the compiled selection on the row at start: 1 match, 0 none, or
    // the coded failure (negative).
    int matchRow(cu_compiled_expr_t expr, uint32_t rowStart, RowCopy &copy);
    // The row offset of a row index, with the map checked to hold it.
    uint32_t rowStart(uint32_t row) const;
    int keyPosition();
    // The key search; a stored key (a string already in UTF-8) is not
    // converted.
    int findKey(const pv_value_t &key, unsigned &index, unsigned linearLimit, bool stored);
    // A row from one value per column after position 0: client values
    // (mode 1) or stored forms (mode 3).
    int addRowOfColumns(pv_value_t **values, uint8_t mode, uint8_t useCounter, uint64_t counter);
    int findRow(const pv_value_t *key, int row, unsigned &index);
    int storeCounter(RowRecord &row, uint64_t counter);
    // Stores a value at a position of a row and the 64-bit row counter.
    int setField(unsigned row, uint32_t position, pv_value_t *value, uint64_t counter);
    // Checks every reference of a table opened from its files.
    void validateContent();

    uint8_t reorganizationAllowed = 1;
    SRString itsBasePath;
    sr_storage_t itsStorage;
    uint32_t deleted = 0;
    uint8_t columnsShrank = 0;
    uint8_t rowsShrank = 0;
    uint32_t variableBytesToKeep = 0;
    cu_iconv_t *itsStoring = nullptr;
    cu_iconv_t *itsReading = nullptr;
    SRTableMaps *itsMaps = nullptr;
    std::vector<char> itsSnapshot;
};

#endif
