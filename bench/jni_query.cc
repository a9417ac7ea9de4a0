// A blocking query of 1,000 resources with 10 attributes each, answered by
// the scripted fake daemon: through Java (JNIqueryPSelect, one getter per
// resource, JNIfreeResponse, in a JVM this program creates) against the same
// query in C (mc_query_p_select_bp_1, mc_free_response_1). Each runs a fixed
// number of queries, one script step each; run it in the daemons' sandbox.
#include <benchmark/benchmark.h>
#include <jni.h>
#include <pv/mc.h>
#include <pv/testing/fakehub_client.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using fakehub::Answer;
using fakehub::Bytes;
using fakehub::FakeHub;
using fakehub::Step;

constexpr int kResources = 1000;
constexpr int kAttributes = 10;
constexpr int kQueries = 30;
constexpr uint32_t kCode = 0x00010001;

// Writes v in host byte order at any alignment; b must already reach at + 4 bytes.
void put(Bytes &b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }

// One query response: handle n and attributes a0 ... a9 holding n + i.
Answer answer(uint32_t n, bool last) {
    // The fixed part is 32 bytes plus ten 24-byte attribute entries, 272 in all. The names are
    // appended behind it, so the first lies at message offset 56 + 272 = 328.
    Bytes b(32 + 24 * kAttributes, 0);  // from offset 56: handle, ..., count at 84
    put(b, 0, n);
    put(b, 76 - 56, HUBCP_NO_OFFSET);
    put(b, 84 - 56, kAttributes);
    for (int i = 0; i < kAttributes; i++) {
        // Taken before the insert, while the size still marks where this name will start. Offsets
        // in the message count from its beginning, hence the 56; the second name, after the 3
        // bytes of "a0" and its NUL, is at 331.
        uint32_t name = 56 + (uint32_t)b.size();
        char s[8];
        int len = snprintf(s, sizeof s, "a%d", i);
        b.insert(b.end(), s, s + len + 1);
        size_t at = 32 + 24 * (size_t)i;
        put(b, at, name);
        put(b, at + 4, (uint32_t)i);
        put(b, at + 8, PV_INT32);
        put(b, at + 16, n + (uint32_t)i);
    }
    Answer a;
    // Only the final resource carries the flag that ends the response.
    a.flags = last ? HUBCP_RSP_FLAG_LAST : 0;
    a.body = b;
    return a;
}

// Builds a daemon whose script is the handshake followed by one step per query. The answers are
// built once and reused for each later hub. It is already listening and started on return, so the
// caller can open its session at once.
std::unique_ptr<FakeHub> start_hub() {
    static std::vector<Answer> answers = [] {
        std::vector<Answer> v;
        for (int n = 0; n < kResources; n++) v.push_back(answer((uint32_t)n, n == kResources - 1));
        return v;
    }();
    std::vector<Step> script = fakehub::handshake(kCode);
    for (int q = 0; q < kQueries; q++) script.push_back(Step{{HUBCP_CMD_QUERY_P_SELECT}, answers});
    auto h = std::make_unique<FakeHub>(script);
    h->listen_local();
    h->start();
    return h;
}

// The node's cluster and security files.
void prepare_node() {
    fakehub::write_cluster_files("cid1");
    // The same code goes into the scripted handshake, so the two must stay equal.
    fakehub::write_test_mechanism(PVSEC_TEST_MPM, kCode);
}

const char *kNames[kAttributes] = {"a0", "a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9"};

void BM_QueryC(benchmark::State &state) {
    // The node's files are written before the hub starts and the session opens. Each run gets a
    // hub of its own, with a full script.
    prepare_node();
    auto hub = start_hub();
    mc_sess_hndl_t s = MC_NO_HANDLE;
    if (mc_start_session_1(nullptr, 0, 0, &s) != 0) {
        state.SkipWithError("no session with the fake daemon");
        return;
    }
    for (auto _ : state) {
        mc_query_rsp_t *r = nullptr;
        pv_uint32_t n = 0;
        if (mc_query_p_select_bp_1(s, &r, &n, "PV.Fixture", nullptr, kNames, kAttributes) != 0 ||
            n != kResources) {
            state.SkipWithError("query failed");
            break;
        }
        // Reads the last attribute of the last resource, which holds 999 + 9 = 1008. The response
        // belongs to this loop and is freed on each pass, so the time includes the release.
        benchmark::DoNotOptimize(r[n - 1].mc_attrs[kAttributes - 1].mc_at_value.val_int32);
        mc_free_response_1(r);
    }
    state.SetItemsProcessed(state.iterations() * kResources);
    mc_end_session_1(s);
    hub->finish();
}

JNIEnv *jvm_env() {
    // A process can create only one JVM, so it is made on first use and kept. The JNIEnv is valid
    // only on the thread that created it. A failed creation is remembered as null too, and isn't
    // tried again.
    static JNIEnv *env = [] {
        static char cp[] = "-Djava.class.path=" STANDINS_JAR;
        static char lp[] = "-Djava.library.path=" HUBJNI_DIR;
        JavaVMOption opts[2] = {{cp, nullptr}, {lp, nullptr}};
        // JNI_FALSE makes the creation fail on an option the JVM doesn't recognise.
        JavaVMInitArgs args{JNI_VERSION_1_8, 2, opts, JNI_FALSE};
        JavaVM *vm = nullptr;
        void *e = nullptr;
        return JNI_CreateJavaVM(&vm, &e, &args) == JNI_OK ? static_cast<JNIEnv *>(e) : nullptr;
    }();
    return env;
}

void BM_QueryJava(benchmark::State &state) {
    JNIEnv *env = jvm_env();
    if (!env) {
        state.SkipWithError("no JVM");
        return;
    }
    prepare_node();
    auto hub = start_hub();
    jclass api = env->FindClass("com/zel/pavo/hubjni/McApi");
    jclass holder = env->FindClass("com/zel/pavo/hubjni/McCArrayHolder");
    jclass str = env->FindClass("java/lang/String");
    if (!api || !holder || !str) {
        // ExceptionDescribe prints the pending exception and also clears it.
        env->ExceptionDescribe();
        state.SkipWithError("no stand-in classes");
        return;
    }
    // The strings are JNI signatures and must match the Java declarations exactly; J is a long,
    // which carries the session handle and the response address.
    jmethodID start =
        env->GetStaticMethodID(api, "JNIstartSession", "([Lcom/zel/pavo/util/PvContactPoint;I)J");
    jmethodID end = env->GetStaticMethodID(api, "JNIendSession", "(J)V");
    jmethodID query = env->GetStaticMethodID(
        api, "JNIqueryPSelect",
        "(JLjava/lang/String;Ljava/lang/String;[Ljava/lang/String;J)Lcom/zel/pavo/hubjni/"
        "McCArrayHolder;");
    jmethodID get =
        env->GetStaticMethodID(api, "JNIgetQueryRsp", "(JI)Lcom/zel/pavo/hubjni/McQueryRsp;");
    jmethodID release = env->GetStaticMethodID(api, "JNIfreeResponse", "(J)V");
    jfieldID address = env->GetFieldID(holder, "address", "J");
    jfieldID count = env->GetFieldID(holder, "count", "I");
    jlong s = env->CallStaticLongMethod(api, start, nullptr, 0);
    // A long result has no value reserved for failure, so the pending exception is what tells.
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        state.SkipWithError("no session with the fake daemon");
        return;
    }
    jstring cls = env->NewStringUTF("PV.Fixture");
    jobjectArray names = env->NewObjectArray(kAttributes, str, nullptr);
    for (int i = 0; i < kAttributes; i++) {
        jstring n = env->NewStringUTF(kNames[i]);
        env->SetObjectArrayElement(names, i, n);
        env->DeleteLocalRef(n);
    }
    for (auto _ : state) {
        jobject h = env->CallStaticObjectMethod(api, query, s, cls, nullptr, names, jlong(0));
        if (!h || env->ExceptionCheck()) {
            env->ExceptionDescribe();
            state.SkipWithError("query failed");
            break;
        }
        // The holder gives the address of the response and its number of resources; the getter
        // takes that address with an index, and the release takes it alone.
        jlong at = env->GetLongField(h, address);
        jint n = env->GetIntField(h, count);
        for (jint i = 0; i < n; i++) {
            jobject r = env->CallStaticObjectMethod(api, get, at, i);
            benchmark::DoNotOptimize(r);
            // This native code never returns to Java during the loop, so local references would
            // pile up, 30,000 over 30 queries, unless deleted here.
            env->DeleteLocalRef(r);
        }
        // Must follow the last getter, which still needs the address. Coming before the count
        // check, it also releases a short answer.
        env->CallStaticVoidMethod(api, release, at);
        env->DeleteLocalRef(h);
        if (n != kResources) {
            state.SkipWithError("short answer");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kResources);
    env->CallStaticVoidMethod(api, end, s);
    // The environment is shared by later runs, so an exception from ending the session must not
    // stay pending.
    env->ExceptionClear();
    hub->finish();
}

}  // namespace

// The iteration count is fixed to match the script, which has exactly kQueries query steps. Real
// time is used because a blocking query spends part of its time waiting for the daemon, which CPU
// time would miss.
BENCHMARK(BM_QueryC)->Iterations(kQueries)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryJava)->Iterations(kQueries)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
