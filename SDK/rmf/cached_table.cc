// Cached server tables: a local copy of the rows that the select string
// picks, reads served from it, every write made on the copy and then on the
// server table. A failed server write drops the copy, so the next use reads
// the server table again.
#include <pv/pv_rmf_msgtbl.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "table_internal.h"

using namespace pv::rmf;

namespace {

// Keeps a selected copy of a server table behind the table handle, where handle 0 means that there
// is no copy. reloadCache builds the copy on demand by selecting from a briefly opened server
// table, and publishes the handle last. The write methods change the copy first and then repeat
// the call through writeServer, which opens the server table for that one write. When the server
// refuses, writeServer calls invalidateCache, which sets the handle back to 0. The table lock is
// taken before the mutex that serializes reloads.
const char *selectionOf(const char *selectString) {
    if (selectString == nullptr) return nullptr;
    // The cast keeps bytes above 127 from reaching isspace as negative numbers, which is
    // undefined. One non-blank character is enough to return the whole string, leading blanks
    // included.
    for (const char *p = selectString; *p != '\0'; ++p)
        if (!std::isspace(static_cast<unsigned char>(*p))) return selectString;
    return nullptr;  // the registry refuses an empty selection; none means all rows
}

// Frees only values whose type lies in the pointer range, so it depends on the order of the type
// constants. Other types hold their data in the union itself.
void freeValue(pv_data_type_t type, pv_value_t &value) {
    if (type >= PV_CHAR_PTR && type <= PV_SD_PTR_ARRAY) std::free(value.ptr_char);
}

}  // namespace

RMCachedTableV1::RMCachedTableV1(RMTreeV1 *tree, const char *name, pv_uint32_t mode,
                                 const char *selectString)
    : RMBaseTableV1(tree, name, mode, RM_TABLE_CACHED, 0),
      pItsServerTable(nullptr),
      pItsSelectString(nullptr),
      itsModified(0),
      itsTransactionFlag(0) {
    const char *selection = selectionOf(selectString);
    if (selection == nullptr) return;
    pItsSelectString = strdup(selection);
    if (pItsSelectString == nullptr)
        throw RMOperErrorV1("RMCachedTableV1::RMCachedTableV1", __LINE__, __FILE__, "malloc", 0);
}

RMCachedTableV1::~RMCachedTableV1() {
    if (sr_opaque_handle_t copy = getHandle()) sr_close_table(copy);
    // Leaves no closed handle behind for the base destructor to find.
    itsHandle.store(0, std::memory_order_release);
    if (pItsServerTable != nullptr) {
        // An exception leaving a destructor would end the process, so a failed close is swallowed.
        try {
            pItsTree->closeTable(pItsServerTable);
        } catch (...) {
        }
    }
    std::free(pItsSelectString);
}

void RMCachedTableV1::reloadCache() {
    const char kRoutine[] = "RMCachedTableV1::reloadCache";
    traceEnter(520, 521, [&](TraceData &d) { d.ptr(this); });
    ExitTrace exit(522);
    // Callers hold the lock already, shared or exclusive; the mutex makes
    // concurrent readers build the copy once.
    mutexLock();
    Finally release([&] { mutexUnlock(); });
    // A thread that waited for the mutex finds the copy built by the one before it and has nothing
    // left to do.
    if (getHandle() != 0) return;
    sr_opaque_handle_t copy = 0;
    // Owns the new copy until it is published: an exception from the select, the close or the
    // metadata load closes it. Guards run in reverse order, so the server table is closed first
    // and the mutex released last.
    Finally dropCopy([&] {
        if (copy != 0) sr_close_table(copy);
    });
    pItsServerTable = pItsTree->openServerTableI(pItsTableName, itsMode, 0);
    Finally closeServer([&] {
        RMTableV1 *server = pItsServerTable;
        pItsServerTable = nullptr;
        if (server != nullptr) pItsTree->closeTable(server);
    });
    int rc = sr_select_text(pItsServerTable->getHandle(), nullptr, 0, &copy, pItsSelectString);
    if (rc != 0) RMMapErrorToExceptionV1(kRoutine, __LINE__, __FILE__, "sr_select", rc);
    // The member is cleared before the close, so that closeServer does not close the table a
    // second time, even if closeTable throws.
    RMTableV1 *server = pItsServerTable;
    pItsServerTable = nullptr;
    pItsTree->closeTable(server);
    // The copy is published once its metadata and key column are known.
    loadMetadataI(copy, 1, 0);
    dropCopy.dismiss();
    // Release order makes the metadata written above visible to a thread that loads this handle
    // with acquire order.
    itsHandle.store(copy, std::memory_order_release);
}

// Drops the copy if force is exactly 1 or the table is marked modified; otherwise it stays.
// writeServer gets here while vdeleteRows holds the exclusive lock, so this relies on lock() being
// re-entrant for its holder.
void RMCachedTableV1::invalidateCache(pv_uint32_t force) {
    traceEnter(517, 518, [&](TraceData &d) { d.ptr(this).u32(force); });
    ExitTrace exit(519);
    lock(RM_LOCK_EXCLUSIVE);
    Finally release([&] { unlock(); });
    sr_opaque_handle_t copy = getHandle();
    if ((force == 1 || itsModified != 0) && copy != 0) {
        int rc = sr_close_table(copy);
        if (rc != 0)
            RMTraceError("RMCachedTableV1::invalidateCache", __LINE__, __FILE__, 0xFFFFFFFF,
                         RM_ERROR_OPERATION, nullptr, "pv_rmf.cat", 1, 1, cu_mesgtbl_pv_rmf_set[1],
                         rc, "sr_close_table");
        // Reached even when the close failed, which is only traced: the old handle is given up and
        // the next use reloads.
        itsHandle.store(0, std::memory_order_release);
        itsModified = 0;
    }
}

RMTableMetadata *RMCachedTableV1::getMetadata(int withColumns) {
    if (getHandle() == 0) reloadCache();
    return RMBaseTableV1::getMetadata(withColumns);
}

// Runs write on a freshly opened server handle; write returns 0 for success. The guards close the
// table before the registry server is unmounted.
template <class Write>
void RMCachedTableV1::writeServer(const char *operation, Write &&write) {
    pItsTree->mountRegistryServer();
    Finally unmount([&] { pItsTree->unmountRegistryServer(); });
    RMTableV1 *server = pItsTree->openServerTableI(pItsTableName, SR_READ | SR_WRITE, 0);
    Finally close([&] { pItsTree->closeTable(server); });
    int rc = write(server->getHandle());
    if (rc != 0) {
        // The copy already has the change that the server refused, so it can no longer be served.
        invalidateCache(1);
        throw RMOperErrorV1("RMCachedTableV1::writeServer", __LINE__, __FILE__, operation, rc);
    }
}

void RMCachedTableV1::setFieldsByKey(pv_value_t key, pv_data_type_t keyType, pv_char_t **names,
                                     pv_value_t **values, pv_data_type_t *types,
                                     pv_uint32_t count) {
    traceEnter(523, 524, [&](TraceData &d) { d.ptr(this); });
    ExitTrace exit(525);
    changeFields(
        values, count, [&] { return checkChangeByKey(key, keyType, names, count); },
        [&] {
            int rc = sr_set_fields_by_key(getHandle(), key, keyType, names, values, types, count);
            if (rc != 0)
                throw RMOperErrorV1("RMCachedTableV1::setFieldsByKey", __LINE__, __FILE__,
                                    "sr_set_fields_by_key", rc);
            writeServer("sr_set_fields_by_key", [&](sr_opaque_handle_t server) {
                return sr_set_fields_by_key(server, key, keyType, names, values, types, count);
            });
        });
}

void RMCachedTableV1::setFieldsByIndex(pv_int32_t row, pv_char_t **names, pv_value_t **values,
                                       pv_data_type_t *types, pv_uint32_t count) {
    const char kRoutine[] = "RMCachedTableV1::setFieldsByIndex";
    traceEnter(526, 527, [&](TraceData &d) { d.ptr(this); });
    ExitTrace exit(528);
    changeFields(
        values, count, [&] { return checkChangeByIndex(row, names, count); },
        [&] {
            // The copy's row index names a server row only through its key:
            // the selection may skip rows of the server table.
            RMTableMetadata *m = columnsMetadata();
            Finally freeMetadataUse([&] { freeMetadata(m); });
            // The bounds test comes first, since itsKeyCol may lie past the last column when there
            // is no key.
            bool hasKey = itsKeyCol < m->number_columns &&
                          m->column_definitions[itsKeyCol].qualifier == SR_PRIMARY_KEY;
            pv_value_t key;
            // With a zeroed value, freeKey has only a null pointer to free if an error comes
            // before the key is read.
            std::memset(&key, 0, sizeof key);
            pv_data_type_t keyType = PV_UNKNOWN;
            Finally freeKey([&] { freeValue(keyType, key); });
            if (hasKey) {
                // The key is read before the copy changes, while it still matches the server row.
                // Row 1 of the copy may be row 5 on the server, and the key finds it there.
                int rc = sr_get_field_by_index(getHandle(), row,
                                               m->column_definitions[itsKeyCol].name, &key);
                if (rc != 0)
                    throw RMOperErrorV1(kRoutine, __LINE__, __FILE__, "sr_get_field_by_index", rc);
                keyType = m->column_definitions[itsKeyCol].type;
            }
            int rc = sr_set_fields_by_index(getHandle(), row, names, values, types, count);
            if (rc != 0)
                throw RMOperErrorV1(kRoutine, __LINE__, __FILE__, "sr_set_fields_by_index", rc);
            if (hasKey)
                writeServer("sr_set_fields_by_key", [&](sr_opaque_handle_t server) {
                    return sr_set_fields_by_key(server, key, keyType, names, values, types, count);
                });
            else
                writeServer("sr_set_fields_by_index", [&](sr_opaque_handle_t server) {
                    return sr_set_fields_by_index(server, row, names, values, types, count);
                });
        });
}

void RMCachedTableV1::addRow(pv_char_t **names, pv_value_t **values, pv_data_type_t *types,
                             pv_uint32_t count) {
    traceEnter(529, 530, [&](TraceData &d) { d.ptr(this); });
    ExitTrace exit(531);
    // The copy takes the row first; if it refuses, the exception keeps the server table untouched.
    addFields(names, values, count, [&] {
        int rc = sr_add_row(getHandle(), names, values, types, count);
        if (rc != 0)
            throw RMOperErrorV1("RMCachedTableV1::addRow", __LINE__, __FILE__, "sr_add_row", rc);
        writeServer("sr_add_row", [&](sr_opaque_handle_t server) {
            return sr_add_row(server, names, values, types, count);
        });
    });
}

void RMCachedTableV1::vdeleteRows(const char *selectString, va_list args) {
    traceEnter(532, 533, [&](TraceData &d) { d.ptr(this).str(selectString ? selectString : ""); });
    ExitTrace exit(534);
    getSelectParms(selectString);
    lock(RM_LOCK_EXCLUSIVE);
    Finally release([&] { unlock(); });
    // Loaded under the exclusive lock, so the copy cannot be dropped by invalidateCache between
    // this check and the delete.
    if (getHandle() == 0) reloadCache();
    // Each write reads the arguments from a copy of the list of its own.
    va_list forCopy;
    va_copy(forCopy, args);
    int rc = sr_vdelete_rows(getHandle(), selectString, forCopy);
    va_end(forCopy);
    if (rc != 0)
        throw RMOperErrorV1("RMCachedTableV1::deleteRows", __LINE__, __FILE__, "sr_delete_rows",
                            rc);
    // The server applies the select string to its whole table, so rows outside the cached
    // selection that match are deleted there too.
    writeServer("sr_delete_rows", [&](sr_opaque_handle_t server) {
        va_list forServer;
        va_copy(forServer, args);
        int result = sr_vdelete_rows(server, selectString, forServer);
        va_end(forServer);
        return result;
    });
}
