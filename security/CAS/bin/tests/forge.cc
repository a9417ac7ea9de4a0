#include "forge.h"

#include <openssl/bn.h>
#include <pv/cas.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace forge {
namespace {

struct BnFree {
    void operator()(BIGNUM *b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
    void operator()(BN_CTX *c) const { BN_CTX_free(c); }
};

Bn bn() { return Bn(BN_new()); }
Bn bn_of(const Bytes &b) { return Bn(BN_bin2bn(b.data(), int(b.size()), nullptr)); }
Bytes bytes_of(const BIGNUM *v, std::size_t k) {
    Bytes out(k);
    if (BN_bn2binpad(v, out.data(), int(k)) < 0) return {};
    return out;
}

// floor(cbrt(t)) by Newton's method from above.
Bn floor_cbrt(const BIGNUM *t, BN_CTX *ctx) {
    Bn x = bn(), y = bn(), sq = bn(), q = bn(), three = bn();
    BN_set_word(three.get(), 3);
    BN_lshift(x.get(), BN_value_one(), BN_num_bits(t) / 3 + 2);
    for (;;) {
        // y = (2x + t / x^2) / 3
        BN_sqr(sq.get(), x.get(), ctx);
        BN_div(q.get(), nullptr, t, sq.get(), ctx);
        BN_lshift1(y.get(), x.get());
        BN_add(y.get(), y.get(), q.get());
        BN_div(y.get(), nullptr, y.get(), three.get(), ctx);
        if (BN_cmp(y.get(), x.get()) >= 0) return x;
        std::swap(x, y);
    }
}

// The odd r below 2^bits with r^3 = low mod 2^bits (low odd), bit by bit:
// adding 2^i to an odd r changes its cube by 2^i mod 2^(i+1).
Bn cbrt_mod_pow2(const BIGNUM *low, int bits, BN_CTX *ctx) {
    Bn r = bn(), c = bn(), d = bn();
    BN_one(r.get());
    for (int i = 1; i < bits; ++i) {
        BN_sqr(c.get(), r.get(), ctx);
        BN_mul(c.get(), c.get(), r.get(), ctx);
        BN_sub(d.get(), c.get(), low);
        BN_mask_bits(d.get(), bits);
        if (BN_is_bit_set(d.get(), i)) BN_set_bit(r.get(), i);
    }
    return r;
}

void put16(Bytes &b, unsigned v) {
    b.push_back(std::uint8_t(v >> 8));
    b.push_back(std::uint8_t(v));
}
void put32(Bytes &b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
}
// A field head (label and length) and its value.
void head(Bytes &b, unsigned label, std::uint32_t length) {
    put16(b, label);
    put32(b, length);
}
void u32(Bytes &b, unsigned label, std::uint32_t v) {
    head(b, label, 4);
    put32(b, v);
}

constexpr std::size_t kBlock = 128, kPayload = 126;

// A block that starts with top's bytes (after the leading zero) and whose
// field of label runs to the end of the payload, its value starting with
// text and its NUL; the payload ends with tail.
Bytes block_with(Bytes top, unsigned label, const std::string &text, const Bytes &tail = {}) {
    const std::size_t value = kPayload - top.size() - 6 - tail.size();
    head(top, label, std::uint32_t(value));
    top.insert(top.end(), text.begin(), text.end());
    top.push_back(0);
    top.insert(top.begin(), 0x00);
    Bytes bottom = tail;
    bottom.push_back(0xFF);
    return cube_block(top, bottom);
}

}  // namespace

Bytes cube(const Bytes &s, std::size_t k) {
    std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
    Bn v = bn_of(s), c = bn();
    BN_sqr(c.get(), v.get(), ctx.get());
    BN_mul(c.get(), c.get(), v.get(), ctx.get());
    return bytes_of(c.get(), k);
}

Bytes cube_block(const Bytes &top, const Bytes &bottom, std::size_t k) {
    std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
    Bytes lowest = top;
    lowest.resize(k, 0);
    Bn t = bn_of(lowest), low = bn_of(bottom);
    const int bits = int(8 * bottom.size());
    // The least s with s^3 >= t, moved up to the residue whose cube ends
    // with bottom.
    Bn s = floor_cbrt(t.get(), ctx.get()), c = bn(), r = cbrt_mod_pow2(low.get(), bits, ctx.get());
    BN_sqr(c.get(), s.get(), ctx.get());
    BN_mul(c.get(), c.get(), s.get(), ctx.get());
    if (BN_cmp(c.get(), t.get()) < 0) BN_add_word(s.get(), 1);
    Bn m = bn(), d = bn();
    BN_lshift(m.get(), BN_value_one(), bits);
    BN_mod_sub(d.get(), r.get(), s.get(), m.get(), ctx.get());
    BN_add(s.get(), s.get(), d.get());
    Bytes out = bytes_of(s.get(), k);
    Bytes got = cube(out, k);
    // The top bytes must have survived the step up.
    if (got.size() != k || !std::equal(top.begin(), top.end(), got.begin()) ||
        !std::equal(bottom.begin(), bottom.end(), got.end() - std::ptrdiff_t(bottom.size())))
        return {};
    return out;
}

Bytes creds(const std::string &host, const std::string &user, const std::string &target,
            std::uint32_t stamp) {
    Bytes first;
    u32(first, 0xB0E1, HBA_ENC_MAGIC);
    u32(first, 0xB0E2, 1);
    u32(first, 0xB0E3, stamp);
    Bytes last;
    u32(last, 0xB0E7, 1);
    Bytes end;
    put16(end, HBA_ENC_END);
    // The session key field takes the last block's garbage; the end label
    // closes the payload.
    const Bytes blocks[] = {
        block_with(first, 0xB0E4, host),
        block_with({}, 0xB0E5, user),
        block_with({}, 0xB0EA, target),
        [&] {
            Bytes top = last;
            head(top, 0xB0E8, std::uint32_t(kPayload - top.size() - 6 - end.size()));
            top.insert(top.begin(), 0x00);
            Bytes bottom = end;
            bottom.push_back(0xFF);
            return cube_block(top, bottom);
        }(),
    };
    Bytes encdata;
    for (const Bytes &b : blocks) {
        if (b.size() != kBlock) return {};
        encdata.insert(encdata.end(), b.begin(), b.end());
    }
    Bytes rec;
    u32(rec, 0xB0C1, HBA_CRED_MAGIC);
    u32(rec, 0xB0C2, 1);
    u32(rec, 0xB0C3, 0);
    head(rec, 0xB0C4, std::uint32_t(host.size() + 1));
    rec.insert(rec.end(), host.begin(), host.end());
    rec.push_back(0);
    head(rec, 0xB0C5, std::uint32_t(encdata.size()));
    rec.insert(rec.end(), encdata.begin(), encdata.end());
    put16(rec, HBA_CRED_END);
    return rec;
}

}  // namespace forge
