// auditlist and auditprune: list or delete audit records through hubd.
#include "audit_cmd.h"

#include <pv/mc.h>

#include <errno.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <map>
#include <utility>

namespace {

constexpr const char *kLogClass = "ZEL.AuditLog";

// A failed client library call: message 3 with the thread's error.
void callFailed(const AuditCmd &cmd, const char *call) {
    cu_error_t *error = nullptr;
    cu_get_error_1(&error);
    pv_char_t *text = nullptr;
    if (error != nullptr) cu_get_errmsg_1(error, &text);
    cmd.outputErr(3, cmd.prog, call, text != nullptr ? text : "");
    if (text != nullptr) cu_rel_errmsg_1(text);
    if (error != nullptr) cu_rel_error_1(error);
}

const char *errorText(const mc_errnum_t &e) { return e.mc_error_msg ? e.mc_error_msg : ""; }

time_t currentTime() {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) return static_cast<time_t>(-1);
    return tv.tv_sec;
}

// Converts -s at once: 0, or the status after its message.
int convertSelection(const AuditCmd &cmd, const char *text, std::string &out) {
    int message = 0;
    int rc = proc_select_string(text, currentTime(), out, message);
    if (rc == 0) return 0;
    if (message == 7)
        cmd.outputSys(7, errno, cmd.prog, "gettimeofday");
    else if (message != 0)
        cmd.outputErr(message, cmd.prog);
    return rc;
}

struct Session {
    mc_sess_hndl_t handle{};
    bool started = false;
    ~Session() {
        if (started) mc_end_session_1(handle);
    }
    bool start(const AuditCmd &cmd) {
        pv_contact_t contact{};
        contact.type = PV_CONTACT_ENV_VAR;
        const char *scope = getenv("PV_LOCAL_SCOPE");
        mc_session_opts_t options = scope != nullptr && strcmp(scope, "1") == 0
                                        ? MC_SESSION_OPTS_LOCAL_SCOPE
                                        : MC_SESSION_OPTS_NONE;
        if (mc_start_session_1(&contact, 1, options, &handle) != 0) {
            callFailed(cmd, "mc_start_session");
            return false;
        }
        started = true;
        return true;
    }
};

// The handle of the subsystem of that name: 1 found, 0 none (message 20
// written), -1 failure (status set).
int findSubsystem(const AuditCmd &cmd, Session &s, const char *name, pv_resource_handle_t *out,
                  int &status) {
    std::string select = "Name == " + auditQuoted(name);
    mc_enumerate_rsp_t *rsp = nullptr;
    pv_uint32_t count = 0;
    if (mc_enumerate_resources_bp_1(s.handle, &rsp, &count, kLogClass, select.c_str()) != 0) {
        callFailed(cmd, "mc_enumerate_resources_bp");
        status = 1;
        return -1;
    }
    int found = 0;
    if (count > 0 && rsp[0].mc_error.mc_errnum != 0) {
        cmd.outputErr(9, cmd.prog, errorText(rsp[0].mc_error));
        status = 1;
        found = -1;
    } else if (count == 1 && rsp[0].mc_rsrc_handle_count == 1) {
        *out = rsp[0].mc_rsrc_handles[0];
        found = 1;
    } else {
        cmd.outputErr(20, cmd.prog, name);
    }
    if (rsp != nullptr) mc_free_response_1(rsp);
    return found;
}

// The listing's callbacks and its template field description cache.
struct ListRun {
    AuditListing layout;
    Session *session = nullptr;
    std::map<std::pair<std::string, uint32_t>, AuditExtFD> cache;

    const AuditExtFD *extFDs(const char *subsystem, uint32_t templateId) {
        auto key = std::make_pair(std::string(subsystem), templateId);
        auto hit = cache.find(key);
        if (hit != cache.end()) return &hit->second;
        std::string select = "Subsystem == " + auditQuoted(subsystem) +
                             " && TemplateId == " + std::to_string(templateId);
        const pv_char_t *names[2] = {"FieldDefinitions", "InsertCount"};
        mc_query_rsp_t *rsp = nullptr;
        pv_uint32_t count = 0;
        const AuditCmd &cmd = *layout.cmd;
        if (mc_query_p_select_bp_1(session->handle, &rsp, &count, "ZEL.AuditLogTemplate",
                                   select.c_str(), names, 2) != 0) {
            callFailed(cmd, "mc_query_p_select_bp");
            return nullptr;
        }
        const AuditExtFD *result = nullptr;
        if (count > 0 && rsp[0].mc_error.mc_errnum != 0) {
            cmd.outputErr(9, cmd.prog, errorText(rsp[0].mc_error));
        } else if (count > 0 && rsp[0].mc_attr_count >= 2 &&
                   rsp[0].mc_attrs[0].mc_at_dtype == PV_SD_PTR_ARRAY &&
                   rsp[0].mc_attrs[1].mc_at_dtype == PV_UINT32) {
            AuditExtFD fd;
            fd.insertCount = rsp[0].mc_attrs[1].mc_at_value.val_uint32;
            const pv_array_t *defs = rsp[0].mc_attrs[0].mc_at_value.ptr_array;
            bool ok = true;
            for (uint32_t i = fd.insertCount; defs != nullptr && i < defs->element_count; ++i) {
                const pv_structured_data_t *d = defs->elements[i].ptr_sd;
                if (d == nullptr || d->element_count < 4 || d->elements[1].data_type != PV_UINT32 ||
                    d->elements[3].data_type != PV_CHAR_PTR)
                    continue;
                const char *name =
                    d->elements[3].value.ptr_char ? d->elements[3].value.ptr_char : "";
                int w = get_disp_width(name);
                if (w < 0) {
                    cmd.outputErr(5, cmd.prog);
                    ok = false;
                    break;
                }
                fd.fields.push_back(AuditExtFD::Field{
                    static_cast<pv_data_type_t>(d->elements[1].value.val_uint32), w, name});
                fd.maxWidth = std::max(fd.maxWidth, w);
            }
            if (ok) result = &cache.emplace(key, std::move(fd)).first->second;
        }
        if (rsp != nullptr) mc_free_response_1(rsp);
        return result;
    }
};

template <class Rsp>
void recordsOf(ListRun *run, Rsp *rsp) {
    const AuditListing &l = run->layout;
    if (rsp->mc_error.mc_errnum != 0) {
        l.cmd->outputErr(9, l.cmd->prog, errorText(rsp->mc_error));
        *l.status = 1;
    } else {
        for (pv_uint32_t i = 0; i < rsp->mc_count; ++i) process_record(l, rsp->mc_data[i]);
    }
    mc_free_response_1(rsp);
}

void cb_class_action(mc_sess_hndl_t, mc_class_action_rsp_t *rsp, void *token) {
    recordsOf(static_cast<ListRun *>(token), rsp);
}

void cb_resource_action(mc_sess_hndl_t, mc_action_rsp_t *rsp, void *token) {
    recordsOf(static_cast<ListRun *>(token), rsp);
}

// What both commands take: -h, -n and -s.
struct Options {
    int status = 0;
    bool usage = false;
    bool selected = false;
    const char *name = nullptr;
    std::string select;
};

// Handles an option both commands have, or an unknown one (status 3);
// false for an option of the command's own.
bool commonOption(const AuditCmd &cmd, int c, Options &o) {
    switch (c) {
        case 'h':
            o.usage = true;
            return true;
        case 'n':
            o.name = optarg;
            return true;
        case 's':
            o.selected = true;
            if (int rc = convertSelection(cmd, optarg, o.select); rc != 0) {
                o.status = rc;
                o.usage = true;
            }
            return true;
        case '?':
        case ':':
            o.status = 3;
            o.usage = true;
            return true;
    }
    return false;
}

struct Input2 {
    pv_uint32_t element_count;
    pv_structured_data_element_t elements[2];
};

int auditlist(const AuditCmd &cmd, int argc, char **argv) {
    Options o;
    bool headings = true, longForm = false;
    int c;
    opterr = 0;
    while ((c = getopt(argc, argv, "hn:s:xl")) != -1) {
        if (commonOption(cmd, c, o)) continue;
        if (c == 'x') headings = false;
        if (c == 'l') longForm = true;
    }
    int &status = o.status;
    bool &usage = o.usage;
    const char *name = o.name;
    const std::string &select = o.select;
    ListRun run;
    AuditListing &l = run.layout;
    l.cmd = &cmd;
    l.status = &status;
    l.escape = isatty(fileno(cmd.out)) != 0;
    int operands = argc - optind;
    if (operands == 0) {
        const int def_disp_cols[4] = {kColTime, kColSubsystem, kColCategory, kColMessage};
        l.ncols = 4;
        for (int k = 0; k < 4; ++k) l.cols[k] = def_disp_cols[k];
    } else if (operands == 1 && strcmp(argv[optind], "*") == 0) {
        const int all_disp_cols[6] = {kColTime,     kColSubsystem, kColCategory,
                                      kColTemplate, kColSeq,       kColMessage};
        l.ncols = 6;
        for (int k = 0; k < 6; ++k) l.cols[k] = all_disp_cols[k];
    } else {
        for (int i = optind; i < argc; ++i) {
            int id = -1;
            for (int k = 0; k < 6; ++k)
                if (strcmp(argv[i], com_field_names[k]) == 0) id = k;
            if (id < 0) {
                cmd.outputErr(10, cmd.prog, argv[i]);
                status = 5;
                usage = true;
            } else if (l.ncols < AuditListing::kMaxCols) {
                // More than six are dropped: the layout holds six.
                l.cols[l.ncols++] = id;
            }
        }
    }
    if (usage) {
        cmd.output(1);
        return status;
    }
    if (packCbData(headings, longForm, l) != 0) return 2;

    Session session;
    run.session = &session;
    l.getExtFDs = [&run](const char *ss, uint32_t tp) { return run.extFDs(ss, tp); };
    if (!session.start(cmd)) return 1;
    // Only now: a listing that cannot start prints no heading over nothing.
    if (headings && !longForm) printHeaders(l);
    fflush(cmd.out);
    Input2 in{};
    in.element_count = 2;
    in.elements[0].data_type = PV_CHAR_PTR;
    in.elements[0].value.ptr_char = const_cast<char *>(select.c_str());
    in.elements[1].data_type = PV_UINT32;
    in.elements[1].value.val_uint32 = longForm || l.detail ? 1 : 0;
    auto *sd = reinterpret_cast<pv_structured_data_t *>(&in);
    if (name != nullptr) {
        pv_resource_handle_t handle;
        if (findSubsystem(cmd, session, name, &handle, status) == 1 &&
            mc_invoke_action_bc_1(session.handle, cb_resource_action, &run, handle, "GetRecords",
                                  sd) != 0) {
            callFailed(cmd, "mc_invoke_action");
            status = 1;
        }
    } else if (mc_invoke_class_action_bc_1(session.handle, cb_class_action, &run, kLogClass,
                                           "GetRecords", sd) != 0) {
        callFailed(cmd, "mc_invoke_class_action");
        status = 1;
    }
    return status;
}

template <class Rsp>
void reportDeleted(const AuditCmd &cmd, Rsp *rsp, pv_uint32_t count, bool verbose, int &status) {
    for (pv_uint32_t i = 0; i < count; ++i) {
        if (rsp[i].mc_error.mc_errnum != 0) {
            cmd.outputErr(9, cmd.prog, errorText(rsp[i].mc_error));
            status = 1;
        } else if (verbose && rsp[i].mc_count > 0 && rsp[i].mc_data[0] != nullptr &&
                   rsp[i].mc_data[0]->element_count > 0) {
            cmd.output(4, cmd.prog,
                       static_cast<int>(rsp[i].mc_data[0]->elements[0].value.val_uint32));
        }
    }
}

int auditprune(const AuditCmd &cmd, int argc, char **argv) {
    Options o;
    bool verbose = false;
    int c;
    opterr = 0;
    while ((c = getopt(argc, argv, "hn:s:V")) != -1)
        if (!commonOption(cmd, c, o) && c == 'V') verbose = true;
    int &status = o.status;
    bool &usage = o.usage;
    const bool selected = o.selected;
    const char *name = o.name;
    const std::string &select = o.select;
    if (!selected) {
        status = 5;
        usage = true;
    }
    if (usage) {
        cmd.output(2);
        return status;
    }
    Session session;
    if (!session.start(cmd)) return 1;
    struct {
        pv_uint32_t element_count;
        pv_structured_data_element_t elements[1];
    } in{};
    in.element_count = 1;
    in.elements[0].data_type = PV_CHAR_PTR;
    in.elements[0].value.ptr_char = const_cast<char *>(select.c_str());
    auto *sd = reinterpret_cast<pv_structured_data_t *>(&in);
    pv_uint32_t count = 0;
    if (name != nullptr) {
        pv_resource_handle_t handle;
        if (findSubsystem(cmd, session, name, &handle, status) != 1) return status;
        mc_action_rsp_t *rsp = nullptr;
        if (mc_invoke_action_bp_1(session.handle, &rsp, &count, handle, "DeleteRecords", sd) != 0) {
            callFailed(cmd, "mc_invoke_action");
            return 1;
        }
        reportDeleted(cmd, rsp, count, verbose, status);
        if (rsp != nullptr) mc_free_response_1(rsp);
    } else {
        mc_class_action_rsp_t *rsp = nullptr;
        if (mc_invoke_class_action_bp_1(session.handle, &rsp, &count, kLogClass, "DeleteRecords",
                                        sd) != 0) {
            callFailed(cmd, "mc_invoke_class_action");
            return 1;
        }
        reportDeleted(cmd, rsp, count, verbose, status);
        if (rsp != nullptr) mc_free_response_1(rsp);
    }
    return status;
}

}  // namespace

int auditCommandMain(int argc, char **argv) {
    AuditCmd cmd;
    cmd.prog = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    setlocale(LC_ALL, "");
    do {
        errno = 0;
        cmd.catalog = catopen("ZEL.AuditRM.cat", NL_CAT_LOCALE);
    } while (cmd.catalog == reinterpret_cast<nl_catd>(-1) && errno == EINTR);
    int status = 0;
    if (strcmp(cmd.prog, "auditlist") == 0)
        status = auditlist(cmd, argc, argv);
    else if (strcmp(cmd.prog, "auditprune") == 0)
        status = auditprune(cmd, argc, argv);
    fflush(stdout);
    if (cmd.catalog != reinterpret_cast<nl_catd>(-1)) {
        int rc;
        do {
            rc = catclose(cmd.catalog);
        } while (rc != 0 && errno == EINTR);
    }
    return status;
}
