// Column operations of table data and the public table metadata.
#include <pv/SRTableDat.h>
#include <pv/SRTableFormat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace sr_format;

namespace {

// This column is reserved: users can neither add, rename nor delete it, nor set its default value.
const char kCounterName[] = "RowChangeCounter";

}  // namespace

// Accepts a letter followed by letters, digits or underscores, up to kNameBytes - 1 characters:
// "a_1" passes, "_a", "1a" and "a b" do not. The casts are needed because the character tests are
// undefined for negative values.
int isValidColumnName(const char *name) {
    if (!name) return 0;
    size_t n = std::strlen(name);
    if (n < 1 || n > kNameBytes - 1) return 0;
    if (!std::isalpha(static_cast<unsigned char>(name[0]))) return 0;
    for (size_t i = 1; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (std::isspace(c) || !(std::isalnum(c) || c == '_')) return 0;
    }
    return 1;
}

// Makes room for one more record and counts it at once, before it has any content, so the caller
// must fill it in. The caller also deletes the returned object. Null means that the map could not
// grow, and then the state is unchanged.
SRTableDat::ColumnRecord *SRTableDat::appendColumn() {
    TableState st = state();
    SRMap *cols = itsMaps->columnMap();
    uint32_t at = st.newColumnOffset();
    if (!cols->contains(at, kColumnRecordBytes)) {
        ptrdiff_t d;
        // Grows by ten records at a time, so that not every added column has to enlarge the map.
        if (cols->increase(d, 10 * kColumnRecordBytes) != 0) return nullptr;
    }
    st.newColumnOffset(at + kColumnRecordBytes);
    st.totalColumns(st.totalColumns() + 1);
    return new ColumnRecord(this, at);
}

int SRTableDat::addColumns(sr_column_struct_t *columns, unsigned count, uint8_t user) {
    TableReorganizationControl control(this);
    // Leaves the result in the control object as well as returning it, so the scope knows how the
    // operation ended. Each return below goes through it, and a path that throws sets
    // control.result itself.
    auto done = [&](int rc) { return control.result = rc; };
    if (!columns) return done(SR_NULL_POINTER);
    if (count == 0) return done(SR_NO_COLUMN);
    for (unsigned i = 0; i < count; ++i)
        if (columns[i].type < PV_INT32 || columns[i].type > PV_SD_PTR_ARRAY) return done(35);
    TableState st = state();
    // The first columns a user adds must include the primary key; once a key is established, later
    // calls need not name one.
    if (user && !st.keyColumnIsEstablished()) {
        bool key = false;
        for (unsigned i = 0; i < count; ++i) key = key || columns[i].qualifier == SR_PRIMARY_KEY;
        if (!key) return done(SR_KEY_EXPECTED);
    }
    // Columns are checked and appended one by one. That lets the name lookup find a duplicate
    // within the same call, and it also means that a refused third column comes after two have
    // been appended.
    for (unsigned i = 0; i < count; ++i) {
        const sr_column_struct_t &c = columns[i];
        bool sd = c.type == PV_SD_PTR || c.type == PV_SD_PTR_ARRAY;
        if (sd && !c.sd_defn) return done(SR_INVALID_COLUMN);
        // Only the three qualifiers can be read back as such.
        if (c.qualifier == SR_UNKNOWN_QUALIFIER ||
            static_cast<uint32_t>(c.qualifier) > SR_PRIMARY_KEY)
            return done(SR_INVALID_COLUMN);
        if (sd)
            for (uint32_t f = 0; f < c.sd_defn->number_of_fields; ++f)
                if (static_cast<uint32_t>(c.sd_defn->fields[f].type) > PV_SD_PTR_ARRAY)
                    return done(SR_INVALID_COLUMN);
        if (user &&
            (c.qualifier == SR_SYSTEM || (c.name && std::strcmp(c.name, kCounterName) == 0)))
            return done(SR_INVALID_COLUMN);
        if (!isValidColumnName(c.name)) return done(SR_INVALID_COLUMN);
        if (columnIndexByName(c.name) >= 0) return done(SR_DUPLICATE_COLUMN);
        if (c.qualifier == SR_PRIMARY_KEY) {
            // A key needs an order: without one, every lookup misses and
            // equal keys would be stored twice.
            if (!IsOrderedType(c.type)) return done(SR_INVALID_COLUMN);
            if (st.keyColumnIsEstablished()) return done(SR_DUPLICATE_KEY);
            // The next free offset divided by the record size is the index this column is about to
            // get. It has to be read before appendColumn() moves the offset on.
            st.keyColumnIndex(st.newColumnOffset() / kColumnRecordBytes);
            st.keyColumnIsEstablished(1);
        }
        ColumnRecord *r = appendColumn();
        if (!r) return done(SR_CANNOT_MALLOC);
        try {
            r->name(c.name);
            r->type(c.type);
            r->qualifier(c.qualifier);
            r->defaultValue(c.default_value, itsStoring, 1);
            int rc = r->aggregateInfo(sd ? c.sd_defn : nullptr, itsStoring, 1);
            delete r;
            if (rc) return done(rc);
        } catch (...) {
            delete r;
            control.result = -1;
            throw;
        }
    }
    uint32_t rows = st.totalRows();
    if (rows) {
        SRMap *rm = itsMaps->rowMap();
        // Computed in 64 bits, because the product can pass the 32-bit range of the map's offsets;
        // such a size is refused below before anything is resized.
        uint64_t extra = static_cast<uint64_t>(count) * rows * kSlotBytes;
        uint64_t need = st.newRowOffset() + extra;
        if (need > 0xFFFFFFFFu) return done(SR_CANNOT_MALLOC);
        if (need > rm->totalBytes()) {
            ptrdiff_t d;
            if (rm->increase(d, static_cast<uint32_t>(need - rm->totalBytes())) != 0)
                return done(SR_CANNOT_MALLOC);
        }
        st.newRowOffset(static_cast<uint32_t>(need));
        uint32_t total = st.totalColumns();
        // w is the width of a row before the call and W the width after it. Rows lie packed, so
        // row r moves from r * w to r * W.
        uint32_t w = (total - count) * kSlotBytes, W = total * kSlotBytes;
        std::vector<pv_data_type_t> types(count);
        std::vector<uint32_t> defaults(count);
        for (unsigned k = 0; k < count; ++k) {
            ColumnRecord c(this, (total - count + k) * kColumnRecordBytes);
            types[k] = c.type();
        }
        control.result = -1;  // an exception below leaves the scope failed
        // Goes from the last row to the first, so that a widened row covers only slots already
        // moved. With three rows going from two columns to three, row 2 moves from slots 4-5 to
        // 6-7 with its default in slot 8, then row 1 from 2-3 to 3-4 with its default in 5. Row 0
        // stays and gets slot 2.
        for (uint32_t r = rows; r-- > 0;) {
            RowRecord row(this, r * W);
            for (unsigned k = 0; k < count; ++k) {
                ColumnRecord c(this, (total - count + k) * kColumnRecordBytes);
                // The stored default's address; it may move as the map grows,
                // which the store follows by offset.
                row.copyStored(total - count + k, types[k], c.defaultValue().value());
            }
            // Old and new place can overlap, as slots 2-3 and 3-4 do for row 1 above, so the move
            // must cope with that.
            if (r > 0) rm->move(r * W, r * w, w);
        }
        control.result = 0;
    }
    return done(0);
}

// Copies a column from an existing record and skips the checks of addColumns(), so the source must
// already be a valid column. The definition read from the source is released on each way out.
int SRTableDat::addColumn(ColumnRecord *source) {
    TableState st = state();
    pv_data_type_t t = source->type();
    sr_qualifier_t q = source->qualifier();
    sr_sd_def_t *def = source->aggregateInfo();
    ColumnRecord *r = appendColumn();
    if (!r) {
        FreeAggregateInfo(def);
        return SR_CANNOT_MALLOC;
    }
    int rc = 0;
    try {
        if (q == SR_PRIMARY_KEY) {
            // The record is already appended here, so the index comes from its own offset and not
            // from the next free one.
            st.keyColumnIndex(r->start() / kColumnRecordBytes);
            st.keyColumnIsEstablished(1);
        }
        r->name(source->name());
        r->type(t);
        r->qualifier(q);
        FieldRecord d = source->defaultValue();
        pv_value_t holder;
        // The union only carries the address of the source's stored default; it does not hold a
        // public value of the column's type.
        holder.ptr_char = static_cast<char *>(d.value());
        r->defaultValue(holder, itsStoring, 3);
        rc = r->aggregateInfo(def, itsStoring, 1);
    } catch (...) {
        delete r;
        FreeAggregateInfo(def);
        throw;
    }
    delete r;
    FreeAggregateInfo(def);
    return rc;
}

int SRTableDat::deleteColumns(char **names, unsigned count) {
    TableReorganizationControl control(this);
    auto done = [&](int rc) { return control.result = rc; };
    if (!names) return done(SR_NULL_POINTER);
    if (count == 0) return done(SR_NO_COLUMN);
    TableState st = state();
    uint32_t total = st.totalColumns();
    // Without a key, this value matches no column index, so the comparison below needs no special
    // case.
    uint32_t key = st.keyColumnIsEstablished() ? st.keyColumnIndex() : 0xFFFFFFFFu;
    std::vector<int> index(count);
    std::vector<pv_data_type_t> type(count);
    std::vector<uint8_t> gone(total, 0);
    // All names are checked before anything moves, so a refused name leaves rows and columns as
    // they were. The types are noted now because the records shift later.
    for (unsigned i = 0; i < count; ++i) {
        if (!names[i] || std::strcmp(names[i], kCounterName) == 0) return done(SR_INVALID_COLUMN);
        int at = columnIndexByName(names[i]);
        if (at < 0 || static_cast<uint32_t>(at) == key) return done(SR_INVALID_COLUMN);
        // A name given twice would shrink the column count twice for one
        // compaction of the rows.
        if (gone[at]) return done(SR_INVALID_COLUMN);
        gone[at] = 1;
        index[i] = at;
        type[i] = ColumnRecord(this, at * kColumnRecordBytes).type();
    }
    control.result = -1;
    SRMap *rm = itsMaps->rowMap();
    uint32_t rows = st.totalRows();
    // One forward pass closes the gaps. The write position never passes the read position, so no
    // slot is overwritten before it is read. Dropping column 1 of 3 in two rows moves slots 0, 2,
    // 3 and 5 to 0, 1, 2 and 3.
    uint32_t to = 0;
    for (uint32_t r = 0; r < rows; ++r) {
        for (uint32_t c = 0; c < total; ++c) {
            uint32_t from = (r * total + c) * kSlotBytes;
            if (!gone[c]) {
                if (to != from) rm->move(to, from, kSlotBytes);
                to += kSlotBytes;
            } else {
                ColumnRecord col(this, c * kColumnRecordBytes);
                if (IsVariableType(col.type())) {
                    FieldRecord f(this, rm, from, col.type(), 0);
                    // The bytes of a dropped variable-length value stay where they are and are
                    // only counted as unused.
                    st.variableUnusedBytes(st.variableUnusedBytes() + f.totalLength() + 4);
                }
            }
        }
    }
    st.newRowOffset(st.newRowOffset() - count * rows * kSlotBytes);
    SRMap *cm = itsMaps->columnMap();
    uint32_t columns = total;
    // Removes one record at a time and corrects the rest after each. Dropping columns 1 and 3 of 5
    // first moves three records down, which turns index 3 into 2, and then moves one. A key at
    // index 4 goes to 3 and then to 2.
    for (unsigned i = 0; i < count; ++i) {
        uint32_t at = static_cast<uint32_t>(index[i]);
        ColumnRecord col(this, at * kColumnRecordBytes);
        // The default's length must be read before the move below puts the next column's record in
        // this place.
        if (IsVariableType(type[i]))
            st.variableUnusedBytes(st.variableUnusedBytes() + col.defaultValue().totalLength() + 4);
        if (at + 1 < columns)
            cm->move(at * kColumnRecordBytes, (at + 1) * kColumnRecordBytes,
                     (columns - at - 1) * kColumnRecordBytes);
        --columns;
        if (st.keyColumnIsEstablished() && at < st.keyColumnIndex())
            st.keyColumnIndex(st.keyColumnIndex() - 1);
        for (unsigned j = i + 1; j < count; ++j)
            if (index[j] > index[i]) --index[j];
    }
    st.totalColumns(total - count);
    st.newColumnOffset(st.newColumnOffset() - count * kColumnRecordBytes);
    columnsShrank = 1;
    return done(0);
}

// The order of the tests decides the code: a new name already in use gives SR_ILLEGAL_OPERATION
// even if the old column does not exist. Renaming a column to its present name is refused for the
// same reason.
int SRTableDat::changeColumnName(const SRString &oldName, const SRString &newName) {
    TableState st = state();
    int at = columnIndexByName(oldName);
    if (oldName == kCounterName || (at >= 0 && st.keyColumnIsEstablished() &&
                                    static_cast<uint32_t>(at) == st.keyColumnIndex()))
        return SR_ILLEGAL_OPERATION;
    if (columnIndexByName(newName) >= 0) return SR_ILLEGAL_OPERATION;
    if (at < 0) return SR_NO_COLUMN;
    // The name field holds 255 characters and the zero byte.
    if (newName.length() > kNameBytes - 1) return SR_INVALID_COLUMN;
    ColumnRecord(this, at * kColumnRecordBytes).name(newName);
    return 0;
}

// Only the column record changes. Existing rows hold their own values, copied in when the column
// was added, and keep them.
int SRTableDat::setColumnDefaultValue(const SRString &name, pv_value_t value) {
    TableState st = state();
    int at = columnIndexByName(name);
    if (name == kCounterName || (at >= 0 && st.keyColumnIsEstablished() &&
                                 static_cast<uint32_t>(at) == st.keyColumnIndex()))
        return SR_ILLEGAL_OPERATION;
    if (at < 0) return SR_NO_COLUMN;
    ColumnRecord(this, at * kColumnRecordBytes).defaultValue(value, itsStoring, 0);
    return 0;
}

int SRTableDat::setTableChangeCounter(uint64_t counter) {
    state().tableChangeCounter(counter);
    return 0;
}

// The caller gets the result only on success and releases it with FreeTableMetadata(). With all
// set to 0, column_definitions stays null.
int SRTableDat::getTableMetadata(int all, sr_table_metadata_t **out) {
    if (!out) return SR_NULL_POINTER;
    TableState st = state();
    // Everything that can throw is read before anything is allocated.
    const char *name = st.tableName();
    uint32_t rows = st.totalRows(), columns = st.totalColumns();
    uint64_t counter = st.tableChangeCounter();
    // Zeroed memory lets FreeTableMetadata() run at any later failure, since pointers not yet
    // filled in are null.
    sr_table_metadata_t *m = static_cast<sr_table_metadata_t *>(std::calloc(1, sizeof *m));
    if (!m) return SR_CANNOT_MALLOC;
    m->name = strdup(name);
    m->number_of_rows = rows;
    m->number_of_columns = columns;
    m->table_change_counter = counter;
    m->properties = 0;
    if (!m->name) {
        FreeTableMetadata(m);
        return SR_CANNOT_MALLOC;
    }
    if (all) {
        uint32_t n = m->number_of_columns;
        m->column_definitions =
            static_cast<sr_column_t *>(std::calloc(n ? n : 1, sizeof(sr_column_t)));
        if (!m->column_definitions) {
            FreeTableMetadata(m);
            return SR_CANNOT_MALLOC;
        }
        try {
            for (uint32_t i = 0; i < n; ++i)
                ColumnRecord(this, i * kColumnRecordBytes)
                    .column(m->column_definitions[i], itsReading);
        } catch (...) {
            FreeTableMetadata(m);
            throw;
        }
    }
    *out = m;
    return 0;
}

// number_of_columns tells how many definitions to release, so it must still have the value
// getTableMetadata() gave it.
void SRTableDat::FreeTableMetadata(sr_table_metadata_t *metadata) {
    if (!metadata) return;
    if (metadata->column_definitions) {
        FreeColumnMetadata(metadata->column_definitions, metadata->number_of_columns);
        std::free(metadata->column_definitions);
    }
    std::free(metadata->name);
    std::free(metadata);
}

// Releases what the columns point to but not the array, which stays with the caller. The type
// decides how the default value is freed, so it must be unchanged.
void SRTableDat::FreeColumnMetadata(sr_column_struct_t *columns, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        std::free(columns[i].name);
        FreeField(columns[i].type, columns[i].default_value);
        FreeAggregateInfo(columns[i].sd_defn);
    }
}

void SRTableDat::FreeAggregateInfo(sr_sd_def_t *definition) {
    if (!definition) return;
    // The names are reached through the definition, so they go first.
    for (uint32_t i = 0; i < definition->number_of_fields; ++i)
        std::free(definition->fields[i].name);
    std::free(definition);
}
