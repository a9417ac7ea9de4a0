// Labelled fields and the error and session-key blocks, byte for byte.
#include <cstdlib>
#include <cstring>

#include "cas_test.h"

using namespace cas_test;

namespace {

// A growing buffer as the record writers use it.
struct Out {
    // The writers that can grow the buffer take the addresses of size, start and cursor, because
    // growth may move the bytes and all three must then change together.
    pv_uint32_t size;
    pv_uint8_t *start;
    pv_uint8_t *cursor;
    // Members are set up in the order they are declared, so start already holds the allocation
    // when cursor copies it. The bytes come from malloc because the destructor frees whatever
    // start points to by then, grown or not.
    explicit Out(pv_uint32_t n)
        : size(n), start(static_cast<pv_uint8_t *>(std::malloc(n))), cursor(start) {}
    ~Out() { std::free(start); }
    // Only the part between start and cursor counts as written; spare capacity up to size stays
    // out of the comparison.
    Bytes bytes() const { return Bytes(start, cursor); }
};

TEST(Fields, WriteEachKind) {
    {
        Out o(16);
        // These writers take nothing but the cursor, so the room must be there beforehand. The
        // field needs 2 bytes of label, 4 of length and 4 of value, and the end label is a bare 2
        // bytes: 12 of the 16.
        ASSERT_EQ(cas__marshal_32int(0xB0A1, 0x68697a6d, &o.cursor), 0);
        ASSERT_EQ(hba__marshal_endlabel(0xB0AF, &o.cursor), 0);
        EXPECT_EQ(o.bytes(), hex("b0 a1 00 00 00 04 68 69 7a 6d b0 af"));
    }
    {
        Out o(14);
        ASSERT_EQ(cas__marshal_64int(0xCEBA, 0x0102030405060708ull, &o.cursor), 0);
        EXPECT_EQ(o.bytes(), hex("ce ba 00 00 00 08 01 02 03 04 05 06 07 08"));
    }
    {
        // The heads fit; each value grows the buffer by its length.
        Out o(12);
        // The 12 bytes are two heads of 6. "abc" travels with its NUL as length 4 and a null
        // pointer as length 0, so size ends at 12 + 4 + 0 = 16.
        ASSERT_EQ(cas__marshal_string(0xB0A4, "abc", 1, &o.size, &o.start, &o.cursor), 0);
        ASSERT_EQ(cas__marshal_string(0xB0A5, nullptr, 1, &o.size, &o.start, &o.cursor), 0);
        EXPECT_EQ(o.bytes(), hex("b0 a4 00 00 00 04 61 62 63 00 b0 a5 00 00 00 00"));
        EXPECT_EQ(o.size, 16u);
    }
    {
        // Without growth a value that does not fit is refused.
        Out o(8);
        // Head and value need 6 + 3 = 9 bytes and only 8 exist. The cursor must not have moved, or
        // a head without its value would be left in the record.
        EXPECT_EQ(cas__marshal_bytestream(0xB0A6, "xyz", 3, 0, &o.size, &o.start, &o.cursor),
                  CAS_E_INTERNAL);
        EXPECT_EQ(o.cursor, o.start);
    }
}

TEST(Fields, WordsAndFloats) {
    pv_uint8_t b[8];
    // 1.5 is 0x3FF8000000000000 as a double. Each 32-bit half is big-endian, but the halves are
    // swapped, unlike a 64-bit integer field, which goes out high half first.
    cas__encode_64flt(1.5, b);
    // Low-order word first.
    EXPECT_EQ(Bytes(b, b + 8), hex("00 00 00 00 3f f8 00 00"));
    EXPECT_EQ(cas__unencode_64flt(b), 1.5);
    cas__encode_32flt(-2.0f, b);
    EXPECT_EQ(Bytes(b, b + 4), hex("c0 00 00 00"));
    EXPECT_EQ(cas__unencode_32flt(b), -2.0f);
    cas__encode_16int(0xCEB7, b);
    EXPECT_EQ(cas__unencode_16int(b), 0xCEB7);
}

// The buffer starts with room for the block's 6-byte head alone, so every field after it depends
// on growth. The check is an EXPECT because a fatal assertion cannot be used in a function that
// returns a value.
Bytes errblock_of(const cu_error_t *e) {
    Out o(6);
    EXPECT_EQ(cas__marshal_errblock(0xB0B5, e, 1, &o.size, &o.start, &o.cursor), 0);
    return o.bytes();
}

// A block's fields as (label, value length), its 6-byte head skipped.
std::vector<std::pair<int, int>> labels(const Bytes &block) {
    std::vector<std::pair<int, int>> out;
    // The bound guarantees that a whole head can be read at i. Each step then passes the 6 bytes
    // of head and the n bytes of value, so a block of one 4-byte field ends the loop at 6 + 10 =
    // 16.
    for (std::size_t i = 6; i + 6 <= block.size();) {
        int n = static_cast<int>(cas__unencode_32int(&block[i + 2]));
        out.emplace_back(cas__unencode_16int(&block[i]), n);
        i += 6 + static_cast<std::size_t>(n);
    }
    return out;
}

// Reads a block written with its label.
int read_block(const Bytes &block, cu_error_t **e) {
    // The reader expects the label to be consumed already, so it starts at the block's length, two
    // bytes in.
    const pv_uint8_t *p = block.data() + 2;
    return cas__unmarshal_errblock(&p, block.data() + block.size(), e);
}

TEST(ErrorBlock, FieldsInOrderAndBack) {
    cu_error_t *e = nullptr;
    // cu_pkg_error_1 returns the id it was given, so 10 is the expected result here and not a
    // failure.
    ASSERT_EQ(
        cu_pkg_error_1(&e, 10, nullptr, "pvcas.cat", 1, 7,
                       "2651-006 Error on socket operation (%1$s: errno = %2$d).", "bind()", 98),
        10);
    Bytes b = errblock_of(e);
    // String lengths include the NUL: 10 for "pvcas.cat", 57 for the 56 characters of the default
    // text and 7 for "bind()". The null FFDC id still gets a field, of length 0. The argument
    // count, 0xCEB7, precedes the arguments.
    std::vector<std::pair<int, int>> want = {{0xCEB1, 4}, {0xCEB2, 0}, {0xCEB3, 10},
                                             {0xCEB4, 4}, {0xCEB5, 4}, {0xCEB6, 57},
                                             {0xCEB7, 4}, {0xCEBC, 7}, {0xCEB8, 4}};
    EXPECT_EQ(labels(b), want);
    cu_error_t *back = nullptr;
    ASSERT_EQ(read_block(b, &back), 0);
    EXPECT_EQ(back->cu_error_id, 10);
    EXPECT_EQ(back->cu_ffdc_id, nullptr);
    EXPECT_STREQ(back->cu_msg_cat, "pvcas.cat");
    EXPECT_EQ(back->cu_msg_set, 1);
    EXPECT_EQ(back->cu_msg_num, 7);
    EXPECT_STREQ(back->cu_msg_default, e->cu_msg_default);
    ASSERT_EQ(back->cu_arg_cnt, 2u);
    const char *s0 = back->cu_args[0].cu_arg_value.cu_arg_char_str;
    EXPECT_STREQ(s0, "bind()");
    int i98 = back->cu_args[1].cu_arg_value.cu_arg_int;
    EXPECT_EQ(i98, 98);
    // The record outlives the block it came from and renders alone.
    cu_pset_error_1(back);
    // Both records are released before the text is compared, so the current error has to stand
    // without them.
    cu_rel_error_1(back);
    cu_rel_error_1(e);
    EXPECT_EQ(current_error().text, "2651-006 Error on socket operation (bind(): errno = 98).");
}

TEST(ErrorBlock, NoRecordIsAnEmptyBlockReadAsNoError) {
    Bytes b = errblock_of(nullptr);
    EXPECT_EQ(b, hex("b0 b5 00 00 00 00"));
    cu_error_t *back = nullptr;
    // The reader still hands out a record, with id 0, instead of a null pointer, so callers must
    // test the id and release the record.
    ASSERT_EQ(read_block(b, &back), 0);
    EXPECT_EQ(back->cu_error_id, 0);
    cu_rel_error_1(back);
}

TEST(ErrorBlock, ArgumentsThatDoNotTravelAsThemselves) {
    // A pointer goes out as 0, a double as 0, a long wider than 32 bits as
    // a 64-bit field that keeps its value.
    cu_error_t *e = nullptr;
    // The address of x is not null, so the null that comes back proves the pointer was dropped on
    // the way.
    int x = 0;
    ASSERT_EQ(cu_pkg_error_1(&e, 4, nullptr, "c", 1, 2, "%1$p %2$f %3$ld %4$lld", &x, 2.5,
                             0x123456789L, -5LL),
              4);
    Bytes b = errblock_of(e);
    cu_rel_error_1(e);
    auto l = labels(b);
    // Seven fixed fields, 0xCEB1 to 0xCEB7, come before the four arguments, which puts the first
    // argument at index 7. The long needs 33 bits, hence its 8-byte field.
    ASSERT_EQ(l.size(), 11u);
    EXPECT_EQ(l[7], std::make_pair(0xCEBD, 4));
    EXPECT_EQ(l[8], std::make_pair(0xCEBB, 8));
    EXPECT_EQ(l[9], std::make_pair(0xCEB9, 8));
    EXPECT_EQ(l[10], std::make_pair(0xCEBA, 8));
    cu_error_t *back = nullptr;
    ASSERT_EQ(read_block(b, &back), 0);
    ASSERT_EQ(back->cu_arg_cnt, 4u);
    EXPECT_EQ(back->cu_args[0].cu_arg_type, CU_ERROR_ARG_VOID_PTR);
    void *ptr = back->cu_args[0].cu_arg_value.cu_arg_void_ptr;
    EXPECT_EQ(ptr, nullptr);
    EXPECT_EQ(back->cu_args[1].cu_arg_type, CU_ERROR_ARG_DOUBLE);
    double dbl = back->cu_args[1].cu_arg_value.cu_arg_double;
    EXPECT_EQ(dbl, 0.0);
    EXPECT_EQ(back->cu_args[2].cu_arg_type, CU_ERROR_ARG_LONG);
    long lng = back->cu_args[2].cu_arg_value.cu_arg_long;
    EXPECT_EQ(lng, 0x123456789L);
    pv_int64_t ll = back->cu_args[3].cu_arg_value.cu_arg_long_long;
    EXPECT_EQ(ll, -5);
    cu_rel_error_1(back);
}

// A block from its fields: the head is added.
Bytes block(const std::string &fields) {
    Bytes f = hex(fields);
    Bytes b = hex("b0 b5");
    pv_uint8_t n[4];
    // The length counts the fields alone, without the head: one 32-bit field of 10 bytes gives 00
    // 00 00 0a.
    cas__encode_32int(static_cast<pv_uint32_t>(f.size()), n);
    b.insert(b.end(), n, n + 4);
    b.insert(b.end(), f.begin(), f.end());
    return Bytes(b.begin() + 2, b.end());  // readers start after the label
}

TEST(ErrorBlock, WireTextRendersOnlyAgainstMatchingArguments) {
    // The default text wants a string; the peer sent an int.
    Bytes b = block(
        "ce b1 00 00 00 04 00 00 00 04  ce b6 00 00 00 07 78 20 25 31 24 73 00"
        "  ce b7 00 00 00 04 00 00 00 01  ce b8 00 00 00 04 00 00 12 34");
    cu_error_t *back = nullptr;
    const pv_uint8_t *p = b.data();
    ASSERT_EQ(cas__unmarshal_errblock(&p, b.data() + b.size(), &back), 0);
    char *text = nullptr;
    cu_get_errmsg_1(back, &text);
    // The placeholder stays unfilled, since formatting the int 0x1234 as a string would take it
    // for an address.
    EXPECT_STREQ(text, "x %1$s");
    cu_rel_errmsg_1(text);
    cu_rel_error_1(back);
}

// id is expected both as the return value and in the current error; msg tells apart refusals that
// share an id.
struct Refusal {
    const char *name;
    std::string fields;  // inside the block
    int id;
    int msg;
};

TEST(ErrorBlock, Refusals) {
    // The repeated field is refused although both copies hold the same value. An argument is
    // accepted only after a count that leaves room for it, and a block may not end while arguments
    // are still owed. The cut fields announce more than is there, such as length 4 with 2 bytes
    // left, or a skip of 9 with 2 bytes left.
    const Refusal cases[] = {
        {"repeated set", "ce b4 00 00 00 04 00 00 00 01  ce b4 00 00 00 04 00 00 00 01", 4,
         CAS_M_2651_109},
        {"argument with count 0", "ce b7 00 00 00 04 00 00 00 00  ce b8 00 00 00 04 00 00 00 01", 4,
         CAS_M_2651_108},
        {"argument before its count",
         "ce b8 00 00 00 04 00 00 00 01  ce b7 00 00 00 04 00 00 00 01", 4, CAS_M_2651_108},
        {"fewer arguments than the count",
         "ce b7 00 00 00 04 00 00 00 01  ce bf 00 00 00 04 00 00 00 00", 4, CAS_M_2651_104},
        {"count 2^31", "ce b7 00 00 00 04 80 00 00 00  ce b8 00 00 00 04 00 00 00 01", 4,
         CAS_M_2651_103},
        {"cut label", "ce b1 00 00 00 04 00 00 00 01  ce", 4, CAS_M_2651_103},
        {"cut length", "ce b1 00 00 00", 4, CAS_M_2651_103},
        {"value past the end", "ce b1 00 00 00 04 00 00", 4, CAS_M_2651_103},
        {"32-bit field of length 2", "ce b1 00 00 00 02 00 00", 4, CAS_M_2651_103},
        {"skip past the end", "ce bf 00 00 00 04 00 00 00 09  00 00", 4, CAS_M_2651_103},
        {"string without NUL", "ce b3 00 00 00 03 61 62 63", 4, CAS_M_2651_103},
        {"label at the base", "ce b0 00 00 00 04 00 00 00 01", 4, CAS_M_2651_103},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = block(c.fields);
        cu_error_t *back = nullptr;
        const pv_uint8_t *p = b.data();
        EXPECT_EQ(cas__unmarshal_errblock(&p, b.data() + b.size(), &back), c.id);
        // A refusal leaves the caller's pointer null, so there is no half-read record to release.
        EXPECT_EQ(back, nullptr);
        Err e = current_error();
        EXPECT_EQ(e.id, c.id);
        EXPECT_EQ(e.msg, c.msg);
        EXPECT_EQ(e.cat, "pvcas.cat");
    }
}

TEST(ErrorBlock, UnknownLabelSkipsItsCount) {
    // Skip 0 goes on; skip 2 passes over two bytes.
    Bytes b = block(
        "ce be 00 00 00 04 00 00 00 00  ce bf 00 00 00 04 00 00 00 02 ff ff"
        "  ce b1 00 00 00 04 00 00 00 2a");
    cu_error_t *back = nullptr;
    const pv_uint8_t *p = b.data();
    ASSERT_EQ(cas__unmarshal_errblock(&p, b.data() + b.size(), &back), 0);
    EXPECT_EQ(back->cu_error_id, 42);
    // The reader moves p past the whole block, skipped bytes included, so the caller can go on
    // with the next field. Had the skip been missed, ff ff would have been taken for a label.
    EXPECT_EQ(p, b.data() + b.size());
    cu_rel_error_1(back);
}

TEST(SessionKey, RoundTrip) {
    Bytes secret = hex("01 02 03");
    hba_key_t key{1, view(secret)};
    Out o(6);
    ASSERT_EQ(cas__marshal_seckey(0xB0B6, &key, 1, &o.size, &o.start, &o.cursor), 0);
    // The block length 0x13 is 19: 6 + 4 bytes for the key type and 6 + 3 for the secret.
    EXPECT_EQ(o.bytes(),
              hex("b0 b6 00 00 00 13  ce a1 00 00 00 04 00 00 00 01  ce a2 00 00 00 03 01 02 03"));
    Bytes wire(o.start + 2, o.cursor);
    hba_key_t back{};
    const pv_uint8_t *p = wire.data();
    ASSERT_EQ(cas__unmarshal_seckey(&p, wire.data() + wire.size(), &back), 0);
    EXPECT_EQ(back.key_type, 1u);
    EXPECT_EQ(bytes_of(back.key_secret), secret);
    // key borrows the bytes of secret and needs no cleanup; only the secret the reader stored in
    // back does.
    cas__wipe(&back.key_secret);
}

}  // namespace
