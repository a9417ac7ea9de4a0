// One occurrence of a condition's event (or rearm event) addressed to one
// event response, with the environment list its response commands get:
// NAME=value strings in the process's code set, in a fixed order that user
// scripts read, built once at construction. The event response adds its
// name and the closing null (setEventResponseName, setEnvListEnd) before
// the list is used.
//
// Built on the event callback's thread and then used and deleted on the
// thread that queues its commands; never shared at once, so no lock.
#ifndef PV_ER_EVENT_H
#define PV_ER_EVENT_H

#include <pv/cu.h>
#include <pv/mc.h>
#include <sys/time.h>

class ERrmText;

class Event {
  public:
    // Room of the list, terminating null included; at most 21 are used.
    static constexpr int kEnvListSize = 28;

    // Copies what it keeps; the caller keeps every argument. Texts are
    // UTF-8; text is the manager's conversion and catalog service.
    Event(const pv_resource_handle_t *conditionRH, const char *conditionName, const char *nodeName,
          unsigned severity, const pv_resource_handle_t *resourceRH, const char *resourceName,
          const char *classDisplayName, const char *className, const timeval *timestamp,
          mc_event_flags_t flags, const char *expression, const char *attrDisplayName,
          const char *attrName, pv_data_type_t dataType, const pv_value_t *value,
          const pv_resource_handle_t *eventResponseRH, ERrmText *text);
    ~Event();
    Event(const Event &) = delete;
    Event &operator=(const Event &) = delete;

    // Keeps a copy of name and appends ERRM_ER_NAME with it converted.
    void setEventResponseName(const char *name, ERrmText *text);
    // Stores the terminating null and counts it.
    void setEnvListEnd();

    char **getEnvList() const { return pItsEnvList; }
    int getEnvCount() const { return itsEnvCount; }
    const pv_resource_handle_t *getConditionRH() const { return &itsConditionRH; }
    const pv_resource_handle_t *getEventResponseRH() const { return &itsEventResponseRH; }
    const char *getConditionName() const { return pItsConditionName; }
    const char *getEventResponseName() const { return pItsEventResponseName; }
    const char *getNodeName() const { return pItsNodeName; }
    const timeval *getEventTimestamp() const { return &itsTimestamp; }
    const mc_event_flags_t *getEventFlags() const { return &itsEventFlags; }
    const char *getEventType() const { return pItsEventType; }

  private:
    void build(unsigned severity, const pv_resource_handle_t *resourceRH, const char *resourceName,
               const char *classDisplayName, const char *className, mc_event_flags_t flags,
               const char *expression, const char *attrDisplayName, const char *attrName,
               pv_data_type_t dataType, const pv_value_t *value, ERrmText *text);
    void release();
    void append(const char *entry);
    void appendValue(pv_data_type_t dataType, const pv_value_t *value, ERrmText *text);

    pv_resource_handle_t itsConditionRH;
    pv_resource_handle_t itsEventResponseRH;
    char *pItsConditionName;
    char *pItsEventResponseName = nullptr;
    char *pItsNodeName;
    timeval itsTimestamp;
    mc_event_flags_t itsEventFlags;
    char *pItsEventType = nullptr;
    char **pItsEnvList;
    int itsEnvCount = 0;
};

#endif
