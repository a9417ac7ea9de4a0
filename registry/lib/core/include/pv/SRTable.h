// Tables as trees hand them out: SRTable runs every operation under the
// table's readers/writer lock through a guard and then calls a virtual
// implementation; SRLocalTable implements them on table data held by this
// process; SRUnnamedTable holds a selection's result.
//
// Lock order: a table's tree before the table; two tables (a merge, a
// transaction) in ascending order of (tree name, table name), see
// LocksBefore, so two processes locking the same tables never wait for each
// other. A merge takes the source's tree, then the target's (both read),
// then the two tables in that order (the source read, the target write).
#ifndef PV_SRTABLE_H
#define PV_SRTABLE_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include <pv/SRLock.h>
#include <pv/SRResource.h>
#include <pv/SRString.h>
#include <pv/SRTableDat.h>
#include <pv/sr_types.h>

class SRTree;
class SRTransaction;

// The request codes of table and tree changes queued in a transaction.
enum SRRequestCode : uint16_t {
    SR_REQUEST_ADD_ROW = 0x201,
    SR_REQUEST_ADD_COLUMNS = 0x202,
    SR_REQUEST_CREATE_DIRECTORY = 0x203,
    SR_REQUEST_CREATE_TABLE = 0x204,
    SR_REQUEST_SET_FIELDS_BY_KEY = 0x205,
    SR_REQUEST_SET_FIELDS_BY_INDEX = 0x206,
    SR_REQUEST_MERGE_TABLE = 0x208,
    SR_REQUEST_DELETE_ROWS = 0x209,
    SR_REQUEST_DELETE_TABLE = 0x20A,
    SR_REQUEST_DELETE_DIRECTORY = 0x20B,
    SR_REQUEST_COPY = 0x20C,
    SR_REQUEST_SET_FIELD_BY_KEY = 0x211,
    SR_REQUEST_SET_FIELD_BY_INDEX = 0x212,
    SR_REQUEST_SET_COLUMN_DEFAULT_VALUE = 0x213,
    SR_REQUEST_DELETE_COLUMNS = 0x214,
    SR_REQUEST_CHANGE_COLUMN_NAME = 0x215,
};

class SR_API SRTable : public SRResource {
  public:
    // The room for an expanded selection string, its zero included.
    static constexpr size_t kSelectionBytes = 10000;

    // Takes ownership of lock.
    SRTable(const SRString &name, SRTree *tree, SRRWLock *lock);
    ~SRTable() override;

    // 400 when the table is marked deleted; else the lock's, blocking.
    int lockRead() override;
    int lockWrite(unsigned char flag) override;
    int unlockRead() override;
    int unlockWrite() override;

    virtual int dump() = 0;
    virtual char *flatten() = 0;
    // 0, or 603 when the image could not be committed.
    virtual int unflatten(char *buffer, char *newName, uint8_t deleteBuffer) = 0;
    virtual int addRowImplementation(char **names, pv_value_t **values, unsigned count,
                                     pv_data_type_t *types) = 0;
    virtual int setColumnDefaultValueImplementation(const SRString &name, pv_value_t &value,
                                                    pv_data_type_t type) = 0;
    virtual int changeColumnNameImplementation(const SRString &oldName,
                                               const SRString &newName) = 0;
    virtual int addColumnsImplementation(sr_column_struct_t *columns, unsigned count) = 0;
    virtual int deleteColumnsImplementation(char **names, unsigned count) = 0;
    virtual int getTableMetadataImplementation(int all, sr_table_metadata_t **out) = 0;
    virtual int getFieldByKeyImplementation(pv_value_t &key, const SRString &name, pv_value_t *out,
                                            pv_data_type_t keyType) = 0;
    virtual int getFieldsByKeyImplementation(pv_value_t &key, char **names, unsigned count,
                                             pv_value_t **outs, pv_data_type_t keyType) = 0;
    virtual int getFieldByIndexImplementation(int row, const SRString &name, pv_value_t *out) = 0;
    virtual int getFieldsByIndexImplementation(int row, char **names, unsigned count,
                                               pv_value_t **outs) = 0;
    virtual int setFieldByKeyImplementation(pv_value_t &key, const SRString &name,
                                            pv_value_t *value, pv_data_type_t keyType,
                                            pv_data_type_t valueType) = 0;
    virtual int setFieldsByKeyImplementation(pv_value_t &key, char **names, unsigned count,
                                             pv_value_t **values, pv_data_type_t keyType,
                                             pv_data_type_t *types) = 0;
    virtual int setFieldByIndexImplementation(int row, const SRString &name, pv_value_t *value,
                                              pv_data_type_t type) = 0;
    virtual int setFieldsByIndexImplementation(int row, char **names, unsigned count,
                                               pv_value_t **values, pv_data_type_t *types) = 0;
    // selection: the expanded text, or null for every row.
    virtual SRReference<SRTable> selectImplementation(char **names, unsigned count,
                                                      const char *selection) = 0;
    virtual int deleteRowsImplementation(const char *selection) = 0;
    // This table is the source; target is the data that receives the rows.
    virtual int mergeTableImplementation(SRTableDat *target) = 0;

    // Write operations: write guard, implementation, commit on 0 else undo.
    int addRow(char **names, pv_value_t **values, unsigned count, pv_data_type_t *types);
    int setColumnDefaultValue(const SRString &name, pv_value_t &value, pv_data_type_t type);
    int changeColumnName(const SRString &oldName, const SRString &newName);
    int addColumns(sr_column_struct_t *columns, unsigned count);
    int deleteColumns(char **names, unsigned count);
    int setFieldByKey(pv_value_t &key, const SRString &name, pv_value_t *value,
                      pv_data_type_t keyType, pv_data_type_t valueType);
    int setFieldsByKey(pv_value_t &key, char **names, unsigned count, pv_value_t **values,
                       pv_data_type_t keyType, pv_data_type_t *types);
    int setFieldByIndex(int row, const SRString &name, pv_value_t *value, pv_data_type_t type);
    int setFieldsByIndex(int row, char **names, unsigned count, pv_value_t **values,
                         pv_data_type_t *types);
    // format: a selection with $ escapes taking the further arguments.
    int deleteRows(const char *format, ...);
    int deleteRowsVaList(const char *format, va_list args);
    // selection used as it is, with no escapes: for text from outside.
    int deleteRowsText(const char *selection);

    // Read operations: read guard, implementation.
    int getTableMetadata(int all, sr_table_metadata_t **out);
    int getFieldByKey(pv_value_t &key, const SRString &name, pv_value_t *out,
                      pv_data_type_t keyType);
    int getFieldsByKey(pv_value_t &key, char **names, unsigned count, pv_value_t **outs,
                       pv_data_type_t keyType);
    int getFieldByIndex(int row, const SRString &name, pv_value_t *out);
    int getFieldsByIndex(int row, char **names, unsigned count, pv_value_t **outs);
    // Throw SRException on failure.
    SRReference<SRTable> select(char **names, unsigned count, const char *format, ...);
    SRReference<SRTable> selectVaList(char **names, unsigned count, const char *format,
                                      va_list args);
    SRReference<SRTable> selectText(char **names, unsigned count, const char *selection);

    // Merges this table's rows into target's.
    int mergeTable(SRReference<SRTable> target);

    // Transactional forms: each queues a request in the transaction and
    // changes nothing until it commits. Pointers given must stay valid
    // until then; names are copied, and a selection format is expanded
    // when it is queued (a bad escape is returned and nothing queued).
    int addRow(SRReference<SRTransaction> tx, char **names, pv_value_t **values, unsigned count,
               pv_data_type_t *types);
    int setColumnDefaultValue(SRReference<SRTransaction> tx, const SRString &name,
                              pv_value_t &value, pv_data_type_t type);
    int changeColumnName(SRReference<SRTransaction> tx, const SRString &oldName,
                         const SRString &newName);
    int addColumns(SRReference<SRTransaction> tx, sr_column_struct_t *columns, unsigned count);
    int deleteColumns(SRReference<SRTransaction> tx, char **names, unsigned count);
    int setFieldByKey(SRReference<SRTransaction> tx, pv_value_t &key, const SRString &name,
                      pv_value_t *value, pv_data_type_t keyType, pv_data_type_t valueType);
    int setFieldsByKey(SRReference<SRTransaction> tx, pv_value_t &key, char **names, unsigned count,
                       pv_value_t **values, pv_data_type_t keyType, pv_data_type_t *types);
    int setFieldByIndex(SRReference<SRTransaction> tx, int row, const SRString &name,
                        pv_value_t *value, pv_data_type_t type);
    int setFieldsByIndex(SRReference<SRTransaction> tx, int row, char **names, unsigned count,
                         pv_value_t **values, pv_data_type_t *types);
    int deleteRows(SRReference<SRTransaction> tx, const char *format, ...);
    int deleteRowsVaList(SRReference<SRTransaction> tx, const char *format, va_list args);
    int mergeTable(SRReference<SRTransaction> tx, SRReference<SRTable> target);

    // Expands the escapes of format into out (size bytes): 0, 552 for a
    // bad escape, 412 when the result would not fit. A $S string is quoted
    // with its backslashes and double quotes escaped, so the text cannot
    // end the string constant early.
    static int SelectPrintF(char *out, size_t size, const char *format, va_list args);
    static void FreeTableMetadata(sr_table_metadata_t *metadata);
    // Whether a is locked before b when both are.
    static bool LocksBefore(const SRTable *a, const SRTable *b);
    void deleteFlattenBuffer(char *buffer) { delete[] buffer; }

    SRTree *tree() const { return itsTree; }

  protected:
    SRTree *itsTree;
    SRRWLock *itsLock;

  private:
    int queue(SRReference<SRTransaction> &tx, uint16_t code, std::function<int()> operation,
              SRTable *other = nullptr);
    template <class F>
    int writeOperation(F &&f);
    template <class F>
    auto readOperation(F &&f) -> decltype(f());
};

class SR_API SRLocalTable : public SRTable {
  public:
    // Takes ownership of data; lockFilePath (copied) or null for none.
    SRLocalTable(const SRString &name, SRTree *tree, SRTableDat *data, const char *lockFilePath);
    ~SRLocalTable() override;

    // With a lock file, a reader maps the copy that the key names.
    int lockRead() override;
    int lockWrite(unsigned char flag) override;
    int unlockRead() override;
    int unlockWrite() override;
    int checkpoint() override;
    int synchronize() override;
    // Undoes an abandoned write (see SRTableDat::rollback).
    int recover() override;
    void markDeleted() override;
    // The table lives on: its deletion did not commit.
    void unmarkDeleted();

    int dump() override;
    char *flatten() override;
    int unflatten(char *buffer, char *newName, uint8_t deleteBuffer) override;
    int addRowImplementation(char **names, pv_value_t **values, unsigned count,
                             pv_data_type_t *types) override;
    int setColumnDefaultValueImplementation(const SRString &name, pv_value_t &value,
                                            pv_data_type_t type) override;
    int changeColumnNameImplementation(const SRString &oldName, const SRString &newName) override;
    int addColumnsImplementation(sr_column_struct_t *columns, unsigned count) override;
    int deleteColumnsImplementation(char **names, unsigned count) override;
    int getTableMetadataImplementation(int all, sr_table_metadata_t **out) override;
    int getFieldByKeyImplementation(pv_value_t &key, const SRString &name, pv_value_t *out,
                                    pv_data_type_t keyType) override;
    int getFieldsByKeyImplementation(pv_value_t &key, char **names, unsigned count,
                                     pv_value_t **outs, pv_data_type_t keyType) override;
    int getFieldByIndexImplementation(int row, const SRString &name, pv_value_t *out) override;
    int getFieldsByIndexImplementation(int row, char **names, unsigned count,
                                       pv_value_t **outs) override;
    int setFieldByKeyImplementation(pv_value_t &key, const SRString &name, pv_value_t *value,
                                    pv_data_type_t keyType, pv_data_type_t valueType) override;
    int setFieldsByKeyImplementation(pv_value_t &key, char **names, unsigned count,
                                     pv_value_t **values, pv_data_type_t keyType,
                                     pv_data_type_t *types) override;
    int setFieldByIndexImplementation(int row, const SRString &name, pv_value_t *value,
                                      pv_data_type_t type) override;
    int setFieldsByIndexImplementation(int row, char **names, unsigned count, pv_value_t **values,
                                       pv_data_type_t *types) override;
    SRReference<SRTable> selectImplementation(char **names, unsigned count,
                                              const char *selection) override;
    int deleteRowsImplementation(const char *selection) override;
    int mergeTableImplementation(SRTableDat *target) override;

    SRTableDat *tableData() const { return itsData; }

  private:
    int finishDeadCommits();

    SRTableDat *itsData;
    uint8_t hasLockFile;
    // The tree directory of a shared persistent table, for the record of
    // an interrupted transaction.
    SRString itsTreeDirectory;
    // Readers share the table lock; their re-mapping takes turns.
    std::mutex itsMapsMutex;
};

class SR_API SRUnnamedTable : public SRLocalTable {
  public:
    SRUnnamedTable(SRTree *tree, SRTableDat *data);
    ~SRUnnamedTable() override;

    // "1", "2", ...: never reused within the process.
    static SRString GetCurrentName();

    static uint64_t CurrentName;
    static SRLock CurrentNameLock;
};

#endif
