// Values of the service event manager in a form it can merge safely: a
// tree of typed values that owns its strings and elements, converted from
// the system's values on the way in and written as one contiguous block
// (freed with free()) on the way out.
#ifndef PV_SERVICERM_SD_VALUE_H
#define PV_SERVICERM_SD_VALUE_H

#include <pv/cu.h>

#include <string>
#include <vector>

struct SValue {
    pv_data_type_t type = PV_NONE;
    bool present = false;  // pointer types: not null
    pv_uint64_t num = 0;   // the scalar types, as their bits
    std::string str;
    pv_resource_handle_t rh{};
    std::vector<pv_uint8_t> bin;
    std::vector<SValue> items;  // structured data fields, array elements

    static SValue text(const std::string &s);
    static SValue absentText();
    static SValue uint32(pv_uint32_t v);
    static SValue int32(pv_int32_t v);
    static SValue handle(const pv_resource_handle_t &h);
    static SValue sd(std::vector<SValue> fields);
    static SValue array(pv_data_type_t type, std::vector<SValue> elements);

    pv_uint32_t u32() const { return static_cast<pv_uint32_t>(num); }
    // An absent string reads as null; present strings as their text.
    const char *cstr() const { return present ? str.c_str() : nullptr; }
    size_t size() const { return items.size(); }
    bool operator==(const SValue &o) const;
};

// A deep copy of a system value; a null pointer gives an absent value.
SValue fromPv(pv_data_type_t type, const pv_value_t &value);
// One block for the pointer types (the value cell points at its start),
// the value itself for scalars; an absent value gives a null pointer.
pv_value_t toPv(const SValue &value);
// Frees what toPv or a registry read made.
void freePv(pv_data_type_t type, pv_value_t *value);
bool isPointerType(pv_data_type_t type);

// The element type of an array type (PV_UNKNOWN for other types).
pv_data_type_t elementType(pv_data_type_t arrayType);

#endif
