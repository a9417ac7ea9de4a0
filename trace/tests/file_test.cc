// The trace file: its exact layout, the circular order, sizing, resuming.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "trace_test.h"

namespace trtest {
namespace {

// A data record of exactly size bytes (size >= 44, a multiple of 4).
void data_record(std::uint32_t size, unsigned char fill = 0x5a) {
    // The other 40 bytes are the record's own words: the data length sits at offset 36 and the
    // data begin at 40, so a size of 2000 needs a block of 1960 bytes.
    std::vector<unsigned char> block(size - 40, fill);
    ASSERT_EQ(tr_record_data_1("TEST", 1, 1, block.data(), static_cast<int>(block.size())), 0);
}

// One entry of the chain, filler or record. In these tests records carry even sequences counting
// up from 2, the filler of a fresh file has 0, and the filler left behind a new record has 0xfff.
struct Expect {
    std::uint32_t offset, length;
    std::uint16_t type;
    std::uint32_t sequence;
};

// Walks the chain from the write position, so the filler at next_record comes first, then the
// entries from oldest to newest. The count is asserted before the loop because got is indexed by
// the positions of want.
void expect_chain(const File &f, std::uint32_t next, const std::vector<Expect> &want) {
    EXPECT_EQ(f.header().next_record, next);
    std::vector<Rec> got = f.chain();
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].offset, want[i].offset);
        EXPECT_EQ(got[i].length, want[i].length);
        EXPECT_EQ(got[i].type, want[i].type);
        EXPECT_EQ(got[i].sequence, want[i].sequence);
    }
}

class TraceFile : public TraceTest {};

TEST_F(TraceFile, AFreshDefaultFileHoldsExactlyTheseBytes) {
    // The node number goes into the header when the file is opened, so it has to be set before
    // open_trace; bytes 6 and 7 of the expected header show the 3.
    set_node_number(3);
    pv_uint32_t before[2], after[2];
    // The two counter readings bracket the recording, so the record's time stamp can be checked as
    // a range without knowing its exact value.
    cu_get_ctr_1(before);
    open_trace();
    ASSERT_EQ(tr_record_id_1("TESTING", 7), 0);
    cu_get_ctr_1(after);
    File f(path_);
    ASSERT_EQ(f.size(), 65536u);

    // The numbers are little-endian: 84 at offset 8 is where the first record starts, and 0, 0, 1,
    // 0 at offset 20 is 65536. Bytes not listed are zero, which also gives the zero padding behind
    // the program name at 52.
    unsigned char want[84] = {0x80, 2, 1, 0, 0, 0, 3, 0, 84, 0, 0, 0,
                              1,    0, 0, 0, 0, 0, 0, 0, 0,  0, 1, 0};  // file_size 65536
    // One id record of 32 bytes starts at 84, so the next write position is 84 + 32 = 116.
    std::uint32_t next = 116, pid = static_cast<std::uint32_t>(getpid());
    std::memcpy(want + 44, &next, 4);
    std::memcpy(want + 48, &pid, 4);
    std::string name = own_program_name();
    std::memcpy(want + 52, name.data(), name.size());
    // Bytes 24 to 39 are left out here since they depend on the machine's clock; they are compared
    // with cu_get_procspeed_1 further down.
    EXPECT_EQ(std::memcmp(f.data(), want, 24), 0);
    EXPECT_EQ(std::memcmp(f.data() + 40, want + 40, 44), 0);

    cu_timeinfo_t ti;
    ASSERT_EQ(cu_get_procspeed_1(&ti), 0);
    const unsigned char *t = reinterpret_cast<const unsigned char *>(&ti);
    EXPECT_EQ(std::memcmp(f.data() + 32, t + 8, 8), 0) << "ticks per second";
    // The library and this test each ask for the time base separately, so the seconds may differ
    // by one, while the tick rate must agree exactly.
    EXPECT_NEAR(double(f.u32(24)), double(load_u32(t)), 1.0) << "seconds at counter 0";

    // The record: head fields at their offsets; the reserved word is never
    // written, so it still holds the bytes the file was grown with.
    EXPECT_EQ(f.u32(84), 32u);
    EXPECT_EQ(f.u16(88), kId);
    EXPECT_EQ(f.data()[90], 90);
    EXPECT_EQ(f.data()[91], 91);
    // The first record has sequence 2, not 1; each later entry that takes a number adds 2, and an
    // odd newest sequence makes a reopening start afresh.
    EXPECT_EQ(f.u32(92), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(f.data() + 96), 4), "TEST");
    EXPECT_EQ(f.u32(100), own_tid());
    // The high word of the counter comes first, so the two 32-bit words are joined by hand; a
    // single 64-bit load on a little-endian machine would swap them.
    std::uint64_t ctr = std::uint64_t{f.u32(104)} << 32 | f.u32(108);
    EXPECT_GE(ctr, std::uint64_t{before[0]} << 32 | before[1]);
    EXPECT_LE(ctr, std::uint64_t{after[0]} << 32 | after[1]);
    EXPECT_EQ(f.u32(112), 7u);

    // Then the filler cut off behind it, and the untouched rest.
    EXPECT_EQ(f.u32(116), 65536u - 116);
    EXPECT_EQ(f.u16(120), kFiller);
    EXPECT_EQ(f.u32(124), 0xfffu);
    // Starts at the filler's reserved bytes 122 and 123, jumps over its sequence word at 124 to
    // 127, then runs from 128 to the end. Each of these bytes must still equal its own offset
    // modulo 256. The loop stops at the first mismatch to avoid thousands of failures.
    for (std::size_t k = 122; k < f.size(); k = k == 123 ? 128 : k + 1)
        if (f.data()[k] != k % 256) {
            ADD_FAILURE() << "byte " << k << " was written";
            break;
        }
}

TEST_F(TraceFile, AFreshFileIsOneFiller) {
    open_trace();
    File f(path_);
    // 65536 - 84 = 65452 bytes, with sequence 0 because no record has been cut from this filler
    // yet.
    expect_chain(f, 84, {{84, 65452, kFiller, 0}});
    EXPECT_EQ(f.header().writer_state, 0);
    EXPECT_EQ(f.header().node_number, 0) << "no cluster information";
}

TEST_F(TraceFile, TheLargestRecordIsHalfTheArea) {
    open_trace();
    // The area is 65536 - 84 = 65452 bytes; half is 32726, rounded down to a multiple of 4 gives
    // 32724. Less the 40 bytes of overhead, 32684 bytes of data fit.
    std::vector<unsigned char> block(32724 - 40, 1);
    ASSERT_EQ(tr_record_data_1("TEST", 1, 1, block.data(), 32684), 0);
    EXPECT_EQ(File(path_).newest().length, 32724u);
    // One more byte pads the data to 32688 and the record to 32728, over the limit. The call still
    // succeeds: it writes a record of 36 bytes whose word at offset 32 is 0.
    block.push_back(1);
    ASSERT_EQ(tr_record_data_1("TEST", 1, 1, block.data(), 32685), 0);
    Rec r = File(path_).newest();
    EXPECT_EQ(r.length, 36u) << "the block that does not fit is dropped";
    EXPECT_EQ(File(path_).u32(r.offset + 32), 0u);
}

TEST_F(TraceFile, RecordsWrapWithFillersAndKeepTheirSequence) {
    open_trace(4096);  // area 4012, largest record 2004
    data_record(2000);
    // The record ends at 84 + 2000 = 2084, and the filler takes the remaining 4096 - 2084 = 2012
    // bytes.
    expect_chain(File(path_), 2084, {{2084, 2012, kFiller, 0xfff}, {84, 2000, kData, 2}});
    data_record(1000);
    data_record(1500, 0xc3);  // too little room before the end: wraps
    File f(path_);
    // After the second record the write position is 3084, with 1012 bytes left. They become a
    // filler that takes sequence 6, and the record starts again at 84 with sequence 8. It covers
    // the first 1500 bytes of the old 2000-byte record, whose other 500 become the filler at 1584.
    expect_chain(f, 1584,
                 {{1584, 500, kFiller, 0xfff},
                  {2084, 1000, kData, 4},
                  {3084, 1012, kFiller, 6},
                  {84, 1500, kData, 8}});
    EXPECT_EQ(f.u32(84 + 36), 1460u);
    EXPECT_EQ(f.data()[84 + 40], 0xc3);

    data_record(476);  // leaves 24 bytes: the record takes them
    data_record(972);  // leaves 28 bytes: a filler of 28
    // The 476-byte record in the 500-byte filler would leave 24 bytes, so its length becomes 500.
    // The 972-byte record replaces the old one of 1000 bytes at 2084 and leaves 28, which is
    // enough for a filler of its own.
    expect_chain(File(path_), 3056,
                 {{3056, 28, kFiller, 0xfff},
                  {3084, 1012, kFiller, 6},
                  {84, 1500, kData, 8},
                  {1584, 500, kData, 10},
                  {2084, 972, kData, 12}});
    ASSERT_EQ(tr_record_id_1("TEST", 2), 0);  // spans the 28-byte filler
    // The new record needs 32 bytes but the filler has 28, so the filler at 3084 is used up too:
    // 28 + 1012 - 32 = 1008 bytes remain at 3088. Sequence 6 disappears from the chain with it.
    expect_chain(File(path_), 3088,
                 {{3088, 1008, kFiller, 0xfff},
                  {84, 1500, kData, 8},
                  {1584, 500, kData, 10},
                  {2084, 972, kData, 12},
                  {3056, 32, kId, 14}});

    // Reopened by the same program on the same node with the same size, the
    // file goes on where it stopped.
    end_trace();
    open_trace(4096);
    ASSERT_EQ(tr_record_id_1("TEST", 3), 0);
    File g(path_);
    // The record written after reopening takes 32 bytes of the 1008-byte filler, leaving 976, and
    // its sequence 16 follows the 14 from before the close.
    expect_chain(g, 3120,
                 {{3120, 976, kFiller, 0xfff},
                  {84, 1500, kData, 8},
                  {1584, 500, kData, 10},
                  {2084, 972, kData, 12},
                  {3056, 32, kId, 14},
                  {3088, 32, kId, 16}});
    EXPECT_EQ(g.header().process_id, static_cast<std::uint32_t>(getpid()));
}

// Records of a first run, so that a reopening shows whether it resumed.
class Resume : public TraceTest {
  protected:
    // Leaves id records at 84, 116 and 148 with sequences 2, 4 and 6, and the write position at
    // 180. The patch offsets in the tests below rely on this layout.
    void write_first_run() {
        open_trace();
        for (int i = 0; i < 3; ++i) ASSERT_EQ(tr_record_id_1("TEST", i), 0);
        end_trace();
    }
    // Reopens, writes one record, and tells whether the old ones survived.
    bool resumed() {
        open_trace();
        EXPECT_EQ(tr_record_id_1("TEST", 9), 0);
        File f(path_);
        std::vector<Rec> r = f.records();
        // A single record means the old chain was discarded, so it must sit at 84 with sequence 2.
        // Otherwise there must be the three old records and a fourth that continues at sequence 8.
        if (r.size() == 1) {
            EXPECT_EQ(r[0].offset, 84u);
            EXPECT_EQ(r[0].sequence, 2u);
            EXPECT_EQ(f.header().next_record, 116u);
            EXPECT_EQ(f.header().file_size, f.size());
            return false;
        }
        EXPECT_EQ(r.size(), 4u);
        EXPECT_EQ(r.back().sequence, 8u);
        return true;
    }
};

TEST_F(Resume, TheSameProgramNodeAndSizeContinue) {
    write_first_run();
    EXPECT_TRUE(resumed());
}

TEST_F(Resume, AnotherNodeStartsAfresh) {
    write_first_run();
    set_node_number(5);
    EXPECT_FALSE(resumed());
    EXPECT_EQ(File(path_).header().node_number, 5);
}

TEST_F(Resume, AnythingUnexpectedStartsAfresh) {
    struct Case {
        const char *what;
        std::size_t offset;
        std::vector<unsigned char> bytes;
    };
    // Gives the four bytes in the machine's own order, the same order in which the trace file
    // keeps its words.
    auto u32 = [](std::uint32_t v) {
        std::vector<unsigned char> b(4);
        std::memcpy(b.data(), &v, 4);
        return b;
    };
    // Each entry damages one field of the file left by write_first_run. For example, 65536 - 176
    // as the length at 180 ends at 65540, 4 bytes past the end; a length of 64 at 148 leads to
    // 212, beyond the write position 180; and offset 156 is the sequence word of the third record.
    const Case cases[] = {
        {"big-endian writer", 0, {0x00}},
        {"64-bit writer", 0, {0xc0}},
        {"flag bits 0-5", 0, {0x81}},
        {"other platform", 1, {5}},
        {"other version", 2, {2, 0}},
        {"other node", 6, {7, 0}},
        {"first record", 8, u32(88)},
        {"file size field", 20, u32(8192)},
        {"next record misaligned", 44, u32(86)},
        {"next record at the end", 44, u32(65536)},
        {"next record outside", 44, u32(70000)},
        {"next record in the header", 44, u32(40)},
        {"other program", 52, {'o', 't', 'h', 'e', 'r', 0}},
        {"record of length 0", 180, u32(0)},
        {"record length unaligned", 84, u32(34)},
        {"record shorter than its head", 116, u32(28)},
        {"record past the end", 180, u32(65536 - 176)},
        {"chain that misses the write position", 84, u32(40)},
        {"chain that jumps into the filler", 148, u32(64)},
        {"newest sequence odd", 156, u32(7)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from a newly written file, since the previous round left one that was
        // patched and then reopened.
        std::filesystem::remove(path_);
        write_first_run();
        // If the first run ever had another layout, the patches would hit other fields and the
        // cases would prove nothing, so this stops the test first.
        ASSERT_EQ(File(path_).header().next_record, 180u);
        patch(path_, c.offset, c.bytes.data(), c.bytes.size());
        EXPECT_FALSE(resumed());
        end_trace();
    }
}

class FileSize : public TraceTest {
  protected:
    void make_file(std::size_t size, unsigned char fill) {
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // before open_trace looks at it.
        std::ofstream(path_, std::ios::binary) << std::string(size, static_cast<char>(fill));
    }
    // A small file system of its own at dir_/fs; false when this process
    // may not mount one.
    bool small_fs(const char *size) {
        fs_ = dir_ + "/fs";
        std::filesystem::create_directory(fs_);
        std::string opt = std::string("size=") + size;
        // path_ moves into the new file system only when the mount worked; after a failure it
        // still names the file in the ordinary directory.
        if (mount("pv-trace-test", fs_.c_str(), "tmpfs", 0, opt.c_str()) != 0) return false;
        path_ = fs_ + "/trace";
        return true;
    }
    // The library lets go of its file before the file system is detached, and the base class
    // cleans up last. After a failed mount fs_ is set as well; umount2 then just fails and its
    // result is ignored.
    void TearDown() override {
        tr_term();
        if (!fs_.empty()) umount2(fs_.c_str(), MNT_DETACH);
        TraceTest::TearDown();
    }
    std::string fs_;
};

TEST_F(FileSize, ARequestIsRoundedUpToPages) {
    open_trace(5000);
    int size = 0;
    ASSERT_EQ(tr_get_size_1(&size), 0);
    // 5000 bytes need two pages of 4096, hence 8192.
    EXPECT_EQ(size, 8192);
    EXPECT_EQ(File(path_).size(), 8192u);
    // A size change reopens the file at the new size.
    ASSERT_EQ(tr_set_size_1(12288), 0);
    ASSERT_EQ(tr_get_size_1(&size), 0);
    EXPECT_EQ(size, 12288);
    File f(path_);
    EXPECT_EQ(f.header().file_size, 12288u);
    // A single filler with sequence 0 shows that the file was laid out anew at the new size.
    expect_chain(f, 84, {{84, 12288 - 84, kFiller, 0}});
}

TEST_F(FileSize, ASizeOfZeroGivesOnePage) {
    open_trace();
    ASSERT_EQ(tr_set_size_1(0), 0);
    int size = 0;
    ASSERT_EQ(tr_get_size_1(&size), 0);
    EXPECT_EQ(size, 65536) << "never shrunk";
    end_trace();
    // A larger file that exists keeps its size, so it must be gone before a request for 0 can give
    // the minimum of one page.
    std::filesystem::remove(path_);
    ASSERT_EQ(tr_set_size_1(0), 0);
    open_trace();
    ASSERT_EQ(tr_get_size_1(&size), 0);
    EXPECT_EQ(size, 4096);
}

TEST_F(FileSize, ALargerFileKeepsItsSizeAndStartsAfresh) {
    open_trace(131072);
    ASSERT_EQ(tr_record_id_1("TEST", 1), 0);
    end_trace();
    // The default request is 65536 bytes, half of what the file has. The file is not cut, but its
    // record is dropped because the sizes differ.
    open_trace();
    int size = 0;
    ASSERT_EQ(tr_get_size_1(&size), 0);
    EXPECT_EQ(size, 131072);
    File f(path_);
    EXPECT_EQ(f.header().file_size, 131072u);
    expect_chain(f, 84, {{84, 131072 - 84, kFiller, 0}});
    // The limit follows the real size: (131072 - 84) / 2 = 65494, rounded down to 65492.
    std::vector<unsigned char> block(65492 - 40, 1);
    ASSERT_EQ(tr_record_data_1("TEST", 1, 1, block.data(), static_cast<int>(block.size())), 0);
    EXPECT_EQ(File(path_).newest().length, 65492u) << "the largest record of that size";
}

TEST_F(FileSize, AnOddSizedLargerFileIsUsedWhole) {
    make_file(70001, 0);
    open_trace();
    // The lengths run from 400 to 596 bytes, 498 on average, so 400 records make 199200 bytes and
    // go round the 69917-byte area more than twice. The varied lengths make the record ends fall
    // at different places on each round.
    for (int i = 0; i < 400; ++i) data_record(400 + 4 * (i % 50));
    File f(path_);
    EXPECT_EQ(f.header().file_size, 70001u);
    std::vector<Rec> chain = f.chain();
    ASSERT_FALSE(chain.empty());
    EXPECT_GT(f.records().size(), 100u);
    std::uint32_t ends_at_the_end = 0;
    for (const Rec &r : chain) {
        // The area is 69917 bytes, one more than a multiple of 4, so the entry that ends the file
        // has to take the odd byte. Every other entry stays aligned, and exactly one may reach the
        // end.
        if (r.offset + r.length == 70001)
            ++ends_at_the_end;
        else
            EXPECT_EQ(r.length % 4, 0u) << "at " << r.offset;
    }
    EXPECT_EQ(ends_at_the_end, 1u);
}

TEST_F(FileSize, ASmallerFileGrowsWithTheBytePattern) {
    make_file(5000, 0xaa);
    open_trace();
    File f(path_);
    ASSERT_EQ(f.size(), 65536u);
    // Bytes 0 to 83 are the header and 84 to 95 the start of the first filler; from 96 on the old
    // contents must be untouched.
    for (std::size_t k = 96; k < 5000; ++k)
        if (f.data()[k] != 0xaa) {
            ADD_FAILURE() << "old byte " << k << " was written";
            break;
        }
    // The pattern counts from where the growth began, not from the start of the file: byte 5000 is
    // 0 and byte 5256 is 0 again.
    for (std::size_t k = 5000; k < f.size(); ++k)
        if (f.data()[k] != (k - 5000) % 256) {
            ADD_FAILURE() << "grown byte " << k << " is " << int(f.data()[k]);
            break;
        }
}

TEST_F(FileSize, ASmallFileSystemLimitsTheSize) {
    if (!small_fs("12k")) GTEST_SKIP() << "cannot mount a file system here";
    open_trace();
    int size = 0;
    ASSERT_EQ(tr_get_size_1(&size), 0);
    // 12k is three pages of 4096, so the file gets those instead of the 65536 bytes asked for.
    EXPECT_EQ(size, 12288) << "the space there is";
}

TEST_F(FileSize, NoSpaceIsError35AndIsTriedAgain) {
    if (!small_fs("16k")) GTEST_SKIP() << "cannot mount a file system here";
    std::string ballast = fs_ + "/ballast";
    {
        std::ofstream out(ballast, std::ios::binary);
        out << std::string(16384, 'b');
    }
    // No component is registered yet, so this only stores the name; the registration that follows
    // is the first call that tries to open the file.
    ASSERT_EQ(tr_set_filename_1(path_.c_str()), 0);
    EXPECT_EQ(tr_register_component_1("TEST", levels_, kCategories, 3), 35);
    Err e = current_error();
    EXPECT_EQ(e.id, 35);
    // The error id and the message number differ here: error 35 uses message 36, whose text is
    // numbered 2625-035.
    EXPECT_EQ(e.msg_num, 36);
    EXPECT_EQ(e.text,
              "2625-035 There is insufficient free space in file system to create trace file.\n");
    int size = 0;
    EXPECT_EQ(tr_get_size_1(&size), 25);
    EXPECT_EQ(levels_[0], 1) << "the component stays registered";

    std::filesystem::remove(ballast);
    // Setting levels is another occasion to open the file. With the ballast gone it succeeds and
    // gets all four pages, 16384 bytes.
    ASSERT_EQ(tr_set_trace_levels_1("TEST:Info=1"), 0);
    EXPECT_EQ(tr_get_size_1(&size), 0);
    EXPECT_EQ(size, 16384);
}

TEST_F(FileSize, OpeningFailuresAreReported) {
    // With a traced component in place, each tr_set_filename_1 below tries to open the file at
    // once and returns the result.
    ASSERT_EQ(tr_register_component_1("TEST", levels_, kCategories, 3), 0);

    EXPECT_EQ(tr_set_filename_1("/nonexistent-dir/trace"), 18);
    Err e = current_error();
    EXPECT_EQ(e.msg_num, 18);
    EXPECT_EQ(e.args, std::vector<std::string>{std::to_string(ENOENT)});

    EXPECT_EQ(tr_set_filename_1(dir_.c_str()), 18);
    EXPECT_EQ(current_error().args, std::vector<std::string>{std::to_string(EISDIR)});

    std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(tr_set_filename_1(fifo.c_str()), 20);
    e = current_error();
    EXPECT_EQ(e.msg_num, 20);
    EXPECT_EQ(e.args, std::vector<std::string>{fifo});
    // The text is the catalog pattern with its placeholder still in it; the file name is delivered
    // separately in the arguments.
    EXPECT_EQ(e.text, "2625-019 Trace file \"%s\" is not a regular file.\n");
    struct stat st;
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "refused, not replaced";

    // The name stays set; the next occasion tries again.
    char buf[4096];
    ASSERT_EQ(tr_get_filename_1(buf), 0);
    EXPECT_EQ(std::string(buf), fifo);
    // The level change itself is fine; the 20 comes from trying the kept name again.
    EXPECT_EQ(tr_set_trace_levels_1("TEST:*"), 20);
}

TEST_F(FileSize, FlushWritesTheMappingBack) {
    EXPECT_EQ(tr_flush_1(), 0) << "nothing open";
    open_trace();
    ASSERT_EQ(tr_record_id_1("TEST", 1), 0);
    EXPECT_EQ(tr_flush_1(), 0);
    EXPECT_EQ(current_error().id, 0);
}

// What another user may have left at the trace file's name before the
// writer (often root) opens it.
class PlantedFile : public TraceTest {
  protected:
    // The victim: a file the writer must not touch, with its bytes.
    void make_victim() {
        victim_ = dir_ + "/victim";
        std::ofstream(victim_, std::ios::binary) << kVictimText;
    }
    void expect_victim_untouched() {
        std::ifstream in(victim_, std::ios::binary);
        std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(got == kVictimText) << "the victim now has " << got.size() << " bytes";
    }
    // The name now holds a fresh trace file of the writer's own.
    void expect_own_trace_file() {
        struct stat st;
        // lstat looks at the name itself, so a symbolic link left there would show up as a link.
        // The link count of 1 rules out a hard link to some other file.
        ASSERT_EQ(lstat(path_.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        File f(path_);
        ASSERT_EQ(f.size(), 65536u);
        EXPECT_EQ(f.header().file_size, 65536u);
    }
    // A trace file of the right size with one record.
    void write_one_record() {
        open_trace();
        ASSERT_EQ(tr_record_id_1("TEST", 1), 0);
        end_trace();
    }
    // Opens the trace with what is at the name and writes a record; the
    // inode that the name then holds.
    ino_t reopen() {
        // expect_own_trace_file runs after the record is written, so it checks the owner, mode and
        // size of the file actually in use. Comparing the returned inode with an earlier one tells
        // a resumed file from a replaced one.
        open_trace();
        EXPECT_EQ(tr_record_id_1("TEST", 2), 0);
        expect_own_trace_file();
        struct stat now {};
        EXPECT_EQ(stat(path_.c_str(), &now), 0);
        return now.st_ino;
    }
    static constexpr const char *kVictimText = "root:x:0:0:do not overwrite\n";
    std::string victim_;
};

TEST_F(PlantedFile, LinksAreReplacedNotFollowed) {
    struct Case {
        const char *what;
        void (*plant)(const std::string &victim, const std::string &path);
    };
    const Case cases[] = {
        {"symbolic link to a file",
         [](const std::string &v, const std::string &p) {
             ASSERT_EQ(symlink(v.c_str(), p.c_str()), 0);
         }},
        {"hard link to a file",
         [](const std::string &v, const std::string &p) {
             ASSERT_EQ(link(v.c_str(), p.c_str()), 0);
         }},
        {"symbolic link to a name that does not exist yet",
         [](const std::string &v, const std::string &p) {
             std::filesystem::remove(v);
             ASSERT_EQ(symlink(v.c_str(), p.c_str()), 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // symlink and link fail when the name exists, so the trace file of the previous case has
        // to go first. make_victim then writes the victim anew, as the last case removes it.
        std::filesystem::remove(path_);
        make_victim();
        c.plant(victim_, path_);
        open_trace();
        ASSERT_EQ(tr_record_id_1("TEST", 1), 0);
        end_trace();
        expect_own_trace_file();
        if (std::string(c.what).find("not exist") != std::string::npos)
            EXPECT_FALSE(std::filesystem::exists(victim_)) << "nothing made at the link's target";
        else
            expect_victim_untouched();
    }
}

TEST_F(PlantedFile, AnotherUsersFileIsReplaced) {
    // A trace file of the right size, so that only its owner tells it apart.
    write_one_record();
    if (chown(path_.c_str(), 4242, 4242) != 0) GTEST_SKIP() << "no other user to give it to";
    // The other user keeps the file open to steer the writer through the
    // handshake words.
    int planted = open(path_.c_str(), O_RDWR);
    ASSERT_GE(planted, 0);
    struct stat before;
    ASSERT_EQ(fstat(planted, &before), 0);

    // The open descriptor keeps the old inode in use, so the new file cannot be given the same
    // number by chance.
    EXPECT_NE(reopen(), before.st_ino) << "a fresh file";
    EXPECT_EQ(File(path_).records().size(), 1u) << "nothing taken over";
    // The planted file keeps its one old record: the writer never mapped it.
    std::uint32_t next = 0;
    // Offset 44 holds the next write position. One 32-byte record puts it at 116; a second record
    // in this file would have moved it to 148.
    ASSERT_EQ(pread(planted, &next, 4, 44), 4);
    EXPECT_EQ(next, 116u);
    close(planted);
}

TEST_F(PlantedFile, AnOwnFileIsResumedWithOnlyItsOwnerAllowed) {
    write_one_record();
    ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
    struct stat before;
    ASSERT_EQ(stat(path_.c_str(), &before), 0);
    // The same inode with mode 0600, checked in reopen, shows that the permissions were narrowed
    // on the existing file.
    EXPECT_EQ(reopen(), before.st_ino) << "the same file";
    EXPECT_EQ(File(path_).records().size(), 2u) << "resumed";
}

// The file is cut short under the writer's mapping; the process that does it
// makes no difference to the writer, so the child cuts its own file. Exit
// codes say what went wrong.
TEST_F(TraceFile, AFileCutShortUnderTheWriterIsLetGoAndStartedAgain) {
    // A cut to 0 takes the header away as well; a cut to 4096 leaves the header and the first
    // record but removes the pages behind them.
    for (off_t cut : {off_t{0}, off_t{4096}}) {
        SCOPED_TRACE(cut);
        std::filesystem::remove(path_);
        // Touching a mapped page beyond the end of a file raises SIGBUS. In a child this would end
        // only the child, and the parent can report the signal.
        pid_t pid = fork();
        if (pid == 0) {
            tr_detail_level_t lv[3];
            if (tr_set_trace_levels_1("TEST:*=1") != 0 ||
                tr_register_component_1("TEST", lv, kCategories, 3) != 0 ||
                tr_set_filename_1(path_.c_str()) != 0 || tr_record_id_1("TEST", 1) != 0)
                _exit(10);
            if (truncate(path_.c_str(), cut) != 0) _exit(11);
            std::vector<unsigned char> block(3000, 0x77);
            // Each round writes 32 + 3040 = 3072 bytes, 122880 in all, so the writes reach far
            // beyond either cut. The calls must keep returning 0 even when their records have
            // nowhere to go.
            for (int i = 0; i < 40; ++i)
                if (tr_record_id_1("TEST", 2) != 0 ||
                    tr_record_data_1("TEST", 3, 1, block.data(), 3000) != 0)
                    _exit(12);
            int size = 0;
            if (tr_get_size_1(&size) != 25) _exit(13);  // the file was let go
            // The next occasion opens it again, at its size.
            if (tr_set_trace_levels_1("TEST:*=1") != 0 || tr_record_id_1("TEST", 4) != 0 ||
                tr_flush_1() != 0)
                _exit(14);
            // _exit leaves without running the exit handlers and stream flushing inherited from
            // the test process.
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        ASSERT_EQ(WEXITSTATUS(status), 0);
        File f(path_);
        ASSERT_EQ(f.size(), 65536u);
        std::vector<Rec> r = f.records();
        ASSERT_EQ(r.size(), 1u) << "started afresh";
        // The id at offset 28 is 4, so the surviving record is the one written after the file was
        // opened again.
        EXPECT_EQ(f.u32(r[0].offset + 28), 4u);
    }
}

}  // namespace
}  // namespace trtest
