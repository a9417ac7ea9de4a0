/* The security library used from C through the shared library. */
#define _POSIX_C_SOURCE 200809L
#include <pv/sec.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pv/testing/c_check.h>

/* Calls the library from plain C in one process: a start that fails for want of a configuration,
   the offer and reconciliation of mechanisms, argument checks, the ending of null tokens, the size
   of the status structure and one MD5 digest. The order matters, because the failed start leaves
   svc at SEC_C_NO_TOKEN and the later calls rely on it. main returns pv_c_check_failed, so the
   outcome reaches the exit status. */
int main(void) {
    sec_status_desc st;
    sec_token_t svc = SEC_C_NO_TOKEN, ctx = SEC_C_NO_TOKEN;
    sec_buffer_desc list = {0, NULL}, shared = {0, NULL}, out = {0, NULL};
    unsigned char client[] = {0x81, 1, 0, 0, 0, 7};
    sec_buffer_desc offer = {sizeof client, client};
    pv_int32_t count = -1;
    cu_error_t *e = NULL;

    /* No configuration file in the sandbox: 21 with 2650-019. */
    CHECK(sec_start(&st, 0, &svc) == 21);
    CHECK(svc == SEC_C_NO_TOKEN);
    cu_get_error_1(&e);
    CHECK(e->cu_error_id == 21 && e->cu_msg_num == 23 && strcmp(e->cu_msg_cat, "pvsec.cat") == 0);
    cu_rel_error_1(e);

    CHECK(sec_start(NULL, 0, &svc) == SEC_S_ARGS_ERR);
    CHECK(sec_get_auth_methods(&list, NULL) == SEC_S_ARGS_ERR);
    /* The configuration is still missing, but with "none" the offer succeeds: two header bytes and
       no codes. */
    setenv("PV_SEC_MECH", "none", 1);
    CHECK(sec_get_auth_methods(&list, &count) == 0);
    CHECK(list.length == 2 && count == 0);
    CHECK(((unsigned char *)list.value)[0] == 0x81);
    CHECK(sec_release_buffer(&list) == 0 && list.value == NULL && list.length == 0);

    /* Nothing read, nothing shared. */
    CHECK(sec_reconcile_auth_methods(&offer, &shared) == 0);
    CHECK(shared.length == 2);
    sec_release_buffer(&shared);

    /* svc is still null and list was released above, so no context is made. */
    CHECK(sec_start_sec_context(&st, svc, &list, "pvhub", "host", SEC_F_P2P_CONTEXT, &ctx, &out) ==
          SEC_S_ARGS_ERR);
    CHECK(sec_end_context(&st, SEC_C_NO_TOKEN, NULL) == 0);
    CHECK(sec_end(&st, 0, SEC_C_NO_TOKEN) == 0);
    /* C callers allocate this structure themselves, so its size is part of the binary interface. */
    CHECK(sizeof(sec_status_desc) == 76);

    /* The cryptography is part of the library. */
    {
        unsigned char digest[QUIB_MD5_LEN];
        static const unsigned char want[QUIB_MD5_LEN] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2,
                                                         0x4f, 0xb0, 0xd6, 0x96, 0x3f, 0x7d,
                                                         0x28, 0xe1, 0x7f, 0x72};
        Quib_md5(NULL, "abc", 3, digest);
        CHECK(memcmp(digest, want, sizeof want) == 0);
    }
    cu_set_no_error_1();
    return pv_c_check_failed;
}
