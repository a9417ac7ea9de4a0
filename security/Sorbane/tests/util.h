// Helpers shared by the Sorbane tests.
#ifndef PV_SORBANE_TEST_UTIL_H
#define PV_SORBANE_TEST_UTIL_H

#include <pv/sorbane.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace sorbane_test {

using Bytes = std::vector<uint8_t>;

inline Bytes hex(const std::string &s) {
    Bytes out;
    int hi = -1;
    for (char c : s) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;  // spaces group the digits
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(uint8_t(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

inline std::string toHex(const uint8_t *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
inline std::string toHex(const Bytes &b) { return toHex(b.data(), b.size()); }

// Reproducible inputs for the cross-checks.
inline std::mt19937 &rng() {
    static std::mt19937 g(20240611);
    return g;
}
inline Bytes randomBytes(size_t n) {
    Bytes b(n);
    for (auto &x : b) x = uint8_t(rng()());
    return b;
}
// A deterministic byte source for the functions that take one.
inline uint8_t testSource() { return uint8_t(rng()()); }

}  // namespace sorbane_test

#endif
