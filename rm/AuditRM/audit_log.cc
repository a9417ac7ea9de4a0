// The audit log's start, rebuilds, lock and single-record changes.
#include "audit_log.h"

#include "audit_trace.h"

#include <pv/rmf_exception.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace {

// Keeps audit records as a doubly linked list of heap blocks, oldest first, in a memory-mapped
// file. prepareFile opens the map and must run before the methods that touch records; it rebuilds
// the log through a .bak file when the check fails or the format is old. Both rebuilds share
// openNew, copyBody and commit, which renames the new file over the log. An addition fills, seals
// and then links a block, while a removal unseals, unlinks and then frees it, so a crash in
// between leaves a state the next start detects.
constexpr uint32_t kMinRecord = sizeof(RecHdr) + kAuditFixedBody;

enum TraceId : unsigned int {
    kTraceFinishRebuild = 30,
    kTraceDiscardRebuild,
    kTraceFreshHeader,
    kTraceRecoverStart,
    kTraceRecoverDone,
    kTraceConvertStart,
    kTraceConvertDone,
    kTraceDamaged
};

AuditMapHdr *mapHdr(CMemMapV1 *m) { return reinterpret_cast<AuditMapHdr *>(m->pItsUserHdr); }

// A failure other than ENOENT counts as existing, so that a log that merely cannot be examined is
// not taken for absent and replaced by the .bak file.
bool exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

int64_t bodyTime(const char *body) { return static_cast<int64_t>(load64(body + kAuditTimeAt)); }

int64_t recordTime(CMemMapV1 *m, uint32_t rec) {
    return bodyTime(m->pItsMap + rec + sizeof(RecHdr));
}

// Records are named by the offset of their RecHdr in the mapping; 0 stands for none in the links
// and the header.
RecHdr *hdrAt(CMemMapV1 *m, uint32_t rec) { return reinterpret_cast<RecHdr *>(m->pItsMap + rec); }

// The starts of the allocated blocks of a heap that passed its opening
// check, one bit per 4-byte position; an empty set for a damaged heap.
std::vector<bool> allocatedBlocks(const CMemMapV1 *m) {
    std::vector<bool> set;
    if (m->isBad()) return set;
    set.resize(m->itsTotalSize / 4);
    const auto *h = reinterpret_cast<const CMemMapHeaderV1 *>(m->pItsMap);
    for (uint32_t off = h->firstBlock; off < m->itsTotalSize;) {
        uint32_t prev = load32(m->pItsMap + off), next = load32(m->pItsMap + off + 4);
        if (!(prev & CMemMapV1::kFreeBit)) set[off / 4] = true;
        if (next <= off) break;
        off = next;
    }
    return set;
}

// Size of the allocated block whose data starts at rec, or 0 when rec is not
// the data of a block that lies inside the mapping.
uint32_t blockAt(const CMemMapV1 *m, const std::vector<bool> &blocks, uint32_t rec) {
    if (rec < kAuditFirstBlock + kAuditBlockHdr || rec % 4 != 0 || rec > m->itsTotalSize - 8)
        return 0;
    uint32_t blk = rec - kAuditBlockHdr;
    // An empty set means that the heap was damaged; the block's own two words then have to do, as
    // can happen in convertLog.
    if (!blocks.empty() && !blocks[blk / 4]) return 0;
    uint32_t prev = load32(m->pItsMap + blk), next = load32(m->pItsMap + blk + 4);
    if ((prev & CMemMapV1::kFreeBit) || next > m->itsTotalSize || next <= rec) return 0;
    return next - blk;
}

}  // namespace

AuditLog::AuditLog(AuditLogSchema &schema) : AuditLog(schema, kLogPath) {}

// Sets up the paths and the lock; the map stays null until prepareFile opens it. The rebuild file
// sits beside the log, which lets commit put it in place with a rename within one directory.
AuditLog::AuditLog(AuditLogSchema &schema, const char *path)
    : itsSchema(schema),
      itsPath(path),
      itsBakPath(itsPath + ".bak"),
      pItsLog(nullptr),
      itsNumRecords(0),
      itsDropped(0) {
    int rc = pthread_rwlock_init(&itsLogLock, nullptr);
    if (rc != 0)
        throw RMOperErrorV1("AuditLogRccp::AuditLogRccp", __LINE__, __FILE__, "pthread_rwlock_init",
                            rc);
}

AuditLog::~AuditLog() {
    delete pItsLog;
    pthread_rwlock_destroy(&itsLogLock);
}

// The pointer goes into the current mapping, so it must be fetched again after a rebuild, which
// deletes that mapping.
AuditMapHdr *AuditLog::getMapHdr() const { return mapHdr(pItsLog); }

// Called with the number of records copied so far, after each copy and once more before commit
// writes the new file out; does nothing itself.
void AuditLog::rebuildStep(uint32_t) {}
void AuditLog::removeStep() {}

// Leftovers of an earlier rebuild are settled before the map is opened. With both files present
// that rebuild never reached its rename, so the log is still the valid one and the copy is
// discarded. The header's magic then decides between converting, checking and starting an empty
// list.
void AuditLog::prepareFile() {
    bool log = exists(itsPath), bak = exists(itsBakPath);
    if (!log && bak) {
        // The rebuilt log was complete; only its final name is missing.
        if (::rename(itsBakPath.c_str(), itsPath.c_str()) != 0)
            throw RMOperErrorV1("AuditLogRccp::prepareFile", __LINE__, __FILE__, "rename", errno);
        if (pTrace) pTrace->recordId(kArdInfo, 1, kTraceFinishRebuild);
    } else if (log && bak) {
        if (::unlink(itsBakPath.c_str()) != 0 && errno != ENOENT)
            throw RMOperErrorV1("AuditLogRccp::prepareFile", __LINE__, __FILE__, "unlink", errno);
        if (pTrace) pTrace->recordId(kArdInfo, 1, kTraceDiscardRebuild);
    }
    pItsLog = new CMemMapV1(itsPath.c_str(), kAuditUserArea, 0, nullptr);
    uint32_t magic = getMapHdr()->magic;
    if (magic == kAuditOldMagic) {
        convertLog();
    } else if (magic == kAuditMagic) {
        if (!checkLogOk()) {
            if (pTrace) pTrace->recordString(kArdErrors, 1, kTraceDamaged, itsPath.c_str());
            recoverLog();
        }
    } else {
        writeFreshHeader(0);
        if (pTrace) pTrace->recordId(kArdInfo, 1, kTraceFreshHeader);
        // Blocks that no record list reaches would stay allocated for good
        // (and fail every later check); a rebuild keeps any record images
        // among them and frees the rest.
        if (pItsLog->isBad() || pItsLog->itsBlockCount != 0) recoverLog();
    }
}

void AuditLog::writeFreshHeader(uint64_t lastSeq) {
    AuditMapHdr *h = getMapHdr();
    h->magic = kAuditMagic;
    h->lastSeq = lastSeq;
    h->first = 0;
    h->last = 0;
}

// Walks the list from the oldest record and returns 1 when it is sound, refilling the schema's
// counts and itsNumRecords on the way. After a 0 these are partial, and the rebuild starts them
// again.
int AuditLog::checkLogOk() {
    CMemMapV1 *m = pItsLog;
    itsSchema.resetCounts();
    itsNumRecords = 0;
    // A damaged heap refuses every allocation: rebuilding is the only way
    // the log can take records again.
    if (m->isBad()) return 0;
    std::vector<bool> blocks = allocatedBlocks(m);
    std::vector<pv_data_type_t> types;
    const AuditMapHdr *h = getMapHdr();
    uint32_t prev = 0, count = 0;
    uint64_t maxSeq = 0;
    for (uint32_t off = h->first; off != 0; ++count) {
        uint32_t size = blockAt(m, blocks, off);
        if (size == 0 || count >= m->itsBlockCount) return 0;
        RecHdr r;
        memcpy(&r, m->pItsMap + off, sizeof r);
        if (r.magic != kAuditMagic || r.prev != prev) return 0;
        // The sum is formed in 64 bits; a damaged length near the top of the 32-bit range would
        // otherwise wrap around and pass.
        if (uint64_t{r.length} + sizeof(RecHdr) + kAuditBlockHdr > size) return 0;
        const char *body = m->pItsMap + off + sizeof(RecHdr);
        uint32_t ss = load32(body + kAuditSubsystemAt), tp = load32(body + kAuditTemplateAt);
        if (!itsSchema.hasSubsystem(ss) || !itsSchema.templateTypes(ss, tp, types) ||
            !auditBodyOk(m->pItsMap, off + sizeof(RecHdr), r.length, types))
            return 0;
        itsSchema.recordCounted(ss, bodyTime(body), size);
        ++itsNumRecords;
        maxSeq = std::max<uint64_t>(maxSeq, load64(body + kAuditSeqAt));
        prev = off;
        off = r.next;
    }
    // Additions link from the newest record, so it must be the walk's end.
    if (h->last != prev) return 0;
    // Fewer records than blocks means a block that the list does not reach, such as one allocated
    // just before a crash.
    if (count != m->itsBlockCount) return 0;
    // An addition links its record before it advances the header: after a
    // crash in between, the next number must still be new.
    if (maxSeq > h->lastSeq) getMapHdr()->lastSeq = maxSeq;
    return 1;
}

// A leftover .bak file is removed first so that no old content is reopened. lastSeq is carried
// over, so that numbers of records already deleted are not given out again. The caller owns the
// returned map until commit takes it over.
CMemMapV1 *AuditLog::openNew(const char *routine) {
    if (::unlink(itsBakPath.c_str()) != 0 && errno != ENOENT)
        throw RMOperErrorV1(routine, __LINE__, __FILE__, "unlink", errno);
    auto *fresh = new CMemMapV1(itsBakPath.c_str(), kAuditUserArea, 0, nullptr);
    AuditMapHdr *h = mapHdr(fresh);
    h->magic = kAuditMagic;
    h->lastSeq = getMapHdr()->lastSeq;
    h->first = 0;
    h->last = 0;
    itsNumRecords = 0;
    itsDropped = 0;
    itsSchema.resetCounts();
    return fresh;
}

// Copies one checked body into a new block of the new log, moves its item
// offsets with it, seals it and counts it; the new record's offset.
uint32_t AuditLog::copyBody(CMemMapV1 *to, const char *from, uint32_t bodyAt, uint32_t length,
                            const std::vector<pv_data_type_t> &types, const char *routine) {
    void *data = to->alloc(length + sizeof(RecHdr), 1);
    if (data == nullptr) throw RMOperErrorV1(routine, __LINE__, __FILE__, "CMemMap::alloc", 0);
    uint32_t rec = static_cast<uint32_t>(static_cast<char *>(data) - to->pItsMap);
    char *body = to->pItsMap + rec + sizeof(RecHdr);
    memcpy(body, from + bodyAt, length);
    // Item offsets count from the start of the mapping, not of the record, so they shift with the
    // body. The arithmetic is modulo 2^32 and works for moves to lower offsets too: a body moved
    // from 1000 to 600 turns offset 1100 into 700.
    uint32_t delta = rec + sizeof(RecHdr) - bodyAt;
    for (size_t i = 0; i < types.size(); ++i) {
        if (!auditIsPointerType(types[i])) continue;
        char *slot = body + kAuditFixedBody + kAuditSlot * i;
        store32(slot, load32(slot) + delta);
    }
    RecHdr *r = hdrAt(to, rec);
    r->magic = kAuditMagic;
    r->length = length;
    r->checksum = auditChecksum(body, length);
    AuditMapHdr *h = mapHdr(to);
    uint64_t seq = load64(body + kAuditSeqAt);
    if (seq > h->lastSeq) h->lastSeq = seq;
    itsSchema.recordCounted(load32(body + kAuditSubsystemAt), bodyTime(body), to->getBlkSize(data));
    ++itsNumRecords;
    return rec;
}

namespace {

// Keeps the list in time order, searching from the newest end, which takes few steps for a recent
// record. beforeEqual decides the place among records of the same time: with times 10, 20, 20, a
// new 20 goes to the end when it is false and directly after the 10 when true.
void linkInto(CMemMapV1 *m, uint32_t rec, bool beforeEqual) {
    AuditMapHdr *h = mapHdr(m);
    int64_t t = recordTime(m, rec);
    // Walk back from the newest to the record the new one follows.
    uint32_t after = h->last;
    while (after != 0) {
        int64_t at = recordTime(m, after);
        if (beforeEqual ? at < t : at <= t) break;
        after = hdrAt(m, after)->prev;
    }
    RecHdr *r = hdrAt(m, rec);
    uint32_t before = after ? hdrAt(m, after)->next : h->first;
    r->prev = after;
    r->next = before;
    if (after)
        hdrAt(m, after)->next = rec;
    else
        h->first = rec;
    if (before)
        hdrAt(m, before)->prev = rec;
    else
        h->last = rec;
}

// Appends without comparing times: convertLog walks the old list in order, so the copies keep that
// order.
void appendTo(CMemMapV1 *m, uint32_t rec) {
    AuditMapHdr *h = mapHdr(m);
    RecHdr *r = hdrAt(m, rec);
    r->prev = h->last;
    r->next = 0;
    if (h->last)
        hdrAt(m, h->last)->next = rec;
    else
        h->first = rec;
    h->last = rec;
}

}  // namespace

// The order matters: the new file's contents reach the disk before the rename gives them the log's
// name, so a crash leaves either the old log or the complete new one. From the swap on pItsLog
// owns fresh, even if the directory sync then fails.
void AuditLog::commit(CMemMapV1 *fresh, const char *routine) {
    rebuildStep(itsNumRecords);
    fresh->sync();
    if (::fsync(fresh->itsFd) != 0) {
        throw RMOperErrorV1(routine, __LINE__, __FILE__, "fsync", errno);
    }
    // The caller deletes the new log when this throws before the swap.
    if (::rename(itsBakPath.c_str(), itsPath.c_str()) != 0)
        throw RMOperErrorV1(routine, __LINE__, __FILE__, "rename", errno);
    delete pItsLog;
    pItsLog = fresh;
    // The directory is synced to make the rename itself last. For a path without a slash npos + 1
    // is 0, which gives an empty string and thus the current directory.
    std::string dir = itsPath.substr(0, itsPath.find_last_of('/') + 1);
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int rc = fd < 0 ? -1 : ::fsync(fd);
    int e = errno;
    if (fd >= 0) ::close(fd);
    if (rc != 0) throw RMOperErrorV1(routine, __LINE__, __FILE__, "fsync", e);
}

// Relies on neither heap nor list, as either may be damaged: scans the old mapping in steps of 4
// bytes for intact record images and links the copies by time. itsNumRecords counts the copies,
// itsDropped the intact images that could not be used.
void AuditLog::recoverLog() {
    static const char *const routine = "AuditLogRccp::recoverLog";
    if (pTrace) pTrace->recordId(kArdInfo, 1, kTraceRecoverStart);
    CMemMapV1 *fresh = openNew(routine);
    try {
        const char *old = pItsLog->pItsMap;
        const uint32_t len = pItsLog->itsTotalSize;
        std::vector<pv_data_type_t> types;
        for (uint32_t p = kAuditFirstBlock; uint64_t{p} + kMinRecord <= len;) {
            if (load32(old + p) != kAuditMagic) {
                p += 4;
                continue;
            }
            uint32_t length = load32(old + p + 12);
            const uint32_t bodyAt = p + sizeof(RecHdr);
            // The image need only lie inside the mapping: the record of a
            // block that ends the file may reach its very last byte.
            if (length <= kAuditFixedBody || length % 4 != 0 || uint64_t{bodyAt} + length > len ||
                auditChecksum(old + bodyAt, length) != load32(old + p + 16)) {
                // The magic may be chance data, so the scan goes on at the next word rather than
                // behind the supposed record.
                p += 4;
                continue;
            }
            uint32_t ss = load32(old + bodyAt + kAuditSubsystemAt);
            uint32_t tp = load32(old + bodyAt + kAuditTemplateAt);
            if (!itsSchema.hasSubsystem(ss) || !itsSchema.templateTypes(ss, tp, types) ||
                !auditBodyOk(old, bodyAt, length, types)) {
                // An intact image the log cannot read back: its fields'
                // types (and so its offsets) are unknown.
                ++itsDropped;
                p += 4;
                continue;
            }
            uint32_t rec = copyBody(fresh, old, bodyAt, length, types, routine);
            linkInto(fresh, rec, true);
            rebuildStep(itsNumRecords);
            // Jumps over the accepted body, so that bytes inside a field that look like a record
            // are not copied as one.
            p = bodyAt + length;
        }
        commit(fresh, routine);
    } catch (...) {
        // commit may throw after the swap; fresh is then the current log and must not be deleted.
        if (pItsLog != fresh) delete fresh;
        throw;
    }
    if (pTrace)
        pTrace->recordFmtString(kArdInfo, 1, kTraceRecoverDone, "copied %u dropped %u",
                                itsNumRecords, itsDropped);
}

// Follows the old list and takes a record's length from its block size; the copies get the current
// header and a checksum. A broken link ends the walk, and what was copied up to there becomes the
// new log.
void AuditLog::convertLog() {
    static const char *const routine = "AuditLogRccp::convertLog";
    if (pTrace) pTrace->recordId(kArdInfo, 1, kTraceConvertStart);
    CMemMapV1 *fresh = openNew(routine);
    uint32_t visited = 0;
    try {
        const char *old = pItsLog->pItsMap;
        std::vector<bool> blocks = allocatedBlocks(pItsLog);
        std::vector<pv_data_type_t> types;
        uint32_t prev = 0;
        for (uint32_t off = getMapHdr()->first; off != 0;) {
            uint32_t size = blockAt(pItsLog, blocks, off);
            if (size < kAuditOldRecHdr + kAuditBlockHdr + kAuditFixedBody) break;
            OldRecHdr r;
            memcpy(&r, old + off, sizeof r);
            if (r.prev != prev) break;
            ++visited;
            const uint32_t bodyAt = off + kAuditOldRecHdr, length = size - 16;
            uint32_t ss = load32(old + bodyAt + kAuditSubsystemAt);
            uint32_t tp = load32(old + bodyAt + kAuditTemplateAt);
            if (itsSchema.hasSubsystem(ss) && itsSchema.templateTypes(ss, tp, types) &&
                auditBodyOk(old, bodyAt, length, types)) {
                appendTo(fresh, copyBody(fresh, old, bodyAt, length, types, routine));
                rebuildStep(itsNumRecords);
            } else {
                ++itsDropped;
            }
            prev = off;
            off = r.next;
        }
        commit(fresh, routine);
    } catch (...) {
        if (pItsLog != fresh) delete fresh;
        throw;
    }
    if (pTrace)
        pTrace->recordFmtString(kArdInfo, 1, kTraceConvertDone, "visited %u dropped %u", visited,
                                itsDropped);
}

// The methods here that read or change records do not take this lock themselves, so the caller
// holds it around them. pthread calls return their error code, which is why rc is passed on and
// not errno.
void AuditLog::rdlock_log() {
    int rc = pthread_rwlock_rdlock(&itsLogLock);
    if (rc != 0)
        throw RMOperErrorV1("AuditLogRccp::rdlock_log", __LINE__, __FILE__,
                            "pthread_rwlock_rdlock_log", rc);
}

void AuditLog::wrlock_log() {
    int rc = pthread_rwlock_wrlock(&itsLogLock);
    if (rc != 0)
        throw RMOperErrorV1("AuditLogRccp::wrlock_log", __LINE__, __FILE__,
                            "pthread_rwlock_wrlock_log", rc);
}

void AuditLog::unlock_log() {
    int rc = pthread_rwlock_unlock(&itsLogLock);
    if (rc != 0)
        throw RMOperErrorV1("AuditLogRccp::unlock_log", __LINE__, __FILE__,
                            "pthread_rwlock_unlock_log", rc);
}

// The checksum covers the body alone, so neighbours can be linked and unlinked without sealing a
// record anew. The body must be complete before this call.
void AuditLog::sealRecord(uint32_t rec, uint32_t bodyLength) {
    RecHdr *r = hdrAt(pItsLog, rec);
    r->magic = kAuditMagic;
    r->length = bodyLength;
    r->checksum = auditChecksum(pItsLog->pItsMap + rec + sizeof(RecHdr), bodyLength);
}

void AuditLog::linkRecord(uint32_t rec, bool beforeEqual) { linkInto(pItsLog, rec, beforeEqual); }

// Where a neighbour is missing, the header's first or last is changed instead, so removing the
// sole record leaves both 0.
void AuditLog::unlinkRecord(uint32_t rec) {
    AuditMapHdr *h = getMapHdr();
    RecHdr *r = hdrAt(pItsLog, rec);
    if (r->prev)
        hdrAt(pItsLog, r->prev)->next = r->next;
    else
        h->first = r->next;
    if (r->next)
        hdrAt(pItsLog, r->next)->prev = r->prev;
    else
        h->last = r->prev;
    r->next = 0;
    r->prev = 0;
}

namespace {

// msync of the pages that hold [from, to) of the mapping.
bool syncRange(CMemMapV1 *m, uint32_t from, uint32_t to) {
    static const uint32_t page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
    to = std::min(to, m->itsTotalSize);
    if (from >= to) return true;
    // msync wants an address on a page boundary, so the start is rounded down: with pages of 4096,
    // 5000 becomes 4096.
    uint32_t start = from / page * page;
    return ::msync(m->pItsMap + start, to - start, MS_SYNC) == 0;
}

}  // namespace

// size counts header and body and must fit the allocated block. input holds time, category and
// template id at 0 to 2 and the fields from 4 on, one for each entry of types. itsNumRecords and
// the schema's counts are not changed here.
uint32_t AuditLog::putRecord(void *data, uint32_t ssId, const std::vector<pv_data_type_t> &types,
                             const pv_structured_data_element_t *input, uint32_t size) {
    // A crash before the link leaves a block that the next start's check
    // rebuilds away, never a linked record with a partial body.
    const uint32_t rec = recordOffset(data);
    char *body = record(rec) + sizeof(RecHdr);
    const pv_structured_data_element_t *fields = input + 4;
    const uint64_t seq = getMapHdr()->lastSeq + 1;
    memset(body, 0, kAuditFixedBody);
    store64(body + kAuditTimeAt, static_cast<uint64_t>(input[0].value.val_int64));
    store32(body + kAuditSubsystemAt, ssId);
    store64(body + kAuditSeqAt, seq);
    store32(body + kAuditCategoryAt, input[1].value.val_uint32);
    store32(body + kAuditTemplateAt, input[2].value.val_uint32);
    // Items lie behind the fixed part and one slot per field. item counts from the record's start,
    // while a slot gets rec + item, an offset in the mapping; copyBody depends on that when it
    // moves a body.
    uint32_t item =
        sizeof(RecHdr) + kAuditFixedBody + kAuditSlot * static_cast<uint32_t>(types.size());
    for (size_t i = 0; i < types.size(); ++i) {
        auditPutSlot(body + kAuditFixedBody + kAuditSlot * i, types[i], fields[i].value,
                     rec + item);
        if (!auditIsPointerType(types[i])) continue;
        auditPutItem(record(rec) + item, types[i], fields[i].value);
        item += static_cast<uint32_t>(auditItemSize(types[i], fields[i].value));
    }
    sealRecord(rec, size - static_cast<uint32_t>(sizeof(RecHdr)));
    // Linked only once sealed; lastSeq follows last, and checkLogOk makes up for a crash between
    // the two.
    linkRecord(rec);
    getMapHdr()->lastSeq = seq;
    return rec;
}

bool AuditLog::syncRecord(uint32_t rec) {
    // One flush from the headers to the last byte the addition touched:
    // one commit of the file system's journal, and the pages between that
    // no change made dirty cost nothing to write.
    CMemMapV1 *m = pItsLog;
    const RecHdr *r = hdrAt(m, rec);
    uint32_t end = rec - kAuditBlockHdr + m->getBlkSize(m->pItsMap + rec) + sizeof(RecHdr);
    // The neighbours' links changed too, and either record may lie behind the new one in the file.
    if (r->prev) end = std::max<uint32_t>(end, r->prev + sizeof(RecHdr));
    if (r->next) end = std::max<uint32_t>(end, r->next + sizeof(RecHdr));
    return syncRange(m, 0, end);
}

bool AuditLog::syncAll() { return ::msync(pItsLog->pItsMap, pItsLog->itsTotalSize, MS_SYNC) == 0; }

uint32_t AuditLog::removeRecord(uint32_t rec) {
    char *data = record(rec);
    uint32_t ss = load32(data + sizeof(RecHdr) + kAuditSubsystemAt);
    uint32_t size = pItsLog->getBlkSize(data);
    // The image loses its seal before it leaves the list: a crash in
    // between makes the next start rebuild without it, where a sealed,
    // unlinked image would be copied back.
    RecHdr *r = hdrAt(pItsLog, rec);
    r->magic = 0;
    r->length = 0;
    removeStep();
    unlinkRecord(rec);
    pItsLog->free(data);
    itsSchema.recordRemoved(ss, size);
    --itsNumRecords;
    return size;
}

namespace {

uint32_t recordSubsystem(const char *rec) {
    return load32(rec + sizeof(RecHdr) + kAuditSubsystemAt);
}

}  // namespace

// Removes from the oldest on while the time is at or below threshold, relying on the list's time
// order: times 10, 20, 30 with threshold 20 lose two records and stop with stopTime 30. If stopped
// stays false, no record of the subsystem is left.
AuditLog::Pruned AuditLog::deleteSSRecordsByTime(uint32_t ss, int64_t threshold,
                                                 const RemovingFn &removing) {
    Pruned out{0, false, 0};
    for (uint32_t off = getMapHdr()->first; off != 0;) {
        const char *rec = record(off);
        // Fetched before the removal, which clears the record's links and frees its block.
        uint32_t next = reinterpret_cast<const RecHdr *>(rec)->next;
        if (recordSubsystem(rec) == ss) {
            int64_t t = recordTime(pItsLog, off);
            if (t > threshold) {
                out.stopped = true;
                out.stopTime = t;
                break;
            }
            if (removing) removing(off);
            removeRecord(off);
            ++out.removed;
        }
        off = next;
    }
    return out;
}

// Frees whole blocks, oldest first, until at least bytes are gone, and removes one record even
// when bytes is 0. With blocks of 60 and bytes 100, two go (120 freed) and the third ends the
// walk. Records of other subsystems are passed over.
AuditLog::Pruned AuditLog::deleteSSRecordsBySize(uint32_t ss, int64_t bytes,
                                                 const RemovingFn &removing) {
    Pruned out{0, false, 0};
    int64_t freed = 0;
    for (uint32_t off = getMapHdr()->first; off != 0;) {
        const char *rec = record(off);
        uint32_t next = reinterpret_cast<const RecHdr *>(rec)->next;
        if (recordSubsystem(rec) == ss) {
            if (out.removed != 0 && freed >= bytes) {
                out.stopped = true;
                out.stopTime = recordTime(pItsLog, off);
                break;
            }
            if (removing) removing(off);
            freed += removeRecord(off);
            ++out.removed;
        }
        off = next;
    }
    return out;
}
