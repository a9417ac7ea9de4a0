// mc_commpath: connecting a session, its locale, and the client side of the
// security handshake.
#include "commpath.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "errors.h"
#include "trace.h"

#define IMC_UNIT "mc_commpath"

int (*imc_sys_connect)(int, const struct sockaddr *, socklen_t) = connect;

namespace {

struct attempt_t {
    bool connected;
    sockaddr_un local;
    socklen_t local_len;
    sockaddr_in inet;
    socklen_t inet_len;
};

// Security library calls are not to be interrupted by a cancellation.
struct no_cancel {
    int old;
    no_cancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old); }
    ~no_cancel() { pthread_setcancelstate(old, nullptr); }
};

int socket_error(int e) {
    if (e == EMFILE || e == ENFILE || e == ENOSR || e == ENOBUFS)
        return imc_set_error(IMC_HERE, IMC_E_NORESOURCE);
    if (e == ENOMEM) return imc_set_error(IMC_HERE, IMC_E_NOMEM);
    return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
}

imc_sec_t *sec_of(imc_session *s) { return static_cast<imc_sec_t *>(s->ses_security); }

int sec_setup_socket_for(imc_session *s, bool tcp) {
    imc_sec_t *r = sec_of(s);
    if (!r) return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    // The client's socket file gets a name nobody can guess beforehand; the
    // daemon learns the peer from the kernel, never from the name.
    char prefix[40] = "";
    if (!tcp) {
        unsigned char rnd[8];
        if (getrandom(rnd, sizeof rnd, 0) != (ssize_t)sizeof rnd)
            return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
        snprintf(prefix, sizeof prefix, "/tmp/%02x%02x%02x%02x%02x%02x%02x%02x", rnd[0], rnd[1],
                 rnd[2], rnd[3], rnd[4], rnd[5], rnd[6], rnd[7]);
    }
    s->ses_comm_refcnt++;
    int st;
    {
        no_cancel nc;
        st = sec_setup_socket(r->sec_svc_token, s->ses_socket, tcp ? 0x2000000u : 0x1000000u,
                              tcp ? nullptr : prefix, &r->sec_ctx_token);
    }
    if (st != 0) {
        s->ses_comm_refcnt--;
        return imc_sec_set_error("sec_setup_socket", st, false);
    }
    r->sec_flags |= IMC_SEC_SOCKET;
    return 0;
}

void sec_undo_setup_socket(imc_session *s) {
    imc_sec_t *r = sec_of(s);
    if (!r || !(r->sec_flags & IMC_SEC_SOCKET)) return;
    sec_status_desc st{};
    cu_error_t *keep = nullptr;
    cu_get_error_1(&keep);
    {
        no_cancel nc;
        sec_end_context(&st, r->sec_ctx_token, nullptr);
    }
    if (keep) {
        cu_pset_error_1(keep);
        cu_rel_error_1(keep);
    }
    r->sec_ctx_token = nullptr;
    r->sec_flags &= ~IMC_SEC_SOCKET;
    s->ses_comm_refcnt--;
}

void connect_cleanup(void *arg) {
    auto *s = static_cast<imc_session *>(arg);
    sec_undo_setup_socket(s);
    imc_close_commpath(s);
}

// One connect on the session's socket; 0 connected, else the errno.
int try_connect(imc_session *s, const sockaddr *addr, socklen_t len) {
    int rc;
    pthread_cleanup_push(connect_cleanup, s);
    rc = imc_sys_connect(s->ses_socket, addr, len) == 0 ? 0 : errno;
    pthread_cleanup_pop(0);
    return rc;
}

int open_unix(imc_session *s, attempt_t *a) {
    if (a->local_len == 0) {
        cu_cluster_info_t info;
        if (cu_get_cluster_info_1(&info) != 0) return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
        int n = snprintf(a->local.sun_path, sizeof a->local.sun_path, "/var/pv/%s/soc/mc/clsrv",
                         info.cu_cluster_ID);
        if (n < 0 || (size_t)n >= sizeof a->local.sun_path)
            return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
        a->local.sun_family = AF_UNIX;
        a->local_len = (socklen_t)(offsetof(sockaddr_un, sun_path) + n);
    }
    for (;;) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0) return socket_error(errno);
        s->ses_socket = fd;
        int rc = sec_setup_socket_for(s, false);
        if (rc != 0) {
            imc_close_commpath(s);
            return rc;
        }
        int e = try_connect(s, reinterpret_cast<sockaddr *>(&a->local), a->local_len);
        if (e == 0) {
            a->connected = true;
            return 0;
        }
        sec_undo_setup_socket(s);
        imc_close_commpath(s);
        if (e != EINTR) return 0;
    }
}

void set_socket_options_inet(int fd) {
    int idle = 300, on = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
}

// Resolves a host name; null with no error when there is nothing to try.
int gethostbyname_for(const char *name, hostent **out, char **work) {
    *out = nullptr;
    *work = nullptr;
    size_t size = 1024;
    for (;;) {
        char *buf = static_cast<char *>(malloc(sizeof(hostent) + size));
        if (!buf) return imc_set_error(IMC_HERE, IMC_E_NOMEM);
        auto *entry = reinterpret_cast<hostent *>(buf);
        hostent *result = nullptr;
        int herr = 0;
        int rc = gethostbyname_r(name, entry, buf + sizeof(hostent), size, &result, &herr);
        if (rc == ERANGE || (rc == -1 && errno == ERANGE)) {
            free(buf);
            size *= 2;
            continue;
        }
        if (rc == 0 && result) {
            if (result != entry) {
                free(buf);
                return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
            }
            *out = entry;
            *work = buf;
            return 0;
        }
        free(buf);
        return 0;
    }
}

int open_inet(imc_session *s, const char *host, attempt_t *a) {
    if (a->inet_len == 0) {
        servent se, *res = nullptr;
        char buf[1024];
        if (getservbyname_r("hub", "tcp", &se, buf, sizeof buf, &res) != 0 || !res) return 0;
        a->inet.sin_family = AF_INET;
        a->inet.sin_port = (in_port_t)res->s_port;
        a->inet_len = sizeof(sockaddr_in);
    }
    if (!host[0]) return 0;
    in_addr one;
    in_addr *single[2] = {&one, nullptr};
    char **list = reinterpret_cast<char **>(single);
    hostent *he = nullptr;
    char *work = nullptr;
    if (!inet_aton(host, &one)) {
        int rc = gethostbyname_for(host, &he, &work);
        if (rc != 0) return rc;
        if (!he || he->h_addrtype != AF_INET || he->h_length != 4) {
            free(work);
            return 0;
        }
        list = he->h_addr_list;
    }
    int rc = 0;
    for (int i = 0; list[i] && !a->connected && rc == 0;) {
        memcpy(&a->inet.sin_addr, list[i], 4);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) {
            rc = socket_error(errno);
            break;
        }
        s->ses_socket = fd;
        if ((rc = sec_setup_socket_for(s, true)) != 0) {
            imc_close_commpath(s);
            break;
        }
        int e = try_connect(s, reinterpret_cast<sockaddr *>(&a->inet), a->inet_len);
        if (e == 0) {
            a->connected = true;
            break;
        }
        sec_undo_setup_socket(s);
        imc_close_commpath(s);
        if (e != EINTR) i++;  // an interrupted connect tries the same address again
    }
    free(work);
    if (rc != 0 || !a->connected) return rc;
    auto *c = static_cast<pv_contact_t *>(calloc(1, sizeof(pv_contact_t)));
    char *text = c ? strdup(inet_ntoa(a->inet.sin_addr)) : nullptr;
    if (!c || !text) {
        free(c);
        a->connected = false;
        sec_undo_setup_socket(s);
        imc_close_commpath(s);
        return imc_set_error(IMC_HERE, IMC_E_NOMEM);
    }
    c->type = PV_CONTACT_IP;
    c->point.IP_point.port = (int32_t)(uint16_t)a->inet.sin_port;
    c->point.IP_point.name = text;
    s->ses_contact = c;
    set_socket_options_inet(s->ses_socket);
    return 0;
}

}  // namespace

int imc_open_commpath(imc_session *s, const pv_contact_t *contacts, uint32_t count) {
    attempt_t a;
    memset(&a, 0, sizeof a);
    int rc = 0;
    if (!contacts || count == 0) {
        rc = open_unix(s, &a);
    } else {
        pv_contact_type_t type = contacts[0].type;
        for (uint32_t i = 0; i < count; i++) {
            if (contacts[i].type != type || type > PV_CONTACT_LOCAL)
                return imc_set_error(IMC_HERE, IMC_E_BAD_CONTACT_TYPE);
            if (type == PV_CONTACT_IP && !contacts[i].point.IP_point.name)
                return imc_set_error(IMC_HERE, IMC_E_BAD_CONTACT_NAME);
        }
        uint32_t attempts = type == PV_CONTACT_IP ? count : 1;
        for (uint32_t i = 0; i < attempts && rc == 0 && !a.connected; i++) {
            if (type == PV_CONTACT_IP) {
                rc = open_inet(s, contacts[i].point.IP_point.name, &a);
            } else if (type == PV_CONTACT_ENV_VAR) {
                const char *env = getenv("PV_CONTACT");
                rc = env ? open_inet(s, env, &a) : open_unix(s, &a);
            } else {
                rc = open_unix(s, &a);
            }
        }
    }
    if (rc != 0) return rc;
    if (!a.connected) return imc_set_error(IMC_HERE, IMC_E_NO_SESSION);
    int flags;
    {
        no_cancel nc;
        flags = fcntl(s->ses_socket, F_GETFD);
        if (flags >= 0) flags = fcntl(s->ses_socket, F_SETFD, flags | FD_CLOEXEC);
    }
    if (flags < 0) {
        sec_undo_setup_socket(s);
        imc_close_commpath(s);
        return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    }
    return 0;
}

void imc_close_commpath_fd(int fd) {
    no_cancel nc;
    while (close(fd) != 0 && errno == EINTR) {
    }
}

void imc_close_commpath(imc_session *s) {
    if (s->ses_socket >= 0) imc_close_commpath_fd(s->ses_socket);
    s->ses_socket = -1;
}

void imc_shutdown_commpath(imc_session *s) {
    if (s->ses_socket < 0) return;
    no_cancel nc;
    while (shutdown(s->ses_socket, SHUT_RDWR) != 0 && errno == EINTR) {
    }
}

int imc_set_session_i18n_info(imc_session *s) {
    int rc = cu_get_locale_info_1(&s->ses_cat_count, &s->ses_categories, &s->ses_cat_names,
                                  &s->ses_item_count, &s->ses_items, &s->ses_item_values,
                                  &s->ses_codeset);
    if (rc != 0)
        return imc_set_error(IMC_HERE, rc == 21   ? IMC_E_NOMEM
                                       : rc == 22 ? IMC_E_NORESOURCE
                                                  : IMC_E_INTERNAL);
    for (int dir = 0; dir < 2; dir++) {
        rc = cu_iconv_open_1(s->ses_codeset, (pv_uint32_t)dir,
                             dir == 0 ? &s->ses_to_utf8 : &s->ses_from_utf8);
        if (rc != 0)
            return imc_set_error(IMC_HERE, rc == 15   ? IMC_E_NOMEM
                                           : rc == 16 ? IMC_E_NORESOURCE
                                                      : IMC_E_INTERNAL);
    }
    return 0;
}

int imc_set_session_time(imc_session *s) {
    timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    s->ses_start_sec = (int32_t)tv.tv_sec;
    s->ses_start_usec = (uint32_t)tv.tv_usec;
    return 0;
}

void imc_get_progname(char *buf, size_t size) {
    if (size == 0) return;
    strncpy(buf, "[]", size - 1);
    buf[size - 1] = '\0';
}

int imc_sec_set_error(const char *routine, int status, bool step) {
    if (step && status == 3) status = 12;
    if (status == SEC_S_MEMORY_ERR || status == 12) {
        if (imc_tr_any(IMC_TR_ERRORS))
            tr_record_data_1(IMC_TRACE_COMPONENT, 798, 2, routine, (int)strlen(routine) + 1,
                             &status, (int)sizeof status);
        return imc_set_error(IMC_HERE,
                             status == SEC_S_MEMORY_ERR ? IMC_E_NOMEM : IMC_E_NOT_AUTHENTICATED);
    }
    cu_error_t *e = nullptr;
    cu_get_error_1(&e);
    pv_char_t *text = nullptr;
    if (e) cu_get_errmsg_1(e, &text);
    int rc = imc_set_error(IMC_HERE, IMC_E_SEC_ROUTINE, routine, status, text ? text : "");
    free(text);
    if (e) cu_rel_error_1(e);
    return rc;
}

int imc_sec_start_session(imc_session *s) {
    auto *r = static_cast<imc_sec_t *>(calloc(1, sizeof(imc_sec_t)));
    if (!r) return imc_set_error(IMC_HERE, IMC_E_NOMEM);
    sec_status_desc st{};
    int rc;
    {
        no_cancel nc;
        rc = sec_start(&st, 0, &r->sec_svc_token);
    }
    if (rc != 0) {
        free(r);
        return imc_sec_set_error("sec_start", rc, false);
    }
    r->sec_flags = IMC_SEC_STARTED;
    s->ses_security = r;
    return 0;
}

int imc_sec_get_auth_methods(imc_session *s, void **list, uint32_t *length, int32_t *count) {
    imc_sec_t *r = sec_of(s);
    if (!r) return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    int rc;
    pv_int32_t n = 0;
    {
        no_cancel nc;
        rc = sec_get_auth_methods(&r->sec_mechs, &n);
    }
    if (rc != 0) return imc_sec_set_error("sec_get_auth_methods", rc, false);
    r->sec_flags |= IMC_SEC_MECHS;
    *list = r->sec_mechs.value;
    *length = (uint32_t)r->sec_mechs.length;
    *count = n;
    return 0;
}

int imc_sec_reconcile_auth_methods(imc_session *s, const void *data, uint32_t length) {
    imc_sec_t *r = sec_of(s);
    if (!r) return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    if (!data || length == 0) return 0;
    r->sec_flags &= ~IMC_SEC_MECHS;
    {
        no_cancel nc;
        if (r->sec_flags & IMC_SEC_MECHS_COPY)
            free(r->sec_mechs.value);
        else
            sec_release_buffer(&r->sec_mechs);
    }
    r->sec_mechs.value = nullptr;
    r->sec_mechs.length = 0;
    void *copy = malloc(length);
    if (!copy) return imc_set_error(IMC_HERE, IMC_E_NOMEM);
    memcpy(copy, data, length);
    r->sec_mechs.value = copy;
    r->sec_mechs.length = (pv_int32_t)length;
    r->sec_flags |= IMC_SEC_MECHS | IMC_SEC_MECHS_COPY;
    return 0;
}

int imc_sec_get_client_creds(imc_session *s, void **buf, uint32_t *length) {
    imc_sec_t *r = sec_of(s);
    if (!r) return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    if (!(r->sec_flags & IMC_SEC_CONTEXT)) {
        char host[256];
        const char *target = host;
        if (s->ses_contact) {
            target = s->ses_contact->point.IP_point.name;
        } else {
            if (gethostname(host, sizeof host) != 0) return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
            host[sizeof host - 1] = '\0';
        }
        sec_status_desc st{};
        int rc;
        {
            no_cancel nc;
            rc = sec_start_sec_context(&st, r->sec_svc_token, &r->sec_mechs, "pvhub", target, 1,
                                       &r->sec_ctx_token, &r->sec_client_buf);
        }
        if (rc == 1) {
            r->sec_flags |= IMC_SEC_CONTEXT;
            r->sec_flags &= ~IMC_SEC_CLIENT_DONE;
        } else if (rc == 0 || rc == SEC_S_UNAUTHENTICATED) {
            r->sec_flags |= IMC_SEC_CONTEXT | IMC_SEC_CLIENT_DONE;
        } else {
            return imc_sec_set_error("sec_start_sec_context", rc, true);
        }
    }
    *buf = r->sec_client_buf.value;
    *length = (uint32_t)r->sec_client_buf.length;
    return 0;
}

int imc_sec_authenticate_server(imc_session *s, const void *data, uint32_t length, bool *done) {
    imc_sec_t *r = sec_of(s);
    if (!r) return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    if (r->sec_flags & IMC_SEC_CLIENT_DONE) {
        *done = true;
        return 0;
    }
    if (!data || length == 0) return imc_set_error(IMC_HERE, IMC_E_SERVER_NOT_AUTHENTICATED);
    void *copy = malloc(length);
    if (!copy) return imc_set_error(IMC_HERE, IMC_E_NOMEM);
    memcpy(copy, data, length);
    if (r->sec_flags & IMC_SEC_DAEMON_BUF) free(r->sec_daemon_buf.value);
    r->sec_daemon_buf.value = copy;
    r->sec_daemon_buf.length = (pv_int32_t)length;
    r->sec_flags |= IMC_SEC_DAEMON_BUF;
    sec_status_desc st{};
    int rc;
    {
        no_cancel nc;
        // The call writes the out buffer only when it makes a new one.
        sec_buffer_desc out = r->sec_client_buf;
        rc = sec_complete_sec_context(&st, &r->sec_daemon_buf, &r->sec_ctx_token, &out);
        if (out.value != r->sec_client_buf.value) {
            sec_release_buffer(&r->sec_client_buf);
            r->sec_client_buf = out;
        }
    }
    if (rc == SEC_S_UNAUTHENTICATED) {
        if (imc_tr_any(IMC_TR_ERRORS))
            tr_record_data_1(IMC_TRACE_COMPONENT, 798, 1, &rc, (int)sizeof rc);
        rc = 0;
    }
    if (rc > 1) return imc_sec_set_error("sec_complete_sec_context", rc, true);
    *done = rc == 0;
    if (rc == 0) r->sec_flags |= IMC_SEC_CLIENT_DONE;
    return 0;
}

void imc_sec_cleanup_session(imc_session *s) {
    imc_sec_t *r = sec_of(s);
    if (!r) return;
    cu_error_t *keep = nullptr;
    cu_get_error_1(&keep);
    {
        no_cancel nc;
        sec_status_desc st{};
        if (r->sec_flags & IMC_SEC_DAEMON_BUF) free(r->sec_daemon_buf.value);
        if (r->sec_flags & IMC_SEC_CONTEXT) sec_release_buffer(&r->sec_client_buf);
        if (r->sec_flags & IMC_SEC_MECHS) {
            if (r->sec_flags & IMC_SEC_MECHS_COPY)
                free(r->sec_mechs.value);
            else
                sec_release_buffer(&r->sec_mechs);
        }
        if (r->sec_flags & IMC_SEC_SOCKET) {
            sec_end_context(&st, r->sec_ctx_token, nullptr);
            // When the reader and writer let go first (the daemon closed
            // right after the last answer), this was the socket's last user.
            if (--s->ses_comm_refcnt == 0) imc_close_commpath(s);
        }
        if (r->sec_flags & IMC_SEC_STARTED) sec_end(&st, 0, r->sec_svc_token);
    }
    s->ses_security = nullptr;
    free(r);
    if (keep) {
        cu_pset_error_1(keep);
        cu_rel_error_1(keep);
    } else {
        cu_set_no_error_1();
    }
}
