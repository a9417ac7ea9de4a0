// The service registry: which handler serves a service's request.
#include <cstdlib>
#include <cstring>

#include "cas_int.h"
#include "pvcasd_unit.h"

namespace {
constexpr char kVersion[] = "1.1";
}

int cas__registry_init(cas_registry *r, pv_uint32_t size) {
    std::memset(r, 0, sizeof *r);
    int rc = pthread_mutex_init(&r->mutex, nullptr);
    if (rc != 0) {
        feb_ERRID_PVS_THRDI_ER(&cas__fid, __FILE__, kVersion, __LINE__, "pthread_mutex_init",
                               "pthread_mutex_t", &r->mutex, sizeof r->mutex);
        return cas__set_error(CAS_E_THREAD, CAS_M_2651_014, "pthread_mutex_init", rc);
    }
    std::size_t bytes = std::size_t{size ? size : 1} * sizeof(cas_service);
    r->entries = static_cast<cas_service *>(std::calloc(1, bytes));
    if (r->entries == nullptr) {
        feb_ERRID_PVS_QUE_ER(&cas__fid, __FILE__, kVersion, __LINE__, "cas__registry_init",
                             static_cast<int>(bytes));
        pthread_mutex_destroy(&r->mutex);
        return cas__alloc_failed(__FILE__, __LINE__);
    }
    r->size = size;
    return 0;
}

void cas__registry_destroy(cas_registry *r) {
    for (pv_uint32_t i = 0; i < r->count; ++i) std::free(r->entries[i].handlers);
    std::free(r->entries);
    r->entries = nullptr;
    r->count = r->size = 0;
    pthread_mutex_destroy(&r->mutex);
}

int cas__registry_add(cas_registry *r, const cas_service *s) {
    std::size_t bytes = std::size_t{s->count} * sizeof(cas_handler);
    cas_handler *copy = nullptr;
    if (bytes) {
        copy = static_cast<cas_handler *>(std::malloc(bytes));
        if (copy == nullptr) {
            feb_ERRID_PVS_QUE_ER(&cas__fid, __FILE__, kVersion, __LINE__, "cas__registry_add",
                                 static_cast<int>(bytes));
            return cas__alloc_failed(__FILE__, __LINE__);
        }
        std::memcpy(copy, s->handlers, bytes);
    }
    pthread_mutex_lock(&r->mutex);
    bool full = r->count >= r->size;
    if (!full) r->entries[r->count++] = cas_service{s->service, s->version, s->count, copy};
    pthread_mutex_unlock(&r->mutex);
    if (full) {
        std::free(copy);
        feb_ERRID_PVS_QUE_ER(&cas__fid, __FILE__, kVersion, __LINE__, "cas__registry_add",
                             static_cast<int>(sizeof(cas_service)));
        return cas__alloc_failed(__FILE__, __LINE__);
    }
    return 0;
}

int cas__register_services(cas_registry *r, const char *const *names, std::size_t count,
                           const cas_service *hbas) {
    for (std::size_t i = 0; i < count; ++i) {
        if (std::strcmp(names[i], "hbas") != 0) continue;  // "cais" registers nothing
        int rc = cas__registry_add(r, hbas);
        if (rc) return rc;
    }
    return 0;
}

int cas__select_handler(cas_registry *r, const cas_header_t *req, cas_header_t *rep,
                        cas_handler_fn *handler) {
    *handler = nullptr;
    int rc = CAS_E_NOSERVICE;
    pthread_mutex_lock(&r->mutex);
    for (pv_uint32_t i = 0; i < r->count; ++i) {
        const cas_service &s = r->entries[i];
        if (s.service != req->hdr_service) continue;
        rc = CAS_E_NOREQUEST;
        for (pv_uint32_t j = 0; j < s.count; ++j) {
            if (s.handlers[j].msgtype == req->hdr_msgtype) {
                *handler = s.handlers[j].handler;
                rc = 0;
                break;
            }
        }
        break;  // the first entry of a service is the one used
    }
    pthread_mutex_unlock(&r->mutex);
    rep->hdr_rcode = static_cast<pv_uint32_t>(rc);
    if (rc == CAS_E_NOSERVICE) return cas__set_error(rc, CAS_M_2651_013, req->hdr_service);
    if (rc == CAS_E_NOREQUEST)
        return cas__set_error(rc, CAS_M_2651_012, req->hdr_msgtype, req->hdr_service);
    return 0;
}
