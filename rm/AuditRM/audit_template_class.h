// The record template class ZEL.AuditLogTemplate: its class control point
// AuditLogTemplateRccp and one AuditLogTemplateRcp per template of an audit
// subsystem. A template is fixed once made: it can only be undefined and
// defined again.
//
// Locks: this class's mutex (recursive, of RMRccpV1), then the audit log's
// lock, then the subsystem's mutex. A template enters its subsystem's
// template index only once its row is stored, so a record addition never
// sees a template whose definition still fails.
#ifndef PV_AUDIT_TEMPLATE_CLASS_H
#define PV_AUDIT_TEMPLATE_CLASS_H

#include "audit_class.h"

class AuditLogTemplateRccp : public RMAttrRccpV1 {
  public:
    // Opens the tables and loads the stored templates; the class control
    // point of ZEL.AuditLog must exist. A stored template of an unknown
    // subsystem throws NonExistentSubsystem.
    AuditLogTemplateRccp(const char *className, rm_object_type type, RMRmcpV1 *rmcp);
    ~AuditLogTemplateRccp() override;

    void defineResource(RMDefineResourceResponseV1 *response, pv_structured_data_t *options,
                        rm_attribute_value *values, pv_uint32_t count) override;
    void undefineResources(RMUndefineResourcesResponseV1 *response, pv_structured_data_t *options,
                           pv_resource_handle_t *handles, pv_uint32_t count) override;
    void enumerateResources(RMEnumResourcesResponseV1 *response) override;
    void enumerateSelectResources(RMEnumResourcesResponseV1 *response, const char *select) override;
    void refreshConfig(RMSimpleResponseV1 *response) override;

    AuditLogRccp *getAuditLogRccp();
};

class AuditLogTemplateRcp : public RMAttrRcpV1 {
  public:
    // Checks the field definitions, registers the fields with the
    // subsystem and builds the views; throws the template exceptions.
    AuditLogTemplateRcp(const pv_resource_handle_t *handle, AuditLogTemplateRccp *rccp,
                        AuditLogRcp *subsystem, uint32_t templateId, uint32_t formatMsgId,
                        const char *formatText, uint32_t insertCount,
                        const pv_array_t *fieldDefinitions);
    ~AuditLogTemplateRcp() override;

    // FieldDefinitions come with their display names and descriptions in
    // the client's language.
    void getAttributeValues(RMAttributeValueResponseV1 *response, pv_uint32_t *ids,
                            pv_uint32_t count) override;

    uint32_t getInsertCount() const { return itsInsertCount; }
    uint32_t getFormatMsgId() const { return itsFormatMsgId; }
    const char *getDefMsgText() const { return itsText; }
    uint32_t getId() const { return itsTemplateId; }
    AuditLogRcp *getSubsystem() const { return pItsSubsystem; }
    const AuditTemplateView &getView() const { return *pItsView; }
    // Gives the fields back to the subsystem (undefinition).
    void releaseFields();

  protected:
    void computeDynValues(const pv_uint32_t *ids, pv_uint32_t count,
                          std::vector<rm_attribute_value> &values) override;

  private:
    AuditLogRcp *pItsSubsystem;
    uint32_t itsFormatMsgId;
    uint32_t itsTemplateId;
    uint32_t itsInsertCount;
    char *itsText;
    AuditTemplateView *pItsView;
};

enum : pv_uint32_t {
    kTpHandle = 0,
    kTpVariety = 1,
    kTpId = 2,
    kTpSubsystem = 3,
    kTpFields = 4,
    kTpFormatId = 5,
    kTpFormatText = 6,
    kTpInsertCount = 7,
    kTpAttrs = 8,
};

RMRccpV1 *initAuditLogTemplate(const char *className, rm_object_type type, RMRmcpV1 *rmcp);

#endif
