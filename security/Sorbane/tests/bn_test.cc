// Multi-precision integers: the Part's edge cases, conversions, and
// arithmetic, division, power, inverse and gcd against OpenSSL's BIGNUM.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "util.h"

using namespace sorbane_test;

namespace {

// Owns one number.
struct Num {
    bignum_t p = nullptr;
    Num() = default;
    explicit Num(bignum_t v) : p(v) {}
    // A text that bn_fromString refuses leaves p null, so tests that depend on parsing check p
    // first.
    Num(const char *text, int radix = 10) : p(bn_fromString(text, radix, nullptr)) {}
    ~Num() { bn_free(p); }
    Num(const Num &) = delete;
    Num &operator=(const Num &) = delete;
    // Gives the bn functions the address of the pointer, so they can reuse the number's storage or
    // put another in its place. Whatever ends up there is freed by the destructor.
    bignum_t *slot() { return &p; }
    operator bignum_tc() const { return p; }
    std::string str(int radix = 10) const {
        // The text is allocated by bn_toString and has to be released with free once it is copied.
        char *s = bn_toString(p, radix, nullptr);
        std::string r = s ? s : "(null)";
        free(s);
        return r;
    }
};

// Owns one OpenSSL number and converts to the raw pointer, so it can be passed straight to BN
// functions.
struct Big {
    BIGNUM *b = BN_new();
    ~Big() { BN_free(b); }
    operator BIGNUM *() const { return b; }
};

// One scratch context shared by the tests, created at first use and kept until the process ends.
BN_CTX *ctx() {
    static BN_CTX *c = BN_CTX_new();
    return c;
}

std::string dec(const BIGNUM *b) {
    char *s = BN_bn2dec(b);
    std::string r = s;
    // Memory from BN_bn2dec belongs to OpenSSL's allocator, so it goes back through OPENSSL_free
    // and not free.
    OPENSSL_free(s);
    return r;
}

// A random number of up to maxDigits 32-bit digits, sometimes negative; lots
// of zero and all-ones digits to reach the rare corners of the algorithms.
void randomPair(int maxDigits, bool allowNeg, Num &ours, Big &theirs) {
    // The digit count runs from 0 to maxDigits; 0 gives an empty buffer and so the number zero.
    int n = int(rng()() % uint32_t(maxDigits + 1));
    Bytes b(size_t(n) * 4);
    for (auto &x : b) {
        // One byte in eight is forced to 0 and one in eight to 0xff; the other six are random.
        uint32_t r = rng()() % 8;
        x = r == 0 ? 0 : r == 1 ? 0xff : uint8_t(rng()());
    }
    bool neg = allowNeg && (rng()() & 1);
    ASSERT_NE(bn_fromData(neg ? -1 : 1, b.data(), int32_t(b.size()), ours.slot()), nullptr);
    BN_bin2bn(b.data(), int(b.size()), theirs);
    // OpenSSL ignores the negative flag on zero, so a zero drawn with a minus sign stays plain
    // zero on its side.
    if (neg) BN_set_negative(theirs, 1);
}

TEST(Bignum, PartEdgeCases) {
    Num q, r;
    // Quotients are cut toward zero and the remainder takes the dividend's sign: -7 = -3 * 2 - 1
    // and 7 = -3 * -2 + 1.
    bn_divide(Num("-7"), Num("2"), q.slot(), r.slot());
    EXPECT_EQ(q.str(), "-3");
    EXPECT_EQ(r.str(), "-1");
    bn_divide(Num("7"), Num("-2"), q.slot(), r.slot());
    EXPECT_EQ(q.str(), "-3");
    EXPECT_EQ(r.str(), "1");

    EXPECT_EQ(Num("0").str(), "0");
    EXPECT_EQ(Num("-255").str(16), "-FF");
    // Zero has one form only. A leading minus must not leave the sign word set, or comparisons
    // would see two zeros.
    Num mz("-0");
    ASSERT_NE(mz.p, nullptr);
    EXPECT_EQ(mz.p[1], 0u);  // sign
    EXPECT_EQ(mz.p[2], 0u);  // length
    Quib_errno = 0;
    EXPECT_EQ(bn_fromString("12G", 16, nullptr), nullptr);
    EXPECT_EQ(Quib_errno, -5);

    uint8_t b80 = 0x80;
    // Sign mode 0 reads the bytes as two's complement and mode 1 as a plain magnitude, so 0x80 is
    // -128 or 128.
    Num s0(bn_fromData(0, &b80, 1, nullptr)), s1(bn_fromData(1, &b80, 1, nullptr));
    EXPECT_EQ(s0.str(), "-128");
    EXPECT_EQ(s1.str(), "128");
    uint8_t out[4];
    // In two's complement 128 needs a leading zero byte, or its top bit would read as a minus
    // sign; as a magnitude one byte is enough.
    EXPECT_EQ(bn_toData(Num("128"), out, 0, 0), 2);
    EXPECT_EQ(toHex(out, 2), "0080");
    EXPECT_EQ(bn_toData(Num("128"), out, 0, 1), 1);
    EXPECT_EQ(toHex(out, 1), "80");

    Num inv;
    Quib_errno = 0;
    // 6 and 9 share the factor 3, so no inverse exists. 3 and 7 share none: 3 * 5 = 15 = 2 * 7 +
    // 1.
    EXPECT_EQ(bn_modInverse(Num("6"), Num("9"), inv.slot()), nullptr);
    EXPECT_EQ(Quib_errno, -6);
    bn_modInverse(Num("3"), Num("7"), inv.slot());
    EXPECT_EQ(inv.str(), "5");

    Num five(bn_new(nullptr, 4));
    bn_fromLong(five.p, 5, 0);
    // The returned pointer is stored back because setting a bit may move the number. The value is
    // 2^40 + 5.
    five.p = bn_setBit(five.p, 40, 1);
    EXPECT_EQ(five.str(), "1099511627781");

    Num pw;
    bn_power(Num("4"), Num("13"), Num("497"), pw.slot());
    EXPECT_EQ(pw.str(), "445");
}

TEST(Bignum, CompareOrdersSignsAndLengths) {
    const char *ordered[] = {
        "-18446744073709551616", "-4294967296", "-5", "-1", "0", "1", "4294967295", "4294967296",
        "18446744073709551616"};
    const int n = int(sizeof ordered / sizeof *ordered);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
            // The table is in ascending order, so the sign of each comparison must match the order
            // of the two indexes, including the equal pairs.
            int c = bn_compare(Num(ordered[i]), Num(ordered[j]));
            EXPECT_EQ(c < 0, i < j) << ordered[i] << " vs " << ordered[j];
            EXPECT_EQ(c == 0, i == j) << ordered[i] << " vs " << ordered[j];
        }
    // Between equal signs the lengths' difference is the answer.
    EXPECT_EQ(bn_compare(Num("18446744073709551616"), Num("5")), 2);
}

TEST(Bignum, SlotReuseAndOperandAsSlot) {
    Num a("123456789012345678901234567890"), b("987654321");
    Num r(bn_new(nullptr, 20));
    // The pointer is kept to prove that a result that fits the 20-digit slot does not cause a new
    // allocation.
    bignum_t before = r.p;
    bn_add(a, b, r.slot());
    EXPECT_EQ(r.p, before) << "large enough storage is reused";
    EXPECT_EQ(r.str(), "123456789012345678902222222211");
    // A slot holding an operand gets the result in place of the operand.
    Num acc("10");
    // Each step reads and overwrites the same slot: 10 * 10 = 100, plus 1 is 101, and 101^3 =
    // 1030301.
    bn_multiply(acc, acc, acc.slot());
    bn_add(acc, Num("1"), acc.slot());
    EXPECT_EQ(acc.str(), "101");
    bn_power(acc, Num("3"), nullptr, acc.slot());
    EXPECT_EQ(acc.str(), "1030301");
    EXPECT_EQ(bn_karatsubaSquaring(a, a, r.slot()), nullptr);
}

TEST(Bignum, PowerSpecialCasesAndErrors) {
    Num r;
    Quib_errno = 0;
    // A negative exponent gives -2. A zero modulus gives -1, the code bn_divide uses for a zero
    // divisor.
    EXPECT_EQ(bn_power(Num("3"), Num("-1"), Num("7"), r.slot()), nullptr);
    EXPECT_EQ(Quib_errno, -2);
    Quib_errno = 0;
    EXPECT_EQ(bn_power(Num("3"), Num("2"), Num("0"), r.slot()), nullptr);
    EXPECT_EQ(Quib_errno, -1);
    bn_power(Num("12345"), Num("0"), Num("7"), r.slot());
    EXPECT_EQ(r.str(), "1");
    // 12345 = 1763 * 7 + 4, so an exponent of 1 must still reduce the base and not just copy it.
    bn_power(Num("12345"), Num("1"), Num("7"), r.slot());
    EXPECT_EQ(r.str(), "4");
    bn_power(Num("5"), Num("1"), Num("7"), r.slot());
    EXPECT_EQ(r.str(), "5");
    // Reduced also without a result slot, and with the base as the slot.
    Num fresh(bn_power(Num("12345"), Num("1"), Num("7"), nullptr));
    EXPECT_EQ(fresh.str(), "4");
    Num self("12345");
    bn_power(self, Num("1"), Num("7"), self.slot());
    EXPECT_EQ(self.str(), "4");
    // Modulo 1 the remainder is 0 even for a base of 1.
    Num one(bn_power(Num("1"), Num("5"), Num("1"), nullptr));
    EXPECT_EQ(one.str(), "0");
    bn_power(Num("0"), Num("99"), Num("7"), r.slot());
    EXPECT_EQ(r.str(), "0");
    bn_power(Num("-3"), Num("3"), Num("1000"), r.slot());
    EXPECT_EQ(r.str(), "-27");  // remainders keep the dividend's sign
    // A null modulus asks for the full power, here 2^100.
    bn_power(Num("2"), Num("100"), nullptr, r.slot());
    EXPECT_EQ(r.str(), "1267650600228229401496703205376");
    Quib_errno = 0;
    // Without a modulus this power would need about 6.8 thousand million bits, so the call is
    // refused with -3.
    EXPECT_EQ(bn_power(Num("3"), Num("4294967295"), nullptr, r.slot()), nullptr);
    EXPECT_EQ(Quib_errno, -3);
}

TEST(Bignum, TextRoundTripsAgainstOpenSSL) {
    for (int iter = 0; iter < 200; iter++) {
        Num a;
        Big b;
        randomPair(12, true, a, b);
        char *h = BN_bn2hex(b);
        std::string theirs = h;
        OPENSSL_free(h);
        // OpenSSL pads hex to whole bytes.
        std::string ours = a.str(16);
        std::string t = theirs;
        bool neg = t[0] == '-';
        // The sign comes off first so that the zeros behind it can be stripped, then goes back on
        // for the comparison.
        if (neg) t.erase(0, 1);
        while (t.size() > 1 && t[0] == '0') t.erase(0, 1);
        EXPECT_EQ(ours, (neg ? "-" : "") + t);
        EXPECT_EQ(a.str(10), dec(b));
        // Reading the text back must restore the value in radixes 2 to 16; just outside that
        // range, 17 and 1 are refused below.
        for (int radix = 2; radix <= 16; radix++) {
            std::string s = a.str(radix);
            Num back(s.c_str(), radix);
            ASSERT_EQ(bn_compare(back, a), 0) << s << " radix " << radix;
        }
    }
    Quib_errno = 0;
    EXPECT_EQ(bn_fromString("", 10, nullptr), nullptr);
    EXPECT_EQ(Quib_errno, -5);
    EXPECT_EQ(bn_fromString("10", 17, nullptr), nullptr);
    EXPECT_EQ(bn_toString(Num("10"), 1, nullptr), nullptr);
    // Leading zeros and lower-case hex digits are accepted on input, while output is upper case as
    // in "-FF".
    EXPECT_EQ(Num("-000ff", 16).str(), "-255");
}

TEST(Bignum, DataRoundTripsInEverySignMode) {
    for (int iter = 0; iter < 200; iter++) {
        Num a;
        Big b;
        randomPair(6, true, a, b);
        uint8_t buf[64];
        int bits = bn_bitLength(a);
        EXPECT_EQ(bits, BN_num_bits(b));
        // Two's complement, at its own length and padded wider.
        for (int minLen : {0, 40}) {
            int n = bn_toData(a, buf, minLen, 0);
            // The length covers the magnitude bits and one sign bit, rounded up: 255 has 8 bits
            // and takes 16 / 8 = 2 bytes, 127 has 7 and takes one.
            EXPECT_EQ(n, std::max(minLen, (bits + 8) / 8));
            Num back(bn_fromData(0, buf, n, nullptr));
            EXPECT_EQ(bn_compare(back, a), 0) << a.str();
        }
        // Magnitude: sign 1 for a non-negative value, -1 for a negative one.
        int sign = bn_compare(a, Num("0")) < 0 ? -1 : 1;
        int n = bn_toData(a, buf, 0, sign);
        // No sign bit is stored here, so 255 takes one byte and zero takes none.
        EXPECT_EQ(n, (bits + 7) / 8);
        Num back(bn_fromData(sign, buf, n, nullptr));
        EXPECT_EQ(bn_compare(back, a), 0) << a.str();
    }
    // The other sign gets the two's complement, over the whole field.
    uint8_t buf[3];
    EXPECT_EQ(bn_toData(Num("-1"), buf, 2, 0), 2);
    EXPECT_EQ(toHex(buf, 2), "ffff");
    // -2 does not match sign mode 1, so its two's complement is written in one byte: 256 - 2 =
    // 0xfe.
    EXPECT_EQ(bn_toData(Num("-2"), buf, 0, 1), 1);
    EXPECT_EQ(toHex(buf, 1), "fe");
    // For mode -1 a positive value is the mismatched one. 256 becomes 2^24 - 256 in the three-byte
    // field, which is ffff00.
    EXPECT_EQ(bn_toData(Num("256"), buf, 3, -1), 3);
    EXPECT_EQ(toHex(buf, 3), "ffff00");
    Quib_errno = 0;
    EXPECT_EQ(bn_fromData(1, buf, -1, nullptr), nullptr);
    EXPECT_EQ(Quib_errno, -5);
    Num z(bn_fromData(1, buf, 0, nullptr));
    EXPECT_EQ(z.str(), "0");
}

TEST(Bignum, LongsBitsAndShifts) {
    Num a(bn_new(nullptr, 1));
    bn_fromLong(a.p, -5, 0);
    EXPECT_EQ(a.str(), "-5");
    EXPECT_EQ(bn_toLong(a), -5);
    // The last argument selects the sign: 0 takes the long as signed, -1 makes the result
    // negative, and 1 reads the bits as unsigned, turning -1 into 2^32 - 1.
    bn_fromLong(a.p, 7, -1);
    EXPECT_EQ(a.str(), "-7");
    bn_fromLong(a.p, -1, 1);
    EXPECT_EQ(a.str(), "4294967295");
    // A number created with no digits has nowhere to store 9 and stays zero.
    Num none(bn_new(nullptr, 0));
    bn_fromLong(none.p, 9, 0);
    EXPECT_EQ(none.str(), "0");

    Num x("-340282366920938463463374607431768211457");  // -(2^128 + 1)
    EXPECT_EQ(bn_bitLength(x), 129);
    EXPECT_EQ(bn_lowestSetBit(x), 0);
    EXPECT_EQ(bn_lowestSetBit(Num("0")), -1);
    // The bit functions look at the magnitude, not at two's complement: only bits 0 and 128 are
    // set here. A bit far past the end reads as 0.
    EXPECT_EQ(bn_checkBit(x, 128), 1);
    EXPECT_EQ(bn_checkBit(x, 127), 0);
    EXPECT_EQ(bn_checkBit(x, 5000), 0);
    x.p = bn_setBit(x.p, 128, 0);
    EXPECT_EQ(x.str(), "-1");
    for (int iter = 0; iter < 100; iter++) {
        Num a2;
        Big b;
        randomPair(8, false, a2, b);
        // Shifts of 0 to 99 cover whole 32-bit digits, partial digits and a mix of both.
        int n = int(rng()() % 100);
        Num l, r;
        Big bl, br;
        bn_shiftLeft(a2, n, l.slot());
        bn_shiftRight(a2, n, r.slot());
        BN_lshift(bl, b, n);
        BN_rshift(br, b, n);
        EXPECT_EQ(l.str(), dec(bl));
        EXPECT_EQ(r.str(), dec(br));
    }
    Num r;
    // The shift cuts the magnitude: 5 >> 1 is 2, so -5 gives -2, where an arithmetic shift would
    // give -3.
    bn_shiftRight(Num("-5"), 1, r.slot());
    EXPECT_EQ(r.str(), "-2");
    bn_shiftRight(Num("-1"), 1, r.slot());
    EXPECT_EQ(r.str(), "0");
    // When the magnitude is shifted away completely the sign word must be cleared too.
    EXPECT_EQ(r.p[1], 0u);
}

TEST(Bignum, ArithmeticAndDivisionMatchOpenSSL) {
    for (int iter = 0; iter < 2000; iter++) {
        Num a, b;
        Big x, y;
        randomPair(16, true, a, x);
        // Every third divisor has at most two digits, the others up to nine, so short and long
        // divisors both occur.
        randomPair(iter % 3 ? 9 : 2, true, b, y);
        Num s, d, p, sq, q, r;
        Big bs, bd, bp, bsq, bq, br;
        bn_add(a, b, s.slot());
        BN_add(bs, x, y);
        ASSERT_EQ(s.str(), dec(bs));
        bn_subtract(a, b, d.slot());
        BN_sub(bd, x, y);
        ASSERT_EQ(d.str(), dec(bd));
        bn_multiply(a, b, p.slot());
        BN_mul(bp, x, y, ctx());
        ASSERT_EQ(p.str(), dec(bp));
        // Passing the same number twice makes this a squaring, which is checked against OpenSSL's
        // BN_sqr.
        bn_multiply(a, a, sq.slot());
        BN_sqr(bsq, x, ctx());
        ASSERT_EQ(sq.str(), dec(bsq));
        if (BN_is_zero(y)) {
            Quib_errno = 0;
            EXPECT_EQ(bn_divide(a, b, q.slot(), r.slot()), nullptr);
            EXPECT_EQ(Quib_errno, -1);
            // OpenSSL cannot divide by zero either, so there is nothing more to compare in this
            // round.
            continue;
        }
        // Truncating division, remainder with the dividend's sign, as BN_div.
        ASSERT_EQ(bn_divide(a, b, q.slot(), r.slot()), r.p);
        BN_div(bq, br, x, y, ctx());
        ASSERT_EQ(q.str(), dec(bq)) << a.str() << " / " << b.str();
        ASSERT_EQ(r.str(), dec(br)) << a.str() << " % " << b.str();
        // With a remainder slot the call returns the remainder, as asserted above; without slots
        // it returns a fresh quotient, which Num then owns.
        Num q2(bn_divide(a, b, nullptr, nullptr));
        ASSERT_EQ(q2.str(), dec(bq));
    }
}

TEST(Bignum, PowerInverseAndGcdMatchOpenSSL) {
    for (int iter = 0; iter < 300; iter++) {
        Num a, e, m;
        Big x, y, z;
        int size = iter % 4 == 0 ? 34 : 18;
        randomPair(size, false, a, x);
        // Every fifth exponent has at most two digits, so short exponents are tested next to
        // full-size ones.
        randomPair(iter % 5 ? size : 2, false, e, y);
        randomPair(size, false, m, z);
        // Modulus 0 is an error and modulus 1 has its own result, both covered by the special
        // cases test.
        if (BN_is_zero(z) || BN_is_one(z)) continue;
        Num r;
        Big br;
        ASSERT_NE(bn_power(a, e, m, r.slot()), nullptr);
        BN_mod_exp(br, x, y, z, ctx());
        // Exponent 0 gives 1 whatever the modulus; OpenSSL reduces that too.
        if (!BN_is_zero(y)) {
            ASSERT_EQ(r.str(), dec(br)) << (BN_is_odd(z) ? "odd" : "even");
        }

        Num g, inv;
        Big bg, binv;
        bn_gcd(a, m, g.slot());
        BN_gcd(bg, x, z, ctx());
        ASSERT_EQ(g.str(), dec(bg));
        bignum_t res = bn_modInverse(a, m, inv.slot());
        // An inverse exists exactly when the gcd is 1; otherwise the call must return null with
        // -6.
        if (BN_is_one(bg)) {
            ASSERT_NE(res, nullptr);
            BN_mod_inverse(binv, x, z, ctx());
            ASSERT_EQ(inv.str(), dec(binv));
        } else {
            EXPECT_EQ(res, nullptr);
            EXPECT_EQ(Quib_errno, -6);
        }
    }
}

TEST(Bignum, ExtendedEuclidCoefficients) {
    for (int iter = 0; iter < 200; iter++) {
        Num u, v;
        Big bu, bv;
        randomPair(8, true, u, bu);
        randomPair(5, true, v, bv);
        Num x, y, g;
        ASSERT_EQ(bn_extendedEuclid(u, v, x.slot(), y.slot(), g.slot()), 0);
        Big bg;
        BN_gcd(bg, bu, bv, ctx());
        ASSERT_EQ(g.str(), dec(bg));
        // g = x*u + y*v
        Num xu, yv, sum;
        // The coefficients are not unique, so the identity is checked and not their values: for 6
        // and 4, both 1, -1 and -1, 2 give the gcd 2.
        bn_multiply(x, u, xu.slot());
        bn_multiply(y, v, yv.slot());
        bn_add(xu, yv, sum.slot());
        ASSERT_EQ(bn_compare(sum, g), 0) << u.str() << ", " << v.str();
    }
}

TEST(Bignum, RandomStaysBelowTheLimitWithItsSign) {
    Num lim("-1000000000000000000000000"), r;
    for (int i = 0; i < 200; i++) {
        ASSERT_NE(bn_random(lim, testSource, r.slot()), nullptr);
        // A drawn zero carries no sign, so the sign word is checked only for other values.
        if (bn_bitLength(r)) {
            EXPECT_EQ(r.p[1], 1u);
        }
        // Both numbers are negative, and a smaller magnitude would compare as the greater number.
        // Sign 0 strips the minus before comparing.
        Num mag(bn_changeSign(0, r, nullptr)), lmag(bn_changeSign(0, lim, nullptr));
        EXPECT_LT(bn_compare(mag, lmag), 0);
    }
    // A top limit digit of all ones must not overflow the reduction.
    Num big("FFFFFFFFFFFFFFFFFFFFFFFF", 16);
    for (int i = 0; i < 50; i++) {
        bn_random(big, testSource, r.slot());
        EXPECT_LT(bn_compare(r, big), 0);
    }
    Quib_errno = 0;
    // No magnitude lies below zero, so a zero limit is refused with -4.
    EXPECT_EQ(bn_random(Num("0"), testSource, r.slot()), nullptr);
    EXPECT_EQ(Quib_errno, -4);
}

}  // namespace
