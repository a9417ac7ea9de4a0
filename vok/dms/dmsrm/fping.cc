#include <pv/dmsrm_fping.h>

#include <cstdlib>
#include <cstring>
#include <string>

pthread_mutex_t FpingClass::hostListMutex = PTHREAD_MUTEX_INITIALIZER;

FpingClass::FpingClass(const char *dir) : tmpFile(dir, "fpinglist") {}

FpingClass::~FpingClass() {
    PollerLock lock(hostListMutex);
    freeHostEntries(hostList, lastEntInList);
}

void FpingClass::writeListToFile() { itsFileCurrent = tmpFile.rewrite(hostList); }

void FpingClass::addHosts(const strent *list) {
    PollerLock lock(hostListMutex);
    for (; list != nullptr; list = list->next) appendHostEntry(hostList, lastEntInList, list->str);
    writeListToFile();
}

void FpingClass::addHost(const char *name) {
    PollerLock lock(hostListMutex);
    if (appendHostEntry(hostList, lastEntInList, name)) writeListToFile();
}

void FpingClass::removeHost(const char *name) {
    if (name == nullptr) return;
    PollerLock lock(hostListMutex);
    if (removeHostEntries(hostList, lastEntInList, name) > 0) writeListToFile();
}

pv_uint32_t FpingClass::getHostStatus(const char *name) {
    PollerLock lock(hostListMutex);
    HostEntry *e = findHostEntry(hostList, name);
    return e != nullptr ? e->status : 127;
}

void FpingClass::setPingTimeOut(int milliseconds) {
    PollerLock lock(hostListMutex);
    fpingResponseTimeOut = milliseconds;
}

void FpingClass::checkAndUpdateAddrErr(strent *lines) {
    for (; lines != nullptr; lines = lines->next) {
        if (std::strstr(lines->str, "address not found") == nullptr) continue;
        char *blank = std::strchr(lines->str, ' ');
        if (blank != nullptr) *blank = '\0';
    }
}

strent *FpingClass::updateStatusAndRetChanges() {
    std::lock_guard<std::mutex> run(itsRunMutex);
    std::string fileArg, timeArg;
    pv_uint64_t newest = 0;  // entries up to this one are in the file
    bool fileOk;
    {
        PollerLock lock(hostListMutex);
        if (!itsFileCurrent) writeListToFile();
        fileOk = itsFileCurrent;
        if (lastEntInList != nullptr) newest = lastEntInList->serial;
        fileArg = std::string("-f") + tmpFile.name();
        timeArg = "-t" + std::to_string(fpingResponseTimeOut);
    }
    // A list the command would read only in part cannot tell who answers.
    unsigned rc = 3;
    std::string text;
    if (fileOk) {
        const char *argv[] = {"/opt/vok/bin/fping", fileArg.c_str(), timeArg.c_str(), "-u",
                              nullptr};
        char *out = nullptr, *err = nullptr;
        rc = static_cast<unsigned>(cmdExecutor.Execute(
            argv, CCommandV1::CaptureStdout | CCommandV1::CaptureStderr, &out, &err));
        if (out != nullptr) text += out;
        if (err != nullptr) text += err;
        std::free(out);
        std::free(err);
    }
    strent *lines = nullptr;
    if (rc <= 2 && !text.empty()) {
        lines = parsestr(text.c_str(), '\n');
        if (lines == nullptr) return nullptr;
        checkAndUpdateAddrErr(lines);
    }
    strent *changes = nullptr, *tail = nullptr;
    {
        PollerLock lock(hostListMutex);
        for (HostEntry *e = hostList; e != nullptr && e->serial <= newest; e = e->next) {
            pv_uint32_t now;
            if (rc > 2)
                now = 127;
            else if (lines == nullptr)
                now = 1;
            else
                now = checkstrinlist(e->hostName, lines) ? 0 : 1;
            if (now == e->status) continue;
            e->status = now;
            appendNameToList(changes, tail, e->hostName);
        }
    }
    freestrlst(lines);
    return changes;
}
