// Insert counting, the format check and the field definition checks of
// templates, with the errors they raise.
#include "audit_template.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(AuditTemplate, CountInserts) {
    struct {
        const char *format;
        int count;
    } cases[] = {
        {"no conversions", 0},
        {"%s %d", 2},
        {"%2$s %1$d", 2},
        {"%3$s", 3},
        {"%*d", 2},
        {"%.*f", 2},
        {"%1$*2$d", 2},
        {"%*2$d", -1},
        {"%-08.3lf|%'+ #0x|%lld|%hhu|%Lg|%hd", 6},
        {"%s %1$s", -1},
        {"%1$s %s", -1},
        {"%*d %1$s", -1},
        {"100%", -1},
        {"100%%", 0},
        {"%%d", 0},
        {"%5", -1},
        {"%-", -1},
        {"%.", -1},
        {"%l", -1},
        {"%y", -1},
        {"%n", -1},
        {"%0$s", -1},
        {"%123456789012$s", 1 << 30},  // 11 digits taken: beyond any field count
        {"", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(countInserts(c.format), c.count) << c.format;
}

TEST(AuditTemplate, FormatMustFitItsFields) {
    struct {
        const char *text;
        uint32_t fields;
        int result;
        uint32_t inserts;
        const char *stripped;
    } cases[] = {
        {"  Disk %1$s full", 1, 0, 1, "Disk %1$s full"},
        {"%3$s", 3, 0, 3, "%3$s"},
        {"%3$s", 2, kMsgFormatInvalid, 0, nullptr},
        {"%s and %2$s", 2, kMsgFormatInvalid, 0, nullptr},
        {"100%", 0, kMsgFormatInvalid, 0, nullptr},
        {"100%%", 0, 0, 0, "100%%"},
        {"   ", 4, kMsgFormatMissing, 0, nullptr},
        {"", 4, kMsgFormatMissing, 0, nullptr},
        {nullptr, 4, kMsgFormatMissing, 0, nullptr},
        {"\tTab %s", 1, 0, 1, "\tTab %s"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        uint32_t inserts = 99;
        const char *stripped = nullptr;
        EXPECT_EQ(checkTemplateFormat(c.text, c.fields, &inserts, &stripped), c.result);
        if (c.result == 0) {
            EXPECT_EQ(inserts, c.inserts);
            EXPECT_STREQ(stripped, c.stripped);
        }
    }
}

// A field definition: Name, Datatype, DisplayNameMsgId, DisplayName,
// DescriptionMsgId, Description, Properties.
struct FieldDef {
    std::vector<char> store;
    pv_structured_data_t *sd;
    FieldDef(const char *name, uint32_t type, uint32_t props, uint32_t count = 7) {
        store.assign(8 + 16 * 7, 0);
        sd = reinterpret_cast<pv_structured_data_t *>(store.data());
        sd->element_count = count;
        const pv_data_type_t types[7] = {PV_CHAR_PTR, PV_UINT32,   PV_UINT32, PV_CHAR_PTR,
                                         PV_UINT32,   PV_CHAR_PTR, PV_UINT32};
        for (int i = 0; i < 7; ++i) sd->elements[i].data_type = types[i];
        sd->elements[0].value.ptr_char = const_cast<char *>(name);
        sd->elements[1].value.val_uint32 = type;
        sd->elements[3].value.ptr_char = const_cast<char *>("Shown");
        sd->elements[5].value.ptr_char = const_cast<char *>("Said");
        sd->elements[6].value.val_uint32 = props;
    }
    FieldDef(const FieldDef &o)
        : store(o.store), sd(reinterpret_cast<pv_structured_data_t *>(store.data())) {}
};

// The message of the error that checking a definition raises, or "".
template <typename F>
std::string refusal(F check, int *errorId) {
    try {
        check();
    } catch (const CErrorExceptionV1 &e) {
        cu_error_t *error = e.getError();
        *errorId = error->cu_error_id;
        char *text = nullptr;
        cu_get_errmsg_1(error, &text);
        std::string out = text ? text : "";
        cu_rel_errmsg_1(text);
        cu_rel_error_1(error);
        return out;
    }
    return "";
}

TEST(AuditTemplate, FieldDefinitionChecks) {
    FieldDef six("Host", PV_CHAR_PTR, 0, 6);
    FieldDef badType("Host", PV_CHAR_PTR, 0);
    badType.sd->elements[6].data_type = PV_INT32;
    struct {
        const char *what;
        FieldDef def;
        uint32_t index;
        int errorId;
        const char *message;
    } cases[] = {
        {"sound", FieldDef("Host", PV_CHAR_PTR, 1), 0, 0, ""},
        {"every allowed type", FieldDef("N", PV_RSRC_HANDLE_PTR_ARRAY, 0), 0, 0, ""},
        {"six elements", six, 0, 1,
         "2639-017 The number of elements in template field definition is not correct.\n"},
        {"Properties of another type", badType, 0, 2,
         "2639-018 The data type of an element of a field definition is not valid.\n"},
        {"empty name", FieldDef("", PV_UINT32, 0), 1, 4,
         "2639-020 The name of a template field 1 is either empty or contains characters which "
         "are not valid.\n"},
        {"null name", FieldDef(nullptr, PV_UINT32, 0), 3, 4,
         "2639-020 The name of a template field 3 is either empty or contains characters which "
         "are not valid.\n"},
        {"structured data", FieldDef("Disk", PV_SD_PTR, 0), 0, 5,
         "2639-021 The data type of field \"Disk\" is not valid.\n"},
        {"type above 22", FieldDef("Disk", 23, 0), 0, 5,
         "2639-021 The data type of field \"Disk\" is not valid.\n"},
        {"PV_NONE", FieldDef("Disk", PV_NONE, 0), 0, 5,
         "2639-021 The data type of field \"Disk\" is not valid.\n"},
        {"Properties 2", FieldDef("Disk", PV_UINT32, 2), 0, 5,
         "2639-022 The properties for field \"Disk\" are not valid.\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        int errorId = 0;
        std::string message = refusal([&] { checkFieldDefinition(c.def.sd, c.index); }, &errorId);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(errorId, c.errorId);
    }
    int errorId = 0;
    EXPECT_EQ(refusal([] { checkFieldDefinition(nullptr, 0); }, &errorId),
              "2639-017 The number of elements in template field definition is not correct.\n");
}

TEST(AuditTemplate, AtMost251Fields) {
    FieldDef field("F", PV_UINT32, 0);
    for (uint32_t n : {251u, 252u}) {
        std::vector<char> store(8 + 8 * n);
        auto *a = reinterpret_cast<pv_array_t *>(store.data());
        a->element_count = n;
        for (uint32_t i = 0; i < n; ++i) a->elements[i].ptr_sd = field.sd;
        int errorId = 0;
        std::string message = refusal([&] { checkFieldDefinitions(a); }, &errorId);
        EXPECT_EQ(errorId, n == 251 ? 0 : 1) << n;
    }
}

TEST(AuditTemplate, ExceptionsCarryTheirInserts) {
    int errorId = 0;
    EXPECT_EQ(refusal([] { throw InvFieldDef("r", __LINE__, __FILE__, "Host"); }, &errorId),
              "2639-023 Field name \"Host\" has characteristics which are not consistent with uses "
              "in other templates.\n");
    EXPECT_EQ(errorId, 7);
    EXPECT_EQ(
        refusal([] { throw NonExistentSubsystem("r", __LINE__, __FILE__, "ERRM"); }, &errorId),
        "2639-019 Unknown subsystem name \"ERRM\" specified in template definition.\n");
    EXPECT_EQ(errorId, 8);
    try {
        throw InvFieldProp("r", __LINE__, __FILE__, "x");
    } catch (const std::exception &e) {
        EXPECT_STREQ(e.what(), "InvFieldProp");
    }
}

}  // namespace
