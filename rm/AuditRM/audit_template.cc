// Format and field definition checks of record templates.
#include "audit_template.h"

#include "audit_index.h"
#include "audit_log_format.h"
#include "audit_trace.h"

#include <pv/ZEL_AuditRM_msgtbl.h>
#include <pv/rmf_exception.h>

#include <ctype.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

// Digits at p, copied through a 12-byte buffer as the index is: up to 11.
const char *readIndex(const char *p, long *index) {
    // Digits past the eleventh are dropped, but p still moves over them, so the caller resumes
    // after the whole number. No digits gives -1, which tells "no index" from a written 0.
    char digits[12];
    size_t n = 0;
    while (isdigit(static_cast<unsigned char>(*p))) {
        if (n < sizeof digits - 1) digits[n++] = *p;
        ++p;
    }
    digits[n] = '\0';
    *index = n ? strtol(digits, nullptr, 10) : -1;
    return p;
}

enum Mode { kNone, kSequential, kPositional };

// The arguments of a format as they are taken: (argument number, what
// takes it: "*" or the length modifier and conversion).
using Args = std::vector<std::pair<long, std::string>>;

// State of one pass over a format. In sequential mode count is how many arguments were taken; in
// positional mode it is the highest number named, so "%3$s" alone gives 3. args is null when only
// the count is wanted.
struct Scan {
    Mode mode = kNone;
    int count = 0;
    Args *args = nullptr;

    // One argument taken by a conversion or a '*': its number, or 0 on
    // mixed modes.
    long take(long index) {
        // "%d %2$s" settles on kSequential at its first conversion and then wants kPositional, so
        // the second call returns 0 and the format is refused.
        Mode want = index > 0 ? kPositional : kSequential;
        if (mode != kNone && mode != want) return 0;
        mode = want;
        if (want == kSequential) return ++count;
        // The cap keeps the number within an int for the cast below, and still far above
        // kMaxTemplateFields.
        index = std::min<long>(index, 1L << 30);
        count = static_cast<int>(std::max<long>(count, index));
        return index;
    }
    void note(long index, std::string what) {
        if (args) args->emplace_back(index, std::move(what));
    }
    // A '*' at p (width or precision): p after it, or null.
    const char *star(const char *p) {
        // "*3$" takes argument 3 and resumes after the '$'. A plain '*' takes the next argument
        // and resumes right after itself, so in "%*5d" the caller meets the 5 and refuses it.
        ++p;
        long index = -1;
        const char *q = readIndex(p, &index);
        bool positional = index >= 0 && *q == '$';
        long n = positional ? (index > 0 ? take(index) : 0) : take(-1);
        if (n == 0) return nullptr;
        note(n, "*");
        return positional ? q + 1 : p;
    }
};

int scanFormat(const char *format, Args *args) {
    if (format == nullptr) return -1;
    Scan scan;
    scan.args = args;
    const char *p = format;
    for (;;) {
        p = strchr(p, '%');
        if (p == nullptr) return scan.count;
        if (p[1] == '%') {
            p += 2;
            continue;
        }
        ++p;
        long index = -1;
        const char *q = readIndex(p, &index);
        if (*q == '\0') return -1;
        long arg;
        // Digits are an index only when '$' follows. In "%5d" p stays on the 5, which is then read
        // as a width.
        if (q != p && *q == '$') {
            arg = index > 0 ? scan.take(index) : 0;
            p = q + 1;
        } else {
            arg = scan.take(-1);
        }
        if (arg == 0) return -1;
        while (*p && strchr("'-+ #0", *p)) ++p;
        if (*p == '\0') return -1;
        if (*p == '*') {
            if ((p = scan.star(p)) == nullptr) return -1;
        } else {
            while (isdigit(static_cast<unsigned char>(*p))) ++p;
        }
        if (*p == '\0') return -1;
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                if ((p = scan.star(p)) == nullptr) return -1;
            } else {
                while (isdigit(static_cast<unsigned char>(*p))) ++p;
            }
            if (*p == '\0') return -1;
        }
        // The length modifier is noted together with the letter, so "%ld" and "%d" count as
        // different conversions. Flags and the digits of a width or precision are not noted.
        const char *length = p;
        if ((p[0] == 'l' && p[1] == 'l') || (p[0] == 'h' && p[1] == 'h'))
            p += 2;
        else if (*p == 'h' || *p == 'l' || *p == 'L')
            ++p;
        // strchr also finds the terminating null of its string, so without this test a format
        // ending in "%l" would pass and p would step beyond the text.
        if (*p == '\0') return -1;
        // %n is left out: it would make a listing store through a value.
        if (strchr("diouxXfeEgGcCsSptFaA", *p) == nullptr) return -1;
        ++p;
        scan.note(arg, std::string(length, p));
    }
}

}  // namespace

int countInserts(const char *format) { return scanFormat(format, nullptr); }

// Sorting by argument number undoes the order of the text: "%s %d" notes (1, s) (2, d) and "%2$d
// %1$s" notes (2, d) (1, s), which sort to the same list. An argument used twice is listed twice,
// so the number of uses must agree too.
bool sameConversions(const char *a, const char *b) {
    Args x, y;
    if (scanFormat(a, &x) < 0 || scanFormat(b, &y) < 0) return false;
    std::stable_sort(x.begin(), x.end());
    std::stable_sort(y.begin(), y.end());
    return x == y;
}

int checkTemplateFormat(const char *text, uint32_t fieldCount, uint32_t *insertCount,
                        const char **stripped) {
    if (text == nullptr) return kMsgFormatMissing;
    while (*text == ' ') ++text;
    if (*text == '\0') return kMsgFormatMissing;
    // With three fields "%4$s" counts as 4 and is refused, although it has a single conversion.
    // The two outputs are set on success only, and *stripped points into text.
    int n = countInserts(text);
    // Inserts beyond the fields would be read past a record's values.
    if (n < 0 || static_cast<uint32_t>(n) > fieldCount) return kMsgFormatInvalid;
    *insertCount = static_cast<uint32_t>(n);
    *stripped = text;
    return 0;
}

namespace {

const char *msg(int number) {
    return number > 0 && number < static_cast<int>(cu_mesgtbl_AuditRM_set_count)
               ? cu_mesgtbl_AuditRM_set[number]
               : cu_badid_AuditRM_set;
}

const pv_data_type_t kFieldDefTypes[7] = {PV_CHAR_PTR, PV_UINT32,   PV_UINT32, PV_CHAR_PTR,
                                          PV_UINT32,   PV_CHAR_PTR, PV_UINT32};

}  // namespace

// Expands inside a constructor's initialiser list and uses its parameters by name, so each
// constructor needs routine, line and file. number serves twice, as the message number and to pick
// its default text; the trailing arguments are that message's inserts.
#define AUDIT_ERROR_BASE(name, errorId, number, ...)                                         \
    CErrorExceptionV1(name, routine, line, file, pTrace, 0xFFFFFFFF, kArdErrors, 1, errorId, \
                      nullptr, kAuditCatalog, kAuditMsgSet, number,                          \
                      msg(number) __VA_OPT__(, ) __VA_ARGS__)

InvFieldDefCnt::InvFieldDefCnt(const char *routine, unsigned int line, const char *file)
    : AUDIT_ERROR_BASE("InvFieldDefCnt", 1, 13) {}
InvFieldDefCnt::~InvFieldDefCnt() = default;
InvFieldDefType::InvFieldDefType(const char *routine, unsigned int line, const char *file)
    : AUDIT_ERROR_BASE("InvFieldDefType", 2, 14) {}
InvFieldDefType::~InvFieldDefType() = default;
InvFieldName::InvFieldName(const char *routine, unsigned int line, const char *file,
                           uint32_t fieldIndex)
    : AUDIT_ERROR_BASE("InvFieldName", 4, 16, fieldIndex) {}
InvFieldName::~InvFieldName() = default;
InvFieldType::InvFieldType(const char *routine, unsigned int line, const char *file,
                           const char *fieldName)
    : AUDIT_ERROR_BASE("InvFieldType", 5, 17, fieldName) {}
InvFieldType::~InvFieldType() = default;
InvFieldProp::InvFieldProp(const char *routine, unsigned int line, const char *file,
                           const char *fieldName)
    : AUDIT_ERROR_BASE("InvFieldProp", 5, 18, fieldName) {}
InvFieldProp::~InvFieldProp() = default;
InvFieldDef::InvFieldDef(const char *routine, unsigned int line, const char *file,
                         const char *fieldName)
    : AUDIT_ERROR_BASE("InvFieldDef", 7, 19, fieldName) {}
InvFieldDef::~InvFieldDef() = default;
NonExistentSubsystem::NonExistentSubsystem(const char *routine, unsigned int line, const char *file,
                                           const char *subsystemName)
    : AUDIT_ERROR_BASE("NonExistentSubsystem", 8, 15, subsystemName) {}
NonExistentSubsystem::~NonExistentSubsystem() = default;

// The order matters: the element count is checked before an element is read, and the data types
// before the values, because the type decides which union member is valid. Once the name has
// passed, the later refusals can quote it.
void checkFieldDefinition(const pv_structured_data_t *d, uint32_t index) {
    static const char *const routine = "AuditLogTemplateRcp::AuditLogTemplateRcp";
    if (d == nullptr || d->element_count != 7) throw InvFieldDefCnt(routine, __LINE__, __FILE__);
    for (int k = 0; k < 7; ++k)
        if (d->elements[k].data_type != kFieldDefTypes[k])
            throw InvFieldDefType(routine, __LINE__, __FILE__);
    const char *name = d->elements[0].value.ptr_char;
    if (name == nullptr || *name == '\0') throw InvFieldName(routine, __LINE__, __FILE__, index);
    if (!auditFieldTypeOk(d->elements[1].value.val_uint32))
        throw InvFieldType(routine, __LINE__, __FILE__, name);
    if (d->elements[6].value.val_uint32 > 1) throw InvFieldProp(routine, __LINE__, __FILE__, name);
}

// Null definitions count as zero fields and are accepted. The limit is tested before any element
// is read and keeps the count within a view's 16-bit itsNumFields.
void checkFieldDefinitions(const pv_array_t *definitions) {
    uint32_t n = definitions ? definitions->element_count : 0;
    if (n > kMaxTemplateFields)
        throw InvFieldDefCnt("AuditLogTemplateRcp::AuditLogTemplateRcp", __LINE__, __FILE__);
    for (uint32_t i = 0; i < n; ++i) checkFieldDefinition(definitions->elements[i].ptr_sd, i);
}

// The destructor does not run when a constructor throws, so the handler at the end must undo each
// step itself. The definitions are checked before anything is allocated, which lets the loop below
// read all seven elements without testing them again.
AuditTemplateView::AuditTemplateView(AuditFieldRegistry &registry, const char *subsystemName,
                                     uint32_t templateId, const pv_array_t *defs)
    : itsNumFields(0),
      itsMapSize(0),
      itsFieldIds(nullptr),
      itsMap(nullptr),
      itsPresence(nullptr),
      itsSkeleton(nullptr) {
    static const char *const routine = "AuditLogTemplateRcp::AuditLogTemplateRcp";
    checkFieldDefinitions(defs);
    const uint32_t n = defs ? defs->element_count : 0;
    itsNumFields = static_cast<uint16_t>(n);
    // calloc may return null for zero elements, which would look like a lack of memory for a
    // template without fields.
    itsFieldIds = static_cast<uint16_t *>(calloc(n ? n : 1, sizeof *itsFieldIds));
    itsSkeleton = static_cast<pv_structured_data_t *>(calloc(
        1,
        offsetof(pv_structured_data_t, elements) + sizeof(pv_structured_data_element_t) * (n + 6)));
    uint32_t registered = 0;
    try {
        if (itsFieldIds == nullptr || itsSkeleton == nullptr)
            throw RMOperErrorV1(routine, __LINE__, __FILE__, "malloc", 0);
        pv_structured_data_t *sk = itsSkeleton;
        sk->element_count = n + 6;
        // Six common elements come before the template's fields. Only the subsystem's name and the
        // template id are filled in here; the values of the others stay zero.
        const pv_data_type_t common[6] = {PV_INT64,  PV_CHAR_PTR, PV_INT64,
                                          PV_UINT32, PV_UINT32,   PV_CHAR_PTR};
        for (int k = 0; k < 6; ++k) sk->elements[k].data_type = common[k];
        sk->elements[1].value.ptr_char = const_cast<char *>(subsystemName);
        sk->elements[4].value.val_uint32 = templateId;
        for (uint32_t i = 0; i < n; ++i) {
            const pv_structured_data_element_t *e = defs->elements[i].ptr_sd->elements;
            auto type = static_cast<pv_data_type_t>(e[1].value.val_uint32);
            uint32_t props = e[6].value.val_uint32;
            itsFieldIds[i] = static_cast<uint16_t>(registry.addField(
                e[0].value.ptr_char, type, e[4].value.val_uint32, e[2].value.val_uint32, props));
            ++registered;
            // A 32-bit integer field whose Properties is 1 gets a string slot in the result, so
            // there the skeleton's type differs from the registered one.
            bool message = props == 1 && (type == PV_INT32 || type == PV_UINT32);
            sk->elements[6 + i].data_type = message ? PV_CHAR_PTR : type;
        }
        itsMapSize = static_cast<uint16_t>(registry.getNumFields());
        itsMap = static_cast<MapEntry *>(calloc(itsMapSize, sizeof *itsMap));
        itsPresence = static_cast<uint8_t *>(calloc((itsMapSize + 7) / 8, 1));
        if (itsMap == nullptr || itsPresence == nullptr)
            throw RMOperErrorV1(routine, __LINE__, __FILE__, "malloc", 0);
        // An entry never set is all zeros, just like the entry of Time, so the presence bit alone
        // tells whether a slot is held. Slot 10 sets bit 2 of byte 1; a negative slot is ignored.
        auto set = [&](int slot, int32_t source, const char *value) {
            if (slot < 0 || slot >= itsMapSize) return;
            itsMap[slot] = MapEntry{source, value};
            itsPresence[slot / 8] |= static_cast<uint8_t>(1u << (slot % 8));
        };
        // A record holds the template's fields from slot 5 on, the skeleton from element 6 on:
        // field 2 is record slot 7 but skeleton element 8.
        for (uint32_t i = 0; i < n; ++i) set(itsFieldIds[i], static_cast<int32_t>(5 + i), nullptr);
        set(registry.findField("Time"), 0, nullptr);
        set(registry.findField("Subsystem"), -1, subsystemName);
        set(registry.findField("SequenceNumber"), 2, nullptr);
        set(registry.findField("TemplateId"), 4, nullptr);
        set(registry.findField("Category"), 3, nullptr);
    } catch (...) {
        for (uint32_t i = 0; i < registered; ++i) registry.removeField(itsFieldIds[i]);
        free(itsFieldIds);
        free(itsSkeleton);
        free(itsMap);
        free(itsPresence);
        throw;
    }
}

// The registry is not told here, so an undefinition has to call releaseFields first. The
// subsystem's name is borrowed and not freed.
AuditTemplateView::~AuditTemplateView() {
    free(itsFieldIds);
    free(itsSkeleton);
    free(itsMap);
    free(itsPresence);
}

void AuditTemplateView::releaseFields(AuditFieldRegistry &registry) const {
    for (uint32_t i = 0; i < itsNumFields; ++i) registry.removeField(itsFieldIds[i]);
}

int AuditTemplateView::checkFieldCompat(const uint8_t *mask, int nbits) const {
    // A longer mask reaches past the slots known when the template was made, and would take the
    // loop beyond itsPresence. Within range, mask byte 0x05 against presence byte 0x04 leaves
    // 0x01, a field these records lack, and gives 0.
    if (nbits > itsMapSize) return 0;
    // Bits beyond nbits are clear, so the mask's own length is enough.
    for (int i = 0; i < (nbits + 7) / 8; ++i)
        if (mask[i] & ~itsPresence[i]) return 0;
    return 1;
}
