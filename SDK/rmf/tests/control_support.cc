/*
 * Implements the logging control points and the fixture that sets them up. Each overridden
 * operation first appends its name and arguments to one shared log through note(), then answers at
 * once through the response object it was given, if it has one. Two switches on the class change
 * that path: passBind sends binding to the framework without logging it, and keep holds back the
 * plain simple responses so that a test can answer them later. The fixture empties the log,
 * registers the class ids and builds the manager before the class, and on the way out deletes only
 * the manager, which takes the class with it.
 */
#include "control_support.h"

namespace rmftest {

// The log is a function-local static, so it is built on first use and every caller gets the same
// object. It outlives a single test, which is why SetUp clears it. Nothing here locks it.
OpLog &opLog() {
    static OpLog log;
    return log;
}

namespace {

// Args holds only 64-bit numbers, so pointers go through word() and text arguments are not logged
// as text. An operation without arguments leaves an empty list.
void note(const char *op, Args args = {}) { opLog().emplace_back(op, std::move(args)); }

}  // namespace

// The casts are needed because an int in the braces would be a narrowing conversion. A negative
// code is logged sign-extended, so -1 becomes 0xffffffffffffffff. There is no response object, so
// logging is all that happens.
void LogManager::asyncError(rm_async_error_level level, int code, cu_error_t *error) {
    note("asyncError",
         {static_cast<std::uint64_t>(level), static_cast<std::uint64_t>(code), errId(error)});
}

// The expansion uses r, keep and kept by name, so it fits only LogClass methods whose response
// parameter is called r. The caller supplies the final semicolon. There is one kept pointer: a
// second held operation overwrites the first, so a test that needs both has to copy the pointer in
// between.
#define SIMPLE(op)                  \
    if (!keep)                      \
        r->simpleResponse(nullptr); \
    else                            \
        kept = r

// With passBind set the framework's own binding runs and the log gets no entry. Otherwise the
// response is completed without an answer for any single element of d.
void LogClass::bindRCP(RMBindRCPResponseV1 *r, rm_bind_RCP_data *d, pv_uint32_t n) {
    if (passBind) return RMRccpV1::bindRCP(r, d, n);
    note("bindRCP", {word(d), n});
    r->responseComplete();
}
// Follows the same switch as bindRCP, so a test gets both halves of the binding from the framework
// or neither.
void LogClass::unbindRCP(RMUnbindRCPResponseV1 *r, RMRcpV1 **p, pv_uint32_t n) {
    if (passBind) return RMRccpV1::unbindRCP(r, p, n);
    note("unbindRCP", {word(p), n});
    r->responseComplete();
}
// Completing without adding anything reports an empty enumeration.
void LogClass::enumerateResources(RMEnumResourcesResponseV1 *r) {
    note("enumerateResources");
    r->responseComplete();
}
void LogClass::enumerateSelectResources(RMEnumResourcesResponseV1 *r, const char *s) {
    note("enumerateSelectResources", {word(s)});
    r->responseComplete();
}
void LogClass::validateResourceHandles(RMValidateResourceHandlesResponseV1 *r,
                                       pv_resource_handle_t *h, pv_uint32_t n) {
    note("validateResourceHandles", {word(h), n});
    r->responseComplete();
}
// This response has its own answering call in place of responseComplete, and both of its arguments
// are null here.
void LogClass::defineResource(RMDefineResourceResponseV1 *r, pv_structured_data_t *sd,
                              rm_attribute_value *v, pv_uint32_t n) {
    note("defineResource", {word(sd), word(v), n});
    r->defineResourceResponse(nullptr, nullptr);
}
void LogClass::undefineResources(RMUndefineResourcesResponseV1 *r, pv_structured_data_t *sd,
                                 pv_resource_handle_t *h, pv_uint32_t n) {
    note("undefineResources", {word(sd), word(h), n});
    r->responseComplete();
}
void LogClass::refreshConfig(RMSimpleResponseV1 *r) {
    note("refreshConfig");
    SIMPLE(r);
}
// The flag f is a signed int and needs the cast to go into the braces.
void LogClass::performIntegrityChecks(RMIntegrityCheckResponseV1 *r, hub_integrity_check_type_t t,
                                      int f) {
    note("performIntegrityChecks", {t, static_cast<std::uint64_t>(f)});
    r->responseComplete();
}
void LogClass::getClassAttributeValues(RMAttributeValueResponseV1 *r, pv_uint32_t *ids,
                                       pv_uint32_t n) {
    note("getClassAttributeValues", {word(ids), n});
    r->responseComplete();
}
void LogClass::setClassAttributeValues(RMAttributeIdResponseV1 *r, rm_attribute_value *v,
                                       pv_uint32_t n) {
    note("setClassAttributeValues", {word(v), n});
    r->responseComplete();
}
void LogClass::invokeClassAction(RMActionResponseV1 *r, pv_uint32_t a, pv_structured_data_t *sd) {
    note("invokeClassAction", {a, word(sd)});
    r->responseComplete();
}
// Honours keep: the entry is logged either way, but with keep set the response stays open in kept
// until the test answers it.
void LogClass::coordinatorElected(RMSimpleResponseV1 *r) {
    note("coordinatorElected");
    SIMPLE(r);
}
void LogClass::enablePersClassAttrsNotification(RMAttributeValueResponseV1 *r, pv_uint32_t *ids,
                                                pv_uint32_t n) {
    note("enablePersClassAttrsNotification", {word(ids), n});
    r->responseComplete();
}
void LogClass::disablePersClassAttrsNotification(RMAttributeIdResponseV1 *r, pv_uint32_t *ids,
                                                 pv_uint32_t n) {
    note("disablePersClassAttrsNotification", {word(ids), n});
    r->responseComplete();
}
void LogClass::startMonitoringClassAttrs(RMAttributeValueResponseV1 *r, rm_monitoring_data *d,
                                         pv_uint32_t n) {
    note("startMonitoringClassAttrs", {word(d), n});
    r->responseComplete();
}
void LogClass::stopMonitoringClassAttrs(RMAttributeIdResponseV1 *r, pv_uint32_t *ids,
                                        pv_uint32_t n) {
    note("stopMonitoringClassAttrs", {word(ids), n});
    r->responseComplete();
}
// The selection s is logged as a number by word(), so a test compares it with word() of the
// pointer it passed, not with the string.
void LogClass::startMonitoringMatchSet(RMEnumResourcesResponseV1 *r, const char *s, pv_uint64_t id,
                                       pv_uint32_t o) {
    note("startMonitoringMatchSet", {word(s), id, o});
    r->responseComplete();
}
void LogClass::stopMonitoringMatchSet(RMSimpleResponseV1 *r, pv_uint64_t id) {
    note("stopMonitoringMatchSet", {id});
    SIMPLE(r);
}
void LogClass::joinPhase0(RMSimpleResponseV1 *r) {
    note("joinPhase0");
    SIMPLE(r);
}
void LogClass::joinPhase1(RMSimpleResponseV1 *r) {
    note("joinPhase1");
    SIMPLE(r);
}
// No response object comes with a message, so keep has no effect here and nothing is answered.
void LogClass::messageReceived(pv_uint32_t k, void *d, pv_uint32_t n) {
    note("messageReceived", {k, word(d), n});
}
// The error is logged with word(), unlike asyncError, which logs errId(). An expected value for
// one does not fit the other.
void LogClass::sendMessageError(pv_uint32_t k, pv_uint32_t *nodes, pv_uint32_t n, cu_error_t *e) {
    note("sendMessageError", {k, word(nodes), n, word(e)});
}
void LogClass::connectionChanged(rm_connection_changed_type c) {
    note("connectionChanged", {static_cast<std::uint64_t>(c)});
}
void LogClass::getClassACL(RMGetAclResponseV1 *r) {
    note("getClassACL");
    r->getAclResponse(nullptr, nullptr);
}
void LogClass::setClassACL(RMSimpleResponseV1 *r, pv_binary_t *acl) {
    note("setClassACL", {word(acl)});
    SIMPLE(r);
}
void LogClass::getNewResourceACL(RMGetAclResponseV1 *r) {
    note("getNewResourceACL");
    r->getAclResponse(nullptr, nullptr);
}
void LogClass::setNewResourceACL(RMSimpleResponseV1 *r, pv_binary_t *acl) {
    note("setNewResourceACL", {word(acl)});
    SIMPLE(r);
}

// The order matters to tests: the entry is already in the log when during runs, and r is still
// open, so the hook can add to the answer before it is completed.
void LogResource::getAttributeValues(RMAttributeValueResponseV1 *r, pv_uint32_t *ids,
                                     pv_uint32_t n) {
    note("getAttributeValues", {word(ids), n});
    if (during) during(r);
    r->responseComplete();
}
void LogResource::setAttributeValues(RMAttributeIdResponseV1 *r, rm_attribute_value *v,
                                     pv_uint32_t n) {
    note("setAttributeValues", {word(v), n});
    r->responseComplete();
}
void LogResource::invokeAction(RMActionResponseV1 *r, pv_uint32_t a, pv_structured_data_t *sd) {
    note("invokeAction", {a, word(sd)});
    r->responseComplete();
}
// Resources have no keep switch, so their simple responses are answered inside the call.
void LogResource::injectError(RMSimpleResponseV1 *r, pv_uint32_t k, pv_structured_data_t *sd) {
    note("injectError", {k, word(sd)});
    r->simpleResponse(nullptr);
}
void LogResource::enumerateConstraints(RMEnumConstraintsResponseV1 *r) {
    note("enumerateConstraints");
    r->responseComplete();
}
void LogResource::defineConstraint(RMSimpleResponseV1 *r, hub_constraint_t *c) {
    note("defineConstraint", {word(c)});
    r->simpleResponse(nullptr);
}
void LogResource::undefineConstraint(RMSimpleResponseV1 *r, pv_uint32_t id) {
    note("undefineConstraint", {id});
    r->simpleResponse(nullptr);
}
void LogResource::enablePersResourceAttrsNotification(RMAttributeValueResponseV1 *r,
                                                      pv_uint32_t *ids, pv_uint32_t n) {
    note("enablePersResourceAttrsNotification", {word(ids), n});
    r->responseComplete();
}
void LogResource::disablePersResourceAttrsNotification(RMAttributeIdResponseV1 *r, pv_uint32_t *ids,
                                                       pv_uint32_t n) {
    note("disablePersResourceAttrsNotification", {word(ids), n});
    r->responseComplete();
}
void LogResource::startMonitoringResourceAttrs(RMAttributeValueResponseV1 *r, rm_monitoring_data *d,
                                               pv_uint32_t n) {
    note("startMonitoringResourceAttrs", {word(d), n});
    r->responseComplete();
}
void LogResource::stopMonitoringResourceAttrs(RMAttributeIdResponseV1 *r, pv_uint32_t *ids,
                                              pv_uint32_t n) {
    note("stopMonitoringResourceAttrs", {word(ids), n});
    r->responseComplete();
}
// The log entry keeps the parameter order: node, data, constraints, count. An expected entry has
// to list four numbers.
void LogResource::online(RMSimpleResponseV1 *r, pv_uint32_t node, pv_structured_data_t *sd,
                         hub_constraint_resolved_t *c, pv_uint32_t n) {
    note("online", {node, word(sd), word(c), n});
    r->simpleResponse(nullptr);
}
void LogResource::offline(RMSimpleResponseV1 *r, pv_structured_data_t *sd) {
    note("offline", {word(sd)});
    r->simpleResponse(nullptr);
}
void LogResource::reset(RMSimpleResponseV1 *r, pv_structured_data_t *sd) {
    note("reset", {word(sd)});
    r->simpleResponse(nullptr);
}
void LogResource::constraintAdvisory(RMSimpleResponseV1 *r, hub_constraint_alternate_resource_t *a,
                                     pv_uint32_t n) {
    note("constraintAdvisory", {word(a), n});
    r->simpleResponse(nullptr);
}
void LogResource::getControlLog(RMGetControlLogResponseV1 *r, pv_uint32_t k) {
    note("getControlLog", {k});
    r->responseComplete();
}
void LogResource::getResourceACL(RMGetAclResponseV1 *r) {
    note("getResourceACL");
    r->getAclResponse(nullptr, nullptr);
}
void LogResource::setResourceACL(RMSimpleResponseV1 *r, pv_binary_t *acl) {
    note("setResourceACL", {word(acl)});
    r->simpleResponse(nullptr);
}

// The class ids go in before the class is built, because the class gets its id from its name. The
// manager comes before the class that is given it. The last clear() drops the calls made during
// construction, so a test sees only its own; initName and initToken survive it.
void ControlTest::SetUp() {
    TraceTest::SetUp();
    opLog().clear();
    fake.classIds["ZEL.Test"] = 3;
    fake.classIds["ZEL.Other"] = 4;
    rmcp = new LogManager;
    rccp = new LogClass(rmcp);
    fake.clear();
}

// Deleting the manager also deletes the class, so rccp must not be deleted here. It happens before
// the base teardown, while the fixture's fake still exists to take the calls.
void ControlTest::TearDown() {
    delete rmcp;
    TraceTest::TearDown();
}

// Class 3 is the id SetUp gives "ZEL.Test", so both must change together. Only the first word of
// the resource id varies. With fixed set the node counts in lookups: handle(2, 5, true) and
// handle(2, 6, true) differ, while handle(1) and handle(1, 9) find the same resource.
pv_resource_handle_t ControlTest::handle(std::uint32_t id, std::uint16_t node, bool fixed) const {
    pv_resource_id_t rid{id, 0, 0, 0};
    return cu_gen_resource_handle_ext_1(rid, node, 3, fixed ? 1 : 0);
}

}  // namespace rmftest
