// Expression texts as clients send them, compiled and evaluated against
// values taken from the same input. The input is:
//   byte 0      compile options: bit 0 lets '@' follow in names, bit 1 lets
//               '$' start them
//   bytes 1-4   the types of the variables a, b, c and d
//   bytes 5-36  their values, 8 bytes each: a number, or what a string,
//               binary, handle or array is made of
//   the rest    the expression text.
// An expression that compiles must evaluate to the same code and result in
// both value layouts, and through the evaluation plan as through the tree
// walk; probing each variable must give the same lists in both layouts and
// leave the expression evaluating as before, and a list of a numeric
// variable must allow every value of it, among a few tried, for which the
// expression is true. Floating variables are tried at NaN, the infinities,
// both zeros, the ends of their list and the numbers of the text, and one
// ulp either side of each.
#include <pv/cu.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "expr_internal.h"

namespace {

constexpr int VARS = 4;
constexpr size_t HEAD = 1 + VARS + 8 * VARS;

const pv_data_type_t kinds[] = {
    PV_INT32,
    PV_UINT32,
    PV_INT64,
    PV_UINT64,
    PV_FLOAT32,
    PV_FLOAT64,
    PV_CHAR_PTR,
    PV_BINARY_PTR,
    PV_RSRC_HANDLE_PTR,
    PV_INT32_ARRAY,
    PV_UINT32_ARRAY,
    PV_INT64_ARRAY,
    PV_FLOAT64_ARRAY,
    PV_CHAR_PTR_ARRAY,
    PV_BINARY_PTR_ARRAY,
    PV_RSRC_HANDLE_PTR_ARRAY,
};

struct Var {
    pv_data_type_t type;
    uint8_t seed[8];
};

int names(void *data, pv_char_t *name, pv_uint32_t length, pv_int32_t parent,
          cu_validate_data_t *out) {
    auto *vars = static_cast<const Var *>(data);
    if (parent != -1 || length != 1 || name[0] < 'a' || name[0] >= 'a' + VARS) return -1;
    out->type = vars[name[0] - 'a'].type;
    out->id = static_cast<pv_uint32_t>(name[0] - 'a');
    return 0;
}

// The indirect data of one value: a string, binary or handle, or an array
// of numbers or of such items.
struct Item {
    pv_data_type_t type;
    std::vector<char> bytes;  // the item's data, or an array's numbers
};

Item item_of(pv_data_type_t type, const uint8_t *s, int k) {
    Item it{type, {}};
    switch (type) {
        case PV_CHAR_PTR: {
            size_t n = s[k % 8] % 6;
            for (size_t i = 0; i < n; ++i)
                it.bytes.push_back(static_cast<char>('a' + s[(k + i + 1) % 8] % 4));
            it.bytes.push_back('\0');
            break;
        }
        case PV_BINARY_PTR: {
            uint32_t n = s[k % 8] % 4;
            it.bytes.resize(4 + n);
            std::memcpy(it.bytes.data(), &n, 4);
            for (uint32_t i = 0; i < n; ++i)
                it.bytes[4 + i] = static_cast<char>(s[(k + i + 1) % 8] % 3);
            break;
        }
        default: {
            pv_resource_handle_t h{};
            h.header = (s[k % 8] & 0x4003u) | static_cast<uint32_t>(s[(k + 1) % 8] % 3) << 16;
            h.id.id1 = s[(k + 2) % 8] % 3;
            it.bytes.resize(sizeof h);
            std::memcpy(it.bytes.data(), &h, sizeof h);
            break;
        }
    }
    return it;
}

// Element k of an array of numbers: small values around the constants an
// expression is likely to hold.
pv_value_t number(pv_data_type_t type, const uint8_t *s, int k) {
    pv_value_t v{};
    auto small = static_cast<int8_t>(s[k % 8]);
    switch (type) {
        case PV_INT32:
            v.val_int32 = small;
            break;
        case PV_UINT32:
            v.val_uint32 = static_cast<uint32_t>(small);
            break;
        case PV_INT64:
            v.val_int64 = small;
            break;
        default:
            v.val_float64 = small / 2.0;
            break;
    }
    return v;
}

// The values in both layouts: client cells with pointers into storage kept
// here, protocol cells with offsets into one data area.
class Values {
  public:
    explicit Values(const Var *vars) : area_(8) {
        for (int i = 0; i < VARS; ++i) add(vars[i]);
    }
    const pv_value_t *client() const { return client_.data(); }
    const uint64_t *protocol() const { return protocol_.data(); }
    const char *base() const { return area_.data(); }

  private:
    char *keep(const std::vector<char> &bytes) {
        store_.emplace_back(bytes);
        if (store_.back().empty()) store_.back().push_back(0);
        return store_.back().data();
    }
    uint32_t put(const std::vector<char> &bytes) {
        area_.resize((area_.size() + 7) & ~size_t{7});
        auto at = static_cast<uint32_t>(area_.size());
        area_.insert(area_.end(), bytes.begin(), bytes.end());
        return at;
    }
    void add(const Var &v) {
        pv_value_t cell{};
        uint64_t slot = 0;
        if (!(cu_dtc_table_1[v.type] & CU_DTC_POINTER)) {
            std::memcpy(&cell, v.seed, 8);
            std::memcpy(&slot, v.seed, 8);
        } else if (!(cu_dtc_table_1[v.type] & CU_DTC_ARRAY)) {
            Item it = item_of(v.type, v.seed, 0);
            cell.ptr_char = keep(it.bytes);
            slot = put(it.bytes);
        } else {
            auto et = static_cast<pv_data_type_t>(cu_dtc_base_types_1[v.type]);
            const uint32_t n = v.seed[7] % 5;
            std::vector<char> head(8 + 8 * n);
            std::memcpy(head.data(), &n, 4);
            std::vector<char> client_head = head;
            std::vector<Item> items;
            for (uint32_t k = 0; k < n; ++k) {
                if (cu_dtc_table_1[et] & CU_DTC_POINTER) {
                    items.push_back(item_of(et, v.seed, static_cast<int>(k)));
                    char *p = keep(items.back().bytes);
                    std::memcpy(&client_head[8 + 8 * k], &p, sizeof p);
                } else {
                    pv_value_t e = number(et, v.seed, static_cast<int>(k));
                    std::memcpy(&head[8 + 8 * k], &e, 8);
                    std::memcpy(&client_head[8 + 8 * k], &e, 8);
                }
            }
            cell.ptr_char = keep(client_head);
            // Protocol items follow their array, at offsets from its start.
            std::vector<char> whole = head;
            for (uint32_t k = 0; k < items.size(); ++k) {
                whole.resize((whole.size() + 7) & ~size_t{7});
                auto off = static_cast<uint32_t>(whole.size());
                std::memcpy(&whole[8 + 8 * k], &off, 4);
                whole.insert(whole.end(), items[k].bytes.begin(), items[k].bytes.end());
            }
            slot = put(whole);
        }
        client_.push_back(cell);
        protocol_.push_back(slot);
    }

    std::vector<pv_value_t> client_;
    std::vector<uint64_t> protocol_;
    std::vector<char> area_;
    std::deque<std::vector<char>> store_;
};

struct Outcome {
    int rc;
    int result;
    std::string probes;  // every variable's list, written out
    bool operator!=(const Outcome &o) const {
        return rc != o.rc || result != o.result || probes != o.probes;
    }
};

// A probe list written out independently of its layout.
std::string describe(const cu_probe_result_t *r, bool client) {
    if (r == nullptr) return "-";
    std::string out = std::to_string(r->list_type) + ":" + std::to_string(r->data_type) + ":";
    const pv_array_t *a = &r->array.api;
    const auto e = static_cast<uint32_t>(cu_dtc_base_types_1[r->data_type]);
    for (uint32_t i = 0; i < a->element_count; ++i) {
        const char *p;
        size_t n;
        if (!(cu_dtc_table_1[e] & CU_DTC_POINTER)) {
            p = reinterpret_cast<const char *>(&a->elements[i]);
            n = e == PV_INT32 || e == PV_UINT32 || e == PV_FLOAT32 ? 4 : 8;
        } else {
            p = client ? a->elements[i].ptr_char
                       : reinterpret_cast<const char *>(a) +
                             static_cast<uint32_t>(a->elements[i].val_uint64);
            n = e == PV_CHAR_PTR     ? std::strlen(p)
                : e == PV_BINARY_PTR ? 4 + reinterpret_cast<const pv_binary_t *>(p)->length
                                     : sizeof(pv_resource_handle_t);
        }
        out.append(p, n);
        out += '|';
    }
    return out;
}

Outcome evaluate(const std::string &text, uint32_t options, Var *vars, const Values &values,
                 bool client, bool walk) {
    cu_compiled_expr_t e = nullptr;
    const uint32_t layout = client ? CU_EXPR_OPT_CLIENT_LAYOUT : 0;
    if (cu_comp_expr_1(text.c_str(), options | layout, names, vars, &e) != 0) return {-2, -1, {}};
    int same = 0;
    if (cu_same_expr_1(e, e, 0, &same) != 0 || same != 1) std::abort();
    if (walk) e->plan = 0;
    Outcome out{0, -1, {}};
    for (int round = 0; round < 2; ++round) {
        int result = -1;
        int rc = client ? cu_exec_expr_1(e, layout, values.client(), VARS, &result)
                        : cu_exec_expr_1(e, CU_EXPR_OPT_BASE, values.protocol(), VARS, &result,
                                         values.base());
        // A compiled expression evaluates alike every time, probed or not.
        if (round == 1 && (rc != out.rc || result != out.result)) std::abort();
        out.rc = rc;
        out.result = result;
        for (pv_uint32_t var = 0; round == 0 && var < VARS; ++var) {
            cu_probe_result_t *list = nullptr;
            if (cu_probe_expr_1(e, layout, var, &list) != 0) std::abort();
            out.probes += describe(list, client) + ";";
            std::free(list);
        }
    }
    cu_free_expr_1(e, 0);
    return out;
}

// Whether the numeric probe list allows value v of type T. Floating ranges
// are read with IEEE comparisons: NaN lies in none, -0.0 is 0.0.
template <class T>
bool allows(const cu_probe_result_t *list, T v) {
    const pv_array_t *a = &list->array.api;
    bool in = false;
    for (uint32_t k = 0; k + 1 < a->element_count; k += 2) {
        T lo;
        T hi;
        std::memcpy(&lo, &a->elements[k], sizeof lo);
        std::memcpy(&hi, &a->elements[k + 1], sizeof hi);
        if (lo <= v && v <= hi) in = true;
    }
    return in == (list->list_type == INCLUSION_LIST);
}

template <class T>
bool allows_value(const cu_probe_result_t *list, const uint8_t *seed) {
    T v;
    std::memcpy(&v, seed, sizeof v);
    return allows(list, v);
}

// Values to try for a floating variable of type T: the special ones, the
// ends of its list and the numbers written in the text (as the tokenizer
// reads them for T), each with its neighbours one ulp away.
template <class T>
std::vector<uint64_t> float_tries(const cu_probe_result_t *list, const std::string &text) {
    using L = std::numeric_limits<T>;
    std::vector<T> base = {L::quiet_NaN(), L::infinity(), -L::infinity(),  T(0), -T(0),
                           L::max(),       -L::max(),     L::denorm_min(), T(1), T(-1)};
    const pv_array_t *a = &list->array.api;
    for (uint32_t i = 0; i < a->element_count && i < 64; ++i) {
        T v;
        std::memcpy(&v, &a->elements[i], sizeof v);
        base.push_back(v);
    }
    for (size_t i = 0; i < text.size() && base.size() < 160; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!std::isdigit(c)) continue;
        if (i > 0 && (std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '.'))
            continue;
        const char *at = text.c_str() + i;
        const T v = std::is_same_v<T, float> ? static_cast<T>(std::strtof(at, nullptr))
                                             : static_cast<T>(std::strtod(at, nullptr));
        base.push_back(v);
        base.push_back(-v);
    }
    std::vector<uint64_t> out;
    for (T b : base) {
        for (T v : {b, std::nextafter(b, L::infinity()), std::nextafter(b, -L::infinity())}) {
            uint64_t seed = 0;
            std::memcpy(&seed, &v, sizeof v);
            out.push_back(seed);
        }
    }
    return out;
}

// Evaluates the expression at a few values of each numeric variable that
// has a list, the others as given: a value that makes it true must be one
// the list allows, or a caller skipping by the list loses a match.
void check_sound(const std::string &text, uint32_t options, Var *vars) {
    cu_compiled_expr_t e = nullptr;
    if (cu_comp_expr_1(text.c_str(), options | CU_EXPR_OPT_CLIENT_LAYOUT, names, vars, &e) != 0)
        return;
    const int64_t ints[] = {0, 1, 2, 3, 5, 7, -1, -2, INT32_MAX, INT32_MIN, INT64_MAX, INT64_MIN};
    for (pv_uint32_t var = 0; var < VARS; ++var) {
        const pv_data_type_t t = vars[var].type;
        const bool floating = t == PV_FLOAT32 || t == PV_FLOAT64;
        if (!floating && t != PV_INT32 && t != PV_UINT32 && t != PV_INT64 && t != PV_UINT64)
            continue;
        cu_probe_result_t *list = nullptr;
        if (cu_probe_expr_1(e, CU_EXPR_OPT_CLIENT_LAYOUT, var, &list) != 0) std::abort();
        if (list == nullptr) continue;
        // A list of another type than the variable's would not say what
        // evaluation compares.
        if (cu_dtc_base_types_1[list->data_type] != t) std::abort();
        std::vector<uint64_t> tries;
        if (t == PV_FLOAT32) {
            tries = float_tries<float>(list, text);
        } else if (t == PV_FLOAT64) {
            tries = float_tries<double>(list, text);
        } else {
            for (int64_t v : ints) tries.push_back(static_cast<uint64_t>(v));
        }
        for (size_t n = 0; n <= tries.size(); ++n) {
            Var tried[VARS];
            std::memcpy(tried, vars, sizeof tried);
            if (n < tries.size()) std::memcpy(tried[var].seed, &tries[n], 8);
            Values values(tried);
            int result = -1;
            if (cu_exec_expr_1(e, CU_EXPR_OPT_CLIENT_LAYOUT, values.client(), VARS, &result) != 0 ||
                result != 1)
                continue;
            const uint8_t *seed = tried[var].seed;
            const bool ok = t == PV_INT32     ? allows_value<int32_t>(list, seed)
                            : t == PV_UINT32  ? allows_value<uint32_t>(list, seed)
                            : t == PV_INT64   ? allows_value<int64_t>(list, seed)
                            : t == PV_UINT64  ? allows_value<uint64_t>(list, seed)
                            : t == PV_FLOAT32 ? allows_value<float>(list, seed)
                                              : allows_value<double>(list, seed);
            if (!ok) std::abort();
        }
        std::free(list);
    }
    cu_free_expr_1(e, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < HEAD) return 0;
    const uint32_t options =
        (data[0] & 1 ? CU_EXPR_OPT_AT_IN_NAMES : 0) | (data[0] & 2 ? CU_EXPR_OPT_DOLLAR_NAMES : 0);
    Var vars[VARS];
    for (int i = 0; i < VARS; ++i) {
        vars[i].type = kinds[data[1 + i] % (sizeof kinds / sizeof kinds[0])];
        std::memcpy(vars[i].seed, data + 1 + VARS + 8 * i, 8);
    }
    std::string text(reinterpret_cast<const char *>(data + HEAD), size - HEAD);
    text = text.c_str();  // the text ends at its first NUL
    Values values(vars);
    Outcome client = evaluate(text, options, vars, values, true, false);
    Outcome protocol = evaluate(text, options, vars, values, false, false);
    Outcome walked = evaluate(text, options, vars, values, true, true);
    if (client != protocol || client != walked) std::abort();
    check_sound(text, options, vars);
    cu_set_no_error_1();
    return 0;
}
