// The resource control point: references, deletion and notifications.
#include <pv/rmf_control.h>
#include <pv/rmf_exception.h>

#include <cstdio>
#include <cstdlib>

#include "control_internal.h"
#include "request_trace.h"

using namespace pv::rmf;

// Takes a copy of the handle and starts the count at 1; deleteRcp drops that first reference. Both
// pointers are dereferenced in the initializer list, so neither may be null. The library token
// stays null until bindRCPResponse stores one.
RMRcpV1::RMRcpV1(const pv_resource_handle_t *handle, RMRccpV1 *rccp, unsigned int variety)
    : itsLibToken(nullptr),
      pItsRccp(rccp),
      pItsRmcp(rccp->getRmcp()),
      pItsRcpMethods(rccp->getDefaultRcpMethods()),
      itsResourceHandle(*handle),
      itsProperties(0),
      itsRefCount(1),
      itsVariety(variety) {
    traceEnter(535, 536, [&](TraceData &d) { d.handle(handle); });
    // The mutex must exist before addRcp lists the object, since from then on another thread can
    // find it and lock it.
    RMInitMutex(&itsGblMutex);
    try {
        rccp->addRcp(this);
    } catch (...) {
        // A constructor that throws gets no destructor call, so the mutex has to be released by
        // hand before the exception goes on.
        pthread_mutex_destroy(&itsGblMutex);
        throw;
    }
    if (infoLevel() >= 1) recordBare(537);
}

// Reached from unreserve, which holds the class mutex. The object leaves the class's list before
// its mutex is destroyed, so nobody can find it there and lock a dead mutex.
RMRcpV1::~RMRcpV1() {
    traceEnter(538, 539, [&](TraceData &d) { d.handle(&itsResourceHandle); });
    pItsRccp->removeRcp(this);
    pthread_mutex_destroy(&itsGblMutex);
    if (infoLevel() >= 1) recordBare(540);
}

void RMRcpV1::reserve() {
    lockRcpV1 hold(this);
    ++itsRefCount;
}

std::uint32_t RMRcpV1::getRefCount() {
    lockRcpV1 hold(this);
    return itsRefCount;
}

// Marks the object deleted and gives up the reference the constructor set. The object lives on
// while others hold references: with a count of 3 it drops to 2, and the last later unreserve
// frees it.
void RMRcpV1::deleteRcp() {
    // Once only: a second call must not drop a reference someone else holds.
    if ((itsProperties.fetch_or(kDeleted, std::memory_order_acq_rel) & kDeleted) != 0) return;
    unreserve();
}

// Example: with a count of 2, the first caller takes the short path and leaves 1. The second sees
// 1, lets go, and comes back with both mutexes. If findAndReserveRcp raised the count to 2 in the
// gap, the decrement gives 1 and the object stays.
void RMRcpV1::unreserve() {
    // A reference that is not the last one goes under the resource mutex
    // alone. The last one is dropped with the class mutex held (class before
    // resource), so that findAndReserveRcp cannot take the object back up
    // between the count reaching 0 and the delete. Until this thread's own
    // decrement nobody else can reach 0, so the object outlives the gap
    // between the two locks.
    lock();
    if (itsRefCount > 1) {
        --itsRefCount;
        unlock();
        return;
    }
    unlock();
    // Kept in a local because the member is gone after the delete, while the class mutex still has
    // to be unlocked.
    RMRccpV1 *rccp = pItsRccp;
    rccp->lock();
    lock();
    // The count is tested again because it may have grown while no lock was held.
    if (--itsRefCount != 0) {
        unlock();
        rccp->unlock();
        return;
    }
    // The last reference may go only after deleteRcp has set the flag. A surplus unreserve that
    // takes away the constructor's reference ends here and stops the process.
    if (!isDeleted()) {
        std::fprintf(stderr,
                     "RMRcpV1::unreserve: failed check (itsProperties & 0x80000000) != 0\n");
        std::abort();
    }
    // The destructor destroys this mutex, and destroying a locked mutex is undefined, so it is
    // released first. The class mutex still keeps finders out.
    unlock();
    delete this;  // its destructor unlinks it under the class mutex held here
    rccp->unlock();
}

// ---- notifications ----

int RMRcpV1::notifyPersistentResourceAttrsModified(rm_attribute_value *values, pv_uint32_t count) {
    // The first lambda writes the element records and the second makes the library call. The token
    // is read inside the second one, so it is the value at the time of the call.
    return notify(
        230, this, count, [&] { traceAttrValues(values, count); },
        [&] {
            return pItsRcpMethods->NotifyPersistentResourceAttrsModified(getLibraryToken(), this,
                                                                         values, count);
        });
}

int RMRcpV1::notifyDynamicResourceAttrsModified(rm_attribute_value *values, pv_uint32_t count) {
    return notify(
        234, this, count, [&] { traceAttrValues(values, count); },
        [&] {
            return pItsRcpMethods->NotifyDynamicResourceAttrsModified(getLibraryToken(), this,
                                                                      values, count);
        });
}

// ---- default operations: the library's answers ----

void RMRcpV1::reportDynAttributeValues(pv_uint32_t *, pv_uint32_t, RMAttributeValueResponseV1 *) {}
void RMRcpV1::reportPersAttributeValues(pv_uint32_t *, pv_uint32_t, RMAttributeValueResponseV1 *) {}

// Passes the request to the library's method table with the raw record from getLibResp, so an
// answer given there does not pass through the C++ methods of r. afterDefault then follows up on r
// as class X, which must be the RMx class for the type of r. The macro expects a parameter named r
// and expands to two statements, so it needs braces under an if.
#define DEFAULT_OP(X, call) \
    pItsRcpMethods->call;   \
    afterDefault<X>(r)

void RMRcpV1::getAttributeValues(RMAttributeValueResponseV1 *r, pv_uint32_t *ids,
                                 pv_uint32_t count) {
    DEFAULT_OP(RMxAttributeValueResponseV1, GetAttributeValues(this, r->getLibResp(), ids, count));
}
void RMRcpV1::setAttributeValues(RMAttributeIdResponseV1 *r, rm_attribute_value *values,
                                 pv_uint32_t count) {
    DEFAULT_OP(RMxAttributeIdResponseV1, SetAttributeValues(this, r->getLibResp(), values, count));
}
void RMRcpV1::invokeAction(RMActionResponseV1 *r, pv_uint32_t action, pv_structured_data_t *data) {
    DEFAULT_OP(RMxActionResponseV1, InvokeAction(this, r->getLibResp(), action, data));
}
void RMRcpV1::injectError(RMSimpleResponseV1 *r, pv_uint32_t kind, pv_structured_data_t *data) {
    DEFAULT_OP(RMxSimpleResponseV1, InjectError(this, r->getLibResp(), kind, data));
}
void RMRcpV1::enumerateConstraints(RMEnumConstraintsResponseV1 *r) {
    DEFAULT_OP(RMxEnumConstraintsResponseV1, EnumerateConstraints(this, r->getLibResp()));
}
void RMRcpV1::defineConstraint(RMSimpleResponseV1 *r, hub_constraint_t *constraint) {
    DEFAULT_OP(RMxSimpleResponseV1, DefineConstraint(this, r->getLibResp(), constraint));
}
void RMRcpV1::undefineConstraint(RMSimpleResponseV1 *r, pv_uint32_t id) {
    DEFAULT_OP(RMxSimpleResponseV1, UndefineConstraint(this, r->getLibResp(), id));
}
// Enabling is answered with attribute values, while disabling is answered with attribute ids. The
// class given to DEFAULT_OP differs accordingly, and the same holds for starting and stopping
// monitoring.
void RMRcpV1::enablePersResourceAttrsNotification(RMAttributeValueResponseV1 *r, pv_uint32_t *ids,
                                                  pv_uint32_t count) {
    DEFAULT_OP(RMxAttributeValueResponseV1,
               EnablePersResourceAttrsNotification(this, r->getLibResp(), ids, count));
}
void RMRcpV1::disablePersResourceAttrsNotification(RMAttributeIdResponseV1 *r, pv_uint32_t *ids,
                                                   pv_uint32_t count) {
    DEFAULT_OP(RMxAttributeIdResponseV1,
               DisablePersResourceAttrsNotification(this, r->getLibResp(), ids, count));
}
void RMRcpV1::startMonitoringResourceAttrs(RMAttributeValueResponseV1 *r, rm_monitoring_data *data,
                                           pv_uint32_t count) {
    DEFAULT_OP(RMxAttributeValueResponseV1,
               StartMonitoringResourceAttrs(this, r->getLibResp(), data, count));
}
void RMRcpV1::stopMonitoringResourceAttrs(RMAttributeIdResponseV1 *r, pv_uint32_t *ids,
                                          pv_uint32_t count) {
    DEFAULT_OP(RMxAttributeIdResponseV1,
               StopMonitoringResourceAttrs(this, r->getLibResp(), ids, count));
}
void RMRcpV1::online(RMSimpleResponseV1 *r, pv_uint32_t node, pv_structured_data_t *data,
                     hub_constraint_resolved_t *constraints, pv_uint32_t count) {
    DEFAULT_OP(RMxSimpleResponseV1, Online(this, r->getLibResp(), node, data, constraints, count));
}
void RMRcpV1::offline(RMSimpleResponseV1 *r, pv_structured_data_t *data) {
    DEFAULT_OP(RMxSimpleResponseV1, Offline(this, r->getLibResp(), data));
}
void RMRcpV1::reset(RMSimpleResponseV1 *r, pv_structured_data_t *data) {
    DEFAULT_OP(RMxSimpleResponseV1, Reset(this, r->getLibResp(), data));
}
void RMRcpV1::constraintAdvisory(RMSimpleResponseV1 *r,
                                 hub_constraint_alternate_resource_t *alternates,
                                 pv_uint32_t count) {
    DEFAULT_OP(RMxSimpleResponseV1, ConstraintAdvisory(this, r->getLibResp(), alternates, count));
}
void RMRcpV1::getControlLog(RMGetControlLogResponseV1 *r, pv_uint32_t kind) {
    DEFAULT_OP(RMxGetControlLogResponseV1, GetControlLog(this, r->getLibResp(), kind));
}
void RMRcpV1::getResourceACL(RMGetAclResponseV1 *r) {
    DEFAULT_OP(RMxGetAclResponseV1, GetResourceACL(this, r->getLibResp()));
}
void RMRcpV1::setResourceACL(RMSimpleResponseV1 *r, pv_binary_t *acl) {
    DEFAULT_OP(RMxSimpleResponseV1, SetResourceACL(this, r->getLibResp(), acl));
}
