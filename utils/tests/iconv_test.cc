/*
 * Checks conversion between client code sets and UTF-8 through the cu_iconv_* calls: opening,
 * sharing and closing handles, whole strings, and buffers fed in pieces. Converter owns a handle
 * for the length of a scope; convert() and convert_buf() wrap the string and buffer calls, check
 * what must hold after each call, and hand back plain values that the tests compare, often through
 * hex() so that a mismatch is readable. Tests whose results depend on the process locale set "C"
 * under a LocaleGuard. Allocation failures are provoked by arming mem_fail_after just before a
 * call and disarming it with 0 straight after.
 */
#include <gtest/gtest.h>
#include <iconv.h>
#include <pv/cu.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "iconv_internal.h"
#include "locale_support.h"
#include "mem.h"

namespace {

using namespace pv::cu;
using namespace pv::cu::test;

// The direction to UTF-8 is simply the absence of CU_ICONV_TO_CLIENT, so kToUtf8 | kNoExt equals
// kNoExt.
constexpr unsigned kToUtf8 = 0;
constexpr unsigned kToClient = CU_ICONV_TO_CLIENT;
constexpr unsigned kNoExt = CU_ICONV_NO_EXT_ESCAPES;

// Owns one reference to a handle. A failed open is not reported by the constructor, so a test that
// may meet one must look at rc() before it uses get().
class Converter {
  public:
    // The default initialiser has already set cd_ to null when the body runs, so after an open
    // that fails without writing its result get() gives null.
    Converter(const char *codeset, unsigned flags) { rc_ = cu_iconv_open_1(codeset, flags, &cd_); }
    ~Converter() {
        // Only a successful open left a reference to give back.
        if (rc_ == 0) cu_iconv_close_1(cd_);
    }
    // A copy would hold the same pointer without a reference of its own, and the two destructors
    // would close it twice.
    Converter(const Converter &) = delete;
    Converter &operator=(const Converter &) = delete;
    cu_iconv_t *get() const { return cd_; }
    int rc() const { return rc_; }

  private:
    cu_iconv_t *cd_ = nullptr;
    int rc_;
};

// When rc is not 0 the text is empty, which is why the failing rows of the conversion table expect
// "".
struct Result {
    int rc;
    std::string text;  // without the NUL
};

// Converts s (which holds no NUL) with an allocated result.
Result convert(cu_iconv_t *cd, const std::string &s) {
    // The NUL is added explicitly so that it is part of size(): a non-zero length passed to
    // cu_iconv_str_1 must count the terminator, or the call returns 17.
    std::string in = s + '\0';
    std::size_t len = in.size(), out_len = 0;
    // A null out asks the call to allocate the result. out_len then only carries the size back, so
    // its starting value of 0 is no limit.
    char *out = nullptr;
    int rc = cu_iconv_str_1(cd, 0, in.data(), &len, &out, &out_len);
    if (rc != 0) return {rc, ""};
    // The length comes back as the number of input bytes consumed, which on success is all of them
    // with the NUL. These are EXPECT checks because the ASSERT forms can only be used in functions
    // that return void.
    EXPECT_EQ(len, in.size());
    // In-place conversion is off (second argument 0), so the result must be separate memory; the
    // free below depends on that.
    EXPECT_NE(out, in.data());
    EXPECT_GE(out_len, 1u);
    EXPECT_EQ(out[out_len - 1], '\0');
    std::string r(out, out_len - 1);
    std::free(out);
    return {0, r};
}

// Makes bytes readable in failure messages: printable ASCII stays, the rest becomes \x and two
// digits. The loop variable is unsigned so that the shift gives a valid index: 0xE9 >> 4 is 14,
// 'e', and 0xE9 & 15 is 9, '9'. A plain char could be negative here.
std::string hex(const std::string &s) {
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F) {
            h += static_cast<char>(c);
        } else {
            h += "\\x";
            h += digits[c >> 4];
            h += digits[c & 15];
        }
    }
    return h;
}

// One conversion and its expected outcome. With kToUtf8 the input is in the client code set and
// the output is UTF-8; with kToClient it is the other way round. The strings are built from
// literals, so neither can hold a NUL.
struct StrCase {
    const char *codeset;
    unsigned flags;
    std::string in;
    int rc;
    std::string out;
};

// Starts a byte escape. In the expected data a header character follows, whose low four bits count
// the bytes carried, and then each byte as the code point of the same value. The header's high
// bits differ by code set: \x01 for UTF-8, \x11 for ISO-8859-1, '1' (0x31) for ISO-8859-3. So byte
// 0xA5 from ISO-8859-3 travels as U+FFFF, '1', U+00A5, and a header of another code set is not
// decoded but shown as extended escapes.
const std::string kEsc = "\xEF\xBF\xBF";  // U+FFFF in UTF-8

TEST(IconvStr, ConversionTable) {
    LocaleGuard guard;
    // The locale is process-wide state, and the rows for unlisted code sets depend on which bytes
    // it accepts as characters, so it is fixed before any handle is opened.
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    // Literals are split after a hex escape when a hex digit follows, because "\xC3A" would be
    // read as one escape. The header's count also explains the rows near the end of a string. In
    // "5\xC3\xAF\xD2\x90\xD7\x95*" the header 0x35 asks for five units: U+00EF, U+0490, U+05D5,
    // '*' and then the NUL, so it is no escape. In "\x15\xC2\x80" five are asked for but only
    // U+0080 and the NUL remain, which gives 19.
    const StrCase cases[] = {
        // Listed code sets to UTF-8 and back.
        {"ISO-8859-1", kToUtf8, "\xE9", 0, "\xC3\xA9"},
        {"ISO-8859-1", kToUtf8, "caf\xE9 <b>", 0, "caf\xC3\xA9 <b>"},
        {"ISO-8859-1", kToClient, "caf\xC3\xA9", 0, "caf\xE9"},
        {"ISO-8859-2", kToUtf8, "\xB1", 0, "\xC4\x85"},
        {"ISO-8859-2", kToClient, "\xC4\x85", 0, "\xB1"},
        {"ISO-8859-5", kToUtf8, "\xD0", 0, "\xD0\xB0"},
        {"ISO-8859-5", kToClient, "\xD0\xB0", 0, "\xD0"},
        {"ISO-8859-7", kToUtf8, "\xE1", 0, "\xCE\xB1"},
        {"ISO-8859-15", kToUtf8, "\xA4", 0, "\xE2\x82\xAC"},
        {"ISO-8859-15", kToClient, "\xE2\x82\xAC", 0, "\xA4"},
        {"ISO-8859-1", kToUtf8, "", 0, ""},
        // Characters the client lacks: extended escapes, or 24.
        {"ISO-8859-1", kToClient, "a\xE2\x82\xAC", 0, "a<U+20AC>"},
        {"ISO-8859-1", kToClient | kNoExt, "a\xE2\x82\xAC", 24, ""},
        // Extended escapes on the way to UTF-8; near misses are plain text.
        {"ISO-8859-1", kToUtf8, "<U+20AC>", 0, "\xE2\x82\xAC"},
        {"ISO-8859-1", kToUtf8, "<u+20ac> <U+20ac> <U+0000> <U+D800> <U+20AC <U+20AC)", 0,
         "<u+20ac> <U+20ac> <U+0000> <U+D800> <U+20AC <U+20AC)"},
        {"ISO-8859-1", kToUtf8 | kNoExt, "x<U+20AC>", 24, ""},
        {"ISO-8859-1", kToClient, "<U+20AC>", 0, "<U+20AC>"},
        {"UTF-8", kToUtf8, "<U+00E9>", 0, "\xC3\xA9"},
        // Bytes that cannot be converted travel as byte escapes.
        {"UTF-8", kToUtf8,
         "\xC3"
         "A",
         0,
         kEsc + "\x01\xC3\x83"
                "A"},
        {"UTF-8", kToClient,
         kEsc + "\x01\xC3\x83"
                "A",
         0,
         "\xC3"
         "A"},
        {"ISO-8859-1", kToClient,
         kEsc + "\x01\xC3\x83"
                "A",
         0, "<U+FFFF><U+0001><U+00C3>A"},
        {"ISO-8859-1", kToUtf8, "<U+FFFF><U+0001><U+00C3>A", 0,
         kEsc + "\x01\xC3\x83"
                "A"},
        {"ISO-8859-3", kToUtf8,
         "a\xA5"
         "b",
         0,
         "a" + kEsc +
             "1\xC2\xA5"
             "b"},
        {"ISO-8859-3", kToClient,
         "a" + kEsc +
             "1\xC2\xA5"
             "b",
         0,
         "a\xA5"
         "b"},
        {"ISO-8859-1", kToClient, kEsc + "1\xC2\xA5", 0, "<U+FFFF><U+0031><U+00A5>"},
        {"ISO-8859-1", kToClient | kNoExt, kEsc + "1\xC2\xA5", 24, ""},
        {"ISO-8859-1", kToClient, kEsc + "\x11\xC2\x80", 0, "\x80"},
        {"UTF-8", kToClient, kEsc + "\x11\xC2\x80", 0, "<U+FFFF><U+0011><U+0080>"},
        // Not escapes of ours: a unit above a byte, or no bytes at all.
        {"ISO-8859-1", kToClient, kEsc + "\x11\xC5\x81", 0, "<U+FFFF><U+0011><U+0141>"},
        {"ISO-8859-1", kToClient,
         kEsc + "\x10"
                "z",
         0, "<U+FFFF><U+0010>z"},
        // An escape that the string's end cuts short.
        {"ISO-8859-1", kToClient, kEsc + "\x15\xC2\x80", 19, ""},
        // A U+FFFF whose header or byte would be the string's NUL: the NUL
        // stays, and only the U+FFFF is shown.
        {"ISO-8859-1", kToClient, "a" + kEsc, 0, "a<U+FFFF>"},
        {"ISO-8859-1", kToClient, kEsc + "A", 0, "<U+FFFF>A"},
        {"UTF-8", kToClient, kEsc + "\x01", 0, "<U+FFFF>\x01"},
        {"UTF-8", kToClient, "a" + kEsc, 0, "a<U+FFFF>"},
        {"ISO-8859-1", kToClient | kNoExt, "a" + kEsc, 24, ""},
        // The same when the first estimate of the output is too small and
        // the pass is redone up to what fitted.
        {"ISO-8859-1", kToClient, kEsc + "5\xC3\xAF\xD2\x90\xD7\x95*", 0,
         "<U+FFFF>5\xEF<U+0490><U+05D5>*"},
        // A literal U+FFFF from a UTF-8 client is escaped itself.
        {"UTF-8", kToUtf8, "x" + kEsc + "y", 0, "x" + kEsc + "\x03\xC3\xAF\xC2\xBF\xC2\xBFy"},
        {"UTF-8", kToClient, "x" + kEsc + "\x03\xC3\xAF\xC2\xBF\xC2\xBFy", 0, "x" + kEsc + "y"},
        // Strict UTF-8: overlong forms, surrogates and code points above
        // U+10FFFF are escaped byte by byte.
        {"UTF-8", kToUtf8, "\xC0\x80", 0, kEsc + "\x01\xC3\x80" + kEsc + "\x01\xC2\x80"},
        {"UTF-8", kToUtf8, "\xED\xA0\x80", 0,
         kEsc + "\x01\xC3\xAD" + kEsc + "\x01\xC2\xA0" + kEsc + "\x01\xC2\x80"},
        {"UTF-8", kToUtf8, "\xF4\x90\x80\x80", 0,
         kEsc + "\x01\xC3\xB4" + kEsc + "\x01\xC2\x90" + kEsc + "\x01\xC2\x80" + kEsc +
             "\x01\xC2\x80"},
        {"UTF-8", kToClient, "\xC0\x80", 17, ""},
        {"UTF-8", kToUtf8, "\xE2\x82\xAC \xF0\x9F\x98\x80", 0, "\xE2\x82\xAC \xF0\x9F\x98\x80"},
        // Unlisted code sets: a refused byte becomes U+FFFD.
        {"ASCII", kToUtf8,
         "a\xFF"
         "b",
         0,
         "a\xEF\xBF\xBD"
         "b"},
        // A character that does not come back the same (two bytes for one
        // character) is not converted plainly; unlisted, it becomes U+FFFD
        // per byte that the locale cannot tell as a character.
        {"CP932", kToUtf8, "x\x87\x90y", 0, "x\xEF\xBF\xBD\xEF\xBF\xBDy"},
        // A unit that comes back changed is written as an extended escape.
        {"ASCII//TRANSLIT", kToClient, "caf\xC3\xA9", 0, "caf<U+00E9>"},
    };
    for (const StrCase &c : cases) {
        SCOPED_TRACE(std::string(c.codeset) + " flags " + std::to_string(c.flags) + " " +
                     hex(c.in));
        Converter cv(c.codeset, c.flags);
        ASSERT_EQ(cv.rc(), 0);
        Result r = convert(cv.get(), c.in);
        // EXPECT lets the remaining rows run after a mismatch, whereas a code set that cannot be
        // opened ends the test.
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(hex(r.text), hex(c.out));
    }
}

// The plain-text scans stop at the first byte that needs a look and copy
// exactly what lies before it, wherever it falls among the vector blocks.
TEST(IconvScan, EveryScanAtEveryPosition) {
    // Room for the scan implementations that scan_copy_variants fills in; its result says how many
    // slots are usable, so a further variant needs a larger array.
    ScanCopy scans[3];
    int count = scan_copy_variants(scans);
    ASSERT_GE(count, 1);
    for (int v = 0; v < count; ++v) {
        // Lengths up to 140 run past two 64-byte blocks with a 12-byte tail.
        for (std::size_t n = 0; n <= 140; ++n) {
            // The positions sit on and beside multiples of 16, 32 and 64. For n = 0 the entry n -
            // 1 wraps to the largest size_t and is dropped by the pos > n test; pos == n means
            // that no special byte is placed.
            for (std::size_t pos :
                 {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17},
                  std::size_t{31}, std::size_t{32}, std::size_t{33}, std::size_t{63},
                  std::size_t{64}, std::size_t{65}, std::size_t{127}, n / 2, n - 1, n}) {
                if (pos > n) continue;
                // The cast to int gives the list a single element type, without which it could not
                // be deduced.
                for (unsigned char c : {0x80, 0xFF, static_cast<int>('<')}) {
                    for (bool find_lt : {false, true}) {
                        std::string in(n, 'a');
                        if (pos < n) in[pos] = static_cast<char>(c);
                        // Bytes from 0x80 up stop a scan in either mode, '<' only when find_lt is
                        // set. With n = 32 and '<' at 17, want is 17 with find_lt and 32 without
                        // it.
                        std::size_t want = pos < n && (c != '<' || find_lt) ? pos : n;
                        // One byte more than the input, so that a write just past the end shows up
                        // as a lost '#'.
                        std::string out(n + 1, '#');
                        auto *src = reinterpret_cast<const unsigned char *>(in.data());
                        auto *dst = reinterpret_cast<unsigned char *>(out.data());
                        // With a null destination the scan only counts, and must give the same
                        // answer as when it copies.
                        ASSERT_EQ(scans[v](src, nullptr, n, find_lt), want)
                            << "scan " << v << " n " << n << " pos " << pos;
                        ASSERT_EQ(scans[v](src, dst, n, find_lt), want)
                            << "scan " << v << " n " << n << " pos " << pos;
                        // Bytes from the stop position on must be untouched. For n = 32 and want =
                        // 17 that is 17 times 'a' followed by 33 - 17 = 16 times '#'.
                        ASSERT_EQ(out, in.substr(0, want) + std::string(n + 1 - want, '#'))
                            << "scan " << v << " n " << n << " pos " << pos;
                    }
                }
            }
        }
    }
}

// Text of any length around the vector sizes, passing through or not, comes
// out right in every output mode.
TEST(IconvStr, LengthsAroundTheScanBlocks) {
    // Both handles serve every round, so a conversion that left state behind would disturb the
    // next one.
    Converter latin("ISO-8859-1", kToUtf8), utf8("UTF-8", kToUtf8);
    for (std::size_t n = 0; n <= 140; ++n) {
        // pos == n gives pure ASCII; the other two put one non-ASCII character inside the text or
        // at its end. The conditional keeps n = 0 from wrapping, and all three positions are then
        // 0.
        for (std::size_t pos : {n, n / 3, n > 0 ? n - 1 : 0}) {
            std::string plain(n, 'x');
            std::string latin_in = plain, latin_out = plain;
            std::string utf8_in = plain;
            if (pos < n) {
                latin_in[pos] = '\xE9';
                // The Latin-1 result is one byte longer than its input while the UTF-8 text keeps
                // its size, so the in-place call below meets both growing and fitting results.
                latin_out.replace(pos, 1, "\xC3\xA9");
                utf8_in.replace(pos, 1, "\xC3\xA9");
            }
            SCOPED_TRACE(std::to_string(n) + " " + std::to_string(pos));
            EXPECT_EQ(convert(latin.get(), latin_in).text, latin_out);
            EXPECT_EQ(convert(utf8.get(), utf8_in).text, utf8_in);
            // Into a caller's buffer and in place.
            for (const auto &[cd, in, want] : {std::tuple{latin.get(), latin_in, latin_out},
                                               std::tuple{utf8.get(), utf8_in, utf8_in}}) {
                std::string text = in + '\0';
                std::vector<char> buf(want.size() + 1);
                // Length 0 means up to the NUL. out_len goes in as the room of the caller's
                // buffer, here exactly the result and its NUL, and comes back as the bytes
                // written.
                std::size_t len = 0, out_len = buf.size();
                char *out = buf.data();
                ASSERT_EQ(cu_iconv_str_1(cd, 0, text.data(), &len, &out, &out_len), 0);
                EXPECT_EQ(out, buf.data());
                EXPECT_EQ(std::string(out, out_len), want + '\0');
                // The first call stored the consumed length in len, so it is reset to ask again
                // for the whole string.
                len = 0;
                // A null out is needed here too: left pointing at buf, it would be taken as the
                // caller's buffer.
                out = nullptr;
                ASSERT_EQ(cu_iconv_str_1(cd, 1, text.data(), &len, &out, &out_len), 0);
                EXPECT_EQ(std::string(out, out_len), want + '\0');
                // The in-place call returns either text itself or a new allocation, and only the
                // latter may be freed.
                if (out != text.data()) std::free(out);
            }
        }
    }
}

// Input for an open and the fields the handle must then show; the multipliers are the output bytes
// allowed per input byte in the first and in the largest estimate.
struct OpenCase {
    const char *codeset;
    unsigned flags;
    unsigned codeset_flags, nominal, maximum;
};

TEST(IconvOpen, HandleFieldsFromTheCodeSetTable) {
    // A name missing from the code set table, including the lower-case "utf-8", gets flags 0 and
    // the maximum of 8 as its nominal multiplier as well. Listed sets start lower: ISO-8859-1 to
    // UTF-8 needs at most two bytes for a plain character, hence 2.
    const OpenCase cases[] = {
        {"UTF-8", kToUtf8, 3, 1, 8},
        {"UTF-8", kToClient, 3, 1, 8},
        {"ISO-8859-1", kToUtf8, 2, 2, 8},
        {"ISO-8859-1", kToClient, 2, 1, 8},
        {"ISO-8859-3", kToUtf8, 2, 3, 8},
        {"ISO-8859-13", kToUtf8, 2, 6, 8},
        {"ISO-8859-15", kToClient | CU_ICONV_UNSERIALIZED, 2, 1, 8},
        {"ASCII", kToUtf8, 0, 8, 8},
        {"utf-8", kToUtf8, 0, 8, 8},  // names compare exactly
        {"ANSI_X3.4-1968", kToClient, 0, 8, 8},
    };
    for (const OpenCase &c : cases) {
        SCOPED_TRACE(c.codeset);
        Converter cv(c.codeset, c.flags);
        ASSERT_EQ(cv.rc(), 0);
        cu_iconv_t *cd = cv.get();
        EXPECT_EQ(cd->cui_refcnt, 1u);
        EXPECT_EQ(cd->cui_iconv_flags, c.flags);
        EXPECT_EQ(cd->cui_codeset_flags, c.codeset_flags);
        EXPECT_EQ(cd->cui_nominal_multiplier, c.nominal);
        EXPECT_EQ(cd->cui_maximum_multiplier, c.maximum);
        // The lock pointer is null exactly when the handle was opened unserialised.
        EXPECT_EQ(cd->cui_serial_p == nullptr, (c.flags & CU_ICONV_UNSERIALIZED) != 0);
        EXPECT_NE(cd->cui_conv_state_p, nullptr);
    }
    // Every entry of the table must carry its own position, so inserting one in the middle means
    // renumbering those after it.
    for (int i = 0; i < cu_codeset_info_elements; ++i)
        EXPECT_EQ(cu_codesets_info[i].codeset_index, i);
}

TEST(IconvOpen, Failures) {
    // A recognisable value that is not a real handle and is only compared, to show that a failed
    // open does not write to its result.
    cu_iconv_t *cd = reinterpret_cast<cu_iconv_t *>(0x1);
    EXPECT_EQ(cu_iconv_open_1("ISO-8859-1", 8, &cd), 17);
    EXPECT_EQ(cu_iconv_open_1("NO-SUCH-CODESET", 0, &cd), 18);
    EXPECT_EQ(cu_iconv_open_1(nullptr, 0, &cd), 17);
    EXPECT_EQ(cd, reinterpret_cast<cu_iconv_t *>(0x1));  // untouched
    EXPECT_EQ(cu_iconv_open_1("ISO-8859-1", 0, nullptr), 17);
    int failures = 0;
    // Fails the first allocation, then the second, and so on, until an open needs fewer than n and
    // succeeds. With five allocations, n = 1 to 5 return 15 and n = 6 ends the loop.
    for (long n = 1;; ++n) {
        mem_fail_after(n);
        int rc = cu_iconv_open_1("ISO-8859-1", 0, &cd);
        // Disarmed before anything else runs, so that a failure still pending after a successful
        // open cannot hit a later allocation.
        mem_fail_after(0);
        if (rc == 0) break;
        ASSERT_EQ(rc, 15);
        EXPECT_EQ(cd, reinterpret_cast<cu_iconv_t *>(0x1));
        ++failures;
    }
    EXPECT_EQ(failures, 5);  // handle, state, two buffers, mutex
    // The last pass of the loop replaced the marker with a real handle, which no Converter owns.
    cu_iconv_close_1(cd);
}

TEST(IconvOpen, ReferenceCounts) {
    for (unsigned flags : {0u, static_cast<unsigned>(CU_ICONV_UNSERIALIZED)}) {
        cu_iconv_t *cd = nullptr, *dup = nullptr;
        ASSERT_EQ(cu_iconv_open_1("ISO-8859-1", flags, &cd), 0);
        // A duplicate is the same handle with its count raised, not a second converter, so each
        // dup needs its own close.
        cu_iconv_dup_1(cd, &dup);
        EXPECT_EQ(dup, cd);
        EXPECT_EQ(cd->cui_refcnt, 2u);
        cu_iconv_close_1(cd);
        EXPECT_EQ(dup->cui_refcnt, 1u);
        EXPECT_EQ(convert(dup, "\xE9").text, "\xC3\xA9");  // still usable
        cu_iconv_close_1(dup);                             // the last one frees it
    }
}

TEST(IconvStr, ArgumentsAndLengths) {
    Converter cv("ISO-8859-1", kToUtf8);
    cu_iconv_t *cd = cv.get();
    char text[] = "abc";
    std::size_t len = 0, out_len = 0;
    char *out = nullptr;
    // Each pointer argument is made null in turn while the others stay valid, so every check is
    // reached on its own.
    EXPECT_EQ(cu_iconv_str_1(cd, 0, nullptr, &len, &out, &out_len), 17);
    EXPECT_EQ(cu_iconv_str_1(cd, 0, text, nullptr, &out, &out_len), 17);
    EXPECT_EQ(cu_iconv_str_1(cd, 0, text, &len, nullptr, &out_len), 17);
    EXPECT_EQ(cu_iconv_str_1(cd, 0, text, &len, &out, nullptr), 17);
    EXPECT_EQ(cu_iconv_str_1(nullptr, 0, text, &len, &out, &out_len), 17);
    len = 3;  // the last counted byte is 'c'
    // The array is 'a', 'b', 'c', NUL; a length of 3 leaves the terminator out, and 4 would be
    // accepted.
    EXPECT_EQ(cu_iconv_str_1(cd, 0, text, &len, &out, &out_len), 17);

    // Length 0 means up to the NUL; the empty string converts one byte.
    char empty[] = "";
    len = 0;
    ASSERT_EQ(cu_iconv_str_1(cd, 0, empty, &len, &out, &out_len), 0);
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(out_len, 1u);
    EXPECT_EQ(out[0], '\0');
    std::free(out);

    // ASCII in place: the input itself; otherwise a copy of L bytes.
    len = 0;
    out = nullptr;
    ASSERT_EQ(cu_iconv_str_1(cd, 1, text, &len, &out, &out_len), 0);
    EXPECT_EQ(out, text);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(out_len, 4u);
    len = 0;
    // out still points at text from the in-place call and would otherwise be taken as a caller's
    // buffer.
    out = nullptr;
    // Even when nothing has to be converted, a call without in-place permission must return
    // separate memory.
    ASSERT_EQ(cu_iconv_str_1(cd, 0, text, &len, &out, &out_len), 0);
    EXPECT_NE(out, text);
    EXPECT_EQ(out_len, 4u);
    EXPECT_STREQ(out, "abc");
    std::free(out);
}

TEST(IconvStr, CallerBuffer) {
    Converter cv("ISO-8859-1", kToUtf8);
    char text[] = "\xE9t\xE9";
    char buf[8];
    // The result is C3 A9 't' C3 A9 and a NUL, 6 bytes: 5 is one short, 6 fits exactly, and 8
    // shows that out_len returns the bytes written and not the room offered.
    for (std::size_t room : {5u, 6u, 8u}) {
        SCOPED_TRACE(room);
        std::size_t len = 0, out_len = room;
        char *out = buf;
        int rc = cu_iconv_str_1(cv.get(), 0, text, &len, &out, &out_len);
        if (room < 6) {
            EXPECT_EQ(rc, 20);
        } else {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(out, buf);
            EXPECT_EQ(out_len, 6u);
            EXPECT_STREQ(buf, "\xC3\xA9t\xC3\xA9");
        }
    }
    // Pure ASCII needs no conversion but must respect the buffer's size as well: "plain" takes 6
    // bytes with its NUL, so room for 5 gives 20.
    char ascii[] = "plain";
    std::size_t len = 0, out_len = 5;
    char *out = buf;
    EXPECT_EQ(cu_iconv_str_1(cv.get(), 0, ascii, &len, &out, &out_len), 20);
    out_len = 6;
    ASSERT_EQ(cu_iconv_str_1(cv.get(), 0, ascii, &len, &out, &out_len), 0);
    EXPECT_STREQ(buf, "plain");
}

TEST(IconvStr, InPlaceWhenTheResultFits) {
    Converter to_client("ISO-8859-1", kToClient);
    char text[] = "caf\xC3\xA9";
    std::size_t len = 0, out_len = 0;
    char *out = nullptr;
    // Six input bytes with the NUL become five, so the result can overwrite the text it was read
    // from.
    ASSERT_EQ(cu_iconv_str_1(to_client.get(), 1, text, &len, &out, &out_len), 0);
    EXPECT_EQ(out, text);
    EXPECT_EQ(out_len, 5u);
    EXPECT_STREQ(text, "caf\xE9");

    // Growing results cannot stay in place.
    Converter to_utf8("ISO-8859-1", kToUtf8);
    // The array has two bytes, but the result needs three (C3 A9 and the NUL), so it has to come
    // from an allocation that the caller frees.
    char latin[] = "\xE9";
    len = 0;
    out = nullptr;
    ASSERT_EQ(cu_iconv_str_1(to_utf8.get(), 1, latin, &len, &out, &out_len), 0);
    EXPECT_NE(out, latin);
    EXPECT_EQ(out_len, 3u);
    EXPECT_STREQ(out, "\xC3\xA9");
    std::free(out);
}

TEST(IconvStr, AllocationAttempts) {
    // ISO-8859-1 0xE9: 4 bytes first, trimmed to 3; each allocation may fail.
    Converter latin("ISO-8859-1", kToUtf8);
    char e9[] = "\xE9";
    // n = 1 fails the first buffer and n = 2 the trimming. The second shows that an error is
    // returned even though the conversion itself was already done.
    for (long n : {1L, 2L}) {
        std::size_t len = 0, out_len = 0;
        char *out = nullptr;
        mem_fail_after(n);
        EXPECT_EQ(cu_iconv_str_1(latin.get(), 0, e9, &len, &out, &out_len), 15) << n;
        mem_fail_after(0);
    }
    // UTF-8 expects 1 byte per byte: an escape needs the second, maximum
    // attempt.
    Converter utf8("UTF-8", kToUtf8);
    // The input with its NUL is 2 bytes, so the first estimate is 2 x 1 = 2. The escape takes EF
    // BF BF 01 C3 BF and a NUL, 7 bytes, which fits the maximum estimate of 2 x 8 = 16.
    EXPECT_EQ(hex(convert(utf8.get(), "\xFF").text), hex(kEsc + "\x01\xC3\xBF"));
    char ff[] = "\xFF";
    std::size_t len = 0, out_len = 0;
    char *out = nullptr;
    // The first attempt gets its memory and turns out too small; the allocation for the maximum
    // attempt is the one that fails.
    mem_fail_after(2);
    EXPECT_EQ(cu_iconv_str_1(utf8.get(), 0, ff, &len, &out, &out_len), 15);
    mem_fail_after(0);
}

// Client text with many bytes that must be escaped fills the UCS-2 buffer
// part way through; an extended escape cut by the end of the buffer is
// carried into the next pass, wherever the cut falls.
TEST(IconvStr, ExtendedEscapeAcrossTheUcs2Buffer) {
    Converter cv("ISO-8859-3", kToUtf8);
    // Each 0xA5 is undefined in ISO-8859-3 and becomes three units (U+FFFF, '1', U+00A5), so the
    // escape begins 3k units in. Stepping k moves it across the end of the buffer.
    for (int k = 0; k < 80; ++k) {
        SCOPED_TRACE(k);
        std::string in(k, '\xA5'), out;
        for (int i = 0; i < k; ++i) out += kEsc + "1\xC2\xA5";
        in += "<U+00E9>z";
        out += "\xC3\xA9z";
        Result r = convert(cv.get(), in);
        ASSERT_EQ(r.rc, 0);
        ASSERT_EQ(hex(r.text), hex(out));
    }
}

// Judges UTF-8 with the system's iconv instead of the code under test. Malformed or cut sequences
// make iconv return -1.
bool strictly_utf8(const std::string &s) {
    iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
    std::string copy = s;
    char *in = copy.data();
    // Each input byte yields at most one character of 4 bytes, and UTF-32LE writes no byte order
    // mark, so the output cannot run out of room. The extra 4 keep the buffer non-empty for an
    // empty string.
    std::size_t in_left = copy.size(), out_left = 4 * copy.size() + 4;
    std::vector<char> buf(out_left);
    char *out = buf.data();
    std::size_t r = iconv(cd, &in, &in_left, &out, &out_left);
    iconv_close(cd);
    return r != static_cast<std::size_t>(-1) && in_left == 0;
}

// Joins n randomly picked pieces. pieces must not be empty, or size() - 1 would wrap; n = 0 gives
// "". The generator is passed by reference, so each call continues its sequence.
std::string random_text(std::mt19937 &rng, const std::vector<std::string> &pieces, int n) {
    std::string s;
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    for (int i = 0; i < n; ++i) s += pieces[pick(rng)];
    return s;
}

// Whatever bytes a client sends come back unchanged to the same code set,
// and what travels in between is valid UTF-8.
TEST(IconvStr, RoundTripOfArbitraryBytes) {
    LocaleGuard guard;
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    // A fixed seed makes a failing round repeatable with the same standard library.
    std::mt19937 rng(12345);
    std::vector<std::string> bytes;
    // 0 is left out because convert() takes text without a NUL. '<' is left out because a client's
    // own "<U+00E9>" is read as an extended escape and would come back to ISO-8859-1 as the byte
    // E9, not as the text sent.
    for (int b = 1; b < 256; ++b)
        if (b != '<') bytes.push_back(std::string(1, static_cast<char>(b)));
    // Valid characters of one to four bytes mixed with broken ones: cut sequences, a stray
    // continuation byte, a surrogate, an overlong form and a five-byte form, plus a literal
    // U+FFFF. Neighbouring pieces can also combine into something new.
    std::vector<std::string> utf8_pieces = {
        "a",    "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", kEsc,       "\xEF\xBF",
        "\xC3", "\x80",     "\xFF",         "\xED\xA0\x80",     "\xC0\xAF", "\xF8\x88\x80\x80\x80"};
    for (const char *codeset : {"UTF-8", "ISO-8859-1", "ISO-8859-3", "ISO-8859-8"}) {
        Converter in(codeset, kToUtf8), back(codeset, kToClient);
        for (int round = 0; round < 200; ++round) {
            int n = std::uniform_int_distribution<int>(0, 120)(rng);
            std::string s = random_text(rng, bytes, n);
            // Random single bytes seldom form valid multi-byte characters, so every second UTF-8
            // round uses the pieces instead.
            if (std::strcmp(codeset, "UTF-8") == 0 && round % 2 == 0)
                s = random_text(rng, utf8_pieces, n / 2);
            SCOPED_TRACE(std::string(codeset) + " " + hex(s));
            Result u = convert(in.get(), s);
            ASSERT_EQ(u.rc, 0);
            ASSERT_TRUE(strictly_utf8(u.text)) << hex(u.text);
            Result c = convert(back.get(), u.text);
            ASSERT_EQ(c.rc, 0);
            ASSERT_EQ(hex(c.text), hex(s));
        }
    }
}

struct Buf {
    int rc;
    std::string out;
    std::size_t left;  // input bytes not consumed
};

// Runs one buffer call on a copy of the input. Unlike convert(), it adds no NUL, accepts NUL bytes
// inside the input, and returns partial output together with the return code, since an error may
// follow useful progress.
Buf convert_buf(cu_iconv_t *cd, const std::string &in, std::size_t room) {
    std::string copy = in;
    // The extra byte keeps the output pointer non-null when room is 0; the call is told only about
    // room.
    std::vector<char> out(room + 1);
    char *ip = copy.data(), *op = out.data();
    std::size_t il = copy.size(), ol = room;
    int rc = cu_iconv_buf_1(cd, &ip, &il, &op, &ol);
    // Pointers and counts must advance together: for the 7 bytes "ab<U+00" with 5 left, the input
    // pointer stands at offset 2.
    EXPECT_EQ(ip, copy.data() + (copy.size() - il));
    EXPECT_EQ(op, out.data() + (room - ol));
    return {rc, std::string(out.data(), op), il};
}

TEST(IconvBuf, TailsAreLeftForTheNextCall) {
    Converter latin("ISO-8859-1", kToUtf8);
    // An unfinished tail is not an error. The call returns 0 and leaves the 5 bytes "<U+00", which
    // the caller must pass again with what follows them.
    Buf b = convert_buf(latin.get(), "ab<U+00", 64);
    EXPECT_EQ(b.rc, 0);
    EXPECT_EQ(b.out, "ab");
    EXPECT_EQ(b.left, 5u);
    b = convert_buf(latin.get(), "ab<", 64);
    EXPECT_EQ(b.rc, 0);
    EXPECT_EQ(b.left, 1u);
    b = convert_buf(latin.get(), "<U+00E9>x", 64);
    EXPECT_EQ(b.rc, 0);
    EXPECT_EQ(b.out, "\xC3\xA9x");
    EXPECT_EQ(b.left, 0u);

    Converter utf8("UTF-8", kToUtf8);
    b = convert_buf(utf8.get(), "a\xC3", 64);
    EXPECT_EQ(b.rc, 0);
    EXPECT_EQ(b.out, "a");
    EXPECT_EQ(b.left, 1u);
    b = convert_buf(utf8.get(), "a\xEF\xBF", 64);
    EXPECT_EQ(b.rc, 0);
    EXPECT_EQ(b.out, "a");
    EXPECT_EQ(b.left, 2u);

    // A cut U+FFFF must not reach a UTF-8 client half decoded.
    Converter to_utf8_client("UTF-8", kToClient);
    b = convert_buf(to_utf8_client.get(), "ok\xEF\xBF", 64);
    EXPECT_EQ(b.rc, 0);
    EXPECT_EQ(b.out, "ok");
    EXPECT_EQ(b.left, 2u);
    Converter to_latin("ISO-8859-1", kToClient);
    // The header \x11 announces one byte that has not arrived, so the whole escape waits: three
    // bytes of U+FFFF and the header, 4 left.
    b = convert_buf(to_latin.get(), "x" + kEsc + "\x11", 64);
    EXPECT_EQ(b.rc, 0);
    EXPECT_EQ(b.out, "x");
    EXPECT_EQ(b.left, 4u);
    // A byte 0 is never part of an escape: it comes through as itself, and
    // only the U+FFFF before it is shown.
    b = convert_buf(to_latin.get(), kEsc + std::string("\x11\0", 2), 64);
    EXPECT_EQ(b.rc, 0);
    EXPECT_EQ(b.out, std::string("<U+FFFF>\x11\0", 10));
}

TEST(IconvBuf, OutputRoomAndArguments) {
    Converter latin("ISO-8859-1", kToUtf8);
    // Each character needs two bytes. After the first one a single byte of room remains, which
    // stays unused because a character is not split.
    Buf b = convert_buf(latin.get(), "\xE9\xE9\xE9", 3);
    EXPECT_EQ(b.rc, 20);
    EXPECT_EQ(b.out, "\xC3\xA9");
    EXPECT_EQ(b.left, 2u);
    b = convert_buf(latin.get(), "plain text", 4);
    EXPECT_EQ(b.rc, 20);
    EXPECT_EQ(b.out, "plai");
    EXPECT_EQ(b.left, 6u);
    // With extended escapes forbidden, the call stops in front of the escape: "ab" is delivered
    // and all 8 bytes of "<U+00E9>" are left.
    Converter no_ext("ISO-8859-1", kToUtf8 | kNoExt);
    b = convert_buf(no_ext.get(), "ab<U+00E9>", 64);
    EXPECT_EQ(b.rc, 24);
    EXPECT_EQ(b.out, "ab");
    EXPECT_EQ(b.left, 8u);

    char *in = nullptr, *out = nullptr;
    std::size_t il = 0, ol = 0;
    // As with iconv itself, a null input pointer, or a pointer to null, is a valid call and needs
    // no output buffer. The missing arguments below are refused only because there is real input.
    EXPECT_EQ(cu_iconv_buf_1(latin.get(), nullptr, &il, &out, &ol), 0);
    EXPECT_EQ(cu_iconv_buf_1(latin.get(), &in, &il, &out, &ol), 0);
    char data[] = "x";
    char room[4];
    in = data;
    il = 1;
    EXPECT_EQ(cu_iconv_buf_1(latin.get(), &in, nullptr, &out, &ol), 17);
    EXPECT_EQ(cu_iconv_buf_1(latin.get(), &in, &il, nullptr, &ol), 17);
    EXPECT_EQ(cu_iconv_buf_1(latin.get(), &in, &il, &out, &ol), 17);  // *out is null
    out = room;
    EXPECT_EQ(cu_iconv_buf_1(latin.get(), &in, &il, &out, nullptr), 17);
}

// Fed in random pieces with random output room, a buffer conversion gives
// exactly what one string conversion gives.
TEST(IconvBuf, PiecewiseEqualsWhole) {
    LocaleGuard guard;
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    std::mt19937 rng(777);
    struct Kind {
        const char *codeset;
        unsigned flags;
        std::vector<std::string> pieces;
    };
    // The pieces include starts of escapes and single bytes of longer characters, so that joins
    // and cuts fall in awkward places. Going to the client, only well-formed UTF-8 is used, since
    // malformed input would be refused.
    const std::vector<Kind> kinds = {
        {"UTF-8",
         kToUtf8,
         {"a", "<U+00E9>", "<U+", "\xC3\xA9", kEsc, "\xC3", "\xFF", "\xE2\x82\xAC"}},
        {"ISO-8859-3", kToUtf8, {"a", "\xA5", "\xE9", "<U+20AC>", "<U+0", "<", "U"}},
        {"ISO-8859-1",
         kToClient,
         {"a", "\xC3\xA9", "\xE2\x82\xAC", kEsc + "\x11\xC2\x80", kEsc + "\x31\xC2\xA5", "<U+"}},
        {"UTF-8", kToClient, {"a", "\xC3\xA9", kEsc + "\x01\xC3\x83", kEsc + "\x11\xC2\x80"}},
    };
    for (const Kind &k : kinds) {
        // Separate handles, so that the stop-and-go calls cannot influence the expected result.
        Converter whole(k.codeset, k.flags), piecewise(k.codeset, k.flags);
        for (int round = 0; round < 100; ++round) {
            std::string s =
                random_text(rng, k.pieces, std::uniform_int_distribution<int>(1, 40)(rng));
            SCOPED_TRACE(std::string(k.codeset) + " " + hex(s));
            Result expected = convert(whole.get(), s);
            ASSERT_EQ(expected.rc, 0);
            // The NUL is sent as part of the data. It also settles a final unfinished sequence,
            // such as a lone \xC3, which would otherwise be left over for ever as a tail.
            std::string input = s + '\0', got;
            // pos counts the bytes consumed and avail the bytes that have arrived; each call sees
            // what lies between them.
            std::size_t pos = 0, avail = 0;
            // The limit on calls ends a conversion that makes no progress, and the check on pos
            // after the loop then fails.
            for (int calls = 0; calls < 10000 && pos < input.size(); ++calls) {
                if (avail < input.size())
                    avail += std::uniform_int_distribution<std::size_t>(0, 6)(rng);
                if (avail > input.size()) avail = input.size();
                // Now and then room enough for a foreign byte escape, which
                // is written whole as three extended escapes (24 bytes).
                std::size_t room = std::uniform_int_distribution<std::size_t>(1, 30)(rng);
                Buf b = convert_buf(piecewise.get(), input.substr(pos, avail - pos), room);
                ASSERT_TRUE(b.rc == 0 || b.rc == 20)
                    << b.rc << " at " << pos << " of " << avail << " room " << room;
                got += b.out;
                // The tail is offered again next time, joined to new bytes. With avail = 10 and 2
                // left, pos becomes 8.
                pos = avail - b.left;
            }
            ASSERT_EQ(pos, input.size());
            ASSERT_EQ(hex(got), hex(expected.text + '\0'));
        }
    }
}

// One serialised converter shared by threads gives each the right result.
TEST(IconvThreads, SharedSerialisedConverter) {
    Converter to_utf8("ISO-8859-3", kToUtf8), to_client("ISO-8859-3", kToClient);
    std::vector<std::string> inputs, expected;
    // The texts differ in number, fill letter and length (0 to 105 fill characters), so a result
    // mixed up between threads is noticed. Each holds a plain character, an undefined byte and an
    // extended escape.
    for (int i = 0; i < 16; ++i) {
        std::string s = "thread " + std::to_string(i) + " \xE9\xA5<U+20AC>";
        s += std::string(i * 7, static_cast<char>('a' + i));
        inputs.push_back(s);
        // Worked out before any thread starts, so these values come from undisturbed use of the
        // converter.
        expected.push_back(convert(to_utf8.get(), s).text);
    }
    std::vector<std::thread> threads;
    // One counter per thread: each thread writes only its own element, so no lock is needed.
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it; the rest is captured by reference
        // and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int n = 0; n < 200; ++n) {
                // The starting offset makes threads work on different texts at about the same
                // time.
                int i = (t + n) % 16;
                cu_iconv_t *mine = nullptr;
                // Taking and dropping a reference each round puts the count itself under
                // contention. It cannot reach 0 here, because to_utf8 holds its own reference
                // throughout.
                cu_iconv_dup_1(to_utf8.get(), &mine);
                Result u = convert(mine, inputs[i]);
                cu_iconv_close_1(mine);
                Result back = convert(to_client.get(), u.text);
                if (u.text != expected[i] ||
                    back.text != convert(to_client.get(), expected[i]).text)
                    ++bad[t];
            }
        });
    }
    // The counters may be read only after every thread has finished.
    for (std::thread &th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
    // Each dup was matched by a close, so an update lost between threads would leave a count other
    // than 1.
    EXPECT_EQ(to_utf8.get()->cui_refcnt, 1u);
}

}  // namespace
