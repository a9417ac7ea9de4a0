// A client of this host's hubd for the service event test, one command a run:
//   seclient define CODE PARTITION STATUS [H0 H1 H2 H3 H4]
//       defines a ZEL.ServiceEvent (not a call-home candidate) whose one
//       Nodes element names machine 9117-570 10ABCDE, the partition and,
//       when given, the partition's own event handle (five hexadecimal
//       words); prints "handle H0 H1 H2 H3 H4" and "errnum=N MESSAGE"
//   seclient status H0 H1 H2 H3 H4   ->  "Status=TEXT" and the handle its
//       first Nodes element names ("node H0 H1 H2 H3 H4"), or "errnum=N"
// Exit 0 when the calls returned, 1 otherwise, 2 on a usage error.
#include <pv/mc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "node_value.h"

namespace {

bool parseHandle(char **words, pv_resource_handle_t *h) {
    pv_uint32_t w[5];
    for (int i = 0; i < 5; ++i) {
        char *end = nullptr;
        w[i] = static_cast<pv_uint32_t>(std::strtoul(words[i], &end, 16));
        if (end == words[i] || *end != '\0') return false;
    }
    static_assert(sizeof(pv_resource_handle_t) == sizeof w, "a handle is five words");
    std::memcpy(h, w, sizeof w);
    return true;
}

void printWords(const pv_resource_handle_t &h) {
    pv_uint32_t w[5];
    std::memcpy(w, &h, sizeof w);
    std::printf("0x%08x 0x%08x 0x%08x 0x%08x 0x%08x\n", w[0], w[1], w[2], w[3], w[4]);
}

void printHandle(const pv_resource_handle_t &h) {
    std::printf("handle ");
    printWords(h);
}

}  // namespace

int main(int argc, char **argv) {
    const std::string verb = argc > 1 ? argv[1] : "";
    bool define = verb == "define" && (argc == 5 || argc == 10);
    bool status = verb == "status" && argc == 7;
    if (!define && !status) {
        std::fprintf(stderr,
                     "usage: seclient define CODE PARTITION STATUS [H0..H4] | status H0..H4\n");
        return 2;
    }
    pv_resource_handle_t target{};
    if ((define && argc == 10 && !parseHandle(argv + 5, &target)) ||
        (status && !parseHandle(argv + 2, &target))) {
        std::fprintf(stderr, "seclient: a handle is five hexadecimal words\n");
        return 2;
    }
    mc_sess_hndl_t s{};
    if (mc_start_session_1(nullptr, 0, MC_SESSION_OPTS_NONE, &s) != 0) {
        std::printf("no session\n");
        return 1;
    }
    int rc;
    if (define) {
        NodeValue n(argv[2]);
        n.sd->elements[8].value.ptr_char = argv[3];
        n.handle = target;
        mc_attribute_t attrs[3] = {};
        attrs[0].mc_at_name = const_cast<char *>("CallHomeCandidate");
        attrs[0].mc_at_dtype = PV_CHAR_PTR;
        attrs[0].mc_at_value.ptr_char = const_cast<char *>("No");
        attrs[1].mc_at_name = const_cast<char *>("Status");
        attrs[1].mc_at_dtype = PV_CHAR_PTR;
        attrs[1].mc_at_value.ptr_char = argv[4];
        attrs[2].mc_at_name = const_cast<char *>("Nodes");
        attrs[2].mc_at_dtype = PV_SD_PTR_ARRAY;
        attrs[2].mc_at_value.ptr_array = n.nodes;
        mc_define_rsrc_rsp_t *d = nullptr;
        rc = mc_define_resource_bp_1(s, &d, "ZEL.ServiceEvent", attrs, 3, nullptr);
        if (rc == 0 && d != nullptr) {
            printHandle(d->mc_rsrc_hndl);
            std::printf("errnum=%d %s\n", d->mc_error.mc_errnum,
                        d->mc_error.mc_error_msg != nullptr ? d->mc_error.mc_error_msg : "");
            mc_free_response_1(d);
        }
    } else {
        const pv_char_t *names[2] = {"Status", "Nodes"};
        mc_query_rsp_t *q = nullptr;
        rc = mc_query_p_handle_bp_1(s, &q, target, names, 2);
        if (rc == 0 && q != nullptr) {
            if (q->mc_error.mc_errnum != 0 || q->mc_attr_count < 2 ||
                q->mc_attrs[0].mc_at_dtype != PV_CHAR_PTR)
                std::printf("errnum=%d\n", q->mc_error.mc_errnum);
            else
                std::printf("Status=%s\n", q->mc_attrs[0].mc_at_value.ptr_char);
            const pv_array_t *nodes =
                q->mc_attr_count >= 2 && q->mc_attrs[1].mc_at_dtype == PV_SD_PTR_ARRAY
                    ? q->mc_attrs[1].mc_at_value.ptr_array
                    : nullptr;
            const pv_structured_data_t *first =
                nodes != nullptr && nodes->element_count > 0 ? nodes->elements[0].ptr_sd : nullptr;
            if (first != nullptr && first->element_count > 19 &&
                first->elements[19].data_type == PV_RSRC_HANDLE_PTR &&
                first->elements[19].value.ptr_rsrc_handle != nullptr) {
                std::printf("node ");
                printWords(*first->elements[19].value.ptr_rsrc_handle);
            }
            mc_free_response_1(q);
        }
    }
    mc_end_session_1(s);
    return rc == 0 ? 0 : 1;
}
