#include "RunCommand.h"

namespace {
std::string text(const char *s) { return s ? s : ""; }
}  // namespace

RunCommand::RunCommand(RMRccpV1 *conditionRccp, const char *eventType, const char *conditionName,
                       const char *command, const char *sysCommand, const char *eventResponseName,
                       const timeval *timestamp, pv_uint32_t checkReturnCode, pv_int32_t returnCode,
                       char *const *envList, int captureFlags, int outputSize)
    : pItsConditionRccp(conditionRccp),
      itsEventType(text(eventType)),
      itsConditionName(text(conditionName)),
      itsCommand(text(command)),
      itsSysCommand(text(sysCommand)),
      itsEventResponseName(text(eventResponseName)),
      itsTimestamp(timestamp ? *timestamp : timeval{}),
      itsCheckReturnCode(checkReturnCode),
      itsReturnCode(returnCode),
      itsCaptureFlags(captureFlags),
      itsOutputSize(outputSize) {
    for (char *const *e = envList; e && *e; ++e) itsEnvList.emplace_back(*e);
}
