/*
 * Packs stack records in memory and parses them back, then lays out whole stack files by hand and
 * reads them through the library. A record is a 4-byte length that does not count itself, followed
 * by the fields in fixed order; a stack file is a header with such records from offset 24 on. The
 * record tests build on sample and pack, the file tests on header, numbered, write_stack and
 * read_all, which need the stacks directory that FfdcTest creates.
 */
#include <fcntl.h>
#include <pv/cu.h>
#include <pv/ffdc_stack.h>
#include <pv/ffdc_util.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"
#include "stack_record.h"

namespace pv::ffdc::testing {
namespace {

cu_error_arg_t int_arg(int v) {
    cu_error_arg_t a = {};
    a.cu_arg_type = CU_ERROR_ARG_INT;
    a.cu_arg_value.cu_arg_int = v;
    return a;
}
// The argument keeps the caller's pointer, not a copy, so the string must live until the record is
// packed. The cast only fits the field's type.
cu_error_arg_t str_arg(const char *s) {
    cu_error_arg_t a = {};
    a.cu_arg_type = CU_ERROR_ARG_CHAR_STR;
    a.cu_arg_value.cu_arg_char_str = const_cast<char *>(s);
    return a;
}

// The record borrows args as well, and pairs must not exceed its number of elements. The null
// assoc_fid is packed as 43 zero bytes and parses back as an empty string.
StackRecord sample(const cu_error_arg_t *args, pv_uint32_t pairs) {
    StackRecord r;
    r.this_fid = "7o6/....cgav..7S.76L.8....................";
    r.assoc_fid = nullptr;
    r.timestamp = 1000000000;
    r.proc_name = "hubd";
    r.my_pid = 1234;
    r.my_parent = 1;
    r.my_thread = 1235;
    r.source_file = "main.c";
    r.version = "1.2";
    r.lpp_name = "pavo";
    r.line_pos = 77;
    r.msg_catalog = "pv_hub.cat";
    r.msg_set = 1;
    r.msg_number = 5;
    r.default_msg = "%1$s has %2$d items.\n";
    r.pairs = pairs;
    r.args = args;
    r.detail = "details here";
    return r;
}

std::string pack(const StackRecord &r, bool *truncated = nullptr) {
    unsigned char buf[FC_STACK_REC_MAX];
    bool cut = false;
    size_t n = pack_stack_record(r, buf, &cut);
    if (truncated != nullptr) *truncated = cut;
    return std::string(reinterpret_cast<char *>(buf), n);
}

pv_uint32_t word_at(const std::string &s, size_t offset) {
    pv_uint32_t w;
    memcpy(&w, s.data() + offset, 4);
    return w;
}

TEST(StackRecord, PacksFieldsInTheirOrderAndParsesThemBack) {
    cu_error_arg_t args[] = {str_arg("disk"), int_arg(3)};
    bool cut = true;
    std::string rec = pack(sample(args, 2), &cut);
    EXPECT_FALSE(cut);
    // Field by field: version, two identifiers, time, name, three ids, three
    // strings, line, catalog, set, number, default text, count, arguments,
    // detail.
    size_t body =
        4 + 43 + 43 + 4 + 5 + 12 + 7 + 4 + 5 + 4 + 11 + 8 + 22 + 4 + (4 + 5) + (4 + 8) + 13;
    // The terms add up to a body of 210 bytes, the value of the length word, and that word brings
    // the record to 214. Strings count their ending zero byte, so hubd takes 5.
    ASSERT_EQ(rec.size(), body + 4);
    EXPECT_EQ(word_at(rec, 0), body);
    EXPECT_EQ(word_at(rec, 4), 0u);
    EXPECT_EQ(rec.substr(8, 43), std::string("7o6/....cgav..7S.76L.8....................") + '\0');
    EXPECT_EQ(rec.substr(51, 43), std::string(43, '\0'));
    EXPECT_EQ(word_at(rec, 94), 1000000000u);
    EXPECT_EQ(rec.substr(98, 5), std::string("hubd", 5));
    EXPECT_EQ(word_at(rec, 103), 1234u);

    fc_stack_rec_info_t info;
    ASSERT_EQ(fc_parse_stack_rec(reinterpret_cast<const unsigned char *>(rec.data()),
                                 static_cast<pv_uint32_t>(rec.size()), &info),
              0);
    EXPECT_EQ(info.complete, 1);
    EXPECT_STREQ(info.this_fid, "7o6/....cgav..7S.76L.8....................");
    EXPECT_STREQ(info.assoc_fid, "");
    EXPECT_EQ(info.timestamp, 1000000000u);
    EXPECT_STREQ(info.proc_name, "hubd");
    EXPECT_EQ(info.my_pid, 1234);
    EXPECT_EQ(info.my_parent, 1);
    EXPECT_EQ(info.my_thread, 1235);
    EXPECT_STREQ(info.source_file, "main.c");
    EXPECT_STREQ(info.version, "1.2");
    EXPECT_STREQ(info.lpp_name, "pavo");
    EXPECT_EQ(info.line_pos, 77);
    EXPECT_STREQ(info.msg_catalog, "pv_hub.cat");
    EXPECT_EQ(info.msg_set, 1);
    EXPECT_EQ(info.msg_number, 5);
    EXPECT_STREQ(info.default_msg, "%1$s has %2$d items.\n");
    ASSERT_EQ(info.pairs, 2u);
    EXPECT_EQ(info.args[0].cu_arg_type, CU_ERROR_ARG_CHAR_STR);
    EXPECT_STREQ(info.args[0].cu_arg_value.cu_arg_char_str, "disk");
    EXPECT_EQ(info.args[1].cu_arg_value.cu_arg_int, 3);
    EXPECT_STREQ(info.detail, "details here");

    // The description in the reader's language, from the record alone.
    char *desc = fc_stack_rec_desc(&info);
    EXPECT_STREQ(desc, "disk has 3 items.\n");
    cu_rel_errmsg_1(desc);
    fc_free_stack_rec_info(&info);
}

TEST(StackRecord, TextArgumentsKeepSixtyFourCharacters) {
    std::string longer(100, 'x');
    cu_error_arg_t args[] = {str_arg(longer.c_str())};
    bool cut = true;
    std::string rec = pack(sample(args, 1), &cut);
    // Shortening a 100-character argument to 64 does not count as a cut; that flag is for records
    // that run out of room.
    EXPECT_FALSE(cut);
    fc_stack_rec_info_t info;
    ASSERT_EQ(fc_parse_stack_rec(reinterpret_cast<const unsigned char *>(rec.data()),
                                 static_cast<pv_uint32_t>(rec.size()), &info),
              0);
    EXPECT_EQ(std::string(info.args[0].cu_arg_value.cu_arg_char_str), longer.substr(0, 64));
    fc_free_stack_rec_info(&info);
}

// A record never passes 1024 bytes; what follows a cut is absent.
TEST(StackRecord, CutsOversizeRecordsAtFieldBoundaries) {
    std::string text(2000, 'd');
    StackRecord r = sample(nullptr, 0);
    r.default_msg = text.c_str();
    bool cut = false;
    std::string rec = pack(r, &cut);
    EXPECT_TRUE(cut);
    ASSERT_EQ(rec.size(), 1024u);
    EXPECT_EQ(word_at(rec, 0), 1020u);
    EXPECT_EQ(rec.back(), '\0');
    fc_stack_rec_info_t info;
    ASSERT_EQ(fc_parse_stack_rec(reinterpret_cast<const unsigned char *>(rec.data()), 1024, &info),
              0);
    EXPECT_EQ(info.complete, 0);
    EXPECT_EQ(info.msg_number, 5);
    // The fields before the text take 154 bytes and its ending zero 1 more, which leaves 869 of
    // the 2000 characters. A string is shortened to the room left, and the detail after it reads
    // back as empty.
    EXPECT_EQ(strlen(info.default_msg),
              1024u - 4 - 4 - 43 - 43 - 4 - 5 - 12 - 7 - 4 - 5 - 4 - 11 - 8 - 1);
    EXPECT_STREQ(info.detail, "");

    // A fixed field without room is left out: the record ends before it.
    std::string name(1024 - 4 - 4 - 43 - 43 - 4 - 2 - 1, 'n');
    r = sample(nullptr, 0);
    r.proc_name = name.c_str();
    rec = pack(r, &cut);
    EXPECT_TRUE(cut);
    // The name has 923 characters and ends at 98 + 923 + 1 = 1022. The 2 bytes left cannot hold
    // the 4-byte process id, which is not packed in part as a string would be.
    EXPECT_EQ(rec.size(), 1022u);
    ASSERT_EQ(fc_parse_stack_rec(reinterpret_cast<const unsigned char *>(rec.data()),
                                 static_cast<pv_uint32_t>(rec.size()), &info),
              0);
    EXPECT_EQ(info.complete, 0);
    EXPECT_EQ(std::string(info.proc_name), name);
    EXPECT_EQ(info.my_pid, 0);
}

TEST(StackRecord, RejectsCorruptRecords) {
    cu_error_arg_t args[] = {str_arg("disk"), int_arg(3)};
    std::string good = pack(sample(args, 2));
    // info is freed after a failed parse too, so the parser has to leave it fit for
    // fc_free_stack_rec_info in the error cases below.
    auto parse = [](std::string rec) {
        fc_stack_rec_info_t info;
        int rc = fc_parse_stack_rec(reinterpret_cast<const unsigned char *>(rec.data()),
                                    static_cast<pv_uint32_t>(rec.size()), &info);
        fc_free_stack_rec_info(&info);
        return rc;
    };
    auto with_word = [&](size_t offset, pv_uint32_t w) {
        std::string s = good;
        memcpy(s.data() + offset, &w, 4);
        return s;
    };
    EXPECT_EQ(parse(good), 0);
    EXPECT_EQ(parse(with_word(0, 0)), FFDC_INV_RECLEN);
    EXPECT_EQ(parse(with_word(0, static_cast<pv_uint32_t>(good.size()))), FFDC_INV_RECLEN);
    EXPECT_EQ(parse(with_word(4, 3)), FFDC_INV_RECVERSN);
    EXPECT_EQ(parse(with_word(4, 16)), 0);  // a later record version reads as this one
    std::string no_nul = good;
    no_nul.back() = 'x';
    EXPECT_EQ(parse(no_nul), FFDC_REC_CORRUPT);
    // The first argument's type: 4 is reserved.
    size_t args_at = good.size() - 13 - (4 + 8) - (4 + 5);
    // Counted back from the end, 214 less 13 for the detail, 12 for the integer and 9 for disk
    // puts the first argument's type at 180. The check stops the test if the layout shifts, before
    // other bytes are patched.
    ASSERT_EQ(word_at(good, args_at), static_cast<pv_uint32_t>(CU_ERROR_ARG_CHAR_STR));
    EXPECT_EQ(parse(with_word(args_at, CU_ERROR_ARG_RESERVED)), FFDC_REC_CORRUPT);
    EXPECT_EQ(parse(with_word(args_at, 7)), FFDC_REC_CORRUPT);
    // Part of a fixed field left at the end.
    std::string partial = good.substr(0, 4 + 4 + 43 + 2);
    // 0x31 is 49, the 53 bytes of this piece less the length word, so the length agrees and only
    // the 2 bytes of the 43-byte second identifier are at fault. A record may end between fields,
    // but not inside a fixed one.
    memcpy(partial.data(), "\x31\0\0\0", 4);
    EXPECT_EQ(parse(partial), FFDC_REC_CORRUPT);
}

fc_estack_header_t header(pv_uint32_t version, pv_uint32_t write_pos, pv_uint32_t earliest,
                          pv_uint32_t size, pv_uint8_t wrapped) {
    fc_estack_header_t h = {};
    h.stack_version = version;
    h.ctrl.records_start = 24;
    h.ctrl.write_pos = write_pos;
    h.ctrl.earliest_rec = earliest;
    h.ctrl.file_size = size;
    h.ctrl.has_wrapped = wrapped;
    return h;
}

using StackFile = FfdcTest;

const char *const kPath = "/var/adm/ffdc/stacks/s";

// Writes a stack file: the header, then each record at its offset.
void write_stack(const fc_estack_header_t &h,
                 const std::vector<std::pair<size_t, std::string>> &records, size_t length = 0) {
    // The buffer has the size the header claims, and space between records stays zero, which a
    // reader takes as the end of the older ones. A nonzero length then cuts or extends the file
    // without touching the header.
    std::string data(h.ctrl.file_size, '\0');
    memcpy(data.data(), &h, sizeof h);
    for (const auto &[at, rec] : records) data.replace(at, rec.size(), rec);
    if (length != 0) data.resize(length);
    write_file(kPath, data);
}

TEST_F(StackFile, ChecksItsHeader) {
    struct Case {
        fc_estack_header_t h;
        int rc;
    } cases[] = {
        {header(0, 24, 24, 16384, 0), 0},
        {header(0, 228, 24, 8192, 1), 0},
        {header(0, 24, 24, 20000, 0), FFDC_FILE_CORRUPT},
        {header(0, 24, 24, 4096, 0), FFDC_FILE_CORRUPT},
        {header(0, 24, 24, 16384, 2), FFDC_FILE_CORRUPT},
        {header(0, 20, 24, 16384, 0), FFDC_FILE_CORRUPT},
        {header(0, 24, 16385, 16384, 0), FFDC_FILE_CORRUPT},
        {header(0, 9000, 24, 8192, 0), FFDC_FILE_CORRUPT},  // beyond its own size
        {header(5, 24, 24, 16384, 0), FFDC_FILE_CORRUPT},
        {header(64, 24, 24, 16384, 0), FFDC_FILE_CORRUPT},
        {header(8, 24, 24, 20000, 7), FFDC_UNSUPPORTED},  // later: taken unchecked
        {header(56, 24, 24, 16384, 0), FFDC_UNSUPPORTED},
    };
    for (const auto &c : cases) {
        // Each file is 8192 bytes long, even where the header claims 16384 and passes, so the
        // verdict rests on the header's own values and not on the real file size.
        write_stack(c.h, {}, 8192);
        int fd = open(kPath, O_RDONLY);
        ASSERT_GE(fd, 0);
        fc_estack_header_t got;
        EXPECT_EQ(fc_get_stack_ctrl_info(fd, &got), c.rc)
            << c.h.stack_version << " " << c.h.ctrl.write_pos << " " << c.h.ctrl.file_size;
        close(fd);
    }
    write_file(kPath, std::string(10, '\0'));
    int fd = open(kPath, O_RDONLY);
    fc_estack_header_t got;
    EXPECT_EQ(fc_get_stack_ctrl_info(fd, &got), FFDC_FILE_CORRUPT);
    close(fd);
}

std::string numbered(int n, size_t size) {
    std::string text = "record " + std::to_string(n) + " ";
    StackRecord r;
    r.default_msg = text.c_str();
    // Packing the short text first shows what the other fields cost; each dot then adds one byte.
    // size must be no less than base, as the unsigned difference would wrap, and no more than the
    // 1024 a record can hold.
    size_t base = pack(r).size();
    text += std::string(size - base, '.');
    // Growing the text can move its buffer, so the pointer is taken again before the second pack.
    r.default_msg = text.c_str();
    std::string rec = pack(r);
    EXPECT_EQ(rec.size(), size);
    return rec;
}

// The records a reader returns, by their number.
std::vector<int> read_all(int *rc_out = nullptr) {
    int fd = -1;
    EXPECT_EQ(fc_open_stack_file(kPath, &fd), 0);
    fc_stack_reader_t r;
    fc_stack_reader_init(&r, fd);
    std::vector<int> got;
    unsigned char rec[FC_STACK_READ_MAX];
    pv_uint32_t len = 0;
    int rc;
    // Only 1 means a record was delivered; any other value ends the loop and goes to rc_out, with
    // the records before it kept in got.
    while ((rc = fc_stack_read_next(&r, rec, &len)) == 1) {
        fc_stack_rec_info_t info;
        EXPECT_EQ(fc_parse_stack_rec(rec, len, &info), 0);
        got.push_back(atoi(info.default_msg + 7));
        fc_free_stack_rec_info(&info);
    }
    if (rc_out != nullptr) *rc_out = rc;
    EXPECT_EQ(fc_close_stack_file(fd), 0);
    return got;
}

TEST_F(StackFile, ReadsFromTheOldestToTheNewest) {
    std::string r1 = numbered(1, 200), r2 = numbered(2, 300), r3 = numbered(3, 400),
                r4 = numbered(4, 500);
    // Not wrapped: from 24 to write_pos.
    write_stack(header(0, 524, 24, 8192, 0), {{24, r1}, {224, r2}});
    // The offsets follow from the sizes: 24 + 200 = 224 and 224 + 300 = 524, which is write_pos.
    EXPECT_EQ(read_all(), (std::vector<int>{1, 2}));
    // Wrapped: from earliest_rec to the zero gap, then from 24 to write_pos.
    write_stack(header(0, 524, 6000, 8192, 1), {{24, r1}, {224, r2}, {6000, r3}, {6400, r4}});
    // Record 4 ends at 6900, and the zeros found there send the reader back to 24 for the newer
    // records.
    EXPECT_EQ(read_all(), (std::vector<int>{3, 4, 1, 2}));
    // The older records may end exactly at the end of the file.
    write_stack(header(0, 524, 7292, 8192, 1), {{24, r1}, {224, r2}, {7292, r3}, {7692, r4}});
    // Here 7692 + 500 is 8192, so no zero gap marks the end, and reaching the file size must turn
    // the reader back.
    EXPECT_EQ(read_all(), (std::vector<int>{3, 4, 1, 2}));
    // A new file holds nothing.
    write_stack(header(0, 24, 24, 8192, 0), {});
    EXPECT_EQ(read_all(), (std::vector<int>{}));
}

TEST_F(StackFile, ReadingStopsAtCorruption) {
    std::string r1 = numbered(1, 200), r2 = numbered(2, 300);
    std::string bad = r2;
    pv_uint32_t huge = 5000;
    memcpy(bad.data(), &huge, 4);
    write_stack(header(0, 524, 24, 8192, 0), {{24, r1}, {224, bad}});
    int rc = 0;
    EXPECT_EQ(read_all(&rc), (std::vector<int>{1}));
    EXPECT_EQ(rc, FFDC_FILE_CORRUPT);
    // A file that ends inside a record.
    write_stack(header(0, 524, 24, 8192, 0), {{24, r1}, {224, r2}}, 400);
    // The file ends at 400, 176 bytes into record 2. Record 1 is still delivered, and the code
    // differs from the one for a wrong length word.
    EXPECT_EQ(read_all(&rc), (std::vector<int>{1}));
    EXPECT_EQ(rc, FFDC_REC_CORRUPT);

    int fd = -1;
    EXPECT_EQ(fc_open_stack_file("/var/adm/ffdc/stacks/none", &fd), FFDC_FILE_MISSING);
}

}  // namespace
}  // namespace pv::ffdc::testing
