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
};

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
        Records records;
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
        Records records;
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
        std::vector<pv_uint32_t> fresh;
        for (pv_uint32_t i = 0; i < count; ++i) {
            pv_uint32_t id = ids[i];
            if (id >= itsClassAttrs.numPers) {
                answerBadId(response, id, "enablePersClassAttrsNotification");
                continue;
            }
            if (!setBit(itsNotifyClassAttrs, id)) fresh.push_back(id);
        }
        if (!fresh.empty()) {
            try {
                reportPersAttributeValues(fresh.data(), static_cast<pv_uint32_t>(fresh.size()),
                                          response);
            } catch (...) {
                if (!notifyReportFailed(fresh, response)) throw;
            }
        }
        response->responseComplete();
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
        std::vector<pv_uint32_t> started;
        for (pv_uint32_t i = 0; i < count; ++i) {
            pv_uint32_t id = data[i].rm_attribute_id;
            if (id >= itsClassAttrs.numDyn) {
                answerBadId(response, id, "startMonitoringClassAttrs");
                continue;
            }
            setBit(itsMonitoredClassAttrs, id);
            bool listed = false;
            for (pv_uint32_t s : started) listed = listed || s == id;
            if (!listed) started.push_back(id);
        }
        if (!started.empty())
            reportDynAttributeValues(started.data(), static_cast<pv_uint32_t>(started.size()),
                                     response);
        response->responseComplete();
    }
    void stopMonitoringClassAttrs(RMAttributeIdResponseV1 *response, pv_uint32_t *ids,
                                  pv_uint32_t count) override {
        clearEach(response, ids, count, itsMonitoredClassAttrs, itsClassAttrs.numDyn,
                  "stopMonitoringClassAttrs");
    }

    RMBaseTableV1 *getTable() const { return pItsTable; }
    RMBaseTableV1 *getClassTable() const { return pItsClassTable; }
    bool isClassAttrMonitored(pv_uint32_t id) {
        Lock hold(this);
        return id < itsClassAttrs.numDyn && BitsOf::test(itsMonitoredClassAttrs, id);
    }
    bool isClassAttrNotified(pv_uint32_t id) {
        Lock hold(this);
        return id < itsClassAttrs.numPers && BitsOf::test(itsNotifyClassAttrs, id);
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
    // The records of a report; what their values point to goes with them,
    // also when a step throws.
    struct Records {
        std::vector<rm_attribute_value> v;
        ~Records() {
            for (rm_attribute_value &r : v)
                if (r.rm_data_type >= PV_CHAR_PTR && r.rm_data_type <= PV_SD_PTR_ARRAY)
                    std::free(r.rm_value.ptr_char);
        }
    };
    bool setBit(Bits &bits, pv_uint32_t id) {
        Lock hold(this);
        return BitsOf::set(bits, id);
    }
    void answerBadId(RMAttributeValueResponseV1 *response, pv_uint32_t id, const char *method) {
        cu_error_t *e = badClassAttrIdError(method);
        response->attributeValueErrorResponse(static_cast<int>(id), e);
        if (e != nullptr) cu_rel_error_1(e);
    }
    void clearEach(RMAttributeIdResponseV1 *response, const pv_uint32_t *ids, pv_uint32_t count,
                   Bits &bits, pv_uint32_t numIds, const char *method) {
        for (pv_uint32_t i = 0; i < count; ++i) {
            cu_error_t *e = nullptr;
            if (ids[i] >= numIds) {
                e = badClassAttrIdError(method);
            } else {
                Lock hold(this);
                BitsOf::clear(bits, ids[i]);
            }
            response->attributeIdResponse(static_cast<int>(ids[i]), e);
            if (e != nullptr) cu_rel_error_1(e);
        }
        response->responseComplete();
    }
    pv_data_type_t dynType(pv_uint32_t id) const {
        if constexpr (std::is_same_v<DynDefn, pv_data_type_t>)
            return itsClassAttrs.pDyn[id];
        else
            return itsClassAttrs.pDyn[id].dataType;
    }
    // The ids below numIds whose bit is set, each once, in the order asked.
    std::vector<pv_uint32_t> listed(const pv_uint32_t *ids, pv_uint32_t count, pv_uint32_t numIds,
                                    const Bits &bits) {
        std::vector<pv_uint32_t> out;
        Lock hold(this);
        for (pv_uint32_t i = 0; i < count; ++i) {
            pv_uint32_t id = ids[i];
            if (id >= numIds || !BitsOf::test(bits, id)) continue;
            bool seen = false;
            for (pv_uint32_t o : out) seen = seen || o == id;
            if (!seen) out.push_back(id);
        }
        return out;
    }
    // To the response that asked or, with none, through the send step.
    void deliver(std::vector<rm_attribute_value> &records, RMAttributeValueResponseV1 *response,
                 bool persistent) {
        if (records.empty() || !mayReport()) return;
        auto n = static_cast<pv_uint32_t>(records.size());
        if (response != nullptr)
            response->attributeValueResponse(records.data(), n);
        else if (persistent)
            sendPersChanges(records.data(), n);
        else
            sendDynValues(records.data(), n);
    }
};

#endif
