// A manager on the whole library (rm_init to rm_term) served by the scripted
// fake hub: invitation and connection, every command reaching its method,
// the defaults answering every command, cells, and the end with work
// outstanding.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pv/testing/fakehub_rm.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "cdef_builder.h"
#include "monitor.h"
#include "rm_fixture.h"
#include "scheduler.h"
#include "session.h"

namespace {

using fakehub::FakeHubRM;
using hubwire::Buffer;
using hubwire::command;
using hubwire::get16;
using hubwire::get32;
using hubwire::group;
using hubwire::message;

// The same name goes into the database files, into rm_init and into the socket path the fake hub
// connects to, so the three have to stay equal for a session to come about.
const char kManager[] = "ZEL.TestRM";
// Both ids index Manager::classes, which has eight entries, so a class added here needs an id from
// 0 to 7.
constexpr uint16_t kA = 1, kB = 4;  // the manager's classes
// The cell tests expect the first monitored value at this offset. It is read from the system,
// because a fixed 4096 would be wrong on machines with larger pages.
const uint32_t kPage = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));

// ---- the manager: every method recorded; how it answers by mode ----

enum class Mode { Record, Defaults };

// The dispatcher threads write here while the test thread reads. The callbacks take mu for calls,
// async_ids, hold and held, whereas mode and the two method tables are filled before rm_init, when
// no dispatcher runs yet.
struct Manager {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> calls;
    std::vector<int> async_ids;
    Mode mode = Mode::Record;
    rm_lib_token_t lib = nullptr;
    // Filled by m_BindRCCP. m_UnbindRCCP needs these tokens for its answers, and the tests pass
    // them to the notify methods or look through them into the library's own class object.
    rm_lib_token_t classes[8] = {};  // library tokens by class id
    rm_RCCP_methods class_table{};
    rm_RCP_methods rsrc_table{};
    // A response the test answers later (RefreshConfig with hold set).
    bool hold = false;
    // The class's stops of monitoring are answered with 2610-806.
    bool stop_error = false;
    // While a response is parked here the library counts its work as outstanding. That is how two
    // tests keep a shutdown or a quiesce from finishing until they call SimpleResponse themselves.
    rm_simple_response *held = nullptr;
    // The resource caller tokens are the bind order, from 1000.
    std::atomic<uintptr_t> next_rsrc{1000};

    // The lock is released before the notify, so a thread woken in called() can take mu at once.
    void record(const char *name) {
        {
            std::lock_guard<std::mutex> l(mu);
            calls.emplace_back(name);
        }
        cv.notify_all();
    }
    // Searches the whole list, so a name recorded before this call satisfies it immediately, and
    // neither order nor count is checked. Call clear() first when an older entry would hide a
    // missing one. With ms = 0 it tells whether the name is there now; otherwise it returns as
    // soon as the name appears, or false after the timeout.
    bool called(const std::string &name, int ms = 5000) {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, std::chrono::milliseconds(ms), [&] {
            return std::find(calls.begin(), calls.end(), name) != calls.end();
        });
    }
    void clear() {
        std::lock_guard<std::mutex> l(mu);
        calls.clear();
    }
};
// The library calls plain C functions, so they reach their state through this one object. It
// outlives each test, which is why SetUp has to reset what the previous test left in it.
Manager mgr;

// Undoes the numbering of m_BindRCCP, where the caller token is 100 plus the class id: kB gives
// token 104, and 104 - 100 is 4 again. Change the 100 in both places, and in the tests that build
// the token by hand.
uint16_t class_of_token(rm_object_handle_t t) {
    return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(t) - 100);
}

extern "C" {

// Answers class by class and then completes the response once. The caller token handed over here
// is what the library passes back later, for instance to m_UnbindRCCP.
void m_BindRCCP(rm_object_handle_t, rm_bind_RCCP_response *r, rm_bind_RCCP_data *d, pv_uint32_t n) {
    mgr.record("BindRCCP");
    for (pv_uint32_t i = 0; i < n; ++i) {
        mgr.classes[d[i].rm_class_id] = d[i].rm_lib_token;
        auto *token = reinterpret_cast<void *>(uintptr_t{100} + d[i].rm_class_id);
        // Without a resource table the resource commands are answered by the library's defaults.
        // The Defaults test depends on this: it expects 0x10010 for Offline, which r_Offline would
        // have answered with success.
        if (mgr.mode == Mode::Record)
            (void)r->BindRCCPResponse(r, d[i].rm_lib_token, token, &mgr.class_table,
                                      &mgr.rsrc_table);
        else
            (void)r->BindRCCPResponse(r, d[i].rm_lib_token, token, &mgr.class_table, nullptr);
    }
    (void)r->ResponseComplete(r);
}
// The library names the classes by caller token but wants its own token in the answer, so each one
// goes back through class_of_token into mgr.classes.
void m_UnbindRCCP(rm_object_handle_t, rm_unbind_RCCP_response *r, rm_object_handle_t *t,
                  pv_uint32_t n) {
    mgr.record("UnbindRCCP");
    for (pv_uint32_t i = 0; i < n; ++i)
        (void)r->UnbindRCCPResponse(r, mgr.classes[class_of_token(t[i])], nullptr);
    (void)r->ResponseComplete(r);
}
// The id and the name are added under one lock, so a test that has seen "AsyncError" through
// called() also finds the id in async_ids. Calling record() inside that lock would deadlock, since
// it locks the same non-recursive mutex.
void m_AsyncError(rm_object_handle_t, rm_async_error_level, pv_int32_t id, cu_error_t *) {
    {
        std::lock_guard<std::mutex> l(mgr.mu);
        mgr.async_ids.push_back(id);
        mgr.calls.emplace_back("AsyncError");
    }
    mgr.cv.notify_all();
}

// The library tokens of the resources, by their caller tokens from 1000.
std::vector<rm_lib_token_t> rsrc_lib_tokens;
// Numbers the resources in bind order. Token 1000 makes the vector one long and fills index 0,
// token 1001 makes it two long and fills index 1. The answers are sent after the lock is dropped.
void c_BindRCP(rm_object_handle_t, rm_bind_RCP_response *r, rm_bind_RCP_data *d, pv_uint32_t n) {
    mgr.record("BindRCP");
    for (pv_uint32_t i = 0; i < n; ++i) {
        uintptr_t token = mgr.next_rsrc.fetch_add(1);
        {
            std::lock_guard<std::mutex> l(mgr.mu);
            rsrc_lib_tokens.resize(token - 999);
            rsrc_lib_tokens[token - 1000] = d[i].rm_lib_token;
        }
        (void)r->BindRCPResponse(r, d[i].rm_lib_token, reinterpret_cast<void *>(token));
    }
    (void)r->ResponseComplete(r);
}
// Maps each caller token back to the library token stored by c_BindRCP, again by subtracting 1000.
// The at() throws on a token that was never handed out, rather than answering with a stray value.
void c_UnbindRCP(rm_object_handle_t, rm_unbind_RCP_response *r, rm_object_handle_t *t,
                 pv_uint32_t n) {
    mgr.record("UnbindRCP");
    for (pv_uint32_t i = 0; i < n; ++i) {
        rm_lib_token_t lib;
        {
            std::lock_guard<std::mutex> l(mgr.mu);
            lib = rsrc_lib_tokens.at(reinterpret_cast<uintptr_t>(t[i]) - 1000);
        }
        (void)r->UnbindRCPResponse(r, lib, nullptr);
    }
    (void)r->ResponseComplete(r);
}

// For methods whose whole answer is one SimpleResponse, here with a null error for success. The
// name is recorded before the answer goes out, so a test that holds the response may check
// called(name, 0) without waiting.
#define RMT_SIMPLE(fn, name, ...)                                    \
    void fn(rm_object_handle_t, rm_simple_response *r __VA_ARGS__) { \
        mgr.record(name);                                            \
        (void)r->SimpleResponse(r, nullptr);                         \
    }
// For methods that answer with a list: completing without having added an element is a valid empty
// answer. Here too the record comes before the response.
#define RMT_COMPLETE(fn, name, T, ...)              \
    void fn(rm_object_handle_t, T *r __VA_ARGS__) { \
        mgr.record(name);                           \
        (void)r->ResponseComplete(r);               \
    }
// Supplies the comma in front of the extra parameter types. A method without any leaves the
// argument out and gets no dangling comma, as with c_Enum, and the parentheses keep a list of
// several types together as one macro argument.
#define A(...) , __VA_ARGS__

RMT_COMPLETE(c_Enum, "EnumerateResources", rm_enum_resources_response)
RMT_COMPLETE(c_EnumSelect, "EnumerateSelectResources", rm_enum_resources_response, A(const char *))
RMT_COMPLETE(c_StartMatch, "StartMonitoringMatchSet", rm_enum_resources_response,
             A(const char *, pv_uint64_t, pv_uint32_t))
RMT_SIMPLE(c_StopMatch, "StopMonitoringMatchSet", A(pv_uint64_t))
RMT_COMPLETE(c_Validate, "ValidateResourceHandles", rm_validate_handles_response,
             A(pv_resource_handle_t *, pv_uint32_t))
void c_Define(rm_object_handle_t, rm_define_resource_response *r, pv_structured_data_t *,
              rm_attribute_value *, pv_uint32_t) {
    // This response carries one result and is finished by that single call, so no ResponseComplete
    // follows, unlike in the list methods.
    mgr.record("DefineResource");
    (void)r->DefineResourceResponse(r, nullptr, nullptr);
}
RMT_COMPLETE(c_Undefine, "UndefineResources", rm_undefine_resources_response,
             A(pv_structured_data_t *, pv_resource_handle_t *, pv_uint32_t))
void c_Refresh(rm_object_handle_t, rm_simple_response *r) {
    // record() locks mgr.mu itself, so it has to run before the lock below is taken.
    mgr.record("RefreshConfig");
    std::lock_guard<std::mutex> l(mgr.mu);
    if (mgr.hold)
        mgr.held = r;  // answered later by the test, from its own thread
    else
        (void)r->SimpleResponse(r, nullptr);
}
RMT_COMPLETE(c_Integrity, "PerformIntegrityChecks", rm_integrity_check_response,
             A(pv_uint32_t, pv_int32_t))
RMT_COMPLETE(c_GetAttrs, "GetClassAttributeValues", rm_attribute_value_response,
             A(pv_uint32_t *, pv_uint32_t))
RMT_COMPLETE(c_SetAttrs, "SetClassAttributeValues", rm_attribute_id_response,
             A(rm_attribute_value *, pv_uint32_t))
RMT_COMPLETE(c_Action, "InvokeClassAction", rm_action_response,
             A(pv_uint32_t, pv_structured_data_t *))
RMT_SIMPLE(c_Coordinator, "CoordinatorElected")
void c_Enable(rm_object_handle_t, rm_attribute_value_response *r, pv_uint32_t *ids, pv_uint32_t n) {
    // Gives one value for each id it was asked for, then completes. The answer is as long as the
    // request, so a request for no ids gets an empty one.
    mgr.record("EnablePersClassAttrsNotification");
    for (pv_uint32_t i = 0; i < n; ++i) {
        rm_attribute_value v{ids[i], PV_INT32, {}};
        v.rm_value.val_int32 = 42;
        (void)r->AttributeValueResponse(r, &v);
    }
    (void)r->ResponseComplete(r);
}
void c_Disable(rm_object_handle_t, rm_attribute_id_response *r, pv_uint32_t *ids, pv_uint32_t n) {
    mgr.record("DisablePersClassAttrsNotification");
    for (pv_uint32_t i = 0; i < n; ++i) (void)r->AttributeIdResponse(r, ids[i], nullptr);
    (void)r->ResponseComplete(r);
}
void c_StartMon(rm_object_handle_t, rm_attribute_value_response *r, rm_monitoring_data *d,
                pv_uint32_t n) {
    mgr.record("StartMonitoringClassAttrs");
    // The empty braces zero the value, so Load starts at 0. The test that monitors it then writes
    // 5, 6 and 7, which can't be mistaken for this first value.
    for (pv_uint32_t i = 0; i < n; ++i) {
        rm_attribute_value v{d[i].rm_attribute_id, PV_INT32, {}};
        (void)r->AttributeValueResponse(r, &v);
    }
    (void)r->ResponseComplete(r);
}
void c_StopMon(rm_object_handle_t, rm_attribute_id_response *r, pv_uint32_t *ids, pv_uint32_t n) {
    mgr.record("StopMonitoringClassAttrs");
    // One error package serves all the ids of the request. It stays the manager's own: it is
    // released once, after the response is complete, and not per id. Without stop_error the
    // pointer stays null and each id is answered with success.
    cu_error_t *e = nullptr;
    if (mgr.stop_error) {
        const rm_common_error *c = rm_get_common_error(RM_COMMON_ERROR(6));
        cu_pkg_error_1(&e, c->rm_error_id, nullptr, c->rm_msg_cat, c->rm_msg_set, c->rm_msg_num,
                       c->rm_msg_default);
    }
    for (pv_uint32_t i = 0; i < n; ++i) (void)r->AttributeIdResponse(r, ids[i], e);
    (void)r->ResponseComplete(r);
    if (e) cu_rel_error_1(e);
}
RMT_SIMPLE(c_Join0, "JoinPhase0")
RMT_SIMPLE(c_Join1, "JoinPhase1")
void c_Message(rm_object_handle_t, pv_uint32_t v, void *data, pv_uint32_t len) {
    // Records only when number, length and bytes are those the test sends, so a message decoded
    // wrongly shows up as a timeout in called() and not as a false pass. The null check precedes
    // memcmp.
    if (v == 77 && len == 3 && data && std::memcmp(data, "abc", 3) == 0)
        mgr.record("MessageReceived");
}
void c_SendError(rm_object_handle_t, pv_uint32_t v, pv_uint32_t *nodes, pv_uint32_t n,
                 cu_error_t *e) {
    // The two nodes and the absent error have to arrive as sent. The length is tested before
    // nodes[0] and nodes[1] are read.
    if (v == 78 && n == 2 && nodes[0] == 3 && nodes[1] == 4 && !e) mgr.record("SendMessageError");
}
void c_Connection(rm_object_handle_t, rm_connection_changed_type t) {
    // The recorded name carries the kind of change, so a test can wait for the loss of the
    // connection without being satisfied by the earlier connect. Values other than the two named
    // ones count as disconnected.
    mgr.record(t == RM_HUB_RECOVERY_COMPLETE ? "ConnectionChanged(recovery)"
               : t == RM_HUB_CONNECTED       ? "ConnectionChanged(connected)"
                                             : "ConnectionChanged(disconnected)");
}
void c_GetAcl(rm_object_handle_t, rm_get_acl_response *r) {
    mgr.record("GetClassACL");
    (void)r->GetAclResponse(r, nullptr, nullptr);
}
RMT_SIMPLE(c_SetAcl, "SetClassACL", A(pv_binary_t *))
void c_GetNewAcl(rm_object_handle_t, rm_get_acl_response *r) {
    mgr.record("GetNewResourceACL");
    (void)r->GetAclResponse(r, nullptr, nullptr);
}
RMT_SIMPLE(c_SetNewAcl, "SetNewResourceACL", A(pv_binary_t *))

RMT_COMPLETE(r_GetAttrs, "GetAttributeValues", rm_attribute_value_response,
             A(pv_uint32_t *, pv_uint32_t))
RMT_COMPLETE(r_SetAttrs, "SetAttributeValues", rm_attribute_id_response,
             A(rm_attribute_value *, pv_uint32_t))
RMT_COMPLETE(r_Action, "InvokeAction", rm_action_response, A(pv_uint32_t, pv_structured_data_t *))
RMT_COMPLETE(r_EnumConstraints, "EnumerateConstraints", rm_enum_constraints_response)
RMT_SIMPLE(r_DefineConstraint, "DefineConstraint", A(hub_constraint_t *))
RMT_SIMPLE(r_UndefineConstraint, "UndefineConstraint", A(pv_uint32_t))
RMT_SIMPLE(r_Inject, "InjectError", A(pv_uint32_t, pv_structured_data_t *))
void r_Enable(rm_object_handle_t, rm_attribute_value_response *r, pv_uint32_t *ids, pv_uint32_t n) {
    mgr.record("EnablePersResourceAttrsNotification");
    for (pv_uint32_t i = 0; i < n; ++i) {
        rm_attribute_value v{ids[i], PV_INT32, {}};
        (void)r->AttributeValueResponse(r, &v);
    }
    (void)r->ResponseComplete(r);
}
void r_Disable(rm_object_handle_t, rm_attribute_id_response *r, pv_uint32_t *ids, pv_uint32_t n) {
    mgr.record("DisablePersResourceAttrsNotification");
    for (pv_uint32_t i = 0; i < n; ++i) (void)r->AttributeIdResponse(r, ids[i], nullptr);
    (void)r->ResponseComplete(r);
}
void r_StartMon(rm_object_handle_t, rm_attribute_value_response *r, rm_monitoring_data *d,
                pv_uint32_t n) {
    mgr.record("StartMonitoringResourceAttrs");
    for (pv_uint32_t i = 0; i < n; ++i) {
        rm_attribute_value v{d[i].rm_attribute_id, PV_INT32, {}};
        // The cell test looks for this 17 in the shared segment right after monitoring starts,
        // which proves that the value of the start response was placed there.
        v.rm_value.val_int32 = 17;
        (void)r->AttributeValueResponse(r, &v);
    }
    (void)r->ResponseComplete(r);
}
void r_StopMon(rm_object_handle_t, rm_attribute_id_response *r, pv_uint32_t *ids, pv_uint32_t n) {
    mgr.record("StopMonitoringResourceAttrs");
    for (pv_uint32_t i = 0; i < n; ++i) (void)r->AttributeIdResponse(r, ids[i], nullptr);
    (void)r->ResponseComplete(r);
}
RMT_SIMPLE(r_Online, "Online",
           A(pv_uint32_t, pv_structured_data_t *, hub_constraint_resolved_t *, pv_uint32_t))
RMT_SIMPLE(r_Offline, "Offline", A(pv_structured_data_t *))
RMT_SIMPLE(r_Reset, "Reset", A(pv_structured_data_t *))
RMT_SIMPLE(r_Advisory, "ConstraintAdvisory", A(hub_constraint_alternate_resource_t *, pv_uint32_t))
RMT_COMPLETE(r_ControlLog, "GetControlLog", rm_get_control_log_response, A(pv_uint32_t))
void r_GetAcl(rm_object_handle_t, rm_get_acl_response *r) {
    mgr.record("GetResourceACL");
    (void)r->GetAclResponse(r, nullptr, nullptr);
}
RMT_SIMPLE(r_SetAcl, "SetResourceACL", A(pv_binary_t *))

}  // extern "C"

// The tables are first filled with the library's defaults and then overridden. The order matters:
// the getter also supplies the Notify functions that the tests call through these same tables, and
// filling afterwards would wipe out the overrides.
void record_tables() {
    rm_RCCP_methods &c = mgr.class_table;
    ASSERT_EQ(rm_get_default_RCCP_methods(RM_OBJECT_BASIC, &c), 0);
    c.BindRCP = c_BindRCP, c.UnbindRCP = c_UnbindRCP, c.EnumerateResources = c_Enum;
    c.EnumerateSelectResources = c_EnumSelect, c.StartMonitoringMatchSet = c_StartMatch;
    c.StopMonitoringMatchSet = c_StopMatch, c.ValidateResourceHandles = c_Validate;
    c.DefineResource = c_Define, c.UndefineResources = c_Undefine, c.RefreshConfig = c_Refresh;
    c.PerformIntegrityChecks = c_Integrity, c.GetClassAttributeValues = c_GetAttrs;
    c.SetClassAttributeValues = c_SetAttrs, c.InvokeClassAction = c_Action;
    c.CoordinatorElected = c_Coordinator, c.EnablePersClassAttrsNotification = c_Enable;
    c.DisablePersClassAttrsNotification = c_Disable, c.StartMonitoringClassAttrs = c_StartMon;
    c.StopMonitoringClassAttrs = c_StopMon, c.JoinPhase0 = c_Join0, c.JoinPhase1 = c_Join1;
    c.MessageReceived = c_Message, c.SendMessageError = c_SendError;
    c.ConnectionChanged = c_Connection, c.GetClassACL = c_GetAcl, c.SetClassACL = c_SetAcl;
    c.GetNewResourceACL = c_GetNewAcl, c.SetNewResourceACL = c_SetNewAcl;
    rm_RCP_methods &r = mgr.rsrc_table;
    ASSERT_EQ(rm_get_default_RCP_methods(RM_OBJECT_BASIC, &r), 0);
    r.GetAttributeValues = r_GetAttrs, r.SetAttributeValues = r_SetAttrs, r.InvokeAction = r_Action;
    r.EnumerateConstraints = r_EnumConstraints, r.DefineConstraint = r_DefineConstraint;
    r.UndefineConstraint = r_UndefineConstraint, r.InjectError = r_Inject;
    r.EnablePersResourceAttrsNotification = r_Enable;
    r.DisablePersResourceAttrsNotification = r_Disable;
    r.StartMonitoringResourceAttrs = r_StartMon, r.StopMonitoringResourceAttrs = r_StopMon;
    r.Online = r_Online, r.Offline = r_Offline, r.Reset = r_Reset;
    r.ConstraintAdvisory = r_Advisory, r.GetControlLog = r_ControlLog;
    r.GetResourceACL = r_GetAcl, r.SetResourceACL = r_SetAcl;
}

// ---- commands as hubd writes them ----

Buffer words(std::initializer_list<uint32_t> w) {
    Buffer b;
    for (uint32_t v : w) hubwire::append(b, v);
    return b;
}
// Takes the first buffer by value and returns it, so calls can be nested to build a body from left
// to right without changing a buffer that is used again.
Buffer cat(Buffer a, const Buffer &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Stands where an offset is expected but there is nothing to point to. The helpers below pair it
// with a zero length.
constexpr uint32_t kNone = RMI_NO_OFFSET;
// The value-area pair of a command without a value area.
Buffer no_area() { return words({kNone, 0}); }
// A pointer value that is absent.
Buffer absent(uint32_t type) { return words({type, 0, kNone, 0}); }
// Five consecutive words, 20 bytes. Seeds have to lie at least five apart for handles to share no
// word; bind() uses 100, 110 and so on.
Buffer handle(uint32_t seed) { return words({seed, seed + 1, seed + 2, seed + 3, seed + 4}); }
// The terminator is part of the text and the result is padded with zeros to a multiple of four.
// Name == "a" has 11 characters, so with its terminator it is 12 bytes and needs no padding, while
// a text of 4 characters would grow from 5 bytes to 8.
Buffer text(const char *s) {
    Buffer b(s, s + std::strlen(s) + 1);
    while (b.size() % 4) b.push_back(0);
    return b;
}

// One row drives both the Record and the Defaults test. The code alone does not settle the method:
// RMI_CMD_GET_ACL reaches GetClassACL or GetResourceACL depending on on_resource, which chooses
// the target the test builds.
struct Cmd {
    uint16_t code;
    bool on_resource;
    Buffer body;
    const char *method;        // the method it reaches (Record mode)
    // With 0 the Defaults test skips its search for an error record; it does not assert that the
    // answer holds none.
    uint32_t default_error;    // what the defaults answer with (0: success)
    bool record_only = false;  // needs what only the recording manager does
};

// The rows run in this order within one session, so those that depend on each other have to stay
// in sequence: monitoring is started before it is stopped, and match set 0x55 is started before
// the row that stops it.
std::vector<Cmd> commands() {
    // A count followed by that many attribute ids: one attribute, id 0.
    const Buffer one_id = words({1, 0});
    return {
        {RMI_CMD_VALIDATE_HANDLES, false, cat(words({1}), handle(9)), "ValidateResourceHandles",
         0x1000A},
        {RMI_CMD_JOIN_PHASE0, false, {}, "JoinPhase0", 0},
        {RMI_CMD_JOIN_PHASE1, false, {}, "JoinPhase1", 0},
        {RMI_CMD_ENUM_RSRCS, false, {}, "EnumerateResources", 0},
        {RMI_CMD_ENUM_SELECT_RSRCS, false, text("Name == \"a\""), "EnumerateSelectResources",
         0x10000},
        {RMI_CMD_DEFINE_CONSTRAINT, true, Buffer(RMI_CONSTRAINT_SIZE, 0), "DefineConstraint",
         0x10000},
        {RMI_CMD_UNDEFINE_CONSTRAINT, true, words({3}), "UndefineConstraint", 0x10000},
        {RMI_CMD_CONSTRAINT_ADVISORY, true, words({0}), "ConstraintAdvisory", 0x10010},
        {RMI_CMD_DEFINE_RSRC, false, cat(cat(no_area(), absent(PV_SD_PTR)), words({0})),
         "DefineResource", 0x1000C},
        {RMI_CMD_UNDEFINE_RSRCS, false,
         cat(cat(cat(no_area(), absent(PV_SD_PTR)), words({1})), handle(5)), "UndefineResources",
         0x1000D},
        {RMI_CMD_REFRESH_CONFIG, false, {}, "RefreshConfig", 0},
        {RMI_CMD_INTEGRITY_CHECK, false, words({1, 2}), "PerformIntegrityChecks", 0},
        {RMI_CMD_INVOKE_ACTION, false, cat(cat(no_area(), words({0})), absent(PV_SD_PTR)),
         "InvokeClassAction", 0x1000E},
        {RMI_CMD_INVOKE_ACTION, true, cat(cat(no_area(), words({0})), absent(PV_SD_PTR)),
         "InvokeAction", 0x1000E},
        {RMI_CMD_ENUM_CONSTRAINTS, true, {}, "EnumerateConstraints", 0},
        {RMI_CMD_GET_ATTR_VALUES, false, words({1, 0}), "GetClassAttributeValues", 0x10006},
        {RMI_CMD_GET_ATTR_VALUES, true, words({1, 2}), "GetAttributeValues", 0x10006},
        {RMI_CMD_SET_ATTR_VALUES, false, cat(no_area(), words({0})), "SetClassAttributeValues", 0},
        {RMI_CMD_SET_ATTR_VALUES, true, cat(no_area(), words({0})), "SetAttributeValues", 0},
        {RMI_CMD_ONLINE, true, cat(cat(cat(no_area(), words({1})), absent(PV_SD_PTR)), words({0})),
         "Online", 0x10010},
        {RMI_CMD_OFFLINE, true, cat(no_area(), absent(PV_SD_PTR)), "Offline", 0x10010},
        {RMI_CMD_RESET, true, cat(no_area(), absent(PV_SD_PTR)), "Reset", 0x10010},
        {RMI_CMD_GET_CONTROL_LOG, true, words({4}), "GetControlLog", 0x10010},
        {RMI_CMD_GET_ACL, false, {}, "GetClassACL", 0x10000},
        {RMI_CMD_GET_ACL, true, {}, "GetResourceACL", 0x10000},
        {RMI_CMD_SET_ACL, false, cat(no_area(), absent(PV_BINARY_PTR)), "SetClassACL", 0x10000},
        {RMI_CMD_SET_ACL, true, cat(no_area(), absent(PV_BINARY_PTR)), "SetResourceACL", 0x10000},
        {RMI_CMD_GET_NEW_RSRC_ACL, false, {}, "GetNewResourceACL", 0x10000},
        {RMI_CMD_SET_NEW_RSRC_ACL, false, cat(no_area(), absent(PV_BINARY_PTR)),
         "SetNewResourceACL", 0x10000},
        {RMI_CMD_INJECT_ERROR, true, cat(cat(no_area(), words({2})), absent(PV_SD_PTR)),
         "InjectError", 0x10000},
        {RMI_CMD_ENABLE_PERS_NOTIFY, false, one_id, "EnablePersClassAttrsNotification", 0x10006},
        {RMI_CMD_ENABLE_PERS_NOTIFY, true, words({1, 1}), "EnablePersResourceAttrsNotification",
         0x10006},
        {RMI_CMD_DISABLE_PERS_NOTIFY, false, one_id, "DisablePersClassAttrsNotification", 0x10006},
        {RMI_CMD_DISABLE_PERS_NOTIFY, true, words({1, 1}), "DisablePersResourceAttrsNotification",
         0x10006},
        {RMI_CMD_START_MONITOR, false, words({1, 1, 10, 0}), "StartMonitoringClassAttrs", 0x10006},
        {RMI_CMD_STOP_MONITOR, false, words({1, 1, 0}), "StopMonitoringClassAttrs", 0x10006},
        {RMI_CMD_START_MATCH_SET, false, cat(words({0x55, 0, 2}), text("Name == \"a\"")),
         "StartMonitoringMatchSet", 0x10000},
        // The match set started above, active only when the manager took it.
        {RMI_CMD_STOP_MATCH_SET, false, words({0x55, 0}), "StopMonitoringMatchSet", 0, true},
    };
}

// Whether the packet holds an error record of the id past its first 36 bytes.
bool carries_error(const Buffer &p, uint32_t id) {
    // Looks at each aligned word after the header, so it finds the id without knowing the layout
    // of the particular response. An equal word of another meaning would match too. In a 44-byte
    // packet it reads offsets 36 and 40 and stops; a packet no longer than the header gives false.
    for (size_t off = sizeof(rmi_response_hdr_t); off + 4 <= p.size(); off += 4)
        if (get32(p.data() + off) == id) return true;
    return false;
}

// ---- the fixture: files, rm_init, the fake hub connected ----

class HubSession : public ::testing::Test {
  protected:
    // The hub has to listen before start() calls rm_init, because the library sends its invitation
    // to that socket. A failed assertion here leaves started false, and TearDown then leaves the
    // library alone.
    void SetUp() override {
        ASSERT_EQ(geteuid(), 0u) << "runs in the sandbox";
        // The 3 beside the manager's name is its id, which the first test expects back at offset
        // 40 of the invitation.
        ASSERT_TRUE(rmtest::write_node_files(
            rmtest::database({{kManager, 3}}, {{"ZEL.A", kA, 3}, {"ZEL.B", kB, 3}})));
        {
            std::lock_guard<std::mutex> l(mgr.mu);
            mgr.calls.clear();
            mgr.async_ids.clear();
            mgr.hold = false;
            mgr.stop_error = false;
            mgr.held = nullptr;
            rsrc_lib_tokens.clear();
        }
        // This goes together with the clearing of rsrc_lib_tokens above, since the index there is
        // the token minus 1000. The cell test also relies on the first resource having token 1000.
        mgr.next_rsrc = 1000;
        ASSERT_TRUE(hub.listen());
        cu_assume_utf8_1();
    }

    // Brings up a session in the order the protocol asks for: method tables, rm_init, dispatcher
    // threads, the invitation, and only then the connection and identification. It uses fatal
    // assertions, which return from this function and not from the calling test.
    void start(Mode mode) {
        mgr.mode = mode;
        record_tables();
        if (mode == Mode::Defaults) {
            // Only the resource binding, a matched pair, is the manager's.
            ASSERT_EQ(rm_get_default_RCCP_methods(RM_OBJECT_BASIC, &mgr.class_table), 0);
            mgr.class_table.BindRCP = c_BindRCP;
            mgr.class_table.UnbindRCP = c_UnbindRCP;
        }
        rm_RMCP_methods m;
        ASSERT_EQ(rm_get_default_RMCP_methods(&m), 0);
        m.BindRCCP = m_BindRCCP;
        m.UnbindRCCP = m_UnbindRCCP;
        m.AsyncError = m_AsyncError;
        ASSERT_EQ(rm_init(kManager, 1, &mgr, &m, &mgr.lib), 0) << rmtest::thread_message();
        // Set only once rm_init has succeeded, so TearDown never quiesces or terminates a library
        // that did not start.
        started = true;
        for (int i = 0; i < 3; ++i)
            dispatchers.emplace_back([this, m] {
                // Serves requests until the call returns something other than 0, which happens
                // once the library is quiesced. The lambda holds its own copy of m, because the
                // local one is gone when start() returns.
                while (m.DispatchRequests(mgr.lib, RM_DISPATCH_ASSIGN_THREAD) == 0) {
                }
                // std::thread has no join with a timeout, so this count is what lets
                // join_dispatchers() give up on a thread that doesn't leave.
                ++finished;
            });
        ASSERT_TRUE(hub.read_announcement(&announcement)) << "awaited the invitation on rmsrv";
        ASSERT_TRUE(hub.connect(kManager, 0)) << hub.manager_path(kManager, 0);
        int32_t segment = 0;
        ASSERT_TRUE(hub.identify(&segment)) << "awaited the 0x2002 answer";
        EXPECT_EQ(segment, -1) << "no segment before 0x1002";
    }

    // The hub closes first, then the library is quiesced and its dispatchers joined, and only then
    // can rm_term succeed. The hooks are process-wide and are reset last, so that the next test
    // starts from empty ones.
    void TearDown() override {
        if (!started) return;
        hub.close();
        stop();
        EXPECT_EQ(rm_term(mgr.lib), 0) << rmtest::thread_message();
        rmi_server_hooks = {};
        rmi_shmseg_hooks = {};
        rmi_shm_cells = {nullptr, nullptr};
    }

    // May be called again without effect. A test that quiesces by itself sets stopped, so that
    // TearDown does not ask for a second quiesce.
    void stop() {
        if (stopped) return;
        stopped = true;
        EXPECT_EQ(rm_quiesce(mgr.lib), 0);
        join_dispatchers();
    }

    // The dispatchers leave once the library is quiesced; a test whose work
    // never completes ends its process rather than hang.
    void join_dispatchers() {
        // Waits on the count and not on join(), which would block forever if a dispatcher stayed
        // inside the library. Once the count is complete the joins below return promptly.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (finished < dispatchers.size() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (finished < dispatchers.size()) {
            ADD_FAILURE() << "the quiesce did not end within 20 s: work is outstanding";
            // _Exit flushes no stdio buffers, so without this the failure message just added could
            // be lost. Returning normally is no way out: destroying a std::thread that is still
            // joinable terminates the process.
            std::fflush(nullptr);
            std::_Exit(1);
        }
        for (std::thread &t : dispatchers) t.join();
        dispatchers.clear();
    }

    // Binds both classes, and resources of class A; their library tokens.
    std::vector<uint32_t> bind(uint32_t resources) {
        // The count 2, then both 16-bit class ids packed into one word: 1 | 4 << 16 is 0x00040001.
        Buffer ids = words({2, kA | uint32_t{kB} << 16});
        EXPECT_TRUE(
            hub.send(message({group({hubwire::rmcp()}, {command(RMI_CMD_BIND_RCCP, ids)}, 0, 1)})));
        Buffer p;
        EXPECT_TRUE(hub.next_response(&p)) << "awaited the bind of the classes";
        std::vector<uint32_t> tokens;
        // With bind(0) just the classes are bound, and a caller that needs no resource gets an
        // empty list.
        if (resources == 0) return tokens;
        // The count, then for each resource its 20-byte handle and one word of the daemon's, 24
        // bytes in all. Two resources make a body of 4 + 48 = 52 bytes.
        Buffer body = words({resources});
        for (uint32_t i = 0; i < resources; ++i)
            body = cat(cat(body, handle(100 + 10 * i)), words({0xD0 + i}));
        EXPECT_TRUE(hub.send(
            message({group({hubwire::rccp(kA)}, {command(RMI_CMD_BIND_RCP, body)}, 0, 2)})));
        EXPECT_TRUE(hub.next_response(&p)) << "awaited the bind of the resources";
        // A wrong count ends in an empty list, which the callers catch by asserting its size.
        // Fatal assertions can't be used here, because gtest allows them only in functions that
        // return void.
        if (get32(p.data() + 36) != resources) return tokens;
        for (uint32_t i = 0; i < resources; ++i) {
            // The entries start at offset 40, after the count at 36, and are 40 bytes each, so the
            // second one is at 80. Within an entry the library's token is at 24 and the echoed
            // daemon's word at 28.
            const uint8_t *e = p.data() + 40 + 40 * i;
            EXPECT_EQ(get32(e + 28), 0xD0 + i) << "the daemon's word comes back";
            tokens.push_back(get32(e + 24));
        }
        return tokens;
    }

    FakeHubRM hub;
    Buffer announcement;
    std::vector<std::thread> dispatchers;
    std::atomic<size_t> finished{0};
    bool started = false, stopped = false;
};

TEST_F(HubSession, TheManagerInvitesAndServesOneConnection) {
    start(Mode::Record);
    // The 48-byte invitation: one 0x2001 packet with the manager id, the
    // slot and the version.
    Buffer want(48, 0);
    // The total of 48 is the 20 bytes in front of the packet plus the 28 of the packet itself, and
    // the 20 put at offset 12 is where that packet begins. Bytes not set here have to be zero, as
    // the whole buffer is compared.
    hubwire::put32(want.data(), 48);
    want[4] = RMI_MSG_VERSION, want[5] = RMI_MSG_LITTLE_ENDIAN, want[6] = RMI_MSG_PROTO_RM;
    hubwire::put32(want.data() + 8, 1);
    hubwire::put32(want.data() + 12, 20);
    hubwire::put32(want.data() + 20, RMI_PKT_WORD0(RMI_PKT_NOTIFICATION, 28));
    hubwire::put16(want.data() + 24, RMI_NOTIFY_RMGR_ID);
    hubwire::put16(want.data() + 40, 3);  // manager id
    hubwire::put16(want.data() + 42, 0);  // slot
    hubwire::put16(want.data() + 44, 1);  // version
    EXPECT_EQ(announcement, want);
    struct stat st;
    ASSERT_EQ(stat(hub.manager_path(kManager, 0).c_str(), &st), 0);
    // The mask strips the file type bits, which the next line checks separately.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));

    // A second connection is closed at once; the first goes on.
    int other = hub.connect_other(kManager, 0);
    ASSERT_GE(other, 0);
    uint8_t b;
    pollfd pf{other, POLLIN, 0};
    // A close by the peer makes the socket readable, and the read then returns 0 for end of file.
    // Had the library sent anything on this connection, the read would have returned 1.
    ASSERT_EQ(poll(&pf, 1, 5000), 1) << "awaited the close of the second connection";
    EXPECT_EQ(read(other, &b, 1), 0);
    close(other);
    // That this exchange works shows that refusing the second connection did not disturb the
    // first.
    bind(0);
    EXPECT_TRUE(mgr.called("ConnectionChanged(connected)"));
    bind(0);  // again in the same session: answered, not counted twice
    ASSERT_TRUE(hub.send(message({group({hubwire::rccp(kA)}, {command(RMI_CMD_JOIN_PHASE0)})})));
    Buffer p;
    ASSERT_TRUE(hub.next_response(&p));
    EXPECT_EQ(fakehub::response(p).code, RMI_CMD_JOIN_PHASE0);

    // hubd goes away and comes back after the slot was reset.
    hub.close();
    EXPECT_TRUE(mgr.called("ConnectionChanged(disconnected)")) << "the classes hear of the loss";
    // The unbinding belongs to the end of the old session, and the new invitation read below
    // follows it. Connecting before that invitation would find the slot still busy.
    ASSERT_TRUE(mgr.called("UnbindRCCP")) << "the session's end unbinds the classes";
    Buffer again;
    ASSERT_TRUE(hub.read_announcement(&again)) << "the manager announces itself again";
    // The slot is reused with the same number, so the second invitation equals the first byte for
    // byte.
    EXPECT_EQ(again, want);
    ASSERT_TRUE(hub.connect(kManager, 0));
    int32_t segment;
    ASSERT_TRUE(hub.identify(&segment)) << "a new session after the reset";
    EXPECT_TRUE(mgr.async_ids.empty());
}

TEST_F(HubSession, EveryCommandReachesItsMethod) {
    start(Mode::Record);
    std::vector<uint32_t> tokens = bind(1);
    ASSERT_EQ(tokens.size(), 1u);
    // bind() has used group ids 1 and 2. Counting on from 11 gives each command an id of its own,
    // so a late answer to an earlier command can't pass for the current one.
    uint32_t group_id = 10;
    for (const Cmd &c : commands()) {
        SCOPED_TRACE(c.method);
        // Without this, a name recorded by an earlier step could satisfy the check at the end of
        // the loop.
        mgr.clear();
        rmi_target_t t = c.on_resource ? hubwire::rcp(kA, tokens[0]) : hubwire::rccp(kA);
        ASSERT_TRUE(hub.send(message({group({t}, {command(c.code, c.body)}, 0, ++group_id)})));
        Buffer p;
        ASSERT_TRUE(hub.next_response(&p)) << "awaited the response";
        fakehub::Response r = fakehub::response(p);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.group_id, group_id);
        EXPECT_TRUE(r.flags & RMI_RSP_FINAL);
        EXPECT_TRUE(mgr.called(c.method, 0));
    }
    // The notifications of hubd reach theirs.
    Buffer msg = cat(words({0, 0, 0, 0, 0, 77, 3}), Buffer{'a', 'b', 'c', 0});
    // The first word holds the kind and the length, so it is written when the buffer is complete:
    // seven words and the four bytes of text make 32 bytes. The notification code and the target
    // then overwrite the zeros, and 77 and 3 stay at offsets 20 and 24.
    hubwire::put32(msg.data(), RMI_PKT_WORD0(RMI_PKT_NOTIFICATION, msg.size()));
    hubwire::put16(msg.data() + 4, RMI_NOTIFY_MESSAGE);
    rmi_target_t a = hubwire::rccp(kA);
    std::memcpy(msg.data() + 8, &a, sizeof a);
    Buffer err = words({0, 0, 0, 0, 0, 78, kNone, 0, 2, 3, 4});
    // The same layout with 78 at offset 20, followed by an absent error (kNone and length 0), the
    // node count 2 and the nodes 3 and 4. c_SendError records the call only if the error arrives
    // as null.
    hubwire::put32(err.data(), RMI_PKT_WORD0(RMI_PKT_NOTIFICATION, err.size()));
    hubwire::put16(err.data() + 4, RMI_NOTIFY_SEND_MESSAGE_ERROR);
    std::memcpy(err.data() + 8, &a, sizeof a);
    ASSERT_TRUE(
        hub.send(message({msg, err, hubwire::notify_word(RMI_NOTIFY_RECOVERY_COMPLETE, 0, a)})));
    // An asynchronous error from hubd.
    ASSERT_TRUE(hub.send(message({hubwire::severe_async_error()})));
    // Several dispatchers work at once, so the notifications and the error may reach the manager
    // in any order. Each is therefore awaited by name.
    EXPECT_TRUE(mgr.called("AsyncError"));
    {
        std::lock_guard<std::mutex> l(mgr.mu);
        EXPECT_EQ(mgr.async_ids, (std::vector<int>{0x10004}));
        // Emptied so that the last line can show that no further error came in while the other
        // notifications were awaited.
        mgr.async_ids.clear();
    }
    EXPECT_TRUE(mgr.called("MessageReceived"));
    EXPECT_TRUE(mgr.called("SendMessageError"));
    EXPECT_TRUE(mgr.called("ConnectionChanged(recovery)"));
    EXPECT_TRUE(mgr.async_ids.empty());
}

TEST_F(HubSession, AManagerThatOverridesNothingAnswersEveryCommand) {
    start(Mode::Defaults);
    std::vector<uint32_t> tokens = bind(1);
    ASSERT_EQ(tokens.size(), 1u);
    for (const Cmd &c : commands()) {
        // By default the start of a match set is refused, so there would be none to stop.
        if (c.record_only) continue;
        SCOPED_TRACE(c.method);
        rmi_target_t t = c.on_resource ? hubwire::rcp(kA, tokens[0]) : hubwire::rccp(kA);
        ASSERT_TRUE(hub.send(message({group({t}, {command(c.code, c.body)})})));
        Buffer p;
        ASSERT_TRUE(hub.next_response(&p)) << "awaited the response";
        fakehub::Response r = fakehub::response(p);
        EXPECT_EQ(r.code, c.code);
        EXPECT_TRUE(r.flags & RMI_RSP_FINAL);
        if (c.default_error) {
            EXPECT_TRUE(carries_error(p, c.default_error)) << std::hex << c.default_error;
        }
    }
    EXPECT_TRUE(mgr.async_ids.empty());
}

TEST_F(HubSession, TwoResourceTargetsRunTheirCommandsAndEchoTheirEntries) {
    start(Mode::Record);
    std::vector<uint32_t> tokens = bind(2);
    ASSERT_EQ(tokens.size(), 2u);
    // The third argument is the first command the target runs. t0 starts at command 0 and runs
    // both, t1 starts at 1 and runs just the offline command.
    rmi_target_t t0 = hubwire::rcp(kA, tokens[0], 0), t1 = hubwire::rcp(kA, tokens[1], 1);
    t1.reserved = 0xBEEF;  // whatever hubd puts there comes back
    ASSERT_TRUE(
        hub.send(message({group({t0, t1},
                                {command(RMI_CMD_GET_ATTR_VALUES, words({1, 2})),
                                 command(RMI_CMD_OFFLINE, cat(no_area(), absent(PV_SD_PTR)))},
                                0, 0x4242)})));
    std::vector<std::pair<uint32_t, uint32_t>> seen;  // (target, command)
    // Three answers and not four, because the second target skips command 0.
    for (int i = 0; i < 3; ++i) {
        Buffer p;
        ASSERT_TRUE(hub.next_response(&p)) << "awaited response " << i + 1;
        fakehub::Response r = fakehub::response(p);
        EXPECT_EQ(r.group_id, 0x4242u);
        EXPECT_EQ(get32(p.data() + 12), 0x5151u) << "the daemon's word";
        // The answers may come in any order, so the token tells which of the two entries should
        // have been echoed.
        const rmi_target_t &want = r.target.rsrc_token == tokens[0] ? t0 : t1;
        EXPECT_EQ(std::memcmp(p.data() + 20, &want, sizeof want), 0)
            << "the target entry, verbatim";
        EXPECT_EQ(r.code, r.cmd_index == 0 ? RMI_CMD_GET_ATTR_VALUES : RMI_CMD_OFFLINE);
        seen.push_back({r.target.rsrc_token == tokens[0] ? 0u : 1u, r.cmd_index});
    }
    // Sorting removes the order of arrival. What remains to compare is the set of pairs: target 0
    // with commands 0 and 1, target 1 with command 1.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {0, 1}, {1, 1}}));
}

// hubd's refresh after a restart: one message of several packets, each one
// command for one resource named by its bound token. Each is answered on
// its own, its target entry echoed. A resource command whose target is
// zeroed names no object: the library refuses the message and answers
// nothing, so hubd must name the bound resource in every packet.
TEST_F(HubSession, APacketPerResourceCommandIsAnsweredCommandByCommand) {
    start(Mode::Record);
    std::vector<uint32_t> tokens = bind(2);
    ASSERT_EQ(tokens.size(), 2u);
    struct Sent {
        uint16_t code;
        Buffer body;
        uint32_t resource;
    };
    const std::vector<Sent> sent = {
        {RMI_CMD_ENABLE_PERS_NOTIFY, words({1, 1}), 0},
        {RMI_CMD_START_MONITOR, words({1, 1, 10, 0}), 0},
        {RMI_CMD_START_MONITOR, words({1, 1, 10, 0}), 1},
        {RMI_CMD_DISABLE_PERS_NOTIFY, words({1, 1}), 1},
    };
    std::vector<Buffer> packets;
    std::vector<rmi_target_t> targets;
    for (size_t i = 0; i < sent.size(); ++i) {
        rmi_target_t t = hubwire::rcp(kA, tokens[sent[i].resource]);
        // The library echoes this field untouched, so the index put here identifies the request an
        // answer belongs to, even though all four packets share group id 0x77 and two of them the
        // same code.
        t.reserved = static_cast<uint16_t>(i);  // hubd's entry of the target
        targets.push_back(t);
        packets.push_back(group({t}, {command(sent[i].code, sent[i].body)}, 0, 0x77));
    }
    ASSERT_TRUE(hub.send(message(packets)));
    std::vector<bool> answered(sent.size(), false);
    for (size_t n = 0; n < sent.size(); ++n) {
        Buffer p;
        ASSERT_TRUE(hub.next_response(&p)) << "awaited response " << n + 1;
        fakehub::Response r = fakehub::response(p);
        EXPECT_EQ(r.group_id, 0x77u);
        EXPECT_TRUE(r.flags & RMI_RSP_FINAL);
        rmi_target_t got;
        std::memcpy(&got, p.data() + 20, sizeof got);
        // The index comes from the received packet, so it has to be checked before it is used on
        // targets, sent and answered.
        ASSERT_LT(got.reserved, sent.size());
        EXPECT_EQ(std::memcmp(&got, &targets[got.reserved], sizeof got), 0) << "echoed verbatim";
        EXPECT_EQ(r.code, sent[got.reserved].code);
        EXPECT_FALSE(answered[got.reserved]) << "one answer per command";
        // Four answers, each with an index below four and none seen twice, together mean that each
        // command was answered exactly once.
        answered[got.reserved] = true;
    }
    EXPECT_TRUE(mgr.called("EnablePersResourceAttrsNotification"));
    EXPECT_TRUE(mgr.async_ids.empty());

    // Sent alone in its own message, because the refusal covers the whole message and would take
    // other commands with it.
    rmi_target_t zero{};
    ASSERT_TRUE(hub.send(
        message({group({zero}, {command(RMI_CMD_ENABLE_PERS_NOTIFY, words({1, 1}))}, 0, 0x78)})));
    EXPECT_TRUE(mgr.called("AsyncError")) << "a zeroed target is refused";
    // The next answer is that of the next message: the refused one never gets one.
    ASSERT_TRUE(hub.send(message(
        {group({targets[0]}, {command(RMI_CMD_ENABLE_PERS_NOTIFY, words({1, 1}))}, 0, 0x79)})));
    Buffer p;
    ASSERT_TRUE(hub.next_response(&p)) << "awaited the answer of the next message";
    // Had the refused message been answered, its group id 0x78 would have arrived here ahead of
    // 0x79.
    EXPECT_EQ(fakehub::response(p).group_id, 0x79u);
    std::lock_guard<std::mutex> l(mgr.mu);
    EXPECT_EQ(mgr.async_ids, (std::vector<int>{0x1000007}));
}

TEST_F(HubSession, MonitoredValuesGoIntoCellsOfTheHubsSegment) {
    start(Mode::Record);
    std::vector<uint32_t> tokens = bind(1);
    ASSERT_EQ(tokens.size(), 1u);
    // The segment has to be there before monitoring starts, since the answer to the start already
    // names a cell in it.
    ASSERT_GE(hub.create_segment(3), 0);
    // Start monitoring "Value" (a 32-bit counter) of the resource.
    rmi_target_t t = hubwire::rcp(kA, tokens[0]);
    ASSERT_TRUE(hub.send(
        message({group({t}, {command(RMI_CMD_START_MONITOR, words({1, 1, 10, 0}))}, 0, 3)})));
    Buffer p;
    ASSERT_TRUE(hub.next_response(&p));
    // The number of monitored attributes is at offset 44 and the cell's offset in the segment at
    // 48.
    ASSERT_EQ(get32(p.data() + 44), 1u) << "one monitored attribute";
    uint32_t cell = get32(p.data() + 48);
    EXPECT_EQ(cell, kPage) << "the first cell of page 1";
    EXPECT_EQ(get32(hub.segment() + cell), 17u) << "the first value is in the cell";
    // A later value goes into the cell, without a notification.
    rm_lib_token_t rsrc = nullptr;
    {
        // The library's class token points to its own class object. Its table of resources is
        // indexed by the token the hub was given, and yields the resource's library token that the
        // notify method wants.
        auto *c = static_cast<rmi_rccp_t *>(mgr.classes[kA]);
        rsrc = c->rsrcs[tokens[0]];
    }
    rm_attribute_value v{0, PV_INT32, {}};
    v.rm_value.val_int32 = 99;
    // The 1000 is the caller token c_BindRCP gave to the first resource. Id 0 in the value is the
    // attribute being monitored.
    EXPECT_EQ(mgr.rsrc_table.NotifyDynamicResourceAttrsModified(
                  rsrc, reinterpret_cast<void *>(uintptr_t{1000}), &v, 1),
              0)
        << rmtest::thread_message();
    // Read directly after the call without waiting: the value is in the cell by the time the
    // notify method returns.
    EXPECT_EQ(get32(hub.segment() + cell), 99u);
    // Stop: the cell goes back, and the next start gets it again.
    ASSERT_TRUE(hub.send(message({group({t}, {command(RMI_CMD_STOP_MONITOR, words({1, 1, 0}))})})));
    ASSERT_TRUE(hub.next_response(&p));
    ASSERT_TRUE(
        hub.send(message({group({t}, {command(RMI_CMD_START_MONITOR, words({1, 1, 10, 0}))})})));
    ASSERT_TRUE(hub.next_response(&p));
    EXPECT_EQ(get32(p.data() + 48), kPage);
    EXPECT_TRUE(mgr.async_ids.empty());
}

TEST_F(HubSession, ANewHubdMonitorsAgainInItsOwnSegmentWhatTheOldOnesStopsFailedFor) {
    start(Mode::Record);
    bind(0);
    // The class's Load, here a counter sampled from a cell.
    auto *cls = static_cast<rmi_rccp_t *>(mgr.classes[kA]);
    // The type is changed inside the library's own class object, so this has to happen after the
    // bind and before monitoring starts.
    ASSERT_GE(cls->head.dyn_count, 1);
    cls->head.dyn[0].var_type = HUB_COUNTER;
    auto *token = reinterpret_cast<void *>(uintptr_t{100} + kA);
    rmi_target_t t = hubwire::rccp(kA);
    // Starts monitoring Load; the cell's offset, or the error the answer carries.
    auto start_load = [&](uint32_t *cell) {
        // The lambda reports through a string, empty for success, because fatal assertions can't
        // be used in a function that returns a value. The caller's ASSERT_EQ against "" then
        // prints the reason.
        EXPECT_TRUE(hub.send(
            message({group({t}, {command(RMI_CMD_START_MONITOR, words({1, 1, 10, 0}))}, 0, 3)})));
        Buffer p;
        if (!hub.next_response(&p)) return std::string("no answer to the start");
        // Checked before the count and the cell are read, so that a refusal is reported as such.
        if (carries_error(p, RM_COMMON_ERROR(6))) return std::string("refused with 2610-806");
        if (get32(p.data() + 44) != 1) return std::string("not one attribute in the answer");
        *cell = get32(p.data() + 48);
        return std::string();
    };
    ASSERT_GE(hub.create_segment(3), 0);
    // Kept so that the old cell can still be read after the hub has closed and made a new segment.
    uint8_t *old_segment = hub.segment();
    uint32_t cell = 0;
    ASSERT_EQ(start_load(&cell), "");
    EXPECT_EQ(cell, kPage);
    rm_attribute_value v{0, PV_INT32, {}};
    v.rm_value.val_int32 = 5;
    ASSERT_EQ(mgr.class_table.NotifyDynamicClassAttrsModified(mgr.classes[kA], token, &v, 1), 0);
    EXPECT_EQ(get32(old_segment + kPage), 5u);

    // hubd goes; the stop of the session's end is answered with an error.
    mgr.stop_error = true;
    hub.close();
    // The failing stop has been answered once the name appears, or is about to be; the new
    // invitation awaited below marks the end of the old session.
    ASSERT_TRUE(mgr.called("StopMonitoringClassAttrs"));
    Buffer again;
    ASSERT_TRUE(hub.read_announcement(&again)) << "awaited the new invitation";
    v.rm_value.val_int32 = 6;
    // The value 6 has to be refused, and the cell has to keep its 5. This shows that the failed
    // stop did not leave the library writing to a segment that belongs to a hub that has gone.
    EXPECT_NE(mgr.class_table.NotifyDynamicClassAttrsModified(mgr.classes[kA], token, &v, 1), 0)
        << "nobody monitors Load now";
    EXPECT_EQ(get32(old_segment + kPage), 5u) << "the old segment's cell is left alone";

    // The next hubd monitors Load in a cell of its own segment.
    ASSERT_TRUE(hub.connect(kManager, 0));
    int32_t segment;
    ASSERT_TRUE(hub.identify(&segment));
    EXPECT_EQ(segment, -1) << "the old segment was let go";
    bind(0);
    ASSERT_GE(hub.create_segment(3), 0);
    // Without two distinct mappings the last two checks, 7 in the new cell and 5 in the old one,
    // would say nothing about which segment was written.
    ASSERT_NE(hub.segment(), old_segment);
    // The failed stop must not count against the new session: Load has to start again without an
    // error, and in the first cell of the new segment.
    ASSERT_EQ(start_load(&cell), "");
    EXPECT_EQ(cell, kPage);
    v.rm_value.val_int32 = 7;
    ASSERT_EQ(mgr.class_table.NotifyDynamicClassAttrsModified(mgr.classes[kA], token, &v, 1), 0)
        << rmtest::thread_message();
    EXPECT_EQ(get32(hub.segment() + kPage), 7u);
    EXPECT_EQ(get32(old_segment + kPage), 5u);
}

TEST_F(HubSession, AReconnectionBeforeTheSlotIsResetIsClosedAtOnce) {
    start(Mode::Record);
    bind(0);
    {
        std::lock_guard<std::mutex> l(mgr.mu);
        // Set before the command is sent, so that c_Refresh finds it and parks the response.
        mgr.hold = true;
    }
    ASSERT_TRUE(hub.send(message({group({hubwire::rccp(kA)}, {command(RMI_CMD_REFRESH_CONFIG)})})));
    ASSERT_TRUE(mgr.called("RefreshConfig"));
    // hubd goes away while the manager still owes an answer: the session's
    // shutdown waits for it, and the slot stays busy.
    hub.close();
    auto ended = [] {
        pthread_mutex_lock(&rmi_session.mutex);
        // Both fields are read under the session's mutex, as its threads change them. Zero in both
        // means that the connection and its threads are gone, although the slot is still held by
        // the unanswered refresh. That is the moment this test is about.
        bool closed = rmi_session.state == 0 && rmi_session.threads == 0;
        pthread_mutex_unlock(&rmi_session.mutex);
        return closed;
    };
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Connecting before this point could meet the old session while it still runs, so the test
    // polls for up to five seconds.
    while (!ended() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(ended()) << "awaited the end of the session's threads";
    int early = hub.connect_other(kManager, 0);
    ASSERT_GE(early, 0);
    pollfd pf{early, POLLIN, 0};
    char c;
    ASSERT_EQ(poll(&pf, 1, 5000), 1) << "awaited the close of the early connection";
    EXPECT_EQ(read(early, &c, 1), 0);
    close(early);
    // The answer lets the shutdown run; after the reset hubd is taken back.
    rm_simple_response *held;
    {
        std::lock_guard<std::mutex> l(mgr.mu);
        held = mgr.held;
    }
    ASSERT_NE(held, nullptr);
    // The call succeeds although its hub has gone. It also settles the last outstanding work,
    // which lets the slot be reset and the invitation below be sent.
    EXPECT_EQ(held->SimpleResponse(held, nullptr), 0) << "dropped: nobody to send it to";
    Buffer again;
    ASSERT_TRUE(hub.read_announcement(&again)) << "awaited the new invitation";
    ASSERT_TRUE(hub.connect(kManager, 0));
    int32_t segment;
    EXPECT_TRUE(hub.identify(&segment));
}

TEST_F(HubSession, TermWaitsForQuiesceAndTheWorkOutstanding) {
    start(Mode::Record);
    bind(0);
    // A refused end must change nothing: the commands that follow have to be served as before.
    EXPECT_EQ(rm_term(mgr.lib), RM_ENOT_QUIESCED) << "active";
    {
        std::lock_guard<std::mutex> l(mgr.mu);
        mgr.hold = true;
    }
    ASSERT_TRUE(hub.send(message({group({hubwire::rccp(kA)}, {command(RMI_CMD_REFRESH_CONFIG)})})));
    ASSERT_TRUE(mgr.called("RefreshConfig"));
    // The library goes on serving after the refused end.
    ASSERT_TRUE(hub.send(message({group({hubwire::rccp(kB)}, {command(RMI_CMD_JOIN_PHASE1)})})));
    Buffer p;
    ASSERT_TRUE(hub.next_response(&p));
    // The refresh of class A is parked, so the first answer to arrive is that of class B, which
    // also shows that one held response does not block other work.
    EXPECT_EQ(fakehub::response(p).code, RMI_CMD_JOIN_PHASE1);
    // Returns at once without waiting for the outstanding response, as the refusals that follow
    // show.
    EXPECT_EQ(rm_quiesce(mgr.lib), 0);
    EXPECT_EQ(rm_term(mgr.lib), RM_ENOT_QUIESCED) << "still quiescing: a response is outstanding";
    // rfind with position 0 matches only at the very start, so this tests whether the message
    // begins with that number.
    EXPECT_EQ(rmtest::thread_message().rfind("2610-905 ", 0), 0u);
    // The quiesce waits for it.
    EXPECT_EQ(rm_term(mgr.lib), RM_ENOT_QUIESCED);
    rm_simple_response *held;
    {
        std::lock_guard<std::mutex> l(mgr.mu);
        held = mgr.held;
    }
    ASSERT_NE(held, nullptr);
    // This answer is what the quiesce has been waiting for. The dispatchers can leave only after
    // it, so joining them earlier would run into the 20 s limit.
    EXPECT_EQ(held->SimpleResponse(held, nullptr), 0);
    join_dispatchers();
    // The quiesce has been done here, so stop() in TearDown has nothing left to do.
    stopped = true;
    EXPECT_EQ(rm_term(mgr.lib), 0) << rmtest::thread_message();
    EXPECT_EQ(rm_term(mgr.lib), RM_ENOT_INIT) << "twice";
    EXPECT_EQ(rmtest::thread_message().rfind("2610-901 ", 0), 0u);
    // The library can start again, and ends again.
    rm_RMCP_methods m;
    // A fresh default table with just AsyncError replaced: the hub is not connected in this second
    // run, so no class gets bound.
    ASSERT_EQ(rm_get_default_RMCP_methods(&m), 0);
    m.AsyncError = m_AsyncError;
    ASSERT_EQ(rm_init(kManager, 1, &mgr, &m, &mgr.lib), 0) << rmtest::thread_message();
    Buffer again;
    EXPECT_TRUE(hub.read_announcement(&again)) << "a new invitation";
    // The three dispatchers of the first run are still counted. Left at 3, the count would already
    // exceed the one thread started below, and join_dispatchers() would go straight to a join
    // without its time limit.
    finished = 0;
    dispatchers.emplace_back([this, m] {
        while (m.DispatchRequests(mgr.lib, RM_DISPATCH_ASSIGN_THREAD) == 0) {
        }
        ++finished;
    });
    EXPECT_EQ(rm_quiesce(mgr.lib), 0);
    join_dispatchers();
    EXPECT_EQ(rm_term(mgr.lib), 0) << rmtest::thread_message();
    // The library has been ended here, so TearDown must not end it again. It then returns early,
    // which is why the hooks are reset below.
    started = false;
    rmi_server_hooks = {};
    rmi_shmseg_hooks = {};
    rmi_shm_cells = {nullptr, nullptr};
}

}  // namespace
