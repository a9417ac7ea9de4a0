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

#include "error_line.h"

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
    std::printf("start rc=%d error=%s\n", rc, rc != 0 ? error_line().c_str() : "");
    if (rc == 0) std::printf("end rc=%d\n", mc_end_session_1(s));
    std::fflush(stdout);
    return 0;
}
