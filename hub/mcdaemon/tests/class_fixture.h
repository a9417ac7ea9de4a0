// A small class table in memory for the commands room, in place of a
// loaded mc.cdb: the tests and the command-message fuzzer validate against
// it.
//
//   id 1 "ZEL.Node": resources, control interface, define/undefine, node
//        subdivided (locator NodeNumber); varieties 1..3.
//        resource persistent: Name (string, varieties 1..2), NodeNumber
//        (uint32, the locator), Kind (int32, variety 3), Hidden (not
//        selectable), Info (structured data: Level, Tag), Tags (string
//        array, variety 1..2)
//        resource dynamic: Load (int32), Ticks (quantum), Temp (int32),
//        Detail (structured data: Level)
//        class persistent: Version; class dynamic: Pulse (quantum)
//        resource actions: Reset (input), Probe (response); class action
//        Rescan
//   id 2 "ZEL.Plain": no resources and no attributes at all.
#ifndef HUBD_TESTS_CLASS_FIXTURE_H
#define HUBD_TESTS_CLASS_FIXTURE_H

#include "cdb/cdb.h"
#include "commands/validate.h"

namespace hubd_test {

class ClassFixture {
  public:
    ClassFixture() {
        static const hub_cdb_variety_range r12[] = {{1, 2}}, r3[] = {{3, 3}}, r13[] = {{1, 3}};
        v12_ = {1, r12};
        v3_ = {1, r3};
        v13_ = {1, r13};
        info_elems_[0] = {"Level", PV_INT32, 0, 0, nullptr};
        info_elems_[1] = {"Tag", PV_CHAR_PTR, 0, 0, nullptr};
        info_ = {2, info_elems_};
        detail_ = {1, info_elems_};

        node_.name = "ZEL.Node";
        node_.head.properties = MC_RSRC_CLASS_HAS_RSRC_INSTS | MC_RSRC_CLASS_HAS_CTRL_INTERFACE |
                                MC_RSRC_CLASS_CAN_DEFINE_UNDEFINE | MC_RSRC_CLASS_MTYPE_SUBDIVIDED;
        node_.head.locator = 1;
        node_.highest_variety = 3;
        node_.class_handle.header = 1 | 0x2000;
        node_.class_handle.id = {0x11, 0x22, 0x33, 0x44};
        node_.rsrc_pattrs = {pattr("Name", 10, PV_CHAR_PTR, true, &v12_),
                             pattr("NodeNumber", 11, PV_UINT32, true, &v13_),
                             pattr("Kind", 12, PV_INT32, true, &v3_),
                             pattr("Hidden", 13, PV_INT32, false, &v13_),
                             pattr("Info", 14, PV_SD_PTR, true, &v13_, &info_),
                             pattr("Tags", 15, PV_CHAR_PTR_ARRAY, true, &v12_)};
        node_.rsrc_dattrs = {
            dattr("Load", 20, PV_INT32, 0), dattr("Ticks", 21, PV_INT32, MC_QUANTUM),
            dattr("Temp", 22, PV_INT32, 0), dattr("Detail", 23, PV_SD_PTR, 0, &detail_)};
        node_.class_pattrs = {pattr("Version", 30, PV_CHAR_PTR, false, &v13_)};
        node_.class_dattrs = {dattr("Pulse", 31, PV_INT32, MC_QUANTUM)};
        node_.rsrc_actions = {action("Reset", 40, &info_, nullptr),
                              action("Probe", 41, nullptr, &info_)};
        node_.class_actions = {action("Rescan", 42, nullptr, nullptr)};

        plain_.name = "ZEL.Plain";
        plain_.head.locator = 0xFFFF;
        plain_.highest_variety = 1;
        plain_.class_handle.header = 2;

        rst_init(&node_.instances, RST_KEY_HANDLE);
        rst_init(&plain_.instances, RST_KEY_HANDLE);
        table_[1] = &node_;
        table_[2] = &plain_;
        rsrc_class_ctrl_ptrs = table_;
        CDB_max_class_id = 2;
        set_class_source(&source_);
    }
    ~ClassFixture() {
        clear_handles();
        set_class_source(nullptr);
        rsrc_class_ctrl_ptrs = nullptr;
        CDB_max_class_id = 0;
    }
    // Frees the handle blocks that formatting interned in the classes'
    // trees.
    void clear_handles() {
        for (rsrc_class_ctrl_t *c : {&node_, &plain_}) {
            void **all = nullptr;
            pv_uint32_t n = 0;
            rst_array(&c->instances, &all, &n);
            for (pv_uint32_t i = 0; i < n; ++i) free_element(POOL_RHCB, all[i]);
            std::free(all);
            rst_clean(&c->instances);
        }
    }
    ClassFixture(const ClassFixture &) = delete;
    ClassFixture &operator=(const ClassFixture &) = delete;

    rsrc_class_ctrl_t node_{}, plain_{};

  private:
    static cdb_pattr pattr(const char *name, pv_uint32_t id, pv_uint32_t type, bool selectable,
                           const cdb_variety_list *v, const cdb_sd *sd = nullptr) {
        cdb_pattr p{};
        p.name = name;
        p.file.attribute_id = id;
        p.file.data_type = type;
        p.file.properties = selectable ? MC_RSRC_PATTR_SELECTABLE : 0;
        p.varieties = v;
        p.sd = sd;
        return p;
    }
    static cdb_dattr dattr(const char *name, pv_uint32_t id, pv_uint32_t type, pv_uint32_t var,
                           const cdb_sd *sd = nullptr) {
        cdb_dattr d{};
        d.name = name;
        d.file.attribute_id = id;
        d.file.data_type = type;
        d.file.variable_type = var;
        d.sd = sd;
        return d;
    }
    static cdb_action action(const char *name, pv_uint32_t id, const cdb_sd *in,
                             const cdb_sd *out) {
        cdb_action a{};
        a.name = name;
        a.file.action_id = id;
        a.input_sd = in;
        a.response_sd = out;
        return a;
    }

    static pv_uint16_t max_id() { return CDB_max_class_id; }
    static bool header(pv_uint16_t id, pv_uint32_t *h) {
        if (id > CDB_max_class_id || rsrc_class_ctrl_ptrs[id] == nullptr) return false;
        *h = rsrc_class_ctrl_ptrs[id]->class_handle.header;
        return true;
    }
    const hubd_class_source source_{max_id, header};
    cdb_variety_list v12_{}, v3_{}, v13_{};
    cdb_sd_element info_elems_[2]{};
    cdb_sd info_{}, detail_{};
    rsrc_class_ctrl_t *table_[3]{};
};

}  // namespace hubd_test

#endif
