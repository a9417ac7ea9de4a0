#include <gtest/gtest.h>
#include <pv/cu.h>

#include <cstring>
#include <limits>

namespace {

struct TypeRow {
    pv_data_type_t type;
    pv_uint16_t cls;
    pv_data_type_t element;
};

// The class and element columns as the data model defines them.
const TypeRow kTypes[] = {
    {PV_UNKNOWN, 0x0000, PV_UNKNOWN},
    {PV_NONE, 0x0002, PV_UNKNOWN},
    {PV_INT32, 0x0023, PV_UNKNOWN},
    {PV_UINT32, 0x0023, PV_UNKNOWN},
    {PV_INT64, 0x0023, PV_UNKNOWN},
    {PV_UINT64, 0x0023, PV_UNKNOWN},
    {PV_FLOAT32, 0x0023, PV_UNKNOWN},
    {PV_FLOAT64, 0x0023, PV_UNKNOWN},
    {PV_CHAR_PTR, 0x000F, PV_UNKNOWN},
    {PV_BINARY_PTR, 0x000F, PV_UNKNOWN},
    {PV_RSRC_HANDLE_PTR, 0x000F, PV_UNKNOWN},
    {PV_SD_PTR, 0x0007, PV_UNKNOWN},
    {PV_SBS_PTR, 0x000C, PV_UNKNOWN},
    {PV_INT32_ARRAY, 0x001F, PV_INT32},
    {PV_UINT32_ARRAY, 0x001F, PV_UINT32},
    {PV_INT64_ARRAY, 0x001F, PV_INT64},
    {PV_UINT64_ARRAY, 0x001F, PV_UINT64},
    {PV_FLOAT32_ARRAY, 0x001F, PV_FLOAT32},
    {PV_FLOAT64_ARRAY, 0x001F, PV_FLOAT64},
    {PV_CHAR_PTR_ARRAY, 0x0017, PV_CHAR_PTR},
    {PV_BINARY_PTR_ARRAY, 0x0017, PV_BINARY_PTR},
    {PV_RSRC_HANDLE_PTR_ARRAY, 0x0017, PV_RSRC_HANDLE_PTR},
    {PV_SD_PTR_ARRAY, 0x0017, PV_SD_PTR},
};

TEST(ValueModel, ClassAndElementTablesMatchTheDataModel) {
    ASSERT_EQ(sizeof kTypes / sizeof kTypes[0], static_cast<size_t>(PV_DATA_TYPE_COUNT));
    for (const auto &row : kTypes) {
        SCOPED_TRACE(row.type);
        EXPECT_EQ(cu_dtc_table_1[row.type], row.cls);
        EXPECT_EQ(cu_dtc_base_types_1[row.type], row.element);
    }
}

TEST(ValueModel, ClassBitsClassifyTheTypes) {
    for (int t = 0; t <= PV_DATA_TYPE_MAX; ++t) {
        SCOPED_TRACE(t);
        pv_uint16_t c = cu_dtc_table_1[t];
        EXPECT_EQ((c & CU_DTC_NUMERIC) != 0, t >= PV_INT32 && t <= PV_FLOAT64);
        EXPECT_EQ((c & CU_DTC_ARRAY) != 0, t >= PV_INT32_ARRAY);
        EXPECT_EQ((c & CU_DTC_POINTER) != 0, t >= PV_CHAR_PTR);
        // Deep copies are needed exactly for structured data and arrays of pointers.
        bool deep = (c & CU_DTC_POINTER) && !(c & CU_DTC_FLAT);
        EXPECT_EQ(deep, t == PV_SD_PTR || t >= PV_CHAR_PTR_ARRAY);
    }
}

TEST(ValueModel, SharedEmptyValues) {
    EXPECT_STREQ(cu_ptr_empty_char_1, "");
    EXPECT_EQ(cu_ptr_empty_binary_1->length, 0u);
    EXPECT_EQ(cu_ptr_empty_sbs_1->length, 0);
    EXPECT_EQ(cu_ptr_empty_sd_1->element_count, 0u);
    EXPECT_EQ(cu_ptr_empty_array_1->element_count, 0u);
    const pv_resource_handle_t *h = cu_ptr_invld_rsrc_hndl_1;
    EXPECT_EQ(h->header, 0x00001FFFu);
    EXPECT_EQ(h->header & 0x1FFF, 0x1FFFu);  // class id
    EXPECT_EQ(h->header >> 16, 0u);          // location
    EXPECT_EQ(h->header & 0x4000, 0u);       // not fixed
    pv_resource_id_t zero{};
    EXPECT_EQ(std::memcmp(&h->id, &zero, sizeof zero), 0);
}

TEST(ValueModel, Limits) {
    EXPECT_EQ(cu_int64_max, std::numeric_limits<pv_int64_t>::max());
    EXPECT_EQ(cu_int64_min, std::numeric_limits<pv_int64_t>::min());
    EXPECT_EQ(cu_uint64_max, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(static_cast<pv_uint64_t>(cu_int64_min), 0x8000000000000000ull);
}

}  // namespace
