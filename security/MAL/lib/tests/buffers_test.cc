// Security buffers byte by byte: what is written and what readers accept.
#include <nl_types.h>
#include <pv/pvsec_msgtbl.h>

#include <cstdlib>

#include "sec_test.h"

namespace sectest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Owns the output of a writer, so it is released even when a failing ASSERT leaves the test early.
struct Released {
    sec_buffer_desc b{};
    ~Released() { sec_release_buffer(&b); }
};

// The header is type 0x82, version and a big-endian code. Version 2 adds a sequence and a flags
// byte, 8 bytes in all, before the token.
TEST(Buffers, ContextBufferLayouts) {
    std::string tok = "ab";
    sec_buffer_desc t{2, tok.data()};
    {
        Released out;
        ASSERT_EQ(sec__wrap_mech_ccdb(&t, 0x00010203, 2, 5, 1, &out.b), 0);
        EXPECT_EQ(bytes(out.b), (Bytes{0x82, 2, 0x00, 0x01, 0x02, 0x03, 5, 1, 'a', 'b'}));
    }
    {
        Released out;
        // Version 1 has no room for sequence and flags: the 5 and the 1 passed in are dropped and
        // the token starts at byte 6.
        ASSERT_EQ(sec__wrap_mech_ccdb(&t, 0xfedcba98, 1, 5, 1, &out.b), 0);
        EXPECT_EQ(bytes(out.b), (Bytes{0x82, 1, 0xfe, 0xdc, 0xba, 0x98, 'a', 'b'}));
    }
    {
        Released out;
        // Without a token the buffer is just the 8-byte header.
        ASSERT_EQ(sec__wrap_mech_ccdb(nullptr, 0, 2, 1, 0, &out.b), 0);
        EXPECT_EQ(bytes(out.b), (Bytes{0x82, 2, 0, 0, 0, 0, 1, 0}));
    }
    {
        Released out;
        // The version is cut to its low byte, so 0x102 is written as 0x02.
        ASSERT_EQ(sec__wrap_seal_buff(&t, 0x00010203, 0x102, &out.b), 0);
        EXPECT_EQ(bytes(out.b), (Bytes{0x86, 0x02, 0x00, 0x01, 0x02, 0x03, 'a', 'b'}));
    }
}

TEST(Buffers, WritingWithoutMemoryLeavesTheOutputEmpty) {
    // Starts with a length and pointer that belong to no allocation. A failing writer has to
    // overwrite them, not free them, or a caller would later release a wild pointer.
    sec_buffer_desc out{5, reinterpret_cast<void *>(1)};
    pv::sec::mem_fail_after(1);
    EXPECT_EQ(sec__wrap_mech_ccdb(nullptr, 7, 2, 1, 0, &out), 6);
    EXPECT_EQ(out.length, 0);
    EXPECT_EQ(out.value, nullptr);
    EXPECT_EQ(current_error().msg, 5);
    // Armed anew, so that the first allocation of the second writer fails too.
    pv::sec::mem_fail_after(1);
    EXPECT_EQ(sec__wrap_seal_buff(nullptr, 7, 2, &out), 6);
    EXPECT_EQ(out.value, nullptr);
}

// Shared by the context and the sealed reader. In rows with a status other than 0 the fields
// behind it are not compared, and the sealed reader has no use for seq and flags.
struct ReadCase {
    const char *name;
    Bytes in;
    int status;  // 0, 7 (message 6) or 9 (message 8)
    std::uint32_t code;
    std::uint16_t version;
    std::uint8_t seq, flags;
    Bytes token;
};

// The version decides where the token starts. The bytes 7, 1 behind the code are a token in
// version 1, but would be sequence and flags in version 2. So 6 bytes are enough for versions 0
// and 1, while 7 bytes are too short for version 2.
TEST(Buffers, ContextBufferReader) {
    const ReadCase cases[] = {
        {"version 1, 6 bytes, code 0", {0x82, 1, 0, 0, 0, 0}, 0, 0, 1, 0, 0, {}},
        {"version 1 has no sequence", {0x82, 1, 0, 0, 0, 9, 7, 1}, 0, 9, 1, 0, 0, {7, 1}},
        {"version 0", {0x82, 0, 0, 0, 1, 0, 'x'}, 0, 0x100, 0, 0, 0, {'x'}},
        {"version 2, 8 bytes", {0x82, 2, 0, 1, 2, 3, 4, 1}, 0, 0x00010203, 2, 4, 1, {}},
        {"version 2 with a token",
         {0x82, 2, 0, 0, 0, 1, 9, 0, 'x', 'y'},
         0,
         1,
         2,
         9,
         0,
         {'x', 'y'}},
        {"version 2, 7 bytes", {0x82, 2, 0, 0, 0, 1, 9}, 7, 0, 0, 0, 0, {}},
        {"5 bytes", {0x82, 1, 0, 0, 0}, 7, 0, 0, 0, 0, {}},
        {"another type", {0x86, 2, 0, 0, 0, 1, 1, 0}, 7, 0, 0, 0, 0, {}},
        {"version 3", {0x82, 3, 0, 0, 0, 1, 1, 0}, 9, 0, 0, 0, 0, {}},
    };
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes in = c.in;
        sec_buffer_desc b = view(in), tok{};
        // No row expects 99, so an output that the reader failed to set would be noticed.
        pv_uint32_t code = 99;
        pv_uint16_t version = 99;
        pv_uint8_t seq = 99, flags = 99;
        // Cleared for each row, so the message checked below cannot be left over from the row
        // before.
        cu_set_no_error_1();
        ASSERT_EQ(sec__unwrap_mech_ccdb(&b, &code, &version, &seq, &flags, &tok), c.status);
        if (c.status) {
            EXPECT_EQ(current_error().msg, c.status == 7 ? 6 : 8);
            EXPECT_EQ(tok.value, nullptr);
            continue;
        }
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(version, c.version);
        EXPECT_EQ(seq, c.seq);
        EXPECT_EQ(flags, c.flags);
        EXPECT_EQ(bytes(tok), c.token);
        // An empty token has to have a null pointer, and a token with bytes must not.
        EXPECT_EQ(tok.length == 0, tok.value == nullptr);
        sec__free_buffer(&tok);
    }
}

TEST(Buffers, ContextBufferReaderWithoutBuffers) {
    // A well-formed version 2 buffer, so the refusal below is due to the missing output and not to
    // the input.
    Bytes in{0x82, 2, 0, 0, 0, 1, 1, 1};
    sec_buffer_desc b = view(in), tok{};
    // Claims 8 bytes but has no data; the length alone must not be believed.
    sec_buffer_desc nothing{8, nullptr};
    pv_uint32_t code = 9;
    pv_uint16_t version = 9;
    pv_uint8_t seq = 9, flags = 9;
    EXPECT_EQ(sec__unwrap_mech_ccdb(nullptr, &code, &version, &seq, &flags, &tok), 7);
    // The three are unsigned and at most 9 each here, so the sum is 0 just when all of them were
    // cleared.
    EXPECT_EQ(code + version + flags, 0u);
    // Set again, or the zeros of the first call would satisfy the next check.
    code = version = flags = 9;
    EXPECT_EQ(sec__unwrap_mech_ccdb(&b, &code, &version, &seq, &flags, nullptr), 7);
    EXPECT_EQ(code + version + flags, 0u);
    EXPECT_EQ(sec__unwrap_mech_ccdb(&nothing, &code, &version, &seq, &flags, &tok), 7);
}

// The sealed header is 6 bytes for any version, and version 9 is accepted here where the context
// reader stops at 3. The code 0xff000005 checks that the top byte is not lost or sign-extended.
TEST(Buffers, SealedBufferReader) {
    const ReadCase cases[] = {
        {"header only", {0x86, 1, 0, 0, 0, 5}, 0, 5, 1, 0, 0, {}},
        {"data", {0x86, 9, 0xff, 0, 0, 5, 1, 2, 3}, 0, 0xff000005, 9, 0, 0, {1, 2, 3}},
        {"5 bytes", {0x86, 1, 0, 0, 0}, 7, 0, 0, 0, 0, {}},
        {"another type", {0x82, 1, 0, 0, 0, 5}, 7, 0, 0, 0, 0, {}},
    };
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes in = c.in;
        sec_buffer_desc b = view(in), data{};
        pv_uint32_t code = 0;
        pv_uint16_t version = 0;
        ASSERT_EQ(sec__unwrap_seal_buff(&b, &code, &version, &data), c.status);
        if (c.status) continue;
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(version, c.version);
        EXPECT_EQ(bytes(data), c.token);
        sec__free_buffer(&data);
    }
}

// The list is type 0x81 and a version, then codes of 4 bytes each: 10 bytes give (10 - 2) / 4 = 2
// codes, and 7 bytes leave a part of a code and are refused.
TEST(Buffers, MechanismListReader) {
    struct Case {
        const char *name;
        Bytes in;
        int status, codes;
    } cases[] = {
        {"header only", {0x81, 1}, 0, 0},
        {"two codes", {0x81, 2, 0, 0, 0, 1, 0, 0, 0, 2}, 0, 2},
        {"version 0", {0x81, 0, 0, 0, 0, 1}, 0, 1},
        {"version 3", {0x81, 3, 0, 0, 0, 1}, 9, 0},
        {"7 bytes", {0x81, 1, 0, 0, 0, 1, 0}, 7, 0},
        {"one byte", {0x81}, 7, 0},
        {"another type", {0x82, 1, 0, 0, 0, 1}, 7, 0},
        {"empty", {}, 7, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes in = c.in;
        sec_buffer_desc b = view(in);
        // -1 is not an expected count, so the 0 of a refused list has to be written by the check.
        int n = -1;
        EXPECT_EQ(pv::sec::check_mech_list(&b, &n), c.status);
        EXPECT_EQ(n, c.codes);
    }
}

TEST(Messages, TheTableHoldsTheTextsOfTheCatalog) {
    // 51 rows, indexed 0 to 50. The index is the message number in the set and not the number
    // printed in the text: row 3 reads 2650-002 and row 44 reads 2650-046.
    EXPECT_EQ(cu_mesgtbl_pvsec_msg_count, 51);
    EXPECT_STREQ(cu_badid_pvsec_msg, "Bad message id for message set pvsec_msg");
    struct Case {
        int k;
        const char *text;
    } cases[] = {
        {0, "Reserved: DO NOT USE!"},
        {3, "2650-002 Caller provided invalid arguments to %s."},
        {22,
         "2650-001 An error occured in the MPM layer.\n\tmechanism code: 0x%1$x\n\troutine name: "
         "%2$s\n\tmajor status: 0x%3$x\n\tminor status: 0x%4$x\n"},
        {23,
         "2650-019 An error occurred during processing of the configuration file or the "
         "configuration file does not exist."},
        {34, "2650-030 The security runtime was instructed to not accept unauthenticated clients."},
        {44, "2650-046 An error occured in the crypto module of libpv_sec.a"},
        {50,
         "2650-052 Unable to locate the MPM initialization routine: %1$s (dlsym(): %2$d)\n\t"
         "dlerror(): %3$s\n"},
    };
    for (const Case &c : cases) EXPECT_STREQ(cu_mesgtbl_pvsec_msg[c.k], c.text) << c.k;
    // An error carries the catalog, the set, the number and its default text.
    pv::sec::set_error(21, 23);
    cu_error_t *e = nullptr;
    cu_get_error_1(&e);
    EXPECT_EQ(e->cu_error_id, 21);
    EXPECT_STREQ(e->cu_msg_cat, "pvsec.cat");
    EXPECT_EQ(e->cu_msg_set, 1);
    EXPECT_EQ(e->cu_msg_num, 23);
    EXPECT_STREQ(e->cu_msg_default, cu_mesgtbl_pvsec_msg[23]);
    cu_rel_error_1(e);
    // These are plain tests without a fixture to clear the error afterwards.
    cu_set_no_error_1();
}

// The catalog and the built-in table come from one source.
TEST(Messages, TheCatalogAndTheTableAgree) {
    // The name contains a slash, so catopen takes it as a path and does not search NLSPATH.
    nl_catd cat = catopen(PVSEC_CATALOG_DIR "/pvsec.cat", 0);
    ASSERT_NE(cat, reinterpret_cast<nl_catd>(-1));
    // Row 0 is the reserved one and is left out. A message absent from the catalog comes back as
    // the fallback text, which differs from the table and fails with its number.
    for (int n = 1; n < cu_mesgtbl_pvsec_msg_count; ++n)
        EXPECT_STREQ(catgets(cat, 1, n, "<missing>"), cu_mesgtbl_pvsec_msg[n]) << n;
    catclose(cat);
}

class Rendering : public SecTest {};

// What a caller shows for the library's failures, from the catalog found
// along NLSPATH.
TEST_F(Rendering, FailuresRenderWithTheirArguments) {
    // A fresh process, since NLSPATH and the configuration read here would otherwise carry over.
    // %N stands for the catalog's name. The module file does not exist, so its message ends with
    // stat() error 2, ENOENT. The configuration is then emptied, and the next sec_get_auth_methods
    // has to notice that and fail with 21.
    IN_FRESH_PROCESS({
        setenv("NLSPATH", PVSEC_CATALOG_DIR "/%N", 1);
        auto text = [] {
            cu_error_t *e = nullptr;
            cu_get_error_1(&e);
            char *t = cu_get_errmsg_1(e, nullptr);
            std::string s = t;
            cu_rel_errmsg_1(t);
            cu_rel_error_1(e);
            return s;
        };
        sec_buffer_desc list{};
        pv_int32_t count = 0;
        EXPECT_EQ(sec_get_auth_methods(&list, nullptr), 4);
        EXPECT_EQ(text(), "2650-002 Caller provided invalid arguments to sec_get_auth_methods().");
        write_config(line(1, "missing", 0x55, "missing.mpm"));
        ASSERT_EQ(sec_get_auth_methods(&list, &count), 0);
        sec_release_buffer(&list);
        sec_mpm_entry_s *s = sec__get_mpm_entry(0x55);
        sec_status_desc st{};
        mpm_token_t tok = nullptr;
        EXPECT_EQ(sec__mpm_start(s, &st, 0, &tok), 22);
        EXPECT_EQ(text(), "2650-050 Unable to find or obtain information about the MPM file: " +
                              kModDir + "missing.mpm (stat(): 2).\n");
        write_config("");
        EXPECT_EQ(sec_get_auth_methods(&list, &count), 21);
        EXPECT_EQ(text(),
                  "2650-019 An error occurred during processing of the configuration file or the "
                  "configuration file does not exist.");
    });
}

TEST(Buffers, ReleaseOverwritesAndClears) {
    // The memory comes from malloc because the release hands it back to the heap.
    sec_buffer_desc b{4, malloc(4)};
    std::memcpy(b.value, "abcd", 4);
    EXPECT_EQ(sec_release_buffer(&b), 0);
    EXPECT_EQ(b.length, 0);
    EXPECT_EQ(b.value, nullptr);
    // No buffer at all is accepted, so cleanup code needs no check of its own.
    EXPECT_EQ(sec_release_buffer(nullptr), 0);
    sec_buffer_desc m{3, malloc(3)};
    // Error messages have their own release function, which clears the descriptor in the same way.
    EXPECT_EQ(sec_free_error_msg(&m), 0);
    EXPECT_EQ(m.value, nullptr);
}

}  // namespace
}  // namespace sectest
