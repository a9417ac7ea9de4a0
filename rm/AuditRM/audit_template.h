// What a record template is checked against before it is made: its message
// format, its field definitions, and the exceptions that refuse them.
#ifndef PV_AUDIT_TEMPLATE_H
#define PV_AUDIT_TEMPLATE_H

#include <pv/dev.h>

#include <stdint.h>

// The catalog of the audit manager and its one message set.
constexpr const char *kAuditCatalog = "ZEL.AuditRM.cat";
constexpr int kAuditMsgSet = 1;

// Message numbers of the format checks.
enum : int { kMsgFormatMissing = 36, kMsgFormatInvalid = 37 };

// The most fields one template may declare: the record evaluator reads at
// most 256 slots, and five of them are the common fields.
constexpr uint32_t kMaxTemplateFields = 251;

// The number of arguments that a printf-style format consumes, or -1 when
// the format is not acceptable (mixed positional and sequential
// conversions, an unknown or missing conversion, %n, which would make a
// listing write through a record value).
int countInserts(const char *format);
// Whether two acceptable formats take the same arguments with the same
// conversions (in any order of the text), so a catalog's translation can
// stand in for a default text.
bool sameConversions(const char *a, const char *b);

// A template's FormatMessageText: leading blanks are skipped, the rest must
// be a format whose inserts the template's fields can fill. 0 with the
// insert count and the text after the blanks, else the message number of
// the refusal (kMsgFormatMissing or kMsgFormatInvalid).
int checkTemplateFormat(const char *text, uint32_t fieldCount, uint32_t *insertCount,
                        const char **stripped);

// Checks element index of FieldDefinitions (a structured value of Name,
// Datatype, DisplayNameMsgId, DisplayName, DescriptionMsgId, Description,
// Properties) and throws the matching exception below.
void checkFieldDefinition(const pv_structured_data_t *definition, uint32_t index);
// Checks every element of a FieldDefinitions array; more than
// kMaxTemplateFields elements throw InvFieldDefCnt.
void checkFieldDefinitions(const pv_array_t *definitions);

class AuditFieldRegistry;

// The views of one template that the record code reads without locks: the
// registry slot of each template field, a map from every registry slot (as
// the registry stood when the template was made) to the record slot that
// holds it, presence bits, and the skeleton of one GetRecords result. They
// never change after construction.
class AuditTemplateView {
  public:
    struct MapEntry {
        int32_t source;     // record slot of the field; -1: not read from the record
        const char *value;  // for "Subsystem": the subsystem's name
    };

    // Checks the field definitions, registers the fields (given back again
    // when this throws) and builds the views. The registry, the name and the
    // definitions must outlive the call; the name must outlive the view.
    AuditTemplateView(AuditFieldRegistry &registry, const char *subsystemName, uint32_t templateId,
                      const pv_array_t *fieldDefinitions);
    ~AuditTemplateView();
    AuditTemplateView(const AuditTemplateView &) = delete;
    AuditTemplateView &operator=(const AuditTemplateView &) = delete;

    // Gives the template's fields back to the registry (its undefinition).
    void releaseFields(AuditFieldRegistry &registry) const;

    uint16_t getNumFields() const { return itsNumFields; }
    // The registry slot of template field i; i is not checked.
    uint16_t getFieldId(uint32_t i) const { return itsFieldIds[i]; }
    uint16_t getFieldMapSize() const { return itsMapSize; }
    const MapEntry *getFieldMap() const { return itsMap; }
    const uint8_t *getPresence() const { return itsPresence; }
    const pv_structured_data_t *getSkeleton() const { return itsSkeleton; }
    // 1 when every field set in mask ((nbits + 7) / 8 bytes, clear beyond
    // nbits) is present in this template's records, else 0.
    int checkFieldCompat(const uint8_t *mask, int nbits) const;

  private:
    uint16_t itsNumFields;
    uint16_t itsMapSize;
    uint16_t *itsFieldIds;
    MapEntry *itsMap;
    uint8_t *itsPresence;
    pv_structured_data_t *itsSkeleton;
};

// Exceptions that refuse a template or field definition. Each packages its
// error record of the catalog and set above and traces it in the Errors
// category from level 1.
#define PV_AUDIT_EXCEPTION(name, ...)                                                  \
    class name : public CErrorExceptionV1 {                                            \
      public:                                                                          \
        name(const char *routine, unsigned int line, const char *file, ##__VA_ARGS__); \
        ~name() override;                                                              \
    }
PV_AUDIT_EXCEPTION(InvFieldDefCnt);
PV_AUDIT_EXCEPTION(InvFieldDefType);
PV_AUDIT_EXCEPTION(InvFieldName, uint32_t fieldIndex);
PV_AUDIT_EXCEPTION(InvFieldType, const char *fieldName);
PV_AUDIT_EXCEPTION(InvFieldProp, const char *fieldName);
PV_AUDIT_EXCEPTION(InvFieldDef, const char *fieldName);
PV_AUDIT_EXCEPTION(NonExistentSubsystem, const char *subsystemName);
#undef PV_AUDIT_EXCEPTION

#endif
