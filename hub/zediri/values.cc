// mc_values: caller values into the protocol form of commands.
#include <cstddef>
#include <cstring>

#include "errors.h"
#include "responses.h"

#define IMC_UNIT "mc_values"

namespace {

const size_t attr_stride = sizeof(mc_attribute_t);
const size_t attr_value = offsetof(mc_attribute_t, mc_at_value);
const size_t attr_type = offsetof(mc_attribute_t, mc_at_dtype);

// A caller's data type, read as the word it is: C callers can store any value.
uint32_t raw_type(const mc_attribute_t &a) {
    uint32_t t;
    memcpy(&t, &a.mc_at_dtype, sizeof t);
    return t;
}

const char *name_of(const mc_attribute_t &a) { return a.mc_at_name ? a.mc_at_name : ""; }

// The command's data area, which must lie inside the command.
int data_area(hubcp_cmd_hdr_t *cmd, void **base, pv_pmsg_len_t *size) {
    uint64_t off = cmd->hubcp_data_offset, len = cmd->hubcp_data_length;
    if (off == HUBCP_NO_OFFSET || off + len > cmd->hubcp_cmd_length)
        return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    *base = reinterpret_cast<char *>(cmd) + off;
    *size = (pv_pmsg_len_t)len;
    return 0;
}

}  // namespace

int imc_bld_proto_cmd_attrs_info(uint16_t multiplier, const mc_attribute_t *attrs, uint32_t count,
                                 uint32_t *value_size, uint32_t *names_size) {
    *value_size = *names_size = 0;
    if (count == 0) return 0;
    uint64_t names = 0;
    for (uint32_t i = 0; i < count; i++) {
        if (!attrs[i].mc_at_name) continue;
        names += (uint64_t)multiplier * strlen(attrs[i].mc_at_name) + 1;
        if (names > 0xFFFFFFFFull) return imc_set_error(IMC_HERE, IMC_E_TOO_LARGE);
    }
    pv_pmsg_len_t total = 0;
    pv_uint32_t done = 0;
    int code =
        pv_pmsg_size_conv_protocol_values_1(multiplier, 0, (pv_data_type_t)0, count, attrs,
                                            attr_stride, attr_value, attr_type, &total, &done);
    if (code != 0) {
        const mc_attribute_t &bad = attrs[done < count ? done : count - 1];
        return imc_build_protocol_value_error(name_of(bad), raw_type(bad), code);
    }
    *value_size = total;
    *names_size = (uint32_t)names;
    return 0;
}

int imc_bld_proto_cmd_attrs_value(cu_iconv_t *cd, const mc_attribute_t *attrs, uint32_t count,
                                  hubcp_cmd_hdr_t *cmd, uint32_t *used, void *records) {
    if (count == 0) return 0;
    void *base = nullptr;
    pv_pmsg_len_t size = 0;
    int rc = data_area(cmd, &base, &size);
    if (rc != 0) return rc;
    pv_pmsg_off_t offset = *used;
    pv_uint32_t done = 0;
    int code = pv_pmsg_build_conv_protocol_values_1(
        cd, 0, (pv_data_type_t)0, count, attrs, attr_stride, attr_value, attr_type, records,
        sizeof(imc_proto_attr_t), offsetof(imc_proto_attr_t, value), base, size, &offset, &done);
    if (code != 0) {
        const mc_attribute_t &bad = attrs[done < count ? done : count - 1];
        return imc_build_protocol_value_error(name_of(bad), raw_type(bad), code);
    }
    *used = offset;
    return 0;
}

int imc_bld_proto_cmd_attrs(cu_iconv_t *cd, const mc_attribute_t *attrs, uint32_t count,
                            hubcp_cmd_hdr_t *cmd, pv_char_t **next_free, uint32_t *count_word,
                            void *records) {
    *count_word = count;
    auto *out = static_cast<imc_proto_attr_t *>(records);
    for (uint32_t i = 0; i < count; i++) {
        int rc =
            imc_bld_proto_cmd_string(cd, attrs[i].mc_at_name, cmd, next_free, &out[i].name_offset);
        if (rc != 0) return rc;
        out[i].id = attrs[i].mc_at_id;
        out[i].data_type = raw_type(attrs[i]);
    }
    return 0;
}

int imc_bld_proto_cmd_structured_data_info(uint16_t multiplier, const char *name,
                                           const pv_structured_data_t *sd, uint32_t *size) {
    pv_pmsg_len_t n = 0;
    int code = pv_pmsg_size_conv_protocol_sd_1(multiplier, sd, &n);
    if (code != 0) return imc_build_protocol_value_error(name, PV_SD_PTR, code);
    *size = n;
    return 0;
}

int imc_bld_proto_cmd_structured_data(cu_iconv_t *cd, const char *name,
                                      const pv_structured_data_t *sd, hubcp_cmd_hdr_t *cmd,
                                      uint32_t *used, pv_pmsg_value_t *out) {
    void *base = nullptr;
    pv_pmsg_len_t size = 0;
    if (sd) {
        int rc = data_area(cmd, &base, &size);
        if (rc != 0) return rc;
    }
    pv_pmsg_off_t offset = *used;
    int code = pv_pmsg_build_conv_protocol_sd_1(cd, sd, out, base, size, &offset);
    if (code != 0) return imc_build_protocol_value_error(name, PV_SD_PTR, code);
    *used = offset;
    return 0;
}

void imc_bld_proto_cmd_data_area_done(hubcp_cmd_hdr_t *cmd, uint32_t used) {
    if (used == 0) {
        cmd->hubcp_data_offset = HUBCP_NO_OFFSET;
        cmd->hubcp_data_length = 0;
    } else if (used < cmd->hubcp_data_length) {
        cmd->hubcp_data_length = used;
    }
}
