/*
 * Runs console commands and turns the text files they leave into status, deletion and machine-list
 * callbacks for watched partitions. A poll starts at updateStatus, which runs getcimstatus and
 * then handles the active partitions, the existing partitions and the machines in turn. Hosts are
 * matched to file lines by LPARInfo but reported by host name. One mutex covers the entry list,
 * the callback pointers and the saved machine list; callbacks are copied under it and called after
 * it is released. Key delivery and the package query use the same command runner but leave the
 * entry list alone.
 */
#include <pv/dmsrm_cmdexec.h>
#include <pv/dmsrm_consolefile.h>
#include <pv/dmsrm_hostlist.h>
#include <pv/dmsrm_partition.h>
#include <pv/tr.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

CECListFn PartitionStatus::cecListCB = nullptr;
void *PartitionStatus::cecListCBArg = nullptr;
// Static, so one lock serves every object, and statically initialized, so it works before any
// constructor has run. It is not recursive: a method that holds it must not call another that
// takes it, such as addPartitionEntry or getHostStatus.
pthread_mutex_t PartitionStatus::partitionListMutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

constexpr char kCecList[] = "/tmp/ceclist.txt";
constexpr char kPartitionList[] = "/tmp/ptnlist.txt";
constexpr char kActiveList[] = "/tmp/actptnlist.txt";
constexpr char kKeyResult[] = "/tmp/setkeyresult.txt";

// The library path of the console commands ("" none), set once on the
// console and passed in their environment only: setenv in a threaded
// daemon would race every getenv.
std::mutex libraryPathMutex;
std::string libraryPath;

// Runs argv as root with standard output captured; the exit status.
int run_command(const char *const *argv) {
    std::string path;
    {
        // Held only for the copy, so a long command does not block setCommandLibraryPath; a
        // command already started keeps the path it was given.
        std::lock_guard<std::mutex> hold(libraryPathMutex);
        if (!libraryPath.empty()) path = "LD_LIBRARY_PATH=" + libraryPath;
    }
    // env points into path, so path has to stay alive and unchanged until Execute returns. With no
    // path set, a null environment is passed instead of this array.
    const char *env[] = {path.c_str(), nullptr};
    CmdExec runner;
    char *out = nullptr;
    int rc = runner.Execute(argv, path.empty() ? nullptr : env, CCommandV1::CaptureStdout, &out,
                            nullptr);
    std::free(out);
    return rc;
}

// A whole line of decimal digits (with an optional sign) that fits an int.
bool parse_result(const char *line, int *value) {
    // Testing for a digit here rejects what strtol would let through: leading blanks, an empty
    // line and a lone sign. "+7" gives 7 and "-3" gives -3, while " 5", "-" and "12a" are refused,
    // the last by the end check below.
    const char *digits = *line == '-' || *line == '+' ? line + 1 : line;
    if (std::isdigit(static_cast<unsigned char>(*digits)) == 0) return false;
    char *end;
    // strtol sets errno on overflow but never clears it, so an old value would make a good number
    // look bad. The explicit int range matters where long is wider than int: 3000000000 converts
    // without error there and is still refused.
    errno = 0;
    long v = std::strtol(line, &end, 10);
    if (*end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX) return false;
    *value = static_cast<int>(v);
    return true;
}

}  // namespace

PartitionStatus::PartitionStatus() = default;

PartitionStatus::~PartitionStatus() { freePartitionEntLst(); }

void PartitionStatus::registerForPartitionStatus(PartitionStatusChangeFn cb, void *arg) {
    PollerLock lock(partitionListMutex);
    partitionStatusCB = cb;
    cbArgStatus = arg;
}

void PartitionStatus::registerForPartitionDelete(PartitionDeleteFn cb, void *arg) {
    PollerLock lock(partitionListMutex);
    partitionDeleteCB = cb;
    cbArgDelete = arg;
}

namespace {

// The machine list of the last poll that read one (a copy; null for none
// or an empty list), under partitionListMutex.
strent *lastCECList = nullptr;
// Tells "no list read yet" from "the last list was empty", since lastCECList is null in both
// cases.
bool haveCECList = false;

// All or nothing: when an element cannot be made, the partial copy is freed and null returned.
// Null is also the result for an empty list, so a caller that must tell the two apart checks the
// source list, as reportCECList does.
strent *copyList(const strent *list) {
    strent *head = nullptr;
    for (; list != nullptr; list = list->next) {
        strent *e = createstrent(list->str);
        if (e == nullptr) {
            freestrlst(head);
            return nullptr;
        }
        if (head == nullptr)
            head = e;
        else
            addstrtolst(head, e);
    }
    return head;
}

}  // namespace

void PartitionStatus::registerForCECList(CECListFn cb, void *arg) {
    strent *last = nullptr;
    bool have;
    {
        PollerLock lock(partitionListMutex);
        cecListCB = cb;
        cecListCBArg = arg;
        have = haveCECList;
        // Copied because a poll may free and replace lastCECList as soon as the lock is gone. The
        // copy is freed right after the callback, which therefore must not keep pointers into it.
        if (have) last = copyList(lastCECList);
    }
    // The list read before the callback came: the first poll runs before
    // the class that takes it is made, and the next may be far off.
    if (cb != nullptr && have) cb(arg, last);
    freestrlst(last);
}

void PartitionStatus::setCommandLibraryPath(const char *path) {
    std::lock_guard<std::mutex> hold(libraryPathMutex);
    libraryPath = path != nullptr ? path : "";
}

// Returns 1 only when rpm exits with 0, that is, when the package is installed; a query that could
// not be run counts as 0.
int PartitionStatus::runningOnTYK() {
    const char *argv[] = {"rpm", "-q", "ZELtyk.cimprovider", nullptr};
    try {
        return run_command(argv) == 0 ? 1 : 0;
    } catch (CExceptionV1 &e) {
        tr_record_printf_1("_DMD", "rpm -q ZELtyk.cimprovider could not run: %s", e.what());
        return 0;
    }
}

int PartitionStatus::setKeyOnCEC(const char *cecName, const char *hexKey, int keyLength) {
    if (cecName == nullptr || hexKey == nullptr) return 1;
    // A result left by an earlier delivery must not answer for this one.
    if (unlink(kKeyResult) != 0 && errno != ENOENT)
        tr_record_printf_1("_DMD", "cannot remove %s: %s", kKeyResult, std::strerror(errno));
    std::string length = std::to_string(keyLength);
    const char *argv[] = {"/opt/vok/bin/setkeyoncec", cecName, hexKey, length.c_str(), nullptr};
    tr_record_printf_1("_DMD", "running setkeyoncec for %s", cecName);
    int result;
    try {
        // The exit status is only the starting value: each numeric line of the result file
        // replaces it, so the last one wins. Exit status 0 with the lines "12", "done", "-3"
        // returns -3; a readable file without numbers returns the exit status. An unreadable file
        // gives 1 whatever the exit status was.
        result = run_command(argv);
    } catch (CExceptionV1 &e) {
        tr_record_printf_1("_DMD", "setkeyoncec for %s could not run: %s", cecName, e.what());
        return 1;
    }
    strent *lines = nullptr;
    if (!readConsoleFile(kKeyResult, &lines)) return 1;
    for (strent *l = lines; l != nullptr; l = l->next) {
        if (parse_result(l->str, &result))
            tr_record_printf_1("_DMD", "setkey return code is %d", result);
        else
            tr_record_printf_1("_DMD", "ignoring the result line \"%s\"", l->str);
    }
    freestrlst(lines);
    return result;
}

void PartitionStatus::addPartitionEntry(const char *hostName, const char *lparInfo, int status) {
    if (hostName == nullptr || lparInfo == nullptr) return;
    // Zeroed memory leaves next null for the list tail, and leaves a name null if its strdup is
    // never reached or fails, so freePartitionEnt can take a half-built entry.
    auto *e = static_cast<PartitionEntry *>(std::calloc(1, sizeof(PartitionEntry)));
    if (e != nullptr) {
        e->hostName = strdup(hostName);
        e->LPARInfo = strdup(lparInfo);
        e->status = status;
    }
    if (e == nullptr || e->hostName == nullptr || e->LPARInfo == nullptr) {
        tr_record_printf_1("_DMD", "no memory to watch %s", hostName);
        freePartitionEnt(e);
        return;
    }
    PollerLock lock(partitionListMutex);
    if (lastEntPartitionList == nullptr)
        partitionList = e;
    else
        lastEntPartitionList->next = e;
    lastEntPartitionList = e;
}

void PartitionStatus::addInitialHosts(const PartitionEntry *list) {
    for (; list != nullptr; list = list->next)
        addPartitionEntry(list->hostName, list->LPARInfo, list->status);
}

void PartitionStatus::addHost(const char *hostName, const char *lparInfo) {
    // 127 differs from the 0, 1 and 2 that updateStatuses assigns, so the first poll after this
    // reports the host whatever its state. A host from addInitialHosts keeps its given status and
    // is reported only if the poll finds another.
    addPartitionEntry(hostName, lparInfo, 127);
}

void PartitionStatus::changeHostname(const char *oldName, const char *newName) {
    if (oldName == nullptr || newName == nullptr) return;
    char *copy = strdup(newName);
    if (copy == nullptr) return;
    {
        PollerLock lock(partitionListMutex);
        for (PartitionEntry *e = partitionList; e != nullptr; e = e->next) {
            if (std::strcmp(e->hostName, oldName) != 0) continue;
            // After the swap copy holds the old name, otherwise still the unused new one; the
            // single free after the lock covers both. Only the first entry with oldName is
            // renamed.
            std::swap(e->hostName, copy);
            break;
        }
    }
    std::free(copy);
}

void PartitionStatus::removeHost(const char *hostName) {
    if (hostName == nullptr) return;
    PartitionEntry *gone = nullptr;
    {
        PollerLock lock(partitionListMutex);
        PartitionEntry *prev = nullptr;
        for (PartitionEntry *e = partitionList; e != nullptr;) {
            PartitionEntry *next = e->next;
            if (std::strcmp(e->hostName, hostName) == 0) {
                (prev == nullptr ? partitionList : prev->next) = next;
                // Matches are moved to a private list and freed once the lock is released. The
                // loop does not stop at the first match, so duplicates of the host go too.
                e->next = gone;
                gone = e;
            } else {
                prev = e;
            }
            e = next;
        }
        // prev is now the last entry kept, or null when none is left, which makes
        // addPartitionEntry start a new list instead of linking to a freed entry.
        lastEntPartitionList = prev;
    }
    while (gone != nullptr) {
        PartitionEntry *next = gone->next;
        freePartitionEnt(gone);
        gone = next;
    }
}

// Gives 1 for active, 0 for not active and 2 when the active list could not be read, all as of the
// last poll. 127 means a null or unknown name, or a host added by addHost and not polled yet.
int PartitionStatus::getHostStatus(const char *hostName) {
    if (hostName == nullptr) return 127;
    PollerLock lock(partitionListMutex);
    for (PartitionEntry *e = partitionList; e != nullptr; e = e->next)
        if (std::strcmp(e->hostName, hostName) == 0) return e->status;
    return 127;
}

int PartitionStatus::getStatusFromList(const strent *list, const char *text) {
    return checkstrinlist(text, list);
}

int PartitionStatus::isInList(const strent *list, const char *text) {
    return checkstrinlist(text, list);
}

void PartitionStatus::freePartitionEnt(PartitionEntry *entry) {
    if (entry == nullptr) return;
    std::free(entry->hostName);
    std::free(entry->LPARInfo);
    std::free(entry);
}

void PartitionStatus::freePartitionEntLst() {
    PollerLock lock(partitionListMutex);
    while (partitionList != nullptr) {
        PartitionEntry *next = partitionList->next;
        freePartitionEnt(partitionList);
        partitionList = next;
    }
    lastEntPartitionList = nullptr;
}

void PartitionStatus::updateStatuses() {
    strent *active = nullptr;
    bool readable = readConsoleFile(kActiveList, &active);
    strent *changes = nullptr, *tail = nullptr;
    PartitionStatusChangeFn cb;
    void *arg;
    {
        PollerLock lock(partitionListMutex);
        for (PartitionEntry *e = partitionList; e != nullptr; e = e->next) {
            // An unreadable file puts every entry at 2 rather than 0, so a failed read is not
            // taken for a stopped partition. An entry going from 1 to 2 is reported once; while
            // the file stays unreadable, later polls find 2 again and skip it.
            int now = !readable ? 2 : isInList(active, e->LPARInfo) ? 1 : 0;
            if (now == e->status) continue;
            e->status = now;
            if (readable)
                tr_record_printf_1("_DMD", "current status for %s is %d", e->LPARInfo, now);
            appendNameToList(changes, tail, e->hostName);
        }
        cb = partitionStatusCB;
        arg = cbArgStatus;
    }
    freestrlst(active);
    deliverChanges(cb, arg, changes);
}

void PartitionStatus::reportDeletions() {
    strent *existing = nullptr;
    // An empty list is treated like an unreadable one: comparing against it would report every
    // watched host as deleted.
    if (!readConsoleFile(kPartitionList, &existing) || existing == nullptr) return;
    strent *gone = nullptr, *tail = nullptr;
    PartitionDeleteFn cb;
    void *arg;
    {
        PollerLock lock(partitionListMutex);
        for (PartitionEntry *e = partitionList; e != nullptr; e = e->next)
            if (!isInList(existing, e->LPARInfo)) appendNameToList(gone, tail, e->hostName);
        // The entry stays in the list, so a missing partition is reported again at each poll until
        // removeHost is called for it. The callbacks run without the lock, so they may call
        // removeHost themselves.
        cb = partitionDeleteCB;
        arg = cbArgDelete;
    }
    freestrlst(existing);
    if (cb != nullptr)
        for (strent *g = gone; g != nullptr; g = g->next) cb(arg, g->str);
    freestrlst(gone);
}

void PartitionStatus::reportCECList() {
    strent *machines = nullptr;
    if (!readConsoleFile(kCecList, &machines)) return;
    CECListFn cb;
    void *arg;
    strent *copy = copyList(machines);
    {
        PollerLock lock(partitionListMutex);
        cb = cecListCB;
        arg = cecListCBArg;
        // A null copy of a non-empty list means the copying failed; the previously saved list is
        // then kept, while the callback still gets the new one. A list that really is empty
        // replaces the saved one.
        if (copy != nullptr || machines == nullptr) {
            freestrlst(lastCECList);
            lastCECList = copy;
            haveCECList = true;
        }
    }
    if (cb != nullptr) cb(arg, machines);
    freestrlst(machines);
}

void PartitionStatus::updateStatus() {
    const char *argv[] = {"/opt/vok/bin/getcimstatus", nullptr};
    try {
        // The exit status is ignored, and after an exception the three steps below still run on
        // whatever files are there.
        run_command(argv);
    } catch (CExceptionV1 &e) {
        // Its failures show only through the files it leaves.
        tr_record_printf_1("_DMD", "%s could not run: %s", argv[0], e.what());
    }
    updateStatuses();
    reportDeletions();
    reportCECList();
}
