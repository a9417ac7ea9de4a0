// Control points over the recording library double: a manager, a class
// and a resource that log each operation they receive and answer through
// the response object they are given.
#ifndef PV_SDK_RMF_TESTS_CONTROL_SUPPORT_H
#define PV_SDK_RMF_TESTS_CONTROL_SUPPORT_H

#include <pv/rmf.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fake_library.h"
#include "rmf_fixture.h"

namespace rmftest {

using Args = std::vector<std::uint64_t>;
using OpLog = std::vector<std::pair<std::string, Args>>;

// What the logging control points received, in order.
OpLog &opLog();

// A real framework manager whose class creation can be replaced by a test. It republishes
// cleanup() as public, so a test can tear the classes down before the manager itself goes.
class LogManager : public RMRmcpV1 {
  public:
    // Building one starts the library, so the constructor throws RMOperErrorV1 when the fake is
    // set to fail its initialisation.
    LogManager() : RMRmcpV1("ZEL.TestRM", 3) {}
    // Cleaning up in this destructor, not a base one, means that virtual calls made on the way
    // still reach the overrides of this class.
    ~LogManager() override { cleanup(); }
    void asyncError(rm_async_error_level level, int code, cu_error_t *error) override;
    // Empty by default. A test may set it to return a class, return null, fill in the error or
    // throw, to drive each outcome of a bind.
    std::function<RMRccpV1 *(const char *, cu_error_t **)> create;
    // Reached when a bind names a known class id that has no class object yet. With no hook the
    // framework's default runs, and the bind is then answered with an error.
    RMRccpV1 *createRCCP(const char *name, cu_error_t **error) override {
        return create ? create(name, error) : RMRmcpV1::createRCCP(name, error);
    }
    using RMRmcpV1::cleanup;
};

// Overrides every operation a class stub reaches (logging ones in
// control_support.cc); `hook`, when set, runs in place of the answer.
class LogClass : public RMRccpV1 {
  public:
    // The default name is the one the fixture registers under id 3. The class becomes known to
    // rmcp, which finds it by id or name and deletes it during cleanup.
    explicit LogClass(RMRmcpV1 *rmcp, const char *name = "ZEL.Test")
        : RMRccpV1(name, RM_OBJECT_BASIC, rmcp) {}
    // With passBind false this only logs: no resource gets a token or a reference.
    void bindRCP(RMBindRCPResponseV1 *r, rm_bind_RCP_data *d, pv_uint32_t n) override;
    void unbindRCP(RMUnbindRCPResponseV1 *r, RMRcpV1 **p, pv_uint32_t n) override;
    void enumerateResources(RMEnumResourcesResponseV1 *r) override;
    void enumerateSelectResources(RMEnumResourcesResponseV1 *r, const char *s) override;
    void validateResourceHandles(RMValidateResourceHandlesResponseV1 *r, pv_resource_handle_t *h,
                                 pv_uint32_t n) override;
    void defineResource(RMDefineResourceResponseV1 *r, pv_structured_data_t *sd,
                        rm_attribute_value *v, pv_uint32_t n) override;
    void undefineResources(RMUndefineResourcesResponseV1 *r, pv_structured_data_t *sd,
                           pv_resource_handle_t *h, pv_uint32_t n) override;
    void refreshConfig(RMSimpleResponseV1 *r) override;
    void performIntegrityChecks(RMIntegrityCheckResponseV1 *r, hub_integrity_check_type_t t,
                                int f) override;
    void getClassAttributeValues(RMAttributeValueResponseV1 *r, pv_uint32_t *ids,
                                 pv_uint32_t n) override;
    void setClassAttributeValues(RMAttributeIdResponseV1 *r, rm_attribute_value *v,
                                 pv_uint32_t n) override;
    void invokeClassAction(RMActionResponseV1 *r, pv_uint32_t a, pv_structured_data_t *sd) override;
    void coordinatorElected(RMSimpleResponseV1 *r) override;
    void enablePersClassAttrsNotification(RMAttributeValueResponseV1 *r, pv_uint32_t *ids,
                                          pv_uint32_t n) override;
    void disablePersClassAttrsNotification(RMAttributeIdResponseV1 *r, pv_uint32_t *ids,
                                           pv_uint32_t n) override;
    void startMonitoringClassAttrs(RMAttributeValueResponseV1 *r, rm_monitoring_data *d,
                                   pv_uint32_t n) override;
    void stopMonitoringClassAttrs(RMAttributeIdResponseV1 *r, pv_uint32_t *ids,
                                  pv_uint32_t n) override;
    void startMonitoringMatchSet(RMEnumResourcesResponseV1 *r, const char *s, pv_uint64_t id,
                                 pv_uint32_t o) override;
    void stopMonitoringMatchSet(RMSimpleResponseV1 *r, pv_uint64_t id) override;
    void joinPhase0(RMSimpleResponseV1 *r) override;
    void joinPhase1(RMSimpleResponseV1 *r) override;
    void messageReceived(pv_uint32_t k, void *d, pv_uint32_t n) override;
    void sendMessageError(pv_uint32_t k, pv_uint32_t *nodes, pv_uint32_t n, cu_error_t *e) override;
    void connectionChanged(rm_connection_changed_type c) override;
    void getClassACL(RMGetAclResponseV1 *r) override;
    void setClassACL(RMSimpleResponseV1 *r, pv_binary_t *acl) override;
    void getNewResourceACL(RMGetAclResponseV1 *r) override;
    void setNewResourceACL(RMSimpleResponseV1 *r, pv_binary_t *acl) override;

    // Set to make the logged operations answer nothing: a test answers later.
    RMSimpleResponseV1 *kept = nullptr;
    // Looked at only by the operations that answer with a plain simple response: refreshConfig,
    // coordinatorElected, stopMonitoringMatchSet, joinPhase0, joinPhase1, setClassACL and
    // setNewResourceACL. The others answer at once whatever its value.
    bool keep = false;
    // Takes the place of the framework's createRCP when set. It matters only with passBind, since
    // the logging bindRCP creates nothing.
    std::function<RMRcpV1 *(pv_resource_handle_t *, cu_error_t **)> create;
    // Called for a handle that no resource of the class matches. The default ends in error
    // 0x1000a, while a hook that returns null and sets no error ends in 0x10008.
    RMRcpV1 *createRCP(pv_resource_handle_t *h, cu_error_t **e) override {
        return create ? create(h, e) : RMRccpV1::createRCP(h, e);
    }
    // Needed by tests that look at tokens and reference counts, which the logging versions leave
    // alone.
    bool passBind = false;  // bindRCP and unbindRCP go to the framework's own
};

// Lives on the heap under a reference count that starts at 1. deleteRcp() gives up that first
// reference, and the object goes when the count reaches 0 or when its class is deleted.
class LogResource : public RMRcpV1 {
  public:
    // The handle and class go straight to the framework's constructor. Leave destroyed null when a
    // test does not count destructions.
    LogResource(const pv_resource_handle_t *h, RMRccpV1 *c, int *destroyed = nullptr)
        : RMRcpV1(h, c, 0), itsDestroyed(destroyed) {}
    // Adds one per object destroyed, so a count that is too high shows a double delete and one too
    // low shows a resource still held. The increment is not atomic, so threads sharing a counter
    // need their own ordering.
    ~LogResource() override {
        if (itsDestroyed != nullptr) ++*itsDestroyed;
    }
    // The one operation that runs the during hook. The setters and the monitoring calls answer
    // without it.
    void getAttributeValues(RMAttributeValueResponseV1 *r, pv_uint32_t *ids,
                            pv_uint32_t n) override;
    void setAttributeValues(RMAttributeIdResponseV1 *r, rm_attribute_value *v,
                            pv_uint32_t n) override;
    void invokeAction(RMActionResponseV1 *r, pv_uint32_t a, pv_structured_data_t *sd) override;
    void injectError(RMSimpleResponseV1 *r, pv_uint32_t k, pv_structured_data_t *sd) override;
    void enumerateConstraints(RMEnumConstraintsResponseV1 *r) override;
    void defineConstraint(RMSimpleResponseV1 *r, hub_constraint_t *c) override;
    void undefineConstraint(RMSimpleResponseV1 *r, pv_uint32_t id) override;
    void enablePersResourceAttrsNotification(RMAttributeValueResponseV1 *r, pv_uint32_t *ids,
                                             pv_uint32_t n) override;
    void disablePersResourceAttrsNotification(RMAttributeIdResponseV1 *r, pv_uint32_t *ids,
                                              pv_uint32_t n) override;
    void startMonitoringResourceAttrs(RMAttributeValueResponseV1 *r, rm_monitoring_data *d,
                                      pv_uint32_t n) override;
    void stopMonitoringResourceAttrs(RMAttributeIdResponseV1 *r, pv_uint32_t *ids,
                                     pv_uint32_t n) override;
    void online(RMSimpleResponseV1 *r, pv_uint32_t node, pv_structured_data_t *sd,
                hub_constraint_resolved_t *c, pv_uint32_t n) override;
    void offline(RMSimpleResponseV1 *r, pv_structured_data_t *sd) override;
    void reset(RMSimpleResponseV1 *r, pv_structured_data_t *sd) override;
    void constraintAdvisory(RMSimpleResponseV1 *r, hub_constraint_alternate_resource_t *a,
                            pv_uint32_t n) override;
    void getControlLog(RMGetControlLogResponseV1 *r, pv_uint32_t k) override;
    void getResourceACL(RMGetAclResponseV1 *r) override;
    void setResourceACL(RMSimpleResponseV1 *r, pv_binary_t *acl) override;

    // Runs inside the operations that take attribute ids, before the answer.
    std::function<void(RMAttributeValueResponseV1 *)> during;

  private:
    // Borrowed from the test and never freed here.
    int *itsDestroyed;
};

// A manager with one logging class "ZEL.Test" (id 3) over a fresh fake.
class ControlTest : public TraceTest {
  public:
    void SetUp() override;
    void TearDown() override;
    // The defaults give a handle whose node is ignored in lookups. Pass fixed as true to make the
    // node part of the match.
    pv_resource_handle_t handle(std::uint32_t id, std::uint16_t node = 0xffff,
                                bool fixed = false) const;

    // A member of the fixture, so it is still there when TearDown deletes the manager.
    FakeLibrary fake;
    // Owned by the fixture: made in SetUp and deleted in TearDown.
    LogManager *rmcp = nullptr;
    // Owned by the manager, not the fixture. A test that deletes the class or calls cleanup() sets
    // this to null, as it would otherwise point at a freed object.
    LogClass *rccp = nullptr;
};

}  // namespace rmftest

#endif
