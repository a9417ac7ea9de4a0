// The trees the system keeps under /var/pv, mounted as its daemons mount
// them; run in the sandbox.
#include <gtest/gtest.h>
#include <pv/SR.h>

#include <filesystem>
#include <string>

#include "tree_test.h"

namespace {

using sr_test::addKV;
using sr_test::createKV;
using sr_test::inChild;
using sr_test::listing;
using sr_test::valueOf;

// Absolute paths instead of a temporary directory: the test writes to these places and does not
// remove the trees afterwards.
const char *const kLocalTree = "/var/pv/XK/registry/local_tree";
const char *const kVntTree = "/var/pv/XK/registry/VntCl";

// A nested tree with the framework's and the service manager's mounts.
SRReference<SRTree> mountBoth(SRRegistry &root) {
    // Both mounts go into one nested tree, so paths below /Server and /Vnt reach separate trees on
    // disk.
    SRReference<SRTree> n = root.nestedTreeReference("daemon");
    EXPECT_EQ(n->nestPersistentTree("/", "Server", kLocalTree, 1), 0);
    EXPECT_EQ(n->nestPersistentTree("/", "Vnt", kVntTree, 1), 0);
    return n;
}

TEST(SRFixedPathsTest, DaemonTreesLiveUnderTheRegistryDirectory) {
    {
        SRRegistry root(SRString("first"));
        SRReference<SRTree> n = mountBoth(root);
        ASSERT_EQ(n->createDirectory("/Server/ZEL/Host", 1), 0);
        ASSERT_EQ(addKV(*createKV(*n, "/Server/ZEL/Host/Resources"), "node1", 1), 0);
        ASSERT_EQ(addKV(*createKV(*n, "/Vnt/Events"), "e1", 2), 0);
        // A mounted tree is listed with :3, where a directory of the tree's own has :2.
        EXPECT_EQ(listing(*n, "/", 0), "/Server:3 /Vnt:3");
    }
    // The first registry is gone by now, so these checks see what its trees left on disk.
    for (const char *d : {kLocalTree, kVntTree}) {
        EXPECT_TRUE(std::filesystem::exists(std::string(d) + "/Metadata/TopologyTable.key")) << d;
        EXPECT_FALSE(std::filesystem::is_empty(std::string(d) + "/Data")) << d;
    }
    // A new process with a new registry shares no objects with the first one, so the entries and
    // values it finds must have been read back from the files.
    EXPECT_EQ(inChild([] {
                  SRRegistry root(SRString("second"));
                  SRReference<SRTree> n = mountBoth(root);
                  return listing(*n, "/Server", 1) ==
                             "/ZEL:2 /ZEL:4 /ZEL/Host:2 /ZEL/Host:4 /ZEL/Host/Resources:1" &&
                         valueOf(*n->tableReference("/Server/ZEL/Host/Resources"), "node1") == 1 &&
                         valueOf(*n->tableReference("/Vnt/Events"), "e1") == 2;
              }),
              0);
}

}  // namespace
