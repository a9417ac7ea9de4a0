// The four records: exact bytes, reading rules and round trips.
#include <cstring>

#include "cas_test.h"

using namespace cas_test;

namespace {

// The length counts the NUL, so "root" gives 5. The buffer borrows s and must not be released.
sec_buffer_desc text(const char *s) {
    return sec_buffer_desc{static_cast<pv_int32_t>(std::strlen(s) + 1), const_cast<char *>(s)};
}

std::string str(const sec_buffer_desc &b) {
    return b.value ? std::string(static_cast<const char *>(b.value)) : std::string("<none>");
}

// The 58 bytes are three 32-bit fields of 10, the user name with 6 + 5, the target name with 6 +
// 3, an empty credentials field of 6 and the end label of 2.
const char kRequest58[] =
    "B0 A1 00 00 00 04 68 69 7A 6D  B0 A2 00 00 00 04 00 00 00 01  B0 A3 00 00 00 04 00 00 00 00"
    "  B0 A4 00 00 00 05 72 6F 6F 74 00  B0 A5 00 00 00 03 68 78 00  B0 A6 00 00 00 00  B0 AF";

TEST(Request, ExactBytesAndBack) {
    hba_request_t r{HBA_REQ_MAGIC, 1, 0, text("root"), text("hx"), {}};
    sec_buffer_desc out{};
    ASSERT_EQ(hba_marshal_request(&r, &out), 0);
    EXPECT_EQ(bytes_of(out), hex(kRequest58));
    EXPECT_EQ(out.length, 58);
    hba_request_t back{};
    ASSERT_EQ(hba_unmarshal_request(&out, &back), 0);
    EXPECT_EQ(back.req_magic, HBA_REQ_MAGIC);
    EXPECT_EQ(back.req_version, 1u);
    EXPECT_EQ(str(back.req_uname), "root");
    EXPECT_EQ(back.req_uname.length, 5);
    EXPECT_EQ(str(back.req_tname), "hx");
    EXPECT_EQ(back.req_creds.length, 0);
    // A field of length 0 comes back as a null value, not as a pointer to zero bytes.
    EXPECT_EQ(back.req_creds.value, nullptr);
    hba_release_request(&back);
    cas__wipe(&out);
}

TEST(Request, WithoutEndLabelIsReadToItsLastByte) {
    Bytes b = hex(kRequest58);
    // Dropping the last two bytes removes exactly the end label b0 af. The end of the buffer then
    // ends the record just as well, provided it falls between two fields.
    b.resize(b.size() - 2);
    sec_buffer_desc in = view(b);
    hba_request_t back{};
    ASSERT_EQ(hba_unmarshal_request(&in, &back), 0);
    EXPECT_EQ(str(back.req_tname), "hx");
    hba_release_request(&back);
    // Bytes after the end label are ignored.
    b = hex(kRequest58);
    // Growing the vector may move its bytes, so the view has to be taken again before the next
    // read.
    b.push_back(0xff);
    in = view(b);
    ASSERT_EQ(hba_unmarshal_request(&in, &back), 0);
    hba_release_request(&back);
}

TEST(Reply, WithoutErrorAndOutOfOrder) {
    Bytes key = hex("aa bb"), creds = hex("01 02 03"), id = {'u', '@', 'h', 0};
    hba_reply_t r{HBA_REP_MAGIC, 1, 0, 0, nullptr, {1, view(key)}, view(creds), view(id)};
    sec_buffer_desc out{};
    ASSERT_EQ(hba_marshal_reply(&r, &out), 0);
    // bytes_of copies, so b stays valid once out is wiped. The four leading words take 10 bytes
    // each, which puts the error block at offset 40.
    Bytes b = bytes_of(out);
    cas__wipe(&out);
    // 0xB0B5 follows the four words, empty.
    EXPECT_EQ(Bytes(b.begin() + 40, b.begin() + 46), hex("b0 b5 00 00 00 00"));
    // Move the identity field (the last before the end label) to the front.
    Bytes moved(b.end() - 12, b.end() - 2);
    // The identity field is 6 + 4 = 10 bytes and the end label 2, so it lies between 12 and 2
    // bytes before the end. Its value is "u@h" with the NUL.
    EXPECT_EQ(moved, hex("b0 b8 00 00 00 04 75 40 68 00"));
    Bytes reordered = moved;
    reordered.insert(reordered.end(), b.begin(), b.end() - 12);
    // The end label goes back on last, because the reader stops there and would ignore fields
    // placed after it.
    reordered.insert(reordered.end(), b.end() - 2, b.end());
    for (const Bytes &wire : {b, reordered}) {
        sec_buffer_desc in = view(wire);
        hba_reply_t back{};
        ASSERT_EQ(hba_unmarshal_reply(&in, &back), 0);
        EXPECT_EQ(back.rep_magic, HBA_REP_MAGIC);
        // The reply was written with a null error, yet reading gives a record with id 0. Whether a
        // reply carries an error must therefore be judged by the id, not by the pointer.
        ASSERT_NE(back.rep_error, nullptr);
        EXPECT_EQ(back.rep_error->cu_error_id, 0);
        EXPECT_EQ(back.rep_skey.key_type, 1u);
        EXPECT_EQ(bytes_of(back.rep_skey.key_secret), key);
        EXPECT_EQ(bytes_of(back.rep_creds), creds);
        EXPECT_EQ(bytes_of(back.rep_identity), id);
        hba_release_reply(&back);
    }
}

TEST(Reply, CarriesTheError) {
    cu_error_t *e = nullptr;
    cu_pkg_error_1(&e, 31, nullptr, CAS_CATALOG, 1, CAS_M_2651_127,
                   "2651-127 Unix Identity mis-match.");
    hba_reply_t r{HBA_REP_MAGIC, 1, 0, 31, e, {}, {}, {}};
    sec_buffer_desc out{};
    ASSERT_EQ(hba_marshal_reply(&r, &out), 0);
    // The packed reply holds the error's fields as bytes, so the record can go before the reply is
    // read back. r still points at it and must not be marshalled again.
    cu_rel_error_1(e);
    hba_reply_t back{};
    ASSERT_EQ(hba_unmarshal_reply(&out, &back), 0);
    cas__wipe(&out);
    EXPECT_EQ(back.rep_rcode, 31u);
    ASSERT_NE(back.rep_error, nullptr);
    EXPECT_EQ(back.rep_error->cu_error_id, 31);
    EXPECT_EQ(back.rep_error->cu_msg_num, CAS_M_2651_127);
    EXPECT_EQ(back.rep_skey.key_secret.length, 0);
    hba_release_reply(&back);
}

TEST(Credentials, RoundTripAndRepeatedHost) {
    Bytes enc = hex("de ad be ef");
    hba_creds_t c{HBA_CRED_MAGIC, 1, 0, text("hostA"), view(enc)};
    sec_buffer_desc out{};
    ASSERT_EQ(hba_marshal_creds(&c, &out), 0);
    Bytes b = bytes_of(out);
    hba_creds_t back{};
    ASSERT_EQ(hba_unmarshal_creds(&out, &back), 0);
    cas__wipe(&out);
    EXPECT_EQ(back.cred_magic, HBA_CRED_MAGIC);
    EXPECT_EQ(str(back.cred_hname), "hostA");
    EXPECT_EQ(bytes_of(back.cred_encdata), enc);
    hba_release_creds(&back);

    // Two host fields, "a" and "b", each of length 2 with the NUL. The second is refused and does
    // not replace the first.
    Bytes twice = hex("b0 c4 00 00 00 02 61 00  b0 c4 00 00 00 02 62 00  b0 cf");
    sec_buffer_desc in = view(twice);
    EXPECT_EQ(hba_unmarshal_creds(&in, &back), CAS_E_BADARG);
    EXPECT_EQ(current_error().msg, CAS_M_2651_109);
    // The release is needed after a refusal too, since the first host may already be stored in
    // back.
    hba_release_creds(&back);
}

TEST(EncryptedData, RoundTripInWritingOrder) {
    Bytes key = hex("11 22");
    hba_encdata_t e{HBA_ENC_MAGIC,   1,  1700000000u, text("hA"), text("root"),
                    text("root@hB"), {}, 1,           view(key),  {}};
    sec_buffer_desc out{};
    ASSERT_EQ(hba_marshal_encdata(&e, &out), 0);
    Bytes b = bytes_of(out);
    // The target name comes between the user name and the random bytes.
    std::vector<int> order;
    // The bound covers just the label, because the end label has no length after it. The loop must
    // break on that label before it reads a length, or it would read past the buffer. Any other
    // field is passed by 6 plus its value length.
    for (std::size_t i = 0; i + 2 <= b.size();) {
        order.push_back(cas__unencode_16int(&b[i]));
        if (order.back() == HBA_ENC_END) break;
        i += 6 + cas__unencode_32int(&b[i + 2]);
    }
    EXPECT_EQ(order, (std::vector<int>{0xB0E1, 0xB0E2, 0xB0E3, 0xB0E4, 0xB0E5, 0xB0EA, 0xB0E6,
                                       0xB0E7, 0xB0E8, 0xB0E9, 0xB0EF}));
    hba_encdata_t back{};
    ASSERT_EQ(hba_unmarshal_encdata(&out, &back), 0);
    cas__wipe(&out);
    EXPECT_EQ(back.enc_timestamp, 1700000000u);
    EXPECT_EQ(str(back.enc_tname), "root@hB");
    EXPECT_EQ(bytes_of(back.enc_key), key);
    EXPECT_EQ(back.enc_random.value, nullptr);
    hba_release_encdata(&back);
}

TEST(Records, BadArguments) {
    hba_request_t r{};
    sec_buffer_desc empty{};
    // An empty buffer is refused as a bad argument and is not read as a record without fields. The
    // error's second argument gives the position of the bad parameter: 1 for the buffer, 2 for the
    // record.
    EXPECT_EQ(hba_unmarshal_request(&empty, &r), CAS_E_BADARG);
    Err e = current_error();
    EXPECT_EQ(e.msg, CAS_M_2651_101);
    EXPECT_EQ(e.args.at(1), "1");
    Bytes b = hex(kRequest58);
    sec_buffer_desc in = view(b);
    EXPECT_EQ(hba_unmarshal_request(&in, nullptr), CAS_E_BADARG);
    EXPECT_EQ(current_error().args.at(1), "2");
    EXPECT_EQ(hba_marshal_request(nullptr, &empty), CAS_E_BADARG);
    EXPECT_EQ(hba_marshal_reply(nullptr, &empty), CAS_E_BADARG);
    // A label below the record's base.
    Bytes low = hex("b0 a0 00 00 00 04 00 00 00 00");
    in = view(low);
    // The field is well formed, with length 4 and four bytes of value, so its label alone causes
    // the refusal; the first label a request knows is b0 a1.
    EXPECT_EQ(hba_unmarshal_request(&in, &r), CAS_E_BADARG);
    EXPECT_EQ(current_error().msg, CAS_M_2651_103);
}

}  // namespace

namespace {

TEST(Request, TextsOutsideAsciiInAUtf8Locale) {
    // The converters follow the code set of the locale, so without UTF-8 these bytes would test
    // something else.
    if (!utf8_locale) GTEST_SKIP() << "no UTF-8 locale";
    // c3 a9 is a valid UTF-8 sequence, while the final e9 on its own is not. Both must come back
    // byte for byte, 6 bytes with the NUL.
    const char name[] = "r\xc3\xa9n\xe9";
    hba_request_t r{HBA_REQ_MAGIC, 1, 0, text(name), text("h\xc3\xb8st"), {}};
    sec_buffer_desc out{};
    ASSERT_EQ(hba_marshal_request(&r, &out), 0);
    hba_request_t back{};
    ASSERT_EQ(hba_unmarshal_request(&out, &back), 0);
    cas__wipe(&out);
    EXPECT_EQ(str(back.req_uname), name);
    EXPECT_EQ(back.req_uname.length, static_cast<pv_int32_t>(sizeof name));
    EXPECT_EQ(str(back.req_tname), "h\xc3\xb8st");
    hba_release_request(&back);
}

}  // namespace
