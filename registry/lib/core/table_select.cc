// Selection by expression over the stored rows, deletion by selection, and
// the merge of one table into another by key.
#include <pv/SRTableDat.h>
#include <pv/SRTableFormat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using namespace sr_format;

namespace {

int coded(int id) { return static_cast<int>(0x80000000u | static_cast<uint32_t>(id)); }

}  // namespace

int SRTableDat::ValidateColumnCallback(void *context, pv_char_t *name, pv_uint32_t,
                                       pv_int32_t parent, cu_validate_data_t *out) {
    SRTableDat *t = *static_cast<SRTableDat **>(context);
    try {
        if (parent == -1) {
            ColumnRecord *r;
            int at = t->columnIndexAndRecordByName(name, r);
            if (at < 0) return -1;
            out->id = static_cast<pv_uint32_t>(at);
            out->type = r->type();
            delete r;
            return 0;
        }
        if (parent < 0 || static_cast<uint32_t>(parent) >= t->state().totalColumns()) return -1;
        // Only structured-data columns have element names.
        sr_sd_def_t *d =
            ColumnRecord(t, static_cast<uint32_t>(parent) * kColumnRecordBytes).aggregateInfo();
        if (!d) return -1;
        int rc = -1;
        for (uint32_t i = 0; i < d->number_of_fields; ++i)
            if (std::strcmp(d->fields[i].name, name) == 0) {
                out->id = i;
                out->type = d->fields[i].type;
                rc = 0;
                break;
            }
        FreeAggregateInfo(d);
        return rc;
    } catch (const SRException &) {
        return -1;
    }
}

int SRTableDat::compileSelection(const char *selection, cu_compiled_expr_t &expr) {
    expr = nullptr;
    char *text = nullptr;
    if (itsStoring) {
        size_t inLength = 0, outLength = 0;
        int rc = cu_iconv_str_1(itsStoring, 0, selection, &inLength, &text, &outLength);
        if (rc != 0) return coded(rc);
    }
    SRTableDat *self = this;
    int rc = cu_comp_expr_1(text ? text : selection, 0, ValidateColumnCallback, &self, &expr);
    std::free(text);
    if (rc != 0) {
        expr = nullptr;
        return coded(rc);
    }
    return 0;
}

int SRTableDat::matchRow(cu_compiled_expr_t expr, uint32_t start, RowCopy &copy) {
    int result = 0;
    uint32_t total = state().totalColumns();
    // The evaluator reads values through record pointers, and stored entries
    // are packed: it gets a copy of the row whose entries start 4 bytes
    // before an 8-byte boundary. Slot offsets count from the bytes after
    // each entry's length word.
    if (copy.types.size() != total) {
        copy.types.resize(total);
        for (uint32_t c = 0; c < total; ++c)
            copy.types[c] = ColumnRecord(this, c * kColumnRecordBytes).type();
    }
    copy.slots.assign(total, 0);
    copy.entries.clear();
    std::memcpy(copy.slots.data(), itsMaps->rowMap()->locate(start), total * kSlotBytes);
    const SRMap *var = itsMaps->variableMap();
    for (uint32_t c = 0; c < total; ++c) {
        if (!IsVariableType(copy.types[c])) continue;
        uint32_t at;
        std::memcpy(&at, &copy.slots[c], 4);
        uint32_t length = entryLength(at);
        uint32_t to = static_cast<uint32_t>(copy.entries.size() * 8);
        copy.entries.resize(copy.entries.size() + (8 + length + 7) / 8);
        std::memcpy(reinterpret_cast<uint8_t *>(copy.entries.data()) + to + 4, var->locate(at),
                    4 + length);
        to += 4;
        std::memcpy(&copy.slots[c], &to, 4);
    }
    const void *base = reinterpret_cast<uint8_t *>(copy.entries.data()) + 4;
    int rc = cu_exec_expr_1(expr, CU_EXPR_OPT_BASE, copy.slots.data(), total, &result, base);
    if (rc == CU_EXPR_ESDINDEX || rc == CU_EXPR_EINDEX || rc == CU_EXPR_EELEMENT) return 0;
    if (rc != 0) return coded(rc);
    return result != 0;
}

namespace {

struct Compiled {
    cu_compiled_expr_t expr = nullptr;
    ~Compiled() {
        if (expr) cu_free_expr_1(expr, 0);
    }
};

}  // namespace

int SRTableDat::select(char **names, unsigned count, SRTableDat *&result, const char *selection) {
    TableState st = state();
    std::unique_ptr<SRTableDat> out(new SRTableDat(
        SRString(""), SR_TRANSIENT, SRString(""), itsStoring, itsReading, st.tableChangeCounter()));
    result = nullptr;
    out->checkpoint(1, 0);
    uint32_t total = st.totalColumns();
    std::vector<uint32_t> positions;
    std::vector<pv_data_type_t> types;
    auto named = [&](const char *n) {
        for (unsigned i = 0; i < count; ++i)
            if (names[i] && std::strcmp(names[i], n) == 0) return true;
        return false;
    };
    bool all = !names || count == 0;
    long remaining = count;
    if (!all && named("RowChangeCounter")) --remaining;
    for (uint32_t c = 1; c < total; ++c) {
        ColumnRecord col(this, c * kColumnRecordBytes);
        bool chosen = all;
        if (!all) {
            bool given = named(col.name());
            if (given) --remaining;
            chosen = given || col.qualifier() == SR_PRIMARY_KEY;
        }
        if (!chosen) continue;
        if (int rc = out->addColumn(&col)) return rc;
        positions.push_back(c);
        types.push_back(col.type());
    }
    if (!all && remaining != 0) return SR_NO_COLUMN;
    Compiled compiled;
    RowCopy copy;
    if (selection)
        if (int rc = compileSelection(selection, compiled.expr)) return rc;
    uint32_t rows = st.totalRows();
    uint32_t counterColumn = st.rowChangeCounterColumnIndex();
    std::vector<pv_value_t> values(positions.size() + 1);
    for (uint32_t r = 0; r < rows; ++r) {
        uint32_t start = rowStart(r);
        if (compiled.expr) {
            int m = matchRow(compiled.expr, start, copy);
            if (m < 0) return m;
            if (m == 0) continue;
        }
        RowRecord row(this, start);
        for (size_t k = 0; k < positions.size(); ++k) {
            void *p = row.value(positions[k]).value();
            if (IsVariableType(types[k]))
                values[k].ptr_char = static_cast<char *>(p);
            else
                std::memcpy(&values[k], p, 8);
        }
        pv_value_t counter;
        std::memcpy(&counter, row.value(counterColumn).value(), 8);
        out->addRow(values.data(), 1, counter.val_uint64);
    }
    if (int rc = out->synchronize()) return rc;
    result = out.release();
    return 0;
}

int SRTableDat::deleteRows(const char *selection) {
    TableState st = state();
    uint32_t rows = st.totalRows();
    if (rows == 0) return SR_NO_DATA;
    std::vector<unsigned> list;
    list.reserve(rows);
    if (selection) {
        Compiled compiled;
        RowCopy copy;
        if (int rc = compileSelection(selection, compiled.expr)) return rc;
        for (uint32_t r = 0; r < rows; ++r) {
            int m = matchRow(compiled.expr, rowStart(r), copy);
            if (m < 0) return m;
            if (m) list.push_back(r);
        }
    } else {
        for (uint32_t r = 0; r < rows; ++r) list.push_back(r);
    }
    return DeleteRows(this, list.data(), static_cast<unsigned>(list.size()));
}

int SRTableDat::setField(unsigned row, uint32_t position, pv_value_t *value, uint64_t counter) {
    RowRecord rr(this, rowStart(row));
    rr.value(position, rr.value(position).type(), *value, itsStoring, 0);
    return storeCounter(rr, counter);
}

namespace {

// A value read in client form, freed at the end of its scope.
struct Client {
    pv_data_type_t type;
    pv_value_t v{};
    explicit Client(pv_data_type_t t) : type(t) {}
    ~Client() { SRTableDat::FreeField(type, v); }
};

}  // namespace

int SRTableDat::mergeTable(SRTableDat *target) {
    TableReorganizationControl control(target);
    auto done = [&](int rc) { return control.result = rc; };
    TableState st = state();
    uint32_t total = st.totalColumns();
    for (uint32_t c = 0; c < total; ++c) {
        ColumnRecord col(this, c * kColumnRecordBytes);
        ColumnRecord *tr;
        target->columnIndexAndRecordByName(col.name(), tr);
        std::unique_ptr<ColumnRecord> owned(tr);
        if (tr) {
            if (tr->type() != col.type() || tr->qualifier() != col.qualifier())
                return done(SR_DUPLICATE_COLUMN);
            Client mine(col.type()), theirs(col.type());
            col.defaultValue().field(mine.v, itsReading);
            tr->defaultValue().field(theirs.v, target->itsReading);
            if (CompareFields(mine.v, theirs.v, col.type()) != 0)
                target->setColumnDefaultValue(SRString(col.name()), mine.v);
        } else {
            if (col.qualifier() == SR_PRIMARY_KEY) return done(SR_INVALID_COLUMN);
            sr_column_struct_t def;
            col.column(def, itsReading);
            try {
                target->addColumns(&def, 1, 1);
            } catch (...) {
                FreeColumnMetadata(&def, 1);
                throw;
            }
            FreeColumnMetadata(&def, 1);
        }
    }
    int keyAt = keyPosition();
    // A table without a key holds no rows.
    if (keyAt < 0) return done(0);
    uint32_t key = static_cast<uint32_t>(keyAt);
    pv_data_type_t keyType = ColumnRecord(this, key * kColumnRecordBytes).type();
    uint32_t rows = st.totalRows();
    std::vector<char *> names(total);
    for (uint32_t c = 0; c < total; ++c)
        names[c] = const_cast<char *>(ColumnRecord(this, c * kColumnRecordBytes).name());
    for (uint32_t r = 0; r < rows; ++r) {
        RowRecord row(this, rowStart(r));
        Client k(keyType);
        row.value(key).field(k.v, itsReading);
        unsigned at;
        if (target->rowIndexForKey(k.v, at, 8) == 0) continue;
        std::vector<pv_value_t> fields(total);
        std::vector<pv_value_t *> pointers(total);
        std::vector<pv_data_type_t> types(total);
        uint32_t made = 0;
        try {
            for (; made < total; ++made) {
                types[made] = ColumnRecord(this, made * kColumnRecordBytes).type();
                row.value(made).field(fields[made], itsReading);
                pointers[made] = &fields[made];
            }
            // Column names point into our own map, which the target never moves.
            std::vector<char *> copies(total);
            for (uint32_t c = 0; c < total; ++c) copies[c] = strdup(names[c]);
            target->addRow(copies.data(), pointers.data(), total, 0, 0);
            for (char *p : copies) std::free(p);
        } catch (...) {
            for (uint32_t c = 0; c < made; ++c) FreeField(types[c], fields[c]);
            throw;
        }
        for (uint32_t c = 0; c < total; ++c) FreeField(types[c], fields[c]);
    }
    // The source's counter is kept whole, not cut to 32 bits.
    uint64_t counter = st.tableChangeCounter();
    uint32_t counterColumn = st.rowChangeCounterColumnIndex();
    for (uint32_t r = 0; r < rows; ++r) {
        RowRecord row(this, rowStart(r));
        Client k(keyType);
        row.value(key).field(k.v, itsReading);
        for (uint32_t c = 0; c < total; ++c) {
            if (c == counterColumn || c == key) continue;
            ColumnRecord col(this, c * kColumnRecordBytes);
            SRString name(col.name());
            Client theirs(col.type()), mine(col.type());
            if (int rc = target->getFieldByKey(k.v, name, &theirs.v)) return done(rc);
            row.value(c).field(mine.v, itsReading);
            if (CompareFields(mine.v, theirs.v, col.type()) == 0) continue;
            unsigned at;
            if (target->rowIndexForKey(k.v, at, 8) != 0) return done(SR_KEY_NOT_FOUND);
            int position = target->columnIndexByName(name);
            if (position < 0) return done(SR_NO_COLUMN);
            if (int rc = target->setField(at, static_cast<uint32_t>(position), &mine.v, counter))
                return done(rc);
        }
    }
    return done(0);
}
