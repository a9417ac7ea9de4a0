// Whole-table operations: the flat form, the dump, and the compaction of
// the variable map once half of it is unused.
#include <pv/SRTableDat.h>
#include <pv/SRTableFormat.h>

#include <cstring>
#include <exception>
#include <vector>

using namespace sr_format;

// Switches reorganization off for the lifetime of the object and remembers the former setting.
// With nested controls the inner one saves 0 and puts 0 back, so only the outermost can trigger a
// compaction, after the whole change is done.
SRTableDat::TableReorganizationControl::TableReorganizationControl(SRTableDat *table)
    : itsTable(table), itsOuterAllowed(table->reorganizationAllowed) {
    table->reorganizationAllowed = 0;
}

SRTableDat::TableReorganizationControl::~TableReorganizationControl() {
    // Must come before the call below, which returns at once while the flag is still 0.
    itsTable->reorganizationAllowed = itsOuterAllowed;
    // Never while an exception unwinds: a throw from here would end the
    // process, and the change is being abandoned anyway.
    if (result == 0 && std::uncaught_exceptions() == 0) ReorganizeIfNecessary(itsTable);
}

// Compacts when at least half of the bytes are unused: of 1000 bytes, 500 unused trigger it and
// 499 do not. The test against 0 stops an empty map, where 0 >= 0 would hold.
void SRTableDat::ReorganizeIfNecessary(SRTableDat *table) {
    if (!table->reorganizationAllowed) return;
    TableState st = table->state();
    uint32_t unused = st.variableUnusedBytes();
    if (unused != 0 && unused >= st.variableTotalBytes() / 2) table->reorganize();
}

// Copies the entries that columns and rows refer to into a new image, rewriting each reference as
// it goes, then puts the image over the variable map. Entries nothing refers to are dropped that
// way. A reference must be visited just once, since after that it holds a new offset that means
// nothing in the old map.
void SRTableDat::reorganize() {
    TableState st = state();
    SRMap *var = itsMaps->variableMap();
    std::vector<uint8_t> kept;
    // The min keeps the subtraction from wrapping below zero. This is only a size hint; the vector
    // grows if more is kept.
    kept.reserve(st.variableTotalBytes() -
                 std::min(st.variableUnusedBytes(), st.variableTotalBytes()));
    // Appends one entry, its 4-byte length included, and returns its new offset. Entries of 10 and
    // 6 bytes land at 0 and 14 and leave the image 24 bytes long.
    auto keep = [&](uint32_t offset) -> uint32_t {
        uint32_t length = entryLength(offset);
        uint32_t at = static_cast<uint32_t>(kept.size());
        const uint8_t *p = var->locate(offset);
        kept.insert(kept.end(), p, p + 4 + length);
        return at;
    };
    uint32_t total = st.totalColumns(), rows = st.totalRows();
    std::vector<pv_data_type_t> types(total);
    for (uint32_t c = 0; c < total; ++c) {
        ColumnRecord col(this, c * kColumnRecordBytes);
        // Remembered so that the row loop need not open the column records again for every slot.
        types[c] = col.type();
        if (IsVariableType(types[c])) col.valueAsOffset(keep(col.valueAsOffset()));
        // Every column keeps its definition: a selection copies it whatever
        // the column's type.
        col.aggregateInfoAsOffset(keep(col.aggregateInfoAsOffset()));
    }
    for (uint32_t r = 0; r < rows; ++r) {
        RowRecord row(this, rowStart(r));
        for (uint32_t c = 0; c < total; ++c)
            if (IsVariableType(types[c])) row.valueAsOffset(c, keep(row.valueAsOffset(c)));
    }
    uint32_t size = static_cast<uint32_t>(kept.size());
    ptrdiff_t d;
    // The old map is overwritten only now, because keep reads from it until the last row is done.
    if (size)
        if (int rc = var->set(0, kept.data(), size, d, 0, 0)) throw SRException(rc);
    st.variableTotalBytes(size);
    st.variableUnusedBytes(0);
    variableBytesToKeep = size;
}

// Must match what Flatten writes: the four sections plus 16 bytes for their sizes. Three rows of
// two columns count as six slots.
unsigned SRTableDat::Sizeof(SRTableDat *table) {
    TableState st = table->state();
    return st.stateTotalBytes() + st.totalColumns() * kColumnRecordBytes +
           st.totalRows() * kSlotBytes * st.totalColumns() + st.variableTotalBytes() + 16;
}

// Writes four 32-bit sizes, then the state, column, row and variable bytes with no gaps. The
// buffer must hold Sizeof(table) bytes; the result points just past the last one written.
char *SRTableDat::Flatten(SRTableDat *table, char *buffer) {
    TableState st = table->state();
    uint32_t sizes[4] = {st.stateTotalBytes(), st.totalColumns() * kColumnRecordBytes,
                         st.totalRows() * kSlotBytes * st.totalColumns(), st.variableTotalBytes()};
    SRMap *maps[4] = {table->itsMaps->stateMap(), table->itsMaps->columnMap(),
                      table->itsMaps->rowMap(), table->itsMaps->variableMap()};
    std::memcpy(buffer, sizes, 16);
    char *p = buffer + 16;
    for (int i = 0; i < 4; ++i) {
        if (sizes[i]) std::memcpy(p, maps[i]->locate(0), sizes[i]);
        p += sizes[i];
    }
    return p;
}

// Reads the form Flatten writes. A refused header returns false with the target untouched, while a
// map that cannot be set throws, possibly after earlier maps were replaced.
bool SRTableDat::CopyImage(SRTableDat *target, char *buffer, char *&end) {
    uint32_t sizes[4];
    std::memcpy(sizes, buffer, 16);
    // Only a flat form of a table is taken: its state is exactly the header.
    if (sizes[0] != kStateTotalBytes || sizes[1] % kColumnRecordBytes != 0 || sizes[1] == 0)
        return false;
    // Same order as in Flatten, since the sections carry no tag.
    SRMap *maps[4] = {target->itsMaps->stateMap(), target->itsMaps->columnMap(),
                      target->itsMaps->rowMap(), target->itsMaps->variableMap()};
    char *p = buffer + 16;
    ptrdiff_t d;
    for (int i = 0; i < 4; ++i) {
        if (sizes[i])
            if (int rc = maps[i]->set(0, p, sizes[i], d, 0, 0)) throw SRException(rc);
        p += sizes[i];
    }
    // A name of 255 characters ends beyond the bytes copied.
    uint8_t zero = 0;
    if (int rc = maps[0]->set(kStateTotalBytes, &zero, 1, d, 0, 0)) throw SRException(rc);
    end = p;
    return true;
}

// Copies a flat table into target as one commit, the new name included. Returns the position after
// the image, or null when the header is refused or the checkpoint or commit fails.
char *SRTableDat::Unflatten(SRTableDat *target, char *buffer, char *name) {
    uint32_t sizes[4];
    std::memcpy(sizes, buffer, 16);
    // The same test as in CopyImage, made here so that a refused buffer starts no write. It also
    // means the result of CopyImage below needs no check.
    if (sizes[0] != kStateTotalBytes || sizes[1] % kColumnRecordBytes != 0 || sizes[1] == 0)
        return nullptr;
    if (target->checkpoint(1, 0) != 0) return nullptr;
    char *end = nullptr;
    CopyImage(target, buffer, end);
    if (name) target->setName(name);
    // A commit that did not last is no copy.
    if (target->synchronize() != 0) return nullptr;
    return end;
}

// Persistent tables go back through their second copy on disk; the others need this flat image in
// memory for rollback.
void SRTableDat::keepSnapshot() {
    if (itsStorage == SR_PERSISTENT) return;
    itsSnapshot.resize(Sizeof(this));
    Flatten(this, itsSnapshot.data());
}

// A persistent table drops the write and maps again the copy its key names. Any other table is
// restored from its snapshot, which is then dropped; without one there is nothing to undo and 0 is
// returned.
int SRTableDat::rollback() {
    if (itsStorage == SR_PERSISTENT) {
        itsMaps->cancelWrite();
        return obtainCurrentMaps();
    }
    if (itsSnapshot.empty()) return 0;
    char *end = nullptr;
    CopyImage(this, itsSnapshot.data(), end);
    dropSnapshot();
    return 0;
}

int SRTableDat::dump(std::ostream &out) {
    sr_table_metadata_t *m = nullptr;
    if (int rc = getTableMetadata(0, &m)) return rc;
    out << "Name(" << m->name << ")" << std::endl
        << "TotalRows(" << m->number_of_rows << ")" << std::endl
        << "TotalColumns(" << m->number_of_columns << ")" << std::endl
        << "ChangeCounter(" << m->table_change_counter << ")" << std::endl
        << std::endl
        << "Column Metadata:" << std::endl
        << std::endl;
    out.flush();
    // Taken before the metadata is freed, as both loops below need them.
    uint32_t total = m->number_of_columns, rows = m->number_of_rows;
    FreeTableMetadata(m);
    for (uint32_t i = 0; i < total; ++i) {
        ColumnRecord col(this, i * kColumnRecordBytes);
        out << "Column(" << i << ") :" << std::endl
            << "  name          : " << col.name() << std::endl
            << "  type          : " << ColumnTypeAsString(col.type()) << std::endl
            << "  qualifier     : " << ColumnQualifierAsString(col.qualifier()) << std::endl
            << "  sd_defn       : ";
        sr_sd_def_t *d = col.aggregateInfo();
        DumpAggregateInfo(out, d);
        // The definition was obtained for this column alone and is released once printed.
        FreeAggregateInfo(d);
        out << "  default_value : ";
        // The stored form is passed, because DumpFieldValue looks for the length just before the
        // value.
        DumpFieldValue(out, col.type(), col.defaultValue().value());
        out << std::endl;
        out.flush();
    }
    out << std::endl << "Fields by row:" << std::endl << std::endl;
    out.flush();
    for (uint32_t r = 0; r < rows; ++r) {
        RowRecord row(this, rowStart(r));
        out << "Row(" << r << ") :" << std::endl;
        for (uint32_t i = 0; i < total; ++i) {
            out << "  Field(" << i << ") : ";
            DumpFieldValue(out, row.value(i).type(), row.value(i).value());
            out << std::endl;
        }
        out << std::endl;
        out.flush();
    }
    return 0;
}
