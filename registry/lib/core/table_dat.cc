// Table data: the cursors over the four maps, the storing of values, the
// table's construction and the checkpoint and synchronize of every change.
#include <pv/SRTableDat.h>
#include <pv/SRTableFormat.h>
#include <pv/pmsg_value.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace sr_format;

namespace {

constexpr int kDamaged = SR_INCONSISTENT_FILE_COPIES;
constexpr uint32_t kDefaultSlot = 264;
constexpr uint32_t kDefinitionSlot = 272;

uint32_t read32(const SRMap *m, uint32_t off) {
    if (!m->contains(off, 4)) throw SRException(kDamaged);
    uint32_t v;
    std::memcpy(&v, m->locate(off), 4);
    return v;
}

void write(SRMap *m, uint32_t off, const void *v, uint32_t n) {
    ptrdiff_t d;
    if (int rc = m->set(off, v, n, d, 0, 0)) throw SRException(rc);
}

void write32(SRMap *m, uint32_t off, uint32_t v) { write(m, off, &v, 4); }

// Grows a map to hold at least need bytes, by at least half its size so
// that appending values stays linear.
void ensure(SRMap *m, uint64_t need) {
    if (need > 0xFFFFFFFFu) throw SRException(SR_CANNOT_MALLOC);
    if (need <= m->totalBytes()) return;
    uint64_t more = std::max<uint64_t>(need - m->totalBytes(), m->totalBytes() / 2);
    more = std::min<uint64_t>(more, 0xFFFFFFFFu - m->totalBytes());
    ptrdiff_t d;
    if (int rc = m->increase(d, static_cast<uint32_t>(more))) throw SRException(rc);
}

}  // namespace

// ---- TableState

uint32_t SRTableDat::TableState::get32(uint32_t off) const { return read32(itsState, off); }

uint8_t SRTableDat::TableState::get8(uint32_t off) const {
    if (!itsState->contains(off, 1)) throw SRException(kDamaged);
    return *itsState->locate(off);
}

void SRTableDat::TableState::put(uint32_t off, const void *v, uint32_t n) {
    write(itsState, off, v, n);
}

uint64_t SRTableDat::TableState::tableChangeCounter() const {
    if (!itsState->contains(16, 8)) throw SRException(kDamaged);
    uint64_t v;
    std::memcpy(&v, itsState->locate(16), 8);
    return v;
}

const char *SRTableDat::TableState::tableName() const {
    if (!itsState->contains(kTableName, kNameBytes)) throw SRException(kDamaged);
    return reinterpret_cast<const char *>(itsState->locate(kTableName));
}

int SRTableDat::TableState::tableName(const char *name) {
    size_t n = std::strlen(name);
    if (n > kNameBytes - 1) return 1183;
    put(kTableName, name, static_cast<uint32_t>(n + 1));
    return 0;
}

// ---- FieldRecord

SRTableDat::FieldRecord::FieldRecord(SRTableDat *table, SRMap *slotMap, uint32_t slotOffset,
                                     pv_data_type_t type, uint8_t isNew)
    : itsNew(IsVariableType(type) ? isNew : 0),
      itsSlotOffset(slotOffset),
      itsType(type),
      itsSlotMap(slotMap),
      itsVariable(table->itsMaps->variableMap()),
      itsTable(table) {}

uint32_t SRTableDat::FieldRecord::entryOffset() const {
    uint32_t off = read32(itsSlotMap, itsSlotOffset);
    itsTable->entryLength(off);
    return off;
}

uint32_t SRTableDat::FieldRecord::totalLength() const {
    if (itsNew) return 0;
    if (!IsVariableType(itsType)) return 8;
    return itsTable->entryLength(read32(itsSlotMap, itsSlotOffset));
}

void *SRTableDat::FieldRecord::value() const {
    if (itsNew) return nullptr;
    if (!IsVariableType(itsType)) {
        if (!itsSlotMap->contains(itsSlotOffset, 8)) throw SRException(kDamaged);
        return itsSlotMap->locate(itsSlotOffset);
    }
    return itsVariable->locate(entryOffset() + 4);
}

pv_value_t *SRTableDat::FieldRecord::field(cu_iconv_t *reading) const {
    if (itsNew) return nullptr;
    pv_value_t *v = static_cast<pv_value_t *>(std::calloc(1, sizeof(pv_value_t)));
    if (!v) throw SRException(SR_CANNOT_MALLOC);
    try {
        field(*v, reading);
    } catch (...) {
        std::free(v);
        throw;
    }
    return v;
}

void SRTableDat::FieldRecord::field(pv_value_t &out, cu_iconv_t *reading) const {
    if (itsNew) {
        std::memset(&out, 0, sizeof out);
        return;
    }
    SetFieldValue(itsType, &out, value(), reading, 0);
}

int SRTableDat::FieldRecord::value(const void *source, cu_iconv_t *storing, uint8_t packed) {
    if (!IsVariableType(itsType)) {
        uint8_t bytes[8];
        std::memcpy(bytes, source, 8);
        write(itsSlotMap, itsSlotOffset, bytes, 8);
        return 0;
    }
    TableState st = itsTable->state();
    SRMap *var = itsVariable;
    // A source inside this map is followed by its offset: growth may move it.
    const bool inMap = var->containsAddress(source);
    uint32_t sourceEntry = 0;
    uint32_t length = 0;
    pv_value_t client;
    client.ptr_char = static_cast<char *>(const_cast<void *>(source));
    if (inMap) {
        uint32_t at = static_cast<uint32_t>(static_cast<const uint8_t *>(source) - var->locate(0));
        if (at < 4) throw SRException(kDamaged);
        sourceEntry = at - 4;
        length = itsTable->entryLength(sourceEntry);
    } else if (packed) {
        std::memcpy(&length, static_cast<const uint8_t *>(source) - 4, 4);
    } else {
        if (!client.ptr_char) {
            switch (itsType) {
                case PV_CHAR_PTR:
                    client.ptr_char = cu_ptr_empty_char_1;
                    break;
                case PV_BINARY_PTR:
                    client.ptr_binary = cu_ptr_empty_binary_1;
                    break;
                case PV_RSRC_HANDLE_PTR:
                    client.ptr_rsrc_handle = cu_ptr_invld_rsrc_hndl_1;
                    break;
                case PV_SD_PTR:
                    client.ptr_sd = cu_ptr_empty_sd_1;
                    break;
                case PV_SBS_PTR:
                    client.ptr_sbs = cu_ptr_empty_sbs_1;
                    break;
                default:
                    client.ptr_array = cu_ptr_empty_array_1;
                    break;
            }
        }
        uint16_t multiplier = storing ? storing->cui_nominal_multiplier : 1;
        int rc = pv_pmsg_size_conv_protocol_value_1(multiplier, 0, itsType, &client, &length);
        if (rc != 0) throw SRException(static_cast<int>(0xFFFFF000u | static_cast<uint32_t>(rc)));
    }

    uint32_t oldOffset = itsNew ? 0 : entryOffset();
    uint32_t oldLength = itsNew ? 0 : itsTable->entryLength(oldOffset);
    int appended = 0;
    // Makes room for len bytes, in place or at the end; returns the offset
    // of the bytes after the length word.
    auto place = [&](uint32_t len) -> uint32_t {
        if (itsNew || len > oldLength) {
            if (!itsNew) st.variableUnusedBytes(st.variableUnusedBytes() + oldLength + 4);
            // Entries are packed: readers that need alignment copy the value.
            uint32_t at = st.variableTotalBytes();
            uint64_t need = static_cast<uint64_t>(at) + 4 + len;
            ensure(var, need);
            st.variableTotalBytes(static_cast<uint32_t>(need));
            write32(var, at, len);
            write32(itsSlotMap, itsSlotOffset, at);
            itsNew = 0;
            oldOffset = at;
            appended = static_cast<int>(at);
        } else {
            write32(var, oldOffset, len);
            if (len < oldLength) st.variableUnusedBytes(st.variableUnusedBytes() + oldLength - len);
        }
        oldLength = len;
        return oldOffset + 4;
    };

    if (inMap || packed) {
        uint32_t to = place(length);
        const uint8_t *from =
            inMap ? var->locate(sourceEntry + 4) : static_cast<const uint8_t *>(source);
        if (length) std::memmove(var->locate(to), from, length);
    } else {
        auto build = [&](uint32_t to, uint32_t len) {
            pv_pmsg_value_t slot;
            pv_pmsg_off_t used = 0;
            int rc = pv_pmsg_build_conv_protocol_value_1(storing, 0, itsType, &client, &slot,
                                                         var->locate(to), len, &used);
            if (rc == 0 && used < len) std::memset(var->locate(to + used), 0, len - used);
            return rc;
        };
        int rc = build(place(length), length);
        if (rc == 5) {
            // The text grew beyond the nominal size: size it for the worst case.
            uint16_t multiplier = storing ? storing->cui_maximum_multiplier : 1;
            rc = pv_pmsg_size_conv_protocol_value_1(multiplier, 0, itsType, &client, &length);
            if (rc == 0) rc = build(place(length), length);
        }
        if (rc != 0) throw SRException(static_cast<int>(0xFFFFF000u | static_cast<uint32_t>(rc)));
    }
    ReorganizeIfNecessary(itsTable);
    return appended;
}

int SRTableDat::FieldRecord::value(const pv_value_t &v, cu_iconv_t *storing, uint8_t mode) {
    const void *source = IsVariableType(itsType) ? static_cast<const void *>(v.ptr_char)
                                                 : static_cast<const void *>(&v);
    return value(source, storing, mode == 3 ? 1 : 0);
}

// ---- ColumnRecord

const char *SRTableDat::ColumnRecord::name() const {
    SRMap *m = itsTable->itsMaps->columnMap();
    if (!m->contains(itsStart, kColumnRecordBytes)) throw SRException(kDamaged);
    const char *n = reinterpret_cast<const char *>(m->locate(itsStart));
    if (!std::memchr(n, 0, kNameBytes)) throw SRException(kDamaged);
    return n;
}

void SRTableDat::ColumnRecord::name(const char *text) {
    write(itsTable->itsMaps->columnMap(), itsStart, text,
          static_cast<uint32_t>(std::min<size_t>(std::strlen(text), kNameBytes - 1) + 1));
}

pv_data_type_t SRTableDat::ColumnRecord::type() const {
    // Only the codes of the data types are ever stored.
    uint32_t t = read32(itsTable->itsMaps->columnMap(), itsStart + 256);
    if (t > PV_SD_PTR_ARRAY) throw SRException(kDamaged);
    return static_cast<pv_data_type_t>(t);
}
void SRTableDat::ColumnRecord::type(pv_data_type_t t) {
    write32(itsTable->itsMaps->columnMap(), itsStart + 256, t);
}
sr_qualifier_t SRTableDat::ColumnRecord::qualifier() const {
    uint32_t q = read32(itsTable->itsMaps->columnMap(), itsStart + 260);
    if (q > SR_PRIMARY_KEY) throw SRException(kDamaged);
    return static_cast<sr_qualifier_t>(q);
}
void SRTableDat::ColumnRecord::qualifier(sr_qualifier_t q) {
    write32(itsTable->itsMaps->columnMap(), itsStart + 260, q);
}
uint32_t SRTableDat::ColumnRecord::valueAsOffset() const {
    return read32(itsTable->itsMaps->columnMap(), itsStart + kDefaultSlot);
}
void SRTableDat::ColumnRecord::valueAsOffset(uint32_t offset) {
    write32(itsTable->itsMaps->columnMap(), itsStart + kDefaultSlot, offset);
}
uint32_t SRTableDat::ColumnRecord::aggregateInfoAsOffset() const {
    return read32(itsTable->itsMaps->columnMap(), itsStart + kDefinitionSlot);
}
void SRTableDat::ColumnRecord::aggregateInfoAsOffset(uint32_t offset) {
    write32(itsTable->itsMaps->columnMap(), itsStart + kDefinitionSlot, offset);
}

SRTableDat::FieldRecord SRTableDat::ColumnRecord::defaultValue() const {
    return FieldRecord(itsTable, itsTable->itsMaps->columnMap(), itsStart + kDefaultSlot, type(),
                       0);
}

int SRTableDat::ColumnRecord::defaultValue(const pv_value_t &v, cu_iconv_t *storing, uint8_t mode) {
    FieldRecord f(itsTable, itsTable->itsMaps->columnMap(), itsStart + kDefaultSlot, type(),
                  mode != 0);
    // Mode 3: the value holds the address of the stored form.
    if (mode == 3) return f.value(static_cast<const void *>(v.ptr_char), storing, 1);
    return f.value(v, storing, 0);
}

sr_sd_def_t *SRTableDat::ColumnRecord::aggregateInfo() const {
    pv_data_type_t t = type();
    if (t != PV_SD_PTR && t != PV_SD_PTR_ARRAY) return nullptr;
    uint32_t off = aggregateInfoAsOffset();
    uint32_t length = itsTable->entryLength(off);
    const uint8_t *p = itsTable->itsMaps->variableMap()->locate(off + 4);
    if (length < 4) throw SRException(kDamaged);
    uint32_t m;
    std::memcpy(&m, p, 4);
    if (m > length - 4 || m < 4) throw SRException(kDamaged);
    const uint8_t *q = p + 4, *end = p + 4 + m;
    uint32_t n;
    std::memcpy(&n, q, 4);
    q += 4;
    if (n > m / 5) throw SRException(kDamaged);
    size_t bytes =
        offsetof(sr_sd_def_t, fields) + std::max<size_t>(n, 1) * sizeof(sr_sd_field_def_t);
    sr_sd_def_t *d = static_cast<sr_sd_def_t *>(std::calloc(1, bytes));
    if (!d) throw SRException(SR_CANNOT_MALLOC);
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t *zero = end - q >= 4 ? static_cast<const uint8_t *>(std::memchr(
                                                 q + 4, 0, static_cast<size_t>(end - q - 4)))
                                           : nullptr;
        char *name = zero ? strdup(reinterpret_cast<const char *>(q + 4)) : nullptr;
        if (!name) {
            d->number_of_fields = i;
            FreeAggregateInfo(d);
            throw SRException(zero ? SR_CANNOT_MALLOC : kDamaged);
        }
        uint32_t ft;
        std::memcpy(&ft, q, 4);
        if (ft > PV_SD_PTR_ARRAY) {
            std::free(name);
            d->number_of_fields = i;
            FreeAggregateInfo(d);
            throw SRException(kDamaged);
        }
        d->fields[i].type = static_cast<pv_data_type_t>(ft);
        d->fields[i].name = name;
        q = zero + 1;
    }
    d->number_of_fields = n;
    return d;
}

int SRTableDat::ColumnRecord::aggregateInfo(const sr_sd_def_t *definition, cu_iconv_t *storing,
                                            uint8_t mode) {
    uint32_t n = definition ? definition->number_of_fields : 0;
    uint64_t m = 4;
    for (uint32_t i = 0; i < n; ++i) {
        const char *name = definition->fields[i].name ? definition->fields[i].name : "";
        m += 4 + std::strlen(name) + 1;
    }
    if (m > 0x7FFFFFFF) return SR_INVALID_COLUMN;
    pv_binary_t *b = static_cast<pv_binary_t *>(std::malloc(4 + m));
    if (!b) return SR_CANNOT_MALLOC;
    b->length = static_cast<uint32_t>(m);
    uint8_t *q = b->data;
    std::memcpy(q, &n, 4);
    q += 4;
    for (uint32_t i = 0; i < n; ++i) {
        const char *name = definition->fields[i].name ? definition->fields[i].name : "";
        uint32_t ft = definition->fields[i].type;
        std::memcpy(q, &ft, 4);
        size_t len = std::strlen(name) + 1;
        std::memcpy(q + 4, name, len);
        q += 4 + len;
    }
    pv_value_t v;
    v.ptr_binary = b;
    try {
        FieldRecord f(itsTable, itsTable->itsMaps->columnMap(), itsStart + kDefinitionSlot,
                      PV_BINARY_PTR, mode != 0);
        f.value(v, storing, 0);
    } catch (...) {
        std::free(b);
        throw;
    }
    std::free(b);
    return 0;
}

void SRTableDat::ColumnRecord::column(sr_column_struct_t &out, cu_iconv_t *reading) const {
    std::memset(&out, 0, sizeof out);
    out.name = strdup(name());
    if (!out.name) throw SRException(SR_CANNOT_MALLOC);
    out.type = type();
    out.qualifier = qualifier();
    try {
        out.sd_defn = aggregateInfo();
        defaultValue().field(out.default_value, reading);
    } catch (...) {
        std::free(out.name);
        FreeAggregateInfo(out.sd_defn);
        std::memset(&out, 0, sizeof out);
        throw;
    }
}

// ---- RowRecord

SRTableDat::FieldRecord SRTableDat::RowRecord::value(uint32_t index) const {
    uint32_t columns = itsTable->state().totalColumns();
    if (index >= columns) throw InvalidRowFieldIndexException(static_cast<int>(index));
    ColumnRecord c(itsTable, index * kColumnRecordBytes);
    return FieldRecord(itsTable, itsTable->itsMaps->rowMap(), itsStart + index * kSlotBytes,
                       c.type(), 0);
}

uint32_t SRTableDat::RowRecord::valueAsOffset(uint32_t index) const {
    return read32(itsTable->itsMaps->rowMap(), itsStart + index * kSlotBytes);
}

void SRTableDat::RowRecord::valueAsOffset(uint32_t index, uint32_t offset) {
    write32(itsTable->itsMaps->rowMap(), itsStart + index * kSlotBytes, offset);
}

int SRTableDat::RowRecord::value(uint32_t index, pv_data_type_t type, const pv_value_t &v,
                                 cu_iconv_t *storing, uint8_t mode) {
    FieldRecord f(itsTable, itsTable->itsMaps->rowMap(), itsStart + index * kSlotBytes, type,
                  mode != 0);
    if (mode == 2)
        f.value(static_cast<const void *>(&v), storing, 1);
    else
        f.value(v, storing, mode);
    return 0;
}

int SRTableDat::RowRecord::copyStored(uint32_t index, pv_data_type_t type, const void *stored) {
    FieldRecord f(itsTable, itsTable->itsMaps->rowMap(), itsStart + index * kSlotBytes, type, 1);
    f.value(stored, nullptr, 1);
    return 0;
}

// ---- Iterators

SRTableDat::ColumnIterator::ColumnIterator(SRTableDat *table)
    : itsCount(table->state().totalColumns()), itsTable(table) {}

SRTableDat::ColumnRecord *SRTableDat::ColumnIterator::first() {
    itsIndex = 0;
    itsOffset = 0;
    if (itsCount == 0) return nullptr;
    if (!itsRecord) itsRecord = new ColumnRecord(itsTable, 0);
    itsRecord->start(0);
    return itsRecord;
}

SRTableDat::ColumnRecord *SRTableDat::ColumnIterator::operator++(int) {
    if (!itsRecord) return nullptr;
    if (++itsIndex >= itsCount) {
        delete itsRecord;
        itsRecord = nullptr;
        return nullptr;
    }
    itsOffset += kColumnRecordBytes;
    itsRecord->start(itsOffset);
    return itsRecord;
}

SRTableDat::RowIterator::RowIterator(SRTableDat *table)
    : itsCount(table->state().totalRows()), itsTable(table) {}

SRTableDat::RowRecord *SRTableDat::RowIterator::first() {
    itsIndex = 0;
    itsOffset = 0;
    if (itsCount == 0) return nullptr;
    if (!itsRecord) itsRecord = new RowRecord(itsTable, 0);
    itsRecord->start(0);
    return itsRecord;
}

SRTableDat::RowRecord *SRTableDat::RowIterator::operator++(int) {
    if (!itsRecord) return nullptr;
    if (++itsIndex >= itsCount) {
        delete itsRecord;
        itsRecord = nullptr;
        return nullptr;
    }
    itsOffset += itsTable->state().totalColumns() * kSlotBytes;
    itsRecord->start(itsOffset);
    return itsRecord;
}

// ---- The table data

void SRTableDat::takeConverters(cu_iconv_t *storing, cu_iconv_t *reading) {
    if (storing) cu_iconv_dup_1(storing, &itsStoring);
    if (reading) cu_iconv_dup_1(reading, &itsReading);
}

SRTableDat::SRTableDat(cu_iconv_t *storing, cu_iconv_t *reading) : itsStorage(SR_TRANSIENT) {
    itsMaps = new SRTableMaps(400, 2800, 800, 10000);
    takeConverters(storing, reading);
    initializeOrRelease("", 0);
}

void SRTableDat::initializeOrRelease(const char *name, uint64_t counter) {
    try {
        initializeNewTable(name, counter);
    } catch (...) {
        // The destructor does not run for a constructor that throws.
        delete itsMaps;
        if (itsStoring) cu_iconv_close_1(itsStoring);
        if (itsReading) cu_iconv_close_1(itsReading);
        throw;
    }
}

SRTableDat::SRTableDat(const SRString &name, sr_storage_t storage, const SRString &basePath,
                       cu_iconv_t *storing, cu_iconv_t *reading, uint64_t initialChangeCounter)
    : itsStorage(storage == SR_PERSISTENT ? SR_PERSISTENT : SR_TRANSIENT) {
    if (itsStorage == SR_PERSISTENT) {
        itsBasePath = basePath;
        itsMaps = new SRTableMaps(400, 2800, 800, 10000, basePath, SRTableMaps::Create);
    } else {
        itsMaps = new SRTableMaps(400, 2800, 800, 10000);
    }
    takeConverters(storing, reading);
    initializeOrRelease(name, initialChangeCounter);
}

SRTableDat::SRTableDat(const SRString &basePath, cu_iconv_t *storing, cu_iconv_t *reading)
    : itsBasePath(basePath), itsStorage(SR_PERSISTENT) {
    itsMaps = new SRTableMaps(400, 2800, 800, 10000, basePath, SRTableMaps::Open);
    try {
        validateContent();
    } catch (...) {
        delete itsMaps;
        throw;
    }
    takeConverters(storing, reading);
}

void SRTableDat::validateContent() {
    TableState st = state();
    uint32_t total = st.totalColumns(), rows = st.totalRows();
    if (total == 0 || st.rowChangeCounterColumnIndex() >= total) throw SRException(kDamaged);
    std::vector<pv_data_type_t> types(total);
    // Converting a value checks every anchor inside it; nothing is kept.
    auto check = [&](const FieldRecord &f) {
        pv_data_type_t t = f.type();
        if (!IsVariableType(t)) return;
        void *p = f.value();
        if (t == PV_SBS_PTR) return;
        pv_value_t v;
        try {
            SetFieldValue(t, &v, p, nullptr, 0);
        } catch (const SRException &) {
            throw SRException(kDamaged);
        }
        FreeField(t, v);
    };
    for (uint32_t c = 0; c < total; ++c) {
        ColumnRecord col(this, c * kColumnRecordBytes);
        col.name();
        types[c] = col.type();
        check(col.defaultValue());
        entryLength(col.aggregateInfoAsOffset());
        FreeAggregateInfo(col.aggregateInfo());
    }
    for (uint32_t r = 0; r < rows; ++r)
        for (uint32_t c = 0; c < total; ++c)
            if (IsVariableType(types[c]))
                check(FieldRecord(this, itsMaps->rowMap(), rowStart(r) + c * kSlotBytes, types[c],
                                  0));
}

SRTableDat::~SRTableDat() {
    if (deleted) itsMaps->markDeleted();
    delete itsMaps;
    if (itsStoring) cu_iconv_close_1(itsStoring);
    if (itsReading) cu_iconv_close_1(itsReading);
}

void SRTableDat::markDeleted() {
    if (itsStorage == SR_PERSISTENT) deleted = 1;
}

uint32_t SRTableDat::entryLength(uint32_t offset) const {
    const SRMap *var = itsMaps->variableMap();
    uint32_t total = TableState(itsMaps->stateMap()).variableTotalBytes();
    if (total > var->totalBytes() || static_cast<uint64_t>(offset) + 4 > total)
        throw SRException(kDamaged);
    uint32_t length = read32(var, offset);
    if (static_cast<uint64_t>(offset) + 4 + length > total) throw SRException(kDamaged);
    return length;
}

uint32_t SRTableDat::rowStart(uint32_t row) const {
    uint64_t width = static_cast<uint64_t>(state().totalColumns()) * kSlotBytes;
    uint64_t start = row * width;
    if (!itsMaps->rowMap()->contains(static_cast<uint32_t>(std::min<uint64_t>(start, 0xFFFFFFFFu)),
                                     static_cast<uint32_t>(width)) ||
        start + width > 0xFFFFFFFFu)
        throw SRException(kDamaged);
    return static_cast<uint32_t>(start);
}

int SRTableDat::checkpoint(uint32_t increment, uint8_t absolute) {
    if (int rc = itsMaps->beginWrite()) return rc;
    begun(increment, absolute);
    return 0;
}

void SRTableDat::begun(uint32_t increment, uint8_t absolute) {
    columnsShrank = 0;
    rowsShrank = 0;
    variableBytesToKeep = 0;
    TableState st = state();
    st.tableChangeCounter(absolute ? increment : st.tableChangeCounter() + increment);
}

void SRTableDat::Checkpoints(SRTableDat **tables, size_t n, int *results) {
    std::vector<SRTableMaps *> maps(n);
    for (size_t k = 0; k < n; ++k) maps[k] = tables[k]->itsMaps;
    SRTableMaps::BeginWrites(maps.data(), n, results);
    for (size_t k = 0; k < n; ++k)
        if (results[k] == 0) tables[k]->begun(1, 0);
}

int SRTableDat::synchronize() {
    if (int rc = prepareCommit()) return rc;
    return finishCommit();
}

int SRTableDat::prepareCommit() {
    SRTableDat *self = this;
    int rc = 0;
    PrepareCommits(&self, 1, &rc);
    return rc;
}

void SRTableDat::PrepareCommits(SRTableDat **tables, size_t n, int *results) {
    std::vector<SRTableMaps::Flush> flushes(n);
    for (size_t k = 0; k < n; ++k) {
        SRTableDat *t = tables[k];
        TableState st = t->state();
        st.beginCommitOperation();
        uint32_t rowBytes = t->rowsShrank ? st.totalColumns() * st.totalRows() * kSlotBytes : 0;
        uint32_t columnBytes = t->columnsShrank ? st.totalColumns() * kColumnRecordBytes : 0;
        flushes[k] = {t->itsMaps, {0, columnBytes, rowBytes, t->variableBytesToKeep}, 0};
    }
    auto report = [&] {
        for (size_t k = 0; k < n; ++k) {
            results[k] = flushes[k].result;
            if (results[k] != 0) tables[k]->state().endCommitOperation();
        }
    };
    try {
        SRTableMaps::FlushWrites(flushes.data(), n);
    } catch (...) {
        report();
        throw;
    }
    report();
}

int SRTableDat::finishCommit() {
    SRTableDat *self = this;
    int rc = 0;
    FinishCommits(&self, 1, &rc);
    return rc;
}

void SRTableDat::FinishCommits(SRTableDat **tables, size_t n, int *results) {
    std::vector<SRTableMaps *> maps(n);
    for (size_t k = 0; k < n; ++k) maps[k] = tables[k]->itsMaps;
    auto end = [&] {
        for (size_t k = 0; k < n; ++k) tables[k]->state().endCommitOperation();
    };
    try {
        SRTableMaps::SwitchKeys(maps.data(), n, results);
    } catch (...) {
        end();
        throw;
    }
    end();
}

int SRTableDat::obtainCurrentMaps() {
    if (int rc = itsMaps->beginRead()) return rc;
    return itsMaps->validateState();
}

void SRTableDat::initializeNewTable(const char *name, uint64_t counter) {
    if (int rc = checkpoint(0, 1)) throw SRException(rc);
    TableState st = state();
    st.stateTotalBytes(kStateTotalBytes);
    st.stateUnusedBytes(0);
    st.totalColumns(0);
    st.totalRows(0);
    st.tableChangeCounter(counter);
    st.rowChangeCounterColumnIndex(0);
    st.keyColumnIndex(0);
    st.tableName(name);
    st.keyColumnIsEstablished(0);
    st.newColumnOffset(0);
    st.newRowOffset(0);
    st.variableTotalBytes(0);
    st.variableUnusedBytes(0);
    st.version(0);
    sr_column_struct_t c{};
    c.name = const_cast<char *>("RowChangeCounter");
    c.type = PV_UINT64;
    c.qualifier = SR_SYSTEM;
    c.default_value.val_uint64 = 0;
    if (int rc = addColumns(&c, 1, 0)) throw SRException(rc);
    if (int rc = synchronize()) throw SRException(rc);
}

const char *SRTableDat::getName() const { return state().tableName(); }

int SRTableDat::setName(const char *name) {
    state().tableName(name);
    return 0;
}

uint32_t SRTableDat::getNumberOfColumns() const { return state().totalColumns(); }
uint32_t SRTableDat::getNumberOfRows() const { return state().totalRows(); }

int SRTableDat::columnIndexAndRecordByName(const char *name, ColumnRecord *&record) {
    record = nullptr;
    uint32_t n = state().totalColumns();
    for (uint32_t i = 0; i < n; ++i) {
        ColumnRecord c(this, i * kColumnRecordBytes);
        if (std::strcmp(c.name(), name) == 0) {
            record = new ColumnRecord(this, i * kColumnRecordBytes);
            return static_cast<int>(i);
        }
    }
    return -1;
}

SRTableDat::ColumnRecord *SRTableDat::columnRecordByName(const char *name) {
    ColumnRecord *r;
    columnIndexAndRecordByName(name, r);
    return r;
}

int SRTableDat::columnIndexByName(const char *name) {
    ColumnRecord *r;
    int i = columnIndexAndRecordByName(name, r);
    delete r;
    return i;
}

pv_data_type_t SRTableDat::columnTypeByName(const char *name) {
    int i = columnIndexByName(name);
    return i < 0 ? PV_UNKNOWN : ColumnRecord(this, i * kColumnRecordBytes).type();
}

int SRTableDat::getColumnType(const char *name, pv_data_type_t &type) {
    int i = columnIndexByName(name);
    type = i < 0 ? PV_UNKNOWN : ColumnRecord(this, i * kColumnRecordBytes).type();
    return i < 0 ? 1127 : 0;
}

int SRTableDat::getColumnQualifier(const char *name, sr_qualifier_t &qualifier) {
    int i = columnIndexByName(name);
    qualifier =
        i < 0 ? SR_UNKNOWN_QUALIFIER : ColumnRecord(this, i * kColumnRecordBytes).qualifier();
    return i < 0 ? 1129 : 0;
}

int SRTableDat::getColumnDefaultValue(const char *name, pv_value_t *&value) {
    value = nullptr;
    int i = columnIndexByName(name);
    if (i < 0) return 1131;
    value = ColumnRecord(this, i * kColumnRecordBytes).defaultValue().field(itsReading);
    return 0;
}
