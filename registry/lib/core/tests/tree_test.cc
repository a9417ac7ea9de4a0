/*
 * Tests registry trees from the static path and type checks up to trees shared through one
 * directory. Local trees run the same tests in memory and on disk; the persistent tests open one
 * directory through several registries, which gives separate tree objects with separate caches, as
 * processes have them. The last tests install an I/O hook that makes chosen file locks fail, and
 * check that a call then reports an error and leaves the tree as it was. Error codes arrive either
 * as return values or as exceptions, whose code the helper "thrown" picks up.
 */
#include <gtest/gtest.h>
#include <pv/SR.h>
#include <sys/stat.h>

#include <pv/testing/join.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tree_test.h"

namespace {

using sr_test::addKV;
using sr_test::createKV;
using sr_test::listing;
using sr_test::rowsOf;
using sr_test::thrown;
using sr_test::valueOf;

TEST(SRTreeStaticTest, PathSyntax) {
    // The two lengths lie on either side of the limit: "/" and 254 letters make 255 characters,
    // which pass, and one more makes 256.
    std::string long255 = "/" + std::string(254, 'a'), long256 = long255 + "b";
    struct Case {
        std::string path;
        int rc;
    } cases[] = {
        {"/a/b_c/D9", 0},  {"a/b", 0},      {long255, 0}, {"", SR_INVALID_PATHNAME},
        {long256, 31},     {"/a//b", 31},   {"/a b", 31}, {"/a.b", 31},
        {"/a-b", 31},      {"/a/../b", 31}, {"..", 31},   {"/a\tb", 31},
        {"/\xc3\xa9", 31},
    };
    // Letters, digits and underscores pass and a relative path is fine; a doubled slash, a space,
    // a dot, a hyphen, a tab or a byte beyond ASCII is refused.
    for (const Case &c : cases) EXPECT_EQ(SRTree::CheckPathSyntax(c.path.c_str()), c.rc) << c.path;
}

TEST(SRTreeStaticTest, FieldTypesAndHandles) {
    EXPECT_EQ(SRTree::CheckFieldType(PV_NONE), 35);
    EXPECT_EQ(SRTree::CheckFieldType(static_cast<pv_data_type_t>(23)), 35);
    EXPECT_EQ(SRTree::CheckFieldType(PV_INT32), 0);
    EXPECT_EQ(SRTree::CheckFieldType(PV_SD_PTR_ARRAY), 0);
    pv_data_type_t types[] = {PV_INT32, PV_CHAR_PTR, PV_UNKNOWN};
    // Only as many types as the count says are looked at: the unknown third one matters with 3,
    // not with 2.
    EXPECT_EQ(SRTree::CheckFieldTypes(types, 2), 0);
    EXPECT_EQ(SRTree::CheckFieldTypes(types, 3), 35);

    EXPECT_EQ(SRTree::CreateResourceHandle(nullptr), -1);
    // One record made twice at once gives two names.
    pv_resource_handle_t h;
    std::set<std::string> names;
    for (int i = 0; i < 100; ++i) {
        // The same record is filled again in each round, so the names differ only if the handles
        // made one right after another do.
        ASSERT_EQ(SRTree::CreateResourceHandle(&h), 0);
        EXPECT_EQ(h.id.id2, static_cast<uint32_t>(getpid()));
        names.insert(static_cast<const char *>(SRTopologyTable::PersistentNameFromResourceId(&h)));
    }
    EXPECT_EQ(names.size(), 100u);
}

TEST(SRTreeBaseTest, CurrentDirectoryAndAbsolutePaths) {
    SRRegistry root(SRString("r"));
    SRReference<SRTree> t = root.transientTreeReference("cwd");
    EXPECT_STREQ(t->getCurrentDirectory(), "/");
    // A relative name is joined to the current directory, and a trailing slash is dropped except
    // for the root itself.
    EXPECT_STREQ(t->absolutePath("x"), "/x");
    EXPECT_STREQ(t->absolutePath("/"), "/");
    EXPECT_STREQ(t->absolutePath("/y/"), "/y");
    // The directory does not exist; only the syntax of the path is checked here.
    EXPECT_EQ(t->changeCurrentDirectory("/d"), 0);
    EXPECT_STREQ(t->absolutePath("x/"), "/d/x");
    EXPECT_EQ(t->changeCurrentDirectory("/d//e"), SR_INVALID_DIRECTORY);
    // "/" and 299 letters make 300 characters, over the limit for paths. Neither refused change
    // moves the current directory, as the relative "x" below still ends up under "/d".
    EXPECT_EQ(t->changeCurrentDirectory(("/" + std::string(299, 'a')).c_str()),
              SR_INVALID_DIRECTORY);
    EXPECT_EQ(t->changeCurrentDirectory("x"), 0);  // need not exist
    EXPECT_STREQ(t->getCurrentDirectory(), "/d/x");
    EXPECT_EQ(t->changeCurrentDirectory("/"), 0);
    EXPECT_STREQ(t->getCurrentDirectory(), "/");
}

TEST(SRTreeBaseTest, TreesWithoutMountsRefuseThemAndDeletedTreesRefuseLocks) {
    SRRegistry root(SRString("r"));
    SRReference<SRTree> t = root.transientTreeReference("plain");
    SRString rest;
    EXPECT_EQ(t->nestTransientTree("/", "S"), SR_ILLEGAL_OPERATION);
    EXPECT_EQ(t->nestPersistentTree("/", "S", "/tmp/x", 1), SR_ILLEGAL_OPERATION);
    EXPECT_EQ(t->unnestTree("/S"), SR_ILLEGAL_OPERATION);
    // This call returns a tree and has no room for an error code, so its refusal comes as an
    // exception.
    EXPECT_EQ(thrown([&] { t->nestedTree("/S", rest); }), -1);
    t->markDeleted();
    // The lock calls return the code for a deleted tree, while the operations that need the lock
    // throw the same code.
    EXPECT_EQ(t->lockRead(), 36);
    EXPECT_EQ(t->lockWrite(0), 36);
    EXPECT_EQ(thrown([&] { t->createDirectory("/a", 0); }), 36);
    EXPECT_EQ(thrown([&] { t->changeCurrentDirectory("/a"); }), 36);
}

// Local trees in memory and on disk behave alike.
class SRLocalTreeTest : public ::testing::TestWithParam<bool> {
  protected:
    // The parameter chooses between a persistent tree in the temporary directory and one in
    // memory; the tests themselves use the same calls for both.
    void SetUp() override {
        tree.emplace(persistent() ? root.persistentTreeReference(dir.path.c_str(), 1)
                                  : root.transientTreeReference("mem"));
    }
    bool persistent() const { return GetParam(); }
    SRTree &t() { return **tree; }

    // The order matters at the end: the tree reference goes first, then the registry, and the
    // directory object last.
    sr_test::TempDir dir;
    SRRegistry root{SRString("root")};
    std::optional<SRReference<SRTree>> tree;
};

TEST_P(SRLocalTreeTest, CreatesDirectories) {
    EXPECT_EQ(listing(t(), "/", 1), "");
    // With the flag 0 the parent has to exist; with 1 the call below makes "/a", "/a/b" and
    // "/a/b/c" in one go.
    EXPECT_EQ(t().createDirectory("/a/b", 0), SR_NO_DIRECTORY);
    EXPECT_EQ(t().createDirectory("/a/b/c", 1), 0);
    EXPECT_EQ(listing(t(), "/", 1), "/a:2 /a:4 /a/b:2 /a/b:4 /a/b/c:2 /a/b/c:4");
    // The flag only adds parents. The last directory itself must be new, even with 1.
    EXPECT_EQ(t().createDirectory("/a/b/c", 1), SR_DIRECTORY_EXISTS);
    EXPECT_EQ(t().createDirectory("/a", 0), SR_DIRECTORY_EXISTS);
    createKV(t(), "/a/t");
    // A table cannot serve as a parent, and the flag 1 does not turn it into a directory.
    EXPECT_EQ(t().createDirectory("/a/t/x", 1), SR_NO_DIRECTORY);
    EXPECT_EQ(t().createDirectory("/a/t/x", 0), SR_NO_DIRECTORY);
    EXPECT_EQ(t().createDirectory("/a/b.c", 0), SR_INVALID_PATHNAME);
    EXPECT_EQ(t().createDirectory("", 0), SR_INVALID_PATHNAME);
    ASSERT_EQ(t().changeCurrentDirectory("/a"), 0);
    EXPECT_EQ(t().createDirectory("rel", 0), 0);
    EXPECT_EQ(listing(t(), "/a", 0), "/a/b:2 /a/rel:2 /a/t:1");
}

TEST_P(SRLocalTreeTest, CreatesAndDeletesTables) {
    sr_column_struct_t bad = sr_test::column("B", PV_NONE);
    // A table needs at least a key column, so an empty column list is refused before anything is
    // created.
    EXPECT_EQ(thrown([&] { t().createTable("/t", nullptr, 0); }), SR_KEY_EXPECTED);
    EXPECT_EQ(thrown([&] { t().createTable("/t", &bad, 1); }), 35);
    EXPECT_EQ(thrown([&] { createKV(t(), "/t-1"); }), SR_INVALID_PATHNAME);
    EXPECT_EQ(thrown([&] { createKV(t(), "/"); }), SR_INVALID_PATHNAME);
    EXPECT_EQ(thrown([&] { createKV(t(), "/no/t"); }), SR_NO_DIRECTORY);
    ASSERT_EQ(t().createDirectory("/d", 0), 0);
    SRReference<SRTable> a = createKV(t(), "/d/a");
    EXPECT_EQ(addKV(*a, "k", 5), 0);
    EXPECT_EQ(thrown([&] { createKV(t(), "/d/a"); }), SR_TABLE_EXISTS);
    // Tables and directories share one set of names: a directory of that name blocks the table and
    // gives the same code as a table would.
    EXPECT_EQ(thrown([&] { createKV(t(), "/d"); }), SR_TABLE_EXISTS);
    EXPECT_EQ(thrown([&] { createKV(t(), "/d/a/x"); }), SR_NO_DIRECTORY);
    // Looking the table up yields the very object that its creation returned, so all holders
    // within this tree share one table.
    EXPECT_EQ(t().tableReference("/d/a").get(), a.get());
    EXPECT_EQ(valueOf(*t().tableReference("/d/a"), "k"), 5);
    EXPECT_EQ(listing(t(), "/d", 0), "/d/a:1");

    EXPECT_EQ(t().deleteTable("/d"), SR_NO_TABLE);
    EXPECT_EQ(t().deleteTable("/d/missing"), SR_NO_TABLE);
    EXPECT_EQ(t().deleteTable("/d/a"), 0);
    // The reference outlives the deletion; the mark is how its holder learns that the table is
    // gone from the tree.
    EXPECT_TRUE(a->isMarkedDeleted());
    EXPECT_EQ(t().deleteTable("/d/a"), SR_NO_TABLE);
    EXPECT_EQ(thrown([&] { t().tableReference("/d/a"); }), SR_NO_TABLE);
    EXPECT_EQ(listing(t(), "/d", 0), "");
    // The name is free again, for a new and empty table.
    EXPECT_EQ(rowsOf(*createKV(t(), "/d/a")), 0u);
}

TEST_P(SRLocalTreeTest, DeletesDirectories) {
    ASSERT_EQ(t().createDirectory("/a/b", 1), 0);
    ASSERT_EQ(t().createDirectory("/e", 0), 0);
    SRReference<SRTable> inner = createKV(t(), "/a/b/t");
    // "/abc" starts with the same characters as "/a" but does not lie in it. Deleting "/a" by
    // comparing bare prefixes would take this table along.
    SRReference<SRTable> sibling = createKV(t(), "/abc");
    EXPECT_EQ(t().deleteDirectory("/e", 0), 0);
    EXPECT_EQ(t().deleteDirectory("/e", 0), SR_NO_DIRECTORY);
    EXPECT_EQ(t().deleteDirectory("/abc", 1), SR_NO_DIRECTORY);
    // Refused without the flag, and nothing below "/a" may have been touched by then.
    EXPECT_EQ(t().deleteDirectory("/a", 0), SR_DIRECTORY_NOT_EMPTY);
    EXPECT_FALSE(inner->isMarkedDeleted());
    EXPECT_EQ(t().deleteDirectory("/a", 1), 0);
    // Deleting the directory with its contents also marks the tables in it that are still
    // referenced.
    EXPECT_TRUE(inner->isMarkedDeleted());
    EXPECT_FALSE(sibling->isMarkedDeleted());
    EXPECT_EQ(t().tableReference("/abc").get(), sibling.get());
    EXPECT_EQ(listing(t(), "/", 1), "/abc:1");
}

TEST_P(SRLocalTreeTest, AnswersWhatIsInADirectory) {
    ASSERT_EQ(t().createDirectory("/a/b", 1), 0);
    createKV(t(), "/x");
    sr_entry_list_t kind = SR_UNKNOWN_ENTRY_LIST;
    // The answer tells the storage as well as the kind of entry, so the expected values depend on
    // the parameter.
    sr_entry_list_t table = persistent() ? SR_PERSISTENT_TABLE : SR_TRANSIENT_TABLE;
    sr_entry_list_t dir = persistent() ? SR_PERSISTENT_DIRECTORY : SR_TRANSIENT_DIRECTORY;
    EXPECT_EQ(t().isInDirectory("/", "/x", &kind), 0);
    EXPECT_EQ(kind, table);
    EXPECT_EQ(t().isInDirectory("/", "x", &kind), 0);
    // The current directory is "/", yet "b" is found: a relative name counts from the directory
    // asked about.
    EXPECT_EQ(t().isInDirectory("/a", "b", &kind), 0);
    EXPECT_EQ(kind, dir);
    EXPECT_EQ(t().isInDirectory("/a", "/a/b/c", &kind), SR_NO_ENTRY);
    // Only direct children count: "/a/b" lies below "/" but one level too deep.
    EXPECT_EQ(t().isInDirectory("/", "/a/b", &kind), SR_NO_ENTRY);
    EXPECT_EQ(t().isInDirectory("/a", "/x", &kind), SR_NO_ENTRY);
    EXPECT_EQ(t().isInDirectory("/x", "y", &kind), SR_NO_DIRECTORY);
    EXPECT_EQ(t().isInDirectory("/", "x", nullptr), SR_NULL_POINTER);
    EXPECT_EQ(t().listDirectory("/", nullptr, 0), SR_NULL_POINTER);
    EXPECT_EQ(SRLocalTree::FreeDirectoryList(nullptr, 0), SR_NULL_POINTER);
}

INSTANTIATE_TEST_SUITE_P(Storage, SRLocalTreeTest, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Persistent" : "Transient"; });

TEST(SRPersistentTreeTest, ThreadsMissingTheCacheTogetherShareOneTable) {
    sr_test::TempDir dir;
    SRRegistry first(SRString("first")), second(SRString("second"));
    createKV(*first.persistentTreeReference(dir.path.c_str(), 1), "/t");
    // A second tree object on the same directory has nothing cached yet.
    for (int round = 0; round < 5; ++round) {
        // A new registry for each round starts with nothing cached, so the eight threads race for
        // the first opening again.
        SRRegistry root(SRString("r"));
        SRReference<SRTree> t = root.persistentTreeReference(dir.path.c_str(), 1);
        // Only the addresses are compared, and they are not followed: the reference behind each is
        // gone at the end of its statement. Each thread writes to its own element, which needs no
        // lock with these element types.
        std::vector<SRTable *> seen(8);
        std::vector<int> failures(8, 0);
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&, i] {
                // An exception that left the thread function would end the whole process, so it is
                // noted here and checked after the join.
                try {
                    seen[i] = t->tableReference("/t").get();
                } catch (const SRException &) {
                    failures[i] = 1;
                }
            });
        for (auto &th : threads) th.join();
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(failures[i], 0);
            EXPECT_EQ(seen[i], seen[0]);
        }
    }
}

// Two tree objects on one directory, as two processes have them.
struct TwoTrees {
    // The members are built in this order: the directory has to exist before the registries open
    // their trees in it.
    sr_test::TempDir dir;
    SRRegistry first{SRString("first")}, second{SRString("second")};
    SRReference<SRTree> a = first.persistentTreeReference(dir.path.c_str(), 1);
    SRReference<SRTree> b = second.persistentTreeReference(dir.path.c_str(), 1);
};

TEST(SRPersistentTreeTest, ACachedTableThatAnotherTreeObjectReplacedIsOpenedAgain) {
    TwoTrees two;
    SRTree *ta = two.a.get(), *tb = two.b.get();
    SRReference<SRTable> old = createKV(*ta, "/t");
    ASSERT_EQ(addKV(*old, "k", 1), 0);
    // This read puts the first table into the cache of the second tree, which then replaces it on
    // disk while the first tree still holds the old object.
    ASSERT_EQ(valueOf(*tb->tableReference("/t"), "k"), 1);
    ASSERT_EQ(tb->deleteTable("/t"), 0);
    ASSERT_EQ(addKV(*createKV(*tb, "/t"), "k", 2), 0);
    SRReference<SRTable> now = ta->tableReference("/t");
    // The value tells the two tables apart: 1 would come from the stale object, 2 from the one now
    // on disk.
    EXPECT_EQ(valueOf(*now, "k"), 2);
    EXPECT_TRUE(old->isMarkedDeleted());
    EXPECT_EQ(ta->deleteTable("/t"), 0);
    // The same in the other direction: the second tree must not hand out its own cached table
    // after the first one deleted it.
    EXPECT_EQ(thrown([&] { tb->tableReference("/t"); }), SR_NO_TABLE);
}

mode_t modeOf(const std::string &p) {
    // The structure starts zeroed, so if stat fails the mode is 0, which matches none of the
    // expected ones. The mask drops the file type and keeps the permission bits.
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(SRPersistentTreeTest, LaysOutItsDirectoryAndNamesTableFilesByHandle) {
    sr_test::TempDir dir;
    // Neither "new" nor "tree" exists yet; opening with the create flag makes the whole path.
    std::string d = dir.path + "/new/tree";
    SRRegistry root(SRString("r"));
    {
        SRReference<SRTree> t = root.persistentTreeReference(d.c_str(), 1);
        EXPECT_EQ(listing(*t, "/", 1), "");
        createKV(*t, "/a");
    }
    // Directories and files are open to their owner only.
    EXPECT_EQ(modeOf(d + "/Metadata"), 0700u);
    EXPECT_EQ(modeOf(d + "/Data"), 0700u);
    EXPECT_EQ(modeOf(d + "/Metadata/registry_creation_lock_file"), 0600u);
    EXPECT_EQ(modeOf(d + "/Metadata/TopologyTable.lock"), 0600u);
    EXPECT_EQ(modeOf(d + "/Metadata/TopologyTable.key"), 0600u);
    SRReference<SRTree> t = root.persistentTreeReference(d.c_str(), 1);
    SRTopologyTable::Entry e;
    ASSERT_TRUE(static_cast<SRLocalTree &>(*t).topology()->locateEntry("/a", e));
    std::string base = e.persistentPath;
    EXPECT_TRUE(std::regex_match(base, std::regex("-?[0-9]+(\\.-?[0-9]+){4}"))) << base;
    // Word 2 of the handle is the process id.
    EXPECT_EQ(std::stoll(base.substr(base.find('.', base.find('.') + 1) + 1)), getpid());
    std::set<std::string> files;
    for (auto &f : std::filesystem::directory_iterator(d + "/Data")) {
        files.insert(f.path().filename());
        EXPECT_EQ(modeOf(f.path()), 0600u) << f.path();
    }
    std::set<std::string> want;
    for (const char *s : {".key", ".lock", ".state.0", ".state.1", ".columns.0", ".columns.1",
                          ".rows.0", ".rows.1", ".variable.0", ".variable.1"})
        want.insert(base + s);
    // The sets must be equal, so an extra file left in Data fails the test just like an absent
    // one.
    EXPECT_EQ(files, want);
    // Deleting the table removes its files once the deletion is committed.
    EXPECT_EQ(t->deleteTable("/a"), 0);
    EXPECT_TRUE(std::filesystem::is_empty(d + "/Data"));
}

TEST(SRPersistentTreeTest, RefusesEntriesThatNameFilesOutsideTheTree) {
    sr_test::TempDir dir;
    SRRegistry root(SRString("r"));
    SRReference<SRTree> t = root.persistentTreeReference(dir.path.c_str(), 1);
    ASSERT_EQ(t->createDirectory("/d", 0), 0);
    SRTopologyTable *topo = static_cast<SRLocalTree &>(*t).topology();
    // A proper name is five whole numbers joined by dots. The cases include a path that climbs
    // out, one number too few, a tail after five good numbers and a gap between two dots.
    for (const char *bad : {"../../etc/x", "1.2.3.4", "1.2.3.4.5/..", "", "1..2.3.4.5"}) {
        // The lengths all differ, so each case gets its own path: "../../etc/x" has 11 characters
        // and becomes "/d/t11".
        std::string path = std::string("/d/t") + std::to_string(std::strlen(bad));
        topo->checkpoint(1, 0);
        // The entry goes straight into the topology table, between a checkpoint and a synchronize,
        // because creating a table through the tree would choose the name itself. The refusal has
        // to come when the table is opened.
        ASSERT_EQ(topo->addEntry(SRTopologyTable::Entry(path.c_str(), SR_TABLE, 0, bad)), 0);
        ASSERT_EQ(topo->synchronize(), 0);
        EXPECT_EQ(thrown([&] { t->tableReference(path.c_str()); }), SR_INCONSISTENT_FILE_COPIES)
            << bad;
    }
}

// Fails the flock of lock files whose path ends with a suffix.
struct FailingFileLock {
    // The hook is a plain function, so the suffix is kept as a static. Objects alive at the same
    // time would share it, hence the narrow scopes below.
    static inline std::string suffix;
    static int hook(void *, int op, const char *path) {
        std::string p(path);
        // The length is compared first, since the unsigned subtraction below would wrap around for
        // a path shorter than the suffix.
        bool match = p.size() >= suffix.size() &&
                     p.compare(p.size() - suffix.size(), std::string::npos, suffix) == 0;
        // A non-zero result is the errno with which the operation fails; 0 lets it go ahead.
        return op == SR_IO_LOCK && match ? ENOLCK : 0;
    }
    explicit FailingFileLock(const char *s) {
        suffix = s;
        SRSetIoHook(hook, nullptr);
    }
    ~FailingFileLock() { SRSetIoHook(nullptr, nullptr); }
};

TEST(SRPersistentTreeTest, AFileLockThatFailsFailsTheCallAndChangesNothing) {
    sr_test::TempDir dir;
    SRRegistry root(SRString("r"));
    // The making of a tree: its creation lock, and the commit record's lock
    // that recovery takes.
    struct Case {
        const char *suffix;
        int code;
    } making[] = {
        {"/Metadata/registry_creation_lock_file", SR_COULD_NOT_LOCK},
        {"/Metadata/transaction.lock", SR_FILE_OPEN_ERROR},
    };
    std::string record = dir.path + "/Metadata/transaction";
    // Made by hand, because the record has to be in place before the tree has ever been opened.
    std::filesystem::create_directories(dir.path + "/Metadata");
    for (const Case &c : making) {
        std::ofstream(record).flush();  // recovery reads a record only under its lock
        FailingFileLock failing(c.suffix);
        EXPECT_EQ(thrown([&] { root.persistentTreeReference(dir.path.c_str(), 1); }), c.code)
            << c.suffix;
    }
    // Without the record the next opening has nothing to recover and makes the tree normally.
    std::filesystem::remove(record);
    SRReference<SRTree> t = root.persistentTreeReference(dir.path.c_str(), 1);
    SRReference<SRTable> table = createKV(*t, "/t");
    ASSERT_EQ(addKV(*table, "a", 1), 0);
    {
        // This lock guards the list of entries, so with it failing a mere lookup fails as much as
        // a creation.
        FailingFileLock failing("/Metadata/TopologyTable.lock");
        EXPECT_EQ(thrown([&] { createKV(*t, "/u"); }), SR_COULD_NOT_LOCK);
        EXPECT_EQ(thrown([&] { t->createDirectory("/d", 0); }), SR_COULD_NOT_LOCK);
        EXPECT_EQ(thrown([&] { t->changeCurrentDirectory("/d"); }), SR_COULD_NOT_LOCK);
        EXPECT_EQ(thrown([&] { t->tableReference("/t"); }), SR_COULD_NOT_LOCK);
    }
    {
        // This shorter suffix matches the table's own lock file too, and reading a value fails
        // like adding a row.
        FailingFileLock failing(".lock");
        EXPECT_EQ(thrown([&] { addKV(*table, "b", 2); }), SR_COULD_NOT_LOCK);
        EXPECT_EQ(thrown([&] { valueOf(*table, "a"); }), SR_COULD_NOT_LOCK);
    }
    {
        // A commit record left behind must be finished before any write:
        // while its lock fails, the writes fail too.
        std::ofstream(record).flush();
        FailingFileLock failing("/Metadata/transaction.lock");
        EXPECT_EQ(thrown([&] { addKV(*table, "b", 2); }), SR_FILE_OPEN_ERROR);
        EXPECT_EQ(thrown([&] { createKV(*t, "/u"); }), SR_FILE_OPEN_ERROR);
        SRReference<SRTransaction> tx = t->transactionReference();
        // Queueing takes no file lock and succeeds; the failure shows at commit, which returns the
        // code where the direct calls throw it.
        EXPECT_EQ(t->createDirectory(tx, "/d", 0), 0);
        EXPECT_EQ(tx->commit(), SR_FILE_OPEN_ERROR);
    }
    std::filesystem::remove(record);
    // None of the failed calls may have left a trace: there is still one table with one row, and
    // the current directory is unchanged.
    EXPECT_EQ(listing(*t, "/", 1), "/t:1");
    EXPECT_STREQ(t->getCurrentDirectory(), "/");
    EXPECT_EQ(rowsOf(*table), 1u);
    EXPECT_EQ(valueOf(*t->tableReference("/t"), "a"), 1);
}

// On the opening thread: fails the flock of table lock files, and holds
// the opening at the mapping of the variable copy, after the key was read
// and the other three copies were mapped, until told to go on.
struct OpeningHeldAtTheVariableMap {
    // Written on one thread and read on another, hence atomic. "keyRead" and "reached" report how
    // far the opening came, and "go" lets it continue.
    static inline std::atomic<bool> keyRead{false}, reached{false}, go{false};
    static int hook(void *, int op, const char *path) {
        std::string p(path);
        auto endsWith = [&](const char *s) {
            size_t n = std::strlen(s);
            return p.size() >= n && p.compare(p.size() - n, n, s) == 0;
        };
        // Only the lock files of tables, under Data, are refused; the tree's own locks under
        // Metadata work, so the opening gets as far as the table.
        if (op == SR_IO_LOCK && p.find("/Data/") != std::string::npos && endsWith(".lock"))
            return ENOLCK;
        if (op == SR_IO_OPEN && p.find("/Data/") != std::string::npos && endsWith(".key"))
            keyRead = true;
        // Reached only if the opening went on reading the table in spite of the refused lock. It
        // then waits here, so that the other tree can write in the meantime.
        if (op == SR_IO_OPEN && keyRead && p.find(".variable.") != std::string::npos) {
            reached = true;
            while (!go) std::this_thread::yield();
        }
        return 0;
    }
};

TEST(SRPersistentTreeTest, ATableWhoseLockFailsIsNotOpenedUnlocked) {
    TwoTrees two;
    SRTree *writer = two.a.get(), *reader = two.b.get();
    SRReference<SRTable> t = createKV(*writer, "/t");
    ASSERT_EQ(addKV(*t, "first", 1), 0);
    // The flags are static and would keep their values if the test ran again in the same process.
    OpeningHeldAtTheVariableMap::keyRead = false;
    OpeningHeldAtTheVariableMap::reached = false;
    OpeningHeldAtTheVariableMap::go = false;
    std::atomic<int> opened{-1};
    // The second function sets "go", which releases the opening if it is being held in the hook.
    pv::testing::ScopedThread opening(
        [&] {
            // Set inside the thread: the hook is meant for the opening only, while the main thread
            // goes on taking the same table's lock for its writes.
            SRSetIoHook(OpeningHeldAtTheVariableMap::hook, nullptr);
            opened = thrown([&] { reader->tableReference("/t"); });
            SRSetIoHook(nullptr, nullptr);
        },
        [] { OpeningHeldAtTheVariableMap::go = true; });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits until the opening is either held in the hook or over, which "opened" shows by no
    // longer being -1, and gives up after 20 s.
    while (!OpeningHeldAtTheVariableMap::reached && opened == -1 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    // Another tree object writes meanwhile: rows enough to grow the row
    // copy that an unlocked opening has mapped already.
    for (int i = 0; i < 200; ++i) ASSERT_EQ(addKV(*t, ("k" + std::to_string(i)).c_str(), i), 0);
    OpeningHeldAtTheVariableMap::go = true;
    // Joined before the checks, so "reached" and "opened" have their final values.
    opening.join();
    EXPECT_FALSE(OpeningHeldAtTheVariableMap::reached) << "the table was read without its lock";
    EXPECT_EQ(opened.load(), SR_COULD_NOT_LOCK);
    // With its lock the same opening reads the committed table.
    EXPECT_EQ(rowsOf(*reader->tableReference("/t")), 201u);
}

TEST(SRPersistentTreeTest, ConstructionFailuresAreReportedAndCacheNothing) {
    sr_test::TempDir dir;
    std::string file = dir.path + "/plain";
    FILE *f = fopen(file.c_str(), "w");
    fclose(f);
    SRRegistry root(SRString("r"));
    // A file where the tree's directory should be: its lock file cannot be
    // made (ENOTDIR).
    EXPECT_EQ(thrown([&] { root.persistentTreeReference(file.c_str(), 1); }), 36);
    EXPECT_EQ(thrown([&] { root.treeReference(file.c_str()); }), 0);
    std::filesystem::remove(file);
    // The same name works once the file is gone, so the failed attempt left nothing in the
    // registry that stands in the way.
    EXPECT_NO_THROW(root.persistentTreeReference(file.c_str(), 1));
}

}  // namespace
