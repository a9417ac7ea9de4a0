/*
 * Calls the entries of the framework's method tables as the resource manager would and checks both
 * ends: which C++ operation was reached with which arguments, and which response entries were
 * called on the way back. The operations write to opLog and the fake library keeps its calls, so
 * both are cleared before each step that is checked. One large table covers the normal path of the
 * stubs. The other tests cover deleted resources, deferred answers, exceptions, double completion
 * and library defaults, partly through the trace records.
 */
#include <pv/rmf.h>
#include <pv/tr_file.h>

#include <cstring>
#include <stdexcept>

#include "control_support.h"

namespace rmftest {
namespace {

// Stand-ins for request arguments the stubs pass on as they are.
pv_uint32_t ids[3] = {4, 5, 6};
// Attribute ids differ between the arrays: 4 to 6 in ids, 7 and 8 in values, 9 and 11 in monitors.
// An answer that names an attribute thus shows which request it came from.
rm_attribute_value values[2] = {{7, PV_INT32, {}}, {8, PV_INT32, {}}};
rm_monitoring_data monitors[2] = {{9, 10}, {11, 12}};
pv_resource_handle_t handles[2] = {{3, {1, 0, 0, 0}}, {3, {2, 0, 0, 0}}};
// This and the similar pointers below are made-up addresses that point at nothing. They may be
// handed on and compared but not read, and their different values make swapped arguments show up.
auto *sd = reinterpret_cast<pv_structured_data_t *>(0x5d);
auto *acl = reinterpret_cast<pv_binary_t *>(0xac1);
auto *constraint = reinterpret_cast<hub_constraint_t *>(0xc0);
auto *resolved = reinterpret_cast<hub_constraint_resolved_t *>(0xc1);
auto *alternates = reinterpret_cast<hub_constraint_alternate_resource_t *>(0xc2);
const char *selectText = "Name like 'a%'";
auto *dataBlock = reinterpret_cast<void *>(0xda);
pv_uint32_t nodes[2] = {1, 2};

// Adds one logging resource to the class that ControlTest sets up. The members are public because
// the table rows reach them through a StubTest reference, from lambdas in the bodies of derived
// test classes, where protected access through the base type is not allowed.
class StubTest : public ControlTest {
  public:
    void SetUp() override {
        ControlTest::SetUp();
        h = handle(1);
        // Must follow ControlTest::SetUp, as it needs the class object rccp. The resource is given
        // the address of destroyed, which lets a test see when the object is gone.
        rcp = new LogResource(&h, rccp, &destroyed);
        // Drops the calls made while setting up, so that a test finds only its own.
        fake.clear();
    }
    // Hands out the table of the class object itself, so calling an entry goes through the same
    // function pointer that is stored there; p does the same for resources.
    rm_RCCP_methods &c() { return *rccp->getRccpMethods(); }
    rm_RCP_methods &p() { return *rccp->getRcpMethods(); }

    pv_resource_handle_t h{};
    LogResource *rcp = nullptr;
    int destroyed = 0;
};

// One table entry and what is expected of it. An empty op means that the operation log is not
// checked for the row, as for the two class binding entries.
struct Row {
    const char *entry;
    // Calls the table entry; returns the record it answered through.
    std::function<const void *(StubTest &)> call;
    std::string op;
    Args args;
    std::string answer;  // the record's first entry reached, "" for none
};

// There is one static record per response type, filled anew at each call. Its address therefore
// stays valid after the row's lambda has returned and can be compared with the one the fake saw,
// but a second call for the same type overwrites the first record.
template <class R>
R *rec() {
    static R r;
    r = loggingRecord<R>();
    return &r;
}

TEST_F(StubTest, EveryStubReachesItsOperationWithItsArgumentsAndResponseKind) {
    rm_bind_RCCP_data bindClass[1] = {{3, reinterpret_cast<rm_lib_token_t>(0x31)}};
    RMRccpV1 *classes[1] = {rccp};
    rm_bind_RCP_data bindRes[1] = {{&handles[0], reinterpret_cast<rm_lib_token_t>(0x32)}};
    RMRcpV1 *rcps[1] = {nullptr};
    cu_error_t *err = nullptr;
    // Makes a real error object for the rows that pass one on. This test owns it and releases it
    // after the loop.
    RMPkgCommonErrorV1(RM_COMMON_ERROR(0), nullptr, &err);
    const std::vector<Row> rows = {
        {"BindRCCP",
         [&](StubTest &) {
             auto *r = rec<rm_bind_RCCP_response>();
             // Binding a class is called through the table that the fake was given at
             // initialization, with the manager object, and is answered without a logged
             // operation. The token 0x31 set here is taken away again by the next row, so these
             // two must keep their order.
             fake.initTable.BindRCCP(rmcp, r, bindClass, 1);
             return r;
         },
         "",
         {},
         "BindRCCPResponse"},
        {"UnbindRCCP",
         [&](StubTest &) {
             auto *r = rec<rm_unbind_RCCP_response>();
             fake.initTable.UnbindRCCP(rmcp, r, reinterpret_cast<rm_object_handle_t *>(classes), 1);
             return r;
         },
         "",
         {},
         "UnbindRCCPResponse"},
        {"AsyncError",
         [&](StubTest &) {
             // There is no response record for this entry, so the row returns null and expects no
             // answer. The log holds 0x10000 in the place of err, a number and not the address;
             // the SendMessageError row expects the address itself.
             fake.initTable.AsyncError(rmcp, RM_ASYNC_ERROR_SEVERE, 17, err);
             return nullptr;
         },
         "asyncError",
         {1, 17, 0x10000},
         ""},
        {"BindRCP",
         [&](StubTest &t) {
             auto *r = rec<rm_bind_RCP_response>();
             // From here on the calls go through the class table, with the class object as the
             // first argument. That object picks the operation's target and is not part of the
             // logged arguments.
             t.c().BindRCP(rccp, r, bindRes, 1);
             return r;
         },
         "bindRCP",
         {word(bindRes), 1},
         "ResponseComplete"},
        {"UnbindRCP",
         [&](StubTest &t) {
             auto *r = rec<rm_unbind_RCP_response>();
             // The single element is null. What is compared is the address of the array and the
             // count, so the row needs no second resource.
             t.c().UnbindRCP(rccp, r, reinterpret_cast<rm_object_handle_t *>(rcps), 1);
             return r;
         },
         "unbindRCP",
         {word(rcps), 1},
         "ResponseComplete"},
        {"EnumerateResources",
         [&](StubTest &t) {
             auto *r = rec<rm_enum_resources_response>();
             t.c().EnumerateResources(rccp, r);
             return r;
         },
         "enumerateResources",
         {},
         "ResponseComplete"},
        {"EnumerateSelectResources",
         [&](StubTest &t) {
             auto *r = rec<rm_enum_resources_response>();
             t.c().EnumerateSelectResources(rccp, r, selectText);
             return r;
         },
         "enumerateSelectResources",
         {word(selectText)},
         "ResponseComplete"},
        {"StartMonitoringMatchSet",
         [&](StubTest &t) {
             auto *r = rec<rm_enum_resources_response>();
             // The registration id needs more than 32 bits. Cut to 32 it would arrive as 0x8123
             // and the comparison would fail.
             t.c().StartMonitoringMatchSet(rccp, r, selectText, 0x500008123ull, 2);
             return r;
         },
         "startMonitoringMatchSet",
         {word(selectText), 0x500008123ull, 2},
         "ResponseComplete"},
        {"StopMonitoringMatchSet",
         [&](StubTest &t) {
             auto *r = rec<rm_simple_response>();
             t.c().StopMonitoringMatchSet(rccp, r, 0x500008124ull);
             return r;
         },
         "stopMonitoringMatchSet",
         {0x500008124ull},
         "SimpleResponse"},
        {"ValidateResourceHandles",
         [&](StubTest &t) {
             auto *r = rec<rm_validate_handles_response>();
             t.c().ValidateResourceHandles(rccp, r, handles, 2);
             return r;
         },
         "validateResourceHandles",
         {word(handles), 2},
         "ResponseComplete"},
        {"DefineResource",
         [&](StubTest &t) {
             auto *r = rec<rm_define_resource_response>();
             // The answer has an entry of its own, DefineResourceResponse, while the undefine row
             // below, which takes a list of handles, ends with ResponseComplete.
             t.c().DefineResource(rccp, r, sd, values, 2);
             return r;
         },
         "defineResource",
         {word(sd), word(values), 2},
         "DefineResourceResponse"},
        {"UndefineResources",
         [&](StubTest &t) {
             auto *r = rec<rm_undefine_resources_response>();
             t.c().UndefineResources(rccp, r, sd, handles, 2);
             return r;
         },
         "undefineResources",
         {word(sd), word(handles), 2},
         "ResponseComplete"},
        {"RefreshConfig",
         [&](StubTest &t) {
             auto *r = rec<rm_simple_response>();
             t.c().RefreshConfig(rccp, r);
             return r;
         },
         "refreshConfig",
         {},
         "SimpleResponse"},
        {"PerformIntegrityChecks",
         [&](StubTest &t) {
             auto *r = rec<rm_integrity_check_response>();
             t.c().PerformIntegrityChecks(rccp, r, 2, 5);
             return r;
         },
         "performIntegrityChecks",
         {2, 5},
         "ResponseComplete"},
        {"GetClassAttributeValues",
         [&](StubTest &t) {
             auto *r = rec<rm_attribute_value_response>();
             t.c().GetClassAttributeValues(rccp, r, ids, 3);
             return r;
         },
         "getClassAttributeValues",
         {word(ids), 3},
         "ResponseComplete"},
        {"SetClassAttributeValues",
         [&](StubTest &t) {
             auto *r = rec<rm_attribute_id_response>();
             t.c().SetClassAttributeValues(rccp, r, values, 2);
             return r;
         },
         "setClassAttributeValues",
         {word(values), 2},
         "ResponseComplete"},
        {"InvokeClassAction",
         [&](StubTest &t) {
             auto *r = rec<rm_action_response>();
             // Action 21 is for the class and 22 for the resource row further down, so one stub
             // standing in for the other would be noticed.
             t.c().InvokeClassAction(rccp, r, 21, sd);
             return r;
         },
         "invokeClassAction",
         {21, word(sd)},
         "ResponseComplete"},
        {"CoordinatorElected",
         [&](StubTest &t) {
             auto *r = rec<rm_simple_response>();
             t.c().CoordinatorElected(rccp, r);
             return r;
         },
         "coordinatorElected",
         {},
         "SimpleResponse"},
        {"EnablePersClassAttrsNotification",
         [&](StubTest &t) {
             auto *r = rec<rm_attribute_value_response>();
             t.c().EnablePersClassAttrsNotification(rccp, r, ids, 3);
             return r;
         },
         "enablePersClassAttrsNotification",
         {word(ids), 3},
         "ResponseComplete"},
        {"DisablePersClassAttrsNotification",
         [&](StubTest &t) {
             auto *r = rec<rm_attribute_id_response>();
             t.c().DisablePersClassAttrsNotification(rccp, r, ids, 3);
             return r;
         },
         "disablePersClassAttrsNotification",
         {word(ids), 3},
         "ResponseComplete"},
        {"StartMonitoringClassAttrs",
         [&](StubTest &t) {
             auto *r = rec<rm_attribute_value_response>();
             t.c().StartMonitoringClassAttrs(rccp, r, monitors, 2);
             return r;
         },
         "startMonitoringClassAttrs",
         {word(monitors), 2},
         "ResponseComplete"},
        {"StopMonitoringClassAttrs",
         [&](StubTest &t) {
             auto *r = rec<rm_attribute_id_response>();
             t.c().StopMonitoringClassAttrs(rccp, r, ids, 3);
             return r;
         },
         "stopMonitoringClassAttrs",
         {word(ids), 3},
         "ResponseComplete"},
        {"JoinPhase0",
         [&](StubTest &t) {
             auto *r = rec<rm_simple_response>();
             t.c().JoinPhase0(rccp, r);
             return r;
         },
         "joinPhase0",
         {},
         "SimpleResponse"},
        {"JoinPhase1",
         [&](StubTest &t) {
             auto *r = rec<rm_simple_response>();
             t.c().JoinPhase1(rccp, r);
             return r;
         },
         "joinPhase1",
         {},
         "SimpleResponse"},
        {"MessageReceived",
         [&](StubTest &t) {
             // Like the other notifications without a response record, this one only has to reach
             // the operation. The data block is passed as address and length and is not read.
             t.c().MessageReceived(rccp, 3, dataBlock, 40);
             return nullptr;
         },
         "messageReceived",
         {3, word(dataBlock), 40},
         ""},
        {"SendMessageError",
         [&](StubTest &t) {
             t.c().SendMessageError(rccp, 4, nodes, 2, err);
             return nullptr;
         },
         "sendMessageError",
         {4, word(nodes), 2, word(err)},
         ""},
        {"ConnectionChanged",
         [&](StubTest &t) {
             // The enumerator arrives in the log as its number, 2.
             t.c().ConnectionChanged(rccp, RM_HUB_RECOVERY_COMPLETE);
             return nullptr;
         },
         "connectionChanged",
         {2},
         ""},
        {"GetClassACL",
         [&](StubTest &t) {
             auto *r = rec<rm_get_acl_response>();
             t.c().GetClassACL(rccp, r);
             return r;
         },
         "getClassACL",
         {},
         "GetAclResponse"},
        {"SetClassACL",
         [&](StubTest &t) {
             auto *r = rec<rm_simple_response>();
             t.c().SetClassACL(rccp, r, acl);
             return r;
         },
         "setClassACL",
         {word(acl)},
         "SimpleResponse"},
        {"GetNewResourceACL",
         [&](StubTest &t) {
             auto *r = rec<rm_get_acl_response>();
             t.c().GetNewResourceACL(rccp, r);
             return r;
         },
         "getNewResourceACL",
         {},
         "GetAclResponse"},
        {"SetNewResourceACL",
         [&](StubTest &t) {
             auto *r = rec<rm_simple_response>();
             t.c().SetNewResourceACL(rccp, r, acl);
             return r;
         },
         "setNewResourceACL",
         {word(acl)},
         "SimpleResponse"},
        // resources
        {"GetAttributeValues",
         [&](StubTest &t) {
             auto *r = rec<rm_attribute_value_response>();
             // The rows from here on use the resource table and pass the resource object where the
             // class rows pass the class object.
             t.p().GetAttributeValues(t.rcp, r, ids, 3);
             return r;
         },
         "getAttributeValues",
         {word(ids), 3},
         "ResponseComplete"},
        {"SetAttributeValues",
         [&](StubTest &t) {
             auto *r = rec<rm_attribute_id_response>();
             t.p().SetAttributeValues(t.rcp, r, values, 2);
             return r;
         },
         "setAttributeValues",
         {word(values), 2},
         "ResponseComplete"},
        {"InvokeAction",
         [&](StubTest &t) {
             auto *r = rec<rm_action_response>();
             t.p().InvokeAction(t.rcp, r, 22, sd);
             return r;
         },
         "invokeAction",
         {22, word(sd)},
         "ResponseComplete"},
        {"EnumerateConstraints",
         [&](StubTest &t) {
             auto *r = rec<rm_enum_constraints_response>();
             t.p().EnumerateConstraints(t.rcp, r);
             return r;
         },
         "enumerateConstraints",
         {},
         "ResponseComplete"},
        {"DefineConstraint",
         [&](StubTest &t) {
             auto *r = rec<rm_simple_response>();
             t.p().DefineConstraint(t.rcp, r, constraint);
             return r;
         },
         "defineConstraint",
         {word(constraint)},
         "SimpleResponse"},
        {"UndefineConstraint",
         [&](StubTest &t) {
             auto *r = rec<rm_simple_response>();
             t.p().UndefineConstraint(t.rcp, r, 23);
             return r;
         },
         "undefineConstraint",
         {23},
         "SimpleResponse"},
        {"EnablePersResourceAttrsNotification",
         [&](StubTest &t) {
             auto *r = rec<rm_attribute_value_response>();
             t.p().EnablePersResourceAttrsNotification(t.rcp, r, ids, 3);
             return r;
         },
         "enablePersResourceAttrsNotification",
         {word(ids), 3},
         "ResponseComplete"},
        {"DisablePersResourceAttrsNotification",
         [&](StubTest &t) {
             auto *r = rec<rm_attribute_id_response>();
             t.p().DisablePersResourceAttrsNotification(t.rcp, r, ids, 3);
             return r;
         },
         "disablePersResourceAttrsNotification",
         {word(ids), 3},
         "ResponseComplete"},
        {"StartMonitoringResourceAttrs",
         [&](StubTest &t) {
             auto *r = rec<rm_attribute_value_response>();
             t.p().StartMonitoringResourceAttrs(t.rcp, r, monitors, 2);
             return r;
         },
         "startMonitoringResourceAttrs",
         {word(monitors), 2},
         "ResponseComplete"},
        {"StopMonitoringResourceAttrs",
         [&](StubTest &t) {
             auto *r = rec<rm_attribute_id_response>();
             t.p().StopMonitoringResourceAttrs(t.rcp, r, ids, 3);
             return r;
         },
         "stopMonitoringResourceAttrs",
         {word(ids), 3},
         "ResponseComplete"},
        {"Online",
         [&](StubTest &t) {
             auto *r = rec<rm_simple_response>();
             // Four arguments of different kinds, with the trailing 2 as the count for the
             // resolved constraints, check that none is dropped or moved on the way to the
             // operation.
             t.p().Online(t.rcp, r, 5, sd, resolved, 2);
             return r;
         },
         "online",
         {5, word(sd), word(resolved), 2},
         "SimpleResponse"},
        {"Offline",
         [&](StubTest &t) {
             auto *r = rec<rm_simple_response>();
             t.p().Offline(t.rcp, r, sd);
             return r;
         },
         "offline",
         {word(sd)},
         "SimpleResponse"},
        {"Reset",
         [&](StubTest &t) {
             auto *r = rec<rm_simple_response>();
             t.p().Reset(t.rcp, r, sd);
             return r;
         },
         "reset",
         {word(sd)},
         "SimpleResponse"},
        {"ConstraintAdvisory",
         [&](StubTest &t) {
             auto *r = rec<rm_simple_response>();
             t.p().ConstraintAdvisory(t.rcp, r, alternates, 2);
             return r;
         },
         "constraintAdvisory",
         {word(alternates), 2},
         "SimpleResponse"},
        {"GetControlLog",
         [&](StubTest &t) {
             auto *r = rec<rm_get_control_log_response>();
             t.p().GetControlLog(t.rcp, r, 24);
             return r;
         },
         "getControlLog",
         {24},
         "ResponseComplete"},
        {"GetResourceACL",
         [&](StubTest &t) {
             auto *r = rec<rm_get_acl_response>();
             t.p().GetResourceACL(t.rcp, r);
             return r;
         },
         "getResourceACL",
         {},
         "GetAclResponse"},
        {"SetResourceACL",
         [&](StubTest &t) {
             auto *r = rec<rm_simple_response>();
             t.p().SetResourceACL(t.rcp, r, acl);
             return r;
         },
         "setResourceACL",
         {word(acl)},
         "SimpleResponse"},
    };
    // Guards the table itself: a row lost in an edit would otherwise go unnoticed.
    ASSERT_EQ(rows.size(), 48u);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.entry);
        // Both logs start empty for each row, so index 0 below is the first thing this row caused.
        opLog().clear();
        fake.clear();
        const void *record = row.call(*this);
        if (!row.op.empty()) {
            // An assertion and not an expectation, because the next lines read element 0. It also
            // catches a stub that calls its operation twice.
            ASSERT_EQ(opLog().size(), 1u);
            EXPECT_EQ(opLog()[0].first, row.op);
            EXPECT_EQ(opLog()[0].second, row.args);
        }
        auto calls = fake.calls();
        if (row.answer.empty()) {
            // rfind with position 0 asks whether the name starts with "Get". A row without an
            // answer may still make the stub look something up through such an entry, but its
            // first call must not be a response.
            EXPECT_TRUE(calls.empty() || calls[0].entry.rfind("Get", 0) == 0);
        } else {
            ASSERT_FALSE(calls.empty());
            EXPECT_EQ(calls[0].entry, row.answer);
            // The last call must carry the very record the row passed in, which ties the answer to
            // this request and not to an earlier one.
            EXPECT_EQ(calls.back().record, record);
        }
    }
    cu_rel_error_1(err);
    EXPECT_EQ(rccp->getLibraryToken(), nullptr);  // the unbind row dropped the bind row's
    // The library's own entries stay: flags words and services untouched.
    EXPECT_EQ(c().BindRCPFlags, 0x21u);
    // The flags words read here differ from one another, so an entry copied from the wrong place
    // would show as a wrong number.
    EXPECT_EQ(c().SetNewResourceACLFlags, 0x22u);
    EXPECT_EQ(p().GetAttributeValuesFlags, 0x31u);
    EXPECT_EQ(fake.initTable.BindRCCPFlags, 0x11u);
    EXPECT_EQ(fake.initTable.AsyncErrorFlags, 0x13u);
}

// What a stub must answer for a resource that has been deleted but not yet freed. reachesResource
// marks the entries that call the operation all the same.
struct DeletedRow {
    const char *entry;
    std::function<void(StubTest &)> call;
    std::vector<std::string> answers;  // entries reached, in order
    bool reachesResource;
};

TEST_F(StubTest, ADeletedResourceIsAnsweredWithoutBeingCalled) {
    rcp->reserve();  // a binding's reference keeps it
    // Deletes the resource while the reference taken above keeps the memory, so the stubs still
    // get a valid object that is marked as gone.
    rcp->deleteRcp();
    const std::string v = "AttributeValueErrorResponse", done = "ResponseComplete",
                      s = "SimpleResponse";
    // The answers follow the shape of the request. Three ids give three attribute errors and a
    // completion, two monitors give two and a completion, and an entry with a simple response
    // gives just that one. The enumerating entries and the control log complete with no element at
    // all.
    const std::vector<DeletedRow> rows = {
        {"GetAttributeValues",
         [](StubTest &t) {
             t.p().GetAttributeValues(t.rcp, rec<rm_attribute_value_response>(), ids, 3);
         },
         {v, v, v, done},
         false},
        {"EnablePersResourceAttrsNotification",
         [](StubTest &t) {
             t.p().EnablePersResourceAttrsNotification(t.rcp, rec<rm_attribute_value_response>(),
                                                       ids, 3);
         },
         {v, v, v, done},
         false},
        {"StartMonitoringResourceAttrs",
         [](StubTest &t) {
             t.p().StartMonitoringResourceAttrs(t.rcp, rec<rm_attribute_value_response>(), monitors,
                                                2);
         },
         {v, v, done},
         false},
        {"SetAttributeValues",
         [](StubTest &t) {
             t.p().SetAttributeValues(t.rcp, rec<rm_attribute_id_response>(), values, 2);
         },
         {"AttributeIdResponse", "AttributeIdResponse", done},
         false},
        {"InvokeAction",
         [](StubTest &t) { t.p().InvokeAction(t.rcp, rec<rm_action_response>(), 3, sd); },
         {"ActionErrorResponse", done},
         false},
        {"DefineConstraint",
         [](StubTest &t) { t.p().DefineConstraint(t.rcp, rec<rm_simple_response>(), constraint); },
         {s},
         false},
        {"UndefineConstraint",
         [](StubTest &t) { t.p().UndefineConstraint(t.rcp, rec<rm_simple_response>(), 1); },
         {s},
         false},
        {"Online",
         [](StubTest &t) { t.p().Online(t.rcp, rec<rm_simple_response>(), 1, sd, nullptr, 0); },
         {s},
         false},
        {"Offline",
         [](StubTest &t) { t.p().Offline(t.rcp, rec<rm_simple_response>(), sd); },
         {s},
         false},
        {"Reset",
         [](StubTest &t) { t.p().Reset(t.rcp, rec<rm_simple_response>(), sd); },
         {s},
         false},
        {"ConstraintAdvisory",
         [](StubTest &t) {
             t.p().ConstraintAdvisory(t.rcp, rec<rm_simple_response>(), alternates, 1);
         },
         {s},
         false},
        {"SetResourceACL",
         [](StubTest &t) { t.p().SetResourceACL(t.rcp, rec<rm_simple_response>(), acl); },
         {s},
         false},
        {"GetResourceACL",
         [](StubTest &t) { t.p().GetResourceACL(t.rcp, rec<rm_get_acl_response>()); },
         {"GetAclResponse"},
         false},
        {"EnumerateConstraints",
         [](StubTest &t) {
             t.p().EnumerateConstraints(t.rcp, rec<rm_enum_constraints_response>());
         },
         {done},
         false},
        {"GetControlLog",
         [](StubTest &t) { t.p().GetControlLog(t.rcp, rec<rm_get_control_log_response>(), 0); },
         {done},
         false},
        {"DisablePersResourceAttrsNotification",
         [](StubTest &t) {
             // Turning notification off still goes to the resource, unlike turning it on. The same
             // holds for stopping to monitor in the next row.
             t.p().DisablePersResourceAttrsNotification(t.rcp, rec<rm_attribute_id_response>(), ids,
                                                        3);
         },
         {done},
         true},
        {"StopMonitoringResourceAttrs",
         [](StubTest &t) {
             t.p().StopMonitoringResourceAttrs(t.rcp, rec<rm_attribute_id_response>(), ids, 3);
         },
         {done},
         true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.entry);
        opLog().clear();
        fake.clear();
        row.call(*this);
        // Compares the whole sequence, so an extra answer, a missing one or a completion that
        // comes too early fails.
        EXPECT_EQ(fake.entries(), row.answers);
        EXPECT_EQ(opLog().size(), row.reachesResource ? 1u : 0u);
        for (auto &call : fake.calls()) {
            // The completion is left out, as the error travels in the answers before it. Rows that
            // only complete therefore have nothing to check here.
            if (call.entry == "ResponseComplete") continue;
            // The error is the last argument of every error answer.
            EXPECT_EQ(call.args.back(), 0x1000au) << call.entry;
        }
    }
    auto first = fake.calls();
    // Attribute ids are answered in request order.
    fake.clear();
    p().GetAttributeValues(rcp, rec<rm_attribute_value_response>(), ids, 3);
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 4u);
    // Each answer pairs the attribute id with the error: 4 comes first and 6 third, as in ids.
    EXPECT_EQ(calls[0].args, (Args{4, 0x1000a}));
    EXPECT_EQ(calls[2].args, (Args{6, 0x1000a}));
    // Each answer is recorded on "Errors" under the stub's name.
    auto errors = of_type(records(), pv::tr::kError);
    ASSERT_FALSE(errors.empty());
    // The last error record belongs to the single request just made, since the records are in the
    // order they were written.
    EXPECT_EQ(errors.back().routine, "stubGetAttributeValues");
    EXPECT_EQ(errors.back().error_id, 0x1000a);
    rcp->unreserve();  // the last reference: the object goes
    EXPECT_EQ(destroyed, 1);
}

TEST_F(StubTest, InjectErrorIsTheLibrarysAndNeverReachesTheResource) {
    // This entry is called through the same resource table as the others, but it still leads to
    // the library's default, which gives the answer itself.
    p().InjectError(rcp, rec<rm_simple_response>(), 1, sd);
    EXPECT_TRUE(opLog().empty());
    EXPECT_EQ(fake.entries(), (std::vector<std::string>{"def:InjectError", "SimpleResponse"}));
}

TEST_F(StubTest, ARequestLeavesTwoRecordsAtLevelOneAndNoneAtZero) {
    // Makes the class operation hold on to its response object instead of answering, so the
    // records of the request can be told from those of the answer.
    rccp->keep = true;
    // Setting up has already left records, so the test counts from here and cuts that many off the
    // front.
    std::size_t before = records().size();
    c().RefreshConfig(rccp, rec<rm_simple_response>());
    // Read before the answer is given, so the two records left after the cut, 95 and 97, belong to
    // the request alone.
    auto trace = records();
    trace.erase(trace.begin(), trace.begin() + static_cast<long>(before));
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[0].id, 95u);
    EXPECT_EQ(trace[1].id, 97u);
    ASSERT_NE(rccp->kept, nullptr);
    rccp->kept->simpleResponse(nullptr);  // answered later: the object goes now

    // The level is changed within the same trace file; the records written so far stay and still
    // count in the sum below.
    levels("_RMF:*=0");
    c().RefreshConfig(rccp, rec<rm_simple_response>());
    rccp->kept->simpleResponse(nullptr);
    EXPECT_EQ(records().size(), before + 4);  // and the two answer records of level 1

    // Raises only the "Info" type, which brings out the entry record with its data and one record
    // for each element of the request.
    levels("_RMF:Info=2");
    p().GetAttributeValues(rcp, rec<rm_attribute_value_response>(), ids, 3);
    auto entry = with_id(records(), 180);
    ASSERT_EQ(entry.size(), 1u);
    ASSERT_EQ(entry[0].blocks.size(), 1u);
    // 8 bytes for the address and 4 for the count make 12.
    EXPECT_EQ(entry[0].blocks[0].size(), 12u);  // 8-byte record address and the count
    auto elements = with_id(records(), 110);
    ASSERT_EQ(elements.size(), 3u);
    std::uint32_t element[2];
    // The block is raw bytes with no promised alignment, so it is copied into integers and not
    // cast. The third element holds its index, 2, and the id from ids[2], 6.
    std::memcpy(element, elements[2].blocks[0].data(), sizeof element);
    EXPECT_EQ(element[0], 2u);
    EXPECT_EQ(element[1], 6u);
}

TEST_F(StubTest, AnExceptionFromTheOperationIsAnsweredForWhatIsStillOpen) {
    // The hook runs inside the resource's operation with the response object. It answers the first
    // of three attributes and then throws, which leaves 5 and 6 open.
    rcp->during = [](RMAttributeValueResponseV1 *r) {
        r->attributeValueErrorResponse(4, nullptr);
        throw std::runtime_error("disk on fire");
    };
    auto *r = rec<rm_attribute_value_response>();
    // The exception must end in the stub, because the caller is a C function table that cannot
    // take one.
    EXPECT_NO_THROW(p().GetAttributeValues(rcp, r, ids, 3));
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 4u);
    // The operation's own answer for id 4 was given with a null error and is logged as 0. The stub
    // must not repeat it, and adds errors for 5 and 6 and then the completion.
    EXPECT_EQ(calls[0].args, (Args{4, 0}));
    EXPECT_EQ(calls[1].entry, "AttributeValueErrorResponse");
    EXPECT_EQ(calls[1].args, (Args{5, RM_ERROR_OPERATION}));
    EXPECT_EQ(calls[2].args, (Args{6, RM_ERROR_OPERATION}));
    EXPECT_EQ(calls[3].entry, "ResponseComplete");
    EXPECT_EQ(of_type(records(), pv::tr::kError).back().routine, "stubGetAttributeValues");

    // An operation that answered and then threw is not answered twice.
    fake.clear();
    rcp->during = [](RMAttributeValueResponseV1 *r) {
        r->responseComplete();
        // An int is not a std::exception, so this also checks that the stub catches whatever is
        // thrown. As the response is already complete, nothing more may be sent to the library.
        throw 7;
    };
    EXPECT_NO_THROW(p().GetAttributeValues(rcp, r, ids, 3));
    EXPECT_EQ(fake.entries(), (std::vector<std::string>{"ResponseComplete"}));
}

TEST_F(StubTest, ASecondCompletionWhileTheStubHoldsTheObjectIsRefused) {
    int second = 0;
    rcp->during = [&](RMAttributeValueResponseV1 *r) {
        EXPECT_EQ(r->responseComplete(), 0);
        // The stub still holds the response object during the operation, so it is not freed by the
        // first completion and can refuse the second one with an error code.
        second = r->responseComplete();  // the one the operation itself makes after
    };
    p().GetAttributeValues(rcp, rec<rm_attribute_value_response>(), ids, 3);
    EXPECT_EQ(second, 0x1000016);
    // The refusal stays in the framework: the library sees one completion, and the stub adds none
    // of its own after the operation returns.
    EXPECT_EQ(fake.entries(), (std::vector<std::string>{"ResponseComplete"}));
}

TEST_F(StubTest, LibraryDefaultsAnswerAndFreeTheObject) {
    // A plain RMRcpV1 overrides nothing, so its operations fall back to the library's defaults.
    // The fake is cleared afterwards to drop the calls caused by creating it.
    auto *plain = new RMRcpV1(&handles[1], rccp, 0);
    fake.clear();
    p().GetAttributeValues(plain, rec<rm_attribute_value_response>(), ids, 2);
    // The stub is entered through the framework's table, the default is then called for the
    // request, and it answers once for each of the two ids before completing.
    EXPECT_EQ(fake.entries(),
              (std::vector<std::string>{"def:GetAttributeValues", "AttributeValueErrorResponse",
                                        "AttributeValueErrorResponse", "ResponseComplete"}));
    fake.clear();
    RMRccpV1 other("ZEL.Other", RM_OBJECT_BASIC, rmcp);
    fake.clear();
    // Uses the second class's own table and passes that class as the object, so the default is
    // reached for classes as well as for resources.
    other.getRccpMethods()->RefreshConfig(&other, rec<rm_simple_response>());
    EXPECT_EQ(fake.entries(), (std::vector<std::string>{"def:RefreshConfig", "SimpleResponse"}));
    plain->deleteRcp();
}

}  // namespace
}  // namespace rmftest
