/*
 * Runs the file calls of the capture library on a real file system: path tests, allocation with a
 * control line, the space limit, zero filling, dump copies, description cutting and the catalog
 * path. Each test starts from the state FfdcTest sets up, with empty stacks and dumps directories
 * and the capture variables unset, and adds its own files. Calls are judged by their return code
 * and by what they leave on disk or in the caller's buffers.
 */
#include <errno.h>
#include <fcntl.h>
#include <pv/ffdc_util.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fixture.h"

namespace pv::ffdc::testing {
namespace {

using Files = FfdcTest;

const std::string kStacks = "/var/adm/ffdc/stacks";
const std::string kDumps = "/var/adm/ffdc/dumps";

// The two calls agree on what is absent: a missing last name is FFDC_FILE_MISSING even to the
// directory test, while a missing parent, or a plain file as parent as in /f/g, is
// FFDC_DIR_MISSING.
TEST_F(Files, TestsFilesAndDirectories) {
    write_file(kStacks + "/f", "x");
    mkdir((kStacks + "/d").c_str(), 0755);
    struct Case {
        std::string path;
        int file, dir;
    } cases[] = {
        {kStacks + "/f", FFDC_SUCCESS, FFDC_NOT_DIR},
        {kStacks + "/d", FFDC_IS_DIR, FFDC_SUCCESS},
        {kStacks + "/none", FFDC_FILE_MISSING, FFDC_FILE_MISSING},
        {kStacks + "/nodir/f", FFDC_DIR_MISSING, FFDC_DIR_MISSING},
        {kStacks + "/f/g", FFDC_DIR_MISSING, FFDC_DIR_MISSING},
        {"", FFDC_INV_PARAM1, FFDC_INV_PARAM1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(fc_test_for_file(0, nullptr, c.path.c_str()), c.file);
        EXPECT_EQ(fc_test_for_dir(0, nullptr, c.path.c_str()), c.dir);
    }
}

TEST_F(Files, AllocatesAZeroFilledFileWithItsControlLine) {
    // With no umask bits in the way, the 0644 checked below is the mode the call itself chooses.
    umask(0);
    std::string file = kStacks + "/a";
    int size = 0;
    ASSERT_EQ(fc_allocate_file(0, nullptr, file.c_str(), 16384, 8192, &size), 0);
    EXPECT_EQ(size, 16384);
    std::string data = read_file(file);
    ASSERT_EQ(data.size(), 16384u);
    // The control line is three fields of 12 characters each, padding or newline included. That
    // makes 36, the number after FCTFO; 16384 is the full file size, this line included.
    EXPECT_EQ(data.substr(0, 36), "FCTFO=36    FCTFW=0     FCTFS=16384\n");
    EXPECT_EQ(data.find_first_not_of('\0', 36), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // An existing file is left as it is, and no size is reported.
    write_file(file, "theirs");
    size = -1;
    EXPECT_EQ(fc_allocate_file(0, nullptr, file.c_str(), 16384, 8192, &size), 0);
    EXPECT_EQ(size, -1);
    EXPECT_EQ(read_file(file), "theirs");
    // So is the target of a symbolic link at the name.
    write_file(kStacks + "/target", "keep");
    ASSERT_EQ(symlink((kStacks + "/target").c_str(), (kStacks + "/link").c_str()), 0);
    EXPECT_EQ(fc_allocate_file(0, nullptr, (kStacks + "/link").c_str(), 16384, 8192, &size), 0);
    EXPECT_EQ(read_file(kStacks + "/target"), "keep");

    EXPECT_EQ(fc_allocate_file(0, nullptr, (kStacks + "/no/a").c_str(), 16384, 8192, &size),
              FFDC_DIR_MISSING);
    EXPECT_EQ(fc_allocate_file(0, nullptr, "", 16384, 8192, &size), -4);
}

TEST_F(Files, KeepsFivePercentOfTheFileSystemFree) {
    std::string dir = "/var/adm/ffdc/small";
    // 1 << 20 bytes make 256 blocks of 4096, of which 5% rounds down to a reserve of 12. The 10
    // blocks left further down are already fewer than that.
    mount_small_fs(dir, 1 << 20);
    int size = 0;
    ASSERT_EQ(fc_determine_max_fsize(0, nullptr, (dir + "/x").c_str(), 16384, 8192, &size), 0);
    EXPECT_EQ(size, 16384);

    fill_fs(dir, 10);  // 256 blocks of 4096 bytes, 96% full
    EXPECT_EQ(fc_determine_max_fsize(0, nullptr, (dir + "/x").c_str(), 16384, 8192, &size),
              FFDC_NO_SPACE);
    EXPECT_EQ(fc_allocate_file(0, nullptr, (dir + "/x").c_str(), 16384, 8192, &size),
              FFDC_NO_SPACE);
    // A refused allocation must leave no file behind, since an existing name makes later calls
    // return 0 without allocating.
    EXPECT_FALSE(exists(dir + "/x"));
    EXPECT_EQ(fc_determine_max_fsize(0, nullptr, "", 16384, 8192, &size), -4);
    EXPECT_EQ(fc_determine_max_fsize(0, nullptr, (dir + "/x").c_str(), 16384, 8192, nullptr), -5);
    EXPECT_EQ(fc_determine_max_fsize(0, nullptr, "/var/adm/ffdc/none/x", 16384, 8192, &size),
              FFDC_DIR_MISSING);
}

TEST_F(Files, ShrinksTheRequestToWhatFits) {
    // 256 blocks of 4096 bytes, 12 of them the reserve; 238 in use. A file
    // of n bytes counts as n / 4096 + 1 blocks and must stay below the
    // reserve: 32768 and 24576 bytes do not fit, 16384 does.
    std::string dir = "/var/adm/ffdc/small";
    mount_small_fs(dir, 1 << 20);
    // With 18 blocks free, 32768 bytes count as 9 blocks and leave 9, and 24576 as 7 and leave 11,
    // both under 12; 16384 counts as 5 and leaves 13.
    fill_fs(dir, 18);
    int size = 0;
    ASSERT_EQ(fc_determine_max_fsize(0, nullptr, (dir + "/x").c_str(), 32768, 8192, &size), 0);
    EXPECT_EQ(size, 16384);
    // Where the first try fits, it is taken.
    ASSERT_EQ(fc_determine_max_fsize(0, nullptr, (dir + "/x").c_str(), 12288, 8192, &size), 0);
    EXPECT_EQ(size, 12288);
    // The minimum itself is never tried after a reduction.
    fill_fs(dir, 16);
    // 16384 bytes take 5 of the 16 blocks and leave 11, too few. The 8192 minimum would take 3 and
    // leave 13, yet the answer is FFDC_NO_SPACE.
    EXPECT_EQ(fc_determine_max_fsize(0, nullptr, (dir + "/x").c_str(), 16384, 8192, &size),
              FFDC_NO_SPACE);
}

TEST_F(Files, ClearWritesZerosAndRefusesPipes) {
    std::string file = kStacks + "/z";
    write_file(file, "abcdef");
    int fd = open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 2, SEEK_SET), 2);
    EXPECT_EQ(fclear(fd, 3), 3);
    close(fd);
    // Clearing begins at the file offset, here 2, so bytes 2 to 4 become zero and the others stay.
    // The length 6 is needed because the literal holds zero bytes.
    EXPECT_EQ(read_file(file), std::string("ab\0\0\0f", 6));

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    errno = 0;
    EXPECT_EQ(fclear(p[1], 3), -1);
    EXPECT_EQ(errno, EINVAL);
    close(p[0]);
    close(p[1]);
    errno = 0;
    EXPECT_EQ(fclear(p[1], 3), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(Files, CopiesDetailFilesIntoTheDumpsDirectory) {
    setenv("FFDCPNAME", "hubd", 1);
    std::string input = kStacks + "/detail";
    write_file(input, std::string(3000, 'q') + "end", 0600);
    char copy[FC_PATH_MAX];
    ASSERT_EQ(fc_make_dump_file_copy(0, nullptr, input.c_str(), copy), 0);
    // The copy is named after FFDCPNAME, the process id and the time; the fixed clock and TZ=UTC
    // make the time part constant.
    std::string want = kDumps + "/hubd." + std::to_string(getpid()) + ".20010909.014640";
    EXPECT_EQ(copy, want);
    EXPECT_EQ(read_file(copy), read_file(input));
    struct stat st;
    ASSERT_EQ(stat(copy, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // never more than its source allows

    // The same name a second time in the same second is taken.
    EXPECT_EQ(fc_make_dump_file_copy(0, nullptr, input.c_str(), copy), FFDC_FILE_EXIST);
    // After this refusal the buffer holds the input's own path, so the caller still has a name for
    // the detail data.
    EXPECT_EQ(std::string(copy), input);
}

TEST_F(Files, RefusedCopiesNameTheirReason) {
    std::string input = kStacks + "/detail";
    write_file(input, "data");
    char copy[FC_PATH_MAX];
    EXPECT_EQ(fc_make_dump_file_copy(0, nullptr, input.c_str(), copy), FFDC_INV_ENV);
    EXPECT_EQ(std::string(copy), input);
    setenv("FFDCPNAME", "../../etc/x", 1);  // would leave the dumps directory
    EXPECT_EQ(fc_make_dump_file_copy(0, nullptr, input.c_str(), copy), FFDC_INV_ENV);
    setenv("FFDCPNAME", "hubd", 1);
    EXPECT_EQ(fc_make_dump_file_copy(0, nullptr, (kStacks + "/none").c_str(), copy),
              FFDC_FILE_MISSING);
    EXPECT_STREQ(copy, "");
    EXPECT_EQ(fc_make_dump_file_copy(0, nullptr, "", copy), -4);
    EXPECT_EQ(fc_make_dump_file_copy(0, nullptr, input.c_str(), nullptr), -5);
    // A pipe is no detail file: it would block the caller.
    ASSERT_EQ(mkfifo((kStacks + "/fifo").c_str(), 0644), 0);
    EXPECT_EQ(fc_make_dump_file_copy(0, nullptr, (kStacks + "/fifo").c_str(), copy), FFDC_FAILURE);
    // rmdir removes only an empty directory, so this step relies on the refused calls above having
    // left nothing in dumps.
    rmdir(kDumps.c_str());
    EXPECT_EQ(fc_make_dump_file_copy(0, nullptr, input.c_str(), copy), FFDC_FILE_MISSING);
    EXPECT_EQ(std::string(copy), input);
}

TEST_F(Files, CutsDescriptionsToTheTerminal) {
    // The length kept is the column count less start: 40 - 30 = 10. Unset, "0" and "junk" count as
    // 80 columns, giving 50, 80 and 10, and a start of 30 on 20 columns leaves nothing.
    struct Case {
        const char *columns;
        int start;
        size_t length;
    } cases[] = {{"40", 30, 10}, {nullptr, 30, 50}, {"0", 0, 80}, {"junk", 70, 10}, {"20", 30, 0}};
    for (const auto &c : cases) {
        if (c.columns != nullptr)
            setenv("COLUMNS", c.columns, 1);
        else
            unsetenv("COLUMNS");
        std::string text(200, 'a');
        fc_truncate_description(text.data(), c.start);
        EXPECT_EQ(strlen(text.c_str()), c.length) << (c.columns ? c.columns : "unset");
    }
    setenv("COLUMNS", "40", 1);
    char shorter[] = "short";
    fc_truncate_description(shorter, 30);
    EXPECT_STREQ(shorter, "short");
}

TEST_F(Files, CatalogNameFollowsTheMessageLocale) {
    // LC_MESSAGES is tried first, then LANG, then C. A value that is unset, empty, .. or holds a
    // slash is passed over, so ../../../etc falls to fr_FR, and .. with a/b falls to C.
    struct Case {
        const char *lc_messages, *lang, *path;
    } cases[] = {
        {"de_DE", "fr_FR", "/usr/lib/nls/msg/de_DE/ffdc.cat"},
        {nullptr, "fr_FR", "/usr/lib/nls/msg/fr_FR/ffdc.cat"},
        {nullptr, nullptr, "/usr/lib/nls/msg/C/ffdc.cat"},
        {"", "fr_FR", "/usr/lib/nls/msg/fr_FR/ffdc.cat"},
        {"../../../etc", "fr_FR", "/usr/lib/nls/msg/fr_FR/ffdc.cat"},
        {"..", "a/b", "/usr/lib/nls/msg/C/ffdc.cat"},
    };
    for (const auto &c : cases) {
        for (auto [var, value] : {std::pair{"LC_MESSAGES", c.lc_messages}, {"LANG", c.lang}}) {
            if (value != nullptr)
                setenv(var, value, 1);
            else
                unsetenv(var);
        }
        char path[FC_PATH_MAX];
        EXPECT_STREQ(fc_get_msgcat_name(path, "ffdc.cat"), c.path);
    }
}

}  // namespace
}  // namespace pv::ffdc::testing
