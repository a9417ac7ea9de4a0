/*
 * Loads small databases, built in memory or written to disk, and checks which classes reach the
 * image, which files are refused and with what error and message. The builder takes managers as
 * name and id, and classes as name, class id, manager id and, where given, a first and last
 * version. The fixture's load() turns such bytes into the image that the tests then inspect. Tests
 * that need files write them to a fresh temporary directory and remove it at the end.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "api.h"
#include "cdb_image.h"
#include "cdef_builder.h"
#include "rm_fixture.h"

namespace {

using rmtest::Buffer;

class CdbTest : public ::testing::Test {
  protected:
    void SetUp() override { rmi_run_once(); }
    void TearDown() override { rmi_free_cdb(&image); }
    // Frees the image of an earlier load first, so one test can load several times; the last image
    // is left to TearDown.
    int load(const Buffer &db, const char *name = "ZEL.TestRM", uint16_t version = 1) {
        rmi_free_cdb(&image);
        return rmi_load_cdb_bytes(db.data(), db.size(), &image, name, version, &ctx);
    }
    // ZEL.TestRM owns class 3 for versions 1 to 4 and class 4 for versions 2 to 9, so the
    // requested version decides whether class 4 is loaded.
    Buffer two_managers() {
        return rmtest::database({{"ZEL.Other", 0}, {"ZEL.TestRM", 1}},
                                {{"ZEL.A", 0, 0}, {"ZEL.B", 3, 1, 1, 4}, {"ZEL.C", 4, 1, 2, 9}});
    }
    rmi_error_ctx_t ctx = rmtest::caller();
    rmi_cdb_image_t *image = nullptr;
};

TEST_F(CdbTest, LoadsTheManagersClassesForItsVersion) {
    ASSERT_EQ(load(two_managers()), 0);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->tag, RMI_CDB_IMAGE_TAG);
    EXPECT_STREQ(image->rm_name, "ZEL.TestRM");
    EXPECT_EQ(image->rm_id, 1);
    // Slots are indexed by class id, so their number is the highest loaded id plus one: 3 + 1
    // here, and 4 + 1 for version 2 below. Ids in between that were not loaded stay null.
    EXPECT_EQ(image->slots, 4u) << "class 4 is outside version 1";
    ASSERT_NE(image->classes[3], nullptr);
    EXPECT_STREQ(image->classes[3]->name, "ZEL.B");
    EXPECT_EQ(image->classes[0], nullptr) << "another manager's class";
    EXPECT_NE(image->maps[3], nullptr);
    EXPECT_EQ(image->classes[3]->counts[RMI_RSRC_PATTRS], 3);
    ASSERT_EQ(load(two_managers(), "ZEL.TestRM", 2), 0);
    EXPECT_EQ(image->slots, 5u);
    EXPECT_NE(image->classes[4], nullptr);
    // The version is that of words 0, 1 and 3.
    Buffer db = two_managers();
    // The words are printed as signed numbers, so 0xFFFFFFFF would appear as -1.
    std::string v = std::to_string(int32_t(rmtest::u32(db.data()))) + "," +
                    std::to_string(int32_t(rmtest::u32(db.data() + 4))) + ",0";
    ASSERT_EQ(load(db), 0);
    EXPECT_EQ(v, image->version);
}

TEST_F(CdbTest, TheImageOutlivesTheFileBytes) {
    Buffer db = two_managers();
    ASSERT_EQ(rmi_load_cdb_bytes(db.data(), db.size(), &image, "ZEL.TestRM", 1, &ctx), 0);
    // The size stays the same, so the buffer is overwritten in place; an image still pointing into
    // it would now show 0xEE bytes instead of the names.
    db.assign(db.size(), 0xEE);
    EXPECT_STREQ(image->classes[3]->name, "ZEL.B");
    EXPECT_STREQ(image->rm_name, "ZEL.TestRM");
}

TEST_F(CdbTest, UnknownManagerNamesItself) {
    EXPECT_EQ(load(two_managers(), "ZEL.Missing"), RM_ERM_NAME);
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(rmtest::thread_message(),
              "2610-912 The resource manager name, ZEL.Missing, was not found in the local \n"
              "Configuration Database.\n");
}

TEST_F(CdbTest, RefusedFilesAreLoadErrors) {
    const struct {
        const char *what;
        void (*change)(Buffer &);
    } cases[] = {
        {"79 bytes", [](Buffer &b) { b.resize(79); }},
        {"checksum", [](Buffer &b) { b[4] ^= 1; }},
        {"length above file size - 4",
         [](Buffer &b) {
             // The checksum is recomputed after the change, so that a mismatch there cannot be
             // what gets the file refused.
             rmtest::put32(b.data(), rmtest::u32(b.data()) + 1);
             rmtest::fix_checksum(b);
         }},
        {"length below 80", [](Buffer &b) { rmtest::put32(b.data(), 76); }},
        {"a section beyond the file",
         [](Buffer &b) {
             rmtest::put32(b.data() + 80 + 8, 0x7FFFFFFF);
             rmtest::fix_checksum(b);
         }},
        {"no map for the version",
         [](Buffer &b) {
             // The only class starts at version 5, while load() asks for version 1.
             b = rmtest::database({{"ZEL.TestRM", 0}}, {{"ZEL.A", 0, 0, 5, 9}});
         }},
        {"the manager twice",
         [](Buffer &b) {
             b = rmtest::database({{"ZEL.TestRM", 0}, {"ZEL.TestRM", 1}}, {});
         }},
    };
    for (const auto &c : cases) {
        // Each case damages its own fresh copy, so changes do not add up.
        Buffer db = two_managers();
        c.change(db);
        EXPECT_EQ(load(db), RM_ECDB_LOAD) << c.what;
        EXPECT_EQ(image, nullptr) << c.what;
    }
    int id;
    EXPECT_EQ(rmtest::thread_message(&id),
              "2610-909 An error was detected while attempting to load the local \n"
              "Configuration Database.\n");
}

TEST_F(CdbTest, SmallestFilesFromDisk) {
    char dir[] = "/tmp/rm_cdb_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/mc.cdb";
    Buffer db = two_managers();
    // One byte short of 80, as in the in-memory case, but this time read through the file loader.
    db.resize(79);
    pv::cdb::testing::write_file(path, db);
    EXPECT_EQ(rmi_load_cdb_file(path.c_str(), &image, "ZEL.TestRM", 1, &ctx), RM_ECDB_LOAD);
    // The smallest database has a length word of 80 (a header and the 4
    // bytes the word does not count); it is read, and names no manager.
    Buffer empty = rmtest::database({}, {});
    ASSERT_EQ(empty.size(), 84u);
    pv::cdb::testing::write_file(path, empty);
    EXPECT_EQ(rmi_load_cdb_file(path.c_str(), &image, "ZEL.TestRM", 1, &ctx), RM_ERM_NAME);
    unlink(path.c_str());
    // With the file gone, open fails with error 2 (ENOENT), which is reported as a system call
    // error and not as a load error.
    EXPECT_EQ(rmi_load_cdb_file(path.c_str(), &image, "ZEL.TestRM", 1, &ctx), RM_ESYSCALL);
    EXPECT_NE(
        rmtest::thread_message().find("2610-917 The system call, open, returned the error: (2)"),
        std::string::npos);
    rmdir(dir);
}

}  // namespace

namespace {

TEST_F(CdbTest, VersionFileMatchesItsFirstLine) {
    // The cases are built from this image's version string, so the load has to come first.
    ASSERT_EQ(load(two_managers()), 0);
    char dir[] = "/tmp/rm_vers_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/mc.cdb_vers";
    const struct {
        std::string content;
        int expect;
    } cases[] = {
        {std::string(image->version) + "\nmore\n", 0},
        {std::string(image->version) + "9\n", RM_ECDB_VERSION},
        {std::string(image->version), RM_ECDB_VERSION},  // no newline
        {std::string(70, '1') + "\n", RM_ECDB_VERSION},  // newline beyond 64 bytes
    };
    // Only a complete first line equal to the version passes: text after it is ignored, but one
    // extra digit or a missing newline is a mismatch.
    for (const auto &c : cases) {
        pv::cdb::testing::write_file(path, c.content);
        EXPECT_EQ(rmi_validate_cdb_version_file(image, path.c_str(), &ctx), c.expect) << c.content;
    }
    unlink(path.c_str());
    // A missing file is told apart from a version mismatch.
    EXPECT_EQ(rmi_validate_cdb_version_file(image, path.c_str(), &ctx), RM_ESYSCALL);
    rmdir(dir);
}

}  // namespace
