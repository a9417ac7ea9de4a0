// A client of hubd on one node of `cluster run`, run inside the node
// (`cluster exec N hubsession ...`), so that a test outside the nodes can
// reach any node's daemon through libpv_mc and act on the node's test
// manager.
//
//   hubsession N [UID] a session with node N's hubd, driven line by line
//                      (below), as user UID when given; ends at the end of
//                      its input
//   hubsession ctl REQUEST
//                      one request to FixtureRM's control socket; prints
//                      its answer
//   hubsession logged LINE MS
//                      whether FixtureRM's event file holds LINE within MS
//                      (exit 0) or not (exit 1, the file printed)
//   hubsession kill COMM
//                      SIGKILL to the node's running program COMM
//   hubsession junk ADDRESS COUNT
//                      COUNT datagrams of 3 bytes to UDP service "hub" at
//                      ADDRESS, one every millisecond
//
// Session requests, fields separated by '|', each answered by one line that
// starts with the request's name and "ok" or "error"; handles are "N:S"
// (node number and the manager's serial):
//   enumerate[|SELECTION]       ok N:S ... (sorted), or the first error
//   query|N:S|ATTR...           persistent query: ok ATTR=VALUE ...
//   qsel|SELECTION|ATTR         persistent query by selection:
//                               ok N:S=VALUE ... (sorted)
//   set|N:S|ATTR|INT32          set by handle: ok
//   reset|N:S|COUNT             the action Reset: ok Name=NAME Count=COUNT
//   census                      the class action Census: ok COUNT ... (sorted)
//   reg|SELECTION|EXPR|REARM    registration by selection: ok ID
//   unreg|ID                    ok
//   events                      ok N:S:ATTR=VALUE ... every event so far
//   bulkreg|COUNT|SELECTION|EXPR|REARM
//                               COUNT registrations by selection sent in
//                               command groups as large as hubd takes:
//                               ok COUNT, or error REFUSED of COUNT refused,
//                               first: ERRNUM TEXT; their events are counted,
//                               never printed
//   bulkheard|TEXT              ok K: how many of them have a last event
//                               that holds TEXT (the event's line:
//                               "N:S ATTR=VALUE ... errnum=E")
//   bulkunreg                   unregisters them all in groups: ok COUNT
//   group|N:S                   starts group G (1, 2, ...) of an enumerate
//                               and a persistent query of Name of N:S and
//                               answers "group sent G"; when the group is
//                               answered: "group G answer KIND ERRNUM TEXT"
//                               per answer, then "group G done RC"
// Events are printed as they come: "event N:S ATTR=VALUE ... errnum=E".
// Handles are known from enumerates (or made from N:S with the fixture's
// id words).
#include <arpa/inet.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pv/testing/hub_client.h"
#include "pv/testing/node.h"

namespace {

using pv::testing::errnum_text;

constexpr char kClass[] = "PV.Fixture";

std::mutex out_mutex;

void say(const std::string &line) {
    std::lock_guard<std::mutex> l(out_mutex);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::vector<std::string> split(const std::string &line, char sep) {
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(line);
    while (std::getline(in, part, sep)) out.push_back(part);
    return out;
}

std::string name_of(const pv_resource_handle_t &h) {
    return std::to_string(h.header >> 16) + ":" + std::to_string(h.id.id4);
}

// The manager's handle of serial s on node n (FixtureRM's id words).
pv_resource_handle_t fixture_handle(unsigned n, pv_uint32_t s) {
    pv_resource_handle_t h{};
    h.header = 1u | (n << 16);
    h.id = {0x10, 0x20, 0x30 + 256 * (n - 1), s};
    return h;
}

std::string one_line(const char *text) {
    std::string s = text != nullptr ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    std::replace(s.begin(), s.end(), '\n', ' ');
    return s;
}

std::string errnum_hex(const mc_errnum_t &e) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%X", static_cast<unsigned>(e.mc_errnum));
    return b;
}

std::string joined(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    std::string out;
    for (const std::string &s : v) out += " " + s;
    return out;
}

class Session {
  public:
    explicit Session(int node) : node_(config(node)), hub_(node_) {}
    ~Session() {
        stop_ = true;
        if (dispatcher_.joinable()) dispatcher_.join();
        if (group_.joinable()) group_.join();
    }

    std::string start() {
        std::string err = hub_.start_session();
        if (!err.empty()) return err;
        if (mc_get_descriptor_1(hub_.session(), &fd_) != 0) return "the session's descriptor";
        dispatcher_ = std::thread([this] { dispatch(); });
        return "";
    }

    void serve(const std::string &line) {
        std::vector<std::string> f = split(line, '|');
        if (f.empty()) return;
        const std::string &cmd = f[0];
        std::string answer;
        if (cmd == "enumerate")
            answer = enumerate(f.size() > 1 ? f[1].c_str() : nullptr);
        else if (cmd == "query" && f.size() >= 3)
            answer = query(f);
        else if (cmd == "qsel" && f.size() == 3)
            answer = qsel(f[1], f[2]);
        else if (cmd == "set" && f.size() == 4)
            answer = set(f[1], f[2], std::atoi(f[3].c_str()));
        else if (cmd == "reset" && f.size() == 3)
            answer = reset(f[1], std::atoi(f[2].c_str()));
        else if (cmd == "census")
            answer = census();
        else if (cmd == "reg" && f.size() == 4)
            answer = reg(f[1], f[2], f[3]);
        else if (cmd == "unreg" && f.size() == 2)
            answer = unreg(static_cast<mc_registration_id_t>(std::stoul(f[1])));
        else if (cmd == "events")
            answer = events();
        else if (cmd == "bulkreg" && f.size() == 5)
            answer = bulk_reg(std::stoul(f[1]), f[2], f[3], f[4]);
        else if (cmd == "bulkheard" && f.size() == 2)
            answer = bulk_heard(f[1]);
        else if (cmd == "bulkunreg")
            answer = bulk_unreg();
        else if (cmd == "group" && f.size() == 2)
            answer = group(f[1]);
        else
            answer = "error unknown request";
        if (!answer.empty()) say(cmd + " " + answer);
    }

  private:
    static pv::testing::NodeConfig config(int n) {
        pv::testing::NodeConfig c;
        c.cluster_id = "pvtestid";
        c.cluster_name = "pvtest";
        c.node_number = n;
        c.restart = false;
        return c;
    }

    pv_resource_handle_t handle(const std::string &name) {
        auto it = known_.find(name);
        if (it != known_.end()) return it->second;
        std::vector<std::string> p = split(name, ':');
        return fixture_handle(p.size() == 2 ? std::stoul(p[0]) : 0,
                              p.size() == 2 ? std::stoul(p[1]) : 0);
    }

    std::string failed(const std::string &what) {
        return "error " + what + ": " + hub_.last_error();
    }

    std::string enumerate(const char *selection) {
        mc_enumerate_rsp_t *rsp = nullptr;
        pv_uint32_t n = 0;
        mc_sess_hndl_t s = hub_.session();
        if (hub_.within([&] { return mc_enumerate_resources_bp_1(s, &rsp, &n, kClass, selection); },
                        "an enumerate") != 0)
            return failed("enumerate");
        std::vector<std::string> out;
        std::string error;
        for (pv_uint32_t i = 0; i < n; ++i) {
            const mc_enumerate_rsp_t &r = rsp[i];
            if (r.mc_error.mc_errnum != 0 && error.empty())
                error = "error " + one_line(errnum_text(r.mc_error).c_str());
            for (pv_uint32_t k = 0; k < r.mc_rsrc_handle_count; ++k) {
                known_[name_of(r.mc_rsrc_handles[k])] = r.mc_rsrc_handles[k];
                out.push_back(name_of(r.mc_rsrc_handles[k]));
            }
        }
        if (rsp != nullptr) mc_free_response_1(rsp);
        return error.empty() ? "ok" + joined(out) : error;
    }

    std::string query(const std::vector<std::string> &f) {
        std::vector<std::string> names(f.begin() + 2, f.end());
        pv::testing::Attributes a;
        std::string err = hub_.query_p(handle(f[1]), names, &a);
        if (!err.empty()) return "error " + one_line(err.c_str());
        std::string out = "ok";
        for (const std::string &n : names) out += " " + n + "=" + a[n].text;
        return out;
    }

    std::string qsel(const std::string &selection, const std::string &attr) {
        const pv_char_t *names[] = {attr.c_str()};
        mc_query_rsp_t *rsp = nullptr;
        pv_uint32_t n = 0;
        mc_sess_hndl_t s = hub_.session();
        if (hub_.within(
                [&] {
                    return mc_query_p_select_bp_1(s, &rsp, &n, kClass, selection.c_str(), names, 1);
                },
                "a query by selection") != 0)
            return failed("query");
        std::vector<std::string> out;
        std::string error;
        for (pv_uint32_t i = 0; i < n; ++i) {
            const mc_query_rsp_t &r = rsp[i];
            if (r.mc_error.mc_errnum != 0) {
                if (error.empty()) error = "error " + one_line(errnum_text(r.mc_error).c_str());
                continue;
            }
            std::string value = "?";
            for (pv_uint32_t k = 0; k < r.mc_attr_count; ++k)
                if (r.mc_attrs[k].mc_at_dtype == PV_CHAR_PTR &&
                    r.mc_attrs[k].mc_at_value.ptr_char != nullptr)
                    value = r.mc_attrs[k].mc_at_value.ptr_char;
                else if (r.mc_attrs[k].mc_at_dtype == PV_INT32)
                    value = std::to_string(r.mc_attrs[k].mc_at_value.val_int32);
            out.push_back(name_of(r.mc_rsrc_hndl) + "=" + value);
        }
        if (rsp != nullptr) mc_free_response_1(rsp);
        return error.empty() ? "ok" + joined(out) : error;
    }

    std::string set(const std::string &h, const std::string &attr, pv_int32_t value) {
        std::string err = hub_.set(handle(h), {pv::testing::int32_attribute(attr.c_str(), value)});
        return err.empty() ? "ok" : "error " + one_line(err.c_str());
    }

    std::string reset(const std::string &h, pv_int32_t count) {
        auto *in = static_cast<pv_structured_data_t *>(
            std::calloc(1, sizeof(pv_structured_data_t) + sizeof(pv_structured_data_element_t)));
        in->element_count = 2;
        in->elements[0].data_type = PV_CHAR_PTR;
        in->elements[0].value.ptr_char = const_cast<char *>("yes");
        in->elements[1].data_type = PV_INT32;
        in->elements[1].value.val_int32 = count;
        mc_action_rsp_t *ar = nullptr;
        pv_uint32_t n = 0;
        pv_resource_handle_t target = handle(h);
        mc_sess_hndl_t s = hub_.session();
        int rc = hub_.within([&] { return mc_invoke_action_bp_1(s, &ar, &n, target, "Reset", in); },
                             "the action Reset");
        std::free(in);
        if (rc != 0) return failed("action");
        std::string out;
        if (n != 1 || ar == nullptr)
            out = "error " + std::to_string(n) + " answers";
        else if (ar[0].mc_error.mc_errnum != 0)
            out = "error " + one_line(errnum_text(ar[0].mc_error).c_str());
        else if (ar[0].mc_count != 1 || ar[0].mc_data[0]->element_count != 2)
            out = "error the answer's data";
        else
            out = std::string("ok Name=") + ar[0].mc_data[0]->elements[0].value.ptr_char +
                  " Count=" + std::to_string(ar[0].mc_data[0]->elements[1].value.val_int32);
        if (ar != nullptr) mc_free_response_1(ar);
        return out;
    }

    std::string census() {
        mc_class_action_rsp_t *car = nullptr;
        pv_uint32_t n = 0;
        mc_sess_hndl_t s = hub_.session();
        if (hub_.within(
                [&] { return mc_invoke_class_action_bp_1(s, &car, &n, kClass, "Census", nullptr); },
                "the class action Census") != 0)
            return failed("class action");
        std::vector<std::string> out;
        std::string error;
        for (pv_uint32_t i = 0; i < n; ++i) {
            if (car[i].mc_error.mc_errnum != 0) {
                if (error.empty())
                    error = "error " + one_line(errnum_text(car[i].mc_error).c_str());
                continue;
            }
            if (car[i].mc_count == 1)
                out.push_back(std::to_string(car[i].mc_data[0]->elements[0].value.val_uint32));
        }
        if (car != nullptr) mc_free_response_1(car);
        return error.empty() ? "ok" + joined(out) : error;
    }

    static void on_event(mc_sess_hndl_t, mc_event_t *e, void *token) {
        auto *self = static_cast<Session *>(token);
        std::string line = "event " + name_of(e->mc_rsrc_hndl);
        std::vector<std::string> seen;
        for (pv_uint32_t i = 0; i < e->mc_attr_count; ++i) {
            const mc_attribute_t &a = e->mc_attrs[i];
            std::string v = a.mc_at_dtype == PV_INT32   ? std::to_string(a.mc_at_value.val_int32)
                            : a.mc_at_dtype == PV_INT64 ? std::to_string(a.mc_at_value.val_int64)
                                                        : "?";
            std::string name = a.mc_at_name != nullptr ? a.mc_at_name : "?";
            line += " " + name + "=" + v;
            seen.push_back(name_of(e->mc_rsrc_hndl) + ":" + name + "=" + v);
        }
        line += " errnum=" + errnum_hex(e->mc_error);
        {
            std::lock_guard<std::mutex> l(self->events_mutex_);
            for (std::string &s : seen) self->events_.push_back(std::move(s));
            if (e->mc_error.mc_errnum != 0)
                self->events_.push_back("error=" + errnum_hex(e->mc_error));
        }
        mc_free_response_1(e);
        say(line);
    }

    void dispatch() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) == 1) mc_dispatch_1(hub_.session(), MC_DISPATCH_OPTS_ASSIGN);
        }
    }

    std::string reg(const std::string &selection, const std::string &expr,
                    const std::string &rearm) {
        mc_reg_rsp_t *rsp = nullptr;
        mc_sess_hndl_t s = hub_.session();
        if (hub_.within(
                [&] {
                    return mc_reg_event_select_bp_1(s, &rsp, 0, kClass, selection.c_str(), nullptr,
                                                    0, expr.c_str(), rearm.c_str(), on_event, this);
                },
                "the registration by selection") != 0)
            return failed("registration");
        if (rsp == nullptr) return "error no answer";
        std::string out = rsp->mc_error.mc_errnum != 0
                              ? "error " + one_line(errnum_text(rsp->mc_error).c_str())
                              : "ok " + std::to_string(rsp->mc_registration_id);
        mc_free_response_1(rsp);
        return out;
    }

    std::string unreg(mc_registration_id_t id) {
        mc_unreg_rsp_t *u = nullptr;
        mc_sess_hndl_t s = hub_.session();
        if (hub_.within([&] { return mc_unreg_event_bp_1(s, &u, id); }, "the unregistration") != 0)
            return failed("unregistration");
        if (u == nullptr) return "error no answer";
        std::string out = u->mc_error.mc_errnum != 0
                              ? "error " + one_line(errnum_text(u->mc_error).c_str())
                              : "ok";
        mc_free_response_1(u);
        return out;
    }

    // hubd takes at most this many commands in one group.
    static constexpr size_t kGroupMax = 8192;

    // One registration of a bulk: its own token, so that its events are
    // told apart without a line each.
    struct BulkSlot {
        Session *self;
        std::string last;  // "N:S ATTR=VALUE ... errnum=E" of its last event
    };

    static void on_bulk_event(mc_sess_hndl_t, mc_event_t *e, void *token) {
        auto *slot = static_cast<BulkSlot *>(token);
        std::string line = name_of(e->mc_rsrc_hndl);
        for (pv_uint32_t i = 0; i < e->mc_attr_count; ++i) {
            const mc_attribute_t &a = e->mc_attrs[i];
            line += std::string(" ") + (a.mc_at_name != nullptr ? a.mc_at_name : "?") + "=" +
                    (a.mc_at_dtype == PV_INT32 ? std::to_string(a.mc_at_value.val_int32) : "?");
        }
        line += " errnum=" + errnum_hex(e->mc_error);
        mc_free_response_1(e);
        std::lock_guard<std::mutex> l(slot->self->events_mutex_);
        slot->last = std::move(line);
    }

    // Sends count registrations in groups and reads every answer: a
    // refusal is counted, the first one named.
    std::string bulk_reg(size_t count, const std::string &selection, const std::string &expr,
                         const std::string &rearm) {
        size_t refused = 0;
        std::string first;
        for (size_t sent = 0; sent < count;) {
            const size_t n = std::min(kGroupMax, count - sent);
            mc_cmdgrp_hndl_t g = MC_NO_HANDLE;
            if (mc_start_cmd_grp_1(hub_.session(), MC_CMD_GRP_OPTS_NONE, &g) != 0)
                return "error start: " + pv::testing::error_text();
            std::vector<mc_reg_rsp_t *> rsp(n, nullptr);
            for (size_t i = 0; i < n; ++i) {
                {
                    std::lock_guard<std::mutex> l(events_mutex_);
                    bulk_.push_back(std::make_unique<BulkSlot>(BulkSlot{this, ""}));
                }
                if (mc_reg_event_select_ap_1(g, &rsp[i], 0, kClass, selection.c_str(), nullptr, 0,
                                             expr.c_str(), rearm.c_str(), on_bulk_event,
                                             bulk_.back().get()) != 0)
                    return "error add: " + pv::testing::error_text();
            }
            if (hub_.within([g] { return mc_send_cmd_grp_wait_1(g); },
                            "a group of registrations") != 0)
                return failed("group of registrations");
            for (mc_reg_rsp_t *r : rsp) {
                if (r == nullptr) {
                    if (refused++ == 0) first = "no answer";
                } else if (r->mc_error.mc_errnum != 0) {
                    if (refused++ == 0)
                        first = errnum_hex(r->mc_error) + " " +
                                one_line(errnum_text(r->mc_error).c_str());
                } else {
                    bulk_ids_.push_back(r->mc_registration_id);
                }
                if (r != nullptr) mc_free_response_1(r);
            }
            sent += n;
        }
        if (refused != 0)
            return "error " + std::to_string(refused) + " of " + std::to_string(count) +
                   " refused, first: " + first;
        return "ok " + std::to_string(count);
    }

    std::string bulk_heard(const std::string &text) {
        std::lock_guard<std::mutex> l(events_mutex_);
        size_t k = 0;
        for (const auto &slot : bulk_)
            if (slot->last.find(text) != std::string::npos) ++k;
        return "ok " + std::to_string(k);
    }

    std::string bulk_unreg() {
        size_t failed_count = 0;
        std::string first;
        const size_t count = bulk_ids_.size();
        for (size_t done = 0; done < count;) {
            const size_t n = std::min(kGroupMax, count - done);
            mc_cmdgrp_hndl_t g = MC_NO_HANDLE;
            if (mc_start_cmd_grp_1(hub_.session(), MC_CMD_GRP_OPTS_NONE, &g) != 0)
                return "error start: " + pv::testing::error_text();
            std::vector<mc_unreg_rsp_t *> rsp(n, nullptr);
            for (size_t i = 0; i < n; ++i)
                if (mc_unreg_event_ap_1(g, &rsp[i], bulk_ids_[done + i]) != 0)
                    return "error add: " + pv::testing::error_text();
            if (hub_.within([g] { return mc_send_cmd_grp_wait_1(g); },
                            "a group of unregistrations") != 0)
                return failed("group of unregistrations");
            for (mc_unreg_rsp_t *r : rsp) {
                if (r == nullptr || r->mc_error.mc_errnum != 0) {
                    if (failed_count++ == 0)
                        first = r == nullptr ? "no answer"
                                             : errnum_hex(r->mc_error) + " " +
                                                   one_line(errnum_text(r->mc_error).c_str());
                }
                if (r != nullptr) mc_free_response_1(r);
            }
            done += n;
        }
        bulk_ids_.clear();
        if (failed_count != 0)
            return "error " + std::to_string(failed_count) + " of " + std::to_string(count) +
                   " failed, first: " + first;
        return "ok " + std::to_string(count);
    }

    std::string events() {
        std::lock_guard<std::mutex> l(events_mutex_);
        return "ok" + joined(events_);
    }

    // The group is sent and awaited on a thread of its own, so that the
    // test can act while its commands wait on some node.
    std::string group(const std::string &h) {
        if (group_.joinable()) group_.join();
        pv_resource_handle_t target = handle(h);
        std::string tag = "group " + std::to_string(++groups_) + " ";
        // Answered before the group can be: its lines come after this one.
        say("group sent " + std::to_string(groups_));
        group_ = std::thread([this, target, tag] {
            mc_cmdgrp_hndl_t g = MC_NO_HANDLE;
            if (mc_start_cmd_grp_1(hub_.session(), MC_CMD_GRP_OPTS_NONE, &g) != 0) {
                say(tag + "done error start: " + pv::testing::error_text());
                return;
            }
            mc_enumerate_rsp_t *e = nullptr;
            mc_query_rsp_t *q = nullptr;
            pv_uint32_t ne = 0;
            const pv_char_t *names[] = {"Name"};
            if (mc_enumerate_resources_ap_1(g, &e, &ne, kClass, nullptr) != 0 ||
                mc_query_p_handle_ap_1(g, &q, target, names, 1) != 0) {
                say(tag + "done error add: " + pv::testing::error_text());
                return;
            }
            int rc = hub_.within([g] { return mc_send_cmd_grp_wait_1(g); }, "the group");
            for (pv_uint32_t i = 0; i < ne; ++i)
                say(tag + "answer enumerate " + errnum_hex(e[i].mc_error) + " " +
                    one_line(e[i].mc_error.mc_error_msg));
            if (e != nullptr) mc_free_response_1(e);
            if (q != nullptr) {
                say(tag + "answer query " + errnum_hex(q->mc_error) + " " +
                    one_line(q->mc_error.mc_error_msg));
                mc_free_response_1(q);
            }
            say(tag + "done " + std::to_string(rc));
        });
        return "";
    }

    pv::testing::Node node_;
    pv::testing::HubClient hub_;
    pv_int32_t fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread dispatcher_;
    std::thread group_;
    int groups_ = 0;
    std::map<std::string, pv_resource_handle_t> known_;
    std::mutex events_mutex_;
    std::vector<std::string> events_;
    // The bulk's registrations (their tokens live as long as the session).
    std::vector<std::unique_ptr<BulkSlot>> bulk_;
    std::vector<mc_registration_id_t> bulk_ids_;
};

int junk(const std::string &address, int count) {
    servent *se = getservbyname("hub", "udp");
    if (se == nullptr) {
        std::fprintf(stderr, "no UDP service \"hub\"\n");
        return 1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = static_cast<in_port_t>(se->s_port);
    if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) {
        std::fprintf(stderr, "bad address %s\n", address.c_str());
        return 1;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 1;
    // Shorter than any packet header: the datagram library itself finds
    // them malformed. Spaced so that the daemon's socket never overflows.
    for (int i = 0; i < count; ++i) {
        if (sendto(fd, "bad", 3, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) != 3) {
            std::perror("sendto");
            close(fd);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    close(fd);
    std::printf("sent %d\n", count);
    return 0;
}

int logged(const std::string &line, int timeout_ms) {
    const char path[] = "/var/pv/fixture/FixtureRM.events";
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        std::string text = pv::testing::read_text(path);
        if (("\n" + text).find("\n" + line + "\n") != std::string::npos) return 0;
        if (std::chrono::steady_clock::now() >= end) {
            std::printf("no \"%s\" within %d ms in %s:\n%s", line.c_str(), timeout_ms, path,
                        text.c_str());
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

int main(int argc, char **argv) {
    // The node's directories are its namespaces' own.
    setenv("PV_SANDBOXED", "1", 0);
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "ctl" && argc == 3) {
        std::printf("%s\n", pv::testing::fixture_ctl(argv[2]).c_str());
        return 0;
    }
    if (cmd == "logged" && argc == 4) return logged(argv[2], std::atoi(argv[3]));
    if (cmd == "kill" && argc == 3) {
        int pid = pv::testing::program_pid(argv[2]);
        if (pid <= 0 || kill(pid, SIGKILL) != 0) {
            std::fprintf(stderr, "no running %s\n", argv[2]);
            return 1;
        }
        std::printf("killed %d\n", pid);
        return 0;
    }
    if (cmd == "junk" && argc == 4) return junk(argv[2], std::atoi(argv[3]));
    if ((argc == 2 || argc == 3) && std::atoi(argv[1]) > 0) {
        Session s(std::atoi(argv[1]));
        if (argc == 3) {
            // A client that is not root: hubd counts its identity's share.
            const auto uid = static_cast<uid_t>(std::atoi(argv[2]));
            if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
                say(std::string("session error user ") + argv[2] + ": " + std::strerror(errno));
                return 1;
            }
        }
        std::string err = s.start();
        say(err.empty() ? "session ok" : "session error " + one_line(err.c_str()));
        if (!err.empty()) return 1;
        std::string line;
        while (std::getline(std::cin, line)) s.serve(line);
        return 0;
    }
    std::fprintf(
        stderr,
        "usage: hubsession N [UID] | ctl REQUEST | logged LINE MS | kill COMM | junk ADDRESS "
        "COUNT\n");
    return 2;
}
