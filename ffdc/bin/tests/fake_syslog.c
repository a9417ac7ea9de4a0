/* A system log for tests, put in place of the C library's with LD_PRELOAD:
 * each call is appended as one line to the file that PV_FAKE_SYSLOG names:
 * "open <ident> <option> <facility>", "log <priority> <text>", "close". */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

static void note(const char *format, ...) {
    const char *path = getenv("PV_FAKE_SYSLOG");
    if (path == NULL) return;
    FILE *f = fopen(path, "a");
    if (f == NULL) return;
    va_list ap;
    va_start(ap, format);
    vfprintf(f, format, ap);
    va_end(ap);
    fclose(f);
}

void openlog(const char *ident, int option, int facility) {
    note("open %s %d %d\n", ident != NULL ? ident : "(null)", option, facility);
}

void vsyslog(int priority, const char *format, va_list ap) {
    char text[4096];
    vsnprintf(text, sizeof text, format, ap);
    note("log %d %s\n", priority, text);
}

void syslog(int priority, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vsyslog(priority, format, ap);
    va_end(ap);
}

void __syslog_chk(int priority, int flag, const char *format, ...) {
    (void)flag;
    va_list ap;
    va_start(ap, format);
    vsyslog(priority, format, ap);
    va_end(ap);
}

void __vsyslog_chk(int priority, int flag, const char *format, va_list ap) {
    (void)flag;
    vsyslog(priority, format, ap);
}

void closelog(void) { note("close\n"); }
