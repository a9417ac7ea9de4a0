// The file system probes on fixture tables and super blocks, and on ext2
// images made by mke2fs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fake_source.h"
#include "fs_probe.h"

namespace {

using fstest::FakeSource;
using fstest::image;
using fstest::Lines;
using fstest::SuperBlock;

// Returns the first value with this id as text. Anything that is not PV_CHAR_PTR is read as
// unsigned, so -1 shows as 4294967295. "(absent)" keeps a missing id apart from an empty string.
std::string valueOf(const std::vector<rm_attribute_value> &values, int id) {
    for (const rm_attribute_value &v : values) {
        if (static_cast<int>(v.rm_attribute_id) != id) continue;
        if (v.rm_data_type == PV_CHAR_PTR) return v.rm_value.ptr_char;
        return std::to_string(v.rm_value.val_uint32);
    }
    return "(absent)";
}

// A line needs six fields, the last two whole numbers; a seventh is ignored, but "1x" refuses the
// line. A backslash with three octal digits is one character, so \040 becomes a space; \04 has
// only two digits and stays as written.
TEST(FSLines, MountAndPartitionLinesCountOnlyWhole) {
    struct Case {
        const char *line;
        bool counts;
        const char *device, *directory, *options;
        int dump, pass;
    } cases[] = {
        {"/dev/sda1 /home ext2 defaults 1 2", true, "/dev/sda1", "/home", "defaults", 1, 2},
        {"  /dev/sda1\t/home  ext2 rw 0 0 extra", true, "/dev/sda1", "/home", "rw", 0, 0},
        {"/dev/sda1 /home ext2 defaults", false, "", "", "", 0, 0},
        {"/dev/sda1 /home ext2 defaults 1", false, "", "", "", 0, 0},
        {"/dev/sda1 /home ext2 defaults 1x 2", false, "", "", "", 0, 0},
        {"/dev/disk\\040one /mnt/my\\040dir ext2 rw 0 1", true, "/dev/disk one", "/mnt/my dir",
         "rw", 0, 1},
        {"/dev/a\\134b /x\\04 ext2 rw 0 1", true, "/dev/a\\b", "/x\\04", "rw", 0, 1},
        {"# /dev/sda1 /home ext2 defaults 1 2", false, "", "", "", 0, 0},
        {"", false, "", "", "", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        FSMountLineV1 l;
        ASSERT_EQ(FSParseMountLineV1(c.line, &l), c.counts);
        if (!c.counts) continue;
        EXPECT_EQ(l.device, c.device);
        EXPECT_EQ(l.directory, c.directory);
        EXPECT_EQ(l.options, c.options);
        EXPECT_EQ(l.dumpInterval, c.dump);
        EXPECT_EQ(l.fsckPass, c.pass);
    }
    std::string name;
    EXPECT_TRUE(FSParsePartitionLineV1("   8        1    1048576 sda1", &name));
    EXPECT_EQ(name, "sda1");
    // The heading has four words like a real row, so a count of fields alone would let it through.
    EXPECT_FALSE(FSParsePartitionLineV1("major minor  #blocks  name", &name));
    EXPECT_FALSE(FSParsePartitionLineV1("   8        1    1048576", &name));
}

// Halves round up, but any use at all must show: 3 of 1000 is 0.3 % and still gives 1. A whole of
// 0 gives 0, and 2000 of 1000 stops at 100.
TEST(FSPercent, RoundsHalfUpAndNeverHidesUse) {
    struct Case {
        std::uint64_t part, whole;
        std::int32_t percent;
    } cases[] = {{3, 1000, 1}, {996, 1000, 100}, {994, 1000, 99}, {5, 1000, 1},     {0, 1000, 0},
                 {1, 2, 50},   {7, 0, 0},        {0, 0, 0},       {2000, 1000, 100}};
    for (const Case &c : cases)
        EXPECT_EQ(FSPercentV1(c.part, c.whole), c.percent) << c.part << "/" << c.whole;
    EXPECT_EQ(FSSizeKBV1(512, 100), 50u);
    EXPECT_EQ(FSSizeKBV1(1024, 7), 7u);
    // 2^32 blocks of 4 KB are 2^34 KB, which would wrap to 0 in 32 bits; the result stops at the
    // maximum instead.
    EXPECT_EQ(FSSizeKBV1(4096, 1ull << 32), UINT32_MAX);  // 16 TiB
    EXPECT_EQ(FSSizeKBV1(4096, (1ull << 30) - 1), 4294967292u);
}

class ProbeTest : public ::testing::Test {
  protected:
    // Must stay declared before probes, which is built from it. Tests change src afterwards, and
    // later probe calls see the change.
    FakeSource src;
    FileSystemProbes probes{src, nullptr, nullptr, nullptr};
    // Starts each test with readable tables that list nothing. Erasing a table is a different
    // case: the read then fails, which can end in FS_CANNOT_OPEN.
    void SetUp() override {
        src.files["/proc/partitions"] = {"major minor  #blocks  name", ""};
        src.files["/etc/fstab"] = {};
        src.files["/etc/mtab"] = {};
        src.files["/proc/mounts"] = {};
    }
    void partition(const std::string &name, const std::vector<unsigned char> &bytes) {
        src.files["/proc/partitions"].push_back("   8   1   1000 " + name);
        src.devices["/dev/" + name] = bytes;
    }
    std::vector<std::string> list() {
        std::vector<std::string> devices;
        EXPECT_EQ(probes.getNewList(&devices), FS_OK);
        return devices;
    }
};

// Devices come in the order partitions, fstab, mtab, /proc/mounts, each at its first appearance.
// Of the partitions only sda1 stays, as sda2 and sda3 have a wrong magic. The fstab adds sda3 and
// the decoded "/dev/disk one"; its ext3, LABEL and repeated lines add nothing. /dev/root is left
// out when only /proc/mounts names it.
TEST_F(ProbeTest, NewListTakesPartitionsAndTablesOnce) {
    partition("sda", image({}));  // a whole disk, even with a super block
    partition("sda1", image({}));
    partition("sda2", image({.magic = 0x4d44}));
    partition("sda3", image({.magic = 0x4d44}));
    src.devices["/dev/sdb1"] = image({});
    src.files["/etc/fstab"] = {
        "# /dev/sdz1 /old ext2 defaults 1 2",
        "/dev/sda3 /data ext2 defaults 1 2",  // listed ext2: no super block test
        "/dev/sda1 /home ext2 defaults 1 2",
        "/dev/sda1 /home2 ext2 defaults 1 2",
        "/dev/sdc1 /x ext3 defaults 1 2",
        "LABEL=boot /boot ext2 defaults 1 2",
        "/dev/disk\\040one /mnt/one ext2 defaults 0 0",
    };
    src.files["/etc/mtab"] = {"/dev/sda1 /home ext2 rw 0 0", "/dev/sdb1 /srv ext2 rw 0 0"};
    src.files["/proc/mounts"] = {"/dev/root / ext2 rw 0 0", "/dev/sdb1 /srv ext2 rw 0 0",
                                 "/dev/sdd1 /media ext2 rw 0 0"};
    EXPECT_EQ(list(), (std::vector<std::string>{"/dev/sda1", "/dev/sda3", "/dev/disk one",
                                                "/dev/sdb1", "/dev/sdd1"}));

    // Root listed in fstab is a file system like any other.
    src.files["/etc/fstab"] = {"/dev/root / ext2 defaults 1 1"};
    // sda3 is gone because only the old fstab vouched for it.
    EXPECT_EQ(list(),
              (std::vector<std::string>{"/dev/sda1", "/dev/root", "/dev/sdb1", "/dev/sdd1"}));

    // Missing tables are passed over; a missing partition list ends it.
    src.files.erase("/etc/fstab");
    src.files.erase("/etc/mtab");
    // sdb1 now comes from /proc/mounts, since mtab is gone.
    EXPECT_EQ(list(), (std::vector<std::string>{"/dev/sda1", "/dev/sdb1", "/dev/sdd1"}));
    src.files.erase("/proc/partitions");
    std::vector<std::string> devices{"stale"};
    // The list is emptied even when the call fails, so a caller cannot take old devices for new
    // ones.
    EXPECT_EQ(probes.getNewList(&devices), FS_CANNOT_OPEN);
    EXPECT_TRUE(devices.empty());
}

// Neither the number of devices nor a directory of more than 300 characters may cut the list
// short, and the table's order is kept.
TEST_F(ProbeTest, NewListHasNoFixedLength) {
    Lines &fstab = src.files["/etc/fstab"];
    std::string longDir(300, 'd');
    for (int i = 0; i < 200; ++i)
        fstab.push_back("/dev/vg/lv" + std::to_string(i) + " /" + longDir + std::to_string(i) +
                        " ext2 defaults 1 2");
    std::vector<std::string> devices = list();
    ASSERT_EQ(devices.size(), 200u);
    EXPECT_EQ(devices[199], "/dev/vg/lv199");
}

// The magic 0xEF51 is accepted too. The 1500 bytes end before offset 2048, where a 1024-byte super
// block at offset 1024 would end, so the answer is FS_NOT_BLOCK and not a wrong magic.
TEST_F(ProbeTest, IsExt2Codes) {
    src.devices["/dev/ok"] = image({});
    src.devices["/dev/old"] = image({.magic = 0xEF51});
    src.devices["/dev/other"] = image({.magic = 0x1234});
    src.devices["/dev/short"] = std::vector<unsigned char>(1500, 0);
    src.unopenable.insert("/dev/locked");
    EXPECT_EQ(probes.isExt2("/dev/ok"), FS_OK);
    EXPECT_EQ(probes.isExt2("/dev/old"), FS_OK);
    EXPECT_EQ(probes.isExt2("/dev/other"), FS_NOT_EXT2_MAGIC);
    EXPECT_EQ(probes.isExt2("/dev/short"), FS_NOT_BLOCK);
    EXPECT_EQ(probes.isExt2("/dev/locked"), FS_CANNOT_OPEN);
    EXPECT_EQ(probes.isExt2("/dev/none"), FS_NOT_BLOCK);
}

// Name and dump interval come from fstab, or from mtab when fstab has no entry; mount directory
// and permissions come from the mount table alone. So the second case is named /home but mounted
// on /mnt. "dev" and "suid" need defaults or their own option, otherwise the text is empty.
TEST_F(ProbeTest, Ext2AttrsFromTablesAndSuperBlock) {
    struct Case {
        const char *what;
        Lines fstab, mtab;
        bool first;
        // 17 when the device is not mounted and neither flag is set, otherwise 19; the size is one
        // of the two values left out.
        int count;
        const char *name, *mountDir, *permissions, *noDev, *noSuid, *dump, *size;
    } cases[] = {
        {"defaults in fstab, rw mounted",
         {"/dev/sda1 /home ext2 defaults 1 2"},
         {"/dev/sda1 /home ext2 rw 0 0"},
         false,
         19,
         "/home",
         "/home",
         "rw",
         "dev",
         "suid",
         "1",
         "400"},
        {"ro,nosuid without defaults",
         {"/dev/sda1 /home ext2 noauto 1 2"},
         {"/dev/sda1 /mnt ext2 ro,nosuid 0 0"},
         false,
         19,
         "/home",
         "/mnt",
         "ro",
         "",
         "nosuid",
         "1",
         "0"},
        {"nodev and suid named",
         {},
         {"/dev/sda1 /mnt ext2 rw,nodev,suid 4 5"},
         false,
         19,
         "/mnt",
         "/mnt",
         "rw",
         "nodev",
         "suid",
         "4",
         "0"},
        {"commented fstab line never matches",
         {"#/dev/sda1 /old ext2 defaults 1 2", "/dev/sda1 /new ext2 rw 3 4"},
         {},
         false,
         17,
         "/new",
         "",
         "",
         "",
         "",
         "3",
         "(absent)"},
        {"listed nowhere, later harvest", {}, {}, false, 17, "", "", "", "", "", "0", "(absent)"},
        {"listed nowhere, first harvest", {}, {}, true, 19, "", "", "", "", "", "0", "0"},
    };
    // The four bytes of 0x01020304 all differ, so a wrong byte order could not give 16909060.
    src.devices["/dev/sda1"] =
        image({.state = 0, .errors = 2, .reserved = 0x01020304, .mounts = 7, .maxMounts = -1});
    // Only /home has figures: 100 blocks of 4096 bytes are the 400 KB of the first case. A mount
    // on /mnt has none, and its size is reported as 0, not left out.
    src.stats["/home"] = {4096, 100, 50, 40, 10, 5};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        src.files["/etc/fstab"] = c.fstab;
        src.files["/etc/mtab"] = c.mtab;
        Ext2AttrDataV1 r;
        std::vector<rm_attribute_value> v;
        ASSERT_EQ(probes.findExt2Attrs(c.first, false, &r, "/dev/sda1", &v), c.count);
        EXPECT_EQ(valueOf(v, FS_ATTR_NAME), c.name);
        EXPECT_EQ(valueOf(v, FS_ATTR_MOUNT_POINT), c.name);
        EXPECT_EQ(valueOf(v, FS_ATTR_MOUNT_DIR), c.mountDir);
        EXPECT_EQ(valueOf(v, FS_ATTR_PERMISSIONS), c.permissions);
        EXPECT_EQ(valueOf(v, FS_ATTR_NO_DEV), c.noDev);
        EXPECT_EQ(valueOf(v, FS_ATTR_NO_SUID), c.noSuid);
        EXPECT_EQ(valueOf(v, FS_ATTR_DUMP_INTERVAL), c.dump);
        EXPECT_EQ(valueOf(v, FS_ATTR_SIZE), c.size);
        EXPECT_EQ(valueOf(v, FS_ATTR_DEV), "/dev/sda1");
        EXPECT_EQ(valueOf(v, FS_ATTR_VFS), "ext2");
        EXPECT_EQ(valueOf(v, FS_ATTR_FS_STATE), "not clean");
        EXPECT_EQ(valueOf(v, FS_ATTR_ERRORS_BEHAVIOR), "remount-ro");
        EXPECT_EQ(valueOf(v, FS_ATTR_RESERVED_BLOCK), "16909060");
        EXPECT_EQ(valueOf(v, FS_ATTR_MOUNT_COUNT), "7");
        EXPECT_EQ(valueOf(v, FS_ATTR_MAX_MNT_COUNT), "4294967295");
        EXPECT_EQ(valueOf(v, FS_ATTR_RESOURCE_TYPE), "1");
        EXPECT_EQ(valueOf(v, FS_ATTR_VARIETY), "3");
    }
    // /proc/mounts stands in only when /etc/mtab cannot be read.
    src.files["/etc/fstab"] = {};
    src.files.erase("/etc/mtab");
    src.files["/proc/mounts"] = {"/dev/sda1 /home ext2 rw 0 0"};
    Ext2AttrDataV1 r;
    std::vector<rm_attribute_value> v;
    ASSERT_EQ(probes.findExt2Attrs(false, false, &r, "/dev/sda1", &v), 19);
    EXPECT_EQ(valueOf(v, FS_ATTR_MOUNT_DIR), "/home");
    EXPECT_EQ(r.percentUsed, 56);  // 50 used of 50 + 40 available
}

// Known numbers become words; others, such as state 2 or errors 9, give an empty string and the
// call still succeeds.
TEST_F(ProbeTest, Ext2AttrsSuperBlockValuesAndFailures) {
    struct Case {
        SuperBlock sb;
        const char *state, *errors;
    } cases[] = {{{.state = 1, .errors = 1}, "clean", "continue"},
                 {{.state = 2, .errors = 3}, "", "panic"},
                 {{.magic = 0xEF51, .state = 0, .errors = 9}, "not clean", ""}};
    for (const Case &c : cases) {
        src.devices["/dev/x"] = image(c.sb);
        Ext2AttrDataV1 r;
        std::vector<rm_attribute_value> v;
        // No table names /dev/x, yet the second flag alone brings all 19 values.
        ASSERT_EQ(probes.findExt2Attrs(false, true, &r, "/dev/x", &v), 19);
        EXPECT_EQ(valueOf(v, FS_ATTR_FS_STATE), c.state);
        EXPECT_EQ(valueOf(v, FS_ATTR_ERRORS_BEHAVIOR), c.errors);
    }
    src.devices["/dev/other"] = image({.magic = 7});
    src.devices["/dev/short"] = std::vector<unsigned char>(2000, 0);
    src.unopenable.insert("/dev/locked");
    Ext2AttrDataV1 r;
    std::vector<rm_attribute_value> v;
    // A wrong magic is FS_NOT_EXT2 here but FS_NOT_EXT2_MAGIC from isExt2, so the two results
    // cannot be compared with the same code.
    EXPECT_EQ(probes.findExt2Attrs(false, false, &r, "/dev/other", &v), FS_NOT_EXT2);
    EXPECT_EQ(probes.findExt2Attrs(false, false, &r, "/dev/short", &v), FS_NOT_BLOCK);
    EXPECT_EQ(probes.findExt2Attrs(false, false, &r, "/dev/locked", &v), FS_CANNOT_OPEN);
    EXPECT_EQ(probes.findExt2Attrs(false, false, &r, "/dev/absent", &v), FS_NOT_BLOCK);
    EXPECT_TRUE(v.empty());
}

// Only ext2 rows count: /dev/b is passed over as ext3 in mtab and found on /b2 in /proc/mounts.
// Escapes are decoded before the device is compared.
TEST_F(ProbeTest, MountDirectoryAndUse) {
    src.files["/etc/mtab"] = {"/dev/a /a ext2 rw 0 0", "/dev/b /b ext3 rw 0 0"};
    src.files["/proc/mounts"] = {"/dev/b /b2 ext2 rw 0 0",
                                 "/dev/my\\040disk /my\\040dir ext2 rw 0 0"};
    struct Case {
        const char *device;
        int rc;
        const char *directory;
    } cases[] = {{"/dev/a", FS_OK, "/a"},
                 {"/dev/b", FS_OK, "/b2"},
                 {"/dev/my disk", FS_OK, "/my dir"},
                 {"/dev/c", FS_NOT_MOUNTED, ""}};
    for (const Case &c : cases) {
        std::string directory = "stale";
        EXPECT_EQ(probes.findMtDir(c.device, &directory), c.rc) << c.device;
        EXPECT_EQ(directory, c.directory);
    }
    src.files.erase("/proc/mounts");
    std::string directory;
    EXPECT_EQ(probes.findMtDir("/dev/a", &directory), FS_OK);
    // /dev/a was found in mtab before the missing table mattered. For /dev/c the search cannot be
    // finished, so the answer is not FS_NOT_MOUNTED.
    EXPECT_EQ(probes.findMtDir("/dev/c", &directory), FS_CANNOT_OPEN);

    // Percentages and size; a failed or empty statfs gives zeros, never a
    // division by zero.
    struct Use {
        // In order: block size, blocks, free, available, inodes, free inodes. Block use is
        // measured against used plus available: 3 of 3 + 997 in the first row, shown as 1. In the
        // second, 996 of 996 + 0 blocks is exactly 100, while 996 of 1000 inodes rounds up to it.
        // The fourth has 0 of 0, which gives 0.
        FSStatV1 st;
        bool ok;
        std::int32_t used, inodes;
        std::uint32_t size;
    } uses[] = {
        {{1024, 1000, 997, 997, 100, 100}, true, 1, 0, 1000},  // 0.3 % full
        {{512, 1000, 4, 0, 1000, 4}, true, 100, 100, 500},     // 99.6 %
        {{4096, 0, 0, 0, 0, 0}, true, 0, 0, 0},                // nothing at all
        {{4096, 100, 100, 0, 10, 10}, true, 0, 0, 400},        // used + available 0
        {{}, false, 0, 0, 0},
    };
    for (const Use &u : uses) {
        if (u.ok)
            src.stats["/m"] = u.st;
        else
            src.stats.erase("/m");
        Ext2AttrDataV1 r;
        // No row expects 77, so a percentage left unwritten, above all after a failed statfs,
        // would show.
        r.percentUsed = r.percentInodesUsed = 77;
        EXPECT_EQ(probes.findExt2Stat("/m", &r), u.ok ? FS_OK : FS_CANNOT_OPEN);
        EXPECT_EQ(r.percentUsed, u.used);
        EXPECT_EQ(r.percentInodesUsed, u.inodes);
        EXPECT_EQ(r.sizeKB, u.size);
        EXPECT_EQ(r.opState, 1u);
    }
}

// State 1 is mounted, 2 is not. With both tables unreadable the state is 2 as well, so unlike
// findMtDir this call does not tell the two apart. Block use is 500 of 500 + 400, which rounds to
// 56.
TEST_F(ProbeTest, MountStateOfAResource) {
    src.files["/etc/mtab"] = {"/dev/a /a ext2 rw 0 0"};
    src.stats["/a"] = {4096, 1000, 500, 400, 100, 25};
    FSMountStateV1 s = probes.mountState("/dev/a");
    EXPECT_EQ(s.opState, 1u);
    EXPECT_EQ(s.mountDir, "/a");
    EXPECT_EQ(s.percentUsed, 56);
    EXPECT_EQ(s.percentInodesUsed, 75);
    s = probes.mountState("/dev/b");
    EXPECT_EQ(s.opState, 2u);
    EXPECT_EQ(s.percentUsed, 0);
    EXPECT_EQ(s.mountDir, "");
    src.files.erase("/etc/mtab");
    src.files.erase("/proc/mounts");
    EXPECT_EQ(probes.mountState("/dev/a").opState, 2u);
}

// The system source over files: whole lines, device bytes of an image that
// mke2fs made.
class ImageTest : public ::testing::Test {
  protected:
    std::string dir;
    void SetUp() override {
        // mkdtemp writes the final name into this array, so it cannot be a pointer to a literal.
        char name[] = "/tmp/fsrm_image_XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
};

// The system source, with image files standing in for block devices.
class ImageSource : public FSSourceV1 {
  public:
    std::set<std::string> images;
    bool readLines(const std::string &p, Lines *l) override {
        return FSSystemSourceV1().readLines(p, l);
    }
    // The one answer that differs from the system source, which refuses a regular file. Everything
    // else passes through, so the probes also read the host's own tables.
    bool isBlockDevice(const std::string &p) override { return images.count(p) != 0; }
    DeviceRead readDevice(const std::string &p, off_t o, size_t n, unsigned char *out) override {
        return FSSystemSourceV1().readDevice(p, o, n, out);
    }
    bool statFs(const std::string &d, FSStatV1 *out) override {
        return FSSystemSourceV1().statFs(d, out);
    }
};

TEST_F(ImageTest, SystemSourceReadsImagesAndWholeLines) {
    std::string img = dir + "/fs.img";
    // -F lets mke2fs write to a regular file; -m 10 sets the reserved share checked below.
    std::string cmd = "mke2fs -q -F -t ext2 -m 10 '" + img + "' 8M >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "mke2fs (e2fsprogs) must be installed";

    FSSourceV1 &sys = FSSystemSourceV1();
    EXPECT_FALSE(sys.isBlockDevice(img));  // a file is no device
    unsigned char sb[1024];
    ASSERT_EQ(sys.readDevice(img, 1024, sizeof sb, sb), FSSourceV1::ReadOk);
    // Only 10 bytes are left at this offset, and a read that comes up short fails as a whole.
    EXPECT_EQ(sys.readDevice(img, 8 * 1024 * 1024 - 10, sizeof sb, sb), FSSourceV1::ReadFailed);
    EXPECT_EQ(sys.readDevice(dir + "/none", 0, 1, sb), FSSourceV1::OpenFailed);

    ImageSource src;
    src.images.insert(img);
    FileSystemProbes probes(src, nullptr, nullptr, nullptr);
    EXPECT_EQ(probes.isExt2(img), FS_OK);
    Ext2AttrDataV1 r;
    std::vector<rm_attribute_value> v;
    ASSERT_EQ(probes.findExt2Attrs(true, true, &r, img, &v), 19);
    EXPECT_EQ(r.state, "clean");
    EXPECT_EQ(r.errorsBehavior, "continue");
    EXPECT_EQ(r.mountCount, 0u);
    EXPECT_EQ(r.maxMountCount, UINT32_MAX);  // -1: no forced check
    // 8 MiB of 1 KiB blocks with 10 % reserved.
    EXPECT_EQ(r.reservedBlocks, 819u);
    EXPECT_FALSE(src.isBlockDevice(dir + "/other"));

    std::string table = dir + "/fstab";
    std::string longDir(500, 'x');
    FILE *f = std::fopen(table.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The last line has no newline and must still be read whole. The comment counts as a line too,
    // since readLines leaves it to the parser to refuse it.
    std::fprintf(f, "%s /%s ext2 defaults 1 2\n# comment\n%s /last ext2 rw 0 0", img.c_str(),
                 longDir.c_str(), img.c_str());
    std::fclose(f);
    Lines lines;
    ASSERT_TRUE(sys.readLines(table, &lines));
    ASSERT_EQ(lines.size(), 3u);
    FSMountLineV1 l;
    ASSERT_TRUE(FSParseMountLineV1(lines[0], &l));
    EXPECT_EQ(l.directory, "/" + longDir);
    EXPECT_EQ(lines[2], img + " /last ext2 rw 0 0");
    EXPECT_FALSE(sys.readLines(dir + "/none", &lines));

    FSStatV1 st{};
    ASSERT_TRUE(sys.statFs(dir, &st));
    EXPECT_GT(st.blocks, 0u);
    EXPECT_FALSE(sys.statFs(dir + "/none", &st));
}

}  // namespace
