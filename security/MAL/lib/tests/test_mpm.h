// Control of the scripted test mechanism module (test.mpm and its variants).
//
// Each mpm_ routine does what the next step queued for it says (its major
// and minor status, the bytes it puts out, the length it asks for); with no
// step queued it does what a well-behaved mechanism does. Every call is
// logged, one line each. A test reaches a module's controls by opening the
// same file with dlopen: the library's dlopen then finds the same object.
#ifndef PV_SEC_TESTS_TEST_MPM_H
#define PV_SEC_TESTS_TEST_MPM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Forgets the steps, the log and the counts (not the init count).
void tmpm_reset(void);
// Queues one step for routine ("mpm_start", ...). out/out_len: the bytes
// the routine puts out (for the name routines a string without its NUL).
// need: for the routines that fill a buffer of a given length, the length
// to ask for with status 6 while the caller's is shorter (the step stays
// queued until a large enough buffer comes).
void tmpm_push(const char *routine, uint32_t major, uint32_t minor, const void *out,
               int32_t out_len, int32_t need);
// The log so far, one call a line, NUL-terminated in buf; returns the
// length it needs.
int tmpm_log(char *buf, int size);
// How often mpm_init ran.
int tmpm_init_calls(void);
// Tokens and buffers the module handed out and did not get back.
int tmpm_live(void);

#ifdef __cplusplus
}
#endif

#endif
