// Insert counting, the format check and the field definition checks of
// templates, with the errors they raise.
#include "audit_fixture.h"
#include "audit_index.h"
#include "audit_template.h"

#include <gtest/gtest.h>
#include <pv/testing/cu_error.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// A result of -1 marks a format that cannot be counted: a conversion cut short, an unsupported one
// such as %y or %n, field number 0, or numbered and unnumbered inserts mixed in one format. With
// numbered inserts the highest number counts, so "%3$s" alone gives 3. An asterisk takes an insert
// of its own, so "%*d" gives 2.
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

// A format fits when its insert count is at most the number of fields: "%3$s" passes with 3 fields
// and is refused with 2. Null, empty and all-blank texts are reported as missing, not as invalid.
// Leading blanks are dropped from the stripped text, while a leading tab stays.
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
        // 99 is a count no row expects, so the "100%%" row, which expects 0, fails if the check
        // leaves the output unwritten.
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
// The message of the error that checking a definition raises, or "".
template <typename F>
std::string refusal(F check, int *errorId) {
    // errorId is written only when an error is caught, so callers set it to 0 beforehand to
    // recognise a check that passed. Exceptions not derived from CErrorExceptionV1 go through to
    // the test framework.
    try {
        check();
    } catch (const CErrorExceptionV1 &e) {
        cu_error_t *error = e.getError();
        *errorId = error->cu_error_id;
        std::string out = pv::testing::message_text(error);
        cu_rel_error_1(error);
        return out;
    }
    return "";
}

TEST(AuditTemplate, FieldDefinitionChecks) {
    FieldDef six("Host", PV_CHAR_PTR, 0, 6);
    // Position 6 is Properties, the last of the seven elements. Only its declared type is changed,
    // so the element count is still right and the type check is the one that refuses.
    FieldDef badType("Host", PV_CHAR_PTR, 0);
    badType.sd->elements[6].data_type = PV_INT32;
    struct {
        const char *what;
        FieldDef def;
        uint32_t index;
        // Error ids are coarser than messages: a bad data type and bad properties both give 5 and
        // differ only in message 2639-021 or 2639-022.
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
        // The array is an 8-byte header followed by n 8-byte elements, so 251 fields take 2016
        // bytes and 252 take 2024.
        std::vector<char> store(8 + 8 * n);
        auto *a = reinterpret_cast<pv_array_t *>(store.data());
        a->element_count = n;
        // All elements point to the same definition. The case of 251 is still expected to pass, so
        // repeated names are no fault for this check and the count alone decides.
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
    // Error ids do not follow message numbers: 2639-023 comes with id 7 and 2639-019 with id 8.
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

namespace {

TEST(AuditTemplateView, ViewsOfOneTemplate) {
    AuditFieldRegistry reg;
    FieldDefs f({FieldDef("Host", PV_CHAR_PTR, 0), FieldDef("Code", PV_UINT32, 1),
                 FieldDef("Size", PV_INT64, 0)});
    AuditTemplateView view(reg, "ERRM", 12, f.array());
    EXPECT_EQ(view.getNumFields(), 3u);
    // In a fresh registry the template's own fields start at id 5, so three fields get 5 to 7 and
    // the field map has 8 entries.
    EXPECT_EQ(view.getFieldId(0), 5u);
    EXPECT_EQ(view.getFieldId(2), 7u);
    EXPECT_EQ(view.getFieldMapSize(), 8u);

    const pv_structured_data_t *sk = view.getSkeleton();
    // A mismatch has to stop the test here, because the loop below reads nine elements.
    ASSERT_EQ(sk->element_count, 9u);
    const pv_data_type_t types[9] = {PV_INT64,    PV_CHAR_PTR, PV_INT64,    PV_UINT32, PV_UINT32,
                                     PV_CHAR_PTR, PV_CHAR_PTR, PV_CHAR_PTR, PV_INT64};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(sk->elements[i].data_type, types[i]) << i;
    EXPECT_STREQ(sk->elements[1].value.ptr_char, "ERRM");
    EXPECT_EQ(sk->elements[4].value.val_uint32, 12u);

    // Source -1 marks a field whose value is the same for the whole template and stands in the map
    // itself, here the subsystem name "ERRM". The other seven have their own id as source.
    const int32_t sources[8] = {0, -1, 2, 3, 4, 5, 6, 7};
    for (int k = 0; k < 8; ++k) EXPECT_EQ(view.getFieldMap()[k].source, sources[k]) << k;
    EXPECT_STREQ(view.getFieldMap()[1].value, "ERRM");
    EXPECT_EQ(view.getPresence()[0], 0xff);
}

TEST(AuditTemplateView, SharedFieldsAndCompatibility) {
    AuditFieldRegistry reg;
    FieldDefs a({FieldDef("Host", PV_CHAR_PTR, 0)});
    FieldDefs b({FieldDef("Disk", PV_CHAR_PTR, 0), FieldDef("Host", PV_CHAR_PTR, 0)});
    // Path stands before the clashing Host, so it is already registered when Host is refused, and
    // the test can see it being taken back.
    FieldDefs clash({FieldDef("Path", PV_CHAR_PTR, 0), FieldDef("Host", PV_UINT32, 0)});
    AuditTemplateView first(reg, "S", 1, a.array());
    {
        AuditTemplateView second(reg, "S", 2, b.array());
        EXPECT_EQ(second.getFieldId(1), first.getFieldId(0));  // one slot for "Host"
        EXPECT_EQ(reg.field(5)->uses, 2u);

        int errorId = 0;
        EXPECT_EQ(refusal([&] { AuditTemplateView bad(reg, "S", 3, clash.array()); }, &errorId),
                  "2639-023 Field name \"Host\" has characteristics which are not consistent with "
                  "uses in other templates.\n");
        EXPECT_EQ(reg.getNumFields(), 7u);  // "Path" given back again
        EXPECT_EQ(reg.findField("Path"), -1);
        EXPECT_EQ(reg.field(5)->uses, 2u);

        // "Disk" came after the first template: absent from its records.
        uint8_t disk[1] = {1u << 6}, host[1] = {1u << 5}, none[1] = {0};
        // Bit k stands for field k. Disk has id 6, beyond the ids 0 to 5 that first knows, while
        // Host at bit 5 is among them.
        EXPECT_EQ(first.checkFieldCompat(disk, 7), 0);
        EXPECT_EQ(first.checkFieldCompat(host, 6), 1);
        EXPECT_EQ(second.checkFieldCompat(disk, 7), 1);
        EXPECT_EQ(first.checkFieldCompat(none, 6), 1);
        EXPECT_EQ(first.checkFieldCompat(none, 7), 0);  // longer than its field map
        second.releaseFields(reg);
    }
    // Disk was used by second alone and goes with it; Host falls from 2 uses to 1, held by first.
    EXPECT_EQ(reg.findField("Disk"), -1);
    EXPECT_EQ(reg.field(5)->uses, 1u);
}

}  // namespace
