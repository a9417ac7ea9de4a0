// Extended error data of service events and call home: the per-event
// directories below the log directory, the transfer of a partition's data
// files, the call-home request for the service agent, and the delayed call
// of a check-stop event whose check-stop data is still missing.
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "service_rm.h"

extern char **environ;

const char *const eedBaseDir = "/var/pv/XK/log/mc/ZEL.ServiceRM";
const char *tessringPath = "/usr/tessid/bin/tessring";
const char *callHomeDir = "/var/tyk";
const char *lstykPath = "/opt/tyk/bin/lstyk";

namespace {

std::string EED_array[kEEDSlots];
int EED_IDX = 0;

bool isBelowBase(const std::string &path) {
    size_t n = std::strlen(eedBaseDir);
    return path.size() > n + 1 && path.compare(0, n, eedBaseDir) == 0 && path[n] == '/' &&
           path.find("/../", n) == std::string::npos &&
           path.compare(path.size() - 3, 3, "/..") != 0;
}

int removeOne(const char *path, const struct stat *, int, struct FTW *) {
    return remove(path) == 0 || errno == ENOENT ? 0 : -1;
}

// Depth first and without following links: a link inside is removed, never
// what it points to.
void removeTree(const std::string &path) {
    nftw(path.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
}

int makeAll(const std::string &path) {
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

const SValue &field(const SValue &element, size_t index) {
    static const SValue none;
    return index < element.items.size() ? element.items[index] : none;
}

std::string textOf(const SValue &v) { return v.present ? v.str : std::string(); }

void scalar(std::string &out, const char *key, const std::string &value) {
    out += "\n";
    out += key;
    out += "<==>";
    out += value;
    out += " <=;=>";
}

void list(std::string &out, const char *key, const std::vector<std::string> &items) {
    out += "\n";
    out += key;
    out += "<==>\n";
    for (const std::string &item : items) out += " " + item + ";\n";
    out += " <=;=>";
}

std::vector<std::string> textsOf(const SValue &array) {
    std::vector<std::string> out;
    for (const SValue &v : array.items) out.push_back(textOf(v));
    return out;
}

std::mutex callHomeMutex;
std::condition_variable callHomeChanged;
bool callHomeStopping = false;
int callHomeRunning = 0;

bool waitSeconds(unsigned int seconds) {
    std::unique_lock<std::mutex> hold(callHomeMutex);
    return !callHomeChanged.wait_for(hold, std::chrono::seconds(seconds),
                                     [] { return callHomeStopping; });
}

struct CallHomeData {
    ServiceEventRccp *rccp;
    pv_resource_handle_t handle;
};

}  // namespace

bool (*callHomeWait)(unsigned int seconds) = waitSeconds;

namespace {

void __doCHomeThread(CallHomeData data) {
    bool go = true;
    for (int i = 0; i < 3 && go; ++i) go = callHomeWait(60);
    if (go) {
        SeGuard hold;
        bool done = false;
        ServiceEventRcp *rcp = data.rccp->findSeRcp(data.handle);
        if (rcp != nullptr) {
            rcp->getMyData();
            SValue values[SE_NumAttrs];
            for (int i = 0; i < static_cast<int>(SE_NumAttrs); ++i) values[i] = rcp->getMyValues(i);
            if (rcp->doCallHome(values, 1)) {
                rcp->getMyData();
                rcp->updateCalledHome(2);
                rcp->putMyData();
                done = true;
            }
        }
        if (!done) __VDebug("doCallhome (thread) failed.2");
    }
    std::lock_guard<std::mutex> hold(callHomeMutex);
    --callHomeRunning;
    callHomeChanged.notify_all();
}

// The thread touches no shared data: the program's path comes with it.
struct PMapData {
    std::string map;
    std::string machine;
    std::string program;
};

void __doPMapThread(PMapData data) {
    std::string c = "-c" + data.machine, f = "-f" + data.map;
    const char *program = data.program.c_str();
    const char *argv[] = {program, c.c_str(), "-w", f.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, program, nullptr, nullptr, const_cast<char **>(argv), environ) != 0) {
        __VWarning("lstyk_cmd failed <%s %s -w %s>!", program, c.c_str(), f.c_str());
        return;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

struct TransferData {
    std::string directory;
    std::string name;
    int result = 0;
};

void __EED_Callback(mc_sess_hndl_t, mc_class_action_rsp_t *response, void *token) {
    auto *data = static_cast<TransferData *>(token);
    std::string path = data->directory + "/" + data->name;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0444);
    if (fd < 0) {
        __VDebug("Error: Can't create out file!!\n");
        data->result = 1;
    } else {
        for (pv_uint32_t i = 0; response != nullptr && i < response->mc_count; ++i) {
            const pv_structured_data_t *sd = response->mc_data[i];
            if (sd == nullptr || sd->element_count < 3) continue;
            pv_int32_t done = sd->elements[0].value.val_int32;
            if (done > 1) {
                data->result = done;
                break;
            }
            const pv_binary_t *bin = sd->elements[2].data_type == PV_BINARY_PTR
                                         ? sd->elements[2].value.ptr_binary
                                         : nullptr;
            if (bin == nullptr || bin->length == 0) continue;
            if (write(fd, bin->data, bin->length) != static_cast<ssize_t>(bin->length)) {
                __VWarning("EED write error!\n");
                data->result = 1;
                break;
            }
        }
        close(fd);
    }
    if (response != nullptr) mc_free_response_1(response);
}

}  // namespace

void stopCallHomes() {
    std::unique_lock<std::mutex> hold(callHomeMutex);
    callHomeStopping = true;
    callHomeChanged.notify_all();
    callHomeChanged.wait(hold, [] { return callHomeRunning == 0; });
    callHomeStopping = false;
}

std::string eedDirectoryName(const char *mt, const char *ms, const char *code, const char *ts) {
    std::string name = std::string("EED_") + (mt ? mt : "") + "_" + (ms ? ms : "") + "_" +
                       (code ? code : "") + "_" + (ts ? ts : "");
    // The name is one path component: cut to what a file system takes.
    if (name.size() > 255) name.resize(255);
    for (char &c : name)
        if (c == ' ' || c == '*' || c == ',' || c == '/') c = '_';
    return name;
}

int __addNewEEDFilePath(const std::string &path) {
    for (int i = 0; i < kEEDSlots; ++i)
        if (EED_array[i] == path) return i;
    EED_IDX = (EED_IDX + 1) % kEEDSlots;
    std::string &slot = EED_array[EED_IDX];
    if (!slot.empty() && isBelowBase(slot)) removeTree(slot);
    slot = path;
    return EED_IDX;
}

int CreateEEDPath(const char *mt, const char *ms, const char *code, const char *ts) {
    std::string path = std::string(eedBaseDir) + "/" + eedDirectoryName(mt, ms, code, ts);
    int rc = makeAll(path);
    if (rc != 0) {
        __VDebug("mkdir <%s>failed rc=%d", path.c_str(), rc);
        return -1;
    }
    return __addNewEEDFilePath(path);
}

std::string eedDirectory(int slot) {
    return slot >= 0 && slot < kEEDSlots ? EED_array[slot] : std::string();
}

void forgetEEDDirectories() {
    for (std::string &s : EED_array) s.clear();
    EED_IDX = 0;
}

std::string __ParseRemoteFileName(const std::string &path) {
    size_t at = path.rfind('/');
    return at == std::string::npos ? path : path.substr(at + 1);
}

std::optional<std::string> CollectTYKPartitionMap(const char *mt, const char *ms, int slot) {
    PMapData data{eedDirectory(slot) + "/PMap", std::string(mt ? mt : "") + "_" + (ms ? ms : ""),
                  lstykPath};
    std::string map = data.map;
    try {
        std::thread(__doPMapThread, std::move(data)).detach();
    } catch (...) {
        __VDebug("Failed to create __doPMapThread");
        return std::nullopt;
    }
    return map;
}

std::optional<std::string> TransferEEDFile(mc_sess_hndl_t session, int slot,
                                           const std::string &remote) {
    TransferData data{eedDirectory(slot), __ParseRemoteFileName(remote), 0};
    // "", "." and ".." would name the directory itself or its parent.
    if (remote.empty() || data.name.empty() || data.name == "." || data.name == "..") {
        __VWarning("Invalid transferEEDFile name=<%s>", remote.c_str());
        return std::nullopt;
    }
    pv_value_t in = toPv(SValue::sd({SValue::text(remote)}));
    int rc = mc_invoke_class_action_bc_1(session, __EED_Callback, &data, "ZEL.ServiceEvent",
                                         "transferEEDFile", in.ptr_sd);
    freePv(PV_SD_PTR, &in);
    if (rc != 0 || data.result != 0) {
        __VDebug("ClassAction transferEEDFile failed rc=%d", rc != 0 ? rc : data.result);
        return std::nullopt;
    }
    return data.directory + "/" + data.name;
}

std::optional<std::string> callHomeRequestText(const SValue *values, int search, VntRccp *vnt) {
    const SValue &nodes = values[SE_Nodes];
    static const SValue noNode;
    const SValue &first = nodes.items.empty() ? noNode : nodes.items[0];
    std::string out;
    std::string mt = textOf(field(first, N_DevMT)), ms = textOf(field(first, N_DevMS));
    if (vnt != nullptr && vnt->findCEC(mt.c_str(), ms.c_str()) == nullptr) {
        __VWarning("Found Unknown/Invalid MTMS for CallHome");
        std::vector<std::string> machines;
        for (int i = 0; i <= vnt->getCECArrSize(); ++i) {
            const _CECState *c = vnt->findCEC(i);
            if (c == nullptr) continue;
            machines.push_back(std::string(c->mtm) + "_" + c->mts);
            mt = c->mtm;
            ms = c->mts;
        }
        list(out, "FDAdditionalMachine", machines);
    }
    scalar(out, "FDMachineType", mt);
    scalar(out, "FDMachineSerial", ms);
    scalar(out, "EverCallHome", textOf(values[SE_CallHomeCandidate]));
    scalar(out, "CalledHome", "No");
    std::string errorClass = textOf(field(first, N_ErrorClass));
    std::string description = errorClass == "CECCSP" ? firstOf(field(first, N_CSPErrorText))
                                                     : textOf(field(first, N_ErrorText));
    if (description.size() < 55) {
        scalar(out, "Description", description);
    } else {
        scalar(out, "Description", description.substr(0, 54));
        scalar(out, "Detail-Description", description);
    }
    if (errorClass == "OS") {
        size_t eedNode = 0;
        if (search == 1)
            for (size_t i = 0; i < nodes.items.size(); ++i)
                if (!textOf(field(nodes.items[i], N_PtrLocalEED2)).empty()) {
                    eedNode = i;
                    break;
                }
        std::vector<std::string> eed;
        for (const std::string &p :
             {textOf(values[SE_PtrTykEED]),
              eedNode < nodes.items.size() ? textOf(field(nodes.items[eedNode], N_PtrLocalEED1))
                                           : std::string(),
              eedNode < nodes.items.size() ? textOf(field(nodes.items[eedNode], N_PtrLocalEED2))
                                           : std::string()})
            if (!p.empty()) eed.push_back(p);
        list(out, "ExtendedErrorData", eed);
        scalar(out, "TYKName", textOf(values[SE_TYKName]));
        scalar(out, "TYKId", textOf(values[SE_TYKId]));
        const SValue &frus = values[SE_FRUList];
        out += "\nFRUPartNumber<==>\n";
        bool replaced = false;
        for (const SValue &fru : frus.items) {
            if (fru.items.size() >= 2) out += " " + textOf(fru.items[1]) + " ";
            if (fru.items.size() >= 1) out += " " + textOf(fru.items[0]) + " ";
            out += " ;\n";
            if (fru.items.size() > 2) replaced = true;
        }
        out += " <=;=>";
        if (replaced) {
            out += "\n\nFRURecentlyReplaced<==>";
            for (const SValue &fru : frus.items) {
                if (fru.items.size() <= 2) continue;
                out += " \n";
                out += " " + textOf(fru.items[2]) + " ";
                if (fru.items.size() > 3) out += " " + textOf(fru.items[3]) + " ";
                if (fru.items.size() > 4) out += " " + textOf(fru.items[4]) + " ";
            }
            out += " <=;=>";
        }
        for (const SValue &fru : frus.items)
            if (fru.items.size() > 5) scalar(out, "RefCode", textOf(fru.items[5]));
        if (!nodes.items.empty()) {
            scalar(out, "ErrorLabel", textOf(values[SE_ErrLogLabel]));
            scalar(out, "ErrorClass", errorClass);
            scalar(out, "ErrorCode", textOf(field(first, N_ErrorCode)));
            scalar(out, "ErrorSequence", std::to_string(field(first, N_ErrLogSeqNum).u32()));
            scalar(out, "ResourceName", textOf(field(first, N_ErrLogResource)));
            scalar(out, "PhysicalLocation", textOf(field(first, N_ReportingLocCode)));
            scalar(out, "OriginalTimeStamp", textOf(field(first, N_OrigTimestamp)));
            scalar(out, "CECMachineType", firstOf(field(first, N_CecMT)));
            scalar(out, "CECMachineSerialNumber", firstOf(field(first, N_CecMS)));
            scalar(out, "OSType", textOf(field(first, N_OSType)));
        }
        out += "\nPartitionID<==>";
        for (const SValue &n : nodes.items)
            out += " \n " + textOf(field(n, N_PartitionId)) + " , " +
                   textOf(field(n, N_PartitionName)) + " , " + textOf(field(n, N_HostName));
        out += "  \n <=;=>";
    } else if (errorClass == "CECCSP") {
        if (!textOf(values[SE_PtrTykEED]).empty())
            scalar(out, "ExtendedErrorData", textOf(values[SE_PtrTykEED]));
        if (!nodes.items.empty()) {
            scalar(out, "OriginalTimeStamp", textOf(field(first, N_OrigTimestamp)));
            static const std::pair<const char *, size_t> arrays[] = {
                {"CSPTimeStamp", N_CSPTimestamp}, {"CSPErrorCode", N_CSPErrorCode},
                {"CSPErrText", N_CSPErrorText},   {"CSPIntFRUId", N_CSPIntFRUId},
                {"CSPLocCode", N_CSPLocCode},     {"CSPPriority", N_CSPPriority}};
            for (const auto &[key, index] : arrays)
                if (field(first, index).present) list(out, key, textsOf(field(first, index)));
            const SValue &log = field(first, N_CSPLogDetails);
            if (log.present) {
                std::vector<std::string> items;
                for (const SValue &v : log.items) {
                    if (!v.present || v.str.empty()) break;
                    items.push_back(v.str);
                }
                list(out, "CSPLog", items);
            }
        }
    } else {
        __VDebug("Unrecognized ErrorClass!");
        return std::nullopt;
    }
    return out;
}

bool writeCallHomeRequest(const SValue *values, int search, VntRccp *vnt) {
    std::optional<std::string> text = callHomeRequestText(values, search, vnt);
    // Nothing the agent could read: no empty request is left for it.
    if (!text) return false;
    // A request still present belongs to the service agent: a new number
    // instead of overwriting it.
    std::string path;
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 100; ++tries) {
        path = std::string(callHomeDir) + "/SA_" + std::to_string(random());
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        __VDebug("Can't open file %s", path.c_str());
        return false;
    }
    size_t done = 0;
    while (done < text->size()) {
        ssize_t n = write(fd, text->data() + done, text->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    bool ok = done == text->size();
    close(fd);
    if (!ok) return false;
    // The agent runs in the background.
    const char *argv[] = {tessringPath, "-f", path.c_str(), nullptr};
    if (spawnInBackground(tessringPath, argv) != 0) {
        __VDebug("\t tessring failed rc=%d", 1);
        return false;
    }
    return true;
}

bool wakeupForCS(ServiceEventRccp *rccp, const pv_resource_handle_t &handle) {
    std::lock_guard<std::mutex> hold(callHomeMutex);
    try {
        std::thread(__doCHomeThread, CallHomeData{rccp, handle}).detach();
    } catch (...) {
        __VDebug("Failed to create __doCHomeThread");
        return false;
    }
    ++callHomeRunning;
    return true;
}

VntRccp *ServiceEventRcp::vnt() {
    return static_cast<VntRccp *>(getRmcp()->findRccpByName("ZEL.Vnt"));
}

void ServiceEventRcp::removeEEData() {
    getMyData();
    SValue &nodes = itsValues[SE_Nodes];
    for (SValue &n : nodes.items)
        for (size_t f : {N_PtrLocalEED1, N_PtrLocalEED2})
            if (f < n.items.size() && n.items[f].present && !n.items[f].str.empty()) {
                unlink(n.items[f].str.c_str());
                n.items[f] = SValue::text("");
            }
    SValue &map = itsValues[SE_PtrTykEED];
    if (map.present && !map.str.empty()) {
        unlink(map.str.c_str());
        map = SValue::text("");
    }
}

void ServiceEventRcp::collectEEData(int index) {
    SValue &nodes = itsValues[SE_Nodes];
    if (index < 0 || static_cast<size_t>(index) >= nodes.items.size()) return;
    SValue &node = nodes.items[static_cast<size_t>(index)];
    if (node.items.size() < N_NumFields) return;
    SValue &p1 = node.items[N_PtrLocalEED1], &p2 = node.items[N_PtrLocalEED2];
    auto empty = [](SValue &v) { v = SValue::text(""); };
    auto isLocal = [](const SValue &v) {
        return v.present && v.str.compare(0, std::strlen(eedBaseDir), eedBaseDir) == 0;
    };
    bool closed = textOf(itsValues[SE_Status]) == "Closed";
    bool checkStop = textOf(itsValues[SE_ErrLogLabel]) == "SCAN_ERROR_CHRP";
    pv_uint32_t called = itsValues[SE_CalledHome].u32();
    size_t map = textOf(itsValues[SE_PtrTykEED]).size();
    bool has1 = !textOf(p1).empty(), has2 = !textOf(p2).empty();
    bool collect = !closed;
    if (collect && !checkStop) {
        if (itsEEDState != 0) {
            collect = false;
        } else if (called != 0) {
            empty(p1);
            return;
        }
    }
    if (collect && checkStop && itsEEDState == 2) collect = false;
    if (!collect) {
        empty(p1);
        empty(p2);
        itsEEDState = 1;
        return;
    }
    std::string mt = firstOf(node.items[N_CecMT]), ms = firstOf(node.items[N_CecMS]);
    std::string ec = textOf(node.items[N_ErrorClass]);
    int osFlag = 0, cspFlag = 0;
    VntRccp *v = vnt();
    _CECState *cec = v != nullptr ? v->findCEC(mt.c_str(), ms.c_str()) : nullptr;
    if (strcasecmp(ec.c_str(), "OS") == 0) GetEEDCollection(cec, "OS", &osFlag);
    GetEEDCollection(cec, "CECCSP", &cspFlag);
    bool needed = (has1 && itsEEDState == 0) || (has2 && itsEEDState != 2) ||
                  (map == 0 && cspFlag != 0 && called == 0);
    if (!needed) {
        __VDebug("Skip collecting EED case.3");
        return;
    }
    int slot = CreateEEDPath(mt.c_str(), ms.c_str(), textOf(node.items[N_ErrorCode]).c_str(),
                             textOf(field(nodes.items[0], N_OrigTimestamp)).c_str());
    if (slot < 0) {
        __VWarning("Invalid EEDPath found idx=%d.", slot);
        return;
    }
    NodeSession *session =
        v != nullptr
            ? v->getRemSession(mt.c_str(), ms.c_str(), textOf(node.items[N_PartitionId]).c_str())
            : nullptr;
    if (session != nullptr && session->state != NS_ACTIVE) session = nullptr;
    if (session != nullptr && cspFlag != 0 && map == 0 && called == 0) {
        std::optional<std::string> pmap = CollectTYKPartitionMap(mt.c_str(), ms.c_str(), slot);
        if (pmap) itsValues[SE_PtrTykEED] = SValue::text(*pmap);
    }
    if (osFlag == 0 || session == nullptr) {
        empty(p1);
        empty(p2);
        itsEEDState = checkStop ? 2 : 1;
        return;
    }
    auto fetch = [&](SValue &p) {
        std::optional<std::string> local = TransferEEDFile(session->session, slot, p.str);
        if (local)
            p = SValue::text(*local);
        else
            empty(p);
        return local.has_value();
    };
    if (!has1 && !has2) {
        __VDebug("Nothing to collect!");
        return;
    }
    if ((!has1 || has2) && itsEEDState != 2) {
        if (has1 && !isLocal(p1) && fetch(p1)) itsEEDState = 1;
        if (isLocal(p2)) return;
        if (fetch(p2)) itsEEDState = 2;
        return;
    }
    if (has1) {
        if (itsEEDState == 0 && called == 0 && !isLocal(p1)) {
            if (fetch(p1)) itsEEDState = 1;
            return;
        }
        empty(p1);
        empty(p2);
    }
}

bool ServiceEventRcp::doCallHome(int index) {
    __VTrace("doCallHome node=%d", index);
    if (!getCallHomeCandidate()) {
        __VDebug("Skip Not Candidate");
        return false;
    }
    if (itsValues[SE_CalledHome].u32() >= 1) return false;
    const SValue &nodes = itsValues[SE_Nodes];
    if (nodes.items.empty()) return false;
    int flag = 0;
    VntRccp *v = vnt();
    bool unknown =
        v == nullptr || v->intGetCallHome(firstOf(field(nodes.items[0], N_CecMT)).c_str(),
                                          firstOf(field(nodes.items[0], N_CecMS)).c_str(), &flag);
    if (!unknown && flag == 0) return false;
    if (textOf(itsValues[SE_ErrLogLabel]) == "SCAN_ERROR_CHRP" && itsEEDState != 2) {
        if (!wakeupForCS(getSeRccp(), *getResourceHandle())) return false;
        updateCalledHome(2);
        return true;
    }
    if (doCallHome(itsValues, 0)) {
        updateCalledHome(1);
        return true;
    }
    __VDebug("doCallHome failed");
    return false;
}

bool ServiceEventRcp::doCallHome(const SValue *values, int search) {
    return writeCallHomeRequest(values, search, vnt());
}
