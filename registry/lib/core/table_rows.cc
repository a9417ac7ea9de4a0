// Rows of table data: kept in ascending key order, found by key or index,
// read and written field by field, deleted by index.
#include <pv/SRTableDat.h>
#include <pv/SRTableFormat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using namespace sr_format;

namespace {

int respectiveFieldForColumnName(const char *name, char **names, pv_value_t **values,
                                 unsigned count, pv_value_t *&value) {
    for (unsigned i = 0; i < count; ++i)
        if (names[i] && std::strcmp(names[i], name) == 0) {
            value = values[i];
            return 1;
        }
    value = nullptr;
    return 0;
}

bool asciiOnly(const char *s) {
    for (; *s; ++s)
        if (static_cast<unsigned char>(*s) >= 0x80) return false;
    return true;
}

// The key a caller gives, as the stored fields hold it: a client string in
// UTF-8 whatever the caller's code set.
struct StoredKey {
    pv_value_t value;
    char *converted = nullptr;
    ~StoredKey() { std::free(converted); }
};

}  // namespace

int SRTableDat::keyPosition() {
    TableState st = state();
    if (!st.keyColumnIsEstablished()) return -1;
    uint32_t total = st.totalColumns();
    uint32_t key = st.keyColumnIndex();
    if (key >= total) throw SRException(SR_INCONSISTENT_FILE_COPIES);
    const char *keyName = ColumnRecord(this, key * kColumnRecordBytes).name();
    for (uint32_t i = 0; i < total; ++i)
        if (std::strcmp(ColumnRecord(this, i * kColumnRecordBytes).name(), keyName) == 0)
            return static_cast<int>(i);
    return -1;
}

namespace {

// The stored key field of a row as CompareFields takes it.
pv_value_t keyField(SRTableDat *t, uint32_t rowStart, uint32_t position, pv_data_type_t type) {
    SRTableDat::FieldRecord f(t, t->maps()->rowMap(), rowStart + position * kSlotBytes, type, 0);
    pv_value_t v;
    void *p = f.value();
    if (SRTableDat::IsVariableType(type))
        v.ptr_char = static_cast<char *>(p);
    else
        std::memcpy(&v, p, 8);
    return v;
}

}  // namespace

int SRTableDat::rowIndexForKey(const pv_value_t &key, unsigned &index, unsigned linearLimit) {
    return findKey(key, index, linearLimit, false);
}

int SRTableDat::findKey(const pv_value_t &key, unsigned &index, unsigned linearLimit, bool stored) {
    int position = keyPosition();
    if (position < 0) return -1;
    uint32_t pos = static_cast<uint32_t>(position);
    pv_data_type_t type = ColumnRecord(this, pos * kColumnRecordBytes).type();
    StoredKey k;
    k.value = key;
    if (type == PV_CHAR_PTR) {
        if (!k.value.ptr_char) k.value.ptr_char = cu_ptr_empty_char_1;
        bool plain = stored || !itsStoring || (itsStoring->cui_codeset_flags & CU_CODESET_UTF8) ||
                     ((itsStoring->cui_codeset_flags & CU_CODESET_ASCII_COMPATIBLE) &&
                      asciiOnly(k.value.ptr_char));
        if (!plain) {
            size_t inLength = 0, outLength = 0;
            int rc = cu_iconv_str_1(itsStoring, 0, k.value.ptr_char, &inLength, &k.converted,
                                    &outLength);
            if (rc != 0)
                throw SRException(static_cast<int>(0xFFFFF000u | static_cast<uint32_t>(rc)));
            k.value.ptr_char = k.converted;
        }
    } else if (type == PV_BINARY_PTR && !k.value.ptr_binary) {
        k.value.ptr_binary = cu_ptr_empty_binary_1;
    } else if (type == PV_RSRC_HANDLE_PTR && !k.value.ptr_rsrc_handle) {
        k.value.ptr_rsrc_handle = cu_ptr_invld_rsrc_hndl_1;
    }
    index = 0;
    uint32_t rows = state().totalRows();
    if (rows == 0) return 1;
    if (rows < linearLimit) {
        for (uint32_t r = 0; r < rows; ++r)
            if (CompareFields(k.value, keyField(this, rowStart(r), pos, type), type) == 0) {
                index = r;
                return 0;
            }
        index = rows;
        return 1;
    }
    // Signed bounds: high becomes -1 below the first row.
    int64_t low = 0, high = static_cast<int64_t>(rows) - 1;
    while (high >= low) {
        int64_t middle = (low + high) / 2;
        int c = CompareFields(keyField(this, rowStart(static_cast<uint32_t>(middle)), pos, type),
                              k.value, type);
        if (c == 0) {
            index = static_cast<unsigned>(middle);
            return 0;
        }
        if (c < 0)
            low = middle + 1;
        else
            high = middle - 1;
    }
    index = static_cast<unsigned>(low);
    return 1;
}

SRTableDat::RowRecord *SRTableDat::insertRow(unsigned index) {
    TableState st = state();
    uint32_t width = st.totalColumns() * kSlotBytes;
    SRMap *rm = itsMaps->rowMap();
    uint32_t end = st.newRowOffset();
    if (!rm->contains(end, width)) {
        ptrdiff_t d;
        if (rm->increase(d, st.totalColumns() * 160) != 0) return nullptr;
    }
    st.newRowOffset(end + width);
    uint32_t rows = st.totalRows();
    if (index < rows) rm->move((index + 1) * width, index * width, (rows - index) * width);
    st.totalRows(rows + 1);
    return new RowRecord(this, index * width);
}

int SRTableDat::storeCounter(RowRecord &row, uint64_t counter) {
    pv_value_t v;
    v.val_uint64 = counter;
    return row.value(state().rowChangeCounterColumnIndex(), PV_UINT64, v, itsStoring, 0);
}

int SRTableDat::addRow(char **names, pv_value_t **values, unsigned count, uint8_t useCounter,
                       uint64_t counter) {
    TableReorganizationControl control(this);
    auto done = [&](int rc) { return control.result = rc; };
    if (!names || !values) return done(SR_NULL_POINTER);
    if (count == 0) return done(SR_NO_COLUMN);
    TableState st = state();
    if (!st.keyColumnIsEstablished()) return done(SR_KEY_NOT_ESTABLISHED);
    for (unsigned i = 0; i < count; ++i)
        if (!names[i] || columnIndexByName(names[i]) < 0) return done(SR_NO_COLUMN);
    const char *keyName = ColumnRecord(this, st.keyColumnIndex() * kColumnRecordBytes).name();
    pv_value_t *keyValue;
    if (!respectiveFieldForColumnName(keyName, names, values, count, keyValue) || !keyValue)
        return done(SR_KEY_EXPECTED);
    unsigned at;
    int found = rowIndexForKey(*keyValue, at, 0);
    if (found == 0) return done(SR_DUPLICATE_KEY);
    if (found < 0) return done(SR_KEY_EXPECTED);
    std::unique_ptr<RowRecord> row(insertRow(at));
    if (!row) return done(SR_CANNOT_MALLOC);
    uint32_t total = st.totalColumns();
    uint32_t counterColumn = st.rowChangeCounterColumnIndex();
    for (uint32_t i = 0; i < total; ++i) {
        ColumnRecord c(this, i * kColumnRecordBytes);
        if (i == counterColumn) {
            storeCounter(*row, useCounter ? counter : st.tableChangeCounter());
            continue;
        }
        pv_value_t *given;
        if (respectiveFieldForColumnName(c.name(), names, values, count, given) && given)
            row->value(i, c.type(), *given, itsStoring, 1);
        else
            row->copyStored(i, c.type(), c.defaultValue().value());
    }
    return done(0);
}

int SRTableDat::addRow(pv_value_t **values, uint8_t useCounter, uint64_t counter) {
    return addRowOfColumns(values, 1, useCounter, counter);
}

int SRTableDat::addRow(pv_value_t *values, uint8_t useCounter, uint64_t counter) {
    if (!values) return SR_NULL_POINTER;
    uint32_t total = state().totalColumns();
    std::vector<pv_value_t *> pointers(total ? total - 1 : 0);
    for (size_t i = 0; i < pointers.size(); ++i) pointers[i] = &values[i];
    return addRowOfColumns(pointers.data(), 3, useCounter, counter);
}

int SRTableDat::addRowOfColumns(pv_value_t **values, uint8_t mode, uint8_t useCounter,
                                uint64_t counter) {
    TableReorganizationControl control(this);
    auto done = [&](int rc) { return control.result = rc; };
    TableState st = state();
    if (!st.keyColumnIsEstablished()) return done(SR_KEY_NOT_ESTABLISHED);
    if (!values) return done(SR_NULL_POINTER);
    uint32_t key = st.keyColumnIndex();
    if (key == 0 || !values[key - 1]) return done(SR_KEY_EXPECTED);
    unsigned at;
    // A key in stored form is already UTF-8.
    int found = findKey(*values[key - 1], at, 0, mode == 3);
    if (found == 0) return done(SR_DUPLICATE_KEY);
    if (found < 0) return done(SR_KEY_EXPECTED);
    std::unique_ptr<RowRecord> row(insertRow(at));
    if (!row) return done(SR_CANNOT_MALLOC);
    storeCounter(*row, useCounter ? counter : st.tableChangeCounter());
    uint32_t total = st.totalColumns();
    for (uint32_t i = 1; i < total; ++i)
        row->value(i, ColumnRecord(this, i * kColumnRecordBytes).type(), *values[i - 1], itsStoring,
                   mode);
    return done(0);
}

int SRTableDat::findRow(const pv_value_t *key, int row, unsigned &index) {
    if (key) {
        if (rowIndexForKey(*key, index, 8) != 0) return SR_KEY_NOT_FOUND;
        return 0;
    }
    if (row < 0 || static_cast<uint32_t>(row) >= state().totalRows()) return SR_INVALID_ROW_INDEX;
    index = static_cast<unsigned>(row);
    return 0;
}

namespace {

// One column cursor for a whole call: names in column order cost one
// comparison each.
struct CircularMatch {
    SRTableDat *table;
    uint32_t total;
    uint32_t cursor = 0;
    int next(const char *name) {
        if (!name) return -1;
        for (uint32_t k = 0; k < total; ++k) {
            uint32_t c = cursor;
            cursor = (cursor + 1) % total;
            if (std::strcmp(SRTableDat::ColumnRecord(table, c * kColumnRecordBytes).name(), name) ==
                0)
                return static_cast<int>(c);
        }
        return -1;
    }
};

}  // namespace

int SRTableDat::getFieldByKey(const pv_value_t &key, const SRString &name, pv_value_t *out) {
    if (!out) return SR_NULL_POINTER;
    unsigned r;
    if (int rc = findRow(&key, 0, r)) return rc;
    int c = columnIndexByName(name);
    if (c < 0) return SR_NO_COLUMN;
    RowRecord(this, rowStart(r)).value(static_cast<uint32_t>(c)).field(*out, itsReading);
    return 0;
}

int SRTableDat::getFieldByIndex(int row, const SRString &name, pv_value_t *out) {
    if (!out) return SR_NULL_POINTER;
    unsigned r;
    if (int rc = findRow(nullptr, row, r)) return rc;
    int c = columnIndexByName(name);
    if (c < 0) return SR_NO_COLUMN;
    RowRecord(this, rowStart(r)).value(static_cast<uint32_t>(c)).field(*out, itsReading);
    return 0;
}

namespace {

int getMany(SRTableDat *t, unsigned r, uint32_t start, char **names, unsigned count,
            pv_value_t **outs) {
    (void)r;
    CircularMatch m{t, t->getNumberOfColumns()};
    SRTableDat::RowRecord row(t, start);
    for (unsigned i = 0; i < count; ++i) {
        int c = m.next(names[i]);
        if (c < 0) return SR_NO_COLUMN;
        row.value(static_cast<uint32_t>(c)).field(*outs[i], t->readingConverter());
    }
    return 0;
}

}  // namespace

int SRTableDat::getFieldsByKey(const pv_value_t &key, char **names, unsigned count,
                               pv_value_t **outs) {
    if (!outs) return SR_NULL_POINTER;
    unsigned r;
    if (int rc = findRow(&key, 0, r)) return rc;
    return getMany(this, r, rowStart(r), names, count, outs);
}

int SRTableDat::getFieldsByIndex(int row, char **names, unsigned count, pv_value_t **outs) {
    if (!outs) return SR_NULL_POINTER;
    unsigned r;
    if (int rc = findRow(nullptr, row, r)) return rc;
    return getMany(this, r, rowStart(r), names, count, outs);
}

namespace {

bool protectedColumn(SRTableDat *t, uint32_t c) {
    SRTableDat::TableState st = t->state();
    return c == st.rowChangeCounterColumnIndex() ||
           (st.keyColumnIsEstablished() && c == st.keyColumnIndex());
}

}  // namespace

int SRTableDat::setFieldByKey(const pv_value_t &key, const SRString &name, pv_value_t *value,
                              uint8_t useCounter, uint32_t counter) {
    if (!value) return SR_NULL_POINTER;
    unsigned r;
    if (int rc = findRow(&key, 0, r)) return rc;
    int c = columnIndexByName(name);
    if (c < 0) return SR_NO_COLUMN;
    if (protectedColumn(this, static_cast<uint32_t>(c))) return SR_INVALID_COLUMN;
    return setFieldByIndex(static_cast<int>(r), static_cast<unsigned>(c), value, useCounter,
                           counter);
}

int SRTableDat::setFieldByIndex(int row, const SRString &name, pv_value_t *value,
                                uint8_t useCounter, uint32_t counter) {
    if (!value) return SR_NULL_POINTER;
    unsigned r;
    if (int rc = findRow(nullptr, row, r)) return rc;
    int c = columnIndexByName(name);
    if (c < 0) return SR_NO_COLUMN;
    if (protectedColumn(this, static_cast<uint32_t>(c))) return SR_INVALID_COLUMN;
    return setFieldByIndex(static_cast<int>(r), static_cast<unsigned>(c), value, useCounter,
                           counter);
}

namespace {

int setMany(SRTableDat *t, uint32_t start, char **names, unsigned count, pv_value_t **values) {
    CircularMatch m{t, t->getNumberOfColumns()};
    SRTableDat::RowRecord row(t, start);
    pv_value_t v;
    v.val_uint64 = t->state().tableChangeCounter();
    row.value(t->state().rowChangeCounterColumnIndex(), PV_UINT64, v, t->storingConverter(), 0);
    for (unsigned i = 0; i < count; ++i) {
        int c = m.next(names ? names[i] : nullptr);
        if (c < 0) return SR_NO_COLUMN;
        if (protectedColumn(t, static_cast<uint32_t>(c))) return SR_INVALID_COLUMN;
        uint32_t col = static_cast<uint32_t>(c);
        row.value(col, row.value(col).type(), *values[i], t->storingConverter(), 0);
    }
    return 0;
}

bool anyNull(pv_value_t **values, unsigned count) {
    if (!values) return true;
    for (unsigned i = 0; i < count; ++i)
        if (!values[i]) return true;
    return false;
}

}  // namespace

int SRTableDat::setFieldsByKey(const pv_value_t &key, char **names, unsigned count,
                               pv_value_t **values) {
    if (anyNull(values, count)) return SR_NULL_POINTER;
    unsigned r;
    if (int rc = findRow(&key, 0, r)) return rc;
    return setMany(this, rowStart(r), names, count, values);
}

int SRTableDat::setFieldsByIndex(int row, char **names, unsigned count, pv_value_t **values) {
    if (anyNull(values, count)) return SR_NULL_POINTER;
    unsigned r;
    if (int rc = findRow(nullptr, row, r)) return rc;
    return setMany(this, rowStart(r), names, count, values);
}

// ---- Position forms

int SRTableDat::getFieldByKey(const pv_value_t &key, unsigned position, pv_value_t *out) {
    unsigned r;
    if (int rc = findRow(&key, 0, r)) return rc;
    RowRecord(this, rowStart(r)).value(position).field(*out, itsReading);
    return 0;
}

int SRTableDat::getFieldsByKey(const pv_value_t &key, unsigned *positions, unsigned count,
                               pv_value_t **outs) {
    unsigned r;
    return getFieldsByKey(key, positions, count, outs, r);
}

int SRTableDat::getFieldsByKey(const pv_value_t &key, unsigned *positions, unsigned count,
                               pv_value_t **outs, unsigned &rowIndex) {
    if (int rc = findRow(&key, 0, rowIndex)) return rc;
    return getFieldsByIndex(static_cast<int>(rowIndex), positions, count, outs);
}

int SRTableDat::getFieldByIndex(int row, unsigned position, pv_value_t *out) {
    unsigned r;
    if (int rc = findRow(nullptr, row, r)) return rc;
    RowRecord(this, rowStart(r)).value(position).field(*out, itsReading);
    return 0;
}

int SRTableDat::getFieldsByIndex(int row, unsigned *positions, unsigned count, pv_value_t **outs) {
    unsigned r;
    if (int rc = findRow(nullptr, row, r)) return rc;
    RowRecord rr(this, rowStart(r));
    for (unsigned i = 0; i < count; ++i) rr.value(positions[i]).field(*outs[i], itsReading);
    return 0;
}

int SRTableDat::setFieldByKey(const pv_value_t &key, unsigned position, pv_value_t *value,
                              uint8_t useCounter, uint32_t counter) {
    unsigned r;
    if (int rc = findRow(&key, 0, r)) return rc;
    return setFieldByIndex(static_cast<int>(r), position, value, useCounter, counter);
}

int SRTableDat::setFieldByIndex(int row, unsigned position, pv_value_t *value, uint8_t useCounter,
                                uint32_t counter) {
    unsigned r;
    if (int rc = findRow(nullptr, row, r)) return rc;
    RowRecord rr(this, rowStart(r));
    rr.value(position, rr.value(position).type(), *value, itsStoring, 0);
    // A value store may reorganise; the row cursor addresses by offset.
    return storeCounter(rr, useCounter ? counter : state().tableChangeCounter());
}

int SRTableDat::setFieldsByKey(const pv_value_t &key, unsigned *positions, unsigned count,
                               pv_value_t **values) {
    unsigned r;
    if (int rc = findRow(&key, 0, r)) return rc;
    return setFieldsByIndex(static_cast<int>(r), positions, count, values);
}

int SRTableDat::setFieldsByIndex(int row, unsigned *positions, unsigned count,
                                 pv_value_t **values) {
    unsigned r;
    if (int rc = findRow(nullptr, row, r)) return rc;
    RowRecord rr(this, rowStart(r));
    storeCounter(rr, state().tableChangeCounter());
    for (unsigned i = 0; i < count; ++i)
        rr.value(positions[i], rr.value(positions[i]).type(), *values[i], itsStoring, 0);
    return 0;
}

int SRTableDat::DeleteRows(SRTableDat *table, unsigned *indexes, unsigned count) {
    TableReorganizationControl control(table);
    auto done = [&](int rc) { return control.result = rc; };
    TableState st = table->state();
    uint32_t total = st.totalColumns();
    std::vector<pv_data_type_t> types(total);
    for (uint32_t c = 0; c < total; ++c)
        types[c] = ColumnRecord(table, c * kColumnRecordBytes).type();
    uint32_t width = total * kSlotBytes;
    SRMap *rm = table->itsMaps->rowMap();
    std::vector<unsigned> list(indexes, indexes + count);
    for (unsigned i = 0; i < count; ++i) {
        uint32_t rows = st.totalRows();
        unsigned at = list[i];
        if (at >= rows) return done(SR_INVALID_ROW_INDEX);
        uint32_t start = table->rowStart(at);
        for (uint32_t c = 0; c < total; ++c)
            if (IsVariableType(types[c])) {
                FieldRecord f(table, rm, start + c * kSlotBytes, types[c], 0);
                st.variableUnusedBytes(st.variableUnusedBytes() + f.totalLength() + 4);
            }
        if (at + 1 < rows) rm->move(at * width, (at + 1) * width, (rows - at - 1) * width);
        st.totalRows(rows - 1);
        // The row end moves with the count, or a reopened table fails its
        // state check; the commit trims the freed bytes.
        st.newRowOffset(st.newRowOffset() - width);
        table->rowsShrank = 1;
        for (unsigned j = i + 1; j < count; ++j)
            if (list[j] > at) --list[j];
    }
    return done(0);
}
