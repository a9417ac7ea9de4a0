// The factory table, the shared request mechanics and ZEL.ManagedNode in
// this process: answers recorded as lines, files compared byte for byte,
// publications read off the fake hub's session.
#include <gtest/gtest.h>

#include <pv/has.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "class_support.h"

namespace {

using namespace dmstest;
using rec::Lines;

// A factory that fails by exception, used to see that RMDCreateRccpV1 turns the throw into an
// error and a null result instead of letting it escape.
RMRccpV1 *throwsStd(const char *, rm_object_type, RMRmcpV1 *) {
    throw std::runtime_error("no table");
}

class ManagedNodeClass : public ClassFixture {};

TEST_F(ManagedNodeClass, TheFactoryTableAnswersUnknownClassesAndFailedFactories) {
    // A fatal failure inside a helper only returns from that helper; the wrapper makes the test
    // stop as well, so nothing below runs on a half-built fixture.
    ASSERT_NO_FATAL_FAILURE(start());
    // The last name differs from a real class in letter case alone, so the lookup has to compare
    // case exactly.
    for (const char *name : {"ZEL.Foo", "ZEL.Vnt", "ZEL.managednode"}) {
        SCOPED_TRACE(name);
        cu_error_t *error = nullptr;
        EXPECT_EQ(rmcp->createRCCP(name, &error), nullptr);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->cu_error_id, 0x10007);
        EXPECT_STREQ(error->cu_msg_cat, "ZEL.DMSRM.cat");
        // The catalog number is one above the number printed in the text: 9 goes with 0000-008.
        // The other expectations below follow the same rule, such as 14 with 0000-013.
        EXPECT_EQ(error->cu_msg_num, 9);
        EXPECT_EQ(rec::errText(error), std::string("0000-008 Class name ") + name +
                                           " is not recognized by this resource manager.\n");
        cu_rel_error_1(error);
    }
    // A private table with one entry, so the failing factory is reached under a class name that
    // would otherwise work.
    const RMDClassEntryV1 table[] = {{"ZEL.ManagedNode", throwsStd}};
    cu_error_t *error = nullptr;
    EXPECT_EQ(RMDCreateRccpV1(table, 1, dmsrmCatalog, "ZEL.ManagedNode", rmcp, &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->cu_error_id, 0x18001);
    EXPECT_EQ(rec::errText(error),
              "0000-009 Could not initialize control point for class ZEL.ManagedNode.\n");
    cu_rel_error_1(error);

    // Start-up makes every class of the table.
    NodeAuthenticateRccp::consoleProbe = "/var/pv/no-console";
    DMSRMStartClasses(rmcp);
    for (const char *made :
         {"ZEL.ManagedNode", "ZEL.NodeGroup", "ZEL.NodeAuthenticate", "ZEL.PreManagedNode"})
        EXPECT_NE(rmcp->findRccpByName(made), nullptr) << made;
}

// The recorder turns each answer into a line: v for a value, e for an error with its id and
// message number, i for a bare id, and done for completion. Comparing whole lists therefore fixes
// the order too, with errors ahead of values.
TEST_F(ManagedNodeClass, ClassAttributeRequestsAnswerEveryIdOnceAndComplete) {
    ASSERT_NO_FATAL_FAILURE(makeClass());
    struct Case {
        std::vector<pv_uint32_t> ids;
        Lines lines;
    };
    // In {1, 9, 1, 2} the 9 is unknown and the second 1 is a repeat. Each gets an error, while the
    // first 1 and the 2 are still answered. An empty request is completed at once.
    for (const Case &c : {
             Case{{}, {"done"}},
             Case{{1, 9, 1, 2}, {"e9 0x18000 1", "e1 0x18004 7", "v1=500", "v2=5000", "done"}},
             Case{{0, 3}, {"v0=1", "v3=5", "done"}},
         }) {
        rec::Values r;
        std::vector<pv_uint32_t> ids = c.ids;
        rccp->getClassAttributeValues(&r, ids.data(), static_cast<pv_uint32_t>(ids.size()));
        EXPECT_EQ(r.lines, c.lines);
    }

    // Notification: the first enable answers the value, the second nothing.
    for (const Case &c : {Case{{2, 7}, {"e7 0x18000 1", "v2=5000", "done"}}, Case{{2}, {"done"}}}) {
        rec::Values r;
        std::vector<pv_uint32_t> ids = c.ids;
        rccp->enablePersClassAttrsNotification(&r, ids.data(),
                                               static_cast<pv_uint32_t>(ids.size()));
        EXPECT_EQ(r.lines, c.lines);
    }
    {
        rec::Ids r;
        // Id 2 was enabled just above, and 4 does not exist; the unknown id gets its own error
        // without spoiling the other.
        pv_uint32_t ids[] = {2, 4};
        rccp->disablePersClassAttrsNotification(&r, ids, 2);
        EXPECT_EQ(r.lines, (Lines{"i2", "e4 0x18000 1", "done"}));
    }
    // Monitoring of the class events: the event word is 1.
    {
        rec::Values r;
        // Id 3 is a persistent attribute of the class, as the request for {0, 3} showed, but there
        // is no dynamic attribute 3, so monitoring refuses it.
        rm_monitoring_data d[] = {{0, 0}, {3, 0}, {2, 0}};
        rccp->startMonitoringClassAttrs(&r, d, 3);
        EXPECT_EQ(r.lines, (Lines{"e3 0x18000 1", "v0=event1", "v2=event1", "done"}));
        EXPECT_TRUE(rccp->isClassAttrMonitored(0));
        rec::Ids s;
        // Id 1 was not started, yet stopping it is answered like a success; only the unknown 3 is
        // an error. Id 2 is left out on purpose to show that it stays monitored.
        pv_uint32_t ids[] = {0, 3, 1};
        rccp->stopMonitoringClassAttrs(&s, ids, 3);
        EXPECT_EQ(s.lines, (Lines{"i0", "e3 0x18000 1", "i1", "done"}));
        EXPECT_FALSE(rccp->isClassAttrMonitored(0));
        EXPECT_TRUE(rccp->isClassAttrMonitored(2));
    }
    rec::Simple simple;
    rccp->refreshConfig(&simple);
    rccp->coordinatorElected(&simple);
    EXPECT_EQ(simple.lines, (Lines{"ok", "ok"}));
}

// The cases share one class and run in order, so each after list builds on the cases before it.
// The first moves the timeout to 600, and that value stands until the accepted 2500.
TEST_F(ManagedNodeClass, ClassSetsCheckEachEntryAndTheIntervalRules) {
    ASSERT_NO_FATAL_FAILURE(makeClass());
    // Attribute 2 takes a PV_UINT32, so a signed value is refused for its type even though 7000 by
    // itself would suit the interval.
    rm_attribute_value wrongType{2, PV_INT32, {}};
    wrongType.rm_value.val_int32 = 7000;
    struct Case {
        const char *what;
        std::vector<rm_attribute_value> values;
        Lines lines;
        std::string text;  // of the first error
        Lines after;       // HostResponseTimeout, FpingInterval, powerStatusInterval
    };
    const std::string ok = "done";
    // Worked limits: 2600 exceeds half of 5000, and 900 is below twice 600. 71583 minutes are
    // 4294980000 ms, past the 32-bit maximum of 4294967295, while 71582 would fit. Entry errors,
    // as in the first case, leave the good entries to be written; an interval rule error writes
    // none, so the valid power interval 2 is refused along with the timeout 49.
    for (const Case &c : {
             Case{"read-only, unknown, wrong type, repeated",
                  {u32(0, 2), u32(9, 1), wrongType, u32(1, 600), u32(1, 700)},
                  {"e0 0x10005 6", "e9 0x18000 1", "e2 0x18005 8", "e1 0x18004 7", ok},
                  "0000-005 Attribute Variety is read-only and cannot be set.\n",
                  {"v1=600", "v2=5000", "v3=5", ok}},
             Case{"timeout below 50",
                  {u32(1, 49)},
                  {"e1 0x1 18", ok},
                  "0000-017 Value for HostResponseTimeout attribute must be greater than 50.\n",
                  {"v1=600", "v2=5000", "v3=5", ok}},
             Case{"timeout above half the interval",
                  {u32(1, 2600)},
                  {"e1 0x1 31", ok},
                  "0000-030 Value for HostResponseTimeout attribute cannot be greater than half "
                  "the value of FpingInterval attribute.\n",
                  {"v1=600", "v2=5000", "v3=5", ok}},
             Case{"interval below twice the timeout",
                  {u32(2, 900)},
                  {"e2 0x1 19", ok},
                  "0000-018 Value for FpingInterval attribute must be atleast twice that of the "
                  "HostResponseTimeout attribute.\n",
                  {"v1=600", "v2=5000", "v3=5", ok}},
             Case{"a power interval past 32 bits of milliseconds",
                  {u32(3, 71583)},
                  {"e3 0x1 40", ok},
                  "0000-039 Invalid input.\n",
                  {"v1=600", "v2=5000", "v3=5", ok}},
             Case{"a rule error answers every accepted entry and writes none",
                  {u32(3, 2), u32(1, 49)},
                  {"e3 0x1 18", "e1 0x1 18", ok},
                  "",
                  {"v1=600", "v2=5000", "v3=5", ok}},
             Case{"timeout at half the interval",
                  {u32(1, 2500)},
                  {ok},
                  "",
                  {"v1=2500", "v2=5000", "v3=5", ok}},
             Case{"interval and power interval together",
                  {u32(2, 10000), u32(3, 2)},
                  {ok},
                  "",
                  {"v1=2500", "v2=10000", "v3=2", ok}},
         }) {
        SCOPED_TRACE(c.what);
        rec::Ids r;
        std::vector<rm_attribute_value> values = c.values;
        rccp->setClassAttributeValues(&r, values.data(), static_cast<pv_uint32_t>(values.size()));
        EXPECT_EQ(r.lines, c.lines);
        if (!c.text.empty()) {
            ASSERT_FALSE(r.texts.empty());
            EXPECT_EQ(r.texts[0], c.text);
        }
        // Reading the values back shows what was really stored, which the answers alone would not
        // prove for a refused request.
        rec::Values q;
        pv_uint32_t ids[] = {1, 2, 3};
        rccp->getClassAttributeValues(&q, ids, 3);
        EXPECT_EQ(q.lines, c.after);
    }
    // The last case set both: the status period is the interval in milliseconds, and the power
    // period is 2 minutes times 60000.
    EXPECT_EQ(rccp->statusPeriod(), 10000u);
    EXPECT_EQ(rccp->powerPeriod(), 120000u);
}

// Follows one definition into the row, both files and the poller's list, then sends requests that
// must be refused and checks that none of them left a trace.
TEST_F(ManagedNodeClass, DefinitionWritesTheRowTheFilesAndThePollersAndRefusesBadValues) {
    ASSERT_NO_FATAL_FAILURE(makeClass());
    pv_resource_handle_t n1{};
    ASSERT_TRUE(define({str(2, "n1"), str(13, "Linux"), u64(20, 77)}, &n1));
    EXPECT_EQ(cu_get_resource_class_id_1(&n1), kManagedNode);
    ASSERT_NE(node(n1), nullptr);
    EXPECT_EQ(standin::read_file(ManagedNodeRccp::kAclFile), aclWith({"n1"}));
    EXPECT_EQ(standin::read_file(ManagedNodeRccp::kCfdFile), cfdWith({"n1"}));
    EXPECT_EQ(rccp->monitoredCount(), 1);
    EXPECT_EQ(take_names(rccp->readHostList()), "n1");
    {
        rec::Values r;
        // Id 2 is asked for twice and answered twice, unlike a class attribute request, where the
        // repeat is an error. Id 8 was not given in the define and shows the host name.
        pv_uint32_t ids[] = {2, 8, 1, 13, 20, 2};
        node(n1)->getAttributeValues(&r, ids, 6);
        EXPECT_EQ(r.lines,
                  (Lines{"v2=n1", "v8=n1", "v1=1", "v13=Linux", "v20=77", "v2=n1", "done"}));
    }
    // UniversalId 0 is "none": never a conflict.
    ASSERT_TRUE(define({str(2, "n2"), u64(20, 0)}));
    ASSERT_TRUE(define({u64(20, 0), str(2, "n3")}));

    // Kept as the reference for the refused definitions below, which must leave both files
    // unchanged to the byte.
    const std::string acl = standin::read_file(ManagedNodeRccp::kAclFile);
    const std::string cfd = standin::read_file(ManagedNodeRccp::kCfdFile);
    EXPECT_EQ(acl, aclWith({"n1", "n2", "n3"}));
    // One character over the longest accepted name; the 123-character name at the end of the test
    // takes the other side of the limit.
    const std::string longName(124, 'a');
    struct Case {
        std::vector<rm_attribute_value> values;
        std::string line;
        std::string text;
    };
    // An empty text means that only the ids are compared. The name with line breaks matters most:
    // written as it stands, it would end its entry and start a stanza of its own in the access
    // control file. The blank, the leading dash and the empty name are refused by the same
    // message.
    for (const Case &c : {
             Case{{str(13, "Linux")},
                  "none 0x18006 14",
                  "0000-013 Attribute \"Hostname\" must be specified when defining a new "
                  "resource.\n"},
             Case{{str(2, "n4"), str(8, "n4")},
                  "none 0x18000 3",
                  "0000-002 Attribute \"Name\" cannot be specified when defining a new "
                  "resource.\n"},
             Case{{u32(1, 1), str(2, "n4")}, "none 0x18000 3", ""},
             Case{{str(2, "n1")},
                  "none 0x18000 20",
                  "0000-019 A node with the hostname n1 already exists.\n"},
             Case{{str(2, "n4"), u64(20, 77)},
                  "none 0x18000 21",
                  "0000-020 A node with the specified universalId already exists in the "
                  "management domain.\n"},
             Case{{str(2, "n4"), str(2, "n5")},
                  "none 0x18000 7",
                  "0000-006 Attribute Hostname appears in request more than once.\n"},
             Case{{u32(2, 4)}, "none 0x18005 8", ""},
             Case{{str(24, "x")}, "none 0x18000 1", ""},
             Case{{str(2, "n4\nZEL.ManagedNode\n\tevil * rw")},
                  "none 0x18000 52",
                  "0000-051 Invalid hostname attribute specified for the node.\n"},
             Case{{str(2, "")}, "none 0x18000 52", ""},
             Case{{str(2, "n 4")}, "none 0x18000 52", ""},
             Case{{str(2, "-n4")}, "none 0x18000 52", ""},
             Case{{str(2, longName.c_str())}, "none 0x18000 52", ""},
         }) {
        SCOPED_TRACE(c.line);
        Lines lines;
        std::string text;
        EXPECT_FALSE(define(c.values, nullptr, &lines, &text));
        EXPECT_EQ(lines, Lines{c.line});
        if (!c.text.empty()) {
            EXPECT_EQ(text, c.text);
        }
        // Checked after each case, so the case that left something behind is the one reported.
        EXPECT_EQ(rows(), 3);
        EXPECT_EQ(standin::read_file(ManagedNodeRccp::kAclFile), acl);
        EXPECT_EQ(standin::read_file(ManagedNodeRccp::kCfdFile), cfd);
    }
    // 123 characters are a host name still.
    const std::string longest(123, 'b');
    EXPECT_TRUE(define({str(2, longest.c_str())}));
    // The three nodes from before plus the one with the longest name; none of the refused ones
    // reached the poller.
    EXPECT_EQ(rccp->monitoredCount(), 4);
}

// Fails a write step with EIO when its path contains the text passed as arg, and returns 0 for
// other steps so that they go on. One file can thus fail while the other is updated.
int failOn(void *arg, int op, const char *path) {
    const char *which = static_cast<const char *>(arg);
    return op == vok::kStepWrite && std::strstr(path, which) != nullptr ? EIO : 0;
}

TEST_F(ManagedNodeClass, AFailedFileUpdateStillDefinesTheNodeWithError10) {
    ASSERT_NO_FATAL_FAILURE(makeClass());
    // A writable array, because the hook argument is a void pointer without const, and static,
    // because the hook keeps the address beyond this block.
    static char acl[] = "pvhub.acls";
    ManagedNodeRccp::editorHooks.fault = failOn;
    ManagedNodeRccp::editorHooks.fault_arg = acl;
    pv_resource_handle_t h{};
    Lines lines;
    std::string text;
    // define returns true although an error is answered: the node exists, and error 0xa only
    // reports the incomplete files.
    EXPECT_TRUE(define({str(2, "n1")}, &h, &lines, &text));
    EXPECT_EQ(lines, Lines{"defined 0xa 43"});
    EXPECT_EQ(text,
              "0000-042 Define of the node n1 to the management domain succeeded, but there "
              "were one or more of the following failures.\nHUB acl file update failure.\nCFM "
              "file update failure.\nUse 'tracefmt /var/pv/XK/log/mc/ZEL.DMSRM/trace' command "
              "for more information.\n");
    EXPECT_NE(node(h), nullptr);
    // The access control file still has its starting content, while the other file did get n1, so
    // one failed update does not hold back the next. The message names both files whichever of
    // them failed.
    EXPECT_EQ(standin::read_file(ManagedNodeRccp::kAclFile), "# hub access\n");
    EXPECT_EQ(standin::read_file(ManagedNodeRccp::kCfdFile), cfdWith({"n1"}));
}

TEST_F(ManagedNodeClass, HostNameChangesMoveTheEntriesAndRefuseTakenOrBadNames) {
    ASSERT_NO_FATAL_FAILURE(makeClass());
    pv_resource_handle_t n1{}, n2{};
    ASSERT_TRUE(define({str(2, "n1"), u64(20, 5)}, &n1));
    ASSERT_TRUE(define({str(2, "n2"), u64(20, 6)}, &n2));
    struct Case {
        const char *what;
        std::vector<rm_attribute_value> values;
        Lines lines;
        std::vector<std::string> hosts;  // in the files afterwards
    };
    // The cases run in order on the same node, and only the last one changes its name. Keeping its
    // own name or universal id is no conflict, so the duplicate check has to leave out the node
    // itself.
    for (const Case &c : {
             Case{"its own name", {str(2, "n1")}, {"done"}, {"n1", "n2"}},
             Case{"a taken name", {str(2, "n2")}, {"e2 0x18000 20", "done"}, {"n1", "n2"}},
             Case{"a name with a line break",
                  {str(2, "x\ny")},
                  {"e2 0x18000 52", "done"},
                  {"n1", "n2"}},
             Case{"read-only ones",
                  {str(8, "zz"), u32(1, 3)},
                  {"e8 0x10005 6", "e1 0x10005 6", "done"},
                  {"n1", "n2"}},
             Case{"a taken universal id", {u64(20, 6)}, {"e20 0x3 21", "done"}, {"n1", "n2"}},
             Case{"its own universal id", {u64(20, 5)}, {"done"}, {"n1", "n2"}},
             Case{"a new name", {str(2, "n9"), str(13, "AIX")}, {"done"}, {"n2", "n9"}},
         }) {
        SCOPED_TRACE(c.what);
        rec::Ids r;
        std::vector<rm_attribute_value> values = c.values;
        // The node is looked up by its handle each time, and that still finds it after the rename.
        node(n1)->setAttributeValues(&r, values.data(), static_cast<pv_uint32_t>(values.size()));
        EXPECT_EQ(r.lines, c.lines);
    }
    // Name, id 8, has followed Hostname although a direct set of it was refused above. The
    // universal id is still the one from the definition.
    rec::Values q;
    pv_uint32_t ids[] = {2, 8, 13, 20};
    node(n1)->getAttributeValues(&q, ids, 4);
    EXPECT_EQ(q.lines, (Lines{"v2=n9", "v8=n9", "v13=AIX", "v20=5", "done"}));
    // n1's entries left each stanza, n9's came in at its head.
    EXPECT_EQ(standin::read_file(ManagedNodeRccp::kAclFile), aclWith({"n2", "n9"}));
    EXPECT_EQ(standin::read_file(ManagedNodeRccp::kCfdFile), cfdWith({"n2", "n9"}));
    // The poller's list is renamed along with the files; otherwise the old name would go on being
    // polled.
    EXPECT_EQ(take_names(rccp->readHostList()), "n9,n2");
}

TEST_F(ManagedNodeClass, RemovalAnswersEachHandleAndAFileFailureWith045) {
    ASSERT_NO_FATAL_FAILURE(makeClass());
    pv_resource_handle_t h[3];
    ASSERT_TRUE(define({str(2, "n1")}, &h[0]));
    ASSERT_TRUE(define({str(2, "n2")}, &h[1]));
    ASSERT_TRUE(define({str(2, "n3")}, &h[2]));
    // n1's line went from cfd.conf behind the daemon's back.
    standin::write_file(ManagedNodeRccp::kCfdFile, cfdWith({"n2", "n3"}));
    // Changing bits in a copy of a real handle gives one of the right class that belongs to no
    // resource.
    pv_resource_handle_t unknown = h[0];
    unknown.id.id1 ^= 0x5a5a;
    std::vector<pv_resource_handle_t> handles = {h[0], h[1], unknown, h[2]};
    // The option keeps the management-server resources on the nodes.
    pv_structured_data_t options{};
    options.element_count = 1;
    options.elements[0].data_type = PV_UINT32;
    options.elements[0].value.val_uint32 = 1;
    rec::Undefine r;
    rccp->undefineResources(&r, &options, handles.data(), 4);
    // One line per handle, in request order. The missing cfd.conf line makes the first removal
    // report 0xa, but the node is gone all the same, and the unknown handle in third place does
    // not keep the fourth from being removed.
    EXPECT_EQ(r.lines, (Lines{"h 0xa 46", "h", "h 0x10008 4", "h", "done"}));
    ASSERT_FALSE(r.texts.empty());
    EXPECT_EQ(r.texts[0],
              "0000-045 Node n1 was removed from the management domain, but there were one or "
              "more of the following failures.\nHUB acl file update failure.\nCFM file update "
              "failure.\nProblem in updating the management server information on the "
              "node.\nUse 'tracefmt /var/pv/XK/log/mc/ZEL.DMSRM/trace' command for more "
              "information.\n");
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(rccp->monitoredCount(), 0);
    EXPECT_EQ(node(h[1]), nullptr);
    // With the last node gone the stanzas do not vanish: the expected text ends with each of them
    // again, holding only the default entries for root and the local host.
    EXPECT_EQ(
        standin::read_file(ManagedNodeRccp::kAclFile), aclWith({}) + [] {
            std::string s;
            for (const char *stanza : kStanzas)
                s += std::string(stanza) + "\n" + kRootDefault + kLocalDefault;
            return s;
        }());
    EXPECT_EQ(standin::read_file(ManagedNodeRccp::kCfdFile), cfdWith({}));
}

TEST_F(ManagedNodeClass, ResourceRequestsFollowThePattern) {
    ASSERT_NO_FATAL_FAILURE(makeClass());
    pv_resource_handle_t h{};
    ASSERT_TRUE(define({str(2, "n1"), str(3, "aa:bb")}, &h));
    ManagedNodeRcp *n = node(h);
    {
        rec::Values r;
        // Id 30 is unknown and 3 is repeated, yet v3 appears once, because the first entry has
        // already enabled it. The second request finds both ids enabled and brings no values.
        pv_uint32_t ids[] = {0, 3, 30, 3};
        n->enablePersResourceAttrsNotification(&r, ids, 4);
        EXPECT_EQ(r.lines, (Lines{"e30 0x18000 1", "v0=handle", "v3=aa:bb", "done"}));
        rec::Values again;
        n->enablePersResourceAttrsNotification(&again, ids, 2);
        EXPECT_EQ(again.lines, Lines{"done"});
    }
    {
        rec::Values r;
        rm_monitoring_data d[] = {{1, 0}, {5, 0}, {0, 0}};
        n->startMonitoringResourceAttrs(&r, d, 3);
        // Not polled yet: undetermined.
        EXPECT_EQ(r.lines, (Lines{"e5 0x18000 1", "v1=127", "v0=0", "done"}));
        rec::Ids s;
        pv_uint32_t ids[] = {1, 9};
        n->stopMonitoringResourceAttrs(&s, ids, 2);
        EXPECT_EQ(s.lines, (Lines{"i1", "e9 0x18000 1", "done"}));
        EXPECT_FALSE(n->isMonitored(1));
    }
    {
        rec::Validate r;
        pv_resource_handle_t other = h;
        // A handle off by one in a single field must be refused; it stands between two good ones
        // to show that each is judged by itself.
        other.id.id2 += 1;
        pv_resource_handle_t list[] = {h, other, h};
        rccp->validateResourceHandles(&r, list, 3);
        EXPECT_EQ(r.lines, (Lines{"h", "h 0x10008 4", "h", "done"}));
    }
    struct Select {
        const char *text;
        Lines lines;
    };
    // A selection that matches nothing completes without error, whereas a broken one carries its
    // error in the completion itself. $S is refused here because enumerateSelectResources takes no
    // value to fill it.
    for (const Select &s :
         {Select{"Hostname == \"n1\"", {"h", "done"}}, Select{"Hostname == \"zz\"", {"done"}},
          Select{"Hostname ==", {"done 0x18001 1"}},
          Select{"Hostname == $S", {"done 0x18001 1"}}}) {
        SCOPED_TRACE(s.text);
        rec::Enum r;
        rccp->enumerateSelectResources(&r, s.text);
        EXPECT_EQ(r.lines, s.lines);
    }
    rec::Enum all;
    rccp->enumerateResources(&all);
    EXPECT_EQ(all.lines, (Lines{"h", "done"}));
    struct Act {
        pv_uint32_t id;
        pv_structured_data_t *in;
        Lines lines;
    };
    // Action 0 wants exactly one PV_UINT32: two elements, a signed one and no input at all are
    // refused with the same message. The three structures are freed after the loop, since good is
    // used twice.
    pv_structured_data_t *two = RMMakeSdImmV1(2, PV_UINT32, 1, PV_UINT32, 2);
    pv_structured_data_t *signedOne = RMMakeSdImmV1(1, PV_INT32, 1);
    pv_structured_data_t *good = RMMakeSdImmV1(1, PV_UINT32, 1);
    for (const Act &a :
         {Act{0, two, {"e0 0x18000 40", "done"}}, Act{0, signedOne, {"e0 0x18000 40", "done"}},
          Act{0, nullptr, {"e0 0x18000 40", "done"}}, Act{0, good, {"done"}},
          Act{4, good, {"e4 0x1000e 17", "done"}}}) {
        rec::Action r;
        n->invokeAction(&r, a.id, a.in);
        EXPECT_EQ(r.lines, a.lines);
    }
    std::free(two);
    std::free(signedOne);
    std::free(good);
}

// Calls the partition callback directly, without a poller, to check that the node, its file
// entries and its trusted host entry go together.
TEST_F(ManagedNodeClass, AVanishedPartitionRemovesTheNodeAndItsTrustedHostEntry) {
    ASSERT_NO_FATAL_FAILURE(makeClass());
    pv_resource_handle_t h{};
    ASSERT_TRUE(define({str(2, "n1")}, &h));
    ASSERT_TRUE(define({str(2, "n2")}));
    // A public key blob: 0x12, the bit count, the modulus, the exponent.
    std::vector<unsigned char> key = {0x12, 0x02, 0x00};
    // The bit count 0x0200 is 512, hence 64 modulus bytes after the 3 leading ones. With the last
    // two bytes the blob is 69 long.
    key.resize(3 + 64, 0x5a);
    key.push_back(1);
    key.push_back(3);
    standin::write_file("/var/pv/cfg/pv_has.thl", "");
    for (const char *host : {"n1", "lonely"}) {
        sec_buffer_t token = nullptr;
        ASSERT_EQ(sec_create_host_token(host, static_cast<pv_uint32_t>(key.size()), key.data(),
                                        SEC_HAS_RSA512, &token),
                  0);
        int rc = sec_store_host_token(host, token);
        // Released before the assertion, which would leave the function on failure and leak the
        // token.
        sec_release_host_token(&token);
        ASSERT_EQ(rc, 0) << host;
    }
    // A partition without a node still takes its host's entry along.
    ManagedNodeRccp::PartitionDeleteCB(rccp, "n1");
    // Only n1 has a node, so just one row goes and n2 stays; lonely checks that the entry is
    // removed without a node to lead to it.
    ManagedNodeRccp::PartitionDeleteCB(rccp, "lonely");
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(node(h), nullptr);
    EXPECT_EQ(rccp->monitoredCount(), 1);
    EXPECT_EQ(take_names(rccp->readHostList()), "n2");
    for (const char *host : {"n1", "lonely"}) {
        sec_buffer_t token = nullptr;
        EXPECT_EQ(sec_get_host_token(host, &token), SEC_HAS_NOT_FOUND) << host;
        // Should the lookup unexpectedly succeed, the token it returned still has to be released.
        if (token != nullptr) sec_release_host_token(&token);
    }
    EXPECT_EQ(standin::read_file(ManagedNodeRccp::kCfdFile), cfdWith({"n2"}));
    EXPECT_EQ(standin::read_file(ManagedNodeRccp::kAclFile), aclWith({"n2"}));
}

TEST_F(ManagedNodeClass, DefineOrUpdateMatchesByUniversalIdThenByNameAndRefusesConflicts) {
    ASSERT_NO_FATAL_FAILURE(makeClass());
    pv_resource_handle_t a{}, b{};
    ASSERT_TRUE(define({str(2, "a"), u64(20, 7)}, &a));
    ASSERT_TRUE(define({str(2, "b")}, &b));
    ASSERT_TRUE(define({str(2, "c"), u64(20, 9)}));
    struct Case {
        const char *host;
        pv_uint64_t uid;
        int errorId;  // 0: a match or a new node
        int message;
        int rowsAfter;
    };
    // The order matters, as each case sees the nodes left by the previous ones. The universal id
    // is tried first: 7 finds a, so a2 renames it and the row count stays 3. With 0 only the name
    // can match, and a match is refused if that node has a universal id of its own.
    for (const Case &c : {
             Case{"c", 7, 11, dmsMsg(54), 3},  // uid 7 is a, the name c another node
             Case{"c", 0, 11, dmsMsg(55), 3},  // c has a universal id of its own
             Case{"b", 0, 0, 0, 3},            // b, which has none: updated
             Case{"a2", 7, 0, 0, 3},           // a by its universal id, renamed
             Case{"d", 0, 0, 0, 4},            // nobody: a new node
         }) {
        SCOPED_TRACE(c.host);
        rm_attribute_value values[] = {str(2, c.host), str(13, "Linux")};
        cu_error_t *error = nullptr;
        pv_resource_handle_t *h = rccp->createOrUpdateResource(c.host, c.uid, values, 2, &error);
        if (c.errorId != 0) {
            EXPECT_EQ(h, nullptr);
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->cu_error_id, c.errorId);
            EXPECT_EQ(error->cu_msg_num, c.message);
        } else {
            EXPECT_NE(h, nullptr) << rec::errText(error);
        }
        // The caller owns both results, and this runs for either outcome: the error is null after
        // a success, the handle after a refusal.
        dmsRelease(error);
        std::free(h);
        EXPECT_EQ(rows(), c.rowsAfter);
    }
    rec::Values q;
    pv_uint32_t ids[] = {2, 8, 13};
    node(a)->getAttributeValues(&q, ids, 3);
    EXPECT_EQ(q.lines, (Lines{"v2=a2", "v8=a2", "v13=Linux", "done"}));
    // The rename took a's old entry out and put a new one in, so a2 is expected after b and c,
    // with d, defined last, behind it.
    EXPECT_EQ(standin::read_file(ManagedNodeRccp::kCfdFile), cfdWith({"b", "c", "a2", "d"}));
    // A conversion's host name is checked like any other.
    rm_attribute_value bad[] = {str(2, "x\ny")};
    cu_error_t *error = nullptr;
    node(b)->reInitResAttributeValues(bad, 1, &error);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->cu_msg_num, dmsMsg(51));
    dmsRelease(error);
}

// Runs the whole cycle on a console: the partition files feed the power state, and a partition
// missing from the next cycle takes its node away.
TEST_F(ManagedNodeClass, OnAConsoleThePartitionPollerGivesPowerAndAVanishedPartitionGoes) {
    standin::answer("rpm", "", 0);
    // The first file lists the partitions that exist, the second those that are active. A
    // partition in the first alone is powered off; one in neither has vanished.
    auto partitions = [](const std::string &all, const std::string &active) {
        standin::write_file(standin::dir("getcimstatus") / "files" / "ptnlist.txt", all);
        standin::write_file(standin::dir("getcimstatus") / "files" / "actptnlist.txt", active);
    };
    // The three parts of a line match attributes 7, 5 and 6 of the nodes defined below, in that
    // order: 1*9117*ABC belongs to n1.
    partitions("1*9117*ABC\n2*9117*ABC\n", "1*9117*ABC\n");
    ASSERT_NO_FATAL_FAILURE(makeClass());
    ASSERT_TRUE(rccp->isRunningOnTYK());
    pv_resource_handle_t n1{}, n2{}, n3{};
    ASSERT_TRUE(define({str(2, "n1"), str(7, "1"), str(5, "9117"), str(6, "ABC")}, &n1));
    ASSERT_TRUE(define({str(2, "n2"), str(7, "2"), str(5, "9117"), str(6, "ABC")}, &n2));
    // Without all three parts of the key a node has no partition.
    ASSERT_TRUE(define({str(2, "n3"), str(7, "3")}, &n3));
    EXPECT_EQ(node(n1)->getPowerStatus(), 127u) << "not polled yet";
    EXPECT_EQ(rccp->powerPeriod(), 300000u);
    // Counted before the clock moves, so that the wait below needs a new call and cannot be met by
    // one made at start-up.
    int calls = standin::count("getcimstatus");
    clock.advanceMs(300000);
    ASSERT_TRUE(standin::wait_count("getcimstatus", calls + 1)) << "awaited a partition cycle";
    // Seeing the command called does not mean that its output has been processed, so the state
    // itself is awaited as well.
    ASSERT_TRUE(eventually([&] { return node(n1)->getPowerStatus() == 1; }));
    EXPECT_EQ(node(n2)->getPowerStatus(), 0u);
    EXPECT_EQ(node(n3)->getPowerStatus(), 127u);

    // n2 gets a trusted host entry so that its disappearance can later be observed.
    std::vector<unsigned char> key = {0x12, 0x02, 0x00};
    key.resize(3 + 64, 0x5a);
    key.push_back(1);
    key.push_back(3);
    standin::write_file("/var/pv/cfg/pv_has.thl", "");
    sec_buffer_t token = nullptr;
    ASSERT_EQ(sec_create_host_token("n2", static_cast<pv_uint32_t>(key.size()), key.data(),
                                    SEC_HAS_RSA512, &token),
              0);
    int rc = sec_store_host_token("n2", token);
    sec_release_host_token(&token);
    ASSERT_EQ(rc, 0);

    // n2 leaves both files now; before, it was only missing from the active one, which meant
    // powered off and not removed.
    partitions("1*9117*ABC\n", "1*9117*ABC\n");
    clock.advanceMs(300000);
    // The trusted host entry goes last, after the node's removal.
    auto untrusted = [] {
        sec_buffer_t t = nullptr;
        int rc = sec_get_host_token("n2", &t);
        if (t != nullptr) sec_release_host_token(&t);
        return rc == SEC_HAS_NOT_FOUND;
    };
    // Waiting for this last step lets the checks below read rows, lists and files without waits of
    // their own.
    ASSERT_TRUE(eventually(untrusted)) << "awaited the removal of n2";
    EXPECT_EQ(rows(), 2);
    EXPECT_EQ(node(n2), nullptr);
    EXPECT_NE(node(n1), nullptr);
    EXPECT_EQ(take_names(rccp->readHostList()), "n1,n3");
    EXPECT_EQ(standin::read_file(ManagedNodeRccp::kCfdFile), cfdWith({"n1", "n3"}));
}

TEST_F(ManagedNodeClass, PowerIsPolledOnce20sAfterTheStartThenEveryInterval) {
    ASSERT_NO_FATAL_FAILURE(makeClass());
    // Without a console the power state comes from rpower and not from the partition files.
    ASSERT_FALSE(rccp->isRunningOnTYK());
    pv_resource_handle_t h{};
    ASSERT_TRUE(define({str(2, "n1")}, &h));
    standin::answer("rpower", "n1 on\n", 0);
    EXPECT_EQ(node(h)->getPowerStatus(), 127u) << "not polled yet";
    clock.advanceMs(20000);
    ASSERT_TRUE(standin::wait_count("rpower", 1)) << "awaited the first power poll";
    ASSERT_TRUE(eventually([&] { return node(h)->getPowerStatus() == 1; }));
    // The first poll ran once: nothing more until the interval is up.
    clock.advanceMs(20000);
    // The fake clock cannot show that nothing happens, so this waits 200 ms of real time for a
    // second call that must not come.
    EXPECT_FALSE(standin::wait_count("rpower", 2, std::chrono::milliseconds(200)));
    standin::answer("rpower", "n1 off\n", 0);
    // Two steps of 20000 have passed, so this brings the clock to 300000 in all. The periodic poll
    // is thus counted from the start and not from the first poll, which would put it at 320000.
    clock.advanceMs(300000 - 40000);
    ASSERT_TRUE(standin::wait_count("rpower", 2)) << "awaited the periodic power poll";
    ASSERT_TRUE(eventually([&] { return node(h)->getPowerStatus() == 0; }));
}

}  // namespace
