// A response command waiting to run: everything one applicable action of an
// event response needs, copied out of the event and the action, so that it
// outlives both. The command queue takes it and runs it later on one of its
// workers, as root, with the event's environment.
//
// ERCommandQ is the queue's face towards the event response class; the
// queue with its four workers implements it. Until a queue is given to the
// class, RunCommands traces each command it would queue and drops it.
#ifndef PV_ER_RUN_COMMAND_H
#define PV_ER_RUN_COMMAND_H

#include <pv/cu.h>
#include <sys/time.h>

#include <string>
#include <vector>

class RMRccpV1;

class RunCommand {
  public:
    // Bytes of output kept per stream for the audit record.
    static constexpr int kOutputSize = 512;

    // envList is null-terminated; every text is copied (null reads as "").
    RunCommand(RMRccpV1 *conditionRccp, const char *eventType, const char *conditionName,
               const char *command, const char *sysCommand, const char *eventResponseName,
               const timeval *timestamp, pv_uint32_t checkReturnCode, pv_int32_t returnCode,
               char *const *envList, int captureFlags, int outputSize);

    RMRccpV1 *getConditionRccp() const { return pItsConditionRccp; }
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
    int getCaptureFlags() const { return itsCaptureFlags; }
    int getOutputSize() const { return itsOutputSize; }

  private:
    RMRccpV1 *pItsConditionRccp;
    std::string itsEventType;
    std::string itsConditionName;
    std::string itsCommand;
    std::string itsSysCommand;
    std::string itsEventResponseName;
    timeval itsTimestamp;
    pv_uint32_t itsCheckReturnCode;
    pv_int32_t itsReturnCode;
    std::vector<std::string> itsEnvList;
    int itsCaptureFlags;
    int itsOutputSize;
};

class ERCommandQ {
  public:
    virtual ~ERCommandQ() = default;
    // Takes ownership of the command; never waits for it to run.
    virtual void AddRunCommand(RunCommand *command) = 0;
};

#endif
