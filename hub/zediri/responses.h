// Client response blocks (imc_clnt_rsp_t) and the shared pieces that turn a
// protocol response into client records, and caller values into commands.
//
// A block is one allocation: the header in the first h record slots (h =
// header bytes / record size, rounded up), the block's address in the word
// just before the first record, then n zeroed records. Pointers in records
// point either into one of the block's protocol responses (never freed on
// their own) or to memory of their own; the free side tells them apart by
// address. Every offset, count and length read from a response is checked
// against that response's length before use; strings must end inside it.
#ifndef PV_MC_RESPONSES_H
#define PV_MC_RESPONSES_H

#include <pv/pmsg.h>

#include "objects.h"

// A protocol attribute record, in commands and responses alike.
struct imc_proto_attr_t {
    uint32_t name_offset;  // string offset, or HUBCP_NO_OFFSET
    int32_t id;
    uint32_t data_type;
    uint32_t pad;
    pv_pmsg_value_t value;
};
static_assert(sizeof(imc_proto_attr_t) == 24, "protocol attribute record is 24 bytes");

#define IMC_CLNT_RSP_TAG 0x4855424172737063ull

struct imc_clnt_rsp;
// The family's free routine: frees what the block's records own and every
// protocol response of the block; 0 or an error number (thread error set).
typedef int (*imc_clnt_rsp_free_t)(imc_clnt_rsp *block);

// 40 bytes, then the 8-byte control word: a block of one record of 48 bytes
// takes 96 bytes, as the layout of a 4-byte machine did.
struct imc_clnt_rsp {
    uint64_t crsp_tag;
    imc_link crsp_rsps;  // protocol entries, through their prime link, in arrival order
    uint32_t crsp_rsp_cnt;
    uint32_t crsp_rec_size;
    imc_clnt_rsp_free_t crsp_free;
    void *first() const;  // the first record
};

// Bytes of a block of n records of r bytes; 0 when either is 0.
size_t imc_clnt_rsp_block_size(uint32_t record_size, uint32_t count);
int imc_create_clnt_rsp(imc_pmsg_rsp_t *entry, uint32_t record_size, imc_clnt_rsp **block);
// Moves every entry of the list (through prime links) into a new block.
int imc_create_clnt_rsp_list(imc_link *entries, uint32_t count, uint32_t record_size,
                             imc_clnt_rsp **block);
// The block whose first record this is, or null when it is not a live block.
imc_clnt_rsp *imc_clnt_rsp_of(const void *record);
// Frees a block by its first record inside the library, keeping the thread's error.
void imc_free_clnt_rsp(void *record);
// Frees a block the library received for itself; 2610-612 becomes 2610-601.
int imc_free_internal_response(void *record);
// The entries of a block in order, for free routines and record builders.
imc_pmsg_rsp_t *imc_clnt_rsp_entry(imc_clnt_rsp *block, uint32_t index);

// From the daemon. rsp is one complete, converted response.
bool imc_rsp_holds(const hubcp_rsp_hdr_t *rsp, uint64_t offset, uint64_t length);
bool imc_in_rsp(const hubcp_rsp_hdr_t *rsp, const void *p);
int imc_bld_clnt_rsp_error(cu_iconv_t *cd, hubcp_rsp_hdr_t *rsp, const hubcp_error_t *part,
                           mc_errnum_t *out);
int imc_bld_clnt_rsp_error_args(cu_iconv_t *cd, hubcp_rsp_hdr_t *rsp, uint32_t offset,
                                uint32_t count, cu_error_arg_t **args, uint32_t *out_count);
int imc_bld_clnt_rsp_string(cu_iconv_t *cd, hubcp_rsp_hdr_t *rsp, uint32_t offset, pv_char_t **out);
int imc_bld_clnt_rsp_value(cu_iconv_t *cd, hubcp_rsp_hdr_t *rsp, pv_data_type_t type,
                           pv_value_t *out, const pv_pmsg_value_t *in);
int imc_bld_clnt_rsp_attrs(cu_iconv_t *cd, hubcp_rsp_hdr_t *rsp, uint32_t offset, uint32_t count,
                           mc_attribute_t **attrs, uint32_t *out_count);
int imc_bld_clnt_rsp_variety_list(hubcp_rsp_hdr_t *rsp, uint32_t offset, uint32_t count,
                                  mc_variety_t **list, uint32_t *out_count);
int imc_bld_clnt_rsp_sd_pointer_array(cu_iconv_t *cd, hubcp_rsp_hdr_t *rsp, uint32_t offset,
                                      uint32_t count, pv_structured_data_t ***array,
                                      uint32_t *out_count);
// The arrays the daemon's element entries become. Their elements hold
// pointers, which do not fit the entries' 4-byte slots here: each array is
// allocated and freed with its record; varieties still point into the
// response.
int imc_bld_clnt_rsp_rsrc_mgrs(cu_iconv_t *cd, hubcp_rsp_hdr_t *rsp, uint32_t offset,
                               uint32_t count, mc_rsrc_mgr_t **array, uint32_t *out_count);
int imc_bld_clnt_rsp_def_sd_elems(cu_iconv_t *cd, hubcp_rsp_hdr_t *rsp, uint32_t offset,
                                  uint32_t count, mc_sd_element_t **array, uint32_t *out_count);
int imc_bld_clnt_rsp_def_actions(cu_iconv_t *cd, hubcp_rsp_hdr_t *rsp, uint32_t offset,
                                 uint32_t count, mc_action_t **array, uint32_t *out_count);
int imc_bld_clnt_rsp_error_attrs(cu_iconv_t *cd, hubcp_rsp_hdr_t *rsp, uint32_t offset,
                                 uint32_t count, mc_error_attr_t **array, uint32_t *out_count);
// type: the response's data type; PV_SD_PTR and PV_SD_PTR_ARRAY take each
// element's own.
int imc_bld_clnt_rsp_valid_values(cu_iconv_t *cd, hubcp_rsp_hdr_t *rsp, pv_data_type_t type,
                                  uint32_t offset, uint32_t count, mc_valid_value_t **array,
                                  uint32_t *out_count);
int imc_build_client_value_error(int code);

int imc_free_clnt_rsp_error(mc_errnum_t *e, const hubcp_rsp_hdr_t *rsp);
int imc_free_clnt_rsp_error_args(cu_error_arg_t **args, uint32_t *count,
                                 const hubcp_rsp_hdr_t *rsp);
int imc_free_clnt_rsp_string(pv_char_t **s, const hubcp_rsp_hdr_t *rsp);
int imc_free_clnt_rsp_value(pv_data_type_t type, pv_value_t *v, const hubcp_rsp_hdr_t *rsp);
int imc_free_clnt_rsp_attrs(mc_attribute_t **attrs, uint32_t *count, const hubcp_rsp_hdr_t *rsp);
int imc_free_clnt_rsp_variety_list(mc_variety_t **list, uint32_t *count);
int imc_free_clnt_rsp_sd_pointer_array(pv_structured_data_t ***array, uint32_t *count,
                                       const hubcp_rsp_hdr_t *rsp);
int imc_free_clnt_rsp_rsrc_mgrs(mc_rsrc_mgr_t **array, uint32_t *count, const hubcp_rsp_hdr_t *rsp);
int imc_free_clnt_rsp_def_sd_elems(mc_sd_element_t **array, uint32_t *count,
                                   const hubcp_rsp_hdr_t *rsp);
int imc_free_clnt_rsp_def_actions(mc_action_t **array, uint32_t *count, const hubcp_rsp_hdr_t *rsp);
int imc_free_clnt_rsp_error_attrs(mc_error_attr_t **array, uint32_t *count,
                                  const hubcp_rsp_hdr_t *rsp);
int imc_free_clnt_rsp_valid_values(pv_data_type_t type, mc_valid_value_t **array, uint32_t *count,
                                   const hubcp_rsp_hdr_t *rsp);
int imc_free_client_value_error(int code);

// Toward the daemon.
int imc_bld_proto_cmd_string(cu_iconv_t *cd, const pv_char_t *string, hubcp_cmd_hdr_t *cmd,
                             pv_char_t **next_free, uint32_t *offset_word);
int imc_build_protocol_value_error(const char *name, uint32_t type, int code);

// Attribute lists and structured-data arguments in a command's data area
// (word 5 its offset from the command's start, word 6 its room). used is the
// running count of bytes used, shared by everything built into the area.
int imc_bld_proto_cmd_attrs_info(uint16_t multiplier, const mc_attribute_t *attrs, uint32_t count,
                                 uint32_t *value_size, uint32_t *names_size);
int imc_bld_proto_cmd_attrs_value(cu_iconv_t *cd, const mc_attribute_t *attrs, uint32_t count,
                                  hubcp_cmd_hdr_t *cmd, uint32_t *used, void *records);
int imc_bld_proto_cmd_attrs(cu_iconv_t *cd, const mc_attribute_t *attrs, uint32_t count,
                            hubcp_cmd_hdr_t *cmd, pv_char_t **next_free, uint32_t *count_word,
                            void *records);
int imc_bld_proto_cmd_structured_data_info(uint16_t multiplier, const char *name,
                                           const pv_structured_data_t *sd, uint32_t *size);
int imc_bld_proto_cmd_structured_data(cu_iconv_t *cd, const char *name,
                                      const pv_structured_data_t *sd, hubcp_cmd_hdr_t *cmd,
                                      uint32_t *used, pv_pmsg_value_t *out);
// After the data area is built: absent when nothing was used, else cut to
// what was.
void imc_bld_proto_cmd_data_area_done(hubcp_cmd_hdr_t *cmd, uint32_t used);

#endif
