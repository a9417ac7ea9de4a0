/* The protocol conversion library used from C through the shared library. */
#include <locale.h>
#include <pv/pmsg.h>
#include <stdio.h>
#include <string.h>

#include <pv/testing/c_check.h>

int main(void) {
    pv_value_t v;
    pv_pmsg_value_t slot;
    pv_value_t back;
    pv_pmsg_len_t size = 0;
    pv_pmsg_off_t off = 0;
    unsigned char area[16];
    pv_pmsg_header_t hdr = {0x10000000u, 0x10, PV_PMSG_BIG_ENDIAN, PV_PMSG_PROTO_HUBCP, 0};
    int required = 0;

    v.ptr_char = "ab";
    /* The two characters and their NUL take 3 bytes, yet the size comes out as 8, the same figure
       the build leaves in off and in the anchor's length. */
    CHECK(pv_pmsg_size_conv_protocol_value_1(1, 0, PV_CHAR_PTR, &v, &size) == 0 && size == 8);
    CHECK(pv_pmsg_build_conv_protocol_value_1(NULL, 0, PV_CHAR_PTR, &v, &slot, area, sizeof area,
                                              &off) == 0);
    CHECK(off == 8 && slot.val_anchor.offset == 0 && slot.val_anchor.length == 8);
    /* Without a converter the string is not copied: back points at the first byte of area, so area
       has to outlive back. */
    CHECK(pv_pmsg_build_conv_client_value_1(NULL, 0, PV_CHAR_PTR, &back, &slot, area,
                                            sizeof area) == 0);
    CHECK(back.ptr_char == (char *)area && strcmp(back.ptr_char, "ab") == 0);
    CHECK(pv_pmsg_client_values_built_conv_without_alloc_1(NULL) == 1);

    CHECK(pv_pmsg_cnv_required_1(&hdr, &required) == 0 && required == 1);
    /* The query reads the header without changing its length. */
    CHECK(hdr.pv_pmsg_length == 0x10);
    CHECK(pv_cmd_cnv_funcs[0].code_word == 0xFFFFFFFFu);
    /* An entry may have a response function and no command function, so a caller tests the pointer
       before calling it. */
    CHECK(pv_cmd_cnv_funcs[6].cmd_cnv_fn == NULL &&
          pv_cmd_cnv_funcs[6].rsp_cnv_fn == cnv_rsp_event);
    return pv_c_check_failed;
}
