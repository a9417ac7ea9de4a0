// The resource class ZEL.EventResponse: a named list of actions, kept in the
// manager's tables "/ZEL/EventResponse/Class" (one row) and
// "/ZEL/EventResponse/Resources" (one row per response, keyed by
// ResourceHandle). The class control point answers the class operations,
// starts the command machinery and takes events for a response
// (QueueEvent); the resource control point answers the attribute
// operations and queues the commands of its applicable actions
// (RunCommands).
//
// Locks, in order: itsTableLock (shared for enumerate and handle
// validation, exclusive for define, undefine and a resource's attribute
// change), then the framework's class and resource mutexes, then the
// association class's lock. The bit sets change by single atomic steps. QueueEvent takes no lock of
// this class: a reservation keeps the resource control point alive while its actions are examined.
#ifndef PV_ER_EVENT_RESPONSE_H
#define PV_ER_EVENT_RESPONSE_H

#include "Actions.h"
#include "ERrmText.h"
#include "Event.h"
#include "RunCommand.h"

#include <pthread.h>
#include <pv/rmf.h>

#include <atomic>
#include <cstdint>

// What the event response class needs of the association class: its
// start-up, which goes on to the condition class, and the removal of the
// associations that name an undefined response.
class ERAssociationLink {
  public:
    virtual ~ERAssociationLink() = default;
    virtual int StartUp() = 0;
    // column 2: the event response handle.
    virtual void deleteRHfromTable(int column, const pv_resource_handle_t *handle) = 0;
};

// Ids and properties of the class's attributes.
enum : pv_uint32_t {
    kERClassVariety = 0,
    kERClassResourceType = 1,
    kERResourceHandle = 0,
    kERName = 1,
    kERVariety = 2,
    kERActions = 3,
    kERResourceDefined = 0,
    kERResourceUndefined = 1,
    kERClassConfigChanged = 2,
    kERConfigChanged = 0,
};

class EventResponseRccp : public RMTableRccpV1<std::atomic<std::uint8_t>> {
  public:
    // rmcp is the daemon's manager, whose text services the class uses.
    EventResponseRccp(const char *className, rm_object_type type, RMRmcpV1 *rmcp);
    ~EventResponseRccp() override;

    // 0 when the name may be taken; 1 when a response has it; 0x18000 when
    // it is no acceptable name. *error is packaged when not 0.
    int validateResourceName(const char *name, cu_error_t **error);

    void enumerateResources(RMEnumResourcesResponseV1 *response) override;
    void enumerateSelectResources(RMEnumResourcesResponseV1 *response, const char *select) override;
    void validateResourceHandles(RMValidateResourceHandlesResponseV1 *response,
                                 pv_resource_handle_t *handles, pv_uint32_t count) override;
    void defineResource(RMDefineResourceResponseV1 *response, pv_structured_data_t *options,
                        rm_attribute_value *values, pv_uint32_t count) override;
    void undefineResources(RMUndefineResourcesResponseV1 *response, pv_structured_data_t *options,
                           pv_resource_handle_t *handles, pv_uint32_t count) override;
    void refreshConfig(RMSimpleResponseV1 *response) override;
    void getClassAttributeValues(RMAttributeValueResponseV1 *response, pv_uint32_t *ids,
                                 pv_uint32_t count) override;
    void setClassAttributeValues(RMAttributeIdResponseV1 *response, rm_attribute_value *values,
                                 pv_uint32_t count) override;
    void coordinatorElected(RMSimpleResponseV1 *response) override;

    // Starts the command queue and its four workers, then the association
    // class (null while the daemon does not serve it) with its own result.
    virtual int StartUp(ERAssociationLink *assoc);
    // Daemon stop, before the condition class goes: the queue takes no more
    // commands, running ones get graceMs to end and are then killed, and
    // the workers are joined. Again a no-op.
    void StopCommands(unsigned graceMs = kStopGraceMs);
    static constexpr unsigned kStopGraceMs = 5000;
    // Takes the event and deletes it; always 0. An unknown response drops
    // the event with 2636-003 in the trace.
    virtual int QueueEvent(Event *event);
    virtual int ValidateActions(rm_attribute_value value, const char *operation,
                                cu_error_t **error);
    // 1 when no response has the handle, 0 when one has.
    virtual int ValidateERRH(const pv_resource_handle_t *handle);

    ERrmText *getText() const { return pItsText; }
    ERCommandQ *getERCommandQ() const { return pItsERCommandQ; }
    // A queue of the caller's in place of the class's own (which must not
    // have been started); not owned.
    void setERCommandQ(ERCommandQ *queue) { pItsERCommandQ = queue; }
    // Where the commands' audit records go: the condition class.
    ERAuditRecorder *getConditionRccp() const { return pItsConditionRccp; }
    void setConditionRccp(ERAuditRecorder *recorder) { pItsConditionRccp = recorder; }
    bool isDestroyed() const { return itsDestroyed != 0; }
    void incNumThreadDone() { ++itsNumThreadDone; }

    void rdLockTable() { pthread_rwlock_rdlock(&itsTableLock); }
    void wrLockTable() { pthread_rwlock_wrlock(&itsTableLock); }
    void unlockTable() { pthread_rwlock_unlock(&itsTableLock); }

  protected:
    cu_error_t *badClassAttrIdError(const char *method) override;

  private:
    void closeTables();

    pthread_rwlock_t itsTableLock;
    ERAuditRecorder *pItsConditionRccp = nullptr;
    ERCommandQ *pItsERCommandQ = nullptr;
    // The class's own queue and workers, made by StartUp.
    ERCommandQ *pItsOwnQueue = nullptr;
    static constexpr int kWorkers = 4;
    ERThread *pItsWorkers[kWorkers] = {};
    pthread_t itsThreadIds[kWorkers] = {};
    ERrmText *pItsText = nullptr;
    std::atomic<std::uint32_t> itsDestroyed{0};
    std::atomic<std::uint32_t> itsNumThreadDone{0};
};

class EventResponseRcp : public RMTableRcpV1<std::atomic<std::uint8_t>> {
  public:
    EventResponseRcp(const pv_resource_handle_t *handle, EventResponseRccp *rccp);
    ~EventResponseRcp() override;

    void getAttributeValues(RMAttributeValueResponseV1 *response, pv_uint32_t *ids,
                            pv_uint32_t count) override;
    void setAttributeValues(RMAttributeIdResponseV1 *response, rm_attribute_value *values,
                            pv_uint32_t count) override;

    // Queues one command per action that applies to the event; the event
    // stays the caller's. localTime is the clock zone of the windows.
    virtual void RunCommands(Event *event, const ERLocalTime &localTime = ERSystemLocalTime);

    EventResponseRccp *getRccp() const {
        return static_cast<EventResponseRccp *>(RMRcpV1::getRccp());
    }
    pv_uint32_t getConfigChanged() const { return configChangedValue(); }

  protected:
    cu_error_t *badResAttrIdError(const char *method) override;
    bool readPersValues(std::vector<rm_attribute_value> &values) override;
    void computeDynValues(const pv_uint32_t *ids, pv_uint32_t count,
                          std::vector<rm_attribute_value> &values) override;
};

// The class table's creator of ZEL.EventResponse.
class ERrmRmcp;
RMRccpV1 *initEventResponse(const char *className, rm_object_type type, ERrmRmcp *rmcp);

#endif
