// Registry tables of a resource manager: typed access to one table shared
// by all threads of the daemon, guarded by the table's own lock.
//
// RMTableV1 serves local and server tables and the result tables of a
// selection; RMCachedTableV1 keeps a local copy of the rows of a server
// table that its select string picks and writes through to the server.
// Objects are made and deleted only by the registry tree (RMTreeV1,
// <pv/rmf_tree.h>). No operation returns a status: failures are thrown as
// framework exceptions (<pv/rmf_exception.h>), after the operation has
// released its lock.
//
// The per-table lock: many readers or one writer, recursive for a thread
// that holds it. A system reader/writer lock that prefers writers gives the
// blocking; a list of holders under the object's mutex gives the recursion,
// so a holder asking again never waits on the system lock. A shared holder
// cannot raise its hold to exclusive (RMTablesLockedSharedV1).
//
// Lock order: a table's lock, then its mutex, then the tree's mutex, then
// the registry's own locks. The tree never waits for a table lock while it
// holds its mutex, except when it deletes a table object.
//
// Selections: the variadic forms take the registry's "$" markers ($B $D $F
// $I $L $RH $S $UI $UL, either case) and hand their arguments on as an
// argument list; at most 80 bytes of parameters (4 per pointer or 32-bit
// marker, 8 per 64-bit or double marker). selectText takes text from outside
// the daemon, matched as written: no marker in it is ever expanded.
//
// Change monitors: every write calls the protected hooks checkChangeByKey,
// checkChangeByIndex, evaluateChange and evaluateAdd while it holds the table
// exclusively, when itsCMNumSet or itsCMNumAdd says that monitors reference
// columns. Without monitors the counts are 0 and the hooks are not called.
// A monitor is a compiled select string over the table's columns; after a
// field change the table reports the monitors whose match the row entered or
// left, after an added row those it matches, through the one change
// callback. The per-column state is sized to the table's columns at every
// added monitor and grows with them; positions and counts are 32-bit. The
// callback runs after the state is released, so it may write the same table.
#ifndef PV_RMF_TABLE_H
#define PV_RMF_TABLE_H

#include <pthread.h>
#include <pv/rm.h>
#include <pv/rmf_exception.h>
#include <pv/sr.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>

enum RMTableType_t {
    RM_TABLE_UNKNOWN = 0,
    RM_TABLE_LOCAL = 1,   // a table of the tree itself, by the caller's path
    RM_TABLE_GLOBAL = 2,  // a server table, under "/Server"
    RM_TABLE_CACHED = 3   // a local copy of selected rows of a server table
};

enum RMLockMode_t {
    RM_LOCK_NONE = 0,
    RM_LOCK_SHARED = 1,
    RM_LOCK_EXCLUSIVE = 2,
    RM_LOCK_ERROR = 255  // never held
};

// A column of a manager's static table definitions. default_value_p points
// at a 32-bit or 64-bit value for the scalar types and is the value itself
// for the pointer types; null means no default.
struct RMColumn {
    const char *name;
    pv_data_type_t type;
    sr_qualifier_t qualifier;
    void *default_value_p;
    pv_int32_t properties;
    sr_sd_def_t *sd_defn;
};

// What getMetadata returns. The strings and default values of the columns
// point into the registry's record, which lives as long as this one.
struct RMTableMetadata {
    char *name;
    pv_int32_t number_of_rows;
    pv_int32_t number_columns;
    pv_int64_t table_change_counter;
    pv_int32_t properties;
    RMColumn *column_definitions;  // null when the columns were not asked for
};

// The change of one match set that a report names.
enum rm_match_set_change_type { RM_MATCH_SET_CHANGE_REMOVE = 0, RM_MATCH_SET_CHANGE_ADD = 1 };

// Where a table reports match-set changes: the token, the row's key value
// (valid during the call), the changes, newest monitor first.
typedef void (*RMChangeCallbackV1)(void *token, pv_value_t *key, rm_match_set_change *changes,
                                   pv_uint32_t count);

// One monitor, one allocation: the record, the bitmap of the columns it
// references (column i is bit i % 8 of byte i / 8; the key column always),
// then the copy of the select string.
struct RMChangeMonitor {
    RMChangeMonitor *pNext;
    pv_uint64_t id;
    pv_uint32_t options;  // RM_MATCH_SET_REMOVE cleared without a select string
    char *pSelectString;  // null: none
    cu_compiled_expr_t pCompExpr;
    unsigned char *pColsRefd;
    pv_int32_t matchBefore;
    pv_int32_t errorCode;  // of the last evaluation
    pv_uint32_t numColumns;
    RMColumn *pColumns;          // the table's columns when it was added
    RMTableMetadata *pMetadata;  // the use that keeps pColumns alive
};

struct RMLockHolder {
    pthread_t thread_id;
    pv_int32_t count;  // requests not yet released
};

class RMTreeV1;
class RMTableV1;

class PV_EXPORT RMBaseTableV1 {
  public:
    RMBaseTableV1(const RMBaseTableV1 &) = delete;
    RMBaseTableV1 &operator=(const RMBaseTableV1 &) = delete;

    // The name with its leading '/'.
    const char *getTableName() const { return pItsTableName; }
    RMTreeV1 *getTree() const { return pItsTree; }
    RMTableType_t getType() const { return itsType; }
    sr_opaque_handle_t getHandle() const { return itsHandle.load(std::memory_order_acquire); }

    // Read from the registry on every call, with one use taken for the
    // caller, who gives it back with freeMetadata.
    virtual RMTableMetadata *getMetadata(int withColumns);
    virtual void freeMetadata(RMTableMetadata *metadata);

    // A new unnamed table of the named columns (all with none) of the rows
    // that the selection picks; the caller closes it with the tree's
    // closeTable.
    RMTableV1 *select(pv_char_t **names, pv_uint32_t count, const char *selectString, ...);
    virtual RMTableV1 *vselect(pv_char_t **names, pv_uint32_t count, const char *selectString,
                               va_list args);
    // The same for text from outside: matched as written (null: all rows).
    RMTableV1 *selectText(pv_char_t **names, pv_uint32_t count, const char *selectString);

    // Values of pointer types read are new copies from malloc that the
    // caller frees; values written are copied by the registry.
    virtual void getFieldByKey(pv_value_t key, pv_data_type_t keyType, const char *name,
                               pv_value_t *value);
    virtual void getFieldsByKey(pv_value_t key, pv_data_type_t keyType, pv_char_t **names,
                                pv_value_t **values, pv_uint32_t count);
    // count pairs (const char *name, pv_value_t *value).
    virtual void getFieldsByKeyV(pv_value_t key, pv_data_type_t keyType, pv_uint32_t count, ...);
    virtual void getFieldByIndex(pv_int32_t row, const char *name, pv_value_t *value);
    virtual void getFieldsByIndex(pv_int32_t row, pv_char_t **names, pv_value_t **values,
                                  pv_uint32_t count);
    virtual void getFieldsByIndexV(pv_int32_t row, pv_uint32_t count, ...);
    virtual void setFieldByKey(pv_value_t key, pv_data_type_t keyType, const char *name,
                               pv_value_t *value, pv_data_type_t type);
    virtual void setFieldsByKey(pv_value_t key, pv_data_type_t keyType, pv_char_t **names,
                                pv_value_t **values, pv_data_type_t *types, pv_uint32_t count);
    // count triples (const char *name, pv_value_t *value, pv_data_type_t type).
    virtual void setFieldsByKeyV(pv_value_t key, pv_data_type_t keyType, pv_uint32_t count, ...);
    virtual void setFieldByIndex(pv_uint32_t row, const char *name, pv_value_t *value,
                                 pv_data_type_t type);
    virtual void setFieldsByIndex(pv_int32_t row, pv_char_t **names, pv_value_t **values,
                                  pv_data_type_t *types, pv_uint32_t count);
    virtual void setFieldsByIndexV(pv_int32_t row, pv_uint32_t count, ...);
    virtual void addRow(pv_char_t **names, pv_value_t **values, pv_data_type_t *types,
                        pv_uint32_t count);
    virtual void addRowV(pv_uint32_t count, ...);
    // Change monitors. The callback is set before monitors are added; a
    // monitor with an id already present replaces it. Adding throws
    // RMOperErrorV1 ("malloc" or "cu_comp_expr") and adds nothing; removing
    // an id that is not present does nothing.
    virtual void setChangeCallback(RMChangeCallbackV1 callback, void *token);
    virtual void addChangeMonitor(const char *selectString, pv_uint64_t id, pv_uint32_t options);
    virtual void removeChangeMonitor(pv_uint64_t id);

    // Deletes every row that the selection picks; no change monitor is told.
    void deleteRows(const char *selectString, ...);
    virtual void vdeleteRows(const char *selectString, va_list args);

    // The bytes of parameters that the selection's markers take; throws
    // RMTooManyParmsV1 when they need more than bufferSize.
    static pv_uint32_t getSelectParms(const char *selectString, pv_uint32_t bufferSize = 80);
    // Writes count registry columns into buffer (room for count
    // sr_column_struct_t), points *out at it and returns count. Null
    // defaults of the pointer types become shared empty values.
    static pv_uint32_t convertColDefns(const RMColumn *columns, sr_column_struct_t **out,
                                       pv_uint32_t count, void *buffer);
    // One data record per column (448 + its type), at trace level 2.
    static void traceColumnDefs(const RMColumn *columns, pv_uint32_t count);

  protected:
    friend class RMTreeV1;

    RMBaseTableV1(RMTreeV1 *tree, const char *name, pv_uint32_t mode, RMTableType_t kind,
                  sr_opaque_handle_t handle);
    virtual ~RMBaseTableV1();

    // Makes the copy of a cached table; nothing here.
    virtual void reloadCache();
    // Change-monitor hooks, called under the exclusive lock. A check
    // returns non-zero when the write must be evaluated afterwards; the
    // evaluation then gets the written values, or none when the write
    // failed (it only releases what the check gathered).
    virtual int checkChangeByKey(pv_value_t key, pv_data_type_t keyType, pv_char_t **names,
                                 pv_uint32_t count);
    virtual int checkChangeByIndex(pv_int32_t row, pv_char_t **names, pv_uint32_t count);
    virtual void evaluateChange(pv_value_t **values, pv_uint32_t count);
    virtual void evaluateAdd(pv_char_t **names, pv_value_t **values, pv_uint32_t count);

    void lock(RMLockMode_t mode);
    void unlock();
    void mutexLock();
    void mutexUnlock();

    // The table's current metadata, newly read; valid while it is the
    // table's (the table holds one use).
    RMTableMetadata *loadMetadata(int withColumns);
    // PV_UNKNOWN when no column has that name.
    pv_data_type_t getDataType(const char *columnName);

    // Change-monitor work, under the exclusive lock.
    static constexpr pv_uint32_t kCMAbsent = 0xFFFFFFFFu;
    void growMonitorState(RMTableMetadata *metadata, pv_uint32_t monitors);
    void countMonitor(const RMChangeMonitor *monitor, int delta);
    void unlinkMonitor(RMChangeMonitor *monitor);
    void freeMonitorState();
    void resetInputPositions(const pv_uint32_t *counts);
    bool gatherSetColumns(pv_char_t **names, pv_uint32_t count, bool withoutKey);
    void releaseFetched(const pv_uint32_t *counts, bool withKey);
    void evaluateMonitor(RMChangeMonitor *monitor, int *result);
    void reportChanges(pv_uint32_t number, const pv_uint32_t *counts, bool freeKey);
    void removeAllChangeMonitors();

    // Shared by the forms of a selection: args null means text as written.
    RMTableV1 *selectI(pv_char_t **names, pv_uint32_t count, const char *selectString,
                       va_list *args);
    RMTableMetadata *loadMetadataI(sr_opaque_handle_t handle, int withColumns, int callerUses);
    // The current metadata with columns, one use taken for the caller.
    RMTableMetadata *columnsMetadata();
    // A write under the exclusive lock (a cached table makes its copy
    // first): a field change runs the monitors' check before it and their
    // evaluation after it, or the release of the check when it throws; an
    // added row is evaluated after it.
    template <class Check, class Write>
    void changeFields(pv_value_t **values, pv_uint32_t count, Check &&check, Write &&write);
    template <class Write>
    void addFields(pv_char_t **names, pv_value_t **values, pv_uint32_t count, Write &&write);

    RMTableType_t itsType;
    RMTreeV1 *pItsTree;
    char *pItsTableName;  // points into pItsFullPath, after "/Server"
    char *pItsFullPath;   // "/Server", '/' unless the name has one, the name
    pv_uint32_t itsMode;
    std::atomic<sr_opaque_handle_t> itsHandle;  // 0: none
    pv_data_type_t itsKeyType;
    pv_uint16_t itsKeyCol;
    pv_uint32_t itsCMNumAdd;  // columns referenced by change monitors
    pv_uint32_t itsCMNumSet;
    pthread_rwlock_t itsLock;
    pthread_mutex_t itsMutex;  // recursive: the holders, the metadata
    RMLockMode_t itsLockMode;
    RMLockHolder *pItsLockHolders;
    pv_int32_t itsHoldersCount;
    pv_int32_t itsMaxLockHolders;
    RMTableMetadata *pItsMetadata;  // one use held by the table
    // Change-monitor state, all under the exclusive lock.
    RMChangeMonitor *pItsChangeMonitors;  // newest first
    RMChangeCallbackV1 pItsChangeCallback;
    void *pItsChangeToken;
    void *pItsChgMonData;            // one block for the per-column arrays
    pv_value_t *pItsCMCtValues;      // the row under evaluation, by column
    pv_value_t **pItsCMCtValuePtrs;  // the fetch list: slots
    pv_char_t **pItsCMColPtrs;       // and column names
    pv_uint32_t *pItsCMUseCntsAdd;   // monitors per column, by option
    pv_uint32_t *pItsCMUseCntsSet;
    pv_uint32_t *pItsCMInputNdx;  // position among the caller's names, kCMAbsent
    rm_match_set_change *pItsCMChanges;
    pv_uint32_t itsCMNumEntries;      // capacity of pItsCMChanges
    pv_uint32_t itsCMNum;             // monitors
    pv_uint32_t itsCMNumToGet;        // length of the fetch list
    pv_uint32_t itsCMColumns;         // columns the per-column arrays hold
    RMTableMetadata *pItsCMMetadata;  // their names and types (one use)
    pv_uint8_t itsFreeKeyData;        // 1: the key slot was fetched and is freed
    // Lock sets take their tables in the order of these numbers, so two
    // sets naming the same tables cannot wait for each other.
    pv_uint64_t itsSerial;
    // A selection result: named "/" until the registry names it.
    bool itsSelectResult;
    char *pItsOldPath;  // the buffer before that renaming, kept for readers
};

class PV_EXPORT RMTableV1 : public RMBaseTableV1 {
  protected:
    friend class RMTreeV1;
    friend class RMBaseTableV1;
    friend class RMCachedTableV1;

    // Opens the table when handle is 0 (a server table takes a mount for
    // as long as the object lives): RMNoTableV1 when it does not exist.
    RMTableV1(RMTreeV1 *tree, const char *name, pv_uint32_t mode, RMTableType_t kind,
              sr_opaque_handle_t handle);
    ~RMTableV1() override;
};

class PV_EXPORT RMCachedTableV1 : public RMBaseTableV1 {
  public:
    // Drops the copy when force is 1 (or it holds changes the server has
    // not received); the next use reads the server table again.
    void invalidateCache(pv_uint32_t force);

    RMTableMetadata *getMetadata(int withColumns) override;
    void setFieldsByKey(pv_value_t key, pv_data_type_t keyType, pv_char_t **names,
                        pv_value_t **values, pv_data_type_t *types, pv_uint32_t count) override;
    // The row is found in the copy; the server row of the same key is
    // written, whatever its index there.
    void setFieldsByIndex(pv_int32_t row, pv_char_t **names, pv_value_t **values,
                          pv_data_type_t *types, pv_uint32_t count) override;
    void addRow(pv_char_t **names, pv_value_t **values, pv_data_type_t *types,
                pv_uint32_t count) override;
    void vdeleteRows(const char *selectString, va_list args) override;

  protected:
    friend class RMTreeV1;

    // Reads nothing: the tree's first reloadCache makes the copy. A null,
    // empty or blank select string picks every row.
    RMCachedTableV1(RMTreeV1 *tree, const char *name, pv_uint32_t mode, const char *selectString);
    ~RMCachedTableV1() override;

    void reloadCache() override;

    // The same write on the server table; a failure drops the copy.
    template <class Write>
    void writeServer(const char *operation, Write &&write);

    RMTableV1 *pItsServerTable;  // while a reload runs
    char *pItsSelectString;      // null: every row
    pv_uint32_t itsModified;
    pv_uint32_t itsTransactionFlag;
};

#endif
