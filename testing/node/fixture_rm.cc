// FixtureRM: the node's test resource manager on the real libpv_rm. It
// serves class "PV.Fixture" of the node's class database, answers the
// binding of its class and resources, answers enumerates with two
// resources, and ends through rm_quiesce and rm_term on SIGTERM or SIGINT.
// Each step is appended to an event file, so that a test sees its process
// id and how far it came:
//   "start <pid>", "init <rc>" (and "error <text>" when it failed),
//   "bind <class id>", "async <level> <error id>", "term <rc>",
//   "hold" when an enumerate waits for the hold file to go (see below)
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <pv/rm.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kEvents[] = "/var/pv/fixture/FixtureRM.events";

void event(const std::string &line) {
    int fd = open(kEvents, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string text = line + "\n";
    (void)!write(fd, text.data(), text.size());
    close(fd);
}

rm_RCCP_methods class_methods;
rm_RCP_methods rsrc_methods;
// The library's token of the bound class, for its notifications.
std::atomic<rm_lib_token_t> class_token{nullptr};
std::atomic<uintptr_t> next_token{1000};

extern "C" void bind_rccp(rm_object_handle_t, rm_bind_RCCP_response *r, rm_bind_RCCP_data *d,
                          pv_uint32_t n) {
    for (pv_uint32_t i = 0; i < n; ++i) {
        event("bind " + std::to_string(d[i].rm_class_id));
        class_token = d[i].rm_lib_token;
        (void)r->BindRCCPResponse(r, d[i].rm_lib_token,
                                  reinterpret_cast<void *>(uintptr_t{100} + d[i].rm_class_id),
                                  &class_methods, &rsrc_methods);
    }
    (void)r->ResponseComplete(r);
}

extern "C" void unbind_rccp(rm_object_handle_t, rm_unbind_RCCP_response *r, rm_object_handle_t *,
                            pv_uint32_t) {
    (void)r->ResponseComplete(r);
}

extern "C" void bind_rcp(rm_object_handle_t, rm_bind_RCP_response *r, rm_bind_RCP_data *d,
                         pv_uint32_t n) {
    for (pv_uint32_t i = 0; i < n; ++i)
        (void)r->BindRCPResponse(r, d[i].rm_lib_token,
                                 reinterpret_cast<void *>(next_token.fetch_add(1)));
    (void)r->ResponseComplete(r);
}

extern "C" void unbind_rcp(rm_object_handle_t, rm_unbind_RCP_response *r, rm_object_handle_t *,
                           pv_uint32_t) {
    (void)r->ResponseComplete(r);
}

// While this file exists an enumerate is not answered (at most 60 s), so
// that a client test can act while its command waits in the manager.
const char kHold[] = "/var/pv/fixture/hold";

void hold_while_asked() {
    if (access(kHold, F_OK) != 0) return;
    event("hold");
    const timespec step{0, 10 * 1000 * 1000};
    for (int i = 0; i < 6000 && access(kHold, F_OK) == 0; ++i) nanosleep(&step, nullptr);
}

// The class's two resources, for enumerates: handles of class id 1 whose
// last id word is 1 and 2. A selection is not evaluated: both always match.
void enumerate_two(rm_enum_resources_response *r) {
    hold_while_asked();
    for (pv_uint32_t n = 1; n <= 2; ++n) {
        pv_resource_handle_t h{};
        h.header = 1u | (1u << 16);
        h.id = {0x10, 0x20, 0x30, n};
        (void)r->EnumerateResourcesResponse(r, &h);
    }
    (void)r->ResponseComplete(r);
}

extern "C" void enumerate_rsrcs(rm_object_handle_t, rm_enum_resources_response *r) {
    enumerate_two(r);
}

extern "C" void enumerate_select_rsrcs(rm_object_handle_t, rm_enum_resources_response *r,
                                       const char *) {
    enumerate_two(r);
}

// Errors the library met on its own threads (a packet it refused, a failed
// system call) reach the manager only here.
extern "C" void async_error(rm_object_handle_t, rm_async_error_level level, pv_int32_t id,
                            cu_error_t *) {
    event("async " + std::to_string(level) + " " + std::to_string(id));
}

// Value triggers: while its class attribute "Load" (class dynamic
// attribute 0, a State) is monitored, the manager notifies each new
// number written to the load file; "monitor <id> <value>", "load <value>"
// and "unmonitor <id>" go to the event file.
const char kLoad[] = "/var/pv/fixture/load";
std::atomic<bool> load_monitored{false};

pv_int32_t read_load(bool *present) {
    *present = false;
    int fd = open(kLoad, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[32] = {};
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0 || text[n - 1] != '\n') return 0;  // written whole, with its newline
    *present = true;
    return static_cast<pv_int32_t>(std::strtol(text, nullptr, 10));
}

extern "C" void start_class_attrs(rm_object_handle_t, rm_attribute_value_response *r,
                                  rm_monitoring_data *d, pv_uint32_t n) {
    for (pv_uint32_t i = 0; i < n; ++i) {
        bool present = false;
        rm_attribute_value v{};
        v.rm_attribute_id = d[i].rm_attribute_id;
        v.rm_data_type = PV_INT32;
        v.rm_value.val_int32 = read_load(&present);
        event("monitor " + std::to_string(d[i].rm_attribute_id) + " " +
              std::to_string(v.rm_value.val_int32));
        (void)r->AttributeValueResponse(r, &v);
        if (d[i].rm_attribute_id == 0) load_monitored = true;
    }
    (void)r->ResponseComplete(r);
}

extern "C" void stop_class_attrs(rm_object_handle_t, rm_attribute_id_response *r, pv_uint32_t *ids,
                                 pv_uint32_t n) {
    for (pv_uint32_t i = 0; i < n; ++i) {
        if (ids[i] == 0) load_monitored = false;
        event("unmonitor " + std::to_string(ids[i]));
        (void)r->AttributeIdResponse(r, ids[i], nullptr);
    }
    (void)r->ResponseComplete(r);
}

// Polls the load file every 10 ms and notifies a changed number.
void watch_load(std::atomic<bool> *stop) {
    const timespec step{0, 10 * 1000 * 1000};
    pv_int32_t last = 0;
    bool had = false;
    while (!*stop) {
        nanosleep(&step, nullptr);
        bool present = false;
        pv_int32_t now = read_load(&present);
        rm_lib_token_t t = class_token;
        if (!present || t == nullptr || !load_monitored || (had && now == last)) continue;
        rm_attribute_value v{};
        v.rm_attribute_id = 0;
        v.rm_data_type = PV_INT32;
        v.rm_value.val_int32 = now;
        if (class_methods.NotifyDynamicClassAttrsModified(
                t, reinterpret_cast<void *>(uintptr_t{101}), &v, 1) == 0) {
            event("load " + std::to_string(now));
            last = now;
            had = true;
        }
    }
}

}  // namespace

int main() {
    event("start " + std::to_string(getpid()));
    // The library's threads inherit the mask: only the main thread takes
    // the stop signals, through sigwait.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    if (rm_get_default_RCCP_methods(RM_OBJECT_BASIC, &class_methods) != 0 ||
        rm_get_default_RCP_methods(RM_OBJECT_BASIC, &rsrc_methods) != 0)
        return 2;
    class_methods.BindRCP = bind_rcp;
    class_methods.UnbindRCP = unbind_rcp;
    class_methods.EnumerateResources = enumerate_rsrcs;
    class_methods.EnumerateSelectResources = enumerate_select_rsrcs;
    class_methods.StartMonitoringClassAttrs = start_class_attrs;
    class_methods.StopMonitoringClassAttrs = stop_class_attrs;
    rm_RMCP_methods methods;
    if (rm_get_default_RMCP_methods(&methods) != 0) return 2;
    methods.BindRCCP = bind_rccp;
    methods.UnbindRCCP = unbind_rccp;
    methods.AsyncError = async_error;

    // rm_init serves only a process that works with UTF-8 strings.
    cu_assume_utf8_1();
    rm_lib_token_t lib = nullptr;
    int rc = rm_init("FixtureRM", 1, nullptr, &methods, &lib);
    event("init " + std::to_string(rc));
    if (rc != 0) {
        cu_error_t *e = nullptr;
        cu_get_error_1(&e);
        char *text = cu_get_errmsg_1(e, nullptr);
        event(std::string("error ") + (text ? text : "?"));
        cu_rel_errmsg_1(text);
        cu_rel_error_1(e);
        return 1;
    }

    std::vector<std::thread> dispatchers;
    for (int i = 0; i < 2; ++i)
        dispatchers.emplace_back([&] {
            while (methods.DispatchRequests(lib, RM_DISPATCH_ASSIGN_THREAD) == 0) {
            }
        });
    std::atomic<bool> stop_watch{false};
    std::thread watcher(watch_load, &stop_watch);
    int sig = 0;
    sigwait(&stops, &sig);
    stop_watch = true;
    watcher.join();
    (void)rm_quiesce(lib);
    for (std::thread &t : dispatchers) t.join();
    rc = rm_term(lib);
    event("term " + std::to_string(rc));
    return rc == 0 ? 0 : 1;
}
