// Helpers of the table data tests: converters, column lists and values.
#ifndef SR_TABLE_TEST_H
#define SR_TABLE_TEST_H

#include <gtest/gtest.h>
#include <pv/SR.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace sr_test {

// A storing (client to UTF-8) and a reading (UTF-8 to client) converter.
struct Converters {
    cu_iconv_t *storing = nullptr;
    cu_iconv_t *reading = nullptr;
    // Opens one converter for each direction. EXPECT is used because the ASSERT macros return from
    // the function, which a constructor does not allow. The destructor closes whichever pointers
    // are set.
    explicit Converters(const char *codeset = "UTF-8") {
        EXPECT_EQ(cu_iconv_open_1(codeset, 0, &storing), 0);
        EXPECT_EQ(cu_iconv_open_1(codeset, CU_ICONV_TO_CLIENT, &reading), 0);
    }
    ~Converters() {
        if (storing) cu_iconv_close_1(storing);
        if (reading) cu_iconv_close_1(reading);
    }
};

// Builds a column description with the remaining fields zeroed. The name and the definition are
// borrowed, so both must outlive the use of the result.
inline sr_column_struct_t column(const char *name, pv_data_type_t type,
                                 sr_qualifier_t q = SR_STANDARD, pv_value_t def = pv_value_t{},
                                 sr_sd_def_t *sd = nullptr) {
    sr_column_struct_t c{};
    c.name = const_cast<char *>(name);
    c.type = type;
    c.qualifier = q;
    c.default_value = def;
    c.sd_defn = sd;
    return c;
}

inline pv_value_t i32(int32_t v) {
    pv_value_t x{};
    x.val_int32 = v;
    return x;
}
inline pv_value_t u64(uint64_t v) {
    pv_value_t x{};
    x.val_uint64 = v;
    return x;
}
inline pv_value_t f64(double v) {
    pv_value_t x{};
    x.val_float64 = v;
    return x;
}
// Only the pointer is stored: the text must stay alive and unchanged for as long as the value is
// used.
inline pv_value_t str(const char *s) {
    pv_value_t x{};
    x.ptr_char = const_cast<char *>(s);
    return x;
}

// A client binary owned by the test.
struct Binary {
    std::vector<uint8_t> block;
    // Lays out a 4-byte length, then the bytes, then one spare zero byte. A single byte 3
    // therefore takes 6 bytes, with the length 1 in front.
    explicit Binary(std::vector<uint8_t> bytes) : block(4 + bytes.size() + 1) {
        uint32_t n = static_cast<uint32_t>(bytes.size());
        std::memcpy(block.data(), &n, 4);
        // An empty vector may return a null data pointer, which must not be given to memcpy even
        // for zero bytes.
        if (n) std::memcpy(block.data() + 4, bytes.data(), n);
    }
    // The value points into block, so it is valid only while this object lives.
    pv_value_t value() {
        pv_value_t x{};
        x.ptr_binary = reinterpret_cast<pv_binary_t *>(block.data());
        return x;
    }
};

// A client array of 32-bit integers owned by the test.
struct IntArray {
    std::vector<pv_value_t> block;
    // Slot 0 holds the count, the elements follow from slot 1, and one zeroed slot closes the
    // block. Two integers take four slots.
    explicit IntArray(std::vector<int32_t> v) : block(1 + v.size() + 1) {
        uint32_t n = static_cast<uint32_t>(v.size());
        // The count is a plain 32-bit number in the first four bytes of the slot, so it is copied
        // in as bytes.
        std::memcpy(&block[0], &n, 4);
        for (size_t i = 0; i < v.size(); ++i) block[1 + i] = i32(v[i]);
    }
    pv_value_t value() {
        pv_value_t x{};
        x.ptr_array = reinterpret_cast<pv_array_t *>(block.data());
        return x;
    }
};

// A structured-data definition owned by the test.
struct SdDef {
    std::vector<uint8_t> block;
    // The definition ends in an array of fields, so the block is sized by hand: the part before
    // the array plus one entry per field and a zeroed spare. The names are borrowed from the
    // caller.
    SdDef(std::vector<std::pair<pv_data_type_t, const char *>> fields)
        : block(offsetof(sr_sd_def_t, fields) + (fields.size() + 1) * sizeof(sr_sd_field_def_t)) {
        sr_sd_def_t *d = get();
        d->number_of_fields = static_cast<uint32_t>(fields.size());
        for (size_t i = 0; i < fields.size(); ++i) {
            d->fields[i].type = fields[i].first;
            d->fields[i].name = const_cast<char *>(fields[i].second);
        }
    }
    sr_sd_def_t *get() { return reinterpret_cast<sr_sd_def_t *>(block.data()); }
};

// Structured data of int32 and string elements owned by the test.
struct Sd {
    std::vector<uint8_t> block;
    // Room for an 8-byte head and two elements of 16 bytes, 40 in all. The string is borrowed, not
    // copied.
    Sd(int32_t a, const char *s) : block(8 + 2 * 16) {
        pv_structured_data_t *d = get();
        d->element_count = 2;
        d->elements[0].data_type = PV_INT32;
        d->elements[0].value = i32(a);
        d->elements[1].data_type = PV_CHAR_PTR;
        d->elements[1].value = str(s);
    }
    pv_structured_data_t *get() { return reinterpret_cast<pv_structured_data_t *>(block.data()); }
    pv_value_t value() {
        pv_value_t x{};
        x.ptr_sd = get();
        return x;
    }
};

// Reads a field in client form and frees it at the end of the scope.
struct Read {
    // Must be the type of the column that is read, because FreeField is told by it what the value
    // holds.
    pv_data_type_t type;
    // Starts zeroed, so the destructor has a defined value to free even if no read took place. Use
    // one object for each read, since a second read would overwrite the pointer of the first.
    pv_value_t v{};
    explicit Read(pv_data_type_t t) : type(t) {}
    ~Read() { SRTableDat::FreeField(type, v); }
};

// A transient table with a key column K of the given type and columns.
inline std::unique_ptr<SRTableDat> newTable(Converters &cv, const char *name = "t") {
    // The table has no key column yet; rows can be added only after addColumns has supplied one. A
    // transient table is given an empty path.
    return std::unique_ptr<SRTableDat>(
        new SRTableDat(SRString(name), SR_TRANSIENT, SRString(""), cv.storing, cv.reading, 0));
}

// Adds the columns as one change and returns the result of that step. synchronize runs after a
// refusal too, which closes the checkpoint, and its own result is dropped.
inline int addColumns(SRTableDat &t, std::vector<sr_column_struct_t> cols) {
    t.checkpoint(1, 0);
    int rc = t.addColumns(cols.data(), static_cast<unsigned>(cols.size()), 1);
    t.synchronize();
    return rc;
}

// Names and values are paired by position, and the number of names is the count passed on, so
// values must be at least as long.
inline int addRow(SRTableDat &t, std::vector<const char *> names, std::vector<pv_value_t> values) {
    std::vector<pv_value_t *> p;
    // The pointers refer to the local vector, which must not grow once they are taken.
    for (auto &v : values) p.push_back(&v);
    t.checkpoint(1, 0);
    int rc = t.addRow(const_cast<char **>(names.data()), p.data(),
                      static_cast<unsigned>(names.size()), 0, 0);
    t.synchronize();
    return rc;
}

inline uint32_t stateU32(SRTableDat &t, uint32_t off) {
    uint32_t v;
    // Copying the bytes avoids reading them through a pointer of another type or alignment.
    std::memcpy(&v, t.maps()->stateMap()->locate(off), 4);
    return v;
}

}  // namespace sr_test

#endif
