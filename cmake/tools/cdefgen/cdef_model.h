// One resource class as the fragment writer sees it: everything a ".cdef"
// fragment carries, in plain C++ values. The description reader fills it
// from a text file; tests may fill it directly.
#ifndef PV_CDEFGEN_CDEF_MODEL_H
#define PV_CDEFGEN_CDEF_MODEL_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pv::cdefgen {

// A typed value: the data type code (pv_data_type_t) and the member that
// goes with it. Arrays keep their elements in `elements` (of the array's
// element type); structured data keeps one element per field, each with its
// own type.
struct Value {
    uint32_t type = 1;                     // PV_NONE
    int64_t i = 0;                         // signed integer types
    uint64_t u = 0;                        // unsigned integer types
    double f = 0.0;                        // floating point types
    std::string text;                      // PV_CHAR_PTR; the bytes of PV_BINARY_PTR
    uint32_t handle[5] = {0, 0, 0, 0, 0};  // PV_RSRC_HANDLE_PTR: header, then id1..id4
    std::vector<Value> elements;           // arrays and structured data
};

using Varieties = std::vector<std::pair<uint32_t, uint32_t>>;  // inclusive ranges

struct ValidValue {
    Value low, high;  // high is used with non-pointer types only
    uint16_t label_msg = 0;
};

struct ValidValues {
    std::string name;
    uint32_t type = 1;  // the base type: the element type for arrays
    std::vector<ValidValue> entries;
};

struct SdElement {
    std::string name;
    uint32_t type = 1;
    uint16_t display_name_msg = 0, description_msg = 0;
    int values = -1;  // index into Class::valid_values, -1 none
};

struct SdDef {
    std::string name;
    std::vector<SdElement> elements;
};

// The fields shared by persistent and dynamic attributes.
struct AttrCommon {
    uint32_t id = 0;
    std::string name;
    uint32_t type = 1;
    uint32_t properties = 0;
    uint16_t description_msg = 0, display_name_msg = 0, group_name_msg = 0, group_id = 0;
    Varieties varieties;
    int values = -1;  // index into Class::valid_values, -1 none
    int sd = -1;      // index into Class::sds, -1 none
};

struct PersAttr : AttrCommon {
    Value default_value;
};

struct DynAttr : AttrCommon {
    uint32_t variable_type = 0;  // hub_variable_type_t
    Value initial, min, max;
    std::optional<std::string> expression, rearm_expression;
    uint16_t expression_description_msg = 0, rearm_description_msg = 0;
};

struct Action {
    uint32_t id = 0;
    std::string name;
    uint32_t properties = 0;
    uint32_t permissions = 0;
    uint16_t timeout = 0;
    uint16_t description_msg = 0, display_name_msg = 0, confirm_prompt_msg = 0;
    Varieties varieties;
    int input_sd = -1, response_sd = -1;  // indexes into Class::sds
};

struct Error {
    std::string text;
    std::optional<Varieties> varieties;  // none: no list at all
    int input_sd = -1;
};

// A member of a variable class: an index into the class or the resource
// dynamic attributes.
struct Member {
    bool class_attr = false;
    uint16_t index = 0;
};

struct VarClass {
    std::string name;
    std::optional<std::string> compat_name;
    uint16_t observation_interval = 0, reporting_interval = 0;
    std::vector<Member> members;
};

struct Class {
    std::string name;
    uint32_t properties = 0;
    uint16_t description_msg = 0, display_name_msg = 0;
    uint16_t locator = 0xFFFF;  // index of a resource persistent attribute
    uint16_t class_id = 0;      // the assembler writes the real one
    std::optional<std::string> text2;

    std::vector<PersAttr> class_pattrs, rsrc_pattrs;
    std::vector<DynAttr> class_dattrs, rsrc_dattrs;
    std::vector<Action> class_actions, rsrc_actions;
    std::vector<Error> errors;
    std::vector<SdDef> sds;
    std::vector<ValidValues> valid_values;
    // The five argument definitions: define, undefine, online, offline,
    // reset; indexes into sds, -1 none.
    int arg_sd[5] = {-1, -1, -1, -1, -1};
    // Carried, never interpreted: the 8-byte entries and the further area.
    std::vector<uint8_t> entries, further;

    // The manager and the map of the class to it.
    std::string manager;
    uint32_t manager_word = 0;
    uint16_t manager_id = 0;  // the assembler writes the real one
    std::string catalog;
    uint16_t message_set = 1, first_class_key = 0, last_class_key = 0xFFFF;

    std::vector<VarClass> var_classes;
};

}  // namespace pv::cdefgen

#endif
