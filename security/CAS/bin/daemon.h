// pvcasd's start-up: the command line, the daemon environment, the
// configuration, the trace, the request machinery, the host identity, the
// service registry, the signal thread and the listener, in that order, each
// with its exit code.
//
// Signals: SIGPIPE, SIGCONT, SIGINT and SIGUSR1 are taken only by the
// signal thread; SIGTERM reaches the main and signal threads, whose handler
// forwards the first one to the signal thread as SIGUSR1 (a second one, or
// SIGSEGV or SIGTRAP, takes the default action). SIGINT and SIGUSR1 stop the
// daemon: exit 0.
#ifndef PV_PVCASD_DAEMON_H
#define PV_PVCASD_DAEMON_H

#include "pvcasd_unit.h"

// Exit codes of the start-up steps.
enum cas_exit {
    kCasExitEnvironment = 1,
    kCasExitConfig = 2,
    kCasExitQueue = 3,
    kCasExitPool = 4,
    kCasExitIdentity = 5,
    kCasExitRegistry = 6,
    kCasExitRegister = 7,
    kCasExitSignals = 8,
    kCasExitSignalThread = 9,
    kCasExitDispatcher = 10,
    kCasExitWorkers = 11,
    kCasExitServer = 12,
};

// The working directory, made 0750 and entered: 0 or 105.
int cas__setup_workdir();

// The program: returns an exit code on a start-up failure; once serving it
// returns 0 after a stop that ended every thread (else the signal thread
// ends the process at once).
int cas__main(int argc, char **argv);

// The hbas entry of the registry.
extern const cas_service cas__hbas_service;

#endif
