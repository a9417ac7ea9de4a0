// Digit-level helpers of the bn_ functions, shared by the number sources.
#ifndef PV_SORBANE_BN_INT_H
#define PV_SORBANE_BN_INT_H

#include <cstdlib>

#include "sorbane_int.h"

namespace pv::sorbane {

// Words of a number: capacity, sign, length, then the digits.
inline uint32_t &cap(bignum_t a) { return a[0]; }
inline uint32_t &sgn(bignum_t a) { return a[1]; }
inline uint32_t &len(bignum_t a) { return a[2]; }
inline uint32_t *dig(bignum_t a) { return a + 3; }
inline uint32_t cap(bignum_tc a) { return a[0]; }
inline uint32_t sgn(bignum_tc a) { return a[1]; }
inline uint32_t len(bignum_tc a) { return a[2]; }
inline const uint32_t *dig(bignum_tc a) { return a + 3; }
inline bool isZero(bignum_tc a) { return len(a) == 0; }
inline bool isNeg(bignum_tc a) { return sgn(a) != 0 && len(a) != 0; }
inline bool isOne(bignum_tc a) { return len(a) == 1 && dig(a)[0] == 1 && !isNeg(a); }

// Drops leading zero digits; zero is non-negative.
inline void trim(bignum_t a) {
    uint32_t n = len(a);
    while (n && dig(a)[n - 1] == 0) n--;
    len(a) = n;
    if (!n) sgn(a) = 0;
}

inline int32_t fail(int code) {
    Quib_errno = code;
    return 0;
}
inline bignum_t failNull(int code) {
    Quib_errno = code;
    return nullptr;
}

// Working storage for one call: on the stack when small, else on the heap;
// wiped when the call ends since it may hold key material.
template <class T>
class WorkT {
  public:
    explicit WorkT(size_t n) : n_(n) {
        p_ = n <= kInline ? inl_ : static_cast<T *>(malloc(n * sizeof(T)));
        if (!p_) Quib_errno = QUIB_E_NOMEM;
    }
    ~WorkT() {
        if (p_) wipe(p_, n_ * sizeof(T));
        if (p_ != inl_) free(p_);
    }
    WorkT(const WorkT &) = delete;
    WorkT &operator=(const WorkT &) = delete;
    explicit operator bool() const { return p_ != nullptr; }
    T *get() { return p_; }
    // A number of the given capacity laid over words starting at off.
    bignum_t num(size_t off, uint32_t capacity) {
        bignum_t a = p_ + off;
        a[0] = capacity;
        a[1] = 0;
        a[2] = 0;
        return a;
    }

  private:
    static constexpr size_t kInline = 640 / sizeof(T);
    T inl_[kInline];
    T *p_;
    size_t n_;
};
using Work = WorkT<uint32_t>;

// Numbers of one operation, wiped and freed together.
template <int N>
struct Nums {
    bignum_t v[N] = {};
    ~Nums() {
        for (bignum_t &x : v) bn_free(x);
    }
    bignum_t &operator[](int i) { return v[i]; }
};

// Magnitude helpers over digit arrays.
int compareDigits(bignum_tc a, bignum_tc b);
// r = a mod m over digit arrays (la >= 0, lm >= 1, m[lm-1] != 0); r gets lm
// digits. q (la - lm + 1 digits) may be null. Returns false without memory.
bool divRaw(const uint32_t *a, uint32_t la, const uint32_t *m, uint32_t lm, uint32_t *q,
            uint32_t *r);
// r[0..la+lb) = a * b.
void mulRaw(uint32_t *r, const uint32_t *a, uint32_t la, const uint32_t *b, uint32_t lb);
// r[0..2la) = a * a.
void sqrRaw(uint32_t *r, const uint32_t *a, uint32_t la);

// Copy of a's value into the slot with capacity for at least extra more
// digits.
bignum_t copyInto(bignum_tc a, bignum_t *slot, uint32_t extra = 0);
bool slotHolds(bignum_t *slot, bignum_tc a, bignum_tc b = nullptr);

// odd modulus: a^e mod m by Montgomery multiplication; out gets lm digits.
bool montPower(const uint32_t *a, uint32_t la, bignum_tc e, const uint32_t *m, uint32_t lm,
               uint32_t *out);

}  // namespace pv::sorbane

#endif
