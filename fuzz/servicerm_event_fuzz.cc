// Arbitrary attributes of a service event, with structured values of any
// shape, through the define checks, and the checked ones through the
// identification of events against the ones accepted before, in define
// and in change mode.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "service_rm.h"

namespace {

// Hands out the input from the front. Once it is used up, byte() returns 0 from then on, so the
// generators below need no end check of their own.
struct Reader {
    const uint8_t *p;
    size_t n;
    uint8_t byte() { return n ? (--n, *p++) : 0; }
    // The first byte ends up highest: 1, 2, 3, 4 give 0x01020304, and an input that ends after the
    // 1 gives 0x01000000.
    uint32_t word() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | byte();
        return v;
    }
};

SValue value(Reader &r, pv_data_type_t type, int depth);

// Absent for a byte divisible by 8, which includes the 0 of a used-up input; otherwise 0 to 11
// characters.
SValue text(Reader &r) {
    if (r.byte() % 8 == 0) return SValue::absentText();
    size_t n = r.byte() % 12;
    std::string s;
    // The literal holds 15 characters, so the remainder never picks its closing NUL.
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>("ZEL,OSulo 01/:x"[r.byte() % 15]));
    return SValue::text(s);
}

// Codes 2 to 22: a byte of 20 gives 22, and 21 wraps round to 2.
pv_data_type_t anyType(Reader &r) { return static_cast<pv_data_type_t>(2 + r.byte() % 21); }

// Text and non-pointer values are made before the depth test, so they still appear at depth 3,
// where the other pointer types come out absent. That bounds the nesting.
SValue value(Reader &r, pv_data_type_t type, int depth) {
    SValue v;
    v.type = type;
    if (type == PV_CHAR_PTR) return text(r);
    if (!isPointerType(type)) {
        v.present = true;
        v.num = r.word() % 4;
        return v;
    }
    // With the input used up the remainder is 0, so the recursion also ends here.
    if (depth > 2 || r.byte() % 16 == 0) return v;  // absent
    v.present = true;
    switch (type) {
        case PV_BINARY_PTR:
            v.bin.assign(r.byte() % 4, 0xab);
            break;
        case PV_RSRC_HANDLE_PTR:
            v.rh.id.id1 = r.byte() % 3;
            break;
        case PV_SD_PTR: {
            size_t n = r.byte() % 8;
            // Each item draws its own type, so an SD can hold arrays and further SDs; the arrays
            // below have one element type throughout.
            for (size_t i = 0; i < n; ++i) v.items.push_back(value(r, anyType(r), depth + 1));
            break;
        }
        default: {
            size_t n = r.byte() % 4;
            for (size_t i = 0; i < n; ++i)
                v.items.push_back(value(r, elementType(type), depth + 1));
            break;
        }
    }
    return v;
}

// A Nodes element of the right layout, now and then with a field out of
// place, so that both sides of the checks are reached.
SValue node(Reader &r) {
    static const pv_data_type_t kTypes[N_NumFields] = {
        PV_CHAR_PTR,       PV_CHAR_PTR_ARRAY, PV_CHAR_PTR_ARRAY, PV_CHAR_PTR,
        PV_CHAR_PTR,       PV_CHAR_PTR,       PV_CHAR_PTR,       PV_CHAR_PTR,
        PV_CHAR_PTR,       PV_CHAR_PTR,       PV_CHAR_PTR,       PV_CHAR_PTR,
        PV_CHAR_PTR,       PV_CHAR_PTR,       PV_CHAR_PTR,       PV_UINT32,
        PV_UINT32,         PV_CHAR_PTR,       PV_CHAR_PTR,       PV_RSRC_HANDLE_PTR,
        PV_CHAR_PTR_ARRAY, PV_CHAR_PTR_ARRAY, PV_CHAR_PTR_ARRAY, PV_CHAR_PTR_ARRAY,
        PV_CHAR_PTR_ARRAY, PV_CHAR_PTR_ARRAY, PV_CHAR_PTR_ARRAY};
    std::vector<SValue> f;
    // One byte in 32 replaces the full layout by 0 to 29 fields, so an element can be cut short. A
    // used-up input gives an empty SD.
    size_t count = r.byte() % 32 == 0 ? r.byte() % 30 : N_NumFields;
    for (size_t i = 0; i < count; ++i) {
        // The bound keeps the index inside kTypes; any field past the table is text.
        pv_data_type_t t = i < N_NumFields ? kTypes[i] : PV_CHAR_PTR;
        if (r.byte() % 64 == 0) t = anyType(r);
        f.push_back(value(r, t, 1));
    }
    return SValue::sd(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Reader r{data, size};
    std::vector<StoredRowView> rows;
    // Every round reads at least one byte, so the loop ends even if no event is accepted; only
    // accepted ones count towards the 8.
    while (r.n > 0 && rows.size() < 8) {
        size_t count = r.byte() % 6;
        std::vector<rm_attribute_value> values;
        for (size_t i = 0; i < count; ++i) {
            // Ids run from 0 to 17 and may repeat within one event. The comparison with
            // SE_NumAttrs must stay first, as it guards the index into the definitions.
            pv_uint32_t id = r.byte() % 18;
            pv_data_type_t type = id < SE_NumAttrs && r.byte() % 8 != 0
                                      ? serviceEventResourceDefs()[id].dataType
                                      : anyType(r);
            SValue v;
            if (id == SE_Nodes && type == PV_SD_PTR_ARRAY && r.byte() % 4 != 0) {
                v = SValue::array(PV_SD_PTR_ARRAY, {node(r)});
                if (r.byte() % 4 == 0) v.items.push_back(node(r));
            } else {
                v = value(r, type, 0);
            }
            values.push_back({id, type, toPv(v)});
        }
        cu_error_t *error =
            checkDefineAttributes(values.data(), static_cast<pv_uint32_t>(values.size()));
        if (error != nullptr) {
            cu_rel_error_1(error);
        } else {
            // The mode is drawn for each event, so rows stored under one mode are also searched
            // under the other.
            int mode = r.byte() % 2;
            int at =
                identifyEvent(rows, values.data(), static_cast<pv_uint32_t>(values.size()), mode);
            // The answer must be -1 or the index of a stored row: with 3 rows, -1 to 2.
            if (at < -1 || at >= static_cast<int>(rows.size())) __builtin_trap();
            StoredRowView row;
            row.handle.id.id1 = static_cast<pv_uint32_t>(rows.size());
            // If an id repeats, its last value wins. The row is stored whatever identifyEvent
            // answered, so later rounds can meet several similar rows.
            for (const rm_attribute_value &a : values) {
                SValue v = fromPv(a.rm_data_type, a.rm_value);
                if (a.rm_attribute_id == SE_Status) row.status = v;
                if (a.rm_attribute_id == SE_FRUList) row.fru = v;
                if (a.rm_attribute_id == SE_Nodes) row.nodes = v;
            }
            rows.push_back(std::move(row));
        }
        // Reached by refused and accepted events alike, and only after fromPv has read the values
        // for the row.
        for (rm_attribute_value &a : values) freePv(a.rm_data_type, &a.rm_value);
    }
    cu_set_no_error_1();
    return 0;
}
