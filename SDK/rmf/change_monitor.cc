// Change monitors of a registry table: select strings compiled over the
// table's columns, checked before and evaluated after each write made
// through the table, and the match-set changes they report.
//
// A write goes: check (the before-values of the monitored columns are
// fetched into the per-column slots) -> registry write -> evaluate (each
// monitor before and after, the caller's new values copied into the slots)
// -> report -> clean up; a failed write releases what the check fetched.
// Slots filled from the caller are never freed here; fetched ones are.
#include <pv/rmf_table.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "table_internal.h"

using namespace pv::rmf;

namespace {

constexpr pv_uint32_t kFirstChanges = 16;

bool isPointerType(pv_data_type_t type) { return type >= PV_CHAR_PTR && type <= PV_SD_PTR_ARRAY; }

bool hasBit(const unsigned char *bits, pv_uint32_t column) {
    return (bits[column / 8] & (1u << (column % 8))) != 0;
}

void setBit(unsigned char *bits, pv_uint32_t column) {
    bits[column / 8] = static_cast<unsigned char>(bits[column / 8] | (1u << (column % 8)));
}

void freeSlot(pv_data_type_t type, pv_value_t &slot) {
    if (isPointerType(type) && slot.ptr_char != nullptr) std::free(slot.ptr_char);
    std::memset(&slot, 0, sizeof slot);
}

// A fetch that failed: the write goes on without reports.
void traceFetchFailure(const std::exception &e) {
    cu_error_t *error = RMMapExceptionToErrorV1(e);
    if (pRmfTrace != nullptr)
        pRmfTrace->recordError(RM_TRACE_ERRORS, 1, 0xFFFFFFFF, "RMBaseTableV1::changeMonitor",
                               __LINE__, __FILE__, &error);
    if (error != nullptr) cu_rel_error_1(error);
}

void traceEvalError(int code, pv_uint64_t id) {
    if (pRmfTrace == nullptr) return;
    pv_int32_t rc = code;
    pRmfTrace->recordData(RM_TRACE_ERRORS, 1, kTraceEvalError, 2, &rc, static_cast<int>(sizeof rc),
                          &id, static_cast<int>(sizeof id));
}

pv_uint32_t findName(pv_char_t **names, pv_uint32_t count, const char *name) {
    for (pv_uint32_t i = 0; i < count; ++i)
        if (names[i] != nullptr && std::strcmp(names[i], name) == 0) return i;
    return 0xFFFFFFFFu;
}

// The expression compiler's name resolver: a variable is a column of the
// monitor's layout (its index), a field of a structured-data column is found
// in the column's field list.
int RMResolveNameCB(void *token, pv_char_t *name, pv_uint32_t, pv_int32_t parent,
                    cu_validate_data_t *out) {
    auto *monitor = static_cast<RMChangeMonitor *>(token);
    if (parent == -1) {
        for (pv_uint32_t i = 0; i < monitor->numColumns; ++i) {
            if (std::strcmp(monitor->pColumns[i].name, name) != 0) continue;
            out->type = monitor->pColumns[i].type;
            out->id = i;
            setBit(monitor->pColsRefd, i);
            return 0;
        }
        return -1;
    }
    if (parent < 0 || static_cast<pv_uint32_t>(parent) >= monitor->numColumns) return -1;
    const RMColumn &column = monitor->pColumns[parent];
    if ((column.type != PV_SD_PTR && column.type != PV_SD_PTR_ARRAY) || column.sd_defn == nullptr)
        return -1;
    for (pv_uint32_t i = 0; i < column.sd_defn->number_of_fields; ++i) {
        const sr_sd_field_def_t &field = column.sd_defn->fields[i];
        if (field.name == nullptr || std::strcmp(field.name, name) != 0) continue;
        out->type = field.type;
        out->id = i;
        return 0;
    }
    return -1;
}

void freeMonitor(RMChangeMonitor *monitor) {
    if (monitor->pCompExpr != nullptr) cu_free_expr_1(monitor->pCompExpr, 0);
    std::free(monitor);
}

}  // namespace

void RMBaseTableV1::setChangeCallback(RMChangeCallbackV1 callback, void *token) {
    pItsChangeCallback = callback;
    pItsChangeToken = token;
}

// The per-column arrays follow the table's columns: a monitor added after a
// new column finds room for it. Counts move over; nothing else is live
// outside a write.
void RMBaseTableV1::growMonitorState(RMTableMetadata *metadata, pv_uint32_t monitors) {
    const char kRoutine[] = "RMBaseTableV1::addChangeMonitor";
    pv_uint32_t columns = static_cast<pv_uint32_t>(metadata->number_columns);
    if (pItsChgMonData == nullptr || columns > itsCMColumns) {
        size_t n = columns != 0 ? columns : 1;
        size_t bytes = n * (sizeof(pv_value_t) + sizeof(pv_value_t *) + sizeof(pv_char_t *) +
                            3 * sizeof(pv_uint32_t));
        auto *block = static_cast<unsigned char *>(std::calloc(1, bytes));
        if (block == nullptr) throw RMOperErrorV1(kRoutine, __LINE__, __FILE__, "malloc", 0);
        auto *values = reinterpret_cast<pv_value_t *>(block);
        auto *valuePtrs = reinterpret_cast<pv_value_t **>(values + n);
        auto *colPtrs = reinterpret_cast<pv_char_t **>(valuePtrs + n);
        auto *add = reinterpret_cast<pv_uint32_t *>(colPtrs + n);
        auto *set = add + n;
        auto *input = set + n;
        for (size_t i = 0; i < n; ++i) input[i] = kCMAbsent;
        if (pItsChgMonData != nullptr) {
            std::memcpy(add, pItsCMUseCntsAdd, sizeof(pv_uint32_t) * itsCMColumns);
            std::memcpy(set, pItsCMUseCntsSet, sizeof(pv_uint32_t) * itsCMColumns);
        }
        std::free(pItsChgMonData);
        pItsChgMonData = block;
        pItsCMCtValues = values;
        pItsCMCtValuePtrs = valuePtrs;
        pItsCMColPtrs = colPtrs;
        pItsCMUseCntsAdd = add;
        pItsCMUseCntsSet = set;
        pItsCMInputNdx = input;
        itsCMColumns = columns;
    }
    if (pItsCMMetadata != metadata && (pItsCMMetadata == nullptr || columns >= itsCMColumns)) {
        takeMetadataUse(metadata);
        if (pItsCMMetadata != nullptr) freeMetadata(pItsCMMetadata);
        pItsCMMetadata = metadata;
    }
    if (itsCMNumEntries < monitors) {
        pv_uint32_t entries = itsCMNumEntries == 0 ? kFirstChanges : 2 * itsCMNum;
        if (entries < monitors) entries = monitors;
        auto *changes =
            static_cast<rm_match_set_change *>(std::malloc(sizeof(rm_match_set_change) * entries));
        if (changes == nullptr) throw RMOperErrorV1(kRoutine, __LINE__, __FILE__, "malloc", 0);
        std::free(pItsCMChanges);
        pItsCMChanges = changes;
        itsCMNumEntries = entries;
    }
}

void RMBaseTableV1::countMonitor(const RMChangeMonitor *monitor, int delta) {
    for (pv_uint32_t col = 0; col < monitor->numColumns && col < itsCMColumns; ++col) {
        if (!hasBit(monitor->pColsRefd, col)) continue;
        if (monitor->options & RM_MATCH_SET_REMOVE) {
            if (delta > 0 && pItsCMUseCntsSet[col]++ == 0) ++itsCMNumSet;
            if (delta < 0 && --pItsCMUseCntsSet[col] == 0) --itsCMNumSet;
        }
        if (monitor->options & RM_MATCH_SET_ADD) {
            if (delta > 0 && pItsCMUseCntsAdd[col]++ == 0) ++itsCMNumAdd;
            if (delta < 0 && --pItsCMUseCntsAdd[col] == 0) --itsCMNumAdd;
        }
    }
}

void RMBaseTableV1::unlinkMonitor(RMChangeMonitor *monitor) {
    for (RMChangeMonitor **p = &pItsChangeMonitors; *p != nullptr; p = &(*p)->pNext) {
        if (*p != monitor) continue;
        *p = monitor->pNext;
        --itsCMNum;
        countMonitor(monitor, -1);
        if (monitor->pMetadata != nullptr) freeMetadata(monitor->pMetadata);
        freeMonitor(monitor);
        return;
    }
}

void RMBaseTableV1::freeMonitorState() {
    std::free(pItsChgMonData);
    pItsChgMonData = nullptr;
    pItsCMCtValues = nullptr;
    pItsCMCtValuePtrs = nullptr;
    pItsCMColPtrs = nullptr;
    pItsCMUseCntsAdd = nullptr;
    pItsCMUseCntsSet = nullptr;
    pItsCMInputNdx = nullptr;
    itsCMColumns = 0;
    itsCMNumAdd = 0;
    itsCMNumSet = 0;
    std::free(pItsCMChanges);
    pItsCMChanges = nullptr;
    itsCMNumEntries = 0;
    if (pItsCMMetadata != nullptr) freeMetadata(pItsCMMetadata);
    pItsCMMetadata = nullptr;
}

void RMBaseTableV1::addChangeMonitor(const char *selectString, pv_uint64_t id,
                                     pv_uint32_t options) {
    const char kRoutine[] = "RMBaseTableV1::addChangeMonitor";
    lock(RM_LOCK_EXCLUSIVE);
    Finally release([&] { unlock(); });
    if (itsType == RM_TABLE_CACHED && getHandle() == 0) reloadCache();
    // Read afresh: columns may have been added since the last read.
    RMTableMetadata *metadata = loadMetadataI(getHandle(), 1, 1);
    Finally dropMetadata([&] {
        if (metadata != nullptr) freeMetadata(metadata);
    });

    const char *text = selectString;
    while (text != nullptr && (*text == ' ' || *text == '\t' || *text == '\n')) ++text;
    if (text != nullptr && *text == '\0') text = nullptr;
    pv_uint32_t columns = static_cast<pv_uint32_t>(metadata->number_columns);
    size_t bitmap = (columns + 7) / 8;
    size_t textBytes = text != nullptr ? std::strlen(text) + 1 : 0;
    auto *monitor = static_cast<RMChangeMonitor *>(
        std::calloc(1, sizeof(RMChangeMonitor) + bitmap + textBytes));
    if (monitor == nullptr) throw RMOperErrorV1(kRoutine, __LINE__, __FILE__, "malloc", 0);
    Finally dropMonitor([&] { freeMonitor(monitor); });
    monitor->id = id;
    monitor->options = options;
    monitor->pColsRefd = reinterpret_cast<unsigned char *>(monitor + 1);
    monitor->numColumns = columns;
    monitor->pColumns = metadata->column_definitions;
    if (text != nullptr) {
        monitor->pSelectString = reinterpret_cast<char *>(monitor->pColsRefd + bitmap);
        std::memcpy(monitor->pSelectString, text, textBytes);
    } else {
        monitor->options &= ~static_cast<pv_uint32_t>(RM_MATCH_SET_REMOVE);
    }
    if (itsKeyCol < columns) setBit(monitor->pColsRefd, itsKeyCol);
    if (text != nullptr) {
        int rc = cu_comp_expr_1(text, CU_EXPR_OPT_CLIENT_LAYOUT, RMResolveNameCB, monitor,
                                &monitor->pCompExpr);
        if (rc != 0) RMMapErrorToExceptionV1(kRoutine, __LINE__, __FILE__, "cu_comp_expr", rc);
    }

    bool hadState = pItsChgMonData != nullptr;
    try {
        growMonitorState(metadata, itsCMNum + 1);
    } catch (...) {
        if (!hadState) freeMonitorState();
        throw;
    }
    // The same id again replaces the monitor, counts and all.
    for (RMChangeMonitor *m = pItsChangeMonitors; m != nullptr; m = m->pNext) {
        if (m->id != id) continue;
        unlinkMonitor(m);
        break;
    }
    countMonitor(monitor, 1);
    monitor->pMetadata = metadata;
    metadata = nullptr;
    monitor->pNext = pItsChangeMonitors;
    pItsChangeMonitors = monitor;
    ++itsCMNum;
    dropMonitor.dismiss();
}

void RMBaseTableV1::removeChangeMonitor(pv_uint64_t id) {
    lock(RM_LOCK_EXCLUSIVE);
    Finally release([&] { unlock(); });
    RMChangeMonitor *found = nullptr;
    for (RMChangeMonitor *m = pItsChangeMonitors; m != nullptr && found == nullptr; m = m->pNext)
        if (m->id == id) found = m;
    if (found == nullptr) return;
    unlinkMonitor(found);
    if (itsCMNum == 0) freeMonitorState();
}

void RMBaseTableV1::resetInputPositions(const pv_uint32_t *counts) {
    for (pv_uint32_t col = 0; col < itsCMColumns; ++col)
        if (counts[col] != 0) pItsCMInputNdx[col] = kCMAbsent;
}

// Frees what was fetched into the slots of the counted columns (the key's
// slot only when withKey) and resets every input position.
void RMBaseTableV1::releaseFetched(const pv_uint32_t *counts, bool withKey) {
    const RMColumn *columns = pItsCMMetadata->column_definitions;
    for (pv_uint32_t col = 0; col < itsCMColumns; ++col) {
        if (counts[col] == 0) continue;
        if (pItsCMInputNdx[col] != kCMAbsent) {
            pItsCMInputNdx[col] = kCMAbsent;
            std::memset(&pItsCMCtValues[col], 0, sizeof(pv_value_t));
        } else if (col != itsKeyCol || withKey) {
            freeSlot(columns[col].type, pItsCMCtValues[col]);
        }
    }
}

// Builds the fetch list of the set-monitored columns (the key's only when
// withoutKey is false) and records where the caller names them; false, with
// the positions reset, when the caller names none of them.
bool RMBaseTableV1::gatherSetColumns(pv_char_t **names, pv_uint32_t count, bool withoutKey) {
    const RMColumn *columns = pItsCMMetadata->column_definitions;
    bool found = false;
    for (pv_uint32_t col = 0; col < itsCMColumns; ++col) {
        if (pItsCMUseCntsSet[col] == 0 || (withoutKey && col == itsKeyCol)) continue;
        pv_uint32_t position = findName(names, count, columns[col].name);
        if (position != kCMAbsent) {
            pItsCMInputNdx[col] = position;
            found = true;
        }
        std::memset(&pItsCMCtValues[col], 0, sizeof(pv_value_t));
        pItsCMCtValuePtrs[itsCMNumToGet] = &pItsCMCtValues[col];
        pItsCMColPtrs[itsCMNumToGet] = const_cast<pv_char_t *>(columns[col].name);
        ++itsCMNumToGet;
    }
    if (!found) resetInputPositions(pItsCMUseCntsSet);
    return found;
}

int RMBaseTableV1::checkChangeByKey(pv_value_t key, pv_data_type_t keyType, pv_char_t **names,
                                    pv_uint32_t count) {
    itsCMNumToGet = 0;
    itsFreeKeyData = 0;
    if (itsCMNumSet == 0 || pItsCMMetadata == nullptr) return 0;
    if (!gatherSetColumns(names, count, true)) return 0;
    pItsCMCtValues[itsKeyCol] = key;
    if (itsCMNumToGet != 0) {
        try {
            getFieldsByKey(key, keyType, pItsCMColPtrs, pItsCMCtValuePtrs, itsCMNumToGet);
        } catch (const std::exception &e) {
            traceFetchFailure(e);
            releaseFetched(pItsCMUseCntsSet, false);
            return 0;
        }
    }
    return 1;
}

int RMBaseTableV1::checkChangeByIndex(pv_int32_t row, pv_char_t **names, pv_uint32_t count) {
    itsCMNumToGet = 0;
    itsFreeKeyData = 1;
    if (itsCMNumSet == 0 || pItsCMMetadata == nullptr) return 0;
    if (!gatherSetColumns(names, count, false)) return 0;
    try {
        getFieldsByIndex(row, pItsCMColPtrs, pItsCMCtValuePtrs, itsCMNumToGet);
    } catch (const std::exception &e) {
        traceFetchFailure(e);
        releaseFetched(pItsCMUseCntsSet, true);
        return 0;
    }
    return 1;
}

void RMBaseTableV1::evaluateMonitor(RMChangeMonitor *monitor, int *result) {
    *result = 0;
    monitor->errorCode = cu_exec_expr_1(monitor->pCompExpr, CU_EXPR_OPT_CLIENT_LAYOUT,
                                        pItsCMCtValues, monitor->numColumns, result);
    if (monitor->errorCode != 0) traceEvalError(monitor->errorCode, monitor->id);
}

// Hands the first number records to the callback once the state is
// released: the callback may write this table again from its thread.
void RMBaseTableV1::reportChanges(pv_uint32_t number, const pv_uint32_t *counts, bool freeKey) {
    pv_value_t key = pItsCMCtValues[itsKeyCol];
    bool ownKey = freeKey && pItsCMInputNdx[itsKeyCol] == kCMAbsent;
    pv_data_type_t keyType = pItsCMMetadata->column_definitions[itsKeyCol].type;
    if (ownKey) std::memset(&pItsCMCtValues[itsKeyCol], 0, sizeof(pv_value_t));
    std::vector<rm_match_set_change> changes;
    bool copied = true;
    try {
        changes.assign(pItsCMChanges, pItsCMChanges + number);
    } catch (const std::bad_alloc &) {
        copied = false;
    }
    if (!copied) {
        // No room for a copy: report in place, before the cleanup.
        if (pItsChangeCallback != nullptr)
            pItsChangeCallback(pItsChangeToken, &key, pItsCMChanges, number);
        releaseFetched(counts, freeKey);
        if (ownKey) freeSlot(keyType, key);
        return;
    }
    releaseFetched(counts, freeKey);
    Finally dropKey([&] {
        if (ownKey) freeSlot(keyType, key);
    });
    if (number != 0 && pItsChangeCallback != nullptr)
        pItsChangeCallback(pItsChangeToken, &key, changes.data(), number);
}

void RMBaseTableV1::evaluateChange(pv_value_t **values, pv_uint32_t count) {
    if (pItsCMMetadata == nullptr) return;
    bool freeKey = itsFreeKeyData != 0;
    if (values == nullptr) {
        releaseFetched(pItsCMUseCntsSet, freeKey);
        return;
    }
    for (RMChangeMonitor *m = pItsChangeMonitors; m != nullptr; m = m->pNext)
        if (m->options & RM_MATCH_SET_REMOVE) evaluateMonitor(m, &m->matchBefore);
    const RMColumn *columns = pItsCMMetadata->column_definitions;
    for (pv_uint32_t col = 0; col < itsCMColumns; ++col) {
        if (pItsCMUseCntsSet[col] == 0) continue;
        pv_uint32_t position = pItsCMInputNdx[col];
        if (position == kCMAbsent) continue;
        if (position >= count || values[position] == nullptr) {
            pItsCMInputNdx[col] = kCMAbsent;  // nothing written there: keep the fetched value
            continue;
        }
        if (col != itsKeyCol || freeKey) freeSlot(columns[col].type, pItsCMCtValues[col]);
        pItsCMCtValues[col] = *values[position];
    }
    pv_uint32_t number = 0;
    for (RMChangeMonitor *m = pItsChangeMonitors; m != nullptr; m = m->pNext) {
        if (!(m->options & RM_MATCH_SET_REMOVE) || m->errorCode != 0) continue;
        int after = 0;
        evaluateMonitor(m, &after);
        if (m->errorCode != 0) continue;
        if (m->matchBefore && !after)
            pItsCMChanges[number++] = {m->id, RM_MATCH_SET_CHANGE_REMOVE};
        else if (after && !m->matchBefore)
            pItsCMChanges[number++] = {m->id, RM_MATCH_SET_CHANGE_ADD};
    }
    reportChanges(number, pItsCMUseCntsSet, freeKey);
}

void RMBaseTableV1::evaluateAdd(pv_char_t **names, pv_value_t **values, pv_uint32_t count) {
    if (itsCMNumAdd == 0 || pItsCMMetadata == nullptr) return;
    itsCMNumToGet = 0;
    itsFreeKeyData = 0;
    const RMColumn *columns = pItsCMMetadata->column_definitions;
    for (pv_uint32_t col = 0; col < itsCMColumns; ++col) {
        if (pItsCMUseCntsAdd[col] == 0) continue;
        pv_uint32_t position = findName(names, count, columns[col].name);
        if (position != kCMAbsent && values[position] != nullptr) {
            pItsCMInputNdx[col] = position;
            pItsCMCtValues[col] = *values[position];
        } else {
            std::memset(&pItsCMCtValues[col], 0, sizeof(pv_value_t));
            pItsCMCtValuePtrs[itsCMNumToGet] = &pItsCMCtValues[col];
            pItsCMColPtrs[itsCMNumToGet] = const_cast<pv_char_t *>(columns[col].name);
            ++itsCMNumToGet;
        }
    }
    if (itsCMNumToGet != 0) {
        // The row is found by its key: without one from the caller there
        // is no row to read the defaults of.
        if (pItsCMInputNdx[itsKeyCol] == kCMAbsent) {
            releaseFetched(pItsCMUseCntsAdd, true);
            return;
        }
        try {
            getFieldsByKey(pItsCMCtValues[itsKeyCol], columns[itsKeyCol].type, pItsCMColPtrs,
                           pItsCMCtValuePtrs, itsCMNumToGet);
        } catch (const std::exception &e) {
            traceFetchFailure(e);
            releaseFetched(pItsCMUseCntsAdd, true);
            return;
        }
    }
    pv_uint32_t number = 0;
    for (RMChangeMonitor *m = pItsChangeMonitors; m != nullptr; m = m->pNext) {
        if (!(m->options & RM_MATCH_SET_ADD)) continue;
        if (m->pCompExpr == nullptr) {
            pItsCMChanges[number++] = {m->id, RM_MATCH_SET_CHANGE_ADD};
            continue;
        }
        int match = 0;
        evaluateMonitor(m, &match);
        if (m->errorCode == 0 && match) pItsCMChanges[number++] = {m->id, RM_MATCH_SET_CHANGE_ADD};
    }
    reportChanges(number, pItsCMUseCntsAdd, true);
}

// The destructor's share: every monitor goes with the table.
void RMBaseTableV1::removeAllChangeMonitors() {
    while (pItsChangeMonitors != nullptr) unlinkMonitor(pItsChangeMonitors);
    freeMonitorState();
}
