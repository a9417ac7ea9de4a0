/*
 * Keeps two lists of hosts with a power state each and refreshes the x86 one from the output of
 * the rpower command. Kind 1 selects the x86 list, whose names also go to a temporary file passed
 * to the command in RPOWER_LIST; other kinds select the power host list. updateStatus runs the
 * command, matches its lines to the hosts, stores the changed states and hands the changed names
 * to the callback. One static mutex guards the lists of all instances; a second, per object, lets
 * one poll run at a time.
 */
#include <pv/dmsrm_power.h>

#include <cstdlib>
#include <cstring>

pthread_mutex_t PowerStatus::hostListMutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

// True when the line's first word, less one trailing ':', is name.
bool line_names(const char *line, const char *name) {
    // For "n1: on" the word is 3 long and loses its colon, leaving 2; comparing the length too
    // keeps n1 from matching n10.
    size_t word = std::strcspn(line, " ");
    if (word > 0 && line[word - 1] == ':') --word;
    return std::strlen(name) == word && std::strncmp(line, name, word) == 0;
}

}  // namespace

PowerStatus::PowerStatus(const char *dir) : PowerStatus(nullptr, nullptr, dir) {}

PowerStatus::PowerStatus(PowerStatusChangeFn cb, void *arg, const char *dir)
    : changeStatusCB(cb), cbArg(arg), tmpFile(dir, "rpowerlist") {
    // envList[0] points into this member string, so it must not change afterwards.
    itsEnvString = std::string("RPOWER_LIST=") + tmpFile.name();
    envList[0] = itsEnvString.c_str();
}

PowerStatus::~PowerStatus() {
    PollerLock lock(hostListMutex);
    freeHostEntries(x86HostList, lastEntInx86List);
    freeHostEntries(powerHostList, lastEntInpowerList);
}

void PowerStatus::addHosts(const strent *list, int kind) {
    PollerLock lock(hostListMutex);
    HostEntry *&head = kind == 1 ? x86HostList : powerHostList;
    HostEntry *&tail = kind == 1 ? lastEntInx86List : lastEntInpowerList;
    for (; list != nullptr; list = list->next) appendHostEntry(head, tail, list->str);
    if (kind == 1) tmpFile.rewrite(x86HostList);
}

void PowerStatus::addHost(const char *name, int kind) {
    PollerLock lock(hostListMutex);
    HostEntry *&head = kind == 1 ? x86HostList : powerHostList;
    HostEntry *&tail = kind == 1 ? lastEntInx86List : lastEntInpowerList;
    if (appendHostEntry(head, tail, name) && kind == 1) tmpFile.rewrite(x86HostList);
}

void PowerStatus::removeHost(const char *name, int kind) {
    if (name == nullptr) return;
    PollerLock lock(hostListMutex);
    if (kind == 1) {
        if (removeHostEntries(x86HostList, lastEntInx86List, name) > 0)
            tmpFile.rewrite(x86HostList);
    } else {
        removeHostEntries(powerHostList, lastEntInpowerList, name);
    }
}

pv_uint32_t PowerStatus::getHostStatus(const char *name, int kind) {
    PollerLock lock(hostListMutex);
    HostEntry *e = findHostEntry(kind == 1 ? x86HostList : powerHostList, name);
    return e != nullptr ? e->status : 127;
}

// The first line naming the host decides: 1 for on, 0 for off, 127 for other text or no line.
pv_uint32_t PowerStatus::stateFromLines(const strent *lines, const char *name) {
    for (; lines != nullptr; lines = lines->next) {
        if (!line_names(lines->str, name)) continue;
        const char *blank = std::strchr(lines->str, ' ');
        if (blank == nullptr) return 127;
        if (std::strcmp(blank + 1, "on") == 0) return 1;
        if (std::strcmp(blank + 1, "off") == 0) return 0;
        return 127;
    }
    return 127;
}

void PowerStatus::updateStatus() {
    std::lock_guard<std::mutex> run(itsRunMutex);
    const char *argv[] = {"/opt/bin/rpower", "query", nullptr};
    char *out = nullptr, *err = nullptr;
    // As unsigned, a negative result exceeds 1 and counts as a failure too.
    unsigned rc = static_cast<unsigned>(
        cmdExecutor.Execute(argv, envList, CCommandV1::CaptureStdout, &out, &err));
    std::string text;
    if (out != nullptr) text += out;
    if (err != nullptr) text += err;
    std::free(out);
    std::free(err);
    strent *lines = rc <= 1 && !text.empty() ? parsestr(text.c_str(), '\n') : nullptr;
    bool failed = rc > 1 || text.empty();
    if (!failed && lines == nullptr) return;  // no memory for the lines
    strent *changes = nullptr, *tail = nullptr;
    PowerStatusChangeFn cb;
    void *arg;
    {
        PollerLock lock(hostListMutex);
        for (HostEntry *e = x86HostList; e != nullptr; e = e->next) {
            pv_uint32_t now = failed ? 127 : stateFromLines(lines, e->hostName);
            if (now == e->status) continue;
            e->status = now;
            appendNameToList(changes, tail, e->hostName);
        }
        cb = changeStatusCB;
        arg = cbArg;
    }
    freestrlst(lines);
    // The list lock is released by now but the run lock is still held, so a callback must not call
    // updateStatus on this thread.
    deliverChanges(cb, arg, changes);
}
