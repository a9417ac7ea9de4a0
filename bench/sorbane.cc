// Sorbane beside OpenSSL's libcrypto doing the same work in the same run.
// Each item runs as <item>/sorbane and <item>/openssl; a table of the
// throughput ratios (Sorbane / OpenSSL) follows the usual report.
//
// OpenSSL uses the processor's SHA and AES instructions where it finds them;
// to set Sorbane beside OpenSSL's portable code instead, run with
// OPENSSL_ia32cap="~0x200000200000000:~0x20000000".
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <pv/sorbane.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Each digest and cipher iteration works on one buffer of this size. It must stay a multiple of
// 16, because the CBC items run without padding: 16384 bytes are 1024 AES blocks or 2048 DES
// blocks.
constexpr size_t kBuf = 16384;

std::mt19937 &rng() {
    // The fixed seed repeats the same byte sequence in each run of the program. All callers draw
    // from this one generator, so what a benchmark gets depends on which draws came before it.
    static std::mt19937 g(7);
    return g;
}
// Keeps the low eight bits of a draw. It takes no arguments because rsa1024 also hands it to
// Quib_rsaKeyGen as the source of random bytes.
uint8_t source() { return uint8_t(rng()()); }
std::vector<uint8_t> randomBytes(size_t n) {
    std::vector<uint8_t> b(n);
    for (auto &x : b) x = source();
    return b;
}

// ---- digests ---------------------------------------------------------------

void Md5Sorbane(benchmark::State &st) {
    auto buf = randomBytes(kBuf);
    uint8_t d[16];
    for (auto _ : st) {
        Quib_md5(nullptr, buf.data(), kBuf, d);
        benchmark::DoNotOptimize(d);
    }
    // The library turns this total into the bytes_per_second counter, which RatioReporter looks up
    // first.
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kBuf));
}

void Sha1Sorbane(benchmark::State &st) {
    auto buf = randomBytes(kBuf);
    uint8_t d[20];
    for (auto _ : st) {
        Quib_sha(nullptr, buf.data(), kBuf, d);
        benchmark::DoNotOptimize(d);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kBuf));
}

// Serves both the MD5 and SHA-1 items, so the output buffer has room for the largest digest
// OpenSSL knows.
void DigestOpenssl(benchmark::State &st, const EVP_MD *md) {
    auto buf = randomBytes(kBuf);
    uint8_t d[EVP_MAX_MD_SIZE];
    unsigned n;
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    for (auto _ : st) {
        // The init belongs inside the loop: the final call finishes the context, and each
        // iteration has to be one whole digest, as on the Sorbane side. Only allocating the
        // context stays untimed.
        EVP_DigestInit_ex(c, md, nullptr);
        EVP_DigestUpdate(c, buf.data(), kBuf);
        EVP_DigestFinal_ex(c, d, &n);
        benchmark::DoNotOptimize(d);
    }
    EVP_MD_CTX_free(c);
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kBuf));
}

// ---- ciphers ---------------------------------------------------------------

void CipherOpenssl(benchmark::State &st, const EVP_CIPHER *ci, size_t keyLen) {
    // The IV is 16 bytes for every cipher: AES uses all of it, DES the first eight, and RC4 none.
    auto key = randomBytes(keyLen), iv = randomBytes(16), buf = randomBytes(kBuf);
    std::vector<uint8_t> out(kBuf + 64);
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    // The cipher is chosen without a key first, so that the key length can be set before the key
    // arrives. That matters for RC4, whose key length varies; for AES and DES, keyLen must equal
    // the cipher's own.
    EVP_EncryptInit_ex(c, ci, nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_set_key_length(c, int(keyLen));
    EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), iv.data());
    EVP_CIPHER_CTX_set_padding(c, 0);
    int n;
    for (auto _ : st) {
        // No final call is needed: the input is whole blocks, so each update writes all kBuf
        // bytes. The chaining state carries over from one iteration to the next.
        EVP_EncryptUpdate(c, out.data(), &n, buf.data(), int(kBuf));
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(c);
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kBuf));
}

void AesCbcSorbane(benchmark::State &st) {
    auto key = randomBytes(16), iv = randomBytes(16), buf = randomBytes(kBuf);
    std::vector<uint8_t> out(kBuf);
    Quib_aesKey_t ks;
    // The key schedule is built once before the loop, so only the encryption is timed, as in
    // CipherOpenssl.
    Quib_aesKey(key.data(), 16, &ks, 16);
    for (auto _ : st) {
        Quib_aes(0, &ks, iv.data(), buf.data(), out.data(), kBuf);
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kBuf));
}

void DesCbcSorbane(benchmark::State &st, int keys) {
    // DES keys are 8 bytes each: keys = 1 draws 8 bytes and keys = 3 draws 24, the same lengths
    // the OpenSSL items pass as keyLen.
    auto key = randomBytes(8 * size_t(keys)), iv = randomBytes(8), buf = randomBytes(kBuf);
    std::vector<uint8_t> out(kBuf);
    Quib_desKey_t ks;
    Quib_desKey(key.data(), keys, &ks);
    for (auto _ : st) {
        Quib_des(0, &ks, iv.data(), buf.data(), out.data(), kBuf);
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kBuf));
}

void Rc4Sorbane(benchmark::State &st) {
    auto key = randomBytes(16), buf = randomBytes(kBuf);
    std::vector<uint8_t> out(kBuf);
    Quib_rc4_t s;
    Quib_rc4Key(key.data(), 16, &s);
    for (auto _ : st) {
        Quib_rc4(&s, buf.data(), out.data(), kBuf);
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kBuf));
}

// ---- RSA and modular power ---------------------------------------------------

struct RsaKeys {
    // Both keys in Sorbane's own byte layout: a 3-byte header, then the numbers at fixed offsets.
    std::vector<uint8_t> priv, pub;
    // The same key for OpenSSL. The struct has no destructor, so copying it copies only the
    // pointer; the benchmarks borrow the key and must not free it.
    EVP_PKEY *pkey = nullptr;
};

// Reads n big-endian bytes into a new BIGNUM, which the caller frees.
BIGNUM *bin(const uint8_t *p, size_t n) { return BN_bin2bn(p, int(n), nullptr); }

// One 1024-bit CRT key made by Sorbane, also loaded into OpenSSL.
const RsaKeys &rsa1024() {
    // Built once, by whichever RSA benchmark runs first. The callers ask for it before their timed
    // loops, so key generation is never measured.
    static RsaKeys k = [] {
        RsaKeys r;
        uint8_t *priv =
            Quib_rsaKeyGen(1024, QUIB_RSA_CRT, Quib_RSA_PUB_EXP_FERMAT4, nullptr, source);
        uint8_t *pub = Quib_rsaMakePublicKey(priv, Quib_RSA_PUB_EXP_FERMAT4, nullptr);
        // A 1024-bit key has 512-bit primes, so each of the five CRT numbers takes 64 bytes: 3 + 5
        // * 64 = 323 bytes. The public key is 3 + 128 + 4 = 135.
        r.priv.assign(priv, priv + 3 + 5 * 64);
        r.pub.assign(pub, pub + 3 + 128 + 4);
        const uint8_t *o = priv + 3;
        // The private numbers lie in the order p, q, dp, dq, qi, at offsets 0, 64, 128, 192 and
        // 256 after the header. The modulus comes from the public key.
        BIGNUM *p = bin(o, 64), *q = bin(o + 64, 64), *dp = bin(o + 128, 64),
               *dq = bin(o + 192, 64), *qi = bin(o + 256, 64), *n = bin(pub + 3, 128);
        // The CRT layout holds no private exponent, so d is computed as the inverse of e modulo
        // (p-1)(q-1). With p = 5, q = 11 and e = 3, phi is 40 and d is 27, since 3 * 27 = 81 = 2 *
        // 40 + 1. The subtractions work on copies because p and q themselves are pushed below.
        BIGNUM *e = BN_new(), *d, *phi = BN_new(), *p1 = BN_dup(p), *q1 = BN_dup(q);
        // Must be the exponent the key was generated with, the Fermat number 2^16 + 1.
        BN_set_word(e, 65537);
        BN_CTX *c = BN_CTX_new();
        BN_sub_word(p1, 1);
        BN_sub_word(q1, 1);
        BN_mul(phi, p1, q1, c);
        d = BN_mod_inverse(nullptr, e, phi, c);
        OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qi);
        // The builder only refers to the pushed numbers until this call copies them, so they may
        // not be freed earlier.
        OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY_CTX *pc = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        EVP_PKEY_fromdata_init(pc);
        // Importing a key pair brings in the public and private parts, so one handle serves both
        // encryption and decryption.
        EVP_PKEY_fromdata(pc, &r.pkey, EVP_PKEY_KEYPAIR, params);
        EVP_PKEY_CTX_free(pc);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
        for (BIGNUM *b : {p, q, dp, dq, qi, n, e, d, phi, p1, q1}) BN_free(b);
        BN_CTX_free(c);
        free(priv);
        free(pub);
        return r;
    }();
    return k;
}

std::vector<uint8_t> rsaMessage() {
    // As long as the modulus, which OpenSSL demands of its input when padding is off.
    auto m = randomBytes(128);
    m[0] &= 0x3f;  // below the modulus, whose top two bits are set
    return m;
}

void RsaSorbane(benchmark::State &st, bool priv) {
    const RsaKeys &k = rsa1024();
    auto m = rsaMessage();
    for (auto _ : st) {
        benchmark::DoNotOptimize(Quib_rsa(priv ? k.priv.data() : k.pub.data(), m.data()));
        // The call gets the message buffer and no separate output, so the top bits are cleared
        // again to keep the next input below the modulus: a first byte of 0xd5 becomes 0x15.
        m[0] &= 0x3f;
    }
    st.SetItemsProcessed(int64_t(st.iterations()));
}

void RsaOpenssl(benchmark::State &st, bool priv) {
    const RsaKeys &k = rsa1024();
    auto m = rsaMessage();
    std::vector<uint8_t> out(128);
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k.pkey, nullptr);
    // Without padding, decrypting is the bare private-key power and encrypting the bare public-key
    // one, the counterparts of Quib_rsa with either key. The padding can be set only after this
    // init.
    if (priv)
        EVP_PKEY_decrypt_init(c);
    else
        EVP_PKEY_encrypt_init(c);
    EVP_PKEY_CTX_set_rsa_padding(c, RSA_NO_PADDING);
    for (auto _ : st) {
        // Holds the buffer's capacity going in and the result's length coming out, so it is set
        // afresh each time.
        size_t n = out.size();
        if (priv)
            EVP_PKEY_decrypt(c, out.data(), &n, m.data(), m.size());
        else
            EVP_PKEY_encrypt(c, out.data(), &n, m.data(), m.size());
        benchmark::DoNotOptimize(out.data());
    }
    EVP_PKEY_CTX_free(c);
    st.SetItemsProcessed(int64_t(st.iterations()));
}

struct ModexpInput {
    std::vector<uint8_t> a, e, m;
};
const ModexpInput &modexpInput() {
    // Both sides share this one set of numbers, because the cost of a modular power depends on the
    // exponent's bits.
    static ModexpInput in = [] {
        ModexpInput x{randomBytes(128), randomBytes(128), randomBytes(128)};
        // Setting the top bit makes the modulus a full 1024 bits, and the lowest bit makes it odd,
        // as Montgomery multiplication requires. Clearing the base's top bit keeps it below the
        // modulus.
        x.m[0] |= 0x80;
        x.m[127] |= 1;
        x.a[0] &= 0x7f;
        return x;
    }();
    return in;
}

void ModexpSorbane(benchmark::State &st) {
    const ModexpInput &in = modexpInput();
    bignum_t a = bn_fromData(1, in.a.data(), 128, nullptr);
    bignum_t e = bn_fromData(1, in.e.data(), 128, nullptr);
    bignum_t m = bn_fromData(1, in.m.data(), 128, nullptr);
    // One result variable serves all iterations and is freed once, with the inputs.
    bignum_t r = nullptr;
    for (auto _ : st) benchmark::DoNotOptimize(bn_power(a, e, m, &r));
    for (bignum_t x : {a, e, m, r}) bn_free(x);
    st.SetItemsProcessed(int64_t(st.iterations()));
}

void ModexpOpenssl(benchmark::State &st) {
    const ModexpInput &in = modexpInput();
    BIGNUM *a = bin(in.a.data(), 128), *e = bin(in.e.data(), 128), *m = bin(in.m.data(), 128);
    BIGNUM *r = BN_new();
    BN_CTX *c = BN_CTX_new();
    for (auto _ : st) benchmark::DoNotOptimize(BN_mod_exp(r, a, e, m, c));
    for (BIGNUM *x : {a, e, m, r}) BN_free(x);
    BN_CTX_free(c);
    st.SetItemsProcessed(int64_t(st.iterations()));
}

// Collects the rates of each pair and prints their ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        // The usual report comes first; the loop below only records rates for the table that
        // Finalize prints.
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            std::string name = r.benchmark_name();
            // Splits at the last slash: "Md5/openssl" is item "Md5", side "openssl". Names without
            // a slash stay out of the table.
            auto slash = name.rfind('/');
            if (slash == std::string::npos) continue;
            double rate = 0;
            // The RSA and modular power items set no byte count, so their rate is found under
            // items_per_second. With neither counter the rate stays 0.
            auto it = r.counters.find("bytes_per_second");
            if (it == r.counters.end()) it = r.counters.find("items_per_second");
            if (it != r.counters.end()) rate = it->second;
            // Repeated runs of one name overwrite each other, so the last one counts. Aggregates
            // get a suffix such as "sorbane_mean" and so never replace the plain entry.
            rates_[name.substr(0, slash)][name.substr(slash + 1)] = rate;
            if (std::find(order_.begin(), order_.end(), name.substr(0, slash)) == order_.end())
                order_.push_back(name.substr(0, slash));
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        printf("\n%-16s %14s %14s %8s\n", "item", "sorbane", "openssl", "ratio");
        for (const std::string &item : order_) {
            auto &m = rates_[item];
            // The unit follows from the item's name alone. A new item that counts operations
            // instead of bytes has to be added here, or its rate is scaled as bytes.
            bool bytes =
                item.find("Rsa") == std::string::npos && item.find("Modexp") == std::string::npos;
            double s = m["sorbane"], o = m["openssl"];
            // Bytes are shown in units of 2^20: 524288000 bytes per second print as 500.0MB.
            double scale = bytes ? 1.0 / (1 << 20) : 1.0;
            // A side that did not run, say because of a filter, reads as 0 from the map; the ratio
            // then prints as 0.00 instead of dividing by zero.
            printf("%-16s %12.1f%s %12.1f%s %8.2f\n", item.c_str(), s * scale, bytes ? "MB" : "/s",
                   o * scale, bytes ? "MB" : "/s", o > 0 ? s / o : 0.0);
        }
    }

  private:
    // Rates by item, then by side.
    std::map<std::string, std::map<std::string, double>> rates_;
    // Items in the order they first ran, since the map would list them alphabetically.
    std::vector<std::string> order_;
};

}  // namespace

// The two names of a pair must agree up to the last slash, and the ends must be exactly "sorbane"
// and "openssl", or the table cannot match them.
BENCHMARK(Md5Sorbane)->Name("Md5/sorbane");
// The argument is evaluated at registration, before main runs. OpenSSL looks up the implementation
// only when the benchmark initialises its context, by which time the providers are loaded.
BENCHMARK_CAPTURE(DigestOpenssl, md5, EVP_md5())->Name("Md5/openssl");
BENCHMARK(Sha1Sorbane)->Name("Sha1/sorbane");
BENCHMARK_CAPTURE(DigestOpenssl, sha1, EVP_sha1())->Name("Sha1/openssl");
BENCHMARK(AesCbcSorbane)->Name("Aes128Cbc/sorbane");
BENCHMARK_CAPTURE(CipherOpenssl, aes, EVP_aes_128_cbc(), 16)->Name("Aes128Cbc/openssl");
BENCHMARK_CAPTURE(DesCbcSorbane, des, 1)->Name("DesCbc/sorbane");
BENCHMARK_CAPTURE(CipherOpenssl, des, EVP_des_cbc(), 8)->Name("DesCbc/openssl");
BENCHMARK_CAPTURE(DesCbcSorbane, des3, 3)->Name("Des3Cbc/sorbane");
BENCHMARK_CAPTURE(CipherOpenssl, des3, EVP_des_ede3_cbc(), 24)->Name("Des3Cbc/openssl");
BENCHMARK(Rc4Sorbane)->Name("Rc4/sorbane");
BENCHMARK_CAPTURE(CipherOpenssl, rc4, EVP_rc4(), 16)->Name("Rc4/openssl");
// true selects the private key, false the public one, on both sides.
BENCHMARK_CAPTURE(RsaSorbane, priv, true)->Name("Rsa1024Private/sorbane");
BENCHMARK_CAPTURE(RsaOpenssl, priv, true)->Name("Rsa1024Private/openssl");
BENCHMARK_CAPTURE(RsaSorbane, pub, false)->Name("Rsa1024Public/sorbane");
BENCHMARK_CAPTURE(RsaOpenssl, pub, false)->Name("Rsa1024Public/openssl");
BENCHMARK(ModexpSorbane)->Name("Modexp1024/sorbane");
BENCHMARK(ModexpOpenssl)->Name("Modexp1024/openssl");

int main(int argc, char **argv) {
    // Single DES and RC4 live in the legacy provider; naming one provider
    // drops the implicit default, so both are loaded.
    OSSL_PROVIDER *def = OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    benchmark::Initialize(&argc, argv);
    // Passed as the display reporter, so it receives the runs as they finish and prints the table
    // after the last.
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    // The providers must outlast the benchmarks, whose ciphers come from them.
    OSSL_PROVIDER_unload(legacy);
    OSSL_PROVIDER_unload(def);
    return 0;
}
