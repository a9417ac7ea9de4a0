// Observation of Counter and Quantity attributes: the daemon samples their
// cells in the managers' segments on timers, one control per observation
// interval, one group per variable class, one list per manager.
//
// Lists are circular through the variables' next and prev, with a
// sentinel variable as head, so a variable leaves whatever list holds it
// without knowing which.
#include <sys/time.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <type_traits>

#include "road/inst.h"

namespace {

struct vlist {
    var_inst_t head{};
    vlist() { head.next = head.prev = &head; }
    vlist(const vlist &) = delete;
    vlist &operator=(const vlist &) = delete;
    bool empty() const { return head.next == &head; }
    void append(var_inst_t *v) {
        v->prev = head.prev;
        v->next = &head;
        head.prev->next = v;
        head.prev = v;
    }
    // Moves every variable of o to the tail of this list.
    void take_all(vlist &o) {
        while (!o.empty()) {
            var_inst_t *v = o.head.next;
            rvo_del_shm_var(v);
            append(v);
        }
    }
};

struct obsv_delay {
    char tag[4] = {'D', 'S', 'B', 'O'};
    vlist list;
    timeval sample{};
    bool armed = false;
};
struct obsv_rm_list {
    vlist scheduled, immediate;
    std::deque<obsv_delay *> delayed;
    obsv_delay *filling = nullptr;
    bool idle() const { return scheduled.empty() && immediate.empty() && delayed.empty(); }
};
struct obsv_ctrl;
struct obsv_group {
    obsv_ctrl *ctrl = nullptr;
    float delay = 5.0f;
    std::map<pv_uint16_t, obsv_rm_list> lists;  // by manager id
};
struct obsv_ctrl {
    char tag[4] = {'C', 'S', 'B', 'O'};
    float interval;
    bool added = false;
    std::vector<obsv_group *> groups;
    timeval last{};
};

// Out of static destruction: the lists stay reachable at exit.
std::map<const rsrc_variable_class_ctrl_t *, obsv_group> &groups =
    *new std::map<const rsrc_variable_class_ctrl_t *, obsv_group>;
std::vector<obsv_ctrl *> &controls = *new std::vector<obsv_ctrl *>;
void (*clock_fn)(timeval *) = nullptr;

timeval now() {
    timeval tv{};
    if (clock_fn != nullptr)
        clock_fn(&tv);
    else
        gettimeofday(&tv, nullptr);
    return tv;
}
float elapsed_ms(const timeval &from, const timeval &to) {
    long sec = to.tv_sec - from.tv_sec, usec = to.tv_usec - from.tv_usec;
    if (usec < 0) --sec, usec += 1000000;
    return static_cast<float>(static_cast<double>(sec) * 1000.0 +
                              static_cast<double>(usec) / 1000.0);
}

rsrc_mgr_ctrl_t *mgr_of(const var_inst_t *v) { return v->ri->cls->serving_manager; }
pv_uint32_t width_of(pv_uint32_t type) {
    return type == PV_INT64 || type == PV_UINT64 || type == PV_FLOAT64 ? 8 : 4;
}

template <class T>
T saturate(double x) {
    if (std::isnan(x)) return 0;
    if (x >= static_cast<double>(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    if (x <= static_cast<double>(std::numeric_limits<T>::lowest()))
        return std::numeric_limits<T>::lowest();
    return static_cast<T>(x);
}

// One sample of v, of data type Type, from its cell's bytes, e
// milliseconds after the one before: a Quantity takes the cell, a Counter
// its rate per second, the difference times 1000 over e in double
// precision, truncated.
template <pv_uint32_t Type>
inline void sample_as(var_inst_t *v, pv_uint64_t cell, double e) {
    constexpr bool wide = Type == PV_INT64 || Type == PV_UINT64 || Type == PV_FLOAT64;
    // The other word of a 32-bit value stays as it was.
    auto put = [](pv_uint64_t word, pv_uint64_t x) {
        return wide ? x : ((word & ~pv_uint64_t{0xFFFFFFFF}) | (x & 0xFFFFFFFFu));
    };
    const pv_uint64_t before = v->raw;
    v->prev_value = v->value;
    v->prev_raw = before;
    v->raw = put(before, cell);
    if (v->def->file.variable_type == kVarQuantity) {
        v->value = put(v->value, cell);
        return;
    }
    // No time passed: no rate.
    if (e == 0.0) {
        v->value = put(v->value, 0);
        return;
    }
    auto rate = [e](double d) { return d * 1000.0 / e; };
    pv_uint64_t x = 0;
    if constexpr (Type == PV_INT32) {
        pv_int64_t d = static_cast<pv_int64_t>(static_cast<pv_int32_t>(cell)) -
                       static_cast<pv_int32_t>(static_cast<pv_uint32_t>(before));
        x = static_cast<pv_uint32_t>(
            saturate<pv_int32_t>(rate(static_cast<double>(d < 0 ? -d : d))));
    } else if constexpr (Type == PV_UINT32) {
        // A counter that wrapped moved by the modular difference.
        pv_uint32_t d = static_cast<pv_uint32_t>(cell) - static_cast<pv_uint32_t>(before);
        x = saturate<pv_uint32_t>(rate(static_cast<double>(d)));
    } else if constexpr (Type == PV_INT64) {
        __int128 d =
            static_cast<__int128>(static_cast<pv_int64_t>(cell)) - static_cast<pv_int64_t>(before);
        x = static_cast<pv_uint64_t>(
            saturate<pv_int64_t>(rate(static_cast<double>(d < 0 ? -d : d))));
    } else if constexpr (Type == PV_UINT64) {
        x = saturate<pv_uint64_t>(rate(static_cast<double>(cell - before)));
    } else if constexpr (Type == PV_FLOAT32) {
        float now, then;
        auto c = static_cast<pv_uint32_t>(cell), b = static_cast<pv_uint32_t>(before);
        std::memcpy(&now, &c, 4);
        std::memcpy(&then, &b, 4);
        float r = static_cast<float>(rate(static_cast<double>(now) - then));
        pv_uint32_t w;
        std::memcpy(&w, &r, 4);
        x = w;
    } else {
        double now, then;
        std::memcpy(&now, &cell, 8);
        std::memcpy(&then, &before, 8);
        double r = rate(now - then);
        std::memcpy(&x, &r, 8);
    }
    v->value = put(v->value, x);
}

// f called with the data type as a constant; false for a type whose cells
// are not read.
template <class F>
__attribute__((always_inline)) inline bool by_type(pv_uint32_t type, F &&f) {
    switch (type) {
        case PV_INT32:
            f(std::integral_constant<pv_uint32_t, PV_INT32>{});
            return true;
        case PV_UINT32:
            f(std::integral_constant<pv_uint32_t, PV_UINT32>{});
            return true;
        case PV_INT64:
            f(std::integral_constant<pv_uint32_t, PV_INT64>{});
            return true;
        case PV_UINT64:
            f(std::integral_constant<pv_uint32_t, PV_UINT64>{});
            return true;
        case PV_FLOAT32:
            f(std::integral_constant<pv_uint32_t, PV_FLOAT32>{});
            return true;
        case PV_FLOAT64:
            f(std::integral_constant<pv_uint32_t, PV_FLOAT64>{});
            return true;
        default:
            return false;
    }
}

// The segment of a list's manager, which its first variable names (a
// list holds the variables of one manager).
shm_cells cells_of(const vlist &l) {
    const var_inst_t *first = l.head.next;
    rsrc_mgr_ctrl_t *mgr = mgr_of(first);
    hubd_assert(mgr != nullptr, first->def->file.attribute_id, 0,
                "observed variable without manager");
    return shm_cell_view(mgr);
}
// A variable's cell of width bytes.
__attribute__((always_inline)) inline pv_uint64_t read_cell(const shm_cells &cells,
                                                            const var_inst_t *v,
                                                            pv_uint32_t width) {
    hubd_assert(v->cell != 0, v->def->file.attribute_id, 0, "observed variable without a cell");
    return cells.read(v->cell - kCellBase, width);
}

// Samples every variable of the list, e milliseconds after the list's
// previous pass, and evaluates those with registrations. The list is one
// manager's, named by its first variable: its segment is found once.
void samples_of(vlist &l, float e) {
    if (l.empty()) return;
    const shm_cells cells = cells_of(l);
    const double elapsed = e;
    // Read once a pass: the per-variable dump would otherwise test it per cell.
    const bool traced = trc_on(TRC_OBSV);
    if (traced)
        tr_record_printf_1(HUBD_TRC, "obsv: %g ms elapsed, segment %d\n", elapsed,
                           rm_shm_id(mgr_of(l.head.next)));
    std::vector<var_inst_t *> eval;
    pv_int32_t n = 0;
    for (var_inst_t *v = l.head.next; v != &l.head; v = v->next, ++n) {
        by_type(v->def->file.data_type, [&](auto type) {
            sample_as<type>(v, read_cell(cells, v, width_of(type)), elapsed);
        });
        if (traced) dump_instance(v, 226);
        if (v->flags & VAR_AWAIT_VALUE) {
            v->flags &= static_cast<pv_uint16_t>(~VAR_AWAIT_VALUE);
            inst_value_present(v);
        }
        if (v->links != nullptr) eval.push_back(v);
    }
    count_up(DC_SMEM_VARS_OBSRV, n);
    inst_evaluate(eval);
}

void do_sched_obsv(sched_arg arg, sched_arg);
void do_delayed_obsv(sched_arg arg, sched_arg) {
    auto *d = reinterpret_cast<obsv_delay *>(arg);
    if (!d->list.empty()) {
        timeval t = now();
        samples_of(d->list, elapsed_ms(d->sample, t));
        d->sample = t;
    }
    d->armed = true;
}

void free_control(obsv_ctrl *k) {
    std::erase(controls, k);
    std::memset(k->tag, 0, 4);
    delete k;
}

// One regular pass of a control at time t: its scheduled lists, its due
// batches, and the groups left idle detached.
void obsv_pass(obsv_ctrl *k, const timeval &t) {
    float e = elapsed_ms(k->last, t);
    for (size_t gi = 0; gi < k->groups.size();) {
        obsv_group *g = k->groups[gi];
        size_t idle = 0;
        for (auto &[id, l] : g->lists) {
            if (!l.scheduled.empty()) samples_of(l.scheduled, e);
            for (auto it = l.delayed.begin(); it != l.delayed.end();) {
                obsv_delay *d = *it;
                float age = elapsed_ms(d->sample, t);
                if (!d->armed || age < g->delay * 1000.0f) {
                    ++it;
                    continue;
                }
                if (!d->list.empty()) {
                    samples_of(d->list, age);
                    l.scheduled.take_all(d->list);
                }
                std::memset(d->tag, 0, 4);
                delete d;
                it = l.delayed.erase(it);
            }
            if (l.idle() && l.filling == nullptr) ++idle;
        }
        if (idle == g->lists.size()) {
            g->ctrl = nullptr;
            k->groups.erase(k->groups.begin() + static_cast<long>(gi));
        } else {
            ++gi;
        }
    }
    k->last = t;
}

void do_sched_obsv(sched_arg arg, sched_arg) {
    auto *k = reinterpret_cast<obsv_ctrl *>(arg);
    obsv_pass(k, now());
    if (k->groups.empty()) {
        free_control(k);
        return;
    }
    sched_action(do_sched_obsv, reinterpret_cast<sched_arg>(k), k->interval);
}

}  // namespace

float obsv_delay_of(pv_uint16_t reporting_interval) {
    return reporting_interval >= 5 ? static_cast<float>(reporting_interval) + 1.0f : 5.0f;
}

void obsv_sample(var_inst_t *v, pv_uint64_t cell, float e) {
    by_type(v->def->file.data_type, [&](auto type) { sample_as<type>(v, cell, e); });
}

void rvo_add_shm_var(var_inst_t *v) {
    const rsrc_variable_class_ctrl_t *vc = v->def->var_class;
    hubd_assert(vc != nullptr, v->def->file.attribute_id, 0, "observed variable without a class");
    rsrc_mgr_ctrl_t *mgr = mgr_of(v);
    hubd_assert(mgr != nullptr, v->def->file.attribute_id, 0, "observed variable without manager");
    hubd_assert(v->next == nullptr && v->prev == nullptr, v->def->file.attribute_id, 0,
                "variable already observed");
    obsv_group &g = groups[vc];
    g.delay = obsv_delay_of(vc->head.reporting_interval);
    if (g.ctrl == nullptr) {
        auto interval = static_cast<float>(vc->head.observation_interval);
        obsv_ctrl *k = nullptr;
        for (obsv_ctrl *c : controls)
            if (c->interval == interval) k = c;
        if (k == nullptr) {
            k = new obsv_ctrl;
            k->interval = interval;
            k->last = now();
            controls.push_back(k);
            sched_action(do_sched_obsv, reinterpret_cast<sched_arg>(k), interval);
        }
        k->groups.push_back(&g);
        g.ctrl = k;
    }
    obsv_rm_list &l = g.lists[mgr->head.rm_ID];
    if (v->def->file.variable_type == kVarQuantity) {
        l.immediate.append(v);
    } else {
        if (l.filling == nullptr) l.filling = new obsv_delay;
        l.filling->list.append(v);
    }
    g.ctrl->added = true;
    hubd_flags |= HUBD_IMMED_OBSV;
}

void rvo_del_shm_var(var_inst_t *v) {
    if (v->next == nullptr) return;
    v->prev->next = v->next;
    v->next->prev = v->prev;
    v->next = v->prev = nullptr;
}

void rvo_immediate() {
    // A one-time dump: the category switches itself off again.
    if (trc_on(TRC_IOLISTS)) {
        dump_obsv_lists();
        trc_set_level("iolists=0");
    }
    for (obsv_ctrl *k : controls) {
        if (!k->added) continue;
        k->added = false;
        for (obsv_group *g : k->groups)
            for (auto &[id, l] : g->lists) {
                if (!l.immediate.empty()) {
                    samples_of(l.immediate, 0.0f);
                    l.scheduled.take_all(l.immediate);
                }
                obsv_delay *d = l.filling;
                l.filling = nullptr;
                if (d == nullptr) continue;
                if (d->list.empty()) {
                    delete d;
                    continue;
                }
                // The first raw value; the first rate comes after the delay.
                const shm_cells cells = cells_of(d->list);
                for (var_inst_t *v = d->list.head.next; v != &d->list.head; v = v->next)
                    by_type(v->def->file.data_type,
                            [&](auto type) { v->raw = read_cell(cells, v, width_of(type)); });
                d->sample = now();
                sched_action(do_delayed_obsv, reinterpret_cast<sched_arg>(d), g->delay);
                l.delayed.push_back(d);
            }
    }
}

void rvo_set_clock(void (*fn)(timeval *tv)) { clock_fn = fn; }

void rvo_pass_all() {
    timeval t = now();
    for (obsv_ctrl *k : controls) obsv_pass(k, t);
}

int rvo_control_count() { return static_cast<int>(controls.size()); }

void rvo_reset_for_tests() {
    for (auto &[vc, g] : groups)
        for (auto &[id, l] : g.lists) {
            for (obsv_delay *d : l.delayed) delete d;
            delete l.filling;
        }
    groups.clear();
    for (obsv_ctrl *k : controls) delete k;
    controls.clear();
    clock_fn = nullptr;
}

namespace {
pv_uint32_t count_of(const vlist &l) {
    pv_uint32_t n = 0;
    for (const var_inst_t *v = l.head.next; v != &l.head; v = v->next) ++n;
    return n;
}
void dump_list(const vlist &l, pv_uint32_t id) {
    for (const var_inst_t *v = l.head.next; v != &l.head; v = v->next) dump_instance(v, id);
}
// A batch whose first rate is still due: its manager and size, then its
// variables.
void dump_batch(pv_uint32_t rm_id, const obsv_delay &d, pv_uint32_t id) {
    const pv_uint32_t n = count_of(d.list);
    tr_record_data_1(HUBD_TRC, 223, 2, &rm_id, 4, &n, 4);
    dump_list(d.list, id);
}
}  // namespace

void dump_obsv_lists() {
    const auto n = static_cast<pv_uint32_t>(controls.size());
    tr_record_data_1(HUBD_TRC, 217, 1, &n, 4);
    for (const obsv_ctrl *k : controls) {
        const double interval = k->interval;
        const auto ngroups = static_cast<pv_uint32_t>(k->groups.size());
        tr_record_data_1(HUBD_TRC, 218, 2, &interval, 8, &ngroups, 4);
        for (const auto &[vc, g] : groups) {
            if (g.ctrl != k) continue;
            const char *name = vc->name != nullptr ? vc->name : "";
            const auto nlists = static_cast<pv_uint32_t>(g.lists.size());
            tr_record_data_1(HUBD_TRC, 220, 2, name, static_cast<int>(std::strlen(name)) + 1,
                             &nlists, 4);
            for (const auto &[rm, l] : g.lists) {
                const pv_uint32_t counts[4] = {rm, count_of(l.scheduled), count_of(l.immediate),
                                               static_cast<pv_uint32_t>(l.delayed.size())};
                tr_record_data_1(HUBD_TRC, 219, 4, &counts[0], 4, &counts[1], 4, &counts[2], 4,
                                 &counts[3], 4);
                dump_list(l.scheduled, 221);
                dump_list(l.immediate, 222);
                for (const obsv_delay *d : l.delayed) dump_batch(rm, *d, 224);
                if (l.filling != nullptr) dump_batch(rm, *l.filling, 225);
            }
        }
    }
}
