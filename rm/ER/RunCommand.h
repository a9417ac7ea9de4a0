// Response commands and the command queue.
//
// A RunCommand is one applicable action of an event response: everything
// the command and its two audit records need, copied out of the event and
// the action so that it outlives both. The queue (ERCommandQ, oldest first)
// hands it to one of four ERThread workers, which runs it synchronously as
// root with the event's environment, collects up to 2048 bytes of each
// captured stream, and writes a record before the command starts and one
// after it ends, through the condition class's ERAuditRecorder.
//
// Stop: ERCommandQ::shutDown closes the queue (later commands are dropped),
// drops what waits, lets running commands end within a grace time, kills
// the process groups of those still running, ends their capture, and waits
// (bounded) for the workers' commands to be over. The workers are then
// joined by their owner, before the condition class goes.
//
// Locks: the queue's itsMutex guards its list, the running set and the
// closed flag; it is never held while a command runs or a record is made.
// It may be held while a running command's group is signalled (the runner's
// own mutex comes after it).
#ifndef PV_ER_RUN_COMMAND_H
#define PV_ER_RUN_COMMAND_H

#include <pthread.h>
#include <pv/cu.h>
#include <pv/dev.h>
#include <pv/rmf.h>
#include <sys/time.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// Where the audit records of response commands go: the condition class,
// which passes them to the audit log client. The record stays the caller's.
class ERAuditRecorder {
  public:
    virtual ~ERAuditRecorder() = default;
    virtual int makeAuditRecord(pv_structured_data_t *record) = 0;
};

// Template ids and fields of the response command records.
enum : pv_uint32_t {
    kERTemplateWillRun = 7,
    kERRecordCommonFields = 9,  // the four leading fields and five of the command
};

// The template and category of a completion record.
struct ERCompletionKind {
    pv_uint32_t templateId;
    pv_uint32_t category;
    bool hasExpected;
};
ERCompletionKind ERCompletionTemplate(pv_uint32_t checkReturnCode, pv_int32_t returnCode,
                                      int exitStatus, bool haveStdout, bool haveStderr);

class RunCommand : public CCommandV1 {
  public:
    // Bytes of output the runner reads per pass.
    static constexpr int kOutputSize = 512;
    // Bytes of each stream kept for the audit record.
    static constexpr int kCaptureMax = 2048;

    // envList is null-terminated; every text is copied (null reads as "").
    RunCommand(ERAuditRecorder *conditionRccp, const char *eventType, const char *conditionName,
               const char *command, const char *sysCommand, const char *eventResponseName,
               const timeval *timestamp, pv_uint32_t checkReturnCode, pv_int32_t returnCode,
               char *const *envList, int captureFlags, int outputSize);
    ~RunCommand() override;

    // Runs the command on the calling thread with its two records. A
    // command the runner cannot start is traced; its first record stays
    // without a completion.
    void startCommand();

    void outputCapture(char *out, int outLen, char *err, int errLen) override;
    void commandComplete(int exitCode) override;
    void commandError(std::exception &e) override;

    ERAuditRecorder *getConditionRccp() const { return pItsConditionRccp; }
    const std::string &getEventType() const { return itsEventType; }
    const std::string &getConditionName() const { return itsConditionName; }
    // The command as the action holds it (UTF-8), for the audit record.
    const std::string &getCommand() const { return itsCommand; }
    // The command in the process's code set, as it is run.
    const std::string &getSysCommand() const { return itsSysCommand; }
    const std::string &getEventResponseName() const { return itsEventResponseName; }
    const timeval &getTimestamp() const { return itsTimestamp; }
    pv_uint32_t getCheckReturnCode() const { return itsCheckReturnCode; }
    pv_int32_t getReturnCode() const { return itsReturnCode; }
    const std::vector<std::string> &getEnvList() const { return itsEnvList; }
    int getCaptureFlags() const { return static_cast<int>(itsCaptureFlags); }
    int getOutputSize() const { return itsOutputSize; }
    const char *getStdout() const { return itsStdoutBuf; }
    const char *getStderr() const { return itsStderrBuf; }

  protected:
    // Runs the command and gives its exit status; the runner's exceptions
    // pass. Tests replace it to fail as the runner can.
    virtual void execute(int *exitStatus);

  private:
    // Builds the nine common fields and `extra` more, hands the record on.
    void writeRecord(pv_uint32_t templateId, pv_uint32_t category,
                     const std::vector<pv_structured_data_element_t> &extra);

    pv_uint32_t itsCaptureFlags;
    ERAuditRecorder *pItsConditionRccp;
    std::string itsEventType;
    std::string itsConditionName;
    std::string itsCommand;
    std::string itsSysCommand;
    std::string itsEventResponseName;
    timeval itsTimestamp;
    pv_uint32_t itsCheckReturnCode;
    pv_int32_t itsReturnCode;
    std::vector<std::string> itsEnvList;
    int itsOutputSize;
    std::int32_t itsStdoutLen = 0;
    bool itsStdoutFull = false;
    char itsStdoutBuf[kCaptureMax + 1] = {};
    std::int32_t itsStderrLen = 0;
    bool itsStderrFull = false;
    char itsStderrBuf[kCaptureMax + 1] = {};
};

// One queue node; the command is not owned by the node.
class ERCommand {
  public:
    explicit ERCommand(RunCommand *command) : pItsRunCommand(command) {}
    int setOlder(ERCommand *older) {
        pItsOlder = older;
        return 0;
    }
    int setNewer(ERCommand *newer) {
        pItsNewer = newer;
        return 0;
    }
    ERCommand *getOlder() const { return pItsOlder; }
    ERCommand *getNewer() const { return pItsNewer; }
    RunCommand *getpRunCommand() const { return pItsRunCommand; }

  private:
    ERCommand *pItsNewer = nullptr;
    ERCommand *pItsOlder = nullptr;
    RunCommand *pItsRunCommand;
};

class ERCommandQ {
  public:
    // RMOperErrorV1 ("ERCommandQ::ERCommandQ") when the mutex or the
    // condition cannot be made.
    ERCommandQ();
    // Commands still queued are deleted; shutDown has ended the running ones.
    virtual ~ERCommandQ();
    ERCommandQ(const ERCommandQ &) = delete;
    ERCommandQ &operator=(const ERCommandQ &) = delete;

    // Appends the command and wakes one worker; the queue owns it from
    // now on. A closed queue deletes it at once. Always 0.
    virtual int AddRunCommand(RunCommand *command);
    // Waits for the oldest command, runs it and deletes it. 0 after a
    // command; 1 once the queue is closed and nothing waits.
    int AssignRunCommand();

    // Closes the queue (see the head of this file). graceMs bounds the wait
    // before running commands are killed; kStopBoundMs the wait for them
    // to end after the kill. true once no command runs; false when one
    // still runs after the bound (its worker cannot be joined).
    bool shutDown(unsigned graceMs);
    static constexpr unsigned kStopBoundMs = 5000;
    bool isClosed();
    // Commands waiting and running, for tests and status.
    int waitingCount();
    int runningCount();

  private:
    ERCommand *pItsNewest = nullptr;
    ERCommand *pItsOldest = nullptr;
    pthread_cond_t itsCond;
    pthread_mutex_t itsMutex;
    pthread_cond_t itsIdleCond;  // a running command has ended
    std::set<RunCommand *> itsRunning;
    bool itsClosed = false;
};

// A command worker: serves the queue it is started with until the queue
// closes.
class ERThread : public RMRunnableV1 {
  public:
    ERThread() : RMRunnableV1(0, 0, 1, 0) {}
    ~ERThread() override { syncStop(); }

  protected:
    // runData: the ERCommandQ.
    void *run(void *runData) override;
};

#endif
