// A client of `cluster hosts`: one session with hubd of another host over
// TCP through the client library (the unix mechanism, mutual
// authentication), and one line with the outcome:
//
//   hostclient HOST  ->  "start rc=<rc> error=<message>" ("end rc=<rc>" follows a session)
#include <pv/cu.h>
#include <pv/mc.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string error_text() {
    cu_error_t *e = nullptr;
    cu_get_error_1(&e);
    if (e == nullptr) return "";
    pv_char_t *t = nullptr;
    cu_get_errmsg_1(e, &t);
    std::string r = t != nullptr ? t : "";
    std::free(t);
    cu_rel_error_1(e);
    for (char &c : r)
        if (c == '\n') c = ' ';
    return r;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: hostclient HOST\n");
        return 2;
    }
    pv_contact_t contact{};
    contact.type = PV_CONTACT_IP;
    contact.point.IP_point.name = argv[1];
    mc_sess_hndl_t s = MC_NO_HANDLE;
    int rc = mc_start_session_1(&contact, 1, MC_SESSION_OPTS_NONE, &s);
    std::printf("start rc=%d error=%s\n", rc, rc != 0 ? error_text().c_str() : "");
    if (rc == 0) std::printf("end rc=%d\n", mc_end_session_1(s));
    std::fflush(stdout);
    return 0;
}
