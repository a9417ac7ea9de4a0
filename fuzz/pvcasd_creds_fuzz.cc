// The daemon's checking path on presented credentials, with one fixed key
// pair whose public half the trusted host list holds for "hosta". The first
// byte picks what the rest is: even, the credentials record as it comes off
// the wire; odd, a plaintext that the harness encrypts with the private key
// first, so the strict plaintext reader and the target checks see bytes that
// decrypt. Every answer is one of the service's codes, an accepted
// credential names its maker, and it is never accepted twice.
#include <pv/has.h>
#include <pv/sorbane.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cas_int.h"
#include "hba.h"

namespace {

std::vector<std::uint8_t> priv_blob;

// A fixed stream, so the key is the same on every run.
std::uint32_t seed = 0x2545F491u;
std::uint8_t fixed_byte() {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<std::uint8_t>(seed >> 24);
}

std::time_t fixed_now() { return 1'700'000'000; }
int fixed_host(std::string *name) {
    *name = "hostb";
    return 0;
}
int alias(const char *name, bool *match) {
    *match = std::strcmp(name, "hostb-if") == 0;
    return 0;
}
const hba_host_hooks hooks = {fixed_now, fixed_host, alias};

void setup() {
    static char dir[] = "/tmp/pvcasd_creds_fuzz.XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    // The key files go with the run (libFuzzer ends it with exit).
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    });
    const std::string d = dir;
    if (sec_set_host_file_names((d + "/qkf").c_str(), (d + "/pkf").c_str(), (d + "/thl").c_str()))
        std::abort();
    std::uint8_t priv[2 * 64 + 3], pub[64 + 5];
    if (!Quib_rsaKeyGen(512, QUIB_RSA_PRIVATE, Quib_RSA_PUB_EXP_3, priv, fixed_byte) ||
        !Quib_rsaMakePublicKey(priv, Quib_RSA_PUB_EXP_3, pub))
        std::abort();
    priv_blob.assign(priv, priv + sizeof priv);
    // The list is kept in place, so it has to exist first.
    std::FILE *f = std::fopen((d + "/thl").c_str(), "w");
    if (!f) std::abort();
    std::fclose(f);
    sec_buffer_t token = nullptr;
    if (sec_create_host_token("hosta", sizeof pub, pub, SEC_HAS_RSA512, &token) ||
        sec_store_host_token("hosta", token))
        std::abort();
    sec_release_host_token(&token);
    hba__set_host_hooks(&hooks);
}

std::vector<std::uint8_t> wrap(const std::uint8_t *plain, std::size_t n) {
    if (n == 0) return {};
    sec_buffer_desc key{static_cast<pv_int32_t>(priv_blob.size()), priv_blob.data()};
    sec_buffer_desc data{static_cast<pv_int32_t>(n), std::malloc(n)};
    std::memcpy(data.value, plain, n);
    if (hba__crypt_encdata(&key, &data)) std::abort();
    hba_creds_t c{};
    c.cred_magic = HBA_CRED_MAGIC;
    c.cred_version = 1;
    char host[] = "hosta";
    c.cred_hname = {sizeof host, host};
    c.cred_encdata = data;
    sec_buffer_desc out{};
    if (hba_marshal_creds(&c, &out)) std::abort();
    cas__wipe(&data);
    auto *p = static_cast<std::uint8_t *>(out.value);
    std::vector<std::uint8_t> v(p, p + out.length);
    cas__wipe(&out);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const bool ready = (setup(), true);
    (void)ready;
    if (size < 1 || size > 4096) return 0;
    std::vector<std::uint8_t> creds =
        (data[0] & 1) ? wrap(data + 1, size - 1) : std::vector<std::uint8_t>(data + 1, data + size);
    if (creds.empty()) return 0;
    hba__clear_replay_set();
    sec_buffer_desc in{static_cast<pv_int32_t>(creds.size()), creds.data()};
    hba_checked out;
    int rc = hba__check_creds("root", "hostb", &in, &out);
    switch (rc) {
        case 0:
            if (out.host != "hosta") std::abort();
            {
                hba_checked again;
                if (hba__check_creds("root", "hostb", &in, &again) != CAS_E_NOTARGET) std::abort();
            }
            break;
        case CAS_E_BADARG:
        case CAS_E_NOMEM:
        case CAS_E_HOSTDIFF:
        case CAS_E_NOTARGET:
        case 16:
        case CAS_E_INTERNAL:
        case CAS_E_ICONV:
        case 29:
        case CAS_E_MISMATCH:
            break;
        default:
            std::abort();
    }
    cu_set_no_error_1();
    return 0;
}
