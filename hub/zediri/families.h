// The record builders of the families, by the routines' names: each fills
// the records of a response block (installing its release routine); the
// record size is that of the family's client record.
#ifndef PV_MC_FAMILIES_H
#define PV_MC_FAMILIES_H

#include "responses.h"

// The template imc_family_bld in family.h has this signature and shows the contract: it sets
// crsp_free before the first record is built, writes one record per queued response, and stops at
// the first failure with a nonzero result. Its callers there then free the whole block.
int imc_query_bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b);
// A function rather than a constant, so a caller can size a block without knowing the record type.
// Use it with the builder of the same family: records lie side by side from first(), so with
// 48-byte records the third starts at byte 96.
uint32_t imc_query_record_size();
int imc_class_query_bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b);
uint32_t imc_class_query_record_size();
int imc_qdef_resource_class_bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b);
uint32_t imc_qdef_resource_class_record_size();
int imc_qdef_p_attribute_bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b);
uint32_t imc_qdef_p_attribute_record_size();
int imc_qdef_d_attribute_bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b);
uint32_t imc_qdef_d_attribute_record_size();
int imc_qdef_sd_bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b);
uint32_t imc_qdef_sd_record_size();
int imc_qdef_valid_values_bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b);
uint32_t imc_qdef_valid_values_record_size();
int imc_qdef_actions_bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b);
uint32_t imc_qdef_actions_record_size();
// For validation records, imc_rsrc_hndl_rsp in family.h refuses a response shorter than 80 bytes,
// copies the handle from byte 56 and then converts the error.
int imc_validate_rsrc_hndl_bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b);
uint32_t imc_validate_rsrc_hndl_record_size();
int imc_define_resource_bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b);
uint32_t imc_define_resource_record_size();
int imc_undefine_resource_bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b);
uint32_t imc_undefine_resource_record_size();
int imc_refresh_config_bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b);
uint32_t imc_refresh_config_record_size();
int imc_set_bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b);
uint32_t imc_set_record_size();
int imc_class_set_bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b);
uint32_t imc_class_set_record_size();
int imc_invoke_action_bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b);
uint32_t imc_invoke_action_record_size();
int imc_invoke_class_action_bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b);
uint32_t imc_invoke_class_action_record_size();
int imc_reg_event_bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b);
uint32_t imc_reg_event_record_size();
int imc_unreg_event_bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b);
uint32_t imc_unreg_event_record_size();
int imc_event_notification_bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b);
uint32_t imc_event_notification_record_size();
// The class routine is spelled notify where the one above has notification; code that derives
// names must keep both.
int imc_class_event_notify_bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b);
uint32_t imc_class_event_notify_record_size();
int imc_enumerate_resources_bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b);
uint32_t imc_enumerate_resources_record_size();

#endif
