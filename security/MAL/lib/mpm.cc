// Loading mechanism modules and calling their routines.
//
// One call of routine R of slot S: take S's lock for reading (loading the
// module first, with the lock promoted, when it is not loaded yet), look R up
// by name, call it, then take the lock for writing to note the time of last
// use. The read hold lasts for the whole call, so loading waits for running
// calls; a thread cancelled inside a module gives its hold back.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "sec_internal.h"

using namespace pv::sec;

namespace {

// Gives a read hold back if the call unwinds (cancellation).
class ReadHold {
  public:
    explicit ReadHold(sec_mpm_entry_s *slot) : slot_(slot) {}
    ~ReadHold() {
        if (slot_) sec__unlock_read(&slot_->lock);
    }
    void release() { slot_ = nullptr; }
    ReadHold(const ReadHold &) = delete;
    ReadHold &operator=(const ReadHold &) = delete;

  private:
    sec_mpm_entry_s *slot_;
};

template <typename Fn, typename... Args>
int call_module(sec_mpm_entry_s *slot, sec_status_t st, const char *routine, Args... args) {
    void *f = nullptr;
    int rc = sec__mpm_start_routine(slot, routine, &f);
    if (rc != 0) return rc;
    pv_uint32_t result;
    {
        ReadHold hold(slot);
        result = reinterpret_cast<Fn>(f)(&st->min_stat, args...);
        hold.release();
    }
    return sec__mpm_end_routine(slot, st, routine, result);
}

// The loader keeps the name an object was opened under and gives that
// object back for the same name: "/proc/self/fd/N" of a module loaded
// earlier through a descriptor numbered N would stand for the new one. A
// name is free when, with N open on a file that is no object, the loader
// finds nothing under it; the module then takes that number.
void *open_descriptor(int fd, int *err, const char **text) {
    constexpr int kTries = 64;
    int probes[kTries];
    int nprobes = 0;
    void *object = nullptr;
    *err = 0;
    *text = "<no free descriptor name for the module>";
    while (nprobes < kTries) {
        // An empty file of no file system: the loader finds no object in it.
        int probe = memfd_create("pvsec-probe", MFD_CLOEXEC);
        if (probe < 0) {
            *err = errno;
            *text = "<cannot make a descriptor for the module>";
            break;
        }
        probes[nprobes++] = probe;
        char name[40];
        std::snprintf(name, sizeof name, "/proc/self/fd/%d", probe);
        void *known = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
        if (known) {
            dlclose(known);  // taken: keep the probe open and try another number
            continue;
        }
        if (dup3(fd, probe, O_CLOEXEC) < 0) {
            *err = errno;
            *text = "<cannot duplicate the module's descriptor>";
            break;
        }
        dlerror();
        object = dlopen(name, RTLD_NOW);
        if (!object) {
            *err = errno;
            const char *t = dlerror();
            *text = t ? t : "<no error message>";
        }
        break;
    }
    for (int i = 0; i < nprobes; ++i) close(probes[i]);
    return object;
}

}  // namespace

namespace pv::sec {
void (*module_checked_hook)(const char *path) = nullptr;
}

extern "C" {

int sec__load_mpm(sec_mpm_entry_s *slot) {
    const char *path = slot->path;
    // A relative path would be searched for along the loader's paths.
    if (!path || path[0] != '/')
        return set_error(kSecModule, kMsgModuleOpen, path ? path : "", EINVAL,
                         "<the module path is not absolute>");
    // Checked and loaded through one descriptor: a file swapped in under
    // the name after the checks is never the one loaded.
    struct stat sb;
    const char *why = nullptr;
    int fd = open_trusted(path, &sb, &why);
    if (fd < 0) {
        int err = errno;
        if (why) return set_error(kSecModule, kMsgModuleOpen, path, err, why);
        return set_error(kSecModule, kMsgModuleStat, path, err);
    }
    if (sb.st_size == 0) {
        close(fd);
        return set_error(kSecModule, kMsgModuleStat, path, 0);
    }
    if (module_checked_hook) module_checked_hook(path);
    int err = 0;
    const char *text = nullptr;
    void *object = open_descriptor(fd, &err, &text);
    close(fd);
    if (!object) return set_error(kSecModule, kMsgModuleOpen, path, err, text);
    dlerror();
    void *init = dlsym(object, "mpm_init");
    if (!init) {
        err = errno;
        text = dlerror();
        // The text belongs to the loader: record it before the module goes.
        set_error(kSecModule, kMsgModuleNoInit, path, err, text ? text : "<no error message>");
        dlclose(object);
        return kSecModule;
    }
    reinterpret_cast<mpm_init_fn>(init)();
    slot->object = object;
    slot->state |= kSlotLoaded;
    return 0;
}

int sec__mpm_start_routine(sec_mpm_entry_s *slot, const char *routine, void **fn) {
    sec__lock_read(&slot->lock);
    if (!(slot->state & kSlotLoaded)) {
        sec__lock_promote(&slot->lock);
        // Another thread may have loaded it while this one waited.
        if (!(slot->state & kSlotLoaded)) {
            if (!(slot->state & kSlotReserved)) {
                sec__unlock_write(&slot->lock);
                return set_error(kSecModule, kMsgModule);
            }
            int rc = sec__load_mpm(slot);
            if (rc != 0) {
                sec__unlock_write(&slot->lock);
                return rc;
            }
        }
        sec__lock_demote(&slot->lock);
    }
    dlerror();
    void *f = dlsym(slot->object, routine);
    if (!f) {
        sec__unlock_read(&slot->lock);
        return set_error(kSecModule, kMsgModule);
    }
    *fn = f;
    return 0;
}

int sec__mpm_end_routine(sec_mpm_entry_s *slot, sec_status_t st, const char *routine,
                         pv_uint32_t result) {
    st->maj_stat = result;
    sec__lock_promote(&slot->lock);
    slot->ltime = time(nullptr);
    sec__unlock_write(&slot->lock);
    if (result == 0) return 0;
    // "Continue" is a success of the three context steps; the caller reads
    // maj_stat to tell.
    if (result == kSecContinue && (std::strcmp(routine, "mpm_start_sec_context") == 0 ||
                                   std::strcmp(routine, "mpm_complete_sec_context") == 0 ||
                                   std::strcmp(routine, "mpm_receive_sec_context") == 0))
        return 0;
    st->mech_code = slot->code;
    std::memset(st->desc, 0, sizeof st->desc);
    std::strncpy(st->desc, routine, sizeof st->desc - 1);
    return kSecModuleFailed;
}

int sec__mpm_start(sec_mpm_entry_s *slot, sec_status_t st, pv_uint32_t flags,
                   mpm_token_t *svc_token) {
    return call_module<mpm_start_fn>(slot, st, "mpm_start", flags, svc_token);
}

int sec__mpm_end(sec_mpm_entry_s *slot, sec_status_t st, pv_uint32_t flags, mpm_token_t svc_token) {
    return call_module<mpm_end_fn>(slot, st, "mpm_end", flags, svc_token);
}

int sec__mpm_set_ctx_attribute(sec_mpm_entry_s *slot, sec_status_t st, mpm_token_t svc_token,
                               pv_uint32_t attribute, void *data, mpm_token_t *ctx_token) {
    return call_module<mpm_set_ctx_attribute_fn>(slot, st, "mpm_set_ctx_attribute", svc_token,
                                                 attribute, data, ctx_token);
}

int sec__mpm_service_cleanup(sec_mpm_entry_s *slot, sec_status_t st, mpm_token_t svc_token,
                             pv_uint32_t flags) {
    return call_module<mpm_service_cleanup_fn>(slot, st, "mpm_service_cleanup", svc_token, flags);
}

int sec__mpm_start_sec_context(sec_mpm_entry_s *slot, sec_status_t st, mpm_token_t svc_token,
                               char *target, pv_uint32_t flags, mpm_token_t *ctx_token,
                               sec_buffer_t out) {
    return call_module<mpm_start_sec_context_fn>(slot, st, "mpm_start_sec_context", svc_token,
                                                 target, flags, ctx_token, out);
}

int sec__mpm_get_target_name(sec_mpm_entry_s *slot, sec_status_t st, mpm_token_t svc_token,
                             char *service, char *host, pv_int32_t *length, char *buffer) {
    return call_module<mpm_get_target_name_fn>(slot, st, "mpm_get_target_name", svc_token, service,
                                               host, length, buffer);
}

int sec__mpm_complete_sec_context(sec_mpm_entry_s *slot, sec_status_t st, sec_buffer_t in,
                                  mpm_token_t ctx_token, sec_buffer_t out) {
    return call_module<mpm_complete_sec_context_fn>(slot, st, "mpm_complete_sec_context", in,
                                                    ctx_token, out);
}

int sec__mpm_get_ctx_lifetime(sec_mpm_entry_s *slot, sec_status_t st, mpm_token_t ctx_token,
                              pv_int32_t *lifetime) {
    return call_module<mpm_get_ctx_lifetime_fn>(slot, st, "mpm_get_ctx_lifetime", ctx_token,
                                                lifetime);
}

int sec__mpm_prepare_data(sec_mpm_entry_s *slot, sec_status_t st, mpm_token_t ctx_token,
                          pv_uint32_t flags, sec_buffer_t in, sec_buffer_t out) {
    return call_module<mpm_prepare_data_fn>(slot, st, "mpm_prepare_data", ctx_token, flags, in,
                                            out);
}

int sec__mpm_process_data(sec_mpm_entry_s *slot, sec_status_t st, mpm_token_t ctx_token,
                          sec_buffer_t in, sec_buffer_t out) {
    return call_module<mpm_process_data_fn>(slot, st, "mpm_process_data", ctx_token, in, out);
}

int sec__mpm_end_context(sec_mpm_entry_s *slot, sec_status_t st, mpm_token_t ctx_token) {
    return call_module<mpm_end_context_fn>(slot, st, "mpm_end_context", ctx_token);
}

int sec__mpm_get_error_msg(sec_mpm_entry_s *slot, sec_status_t st, pv_uint32_t major,
                           pv_uint32_t minor, pv_int32_t *length, char *buffer) {
    return call_module<mpm_get_error_msg_fn>(slot, st, "mpm_get_error_msg", major, minor, length,
                                             buffer);
}

int sec__mpm_login_as_service(sec_mpm_entry_s *slot, sec_status_t st, char *name,
                              mpm_token_t svc_token) {
    return call_module<mpm_login_as_service_fn>(slot, st, "mpm_login_as_service", name, svc_token);
}

int sec__mpm_login_as_user(sec_mpm_entry_s *slot, sec_status_t st, sec_buffer_t identity,
                           void *authenticator, pv_uint32_t flags, mpm_token_t svc_token) {
    return call_module<mpm_login_as_user_fn>(slot, st, "mpm_login_as_user", identity, authenticator,
                                             flags, svc_token);
}

int sec__mpm_renew_identity(sec_mpm_entry_s *slot, sec_status_t st, mpm_token_t svc_token,
                            time_t *lifetime) {
    return call_module<mpm_renew_identity_fn>(slot, st, "mpm_renew_identity", svc_token, lifetime);
}

int sec__mpm_receive_sec_context(sec_mpm_entry_s *slot, sec_status_t st, mpm_token_t svc_token,
                                 sec_buffer_t in, mpm_token_t *ctx_token, sec_buffer_t out,
                                 pv_uint32_t *flags) {
    return call_module<mpm_receive_sec_context_fn>(slot, st, "mpm_receive_sec_context", svc_token,
                                                   in, ctx_token, out, flags);
}

int sec__mpm_get_client_name(sec_mpm_entry_s *slot, sec_status_t st, mpm_token_t ctx_token,
                             pv_int32_t *length, char *buffer) {
    return call_module<mpm_get_name_fn>(slot, st, "mpm_get_client_name", ctx_token, length, buffer);
}

int sec__mpm_get_mapped_name(sec_mpm_entry_s *slot, sec_status_t st, mpm_token_t ctx_token,
                             pv_int32_t *length, char *buffer) {
    return call_module<mpm_get_name_fn>(slot, st, "mpm_get_mapped_name", ctx_token, length, buffer);
}

int sec__mpm_get_client_id(sec_mpm_entry_s *slot, sec_status_t st, mpm_token_t ctx_token,
                           pv_int32_t *length, void *buffer) {
    return call_module<mpm_get_client_id_fn>(slot, st, "mpm_get_client_id", ctx_token, length,
                                             buffer);
}

// The caller's status block is left alone: the release has a minor status
// of its own and nobody looks at its result.
int sec__mpm_release_buffer(sec_mpm_entry_s *slot, sec_status_t, sec_buffer_t buffer) {
    sec_status_desc own{};
    return call_module<mpm_release_buffer_fn>(slot, &own, "mpm_release_buffer", buffer);
}

}  // extern "C"

namespace pv::sec {

void release_module_buffer(sec_mpm_entry_s *slot, sec_buffer_t buffer) {
    if (buffer->value == nullptr && buffer->length == 0) return;
    KeepError keep;
    sec__mpm_release_buffer(slot, nullptr, buffer);
    clear_buffer(buffer);
}

void end_module_context(sec_ctx_token_s *ctx) {
    if (ctx->mdata.mtoken && ctx->mdata.mpm) {
        KeepError keep;
        sec_status_desc scratch{};
        sec__mpm_end_context(ctx->mdata.mpm, &scratch, ctx->mdata.mtoken);
    }
    ctx->mdata.mtoken = nullptr;
    ctx->state &= ~kCtxMech;
}

int engage_service_mech(sec_svc_token_s *svc, sec_mpm_entry_s *slot, sec_status_t st,
                        sec_mech_data_s **record) {
    MutexGuard guard(&svc->lock);
    sec_mech_data_s *rec = nullptr;
    int rc = sec__check_mech_data(svc, slot, &rec);
    if (rc != 0) return rc;
    if (!(rec->state & kMechStarted)) {
        if ((rc = sec__mpm_start(slot, st, svc->sflags, &rec->mtoken)) != 0) return rc;
        rec->state |= kMechStarted;
    }
    if ((svc_state(svc) & kSvcLoggedIn) && !(rec->state & kMechLoggedIn)) {
        if ((rc = sec__mpm_login_as_service(slot, st, svc->svc_name, rec->mtoken)) != 0) return rc;
        rec->state |= kMechLoggedIn;
    }
    *record = rec;
    return 0;
}

}  // namespace pv::sec
