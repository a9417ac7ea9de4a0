// Test support for the expression tests: a name resolver, typed values built
// in both value layouts, and counting memory functions.
#ifndef PV_UTILS_TESTS_EXPR_TEST_SUPPORT_H
#define PV_UTILS_TESTS_EXPR_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <pv/cu.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "expr_internal.h"

namespace exprtest {

// Names known to the compiler: top-level variables and, per structured-data
// variable id, its elements.
struct Resolver {
    std::map<std::string, cu_validate_data_t> vars;
    std::map<uint32_t, std::map<std::string, cu_validate_data_t>> elements;
    // Every lookup is logged as name and parent before any check, so refused and unknown names
    // appear here too, in the order they were asked.
    std::vector<std::pair<std::string, int32_t>> asked;

    // Adding a name twice keeps the later type and id. Returning the resolver lets a test chain
    // its declarations.
    Resolver &var(const std::string &name, pv_data_type_t type, uint32_t id) {
        vars[name] = {type, id};
        return *this;
    }
    Resolver &element(uint32_t parent, const std::string &name, pv_data_type_t type, uint32_t id) {
        elements[parent][name] = {type, id};
        return *this;
    }
    // Parent -1 asks for a top-level variable; another parent is the id of a structured-data
    // variable whose element is wanted. Returns 0 with out filled, or -1 with out left untouched.
    static int callback(void *data, pv_char_t *name, pv_uint32_t length, pv_int32_t parent,
                        cu_validate_data_t *out) {
        auto *self = static_cast<Resolver *>(data);
        std::string n(name, length);
        self->asked.emplace_back(n, parent);
        // The name must end in a NUL exactly at length. A slice of a longer text, or a name with a
        // NUL inside, counts as unknown.
        if (std::strlen(name) != length) return -1;
        if (parent == -1) {
            auto it = self->vars.find(n);
            if (it == self->vars.end()) return -1;
            *out = it->second;
            return 0;
        }
        auto sd = self->elements.find(static_cast<uint32_t>(parent));
        if (sd == self->elements.end()) return -1;
        auto it = sd->second.find(n);
        if (it == sd->second.end()) return -1;
        *out = it->second;
        return 0;
    }
};

// A typed value as a test describes it, independent of layout.
struct Val {
    pv_data_type_t type = PV_NONE;
    // The 32-bit makers store only 4 of these 8 bytes, while the protocol layout copies all 8, so
    // the initialiser matters.
    pv_value_t num{};
    std::string str;
    std::vector<uint8_t> bin;
    pv_resource_handle_t rh{};
    std::vector<Val> items;  // array elements or structured-data elements
    bool null = false;       // a null pointer / absent protocol value

    static Val i32(int32_t v) {
        Val x;
        x.type = PV_INT32;
        x.num.val_int32 = v;
        return x;
    }
    static Val u32(uint32_t v) {
        Val x;
        x.type = PV_UINT32;
        x.num.val_uint32 = v;
        return x;
    }
    static Val i64(int64_t v) {
        Val x;
        x.type = PV_INT64;
        x.num.val_int64 = v;
        return x;
    }
    static Val u64(uint64_t v) {
        Val x;
        x.type = PV_UINT64;
        x.num.val_uint64 = v;
        return x;
    }
    static Val f32(float v) {
        Val x;
        x.type = PV_FLOAT32;
        x.num.val_float32 = v;
        return x;
    }
    static Val f64(double v) {
        Val x;
        x.type = PV_FLOAT64;
        x.num.val_float64 = v;
        return x;
    }
    static Val s(const std::string &v) {
        Val x;
        x.type = PV_CHAR_PTR;
        x.str = v;
        return x;
    }
    static Val b(const std::vector<uint8_t> &v) {
        Val x;
        x.type = PV_BINARY_PTR;
        x.bin = v;
        return x;
    }
    static Val handle(const pv_resource_handle_t &v) {
        Val x;
        x.type = PV_RSRC_HANDLE_PTR;
        x.rh = v;
        return x;
    }
    // The type is that of the array, not of its items. Neither layout stores item types inside an
    // array, so a mismatched item goes unnoticed here.
    static Val array(pv_data_type_t t, const std::vector<Val> &items) {
        Val x;
        x.type = t;
        x.items = items;
        return x;
    }
    // Elements are known by position and type only; a test that names them in an expression must
    // register the names with Resolver::element.
    static Val sd(const std::vector<Val> &items) {
        Val x;
        x.type = PV_SD_PTR;
        x.items = items;
        return x;
    }
    // A pointer type becomes a null pointer in the client layout and the absent marker in the
    // protocol layout. A numeric type has no such marker and simply reads as zero.
    static Val absent(pv_data_type_t t) {
        Val x;
        x.type = t;
        x.null = true;
        return x;
    }
};

// The values of one evaluation in the client layout: cells with pointers
// into storage this object owns.
class ClientValues {
  public:
    explicit ClientValues(const std::vector<Val> &vals) : cells_(vals.size()) {
        for (size_t i = 0; i < vals.size(); ++i) cells_[i] = make(vals[i]);
    }
    const pv_value_t *data() const { return cells_.data(); }
    uint32_t count() const { return static_cast<uint32_t>(cells_.size()); }

  private:
    // Returns a zeroed block that lives as long as this object. At least one byte is requested,
    // since calloc may return null for size 0. When blocks_ grows it moves only the owners, so
    // pointers already handed out stay valid.
    void *keep(size_t n) {
        blocks_.emplace_back(static_cast<char *>(std::calloc(1, n ? n : 1)), &std::free);
        return blocks_.back().get();
    }
    pv_value_t make(const Val &v) {
        pv_value_t out{};
        if (v.null) return out;
        switch (v.type) {
            case PV_CHAR_PTR: {
                char *s = static_cast<char *>(keep(v.str.size() + 1));
                std::memcpy(s, v.str.c_str(), v.str.size() + 1);
                out.ptr_char = s;
                break;
            }
            case PV_BINARY_PTR: {
                // A 4-byte length followed by the data: 3 bytes of content need a block of 7.
                // Empty content still gets a block with length 0, which is distinct from a null
                // pointer.
                auto *b = static_cast<pv_binary_t *>(keep(4 + v.bin.size()));
                b->length = static_cast<uint32_t>(v.bin.size());
                if (!v.bin.empty()) std::memcpy(b->data, v.bin.data(), v.bin.size());
                out.ptr_binary = b;
                break;
            }
            case PV_RSRC_HANDLE_PTR: {
                auto *h = static_cast<pv_resource_handle_t *>(keep(sizeof(pv_resource_handle_t)));
                *h = v.rh;
                out.ptr_rsrc_handle = h;
                break;
            }
            case PV_SD_PTR: {
                // An 8-byte header and 16 bytes per element, so two elements take 40 bytes. The
                // recursive make puts nested data in blocks of its own.
                auto *sd = static_cast<pv_structured_data_t *>(keep(8 + 16 * v.items.size()));
                sd->element_count = static_cast<uint32_t>(v.items.size());
                for (size_t i = 0; i < v.items.size(); ++i) {
                    sd->elements[i].data_type = v.items[i].type;
                    sd->elements[i].value = make(v.items[i]);
                }
                out.ptr_sd = sd;
                break;
            }
            default:
                // Relies on the array types being contiguous in the enumeration. What falls
                // outside the range is copied as a plain number.
                if (v.type >= PV_INT32_ARRAY && v.type <= PV_SD_PTR_ARRAY) {
                    auto *a = static_cast<pv_array_t *>(keep(8 + 8 * v.items.size()));
                    a->element_count = static_cast<uint32_t>(v.items.size());
                    for (size_t i = 0; i < v.items.size(); ++i) a->elements[i] = make(v.items[i]);
                    out.ptr_array = a;
                } else {
                    out = v.num;
                }
        }
        return out;
    }
    std::vector<pv_value_t> cells_;
    std::vector<std::unique_ptr<char, decltype(&std::free)>> blocks_;
};

// The same values in the protocol layout: 8-byte slots whose pointer types
// hold the offset of their data from the start of a data area (passed as the
// base); nested offsets count from their array or structured data.
class ProtocolValues {
  public:
    explicit ProtocolValues(const std::vector<Val> &vals) : cells_(vals.size()) {
        area_.resize(8);  // no value starts at offset 0
        for (size_t i = 0; i < vals.size(); ++i) cells_[i] = slot(vals[i], area_, 0);
    }
    const uint64_t *data() const { return cells_.data(); }
    uint32_t count() const { return static_cast<uint32_t>(cells_.size()); }
    const char *base() const { return area_.data(); }

  private:
    // Rounds the size up to a multiple of 8 and zero-fills the gap: 13 becomes 16, and 16 stays as
    // it is.
    static void align(std::vector<char> &out) { out.resize((out.size() + 7) & ~size_t{7}); }
    // Writes v's indirect data at the end of out and returns the slot;
    // offsets count from out[origin].
    static uint64_t slot(const Val &v, std::vector<char> &out, size_t origin) {
        uint64_t cell = 0;
        if (v.null && v.type >= PV_CHAR_PTR) return 0xFFFFFFFFull;
        // Relies on the numeric types being numbered below PV_CHAR_PTR. They sit in the slot
        // itself and add nothing to out.
        if (v.type < PV_CHAR_PTR) {
            std::memcpy(&cell, &v.num, 8);
            return cell;
        }
        align(out);
        // Kept as an index, not a pointer, because growing out can move its storage.
        size_t at = out.size();
        switch (v.type) {
            case PV_CHAR_PTR:
                out.insert(out.end(), v.str.begin(), v.str.end());
                out.push_back('\0');
                break;
            case PV_BINARY_PTR: {
                uint32_t n = static_cast<uint32_t>(v.bin.size());
                out.insert(out.end(), reinterpret_cast<char *>(&n),
                           reinterpret_cast<char *>(&n) + 4);
                out.insert(out.end(), v.bin.begin(), v.bin.end());
                break;
            }
            case PV_RSRC_HANDLE_PTR:
                // Takes 20 bytes of the handle; the closing align pads them to 24, which is the
                // length the slot reports.
                out.insert(out.end(), reinterpret_cast<const char *>(&v.rh),
                           reinterpret_cast<const char *>(&v.rh) + 20);
                break;
            case PV_SD_PTR: {
                size_t n = v.items.size();
                // The header and element table are reserved before any child is written, so nested
                // data lands behind them. With two elements the table ends at at + 40, and the
                // first indirect child gets offset 40.
                out.resize(at + 8 + 16 * n);
                uint32_t count = static_cast<uint32_t>(n);
                std::memcpy(&out[at], &count, 4);
                for (size_t i = 0; i < n; ++i) {
                    uint32_t t = v.items[i].type;
                    // The child must be finished before an address in out is taken, since the
                    // recursive call can reallocate it. Passing at as the origin makes the child's
                    // offset relative to this structure.
                    uint64_t s = slot(v.items[i], out, at);
                    std::memcpy(&out[at + 8 + 16 * i], &t, 4);
                    std::memcpy(&out[at + 8 + 16 * i + 8], &s, 8);
                }
                break;
            }
            default: {
                size_t n = v.items.size();
                out.resize(at + 8 + 8 * n);
                uint32_t count = static_cast<uint32_t>(n);
                std::memcpy(&out[at], &count, 4);
                for (size_t i = 0; i < n; ++i) {
                    uint64_t s = slot(v.items[i], out, at);
                    std::memcpy(&out[at + 8 + 8 * i], &s, 8);
                }
            }
        }
        align(out);
        // Offset in the low half, length in the high half. The length covers padding and nested
        // data: "abc" as the first value starts at 8 and fills 4 bytes padded to 8, giving
        // 0x0000000800000008.
        uint32_t off = static_cast<uint32_t>(at - origin);
        uint32_t len = static_cast<uint32_t>(out.size() - at);
        cell = off | static_cast<uint64_t>(len) << 32;
        return cell;
    }
    std::vector<uint64_t> cells_;
    std::vector<char> area_;
};

// Memory functions that count what they hand out and can be made to fail.
struct CountingMem {
    // The counters are static because the functions in the table receive no context. They carry
    // over from test to test until reset is called.
    static inline long allocations = 0;
    static inline long frees = 0;
    static inline long fail_at = 0;  // the n-th allocation from now fails; 0 never
    static inline bool move_on_realloc = false;

    // Counts down once per allocation or reallocation. With fail_at 2 the first call passes, the
    // second fails, and the counter then rests at 0, so later calls succeed again.
    static bool fail() {
        if (fail_at > 0 && --fail_at == 0) return true;
        return false;
    }
    static void *m(size_t n) {
        if (fail()) return nullptr;
        ++allocations;
        return std::malloc(n);
    }
    static void f(void *p) {
        // Freeing null is not counted, so that frees can be compared with allocations.
        if (p != nullptr) ++frees;
        std::free(p);
    }
    // With move_on_realloc every growth or shrink moves the block, so that
    // relocation is always exercised.
    static void *r(void *p, size_t n) {
        if (fail()) return nullptr;
        // A plain realloc leaves both counters alone: one live block before, one after.
        if (!move_on_realloc) return std::realloc(p, n);
        void *q = std::malloc(n);
        if (q == nullptr) return nullptr;
        // The requested size is not recorded, so the usable size, which is at least as large,
        // bounds the copy and the overwrite below.
        size_t old = malloc_usable_size(p);
        std::memcpy(q, p, old < n ? old : n);
        // Overwrites the old block before it is released, so that code still using a stale pointer
        // tends to read garbage instead of the former contents.
        std::memset(p, 0xA5, old);
        std::free(p);
        ++allocations;
        ++frees;
        return q;
    }
    static void reset() {
        allocations = frees = fail_at = 0;
        move_on_realloc = false;
    }
    static const cu_mem_funcs_t *funcs() {
        // The local f hides the member of the same name, hence the qualified CountingMem::f.
        static const cu_mem_funcs_t f = {m, CountingMem::f, r};
        return &f;
    }
};

// Compiles text over variables a, b, c, ... typed after vals, and evaluates
// it in one layout.
struct Outcome {
    // Stays -1 when compilation fails, because run_in then returns before executing anything.
    int rc = -1;         // of cu_exec_expr_1
    int result = -1;     // the truth
    uint32_t type = 0;   // the root's type
    pv_value_t value{};  // the root's value
};

// The id equals the index in vals: the third value is c with id 2. Elements of structured data are
// not registered, so expressions that use them need a custom resolver.
inline Resolver resolver_for(const std::vector<Val> &vals) {
    Resolver r;
    for (size_t i = 0; i < vals.size(); ++i) {
        r.var(std::string(1, static_cast<char>('a' + i)), vals[i].type, static_cast<uint32_t>(i));
    }
    return r;
}

// walk: drop the evaluation plan, so that the evaluator walks the tree.
inline Outcome run_in(bool client, Resolver &r, const std::string &text,
                      const std::vector<Val> &vals, uint32_t comp_options = 0, bool walk = false) {
    Outcome out;
    uint32_t layout = client ? CU_EXPR_OPT_CLIENT_LAYOUT : 0;
    cu_compiled_expr_t e = nullptr;
    int rc = cu_comp_expr_1(text.c_str(), comp_options | layout, Resolver::callback, &r, &e);
    EXPECT_EQ(rc, 0) << text;
    if (rc != 0) return out;
    // Without a plan, the comparison of plan and tree walk in run would compare the walk with
    // itself.
    EXPECT_NE(e->plan, 0);
    if (walk) e->plan = 0;
    // The root's value may lie in the values: read it while they live.
    auto read_root = [&] {
        pv::cu::expr::node_t *root = pv::cu::expr::node_at(e, e->root);
        out.type = root->data_type;
        // Only a numeric root after a successful run is copied. A 32-bit value fills 4 bytes and
        // leaves the rest as initialised, which the 8-byte comparison in run depends on.
        if (out.rc == 0 && pv::cu::expr::is_numeric(out.type)) {
            std::memcpy(&out.value, root->p_value, pv::cu::expr::is_32bit(out.type) ? 4 : 8);
        }
    };
    if (client) {
        ClientValues v(vals);
        out.rc = cu_exec_expr_1(e, layout, v.data(), v.count(), &out.result);
        read_root();
    } else {
        ProtocolValues v(vals);
        out.rc = cu_exec_expr_1(e, CU_EXPR_OPT_BASE, v.data(), v.count(), &out.result, v.base());
        read_root();
    }
    // Must come after read_root, which reads the root node inside the compiled expression.
    cu_free_expr_1(e, 0);
    return out;
}

// Both layouts, and the plan and the tree walk, must agree on everything.
inline Outcome run(const std::string &text, const std::vector<Val> &vals,
                   Resolver *custom = nullptr, uint32_t comp_options = 0) {
    // A custom resolver serves all three compilations, so its asked list collects the lookups of
    // each of them.
    Resolver own = resolver_for(vals);
    Resolver &r = custom != nullptr ? *custom : own;
    Outcome p = run_in(false, r, text, vals, comp_options);
    Outcome c = run_in(true, r, text, vals, comp_options);
    Outcome w = run_in(true, r, text, vals, comp_options, true);
    // The planned client run is the reference; matching the other two against it shows that all
    // three agree.
    for (const Outcome *o : {&p, &w}) {
        EXPECT_EQ(o->rc, c.rc) << text;
        EXPECT_EQ(o->result, c.result) << text;
        EXPECT_EQ(o->type, c.type) << text;
        // Compares bits, not numbers: identical NaNs match, while 0.0 and -0.0 do not.
        EXPECT_EQ(std::memcmp(&o->value, &c.value, 8), 0) << text;
    }
    return c;
}

}  // namespace exprtest

#endif
