// Logical, bitwise and pattern operators.
#include <regex.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "expr_internal.h"
#include "expr_value.h"

namespace pv::cu::expr {

namespace {

// Truth values are 32-bit 1 or 0; only these four bytes of the result are written.
void write_bool(void *result, bool v) { write_raw<uint32_t>(result, v ? 1u : 0u); }

bool both_integer(const node_t *l, const node_t *r) {
    return is_integer(l->data_type) && is_integer(r->data_type);
}

// Converts both operands to their common type and applies op to the unsigned form, so sign bits
// are handled as plain bits. For 6 and 3, OR gives 7, AND 2 and XOR 5. If either operand is no
// integer it returns 0 and leaves the result unwritten.
template <class Op>
int bitwise(const node_t *l, const node_t *r, void *result, Op op) {
    if (!both_integer(l, r)) return 0;
    with_type(common_type(l->data_type, r->data_type), [&](auto zero) {
        using T = decltype(zero);
        // The lambda is instantiated for floating types as well, for which make_unsigned_t does
        // not compile; the test removes the body there.
        if constexpr (std::is_integral_v<T>) {
            using U = std::make_unsigned_t<T>;
            write_raw<T>(
                result, static_cast<T>(op(static_cast<U>(load<T>(l)), static_cast<U>(load<T>(r)))));
        }
    });
    return 0;
}

// Shifts the left operand in its own width by the low 5 or 6 bits of the
// right one, then widens it to the result type.
template <bool Left>
int shift(const node_t *l, const node_t *r, void *result) {
    if (!both_integer(l, r)) return 0;
    uint32_t lt = l->data_type;
    // Read as unsigned, so a negative count is masked like any other: -1 becomes 31 for a 32-bit
    // left operand and 63 for a 64-bit one.
    uint64_t count =
        is_32bit(r->data_type) ? read_raw<uint32_t>(r->p_value) : read_raw<uint64_t>(r->p_value);
    pv_value_t shifted{};
    switch (lt) {
        case PV_INT32: {
            unsigned c = static_cast<unsigned>(count & 31);
            int32_t a = read_raw<int32_t>(l->p_value);
            // The left shift goes through unsigned, because moving bits into or past the sign is
            // not defined for signed values in older C++. The right shift stays signed and keeps
            // the sign: -8 >> 1 is -4. The 64-bit case does the same.
            shifted.val_int32 = Left ? static_cast<int32_t>(static_cast<uint32_t>(a) << c) : a >> c;
            break;
        }
        case PV_UINT32: {
            unsigned c = static_cast<unsigned>(count & 31);
            uint32_t a = read_raw<uint32_t>(l->p_value);
            shifted.val_uint32 = Left ? a << c : a >> c;
            break;
        }
        case PV_INT64: {
            unsigned c = static_cast<unsigned>(count & 63);
            int64_t a = read_raw<int64_t>(l->p_value);
            shifted.val_int64 = Left ? static_cast<int64_t>(static_cast<uint64_t>(a) << c) : a >> c;
            break;
        }
        default: {
            unsigned c = static_cast<unsigned>(count & 63);
            uint64_t a = read_raw<uint64_t>(l->p_value);
            shifted.val_uint64 = Left ? a << c : a >> c;
            break;
        }
    }
    // Widening comes last, so bits shifted out of a 32-bit operand are lost even when the count is
    // 64-bit: an unsigned 0x80000000 << 1 is 0, and 1 << 33 shifts by 1 and gives 2.
    return do_arith_cast(lt, &shifted, common_type(lt, r->data_type), result);
}

// A point op_like can go back to when a later byte does not match.
struct saved_t {
    const char *pattern;  // after the '%'
    const char *subject;  // where the '%' currently ends
};
constexpr int LIKE_SAVED = 19;

}  // namespace

bool truth(uint32_t type, const void *value) { return truth_of(type, value); }

int op_lnot(const node_t *operand, void *result) {
    write_bool(result, !truth(operand->data_type, operand->p_value));
    return 0;
}

// When the left operand is true the right one's value is not read; op_land likewise stops at a
// false left operand.
int op_lor(const node_t *l, const node_t *r, void *result) {
    write_bool(result, truth(l->data_type, l->p_value) || truth(r->data_type, r->p_value));
    return 0;
}

int op_land(const node_t *l, const node_t *r, void *result) {
    write_bool(result, truth(l->data_type, l->p_value) && truth(r->data_type, r->p_value));
    return 0;
}

int op_bor(const node_t *l, const node_t *r, void *result) {
    return bitwise(l, r, result, [](auto a, auto b) { return a | b; });
}
int op_band(const node_t *l, const node_t *r, void *result) {
    return bitwise(l, r, result, [](auto a, auto b) { return a & b; });
}
int op_bxor(const node_t *l, const node_t *r, void *result) {
    return bitwise(l, r, result, [](auto a, auto b) { return a ^ b; });
}

// Works on the operand's own width, and the unsigned form gives the same bits for signed values:
// ~5 as a 32-bit integer is -6. A non-integer operand leaves the result unwritten.
int op_bcomp(const node_t *operand, void *result) {
    if (!is_integer(operand->data_type)) return 0;
    if (is_32bit(operand->data_type)) {
        write_raw<uint32_t>(result, ~read_raw<uint32_t>(operand->p_value));
    } else {
        write_raw<uint64_t>(result, ~read_raw<uint64_t>(operand->p_value));
    }
    return 0;
}

int op_lshf(const node_t *l, const node_t *r, void *result) { return shift<true>(l, r, result); }
int op_rshf(const node_t *l, const node_t *r, void *result) { return shift<false>(l, r, result); }

// Uses the regex stored in the node when there is one, and otherwise compiles the pattern for this
// one match. A pattern that is refused or does not compile gives false with return value 0, so the
// caller cannot tell it from a mismatch.
int op_pmat(const node_t *l, const node_t *r, void *result) {
    const char *subject = static_cast<const char *>(l->p_value);
    if (r->flags & CU_NODE_REGEX) {
        write_bool(result,
                   regexec(static_cast<const regex_t *>(r->p_value), subject, 0, nullptr, 0) == 0);
        return 0;
    }
    const char *pattern = static_cast<const char *>(r->p_value);
    // A lone '*' is taken as "match everything" before regcomp sees it, since a repetition with
    // nothing before it has no defined meaning in an extended regex.
    if (pattern[0] == '*' && pattern[1] == '\0') {
        write_bool(result, true);
        return 0;
    }
    // A pattern from a variable is outside input: an overlong one is treated
    // like one that does not compile.
    if (strnlen(pattern, MAX_RUNTIME_PATTERN + 1) > MAX_RUNTIME_PATTERN) {
        write_bool(result, false);
        return 0;
    }
    regex_t re;
    // The size check has to come first: it bounds the expansion that regcomp would otherwise carry
    // out. On either failure there is no compiled regex, so regfree belongs only to the path
    // below.
    if (!pattern_size_ok(pattern) || regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB) != 0) {
        write_bool(result, false);
        return 0;
    }
    write_bool(result, regexec(&re, subject, 0, nullptr, 0) == 0);
    regfree(&re);
    return 0;
}

// Walks both strings byte by byte without recursion, keeping restart points in saved. For "abc"
// and "%c" the '%' is saved at "abc"; 'c' fails against 'a' and then 'b', each time moving the
// start on by one, until it meets 'c' and both strings end together.
int op_like(const node_t *l, const node_t *r, void *result) {
    const char *s = static_cast<const char *>(l->p_value);
    const char *p = static_cast<const char *>(r->p_value);
    saved_t saved[LIKE_SAVED];
    int depth = 0;
    if (*p == '\0') goto pattern_done;
    for (;;) {
        if (*s == '\0') goto subject_done;
        {
            char c = *p++;
            if (c == '%') {
                // A final '%' takes the rest of the subject at once and needs no restart point.
                if (*p == '\0') {
                    s += std::strlen(s);
                    goto pattern_done;
                }
                // Each '%' with more pattern after it takes one slot, and going back never rereads
                // it, so this limits such signs to 19. One more gives false and -1, the only
                // nonzero return here.
                if (depth == LIKE_SAVED) {
                    write_bool(result, false);
                    return -1;
                }
                saved[depth++] = {p, s};
            } else if (c == '_') {
                ++s;
            } else {
                if (c == '#') {
                    // A pattern ending in a lone '#' matches nothing.
                    if (*p == '\0') {
                        write_bool(result, false);
                        return 0;
                    }
                    // The byte after '#' is compared literally, so "#%" stands for a percent sign.
                    c = *p++;
                }
                if (c == *s) {
                    ++s;
                } else {
                    if (depth == 0) {
                        write_bool(result, false);
                        return 0;
                    }
                    // Let the most recent '%' absorb one more byte.
                    saved_t top = saved[--depth];
                    p = top.pattern;
                    s = top.subject + 1;
                    if (*s == '\0') goto subject_done;
                    saved[depth++] = {p, s};
                }
            }
        }
        if (*p == '\0') goto pattern_done;
    }
pattern_done:
    write_bool(result, *s == '\0');
    return 0;
subject_done:
    // With the subject used up, what is left of the pattern may be nothing or one final '%', which
    // matches an empty rest: "ab" fits "ab%".
    write_bool(result, *p == '\0' || (p[0] == '%' && p[1] == '\0'));
    return 0;
}

// Estimates the size in one pass, without checking syntax, which is left to regcomp. In
// "(a{9}){9}" the inner repetition counts 10 copies, so the group is 10; the outer one makes that
// 100, at nesting depth 2. Sizes are doubles so that such products cannot wrap.
bool pattern_size_ok(const char *pattern) {
    // Each open group sums the sizes of its pieces; a repetition multiplies
    // the size of the piece before it by the copies the compiler makes of it.
    std::vector<double> groups(1, 0.0);
    // Each open group also keeps the deepest nesting of repetitions in it.
    std::vector<int> depths(1, 0);
    double last = 0;     // size of the piece just read
    int last_depth = 0;  // repetitions nested in it
    const char *p = pattern;
    // Run after each piece, so the scan stops as soon as a limit is passed. Checking the innermost
    // group is enough, as its sum is added to the enclosing one when it closes.
    auto bounded = [&] {
        return groups.size() < 1000 && groups.back() <= MAX_PATTERN_EXPANSION &&
               last_depth <= MAX_PATTERN_REPEAT_DEPTH;
    };
    while (*p != '\0') {
        char c = *p++;
        if (c == '\\') {
            if (*p != '\0') ++p;
            last = 1;
            last_depth = 0;
            groups.back() += 1;
        } else if (c == '[') {
            if (*p == '^') ++p;
            // A ']' right after '[' or '[^' is a member of the set, not its end.
            if (*p == ']') ++p;
            while (*p != '\0' && *p != ']') {
                // Classes such as [:alpha:] contain a ']' of their own, which must not end the
                // set.
                if (*p == '[' && (p[1] == ':' || p[1] == '.' || p[1] == '=')) {
                    char end = p[1];
                    p += 2;
                    while (*p != '\0' && !(p[0] == end && p[1] == ']')) ++p;
                    if (*p != '\0') p += 2;
                } else {
                    ++p;
                }
            }
            if (*p == ']') ++p;
            last = 1;
            last_depth = 0;
            groups.back() += 1;
        } else if (c == '(') {
            groups.push_back(0.0);
            depths.push_back(0);
            last = 0;
            last_depth = 0;
        } else if (c == ')') {
            // An unmatched ')' is passed over, so the outermost entry is never popped.
            if (groups.size() > 1) {
                last = groups.back();
                last_depth = depths.back();
                groups.pop_back();
                depths.pop_back();
                groups.back() += last;
                depths.back() = std::max(depths.back(), last_depth);
            }
        } else if (c == '*' || c == '?' || c == '+' || c == '{') {
            double copies = 2;  // "+" and "?" copy their piece once more
            if (c == '{') {
                // "{3}" counts as 4 copies, one above the bound, and "{2,}" is taken as "{2,3}".
                // Using the larger bound also covers a lower bound at the numeric limit, where lo
                // + 1 wraps to 0.
                unsigned long lo = std::strtoul(p, const_cast<char **>(&p), 10), hi = lo;
                if (*p == ',') {
                    ++p;
                    hi = std::isdigit(static_cast<unsigned char>(*p))
                             ? std::strtoul(p, const_cast<char **>(&p), 10)
                             : lo + 1;
                }
                if (*p == '}') ++p;
                copies = static_cast<double>(hi > lo ? hi : lo) + 1;
            }
            // The piece is already in the sum once, so only the further copies are added; last
            // keeps the full size in case another repetition follows.
            groups.back() += last * (copies - 1);
            last *= copies;
            depths.back() = std::max(depths.back(), ++last_depth);
        } else if (c == '|') {
            // A new alternative starts with no piece, so a repetition right after '|' multiplies
            // nothing.
            last = 0;
            last_depth = 0;
        } else {
            last = 1;
            last_depth = 0;
            groups.back() += 1;
        }
        if (!bounded()) return false;
    }
    return true;
}

}  // namespace pv::cu::expr
