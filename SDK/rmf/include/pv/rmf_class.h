// The shared part of a manager's class control point whose class
// attributes live in one row of a class table and whose resources are the
// rows of a resource table: both tables, which dynamic class attributes the
// library monitors and which persistent ones it has notifications of (one
// bit per attribute id), and the report of their values, either to the
// response that asked or through the class's send step. A manager's class
// fills in its attribute definitions and its tables and keeps its own
// operations.
//
// The class attribute requests that only switch bits (notification on and
// off, monitoring of quanta on and off) are answered here too; a class
// whose dynamic attributes go to a monitor keeps its own start and stop.
//
// What differs between the managers is a parameter or a hook:
// - Bits, the bit sets: an integer word or an atomic one (bit n is id n),
//   or a set class with test(id), set(id) and clear(id) that is made from
//   its size;
// - PersDefn and DynDefn, the definition types: anything with pName and
//   dataType, and for dynamic attributes also a bare data type;
// - Lock, made from the class control point while the bits are read or
//   changed; by default none;
// - Table, the tables' type;
// - badClassAttrIdError, the error of an id out of range;
// - notifyReportFailed, what a failed report of newly notified attributes
//   answers;
// - classDynValue, the value of a monitored dynamic class attribute;
// - mayReport, whether a report goes out at all;
// - sendPersChanges and sendDynValues, where a report without a response
//   goes (the class's notifications by default).
//
// RMTableRcpV1, further down, is the same for the class's resources.
#ifndef PV_RMF_CLASS_H
#define PV_RMF_CLASS_H

#include <pv/rmf_control.h>
#include <pv/rmf_response.h>
#include <pv/rmf_table.h>
#include <pv/rmf_table_build.h>

#include <atomic>
#include <concepts>
#include <cstdlib>
#include <type_traits>
#include <vector>

// The class attributes a class serves: the persistent ones as its class
// table has them, and the dynamic ones, by id.
template <typename PersDefn = RMPersAttrDefn, typename DynDefn = pv_data_type_t>
struct RMClassAttrsV1 {
    const PersDefn *pPers;
    pv_uint32_t numPers;
    const DynDefn *pDyn;
    pv_uint32_t numDyn;
};

// How the shared part makes, reads and changes a bit set; set answers
// whether the bit was set before (ids are in range).
template <typename Bits>
struct RMClassBitsV1 {
    static Bits make(pv_uint32_t size) { return Bits(size); }
    static bool test(const Bits &bits, pv_uint32_t id) { return bits.test(id); }
    static bool set(Bits &bits, pv_uint32_t id) {
        bool was = bits.test(id);
        bits.set(id);
        return was;
    }
    static void clear(Bits &bits, pv_uint32_t id) { bits.clear(id); }
};
template <std::integral Word>
struct RMClassBitsV1<Word> {
    static Word make(pv_uint32_t) { return 0; }
    static Word mask(pv_uint32_t id) { return static_cast<Word>(Word{1} << id); }
    static bool test(Word bits, pv_uint32_t id) {
        return id < 8 * sizeof(Word) && ((bits >> id) & 1) != 0;
    }
    static bool set(Word &bits, pv_uint32_t id) {
        bool was = test(bits, id);
        bits = static_cast<Word>(bits | mask(id));
        return was;
    }
    static void clear(Word &bits, pv_uint32_t id) { bits = static_cast<Word>(bits & ~mask(id)); }
};
// Changed by one atomic step each, so that no lock is needed.
template <std::integral Word>
struct RMClassBitsV1<std::atomic<Word>> {
    static std::atomic<Word> make(pv_uint32_t) { return std::atomic<Word>{0}; }
    static bool test(const std::atomic<Word> &bits, pv_uint32_t id) {
        return RMClassBitsV1<Word>::test(bits.load(std::memory_order_relaxed), id);
    }
    static bool set(std::atomic<Word> &bits, pv_uint32_t id) {
        Word mask = RMClassBitsV1<Word>::mask(id);
        return (bits.fetch_or(mask) & mask) != 0;
    }
    static void clear(std::atomic<Word> &bits, pv_uint32_t id) {
        bits.fetch_and(static_cast<Word>(~RMClassBitsV1<Word>::mask(id)));
    }
};

// The lock of a class whose bits need none.
struct RMNoLockV1 {
    explicit RMNoLockV1(RMRccpV1 *) {}
    explicit RMNoLockV1(RMRcpV1 *) {}
};

// The steps that the class and the resource skeletons share. Owner is the
// control point that a Lock is made from while bits are read or changed.
namespace rmfskel {

// The records of a report; what their values point to goes with them, also
// when a step throws, except what points at keep (a resource's own handle).
struct Records {
    std::vector<rm_attribute_value> v;
    const void *keep = nullptr;
    ~Records() {
        for (rm_attribute_value &r : v)
            if (r.rm_data_type >= PV_CHAR_PTR && r.rm_data_type <= PV_SD_PTR_ARRAY &&
                static_cast<const void *>(r.rm_value.ptr_char) != keep)
                std::free(r.rm_value.ptr_char);
    }
};

inline void answerError(RMAttributeValueResponseV1 *response, pv_uint32_t id, cu_error_t *e) {
    response->attributeValueErrorResponse(static_cast<int>(id), e);
    if (e != nullptr) cu_rel_error_1(e);
}

// The ids below numIds whose bit is set, each once, in the order asked.
template <typename Bits, typename Lock, typename Owner>
std::vector<pv_uint32_t> listed(Owner *owner, const pv_uint32_t *ids, pv_uint32_t count,
                                pv_uint32_t numIds, const Bits &bits) {
    std::vector<pv_uint32_t> out;
    Lock hold(owner);
    for (pv_uint32_t i = 0; i < count; ++i) {
        pv_uint32_t id = ids[i];
        if (id >= numIds || !RMClassBitsV1<Bits>::test(bits, id)) continue;
        bool seen = false;
        for (pv_uint32_t o : out) seen = seen || o == id;
        if (!seen) out.push_back(id);
    }
    return out;
}

template <typename Bits, typename Lock, typename Owner>
bool test(Owner *owner, const Bits &bits, pv_uint32_t id, pv_uint32_t numIds) {
    Lock hold(owner);
    return id < numIds && RMClassBitsV1<Bits>::test(bits, id);
}

// Sets the bit of the id of each of count items (idOf(i)) that errorOf(i,
// id) lets pass (null), answering the others with their error. The ids
// whose bit was newly set (fresh), or every passed id once.
template <typename Bits, typename Lock, typename Owner, typename IdOf, typename ErrorOf>
std::vector<pv_uint32_t> setEach(Owner *owner, RMAttributeValueResponseV1 *response,
                                 pv_uint32_t count, Bits &bits, bool fresh, IdOf &&idOf,
                                 ErrorOf &&errorOf) {
    std::vector<pv_uint32_t> out;
    for (pv_uint32_t i = 0; i < count; ++i) {
        pv_uint32_t id = idOf(i);
        if (cu_error_t *e = errorOf(i, id)) {
            answerError(response, id, e);
            continue;
        }
        bool was;
        {
            Lock hold(owner);
            was = RMClassBitsV1<Bits>::set(bits, id);
        }
        bool listed = fresh && was;
        for (pv_uint32_t o : out) listed = listed || o == id;
        if (!listed) out.push_back(id);
    }
    return out;
}

// Clears the bit of every id that errorOf lets pass once stopOf (called
// while it is set) gives no error; every id is answered.
template <typename Bits, typename Lock, typename Owner, typename ErrorOf, typename StopOf>
void clearEach(Owner *owner, RMAttributeIdResponseV1 *response, const pv_uint32_t *ids,
               pv_uint32_t count, Bits &bits, ErrorOf &&errorOf, StopOf &&stopOf) {
    for (pv_uint32_t i = 0; i < count; ++i) {
        pv_uint32_t id = ids[i];
        cu_error_t *e = errorOf(id);
        bool on = false;
        if (e == nullptr) {
            Lock hold(owner);
            on = RMClassBitsV1<Bits>::test(bits, id);
        }
        if (on && (e = stopOf(id)) == nullptr) {
            Lock hold(owner);
            RMClassBitsV1<Bits>::clear(bits, id);
        }
        response->attributeIdResponse(static_cast<int>(id), e);
        if (e != nullptr) cu_rel_error_1(e);
    }
    response->responseComplete();
}

// Reports the ids to the response that asked and completes it; failed(ids),
// called inside the handler of what the report threw, is true when it
// answered them.
template <typename Report, typename Failed>
void reportAndComplete(RMAttributeValueResponseV1 *response, std::vector<pv_uint32_t> &ids,
                       Report &&report, Failed &&failed) {
    if (!ids.empty()) {
        try {
            report(ids.data(), static_cast<pv_uint32_t>(ids.size()), response);
        } catch (...) {
            if (!failed(ids)) throw;
        }
    }
    response->responseComplete();
}

// setEach, then reportAndComplete of the ids it gives.
template <typename Bits, typename Lock, typename Owner, typename IdOf, typename ErrorOf,
          typename Report, typename Failed>
void setEachThenReport(Owner *owner, RMAttributeValueResponseV1 *response, pv_uint32_t count,
                       Bits &bits, bool fresh, IdOf &&idOf, ErrorOf &&errorOf, Report &&report,
                       Failed &&failed) {
    std::vector<pv_uint32_t> ids =
        setEach<Bits, Lock>(owner, response, count, bits, fresh, idOf, errorOf);
    reportAndComplete(response, ids, report, failed);
}

// To the response that asked or, with none, through send.
template <typename Send>
void deliver(std::vector<rm_attribute_value> &records, RMAttributeValueResponseV1 *response,
             Send &&send) {
    auto n = static_cast<pv_uint32_t>(records.size());
    if (response != nullptr)
        response->attributeValueResponse(records.data(), n);
    else
        send(records.data(), n);
}

}  // namespace rmfskel

template <typename Bits, typename PersDefn = RMPersAttrDefn, typename DynDefn = pv_data_type_t,
          typename Lock = RMNoLockV1, typename Table = RMBaseTableV1>
class RMTableRccpV1 : public RMRccpV1 {
  public:
    using ClassAttrs = RMClassAttrsV1<PersDefn, DynDefn>;

    RMTableRccpV1(const char *className, rm_object_type type, RMRmcpV1 *rmcp, ClassAttrs attrs)
        : RMRccpV1(className, type, rmcp),
          itsClassAttrs(attrs),
          itsMonitoredClassAttrs(BitsOf::make(attrs.numDyn)),
          itsNotifyClassAttrs(BitsOf::make(attrs.numPers)) {}

    // The monitored dynamic class attributes among ids that classDynValue
    // gives a value.
    void reportDynAttributeValues(pv_uint32_t *ids, pv_uint32_t count,
                                  RMAttributeValueResponseV1 *response) override {
        rmfskel::Records records;
        for (pv_uint32_t id : listed(ids, count, itsClassAttrs.numDyn, itsMonitoredClassAttrs)) {
            rm_attribute_value r{};
            if (classDynValue(id, &r)) records.v.push_back(r);
        }
        deliver(records.v, response, false);
    }
    // The persistent class attributes among ids whose notification is on,
    // read from the one row of the class table in one call.
    void reportPersAttributeValues(pv_uint32_t *ids, pv_uint32_t count,
                                   RMAttributeValueResponseV1 *response) override {
        std::vector<pv_uint32_t> on =
            listed(ids, count, itsClassAttrs.numPers, itsNotifyClassAttrs);
        if (on.empty()) return;
        std::vector<pv_char_t *> names;
        rmfskel::Records records;
        for (pv_uint32_t id : on) {
            names.push_back(const_cast<pv_char_t *>(itsClassAttrs.pPers[id].pName));
            records.v.push_back({id, itsClassAttrs.pPers[id].dataType, {}});
        }
        std::vector<pv_value_t *> slots;
        for (rm_attribute_value &r : records.v) slots.push_back(&r.rm_value);
        pItsClassTable->getFieldsByIndex(0, names.data(), slots.data(),
                                         static_cast<pv_uint32_t>(names.size()));
        deliver(records.v, response, true);
    }

    // Newly enabled ids are answered with their values; an id out of range
    // with badClassAttrIdError.
    void enablePersClassAttrsNotification(RMAttributeValueResponseV1 *response, pv_uint32_t *ids,
                                          pv_uint32_t count) override {
        rmfskel::setEachThenReport<Bits, Lock>(
            this, response, count, itsNotifyClassAttrs, true, [&](pv_uint32_t i) { return ids[i]; },
            [&](pv_uint32_t, pv_uint32_t id) {
                return badId(id, itsClassAttrs.numPers, "enablePersClassAttrsNotification");
            },
            [&](pv_uint32_t *l, pv_uint32_t n, RMAttributeValueResponseV1 *r) {
                reportPersAttributeValues(l, n, r);
            },
            [&](const std::vector<pv_uint32_t> &l) { return notifyReportFailed(l, response); });
    }
    // Every id is answered.
    void disablePersClassAttrsNotification(RMAttributeIdResponseV1 *response, pv_uint32_t *ids,
                                           pv_uint32_t count) override {
        clearEach(response, ids, count, itsNotifyClassAttrs, itsClassAttrs.numPers,
                  "disablePersClassAttrsNotification");
    }
    // For classes whose dynamic attributes are all quanta: nothing to poll.
    // The started ids are answered with their values.
    void startMonitoringClassAttrs(RMAttributeValueResponseV1 *response, rm_monitoring_data *data,
                                   pv_uint32_t count) override {
        rmfskel::setEachThenReport<Bits, Lock>(
            this, response, count, itsMonitoredClassAttrs, false,
            [&](pv_uint32_t i) { return data[i].rm_attribute_id; },
            [&](pv_uint32_t, pv_uint32_t id) {
                return badId(id, itsClassAttrs.numDyn, "startMonitoringClassAttrs");
            },
            [&](pv_uint32_t *l, pv_uint32_t n, RMAttributeValueResponseV1 *r) {
                reportDynAttributeValues(l, n, r);
            },
            [](const std::vector<pv_uint32_t> &) { return false; });
    }
    void stopMonitoringClassAttrs(RMAttributeIdResponseV1 *response, pv_uint32_t *ids,
                                  pv_uint32_t count) override {
        clearEach(response, ids, count, itsMonitoredClassAttrs, itsClassAttrs.numDyn,
                  "stopMonitoringClassAttrs");
    }

    RMBaseTableV1 *getTable() const { return pItsTable; }
    RMBaseTableV1 *getClassTable() const { return pItsClassTable; }
    bool isClassAttrMonitored(pv_uint32_t id) {
        return rmfskel::test<Bits, Lock>(this, itsMonitoredClassAttrs, id, itsClassAttrs.numDyn);
    }
    bool isClassAttrNotified(pv_uint32_t id) {
        return rmfskel::test<Bits, Lock>(this, itsNotifyClassAttrs, id, itsClassAttrs.numPers);
    }

  protected:
    using BitsOf = RMClassBitsV1<Bits>;

    // The error that answers an id out of range in the request method; the
    // caller releases it.
    virtual cu_error_t *badClassAttrIdError(const char *method) = 0;
    // Called inside the handler of what the report of newly enabled ids
    // threw: true when it answered them, false to let it go on. By default
    // it goes on.
    virtual bool notifyReportFailed(const std::vector<pv_uint32_t> &,
                                    RMAttributeValueResponseV1 *) {
        return false;
    }

    // The enumerations' part: hands out the key (a PV_RSRC_HANDLE_PTR
    // column) of every row of table in row order, or of every row the
    // client's selection picks (matched as written). What a step throws
    // goes on to the caller, with what was got released.
    static void answerHandles(RMBaseTableV1 *table, RMEnumResourcesResponseV1 *response,
                              const char *key = "ResourceHandle") {
        RMTableMetadata *metadata = table->getMetadata(0);
        try {
            for (pv_int32_t row = 0; row < metadata->number_of_rows; ++row) {
                pv_value_t v{};
                table->getFieldByIndex(row, key, &v);
                response->enumResourcesResponse(v.ptr_rsrc_handle);
                std::free(v.ptr_rsrc_handle);
            }
        } catch (...) {
            table->freeMetadata(metadata);
            throw;
        }
        table->freeMetadata(metadata);
    }
    static void answerSelectedHandles(RMBaseTableV1 *table, const char *select,
                                      RMEnumResourcesResponseV1 *response,
                                      const char *key = "ResourceHandle") {
        pv_char_t *columns[] = {const_cast<pv_char_t *>(key)};
        RMTableV1 *selected = table->selectText(columns, 1, select);
        try {
            answerHandles(selected, response, key);
        } catch (...) {
            try {
                selected->getTree()->closeTable(selected);
            } catch (...) {
                // The first failure is the one to report.
            }
            throw;
        }
        selected->getTree()->closeTable(selected);
    }

    // The value of a monitored dynamic class attribute, false to leave it
    // out of the report; a value that points to memory is freed after the
    // report. By default the value 1 of the attribute's type: the events
    // (quanta) of most classes, whose type carries no pointer.
    virtual bool classDynValue(pv_uint32_t id, rm_attribute_value *value) {
        value->rm_attribute_id = id;
        value->rm_data_type = dynType(id);
        value->rm_value.val_uint64 = 0;
        value->rm_value.val_uint32 = 1;
        return true;
    }
    // Whether a report with values goes out (after they were read).
    virtual bool mayReport() { return true; }
    // Where reports without a response go.
    virtual int sendPersChanges(rm_attribute_value *values, pv_uint32_t count) {
        return notifyPersistentClassAttrsModified(values, count);
    }
    virtual int sendDynValues(rm_attribute_value *values, pv_uint32_t count) {
        return notifyDynamicClassAttrsModified(values, count);
    }

    const ClassAttrs itsClassAttrs;
    Table *pItsClassTable = nullptr;  // one row: the class attributes
    Table *pItsTable = nullptr;       // one row per resource
    Bits itsMonitoredClassAttrs;      // dynamic class attributes
    Bits itsNotifyClassAttrs;         // persistent class attributes

  private:
    cu_error_t *badId(pv_uint32_t id, pv_uint32_t numIds, const char *method) {
        return id < numIds ? nullptr : badClassAttrIdError(method);
    }
    void clearEach(RMAttributeIdResponseV1 *response, const pv_uint32_t *ids, pv_uint32_t count,
                   Bits &bits, pv_uint32_t numIds, const char *method) {
        rmfskel::clearEach<Bits, Lock>(
            this, response, ids, count, bits,
            [&](pv_uint32_t id) { return badId(id, numIds, method); },
            [](pv_uint32_t) -> cu_error_t * { return nullptr; });
    }
    pv_data_type_t dynType(pv_uint32_t id) const {
        if constexpr (std::is_same_v<DynDefn, pv_data_type_t>)
            return itsClassAttrs.pDyn[id];
        else
            return itsClassAttrs.pDyn[id].dataType;
    }
    std::vector<pv_uint32_t> listed(const pv_uint32_t *ids, pv_uint32_t count, pv_uint32_t numIds,
                                    const Bits &bits) {
        return rmfskel::listed<Bits, Lock>(this, ids, count, numIds, bits);
    }
    // To the response that asked or, with none, through the send step.
    void deliver(std::vector<rm_attribute_value> &records, RMAttributeValueResponseV1 *response,
                 bool persistent) {
        if (records.empty() || !mayReport()) return;
        rmfskel::deliver(records, response, [&](rm_attribute_value *r, pv_uint32_t n) {
            return persistent ? sendPersChanges(r, n) : sendDynValues(r, n);
        });
    }
};

// The shared part of a manager's resource control point whose persistent
// attributes live in its row of the class's resource table (keyed by its
// handle): which dynamic attributes are monitored and which persistent
// ones have notifications (one bit per attribute id), their reports, and
// the requests that switch those bits. A manager's resource reads its
// values, computes its dynamic ones and keeps its own get and set.
//
// What differs is a parameter or a hook:
// - Bits and Lock as for the class;
// - badResAttrIdError, the error of an id out of range, and
//   unservedResAttrError, of an id in range that this resource does not
//   serve (another variety's);
// - readPersValues and computeDynValues, the values of a report;
// - mayReport, sendPersChanges and sendDynValues as for the class;
// - startResAttr and stopResAttr, what starting and stopping the
//   monitoring of an attribute does besides its bit (a polled one goes to
//   or leaves the monitor); by default nothing, as for quanta;
// - resReportFailed, what a failed report of newly enabled or started ids
//   answers;
// - traceRequest, called as each request begins and ends.
template <typename Bits, typename Lock = RMNoLockV1>
class RMTableRcpV1 : public RMRcpV1 {
  public:
    RMTableRcpV1(const pv_resource_handle_t *handle, RMRccpV1 *rccp, unsigned int variety,
                 pv_uint32_t numPers, pv_uint32_t numDyn)
        : RMRcpV1(handle, rccp, variety),
          itsNumPers(numPers),
          itsNumDyn(numDyn),
          itsMonitoredAttrs(RMClassBitsV1<Bits>::make(numDyn)),
          itsNotifyAttrs(RMClassBitsV1<Bits>::make(numPers)) {}

    // The monitored ids among ids, with the values computeDynValues gives.
    void reportDynAttributeValues(pv_uint32_t *ids, pv_uint32_t count,
                                  RMAttributeValueResponseV1 *response) override {
        Traced t(this, kReportDyn);
        std::vector<pv_uint32_t> on = monitoredAmong(ids, count);
        if (on.empty()) return;
        rmfskel::Records records;
        computeDynValues(on.data(), static_cast<pv_uint32_t>(on.size()), records.v);
        deliver(records.v, response, false);
    }
    // The ids among ids whose notification is on, with the values that
    // readPersValues gives.
    void reportPersAttributeValues(pv_uint32_t *ids, pv_uint32_t count,
                                   RMAttributeValueResponseV1 *response) override {
        Traced t(this, kReportPers);
        std::vector<pv_uint32_t> on = listed(ids, count, itsNumPers, itsNotifyAttrs);
        if (on.empty()) return;
        rmfskel::Records records;
        records.keep = getResourceHandle();
        for (pv_uint32_t id : on) records.v.push_back({id, PV_UNKNOWN, {}});
        if (readPersValues(records.v)) deliver(records.v, response, true);
    }
    // Newly enabled ids are answered with their values.
    void enablePersResourceAttrsNotification(RMAttributeValueResponseV1 *response, pv_uint32_t *ids,
                                             pv_uint32_t count) override {
        Traced t(this, kEnable);
        setThenReport(
            "enablePersResourceAttrsNotification", response, count, itsNotifyAttrs, true,
            [&](pv_uint32_t i) { return ids[i]; },
            [&](pv_uint32_t, pv_uint32_t id, const char *method) {
                return idError(method, id, false);
            },
            [&](pv_uint32_t *l, pv_uint32_t n, RMAttributeValueResponseV1 *r) {
                reportPersAttributeValues(l, n, r);
            });
    }
    void disablePersResourceAttrsNotification(RMAttributeIdResponseV1 *response, pv_uint32_t *ids,
                                              pv_uint32_t count) override {
        Traced t(this, kDisable);
        rmfskel::clearEach<Bits, Lock>(
            this, response, ids, count, itsNotifyAttrs,
            [&](pv_uint32_t id) {
                return idError("disablePersResourceAttrsNotification", id, false);
            },
            [](pv_uint32_t) -> cu_error_t * { return nullptr; });
    }
    // The started ids are answered with their values.
    void startMonitoringResourceAttrs(RMAttributeValueResponseV1 *response,
                                      rm_monitoring_data *data, pv_uint32_t count) override {
        Traced t(this, kStart);
        setThenReport(
            "startMonitoringResourceAttrs", response, count, itsMonitoredAttrs, false,
            [&](pv_uint32_t i) { return data[i].rm_attribute_id; },
            [&](pv_uint32_t i, pv_uint32_t id, const char *method) {
                cu_error_t *e = idError(method, id, true);
                return e != nullptr ? e : startResAttr(id, data[i].rm_reporting_interval, method);
            },
            [&](pv_uint32_t *l, pv_uint32_t n, RMAttributeValueResponseV1 *r) {
                reportDynAttributeValues(l, n, r);
            });
    }
    void stopMonitoringResourceAttrs(RMAttributeIdResponseV1 *response, pv_uint32_t *ids,
                                     pv_uint32_t count) override {
        Traced t(this, kStop);
        const char method[] = "stopMonitoringResourceAttrs";
        rmfskel::clearEach<Bits, Lock>(
            this, response, ids, count, itsMonitoredAttrs,
            [&](pv_uint32_t id) { return idError(method, id, true); },
            [&](pv_uint32_t id) { return stopResAttr(id, method); });
    }

    bool isMonitored(pv_uint32_t id) {
        return rmfskel::test<Bits, Lock>(this, itsMonitoredAttrs, id, itsNumDyn);
    }
    bool isNotified(pv_uint32_t id) {
        return rmfskel::test<Bits, Lock>(this, itsNotifyAttrs, id, itsNumPers);
    }
    // The ConfigChanged pulse of dynamic attribute id while it is
    // monitored: reported with configChangedValue() 1, then back to 0.
    void reportConfigChanged(pv_uint32_t id) {
        if (!isMonitored(id)) return;
        itsConfigChanged = 1;
        reportDynAttributeValues(&id, 1, nullptr);
        itsConfigChanged = 0;
    }
    pv_uint32_t configChangedValue() const { return itsConfigChanged.load(); }
    // The values of ids for a class whose only dynamic attribute is
    // ConfigChanged (PV_UINT32).
    void configChangedValues(const pv_uint32_t *ids, pv_uint32_t count,
                             std::vector<rm_attribute_value> &values) const {
        for (pv_uint32_t i = 0; i < count; ++i) {
            rm_attribute_value r{ids[i], PV_UINT32, {}};
            r.rm_value.val_uint32 = configChangedValue();
            values.push_back(r);
        }
    }

  protected:
    enum Request { kReportDyn, kReportPers, kEnable, kDisable, kStart, kStop };

    // The error that answers an id out of range in the request method (not
    // null); the caller releases it.
    virtual cu_error_t *badResAttrIdError(const char *method) = 0;
    // The error of an id in range that this resource does not serve; none
    // by default.
    virtual cu_error_t *unservedResAttrError(const char *, pv_uint32_t, bool /*dynamic*/) {
        return nullptr;
    }
    // Fills in the types and values of the records (ids set); false leaves
    // the report out. Values that point to memory are freed after the
    // report, except one that points at this resource's own handle.
    virtual bool readPersValues(std::vector<rm_attribute_value> &values) = 0;
    // Appends the values of ids (each monitored and asked once); ids left
    // out are not reported. Values that point to memory are freed after
    // the report. Nothing by default.
    virtual void computeDynValues(const pv_uint32_t *, pv_uint32_t,
                                  std::vector<rm_attribute_value> &) {}
    // Whether a report with values goes out (after they were read).
    virtual bool mayReport() { return true; }
    // Where reports without a response go: the library's notifications.
    virtual int sendPersChanges(rm_attribute_value *values, pv_uint32_t count) {
        return notifyPersistentResourceAttrsModified(values, count);
    }
    virtual int sendDynValues(rm_attribute_value *values, pv_uint32_t count) {
        return notifyDynamicResourceAttrsModified(values, count);
    }
    // Before an id's monitoring bit is set: the error that refuses it, or
    // null. After its bit was seen set and before it is cleared: the error
    // that keeps it set, or null.
    virtual cu_error_t *startResAttr(pv_uint32_t, int, const char *) { return nullptr; }
    virtual cu_error_t *stopResAttr(pv_uint32_t, const char *) { return nullptr; }
    // Called inside the handler of what the report of newly enabled or
    // started ids threw: true when it answered them, false to let it go on.
    virtual bool resReportFailed(const char *, const std::vector<pv_uint32_t> &,
                                 RMAttributeValueResponseV1 *) {
        return false;
    }
    virtual void traceRequest(Request, bool /*entering*/) {}

    // The records' values from this resource's row of table in one call:
    // types from defs, the id 0 (the key) this resource's own handle. What
    // the read throws goes on.
    template <typename Defn>
    void readOwnRow(RMBaseTableV1 *table, const Defn *defs,
                    std::vector<rm_attribute_value> &values) {
        std::vector<pv_char_t *> names;
        std::vector<pv_value_t *> slots;
        for (rm_attribute_value &v : values) {
            v.rm_data_type = defs[v.rm_attribute_id].dataType;
            v.rm_value = pv_value_t{};
            if (v.rm_attribute_id == 0) {
                v.rm_value.ptr_rsrc_handle = getResourceHandle();
                continue;
            }
            names.push_back(const_cast<pv_char_t *>(defs[v.rm_attribute_id].pName));
            slots.push_back(&v.rm_value);
        }
        if (names.empty()) return;
        pv_value_t key{};
        key.ptr_rsrc_handle = getResourceHandle();
        table->getFieldsByKey(key, PV_RSRC_HANDLE_PTR, names.data(), slots.data(),
                              static_cast<pv_uint32_t>(names.size()));
    }

    // The records of a report to the response that asked or, with none,
    // through the send step; nothing when there are none or mayReport says
    // no.
    void deliver(std::vector<rm_attribute_value> &records, RMAttributeValueResponseV1 *response,
                 bool persistent) {
        if (records.empty() || !mayReport()) return;
        rmfskel::deliver(records, response, [&](rm_attribute_value *r, pv_uint32_t n) {
            return persistent ? sendPersChanges(r, n) : sendDynValues(r, n);
        });
    }
    // The monitored ids among ids, each once, in the order asked.
    std::vector<pv_uint32_t> monitoredAmong(const pv_uint32_t *ids, pv_uint32_t count) {
        return listed(ids, count, itsNumDyn, itsMonitoredAttrs);
    }

    const pv_uint32_t itsNumPers;
    const pv_uint32_t itsNumDyn;
    Bits itsMonitoredAttrs;  // dynamic resource attributes
    Bits itsNotifyAttrs;     // persistent resource attributes

  private:
    struct Traced {
        Traced(RMTableRcpV1 *rcp, Request r) : itsRcp(rcp), itsRequest(r) {
            rcp->traceRequest(r, true);
        }
        ~Traced() { itsRcp->traceRequest(itsRequest, false); }
        Traced(const Traced &) = delete;
        Traced &operator=(const Traced &) = delete;
        RMTableRcpV1 *itsRcp;
        Request itsRequest;
    };
    // The request method's setEachThenReport; errorOf is told the method.
    template <typename IdOf, typename ErrorOf, typename Report>
    void setThenReport(const char *method, RMAttributeValueResponseV1 *response, pv_uint32_t count,
                       Bits &bits, bool fresh, IdOf &&idOf, ErrorOf &&errorOf, Report &&report) {
        rmfskel::setEachThenReport<Bits, Lock>(
            this, response, count, bits, fresh, idOf,
            [&](pv_uint32_t i, pv_uint32_t id) { return errorOf(i, id, method); }, report,
            [&](const std::vector<pv_uint32_t> &l) {
                return resReportFailed(method, l, response);
            });
    }
    cu_error_t *idError(const char *method, pv_uint32_t id, bool dynamic) {
        if (id >= (dynamic ? itsNumDyn : itsNumPers)) return badResAttrIdError(method);
        return unservedResAttrError(method, id, dynamic);
    }
    std::vector<pv_uint32_t> listed(const pv_uint32_t *ids, pv_uint32_t count, pv_uint32_t numIds,
                                    const Bits &bits) {
        return rmfskel::listed<Bits, Lock>(this, ids, count, numIds, bits);
    }

    std::atomic<pv_uint32_t> itsConfigChanged{0};
};

#endif
