#include "RunCommand.h"

#include <cxxabi.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "erd_trace.h"

namespace {

std::string text(const char *s) { return s ? s : ""; }

pv_int64_t micros(const timeval &t) {
    return static_cast<pv_int64_t>(t.tv_sec) * 1000000 + static_cast<pv_int64_t>(t.tv_usec);
}

pv_structured_data_element_t element(pv_data_type_t type) {
    pv_structured_data_element_t e;
    std::memset(&e, 0, sizeof e);
    e.data_type = type;
    return e;
}

pv_structured_data_element_t charElement(const char *s) {
    pv_structured_data_element_t e = element(PV_CHAR_PTR);
    e.value.ptr_char = const_cast<char *>(s);
    return e;
}

pv_structured_data_element_t int32Element(pv_int32_t v) {
    pv_structured_data_element_t e = element(PV_INT32);
    e.value.val_int32 = v;
    return e;
}

// Appends a pass of captured text, cut so that at most kCaptureMax bytes
// are kept and no UTF-8 character is split; once cut, the stream is full.
void append(char *buf, std::int32_t &len, bool &full, const char *in, int n) {
    if (full || in == nullptr || n <= 0) return;
    int take = n;
    int room = RunCommand::kCaptureMax - len;
    if (take > room) {
        take = room;
        while (take > 0 && (static_cast<unsigned char>(in[take]) & 0xC0) == 0x80) --take;
        full = true;
    }
    std::memcpy(buf + len, in, static_cast<size_t>(take));
    len += take;
    buf[len] = '\0';
}

unsigned long long threadId() { return static_cast<unsigned long long>(pthread_self()); }

void traceThread(unsigned int id) {
    unsigned long long tid = threadId();
    if (pTrace) pTrace->recordData(kErdInfo, 1, id, &tid, static_cast<int>(sizeof tid));
}

// A deadline on the monotonic clock, which a change of the system time
// cannot move.
timespec monotonicAfter(unsigned ms) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ns =
        static_cast<long long>(now.tv_nsec) + static_cast<long long>(ms % 1000) * 1000000;
    return {now.tv_sec + static_cast<time_t>(ms / 1000 + ns / 1000000000),
            static_cast<long>(ns % 1000000000)};
}

}  // namespace

ERCompletionKind ERCompletionTemplate(pv_uint32_t checkReturnCode, pv_int32_t returnCode,
                                      int exitStatus, bool haveStdout, bool haveStderr) {
    // Offsets of the output cases: none, stdout, stderr, both.
    int output = (haveStdout ? 1 : 0) + (haveStderr ? 2 : 0);
    static const pv_uint32_t unchecked[] = {8, 11, 12, 13};
    static const pv_uint32_t matched[] = {9, 14, 15, 16};
    static const pv_uint32_t differs[] = {10, 17, 18, 19};
    if (checkReturnCode == 0) return {unchecked[output], 0, false};
    if (exitStatus == returnCode) return {matched[output], 0, false};
    return {differs[output], 1, true};
}

RunCommand::RunCommand(ERAuditRecorder *conditionRccp, const char *eventType,
                       const char *conditionName, const char *command, const char *sysCommand,
                       const char *eventResponseName, const timeval *timestamp,
                       pv_uint32_t checkReturnCode, pv_int32_t returnCode, char *const *envList,
                       int captureFlags, int outputSize)
    : CCommandV1(static_cast<unsigned>(outputSize)),
      itsCaptureFlags(static_cast<pv_uint32_t>(captureFlags)),
      pItsConditionRccp(conditionRccp),
      itsEventType(text(eventType)),
      itsConditionName(text(conditionName)),
      itsCommand(text(command)),
      itsSysCommand(text(sysCommand)),
      itsEventResponseName(text(eventResponseName)),
      itsTimestamp(timestamp ? *timestamp : timeval{}),
      itsCheckReturnCode(checkReturnCode),
      itsReturnCode(returnCode),
      itsOutputSize(outputSize) {
    for (char *const *e = envList; e && *e; ++e) itsEnvList.emplace_back(*e);
}

RunCommand::~RunCommand() = default;

void RunCommand::execute(int *exitStatus) {
    std::vector<const char *> env;
    env.reserve(itsEnvList.size() + 1);
    for (const std::string &e : itsEnvList) env.push_back(e.c_str());
    env.push_back(nullptr);
    runUserCommandWait(itsSysCommand.c_str(), env.data(), "root", exitStatus, itsCaptureFlags);
}

void RunCommand::startCommand() {
    writeRecord(kERTemplateWillRun, 0, {});
    int exitStatus = 0;
    try {
        execute(&exitStatus);
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (const std::exception &e) {
        // The worker goes on with the next command; this one has only its
        // first record.
        if (pTrace)
            pTrace->recordString(kErdErrors, 1, kErdTraceCommandFailed, 2, itsCommand.c_str(),
                                 e.what());
        return;
    }
    commandComplete(exitStatus);
}

void RunCommand::outputCapture(char *out, int outLen, char *err, int errLen) {
    if (itsCaptureFlags & CaptureStdout)
        append(itsStdoutBuf, itsStdoutLen, itsStdoutFull, out, outLen);
    if (itsCaptureFlags & CaptureStderr)
        append(itsStderrBuf, itsStderrLen, itsStderrFull, err, errLen);
}

void RunCommand::commandComplete(int exitCode) {
    bool haveOut = itsStdoutLen > 0, haveErr = itsStderrLen > 0;
    ERCompletionKind kind =
        ERCompletionTemplate(itsCheckReturnCode, itsReturnCode, exitCode, haveOut, haveErr);
    std::vector<pv_structured_data_element_t> extra;
    extra.push_back(int32Element(exitCode));
    if (kind.hasExpected) extra.push_back(int32Element(itsReturnCode));
    if (haveOut) extra.push_back(charElement(itsStdoutBuf));
    if (haveErr) extra.push_back(charElement(itsStderrBuf));
    writeRecord(kind.templateId, kind.category, extra);
}

void RunCommand::commandError(std::exception &e) {
    // Only the asynchronous runner calls this; the queue runs commands
    // synchronously. Keep the fault in the trace.
    cu_error_t *error = RMMapExceptionToErrorV1(e);
    if (pTrace && error)
        pTrace->recordError(kErdErrors, 1, kErdTraceCommandFailed, "RunCommand::commandError",
                            __LINE__, __FILE__, &error);
    if (error) cu_rel_error_1(error);
}

void RunCommand::writeRecord(pv_uint32_t templateId, pv_uint32_t category,
                             const std::vector<pv_structured_data_element_t> &extra) {
    if (pItsConditionRccp == nullptr) {
        if (pTrace) pTrace->recordUint32(kErdErrors, 1, kErdTraceNoRecorder, templateId);
        return;
    }
    size_t count = kERRecordCommonFields + extra.size();
    auto *sd = static_cast<pv_structured_data_t *>(std::calloc(
        1,
        offsetof(pv_structured_data_t, elements) + count * sizeof(pv_structured_data_element_t)));
    if (sd == nullptr) {
        if (pTrace) pTrace->recordUint32(kErdErrors, 1, kErdTraceNoRecorder, templateId);
        return;
    }
    timeval now;
    gettimeofday(&now, nullptr);
    pv_structured_data_element_t *e = sd->elements;
    e[0] = element(PV_INT64);
    e[0].value.val_int64 = micros(now);
    e[1] = element(PV_UINT32);
    e[1].value.val_uint32 = category;
    e[2] = element(PV_UINT32);
    e[2].value.val_uint32 = templateId;
    e[3] = element(PV_UINT32);
    e[3].value.val_uint32 = 1;
    e[4] = charElement(itsEventType.c_str());
    e[5] = charElement(itsConditionName.c_str());
    e[6] = element(PV_INT64);
    e[6].value.val_int64 = micros(itsTimestamp);
    e[7] = charElement(itsCommand.c_str());
    e[8] = charElement(itsEventResponseName.c_str());
    for (size_t i = 0; i < extra.size(); ++i) e[kERRecordCommonFields + i] = extra[i];
    sd->element_count = static_cast<pv_uint32_t>(count);
    pItsConditionRccp->makeAuditRecord(sd);
    std::free(sd);
}

ERCommandQ::ERCommandQ() {
    int rc = pthread_mutex_init(&itsMutex, nullptr);
    if (rc != 0)
        throw RMOperErrorV1("ERCommandQ::ERCommandQ", __LINE__, __FILE__, "pthread_mutex_init", rc);
    rc = pthread_cond_init(&itsCond, nullptr);
    if (rc == 0) {
        rc = pthread_cond_init(&itsIdleCond, nullptr);
        if (rc != 0) pthread_cond_destroy(&itsCond);
    }
    if (rc != 0) {
        pthread_mutex_destroy(&itsMutex);
        throw RMOperErrorV1("ERCommandQ::ERCommandQ", __LINE__, __FILE__, "pthread_cond_init", rc);
    }
}

ERCommandQ::~ERCommandQ() {
    for (ERCommand *node = pItsOldest; node != nullptr;) {
        ERCommand *newer = node->getNewer();
        delete node->getpRunCommand();
        delete node;
        node = newer;
    }
    pthread_cond_destroy(&itsIdleCond);
    pthread_cond_destroy(&itsCond);
    pthread_mutex_destroy(&itsMutex);
}

int ERCommandQ::AddRunCommand(RunCommand *command) {
    traceThread(kErdTraceAddEnter);
    auto *node = new ERCommand(command);
    pthread_mutex_lock(&itsMutex);
    if (itsClosed) {
        pthread_mutex_unlock(&itsMutex);
        if (pTrace)
            pTrace->recordString(kErdErrors, 1, kErdTraceCommandDropped,
                                 command->getCommand().c_str());
        delete command;
        delete node;
        return 0;
    }
    if (pItsNewest == nullptr) {
        pItsNewest = pItsOldest = node;
    } else {
        pItsNewest->setNewer(node);
        node->setOlder(pItsNewest);
        pItsNewest = node;
    }
    pthread_cond_signal(&itsCond);
    pthread_mutex_unlock(&itsMutex);
    traceThread(kErdTraceAddExit);
    return 0;
}

namespace {
void unlockQueue(void *mutex) { pthread_mutex_unlock(static_cast<pthread_mutex_t *>(mutex)); }
}  // namespace

int ERCommandQ::AssignRunCommand() {
    traceThread(kErdTraceAssignEnter);
    ERCommand *node = nullptr;
    pthread_mutex_lock(&itsMutex);
    pthread_cleanup_push(unlockQueue, &itsMutex);
    while (pItsOldest == nullptr && !itsClosed) pthread_cond_wait(&itsCond, &itsMutex);
    if (!itsClosed) {
        node = pItsOldest;
        pItsOldest = node->getNewer();
        if (pItsOldest == nullptr)
            pItsNewest = nullptr;
        else
            pItsOldest->setOlder(nullptr);
        itsRunning.insert(node->getpRunCommand());
    }
    pthread_cleanup_pop(0);
    pthread_mutex_unlock(&itsMutex);
    if (node == nullptr) return 1;

    RunCommand *command = node->getpRunCommand();
    command->startCommand();
    pthread_mutex_lock(&itsMutex);
    itsRunning.erase(command);
    pthread_cond_broadcast(&itsIdleCond);
    pthread_mutex_unlock(&itsMutex);
    delete command;
    delete node;
    traceThread(kErdTraceAssignExit);
    return 0;
}

bool ERCommandQ::shutDown(unsigned graceMs) {
    pthread_mutex_lock(&itsMutex);
    itsClosed = true;
    ERCommand *waiting = pItsOldest;
    pItsOldest = pItsNewest = nullptr;
    pthread_cond_broadcast(&itsCond);
    timespec until = monotonicAfter(graceMs);
    int rc = 0;
    while (!itsRunning.empty() && rc != ETIMEDOUT)
        rc = pthread_cond_clockwait(&itsIdleCond, &itsMutex, CLOCK_MONOTONIC, &until);
    // After the grace: kill the group and end the capture, which a
    // descendant that left the group may hold, so that the runner returns
    // once its own child is reaped. A worker may be between taking its
    // command and forking: kill again, within a bound.
    timespec bound = monotonicAfter(kStopBoundMs);
    rc = 0;
    while (!itsRunning.empty() && rc != ETIMEDOUT) {
        for (RunCommand *c : itsRunning) {
            c->signalCommandGroup(SIGKILL);
            c->abortCapture();
        }
        until = monotonicAfter(50);
        pthread_cond_clockwait(&itsIdleCond, &itsMutex, CLOCK_MONOTONIC, &until);
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > bound.tv_sec ||
            (now.tv_sec == bound.tv_sec && now.tv_nsec >= bound.tv_nsec))
            rc = ETIMEDOUT;
    }
    bool ended = itsRunning.empty();
    if (!ended && pTrace)
        pTrace->recordUint32(kErdErrors, 1, kErdTraceStopOutlived,
                             static_cast<pv_uint32_t>(itsRunning.size()));
    pthread_mutex_unlock(&itsMutex);
    for (ERCommand *node = waiting; node != nullptr;) {
        ERCommand *newer = node->getNewer();
        if (pTrace)
            pTrace->recordString(kErdErrors, 1, kErdTraceCommandDropped,
                                 node->getpRunCommand()->getCommand().c_str());
        delete node->getpRunCommand();
        delete node;
        node = newer;
    }
    return ended;
}

bool ERCommandQ::isClosed() {
    pthread_mutex_lock(&itsMutex);
    bool closed = itsClosed;
    pthread_mutex_unlock(&itsMutex);
    return closed;
}

int ERCommandQ::waitingCount() {
    pthread_mutex_lock(&itsMutex);
    int n = 0;
    for (ERCommand *node = pItsOldest; node != nullptr; node = node->getNewer()) ++n;
    pthread_mutex_unlock(&itsMutex);
    return n;
}

int ERCommandQ::runningCount() {
    pthread_mutex_lock(&itsMutex);
    int n = static_cast<int>(itsRunning.size());
    pthread_mutex_unlock(&itsMutex);
    return n;
}

void *ERThread::run(void *runData) {
    auto *queue = static_cast<ERCommandQ *>(runData);
    while (queue->AssignRunCommand() == 0) {
    }
    return nullptr;
}
