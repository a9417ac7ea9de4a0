// The node's side of node authentication, outside the system: a node running
// on a machine asks the management server's hubd over TCP for access, signing
// its request with the machine's key (the key the console delivered to the
// machine), and checks the signed answer.
//
//   nodeauth SERVER set MTMS HEXKEY HOST    ->  "errnum=N MESSAGE", then
//       "answer=verified" when the server's token came back signed with the
//       key (the node then trusts that token for SERVER), else "answer=bad"
//   nodeauth SERVER clear MTMS HEXKEY HOST  ->  "errnum=N MESSAGE"
//   nodeauth SERVER define NAME             ->  "errnum=N MESSAGE" of defining
//       the ZEL.ManagedNode NAME on SERVER
// Exit 0 when the calls returned, 1 otherwise.
#include <pv/has.h>
#include <pv/mc.h>
#include <pv/sec_mac.h>
#include <pv/vok_sign.h>
#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string text(const mc_errnum_t &e) {
    return "errnum=" + std::to_string(e.mc_errnum) + " " +
           (e.mc_error_msg != nullptr ? e.mc_error_msg : "");
}

using Binary = std::unique_ptr<pv_binary_t, decltype(&std::free)>;

Binary binary(const void *bytes, size_t n) {
    Binary b(static_cast<pv_binary_t *>(std::calloc(1, sizeof(pv_binary_t) + n)), &std::free);
    b->length = static_cast<pv_uint32_t>(n);
    std::memcpy(b->data, bytes, n);
    return b;
}

pv_structured_data_element_t element(pv_binary_t *b) {
    pv_structured_data_element_t e{};
    e.data_type = PV_BINARY_PTR;
    e.value.ptr_binary = b;
    return e;
}

pv_structured_data_element_t element(const char *s) {
    pv_structured_data_element_t e{};
    e.data_type = PV_CHAR_PTR;
    e.value.ptr_char = const_cast<char *>(s);
    return e;
}

// The request: the signature of elements 1 to the last, then those.
std::unique_ptr<pv_structured_data_t, decltype(&std::free)> request(
    std::vector<pv_structured_data_element_t> elements, sec_buffer_t key, Binary *signature) {
    sec_buffer_desc sig{};
    if (VOK_COMMON::signSD(elements.data(), static_cast<int>(elements.size()), key, &sig) != 0)
        return {nullptr, &std::free};
    *signature = binary(sig.value, size_t(sig.length));
    sec_release_buffer(&sig);
    elements.insert(elements.begin(), element(signature->get()));
    std::unique_ptr<pv_structured_data_t, decltype(&std::free)> sd(
        static_cast<pv_structured_data_t *>(
            std::calloc(1, sizeof(pv_structured_data_t) + 16 * elements.size())),
        &std::free);
    sd->element_count = static_cast<pv_uint32_t>(elements.size());
    std::memcpy(sd->elements, elements.data(), 16 * elements.size());
    return sd;
}

// The answer's token, when its signature verifies under the key.
bool answerVerifies(const mc_class_action_rsp_t &r, sec_buffer_t key, sec_buffer_desc *token) {
    if (r.mc_count != 1 || r.mc_data == nullptr || r.mc_data[0] == nullptr) return false;
    const pv_structured_data_t *sd = r.mc_data[0];
    if (sd->element_count != 2 || sd->elements[0].data_type != PV_BINARY_PTR ||
        sd->elements[1].data_type != PV_BINARY_PTR)
        return false;
    sec_buffer_desc sig{};
    VOK_COMMON::binary2sec(sd->elements[1].value.ptr_binary, &sig);
    if (VOK_COMMON::verifySD(sd->elements, 1, key, &sig) != 0) return false;
    VOK_COMMON::binary2sec(sd->elements[0].value.ptr_binary, token);
    return true;
}

int action(mc_sess_hndl_t s, const char *server, bool set, const char *mtms, const char *hex,
           const char *host) {
    VOK_COMMON::SecBufferConvert convert;
    std::unique_ptr<unsigned char[]> keyBytes(convert.convertASCIIToKey(hex));
    if (keyBytes == nullptr || std::strlen(hex) != 16) {
        std::printf("bad key\n");
        return 1;
    }
    sec_buffer_desc key{8, keyBytes.get()};
    unsigned char nonce[16];
    if (getrandom(nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce)) return 1;
    Binary nonceValue = binary(nonce, sizeof nonce), token(nullptr, &std::free),
           signature(nullptr, &std::free);
    std::vector<pv_structured_data_element_t> elements = {element(nonceValue.get()), element(mtms)};
    if (set) {
        sec_buffer_t own = nullptr;
        if (sec_get_localhost_token(SEC_HAS_PUBLIC_KEY, &own) != 0) {
            std::printf("no public key of this host\n");
            return 1;
        }
        token = binary(own->value, size_t(own->length));
        sec_release_host_token(&own);
        elements.push_back(element(token.get()));
    }
    elements.push_back(element(host));
    auto sd = request(elements, &key, &signature);
    if (sd == nullptr) return 1;
    mc_class_action_rsp_t *r = nullptr;
    pv_uint32_t n = 0;
    int rc = mc_invoke_class_action_bp_1(s, &r, &n, "ZEL.NodeAuthenticate",
                                         set ? "SetAccess" : "ClearAccess", sd.get());
    if (rc != 0 || n < 1) {
        std::printf("no answer rc=%d\n", rc);
        return 1;
    }
    std::printf("%s\n", text(r[0].mc_error).c_str());
    if (set && r[0].mc_error.mc_errnum == 0) {
        sec_buffer_desc serverToken{};
        bool ok = answerVerifies(r[0], &key, &serverToken);
        // The node trusts the server's key from now on.
        if (ok) ok = sec_store_host_token(server, &serverToken) == 0;
        std::printf("answer=%s\n", ok ? "verified" : "bad");
    }
    mc_free_response_1(r);
    return 0;
}

int define(mc_sess_hndl_t s, const char *name) {
    char attr[] = "Hostname";
    mc_attribute_t a{};
    a.mc_at_name = attr;
    a.mc_at_dtype = PV_CHAR_PTR;
    a.mc_at_value.ptr_char = const_cast<char *>(name);
    mc_define_rsrc_rsp_t *d = nullptr;
    if (mc_define_resource_bp_1(s, &d, "ZEL.ManagedNode", &a, 1, nullptr) != 0 || d == nullptr)
        return 1;
    std::printf("%s\n", text(d->mc_error).c_str());
    mc_free_response_1(d);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: nodeauth SERVER set|clear MTMS HEXKEY HOST | define NAME\n");
        return 2;
    }
    const std::string verb = argv[2];
    if ((verb == "set" || verb == "clear") != (argc == 6) || (verb == "define" && argc != 4))
        return 2;
    pv_contact_t contact{};
    contact.type = PV_CONTACT_IP;
    contact.point.IP_point.name = argv[1];
    mc_sess_hndl_t s = MC_NO_HANDLE;
    if (mc_start_session_1(&contact, 1, MC_SESSION_OPTS_NONE, &s) != 0) {
        std::printf("no session\n");
        return 1;
    }
    int rc = verb == "define" ? define(s, argv[3])
             : verb == "set" || verb == "clear"
                 ? action(s, argv[1], verb == "set", argv[3], argv[4], argv[5])
                 : 2;
    std::fflush(stdout);
    mc_end_session_1(s);
    return rc;
}
