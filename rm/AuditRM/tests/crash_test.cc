// SIGKILL at arbitrary points of a loop of additions and deletions: the
// next start finds a sound (or recovered) log holding every record whose
// addition was answered and whose deletion was not.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "audit_fixture.h"
#include "audit_records.h"

namespace {

using CrashTest = AuditTest;

// The child: adds records (some times out of order, with strings and a
// number) and deletes every third one it added, each made durable the way
// the actions make it, writing "+seq" or "-seq" to fd once it would have
// been answered ("~seq" before a deletion starts). Never returns.
[[noreturn]] void workLoop(AuditLog &log, FakeSchema &schema, int fd, uint32_t seed) {
    std::mt19937 random(seed);
    const std::vector<pv_data_type_t> types = {PV_CHAR_PTR, PV_UINT32};
    std::vector<uint32_t> added;
    std::string text;
    for (uint32_t k = 0;; ++k) {
        text.assign(1 + random() % 300, static_cast<char>('a' + k % 26));
        pv_structured_data_element_t in[6] = {};
        in[0].value.val_int64 = static_cast<int64_t>(k * 10 + random() % 25);
        in[2].value.val_uint32 = 1;
        in[4].value.ptr_char = text.data();
        in[5].value.val_uint32 = k;
        uint64_t size = auditRecordSize(types, in + 4);
        log.wrlock_log();
        void *data = log.getMemMap()->alloc(static_cast<uint32_t>(size), 1);
        if (data == nullptr) _exit(3);
        uint32_t rec = log.putRecord(data, 0, types, in, static_cast<uint32_t>(size));
        schema.recordCounted(0, in[0].value.val_int64, log.getMemMap()->getBlkSize(data));
        log.incNumRecords();
        if (!log.syncRecord(rec)) _exit(4);
        uint64_t seq = log.getMapHdr()->lastSeq;
        log.unlock_log();
        std::string ack = "+" + std::to_string(seq) + "\n";
        if (write(fd, ack.data(), ack.size()) < 0) _exit(5);
        added.push_back(rec);
        if (k % 3 == 2) {
            uint32_t victim = added[random() % added.size()];
            log.wrlock_log();
            const char *body = log.record(victim) + sizeof(RecHdr);
            uint64_t gone = load64(body + kAuditSeqAt);
            // The deletion is under way from here: the record may go.
            ack = "~" + std::to_string(gone) + "\n";
            if (write(fd, ack.data(), ack.size()) < 0) _exit(5);
            log.removeRecord(victim);
            if (!log.syncAll()) _exit(6);
            log.unlock_log();
            std::erase(added, victim);
            ack = "-" + std::to_string(gone) + "\n";
            if (write(fd, ack.data(), ack.size()) < 0) _exit(5);
        }
    }
}

TEST_F(CrashTest, KilledAtRandomPointsOfAddingAndDeleting) {
    std::mt19937 random(20261227);
    std::set<uint64_t> kept;
    // Records whose deletion was answered, or that a kill during their
    // deletion took: none may ever come back.
    std::set<uint64_t> gone;
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(p[0]);
            AuditLog log(schema, path.c_str());
            log.prepareFile();
            workLoop(log, schema, p[1], static_cast<uint32_t>(round));
        }
        close(p[1]);
        // Kill after a random number of answers: the child is somewhere in
        // its next addition or deletion by then.
        std::string line;
        uint64_t leaving = 0;  // a deletion under way
        // Reads one answer; false at the end of the pipe.
        auto answer = [&] {
            char c;
            while (read(p[0], &c, 1) == 1) {
                if (c != '\n') {
                    line += c;
                    continue;
                }
                uint64_t seq = std::stoull(line.substr(1));
                if (line[0] == '+')
                    kept.insert(seq);
                else if (line[0] == '~')
                    leaving = seq;
                else {
                    kept.erase(seq);
                    gone.insert(seq);
                }
                line.clear();
                return true;
            }
            return false;
        };
        for (uint32_t answers = random() % 12; answers > 0 && answer(); --answers) {
        }
        kill(pid, SIGKILL);
        // Answers written before the kill landed count too.
        while (answer()) {
        }
        close(p[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;

        AuditLog log(schema, path.c_str());
        log.prepareFile();
        ASSERT_EQ(log.checkLogOk(), 1);
        std::set<uint64_t> found;
        for (const auto &[seq, time] : walk(log)) found.insert(seq);
        for (uint64_t seq : kept) {
            if (seq == leaving) continue;
            ASSERT_TRUE(found.count(seq)) << "answered record " << seq;
        }
        for (uint64_t seq : found) ASSERT_FALSE(gone.count(seq)) << "deleted record " << seq;
        if (leaving != 0 && !found.count(leaving)) gone.insert(leaving);
        // What is there beyond the answers was added or not yet deleted
        // when the kill came; the next number is still new.
        if (!found.empty()) {
            ASSERT_GE(log.getMapHdr()->lastSeq, *found.rbegin());
        }
        kept = found;
    }
}

// Killed in the middle of a deletion: the record is gone at the next
// start, never copied back by the rebuild.
TEST_F(CrashTest, ARecordKilledDuringItsDeletionDoesNotComeBack) {
    writeLog(3);
    struct Killed : AuditLog {
        using AuditLog::AuditLog;
        void removeStep() override { raise(SIGKILL); }
    };
    uint64_t victimSeq = 0;
    {
        AuditLog log(schema, path.c_str());
        log.prepareFile();
        std::vector<std::pair<uint64_t, int64_t>> before = walk(log);
        ASSERT_EQ(before.size(), 3u);
        victimSeq = before[1].first;
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Killed log(schema, path.c_str());
        log.prepareFile();
        uint32_t victim =
            reinterpret_cast<const RecHdr *>(log.record(log.getMapHdr()->first))->next;
        log.wrlock_log();
        log.removeRecord(victim);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the removal did not reach its step: " << status;
    AuditLog log(schema, path.c_str());
    log.prepareFile();
    ASSERT_EQ(log.checkLogOk(), 1);
    std::vector<uint64_t> seqs;
    for (const auto &[seq, time] : walk(log)) seqs.push_back(seq);
    EXPECT_EQ(seqs.size(), 2u);
    EXPECT_EQ(std::count(seqs.begin(), seqs.end(), victimSeq), 0) << "the deleted record came back";
}

}  // namespace
