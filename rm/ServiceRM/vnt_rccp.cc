// The ZEL.Vnt class control point as far as its construction, its machine
// table and the console information files.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "service_rm.h"

extern char **environ;

const char *vntutilPath = "/opt/tyk/bin/vntutil";

namespace {

enum : unsigned int {
    kTraceEnter = 21,
    kTraceBuilt = 22,
    kTraceDelete = 23,
    kTraceDeleted = 24,
    kTraceClassAttr = 29,
    kTraceClassSet = 30,
};
constexpr int kInitialCECs = 16;
constexpr int kInitialSlots = 16;
constexpr size_t kField = 25;
const char kInfoKey[] = "TYKINFO=";
const char kOtherKey[] = "OTHER_TYKINFO=";

unsigned char kVarieties[8] = {2, 0, 0, 0, 0, 0, 0, 0};
pv_uint32_t kVarietyDefault = 1;
const RMPersAttrDefs kVntClassDefs[] = {
    {"Variety",
     PV_UINT32,
     nullptr,
     &kVarietyDefault,
     1,
     RMF_PAP_READ_ONLY,
     {kVarieties[0], 0, 0, 0, 0, 0, 0, 0}},
};

void copyField(char *to, const char *from) {
    std::strncpy(to, from != nullptr ? from : "", kField - 1);
    to[kField - 1] = '\0';
}

// The serial names a file: text from outside never leaves the directory.
bool safeSerial(const char *serial) {
    if (serial == nullptr || serial[0] == '\0') return false;
    if (std::strcmp(serial, ".") == 0 || std::strcmp(serial, "..") == 0) return false;
    return std::strchr(serial, '/') == nullptr;
}

// The first "TYKINFO=" that is not the tail of "OTHER_TYKINFO=".
const char *findOwnKey(const char *text) {
    const size_t otherPrefix = sizeof kOtherKey - sizeof kInfoKey;  // "OTHER_"
    for (const char *p = std::strstr(text, kInfoKey); p != nullptr;
         p = std::strstr(p + 1, kInfoKey)) {
        if (static_cast<size_t>(p - text) >= otherPrefix &&
            std::strncmp(p - otherPrefix, kOtherKey, otherPrefix) == 0)
            continue;
        return p;
    }
    return nullptr;
}

}  // namespace

int __getTYKInfo(const char *typeModel, const char *serial, char *retTykInfo,
                 char *retOtherTykInfo) {
    std::memset(retTykInfo, 0, 256);
    std::memset(retOtherTykInfo, 0, 256);
    (void)typeModel;
    if (!safeSerial(serial)) {
        __VError("__getTYKInfo: serial not valid for a file name");
        return 0;
    }
    std::string path = std::string("/var/tyk/tykinfo.") + serial;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        __VError("__getTYKInfo: cannot open %s", path.c_str());
        return 0;
    }
    char text[256];
    ssize_t n = read(fd, text, 255);
    close(fd);
    if (n <= 0) {
        __VWarning("__getTYKInfo: %s is empty", path.c_str());
        return 0;
    }
    text[n] = '\0';
    // Each value ends where the other key begins, whichever comes first.
    int mask = 0;
    const char *own = findOwnKey(text);
    const char *other = std::strstr(text, kOtherKey);
    const char *textEnd = text + n;
    if (other != nullptr) {
        mask |= 2;
        const char *from = other + sizeof kOtherKey - 1;
        const char *to = own != nullptr && own > other ? own : textEnd;
        std::memcpy(retOtherTykInfo, from, static_cast<size_t>(to - from));
    }
    if (own != nullptr) {
        mask |= 1;
        const char *from = own + sizeof kInfoKey;  // the key, then one separator
        const char *to = other != nullptr && other > own ? other : textEnd;
        if (from < to) std::memcpy(retTykInfo, from, static_cast<size_t>(to - from));
    }
    return mask;
}

void __ParseInfo(const char *text, char *first, char *second, char *third) {
    char *outs[3] = {first, second, third};
    for (char *o : outs) std::memset(o, 0, kField);
    const char *p = text != nullptr ? text : "";
    for (int field = 0; field < 3 && *p != '\0'; ++field) {
        size_t n = 0;
        while (*p != '\0' && *p != ' ') {
            if (n < kField - 1) outs[field][n++] = *p;
            ++p;
        }
        if (*p == ' ') ++p;
    }
}

VntRccp::VntRccp(const char *className, rm_object_type type, RMRmcpV1 *rmcp)
    : SeClassAttrRccp(className, type, rmcp, classAttrs(), kTraceClassAttr, kTraceClassSet) {
    __TRACE_ID(SED_INFO, 1, kTraceEnter);
    RMTreeV1 *tree = static_cast<ServiceRMRmcp *>(rmcp)->getTree();
    bool mounted = false;
    try {
        tree->mountRegistryServer();
        mounted = true;
        pItsClassTable = RMCreateClassTableV1(tree, "/ZEL/Vnt/Class", kVntClassDefs, 1, "Variety");
        tree->unmountRegistryServer();
        mounted = false;
        pItsMonitor = new RMMonitorV1();
    } catch (...) {
        delete pItsMonitor;
        pItsMonitor = nullptr;
        if (pItsClassTable != nullptr) tree->closeTable(pItsClassTable);
        pItsClassTable = nullptr;
        if (mounted) tree->unmountRegistryServer();
        throw;
    }
    initVntPrivate();
    __TRACE_ID(SED_INFO, 1, kTraceBuilt);
}

VntRccp::~VntRccp() {
    __TRACE_ID(SED_INFO, 1, kTraceDelete);
    stopSessions();
    waitForPropagations();
    cleanupVntPrivate();
    delete pItsMonitor;
    if (pItsClassTable != nullptr)
        static_cast<ServiceRMRmcp *>(getRmcp())->getTree()->closeTable(pItsClassTable);
    for (_CECState *c : itsCECs) delete c;
    __TRACE_ID(SED_INFO, 1, kTraceDeleted);
}

void VntRccp::initVntPrivate() {
    std::lock_guard<std::recursive_mutex> hold(itsLock);
    itsLocalSession.setNodeFree();
    itsOnTYK = 0;
    for (NodeSession *n : itsSessions) delete n;
    itsSessions.clear();
    for (int i = 0; i < kInitialSlots; ++i) itsSessions.push_back(new NodeSession());
    for (_CECState *c : itsCECs) delete c;
    itsCECs.clear();
    for (int i = 0; i < kInitialCECs; ++i) itsCECs.push_back(new _CECState{});
    itsTykName[0] = itsTykId[0] = itsTykAddress[0] = '\0';
}

void VntRccp::cleanupVntPrivate() {
    closePropTables();
    std::lock_guard<std::recursive_mutex> hold(itsLock);
    for (NodeSession *n : itsSessions) delete n;
    itsSessions.clear();
}

bool VntRccp::startUp(int, char **) {
    initVntPrivate();
    itsOnTYK = 1;
    __VTrace("############### finish initVntPrivate");
    initLocalSession();
    __VTrace("############### finish initLocalSession");
    if (getLocSession()->state != NS_ACTIVE) {
        __VError("startUp: No local session available.");
        return false;
    }
    createPropTables();
    __VTrace("############### finish createPropTables");
    initRemoteSessions();
    __VTrace("############### finish initRemoteSessions");
    getTYKInfo();
    __VTrace("############### finish getTYKInfo");
    // The slots keep their address: each is worked on without the lock
    // held across its session calls.
    std::vector<NodeSession *> slots;
    {
        std::lock_guard<std::recursive_mutex> hold(itsLock);
        for (NodeSession *n : itsSessions)
            if (n->state != NS_FREE) slots.push_back(n);
    }
    for (NodeSession *n : slots) {
        if (n->state == NS_ACTIVE) {
            syncWithManagedNode(n);
            assignEventCBThread(n);
        } else if (n->powerStatus == 1) {
            assignEventCBThread(n);
        }
    }
    __VTrace("############### finish syncWithManagedNode");
    processPropTable();
    __VTrace("############### finish processPropTable");
    RegisterManagedNodeEvent(getLocSession());
    assignEventCBThread(getLocSession());
    __VTrace("############### finish RegisterManagedNodeEvent");
    if (startUpSleep != nullptr)
        startUpSleep(3);
    else
        sleep(3);
    {
        std::lock_guard<std::recursive_mutex> hold(itsLock);
        for (NodeSession *n : itsSessions) {
            if (n->state == NS_ACTIVE)
                n->workingState = NS_WORK_WORKING;
            else if (n->state != NS_FREE && n->powerStatus == 1)
                __VWarning("Uncompleted session %s", n->name);
        }
    }
    __VTrace("############### finish working state");
    printAllNodes();
    __VTrace("############### finish printAllNodes");
    return true;
}

void VntRccp::miscStartUp() { syncWithOtherTYKs(); }

_CECState *VntRccp::findCEC(const char *mtm, const char *mts) {
    if (mtm == nullptr || mts == nullptr || mtm[0] == '\0' || mts[0] == '\0') return nullptr;
    std::lock_guard<std::recursive_mutex> hold(itsLock);
    for (_CECState *c : itsCECs)
        if (c->occupied && std::strcmp(c->mtm, mtm) == 0 && std::strcmp(c->mts, mts) == 0) return c;
    return nullptr;
}

_CECState *VntRccp::findCEC(int index) {
    std::lock_guard<std::recursive_mutex> hold(itsLock);
    if (index < 0 || static_cast<size_t>(index) >= itsCECs.size()) return nullptr;
    return itsCECs[static_cast<size_t>(index)]->occupied ? itsCECs[static_cast<size_t>(index)]
                                                         : nullptr;
}

int VntRccp::getCECArrSize() {
    std::lock_guard<std::recursive_mutex> hold(itsLock);
    return static_cast<int>(itsCECs.size());
}

bool VntRccp::addCEC(const char *mtm, const char *mts) {
    std::lock_guard<std::recursive_mutex> hold(itsLock);
    if (findCEC(mtm, mts) != nullptr) return true;
    for (int round = 0; round < 2; ++round) {
        for (_CECState *c : itsCECs) {
            if (c->occupied) continue;
            *c = _CECState{};
            copyField(c->mtm, mtm);
            copyField(c->mts, mts);
            c->occupied = 1;
            c->callHome = 1;
            c->eedOS = c->eedCECCSP = c->eedCEC = c->eedBPA = c->eedSWITCH = 1;
            return true;
        }
        try {
            size_t grow = itsCECs.size();
            for (size_t i = 0; i < grow; ++i) itsCECs.push_back(new _CECState{});
        } catch (const std::bad_alloc &) {
            __VTrace("Exit addCEC -- fails!");
            return false;
        }
    }
    return false;
}

bool VntRccp::removeCEC(const char *mtm, const char *mts) {
    std::lock_guard<std::recursive_mutex> hold(itsLock);
    _CECState *c = findCEC(mtm, mts);
    if (c == nullptr) return false;
    c->occupied = 0;
    c->otherSynced = 0;
    c->infoMask = 0;
    return true;
}

bool VntRccp::intGetCallHome(const char *mtm, const char *mts, int *out) {
    std::lock_guard<std::recursive_mutex> hold(itsLock);
    _CECState *c = findCEC(mtm, mts);
    if (c == nullptr) return true;
    *out = c->callHome;
    return false;
}

// Runs the console utility without the lock; it is killed when it has not
// ended after kVntutilSlices slices.
int VntRccp::runVntutil(const char *mtm, const char *mts) {
    const char *argv[] = {vntutilPath, "TykCimQuery", mtm != nullptr ? mtm : "",
                          mts != nullptr ? mts : "", nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, vntutilPath, nullptr, nullptr, const_cast<char **>(argv), environ);
    if (rc != 0) {
        __VDebug("getTYKInfo: cannot start %s: %d", vntutilPath, rc);
        return -1;
    }
    int status = 0;
    for (int slice = 0;; ++slice) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) break;
        if (slice >= kVntutilSlices) {
            __VWarning("getTYKInfo: %s did not end, killed", vntutilPath);
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        if (vntutilSlice != nullptr)
            vntutilSlice();
        else
            usleep(100000);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        __VDebug("getTYKInfo: %s exit status %d", vntutilPath, status);
    return status;
}

int VntRccp::getTYKInfo(const char *mtm, const char *mts) {
    char own[256], other[256];
    runVntutil(mtm, mts);
    int mask = __getTYKInfo(mtm, mts, own, other);
    std::lock_guard<std::recursive_mutex> hold(itsLock);
    if (mask & 1) __ParseInfo(own, itsTykId, itsTykName, itsTykAddress);
    if (mask & 2) {
        _CECState *c = findCEC(mtm, mts);
        if (c != nullptr) {
            __ParseInfo(other, c->otherTykId, c->otherTykName, c->otherTykAddress);
        } else {
            __VWarning("Invalid CEC!");
        }
    }
    return mask;
}

void VntRccp::getTYKInfo() {
    // Entries keep their address, so each is worked on without the lock
    // held across the console utility.
    int size = getCECArrSize();
    for (int i = 0; i < size; ++i) {
        _CECState *c = findCEC(i);
        if (c == nullptr) continue;
        char mtm[25], mts[25];
        {
            std::lock_guard<std::recursive_mutex> hold(itsLock);
            std::memcpy(mtm, c->mtm, sizeof mtm);
            std::memcpy(mts, c->mts, sizeof mts);
        }
        if (mtm[0] == '\0' || mts[0] == '\0') continue;
        int mask = getTYKInfo(mtm, mts);
        std::lock_guard<std::recursive_mutex> hold(itsLock);
        c->infoMask = mask;
    }
}
