// The propagation table of ZEL.Vnt and the propagation of service events
// from the console to the partitions that reported them. A row names an
// event and, bit i, the element i of its Nodes list still owed the change.
// Rows are written under seGlobalMutex; one thread delivers them, calling
// the partitions without any lock held, so that a hung partition never
// stops a define, set or request on the console.
#include <pv/sr.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "service_rm.h"

namespace {

// Keeps a registry table of changes that partitions still have to be told about, and sends them
// from one background thread. intProcessServiceEvent merges an event's node mask into its row,
// counts the change in itsPropGeneration and has processPropTable start or wake propagationLoop. A
// pass of propagateRows copies rows and event values under the locks, makes the remote calls, then
// locks again to clear the delivered bits. itsPropRowsMutex guards the table, the thread flags and
// the pass counters; where SeGuard is needed too, it is taken first. closePropTables stops the
// thread before it closes the table.
const char *kPropTable = "/Vnt/PropTable";
// Longest Nodes list a pass delivers; for a longer one propagateRows logs an error and makes no
// remote call. It has to stay below 32, because each index is used as a shift on a 32-bit mask.
constexpr pv_uint32_t kMaxPropNodes = 16;

bool libraryChangeRemote(mc_sess_hndl_t session, const pv_resource_handle_t &handle,
                         const mc_attribute_t *attrs, pv_uint32_t count) {
    mc_set_rsp_t *response = nullptr;
    int rc = mc_set_handle_bp_1(session, &response, handle, attrs, count);
    // Success takes both a zero return code and a response; the response belongs to this function
    // and is freed on either path.
    if (rc == 0 && response != nullptr) {
        mc_free_response_1(response);
        return true;
    }
    if (rc == 0) __VWarning("mc_set_handle_bp has invalid reponse!");
    __VWarning("mc_set_handle_bp failed rc=%d\n", rc);
    if (response != nullptr) mc_free_response_1(response);
    return false;
}

// The returned value only borrows the pointer, so the handle must outlive the registry call that
// uses the key.
pv_value_t keyOf(pv_resource_handle_t *handle) {
    pv_value_t v{};
    v.ptr_rsrc_handle = handle;
    return v;
}

}  // namespace

// propagateRows makes its remote calls through this pointer. A true result is what clears the
// node's bit, so a replacement must return true only when the partition took the change.
bool (*ChangeRemoteSE)(mc_sess_hndl_t session, const pv_resource_handle_t &handle,
                       const mc_attribute_t *attrs, pv_uint32_t count) = libraryChangeRemote;

void VntRccp::createPropTables() {
    std::lock_guard<std::mutex> hold(itsPropRowsMutex);
    // A second call does nothing while the table is open.
    if (itsPropTable != 0) return;
    sr_opaque_handle_t tree = 0, table = 0;
    int rc = sr_open_tree(&tree, 5, 0);
    if (rc != 0) {
        __VError("sr_open_tree fails. rc=%d", rc);
        return;
    }
    rc = sr_mount_local_tree(tree, "Vnt", "/var/pv/XK/registry/VntCl", 1);
    if (rc != 0) {
        __VError("sr_mount_local_tree fails. rc=%d", rc);
        sr_close_tree(tree);
        return;
    }
    // An existing table is opened first and one is created only when that fails, so rows still
    // owed from an earlier run are kept.
    if (sr_open_table(tree, kPropTable, 3, &table) != 0) {
        static pv_resource_handle_t zero{};
        sr_column_struct_t columns[3] = {};
        columns[0].name = const_cast<char *>("ResourceHandle");
        columns[0].type = PV_RSRC_HANDLE_PTR;
        // The handle is the key, which gives each event at most one row; later changes are merged
        // into that row's mask.
        columns[0].qualifier = SR_PRIMARY_KEY;
        columns[0].default_value.ptr_rsrc_handle = &zero;
        for (int i = 1; i < 3; ++i) {
            columns[i].name = const_cast<char *>(i == 1 ? "NodeMasks" : "Reserved1");
            columns[i].type = PV_UINT32;
            columns[i].qualifier = SR_STANDARD;
            columns[i].default_value.val_uint32 = 0x4444;
        }
        rc = sr_create_table(tree, kPropTable, columns, 3, &table);
        if (rc != 0) {
            __VError("sr_create_table fails (PropTable) rc=%d", rc);
            sr_close_tree(tree);
            return;
        }
    }
    // The members are set only once both tree and table are open. After any earlier return
    // itsPropTable is still 0, which the other methods take as having no table.
    itsPropTree = tree;
    itsPropTable = table;
    dumpPropRows();
}

void VntRccp::closePropTables() {
    {
        std::lock_guard<std::mutex> hold(itsPropRowsMutex);
        // The flag is set in a scope of its own: propagationLoop needs this mutex to see it, so
        // joining with the mutex held would deadlock.
        itsPropStop = true;
    }
    itsPropWake.notify_all();
    // A pass already under way runs to its end, remote calls included, before the join returns.
    // Only then may the table be closed, since that pass still writes its results to it.
    if (itsPropThread.joinable()) itsPropThread.join();
    std::lock_guard<std::mutex> hold(itsPropRowsMutex);
    if (itsPropTable != 0) sr_close_table(itsPropTable);
    if (itsPropTree != 0) sr_close_tree(itsPropTree);
    itsPropTable = itsPropTree = 0;
    // Cleared so that a later createPropTables and processPropTable can start a new thread; with
    // the flag still set the new loop would exit at once.
    itsPropStop = false;
}

// The caller holds itsPropRowsMutex. The result is a copy of handles and masks, so callers can
// update or delete rows while they iterate over it. It is empty both for an empty table and when
// the metadata can't be read.
std::vector<std::pair<pv_resource_handle_t, pv_uint32_t>> VntRccp::propTableRows() {
    std::vector<std::pair<pv_resource_handle_t, pv_uint32_t>> rows;
    if (itsPropTable == 0) return rows;
    sr_table_metadata_t *meta = nullptr;
    int rc = sr_get_table_metadata(itsPropTable, 0, &meta);
    if (rc != 0 || meta == nullptr) {
        __VWarning("get_table_metadata failed rc=%d", rc);
        return rows;
    }
    pv_uint32_t count = meta->number_of_rows;
    sr_free_table_metadata(meta);
    for (pv_uint32_t i = count; i-- > 0;) {
        pv_char_t *names[3] = {const_cast<char *>("ResourceHandle"),
                               const_cast<char *>("NodeMasks"), const_cast<char *>("Reserved1")};
        // Zeroed cells leave the handle pointer null after a failed read, so the test and the free
        // below work in that case too.
        pv_value_t cells[3] = {};
        pv_value_t *ptrs[3] = {&cells[0], &cells[1], &cells[2]};
        rc = sr_get_fields_by_index(itsPropTable, static_cast<pv_int32_t>(i), names, ptrs, 3);
        if (rc != 0 || cells[0].ptr_rsrc_handle == nullptr) {
            // Left in the table: it is not processed either way.
            __VWarning("Invalid handle failed rc=%d", rc);
            std::free(cells[0].ptr_rsrc_handle);
            continue;
        }
        rows.emplace_back(*cells[0].ptr_rsrc_handle, cells[1].val_uint32);
        std::free(cells[0].ptr_rsrc_handle);
    }
    return rows;
}

void VntRccp::printPropTable() {
    std::lock_guard<std::mutex> hold(itsPropRowsMutex);
    dumpPropRows();
}

// The caller holds itsPropRowsMutex. createPropTables and propagationLoop call this directly
// because printPropTable would lock the same non-recursive mutex again.
void VntRccp::dumpPropRows() {
    if (VntDEBUG.load(std::memory_order_relaxed) == 0 || itsPropTable == 0) return;
    sr_table_metadata_t *meta = nullptr;
    int rc = sr_get_table_metadata(itsPropTable, 0, &meta);
    if (rc != 0 || meta == nullptr) {
        __VWarning("get_table_metadata failed rc=%d", rc);
        return;
    }
    pv_uint32_t count = meta->number_of_rows;
    sr_free_table_metadata(meta);
    for (pv_uint32_t i = 0; i < count; ++i) {
        pv_char_t *names[2] = {const_cast<char *>("ResourceHandle"),
                               const_cast<char *>("NodeMasks")};
        pv_value_t cells[2] = {};
        pv_value_t *ptrs[2] = {&cells[0], &cells[1]};
        rc = sr_get_fields_by_index(itsPropTable, static_cast<pv_int32_t>(i), names, ptrs, 2);
        __VDebug("ROW_NUM =%d:", static_cast<int>(i));
        PrintRHandle(rc == 0 ? cells[0].ptr_rsrc_handle : nullptr);
        __VDebug("rc=%d, node_masks=%x", rc, rc == 0 ? cells[1].val_uint32 : 0u);
        std::free(cells[0].ptr_rsrc_handle);
    }
}

// Takes itsPropRowsMutex itself, so it must not be called with that mutex held. No value means
// there is no row, which differs from a row whose mask is 0.
std::optional<pv_uint32_t> VntRccp::propTableMask(const pv_resource_handle_t &handle) {
    std::lock_guard<std::mutex> hold(itsPropRowsMutex);
    for (const auto &[h, mask] : propTableRows())
        if (std::memcmp(&h, &handle, sizeof h) == 0) return mask;
    return std::nullopt;
}

void VntRccp::addPropTableRow(const pv_resource_handle_t &handle, pv_uint32_t mask) {
    // The registry cell wants a non-const pointer, so a local copy stands in for the caller's
    // handle.
    pv_resource_handle_t key = handle;
    pv_uint32_t zero = 0;
    pv_value_t cells[3] = {};
    cells[0].ptr_rsrc_handle = &key;
    cells[1].val_uint32 = mask;
    cells[2].val_uint32 = zero;
    pv_value_t *ptrs[3] = {&cells[0], &cells[1], &cells[2]};
    pv_char_t *names[3] = {const_cast<char *>("ResourceHandle"), const_cast<char *>("NodeMasks"),
                           const_cast<char *>("Reserved1")};
    pv_data_type_t types[3] = {PV_RSRC_HANDLE_PTR, PV_UINT32, PV_UINT32};
    int rc = sr_add_row(itsPropTable, names, ptrs, types, 3);
    if (rc != 0) __VWarning("sr_add_row rc=%d", rc);
}

// Replaces the whole mask. Callers compute the merged or reduced value from a row they read under
// the same hold of itsPropRowsMutex; otherwise a bit set in between would be lost.
void VntRccp::updatePropTableRow(const pv_resource_handle_t &handle, pv_uint32_t mask) {
    pv_resource_handle_t key = handle;
    pv_value_t value{};
    value.val_uint32 = mask;
    int rc = sr_set_field_by_key(itsPropTable, keyOf(&key), PV_RSRC_HANDLE_PTR, "NodeMasks", &value,
                                 PV_UINT32);
    if (rc != 0) __VWarning("updatePropTableRow failed rc=%d", rc);
}

void VntRccp::delPropTableRow(const pv_resource_handle_t &handle) {
    pv_resource_handle_t key = handle;
    // The selection is on the primary key, so it matches one row at most.
    int rc = sr_delete_rows(itsPropTable, "ResourceHandle == $RH", &key);
    if (rc != 0) __VWarning("sr_delete_rows rc failed.=%d", rc);
}

void VntRccp::intProcessServiceEvent(const pv_resource_handle_t *handle, mc_attribute_t *, int) {
    auto *se = static_cast<ServiceEventRccp *>(getRmcp()->findRccpByName("ZEL.ServiceEvent"));
    if (se == nullptr || handle == nullptr) {
        __VError("intProcessServiceEvent: no ZEL.ServiceEvent");
        return;
    }
    // Held to the end of the function, so the event found below can't be changed by another holder
    // of this guard while its node count is turned into a mask.
    SeGuard guard;
    ServiceEventRcp *rcp = se->findSeRcp(*handle);
    if (rcp == nullptr) return;
    size_t n = rcp->getNodeList().items.size();
    // One bit per element: 3 nodes give 0x7, and 0 nodes give 0, a row the next pass deletes. From
    // 32 nodes on the shift would be undefined, so all bits are set instead.
    pv_uint32_t mask = n >= 32 ? 0xffffffffu : ((1u << n) - 1);
    {
        std::lock_guard<std::mutex> hold(itsPropRowsMutex);
        if (itsPropTable == 0) {
            __VError("intProcessServiceEvent: no propagation table");
            return;
        }
        bool found = false;
        for (const auto &[h, owed] : propTableRows())
            if (std::memcmp(&h, handle, sizeof h) == 0) {
                // Every element owed this change as well as what it still was.
                updatePropTableRow(*handle, owed | mask);
                found = true;
            }
        if (!found) addPropTableRow(*handle, mask);
        // Counts changes per event, keyed by the raw bytes of the handle. A pass compares this
        // count before and after its calls to learn whether the values it sent are still the
        // latest.
        ++itsPropGeneration[std::string(reinterpret_cast<const char *>(handle), sizeof *handle)];
    }
    processPropTable();
}

void VntRccp::processPropTable() {
    std::lock_guard<std::mutex> hold(itsPropRowsMutex);
    if (itsPropTable == 0) return;
    // The thread is created on first need. It blocks on the mutex held here until the pending flag
    // is set, so it can't miss this request.
    if (!itsPropThread.joinable()) itsPropThread = std::thread([this] { propagationLoop(); });
    itsPropPending = true;
    itsPropWake.notify_all();
}

void VntRccp::propagationLoop() {
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(itsPropRowsMutex);
            // Nothing here retries on a timer: a change that could not be delivered stays in the
            // table until the next processPropTable.
            itsPropWake.wait(hold, [this] { return itsPropStop || itsPropPending; });
            // Stop is tested before pending, so a shutdown doesn't begin another pass; the owed
            // rows stay in the table.
            if (itsPropStop) return;
            // Cleared before the pass rather than after it, so a request arriving during the pass
            // sets it again and gets a pass of its own.
            itsPropPending = false;
            // Raised under the same lock that clears the pending flag. Otherwise
            // waitPropagationIdle could see nothing pending and equal counters while a pass was
            // about to start.
            ++itsPropStarted;
        }
        propagateRows();
        std::lock_guard<std::mutex> hold(itsPropRowsMutex);
        // What the pass left owed.
        dumpPropRows();
        ++itsPropPasses;
        // The condition variable is shared with waitPropagationIdle, which checks the counters
        // again on this wake-up.
        itsPropWake.notify_all();
    }
}

// Returns false when the limit runs out first. Idle means no pass is pending or running, not that
// the table is empty, as rows for inactive partitions may remain.
bool VntRccp::waitPropagationIdle(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(itsPropRowsMutex);
    return itsPropWake.wait_for(hold, limit,
                                [&] { return !itsPropPending && itsPropStarted == itsPropPasses; });
}

namespace {

// One event to deliver: its attributes (as handOver gives them) and, per
// owed element, where it goes.
struct Delivery {
    pv_resource_handle_t handle{};
    pv_uint32_t owed = 0;
    // The event's change count when its values were copied.
    unsigned long generation = 0;
    // The event no longer exists: no call is made and its row is deleted.
    bool gone = false;
    std::vector<std::string> names;
    std::vector<SValue> values;
    std::vector<pv_int32_t> ids;
    std::vector<pv_data_type_t> types;
    struct Target {
        // Position in the Nodes list, and so the bit number in the mask.
        size_t index;
        std::string mt, ms, partition;
        pv_resource_handle_t remote;
        // The element has too few fields to hold an address, so it is skipped and its bit stays
        // owed.
        bool missing;
    };
    std::vector<Target> targets;
};

}  // namespace

void VntRccp::propagateRows() {
    auto *se = static_cast<ServiceEventRccp *>(getRmcp()->findRccpByName("ZEL.ServiceEvent"));
    if (se == nullptr) return;
    std::vector<Delivery> work;
    {
        SeGuard guard;
        // Both locks are held for the copying only. Everything the calls need is put into work, so
        // neither has to be held while a partition is slow to answer.
        std::lock_guard<std::mutex> hold(itsPropRowsMutex);
        for (const auto &[handle, mask] : propTableRows()) {
            Delivery d;
            d.handle = handle;
            d.owed = mask;
            d.generation = itsPropGeneration[std::string(reinterpret_cast<const char *>(&handle),
                                                         sizeof handle)];
            ServiceEventRcp *rcp = se->findSeRcp(handle);
            if (rcp == nullptr) {
                d.gone = true;
                work.push_back(std::move(d));
                continue;
            }
            rcp->getMyData();
            for (int i = 1; i <= 14; ++i) {
                d.names.emplace_back(rcp->getMyValuesNames(i));
                d.ids.push_back(static_cast<pv_int32_t>(rcp->getMyValuesId(i)));
                d.types.push_back(rcp->getMyValuesDataType(i));
                d.values.push_back(rcp->getMyValues(i));
            }
            const SValue &nodes = rcp->getNodeList();
            if (nodes.items.size() < 32 && (mask >> nodes.items.size()) != 0)
                __VWarning("\tprop_masks has bad node?");
            if (nodes.items.size() > kMaxPropNodes) {
                __VError("Invalid node_array node_array=0x%x!!",
                         static_cast<unsigned>(nodes.items.size()));
            } else {
                for (size_t i = 0; i < nodes.items.size(); ++i) {
                    // With mask 0x5 and three nodes, elements 0 and 2 become targets.
                    if (!(mask & (1u << i))) continue;
                    const SValue &e = nodes.items[i];
                    Delivery::Target t{i, "", "", "", {}, e.items.size() < N_NumFields};
                    if (!t.missing) {
                        t.mt = firstOf(e.items[N_CecMT]);
                        t.ms = firstOf(e.items[N_CecMS]);
                        t.partition =
                            e.items[N_PartitionId].present ? e.items[N_PartitionId].str : "";
                        t.remote = e.items[N_ResourceHandle].rh;
                    }
                    d.targets.push_back(std::move(t));
                }
            }
            work.push_back(std::move(d));
        }
    }
    for (Delivery &d : work) {
        pv_uint32_t done = 0;
        if (!d.gone) {
            std::vector<mc_attribute_t> attrs;
            std::vector<pv_value_t> cells;
            for (const SValue &v : d.values) cells.push_back(toPv(v));
            for (size_t i = 0; i < d.values.size(); ++i)
                attrs.push_back(
                    {const_cast<char *>(d.names[i].c_str()), d.ids[i], d.types[i], cells[i]});
            for (const Delivery::Target &t : d.targets) {
                if (t.missing) {
                    __VWarning("Invalid Nodes[%d]", static_cast<int>(t.index));
                    continue;
                }
                mc_sess_hndl_t session{};
                {
                    // itsLock covers the slot lookup and the flag, and is released before the
                    // remote call.
                    std::lock_guard<std::recursive_mutex> hold(itsLock);
                    NodeSession *slot =
                        getRemSession(t.mt.c_str(), t.ms.c_str(), t.partition.c_str());
                    if (slot == nullptr) {
                        // Nothing more is owed to a partition without a slot.
                        __VWarning("Bad pSession!");
                        done |= 1u << t.index;
                        continue;
                    }
                    // Set before the state is tested, so an inactive slot keeps the mark that a
                    // change is waiting for it.
                    slot->pendingPropagation = 1;
                    if (slot->state != NS_ACTIVE) {
                        __VWarning("Inactive node haveProp=%d!", slot->pendingPropagation);
                        continue;
                    }
                    session = slot->session;
                }
                if (!ChangeRemoteSE(session, t.remote, attrs.data(),
                                    static_cast<pv_uint32_t>(attrs.size())))
                    continue;
                done |= 1u << t.index;
                std::lock_guard<std::recursive_mutex> hold(itsLock);
                // Looked up again because itsLock was free during the call, and the earlier slot
                // pointer may no longer be valid.
                NodeSession *slot = getRemSession(t.mt.c_str(), t.ms.c_str(), t.partition.c_str());
                if (slot != nullptr) slot->pendingPropagation = 0;
            }
            for (size_t i = 0; i < cells.size(); ++i) freePv(d.types[i], &cells[i]);
        }
        SeGuard guard;
        std::lock_guard<std::mutex> hold(itsPropRowsMutex);
        if (itsPropTable == 0) return;
        // A change meanwhile owes every element its new values again: the
        // delivered bits are cleared only when none came.
        std::string key(reinterpret_cast<const char *>(&d.handle), sizeof d.handle);
        bool changed = itsPropGeneration[key] != d.generation;
        std::optional<pv_uint32_t> now;
        for (const auto &[h, mask] : propTableRows())
            if (std::memcmp(&h, &d.handle, sizeof h) == 0) now = mask;
        if (!now) continue;
        // With 0x5 in the table and only element 0 delivered, done is 0x1 and 0x4 stays owed. If
        // the event changed meanwhile, the whole current mask stays, and that change has already
        // asked for another pass.
        pv_uint32_t left = d.gone ? 0 : changed ? *now : *now & ~done;
        if (left == 0) itsPropGeneration.erase(key);
        if (left == 0)
            delPropTableRow(d.handle);
        else if (left != *now)
            updatePropTableRow(d.handle, left);
    }
}
