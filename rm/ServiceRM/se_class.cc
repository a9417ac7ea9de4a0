// The class half of ZEL.ServiceEvent: the node table of change counters,
// the collection flags, the class actions and the class attributes.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "service_rm.h"

namespace {

// Reads and changes the single class row of ZEL.ServiceEvent, answers the four class actions and
// streams extended error data files to a client. Methods that touch the row take SeGuard, load it
// with getClassData into itsClassValues, edit that copy and, for a change, write it back with
// putClassData, which also drops the node table from memory. invokeClassAction picks a handler by
// action id and completes the response itself. File paths pass through openEEDSource, which limits
// them to two directory trees. The array order below gives the attribute ids that index
// itsClassValues.
const SeClassAttrDef kClassAttrs[3] = {
    {"Variety", PV_UINT32, true},
    {"NodeTable", PV_SD_PTR_ARRAY, true},
    {"CollectEED", PV_UINT32, false},
};
const pv_data_type_t kDynClassTypes[3] = {PV_NONE, PV_NONE, PV_NONE};
const char kConsole[] = "TYK_CC";
// Bytes read per chunk, 31744. A 40000-byte file normally goes out as 31744 bytes, then 8256, then
// an empty last chunk.
constexpr size_t kChunk = 0x7c00;
constexpr pv_uint32_t kTransferFailed = 23;

// Field positions in a node table row. They must match the order in which addNodeTableEntry builds
// the row, and that row's six fields are what readers test for.
enum : size_t { T_ErrorClass, T_MT, T_MS, T_PartitionId, T_PartitionName, T_Counter };

// Keeps a null string apart from an empty one, so that fieldIs can later match null with null
// only.
SValue optText(const char *s) { return s != nullptr ? SValue::text(s) : SValue::absentText(); }

bool fieldIs(const SValue &f, const char *s) {
    // A null argument matches only an absent field; it is not a wildcard.
    if (!f.present || s == nullptr) return !f.present && s == nullptr;
    return f.str == s;
}

struct Flag {
    const char *errorClass;
    pv_uint32_t bit;
};
// Each error class owns one bit of CollectEED, so the values must stay distinct powers of two.
const Flag kFlags[] = {{"OS", 0x1}, {"CECCSP", 0x2}, {"SWITCH", 0x4}, {"BPA", 0x8}, {"TYK", 0x10}};

// Ignores case. Zero means a null or unknown class, and the callers treat that as a case of its
// own.
pv_uint32_t flagBit(const char *ec) {
    if (ec == nullptr) return 0;
    for (const Flag &f : kFlags)
        if (strcasecmp(f.errorClass, ec) == 0) return f.bit;
    return 0;
}

// A one-element answer of a 32-bit value.
void answerUint32(RMActionResponseV1 *r, pv_uint32_t id, pv_data_type_t type, pv_uint32_t value) {
    SValue sd = SValue::sd(
        {type == PV_INT32 ? SValue::int32(static_cast<pv_int32_t>(value)) : SValue::uint32(value)});
    pv_value_t cell = toPv(sd);
    r->actionResponse(static_cast<int>(id), cell.ptr_sd);
    freePv(PV_SD_PTR, &cell);
}

void answerError(RMActionResponseV1 *r, pv_uint32_t id, int errorId, int msg, const char *routine) {
    // The error object is owned here and released once the response call has returned.
    cu_error_t *e = pkg_error(errorId, msg, routine, nullptr);
    r->actionErrorResponse(static_cast<int>(id), e);
    cu_rel_error_1(e);
}

bool isType(const pv_structured_data_t *in, pv_uint32_t i, pv_data_type_t t) {
    return in->elements[i].data_type == t;
}

}  // namespace

// transferEEDFile reads through this pointer. A replacement has to keep the contract of read(),
// errno included, because EINTR is retried.
ssize_t (*eedRead)(int fd, void *buffer, size_t size) = ::read;

const char *const eedDataDir = "/usr/lpp/diagnostics/data";

namespace {

// A directory whose entries only root can change: in any other, a hard
// link or a rename planted by someone else could name any file.
bool ownedByRootAlone(int fd) {
    // Tests the open descriptor and not a path, so the directory checked is the very one the next
    // openat uses. A failed fstat counts as a refusal.
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Walks the relative path part from the directory dir, each level opened
// on its own without following a link (no link and no ".." leads out) and
// each directory owned by root alone; depth bounds the levels (0: any).
// The descriptor of the regular file at its end, or -1.
int openBelow(const char *dir, const char *part, int depth, const char *firstPrefix) {
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 1; fd >= 0; ++level) {
        // Checked at each level before a name is looked up in it; every break leads to the close
        // at the end.
        if (!ownedByRootAlone(fd)) break;
        const char *slash = std::strchr(part, '/');
        std::string name = slash != nullptr ? std::string(part, slash) : std::string(part);
        bool last = slash == nullptr;
        // An empty name covers doubled and trailing slashes. With depth 2, "EED_a/f" passes, "f"
        // fails because it ends at level 1, and "EED_a/b/f" fails because level 2 isn't its last.
        if (name.empty() || name == "." || name == ".." || (depth != 0 && last != (level == depth)))
            break;
        if (level == 1 && firstPrefix != nullptr &&
            name.compare(0, std::strlen(firstPrefix), firstPrefix) != 0)
            break;
        // O_NONBLOCK keeps the open from hanging on a FIFO; the regular-file test below then
        // rejects it.
        int next = openat(fd, name.c_str(),
                          last ? O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK
                               : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        // Takes over even when the open failed: -1 ends the loop, and the parent descriptor is
        // already closed.
        fd = next;
        if (last) {
            struct stat st {};
            if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
            break;
        }
        part = slash + 1;
    }
    if (fd >= 0) close(fd);
    return -1;
}

// The rest of path after dir and a "/", or null.
const char *below(const char *path, const char *dir) {
    // The slash is required so that a longer sibling name doesn't match:
    // "/usr/lpp/diagnostics/database/x" is not below the data directory. The character at n is
    // read only after the first n have matched, so it lies within the string.
    size_t n = std::strlen(dir);
    return std::strncmp(path, dir, n) == 0 && path[n] == '/' ? path + n + 1 : nullptr;
}

}  // namespace

// The caller closes the returned descriptor. A null path or one outside both trees gives -1, as
// does any refusal on the way down.
int openEEDSource(const char *path) {
    if (path == nullptr) return -1;
    if (const char *rest = below(path, eedDataDir)) return openBelow(eedDataDir, rest, 0, nullptr);
    // Below the log directory only a file of an EED_ directory: the
    // manager's trace, log and state files sit beside those directories.
    if (const char *rest = below(path, eedBaseDir)) return openBelow(eedBaseDir, rest, 2, "EED_");
    return -1;
}

// The caller holds SeGuard, as the copy is shared by the methods of this class. Reloading
// overwrites unsaved edits.
void ServiceEventRccp::getClassData() {
    pv_value_t cells[3] = {};
    pItsClassTable->getFieldsByIndexV(0, 3, kClassAttrs[0].pName, &cells[0], kClassAttrs[1].pName,
                                      &cells[1], kClassAttrs[2].pName, &cells[2]);
    // Has to follow the order of kClassAttrs, since each cell is converted and freed by the type
    // at its index.
    const pv_data_type_t types[3] = {PV_UINT32, PV_SD_PTR_ARRAY, PV_UINT32};
    for (int i = 0; i < 3; ++i) {
        itsClassValues[i] = fromPv(types[i], cells[i]);
        freePv(types[i], &cells[i]);
    }
    // A null table becomes an empty one, so callers can search and append, and putClassData writes
    // an array rather than null.
    if (!itsClassValues[1].present) itsClassValues[1] = SValue::array(PV_SD_PTR_ARRAY, {});
    itsClassLoaded = true;
}

// Writes the node table and the flags together, so both must come from a getClassData under the
// same SeGuard. Variety is left alone.
void ServiceEventRccp::putClassData() {
    pv_value_t table = toPv(itsClassValues[1]);
    pv_value_t flags = toPv(itsClassValues[2]);
    try {
        pItsClassTable->setFieldsByIndexV(0, 2, kClassAttrs[1].pName, &table, PV_SD_PTR_ARRAY,
                                          kClassAttrs[2].pName, &flags, PV_UINT32);
    } catch (...) {
        // Only the table owns memory; the flags are a plain number in their cell.
        freePv(PV_SD_PTR_ARRAY, &table);
        throw;
    }
    freePv(PV_SD_PTR_ARRAY, &table);
    // The next user loads the row again.
    itsClassValues[1] = SValue{};
    itsClassLoaded = false;
}

// Needs getClassData first. Returns the row's index or -1, and may append the console's row to the
// loaded copy, which is stored only if the caller goes on to putClassData.
int ServiceEventRccp::getNodeTableEntry(const char *ec, const char *mt, const char *ms,
                                        const char *pi, const char *) {
    std::vector<SValue> &rows = itsClassValues[1].items;
    // The console's own element comes first; the search goes on after it,
    // so that a source asked for on an empty table is not taken for it.
    if (rows.empty()) addNodeTableEntry(kConsole, "1", "1", "1", "1", 0);
    // The partition id counts only for the class "OS"; other classes are found by class and the
    // two machine fields. The partition name is not compared at all.
    bool os = ec != nullptr && std::strcmp(ec, "OS") == 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        const SValue &e = rows[i];
        if (e.items.size() != 6) continue;
        if (!fieldIs(e.items[T_ErrorClass], ec) || !fieldIs(e.items[T_MT], mt) ||
            !fieldIs(e.items[T_MS], ms))
            continue;
        if (os && !fieldIs(e.items[T_PartitionId], pi)) continue;
        return static_cast<int>(i);
    }
    return -1;
}

// Appends without looking for a duplicate, so callers search first. The change stays in memory
// until putClassData.
int ServiceEventRccp::addNodeTableEntry(const char *ec, const char *mt, const char *ms,
                                        const char *pi, const char *pn, pv_uint32_t counter) {
    SValue &table = itsClassValues[1];
    table.type = PV_SD_PTR_ARRAY;
    table.present = true;
    table.items.push_back(SValue::sd({optText(ec), optText(mt), optText(ms), optText(pi),
                                      optText(pn), SValue::uint32(counter)}));
    return static_cast<int>(table.items.size() - 1);
}

// Returns the console's counter as it stands after this call, or 0 if the table had no console
// row. With fromConsole set, a console counter of 7 becomes 8 and is returned, while the source's
// row gets the passed counter plus one. Without it, existing counters stay as they are and only
// missing rows are added.
pv_uint32_t ServiceEventRccp::updateNodeCounters(const char *ec, const char *mt, const char *ms,
                                                 const char *pi, const char *pn,
                                                 pv_uint32_t counter, int fromConsole) {
    SeGuard hold;
    getClassData();
    pv_uint32_t result = 0;
    std::vector<SValue> &rows = itsClassValues[1].items;
    int console = -1;
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].items.size() == 6 && fieldIs(rows[i].items[T_ErrorClass], kConsole)) {
            console = static_cast<int>(i);
            break;
        }
    if (fromConsole) {
        if (console < 0)
            console = addNodeTableEntry(kConsole, "1", "1", "1", "1", counter);
        else
            rows[static_cast<size_t>(console)].items[T_Counter].num += 1;
    }
    if (console >= 0)
        result = itsClassValues[1].items[static_cast<size_t>(console)].items[T_Counter].u32();
    int source = getNodeTableEntry(ec, mt, ms, pi, pn);
    if (source < 0) source = addNodeTableEntry(ec, mt, ms, pi, pn, counter);
    if (source < 0) {
        getClassData();  // drop the changes
        return 0;
    }
    if (fromConsole)
        itsClassValues[1].items[static_cast<size_t>(source)].items[T_Counter] =
            SValue::uint32(counter + 1);
    putClassData();
    return result;
}

pv_uint32_t ServiceEventRccp::intGetHighestChangeCounter(const char *mt, const char *ms,
                                                         const char *ec, const char *pi) {
    SeGuard hold;
    getClassData();
    int at;
    // Four nulls ask for the console's own counter; any other combination names a source.
    if (mt == nullptr && ms == nullptr && ec == nullptr && pi == nullptr) {
        at = -1;
        for (size_t i = 0; i < itsClassValues[1].items.size(); ++i)
            if (fieldIs(itsClassValues[1].items[i].items[T_ErrorClass], kConsole)) {
                at = static_cast<int>(i);
                break;
            }
    } else {
        // An empty table answers 0 directly; getNodeTableEntry would first append the console's
        // row to it.
        bool empty = itsClassValues[1].items.empty();
        at = empty ? -1 : getNodeTableEntry(ec, mt, ms, pi, nullptr);
    }
    pv_uint32_t counter =
        at >= 0 ? itsClassValues[1].items[static_cast<size_t>(at)].items[T_Counter].u32() : 0;
    // The copy is dropped without being stored, as this is a read only.
    itsClassValues[1] = SValue{};
    itsClassLoaded = false;
    return counter;
}

void ServiceEventRccp::incrementNodeCounter(const char *ec, const char *mt, const char *ms,
                                            const char *pi, const char *pn) {
    __VDebug("incrementNodeCounter: ec=%s mt=%s ms=%s pi=%s pn=%s", ec ? ec : "", mt ? mt : "",
             ms ? ms : "", pi ? pi : "", pn ? pn : "");
}

int ServiceEventRccp::getCollectEEDFlag(const char *ec) {
    SeGuard hold;
    getClassData();
    pv_uint32_t flags = itsClassValues[2].u32();
    itsClassValues[1] = SValue{};
    pv_uint32_t bit = flagBit(ec);
    // Without a known class the answer is whether collection is on for at least one class.
    if (bit == 0) return flags != 0 ? 1 : 0;
    return (flags & bit) != 0 ? 1 : 0;
}

void ServiceEventRccp::updateCollectEEDFlag(const char *ec, int on) {
    SeGuard hold;
    pv_uint32_t bit = flagBit(ec);
    if (bit == 0) return;
    getClassData();
    pv_uint32_t flags = itsClassValues[2].u32();
    // Touches one bit only: with flags 0x1, switching CECCSP on gives 0x3, and switching OS off
    // after that gives 0x2.
    itsClassValues[2] = SValue::uint32(on ? (flags | bit) : (flags & ~bit));
    putClassData();
}

void ServiceEventRccp::invokeClassAction(RMActionResponseV1 *response, pv_uint32_t actionId,
                                         pv_structured_data_t *data) {
    switch (actionId) {
        case 0:
            setEEDCollect(response, actionId, data);
            break;
        case 1:
            getEEDCollect(response, actionId, data);
            break;
        case 2:
            getHighestChangeCounter(response, actionId, data);
            break;
        case 3:
            transferEEDFile(response, actionId, data);
            break;
        default: {
            cu_error_t *e = pkg_common_error(SE_ERR_ACTION, "invokeClassAction", nullptr);
            response->actionErrorResponse(static_cast<int>(actionId), e);
            cu_rel_error_1(e);
        }
    }
    // Sent once here for every action, the unknown ones included, so the handlers only add answers
    // or errors and must not complete the response themselves.
    response->responseComplete();
}

void ServiceEventRccp::setEEDCollect(RMActionResponseV1 *r, pv_uint32_t id,
                                     pv_structured_data_t *in) {
    // The count is checked before the types, since elements past the count must not be read.
    if (in == nullptr || in->element_count < 4) return answerError(r, id, 1, 6, "setEEDCollect");
    if (!isType(in, 0, PV_CHAR_PTR) || !isType(in, 1, PV_CHAR_PTR) || !isType(in, 2, PV_CHAR_PTR) ||
        !isType(in, 3, PV_UINT32))
        return answerError(r, id, 2, 7, "setEEDCollect");
    pv_uint32_t flag = in->elements[3].value.val_uint32;
    // Checked while still unsigned, so a large number is refused instead of being taken as on.
    if (flag > 1) return answerError(r, id, 3, 8, "setEEDCollect");
    updateCollectEEDFlag(in->elements[2].value.ptr_char, static_cast<int>(flag));
    r->actionResponse(static_cast<int>(id), nullptr);
}

void ServiceEventRccp::getEEDCollect(RMActionResponseV1 *r, pv_uint32_t id,
                                     pv_structured_data_t *in) {
    if (in == nullptr || in->element_count < 3) return answerError(r, id, 1, 6, "getEEDCollect");
    if (!isType(in, 0, PV_CHAR_PTR) || !isType(in, 1, PV_CHAR_PTR) || !isType(in, 2, PV_CHAR_PTR))
        return answerError(r, id, 2, 9, "getEEDCollect");
    answerUint32(r, id, PV_UINT32,
                 static_cast<pv_uint32_t>(getCollectEEDFlag(in->elements[2].value.ptr_char)));
}

void ServiceEventRccp::getHighestChangeCounter(RMActionResponseV1 *r, pv_uint32_t id,
                                               pv_structured_data_t *in) {
    if (in == nullptr || in->element_count < 4)
        return answerError(r, id, 1, 11, "getHighestChangeCounter");
    // The types are checked but not the pointers: a null string is a valid argument and takes part
    // in the choice between console and source.
    for (pv_uint32_t i = 0; i < 4; ++i)
        if (!isType(in, i, PV_CHAR_PTR))
            return answerError(r, id, 2, 12, "getHighestChangeCounter");
    const pv_structured_data_element_t *e = in->elements;
    answerUint32(r, id, PV_UINT32,
                 intGetHighestChangeCounter(e[0].value.ptr_char, e[1].value.ptr_char,
                                            e[2].value.ptr_char, e[3].value.ptr_char));
}

void ServiceEventRccp::transferEEDFile(RMActionResponseV1 *r, pv_uint32_t id,
                                       pv_structured_data_t *in) {
    if (in == nullptr || in->element_count < 1) return answerError(r, id, 1, 13, "transferEEDFile");
    if (!isType(in, 0, PV_CHAR_PTR) || in->elements[0].value.ptr_char == nullptr)
        return answerError(r, id, 2, 14, "transferEEDFile");
    const char *path = in->elements[0].value.ptr_char;
    // Only the extended error data files of this node: a client names the
    // path, and the action would otherwise read any file root can.
    int fd = openEEDSource(path);
    // A failure is a single number, while a chunk has three fields, so the two answers differ in
    // shape.
    if (fd < 0) return answerUint32(r, id, PV_INT32, kTransferFailed);
    std::vector<pv_uint8_t> buffer(kChunk);
    // Chunks are numbered from 0. The end is marked by an extra empty chunk whose first field is
    // 1, so an empty file yields just that one.
    for (pv_int32_t chunk = 0;; ++chunk) {
        ssize_t n;
        do {
            // A read interrupted by a signal has moved no data, so it is simply repeated.
            n = eedRead(fd, buffer.data(), kChunk);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            // The receiver would keep a cut file as whole after a last chunk.
            answerUint32(r, id, PV_INT32, kTransferFailed);
            break;
        }
        SValue bin;
        bin.type = PV_BINARY_PTR;
        bin.present = true;
        // Copies only the n bytes read; the rest of the buffer may still hold the previous chunk.
        bin.bin.assign(buffer.begin(), buffer.begin() + n);
        SValue sd = SValue::sd({SValue::int32(n == 0 ? 1 : 0), SValue::int32(chunk), bin});
        pv_value_t cell = toPv(sd);
        r->actionResponse(static_cast<int>(id), cell.ptr_sd);
        freePv(PV_SD_PTR, &cell);
        if (n == 0) break;
    }
    close(fd);
}

SeClassAttrRccp::ClassAttrs ServiceEventRccp::classAttrs() {
    return {kClassAttrs, 3, kDynClassTypes, 3};
}

void ServiceEventRccp::setClassAttributeValues(RMAttributeIdResponseV1 *response,
                                               rm_attribute_value *values, pv_uint32_t count) {
    std::vector<rm_attribute_value> accepted = checkSet(response, values, count);
    // Only CollectEED is writable, so at most one value is accepted.
    if (!accepted.empty()) {
        // The guard ends with this block, so it is no longer held when the response is completed
        // and the change is reported.
        SeGuard hold;
        // Stores the whole flag word as given, unlike updateCollectEEDFlag, which changes one bit.
        // The row is written directly, and the next getClassData picks the value up.
        pItsClassTable->setFieldByIndex(0, kClassAttrs[2].pName, &accepted.back().rm_value,
                                        PV_UINT32);
    }
    response->responseComplete();
    if (accepted.empty()) return;
    notifyWritten(accepted);
    // The index of CollectEED in kClassAttrs; it has to change if that array is reordered.
    pv_uint32_t changed = 2;
    reportDynAttributeValues(&changed, 1, nullptr);
}
