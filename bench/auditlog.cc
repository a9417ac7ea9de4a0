// Starting the audit log of 10,000 records: the check of a sound log and
// the recovery of a damaged one, against the raw system calls a rebuild
// cannot avoid (reading the file, writing a copy, fsync and rename),
// measured in the same run.
#include "audit_log.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "scratch.h"

namespace {

constexpr uint32_t kRecords = 10000;

struct Schema : AuditLogSchema {
    bool hasSubsystem(uint32_t ss) override { return ss == 0; }
    bool templateTypes(uint32_t, uint32_t tp, std::vector<pv_data_type_t> &types) override {
        if (tp != 1) return false;
        types = {PV_CHAR_PTR, PV_UINT32};
        return true;
    }
    void resetCounts() override {}
    void recordCounted(uint32_t, int64_t, uint32_t) override {}
    void recordRemoved(uint32_t, uint32_t) override {}
};

struct Files {
    std::string dir, log, sound, damaged;
    Files() {
        dir = bench_scratch::MakeDir("pv-auditlog-bench");
        log = dir + "/auditlog";
        sound = dir + "/sound";
        damaged = dir + "/damaged";
        Schema schema;
        {
            AuditLog a(schema, sound.c_str());
            a.prepareFile();
            for (uint32_t i = 0; i < kRecords; ++i) {
                pv_value_t text{}, number{};
                text.ptr_char = const_cast<char *>("record text");
                number.val_uint32 = i;
                uint32_t length = kAuditFixedBody + 16 + auditItemSize(PV_CHAR_PTR, text);
                char *data = static_cast<char *>(a.getMemMap()->alloc(length + 20, 1));
                uint32_t rec = a.recordOffset(data);
                char *body = data + sizeof(RecHdr);
                memset(body, 0, kAuditFixedBody);
                store64(body + kAuditTimeAt, i);
                store64(body + kAuditSeqAt, i + 1);
                store32(body + kAuditTemplateAt, 1);
                uint32_t item = rec + sizeof(RecHdr) + kAuditFixedBody + 16;
                auditPutSlot(body + kAuditFixedBody, PV_CHAR_PTR, text, item);
                auditPutSlot(body + kAuditFixedBody + 8, PV_UINT32, number, 0);
                auditPutItem(a.record(item), PV_CHAR_PTR, text);
                a.sealRecord(rec, length);
                a.linkRecord(rec);
            }
            a.getMapHdr()->lastSeq = kRecords;
        }
        std::filesystem::copy_file(sound, damaged);
        CMemMapV1 m(damaged.c_str(), kAuditUserArea, 0, nullptr);
        reinterpret_cast<AuditMapHdr *>(m.pItsUserHdr)->first = 0;
    }
    ~Files() { std::filesystem::remove_all(dir); }
};

Files &files() {
    static Files f;
    return f;
}

void start(benchmark::State &state, const std::string &from) {
    Schema schema;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::copy_file(from, files().log,
                                   std::filesystem::copy_options::overwrite_existing);
        state.ResumeTiming();
        AuditLog log(schema, files().log.c_str());
        log.prepareFile();
        if (log.getNumRecords() != kRecords) state.SkipWithError("records lost");
    }
}

void BM_StartSound(benchmark::State &state) { start(state, files().sound); }
void BM_Recover(benchmark::State &state) { start(state, files().damaged); }

// What any rebuild costs at least: the old file read, a new one written
// and synced, and renamed over the old.
void BM_CopyAndRename(benchmark::State &state) {
    std::vector<char> buf(std::filesystem::file_size(files().damaged));
    const std::string bak = files().log + ".bak";
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::copy_file(files().damaged, files().log,
                                   std::filesystem::copy_options::overwrite_existing);
        state.ResumeTiming();
        int in = open(files().log.c_str(), O_RDONLY);
        if (read(in, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) abort();
        close(in);
        int out = open(bak.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (write(out, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) abort();
        fsync(out);
        close(out);
        rename(bak.c_str(), files().log.c_str());
    }
}

}  // namespace

BENCHMARK(BM_StartSound)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Recover)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyAndRename)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
