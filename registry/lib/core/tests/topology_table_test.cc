/*
 * Checks SRTopologyTable, which maps paths to typed entries such as directories and tables, and
 * the Entry values passed to it. The fixture starts with the root entry and wraps each add or
 * delete in its own checkpoint. Its list and paths helpers turn the table's contents into one
 * string, so a test can compare the whole state at once. The final tests cover the names made from
 * resource handles and the reopening of a table from its files.
 */
#include <gtest/gtest.h>
#include <pv/SR.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tree_test.h"

namespace {

using Entry = SRTopologyTable::Entry;

// A topology table with the root, as a tree makes it, and entries added
// in one change each.
class SRTopologyTableTest : public ::testing::Test {
  protected:
    SRTopologyTableTest() : t(SRString("topo"), SR_TRANSIENT, cv.storing, cv.reading) {
        add("/", SR_DIRECTORY);
    }
    // Closes the checkpoint with synchronize even when the entry is refused, and returns the code
    // of addEntry.
    int add(const char *path, sr_entry_t type, const char *pp = "") {
        t.checkpoint(1, 0);
        int rc = t.addEntry(Entry(path, type, 0, pp));
        t.synchronize();
        return rc;
    }
    int del(const char *path, unsigned r, unsigned char skip, unsigned char dirOnly) {
        t.checkpoint(1, 0);
        int rc = t.deleteEntry(path, r, skip, dirOnly);
        // A refused deletion is rolled back with recover, so the table is again as it was before
        // the checkpoint.
        rc == 0 ? t.synchronize() : t.recover();
        return rc;
    }
    // Gives each entry as name:type, or the error code. The word allocated is added if a failed
    // call left a list behind, so a test that expects a bare error also checks that none was.
    std::string list(const char *path, unsigned recursive) {
        sr_directory_list_t l{-1, nullptr};
        int rc = t.listDirectory(path, &l, SR_TRANSIENT, recursive);
        if (rc != 0) return "error " + std::to_string(rc) + (l.list ? " allocated" : "");
        std::string s;
        for (int i = 0; i < l.length; ++i) {
            s +=
                (i ? " " : "") + std::string(l.list[i].name) + ":" + std::to_string(l.list[i].type);
            EXPECT_EQ(l.list[i].storage, SR_TRANSIENT);
        }
        SRLocalTree::FreeDirectoryList(&l, 0);
        return s;
    }
    // The loop reads an entry before it asks for the next one, so it needs at least one entry at
    // or below the root; the root itself provides it.
    std::string paths() {
        std::string s;
        SRTopologyTable::Iterator it(&t, SRString("/"));
        it.first(SRString(""));
        do s += (s.empty() ? "" : " ") + std::string(it.getPath());
        while (it++);
        return s;
    }

    // Must stay above t: members are built in the order of declaration, and the constructor passes
    // these converters to t.
    sr_test::Converters cv;
    SRTopologyTable t;
};

TEST_F(SRTopologyTableTest, ListsDirectEntriesThenEachSubdirectory) {
    add("/a", SR_DIRECTORY);
    add("/a/t", SR_TABLE);
    add("/b", SR_TABLE);
    add("/a_x", SR_TABLE);
    add("/a/d", SR_DIRECTORY);
    add("/a/d/u", SR_TABLE);
    add("/e", SR_DIRECTORY);
    EXPECT_EQ(list("/", 0), "/a:2 /a_x:1 /b:1 /e:2");
    // After the direct entries each subdirectory follows as a heading of type 4 with its own
    // entries. The nested /a/d is handled before /e, and the empty /e still gets its heading.
    EXPECT_EQ(list("/", 1), "/a:2 /a_x:1 /b:1 /e:2 /a:4 /a/d:2 /a/t:1 /a/d:4 /a/d/u:1 /e:4");
    // /a_x begins with /a but is not in it.
    EXPECT_EQ(list("/a", 0), "/a/d:2 /a/t:1");
    // An empty directory is a success with no entries, unlike a table or an unknown path, which
    // give an error.
    EXPECT_EQ(list("/e", 1), "");
    EXPECT_EQ(list("/b", 0), "error 200");
    EXPECT_EQ(list("/nope", 1), "error 200");
}

TEST_F(SRTopologyTableTest, DeletesEntriesAndSubtrees) {
    for (const char *p : {"/a", "/a/b", "/a/b/c", "/d"}) add(p, SR_DIRECTORY);
    add("/a/t", SR_TABLE);
    add("/a_x", SR_TABLE);
    // The cases run in order on one table, so each starts from what the one before it left; moving
    // one changes the expected results after it. With skip set, the test for an empty directory is
    // left out. With dirOnly set, a table's path counts as no directory.
    struct Case {
        const char *path;
        unsigned recursive;
        unsigned char skip, dirOnly;
        int rc;
        const char *left;
    } cases[] = {
        {"/a", 0, 0, 1, SR_DIRECTORY_NOT_EMPTY, "/ /a /a/b /a/b/c /a/t /a_x /d"},
        {"/a/t", 0, 0, 1, SR_NO_DIRECTORY, "/ /a /a/b /a/b/c /a/t /a_x /d"},
        {"/zz", 0, 0, 1, SR_NO_DIRECTORY, "/ /a /a/b /a/b/c /a/t /a_x /d"},
        {"/zz", 0, 1, 0, SR_NO_ENTRY, "/ /a /a/b /a/b/c /a/t /a_x /d"},
        {"/a/t", 0, 1, 0, 0, "/ /a /a/b /a/b/c /a_x /d"},
        // Without the check only the directory's own row goes.
        {"/a/b", 0, 1, 1, 0, "/ /a /a/b/c /a_x /d"},
        {"/a", 1, 1, 1, 0, "/ /a_x /d"},
        {"/", 1, 1, 1, 0, "/"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(del(c.path, c.recursive, c.skip, c.dirOnly), c.rc) << c.path;
        EXPECT_EQ(paths(), c.left) << c.path;
    }
}

TEST_F(SRTopologyTableTest, AddsLocatesAndRenamesEntries) {
    add("/a", SR_DIRECTORY);
    add("/a/t", SR_TABLE, "1.2.3.4.5");
    // The refused add must not touch the existing entry; its type and persistent path are checked
    // next.
    EXPECT_EQ(add("/a/t", SR_DIRECTORY, "x"), SR_DUPLICATE_KEY);
    Entry e;
    ASSERT_TRUE(t.locateEntry("/a/t", e));
    EXPECT_STREQ(e.persistentPath, "1.2.3.4.5");
    EXPECT_EQ(e.type, SR_TABLE);
    EXPECT_FALSE(t.locateEntry("/a/t/x", e));

    t.checkpoint(1, 0);
    // A directory that still has entries cannot be renamed, as their paths begin with the old
    // name.
    EXPECT_EQ(t.renameEntry("/a", "/b"), SR_DIRECTORY_NOT_EMPTY);
    t.recover();
    EXPECT_EQ(paths(), "/ /a /a/t");
    t.checkpoint(1, 0);
    EXPECT_EQ(t.renameEntry("/a/t", "/a/u"), 0);
    // This refusal shares a checkpoint with the rename before it, and synchronize still keeps that
    // one.
    EXPECT_EQ(t.renameEntry("/nope", "/x"), SR_NO_ENTRY);
    t.synchronize();
    EXPECT_EQ(paths(), "/ /a /a/u");
    ASSERT_TRUE(t.locateEntry("/a/u", e));
    // The renamed entry keeps its persistent path; only the path used as its key has changed.
    EXPECT_STREQ(e.persistentPath, "1.2.3.4.5");

    Entry gone("/a/zz", SR_TABLE, 0, nullptr);
    // Deleting by Entry reports a missing path as SR_KEY_NOT_FOUND, where renameEntry gives
    // SR_NO_ENTRY.
    EXPECT_EQ(t.deleteEntry(gone), SR_KEY_NOT_FOUND);
}

TEST_F(SRTopologyTableTest, EntriesCopyTheirStrings) {
    pv_resource_handle_t h{};
    h.header = 7;
    Entry a("/p", SR_MOUNT_POINT, 3, nullptr, h);
    // Copied before a is changed, so b shows whether the two share their strings. The null
    // persistent path of a is read back as an empty string.
    Entry b(a);
    a.setPath("/q");
    a.setPersistentPath("pp");
    EXPECT_STREQ(b.path, "/p");
    EXPECT_STREQ(b.persistentPath, "");
    EXPECT_EQ(b.id.header, 7u);
    // The mask records that the persistent path was set; setPath leaves no mark in it. Assignment
    // copies the mask along with the strings.
    EXPECT_EQ(a.mask, Entry::kPersistentPath);
    b = a;
    EXPECT_STREQ(b.path, "/q");
    EXPECT_EQ(b.mask, Entry::kPersistentPath);
    // The cast picks the overload that takes a handle by pointer, and a null there makes the entry
    // create a handle of its own.
    Entry fresh("/r", SR_TABLE, 0, nullptr, static_cast<const pv_resource_handle_t *>(nullptr));
    EXPECT_EQ(fresh.id.id.id2, static_cast<uint32_t>(getpid()));  // a new handle
}

TEST(SRTopologyNameTest, FiveWordsInSignedDecimal) {
    uint32_t words[5] = {1, 2, 3, 4, 5};
    pv_resource_handle_t h;
    std::memcpy(&h, words, sizeof h);
    EXPECT_STREQ(SRTopologyTable::PersistentNameFromResourceId(&h), "1.2.3.4.5");
    // Each word is printed as a signed number, so values from 2147483648 up turn negative:
    // 3221225472 - 4294967296 = -1073741824, and 4294967295 becomes -1.
    words[0] = 3221225472u;
    words[4] = 4294967295u;
    std::memcpy(&h, words, sizeof h);
    EXPECT_STREQ(SRTopologyTable::PersistentNameFromResourceId(&h), "-1073741824.2.3.4.-1");
    EXPECT_STREQ(SRTopologyTable::PersistentNameFromResourceId(nullptr), "");
}

TEST(SRTopologyFileTest, ReopensWithItsRowsAndRefusesOtherTables) {
    sr_test::TempDir dir;
    sr_test::Converters cv;
    std::string base = dir.path + "/TopologyTable";
    {
        SRTopologyTable t(base.c_str(), SR_PERSISTENT, cv.storing, cv.reading);
        // One checkpoint covers both entries, so they are saved together by the synchronize below.
        t.checkpoint(1, 0);
        t.addEntry(Entry("/", SR_DIRECTORY, 0, nullptr));
        t.addEntry(Entry("/x", SR_TABLE, 0, "1.2.3.4.5"));
        ASSERT_EQ(t.synchronize(), 0);
    }
    // The writing object is gone by now, so the entry found below was read from the files.
    SRTopologyTable t(base.c_str(), cv.storing, cv.reading);
    Entry e;
    ASSERT_TRUE(t.locateEntry("/x", e));
    EXPECT_STREQ(e.persistentPath, "1.2.3.4.5");

    // An ordinary table in its place is no topology table.
    std::string other = dir.path + "/Other";
    {
        SRTableDat d(SRString("o"), SR_PERSISTENT, other.c_str(), cv.storing, cv.reading, 0);
        ASSERT_EQ(sr_test::addColumns(d, sr_test::keyValueColumns()), 0);
    }
    // A constructor has no return value, so the refusal arrives as an exception whose code is
    // compared.
    EXPECT_EQ(sr_test::thrown([&] { SRTopologyTable o(other.c_str(), cv.storing, cv.reading); }),
              SR_INCONSISTENT_FILE_COPIES);
}

}  // namespace
