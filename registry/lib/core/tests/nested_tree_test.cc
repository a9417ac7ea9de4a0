/*
 * Checks a tree that serves some of its paths from other trees mounted inside it, and the registry
 * that hands out trees by name. A path below a mount point is passed on to the mounted tree with
 * the mount's prefix removed, and other paths are served by the nested tree itself. The registry
 * holds the trees, so an unmounted one keeps its contents and can be mounted again. Most checks
 * compare the text from listing, which joins entries as path:kind, where 2 is a directory, 3 a
 * mount and 1 a persistent table.
 */
#include <gtest/gtest.h>
#include <pv/SR.h>

#include <filesystem>
#include <string>

#include "tree_test.h"

namespace {

using sr_test::addKV;
using sr_test::createKV;
using sr_test::listing;
using sr_test::thrown;
using sr_test::valueOf;

class SRNestedTreeTest : public ::testing::Test {
  protected:
    // Members are destroyed in reverse order: the reference to the nested tree goes first, then
    // the registry, and the directory last, when the trees stored under it have been released.
    sr_test::TempDir dir;
    SRRegistry root{SRString("root")};
    SRReference<SRTree> nested = root.nestedTreeReference("n");
    SRTree &n() { return *nested; }
};

TEST_F(SRNestedTreeTest, ServesPathsInsideAMountFromTheMountedTree) {
    ASSERT_EQ(n().nestTransientTree("/", "Server"), 0);
    ASSERT_EQ(n().createDirectory("/Server/a", 0), 0);
    SRString rest;
    // Returns the tree that serves the path and stores in rest what remains of it there: /Server/a
    // becomes /a.
    SRReference<SRTree> mounted = n().nestedTree("/Server/a", rest);
    EXPECT_STREQ(rest, "/a");
    EXPECT_EQ(listing(*mounted, "/", 0), "/a:2");
    // The nested tree lists the mount point without what lies below it. Listed through the mount,
    // entries carry the mounted tree's own paths, so /a and not /Server/a.
    EXPECT_EQ(listing(n(), "/", 0), "/Server:3");
    EXPECT_EQ(listing(n(), "/Server", 0), "/a:2");

    SRReference<SRTable> t = createKV(n(), "/Server/a/t");
    ASSERT_EQ(addKV(*t, "k", 7), 0);
    // Both paths must lead to the same table object, not to two objects over the same data.
    EXPECT_EQ(t.get(), mounted->tableReference("/a/t").get());
    EXPECT_EQ(valueOf(*n().tableReference("/Server/a/t"), "k"), 7);
    sr_entry_list_t kind;
    EXPECT_EQ(n().isInDirectory("/Server/a", "t", &kind), 0);
    EXPECT_EQ(kind, SR_TRANSIENT_TABLE);
    ASSERT_EQ(n().changeCurrentDirectory("/Server"), 0);
    // A relative path is completed with the current directory before the mount is looked up, so
    // a/t reaches /Server/a/t.
    EXPECT_EQ(valueOf(*n().tableReference("a/t"), "k"), 7);
    ASSERT_EQ(n().changeCurrentDirectory("/"), 0);

    // /Serverx is not inside /Server: the nested tree serves it itself.
    ASSERT_EQ(n().createDirectory("/Serverx", 0), 0);
    EXPECT_EQ(listing(n(), "/", 0), "/Server:3 /Serverx:2");
    EXPECT_EQ(listing(*mounted, "/", 0), "/a:2");

    EXPECT_EQ(n().deleteTable("/Server/a/t"), 0);
    // The test's own reference keeps the table object alive after its deletion, so it can still be
    // asked.
    EXPECT_TRUE(t->isMarkedDeleted());
    EXPECT_EQ(n().deleteDirectory("/Server/a", 0), 0);
    EXPECT_EQ(listing(*mounted, "/", 0), "");
}

TEST_F(SRNestedTreeTest, MountsAndUnmounts) {
    ASSERT_EQ(n().nestTransientTree("/", "Server"), 0);
    ASSERT_EQ(n().createDirectory("/Server/a", 0), 0);
    // Mounting is refused below an existing mount, on a taken name, in a directory that does not
    // exist and under a name with a dot. Unmounting needs the exact mount point, so /Server/a is
    // refused too. The listing afterwards shows that none of these calls left an entry.
    EXPECT_EQ(n().nestTransientTree("/Server/a", "X"), SR_CANNOT_MOUNT_TO_EXISTING_MOUNT_POINT);
    EXPECT_EQ(n().nestTransientTree("/", "Server"), SR_DIRECTORY_EXISTS);
    EXPECT_EQ(n().nestTransientTree("/nodir", "X"), SR_NO_DIRECTORY);
    EXPECT_EQ(n().nestTransientTree("/", "X.y"), SR_INVALID_PATHNAME);
    EXPECT_EQ(n().unnestTree("/Server/a"), SR_ILLEGAL_OPERATION);
    EXPECT_EQ(n().unnestTree("/Other"), SR_ILLEGAL_OPERATION);
    EXPECT_EQ(listing(n(), "/", 1), "/Server:3");

    EXPECT_EQ(n().unnestTree("/Server"), 0);
    EXPECT_EQ(listing(n(), "/", 1), "");
    // The null callback is reported even though /Server/a is no longer there to be listed.
    EXPECT_EQ(n().listDirectory("/Server/a", nullptr, 0), SR_NULL_POINTER);
    EXPECT_EQ(listing(n(), "/Server/a", 0), "error 200");
    // The transient tree lives on in the root and comes back with its mount.
    ASSERT_EQ(n().nestTransientTree("/", "Server"), 0);
    EXPECT_EQ(listing(n(), "/Server", 0), "/a:2");
}

TEST_F(SRNestedTreeTest, TwoNestedTreesGetTheirOwnTransientTrees) {
    SRReference<SRTree> other = root.nestedTreeReference("m");
    ASSERT_EQ(n().nestTransientTree("/", "S"), 0);
    ASSERT_EQ(other->nestTransientTree("/", "S"), 0);
    ASSERT_EQ(n().createDirectory("/S/mine", 0), 0);
    EXPECT_EQ(listing(*other, "/S", 0), "");
    SRString r1, r2;
    // The registry keeps one tree per name, so the two mounts called S need trees with different
    // names; otherwise /S/mine would show up in both.
    EXPECT_NE(n().nestedTree("/S", r1)->name(), other->nestedTree("/S", r2)->name());
}

TEST_F(SRNestedTreeTest, MountsPersistentTrees) {
    std::string fs = dir.path + "/tree";
    ASSERT_EQ(n().createDirectory("/srv", 0), 0);
    ASSERT_EQ(n().nestPersistentTree("/srv", "P", fs.c_str(), 1), 0);
    ASSERT_EQ(n().createDirectory("/srv/P/d", 0), 0);
    ASSERT_EQ(addKV(*createKV(n(), "/srv/P/d/t"), "k", 3), 0);
    sr_entry_list_t kind;
    EXPECT_EQ(n().isInDirectory("/srv/P/d", "t", &kind), 0);
    // The kind comes from the mounted tree: a table made through this mount is persistent, while
    // the same call under a transient mount gives a transient one.
    EXPECT_EQ(kind, SR_PERSISTENT_TABLE);
    // The mounted tree is the root's tree of that directory.
    EXPECT_EQ(listing(*root.treeReference(fs.c_str()), "/d", 0), "/d/t:1");
    // The same tree twice: -1, and no new entry.
    EXPECT_EQ(n().nestPersistentTree("/", "Q", fs.c_str(), 1), -1);
    // This listing goes down into /srv but stops at the mount: /srv/P appears and /srv/P/d does
    // not.
    EXPECT_EQ(listing(n(), "/", 1), "/srv:2 /srv:4 /srv/P:3");

    // A tree that cannot be built: its code, and no entry left behind.
    std::string file = dir.path + "/file";
    // Puts a plain file where the tree needs its directory, so building the tree fails.
    fclose(fopen(file.c_str(), "w"));
    EXPECT_EQ(n().nestPersistentTree("/", "Bad", file.c_str(), 1), 36);
    EXPECT_EQ(listing(n(), "/", 0), "/srv:2");
    std::filesystem::remove(file);
    // The same name and path succeed once the file is gone, so the failed attempt left nothing
    // behind that blocks a second one.
    EXPECT_EQ(n().nestPersistentTree("/", "Bad", file.c_str(), 1), 0);
    EXPECT_EQ(listing(n(), "/", 0), "/Bad:3 /srv:2");
}

TEST_F(SRNestedTreeTest, DumpsItsOwnEntriesThenEachMountedTree) {
    ASSERT_EQ(n().nestTransientTree("/", "Server"), 0);
    ASSERT_EQ(n().createDirectory("/Server/inner", 0), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(n().dump(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    size_t parent = out.find("Parent tree:\n"), nested = out.find("Nested trees:\n"),
           one = out.find("Nested tree(/Server");
    ASSERT_NE(parent, std::string::npos);
    ASSERT_NE(nested, std::string::npos);
    ASSERT_NE(one, std::string::npos);
    EXPECT_LT(parent, nested);
    EXPECT_LT(nested, one);
    // The nested tree's own rows come first, the mounted tree's after.
    EXPECT_LT(out.find("/Server"), nested);
    EXPECT_GT(out.find("/inner"), one);
}

TEST(SRRegistryTest, HandsOutOneTreePerName) {
    SRRegistry root(SRString("root"));
    // Kept as a bare address for comparison, so it does not count as a reference and cannot itself
    // keep the tree alive.
    SRTree *first;
    {
        SRReference<SRTree> a = root.transientTreeReference("x");
        SRReference<SRTree> b = root.transientTreeReference("x");
        EXPECT_EQ(a.get(), b.get());
        first = a.get();
        ASSERT_EQ(a->createDirectory("/kept", 0), 0);
    }
    // The root keeps it after every other reference went.
    SRReference<SRTree> again = root.treeReference("x");
    EXPECT_EQ(again.get(), first);
    EXPECT_EQ(listing(*again, "/", 0), "/kept:2");
    // The first demand fixes the kind.
    EXPECT_EQ(root.nestedTreeReference("x").get(), first);
    EXPECT_EQ(dynamic_cast<SRNestedTree *>(root.nestedTreeReference("y").get()) != nullptr, true);
    EXPECT_EQ(thrown([&] { root.treeReference("never"); }), 0);

    SRReference<SRTable> t = createKV(*again, "/kept/t");
    // A table leads back to the tree that holds it, again as the same object.
    EXPECT_EQ(SRTree::TreeReference(t).get(), first);
}

}  // namespace
