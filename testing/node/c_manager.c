/* A resource manager for class PV.Fixture written in C against <pv/rm.h>
 * alone, with the method types as the header declares them. It stands in
 * for FixtureRM (same name and class) in the tests that check a manager
 * written from the interface and not from the project's own managers.
 *
 * It keeps up to kMax resources (Name and Number), answers their binding,
 * enumerates, defines and undefines, match sets (every resource is in every
 * match set) and the monitoring of their dynamic attributes, and appends
 * what it received to /var/pv/fixture/FixtureRM.events:
 *   "define <Name> <Number> options <none|count>", "undefine <Name>",
 *   "matchset <index> <options> <selection>", "stopmatchset <index>",
 *   "init <rc>", "term <rc>". */
#define _POSIX_C_SOURCE 200809L

#include <pv/rm.h>

#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

/* kMax bounds the resource table and the handle array of answer_all; kDispatchers is the number of
   threads that serve requests. */
enum { kMax = 16, kDispatchers = 2 };

static const char kEvents[] = "/var/pv/fixture/FixtureRM.events";

/* The slot index is what the library gets as object handle, the serial is what goes into the
   resource handle. A slot used again gets a new serial, so a handle of its former resource no
   longer matches. */
struct resource {
    int used;
    pv_uint32_t serial;
    char name[64];
    pv_int32_t number;
};

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER; /* guards all below */
static struct resource rsrcs[kMax];
/* Starts at 1 and grows with each accepted define; an undefine does not give a serial back. */
static pv_uint32_t next_serial = 1;
static pv_uint16_t class_id;
static rm_RCCP_methods class_methods;
static rm_RCP_methods rsrc_methods;
static rm_RMCP_methods methods;
static rm_lib_token_t lib;

/* Takes mu itself, and mu is not recursive: a caller that already holds it would block for good.
   The file is opened and closed for each line, so a reader sees the line as soon as the call
   returns. A line is dropped when the file cannot be opened. */
static void event(const char *format, ...) {
    va_list ap;
    FILE *f;
    pthread_mutex_lock(&mu);
    f = fopen(kEvents, "a");
    if (f != NULL) {
        va_start(ap, format);
        vfprintf(f, format, ap);
        va_end(ap);
        fputc('\n', f);
        fclose(f);
    }
    pthread_mutex_unlock(&mu);
}

/* Builds the handle from class_id, so it is right only after bind_rccp has stored the id. With a
   class id of 5 and serial 7 the header is 0x00010005 and the last id word 7. */
static pv_resource_handle_t handle_of(pv_uint32_t serial) {
    pv_resource_handle_t h;
    memset(&h, 0, sizeof h);
    h.header = (pv_uint32_t)class_id | (1u << 16);
    h.id.id1 = 0x10;
    h.id.id2 = 0x20;
    h.id.id3 = 0x30;
    h.id.id4 = serial;
    return h;
}

/* The slot of the resource a handle names; -1 when none. Under mu. */
static int slot_of(const pv_resource_handle_t *h) {
    int i;
    for (i = 0; i < kMax; ++i) {
        pv_resource_handle_t mine;
        if (!rsrcs[i].used) continue;
        /* Compares whole handles instead of the serial alone, so a handle of another class or with
           other id words finds nothing. */
        mine = handle_of(rsrcs[i].serial);
        if (cu_rsrcs_are_same_1(h, &mine)) return i;
    }
    return -1;
}

/* The caller releases the result. It is NULL when the library has no entry for the id. */
static cu_error_t *common_error(pv_int32_t id) {
    cu_error_t *e = NULL;
    const rm_common_error *c = rm_get_common_error(id);
    if (c != NULL)
        cu_pkg_error_1(&e, c->rm_error_id, NULL, c->rm_msg_cat, c->rm_msg_set, c->rm_msg_num,
                       c->rm_msg_default);
    return e;
}

static void bind_rccp(rm_object_handle_t t, rm_bind_RCCP_response *r, rm_bind_RCCP_data *d,
                      pv_uint32_t n) {
    pv_uint32_t i;
    (void)t;
    for (i = 0; i < n; ++i) {
        /* The class id becomes known here; it has to be stored before the answer, since requests
           that follow build handles from it. */
        class_id = d[i].rm_class_id;
        (void)r->BindRCCPResponse(r, d[i].rm_lib_token, (void *)(uintptr_t)1, &class_methods,
                                  &rsrc_methods);
    }
    (void)r->ResponseComplete(r);
}

static void unbind_rccp(rm_object_handle_t t, rm_unbind_RCCP_response *r, rm_object_handle_t *o,
                        pv_uint32_t n) {
    (void)t, (void)o, (void)n;
    (void)r->ResponseComplete(r);
}

static void bind_rcp(rm_object_handle_t t, rm_bind_RCP_response *r, rm_bind_RCP_data *d,
                     pv_uint32_t n) {
    pv_uint32_t i;
    (void)t;
    for (i = 0; i < n; ++i) {
        int slot;
        pthread_mutex_lock(&mu);
        slot = slot_of(d[i].rm_resource_handle);
        pthread_mutex_unlock(&mu);
        /* The object handle is slot + 1, so that slot 0 does not turn into a null pointer. */
        if (slot >= 0) {
            (void)r->BindRCPResponse(r, d[i].rm_lib_token, (void *)(uintptr_t)(slot + 1));
        } else {
            cu_error_t *e = common_error(RM_COMMON_ERROR(0xA));
            (void)r->BindRCPErrorResponse(r, d[i].rm_lib_token, e);
            cu_rel_error_1(e);
        }
    }
    (void)r->ResponseComplete(r);
}

static void unbind_rcp(rm_object_handle_t t, rm_unbind_RCP_response *r, rm_object_handle_t *o,
                       pv_uint32_t n) {
    (void)t, (void)o, (void)n;
    (void)r->ResponseComplete(r);
}

/* Every resource, into an enumeration answer. */
static void answer_all(rm_enum_resources_response *r) {
    /* The handles are copied under mu and sent after it is released, so the library is not called
       with the lock held. The array cannot overflow, as it has one place for each slot. */
    pv_resource_handle_t found[kMax];
    int i, n = 0;
    pthread_mutex_lock(&mu);
    for (i = 0; i < kMax; ++i)
        if (rsrcs[i].used) found[n++] = handle_of(rsrcs[i].serial);
    pthread_mutex_unlock(&mu);
    for (i = 0; i < n; ++i) (void)r->EnumerateResourcesResponse(r, &found[i]);
    (void)r->ResponseComplete(r);
}

static void enumerate(rm_object_handle_t t, rm_enum_resources_response *r) {
    (void)t;
    answer_all(r);
}

/* The selection is not evaluated: the answer is the same as for a plain enumeration. */
static void enumerate_select(rm_object_handle_t t, rm_enum_resources_response *r,
                             const char *selection) {
    (void)t, (void)selection;
    answer_all(r);
}

static void define_rsrc(rm_object_handle_t t, rm_define_resource_response *r,
                        pv_structured_data_t *options, rm_attribute_value *values,
                        pv_uint32_t count) {
    /* Collects the values outside the table. Its used field stays 0 until a slot is taken, and so
       tells below whether the define succeeded. */
    struct resource n;
    pv_resource_handle_t h;
    pv_uint32_t i;
    int slot = -1;
    (void)t;
    memset(&n, 0, sizeof n);
    for (i = 0; values != NULL && i < count; ++i) {
        /* Attributes with another id or type are ignored. snprintf cuts a Name to 63 characters
           and ends it with a null. */
        if (values[i].rm_attribute_id == 0 && values[i].rm_data_type == PV_CHAR_PTR &&
            values[i].rm_value.ptr_char != NULL)
            snprintf(n.name, sizeof n.name, "%s", values[i].rm_value.ptr_char);
        if (values[i].rm_attribute_id == 3 && values[i].rm_data_type == PV_INT32)
            n.number = values[i].rm_value.val_int32;
    }
    /* Written before the decision, so a define that is refused below also leaves its line. It
       stands outside the lock because event() takes mu. */
    if (options == NULL)
        event("define %s %d options none", n.name, (int)n.number);
    else
        event("define %s %d options %u", n.name, (int)n.number, (unsigned)options->element_count);
    pthread_mutex_lock(&mu);
    for (i = 0; i < kMax && slot < 0; ++i)
        if (!rsrcs[i].used) slot = (int)i;
    /* A full table or a missing or empty Name leaves n.used at 0 and no serial is spent. */
    if (slot >= 0 && n.name[0] != '\0') {
        n.used = 1;
        n.serial = next_serial++;
        rsrcs[slot] = n;
    }
    pthread_mutex_unlock(&mu);
    if (!n.used) {
        cu_error_t *e = common_error(RM_COMMON_ERROR(0xC));
        (void)r->DefineResourceResponse(r, NULL, e);
        cu_rel_error_1(e);
        return;
    }
    /* n is a local copy, so its serial can be read without mu even if the slot has changed since. */
    h = handle_of(n.serial);
    (void)r->DefineResourceResponse(r, &h, NULL);
}

static void undefine_rsrcs(rm_object_handle_t t, rm_undefine_resources_response *r,
                           pv_structured_data_t *options, pv_resource_handle_t *handles,
                           pv_uint32_t count) {
    pv_uint32_t i;
    (void)t, (void)options;
    for (i = 0; handles != NULL && i < count; ++i) {
        char name[64] = "";
        int slot;
        pthread_mutex_lock(&mu);
        slot = slot_of(&handles[i]);
        if (slot >= 0) {
            /* The name is copied before the slot is given up: the event is written without mu,
               when a define on the other thread may already have filled the slot again. */
            snprintf(name, sizeof name, "%s", rsrcs[slot].name);
            rsrcs[slot].used = 0;
        }
        pthread_mutex_unlock(&mu);
        if (slot >= 0) {
            event("undefine %s", name);
            (void)r->UndefineResourcesResponse(r, &handles[i], NULL);
        } else {
            /* A handle given twice in one request ends here the second time, since its slot is no
               longer in use. */
            cu_error_t *e = common_error(RM_COMMON_ERROR(0xD));
            (void)r->UndefineResourcesResponse(r, &handles[i], e);
            cu_rel_error_1(e);
        }
    }
    (void)r->ResponseComplete(r);
}

/* Index and options are recorded but not kept, so the first answer is all a match set gets; later
   defines and undefines send no change. */
static void start_match_set(rm_object_handle_t t, rm_enum_resources_response *r,
                            const char *selection, pv_uint64_t index, pv_uint32_t options) {
    (void)t;
    event("matchset %llu %u %s", (unsigned long long)index, (unsigned)options,
          selection != NULL ? selection : "(null)");
    answer_all(r);
}

static void stop_match_set(rm_object_handle_t t, rm_simple_response *r, pv_uint64_t index) {
    (void)t;
    event("stopmatchset %llu", (unsigned long long)index);
    (void)r->SimpleResponse(r, NULL);
}

/* Status (0) and Value (3) are 32-bit, Amount (1) 64-bit, Pulse (2) has no
 * value. */
static pv_data_type_t dyn_type(pv_uint32_t id) {
    /* Ids beyond the four known ones also come out as PV_INT32. */
    return id == 1 ? PV_INT64 : id == 2 ? PV_NONE : PV_INT32;
}

static void start_monitoring(rm_object_handle_t t, rm_attribute_value_response *r,
                             rm_monitoring_data *d, pv_uint32_t n) {
    pv_uint32_t i;
    (void)t;
    for (i = 0; i < n; ++i) {
        rm_attribute_value v;
        /* Zeroes the value as well, so the first answer for an attribute that has a value reports
           0. */
        memset(&v, 0, sizeof v);
        v.rm_attribute_id = d[i].rm_attribute_id;
        v.rm_data_type = dyn_type(d[i].rm_attribute_id);
        (void)r->AttributeValueResponse(r, &v);
    }
    (void)r->ResponseComplete(r);
}

static void stop_monitoring(rm_object_handle_t t, rm_attribute_id_response *r, pv_uint32_t *ids,
                            pv_uint32_t n) {
    pv_uint32_t i;
    (void)t;
    for (i = 0; i < n; ++i) (void)r->AttributeIdResponse(r, ids[i], NULL);
    (void)r->ResponseComplete(r);
}

/* Serves requests until DispatchRequests returns something other than 0, which ends the thread and
   lets main join it. */
static void *dispatch(void *arg) {
    (void)arg;
    while (methods.DispatchRequests(lib, RM_DISPATCH_ASSIGN_THREAD) == 0) {
    }
    return NULL;
}

int main(void) {
    sigset_t stops;
    pthread_t threads[kDispatchers];
    int i, rc, sig = 0;

    /* The result is ignored, since the directory may be there from an earlier run. */
    mkdir("/var/pv/fixture", 0755);
    /* Only the main thread takes the stop signals, through sigwait. */
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    /* New threads inherit the mask, so it is set before rm_init and before the dispatchers start.
       A thread without it could take SIGTERM and end the process before rm_term. */
    pthread_sigmask(SIG_BLOCK, &stops, NULL);

    /* The defaults fill the whole tables, so they come before the assignments below, which they
       would otherwise overwrite. */
    if (rm_get_default_RCCP_methods(RM_OBJECT_BASIC, &class_methods) != 0 ||
        rm_get_default_RCP_methods(RM_OBJECT_BASIC, &rsrc_methods) != 0 ||
        rm_get_default_RMCP_methods(&methods) != 0)
        return 2;
    methods.BindRCCP = bind_rccp;
    methods.UnbindRCCP = unbind_rccp;
    class_methods.BindRCP = bind_rcp;
    class_methods.UnbindRCP = unbind_rcp;
    class_methods.EnumerateResources = enumerate;
    class_methods.EnumerateSelectResources = enumerate_select;
    class_methods.DefineResource = define_rsrc;
    class_methods.UndefineResources = undefine_rsrcs;
    class_methods.StartMonitoringMatchSet = start_match_set;
    class_methods.StopMonitoringMatchSet = stop_match_set;
    rsrc_methods.StartMonitoringResourceAttrs = start_monitoring;
    rsrc_methods.StopMonitoringResourceAttrs = stop_monitoring;

    cu_assume_utf8_1(); /* rm_init serves only a process with UTF-8 strings */
    rc = rm_init("FixtureRM", 1, NULL, &methods, &lib);
    event("init %d", rc);
    if (rc != 0) return 1;
    for (i = 0; i < kDispatchers; ++i) pthread_create(&threads[i], NULL, dispatch, NULL);
    sigwait(&stops, &sig);
    (void)rm_quiesce(lib);
    /* Both dispatchers use lib, so they have to be gone before rm_term gives it up. */
    for (i = 0; i < kDispatchers; ++i) pthread_join(threads[i], NULL);
    rc = rm_term(lib);
    event("term %d", rc);
    return rc == 0 ? 0 : 1;
}
