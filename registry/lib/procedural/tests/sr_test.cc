// The procedural interface: argument checks, handle ownership, the edge
// cases of trees, mounts and tables, fork and threads.
#include <gtest/gtest.h>
#include <pv/sr.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pv/testing/join.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// A nonzero filler for output handles. It lets a check tell a call that left its output alone from
// one that reset it to 0.
constexpr sr_opaque_handle_t kUnset = 0x5a5a5a5a5a5a5a5aull;

// Zeroing first gives a defined value to bytes the pointer does not cover. The value only borrows
// s, so the string must outlive its use; the cast merely drops const for the C interface.
pv_value_t str(const char *s) {
    pv_value_t v;
    std::memset(&v, 0, sizeof v);
    v.ptr_char = const_cast<char *>(s);
    return v;
}

// The int32 may fill only part of the value, so the rest is zeroed rather than left as stack
// garbage.
pv_value_t i32(int32_t i) {
    pv_value_t v;
    std::memset(&v, 0, sizeof v);
    v.val_int32 = i;
    return v;
}

struct TempDir {
    std::string path;
    TempDir() {
        std::string t = std::filesystem::temp_directory_path() / "sr_proc.XXXXXX";
        // mkdtemp replaces the X characters inside t itself, so after success t holds the real
        // directory name.
        path = mkdtemp(t.data()) ? t : "";
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// A tree with a transient mount at /T and a persistent one at /P, each
// holding a table t of a string key K and an int32 V.
class SrTest : public ::testing::Test {
  protected:
    // The tree must be open before anything can be mounted, and /T must be mounted before its
    // table is created. Only /T/t is created here; /P starts empty, and tests that need a table
    // there add one.
    void SetUp() override {
        ASSERT_EQ(sr_open_tree(&tree, 0, 0), 0);
        ASSERT_EQ(sr_mount_transient(tree, "/T"), 0);
        ASSERT_EQ(sr_mount_local_tree(tree, "/P", (dir.path + "/p").c_str(), 1), 0);
        ASSERT_EQ(create("/T/t", &table), 0);
    }
    // Runs before dir is destroyed, so the tree is closed before the files behind /P are removed.
    // It also closes the table handles opened through the tree, which is why many tests leave
    // theirs open.
    void TearDown() override { sr_close_tree(tree); }

    // Leaving t at 0 selects the fixture's tree; another tree handle can be passed instead. The
    // name and out go through unchecked, even when null, so the argument tests can use this helper
    // too.
    int create(const char *name, sr_opaque_handle_t *out, sr_opaque_handle_t t = 0) {
        sr_column_struct_t c[2];
        std::memset(c, 0, sizeof c);
        c[0].name = const_cast<char *>("K");
        c[0].type = PV_CHAR_PTR;
        c[0].qualifier = SR_PRIMARY_KEY;
        c[0].default_value = str("");
        c[1].name = const_cast<char *>("V");
        c[1].type = PV_INT32;
        c[1].qualifier = SR_STANDARD;
        return sr_create_table(t ? t : tree, name, c, 2, out);
    }
    // The arrays hold pointers to locals, which is enough because they are needed only during the
    // call. The result code is returned raw, so callers can also expect a failure such as 406 for
    // a duplicate key.
    static int add(sr_opaque_handle_t t, const char *k, int32_t v) {
        pv_value_t key = str(k), value = i32(v);
        pv_value_t *values[] = {&key, &value};
        const char *names[] = {"K", "V"};
        pv_data_type_t types[] = {PV_CHAR_PTR, PV_INT32};
        return sr_add_row(t, const_cast<char **>(names), values, types, 2);
    }
    // Folds value and error into one int: a failure with code 30 becomes -1030, and one with 410
    // becomes -1410. Test values stay far from that range. The initial -1 would show up if a call
    // reported success without storing anything.
    static int32_t get(sr_opaque_handle_t t, const char *k) {
        pv_value_t out = i32(-1);
        int rc = sr_get_field_by_key(t, str(k), PV_CHAR_PTR, "V", &out);
        return rc ? -1000 - rc : out.val_int32;
    }
    // Gives -1 when the metadata cannot be read, for example for a closed handle, so that this
    // differs from an empty table's 0. The metadata is allocated by the call and has to be freed
    // here.
    static int rows(sr_opaque_handle_t t) {
        sr_table_metadata_t *m = nullptr;
        if (sr_get_table_metadata(t, 0, &m) != 0) return -1;
        int n = static_cast<int>(m->number_of_rows);
        sr_free_table_metadata(m);
        return n;
    }
    // Joins the entry names with single spaces in the order returned, for example "/P /T". A
    // failure becomes text such as "error 200", so it cannot pass for an empty directory, which
    // gives an empty string.
    std::string listing(const char *d) {
        sr_entry_metadata_t *list = nullptr;
        pv_int32_t n = 0;
        int rc = sr_get_directory_list(tree, d, 0, &list, &n);
        if (rc) return "error " + std::to_string(rc);
        std::string s;
        for (int i = 0; i < n; ++i) s += (i ? " " : "") + std::string(list[i].name);
        sr_free_directory_list(list, n);
        return s;
    }

    TempDir dir;
    sr_opaque_handle_t tree = 0;
    sr_opaque_handle_t table = 0;
};

// Some cases have two bad arguments to pin down which check wins: a null name beats a null output
// (31, not 207), and a zero handle beats a null column (30, not 207).
TEST_F(SrTest, ArgumentChecksComeFirstAndStoreNothing) {
    ASSERT_EQ(add(table, "a", 1), 0);
    sr_opaque_handle_t out = kUnset;
    char *text = nullptr;
    sr_entry_t type = SR_TABLE;
    sr_storage_t storage = SR_TRANSIENT;
    sr_entry_metadata_t *list = nullptr;
    pv_int32_t count = 0;
    pv_value_t v = i32(5);
    const char *names[] = {"V"};
    pv_value_t *vals[] = {&v};
    pv_data_type_t types[] = {PV_INT32};
    char **cn = const_cast<char **>(names);
    // The lambdas capture the locals by reference, so resetting out in the loop below reaches
    // calls built beforehand.
    struct Case {
        const char *what;
        std::function<int()> call;
        int code;
        sr_opaque_handle_t outAfter;  // what out holds afterwards
    };
    // The last column differs by function: creating a table or selecting sets out to 0 even when
    // an argument is refused, while opening a table leaves it untouched. The stale handle adds 1
    // << 32 to a live one, so its low 32 bits still match and only the upper half gives it away.
    const Case cases[] = {
        {"open_tree null", [&] { return sr_open_tree(nullptr, 0, 0); }, 207, kUnset},
        {"open_table null name", [&] { return sr_open_table(tree, nullptr, 1, &out); }, 31, kUnset},
        {"open_table null out", [&] { return sr_open_table(tree, "/T/t", 1, nullptr); }, 207,
         kUnset},
        {"open_table mode 8", [&] { return sr_open_table(tree, "/T/t", 8, &out); }, 421, kUnset},
        {"open_table mode -1", [&] { return sr_open_table(tree, "/T/t", -1, &out); }, 421, kUnset},
        {"open_table bad tree", [&] { return sr_open_table(table, "/T/t", 1, &out); }, 30, kUnset},
        {"create null name", [&] { return create(nullptr, &out); }, 31, 0},
        {"create null out", [&] { return create("/T/u", nullptr); }, 207, kUnset},
        {"create both null", [&] { return create(nullptr, nullptr); }, 31, kUnset},
        {"select zero", [&] { return sr_select(0, cn, 1, &out, nullptr); }, 30, 0},
        {"select null out", [&] { return sr_select(table, cn, 1, nullptr, nullptr); }, 207, kUnset},
        {"select stale", [&] { return sr_select(table + (1ull << 32), cn, 1, &out, nullptr); }, 30,
         0},
        {"mount null", [&] { return sr_mount_transient(tree, nullptr); }, 31, kUnset},
        {"mount null fs", [&] { return sr_mount_local_tree(tree, "/Q", nullptr, 1); }, 31, kUnset},
        {"mount bad tree", [&] { return sr_mount_transient(0, "/Q"); }, 30, kUnset},
        {"unmount null", [&] { return sr_unmount_directory(tree, nullptr); }, 31, kUnset},
        {"mkdir null", [&] { return sr_create_directory(tree, nullptr, SR_TRANSIENT, 0); }, 31,
         kUnset},
        {"mkdir bad tree", [&] { return sr_create_directory(12345, "/T/q", SR_TRANSIENT, 0); }, 30,
         kUnset},
        {"rmdir null", [&] { return sr_delete_directory(tree, nullptr, 1); }, 31, kUnset},
        {"cd null", [&] { return sr_change_current_directory(tree, nullptr); }, 207, kUnset},
        {"pwd null", [&] { return sr_get_current_directory(tree, nullptr); }, 207, kUnset},
        {"pwd bad tree", [&] { return sr_get_current_directory(0, &text); }, 30, kUnset},
        {"is_in null dir", [&] { return sr_is_in_directory(tree, nullptr, "t", &type, &storage); },
         207, kUnset},
        {"is_in null type", [&] { return sr_is_in_directory(tree, "/T", "t", nullptr, &storage); },
         207, kUnset},
        {"is_in null storage", [&] { return sr_is_in_directory(tree, "/T", "t", &type, nullptr); },
         207, kUnset},
        {"is_in null entry",
         [&] { return sr_is_in_directory(tree, "/T", nullptr, &type, &storage); }, 31, kUnset},
        {"list null dir", [&] { return sr_get_directory_list(tree, nullptr, 0, &list, &count); },
         207, kUnset},
        {"list null list", [&] { return sr_get_directory_list(tree, "/", 0, nullptr, &count); },
         207, kUnset},
        {"list null count", [&] { return sr_get_directory_list(tree, "/", 0, &list, nullptr); },
         207, kUnset},
        {"list fails", [&] { return sr_get_directory_list(tree, "/nodir", 0, &list, &count); }, 200,
         kUnset},
        {"free list null", [&] { return sr_free_directory_list(nullptr, 3); }, 207, kUnset},
        {"move null target", [&] { return sr_move_entry(tree, "/T/t", nullptr, 0); }, 31, kUnset},
        {"copy null source", [&] { return sr_copy_entry(tree, nullptr, "/T/u", 0); }, 31, kUnset},
        {"move_table zero", [&] { return sr_move_table(0, nullptr, 0); }, 30, kUnset},
        {"copy_table null", [&] { return sr_copy_table(table, nullptr, 0); }, 31, kUnset},
        {"dump_table zero", [&] { return sr_dump_table(0); }, 30, kUnset},
        {"dump_nested null", [&] { return sr_dump_nested_tree(tree, nullptr); }, 207, kUnset},
        {"delete_table null", [&] { return sr_delete_table(tree, nullptr); }, 31, kUnset},
        {"add_row zero", [&] { return sr_add_row(0, cn, vals, types, 1); }, 30, kUnset},
        {"delete_rows zero", [&] { return sr_delete_rows(0, nullptr); }, 30, kUnset},
        {"metadata zero", [&] { return sr_get_table_metadata(0, 1, nullptr); }, 30, kUnset},
        {"metadata null", [&] { return sr_get_table_metadata(table, 1, nullptr); }, 207, kUnset},
        {"free metadata null", [&] { return sr_free_table_metadata(nullptr); }, 207, kUnset},
        {"default null", [&] { return sr_change_default_value(table, nullptr, v, PV_INT32); }, 207,
         kUnset},
        {"rename null new", [&] { return sr_change_column_name(table, "V", nullptr); }, 207,
         kUnset},
        {"merge zero", [&] { return sr_merge_table(0, nullptr); }, 30, kUnset},
        {"merge null", [&] { return sr_merge_table(table, nullptr); }, 31, kUnset},
        {"get zero and null",
         [&] { return sr_get_field_by_key(0, str("a"), PV_CHAR_PTR, nullptr, &v); }, 30, kUnset},
        {"get null column",
         [&] { return sr_get_field_by_key(table, str("a"), PV_CHAR_PTR, nullptr, &v); }, 207,
         kUnset},
        {"get null result", [&] { return sr_get_field_by_index(table, 0, "V", nullptr); }, 207,
         kUnset},
        {"gets null names", [&] { return sr_get_fields_by_index(table, 0, nullptr, vals, 1); }, 207,
         kUnset},
        {"gets null result",
         [&] { return sr_get_fields_by_key(table, str("a"), PV_CHAR_PTR, cn, nullptr, 1); }, 207,
         kUnset},
        {"set null column",
         [&] { return sr_set_field_by_key(table, str("a"), PV_CHAR_PTR, nullptr, &v, PV_INT32); },
         207, kUnset},
        {"set by index null",
         [&] { return sr_set_field_by_index(table, 0, nullptr, &v, PV_INT32); }, 207, kUnset},
        {"sets null names",
         [&] {
             // The values and types are valid here, so the null name array alone accounts for the
             // 207.
             return sr_set_fields_by_key(table, str("a"), PV_CHAR_PTR, nullptr, vals, types, 1);
         },
         207, kUnset},
        {"sets by index null",
         [&] { return sr_set_fields_by_index(table, 0, nullptr, vals, types, 1); }, 207, kUnset},
        {"sets random handle",
         [&] { return sr_set_fields_by_index(0xdeadbeefcafeull, 0, cn, vals, types, 1); }, 30,
         kUnset},
    };
    for (const Case &c : cases) {
        // Refilled for each case; otherwise a 0 left by one case could satisfy or spoil the next.
        out = kUnset;
        EXPECT_EQ(c.call(), c.code) << c.what;
        EXPECT_EQ(out, c.outAfter) << c.what;
    }
    // Nothing was stored, created or changed.
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(type, SR_TABLE);
    EXPECT_EQ(storage, SR_TRANSIENT);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(count, 0);
    // v served both as input and as a result slot in the cases above, so an unchanged 5 shows that
    // no refused read wrote to it.
    EXPECT_EQ(v.val_int32, 5);
    // No /T/u or /T/q appeared and /T/t was neither moved nor removed; the next line shows the
    // same for the mount /Q.
    EXPECT_EQ(listing("/T"), "/t");
    EXPECT_EQ(listing("/"), "/P /T");
    EXPECT_EQ(get(table, "a"), 1);
    EXPECT_EQ(rows(table), 1);
}

// Here the argument checks do not come first: null pointers and zero handles give 1 just as a live
// tree does.
TEST_F(SrTest, UnimplementedFunctionsReturnOneForAnyArguments) {
    EXPECT_EQ(sr_mount_directory(0, nullptr, nullptr), 1);
    EXPECT_EQ(sr_mount_global_tree(tree, "/G", nullptr), 1);
    EXPECT_EQ(sr_join(0, nullptr, nullptr, 0, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr),
              1);
    EXPECT_EQ(sr_begin_transaction(nullptr), 1);
    EXPECT_EQ(sr_commit_transaction(0), 1);
    EXPECT_EQ(sr_cancel_transaction(7), 1);
    EXPECT_EQ(sr_lock_tables(1, 0, nullptr, nullptr, nullptr, 3), 1);
    EXPECT_EQ(sr_unlock_tables(0), 1);
    EXPECT_EQ(sr_who_has_lock(0, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(sr_free_owner_list(nullptr), 1);
    EXPECT_EQ(sr_server_acknowledge(), 1);
    // The refused global mount left no /G behind.
    EXPECT_EQ(listing("/"), "/P /T");
}

TEST_F(SrTest, ClosingATreeClosesItsTablesButNotSelections) {
    ASSERT_EQ(add(table, "a", 1), 0);
    ASSERT_EQ(add(table, "b", 7), 0);
    sr_opaque_handle_t sel = 0, again = 0;
    const char *names[] = {"K", "V"};
    ASSERT_EQ(sr_select(table, const_cast<char **>(names), 2, &sel, "V > $I", 3), 0);
    ASSERT_NE(sel, 0u);
    // Opening the same table again gives a second handle with its own value, which reads the same
    // rows.
    ASSERT_EQ(sr_open_table(tree, "/T/t", 0, &again), 0);
    EXPECT_NE(again, table);
    EXPECT_EQ(get(again, "a"), 1);

    ASSERT_EQ(sr_close_tree(tree), 0);
    for (sr_opaque_handle_t h : {table, again}) {
        // This is -1000 - 30 from get: the handle is no longer valid, whether it came from
        // creating or from opening the table.
        EXPECT_EQ(get(h, "a"), -1030);
        EXPECT_EQ(sr_close_table(h), 30);
    }
    // A closed tree handle is refused with 30 for a mount, yet closing it again returns 0. A table
    // handle differs: its second close gives 30.
    EXPECT_EQ(sr_mount_transient(tree, "/X"), 30);
    EXPECT_EQ(sr_close_tree(tree), 0);
    // The selection lives on: one row, b.
    EXPECT_EQ(rows(sel), 1);
    EXPECT_EQ(get(sel, "b"), 7);
    EXPECT_EQ(sr_close_table(sel), 0);
    EXPECT_EQ(sr_close_table(sel), 30);
    // Reading metadata through the closed selection fails, which rows reports as -1.
    EXPECT_EQ(rows(sel), -1);
    // Made-up values are refused, never followed.
    for (sr_opaque_handle_t h : {1ull, 0xffffffffull, 0xffffffff00000001ull, 0x7fff12345678ull})
        EXPECT_EQ(sr_dump_table(h), 30) << h;
    // Gives the fixture an open tree again, so TearDown closes this one and not the handle already
    // closed above.
    ASSERT_EQ(sr_open_tree(&tree, 0, 0), 0);
}

TEST_F(SrTest, DeletingATableClosesOnlyThisTreeHandlesHandles) {
    sr_opaque_handle_t other = 0, viaOther = 0, second = 0, local = 0;
    ASSERT_EQ(sr_open_table(tree, "/T/t", 1, &second), 0);
    // /d lies directly in the root, outside both mounts, so its table covers deletion where no
    // mount is involved.
    ASSERT_EQ(sr_create_directory(tree, "/d", SR_TRANSIENT, 0), 0);
    ASSERT_EQ(create("/d/l", &local), 0);
    ASSERT_EQ(sr_open_tree(&other, 0, 0), 0);
    EXPECT_NE(other, tree);
    // The other tree is a fresh tree: mount the same persistent directory.
    ASSERT_EQ(sr_mount_local_tree(other, "/P", (dir.path + "/p").c_str(), 0), 0);
    // Created through the other tree but visible as /P/s in this one too, because both mount the
    // same directory on disk.
    ASSERT_EQ(create("/P/s", &viaOther, other), 0);
    sr_opaque_handle_t mine = 0;
    ASSERT_EQ(sr_open_table(tree, "/P/s", 1, &mine), 0);

    // One deletion closes both handles this tree has for the table, the one from creation and the
    // one opened later.
    ASSERT_EQ(sr_delete_table(tree, "/T/t"), 0);
    EXPECT_EQ(sr_close_table(table), 30);
    EXPECT_EQ(sr_close_table(second), 30);
    ASSERT_EQ(sr_delete_table(tree, "/d/l"), 0);  // in no mount
    EXPECT_EQ(sr_close_table(local), 30);
    // From here the name s is relative and means /P/s. Deleting it must still close mine, which
    // was opened by the full path.
    ASSERT_EQ(sr_change_current_directory(tree, "/P"), 0);
    ASSERT_EQ(sr_delete_table(tree, "s"), 0);
    EXPECT_EQ(sr_close_table(mine), 30);
    // Opened through the other tree handle: still open.
    EXPECT_EQ(sr_close_table(viaOther), 0);
    // The table is really gone, although a handle from the other tree was still open when it was
    // deleted.
    EXPECT_EQ(sr_delete_table(tree, "s"), 400);
    EXPECT_EQ(sr_close_tree(other), 0);
}

TEST_F(SrTest, AFailedOpenLeavesTheHandleZeroAndTheListAlone) {
    sr_opaque_handle_t out = kUnset;
    // The arguments are valid and the lookup fails, so out is set to 0. That is unlike a bad mode
    // or a null name, which leaves it untouched.
    EXPECT_EQ(sr_open_table(tree, "/T/none", 1, &out), 400);
    EXPECT_EQ(out, 0u);
    // The name is taken by the fixture's table, which gives 204, and again no handle is handed
    // out.
    EXPECT_EQ(create("/T/t", &out), 204);
    EXPECT_EQ(out, 0u);
    // The tree handle's own table handle still works, and closing the
    // tree closes exactly it.
    EXPECT_EQ(add(table, "a", 1), 0);
    // Modes 0 to 7 cover each combination of three bits; 8 and -1 are refused with 421 in the
    // argument test. Reading works in each of them, even with mode 0.
    for (int mode = 0; mode <= 7; ++mode) {
        ASSERT_EQ(sr_open_table(tree, "/T/t", mode, &out), 0) << mode;
        EXPECT_EQ(get(out, "a"), 1);
        EXPECT_EQ(sr_close_table(out), 0);
    }
}

TEST_F(SrTest, DirectoriesAndEntries) {
    // The storage argument does not decide the outcome: this directory is requested as transient
    // but is reported as persistent, like its mount. The next call passes 77, which is no obstacle
    // either, and gets transient from /T.
    ASSERT_EQ(sr_create_directory(tree, "/P/pd", SR_TRANSIENT, 0), 0);
    ASSERT_EQ(sr_create_directory(tree, "/T/td", static_cast<sr_storage_t>(77), 0), 0);
    sr_opaque_handle_t p = 0;
    ASSERT_EQ(create("/P/pt", &p), 0);
    struct Kind {
        const char *dir, *entry;
        sr_entry_t type;
        sr_storage_t storage;
    };
    for (const Kind &k :
         {Kind{"/P", "pt", SR_TABLE, SR_PERSISTENT}, Kind{"/T", "t", SR_TABLE, SR_TRANSIENT},
          Kind{"/P", "pd", SR_DIRECTORY, SR_PERSISTENT},
          Kind{"/T", "td", SR_DIRECTORY, SR_TRANSIENT},
          Kind{"/T", "absent", SR_UNKNOWN_ENTRY, SR_UNKNOWN_STORAGE}}) {
        // Both start with values that no row of the table expects, so a call that stored nothing
        // would fail the checks. An absent entry is not an error: the call returns 0 and reports
        // unknown for both.
        sr_entry_t type = SR_REGISTRY;
        sr_storage_t storage = SR_REMOTE;
        EXPECT_EQ(sr_is_in_directory(tree, k.dir, k.entry, &type, &storage), 0) << k.entry;
        EXPECT_EQ(type, k.type) << k.entry;
        EXPECT_EQ(storage, k.storage) << k.entry;
    }
    // Missing parents only with force.
    EXPECT_EQ(sr_create_directory(tree, "/T/a/b", SR_TRANSIENT, 0), 200);
    // With force set, this creates /T/a as well as /T/a/b.
    EXPECT_EQ(sr_create_directory(tree, "/T/a/b", SR_TRANSIENT, 1), 0);
    char *cwd = nullptr;
    ASSERT_EQ(sr_change_current_directory(tree, "/T/a"), 0);
    ASSERT_EQ(sr_get_current_directory(tree, &cwd), 0);
    EXPECT_STREQ(cwd, "/T/a");
    free(cwd);
    // /T/a still holds b, so deleting it without force gives 201. With force it goes together with
    // its content, even though it is the current directory. The calls after this use absolute
    // paths.
    EXPECT_EQ(sr_delete_directory(tree, "/T/a", 0), 201);
    EXPECT_EQ(sr_delete_directory(tree, "/T/a", 1), 0);
    // Moves and copies; overwrite is passed as its low byte.
    ASSERT_EQ(add(table, "a", 1), 0);
    ASSERT_EQ(sr_copy_entry(tree, "/T/t", "/T/c", 0), 0);
    // 256 is nonzero as an int, but its low byte is 0, so it counts as no overwrite and the
    // existing /T/c gives 214.
    EXPECT_EQ(sr_copy_entry(tree, "/T/t", "/T/c", 256), 214);
    EXPECT_EQ(sr_move_entry(tree, "/T/t", "/T/td/m", 0), 0);
    // The table variants take the source as an open handle and only the target as a path. The copy
    // leaves pt in place; the move then renames it, so the listing shows pc and pm but no pt.
    EXPECT_EQ(sr_copy_table(p, "/P/pc", 0), 0);
    EXPECT_EQ(sr_move_table(p, "/P/pm", 0), 0);
    EXPECT_EQ(listing("/P"), "/pc /pd /pm");
    EXPECT_EQ(listing("/T"), "/c /td");
    EXPECT_EQ(listing("/T/td"), "/td/m");
    sr_opaque_handle_t c = 0;
    ASSERT_EQ(sr_open_table(tree, "/T/c", 1, &c), 0);
    // The copy was made after row a was added, so it carries that row, although the source has
    // since moved.
    EXPECT_EQ(get(c, "a"), 1);
}

TEST_F(SrTest, MountPathsAreSplitLikeCorePaths) {
    // "/Server": parent "/" and name Server; create 0 mounts as create 1.
    ASSERT_EQ(sr_mount_local_tree(tree, "/Server", (dir.path + "/s").c_str(), 0), 0);
    sr_opaque_handle_t s = 0;
    ASSERT_EQ(create("/Server/x", &s), 0);
    // The test never made this directory itself, so its presence shows that the mount was set up
    // on disk despite create being 0.
    EXPECT_TRUE(std::filesystem::exists(dir.path + "/s/Metadata"));
    ASSERT_EQ(sr_create_directory(tree, "/a", SR_TRANSIENT, 0), 0);
    ASSERT_EQ(sr_create_directory(tree, "/a/b", SR_TRANSIENT, 0), 0);
    // "/" and a trailing "/" leave the last component empty: no mount.
    EXPECT_EQ(sr_mount_transient(tree, "/"), 31);
    EXPECT_EQ(sr_mount_transient(tree, "/a/b/"), 31);
    // /T is itself a mount, and a mount inside another is refused with 205. Under the plain
    // directories /a/b the same call succeeds.
    EXPECT_EQ(sr_mount_transient(tree, "/T/inner"), 205);
    EXPECT_EQ(sr_mount_transient(tree, "/a/b/c"), 0);
    EXPECT_EQ(listing("/a/b"), "/a/b/c");
    EXPECT_EQ(sr_dump_nested_tree(tree, "/a/b/c"), 0);
    // /a exists but is an ordinary directory, not a mount point, so there is no nested tree to
    // dump.
    EXPECT_EQ(sr_dump_nested_tree(tree, "/a"), 36);
    EXPECT_EQ(sr_unmount_directory(tree, "/a/b/c"), 0);
    // Unmounting removes the entry c too. The empty string means a successful listing with no
    // entries, since a failure would start with "error".
    EXPECT_EQ(listing("/a/b"), "");
    EXPECT_EQ(sr_dump_tree(tree), 0);
    EXPECT_EQ(sr_dump_table(s), 0);
}

TEST_F(SrTest, RowsFieldsSelectionsAndMerge) {
    // Adds keys a to e with the values 0 to 4; the row counts below depend on these.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(add(table, std::string(1, 'a' + i).c_str(), i), 0);
    EXPECT_EQ(add(table, "a", 9), 406);
    pv_value_t nv = i32(42);
    EXPECT_EQ(sr_set_field_by_key(table, str("c"), PV_CHAR_PTR, "V", &nv, PV_INT32), 0);
    EXPECT_EQ(get(table, "c"), 42);
    // A missing row gives 405 and a missing column 410, so a caller can tell the two apart. An
    // index past the end has its own code, 408.
    EXPECT_EQ(sr_set_field_by_key(table, str("zz"), PV_CHAR_PTR, "V", &nv, PV_INT32), 405);
    EXPECT_EQ(sr_set_field_by_key(table, str("c"), PV_CHAR_PTR, "W", &nv, PV_INT32), 410);
    pv_value_t out = i32(0);
    EXPECT_EQ(sr_get_field_by_index(table, 0, "V", &out), 0);
    EXPECT_EQ(sr_get_field_by_index(table, 99, "V", &out), 408);
    const char *names[] = {"K"};
    sr_opaque_handle_t r = kUnset;
    // $Q is not an accepted marker, so the selection fails with 552 and r goes from the filler to
    // 0.
    EXPECT_EQ(sr_select(table, const_cast<char **>(names), 1, &r, "V == $Q", 1), 552);
    EXPECT_EQ(r, 0u);
    // Text from outside is used as it is: a "$" is not a marker there.
    EXPECT_EQ(sr_select_text(table, const_cast<char **>(names), 1, &r, "K == \"$I\""), 0);
    // No key is literally "$I", so nothing matches. An empty selection is still a success with a
    // real handle, which has to be closed.
    EXPECT_EQ(rows(r), 0);
    EXPECT_EQ(sr_close_table(r), 0);
    // The values are now a = 0, b = 1, c = 42, d = 3 and e = 4. Removing those below 2 leaves
    // three rows, and removing d by its key leaves c and e.
    EXPECT_EQ(sr_delete_rows(table, "V < $I", 2), 0);
    EXPECT_EQ(rows(table), 3);
    EXPECT_EQ(sr_delete_rows_text(table, "K == \"d\""), 0);
    EXPECT_EQ(rows(table), 2);

    sr_opaque_handle_t other = 0;
    ASSERT_EQ(create("/T/o", &other), 0);
    ASSERT_EQ(add(other, "x", 100), 0);
    EXPECT_EQ(sr_merge_table(table, "/T/none"), 400);
    // Copies the rows of /T/o into this table, so x can be read through the original handle.
    EXPECT_EQ(sr_merge_table(table, "/T/o"), 0);
    EXPECT_EQ(get(table, "x"), 100);
    EXPECT_EQ(sr_change_column_name(table, "V", "W"), 0);
    // After the rename there is no column V, so get returns -1000 - 410.
    EXPECT_EQ(get(table, "x"), -1410);
}

// Bounded: a child blocked on an inherited lock is killed and fails.
void awaitChild(pid_t pid, int i) {
    int status = 0;
    // The steady clock does not jump when the system time is changed, so the limit stays at two
    // seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    pid_t done = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running, which lets the loop look
    // at the deadline between short sleeps.
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (done == 0) {
        // The second waitpid may block, since the child has been killed, and it collects the child
        // so no zombie remains. done stays 0, so the assertion below still fails.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    // A fatal assertion returns only from this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_EQ(done, pid) << "child " << i << " did not exit within 2 s";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << i;
}

// The number in a tree's name, from its dump ("Name(N)" comes first).
long treeNumber(sr_opaque_handle_t tree) {
    // The dump goes to standard output, so that is captured around the call. The capture is ended
    // before the result is looked at, so it does not stay active after a failed dump.
    testing::internal::CaptureStdout();
    int rc = sr_dump_tree(tree);
    std::string out = testing::internal::GetCapturedStdout();
    size_t at = out.find("Name(");
    if (rc != 0 || at == std::string::npos) return -1;
    // Skips the five characters of "Name(", and strtol stops at the closing bracket: "Name(12)"
    // gives 12.
    return std::strtol(out.c_str() + at + 5, nullptr, 10);
}

TEST_F(SrTest, TreesAreNumberedInOrderAndNumbersAreNotReused) {
    long first = treeNumber(tree);
    ASSERT_GE(first, 0);
    sr_opaque_handle_t a = 0, b = 0;
    ASSERT_EQ(sr_open_tree(&a, 0, 0), 0);
    // The exact step of 1 holds only if nothing else in the process opens a tree in between.
    EXPECT_EQ(treeNumber(a), first + 1);
    ASSERT_EQ(sr_close_tree(a), 0);
    ASSERT_EQ(sr_open_tree(&b, 0, 0), 0);
    // Closing a does not give its number back: with first = 4, a was 5 and b is 6.
    EXPECT_EQ(treeNumber(b), first + 2);
    EXPECT_NE(a, b);
    // The handle of the closed tree does not reach the newer one; the dump fails and the helper
    // returns -1.
    EXPECT_EQ(treeNumber(a), -1);
    EXPECT_EQ(sr_close_tree(b), 0);
}

TEST_F(SrTest, ForkWaitsForChangingCallsAndTheChildCanChange) {
    ASSERT_EQ(add(table, "a", 0), 0);
    std::atomic<bool> stop{false};
    // The second callable sets stop, which is what ends the writer's endless loop.
    pv::testing::ScopedThread writer(
        [&] {
            for (int32_t i = 0; !stop; ++i) {
                pv_value_t v = i32(i);
                sr_set_field_by_key(table, str("a"), PV_CHAR_PTR, "V", &v, PV_INT32);
            }
        },
        [&] { stop = true; });
    // Where the writer stands at the moment of a fork is chance, so many rounds are needed to hit
    // it in the middle of a call.
    for (int i = 0; i < 200; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child has only the forking thread, so a lock left held by the writer would never
            // be released and this call would hang until awaitChild kills it. The -5 goes into the
            // child's copy of memory and does not reach the parent.
            pv_value_t v = i32(-5);
            int rc = sr_set_field_by_key(table, str("a"), PV_CHAR_PTR, "V", &v, PV_INT32);
            // _exit skips the parent's destructors and exit handlers, which must not run in the
            // child, and hands the result over as the exit status.
            _exit(rc == 0 && get(table, "a") == -5 ? 0 : 1);
        }
        ASSERT_NO_FATAL_FAILURE(awaitChild(pid, i));
    }
    stop = true;
    writer.join();
}

// The handle table and the child lists are held across fork too: a child
// forked while another thread opens, reads and closes table handles (of a
// tree of its own: the core's locks are not ours to hold) opens, reads and
// closes at once, and so does a child of that child.
TEST_F(SrTest, ForkWhileAnotherThreadUsesTheHandleTable) {
    ASSERT_EQ(add(table, "a", 7), 0);
    sr_opaque_handle_t other = 0, otherTable = 0;
    ASSERT_EQ(sr_open_tree(&other, 0, 0), 0);
    ASSERT_EQ(sr_mount_transient(other, "/O"), 0);
    ASSERT_EQ(create("/O/t", &otherTable, other), 0);
    ASSERT_EQ(add(otherTable, "a", 7), 0);
    // Succeeds only if open, read and close all do. The value 7 matches the row added to both
    // tables above.
    auto openReadClose = [](sr_opaque_handle_t tree, const char *name) {
        sr_opaque_handle_t t = 0;
        return sr_open_table(tree, name, 1, &t) == 0 && get(t, "a") == 7 && sr_close_table(t) == 0;
    };
    // Mostly lookups of a closed handle, on three threads: the table's lock
    // is then held nearly all the time.
    sr_opaque_handle_t closed = 0;
    // Opened and closed at once to get a handle value that was valid but is now refused; the
    // threads below use it for their lookups.
    ASSERT_EQ(sr_open_table(other, "/O/t", 1, &closed), 0);
    ASSERT_EQ(sr_close_table(closed), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> users;
    // Cleans up on a failed assertion too, which returns early: destroying a joinable std::thread
    // would end the process. The order matters, as the threads still use the tree until they are
    // joined. It refers to stop and users, so it must be declared after them.
    struct Join {
        std::atomic<bool> &stop;
        std::vector<std::thread> &threads;
        sr_opaque_handle_t tree;
        ~Join() {
            stop = true;
            for (std::thread &t : threads) t.join();
            sr_close_tree(tree);
        }
    } join{stop, users, other};
    for (int n = 0; n < 3; ++n)
        users.emplace_back([&] {
            while (!stop) {
                openReadClose(other, "/O/t");
                // A thousand refused closes for each full open and close keep the lookups
                // dominant.
                for (int i = 0; i < 1000; ++i) sr_close_table(closed);
            }
        });
    for (int i = 0; i < 200; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Uses the fixture's tree, which the other threads do not touch, so only the shared
            // handle bookkeeping is contended.
            if (!openReadClose(tree, "/T/t")) _exit(1);
            // Forking again from the child checks that the first fork left the locks in a state
            // from which they can be taken and released once more.
            pid_t grandchild = fork();
            if (grandchild == 0) _exit(openReadClose(tree, "/T/t") ? 0 : 1);
            int status = 0;
            // This wait has no limit of its own: if the grandchild hangs, so does the child, and
            // the parent's awaitChild reports it after two seconds.
            if (grandchild < 0 || waitpid(grandchild, &status, 0) != grandchild) _exit(1);
            _exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1);
        }
        ASSERT_NO_FATAL_FAILURE(awaitChild(pid, i));
    }
}

TEST_F(SrTest, ThreadsOpenSelectAndClose) {
    // The keys are "0" to "19" with matching values, so the condition V < 10 below selects exactly
    // ten rows.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(add(table, std::to_string(i).c_str(), i), 0);
    // Threads count failures here, and a single check after joining reports them.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int n = 0; n < 8; ++n)
        threads.emplace_back([&, n] {
            for (int i = 0; i < 50; ++i) {
                sr_opaque_handle_t t = 0, s = 0, own = 0;
                const char *names[] = {"K", "V"};
                if (sr_open_table(tree, "/T/t", 1, &t) != 0) ++failures;
                if (sr_select(t, const_cast<char **>(names), 2, &s, "V < $I", 10) != 0 ||
                    rows(s) != 10)
                    ++failures;
                // The selection belongs to no tree, so it has to be closed explicitly.
                if (sr_close_table(s) != 0 || sr_close_table(t) != 0) ++failures;
                // A tree of its own, closed while the shared one stays.
                if (sr_open_tree(&own, 0, 0) != 0 || sr_mount_transient(own, "/m") != 0) ++failures;
                sr_close_tree(own);
                // t was closed above, so a second close must give 30 even while other threads are
                // opening handles. A closed value handed out again could close a table in use
                // elsewhere.
                if (n == 0 && sr_close_table(t) != 30) ++failures;
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures, 0);
    // The fixture's handle came through the threads' opens and closes intact, and the selections
    // took no rows from the table.
    EXPECT_EQ(rows(table), 20);
}

}  // namespace
