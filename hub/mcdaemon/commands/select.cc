/*
 * Builds the selection text handed to the expression compiler by putting up to two restricting
 * clauses before the client's selection. alloc_select_str_buf makes the node clause itself and has
 * variety_clause turn the two-word bit mask into runs of numbers. Both clauses end in " && ", so
 * they can simply be joined and the selection, or nothing, follows.
 */
#include "commands/select.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kMaxVariety = 64;

// v counts from 1 and must stay within 1..64, as the mask has two words; v = 33 reads bit 0 of
// word 1.
bool variety_set(const pv_uint32_t varieties[2], int v) {
    return (varieties[(v - 1) / 32] >> ((v - 1) % 32)) & 1u;
}

// "(Variety |< {" runs "}) && ": a run of one or two numbers is listed, a
// longer run written first..last.
std::string variety_clause(const pv_uint32_t varieties[2], int count) {
    std::string out = "(Variety |< {";
    bool any = false;
    for (int v = 1; v <= count;) {
        if (!variety_set(varieties, v)) {
            ++v;
            continue;
        }
        // Word 0 = 0x37 sets varieties 1, 2, 3, 5 and 6 and gives "1..3,5,6".
        int last = v;
        while (last < count && variety_set(varieties, last + 1)) ++last;
        char run[32];
        if (last == v)
            std::snprintf(run, sizeof run, "%d,", v);
        else if (last == v + 1)
            std::snprintf(run, sizeof run, "%d,%d,", v, last);
        else
            std::snprintf(run, sizeof run, "%d..%d,", v, last);
        out += run;
        any = true;
        v = last + 1;
    }
    // An empty list would not compile and an absent one would widen the
    // selection to every variety: the caller passes only what it checked.
    hubd_assert(any, varieties[0], varieties[1], "variety clause without a variety");
    // Overwrites the comma that each run leaves behind, so it relies on at least one run having
    // been written.
    out.back() = '}';
    out += ") && ";
    return out;
}

}  // namespace

char *alloc_select_str_buf(const char *selection, const char *node_attr,
                           const pv_uint32_t varieties[2], int variety_count) {
    std::string node;
    if (node_attr != nullptr) {
        node = std::string("(") + node_attr + " |< {" + std::to_string(node_number) + "}) && ";
    }
    bool want_varieties = varieties[0] != 0 || varieties[1] != 0;
    int count = variety_count < kMaxVariety ? variety_count : kMaxVariety;
    std::string variety = want_varieties ? variety_clause(varieties, count) : std::string();
    hubd_assert(selection != nullptr || (node_attr != nullptr && !want_varieties),
                node_attr != nullptr, want_varieties, "null selection");
    const char *sel = selection != nullptr ? selection : "";
    size_t sel_len = std::strlen(sel);
    // The 3 covers the two parentheses and the terminating zero.
    size_t size = node.size() + variety.size() + sel_len + 3;

    std::string out = node + variety;
    if (sel_len == 0) {
        if (!out.empty()) out.resize(out.size() - 4);  // the trailing " && "
    } else if (!out.empty()) {
        out += "(";
        out += sel;
        out += ")";
    } else {
        out = sel;
    }
    hubd_assert(out.size() < size, out.size(), size, "selection buffer size");
    auto *buffer = static_cast<char *>(hubd_malloc(size));
    std::memcpy(buffer, out.c_str(), out.size() + 1);
    return buffer;
}
