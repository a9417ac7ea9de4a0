// Byte-order conversion of client protocol messages in place.
//
// Every access goes through a Region: bytes [p, p + len) that the access must
// stay in. An item (command or response) is the region its first word spans;
// a value's data area lies within its item; structured data and arrays lie
// within their data area.
//
// A well-formed item converts each of its bytes at most once. The converter
// keeps the ranges it has swapped (and the item's head, converted before it
// runs): a swap into one of them, or an anchor, locale block or list that
// starts inside one, would put words back into the sender's order, and is
// refused. That also bounds the work by the item's size, whatever its
// anchors and counts say: every step of every loop swaps something.
#include <pv/cu_error.h>
#include <pv/pmsg_hubcp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bytes.h"

namespace pv::pmsg {
namespace {

constexpr std::uint32_t kCodeMask = 0x03FFFFFFu;
constexpr std::uint32_t kFlagSelection = 0x08000000u;  // HUBCP_CMD_FLAG_SELECTION
constexpr std::uint32_t kFlagClass = 0x04000000u;      // HUBCP_CMD_FLAG_CLASS
constexpr std::uint32_t kCommonWords = 28;             // seven words open every item
constexpr std::uint32_t kResponseHead = 56;            // and a response's error part
constexpr std::uint32_t kErrorData = 32;               // where a response's error part lies
constexpr std::uint32_t kUnbounded = 0xFFFFFFFFu;

constexpr std::uint32_t kCommandHead = 32;  // the common words and a reserved one
constexpr std::uint32_t kLocaleHead = 36;   // the locale block's fixed part

struct Region {
    std::uint8_t *p;
    std::uint32_t len;

    bool holds(std::uint64_t off, std::uint64_t n) const { return off + n <= len; }
    Region sub(std::uint32_t off, std::uint32_t n) const { return {p + off, n}; }
};

// Byte ranges [lo, hi) by address, sorted and apart. Items are converted in
// ascending order mostly, so a range usually extends the highest one, which
// is kept apart for that; the others stay in a sorted array.
class Spans {
  public:
    bool overlaps(std::uintptr_t lo, std::uintptr_t hi) const {
        if (lo >= top_.hi) return false;  // also when there is none
        if (hi > top_.lo) return true;
        return below(lo, hi);
    }

    // Adds [lo, hi), merging what it meets.
    void add(std::uintptr_t lo, std::uintptr_t hi) {
        if (lo >= hi) return;
        if (lo >= top_.lo && top_.hi != 0) {
            // A gap of a word or less joins the two: only the unused half of
            // a 32-bit slot, a spare word or a binary's bytes lie there,
            // where no anchor of a well-formed item leads. This keeps the
            // common case, fields converted in order, at one span.
            if (lo <= top_.hi + kJoin) {
                top_.hi = std::max(top_.hi, hi);
            } else {
                push_top(lo, hi);
            }
            return;
        }
        if (top_.hi == 0) {
            top_ = {lo, hi};
            return;
        }
        add_below(lo, hi);
    }

    // Adds [lo, hi) unless it meets a span: false then.
    bool take(std::uintptr_t lo, std::uintptr_t hi) {
        if (lo >= top_.hi && lo <= top_.hi + kJoin && top_.hi != 0) {
            top_.hi = hi;  // the next field in order
            return true;
        }
        return take_elsewhere(lo, hi);
    }

  private:
    struct Span {
        std::uintptr_t lo, hi;
    };
    static constexpr std::uintptr_t kJoin = 4;

    [[gnu::noinline]] bool take_elsewhere(std::uintptr_t lo, std::uintptr_t hi) {
        if (overlaps(lo, hi)) return false;
        add(lo, hi);
        return true;
    }

    [[gnu::noinline]] void push_top(std::uintptr_t lo, std::uintptr_t hi) {
        rest_.push_back(top_);
        top_ = {lo, hi};
    }

    [[gnu::noinline]] bool below(std::uintptr_t lo, std::uintptr_t hi) const {
        auto i = std::upper_bound(rest_.begin(), rest_.end(), lo,
                                  [](std::uintptr_t a, const Span &s) { return a < s.hi; });
        return i != rest_.end() && i->lo < hi;
    }

    // [lo, hi) starts below the top span: merge it with every span it
    // touches, the top one included.
    [[gnu::noinline]] void add_below(std::uintptr_t lo, std::uintptr_t hi) {
        rest_.push_back(top_);
        auto first = std::lower_bound(rest_.begin(), rest_.end(), lo,
                                      [](const Span &s, std::uintptr_t a) { return s.hi < a; });
        auto last = first;
        while (last != rest_.end() && last->lo <= hi) ++last;
        if (first == last) {
            rest_.insert(first, {lo, hi});
        } else {
            first->lo = std::min(first->lo, lo);
            first->hi = std::max((last - 1)->hi, hi);
            rest_.erase(first + 1, last);
        }
        top_ = rest_.back();
        rest_.pop_back();
    }

    Span top_ = {0, 0};       // the highest span; hi 0 while there is none
    std::vector<Span> rest_;  // the spans below it, ascending
};

class Cnv {
  public:
    Cnv(std::uint8_t *item, std::uint32_t len) : item_{item, len} {}

    const Region &item() const { return item_; }

    // Marks [lo, hi) of the item as converted before this converter ran.
    void claim(std::uint64_t lo, std::uint64_t hi) {
        hi = std::min<std::uint64_t>(hi, item_.len);
        if (lo < hi) done_.add(addr(item_.p + lo), addr(item_.p + hi));
    }

    // n bytes at off in r lie in r and meet nothing converted: an anchor or
    // list may start there (n at least 1).
    bool fresh(const Region &r, std::uint64_t off, std::uint64_t n) const {
        n = std::max<std::uint64_t>(n, 1);
        if (!r.holds(off, n)) return false;
        std::uintptr_t lo = addr(r.p + off);
        return !done_.overlaps(lo, lo + n);
    }

    // Swaps n bytes (2, 4 or 8) at off in r.
    bool swap(const Region &r, std::uint64_t off, unsigned n) {
        if (!r.holds(off, n)) return false;
        std::uint8_t *q = r.p + off;
        if (!done_.take(addr(q), addr(q) + n)) return false;
        if (n == 2) {
            std::uint16_t v;
            std::memcpy(&v, q, 2);
            v = __builtin_bswap16(v);
            std::memcpy(q, &v, 2);
        } else if (n == 4) {
            store32(q, __builtin_bswap32(load32(q)));
        } else {
            store64(q, __builtin_bswap64(load64(q)));
        }
        return true;
    }

    // The word at off in r (already converted); false when beyond it.
    static bool get(const Region &r, std::uint64_t off, std::uint32_t &v) {
        if (!r.holds(off, 4)) return false;
        v = load32(r.p + off);
        return true;
    }

    bool w(std::uint64_t o) { return swap(item_, o, 4); }
    bool h(std::uint64_t o) { return swap(item_, o, 2); }
    bool d(std::uint64_t o) { return swap(item_, o, 8); }
    // W(from) to W(to).
    bool ws(std::uint64_t from, std::uint64_t to) {
        for (std::uint64_t o = from; o <= to; o += 4)
            if (!w(o)) return false;
        return true;
    }
    // A word converted just now, read back: a count, an offset or a type.
    bool wv(std::uint64_t o, std::uint32_t &v) { return w(o) && get(item_, o, v); }

    // A resource handle: the header as two half-words, then four words.
    bool rh(const Region &r, std::uint64_t o) {
        return swap(r, o, 2) && swap(r, o + 2, 2) && swap(r, o + 4, 4) && swap(r, o + 8, 4) &&
               swap(r, o + 12, 4) && swap(r, o + 16, 4);
    }
    bool rh(std::uint64_t o) { return rh(item_, o); }

    // The target: a class name, a selection, or a resource handle.
    bool target(std::uint32_t code_word) {
        if (code_word & kFlagClass) return w(32);
        if (code_word & kFlagSelection) return w(32) && w(36);
        return rh(32);
    }

    // n records of size bytes from o, each converted by f(record offset).
    template <class F>
    bool records(std::uint64_t o, std::uint32_t n, std::uint32_t size, F f) {
        if (!item_.holds(o, std::uint64_t{n} * size)) return false;
        return each(o, n, size, f);
    }
    // The same for a list that an offset word leads to: it must not start
    // in anything converted.
    template <class F>
    bool list(std::uint64_t o, std::uint32_t n, std::uint32_t size, F f) {
        if (n != 0 && !fresh(item_, o, std::uint64_t{n} * size)) return false;
        return records(o, n, size, f);
    }

    // The locale block at loc: its length word first, which must cover the
    // head and stay inside the command, then its seven offsets.
    bool locale_block(std::uint32_t loc) {
        std::uint32_t len = 0;
        if (!fresh(item_, loc, kLocaleHead) || !wv(loc, len)) return false;
        if (len < kLocaleHead || len > item_.len - loc) return false;
        return ws(std::uint64_t{loc} + 8, std::uint64_t{loc} + 32);
    }

  private:
    template <class F>
    bool each(std::uint64_t o, std::uint32_t n, std::uint32_t size, F f) {
        for (std::uint32_t i = 0; i < n; ++i)
            if (!f(o + std::uint64_t{i} * size)) return false;
        return true;
    }

  public:
    // The data area of the item, against which its values' anchors count.
    Region area() const {
        std::uint32_t off = 0;
        if (!get(item_, 20, off) || off == kAbsent || off > item_.len) return {nullptr, 0};
        return {item_.p + off, item_.len - off};
    }

    bool value(const Region &slots, std::uint64_t o, std::uint32_t t, const Region &area,
               bool in_sd);
    bool value(std::uint64_t o, std::uint32_t t) { return value(item_, o, t, area(), false); }
    bool attrs(std::uint64_t o, std::uint32_t n, const Region &area);
    bool attrs(std::uint64_t o, std::uint32_t n) { return attrs(o, n, area()); }
    bool error(std::uint64_t o);
    // m pairs of words at the list offset held at o (counted from the item).
    bool pairs(std::uint32_t at, std::uint32_t m) {
        return list(at, m, 8, [&](std::uint64_t r) { return w(r) && w(r + 4); });
    }

  private:
    static std::uintptr_t addr(const std::uint8_t *p) {
        return reinterpret_cast<std::uintptr_t>(p);
    }

    Region item_;
    Spans done_;  // what this conversion has swapped or was given as done
};

bool Cnv::value(const Region &slots, std::uint64_t o, std::uint32_t t, const Region &area,
                bool in_sd) {
    if (!valid_type(t) || t == PV_NONE) return true;
    if (number32_type(t)) return swap(slots, o, 4);
    if (!pointer_type(t)) return swap(slots, o, 8);
    std::uint32_t off = 0, len = 0;
    if (!swap(slots, o, 4) || !swap(slots, o + 4, 4)) return false;
    get(slots, o, off);
    get(slots, o + 4, len);
    if (off == kAbsent) return true;
    if (area.p == nullptr || !area.holds(off, len) || !fresh(area, off, len)) return false;
    Region piece = area.sub(off, len);
    std::uint32_t n = 0;
    switch (t) {
        case PV_CHAR_PTR:
            return true;
        case PV_BINARY_PTR:
            return swap(piece, 0, 4) && get(piece, 0, n) && piece.holds(4, n);
        case PV_RSRC_HANDLE_PTR:
            return rh(piece, 0);
        case PV_SBS_PTR:
            return false;  // its fields are opaque: their order cannot be known
        case PV_SD_PTR:
            // Structured data holds no structured data: that bounds the nesting.
            if (in_sd || !swap(piece, 0, 4) || !swap(piece, 4, 4) || !get(piece, 0, n) ||
                !piece.holds(8, std::uint64_t{n} * 16))
                return false;
            for (std::uint32_t i = 0; i < n; ++i) {
                std::uint64_t e = 8 + std::uint64_t{i} * 16;
                std::uint32_t et = 0;
                if (!swap(piece, e, 4) || !swap(piece, e + 4, 4)) return false;
                get(piece, e, et);
                if (!value(piece, e + 8, et, piece, true)) return false;
            }
            return true;
        default: {  // arrays
            if ((in_sd && t == PV_SD_PTR_ARRAY) || !swap(piece, 0, 4) || !swap(piece, 4, 4) ||
                !get(piece, 0, n) || !piece.holds(8, std::uint64_t{n} * 8))
                return false;
            std::uint32_t elem = cu_dtc_base_types_1[t];
            for (std::uint32_t i = 0; i < n; ++i)
                if (!value(piece, 8 + std::uint64_t{i} * 8, elem, piece, false)) return false;
            return true;
        }
    }
}

bool Cnv::attrs(std::uint64_t o, std::uint32_t n, const Region &area) {
    return records(o, n, 24, [&](std::uint64_t r) {
        std::uint32_t t = 0;
        return w(r) && w(r + 4) && wv(r + 8, t) && w(r + 12) &&
               value(item_, r + 16, t, area, false);
    });
}

bool Cnv::error(std::uint64_t o) {
    std::uint32_t first = 0, args = 0, n = 0;
    if (!get(item_, o, first)) return false;
    if (first == 0) return true;
    if (!w(o) || !w(o + 4) || !w(o + 8) || !wv(o + 12, args) || !wv(o + 16, n)) return false;
    if (n == 0) return true;
    return list(args, n, 16, [&](std::uint64_t r) {
        std::uint32_t type = 0;
        if (!wv(r, type)) return false;
        switch (type) {
            case CU_ERROR_ARG_INT:
            case CU_ERROR_ARG_LONG:
            case CU_ERROR_ARG_CHAR_STR:
                return w(r + 8);
            case CU_ERROR_ARG_LONG_LONG:
            case CU_ERROR_ARG_DOUBLE:
                return d(r + 8);
            default:
                return true;
        }
    });
}

// A converter over an item whose first word (converted) is its length.
Cnv item_cnv(void *item) {
    auto *p = static_cast<std::uint8_t *>(item);
    std::uint32_t len = load32(p);
    return Cnv(p, len);
}

// A command's converter: its common words are done.
Cnv cmd_cnv(void *cmd) {
    Cnv c = item_cnv(cmd);
    c.claim(0, kCommandHead);
    return c;
}

// A response's converter: its head is done, and so are the argument records
// of its error data.
Cnv rsp_cnv(void *rsp) {
    Cnv c = item_cnv(rsp);
    c.claim(0, kResponseHead);
    std::uint32_t first = 0, args = 0, n = 0;
    Cnv::get(c.item(), kErrorData, first);
    if (first != 0 && Cnv::get(c.item(), kErrorData + 12, args) &&
        Cnv::get(c.item(), kErrorData + 16, n))
        c.claim(args, std::uint64_t{args} + std::uint64_t{n} * 16);
    return c;
}

int result(bool ok) { return ok ? 0 : 9; }

// The item's seven common words: the first one first, as it bounds the rest.
bool common_words(std::uint8_t *item, std::uint32_t room, std::uint32_t min_len) {
    if (room < kCommonWords) return false;
    Cnv c(item, room);
    std::uint32_t len = 0;
    if (!c.wv(0, len) || len < min_len || len > room) return false;
    return c.ws(4, 24);
}

// The seven common words converted: the table's converter for the code word.
int run_converter(void *item, bool response) {
    std::uint32_t code_word = load32(static_cast<std::uint8_t *>(item) + 4);
    std::uint32_t code = code_word & kCodeMask;
    if (code >= PV_PMSG_HUBCP_CMD_CODES) return 9;
    const pv_cmd_cnv_entry_t &e = pv_cmd_cnv_funcs[code];
    pv_pmsg_cnv_func_t f = response ? e.rsp_cnv_fn : e.cmd_cnv_fn;
    if (f == nullptr || e.code_word != code_word) return 9;
    return f(item, code_word);
}

}  // namespace
}  // namespace pv::pmsg

using namespace pv::pmsg;

extern "C" {

// --- command and response converters, after the seven common words (and a
// response's error part) ---

int cnv_cmd_start(void *cmd, pv_uint32_t) {
    Cnv c = cmd_cnv(cmd);
    std::uint32_t loc = 0;
    return result(c.wv(32, loc) && c.w(36) && c.w(40) && c.w(44) && c.d(48) && c.d(56) &&
                  c.ws(64, 92) && c.locale_block(loc));
}

int cnv_rsp_start(void *rsp, pv_uint32_t) {
    Cnv c = rsp_cnv(rsp);
    return result(c.w(56) && c.w(60));
}

int cnv_cmd_auth(void *cmd, pv_uint32_t) {
    Cnv c = cmd_cnv(cmd);
    return result(c.w(32) && c.w(36));
}

int cnv_rsp_auth(void *rsp, pv_uint32_t) {
    Cnv c = rsp_cnv(rsp);
    return result(c.w(56) && c.w(60));
}

int cnv_cmd_reg(void *cmd, pv_uint32_t code_word) {
    Cnv c = cmd_cnv(cmd);
    std::uint32_t n = 0;
    return result(c.target(code_word) && c.w(52) && c.w(56) && c.w(60) && c.wv(64, n) &&
                  c.records(68, n, 4, [&](std::uint64_t r) { return c.w(r); }));
}

int cnv_rsp_reg(void *, pv_uint32_t) { return 0; }

int cnv_rsp_event(void *rsp, pv_uint32_t) {
    Cnv c = rsp_cnv(rsp);
    std::uint32_t n = 0;
    return result(c.w(56) && c.rh(60) && c.w(80) && c.w(84) && c.d(88) && c.w(96) && c.wv(100, n) &&
                  c.attrs(104, n));
}

int cnv_cmd_unreg(void *, pv_uint32_t) { return 0; }

int cnv_rsp_unreg(void *, pv_uint32_t) { return 0; }

int cnv_cmd_enumerate(void *cmd, pv_uint32_t) {
    Cnv c = cmd_cnv(cmd);
    return result(c.w(32) && c.w(36));
}

int cnv_rsp_enumerate(void *rsp, pv_uint32_t) {
    Cnv c = rsp_cnv(rsp);
    std::uint32_t n = 0;
    return result(c.rh(56) && c.w(76) && c.wv(80, n) &&
                  c.records(84, n, 20, [&](std::uint64_t r) { return c.rh(r); }));
}

int cnv_cmd_query(void *cmd, pv_uint32_t code_word) {
    Cnv c = cmd_cnv(cmd);
    std::uint32_t n = 0;
    return result(c.target(code_word) && c.w(52) && c.wv(56, n) &&
                  c.records(60, n, 4, [&](std::uint64_t r) { return c.w(r); }));
}

int cnv_rsp_query(void *rsp, pv_uint32_t) {
    Cnv c = rsp_cnv(rsp);
    std::uint32_t n = 0;
    return result(c.rh(56) && c.w(76) && c.w(80) && c.wv(84, n) && c.attrs(88, n));
}

int cnv_cmd_qdef_rsrc_class(void *cmd, pv_uint32_t) {
    Cnv c = cmd_cnv(cmd);
    return result(c.w(32) && c.w(36));
}

int cnv_rsp_qdef_rsrc_class(void *rsp, pv_uint32_t) {
    Cnv c = rsp_cnv(rsp);
    std::uint32_t n = 0;
    return result(
        c.w(56) && c.w(60) && c.rh(64) && c.ws(84, 108) && c.wv(112, n) &&
        c.records(116, n, 12, [&](std::uint64_t r) { return c.w(r) && c.w(r + 4) && c.w(r + 8); }));
}

// The command of the attribute and definition queries (codes 17, 18, 20 to
// 22).
static int cnv_cmd_qdef(void *cmd) {
    Cnv c = cmd_cnv(cmd);
    std::uint32_t n = 0;
    return result(c.ws(32, 44) && c.wv(48, n) &&
                  c.records(52, n, 4, [&](std::uint64_t r) { return c.w(r); }));
}

int cnv_cmd_qdef_p_attr(void *cmd, pv_uint32_t) { return cnv_cmd_qdef(cmd); }

int cnv_rsp_qdef_p_attr(void *rsp, pv_uint32_t) {
    Cnv c = rsp_cnv(rsp);
    std::uint32_t t = 0, list = 0, m = 0;
    return result(c.ws(56, 80) && c.wv(84, t) && c.wv(88, list) && c.wv(92, m) &&
                  c.pairs(list, m) && c.value(96, t));
}

int cnv_cmd_qdef_d_attr(void *cmd, pv_uint32_t) { return cnv_cmd_qdef(cmd); }

int cnv_rsp_qdef_d_attr(void *rsp, pv_uint32_t) {
    Cnv c = rsp_cnv(rsp);
    std::uint32_t t = 0, list = 0, m = 0;
    return result(c.ws(56, 80) && c.wv(84, t) && c.w(88) && c.wv(92, list) && c.wv(96, m) &&
                  c.w(100) && c.ws(128, 148) && c.pairs(list, m) && c.value(104, t) &&
                  c.value(112, t) && c.value(120, t));
}

int cnv_cmd_qdef_sd(void *cmd, pv_uint32_t) { return cnv_cmd_qdef(cmd); }

int cnv_rsp_qdef_sd(void *rsp, pv_uint32_t) {
    Cnv c = rsp_cnv(rsp);
    std::uint32_t n = 0;
    return result(c.ws(56, 68) && c.wv(72, n) &&
                  c.records(76, n, 20, [&](std::uint64_t r) { return c.ws(r, r + 16); }));
}

int cnv_cmd_qdef_valid_values(void *cmd, pv_uint32_t) { return cnv_cmd_qdef(cmd); }

int cnv_rsp_qdef_valid_values(void *rsp, pv_uint32_t) {
    Cnv c = rsp_cnv(rsp);
    std::uint32_t type = 0, n = 0;
    if (!c.ws(56, 60) || !c.wv(64, type) || !c.ws(68, 72) || !c.wv(76, n)) return 9;
    return result(c.records(80, n, 32, [&](std::uint64_t r) {
        std::uint32_t elem = 0;
        if (!c.w(r + 16) || !c.w(r + 20) || !c.wv(r + 24, elem) || !c.w(r + 28)) return false;
        // The values are of the attribute's type, or of the element type for
        // structured data; arrays by their elements.
        std::uint32_t v = type == PV_SD_PTR || type == PV_SD_PTR_ARRAY ? elem : type;
        if (array_type(v)) v = cu_dtc_base_types_1[v];
        return c.value(r, v) && (!number_type(v) || c.value(r + 8, v));
    }));
}

int cnv_cmd_qdef_actions(void *cmd, pv_uint32_t) { return cnv_cmd_qdef(cmd); }

int cnv_rsp_qdef_actions(void *rsp, pv_uint32_t) {
    Cnv c = rsp_cnv(rsp);
    std::uint32_t n = 0;
    return result(c.h(56) && c.h(58) && c.wv(60, n) && c.records(64, n, 40, [&](std::uint64_t r) {
        std::uint32_t list = 0, m = 0;
        return c.ws(r, r + 20) && c.wv(r + 24, list) && c.wv(r + 28, m) && c.w(r + 32) &&
               c.w(r + 36) && c.pairs(list, m);
    }));
}

int cnv_cmd_validate_rsrc(void *cmd, pv_uint32_t) {
    Cnv c = cmd_cnv(cmd);
    std::uint32_t n = 0;
    return result(c.wv(32, n) && c.records(36, n, 20, [&](std::uint64_t r) { return c.rh(r); }));
}

int cnv_rsp_validate_rsrc(void *rsp, pv_uint32_t) {
    Cnv c = rsp_cnv(rsp);
    return result(c.rh(56) && c.w(76));
}

int cnv_cmd_define_rsrc(void *cmd, pv_uint32_t) {
    Cnv c = cmd_cnv(cmd);
    std::uint32_t n = 0;
    return result(c.value(32, PV_SD_PTR) && c.w(40) && c.wv(44, n) && c.attrs(48, n));
}

int cnv_rsp_define_rsrc(void *rsp, pv_uint32_t) {
    Cnv c = rsp_cnv(rsp);
    return result(c.rh(56) && c.w(76) && c.rh(80) && c.w(100));
}

int cnv_cmd_undefine_rsrc(void *cmd, pv_uint32_t) {
    Cnv c = cmd_cnv(cmd);
    return result(c.rh(32) && c.w(52) && c.value(56, PV_SD_PTR));
}

int cnv_rsp_undefine_rsrc(void *rsp, pv_uint32_t code_word) {
    return cnv_rsp_define_rsrc(rsp, code_word);
}

int cnv_cmd_refresh_config(void *cmd, pv_uint32_t) {
    Cnv c = cmd_cnv(cmd);
    return result(c.w(32) && c.w(36));
}

int cnv_rsp_refresh_config(void *rsp, pv_uint32_t) {
    Cnv c = rsp_cnv(rsp);
    return result(c.rh(56) && c.w(76));
}

int cnv_cmd_set(void *cmd, pv_uint32_t code_word) {
    Cnv c = cmd_cnv(cmd);
    std::uint32_t n = 0;
    return result(c.target(code_word) && c.wv(52, n) && c.attrs(56, n));
}

int cnv_rsp_set(void *rsp, pv_uint32_t) {
    Cnv c = rsp_cnv(rsp);
    std::uint32_t n = 0;
    return result(c.rh(56) && c.w(76) && c.w(80) && c.wv(84, n) &&
                  c.records(88, n, 24, [&](std::uint64_t r) { return c.error(r) && c.w(r + 20); }));
}

int cnv_cmd_action(void *cmd, pv_uint32_t code_word) {
    Cnv c = cmd_cnv(cmd);
    return result(c.target(code_word) && c.w(52) && c.value(56, PV_SD_PTR));
}

int cnv_rsp_action(void *rsp, pv_uint32_t) {
    Cnv c = rsp_cnv(rsp);
    std::uint32_t n = 0;
    return result(c.rh(56) && c.w(76) && c.w(80) && c.wv(84, n) &&
                  c.records(88, n, 8, [&](std::uint64_t r) { return c.value(r, PV_SD_PTR); }));
}

int cnv_cmd_online(void *cmd, pv_uint32_t) {
    Cnv c = cmd_cnv(cmd);
    return result(c.rh(32) && c.w(52) && c.value(56, PV_SD_PTR));
}

int cnv_rsp_online(void *rsp, pv_uint32_t) {
    Cnv c = rsp_cnv(rsp);
    return result(c.rh(56) && c.w(76));
}

int cnv_cmd_offline(void *cmd, pv_uint32_t code_word) { return cnv_cmd_online(cmd, code_word); }

int cnv_rsp_offline(void *rsp, pv_uint32_t code_word) { return cnv_rsp_online(rsp, code_word); }

// clang-format off
const pv_cmd_cnv_entry_t pv_cmd_cnv_funcs[PV_PMSG_HUBCP_CMD_CODES] = {
    {0xFFFFFFFFu, nullptr, nullptr},
    {0x00000001u, cnv_cmd_start, cnv_rsp_start},
    {0x00000002u, cnv_cmd_auth, cnv_rsp_auth},
    {0x48000003u, cnv_cmd_reg, cnv_rsp_reg},
    {0x40000004u, cnv_cmd_reg, cnv_rsp_reg},
    {0x44000005u, cnv_cmd_reg, cnv_rsp_reg},
    {0x20000006u, nullptr, cnv_rsp_event},
    {0x20000007u, nullptr, cnv_rsp_event},
    {0x10000008u, cnv_cmd_unreg, cnv_rsp_unreg},
    {0x00000009u, cnv_cmd_enumerate, cnv_rsp_enumerate},
    {0x8800000Au, cnv_cmd_query, cnv_rsp_query},
    {0x0800000Bu, cnv_cmd_query, cnv_rsp_query},
    {0x8000000Cu, cnv_cmd_query, cnv_rsp_query},
    {0x0000000Du, cnv_cmd_query, cnv_rsp_query},
    {0x0400000Eu, cnv_cmd_query, cnv_rsp_query},
    {0x0400000Fu, cnv_cmd_query, cnv_rsp_query},
    {0x00000010u, cnv_cmd_qdef_rsrc_class, cnv_rsp_qdef_rsrc_class},
    {0x00000011u, cnv_cmd_qdef_p_attr, cnv_rsp_qdef_p_attr},
    {0x00000012u, cnv_cmd_qdef_d_attr, cnv_rsp_qdef_d_attr},
    {0x00000013u, nullptr, nullptr},
    {0x00000014u, cnv_cmd_qdef_sd, cnv_rsp_qdef_sd},
    {0x00000015u, cnv_cmd_qdef_valid_values, cnv_rsp_qdef_valid_values},
    {0x00000016u, cnv_cmd_qdef_actions, cnv_rsp_qdef_actions},
    {0x00000017u, nullptr, nullptr},
    {0x00000018u, nullptr, nullptr},
    {0x00000019u, cnv_cmd_validate_rsrc, cnv_rsp_validate_rsrc},
    {0x0000001Au, cnv_cmd_define_rsrc, cnv_rsp_define_rsrc},
    {0x0000001Bu, cnv_cmd_undefine_rsrc, cnv_rsp_undefine_rsrc},
    {0x0000001Cu, cnv_cmd_refresh_config, cnv_rsp_refresh_config},
    {0x0000001Du, nullptr, nullptr},
    {0x8800001Eu, cnv_cmd_set, cnv_rsp_set},
    {0x8000001Fu, cnv_cmd_set, cnv_rsp_set},
    {0x04000020u, cnv_cmd_set, cnv_rsp_set},
    {0x80000021u, cnv_cmd_action, cnv_rsp_action},
    {0x04000022u, cnv_cmd_action, cnv_rsp_action},
    {0x80000023u, nullptr, nullptr},
    {0x80000024u, nullptr, nullptr},
    {0x80000025u, nullptr, nullptr},
    {0x80000026u, cnv_cmd_online, cnv_rsp_online},
    {0x80000027u, cnv_cmd_offline, cnv_rsp_offline},
    {0x80000028u, nullptr, nullptr},
    {0x80000029u, nullptr, nullptr},
    {0x8000002Au, nullptr, nullptr},
    {0x8000002Bu, nullptr, nullptr},
};
// clang-format on

// --- the helpers, exported as they are ---

void convert_error_data(void *error_data, void *response) {
    auto *rsp = static_cast<std::uint8_t *>(response);
    auto *err = static_cast<std::uint8_t *>(error_data);
    Cnv c = item_cnv(rsp);
    if (err < rsp || err - rsp > c.item().len) return;
    c.error(static_cast<std::uint64_t>(err - rsp));
}

int convert_pmsg_attrs(pv_pmsg_cnt_t count, void *first_attr, void *data_area) {
    Cnv c(static_cast<std::uint8_t *>(first_attr), kUnbounded);
    return result(c.attrs(0, count, {static_cast<std::uint8_t *>(data_area), kUnbounded}));
}

int convert_pmsg_value(pv_pmsg_value_t *slot, pv_data_type_t data_type, void *base) {
    Cnv c(reinterpret_cast<std::uint8_t *>(slot), sizeof(pv_pmsg_value_t));
    return result(
        c.value(c.item(), 0, data_type, {static_cast<std::uint8_t *>(base), kUnbounded}, false));
}

// --- messages ---

int pv_pmsg_cnv_required_1(pv_pmsg_header_t *header, int *required) {
    *required = 0;
    int order = header->pv_pmsg_arch_props & PV_PMSG_ARCH_BYTE_ORDER;
    if (order != PV_PMSG_BIG_ENDIAN && order != PV_PMSG_LITTLE_ENDIAN) return 15;
    if (order != PV_PMSG_OWN_BYTE_ORDER) {
        header->pv_pmsg_length = __builtin_bswap32(header->pv_pmsg_length);
        *required = 1;
    }
    return 0;
}

int pv_pmsg_convert_hubcp_hdr_1(void *message, int offset_count) {
    auto *msg = static_cast<std::uint8_t *>(message);
    if (msg[6] != PV_PMSG_PROTO_HUBCP) return 16;
    std::uint32_t len = load32(msg);
    if (len < PV_PMSG_HUBCP_HDR_SIZE) return 9;
    Cnv c(msg, len);
    std::uint32_t items = 0;
    if (!c.h(12) || !c.h(14) || !c.w(8) || !c.w(16) || !c.w(20) ||
        !c.wv(PV_PMSG_HUBCP_ITEM_COUNT, items))
        return 9;
    std::int64_t n = offset_count > 0 ? offset_count : static_cast<std::int32_t>(items);
    if (n <= 0) return 0;
    if (!c.item().holds(PV_PMSG_HUBCP_HDR_SIZE, static_cast<std::uint64_t>(n) * 4)) return 9;
    for (std::int64_t i = 0; i < n; ++i)
        if (!c.w(PV_PMSG_HUBCP_HDR_SIZE + 4 * static_cast<std::uint64_t>(i))) return 9;
    return 0;
}

int pv_pmsg_convert_hubcp_offsets_1(pv_pmsg_off_t *offsets, int count) {
    for (int i = 0; i < count; ++i) offsets[i] = __builtin_bswap32(offsets[i]);
    return 0;
}

int pv_pmsg_convert_hubcp_commands_1(void *message) {
    auto *msg = static_cast<std::uint8_t *>(message);
    std::uint32_t len = load32(msg);
    if (len < PV_PMSG_HUBCP_HDR_SIZE) return 9;
    auto n = static_cast<std::int32_t>(load32(msg + PV_PMSG_HUBCP_ITEM_COUNT));
    if (n <= 0) return 0;
    std::uint64_t end = PV_PMSG_HUBCP_HDR_SIZE + 4 * std::uint64_t(n);  // of the offsets
    if (end > len) return 9;
    for (std::int32_t i = 0; i < n; ++i) {
        std::uint32_t off = load32(msg + PV_PMSG_HUBCP_HDR_SIZE + 4 * std::uint64_t(i));
        // Items follow one another: none may reach back into another.
        if (off < end || off > len) return 9;
        if (!common_words(msg + off, len - off, kCommonWords)) return 9;
        // Taken before the converter, which may meet the word again.
        std::uint32_t item_len = load32(msg + off);
        if (int rc = run_converter(msg + off, false); rc != 0) return rc;
        end = std::uint64_t{off} + item_len;
    }
    return 0;
}

int pv_pmsg_convert_hubcp_response_1(void *response) {
    auto *rsp = static_cast<std::uint8_t *>(response);
    std::uint32_t len = __builtin_bswap32(load32(rsp));
    if (len < kResponseHead || !common_words(rsp, len, kResponseHead)) return 9;
    // The error data's argument records may lie anywhere after the head,
    // which is all converted once the error data is.
    Cnv c = item_cnv(rsp);
    c.claim(0, kCommandHead);
    c.claim(kErrorData + 20, kResponseHead);
    if (!c.error(kErrorData)) return 9;
    return run_converter(rsp, true);
}

}  // extern "C"
