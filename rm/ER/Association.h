// The resource class ZEL.Association: one condition linked to one event
// response, active or not, kept in "/ZEL/Association/Class" (one row) and
// "/ZEL/Association/Resources" (one row per association, keyed by
// ResourceHandle). An active association holds one use of its condition's
// registrations (itsRegStatus 1), and every event of the condition goes to
// the responses of its active associations, which queue their actions.
//
// Locks: the class lock (the base's) around definitions, removals, the
// class action, the start-up pass, enumerations and a resource's reads and
// writes; the condition class's lock is taken inside it (regCondRcp,
// unregCondRcp). propagateEvent takes no class lock: each table call has
// the table's own lock.
#ifndef PV_ER_ASSOCIATION_H
#define PV_ER_ASSOCIATION_H

#include "CondMonitor.h"
#include "EventResponse.h"

#include <pv/rmf.h>

#include <atomic>
#include <cstdint>

enum : pv_uint32_t {
    kAssocResourceHandle = 0,
    kAssocName = 1,
    kAssocVariety = 2,
    kAssocActiveFlag = 3,
    kAssocConditionHandle = 4,
    kAssocEventResponseHandle = 5,
    kAssocNumPersRes = 6,
    kAssocConfigChanged = 0,
};

class AssociationRccp : public RMTableRccpV1<std::atomic<std::uint8_t>>,
                        public ERAssociationLink,
                        public ERCondEventSink {
  public:
    AssociationRccp(const char *className, rm_object_type type, RMRmcpV1 *rmcp);
    ~AssociationRccp() override;

    // Starts the condition class; 0, or 0x200 without it.
    int StartUp() override;
    // The condition of every stored active association registered once.
    int registerActiveRes() override;
    void propagateEvent(const condEventData &event) override;
    // kind 1 the associations of a condition, 2 of an event response.
    void deleteRHfromTable(int kind, const pv_resource_handle_t *handle) override;
    // 0, 0x202 for a pair already linked, 0x222 after a table failure.
    int validateAssoUnique(const pv_resource_handle_t *condition,
                           const pv_resource_handle_t *response, cu_error_t **error);
    int validateAssoRH(const pv_resource_handle_t *handle);

    void enumerateResources(RMEnumResourcesResponseV1 *response) override;
    void enumerateSelectResources(RMEnumResourcesResponseV1 *response, const char *select) override;
    void validateResourceHandles(RMValidateResourceHandlesResponseV1 *response,
                                 pv_resource_handle_t *handles, pv_uint32_t count) override;
    void defineResource(RMDefineResourceResponseV1 *response, pv_structured_data_t *options,
                        rm_attribute_value *values, pv_uint32_t count) override;
    void undefineResources(RMUndefineResourcesResponseV1 *response, pv_structured_data_t *options,
                           pv_resource_handle_t *handles, pv_uint32_t count) override;
    void getClassAttributeValues(RMAttributeValueResponseV1 *response, pv_uint32_t *ids,
                                 pv_uint32_t count) override;
    void invokeClassAction(RMActionResponseV1 *response, pv_uint32_t actionId,
                           pv_structured_data_t *argument) override;

    ConditionRccp *conditions() const;
    EventResponseRccp *responses() const;

  protected:
    cu_error_t *badClassAttrIdError(const char *method) override;

  private:
    void setActiveFlags(RMActionResponseV1 *response, pv_structured_data_t *argument);

    ConditionRccp *pItsConditions = nullptr;
    EventResponseRccp *pItsResponses = nullptr;
};

class AssociationRcp : public RMTableRcpV1<std::atomic<std::uint8_t>> {
  public:
    AssociationRcp(const pv_resource_handle_t *handle, RMRccpV1 *rccp);

    void getAttributeValues(RMAttributeValueResponseV1 *response, pv_uint32_t *ids,
                            pv_uint32_t count) override;
    void setAttributeValues(RMAttributeIdResponseV1 *response, rm_attribute_value *values,
                            pv_uint32_t count) override;

    // Types and values filled in (copies, except ResourceHandle's); 0 or
    // 0x222 with *error.
    int getPersResourceAttrsFromTable(rm_attribute_value *values, pv_uint32_t count,
                                      cu_error_t **error);
    // 0 or 0x223 with *error.
    int setPersResourceAttrsToTable(rm_attribute_value *values, pv_uint32_t count,
                                    cu_error_t **error);
    // Drops the condition's registration when held, then the row.
    int undefineThisFromTable(cu_error_t **error);
    int reportConfigChanged(rm_attribute_value *changed, pv_uint32_t count);

    pv_int32_t getItsRegStatus() const { return itsRegStatus.load(); }
    void setRegStatusOn() { itsRegStatus = 1; }
    void setRegStatusOff() { itsRegStatus = 0; }
    AssociationRccp *getRccp() const { return static_cast<AssociationRccp *>(RMRcpV1::getRccp()); }

  protected:
    cu_error_t *badResAttrIdError(const char *method) override;
    bool readPersValues(std::vector<rm_attribute_value> &values) override;
    void computeDynValues(const pv_uint32_t *ids, pv_uint32_t count,
                          std::vector<rm_attribute_value> &values) override;

  private:
    std::atomic<pv_int32_t> itsRegStatus{0};
};

class ERrmRmcp;
RMRccpV1 *initAssociation(const char *className, rm_object_type type, ERrmRmcp *rmcp);

#endif
