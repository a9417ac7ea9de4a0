/*
 * Checks copies and moves of tables and directory trees: first the path mapping alone, then whole
 * operations in a transient and a persistent tree, then across trees mounted in a nested one. The
 * fixture builds one fixed layout, and the tests compare listings with literal strings, so a
 * change to the layout changes many expectations. Of the two numbers that end a copy call, the
 * first set removes the source afterwards and the second set lets a table replace an existing
 * table. Refusals are checked by their code and, where a partial change could go unnoticed, by the
 * listing.
 */
#include <gtest/gtest.h>
#include <pv/SR.h>

#include <optional>
#include <string>

#include "tree_test.h"

namespace {

using sr_test::addKV;
using sr_test::createKV;
using sr_test::listing;
using sr_test::rowsOf;
using sr_test::valueOf;

// The result is the target root followed by what is left of the entry after the source root. A
// root of "/" adds no second slash: "/" onto "/x" turns "/a" into "/x/a", and "/a" onto "/" turns
// "/a/b" into "/b".
TEST(SRTargetPathTest, MapsEntriesBelowTheSourceRoot) {
    struct Case {
        const char *s, *t, *e;
        int rc;
        const char *want;
    } cases[] = {
        {"/a", "/x", "/a/b", 0, "/x/b"}, {"/a", "/x", "/a", 0, "/x"},
        {"/", "/x", "/a", 0, "/x/a"},    {"/a", "/", "/a/b", 0, "/b"},
        {"/", "/", "/a/b", 0, "/a/b"},   {"/a", "/x", "/b", SR_ILLEGAL_OPERATION, ""},
    };
    for (const Case &c : cases) {
        SRString out("");
        EXPECT_EQ(SRLocalTree::TargetPath(c.s, c.t, c.e, out), c.rc) << c.e;
        // An entry outside the source root has no mapping; what out holds after such a refusal is
        // left open.
        if (c.rc == 0) {
            EXPECT_STREQ(out, c.want) << c.s << " " << c.t << " " << c.e;
        }
    }
}

// A tree with /a (table /a/t of two rows, directory /a/d with table
// /a/d/u), the sibling table /ab, and the directory /x.
class SRCopyTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        // The parameter chooses the storage, so each test runs once per kind of tree with the same
        // expectations.
        tree.emplace(GetParam() ? root.persistentTreeReference(dir.path.c_str(), 1)
                                : root.transientTreeReference("copy"));
        // The 1 creates missing parents: /a does not exist yet. /x below needs none and passes 0.
        ASSERT_EQ(t().createDirectory("/a/d", 1), 0);
        ASSERT_EQ(t().createDirectory("/x", 0), 0);
        SRReference<SRTable> at = createKV(t(), "/a/t");
        ASSERT_EQ(addKV(*at, "one", 1), 0);
        ASSERT_EQ(addKV(*at, "two", 2), 0);
        ASSERT_EQ(addKV(*createKV(t(), "/a/d/u"), "u", 21), 0);
        // /ab begins with the text "/a" but does not lie below it; an operation on /a that
        // compared bare prefixes would take it along.
        ASSERT_EQ(addKV(*createKV(t(), "/ab"), "ab", 3), 0);
    }
    SRTree &t() { return **tree; }
    SRReference<SRTree> ref() { return *tree; }
    std::string all() { return listing(t(), "/", 1); }

    sr_test::TempDir dir;
    SRRegistry root{SRString("root")};
    // Empty until SetUp, as the parameter decides which tree to make. Declared last, so the tree
    // reference goes before the registry, and the registry before the directory.
    std::optional<SRReference<SRTree>> tree;
};

TEST_P(SRCopyTest, CopiesAndMovesADirectoryToANewPath) {
    ASSERT_EQ(t().copyResources(ref(), "/a", "/b", 0, 0), 0);
    // In a listing :1 marks a table and :2 a directory; a recursive one repeats a directory with
    // :4 ahead of its own entries.
    EXPECT_EQ(listing(t(), "/b", 1), "/b/d:2 /b/t:1 /b/d:4 /b/d/u:1");
    SRReference<SRTable> bt = t().tableReference("/b/t");
    EXPECT_EQ(rowsOf(*bt), 2u);
    EXPECT_EQ(valueOf(*bt, "two"), 2);
    EXPECT_EQ(valueOf(*t().tableReference("/b/d/u"), "u"), 21);
    EXPECT_EQ(valueOf(*t().tableReference("/a/t"), "one"), 1);

    // Fetched before the move, because afterwards the path no longer leads to it; the old handle
    // must learn that its table is gone.
    SRReference<SRTable> old = t().tableReference("/a/t");
    ASSERT_EQ(t().copyResources(ref(), "/a", "/c", 1, 0), 0);
    EXPECT_TRUE(old->isMarkedDeleted());
    EXPECT_EQ(listing(t(), "/", 0), "/ab:1 /b:2 /c:2 /x:2");
    EXPECT_EQ(valueOf(*t().tableReference("/c/t"), "one"), 1);
    EXPECT_EQ(valueOf(*t().tableReference("/ab"), "ab"), 3);
}

TEST_P(SRCopyTest, CopiesIntoAnExistingDirectoryAndLeavesSiblingsAlone) {
    // /x exists, so the source goes into it under its own last name and becomes /x/a. A target
    // that does not exist, like /b in the test before, becomes the copy itself.
    ASSERT_EQ(t().copyResources(ref(), "/a", "/x", 0, 0), 0);
    EXPECT_EQ(listing(t(), "/x", 1), "/x/a:2 /x/a:4 /x/a/d:2 /x/a/t:1 /x/a/d:4 /x/a/d/u:1");
    EXPECT_EQ(valueOf(*t().tableReference("/x/a/t"), "two"), 2);
    // Again, without overwrite: the name is taken.
    EXPECT_EQ(t().copyResources(ref(), "/a", "/x", 0, 0), SR_ENTRY_EXISTS);
    // A table into its own directory, with overwrite: still itself.
    std::string before = all();
    // The target resolves to /a/t, which is the source. Overwriting must not remove it first, so
    // the call is refused in spite of the flag.
    EXPECT_EQ(t().copyResources(ref(), "/a/t", "/a", 0, 1), SR_ENTRY_EXISTS);
    EXPECT_EQ(all(), before);
}

TEST_P(SRCopyTest, CopiesTablesOntoTables) {
    EXPECT_EQ(t().copyResources(ref(), "/a/t", "/ab", 0, 0), SR_ENTRY_EXISTS);
    // The same clash has two codes: copyResources answers SR_ENTRY_EXISTS and copyTable
    // SR_TABLE_EXISTS.
    EXPECT_EQ(t().copyTable(t().tableReference("/a/t"), "/ab", 0, 0), SR_TABLE_EXISTS);
    EXPECT_EQ(t().copyTable(t().tableReference("/a/t"), "/a/t", 0, 1), SR_TABLE_EXISTS);
    // The overwrite flag covers a table onto a table only; a directory never replaces one.
    EXPECT_EQ(t().copyResources(ref(), "/a", "/ab", 0, 1), SR_ILLEGAL_OPERATION);
    EXPECT_EQ(t().copyResources(ref(), "/a/t", "/no/t", 0, 0), SR_NO_DIRECTORY);
    // /ab is there but is a table, so it cannot hold an entry. That differs from the missing
    // parent /no, which gives SR_NO_DIRECTORY.
    EXPECT_EQ(t().copyResources(ref(), "/a/t", "/ab/t", 0, 0), SR_ILLEGAL_OPERATION);
    EXPECT_EQ(t().copyResources(ref(), "/nothing", "/y", 0, 0), SR_NO_ENTRY);
    // Equal paths are refused rather than read as a copy into the directory, which would make
    // /a/a.
    EXPECT_EQ(t().copyResources(ref(), "/a", "/a", 0, 0), SR_ENTRY_EXISTS);
    // The same path, once made absolute.
    EXPECT_EQ(t().copyResources(ref(), "a", "/a", 0, 0), SR_ENTRY_EXISTS);

    SRReference<SRTable> ab = t().tableReference("/ab");
    ASSERT_EQ(t().copyResources(ref(), "/a/t", "/ab", 0, 1), 0);
    // Overwriting refills the table in place: a handle taken before sees the new rows, and the
    // metadata keeps the name /ab instead of taking /a/t.
    EXPECT_EQ(t().tableReference("/ab").get(), ab.get());
    EXPECT_EQ(rowsOf(*ab), 2u);
    EXPECT_EQ(valueOf(*ab, "one"), 1);
    sr_table_metadata_t *m = nullptr;
    ASSERT_EQ(ab->getTableMetadata(0, &m), 0);
    EXPECT_STREQ(m->name, "/ab");
    // The metadata is handed to the caller, who has to free it with this function.
    SRTable::FreeTableMetadata(m);

    ASSERT_EQ(t().copyTable(t().tableReference("/a/d/u"), "/x/u2", 1, 0), 0);
    EXPECT_EQ(valueOf(*t().tableReference("/x/u2"), "u"), 21);
    EXPECT_EQ(listing(t(), "/a/d", 0), "");
}

TEST_P(SRCopyTest, CopiesTheRoot) {
    SRRegistry other(SRString("other"));
    SRReference<SRTree> dest = other.transientTreeReference("dest");
    ASSERT_EQ(dest->createDirectory("/in", 0), 0);
    ASSERT_EQ(addKV(*createKV(*dest, "/in/ab"), "old", 9), 0);
    // Copying "/" puts each of its entries straight into /in, with no directory for the root
    // itself. /in/ab is taken, so without overwrite the whole copy is refused.
    EXPECT_EQ(dest->copyResources(ref(), "/", "/in", 0, 0), SR_ENTRY_EXISTS);
    ASSERT_EQ(dest->copyResources(ref(), "/", "/in", 0, 1), 0);
    EXPECT_EQ(listing(*dest, "/in", 0), "/in/a:2 /in/ab:1 /in/x:2");
    SRReference<SRTable> ab = dest->tableReference("/in/ab");
    // One row, not two: the row "old" was replaced and not merged with the new one.
    EXPECT_EQ(rowsOf(*ab), 1u);
    EXPECT_EQ(valueOf(*ab, "ab"), 3);
    EXPECT_EQ(valueOf(*dest->tableReference("/in/a/d/u"), "u"), 21);

    // A top-level directory whose name is taken: nothing changes.
    SRReference<SRTree> third = other.transientTreeReference("third");
    ASSERT_EQ(third->createDirectory("/in/a", 1), 0);
    // The flag does not help with a directory in the way. Neither /in/ab nor /in/x appears below,
    // so the clash is found before anything is copied.
    EXPECT_EQ(third->copyResources(ref(), "/", "/in", 0, 1), SR_ENTRY_EXISTS);
    EXPECT_EQ(listing(*third, "/", 1), "/in:2 /in:4 /in/a:2 /in/a:4");
}

TEST_P(SRCopyTest, RefusesToMoveASubtreeIntoItself) {
    std::string before = all();
    // /a/d exists, so the target would be /a/d/a; /a/new does not, so it is the target itself.
    // Both lie inside the source that the move would remove.
    EXPECT_EQ(t().copyResources(ref(), "/a", "/a/d", 1, 0), SR_ILLEGAL_OPERATION);
    EXPECT_EQ(t().copyResources(ref(), "/a", "/a/new", 1, 0), SR_ILLEGAL_OPERATION);
    EXPECT_EQ(t().copyResources(ref(), "/", "/x", 1, 1), SR_ILLEGAL_OPERATION);
    EXPECT_EQ(all(), before);
    // A copy into itself takes what was there before it began.
    ASSERT_EQ(t().copyResources(ref(), "/a", "/a/d", 0, 0), 0);
    // The copy holds d, t and u but no further /a/d/a/d/a, so it does not follow its own output.
    EXPECT_EQ(listing(t(), "/a/d/a", 1), "/a/d/a/d:2 /a/d/a/t:1 /a/d/a/d:4 /a/d/a/d/u:1");
}

TEST_P(SRCopyTest, CopiesASelectionIntoTheTree) {
    // Only the row "two" has V equal to 2, so the selection is a table of one row; copyTable
    // accepts it like a stored table.
    SRReference<SRTable> picked = t().tableReference("/a/t")->select(nullptr, 0, "V == $I", 2);
    ASSERT_EQ(t().copyTable(picked, "/x/sel", 1, 0), 0);
    EXPECT_TRUE(picked->isMarkedDeleted());
    SRReference<SRTable> sel = t().tableReference("/x/sel");
    EXPECT_EQ(rowsOf(*sel), 1u);
    EXPECT_EQ(valueOf(*sel, "two"), 2);
}

INSTANTIATE_TEST_SUITE_P(Storage, SRCopyTest, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Persistent" : "Transient"; });

TEST(SRNestedCopyTest, MovesBetweenMountedTrees) {
    sr_test::TempDir dir;
    SRRegistry root(SRString("root"));
    SRReference<SRTree> n = root.nestedTreeReference("n");
    ASSERT_EQ(n->nestPersistentTree("/", "Server", (dir.path + "/p").c_str(), 1), 0);
    ASSERT_EQ(n->nestTransientTree("/", "Mem"), 0);
    ASSERT_EQ(n->createDirectory("/Server/d", 0), 0);
    ASSERT_EQ(addKV(*createKV(*n, "/Server/d/t"), "k", 4), 0);
    // This form names no source tree: both paths are resolved in the nested tree and may fall in
    // different mounts.
    ASSERT_EQ(n->copyResources("/Server/d", "/Mem", 0, 0), 0);
    // Paths listed inside a mounted tree start at that tree's own root, so /Mem/d shows as /d.
    EXPECT_EQ(listing(*n, "/Mem", 1), "/d:2 /d:4 /d/t:1");
    EXPECT_EQ(n->copyResources("/Server/d/t", "/Server/d/t", 0, 0), SR_ENTRY_EXISTS);

    ASSERT_EQ(n->copyResources("/Server/d/t", "/Mem/moved", 1, 0), 0);
    EXPECT_EQ(valueOf(*n->tableReference("/Mem/moved"), "k"), 4);
    // The move took the table out of the other tree but left its directory behind, empty.
    EXPECT_EQ(listing(*n, "/Server/d", 0), "");
    // Within one mounted tree, and from a mounted tree to the nested one.
    ASSERT_EQ(n->copyResources("/Mem/moved", "/Mem/again", 0, 0), 0);
    ASSERT_EQ(n->createDirectory("/own", 0), 0);
    ASSERT_EQ(n->copyTable(n->tableReference("/Mem/again"), "/own/t", 1, 0), 0);
    EXPECT_EQ(valueOf(*n->tableReference("/own/t"), "k"), 4);
    // "again" is gone because the copy to /own/t had the remove flag set.
    EXPECT_EQ(listing(*n, "/Mem", 0), "/d:2 /moved:1");
    ASSERT_EQ(n->copyTable(n->tableReference("/own/t"), "/Server/d/back", 0, 0), 0);
    EXPECT_EQ(valueOf(*n->tableReference("/Server/d/back"), "k"), 4);
}

}  // namespace
