/*
 * Stands in for the cluster library by swapping the function table pv::rmf::library while a
 * FakeLibrary lives, so that code calling through the table lands here. Calls from the table, from
 * the default method tables it hands out and from response records prepared by fill() go through
 * FakeLibrary::record(), which appends to one log and returns the next scripted result for that
 * entry, or 0. The plain functions and captureless lambdas can carry no object, so they find the
 * instance through the global active pointer. A FakeLibrary must therefore exist before the first
 * call and outlive the last. One mutex guards the log, the scripts and the dispatch hold, and it
 * is not recursive, so helpers that lock are called without it held.
 */
#include "fake_library.h"

#include <cstring>

namespace rmftest {

namespace {

// Set by the constructor and reset to null by the destructor. There is one slot, so two instances
// with overlapping lifetimes would not both be reachable.
FakeLibrary *active = nullptr;

FakeLibrary &lib() { return FakeLibrary::current(); }

// Expects a variable named r in scope, the response record, whose address is logged with the call.
// The arguments become a braced list of 64-bit values, and braces refuse narrowing conversions,
// which is why signed and enum values are cast at the place of use.
#define LOG(name, ...) lib().record(name, r, {__VA_ARGS__})
// Same as LOG, but also passes the error so that record() can take its message text. The error
// comes before the logged arguments; callers add errId(e) to those themselves.
#define LOGE(name, e, ...) lib().record(name, r, {__VA_ARGS__}, e)

// ---- default tables: each method logs "def:<entry>" and answers as the
// library's default does, through the record's own entries ----

template <class Record>
void completeRecord(Record *r) {
    r->ResponseComplete(r);
}
// Builds an error from the id alone. The caller owns the result and releases it with
// cu_rel_error_1 once the response has been given.
cu_error_t *common(int id) {
    cu_error_t *e = nullptr;
    RMPkgCommonErrorV1(id, nullptr, &e);
    return e;
}

// There is no response record here, so the object handle is logged in its place. A negative code
// is sign-extended by the cast: -1 is logged as 0xFFFFFFFFFFFFFFFF, and a test must compare with
// the same cast.
void defAsyncError(rm_object_handle_t o, rm_async_error_level level, pv_int32_t code,
                   cu_error_t *e) {
    lib().record("def:AsyncError", o,
                 {static_cast<std::uint64_t>(level), static_cast<std::uint64_t>(code), errId(e)});
}
pv_int32_t svcDispatch(rm_lib_token_t t, rm_dispatch_opts o) {
    // Waits before logging, so a held dispatch is missing from the log until releaseDispatch().
    // The wait has given the mutex back by the time record() locks it.
    lib().waitWhileHeld();
    return lib().record("DispatchRequests", t, {static_cast<std::uint64_t>(o)});
}
// The descriptor is written whatever the scripted result is, so a caller sees 42 even along with a
// failure code.
pv_int32_t svcGetDescriptor(rm_lib_token_t t, int *d) {
    *d = 42;
    return lib().record("GetDescriptor", t, {});
}
pv_int32_t svcFreeDescriptor(rm_lib_token_t t, int d) {
    return lib().record("FreeDescriptor", t, {static_cast<std::uint64_t>(d)});
}
// The call is logged and its scripted result used up before the lookup. An unknown name then
// returns error 9 whatever the script said, and leaves *id untouched; a known name returns the
// scripted result.
pv_int32_t svcClassId(rm_lib_token_t t, const char *name, pv_uint16_t *id) {
    int rc = lib().record("GetResourceClassId", t, {});
    auto it = lib().classIds.find(name);
    if (it == lib().classIds.end()) return RM_COMMON_ERROR(9);
    *id = it->second;
    return rc;
}
pv_int32_t svcClassName(rm_lib_token_t t, pv_uint16_t id, char *buffer, pv_uint32_t size) {
    int rc = lib().record("GetResourceClassName", t, {id});
    for (auto &[name, known] : lib().classIds) {
        // The terminating null must fit as well, hence the strict comparison: a name of 4
        // characters needs a size of at least 5. With size 4 the entry is passed over, the loop
        // runs on, and the call ends in the same error 7 as an unknown id, with the buffer
        // untouched.
        if (known == id && name.size() < size) {
            std::memcpy(buffer, name.c_str(), name.size() + 1);
            return rc;
        }
    }
    return RM_COMMON_ERROR(7);
}

// Shared body of the defaults that end with ResponseComplete and give no single answers. Calling
// through the record means that one prepared by fill() adds a second log entry: BindRCP gives
// "def:BindRCP" and then "ResponseComplete".
template <class Record>
void defComplete(const char *name, Record *r) {
    lib().record(name, r, {});
    r->ResponseComplete(r);
}

void defBindRCP(rm_object_handle_t, rm_bind_RCP_response *r, rm_bind_RCP_data *, pv_uint32_t) {
    defComplete("def:BindRCP", r);
}
void defUnbindRCP(rm_object_handle_t, rm_unbind_RCP_response *r, rm_object_handle_t *,
                  pv_uint32_t) {
    defComplete("def:UnbindRCP", r);
}
void defEnum(rm_object_handle_t, rm_enum_resources_response *r) {
    defComplete("def:EnumerateResources", r);
}
void defEnumSelect(rm_object_handle_t, rm_enum_resources_response *r, const char *) {
    defComplete("def:EnumerateSelectResources", r);
}
void defStartMs(rm_object_handle_t, rm_enum_resources_response *r, const char *, pv_uint64_t,
                pv_uint32_t) {
    defComplete("def:StartMonitoringMatchSet", r);
}
void defStopMs(rm_object_handle_t, rm_simple_response *r, pv_uint64_t) {
    lib().record("def:StopMonitoringMatchSet", r, {});
    // This kind of record is answered by one SimpleResponse, with a null error for success, and no
    // ResponseComplete follows. The other defaults that take an rm_simple_response do the same.
    r->SimpleResponse(r, nullptr);
}
void defValidate(rm_object_handle_t, rm_validate_handles_response *r, pv_resource_handle_t *,
                 pv_uint32_t) {
    defComplete("def:ValidateResourceHandles", r);
}
// Refuses the definition: a null handle together with common error 0xC, in a single response.
void defDefine(rm_object_handle_t, rm_define_resource_response *r, pv_structured_data_t *,
               rm_attribute_value *, pv_uint32_t) {
    lib().record("def:DefineResource", r, {});
    cu_error_t *e = common(RM_COMMON_ERROR(0xC));
    r->DefineResourceResponse(r, nullptr, e);
    // Released only after the response returns, since the record's entry reads the error during
    // the call. A response entry that needs the error later has to take its own copy.
    cu_rel_error_1(e);
}
void defUndefine(rm_object_handle_t, rm_undefine_resources_response *r, pv_structured_data_t *,
                 pv_resource_handle_t *, pv_uint32_t) {
    defComplete("def:UndefineResources", r);
}
// The method tables hold plain function pointers, so the name to log is chosen at compile time:
// each N gives a separate function. N is the index into names and has to agree with the assignment
// in the table, for example CoordinatorElected = defSimple<1>.
template <int N>
void defSimple(rm_object_handle_t, rm_simple_response *r) {
    static const char *const names[] = {"def:RefreshConfig", "def:CoordinatorElected",
                                        "def:JoinPhase0", "def:JoinPhase1"};
    lib().record(names[N], r, {});
    r->SimpleResponse(r, nullptr);
}
void defIntegrity(rm_object_handle_t, rm_integrity_check_response *r, pv_uint32_t, pv_int32_t) {
    defComplete("def:PerformIntegrityChecks", r);
}
// Answers each requested id with the same common error 6 and then completes. For ids {3, 8} a
// record prepared by fill() logs the "def:" entry with count 2, an AttributeValueErrorResponse for
// 3, one for 8, and ResponseComplete. A count of 0 leaves just the first and the last.
template <int N>
void defValues(rm_object_handle_t, rm_attribute_value_response *r, pv_uint32_t *ids,
               pv_uint32_t count) {
    static const char *const names[] = {
        "def:GetClassAttributeValues", "def:EnablePersClassAttrsNotification",
        "def:GetAttributeValues", "def:EnablePersResourceAttrsNotification"};
    lib().record(names[N], r, {count});
    cu_error_t *e = common(RM_COMMON_ERROR(6));
    for (pv_uint32_t i = 0; i < count; ++i) r->AttributeValueErrorResponse(r, ids[i], e);
    // One error object serves all the responses of the loop, so it can be released only after the
    // last of them.
    cu_rel_error_1(e);
    r->ResponseComplete(r);
}
// Index 0 is for the class table and 1 for the resource table. The values passed in are neither
// looked at nor answered one by one.
template <int N>
void defSet(rm_object_handle_t, rm_attribute_id_response *r, rm_attribute_value *, pv_uint32_t) {
    static const char *const names[] = {"def:SetClassAttributeValues", "def:SetAttributeValues"};
    defComplete(names[N], r);
}
template <int N>
void defAction(rm_object_handle_t, rm_action_response *r, pv_uint32_t, pv_structured_data_t *) {
    static const char *const names[] = {"def:InvokeClassAction", "def:InvokeAction"};
    defComplete(names[N], r);
}
template <int N>
void defStartMon(rm_object_handle_t, rm_attribute_value_response *r, rm_monitoring_data *,
                 pv_uint32_t) {
    static const char *const names[] = {"def:StartMonitoringClassAttrs",
                                        "def:StartMonitoringResourceAttrs"};
    defComplete(names[N], r);
}
// Covers both the disabling of notifications and the stopping of monitoring, as the signatures are
// the same. Indexes 0 and 1 belong to the class table, 2 and 3 to the resource table.
template <int N>
void defStopMon(rm_object_handle_t, rm_attribute_id_response *r, pv_uint32_t *, pv_uint32_t) {
    static const char *const names[] = {
        "def:DisablePersClassAttrsNotification", "def:StopMonitoringClassAttrs",
        "def:DisablePersResourceAttrsNotification", "def:StopMonitoringResourceAttrs"};
    defComplete(names[N], r);
}
// Messages and connection changes come without a response record, so this default and the next two
// log the object handle and answer nothing.
void defMessage(rm_object_handle_t o, pv_uint32_t, void *, pv_uint32_t) {
    lib().record("def:MessageReceived", o, {});
}
void defSendError(rm_object_handle_t o, pv_uint32_t, pv_uint32_t *, pv_uint32_t, cu_error_t *) {
    lib().record("def:SendMessageError", o, {});
}
void defConnection(rm_object_handle_t o, rm_connection_changed_type) {
    lib().record("def:ConnectionChanged", o, {});
}
// Reports success with no ACL: both the ACL and the error are null.
template <int N>
void defGetAcl(rm_object_handle_t, rm_get_acl_response *r) {
    static const char *const names[] = {"def:GetClassACL", "def:GetNewResourceACL",
                                        "def:GetResourceACL"};
    lib().record(names[N], r, {});
    r->GetAclResponse(r, nullptr, nullptr);
}
// The ACL passed in is ignored and success is reported, so a later get still answers with a null
// ACL.
template <int N>
void defSetAcl(rm_object_handle_t, rm_simple_response *r, pv_binary_t *) {
    static const char *const names[] = {"def:SetClassACL", "def:SetNewResourceACL",
                                        "def:SetResourceACL"};
    lib().record(names[N], r, {});
    r->SimpleResponse(r, nullptr);
}
// Notifications made on an object log the object handle as the record and the library token as the
// first argument. The calls in the RMCP table log the token as the record instead.
pv_int32_t svcMatchSets(rm_lib_token_t t, rm_object_handle_t o, pv_resource_handle_t *,
                        rm_match_set_change *, pv_uint32_t n) {
    return lib().record("NotifyMatchSetsChanged", o, {word(t), n});
}
pv_int32_t svcUndefined(rm_lib_token_t t, rm_object_handle_t o, pv_resource_handle_t *h,
                        pv_uint32_t n) {
    // Besides the count, logs id1 of the last handle, which shows that the array arrived whole and
    // not just its first element. The test for n > 0 is needed because n is unsigned: with n = 0,
    // n - 1 would wrap to 4294967295 and index far outside the array.
    return lib().record("NotifyResourcesUndefined", o, {word(t), n, n > 0 ? h[n - 1].id.id1 : 0u});
}
// Indexes 0 and 1 go into the class table, 2 and 3 into the resource table. The count is logged,
// the attribute values are not.
template <int N>
pv_int32_t svcAttrs(rm_lib_token_t t, rm_object_handle_t o, rm_attribute_value *, pv_uint32_t n) {
    static const char *const names[] = {
        "NotifyPersistentClassAttrsModified", "NotifyDynamicClassAttrsModified",
        "NotifyPersistentResourceAttrsModified", "NotifyDynamicResourceAttrsModified"};
    return lib().record(names[N], o, {word(t), n});
}
pv_int32_t svcCoordinator(rm_lib_token_t t, rm_object_handle_t o) {
    return lib().record("NotifyNewCoordinator", o, {word(t)});
}
pv_int32_t svcSend(rm_lib_token_t t, rm_object_handle_t o, pv_uint32_t, pv_uint32_t *, pv_uint32_t,
                   void *, pv_uint32_t) {
    return lib().record("SendMessage", o, {word(t)});
}
void defInject(rm_object_handle_t, rm_simple_response *r, pv_uint32_t, pv_structured_data_t *) {
    lib().record("def:InjectError", r, {});
    r->SimpleResponse(r, nullptr);
}
void defEnumConstraints(rm_object_handle_t, rm_enum_constraints_response *r) {
    defComplete("def:EnumerateConstraints", r);
}
void defDefineConstraint(rm_object_handle_t, rm_simple_response *r, hub_constraint_t *) {
    lib().record("def:DefineConstraint", r, {});
    r->SimpleResponse(r, nullptr);
}
void defUndefineConstraint(rm_object_handle_t, rm_simple_response *r, pv_uint32_t) {
    lib().record("def:UndefineConstraint", r, {});
    r->SimpleResponse(r, nullptr);
}
void defOnline(rm_object_handle_t, rm_simple_response *r, pv_uint32_t, pv_structured_data_t *,
               hub_constraint_resolved_t *, pv_uint32_t) {
    lib().record("def:Online", r, {});
    r->SimpleResponse(r, nullptr);
}
// The options structure is ignored; Offline is index 0 and Reset index 1.
template <int N>
void defOptions(rm_object_handle_t, rm_simple_response *r, pv_structured_data_t *) {
    static const char *const names[] = {"def:Offline", "def:Reset"};
    lib().record(names[N], r, {});
    r->SimpleResponse(r, nullptr);
}
void defAdvisory(rm_object_handle_t, rm_simple_response *r, hub_constraint_alternate_resource_t *,
                 pv_uint32_t) {
    lib().record("def:ConstraintAdvisory", r, {});
    r->SimpleResponse(r, nullptr);
}
void defControlLog(rm_object_handle_t, rm_get_control_log_response *r, pv_uint32_t) {
    defComplete("def:GetControlLog", r);
}

// ---- the library calls ----

pv_int32_t fakeInit(const char *name, pv_uint32_t, rm_object_handle_t token,
                    const rm_RMCP_methods *methods, rm_lib_token_t *result) {
    FakeLibrary &f = lib();
    f.initName = name != nullptr ? name : "";
    f.initToken = token;
    // The caller's method table is copied by value, so a test can call its entries after rm_init
    // has returned. The three init fields are filled in before the call is logged and also when it
    // is going to fail.
    f.initTable = *methods;
    int rc = f.record("rm_init", nullptr, {});
    // Two ways to make the call fail: a scripted "rm_init" result applies to one call and comes
    // first, while initResult applies whenever the script gives 0. With the script {5} and
    // initResult 0, the first call returns 5 and the next one 0. The token is written on success
    // only.
    if (rc == 0) rc = f.initResult;
    if (rc == 0) *result = fakeLibToken();
    return rc;
}
pv_int32_t fakeQuiesce(rm_lib_token_t t) { return lib().record("rm_quiesce", t, {}); }
pv_int32_t fakeTerm(rm_lib_token_t t) { return lib().record("rm_term", t, {}); }
// The table is cleared first, so an entry not assigned below stays null. The flag fields get
// values that differ from each other, so that a flag lost or copied to the wrong field can be
// noticed. The table is filled in even when the script makes the call fail.
pv_int32_t fakeRmcp(rm_RMCP_methods *m) {
    *m = rm_RMCP_methods{};
    m->BindRCCPFlags = 0x11;
    m->UnbindRCCPFlags = 0x12;
    m->AsyncErrorFlags = 0x13;
    m->DispatchRequests = svcDispatch;
    m->GetDescriptor = svcGetDescriptor;
    m->FreeDescriptor = svcFreeDescriptor;
    m->GetResourceClassId = svcClassId;
    m->GetResourceClassName = svcClassName;
    m->AsyncError = defAsyncError;
    return lib().record("rm_get_default_RMCP_methods", nullptr, {});
}
// Gives the same table for every object type. A template index used here must match the names
// array of its function, or the log would show a different entry from the one called.
pv_int32_t fakeRccp(rm_object_type, rm_RCCP_methods *m) {
    *m = rm_RCCP_methods{};
    m->BindRCPFlags = 0x21;
    m->BindRCP = defBindRCP;
    m->UnbindRCP = defUnbindRCP;
    m->EnumerateResources = defEnum;
    m->EnumerateSelectResources = defEnumSelect;
    m->StartMonitoringMatchSet = defStartMs;
    m->StopMonitoringMatchSet = defStopMs;
    m->ValidateResourceHandles = defValidate;
    m->DefineResource = defDefine;
    m->UndefineResources = defUndefine;
    m->RefreshConfig = defSimple<0>;
    m->PerformIntegrityChecks = defIntegrity;
    m->GetClassAttributeValues = defValues<0>;
    m->SetClassAttributeValues = defSet<0>;
    m->InvokeClassAction = defAction<0>;
    m->CoordinatorElected = defSimple<1>;
    m->NotifyMatchSetsChanged = svcMatchSets;
    m->NotifyResourcesUndefined = svcUndefined;
    m->NotifyPersistentClassAttrsModified = svcAttrs<0>;
    m->NotifyDynamicClassAttrsModified = svcAttrs<1>;
    m->NotifyNewCoordinator = svcCoordinator;
    m->EnablePersClassAttrsNotification = defValues<1>;
    m->DisablePersClassAttrsNotification = defStopMon<0>;
    m->StartMonitoringClassAttrs = defStartMon<0>;
    m->StopMonitoringClassAttrs = defStopMon<1>;
    m->JoinPhase0 = defSimple<2>;
    m->JoinPhase1 = defSimple<3>;
    m->MessageReceived = defMessage;
    m->SendMessage = svcSend;
    m->SendMessageError = defSendError;
    m->ConnectionChanged = defConnection;
    m->GetClassACL = defGetAcl<0>;
    m->SetClassACL = defSetAcl<0>;
    m->GetNewResourceACL = defGetAcl<1>;
    m->SetNewResourceACL = defSetAcl<1>;
    m->SetNewResourceACLFlags = 0x22;
    return lib().record("rm_get_default_RCCP_methods", nullptr, {});
}
// Built like the class table, using the remaining indexes of the shared templates: for example
// defValues has 0 and 1 in the class table, 2 and 3 here.
pv_int32_t fakeRcp(rm_object_type, rm_RCP_methods *m) {
    *m = rm_RCP_methods{};
    m->GetAttributeValuesFlags = 0x31;
    m->GetAttributeValues = defValues<2>;
    m->SetAttributeValues = defSet<1>;
    m->InvokeAction = defAction<1>;
    m->EnumerateConstraints = defEnumConstraints;
    m->DefineConstraint = defDefineConstraint;
    m->UndefineConstraint = defUndefineConstraint;
    m->InjectError = defInject;
    m->EnablePersResourceAttrsNotification = defValues<3>;
    m->DisablePersResourceAttrsNotification = defStopMon<2>;
    m->StartMonitoringResourceAttrs = defStartMon<1>;
    m->StopMonitoringResourceAttrs = defStopMon<3>;
    m->Online = defOnline;
    m->Offline = defOptions<0>;
    m->Reset = defOptions<1>;
    m->ConstraintAdvisory = defAdvisory;
    m->GetControlLog = defControlLog;
    m->NotifyPersistentResourceAttrsModified = svcAttrs<2>;
    m->NotifyDynamicResourceAttrsModified = svcAttrs<3>;
    m->GetResourceACL = defGetAcl<2>;
    m->SetResourceACL = defSetAcl<2>;
    m->SetResourceACLFlags = 0x32;
    return lib().record("rm_get_default_RCP_methods", nullptr, {});
}
// Fixed cluster identity for tests to compare against. The structure is cleared first, so its
// other fields are zero, and it is filled in whatever result is scripted.
int fakeCluster(cu_cluster_info_t *info) {
    *info = cu_cluster_info_t{};
    std::strcpy(info->cu_cluster_ID, "id-1");
    std::strcpy(info->cu_cluster_name, "XK");
    info->cu_node_number = 7;
    return lib().record("cu_get_cluster_info", nullptr, {});
}
}  // namespace

// The previous table is saved in the initializer list, before the body overwrites it. active is
// set ahead of the new table, because each of the functions installed needs it as soon as it is
// called. The initializer is positional, so its order has to follow the members of the table.
FakeLibrary::FakeLibrary() : itsSaved(pv::rmf::library) {
    active = this;
    pv::rmf::library = {fakeInit,
                        fakeQuiesce,
                        fakeTerm,
                        fakeRmcp,
                        fakeRccp,
                        fakeRcp,
                        fakeCluster,
                        [](unsigned int us) {
                            FakeLibrary &f = lib();
                            f.record("sleep", nullptr, {us});
                            // Locked only after record() has returned, since record() takes the
                            // same mutex and would deadlock if it were already held here.
                            std::lock_guard<std::mutex> hold(f.itsMutex);
                            f.sleeps.push_back(us);
                        }};
}

// Puts the saved table back before active becomes null, so that new calls through the table no
// longer lead here. A thread still inside a fake function would go through a null pointer, so
// tests must have stopped such threads by now.
FakeLibrary::~FakeLibrary() {
    pv::rmf::library = itsSaved;
    active = nullptr;
}

// Requires a live FakeLibrary; there is no fallback when active is null.
FakeLibrary &FakeLibrary::current() { return *active; }

// Holds calls to DispatchRequests from now on. A call that is already past its wait is not
// affected.
void FakeLibrary::holdDispatch() {
    std::lock_guard<std::mutex> hold(itsMutex);
    itsHeld = true;
}

// Frees all the held dispatch calls at once; they can proceed when this function gives up the
// mutex. A test that has called holdDispatch() must call this before joining a thread that
// dispatches, or the join never ends.
void FakeLibrary::releaseDispatch() {
    std::lock_guard<std::mutex> hold(itsMutex);
    itsHeld = false;
    itsHoldCond.notify_all();
}

void FakeLibrary::waitWhileHeld() {
    std::unique_lock<std::mutex> hold(itsMutex);
    // Returns at once when nothing is held. The predicate is tested again after each wakeup, so a
    // spurious one does not let a dispatch through.
    itsHoldCond.wait(hold, [&] { return !itsHeld; });
}

// Logs the call and returns its scripted result. Both happen under one lock, so when threads make
// the same call at the same time, the order of the results matches the order of the log. The
// record pointer is stored for comparison and not followed here, so any address, or null, will do.
int FakeLibrary::record(const std::string &entry, const void *record,
                        std::vector<std::uint64_t> args, const cu_error_t *error) {
    std::lock_guard<std::mutex> hold(itsMutex);
    Call c;
    c.entry = entry;
    c.record = record;
    c.args = std::move(args);
    // The text is taken now because callers such as defDefine release the error right after the
    // response. The text stays at its default when there is no error or the error has no message.
    if (error != nullptr && error->cu_msg_default != nullptr) c.text = error->cu_msg_default;
    itsCalls.push_back(std::move(c));
    auto it = itsScripts.find(entry);
    // An entry without a script, or with a used-up one, succeeds. After script("rm_quiesce", {0,
    // 3}) the calls return 0, 3, 0 and then 0 from there on.
    if (it == itsScripts.end() || it->second.empty()) return 0;
    int rc = it->second.front();
    it->second.pop_front();
    return rc;
}

// Returns a copy made under the lock, so a test can walk through it while other threads go on
// logging.
std::vector<Call> FakeLibrary::calls() {
    std::lock_guard<std::mutex> hold(itsMutex);
    return itsCalls;
}

// Just the names, in call order, for comparing a whole sequence. It does not lock by itself
// because calls() does; holding the mutex here as well would deadlock.
std::vector<std::string> FakeLibrary::entries() {
    std::vector<std::string> out;
    for (auto &c : calls()) out.push_back(c.entry);
    return out;
}

// Forgets what has been logged, including the sleeps, but keeps the scripts, the dispatch hold and
// the init fields. Results not yet used up still apply to later calls.
void FakeLibrary::clear() {
    std::lock_guard<std::mutex> hold(itsMutex);
    itsCalls.clear();
    sleeps.clear();
}

// Replaces what is left of an earlier script for this entry and does not add to it. An empty list
// brings back the default result 0. The names are those of the log, so "def:" entries and response
// entries can be scripted too, though the defaults that return void drop the result.
void FakeLibrary::script(const std::string &entry, std::vector<int> results) {
    std::lock_guard<std::mutex> hold(itsMutex);
    itsScripts[entry] = std::deque<int>(results.begin(), results.end());
}

// ---- logging records ----

#define COMMON_ENTRIES(R)                                                                      \
    r.RedirectResponse = [](R *r, pv_uint32_t t) { return LOG("RedirectResponse", t); };       \
    r.GetClientLocale = [](R *r, rm_get_locale_type type, pv_int32_t item, const char **out) { \
        *out = nullptr;                                                                        \
        return LOG("GetClientLocale", static_cast<std::uint64_t>(type),                        \
                   static_cast<std::uint64_t>(item));                                          \
    }
// The first r is the record passed to fill(), the one inside the lambda is the record the entry is
// later called on, and LOG picks up the latter. The lambdas must stay captureless to convert to
// the plain function pointers of the record.
#define COMPLETE_ENTRY(R) r.ResponseComplete = [](R *r) { return LOG("ResponseComplete"); }

// Each fill() specialization sets the entries of one record type, and each entry returns what
// record() gives. A test can therefore script a failing response, for example under
// "BindRCCPResponse". Handles and pointers are logged through word(), for comparing identity.
// Fields that are not assigned keep the value they had.
template <>
void FakeLibrary::fill(rm_bind_RCCP_response &r) {
    r.BindRCCPResponse = [](rm_bind_RCCP_response *r, rm_lib_token_t t, rm_object_handle_t o,
                            rm_RCCP_methods *c, rm_RCP_methods *p) {
        return LOG("BindRCCPResponse", word(t), word(o), word(c), word(p));
    };
    r.BindRCCPErrorResponse = [](rm_bind_RCCP_response *r, rm_lib_token_t t, cu_error_t *e) {
        return LOGE("BindRCCPErrorResponse", e, word(t), errId(e));
    };
    COMPLETE_ENTRY(rm_bind_RCCP_response);
}
template <>
void FakeLibrary::fill(rm_unbind_RCCP_response &r) {
    r.UnbindRCCPResponse = [](rm_unbind_RCCP_response *r, rm_lib_token_t t, cu_error_t *e) {
        return LOGE("UnbindRCCPResponse", e, word(t), errId(e));
    };
    COMPLETE_ENTRY(rm_unbind_RCCP_response);
}
// Like the RCCP pair above, the RCP bind and unbind records get no COMMON_ENTRIES; the record
// types from here on down that answer requests on a bound object do.
template <>
void FakeLibrary::fill(rm_bind_RCP_response &r) {
    r.BindRCPResponse = [](rm_bind_RCP_response *r, rm_lib_token_t t, rm_object_handle_t o) {
        return LOG("BindRCPResponse", word(t), word(o));
    };
    r.BindRCPErrorResponse = [](rm_bind_RCP_response *r, rm_lib_token_t t, cu_error_t *e) {
        return LOGE("BindRCPErrorResponse", e, word(t), errId(e));
    };
    COMPLETE_ENTRY(rm_bind_RCP_response);
}
template <>
void FakeLibrary::fill(rm_unbind_RCP_response &r) {
    r.UnbindRCPResponse = [](rm_unbind_RCP_response *r, rm_lib_token_t t, cu_error_t *e) {
        return LOGE("UnbindRCPResponse", e, word(t), errId(e));
    };
    COMPLETE_ENTRY(rm_unbind_RCP_response);
}
template <>
void FakeLibrary::fill(rm_enum_resources_response &r) {
    r.EnumerateResourcesResponse = [](rm_enum_resources_response *r, pv_resource_handle_t *h) {
        return LOG("EnumerateResourcesResponse", word(h));
    };
    // A way to end the enumeration with an error. It is logged under its own name, so a test can
    // tell it from a plain ResponseComplete.
    r.ResponseCompleteError = [](rm_enum_resources_response *r, cu_error_t *e) {
        return LOGE("ResponseCompleteError", e, errId(e));
    };
    COMPLETE_ENTRY(rm_enum_resources_response);
    COMMON_ENTRIES(rm_enum_resources_response);
}
template <>
void FakeLibrary::fill(rm_validate_handles_response &r) {
    r.ValidateResourceHandlesResponse = [](rm_validate_handles_response *r, pv_resource_handle_t *h,
                                           cu_error_t *e) {
        return LOGE("ValidateResourceHandlesResponse", e, word(h), errId(e));
    };
    COMPLETE_ENTRY(rm_validate_handles_response);
    COMMON_ENTRIES(rm_validate_handles_response);
}
// No ResponseComplete is set: a definition is answered by the one DefineResourceResponse, as
// defDefine does.
template <>
void FakeLibrary::fill(rm_define_resource_response &r) {
    r.DefineResourceResponse = [](rm_define_resource_response *r, pv_resource_handle_t *h,
                                  cu_error_t *e) {
        return LOGE("DefineResourceResponse", e, word(h), errId(e));
    };
    COMMON_ENTRIES(rm_define_resource_response);
}
template <>
void FakeLibrary::fill(rm_undefine_resources_response &r) {
    r.UndefineResourcesResponse = [](rm_undefine_resources_response *r, pv_resource_handle_t *h,
                                     cu_error_t *e) {
        return LOGE("UndefineResourcesResponse", e, word(h), errId(e));
    };
    COMPLETE_ENTRY(rm_undefine_resources_response);
    COMMON_ENTRIES(rm_undefine_resources_response);
}
// One response is the whole answer, so there is no completion entry. The logged arguments consist
// of the error id alone.
template <>
void FakeLibrary::fill(rm_simple_response &r) {
    r.SimpleResponse = [](rm_simple_response *r, cu_error_t *e) {
        return LOGE("SimpleResponse", e, errId(e));
    };
    COMMON_ENTRIES(rm_simple_response);
}
template <>
void FakeLibrary::fill(rm_get_acl_response &r) {
    r.GetAclResponse = [](rm_get_acl_response *r, pv_binary_t *acl, cu_error_t *e) {
        return LOGE("GetAclResponse", e, word(acl), errId(e));
    };
    COMMON_ENTRIES(rm_get_acl_response);
}
template <>
void FakeLibrary::fill(rm_integrity_check_response &r) {
    // The error id is logged first, then s and f in the order of the parameters. f is signed, so a
    // negative value is logged sign-extended to 64 bits.
    r.IntegrityCheckResponse = [](rm_integrity_check_response *r, cu_error_t *e, pv_uint32_t s,
                                  pv_int32_t f) {
        return LOGE("IntegrityCheckResponse", e, errId(e), s, static_cast<std::uint64_t>(f));
    };
    r.SendResponse = [](rm_integrity_check_response *r) { return LOG("SendResponse"); };
    COMPLETE_ENTRY(rm_integrity_check_response);
    COMMON_ENTRIES(rm_integrity_check_response);
}
template <>
void FakeLibrary::fill(rm_attribute_value_response &r) {
    // Logs the attribute id but not the value. This entry reads through its pointer, so v must not
    // be null, whereas entries that use word() log just the pointer.
    r.AttributeValueResponse = [](rm_attribute_value_response *r, rm_attribute_value *v) {
        return LOG("AttributeValueResponse", v->rm_attribute_id);
    };
    r.AttributeValueErrorResponse = [](rm_attribute_value_response *r, pv_uint32_t id,
                                       cu_error_t *e) {
        return LOGE("AttributeValueErrorResponse", e, id, errId(e));
    };
    COMPLETE_ENTRY(rm_attribute_value_response);
    COMMON_ENTRIES(rm_attribute_value_response);
}
template <>
void FakeLibrary::fill(rm_attribute_id_response &r) {
    // Called once per attribute; the id comes first in the log, then the error id, in the same
    // order as AttributeValueErrorResponse.
    r.AttributeIdResponse = [](rm_attribute_id_response *r, pv_uint32_t id, cu_error_t *e) {
        return LOGE("AttributeIdResponse", e, id, errId(e));
    };
    COMPLETE_ENTRY(rm_attribute_id_response);
    COMMON_ENTRIES(rm_attribute_id_response);
}
template <>
void FakeLibrary::fill(rm_action_response &r) {
    // The structured data is logged as a pointer, so a test can check that the same object was
    // passed on, but not what it contained at the time.
    r.ActionResponse = [](rm_action_response *r, pv_uint32_t id, pv_structured_data_t *sd) {
        return LOG("ActionResponse", id, word(sd));
    };
    r.ActionErrorResponse = [](rm_action_response *r, pv_uint32_t id, cu_error_t *e) {
        return LOGE("ActionErrorResponse", e, id, errId(e));
    };
    r.SendResponse = [](rm_action_response *r) { return LOG("SendResponse"); };
    COMPLETE_ENTRY(rm_action_response);
    COMMON_ENTRIES(rm_action_response);
}
template <>
void FakeLibrary::fill(rm_enum_constraints_response &r) {
    r.ConstraintResponse = [](rm_enum_constraints_response *r, hub_constraint_t *c) {
        return LOG("ConstraintResponse", word(c));
    };
    COMPLETE_ENTRY(rm_enum_constraints_response);
    COMMON_ENTRIES(rm_enum_constraints_response);
}
template <>
void FakeLibrary::fill(rm_get_control_log_response &r) {
    // The log entry is noted by its address only; its contents are not read.
    r.GetControlLogResponse = [](rm_get_control_log_response *r, rm_rm_control_log_entry *e) {
        return LOG("GetControlLogResponse", word(e));
    };
    COMPLETE_ENTRY(rm_get_control_log_response);
    COMMON_ENTRIES(rm_get_control_log_response);
}

}  // namespace rmftest
