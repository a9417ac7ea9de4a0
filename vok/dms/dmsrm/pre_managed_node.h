// ZEL.PreManagedNode: nodes the management server knows but does not
// manage yet. Defining one grants its root user and host access to the
// three management classes in hubd's access control file (the entries
// outlive the resource); ConvertToManagedNode creates or updates the
// matching ZEL.ManagedNode from the description and answers its handle,
// leaving the pre-managed node in place.
//
// Host names are checked as for managed nodes before they reach the access
// control file; an empty one is refused too (it would write an empty
// identity). The class's mutex covers the define's check-then-write; the
// conversion takes ZEL.ManagedNode's mutex inside createOrUpdateResource.
#ifndef PV_PRE_MANAGED_NODE_H
#define PV_PRE_MANAGED_NODE_H

#include <mutex>

#include "dms_class.h"

enum : pv_uint32_t {
    PMN_ResourceHandle = 0,
    PMN_Variety = 1,
    PMN_Hostname = 2,
    PMN_Name = 8,
    PMN_NumPersResAttrs = 23,
};

extern const DMSClassDefsV1 preManagedNodeDefs;

// The ZEL.ManagedNode id of each attribute, -1 for those not copied.
extern const int pmnToManagedNodeId[PMN_NumPersResAttrs];

class PreManagedNodeRccp : public DMSClassRccpV1 {
  public:
    PreManagedNodeRccp(const char *className, rm_object_type type, RMRmcpV1 *rmcp, RMTreeV1 *tree);

    void defineResource(RMDefineResourceResponseV1 *response, pv_structured_data_t *options,
                        rm_attribute_value *values, pv_uint32_t count) override;

    // 1 exists, 0 does not, -1 with *error set.
    int hostnameExists(const char *hostName, cu_error_t **error);
    int pMNodeExists(cu_error_t **error, const char *selection, ...);

  protected:
    DMSClassRcpV1 *newRcp(const pv_resource_handle_t *handle) override;
    int configChangedClassId() const override { return DMS_ClassConfigChanged; }
};

class PreManagedNodeRcp : public DMSClassRcpV1 {
  public:
    PreManagedNodeRcp(const pv_resource_handle_t *handle, PreManagedNodeRccp *rccp);

    // setAttributeValues is the pattern's: Hostname and Name are read-only,
    // the rest change freely, with the ConfigChanged pulse.
    void invokeAction(RMActionResponseV1 *response, pv_uint32_t actionId,
                      pv_structured_data_t *data) override;
    void convertToManagedNode(RMActionResponseV1 *response, pv_uint32_t actionId,
                              pv_structured_data_t *input);
};

#endif
