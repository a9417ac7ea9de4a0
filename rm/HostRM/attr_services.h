// The attribute services that every resource class of the host, file
// system, sensor, audit and network managers answers alike: enumerate and
// validate resources, read and write persistent attributes, switch change
// notification on and off, start and stop monitoring of dynamic attributes,
// and report values. A class gives its four definition tables, its two
// registry tables and its catalog in one RMAttrClassV1 and derives its
// control points from RMAttrRccpV1 and RMAttrRcpV1, overriding the few
// class-specific steps (values of dynamic resource attributes, start and
// stop steps, the configuration refresh).
//
// An attribute's id is its row in its table; the four tables number their
// attributes independently. An id is valid when 0 <= id < rows.
//
// Every request operation completes its response exactly once, also when a
// registry operation throws: the items still open are answered with the
// mapped error. The report operations never complete a response.
//
// Locks: the notification and monitoring bit sets are changed, and read by
// the report operations, under the owning control point's mutex (the
// shared skeletons' Lock). The
// attribute monitor's thread holds the monitor's mutex while a report takes
// a control point's, so monitor registrations, the class's start and stop
// steps and every call into the response or the library run after that
// mutex is released.
#ifndef PV_RM_ATTR_SERVICES_H
#define PV_RM_ATTR_SERVICES_H

#include <pv/rmf.h>

#include <cstdint>
#include <vector>

#ifndef HUB_COUNTER
typedef pv_uint32_t hub_variable_type_t;
#define HUB_COUNTER 0u
#define HUB_QUANTITY 1u
#define HUB_STATE 2u
#define HUB_QUANTUM 3u
#endif

// Properties of persistent attributes (RMPersAttrProp_t); the services test
// only RMF_PAP_READ_ONLY, the rest go into table and class definitions.
enum : pv_uint32_t {
    RMF_PAP_PUBLIC = 1,
    RMF_PAP_SELECT = 2,
    RMF_PAP_REQD_FOR_DEFINE = 4,
    RMF_PAP_OPT_FOR_DEFINE = 8,
    RMF_PAP_INV_FOR_DEFINE = 16,
    RMF_PAP_READ_ONLY = 32,
};
// Properties of dynamic attributes.
enum : pv_uint32_t { RMF_DAP_PUBLIC = 1 };

struct RMDynAttrDef {
    const char *pName;
    pv_data_type_t dataType;
    sr_sd_def_t *pSdDef;
    hub_variable_type_t variableType;
    pv_uint32_t properties;
};

struct RMDynAttrDefs {
    const char *pName;
    pv_data_type_t dataType;
    sr_sd_def_t *pSdDef;
    hub_variable_type_t variableType;
    pv_uint32_t properties;
    // Variety v applies when bit v % 8 of byte v / 8 is set.
    unsigned char varieties[8];
};

// What most classes have: the class attribute Variety (read-only, 1) and
// the three quanta ResourceDefined, ResourceUndefined and ConfigChanged.
extern const RMPersAttrDef RMAttrVarietyClassAttrV1[1];
extern const RMDynAttrDef RMAttrClassChangesV1[3];

// Whether a variety is in a varieties field; false beyond 63.
bool RMVarietyInV1(const unsigned char varieties[8], unsigned int variety);
// Whether values of the type point to memory that free() releases.
bool RMIsPointerTypeV1(pv_data_type_t type);

// Where the family's errors come from: the class's catalog, set and
// message numbers, and its built-in default texts indexed by number.
struct RMAttrMessagesV1 {
    const char *catalog;
    int set;
    int invalidId;       // 0x18000 and 0x10015, no argument
    int handleNotFound;  // 0x10008, no argument
    int readOnly;        // 0x10005, the attribute's name
    int duplicate;       // 0x18004, the attribute's name
    int wrongType;       // 0x18005, the attribute's name
    const char *const *defaults;
};

// The parameters of one class.
struct RMAttrClassV1 {
    const RMPersAttrDef *persClassAttrs;
    pv_uint32_t numPersClassAttrs;
    const RMDynAttrDef *dynClassAttrs;
    pv_uint32_t numDynClassAttrs;
    const RMPersAttrDefs *persResAttrs;
    pv_uint32_t numPersResAttrs;
    const RMDynAttrDefs *dynResAttrs;
    pv_uint32_t numDynResAttrs;
    const char *classTable;     // such as "/ZEL/Host/Class", one row
    const char *classKey;       // its key attribute
    const char *resourceTable;  // such as "/ZEL/Host/Resources"
    const char *resourceKey;    // "ResourceHandle", a PV_RSRC_HANDLE_PTR column
    // Off a cluster ("XK") every row; on one only this node's rows
    // ("NodeList==<node>").
    bool selectNodeList;
    const RMAttrMessagesV1 *messages;
    // Ids of the dynamic attribute ConfigChanged, reported after a set that
    // wrote something while it is monitored; -1 when the table has none.
    int classConfigChanged;
    int resourceConfigChanged;
};

// A fixed-size bit set indexed by attribute id; every bit clear at first.
class RMAttrBitsV1 {
  public:
    explicit RMAttrBitsV1(pv_uint32_t size) : itsBits((size + 7) / 8, 0), itsSize(size) {}
    bool test(pv_uint32_t id) const {
        return id < itsSize && (itsBits[id / 8] & (1u << (id % 8))) != 0;
    }
    void set(pv_uint32_t id) {
        if (id < itsSize) itsBits[id / 8] |= static_cast<unsigned char>(1u << (id % 8));
    }
    void clear(pv_uint32_t id) {
        if (id < itsSize) itsBits[id / 8] &= static_cast<unsigned char>(~(1u << (id % 8)));
    }
    pv_uint32_t size() const { return itsSize; }

  private:
    std::vector<unsigned char> itsBits;
    pv_uint32_t itsSize;
};

class RMAttrRcpV1;

// The class half: its bits change, and are read, under the class's mutex.
class RMAttrRccpV1 : public RMTableRccpV1<RMAttrBitsV1, RMPersAttrDef, RMDynAttrDef, lockRccpV1> {
  public:
    // The monitor runs on the given clock (null: the system's), which
    // outlives the control point.
    RMAttrRccpV1(const char *className, rm_object_type type, RMRmcpV1 *rmcp,
                 const RMAttrClassV1 &attrs, RMScheduleClockV1 *monitorClock = nullptr);
    // Deletes the monitor and the resources, then closes the tables.
    ~RMAttrRccpV1() override;

    void enumerateResources(RMEnumResourcesResponseV1 *response) override;
    void enumerateSelectResources(RMEnumResourcesResponseV1 *response, const char *select) override;
    void validateResourceHandles(RMValidateResourceHandlesResponseV1 *response,
                                 pv_resource_handle_t *handles, pv_uint32_t count) override;
    void refreshConfig(RMSimpleResponseV1 *response) override;
    void getClassAttributeValues(RMAttributeValueResponseV1 *response, pv_uint32_t *ids,
                                 pv_uint32_t count) override;
    void setClassAttributeValues(RMAttributeIdResponseV1 *response, rm_attribute_value *values,
                                 pv_uint32_t count) override;
    void coordinatorElected(RMSimpleResponseV1 *response) override;
    // Counters and quantities go to the monitor.
    void startMonitoringClassAttrs(RMAttributeValueResponseV1 *response, rm_monitoring_data *data,
                                   pv_uint32_t count) override;
    void stopMonitoringClassAttrs(RMAttributeIdResponseV1 *response, pv_uint32_t *ids,
                                  pv_uint32_t count) override;

    const RMAttrClassV1 &getAttrs() const { return itsAttrs; }
    RMMonitorV1 *getMonitor() const { return pItsMonitor; }

    // A packaged error of the family: message is one of the numbers of
    // RMAttrMessagesV1, name the attribute's name or null. The caller
    // releases it.
    cu_error_t *makeError(int errorId, int message, const char *name) const;

  protected:
    // Creates or converts both tables, mounting the server registry for the
    // set-up, and registers the resource table with the framework. A new
    // class table gets its one row; a new resource table has none.
    void openTables(RMTreeV1 *tree);
    // Stops the monitor thread, so that no poll reaches a half-destroyed
    // object. Derived destructors call it first, then deleteRcps: a
    // resource that goes then finds no monitor to leave, and the class's
    // mutex, held while resources are deleted, is never held while the
    // monitor's is taken. Idempotent.
    void deleteMonitor();
    // Deletes the class's resources while the class is still whole (their
    // destructors use it); the manager's clean-up has done so already.
    // Idempotent.
    void deleteRcps();
    // Closes both tables through their tree. Idempotent.
    void closeTables();

    // The configuration refresh of one resource (refreshConfig); nothing
    // by default.
    virtual void refreshResource(RMAttrRcpV1 *resource);
    // By default quanta report 1 and the others nothing.
    bool classDynValue(pv_uint32_t id, rm_attribute_value *value) override;
    cu_error_t *badClassAttrIdError(const char *method) override;
    // A report that throws a standard exception leaves the ids off and
    // answers each with the error.
    bool notifyReportFailed(const std::vector<pv_uint32_t> &ids,
                            RMAttributeValueResponseV1 *response) override;

  private:
    RMAttrClassV1 itsAttrs;
    RMMonitorV1 *pItsMonitor;
    RMTreeV1 *pItsTree;
};

class RMAttrRcpV1 : public RMTableRcpV1<RMAttrBitsV1, lockRcpV1> {
  public:
    RMAttrRcpV1(const pv_resource_handle_t *handle, RMAttrRccpV1 *rccp, unsigned int variety);
    ~RMAttrRcpV1() override;

    void getAttributeValues(RMAttributeValueResponseV1 *response, pv_uint32_t *ids,
                            pv_uint32_t count) override;
    void setAttributeValues(RMAttributeIdResponseV1 *response, rm_attribute_value *values,
                            pv_uint32_t count) override;
    // Polled attributes go to the monitor only after the response is
    // complete, and a class's start and stop steps run once every bit is
    // changed, outside this object's mutex; ids of another variety are
    // answered with 0x10015.
    void startMonitoringResourceAttrs(RMAttributeValueResponseV1 *response,
                                      rm_monitoring_data *data, pv_uint32_t count) override;
    void stopMonitoringResourceAttrs(RMAttributeIdResponseV1 *response, pv_uint32_t *ids,
                                     pv_uint32_t count) override;

    RMAttrRccpV1 *getAttrRccp() const { return pItsAttrRccp; }
    unsigned int getVariety() { return getResourceVariety(); }
    void setVariety(unsigned int variety) { setResourceVariety(variety); }

  protected:
    // Stops every monitoring of this resource, taking its polled attributes
    // out of the class's monitor. The manager's clean-up deletes resources
    // before their class (and its monitor), so a derived destructor calls
    // it first: no poll may reach a half-destroyed resource. Idempotent.
    void leaveMonitor();
    // Start step of a monitored attribute (after its bit was set;
    // wasMonitored when it already was) and stop step (after its bit was
    // cleared); both without this object's mutex held. Nothing by default.
    virtual void startAttribute(pv_uint32_t id, int interval, bool wasMonitored);
    virtual void stopAttribute(pv_uint32_t id);

    cu_error_t *badResAttrIdError(const char *method) override;
    // The handle (the resource key) is this resource's own, the rest are
    // read from its row.
    bool readPersValues(std::vector<rm_attribute_value> &values) override;
    // A report that throws a standard exception leaves the ids off and
    // answers each with the error.
    bool resReportFailed(const char *method, const std::vector<pv_uint32_t> &ids,
                         RMAttributeValueResponseV1 *response) override;

  private:
    RMAttrRccpV1 *pItsAttrRccp;
};

#endif
