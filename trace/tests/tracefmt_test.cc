// tracefmt: the report of every record type, the prefix fields and the
// nesting, templates, the start specifications, the merge of several files,
// following a live file, the lock, and files and templates that are broken.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "report_test.h"

namespace trtest {
namespace {

using pv::testing::RunResult;

constexpr std::uint64_t kSec = 1000000000;

// Writes a trace file with known times, runs tracefmt on it and hands back the report without the
// file's properties. A test calls write() first, then report(), and may then look at err_, which
// holds the standard error of the last report() only; direct calls of tracefmt() leave it alone.
class Tracefmt : public ReportTest {
  protected:
    // Writes the records into path (path_ unless given) and fixes its
    // clock: record i at i seconds, unless ns is given.
    void write(const std::function<void()> &records, std::vector<std::uint64_t> ns = {},
               std::string path = "") {
        if (path.empty()) path = path_;
        // A test may call write() for several files. The component and its levels are set up once,
        // and later calls only change the file name.
        if (!registered_) {
            ASSERT_EQ(tr_set_trace_levels_1("TEST:*=1"), 0);
            ASSERT_EQ(tr_register_component_1("TEST", levels_, kCategories, 3), 0);
            registered_ = true;
        }
        ASSERT_EQ(tr_set_filename_1(path.c_str()), 0);
        records();
        ASSERT_EQ(tr_set_filename_1(""), 0);
        // The default times follow from the records found in the file, fillers left out, so a test
        // need not count them: three records get 0, 1000000000 and 2000000000. A test that passes
        // ns gives one time for each record in the same order.
        std::size_t n = File(path).records().size();
        if (ns.empty())
            for (std::size_t i = 0; i < n; ++i) ns.push_back(i * kSec);
        fix_clock(path, ns);
    }
    bool registered_ = false;
    void write_template(const std::string &component, const std::string &text) {
        std::ofstream(tpl_dir_ + "/" + component + ".tpl") << text;
    }
    // The report of path_ after its properties.
    std::string report(std::vector<std::string> args = {}) {
        // The operand goes last, behind the options the test passed in.
        args.push_back(path_);
        RunResult r = tracefmt(args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string head = properties(path_);
        EXPECT_EQ(r.out.compare(0, head.size(), head), 0) << r.out;
        err_ = r.err;
        // substr() throws when its start lies beyond the end, so output shorter than the
        // properties is returned whole and the failed expectation above tells the story.
        return r.out.size() >= head.size() ? r.out.substr(head.size()) : r.out;
    }
    std::string err_;
};

TEST_F(Tracefmt, EveryRecordTypeInItsPlainForm) {
    // The records are one second apart, so the n-th call below, counted from 0, is the line that
    // at(n * kSec) begins in the expected report.
    write([] {
        tr_record_id_1("TEST", 0x11);
        tr_record_strings_1("TEST", 5, 2, "alpha", "beta\n");
        tr_record_string_1("TEST", "plain text\n");
        tr_record_values_32_1("TEST", 0x12, 2, 1u, 0xdeadbeefu);
        // Five values are one more than a line holds: four stand on the first line and the fifth
        // on a line of its own. The 64-bit values below go two to a line.
        tr_record_values_32_1("TEST", 0x13, 5, 1u, 2u, 3u, 4u, 5u);
        tr_record_uint64_1("TEST", 0x14, 0x1122334455667788ull);
        tr_record_values_64_1("TEST", 0x15, 3, 1ull, 2ull, 0xffffffff00000001ull);
        const char block0[] = "abc";
        unsigned char block1[20];
        // The bytes run from 0x3e to 0x51, all printable: 16 fill one dump row and the remaining 4
        // make a second, short row at offset 0x10.
        for (int i = 0; i < 20; ++i) block1[i] = static_cast<unsigned char>(0x3e + i);
        tr_record_data_1("TEST", 0x16, 2, block0, 3, block1, 20);
        cu_error_t *e = nullptr;
        // The report puts the arguments into the default text given here, so "disk" and 3 become
        // "disk has 3 items.".
        cu_pkg_error_1(&e, 22, "ffdc-id", "nosuch.cat", 1, 3, "%1$s has %2$d items.\n", "disk", 3);
        tr_record_error_1("TEST", 0x17, "routine", 10, "file.c", &e);
        cu_rel_error_1(e);
    });
    const std::string pad(22, ' ');  // continuation lines stand under the text
    // The hex column of a dump is 36 characters wide so that the text column lines up. Three bytes
    // take 6 digits and 30 blanks; a full row takes 35 characters and one blank. Strings that end
    // in a newline, such as "beta\n", do not give an empty line.
    EXPECT_EQ(report(),
              at(0) + " id=0x00000011\n" +                                    //
                  at(1 * kSec) + " id=0x00000005 \n" + pad + "[0]=alpha\n" +  //
                  pad + "[1]=beta\n" +                                        //
                  at(2 * kSec) + " plain text\n" +                            //
                  at(3 * kSec) + " id=0x00000012 [0]=0x00000001 [1]=0xdeadbeef\n" + at(4 * kSec) +
                  " id=0x00000013\n" + pad +
                  "[0]=0x00000001 [1]=0x00000002 [2]=0x00000003 [3]=0x00000004\n" + pad +
                  "[4]=0x00000005\n" +                                        //
                  at(5 * kSec) + " id=0x00000014 [0]=0x1122334455667788\n" +  //
                  at(6 * kSec) + " id=0x00000015\n" + pad +
                  "[0]=0x0000000000000001 [1]=0x0000000000000002\n" + pad +
                  "[2]=0xffffffff00000001\n" +  //
                  at(7 * kSec) + " id=0x00000016\n" + pad +
                  "----------------- Data Block 0 ----------------\n" + pad + "0x00000000: 616263" +
                  std::string(30, ' ') + "|abc             |\n" + pad +
                  "----------------- Data Block 1 ----------------\n" + pad +
                  "0x00000000: 3e3f4041 42434445 46474849 4a4b4c4d |>?@ABCDEFGHIJKLM|\n" + pad +
                  "0x00000010: 4e4f5051                            |NOPQ            |\n" +
                  at(8 * kSec) +
                  " id=0x00000017Error 22 was returned from \"routine\" on line 10 in file "
                  "\"file.c\".\n" +
                  pad + "   Message=disk has 3 items.\n\n" + pad + "   FFDCID=\"ffdc-id\"\n");
    EXPECT_EQ(err_, "");
}

TEST_F(Tracefmt, TypesTheLibraryDoesNotWrite) {
    write([] {
        // Each record stores its id, then the count 4, then the four values. Once the type is
        // changed, the count is read as the first value, which is why 0x00000004 shows up in the
        // expected report.
        for (std::uint32_t id = 0x21; id <= 0x26; ++id)
            tr_record_values_32_1("TEST", id, 4, 0x11111111u, 0x22222222u, 0x33333333u,
                                  0x44444444u);
    });
    // Each record becomes one of the types that other writers produce.
    File f(path_);
    std::vector<Rec> recs = f.records();
    ASSERT_EQ(recs.size(), 6u);
    const std::uint16_t types[] = {4, 7, 10, 9, 2, 99};
    // The type is the 16-bit field at offset 4 of a record. The array holds std::uint16_t, so
    // patch_value() writes exactly two bytes and leaves the neighbouring fields alone.
    for (std::size_t i = 0; i < 6; ++i) patch_value(path_, recs[i].offset + 4, types[i]);
    // Type 2 holds a string in place of the trace id; it follows a blank.
    patch(path_, recs[4].offset + 28, "hello\n", 7);
    const std::string body = report();
    // The 64-bit types join two neighbouring words, low word first: the count 4 and 0x11111111
    // give 0x1111111100000004. Type 99 leaves just its prefix on the line, and the complaint goes
    // to standard error while the exit status stays 0.
    EXPECT_EQ(body, at(0) + " id=0x00000021 val=0x00000004\n" + at(1 * kSec) +
                        " id=0x00000022 val1=0x00000004 val2=0x11111111\n" + at(2 * kSec) +
                        " id=0x00000023 val=0x1111111100000004\n" + at(3 * kSec) +
                        " id=0x00000024 val1=0x1111111100000004 val2=0x3333333322222222\n" +
                        at(4 * kSec) + "  hello\n" + at(5 * kSec) + "\n");
    EXPECT_EQ(err_, std::string(TRACEFMT_PATH) +
                        ": 2625-149 Internal Error, unknown trace record type found.\n");
}

TEST_F(Tracefmt, PrefixFieldsAndFileIndexes) {
    std::string second = dir_ + "/second";
    // Times are shown in microseconds, rounded: 999999500 ns becomes 1000000 us and so the next
    // full second, and the 1500 ns of the second file become 2 us.
    write([] { tr_record_id_1("TEST", 1); }, {999999500});
    write([] { tr_record_id_1("TEST", 2); }, {2 * kSec + 1500}, second);
    // A fraction that rounds up to a whole second counts in the seconds.
    EXPECT_EQ(report(), at(kSec) + " id=0x00000001\n");
    // A letter given twice counts once, and "tc" is also what the report shows without -o.
    EXPECT_EQ(report({"-o", "ttc"}), at(kSec) + " id=0x00000001\n");
    EXPECT_EQ(report({"-o", "c"}), " TEST id=0x00000001\n");

    // The fields have a fixed order whatever the order of the letters. The index in brackets
    // appears because two files are given; it is the file's position on the command line.
    RunResult r = tracefmt({"-o", "dtic", path_, second});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, properties(path_) + properties(second) +
                         "[00] 11/14/23 22:13:21.000000 T(  7) TEST id=0x00000001\n"
                         "[01] 11/14/23 22:13:22.000002 T(  7) TEST id=0x00000002\n");

    // An unknown letter ends the run with status 1 and puts the usage on standard output.
    r = tracefmt({"-o", "tx", path_});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("Usage: \n\n       tracefmt [-fhbr]", 0), 0u) << r.out;
}

TEST_F(Tracefmt, NestingByAngleBrackets) {
    // ">>" indents the texts after it by two blanks and "<<" takes that back before its own text
    // is printed, so "enter" and "leave" line up. A single ">" opens no level.
    write([] {
        for (const char *text : {">>enter", "inside", ">>deeper", "two deep", "<<back", "<<leave",
                                 "after", "<<at zero", ">a", "><b", "multi\nline\n"})
            tr_record_string_1("TEST", text);
    });
    std::string b(22, ' ');
    auto line = [](int i, const std::string &text) { return at(i * kSec) + text + "\n"; };
    // Returning to level 0 with "<<leave" adds an empty line. "<<at zero" has no level to close,
    // so it stays at the margin and adds none.
    EXPECT_EQ(report(), line(0, " enter") + line(1, "   inside") + line(2, "   deeper") +
                            line(3, "     two deep") + line(4, "   back") + line(5, " leave") +
                            "\n" + line(6, " after") + line(7, " at zero") + line(8, " >a") +
                            line(9, " >b") + line(10, " multi") + b + "line\n");
}

// Adds nothing to the fixture; it gives the template tests a suite name of their own to be
// selected by.
class Templates : public Tracefmt {};

TEST_F(Templates, ConversionsBoundToRecordBytes) {
    // Each id below is written by one record of the same id, and the lines of the expected report
    // follow the order of the records, not of the template.
    write_template("TEST", R"(# every conversion kind, positional and sequential
0x30 "%2$s=%1$s"
0x31 "[%*d]"
0x32 "f=%hf"
0x33 "c=%c d=%d"
0x34 "%c%d%d"
0x35 "first"
0x35 "second"   # the later one wins
0x36 "v=%x"
0x38 "h=%r"
0x39 "%s and " "%s\n"
0x3a "%-6s|%5.2s|%%"
0x3b "ll=%lld u=%u"
0x3c:0 "block zero %s"
0x3d "rec %s/%s"
0x3e "%d"
)");
    float f15 = 1.5f;
    std::uint32_t fbits;
    // The recorder is given 32-bit words, and a float passed as a variable argument would be
    // widened to a double. Copying the bits keeps the four bytes that %hf reads back as 1.5.
    std::memcpy(&fbits, &f15, 4);
    write([fbits] {
        tr_record_strings_1("TEST", 0x30, 2, "a", "b");
        // The value comes before its width here, the reverse of printf: 42 is printed in a field
        // of 5, as "[   42]".
        tr_record_values_32_1("TEST", 0x31, 2, 42u, 5u);
        tr_record_values_32_1("TEST", 0x32, 1, fbits);
        tr_record_values_32_1("TEST", 0x33, 2, static_cast<std::uint32_t>('x'), 7u);
        // Three conversions meet two values. The one that finds no bytes left stays in the text as
        // it was written, which gives "y8%d".
        tr_record_values_32_1("TEST", 0x34, 2, static_cast<std::uint32_t>('y'), 8u);
        tr_record_id_1("TEST", 0x35);
        // The template uses 4 of the 12 bytes. The other 8 follow as a dump whose offsets start
        // again at 0, with 0xcd shown in memory order as cd000000.
        tr_record_values_32_1("TEST", 0x36, 3, 0xabu, 0xcdu, 0xefu);
        // %r takes all that is left: the first word as two halves, low half first, so 0x00020001
        // reads 0x0001 0x0002, and the others as whole words.
        tr_record_values_32_1("TEST", 0x38, 5, 0x00020001u, 3u, 4u, 5u, 6u);
        // The two strings of this entry are joined, and the newline that ends them is not doubled
        // in the report.
        tr_record_strings_1("TEST", 0x39, 2, "x", "y");
        tr_record_strings_1("TEST", 0x3a, 2, "ab", "cdef");
        // %lld takes the first two words as one number, low word first: 0xfffffffffffffffb is -5.
        // The third word is left for %u.
        tr_record_values_32_1("TEST", 0x3b, 3, 0xfffffffbu, 0xffffffffu, 9u);
        // The entry 0x3c:0 covers block 0 alone, so the record keeps its plain id line and block 1
        // is still dumped.
        tr_record_data_1("TEST", 0x3c, 2, "hi", 3, "\x01\x02", 2);
        // Without a block number the conversions go on from block to block: "p" and "q" fill the
        // two %s, and block 2, which nothing refers to, is dumped.
        tr_record_data_1("TEST", 0x3d, 3, "p", 2, "q", 2, "r", 1);
        // Two bytes are too few for %d, so the conversion stays as text and does not read past the
        // block.
        tr_record_data_1("TEST", 0x3e, 1, "\x05\x00", 2);
    });
    std::string b(22, ' ');
    auto line = [](int i, const std::string &text) { return at(i * kSec) + " " + text + "\n"; };
    std::string want =
        line(0, "b=a") + line(1, "[   42]") + line(2, "f=1.500000") + line(3, "c=x d=7") +
        line(4, "y8%d") + line(5, "second") + line(6, "v=ab") + "\n" + b +
        "0x00000000: cd000000 ef000000" + std::string(19, ' ') + "|........        |\n" +
        line(7, "h=0x0001 0x0002 0x00000003 0x00000004 0x00000005 0x00000006") +
        line(8, "x and y") + line(9, "ab    |   cd|%") + line(10, "ll=-5 u=9") +
        line(11, "id=0x0000003c") + b + "block zero hi\n" + b +
        "----------------- Data Block 1 ----------------\n" + b + "0x00000000: 0102" +
        std::string(32, ' ') + "|..              |\n" + line(12, "rec p/q") + b +
        "----------------- Data Block 2 ----------------\n" + b + "0x00000000: 72" +
        std::string(34, ' ') + "|r               |\n" + line(13, "%d");
    EXPECT_EQ(report({"-t", tpl_dir_}), want);
    EXPECT_EQ(err_, "");

    // The same path from the environment, and as a relative directory.
    RunResult r = tracefmt({path_}, {{"PV_TR_TEMPLATE_PATH", tpl_dir_}});
    EXPECT_EQ(r.out, properties(path_) + want);
    std::string rel = std::filesystem::relative(tpl_dir_, std::filesystem::current_path());
    // The path has to lead upwards, so that "./" in front of it makes a name with both "." and
    // ".." in it.
    ASSERT_EQ(rel.rfind("../", 0), 0u) << rel;
    EXPECT_EQ(report({"-t", "./" + rel}), want);

    // -b leaves out the blocks no template uses; -r uses no template.
    std::string blocks_less = report({"-b", "-t", tpl_dir_});
    EXPECT_EQ(blocks_less.find("Data Block"), std::string::npos) << blocks_less;
    EXPECT_NE(blocks_less.find("rec p/q"), std::string::npos);
    std::string raw = report({"-r", "-t", tpl_dir_});
    // The template for 0x30 would print "b=a"; with -r neither this text nor "second" for 0x35 may
    // appear, even though -t is given.
    EXPECT_EQ(raw.find("b=a"), std::string::npos);
    EXPECT_NE(raw.find(at(5 * kSec) + " id=0x00000035\n"), std::string::npos) << raw;
}

TEST_F(Templates, FaultyEntriesAreReportedAndLeftOut) {
    // The messages below name template lines, so a line added or removed here changes the numbers
    // expected after it. The ids 2 and 11 have no text of their own: the first is followed by
    // another id, the second by the end of the file.
    write_template("TEST",
                   "1 \"a\"\n"
                   "  \"b\"\n"
                   "2\n"
                   "3 \"x\"\n"
                   "4 \"four\" @\n"
                   "12ab \"z\"\n"
                   "5 \"%q\"\n"
                   "6 \"%1$d %3$d\"\n"
                   "7 \"%0$d\"\n"
                   "8 \"%1$d %d\"\n"
                   "9 \"%200$d\"\n"
                   "10 \"ten\"\n"
                   "11\n");
    write([] {
        for (std::uint32_t id = 1; id <= 11; ++id) tr_record_values_32_1("TEST", id, 1, 3u);
    });
    std::string body = report({"-t", tpl_dir_});
    const std::string p = std::string(TRACEFMT_PATH) + ": ";
    const std::string file = tpl_dir_ + "/TEST.tpl";
    // All messages come in the order of the template, and the comparison is exact, so an
    // additional one fails the test as well. "%0$d" brings no message, yet its record is printed
    // in the plain form below.
    EXPECT_EQ(err_,
              p + "2625-123 Syntax error on line 3 of \"" + file + "\", two trace ids in a row.\n" +
                  p + "2625-124 Unrecognized character @ found on line 4 of file " + file + "\n" +
                  p + "2625-126 Invalid string \"ab\" found on line 5 of file " + file + ".\n" + p +
                  "2625-120 Format error on line 7. Invalid data type q specified.\n" + p +
                  "2625-122 Format error on line 8. Argument 2 is not referenced in format "
                  "string.\n" +
                  p +
                  "2625-118 Format error on line 10. Parameter number expected in "
                  "format.\n" +
                  p + "2625-119 Format error on line 11. Too many parameters.\n" + p +
                  "2625-123 Syntax error on line 13 of \"" + file +
                  "\", two trace ids in a row.\n");
    // Strings that follow one another make one text; every refused entry
    // leaves its records in the plain form.
    EXPECT_NE(body.find(at(0) + " ab\n"), std::string::npos) << body;
    // The stray @ stands behind a complete entry, so the text "four" is still used.
    EXPECT_NE(body.find(at(3 * kSec) + " four\n"), std::string::npos) << body;
    // Id 3 is here too, since its number is the second of two in a row and takes its text down
    // with it. The record with id n is n - 1 seconds into the file.
    for (int id : {2, 3, 5, 6, 7, 8, 9}) {
        char plain[64];
        std::snprintf(plain, sizeof plain, " id=0x%08x [0]=0x00000003\n", id);
        EXPECT_NE(body.find(at((id - 1) * kSec) + plain), std::string::npos) << id << body;
    }
    EXPECT_NE(body.find(at(9 * kSec) + " ten\n"), std::string::npos) << body;
}

TEST_F(Templates, ErrorRecordsTakeSixParameters) {
    // The parameters are, in order, the error id, the routine, the line, the source file, the
    // message with its arguments put in, and the FFDC id.
    write_template("TEST", "0x40 \"err %1$d in %2$s:%3$d (%4$s) [%5$s] ffdc=%6$s\"\n");
    write([] {
        cu_error_t *e = nullptr;
        cu_pkg_error_1(&e, 17, "FID", "pv_tr.cat", 1, 17, "name %1$s is bad", "x");
        tr_record_error_1("TEST", 0x40, "open_it", 42, "src.c", &e);
        cu_rel_error_1(e);
    });
    EXPECT_EQ(report({"-t", tpl_dir_}),
              at(0) + " err 17 in open_it:42 (src.c) [name x is bad] ffdc=FID\n");
}

TEST_F(Templates, OnlySafeComponentIdsNameFiles) {
    write_template("T.S", "1 \"dotted\"\n");
    write_template("SAFE", "1 \"safe\"\n");
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a
    // report that tried it would hang.
    ASSERT_EQ(mkfifo((tpl_dir_ + "/FIFO.tpl").c_str(), 0600), 0);
    write([] {
        tr_record_id_1("T.S", 1);
        tr_record_id_1("SAFE", 1);
        tr_record_id_1("FIFO", 1);
        tr_record_id_1("NONE", 1);
        tr_record_id_1("SAFE", 2);
    });
    // Each record without a usable entry falls back to the plain form with no effect on its
    // neighbours: a dot in the component id, a template that is no regular file, no template at
    // all, and an id that the template lacks.
    EXPECT_EQ(report({"-t", tpl_dir_}), at(0, " T.S") + " id=0x00000001\n" + at(kSec, "SAFE") +
                                            " safe\n" + at(2 * kSec, "FIFO") + " id=0x00000001\n" +
                                            at(3 * kSec, "NONE") + " id=0x00000001\n" +
                                            at(4 * kSec, "SAFE") + " id=0x00000002\n");
}

TEST_F(Tracefmt, StartSpecifications) {
    write([] {
        for (std::uint32_t id = 1; id <= 12; ++id) tr_record_id_1("TEST", id);
    });
    auto ids = [&](const std::string &start) {
        // With no prefix fields the only "id=0x" on a line is the record's own, and strtol stops
        // at the newline behind the digits.
        std::string body = report({"-o", "", "-s", start});
        std::vector<int> out;
        std::size_t pos = 0;
        while ((pos = body.find("id=0x", pos)) != std::string::npos) {
            out.push_back(static_cast<int>(std::strtol(body.c_str() + pos + 5, nullptr, 16)));
            pos += 5;
        }
        return out;
    };
    auto range = [](int from, int to) {
        std::vector<int> v;
        for (int i = from; i <= to; ++i) v.push_back(i);
        return v;
    };
    // Record n lies n - 1 seconds after 22:13:20. A time selects the records later than it:
    // 22:13:25 is the time of record 6, so the report starts with 7. "+10s" counts from the oldest
    // record and "-3s" from the newest, by the same rule: 11 - 3 = 8 seconds is record 9, so 10 is
    // the first. "+3r" starts with the third record, while "-5r" goes back five from the newest
    // and so shows six.
    struct Case {
        const char *start;
        std::vector<int> want;
    } cases[] = {
        {"+3r", range(3, 12)},
        {"+0r", range(1, 12)},
        {"+1r", range(1, 12)},
        {"-5r", range(7, 12)},
        {"-0r", {12}},
        {"-20r", range(1, 12)},  // fewer records than asked for: all of them
        {"+10s", {12}},
        {"-3s", range(10, 12)},
        {"  11/14/23 22:13:25", range(7, 12)},
        {"11/14/23 22:13:24", range(6, 12)},
        {"11/14/23 22:13:23.999999999", range(5, 12)},
        {"11/14/23 22:13:23.5", range(5, 12)},
        {"", {}},  // from now on
    };
    for (const Case &c : cases) EXPECT_EQ(ids(c.start), c.want) << "-s '" << c.start << "'";

    const std::string p = std::string(TRACEFMT_PATH) + ": ";
    // A leading sign makes the argument a relative start, and a fault in it gets message 2625-153.
    // The arguments without a sign below are taken as times and get 2625-154.
    for (const char *bad : {"+5x", "+5rr", "-r", "+"}) {
        RunResult r = tracefmt({"-s", bad, path_});
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_EQ(r.err, p + "2625-153 Delta start time or record number is invalid.\n") << bad;
        EXPECT_EQ(r.out.rfind("Usage:", 0), 0u) << bad;
    }
    for (const char *bad : {"7r", "11/14/23", "22:13:25.5x"}) {
        RunResult r = tracefmt({"-s", bad, path_});
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_EQ(r.err, p + "2625-154 Start time is invalid.\n") << bad;
    }
}

TEST_F(Tracefmt, ReadsAnOddSizedFileAcrossItsEnd) {
    // A file larger than the request is used whole, so the record that ends
    // at its end has a length that is not a multiple of 4.
    std::ofstream(path_, std::ios::binary) << std::string(70001, '\0');
    write([] {
        // Each text is over 300 bytes long, so 300 records need more than 90000 bytes and wrap
        // around the 70001 of the file.
        for (int i = 0; i < 300; ++i) tr_record_fmt_string_1("TEST", 1, "n%d %0300d", i, 0);
    });
    File f(path_);
    ASSERT_EQ(f.size(), 70001u);
    std::vector<Rec> recs = f.records();
    bool odd = false;
    // chain() includes the fillers, so the odd length may belong to either kind of record.
    for (const Rec &r : f.chain()) odd = odd || r.length % 4 != 0;
    ASSERT_TRUE(odd) << "no record ends the file";
    std::string body = report({"-o", ""});
    std::size_t shown = 0;
    for (std::size_t pos = 0; (pos = body.find(" n", pos)) != std::string::npos; ++pos) ++shown;
    // The oldest records have been overwritten, so the count is compared with what the file still
    // holds and not with 300.
    EXPECT_EQ(shown, recs.size());
    EXPECT_NE(body.find(" n299 "), std::string::npos) << "the newest record is missing";
}

TEST_F(Tracefmt, MergesFilesByTimeLaterOperandFirstOnTies) {
    std::string second = dir_ + "/second";
    write(
        [] {
            tr_record_string_1("TEST", "a0");
            tr_record_string_1("TEST", "a2");
            tr_record_string_1("TEST", "a3");
        },
        {0, 2 * kSec, 3 * kSec});
    write(
        [] {
            tr_record_string_1("TEST", "b1");
            tr_record_string_1("TEST", "b3");
        },
        {1 * kSec, 3 * kSec}, second);
    // Both files have a record at 3 seconds. The later operand goes first, so b3 stands before a3.
    RunResult r = tracefmt({path_, second});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, properties(path_) + properties(second) + "[00]" + at(0) + " a0\n" + "[01]" +
                         at(kSec) + " b1\n" + "[00]" + at(2 * kSec) + " a2\n" + "[01]" +
                         at(3 * kSec) + " b3\n" + "[00]" + at(3 * kSec) + " a3\n");
    // Each file is dated by its newest record.
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, kT0 + 3);
}

TEST_F(Tracefmt, FollowsALiveWriterAndHoldsTheFileAlone) {
    open_trace();
    tr_record_string_1("TEST", "before 1");
    tr_record_string_1("TEST", "before 2");
    // Following starts with the newest record, so "before 2" is shown and "before 1" must not be.
    // Waiting for it also makes sure that the reader holds the file before the second report tries
    // to.
    Running follow({"-f", "-o", "c", path_});
    ASSERT_TRUE(follow.wait_for(" TEST before 2\n")) << follow.out();

    // One report per file: a second one is refused while the first reads.
    RunResult second = tracefmt({path_});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, std::string(TRACEFMT_PATH) + ": 2625-161 Trace file \"" + path_ +
                              "\" is already in use.\n");

    // Enough records to wrap the file several times while it is followed;
    // the report is read as it goes, so that it never falls behind.
    std::string big(200, 'x');
    for (int i = 0; i < 2000; ++i) {
        tr_record_fmt_string_1("TEST", 1, "after %d %s", i, big.c_str());
        if (i % 100 == 99) {
            // The blank after the number keeps "after 19" from matching "after 199".
            ASSERT_TRUE(follow.wait_for("after " + std::to_string(i) + " "));
        }
    }
    tr_record_string_1("TEST", "last");
    ASSERT_TRUE(follow.wait_for(" TEST last\n")) << follow.out().substr(0, 2000);
    EXPECT_EQ(follow.stop(SIGINT), 0);

    const std::string &out = follow.out();
    EXPECT_EQ(out.find("before 1"), std::string::npos);
    std::size_t pos = out.find("before 2");
    for (int i = 0; i < 2000; ++i) {
        // The search goes on from the last hit, so this checks the order of the records as well as
        // that none is missing.
        std::size_t next = out.find("after " + std::to_string(i) + " ", pos);
        ASSERT_NE(next, std::string::npos) << "record " << i << " is missing";
        pos = next;
    }
    // The reader has left the writer alone.
    File f(path_);
    EXPECT_EQ(f.header().reader_pause, 0u);
    EXPECT_EQ(f.header().reader_sequence, kReaderGone);

    // The file can be reported again.
    RunResult again = tracefmt({"-s", "-0r", "-o", "c", path_});
    // "-0r" asks for the newest record alone, and success shows that the lock went with the first
    // reader.
    EXPECT_EQ(again.status, 0);
    EXPECT_NE(again.out.find(" TEST last\n"), std::string::npos);
}

TEST_F(Tracefmt, FollowsAFileThatAnotherProgramStartsAfresh) {
    open_trace();
    tr_record_string_1("TEST", "old 1");
    Running follow({"-f", "-o", "c", path_});
    ASSERT_TRUE(follow.wait_for(" TEST old 1\n")) << follow.out();
    // Another program takes the file over and starts it afresh; its first
    // record ends just where the report stands, so the position looks
    // unchanged and only the fresh header tells.
    ASSERT_EQ(tr_set_filename_1(""), 0);
    // The six bytes include the NUL that ends the name. They are patched in while the file is not
    // being written to, and opening it again then finds another program's header.
    patch(path_, 52, "other", 6);
    ASSERT_EQ(tr_set_filename_1(path_.c_str()), 0);
    tr_record_string_1("TEST", "new 1");
    // In a file that was carried on, the sequence would count further than 2.
    ASSERT_EQ(File(path_).newest().sequence, 2u) << "the file was not started afresh";
    EXPECT_TRUE(follow.wait_for(" TEST new 1\n")) << follow.out();
    EXPECT_EQ(follow.stop(SIGINT), 0);
}

TEST_F(Tracefmt, ReportsLossWhenItFallsBehind) {
    open_trace();
    tr_record_string_1("TEST", "start");
    Running follow({"-f", "-o", "c", path_});
    ASSERT_TRUE(follow.wait_for(" TEST start\n"));
    // Output that nobody reads blocks the printing; the reader goes on
    // queueing until it has twice the file size and then drops records.
    std::string big(300, 'y');
    // That is over 900000 bytes of text, more than a pipe holds by default, and nothing reads it
    // until the loop below.
    for (int i = 0; i < 3000; ++i) tr_record_fmt_string_1("TEST", 1, "%d %s", i, big.c_str());
    // Records written while it still drops are lost: write the last one
    // until the report shows it.
    bool seen = false;
    // Each try writes one more record and waits a short while, which gives the reader time to
    // drain its queue; the loop ends at the first "end" that is shown.
    for (int i = 0; i < 100 && !seen; ++i) {
        tr_record_string_1("TEST", "end");
        seen = follow.wait_for(" TEST end\n", 200);
    }
    ASSERT_TRUE(seen);
    EXPECT_EQ(follow.stop(SIGTERM), 0);
    // The notice is part of the report, behind a component prefix like a record's, and does not go
    // to standard error.
    EXPECT_NE(follow.out().find(std::string(" TEST ") + TRACEFMT_PATH +
                                ": 2625-152 Unable to keep up with program being traced"),
              std::string::npos);
}

TEST_F(Tracefmt, CommandLineAndFileErrors) {
    const std::string p = std::string(TRACEFMT_PATH) + ": ";
    RunResult r = tracefmt({"-h"});
    EXPECT_EQ(r.status, 0);
    // The synopsis, then one line for each option.
    const std::string synopsis =
        "Usage: \n\n       tracefmt [-fhbr] [-o \"<dtic>\"] [-t <templatepath>] \n"
        "             [-s \"<start time>\"] filename ...\n\n";
    ASSERT_EQ(r.out.compare(0, synopsis.size(), synopsis), 0) << r.out;
    std::istringstream options(r.out.substr(synopsis.size()));
    std::string described;
    for (std::string line; std::getline(options, line);)
        if (line.size() > 3 && line.compare(0, 3, "  -") == 0) described += line[3];
    // Collects the letter of each option line, so an option added to the help has to be added
    // here, in the order of the help.
    EXPECT_EQ(described, "hfbrots");
    EXPECT_EQ(tracefmt({}).status, 1);
    EXPECT_EQ(tracefmt({"-q", "x"}).status, 1);
    // A field letter that is none of "dtic" is named before the usage.
    r = tracefmt({"-o", "txz", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, p + "-o \"txz\": 'x' is not one of the letters d, t, i, c.\n");
    EXPECT_EQ(r.out.compare(0, synopsis.size(), synopsis), 0) << r.out;

    r = tracefmt({dir_ + "/none"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, p + "2625-101 Filename \"" + dir_ +
                         "/none\" is not accessible,No such file or directory\n");

    std::string small = dir_ + "/small", junk = dir_ + "/junk";
    std::ofstream(small) << "0123456789";
    {
        std::ofstream out(junk, std::ios::binary);
        // A fixed seed gives the same bytes in each run. 8192 of them pass the size check, so it
        // is the header check that refuses the file, unlike the 10 bytes of the other one.
        std::mt19937 rng(5);
        for (int i = 0; i < 8192; ++i) out.put(static_cast<char>(rng()));
    }
    r = tracefmt({small});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, p + "2625-105 File \"" + small + "\" is too small to be a trace file.\n");
    r = tracefmt({junk});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, p + "2625-107 File \"" + junk + "\" is not a valid trace file.\n");
    r = tracefmt({dir_});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, p + "2625-102 Error opening file \"" + dir_ + "\",Is a directory\n");
}

// Files that are no trace files stay as they were, byte for byte and in
// their modification time: the header is checked before anything is opened
// for writing. A trace file beside them is still read and given back.
TEST_F(Tracefmt, FilesThatAreNoTraceFilesAreLeftAsTheyWere) {
    std::string text = dir_ + "/text", random = dir_ + "/random";
    {
        std::ofstream out(text);
        for (int i = 0; i < 10; ++i) out << "line " << i << " ..\n";  // 100 bytes
    }
    {
        std::ofstream out(random, std::ios::binary);
        std::mt19937 rng(17);
        for (int i = 0; i < 4096; ++i) out.put(static_cast<char>(rng()));
    }
    auto contents = [](const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    // Nanoseconds are compared, so that writing the same bytes back would be noticed even within
    // the same second.
    auto mtime = [](const std::string &path) {
        struct stat st {};
        stat(path.c_str(), &st);
        return st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec;
    };
    ASSERT_EQ(contents(text).size(), 100u);
    const std::string p = std::string(TRACEFMT_PATH) + ": ";
    for (const std::string &path : {text, random}) {
        std::string before = contents(path);
        long long when = mtime(path);
        RunResult r = tracefmt({path});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, p + "2625-107 File \"" + path + "\" is not a valid trace file.\n");
        EXPECT_EQ(contents(path), before) << path;
        EXPECT_EQ(mtime(path), when) << path;
        // Named after a trace file too: the first file is read, the second refused.
        write([] { tr_record_id_1("TEST", 1); });
        // One refused operand makes the status 1 even though the first file is in order.
        r = tracefmt({path_, path});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(contents(path), before) << path;
        EXPECT_EQ(File(path_).header().reader_sequence, 0xffffffffu);
    }
}

TEST_F(Tracefmt, CatalogTextsThatTakeTheSameArguments) {
    // Message 54 keeps its arguments in the translation, in another order;
    // 42 would take a string where an integer is passed and is not used.
    std::string msg = dir_ + "/pv_tr.msg", cat = dir_ + "/pv_tr.cat";
    std::ofstream(msg) << "$quote \"\n$set 2\n42 \"ID=%s\"\n54 \"<%2$u:%1$d>\"\n";
    // The catalog is built from the text during the test, and NLSPATH below leads to it, with %N
    // standing for the catalog's name.
    RunResult g = pv::testing::run({PV_GENCAT_PATH, "-o", cat, msg});
    ASSERT_EQ(g.status, 0) << g.err;
    write([] {
        tr_record_uint32_1("TEST", 5, 6);
        tr_record_id_1("TEST", 7);
    });
    RunResult r = tracefmt({"-o", "", path_}, {{"NLSPATH", dir_ + "/%N"}});
    EXPECT_EQ(r.status, 0);
    // The value 6 is the second argument and its index 0 the first, so the translated text gives
    // "<6:0>". The id keeps its built-in "id=" and not the "ID=" of message 42.
    EXPECT_EQ(r.out.substr(properties(path_).size()), " id=0x00000005 <6:0>\n id=0x00000007\n");
}

// Sanitizer findings end the run with these statuses, apart from the
// command's own 0 and 1.
const std::map<std::string, std::string> kSanitizers = {
    {"ASAN_OPTIONS", "exitcode=99"}, {"UBSAN_OPTIONS", "exitcode=98:halt_on_error=1"}};

TEST_F(Tracefmt, MutatedFilesNeverCrashIt) {
    write([] {
        tr_record_id_1("TEST", 1);
        tr_record_strings_1("TEST", 2, 3, "one", "two", "three");
        tr_record_data_1("TEST", 3, 2, "block", 5, "\x01\x02\x03", 3);
        tr_record_values_32_1("TEST", 4, 3, 1u, 2u, 3u);
        tr_record_uint64_2_1("TEST", 5, 1ull, 2ull);
        cu_error_t *e = nullptr;
        cu_pkg_error_1(&e, 9, "id", "pv_tr.cat", 1, 17, "%1$s", "name");
        tr_record_error_1("TEST", 6, "r", 1, "f", &e);
        cu_rel_error_1(e);
        for (int i = 0; i < 20; ++i) tr_record_printf_1("TEST", "text %d", i);
    });
    // The template has faults of its own, such as %z, and an entry for a single block, so damaged
    // records also meet the code that binds templates to bytes.
    write_template("TEST", "1 \"%s %d %r %z\"\n2 \"%3$s %1$s\"\n3:1 \"%hd %c\"\n");
    std::ifstream in(path_, std::ios::binary);
    std::vector<char> good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // These few records do not fill the file, so next_record marks the end of the written part.
    // Changes go up to 64 bytes beyond it, as flips in the unused rest would mostly go unread.
    std::uint32_t used = File(path_).header().next_record;
    std::mt19937 rng(11);
    std::string mutated = dir_ + "/mutated";
    for (int round = 0; round < 40; ++round) {
        std::vector<char> bytes = good;
        // Half the rounds keep the header intact, so that the records are read.
        std::uint32_t from = round % 2 == 0 ? 84 : 0;
        int flips = 1 + static_cast<int>(rng() % 8);
        for (int k = 0; k < flips; ++k) {
            std::uint32_t at = from + rng() % (used + 64 - from);
            // One change in four writes 0xff, which turns up huge lengths and counts more often
            // than random bytes would.
            bytes[at] = static_cast<char>(rng() % 4 == 0 ? 0xff : rng());
        }
        std::ofstream(mutated, std::ios::binary)
            .write(bytes.data(), static_cast<long>(bytes.size()));
        RunResult r = tracefmt({"-t", tpl_dir_, mutated}, kSanitizers);
        // A damaged file may be reported or refused. Any other status means a sanitizer finding or
        // a crash, and the fixed seed makes the round in the message repeatable.
        ASSERT_TRUE(r.status == 0 || r.status == 1) << "round " << round << ": " << r.err;
    }
}

TEST_F(Tracefmt, MutatedTemplatesNeverCrashIt) {
    write([] {
        tr_record_strings_1("TEST", 1, 2, "s", "t");
        // Read as signed numbers these are -1, the largest and the smallest 32-bit integer, which
        // the template can take as widths, precisions or string data.
        tr_record_values_32_1("TEST", 2, 4, 0xffffffffu, 0x7fffffffu, 0x80000000u, 5u);
        tr_record_data_1("TEST", 3, 2, "ab", 2, "c", 1);
        tr_record_values_64_1("TEST", 4, 2, 0xffffffffffffffffull, 1ull);
    });
    const std::string good =
        "1 \"%2$s %1$-*3$s\"\n2 \"%*.*d %lld %hf %Lf %s %p\"\n3 \"%s %d %c\"\n3:1 \"%r\"\n"
        "4 \"%1$*2$.*2$e %z\" \"\\n\\t\\\"\"\n";
    // Characters that mean something in a template, so that an edit is more likely to give a
    // nearly valid entry than plain noise.
    const std::string pieces = "%$*.-+ #0123456789hlLcdiouxXeEfgGsSprz\"\\:x\n#";
    std::mt19937 rng(17);
    for (int round = 0; round < 40; ++round) {
        std::string t = good;
        int edits = 1 + static_cast<int>(rng() % 6);
        for (int k = 0; k < edits; ++k) {
            // Edits replace or insert and never delete, so t cannot become empty and the remainder
            // is always defined.
            std::size_t at = rng() % t.size();
            char c = pieces[rng() % pieces.size()];
            if (rng() % 2)
                t[at] = c;
            else
                t.insert(at, 1, c);
        }
        write_template("TEST", t);
        RunResult r = tracefmt({"-t", tpl_dir_, path_}, kSanitizers);
        // Unlike a damaged trace file, a damaged template must not fail the report: its faulty
        // entries are left out and the status stays 0.
        ASSERT_EQ(r.status, 0) << "round " << round << " template:\n" << t << "\n" << r.err;
    }
}

}  // namespace
}  // namespace trtest
