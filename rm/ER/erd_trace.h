// The event response manager's trace component "_ERD": categories "Errors"
// (0) and "Info" (1), both at level 1 by default. The daemon makes it at
// start; until then pTrace is null and nothing is traced.
#ifndef PV_ER_TRACE_H
#define PV_ER_TRACE_H

#include <pv/dev.h>

enum : unsigned int { kErdErrors = 0, kErdInfo = 1 };

// Record ids of the units in this folder.
enum : unsigned int {
    kErdTraceLoopStart = 0,    // main, before the controller loop
    kErdTraceLoopEnd = 1,      // main, after it, with its result
    kErdTraceDaemonEnter = 2,  // ERrmDaemon constructor
    kErdTraceDaemonExit = 3,
    kErdTraceRmcpEnter = 4,  // ERrmRmcp constructor
    kErdTraceRmcpExit = 5,
    kErdTraceRmcpDeleteEnter = 6,  // ERrmRmcp destructor
    kErdTraceRmcpDeleteExit = 7,
    kErdTraceConverterOpen = 8,  // each converter opened, with its result
    kErdTraceConvert = 9,        // a code-set conversion, with its return code
    kErdTraceCreateEnter = 10,   // createRCCP
    kErdTraceCreateExit = 11,
    kErdTraceAsyncError = 12,  // asyncError, with its code
    kErdTraceRccpEnter = 13,   // EventResponseRccp constructor
    kErdTraceRccpExit = 14,
    kErdTraceRccpDeleteEnter = 15,  // EventResponseRccp destructor
    kErdTraceRccpDeleteExit = 16,
    kErdTraceQueueEnter = 17,  // QueueEvent
    kErdTraceQueueExit = 18,
    kErdTraceERRHEnter = 21,  // ValidateERRH
    kErdTraceERRHExit = 22,
    kErdTraceStartUpEnter = 23,  // StartUp
    kErdTraceStartUpExit = 24,
    kErdTraceRunEnter = 25,  // RunCommands
    kErdTraceRunExit = 26,
    kErdTraceRunNoActions = 27,
    kErdTraceAddEnter = 30,  // AddRunCommand, with the thread id
    kErdTraceAddExit = 31,
    kErdTraceAssignEnter = 32,  // AssignRunCommand, with the thread id
    kErdTraceAssignExit = 33,
    kErdTraceRcpEnter = 36,  // EventResponseRcp constructor
    kErdTraceRcpExit = 37,
    kErdTraceRcpDeleteEnter = 38,  // EventResponseRcp destructor
    kErdTraceRcpDeleteExit = 39,
    kErdTraceGetAttrId = 40,      // an attribute id of a get request
    kErdTraceSetAttrId = 41,      // an attribute id of a set request
    kErdTraceValidateStart = 42,  // ValidateActions entry
    kErdTraceValidateEnd = 43,    // ValidateActions exit
    kErdTraceEventStart = 44,     // Event construction entry
    kErdTraceEventEnd = 45,       // Event construction exit
    kErdTraceActionError = 200,   // a rejected Actions value, with the caller
    kErdTraceClassError = 201,    // an error of the event response class, with the operation
    kErdTraceDefineName = 203,    // defineResource: the new response's name
    kErdTraceDefineEnter = 204,
    kErdTraceDefineDone = 205,
    kErdTraceAddRecordEnter = 206,  // ERAuditLog::addAuditRecord
    kErdTraceAddRecordExit = 207,
    kErdTraceDefineSSEnter = 208,  // ERAuditLog::defineAuditSS
    kErdTraceDefineSSExit = 209,
    kErdTraceDefineTPEnter = 210,  // ERAuditLog::defineAuditTP
    kErdTraceDefineTPExit = 211,
    kErdTraceAddRecordFailed = 212,  // the failure text of an AddRecord answer
    kErdTraceAuditError = 213,       // traceErrorMsg: routine and message
    kErdTraceCommandSkipped = 214,   // a command that could not be converted, with the action
    kErdTraceNoQueue = 215,          // a command with no queue to take it, with the action
    kErdTraceCommandFailed = 216,    // the runner could not run a command: command, reason
    kErdTraceCommandDropped = 217,   // a command dropped at stop, with the command
    kErdTraceNoRecorder = 218,       // a command record with nowhere to go, with its template
    kErdTraceStopOutlived = 219,     // commands still running after the stop's bound, counted
    kErdTraceSessStartEnter = 67,    // CondSessions::startHUBsession
    kErdTraceSessStartExit = 68,
    kErdTraceSessEndEnter = 69,  // CondSessions::endSession
    kErdTraceSessEndExit = 70,
    kErdTraceSessStarted = 113,  // with the session handle
    kErdTraceSessEnded = 114,
    kErdTraceSessError = 115,     // a failed start or end, naming the call
    kErdTracePackLogEnter = 120,  // ConditionAuditWriter::packLog, with the template
    kErdTracePackLogExit = 121,
    kErdTracePackEventEnter = 122,  // ConditionAuditWriter::packEventLog
    kErdTracePackEventExit = 123,
    kErdTraceMakeRecordEnter = 124,  // ConditionAuditWriter::makeAuditRecord
    kErdTraceMakeRecordExit = 125,
    kErdTraceNoTemplate = 126,       // packLog asked for a template it does not write
    kErdTraceMonStartUp = 230,       // ConditionRccp::StartUp
    kErdTraceMonManagedNodes = 231,  // whether ZEL.ManagedNode is defined, 1 or 0
    kErdTraceMonCmdGrpDone = 232,    // an asynchronous unregistration ended: its error number
    // The association class: entry (even) and exit (odd) of its operations,
    // clear of the ids above that the other classes took first.
    kErdTraceAssocClassConstruct = 240,   // and 241
    kErdTraceAssocClassDestruct = 242,    // and 243
    kErdTraceAssocStartUp = 244,          // and 245
    kErdTraceAssocValidateUnique = 246,   // and 247
    kErdTraceAssocRegisterActive = 248,   // and 249
    kErdTraceAssocPropagate = 250,        // and 251
    kErdTraceAssocEnumerate = 252,        // and 253
    kErdTraceAssocEnumerateSelect = 254,  // and 255
    kErdTraceAssocDefine = 256,           // and 257
    kErdTraceAssocUndefine = 258,         // and 259
    kErdTraceAssocQueueBefore = 260,      // before and after each event queued
    kErdTraceAssocQueueAfter = 261,
    kErdTraceAssocNoEvent = 262,  // an event that could not be made
    // Entry and exit of every operation of the condition class.
    kErdTraceCondClassConditionRccp = 130,                        // and 131 its exit
    kErdTraceCondClassDeleteConditionRccp = 132,                  // and 133 its exit
    kErdTraceCondClassValidateResourceName = 134,                 // and 135 its exit
    kErdTraceCondClassValidateCondRH = 136,                       // and 137 its exit
    kErdTraceCondClassValidateHUBregSyntax = 138,                 // and 139 its exit
    kErdTraceCondClassReportDynAttributeValues = 140,             // and 141 its exit
    kErdTraceCondClassReportPersAttributeValues = 142,            // and 143 its exit
    kErdTraceCondClassEnumerateResources = 144,                   // and 145 its exit
    kErdTraceCondClassEnumerateSelectResources = 146,             // and 147 its exit
    kErdTraceCondClassValidateResourceHandles = 148,              // and 149 its exit
    kErdTraceCondClassDefineResource = 150,                       // and 151 its exit
    kErdTraceCondClassUndefineResources = 152,                    // and 153 its exit
    kErdTraceCondClassRefreshConfig = 154,                        // and 155 its exit
    kErdTraceCondClassGetClassAttributeValues = 156,              // and 157 its exit
    kErdTraceCondClassEnablePersClassAttrsNotification = 158,     // and 159 its exit
    kErdTraceCondClassDisablePersClassAttrsNotification = 160,    // and 161 its exit
    kErdTraceCondClassStartMonitoringClassAttrs = 162,            // and 163 its exit
    kErdTraceCondClassStopMonitoringClassAttrs = 164,             // and 165 its exit
    kErdTraceCondRsrcConditionRcp = 166,                          // and 167 its exit
    kErdTraceCondRsrcDeleteConditionRcp = 168,                    // and 169 its exit
    kErdTraceCondRsrcGetPersResourceAttrsFromTable = 170,         // and 171 its exit
    kErdTraceCondRsrcSetPersResourceAttrsToTable = 172,           // and 173 its exit
    kErdTraceCondRsrcUndefineThisFromTable = 174,                 // and 175 its exit
    kErdTraceCondRsrcGetAttributeValues = 176,                    // and 177 its exit
    kErdTraceCondRsrcSetAttributeValues = 178,                    // and 179 its exit
    kErdTraceCondRsrcChangeNodes = 180,                           // and 181 its exit
    kErdTraceCondRsrcReportPersAttributeValues = 182,             // and 183 its exit
    kErdTraceCondRsrcReportDynAttributeValues = 184,              // and 185 its exit
    kErdTraceCondRsrcUpdateMonitorStatus = 186,                   // and 187 its exit
    kErdTraceCondRsrcUpdateCondOccur = 188,                       // and 189 its exit
    kErdTraceCondRsrcEnablePersResourceAttrsNotification = 190,   // and 191 its exit
    kErdTraceCondRsrcDisablePersResourceAttrsNotification = 192,  // and 193 its exit
    kErdTraceCondRsrcStartMonitoringResourceAttrs = 194,          // and 195 its exit
    kErdTraceCondRsrcStopMonitoringResourceAttrs = 196,           // and 197 its exit
};

extern CTraceComponentV1 *pTrace;

#endif
