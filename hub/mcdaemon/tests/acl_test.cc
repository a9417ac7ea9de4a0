// The access control lists: "/var/pv/cfg/pvhub.acls" in the sandbox, the
// built-in lists without it, a faulty file that leaves the lists in force,
// and acl_check on command groups of two classes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cdb/cdb.h"
#include "clients/acl.h"
#include "clients/secthread.h"

namespace {

namespace fs = std::filesystem;

constexpr pv_uint16_t kClassA = 1, kClassB = 3;  // ZEL.A, ZEL.B
constexpr pv_uint16_t kQuery = 10, kEnumerate = 9, kSet = 30, kOnline = 38, kAction = 33;

// Command codes to their command table rights; an action's index travels in
// the command's token.
pv_uint32_t rights_of(const ctb *c, int i, pv_uint32_t *action_index) {
    static const std::map<pv_uint16_t, pv_uint32_t> table = {
        {kQuery, ACL_QUERY},   {kEnumerate, ACL_ENUMERATE}, {kSet, ACL_SET},
        {kOnline, ACL_ONLINE}, {kAction, kAclRightsAction}, {16, kAclRightsQdef}};
    *action_index = c->cmd[i].token;
    return table.at(c->cmd[i].code);
}
pv_uint16_t target_class = kClassA;

rsrc_class_ctrl_t *make_class(const char *name) {
    auto *c = new rsrc_class_ctrl_t{};
    c->name = name;
    c->class_actions.resize(1);
    c->class_actions[0].file.permissions = ACL_ADMIN;
    c->rsrc_actions.resize(1);
    c->rsrc_actions[0].file.permissions = ACL_SET;
    return c;
}

// A command group as the commands room hands it over: commands by code
// (with a token), the identity copied in place, the class flag.
class Group {
  public:
    Group(const char *identity, std::vector<std::pair<pv_uint16_t, pv_uint32_t>> cmds,
          bool class_cmd = false, pv_uint32_t flags = 0, pv_uint8_t kind = 4) {
        size_t size = offsetof(ctb, cmd) + cmds.size() * sizeof(ctb_cmd) + 256;
        mem_.reset(static_cast<ctb *>(std::calloc(1, size)));
        ctb *c = mem_.get();
        c->flags = flags | (class_cmd ? 0x8 : 0);
        c->kind = kind;
        c->commands = static_cast<pv_uint16_t>(cmds.size());
        for (size_t i = 0; i < cmds.size(); ++i) c->cmd[i] = {0, cmds[i].first, cmds[i].second, 0};
        if (identity != nullptr) {
            rec_.reset(make_identity_rec(identity));
            c->identity = rec_.get();
        }
    }
    int check() const { return acl_check(mem_.get(), nullptr); }

  private:
    struct freer {
        void operator()(void *p) const { std::free(p); }
    };
    std::unique_ptr<ctb, freer> mem_;
    std::unique_ptr<identity_rec, freer> rec_;
};

class AclTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cdb_unload_for_tests();
        CDB_max_class_id = 3;
        rsrc_class_ctrl_ptrs =
            static_cast<rsrc_class_ctrl_t **>(std::calloc(4, sizeof(rsrc_class_ctrl_t *)));
        rsrc_class_ctrl_ptrs[kClassA] = make_class("ZEL.A");
        rsrc_class_ctrl_ptrs[kClassB] = make_class("ZEL.B");
        fs::create_directories("/var/pv/cfg");
        fs::remove(kAclPath);
        acl_set_command_source({[](const ctb *) { return target_class; }, rights_of});
        target_class = kClassA;
    }
    void TearDown() override {
        acl_replace_acls(nullptr, nullptr);  // lets go of every list
        acl_set_command_source({});
        cdb_unload_for_tests();
        fs::remove(kAclPath);
    }
    static void write_file(const std::string &text) { std::ofstream(kAclPath) << text; }
    // Refreshes and returns what went to standard error.
    static std::string refresh(int expect_rc, int restricted = 0) {
        ::testing::internal::CaptureStderr();
        int rc = acl_refresh(restricted);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, expect_rc) << err;
        return err;
    }
};

struct Case {
    const char *identity;  // null: a group without one
    pv_uint16_t class_id;
    bool class_cmd;
    std::vector<std::pair<pv_uint16_t, pv_uint32_t>> cmds;
    int expected;
};

void expect_cases(const std::vector<Case> &cases) {
    for (const Case &k : cases) {
        target_class = k.class_id;
        EXPECT_EQ(Group(k.identity, k.cmds, k.class_cmd).check(), k.expected)
            << (k.identity ? k.identity : "(none)") << " class " << k.class_id << " code "
            << k.cmds[0].first;
    }
}

TEST_F(AclTest, BuiltInListsWithoutTheFile) {
    EXPECT_EQ(refresh(0), "");
    expect_cases({
        {"root@LOCALHOST", kClassA, false, {{kSet, 0}}, 0},
        {"root@LOCALHOST", kClassB, true, {{kOnline, 0}}, 0},
        {"root@LOCALHOST", kClassA, true, {{kAction, 0}}, 1},   // rw holds no a
        {"root@LOCALHOST", kClassA, false, {{kAction, 0}}, 0},  // resource action needs s
        {"joe@LOCALHOST", kClassA, false, {{kQuery, 0}}, 0},
        {"joe@LOCALHOST", kClassB, true, {{kEnumerate, 0}}, 0},
        {"joe@LOCALHOST", kClassA, false, {{kSet, 0}}, 1},
        {"joe@hostB", kClassA, false, {{kQuery, 0}}, 1},
        {"UNAUTHENT", kClassA, false, {{kQuery, 0}}, 1},
        {nullptr, kClassA, false, {{kQuery, 0}}, 1},
        {"root@LOCALHOST", 2, false, {{kQuery, 0}}, 1},  // no class, no list
    });
    EXPECT_EQ(acl_of_class(kClassA), acl_of_class(kClassB));
    EXPECT_EQ(acl_of_class(kClassA)->ref_count, 2u);
}

TEST_F(AclTest, RestrictedListAndTheFullOneAfterIt) {
    write_file("ZEL.A\n joe@hostB * r\n");  // not read by the restricted refresh
    EXPECT_EQ(refresh(0, 1), "");
    expect_cases({
        {"root@LOCALHOST", kClassA, false, {{kSet, 0}}, 0},
        {"joe@LOCALHOST", kClassA, false, {{kQuery, 0}}, 1},
        {"joe@hostB", kClassA, false, {{kQuery, 0}}, 1},
    });
    fs::remove(kAclPath);
    refresh(0);  // all three built-in lines again
    expect_cases({{"joe@LOCALHOST", kClassA, false, {{kQuery, 0}}, 0}});
}

TEST_F(AclTest, FileEntriesMatchAndNeverFallBack) {
    write_file(
        "# classes of the test\n"
        "ZEL.A   // the first class\n"
        "\t*  C  r   extra words\n"
        "  hostB R q \"//\" words\n"
        "  joe   R rwa\n"
        "\n"
        "ZEL.B\n"
        " UNAUTHENT C r // not s\n"
        " ann@hostC * rwa\n"
        "OTHER\n"
        " UNAUTHENT * rwa\n");
    EXPECT_EQ(refresh(0), "");
    const acl_t *a = acl_of_class(kClassA);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->count, 3u);
    EXPECT_EQ(std::string(a->entries[0]->user), "*");
    EXPECT_EQ(a->entries[0]->flags, ACL_MATCH_ANY);
    EXPECT_EQ(a->entries[1]->types, ACL_OBJ_RSRC);
    EXPECT_EQ(std::string(a->entries[1]->user), "hostB");
    EXPECT_EQ(a->entries[1]->perms, ACL_QUERY);  // the quoted slashes are a word beyond
    expect_cases({
        // "*" admits authenticated clients, never UNAUTHENT, and OTHER is
        // no fallback for a class with its own stanza.
        {"joe@hostB", kClassA, true, {{kQuery, 0}}, 0},
        {"UNAUTHENT", kClassA, true, {{kQuery, 0}}, 1},
        {nullptr, kClassA, true, {{kQuery, 0}}, 1},
        {"UNAUTHENT", kClassB, true, {{kQuery, 0}}, 0},
        {nullptr, kClassB, true, {{kQuery, 0}}, 0},
        {"UNAUTHENT", kClassB, true, {{kSet, 0}}, 1},
        {"UNAUTHENT", kClassB, false, {{kQuery, 0}}, 1},  // C only
        // The first matching entry decides: hostB's q before joe's rwa.
        {"joe@hostB", kClassA, false, {{kSet, 0}}, 1},
        // A user name alone is no host part.
        {"joe@hostD", kClassA, false, {{kQuery, 0}}, 1},
        {"ann@hostC", kClassB, false, {{kSet, 0}}, 0},
        {"bob@hostC", kClassB, false, {{kQuery, 0}}, 1},
        // Action rights come from the definition at the index; out of
        // range is refused.
        {"ann@hostC", kClassB, true, {{kAction, 0}}, 0},
        {"ann@hostC", kClassB, true, {{kAction, 1}}, 1},
        {"ann@hostC", kClassB, false, {{kAction, 0xFFFFFFFF}}, 1},
        // Definition queries are never refused by the lists.
        {"ann@hostC", kClassB, true, {{16, 0}}, 0},
    });
}

TEST_F(AclTest, PeerIdentitiesNeverMatchLocalhostEntries) {
    // A command received from a peer (0x8000000) carries the identity its
    // client has on the other node: "LOCALHOST" there is not this node.
    write_file(
        "ZEL.A\n root@LOCALHOST * rw\n LOCALHOST * r\n joe@hostB * r\n"
        "ZEL.B\n * * r\n");
    refresh(0);
    struct PeerCase {
        const char *identity;
        pv_uint16_t class_id;
        bool from_peer;
        int expected;
    } cases[] = {
        {"root@LOCALHOST", kClassA, false, 0}, {"root@LOCALHOST", kClassA, true, 1},
        {"ann@LOCALHOST", kClassA, false, 0},  {"ann@LOCALHOST", kClassA, true, 1},
        {"joe@hostB", kClassA, true, 0},       {"joe@hostC", kClassA, true, 1},
        {"root@LOCALHOST", kClassB, true, 0},  // "*" is no LOCALHOST entry
    };
    for (const PeerCase &k : cases) {
        target_class = k.class_id;
        EXPECT_EQ(Group(k.identity, {{kQuery, 0}}, false, k.from_peer ? 0x8000000 : 0).check(),
                  k.expected)
            << k.identity << " class " << k.class_id << (k.from_peer ? " from a peer" : "");
    }
}

TEST_F(AclTest, GroupIsRefusedAsAWhole) {
    write_file("ZEL.A\n joe@hostB * r\n");
    refresh(0);
    expect_cases({
        {"joe@hostB", kClassA, false, {{kQuery, 0}, {kSet, 0}}, 1},
        {"joe@hostB", kClassA, false, {{kSet, 0}, {kQuery, 0}}, 1},
        {"joe@hostB", kClassA, false, {{kQuery, 0}, {kEnumerate, 0}}, 0},
    });
}

TEST_F(AclTest, UncheckedGroups) {
    // No lists at all: only what is not checked may run.
    Group internal(nullptr, {{kSet, 0}}, false, 0x2);
    Group multi(nullptr, {{kSet, 0}}, false, 0, 5);
    Group sami(nullptr, {{kSet, 0}}, false, 0, 7);
    Group client("root@LOCALHOST", {{kQuery, 0}});
    EXPECT_EQ(internal.check(), 0);
    EXPECT_EQ(multi.check(), 0);
    EXPECT_EQ(sami.check(), 0);
    EXPECT_EQ(client.check(), 1);
    refresh(0);
    acl_set_command_source({});  // nothing tells the class or the rights
    EXPECT_EQ(client.check(), 1);
}

TEST_F(AclTest, FaultyFileKeepsThePreviousLists) {
    write_file("ZEL.A\n joe@hostB * q\n");
    refresh(0);
    const acl_t *before = acl_of_class(kClassA);
    struct Bad {
        const char *text;
        std::string message;
    } cases[] = {
        {"ZEL.A\n joe@hostB * rq\n",
         "2610-226 In the ACL file /var/pv/cfg/pvhub.acls an invalid permission is specified on "
         "line 2.\n"},
        {"# lead\n root@LOCALHOST * r\nZEL.A\n x * r\n",
         "2610-220 In the ACL file /var/pv/cfg/pvhub.acls the entry on line 2 is not within a "
         "stanza.\n"},
        {"ZEL.A\n x * rx\n", "2610-226"},
        {"ZEL.A\n x\n", "2610-221"},
        {"ZEL.C\n x * r\n", "2610-222"},
        {"ZEL.A\n x * r\nOTHER\n x * r\nZEL.A\n y * r\n", "2610-223"},
        {"ZEL.A\n\n# none\nZEL.B\n x * r\n",
         "2610-224 In the ACL file /var/pv/cfg/pvhub.acls no entries were found for the class "
         "specified on line 1.\n"},
        {"ZEL.A\n x * r\nOTHER\n", "2610-224"},
        {"ZEL.A\n x CR r\n", "2610-225"},
        {"ZEL.A\n x c r\n", "2610-225"},
        {"# only\n  \" // \"\n",
         "2610-227 The ACL file /var/pv/cfg/pvhub.acls contains no ACLs.\n"},
    };
    for (const Bad &b : cases) {
        write_file(b.text);
        pv_int32_t created = counter(DC_ACL_CREATED), freed = counter(DC_ACL_FREED);
        std::string err = refresh(1);
        EXPECT_EQ(err.compare(0, b.message.size(), b.message), 0) << b.text << " -> " << err;
        EXPECT_EQ(counter(DC_ACL_CREATED) - created, counter(DC_ACL_FREED) - freed) << b.text;
        EXPECT_EQ(acl_of_class(kClassA), before) << b.text;
        expect_cases({{"joe@hostB", kClassA, false, {{kQuery, 0}}, 0},
                      {"joe@hostB", kClassA, false, {{kSet, 0}}, 1},
                      {"root@LOCALHOST", kClassA, false, {{kQuery, 0}}, 1}});
    }
    // A file that cannot be opened (here a link to itself) keeps them too.
    fs::remove(kAclPath);
    fs::create_symlink(kAclPath, kAclPath);
    EXPECT_EQ(refresh(1),
              "2610-219 Cannot open the ACL file /var/pv/cfg/pvhub.acls, error number returned by "
              "fopen() is " +
                  std::to_string(ELOOP) + ".\n");
    EXPECT_EQ(acl_of_class(kClassA), before);
}

TEST_F(AclTest, ReplacedListsAreFreedWithTheirLastClass) {
    write_file("ZEL.A\n x * r\nOTHER\n y * r\n");
    pv_int32_t created = counter(DC_ACL_CREATED), freed = counter(DC_ACL_FREED);
    refresh(0);
    EXPECT_EQ(counter(DC_ACL_CREATED) - created, 2);
    EXPECT_EQ(acl_of_class(kClassB)->ref_count, 1u);
    write_file("ZEL.A\n x * r\nZEL.B\n y * r\n");  // OTHER unused: freed at once
    refresh(0);
    EXPECT_EQ(counter(DC_ACL_CREATED) - created, 4);
    EXPECT_EQ(counter(DC_ACL_FREED) - freed, 2);
    acl_replace_acls(nullptr, nullptr);
    EXPECT_EQ(counter(DC_ACL_FREED) - freed, 4);
}

}  // namespace
