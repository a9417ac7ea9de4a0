/* tykcim: the console's information model for native callers. It creates a
 * Java virtual machine in the calling process and calls the static methods
 * of the console class com/zel/tyksupport/TYKCIMInterface, turning their
 * string arrays into strent lists (freed by the caller with freestrlst).
 *
 * tykcim_init and tykcim_fini must not run while any other export runs.
 * Every export uses the calling thread's Java environment, attaching the
 * thread (as a daemon thread) when it has none. */
#ifndef PV_TYKCIM_H
#define PV_TYKCIM_H

#include <jni.h>
#include <stdio.h>

#include <pv/vok_strent.h>

#ifdef __cplusplus
extern "C" {
#endif

extern JavaVM *javaJVM;              /* the virtual machine, or null */
extern JNIEnv *javaEnv;              /* the environment of the thread that created it */
extern jclass cimInterfaceJavaClass; /* global reference to TYKCIMInterface, or null */
extern jmethodID getCECListJavaMethod;
extern jmethodID setKeyOnCECJavaMethod;
extern jmethodID getPartitionListJavaMethod;
extern jmethodID getActivePartitionListJavaMethod;
extern int javaEnvironmentCreated; /* 1 once tykcim_init has looked the class up */
extern FILE *tracefp;              /* the trace file while a line is written */

/* 0 when the virtual machine was created (also when the class or a method is
 * missing: those exports then answer empty); -1 when it could not be (or
 * one exists already). Never ends the process. */
int tykcim_init(void);
void tykcim_fini(void);

/* Names in array order; the empty list (null) when the method is missing or
 * threw. */
strent *getCECList(void);
strent *getPartitionList(void);
/* The same; null also when no virtual machine exists or the thread cannot
 * be attached. */
strent *getActivePartitionList(void);
/* The method's result; 100 when it threw, -1 when it is missing. */
int setKeyOnCEC(char *machine, char *key, int length);

/* Appends text and a line break to "/var/pv/cimtrace"; nothing when it
 * cannot be opened. */
void debugTrace(const char *text);
/* Truncates the trace file and writes "Tracing started". */
void openTraceFile(void);

#ifdef __cplusplus
}
#endif

#endif
