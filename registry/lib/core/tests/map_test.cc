/*
 * Drives the transient and persistent storage maps directly and checks their sizes, bytes and
 * return codes. A persistent map keeps two files, named by a base path plus .0 and .1; beginRead
 * or beginWrite maps one of them, and locate then gives addresses inside it. The tests compare
 * totalBytes with the length stat reports, so a size that changed in memory alone would be
 * noticed. Failures are provoked through the I/O hook, by unlinking files and by taking away write
 * permission.
 */
#include <gtest/gtest.h>
#include <pv/SR.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "sr_test.h"

namespace {

using sr_test::thrown;

// Gives -1 when stat fails. No existing file has that length, so the tests also use it to assert
// that a file is absent.
off_t fileLength(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Fresh space repeats 00 01 ... FF from the start of each addition.
bool isFill(const uint8_t *p, uint32_t n) {
    // The cast wraps at 256, so p[256] must be 00 again. With n of 0 nothing is read and the
    // result is true.
    for (uint32_t i = 0; i < n; ++i)
        if (p[i] != static_cast<uint8_t>(i)) return false;
    return true;
}

class SRMapTest : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running, so the literal sizes below are never
    // compared under another page size.
    void SetUp() override { ASSERT_EQ(SRMap::PageSize, 4096u) << "the cases assume 4 KiB pages"; }
    // Members are initialized in declaration order: base reads dir.path and the copy names read
    // base, so this order must stay.
    sr_test::TempDir dir;
    std::string base = dir.path + "/m";
    std::string copy0 = base + ".0", copy1 = base + ".1";
};

TEST_F(SRMapTest, NewFilesHoldWholePagesOfTheFillPattern) {
    // A request is rounded up to whole pages and never gives an empty file: 0 and 1 both take one
    // page, 4097 takes two.
    struct Case {
        uint32_t initial;
        off_t length;
    } cases[] = {{0, 4096}, {1, 4096}, {4096, 4096}, {4097, 8192}};
    for (const auto &c : cases) {
        // A base name per case makes the constructor create new files instead of opening those of
        // the case before.
        std::string b = base + std::to_string(c.initial);
        SRPersistentMap m(b.c_str(), c.initial);
        // Until a copy is mapped the size is the one asked for, such as 1. After beginRead it is
        // the file's length, 4096.
        EXPECT_EQ(m.totalBytes(), c.initial);
        EXPECT_FALSE(m.isMapped());
        EXPECT_EQ(fileLength(b + ".0"), c.length);
        EXPECT_EQ(fileLength(b + ".1"), c.length);
        struct stat st;
        ASSERT_EQ(stat((b + ".0").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(m.beginRead(1), 0);
        EXPECT_EQ(m.totalBytes(), static_cast<uint32_t>(c.length));
        EXPECT_TRUE(isFill(m.locate(0), 256));
        // The total is a multiple of 256, so its last 256 bytes start on 00 as well.
        EXPECT_TRUE(isFill(m.locate(m.totalBytes() - 256), 256));
    }
}

TEST_F(SRMapTest, BoundsArithmetic) {
    SRTransientMap m(100);
    EXPECT_TRUE(m.contains(90, 10));
    EXPECT_FALSE(m.contains(90, 11));
    // In 32 bits 0xFFFFFFFF + 2 is 1, which a plain sum would accept as inside the 100 bytes.
    EXPECT_FALSE(m.contains(0xFFFFFFFFu, 2));  // no wrap-around
    EXPECT_EQ(m.available(40), 60u);
    EXPECT_EQ(m.available(100), 0u);
    // Past the end the answer is 0; an unsigned 100 - 1000 would come out as a huge count.
    EXPECT_EQ(m.available(1000), 0u);
    EXPECT_TRUE(m.containsAddress(m.locate(99)));
    EXPECT_FALSE(m.containsAddress(m.locate(100)));
}

TEST_F(SRMapTest, GrowthIsInWholePagesAndStartsWithTheFillPattern) {
    SRPersistentMap m(base.c_str(), 0);
    ASSERT_EQ(m.beginWrite(0), 0);
    // Adding 0 bytes still has to add a page, because the last check of the loop reads 256 bytes
    // from the old end.
    for (uint32_t add : {0u, 1u, 4096u, 4097u}) {
        uint32_t before = m.totalBytes();
        // Overwrites all old bytes, so a pattern found at the old end must come from the growth.
        // The last old byte would be FF in a fresh page, so EE there shows that the old contents
        // were kept.
        std::memset(m.locate(0), 0xEE, before);
        ptrdiff_t d = 0;
        ASSERT_EQ(m.increase(d, add), 0);
        EXPECT_EQ(m.totalBytes(), before + SRMap::Pages(add) * 4096) << add;
        EXPECT_EQ(fileLength(copy0), static_cast<off_t>(m.totalBytes()));
        EXPECT_EQ(m.locate(before - 1)[0], 0xEE);
        EXPECT_TRUE(isFill(m.locate(before), 256)) << add;
    }
    EXPECT_EQ(fileLength(copy1), 4096);  // growth touches the current copy only
}

TEST_F(SRMapTest, SetGrowsFirstAndCopiesFromTheMovedSource) {
    for (int persistent = 0; persistent < 2; ++persistent) {
        std::unique_ptr<SRMap> m;
        if (persistent) {
            m.reset(new SRPersistentMap(base.c_str(), 4096));
            ASSERT_EQ(m->beginWrite(0), 0);
        } else {
            m.reset(new SRTransientMap(4096));
        }
        std::memcpy(m->locate(0), "registry", 8);
        ptrdiff_t d = 0;
        // The target lies far beyond the 4096 bytes and the source is inside the map itself.
        // Growing may move the mapping, so the source address has to be adjusted before the copy
        // or it would point at the old place.
        ASSERT_EQ(m->set(100000, m->locate(0), 8, d, 1, 0), 0);
        EXPECT_EQ(std::memcmp(m->locate(100000), "registry", 8), 0) << persistent;
        EXPECT_GE(m->totalBytes(), 100008u);
        // Target comes first, then source, then length. A simple forward byte loop would read
        // bytes it had just written and leave "rerere" at offset 2.
        m->move(2, 0, 6);  // overlapping
        EXPECT_EQ(std::memcmp(m->locate(2), "regist", 6), 0);
        m->copy(200, 100000, 8);
        EXPECT_EQ(std::memcmp(m->locate(200), "registry", 8), 0);
        ASSERT_EQ(m->set(10, "ab", 2, d, 0, 0), 0);
        // The write at 10 fits, so nothing moves and the displacement left by the earlier call
        // must be reset to 0.
        EXPECT_EQ(d, 0);
        EXPECT_EQ(std::memcmp(m->locate(10), "ab", 2), 0);
    }
}

TEST_F(SRMapTest, TruncateKeepsWholePagesAboveTheSize) {
    SRPersistentMap m(base.c_str(), 3 * 4096);
    ASSERT_EQ(m.beginWrite(0), 0);
    // The cases run in order on one map. The results fit size / 4096 + 1 pages, never more than
    // there are now: 5000 gives 2 pages, and an exact 4096 also keeps 2. Size 0 is the exception
    // and changes nothing.
    struct Case {
        uint32_t size;
        uint32_t total;
    } cases[] = {{0, 12288}, {20000, 12288}, {12288, 12288}, {5000, 8192}, {4096, 8192}, {1, 4096}};
    for (const auto &c : cases) {
        EXPECT_EQ(m.truncateTo(c.size, 0), 0);
        EXPECT_EQ(m.totalBytes(), c.total) << c.size;
        EXPECT_EQ(fileLength(copy0), static_cast<off_t>(c.total)) << c.size;
    }
    EXPECT_EQ(fileLength(copy1), 12288);
    // A transient map is cut to the exact byte. Here too 0 and a size above the total leave it
    // alone.
    SRTransientMap t(1000);
    EXPECT_EQ(t.truncateTo(333, 0), 0);
    EXPECT_EQ(t.totalBytes(), 333u);
    EXPECT_EQ(t.truncateTo(0, 0), 0);
    EXPECT_EQ(t.truncateTo(400, 0), 0);
    EXPECT_EQ(t.totalBytes(), 333u);
}

TEST_F(SRMapTest, BeginWriteBacksUpTheWholeCopy) {
    SRPersistentMap m(base.c_str(), 8192);
    ASSERT_EQ(m.beginWrite(1), 0);
    std::memset(m.locate(0), 'x', m.totalBytes());
    ASSERT_EQ(m.commitWrite(1), 0);
    ASSERT_EQ(m.beginWrite(1), 0);  // copies copy 1 into copy 0
    // The second map asks for 0 bytes but takes its size from the existing files. It reads copy 0,
    // which was never written through locate, so an 'x' there can only come from the backup;
    // offset 8191 shows that the last page was copied too.
    SRPersistentMap other(base.c_str(), 0);
    ASSERT_EQ(other.beginRead(0), 0);
    EXPECT_EQ(other.totalBytes(), 8192u);
    EXPECT_EQ(other.locate(8191)[0], 'x');
    EXPECT_EQ(other.currentCopy(), 0);
}

int failSync(void *, int op, const char *) { return op == SR_IO_SYNC ? EIO : 0; }

TEST_F(SRMapTest, FailedSyncOfTheBackupFailsTheWrite) {
    SRPersistentMap m(base.c_str(), 0);
    // Set after the constructor, so creating the files is not disturbed, and cleared before the
    // result is checked.
    SRSetIoHook(failSync, nullptr);
    int rc = m.beginWrite(0);
    SRSetIoHook(nullptr, nullptr);
    EXPECT_EQ(rc, SR_FILE_WRITE_ERROR);
}

int failWrites(void *, int op, const char *) { return op == SR_IO_WRITE ? EIO : 0; }

TEST_F(SRMapTest, FailedGrowthLeavesNothingAddressableUntilMappedAgain) {
    SRPersistentMap m(base.c_str(), 4096);
    ASSERT_EQ(m.beginWrite(0), 0);
    ptrdiff_t d;
    SRSetIoHook(failWrites, nullptr);
    // Bytes 5000 and 5001 lie past the single page, so set must grow the file and meets the
    // failing write.
    EXPECT_EQ(m.set(5000, "ab", 2, d, 0, 0), SR_FILE_WRITE_ERROR);
    SRSetIoHook(nullptr, nullptr);
    EXPECT_FALSE(m.isMapped());
    EXPECT_FALSE(m.contains(0, 1));
    EXPECT_EQ(m.set(10, "ab", 2, d, 0, 0), 0);  // grows from the file again
    EXPECT_EQ(std::memcmp(m.locate(10), "ab", 2), 0);
    ASSERT_EQ(m.beginWrite(0), 0);
    EXPECT_EQ(std::memcmp(m.locate(10), "ab", 2), 0);
}

TEST_F(SRMapTest, ReadersFollowTheFileWhenItGrowsOrShrinks) {
    SRPersistentMap writer(base.c_str(), 3 * 4096);
    SRPersistentMap reader(base.c_str(), 0);
    // A reader learns of a new length by calling beginRead again, which is why it is repeated
    // after each change by the writer.
    ASSERT_EQ(reader.beginRead(0), 0);
    EXPECT_EQ(reader.totalBytes(), 12288u);
    ASSERT_EQ(writer.beginWrite(0), 0);
    ptrdiff_t d;
    ASSERT_EQ(writer.increase(d, 1), 0);
    ASSERT_EQ(reader.beginRead(0), 0);
    EXPECT_EQ(reader.totalBytes(), 16384u);
    ASSERT_EQ(writer.truncateTo(100, 0), 0);
    ASSERT_EQ(reader.beginRead(0), 0);
    // A mapping past the shortened file would fault on the next touch.
    EXPECT_EQ(reader.totalBytes(), 4096u);
    EXPECT_TRUE(isFill(reader.locate(0), 256));
    ASSERT_EQ(reader.beginRead(1), 0);
    EXPECT_EQ(reader.currentCopy(), 1);
}

TEST_F(SRMapTest, MissingCopiesAreStatErrors) {
    { SRPersistentMap m(base.c_str(), 0); }
    ASSERT_EQ(unlink(copy1.c_str()), 0);
    // One copy missing is an error even though creation is allowed by default; files are made only
    // when both are gone, as the later block without a third argument shows.
    EXPECT_EQ(thrown([&] { SRPersistentMap m(base.c_str(), 0); }), SR_FILE_STAT_ERROR);
    ASSERT_EQ(unlink(copy0.c_str()), 0);
    EXPECT_EQ(thrown([&] { SRPersistentMap m(base.c_str(), 0, 0); }), SR_FILE_STAT_ERROR);
    EXPECT_EQ(fileLength(copy0), -1);  // opening never creates
    { SRPersistentMap m(base.c_str(), 0); }
    ASSERT_EQ(unlink(copy0.c_str()), 0);
    EXPECT_EQ(thrown([&] { SRPersistentMap m(base.c_str(), 0); }), SR_FILE_STAT_ERROR);
    SRPersistentMap m2((dir.path + "/x").c_str(), 0);
    ASSERT_EQ(unlink((dir.path + "/x.0").c_str()), 0);
    // With the object already built, the missing file is reported as a return code and not as an
    // exception.
    EXPECT_EQ(m2.beginRead(0), SR_FILE_STAT_ERROR);
}

int noSpace(void *, int op, const char *) { return op == SR_IO_WRITE ? ENOSPC : 0; }

TEST_F(SRMapTest, FullDeviceThrows666) {
    SRSetIoHook(noSpace, nullptr);
    int code = thrown([&] { SRPersistentMap m(base.c_str(), 0); });
    SRSetIoHook(nullptr, nullptr);
    EXPECT_EQ(code, SR_DEVICE_FULL);
}

TEST_F(SRMapTest, ReadOnlyCopiesMapReadOnlyAndRefuseWrites) {
    if (geteuid() == 0) GTEST_SKIP() << "root is never refused";
    { SRPersistentMap m(base.c_str(), 0); }
    chmod(copy0.c_str(), 0400);
    chmod(copy1.c_str(), 0400);
    SRPersistentMap m(base.c_str(), 0);
    EXPECT_FALSE(m.isWritable());
    EXPECT_EQ(m.beginWrite(0), SR_NO_PERMISSION);
    // The refused write leaves nothing mapped, yet the same object can still be mapped for
    // reading.
    EXPECT_FALSE(m.isMapped());
    EXPECT_EQ(m.beginRead(0), 0);
    EXPECT_TRUE(isFill(m.locate(0), 256));
}

TEST_F(SRMapTest, MarkedMapsRemoveTheirFiles) {
    {
        SRPersistentMap m(base.c_str(), 0);
        ASSERT_EQ(m.beginRead(0), 0);
        // Only marks the map. The files go when the object is destroyed, so their absence is
        // checked after the block.
        m.markDeleted();
    }
    EXPECT_EQ(fileLength(copy0), -1);
    EXPECT_EQ(fileLength(copy1), -1);
}

TEST_F(SRMapTest, DumpPrintsFourByteGroups) {
    SRTransientMap m(6);
    std::memcpy(m.locate(0), "\x01\x02\x03\x04\xab\xff", 6);
    ::testing::internal::CaptureStdout();
    SRMap::DumpStorage(m.locate(0), 6, 1);
    // A length of 0 prints nothing, which the count of two newlines below confirms.
    SRMap::DumpStorage(m.locate(0), 0, 1);
    std::string out = ::testing::internal::GetCapturedStdout();
    // Puts std::cout back to plain decimal, since stream flags outlive the dump and would alter
    // numbers printed later.
    std::cout.unsetf(std::ios::basefield | std::ios::showbase);
    // Two lines of at most four bytes, each after the address of its first.
    EXPECT_NE(out.find(" 01020304 \n"), std::string::npos) << out;
    EXPECT_NE(out.find(" abff\n"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
}

}  // namespace
