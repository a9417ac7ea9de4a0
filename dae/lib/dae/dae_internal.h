// State shared by the set-up (dae_init.cc), the controller channel
// (dae_dov.cc) and the output calls (dae_output.cc). Process-wide and
// unlocked: everything runs on the thread that serves the controller.
#ifndef PV_DAE_INTERNAL_H
#define PV_DAE_INTERNAL_H

#include <pv/dae.h>

#include <cstddef>

// Flag bits of a per-kind record.
enum : unsigned char {
    kFlagPsalloc = 0x01,
    kFlagLowps = 0x02,
    kFlagLowpsFlag = 0x04,
    kFlagZombies = 0x08,
    kFlagZombiesRestart = 0x10,
    kFlagExclusive = 0x20,
    kFlagKeepOpen = 0x40,
};

// Request channels.
enum { kChanSig = 0, kChanMsq = 1, kChanSock = 2 };

struct dae_kind_profile {
    int psalloc;
    int ps_arg1, ps_arg2;
    int lowps_value;
    void (*sigchld)(int);
    char *excl_path;  // owned copy
    char excl_id;
    unsigned char flags;
};

struct dae_profile {
    int allowed;  // mask of allowed parent kinds
    int channel;
    int stop_normal_sig, stop_forced_sig;
    void (*sig_stop_normal)(void);
    void (*sig_stop_forced)(void);
    void (*stop_cancel)(int);
    int restart;
    dae_req_msq cb;  // message queue and socket callbacks
    int msq_key;
    long msq_type;
    int want_fd;
    int *fd_var;
    int sock_block;
    dae_kind_profile kind[3];
};

extern "C" {
extern dae_profile dae_prof__INTERNAL__;
extern int dae_pid__INTERNAL__;
}

namespace dae {

// Clears a detail record and names the routine (no-op for null).
void detail_clear(dae_error_detail *d, const char *routine);
// Records an error identifier or text, the unit and the line.
void detail_set(dae_error_detail *d, const char *text, const char *file, int line);
// Records "<call> failed: <strerror(err)>".
void detail_syscall(dae_error_detail *d, const char *call, int err, const char *file, int line);

// Opens the request channel chosen by the profile (kind 0 parents); 0 or 11.
int dov_init(dae_error_detail *d);
// The channel descriptor (-1 for signals or before dae_init).
int dov_fd();

}  // namespace dae

extern "C" {
// Output set-up once the channel is open; false when a buffer is missing.
bool dae_output_init__INTERNAL__(dae_error_detail *d, bool with_status);
// Opens the output channels for one request (status too when asked).
void dae_output_open__INTERNAL__(struct dov_handle *h, int with_status);
// Flushes all three channels and closes them; the error text or null.
const char *dae_output_close__INTERNAL__(void);
}

#define DAE_DETAIL(d, text) dae::detail_set((d), (text), kUnit, __LINE__)
#define DAE_SYSFAIL(d, call, err) dae::detail_syscall((d), (call), (err), kUnit, __LINE__)

#endif
