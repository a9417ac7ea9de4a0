// The shared part of a manager's class control point whose class
// attributes live in one row of a class table and whose resources are the
// rows of a resource table: both tables, which dynamic class attributes the
// library monitors and which persistent ones it has notifications of (one
// bit per attribute id), and the report of their values, either to the
// response that asked or as the class's notification. A manager's class
// fills in its attribute definitions and its tables and keeps its own
// operations.
#ifndef PV_RMF_CLASS_H
#define PV_RMF_CLASS_H

#include <pv/rmf_control.h>
#include <pv/rmf_response.h>
#include <pv/rmf_table.h>
#include <pv/rmf_table_build.h>

#include <atomic>
#include <cstdlib>
#include <vector>

// The class attributes a class serves: the persistent ones as its class
// table has them, and the types of the dynamic ones, by id.
struct RMClassAttrsV1 {
    const RMPersAttrDefn *pPers;
    pv_uint32_t numPers;
    const pv_data_type_t *pDynTypes;
    pv_uint32_t numDyn;
};

template <typename Bits>
class RMTableRccpV1 : public RMRccpV1 {
  public:
    RMTableRccpV1(const char *className, rm_object_type type, RMRmcpV1 *rmcp, RMClassAttrsV1 attrs)
        : RMRccpV1(className, type, rmcp), itsClassAttrs(attrs) {}

    // The monitored dynamic class attributes among ids, each with the
    // value 1.
    void reportDynAttributeValues(pv_uint32_t *ids, pv_uint32_t count,
                                  RMAttributeValueResponseV1 *response) override {
        std::vector<rm_attribute_value> records;
        for (pv_uint32_t id : listed(ids, count, itsClassAttrs.numDyn, itsMonitoredClassAttrs)) {
            rm_attribute_value r{};
            r.rm_attribute_id = id;
            r.rm_data_type = itsClassAttrs.pDynTypes[id];
            r.rm_value.val_uint32 = 1;
            records.push_back(r);
        }
        deliver(records, response, false);
    }
    // The persistent class attributes among ids whose notification is on,
    // read from the one row of the class table.
    void reportPersAttributeValues(pv_uint32_t *ids, pv_uint32_t count,
                                   RMAttributeValueResponseV1 *response) override {
        std::vector<pv_uint32_t> on =
            listed(ids, count, itsClassAttrs.numPers, itsNotifyClassAttrs);
        if (on.empty()) return;
        std::vector<pv_char_t *> names;
        for (pv_uint32_t id : on)
            names.push_back(const_cast<pv_char_t *>(itsClassAttrs.pPers[id].pName));
        // The table allocates what a pointer value points to; it goes
        // after the report, also when the read throws.
        struct Values {
            std::vector<pv_value_t> v;
            std::vector<pv_data_type_t> types;
            ~Values() {
                for (size_t i = 0; i < v.size(); ++i)
                    if ((types[i] >= PV_CHAR_PTR && types[i] <= PV_SD_PTR) ||
                        (types[i] >= PV_INT32_ARRAY && types[i] <= PV_SD_PTR_ARRAY))
                        free(v[i].ptr_char);
            }
        } values;
        values.v.assign(on.size(), pv_value_t{});
        std::vector<pv_value_t *> slots;
        for (size_t i = 0; i < on.size(); ++i) {
            values.types.push_back(itsClassAttrs.pPers[on[i]].dataType);
            slots.push_back(&values.v[i]);
        }
        pItsClassTable->getFieldsByIndex(0, names.data(), slots.data(),
                                         static_cast<pv_uint32_t>(names.size()));
        std::vector<rm_attribute_value> records;
        for (size_t i = 0; i < on.size(); ++i)
            records.push_back({on[i], values.types[i], values.v[i]});
        deliver(records, response, true);
    }

    RMBaseTableV1 *getTable() const { return pItsTable; }
    RMBaseTableV1 *getClassTable() const { return pItsClassTable; }
    bool isNotifyEnabled(pv_uint32_t id) const { return bit(itsNotifyClassAttrs, id); }
    bool isMonitored(pv_uint32_t id) const { return bit(itsMonitoredClassAttrs, id); }

  protected:
    const RMClassAttrsV1 itsClassAttrs;
    RMBaseTableV1 *pItsClassTable = nullptr;  // one row: the class attributes
    RMBaseTableV1 *pItsTable = nullptr;       // one row per resource
    std::atomic<Bits> itsMonitoredClassAttrs{0};
    std::atomic<Bits> itsNotifyClassAttrs{0};

  private:
    static bool bit(const std::atomic<Bits> &bits, pv_uint32_t id) {
        return id < 8 * sizeof(Bits) && ((bits.load(std::memory_order_relaxed) >> id) & 1) != 0;
    }
    // The ids below numIds whose bit is set, each once, in the order asked.
    static std::vector<pv_uint32_t> listed(const pv_uint32_t *ids, pv_uint32_t count,
                                           pv_uint32_t numIds, const std::atomic<Bits> &bits) {
        std::vector<pv_uint32_t> out;
        for (pv_uint32_t i = 0; i < count; ++i) {
            pv_uint32_t id = ids[i];
            if (id >= numIds || !bit(bits, id)) continue;
            bool seen = false;
            for (pv_uint32_t o : out) seen = seen || o == id;
            if (!seen) out.push_back(id);
        }
        return out;
    }
    // To the response that asked or, with none, as the class's notification.
    void deliver(std::vector<rm_attribute_value> &records, RMAttributeValueResponseV1 *response,
                 bool persistent) {
        if (records.empty()) return;
        auto n = static_cast<pv_uint32_t>(records.size());
        if (response != nullptr)
            response->attributeValueResponse(records.data(), n);
        else if (persistent)
            notifyPersistentClassAttrsModified(records.data(), n);
        else
            notifyDynamicClassAttrsModified(records.data(), n);
    }
};

#endif
