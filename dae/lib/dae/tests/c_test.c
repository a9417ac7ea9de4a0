/* <pv/dae.h> and <dov.h> as C11 interfaces: the layouts, and what the
 * helpers do outside a daemon. */
#include <dov.h>
#include <errno.h>
#include <pv/dae.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

#include "pv/testing/c_check.h"

int main(void) {
    CHECK(sizeof(dae_error_detail) == 136);
    CHECK(offsetof(dae_error_detail, dae_fileline) == 132);
    CHECK(sizeof(dae_proc_entry) == 72);
    CHECK(offsetof(dae_proc_entry, comm) == 32);

    dae_proc_entry e;
    CHECK(dae_taskwalk(getpid(), &e) == 1);
    CHECK(e.pid == getpid() && e.ppid == getppid() && e.uid == (int)getuid());
    CHECK(e.state == DAE_PS_ACTIVE);
    CHECK(strcmp(e.comm, "dae_c_test") == 0);
    CHECK(dae_taskwalk(-1, &e) == -1);

    /* Output calls outside a request take nothing and keep errno. */
    errno = 4321;
    CHECK(dae_inform_printf("x %d\n", 1) == -1);
    CHECK(dae_status_puts("x\n") == -1);
    CHECK(dae_margin_puts(5, "x") == -1);
    CHECK(dae_error_puts("x") == -1);
    CHECK(dae_status_short() == -1);
    CHECK(dae_subsysname() == NULL);
    dae_DOV_req();
    CHECK(errno == 4321);

    /* A mask without any kind is refused, once; every later call is too. */
    int mask = 0;
    dae_error_detail d;
    memset(&d, 'x', sizeof d);
    errno = 77;
    CHECK(dae_init(&mask, &d) == DAE_E_PINVALID);
    CHECK(errno == 77);
    CHECK(strcmp(d.dae_routine, "dae_init") == 0);
    CHECK(strcmp(d.dae_error_string, "DAE_EM_PINVALID") == 0);
    CHECK(strcmp(d.dae_filename, "dae_init.cc") == 0);
    CHECK(d.dae_fileline > 0);
    mask = DAE_M_ALL;
    CHECK(dae_init(&mask, &d) == DAE_E_NOTAGAIN);
    CHECK(strcmp(d.dae_error_string, "DAE_EM_NOTAGAIN") == 0);
    CHECK(dae_init(&mask, NULL) == DAE_E_NOTAGAIN);
    CHECK(!dae_process_is_the_daemon());

    /* The library refuses what is not the controller's. */
    char junk[DOV_REQUEST_SIZE];
    memset(junk, 0, sizeof junk);
    CHECK(dovrrqs(junk) == NULL);
    CHECK(dovsrpy(NULL, junk, DOV_REPLY_SIZE, DOV_END) == -1);
    short len = DOV_HEADER_SIZE + 2 * DOV_ENTRY_SIZE;
    int cont = 3;
    char buf[DOV_HEADER_SIZE + 2 * DOV_ENTRY_SIZE];
    CHECK(dovstat("otherhost", "", 1, &len, buf, &cont) == -1);
    return pv_c_check_failed;
}
