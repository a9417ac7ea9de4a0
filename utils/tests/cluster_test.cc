/*
 * Runs the cluster look-ups against real files under /var/pv. PV_CLUSTER_NAME or
 * cfg/current_cluster gives a key, the key names a directory whose cfg/nodedef.cfg holds the
 * node's own line and then the registry servers, and cfg/clusters maps cluster names to ids. The
 * tests write these files with write_file and nodedef, call the library, then read the outcome
 * through current_error, servers or the output structure.
 */
#include <gtest/gtest.h>
#include <pv/cu.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "mem.h"

namespace {

namespace fs = std::filesystem;

// The cluster files live at fixed paths: only inside the sandbox, where
// /var/pv is a fresh directory of its own.
class Cluster : public ::testing::Test {
  protected:
    // Empties /var/pv, so the sandbox check has to come first: GTEST_SKIP returns before anything
    // is removed. The variable is cleared as well, since it would take precedence over the
    // current_cluster file.
    void SetUp() override {
        if (std::getenv("PV_SANDBOXED") == nullptr) GTEST_SKIP() << "needs testing/sandbox";
        for (const auto &entry : fs::directory_iterator("/var/pv")) fs::remove_all(entry.path());
        unsetenv("PV_CLUSTER_NAME");
    }
    // Runs after a failed ASSERT too, so an armed allocation failure or a leftover error cannot
    // spill into the next test.
    void TearDown() override {
        unsetenv("PV_CLUSTER_NAME");
        pv::cu::mem_fail_after(0);
        cu_set_no_error_1();
    }
};

// Creates the directories above the file and replaces earlier content. The stream is a temporary
// that closes at the end of its statement, so the file is complete on return.
void write_file(const std::string &path, const std::string &content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string nodedef(const std::string &key) { return "/var/pv/" + key + "/cfg/nodedef.cfg"; }

// The current error: its id and text, with the fields this code never sets.
struct Err {
    int id;
    std::string text;
};

// Copies id and text out before the structure is released; a null text becomes an empty string.
// The other fields are checked just for a real error, because the no-error state fills some of
// them, such as the catalog name.
Err current_error() {
    cu_error_t *e = nullptr;
    cu_get_error_1(&e);
    Err out{e->cu_error_id, e->cu_msg_default ? e->cu_msg_default : ""};
    if (out.id != 0) {
        EXPECT_EQ(e->cu_ffdc_id, nullptr);
        EXPECT_EQ(e->cu_msg_cat, nullptr);
        EXPECT_EQ(e->cu_msg_set, 0);
        EXPECT_EQ(e->cu_msg_num, 0);
        EXPECT_EQ(e->cu_arg_cnt, 0u);
    }
    cu_rel_error_1(e);
    return out;
}

// The two sides of the length limit: 63 characters pass as key and id, 64 are refused as key, id,
// name and address.
const std::string long64(64, 'k');
const std::string long63(63, 'k');

struct InfoCase {
    const char *what;
    // Absent leaves the variable unset, which differs from an empty string: that is set but
    // ignored.
    std::optional<std::string> env;      // PV_CLUSTER_NAME
    std::optional<std::string> current;  // content of current_cluster
    std::string key;                     // where the node definition goes
    std::optional<std::string> def;      // its content
    int rc;
    const char *text;  // error text, or the expected "node id name"
};

TEST_F(Cluster, InfoFromTheCurrentClusterFiles) {
    // The first line of a node definition reads number, two fields the result does not use, id,
    // name; a sixth field is ignored. The message tells the source: "Corrupt" for a bad key in the
    // file, "Invalid current cluster pointer" without "file" for a bad variable or no definition
    // under the key, "Error parsing" for a bad definition. The path through "c1/../c1" would reach
    // an existing file, so its failure shows that the name itself is refused.
    const InfoCase cases[] = {
        {"current file", {}, "c1\n", "c1", "3 x y c1id c1name\n", 0, "3 c1id c1name"},
        {"empty variable is ignored", "", "c1\n", "c1", "3 x y c1id c1name\n", 0, "3 c1id c1name"},
        {"variable replaces the file",
         "c2",
         {},
         "c2",
         "-7 a b id2 name2 extra\nsrv 1 0 0\n",
         0,
         "-7 id2 name2"},
        {"key without newline", {}, "c1", "c1", "3 x y c1id c1name", 0, "3 c1id c1name"},
        {"only the first line is the key", {}, "c1\nc2\n", "c1", "4 x y i n\n", 0, "4 i n"},
        {"63-character key", {}, long63 + "\n", long63, "1 x y i n\n", 0, "1 i n"},
        {"no current file",
         {},
         {},
         "c1",
         "3 x y c1id c1name\n",
         1,
         "Invalid current cluster pointer file\n"},
        {"empty current file",
         {},
         "",
         "c1",
         "3 x y c1id c1name\n",
         1,
         "Corrupt current cluster pointer file\n"},
        {"empty key",
         {},
         "\n",
         "c1",
         "3 x y c1id c1name\n",
         1,
         "Corrupt current cluster pointer file\n"},
        {"key with a slash",
         {},
         "../c1\n",
         "c1",
         "3 x y c1id c1name\n",
         1,
         "Corrupt current cluster pointer file\n"},
        {"key ..",
         {},
         "..\n",
         "c1",
         "3 x y c1id c1name\n",
         1,
         "Corrupt current cluster pointer file\n"},
        {"key .",
         {},
         ".\n",
         "c1",
         "3 x y c1id c1name\n",
         1,
         "Corrupt current cluster pointer file\n"},
        {"key with a control character",
         {},
         "c\0011\n",
         "c1",
         "3 x y c1id c1name\n",
         1,
         "Corrupt current cluster pointer file\n"},
        {"64-character key",
         {},
         long64 + "\n",
         "c1",
         "3 x y c1id c1name\n",
         1,
         "Corrupt current cluster pointer file\n"},
        {"variable with a slash",
         "c1/../c1",
         {},
         "c1",
         "3 x y c1id c1name\n",
         1,
         "Invalid current cluster pointer \n"},
        {"variable ..",
         "..",
         {},
         "c1",
         "3 x y c1id c1name\n",
         1,
         "Invalid current cluster pointer \n"},
        {"64-character variable",
         long64,
         {},
         "c1",
         "3 x y c1id c1name\n",
         1,
         "Invalid current cluster pointer \n"},
        {"no node definition",
         {},
         "c1\n",
         "c9",
         "3 x y c1id c1name\n",
         1,
         "Invalid current cluster pointer \n"},
        {"empty node definition", {}, "c1\n", "c1", "", 1, "Error parsing config file\n"},
        {"four fields", {}, "c1\n", "c1", "3 x y c1id\n", 1, "Error parsing config file\n"},
        {"fields do not run into the next line",
         {},
         "c1\n",
         "c1",
         "3 x y c1id\nc1name 1 0 0\n",
         1,
         "Error parsing config file\n"},
        {"node number not a number",
         {},
         "c1\n",
         "c1",
         "3x x y c1id c1name\n",
         1,
         "Error parsing config file\n"},
        {"node number beyond 32 bits",
         {},
         "c1\n",
         "c1",
         "4294967296 x y c1id c1name\n",
         1,
         "Error parsing config file\n"},
        {"id with a slash",
         {},
         "c1\n",
         "c1",
         "3 x y a/b c1name\n",
         1,
         "Error parsing config file\n"},
        {"name ..", {}, "c1\n", "c1", "3 x y c1id ..\n", 1, "Error parsing config file\n"},
        {"64-character id",
         {},
         "c1\n",
         "c1",
         "3 x y " + long64 + " n\n",
         1,
         "Error parsing config file\n"},
        {"64-character name",
         {},
         "c1\n",
         "c1",
         "3 x y i " + long64 + "\n",
         1,
         "Error parsing config file\n"},
    };
    for (const InfoCase &c : cases) {
        SCOPED_TRACE(c.what);
        // gtest calls SetUp once per test, not per row; this extra call removes the files and the
        // variable of the row before.
        SetUp();
        if (c.env) setenv("PV_CLUSTER_NAME", c.env->c_str(), 1);
        if (c.current) write_file("/var/pv/cfg/current_cluster", *c.current);
        if (c.def) write_file(nodedef(c.key), *c.def);
        // An older error is in place so that success must be seen to clear it and failure to
        // replace it.
        cu_set_error_1(9, nullptr, nullptr, 0, 0, "earlier\n");
        cu_cluster_info_t info;
        // A nonzero fill keeps fields that were never written from passing as empty strings or a
        // zero node number.
        std::memset(&info, 0x55, sizeof info);
        EXPECT_EQ(cu_get_cluster_info_1(&info), c.rc);
        Err e = current_error();
        if (c.rc == 0) {
            EXPECT_EQ(e.id, 0);
            EXPECT_EQ(std::to_string(info.cu_node_number) + " " + info.cu_cluster_ID + " " +
                          info.cu_cluster_name,
                      c.text);
        } else {
            EXPECT_EQ(e.id, c.rc);
            EXPECT_EQ(e.text, c.text);
        }
    }
}

struct IdCase {
    const char *what;
    std::optional<std::string> clusters;
    const char *name;
    int rc;
    const char *id;    // the buffer afterwards
    const char *text;  // the error afterwards
};

TEST_F(Cluster, IdLookUp) {
    const std::string table = "id1 alpha\nidx alphabet\n\nlonely\nid2 beta more\nid3 alpha\n";
    // A name that is not found gives 2 and an emptied id buffer; a missing file or an id that does
    // not fit gives 1 and leaves the buffer at "keep". Of the two alpha lines the first wins, and
    // the one-field line "lonely" is passed over without taking words from the line after it.
    const IdCase cases[] = {
        {"found", table, "beta", 0, "id2", "earlier\n"},
        {"first of two", table, "alpha", 0, "id1", "earlier\n"},
        {"exact names only", table, "alph", 2, "", "No such cluster defined\n"},
        {"a line of one field shifts nothing", "lonely\nid3 gamma\n", "gamma", 0, "id3",
         "earlier\n"},
        {"not defined", table, "gamma", 2, "", "No such cluster defined\n"},
        {"no name", table, nullptr, 2, "", "No such cluster defined\n"},
        {"empty file", "", "alpha", 2, "", "No such cluster defined\n"},
        {"no clusters file", {}, "alpha", 1, "keep", "Error parsing cluster config file\n"},
        {"id too long for the buffer", long64 + " big\n", "big", 1, "keep",
         "Error parsing cluster config file\n"},
        {"63-character id", long63 + " big\n", "big", 0, long63.c_str(), "earlier\n"},
    };
    for (const IdCase &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        if (c.clusters) write_file("/var/pv/cfg/clusters", *c.clusters);
        cu_set_error_1(9, nullptr, nullptr, 0, 0, "earlier\n");
        char id[CU_ID_LEN];
        std::strcpy(id, "keep");
        EXPECT_EQ(cu_get_cluster_ID_1(c.name, id), c.rc);
        EXPECT_STREQ(id, c.id);
        EXPECT_EQ(current_error().text, c.text);  // success leaves the error alone
    }
}

std::vector<std::string> servers(const cu_registry_server_list_t &l) {
    std::vector<std::string> out;
    for (int i = 0; i < l.cu_list_size; ++i) {
        out.push_back(std::string(l.cu_server_list[i].cu_ip_address) + ":" +
                      std::to_string(l.cu_server_list[i].cu_port_number));
    }
    return out;
}

TEST_F(Cluster, RegistryServersOfANamedCluster) {
    write_file("/var/pv/cfg/clusters", "cid cname\nbad/id other\n");
    // The first line describes the node and is not a server. The blank line is skipped, and a tab
    // separates fields as well as a space does.
    write_file(nodedef("cid"), "1 x y cid cname\n10.0.0.1 1234 0 0\n\nhost2\t5678 1 1\n");
    cu_set_error_1(9, nullptr, nullptr, 0, 0, "earlier\n");
    cu_registry_server_list_t list{};
    ASSERT_EQ(cu_get_registry_server_list_1("cname", &list), 0);
    // Success clears the earlier error here, whereas the id look-up leaves it in place.
    EXPECT_EQ(current_error().id, 0);
    EXPECT_EQ(servers(list), (std::vector<std::string>{"10.0.0.1:1234", "host2:5678"}));
    cu_free_registry_server_list_1(&list);
    // The size stays at 2 after the free, so it cannot be used to tell whether the entries are
    // still there.
    EXPECT_EQ(list.cu_list_size, 2);  // the structure is the caller's

    write_file(nodedef("cid"), "1 x y cid cname\n");
    ASSERT_EQ(cu_get_registry_server_list_1("cname", &list), 0);
    // A definition with no server lines is a success with an empty list, which may be freed like a
    // full one.
    EXPECT_EQ(list.cu_list_size, 0);
    cu_free_registry_server_list_1(&list);
}

TEST_F(Cluster, RegistryServersOfTheCurrentClusterComeFromItsIdDirectory) {
    // The look-up takes two steps: the key leads to a first definition, whose id field, theid,
    // names the directory with the server list. The entry "wrong" would show up if the first
    // definition's own servers were used.
    write_file("/var/pv/cfg/current_cluster", "key\n");
    write_file(nodedef("key"), "2 x y theid thename\nwrong 1 0 0\n");
    write_file(nodedef("theid"), "2 x y theid thename\nright 7 0 0\n");
    cu_registry_server_list_t list{};
    ASSERT_EQ(cu_get_registry_server_list_1(nullptr, &list), 0);
    EXPECT_EQ(servers(list), (std::vector<std::string>{"right:7"}));
    cu_free_registry_server_list_1(&list);
}

struct ListCase {
    const char *what;
    std::optional<std::string> def;  // /var/pv/cid/cfg/nodedef.cfg
    const char *name;
    int rc;
    const char *text;
};

TEST_F(Cluster, RegistryServerFailures) {
    // A null name asks for the current cluster, and SetUp has left no current_cluster file. The
    // name other maps to "bad/id", which gives the same error as a missing definition. One bad
    // server line fails the whole call.
    const ListCase cases[] = {
        {"unknown cluster", "1 x y cid cname\n", "nosuch", 2, "No such cluster defined\n"},
        {"no current cluster", "1 x y cid cname\n", nullptr, 1, "Could get current cluster info\n"},
        {"no node definition", {}, "cname", 2, "Cannot open RSL file\n"},
        {"id that is no directory name", {}, "other", 2, "Cannot open RSL file\n"},
        {"empty node definition", "", "cname", 1, "Error parsing config file\n"},
        {"server without a port", "1 x y cid cname\nhost\n", "cname", 1,
         "Error parsing config file\n"},
        {"port not a number", "1 x y cid cname\nhost 80x 0 0\n", "cname", 1,
         "Error parsing config file\n"},
        {"address too long", "1 x y cid cname\n" + long64 + " 1 0 0\n", "cname", 1,
         "Error parsing config file\n"},
    };
    for (const ListCase &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        write_file("/var/pv/cfg/clusters", "cid cname\nbad/id other\n");
        if (c.def) write_file(nodedef("cid"), *c.def);
        // Starts zeroed; the null check below then shows that a failure hands out no list to free.
        cu_registry_server_list_t list{};
        EXPECT_EQ(cu_get_registry_server_list_1(c.name, &list), c.rc);
        Err e = current_error();
        EXPECT_EQ(e.id, c.rc);
        EXPECT_EQ(e.text, c.text);
        EXPECT_EQ(list.cu_server_list, nullptr);
    }
}

TEST_F(Cluster, RegistryServerListOutOfMemory) {
    write_file("/var/pv/cfg/clusters", "cid cname\n");
    write_file(nodedef("cid"), "1 x y cid cname\nh 1 0 0\n");
    cu_registry_server_list_t list{};
    // Armed after the files are written and disarmed before current_error, so the failure is
    // confined to the call under test.
    pv::cu::mem_fail_after(1);
    EXPECT_EQ(cu_get_registry_server_list_1("cname", &list), 1);
    pv::cu::mem_fail_after(0);
    Err e = current_error();
    EXPECT_EQ(e.id, 1);
    EXPECT_EQ(e.text, "Memory allocation failed\n");
    EXPECT_EQ(list.cu_server_list, nullptr);
}

}  // namespace
