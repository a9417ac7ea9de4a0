// Test support: a schema of subsystems and templates held in maps, a
// scratch directory, and writers of records in both layouts.
#ifndef PV_AUDIT_FIXTURE_H
#define PV_AUDIT_FIXTURE_H

#include "audit_log.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct FakeSchema : AuditLogSchema {
    struct Stats {
        int64_t oldest = INT64_MAX;
        int64_t newest = 0;
        uint32_t count = 0;
        uint32_t size = 0;
    };
    std::map<uint32_t, std::map<uint32_t, std::vector<pv_data_type_t>>> subsystems;
    std::map<uint32_t, Stats> stats;

    bool hasSubsystem(uint32_t ss) override { return subsystems.count(ss) != 0; }
    bool templateTypes(uint32_t ss, uint32_t tp, std::vector<pv_data_type_t> &types) override {
        auto s = subsystems.find(ss);
        if (s == subsystems.end()) return false;
        auto t = s->second.find(tp);
        if (t == s->second.end()) return false;
        types = t->second;
        return true;
    }
    void resetCounts() override { stats.clear(); }
    void recordCounted(uint32_t ss, int64_t time, uint32_t size) override {
        Stats &s = stats[ss];
        s.oldest = std::min(s.oldest, time);
        s.newest = std::max(s.newest, time);
        ++s.count;
        s.size += size;
    }
    void recordRemoved(uint32_t ss, uint32_t size) override {
        Stats &s = stats[ss];
        --s.count;
        s.size -= size;
    }
};

// One element of FieldDefinitions: Name, Datatype, DisplayNameMsgId,
// DisplayName, DescriptionMsgId, Description, Properties.
struct FieldDef {
    std::vector<char> store;
    pv_structured_data_t *sd;
    FieldDef(const char *name, uint32_t type, uint32_t props, uint32_t count = 7) {
        store.assign(8 + 16 * 7, 0);
        sd = reinterpret_cast<pv_structured_data_t *>(store.data());
        sd->element_count = count;
        const pv_data_type_t types[7] = {PV_CHAR_PTR, PV_UINT32,   PV_UINT32, PV_CHAR_PTR,
                                         PV_UINT32,   PV_CHAR_PTR, PV_UINT32};
        for (int i = 0; i < 7; ++i) sd->elements[i].data_type = types[i];
        sd->elements[0].value.ptr_char = const_cast<char *>(name);
        sd->elements[1].value.val_uint32 = type;
        sd->elements[3].value.ptr_char = const_cast<char *>("Shown");
        sd->elements[5].value.ptr_char = const_cast<char *>("Said");
        sd->elements[6].value.val_uint32 = props;
    }
    FieldDef(const FieldDef &o)
        : store(o.store), sd(reinterpret_cast<pv_structured_data_t *>(store.data())) {}
};

// A FieldDefinitions array over the given definitions.
struct FieldDefs {
    explicit FieldDefs(std::vector<FieldDef> d) : defs(std::move(d)) {}
    std::vector<FieldDef> defs;
    std::vector<char> store;
    pv_array_t *array() {
        store.assign(8 + 8 * defs.size(), 0);
        auto *a = reinterpret_cast<pv_array_t *>(store.data());
        a->element_count = static_cast<uint32_t>(defs.size());
        for (size_t i = 0; i < defs.size(); ++i) a->elements[i].ptr_sd = defs[i].sd;
        return a;
    }
};

// One record's common values and field values.
struct Rec {
    uint32_t ss = 0;
    uint32_t tp = 0;
    int64_t time = 0;
    uint64_t seq = 0;  // 0: the next of the log's header
    uint32_t category = 0;
    std::vector<pv_value_t> values;
};

inline pv_value_t str(const char *s) {
    pv_value_t v{};
    v.ptr_char = const_cast<char *>(s);
    return v;
}
inline pv_value_t u32(uint32_t n) {
    pv_value_t v{};
    v.val_uint32 = n;
    return v;
}

// Body bytes of a record standing at file offset bodyAt.
inline std::string makeBody(const Rec &r, const std::vector<pv_data_type_t> &types,
                            uint32_t bodyAt) {
    uint32_t n = static_cast<uint32_t>(types.size());
    uint32_t size = kAuditFixedBody + kAuditSlot * n;
    for (uint32_t i = 0; i < n; ++i) size += auditItemSize(types[i], r.values[i]);
    std::string b(size, '\0');
    store64(&b[kAuditTimeAt], static_cast<uint64_t>(r.time));
    store32(&b[kAuditSubsystemAt], r.ss);
    store64(&b[kAuditSeqAt], r.seq);
    store32(&b[kAuditCategoryAt], r.category);
    store32(&b[kAuditTemplateAt], r.tp);
    uint32_t item = kAuditFixedBody + kAuditSlot * n;
    for (uint32_t i = 0; i < n; ++i) {
        auditPutSlot(&b[kAuditFixedBody + kAuditSlot * i], types[i], r.values[i], bodyAt + item);
        if (auditIsPointerType(types[i])) {
            auditPutItem(&b[item], types[i], r.values[i]);
            item += auditItemSize(types[i], r.values[i]);
        }
    }
    return b;
}

// Writes, seals, links and counts one record as an addition does; its
// record offset.
inline uint32_t writeRecord(AuditLog &log, FakeSchema &schema, Rec r) {
    std::vector<pv_data_type_t> types;
    EXPECT_TRUE(schema.templateTypes(r.ss, r.tp, types));
    AuditMapHdr *h = log.getMapHdr();
    if (r.seq == 0) r.seq = h->lastSeq + 1;
    uint32_t length = static_cast<uint32_t>(makeBody(r, types, 0).size());
    void *data = log.getMemMap()->alloc(length + sizeof(RecHdr), 1);
    EXPECT_NE(data, nullptr);
    uint32_t rec = log.recordOffset(data);
    std::string body = makeBody(r, types, rec + sizeof(RecHdr));
    memcpy(log.record(rec) + sizeof(RecHdr), body.data(), body.size());
    log.sealRecord(rec, length);
    log.linkRecord(rec);
    h = log.getMapHdr();
    if (r.seq > h->lastSeq) h->lastSeq = r.seq;
    schema.recordCounted(r.ss, r.time, log.getMemMap()->getBlkSize(data));
    log.incNumRecords();
    return rec;
}

// The records along the list: (sequence number, time).
inline std::vector<std::pair<uint64_t, int64_t>> walk(AuditLog &log) {
    std::vector<std::pair<uint64_t, int64_t>> out;
    uint32_t prev = 0;
    for (uint32_t off = log.getMapHdr()->first; off != 0;) {
        const RecHdr *r = reinterpret_cast<const RecHdr *>(log.record(off));
        EXPECT_EQ(r->prev, prev);
        const char *body = log.record(off) + sizeof(RecHdr);
        out.emplace_back(load64(body + kAuditSeqAt),
                         static_cast<int64_t>(load64(body + kAuditTimeAt)));
        prev = off;
        off = r->next;
        if (out.size() > 1000000) break;
    }
    EXPECT_EQ(log.getMapHdr()->last, prev);
    return out;
}

// The text of string field i of a record.
inline std::string fieldText(AuditLog &log, uint32_t rec, uint32_t i) {
    uint32_t at = load32(log.record(rec) + sizeof(RecHdr) + kAuditFixedBody + kAuditSlot * i);
    return log.record(at);
}

// A scratch directory removed at the end, and a schema with subsystem 0
// (template 1: a string and a number; template 2: no fields) and
// subsystem 3 (template 7: a string array).
class AuditTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/auditrm_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/auditlog";
        bak = path + ".bak";
        schema.subsystems[0][1] = {PV_CHAR_PTR, PV_UINT32};
        schema.subsystems[0][2] = {};
        schema.subsystems[3][7] = {PV_CHAR_PTR_ARRAY};
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    static bool exists(const std::string &p) { return access(p.c_str(), F_OK) == 0; }

    // A sound log of count records of template 0/1, times 10, 20, ...
    void writeLog(int count) {
        AuditLog log(schema, path.c_str());
        log.prepareFile();
        for (int i = 0; i < count; ++i)
            writeRecord(log, schema, Rec{0, 1, 10 * (i + 1), 0, 0, {str("rec"), u32(i)}});
    }

    std::string dir, path, bak;
    FakeSchema schema;
};

#endif
