// The request mechanics that every class of the management-server daemon
// shares, written once: resources are rows of a registry table keyed by
// "ResourceHandle", class attributes the single row of a class table, and
// what hubd asked to be told or monitored is kept in small bit sets (bit
// id % 8 of byte id / 8).
//
// A class describes itself in a DMSClassDefsV1 (static definition tables;
// an attribute id is its row) and derives from DMSClassRccpV1 and
// DMSClassRcpV1. Its constructor calls loadResources once the object can
// make its resource control points; the class adds its own rules through
// the hooks below.
//
// Every request operation answers each item once and completes once, also
// when something throws: what is still open gets the mapped error.
#ifndef PV_DMS_CLASS_H
#define PV_DMS_CLASS_H

#include <pv/rmf.h>

#include "attr_services.h"

#include <cstdarg>
#include <mutex>
#include <vector>

// The definition types and property bits (RMPersAttrDef from the framework,
// RMDynAttrDef and RMF_PAP_* with the attribute services of rm/HostRM).
struct DMSClassDefsV1 {
    const char *classTable;     // "/ZEL/<class>/Class"
    const char *resourceTable;  // "/ZEL/<class>/Resources"
    const RMPersAttrDef *persClassAttrs;
    pv_uint32_t numPersClassAttrs;
    const RMPersAttrDef *persResAttrs;  // row 0 "ResourceHandle", row 1 "Variety"
    pv_uint32_t numPersResAttrs;
    const RMDynAttrDef *dynClassAttrs;
    pv_uint32_t numDynClassAttrs;
    const RMDynAttrDef *dynResAttrs;
    pv_uint32_t numDynResAttrs;
};

// The dynamic class attributes of every class, the events of its
// resources' definition, removal and change.
enum : pv_uint32_t {
    DMS_ResourceDefined = 0,
    DMS_ResourceUndefined = 1,
    DMS_ClassConfigChanged = 2,
    DMS_NumClassEvents = 3
};
extern const RMDynAttrDef dmsClassEvents[DMS_NumClassEvents];

// Bit sets indexed by attribute id.
inline bool dmsBitIsSet(const unsigned char *bits, pv_uint32_t id) {
    return (bits[id / 8] & (1u << (id % 8))) != 0;
}
inline void dmsSetBit(unsigned char *bits, pv_uint32_t id) {
    bits[id / 8] = static_cast<unsigned char>(bits[id / 8] | (1u << (id % 8)));
}
inline void dmsClearBit(unsigned char *bits, pv_uint32_t id) {
    bits[id / 8] = static_cast<unsigned char>(bits[id / 8] & ~(1u << (id % 8)));
}

// Message number n of "ZEL.DMSRM.cat" set 1 under the error id, with its
// arguments; a new record that the caller releases.
cu_error_t *dmsError(int errorId, int messageNumber, ...);
// Inside a catch block: the caught exception as an error record (the held
// error of a CErrorExceptionV1; 0x18001 otherwise). Forced unwinding goes
// on.
cu_error_t *dmsMapCaught(const char *method);
// Releases a record and the pointer values of a read list.
void dmsRelease(cu_error_t *error);
void dmsFreeValue(pv_data_type_t type, pv_value_t *value);

// The errors of the shared checks: the pattern's own (messages of
// "ZEL.DMSRM.cat") or, for a class that answers so, the library's common
// errors (0x10006 unknown id, 0x10008 unknown handle, 0x10005 read-only,
// 0x10014 wrong type).
struct DMSErrorsV1 {
    cu_error_t *(*badId)();
    cu_error_t *(*badHandle)();
    cu_error_t *(*readOnly)(const char *name);
    cu_error_t *(*wrongType)(const char *name);
};
extern const DMSErrorsV1 dmsPatternErrors;
extern const DMSErrorsV1 dmsCommonErrors;

// One entry of a set request that passed the shared checks.
struct DMSAcceptedV1 {
    pv_uint32_t id;
    pv_data_type_t type;
    pv_value_t value;
};

// The shared checks of a set request, in order per entry: id out of range
// (0x18000, 0000-000), repeated (0x18004, 0000-006), read-only (0x10005,
// 0000-005), wrong type (0x18005, 0000-007). A failing entry is answered at
// once; the others are returned in request order.
std::vector<DMSAcceptedV1> dmsCheckSetEntries(const RMPersAttrDef *defs, pv_uint32_t numDefs,
                                              RMAttributeIdResponseV1 *response,
                                              const rm_attribute_value *values, pv_uint32_t count,
                                              const DMSErrorsV1 &errors = dmsPatternErrors);

// The shared checks of one value of a definition, in order: id out of
// range (0x18000, 0000-000), given twice (0x18000, 0000-006), wrong type
// (0x18005, 0000-007), not to be given (0x18000, 0000-002, by the class's
// bit list). Marks the id in given; null when the value passes.
cu_error_t *dmsCheckDefineValue(const RMPersAttrDef *defs, pv_uint32_t numDefs,
                                const unsigned char *invalid, unsigned char *given,
                                const rm_attribute_value &value);

// The bit set of a class's attributes: bit id % 8 of byte id / 8 of bytes,
// which the shared checks change.
template <size_t N>
struct DMSBitsV1 {
    explicit DMSBitsV1(pv_uint32_t) {}
    bool test(pv_uint32_t id) const { return id < 8 * N && dmsBitIsSet(bytes, id); }
    void set(pv_uint32_t id) { dmsSetBit(bytes, id); }
    void clear(pv_uint32_t id) { dmsClearBit(bytes, id); }
    unsigned char bytes[N] = {};
};

class DMSClassRcpV1;

class DMSClassRccpV1
    : public RMTableRccpV1<DMSBitsV1<4>, RMPersAttrDef, RMDynAttrDef, RMNoLockV1, RMCachedTableV1> {
  public:
    // Mounts the server registry of tree, creates or converts both tables
    // and unmounts; the monitor is made and both bit sets cleared. What
    // was acquired is released when a step throws.
    DMSClassRccpV1(const char *className, rm_object_type type, RMRmcpV1 *rmcp, RMTreeV1 *tree,
                   const DMSClassDefsV1 &defs);
    ~DMSClassRccpV1() override;

    void enumerateResources(RMEnumResourcesResponseV1 *response) override;
    void enumerateSelectResources(RMEnumResourcesResponseV1 *response, const char *select) override;
    void validateResourceHandles(RMValidateResourceHandlesResponseV1 *response,
                                 pv_resource_handle_t *handles, pv_uint32_t count) override;
    // Removes each resource's row and control point unless checkUndefine
    // keeps it, then completes as completeUndefine does.
    void undefineResources(RMUndefineResourcesResponseV1 *response, pv_structured_data_t *options,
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

    RMRmcpV1 *getRmcp() const { return RMRccpV1::getRmcp(); }
    RMTreeV1 *getTree() const { return pItsTree; }
    RMMonitorV1 *getMonitor() const { return pItsMonitor; }
    const DMSClassDefsV1 &getDefs() const { return itsDefs; }

    // Publishes one class event (a dynamic class attribute of type PV_NONE,
    // value word 1) while it is monitored.
    void publishClassEvent(pv_uint32_t id);
    // 1 when the selection (its markers' values follow) picks a row of the
    // resource table, 0 when none, -1 with *error set when it throws.
    int rowsExist(cu_error_t **error, const char *column, const char *selection, ...);
    int vrowsExist(cu_error_t **error, const char *column, const char *selection, va_list args);
    // A new resource's row: ResourceHandle, Variety 1, Name when given, then
    // the request's values in request order.
    void addResourceRow(const pv_resource_handle_t *handle, const char *name,
                        const rm_attribute_value *values, pv_uint32_t count);
    // The errors of the shared checks of this class's requests.
    virtual const DMSErrorsV1 &errors() const { return dmsPatternErrors; }
    // Stops the class's own threads (schedulers, pollers' cycles); called
    // before the framework deletes the resources. Nothing by default.
    virtual void stopThreads() {}

  protected:
    // One resource control point for a handle read from the table.
    virtual DMSClassRcpV1 *newRcp(const pv_resource_handle_t *handle) = 0;
    // Rebuilds the resource control points from the table's rows, calling
    // loadedRcp for each.
    void loadResources();
    virtual void loadedRcp(DMSClassRcpV1 *) {}
    cu_error_t *badClassAttrIdError(const char *) override { return errors().badId(); }
    // Each newly enabled id is answered with the mapped error; the bits
    // stay set.
    bool notifyReportFailed(const std::vector<pv_uint32_t> &ids,
                            RMAttributeValueResponseV1 *response) override;
    // The class's rules over the accepted entries of a class set: null to
    // write them, else the error that answers the request (nothing is
    // written). afterClassWrite runs once they are written.
    virtual cu_error_t *checkClassRules(const std::vector<DMSAcceptedV1> &) { return nullptr; }
    virtual void afterClassWrite(const std::vector<DMSAcceptedV1> &) {}
    // Which id answers a rule error: every accepted entry by default.
    void answerRuleError(RMAttributeIdResponseV1 *response,
                         const std::vector<DMSAcceptedV1> &accepted, cu_error_t *error);
    // Why a resource stays on an undefine request (the error that answers
    // it), null when it goes; called under itsMutex.
    virtual cu_error_t *checkUndefine(DMSClassRcpV1 *) { return nullptr; }
    // The end of an undefine request: completes it and, when some resources
    // went, publishes ResourceUndefined and tells the framework which.
    void completeUndefine(RMUndefineResourcesResponseV1 *response,
                          std::vector<pv_resource_handle_t> &removed);
    // The class-wide event of a change, when the class has one (-1: none).
    virtual int configChangedClassId() const { return -1; }

    RMTreeV1 *pItsTree;
    RMMonitorV1 *pItsMonitor = nullptr;
    const DMSClassDefsV1 &itsDefs;
    std::recursive_mutex itsMutex;  // the class's check-then-write sequences

  private:
    void release();
};

class DMSClassRcpV1 : public RMTableRcpV1<DMSBitsV1<3>> {
  public:
    DMSClassRcpV1(const pv_resource_handle_t *handle, DMSClassRccpV1 *rccp,
                  unsigned int variety = 1);

    void getAttributeValues(RMAttributeValueResponseV1 *response, pv_uint32_t *ids,
                            pv_uint32_t count) override;
    void setAttributeValues(RMAttributeIdResponseV1 *response, rm_attribute_value *values,
                            pv_uint32_t count) override;

    DMSClassRccpV1 *getRccp() const { return static_cast<DMSClassRccpV1 *>(RMRcpV1::getRccp()); }
    // The key of this resource's row.
    pv_value_t ownKey() {
        pv_value_t key;
        key.ptr_rsrc_handle = getResourceHandle();
        return key;
    }
    // One column of this resource's row; pointer values are the caller's
    // to free.
    pv_value_t readField(const char *column) {
        pv_value_t v{};
        getRccp()->getTable()->getFieldByKey(ownKey(), PV_RSRC_HANDLE_PTR, column, &v);
        return v;
    }
    // Writes the entries to this resource's row in one call.
    void writeFields(const std::vector<DMSAcceptedV1> &entries);
    // Publishes the entries whose notification bit is set.
    void publishPersistent(const std::vector<DMSAcceptedV1> &entries);
    // The ConfigChanged pulse (dynamic id 0 of every class).
    void reportConfigChange() { reportConfigChanged(0); }

  protected:
    // The current value of a dynamic resource attribute: by default
    // ConfigChanged's.
    virtual void dynResValue(pv_uint32_t id, rm_attribute_value *value);

    // Counters and quantities go to the monitor.
    cu_error_t *startResAttr(pv_uint32_t id, int interval, const char *method) override;
    cu_error_t *stopResAttr(pv_uint32_t id, const char *method) override;
    cu_error_t *badResAttrIdError(const char *method) override;
    // The values from this resource's row; what the read throws goes on.
    bool readPersValues(std::vector<rm_attribute_value> &values) override;
    void computeDynValues(const pv_uint32_t *ids, pv_uint32_t count,
                          std::vector<rm_attribute_value> &values) override;
    // Each id is answered with the mapped error.
    bool resReportFailed(const char *method, const std::vector<pv_uint32_t> &ids,
                         RMAttributeValueResponseV1 *response) override;
};

#endif
