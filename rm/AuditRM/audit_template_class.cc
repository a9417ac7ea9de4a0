// The record template class: loading, definition and undefinition of
// templates over the registry tables.
#include "audit_template_class.h"

#include "audit_common.h"

#include <pv/ZEL_AuditRM_msgtbl.h>
#include <pv/rmf_exception.h>

#include <locale.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

pv_uint32_t kDefVariety = 1;

const RMPersAttrDef kPersClass[] = {
    {"Variety", PV_UINT32, nullptr, &kDefVariety, 1, RMF_PAP_READ_ONLY},
};

// The position in this table is the id the class reports: defineResource reports 0,
// undefineResources reports 1.
const RMDynAttrDef kDynClass[] = {
    {"ResourceDefined", PV_NONE, nullptr, HUB_QUANTUM, 0},
    {"ResourceUndefined", PV_NONE, nullptr, HUB_QUANTUM, 0},
    {"ConfigChanged", PV_NONE, nullptr, HUB_QUANTUM, 0},
};

// FieldDefinitions_sd_pc: the seven elements of one field definition.
sr_sd_def_t *fieldDefinitionsSd() {
    static const sr_sd_field_def_t fields[7] = {
        {PV_CHAR_PTR, const_cast<char *>("Name")},
        {PV_UINT32, const_cast<char *>("Datatype")},
        {PV_UINT32, const_cast<char *>("DisplayNameMsgId")},
        {PV_CHAR_PTR, const_cast<char *>("DisplayName")},
        {PV_UINT32, const_cast<char *>("DescriptionMsgId")},
        {PV_CHAR_PTR, const_cast<char *>("Description")},
        {PV_UINT32, const_cast<char *>("Properties")},
    };
    // The structure ends in its field rows, so one aligned block has to hold the header and all
    // seven. It is static because the attribute table points to it.
    alignas(sr_sd_def_t) static unsigned char layout[sizeof(sr_sd_def_t) + sizeof fields];
    auto *def = reinterpret_cast<sr_sd_def_t *>(layout);
    def->number_of_fields = 7;
    memcpy(def->fields, fields, sizeof fields);
    return def;
}

// The row number is the attribute id. defineResource indexes this table with the client's id and
// tests the same positions in kReqdAttrs and kInvAttrs, so moving a row means changing the kTp
// constants and both masks with it.
const RMPersAttrDefs *persRes() {
    static const RMPersAttrDefs rows[kTpAttrs] = {
        {"ResourceHandle", PV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, {2}},
        {"Variety", PV_UINT32, nullptr, nullptr, 0, 0x30, {2}},
        {"TemplateId", PV_UINT32, nullptr, nullptr, 0, 0x26, {2}},
        {"Subsystem", PV_CHAR_PTR, nullptr, nullptr, 0, 0x26, {2}},
        {"FieldDefinitions", PV_SD_PTR_ARRAY, fieldDefinitionsSd(), nullptr, 0, 0x27, {2}},
        {"FormatMessageId", PV_UINT32, nullptr, nullptr, 0, 0x26, {2}},
        {"FormatMessageText", PV_CHAR_PTR, nullptr, nullptr, 0, 0x26, {2}},
        {"InsertCount", PV_UINT32, nullptr, nullptr, 0, 0x32, {2}},
    };
    return rows;
}

const RMDynAttrDefs kDynRes[] = {
    {"ConfigChanged", PV_UINT32, nullptr, HUB_STATE, 0, {2}},
};

const RMAttrMessagesV1 kMessages = {kAuditCatalog,         kAuditMsgSet, 1, 4, 5, 6, 7,
                                    cu_mesgtbl_AuditRM_set};

const RMAttrClassV1 &attrs() {
    static const RMAttrClassV1 a = {
        kPersClass,
        1,
        kDynClass,
        3,
        persRes(),
        kTpAttrs,
        kDynRes,
        1,
        "/ZEL/AuditLogTemplate/Class",
        "Variety",
        "/ZEL/AuditLogTemplate/Resources",
        "ResourceHandle",
        false,
        &kMessages,
        -1,
        0,
    };
    return a;
}

// Bits 2 to 6: a definition must give TemplateId, Subsystem, FieldDefinitions, FormatMessageId and
// FormatMessageText.
constexpr pv_uint32_t kReqdAttrs = 0x7c;
// Bits 0, 1 and 7: ResourceHandle, Variety and InsertCount are set by the class itself, so a
// definition that gives one of them is refused.
constexpr pv_uint32_t kInvAttrs = 0x83;

}  // namespace

RMRccpV1 *initAuditLogTemplate(const char *className, rm_object_type type, RMRmcpV1 *rmcp) {
    return new AuditLogTemplateRccp(className, type, rmcp);
}

// Rebuilds the templates from their stored rows, so the log class and its subsystems must exist
// first. A row that cannot be loaded ends the construction with its exception.
AuditLogTemplateRccp::AuditLogTemplateRccp(const char *className, rm_object_type type,
                                           RMRmcpV1 *rmcp)
    : RMAttrRccpV1(className, type, rmcp, attrs()) {
    static const char *const routine = "AuditLogTemplateRccp::AuditLogTemplateRccp";
    auto *manager = dynamic_cast<AuditRMRmcp *>(rmcp);
    if (manager == nullptr) throw RMOperErrorV1(routine, __LINE__, __FILE__, "getTree", 0);
    openTables(manager->getTree());
    AuditLogRccp *logClass = getAuditLogRccp();
    if (logClass == nullptr) throw RMOperErrorV1(routine, __LINE__, __FILE__, "findRccpByName", 0);
    RMTableMetadata *m = getTable()->getMetadata(0);
    pv_int32_t rows = m->number_of_rows;
    getTable()->freeMetadata(m);
    for (pv_int32_t row = 0; row < rows; ++row) {
        pv_value_t handle{}, ss{}, id{}, formatId{}, text{}, inserts{}, fields{};
        auditFixStoredVariety(getTable(), row);
        getTable()->getFieldsByIndexV(row, 7, "ResourceHandle", &handle, "Subsystem", &ss,
                                      "TemplateId", &id, "FormatMessageId", &formatId,
                                      "FormatMessageText", &text, "InsertCount", &inserts,
                                      "FieldDefinitions", &fields);
        // The row's values are freed on both ways out of the try block, so the template must not
        // depend on them: it duplicates the format text, and its view borrows the name from the
        // subsystem, not from the row.
        auto release = [&] {
            free(handle.ptr_rsrc_handle);
            free(ss.ptr_char);
            free(text.ptr_char);
            free(fields.ptr_array);  // one block, as the table gives it
        };
        try {
            AuditLogRcp *subsystem = logClass->findSubsystem(ss.ptr_char ? ss.ptr_char : "");
            if (subsystem == nullptr)
                throw NonExistentSubsystem(routine, __LINE__, __FILE__,
                                           ss.ptr_char ? ss.ptr_char : "");
            // defineResource stores the text as it was given, leading blanks included, so they are
            // skipped again at each load.
            const char *format = text.ptr_char ? text.ptr_char : "";
            while (*format == ' ') ++format;
            uint32_t count = fields.ptr_array ? fields.ptr_array->element_count : 0;
            // A stored insert count beyond the fields would read past a
            // record's values.
            uint32_t stored = inserts.val_uint32 > count ? count : inserts.val_uint32;
            auto *tpl =
                new AuditLogTemplateRcp(handle.ptr_rsrc_handle, this, subsystem, id.val_uint32,
                                        formatId.val_uint32, format, stored, fields.ptr_array);
            // Entered last, when the template and its view are complete, because this index is
            // where a template is looked up by its id.
            subsystem->setTPIndexEntry(id.val_uint32, tpl, &tpl->getView());
        } catch (...) {
            release();
            throw;
        }
        release();
    }
}

AuditLogTemplateRccp::~AuditLogTemplateRccp() {
    deleteMonitor();
    auditDeleteResources(this);
}

// Null when there is no class of that name or it is of another type. Call it before taking a class
// lock, because of the manager's lock.
AuditLogRccp *AuditLogTemplateRccp::getAuditLogRccp() {
    return dynamic_cast<AuditLogRccp *>(getRmcp()->findRccpByName("ZEL.AuditLog"));
}

// Checks the whole request first and stops at the first refusal, then makes the template, stores
// its row, enters it in the subsystem's index and answers. An exception after the checks becomes
// an error response.
void AuditLogTemplateRccp::defineResource(RMDefineResourceResponseV1 *response,
                                          pv_structured_data_t *, rm_attribute_value *values,
                                          pv_uint32_t count) {
    // The manager's lock comes before a class's: find the log class first.
    AuditLogRccp *logClass = getAuditLogRccp();
    // Held to the end, so that the test for a template id already in use and the index entry made
    // later are one step as seen by another definition.
    AuditScopeLock<RMRccpV1> l(this);
    const RMPersAttrDefs *defs = persRes();
    const rm_attribute_value *given[kTpAttrs] = {};
    AuditLogRcp *subsystem = nullptr;
    cu_error_t *error = nullptr;
    for (pv_uint32_t i = 0; i < count && error == nullptr; ++i) {
        const rm_attribute_value &v = values[i];
        // The id indexes both given and defs, so its range is checked before anything else.
        if (v.rm_attribute_id >= kTpAttrs) {
            error = auditError(0x18000, 1);
            break;
        }
        const RMPersAttrDefs &def = defs[v.rm_attribute_id];
        // The value is looked at only after its type has matched, because the type decides which
        // union member is valid. A TemplateId of 65536 is one above the limit and gets message 23.
        if (given[v.rm_attribute_id] != nullptr)
            error = auditError(0x18000, 6, def.pName);
        else if (v.rm_data_type != def.dataType)
            error = auditError(0x18005, 7, def.pName);
        else if ((kInvAttrs >> v.rm_attribute_id) & 1)
            error = auditError(0x18000, 3, def.pName);
        else if (v.rm_attribute_id == kTpId && v.rm_value.val_uint32 > 0xffff)
            error = auditError(0xb, 23);
        else if (v.rm_attribute_id == kTpSubsystem &&
                 (subsystem = logClass != nullptr && v.rm_value.ptr_char != nullptr
                                  ? logClass->findSubsystem(v.rm_value.ptr_char)
                                  : nullptr) == nullptr)
            error = auditError(8, 15, v.rm_value.ptr_char ? v.rm_value.ptr_char : "");
        given[v.rm_attribute_id] = &v;
    }
    // For id 3, 0x7c >> 3 is 0x0f, whose lowest bit is set, so a missing Subsystem is refused.
    // When no error is left after this loop, the five required entries and subsystem are not null.
    for (pv_uint32_t id = 0; id < kTpAttrs && error == nullptr; ++id)
        if (((kReqdAttrs >> id) & 1) && given[id] == nullptr)
            error = auditError(0x18006, 11, defs[id].pName);
    uint32_t inserts = 0;
    const char *format = nullptr;
    const pv_array_t *fields = nullptr;
    uint32_t templateId = 0;
    if (error == nullptr) {
        // The array itself may be null, which means a template without fields; a format with any
        // insert is then refused.
        fields = given[kTpFields]->rm_value.ptr_array;
        templateId = given[kTpId]->rm_value.val_uint32;
        // The format is checked against the fields: an insert beyond them
        // would be read past a record's values.
        int number =
            checkTemplateFormat(given[kTpFormatText]->rm_value.ptr_char,
                                fields != nullptr ? fields->element_count : 0, &inserts, &format);
        if (number != 0)
            error = auditError(0x11, number);
        else if (subsystem->getTPIndexEntry(templateId) != nullptr)
            error = auditError(0xb, 24);
    }
    if (error != nullptr) {
        response->defineResourceResponse(nullptr, error);
        cu_rel_error_1(error);
        return;
    }

    pv_resource_handle_t handle;
    AuditLogTemplateRcp *tpl = nullptr;
    try {
        makeResourceHandles(static_cast<unsigned>(getRmcp()->getNodeNumber()), 0, 1, &handle);
        // Made before the row is stored, because the constructor checks the field definitions and
        // throws on a bad one while the table is still unchanged.
        tpl = new AuditLogTemplateRcp(&handle, this, subsystem, templateId,
                                      given[kTpFormatId]->rm_value.val_uint32, format, inserts,
                                      fields);
        // The three columns added after the loop cannot be among the given ones, since kInvAttrs
        // has refused those, so no column is added twice.
        AuditRow row;
        for (pv_uint32_t a = 0; a < kTpAttrs; ++a)
            if (given[a] != nullptr) row.add(defs[a].pName, given[a]->rm_value, defs[a].dataType);
        pv_value_t h{}, n{}, variety{};
        h.ptr_rsrc_handle = &handle;
        n.val_uint32 = inserts;
        variety.val_uint32 = kAuditResourceVariety;
        row.add("ResourceHandle", h, PV_RSRC_HANDLE_PTR);
        row.add("Variety", variety, PV_UINT32);
        row.add("InsertCount", n, PV_UINT32);
        row.addTo(getTable());
        subsystem->setTPIndexEntry(templateId, tpl, &tpl->getView());
    } catch (const std::exception &e) {
        // tpl is still null when its constructor threw, and the view has then given its fields
        // back already. Otherwise they are released here first, because the template's destructor
        // does not do it.
        if (tpl != nullptr) {
            tpl->releaseFields();
            tpl->deleteRcp();
        }
        cu_error_t *mapped = RMMapExceptionToErrorV1(e);
        response->defineResourceResponse(nullptr, mapped);
        cu_rel_error_1(mapped);
        return;
    }
    response->defineResourceResponse(&handle, nullptr);
    pv_uint32_t defined = 0;
    reportDynAttributeValues(&defined, 1, nullptr);
}

// Each handle is answered on its own, and a failure on one does not stop the rest. gone collects
// those that succeeded, for a single notification at the end.
void AuditLogTemplateRccp::undefineResources(RMUndefineResourcesResponseV1 *response,
                                             pv_structured_data_t *, pv_resource_handle_t *handles,
                                             pv_uint32_t count) {
    AuditLogRccp *logClass = getAuditLogRccp();  // before the class lock, as above
    AuditScopeLock<RMRccpV1> l(this);
    std::vector<pv_resource_handle_t> gone;
    for (pv_uint32_t i = 0; i < count; ++i) {
        auto *tpl = dynamic_cast<AuditLogTemplateRcp *>(findRcpByHandle(&handles[i]));
        if (tpl == nullptr) {
            cu_error_t *error = auditError(0x10008, 4);
            response->undefineResourcesResponse(&handles[i], error);
            cu_rel_error_1(error);
            continue;
        }
        try {
            AuditLogRcp *ss = tpl->getSubsystem();
            // The write lock covers the records, the fields and the index entry together, so a
            // thread that holds the log's lock does not find the template half removed. The
            // records go first, while their template is still indexed.
            logClass->wrlock_log();
            try {
                logClass->deleteAllRecords(ss->getId(), tpl->getId());
                tpl->releaseFields();
                ss->setTPIndexEntry(tpl->getId(), nullptr);
            } catch (...) {
                // The lock is taken by a plain call, so each way out has to release it by hand.
                logClass->unlock_log();
                throw;
            }
            logClass->unlock_log();
            getTable()->deleteRows("ResourceHandle == $RH", &handles[i]);
        } catch (const std::exception &e) {
            cu_error_t *mapped = RMMapExceptionToErrorV1(e);
            response->undefineResourcesResponse(&handles[i], mapped);
            cu_rel_error_1(mapped);
            continue;
        }
        response->undefineResourcesResponse(&handles[i], nullptr);
        // tpl must not be used after this; the handle remembered below is the request's, not the
        // template's.
        tpl->deleteRcp();
        gone.push_back(handles[i]);
    }
    response->responseComplete();
    // The response is completed even when no template was removed, but clients are notified only
    // of real removals.
    if (gone.empty()) return;
    pv_uint32_t undefined = 1;
    reportDynAttributeValues(&undefined, 1, nullptr);
    // The pointers into gone are taken only now that it has stopped growing, since a push_back
    // could move its elements.
    std::vector<pv_resource_handle_t *> list;
    for (auto &h : gone) list.push_back(&h);
    notifyResourcesUndefined(list.data(), static_cast<pv_uint32_t>(list.size()));
}

// The lock makes definitions and undefinitions, which take it too, wait until the base class has
// walked the resources.
void AuditLogTemplateRccp::enumerateResources(RMEnumResourcesResponseV1 *response) {
    AuditScopeLock<RMRccpV1> l(this);
    RMAttrRccpV1::enumerateResources(response);
}

void AuditLogTemplateRccp::enumerateSelectResources(RMEnumResourcesResponseV1 *response,
                                                    const char *select) {
    AuditScopeLock<RMRccpV1> l(this);
    RMAttrRccpV1::enumerateSelectResources(response, select);
}

// Does no work: the null error answers with success.
void AuditLogTemplateRccp::refreshConfig(RMSimpleResponseV1 *response) {
    response->simpleResponse(nullptr);
}

// ---- the template ----------------------------------------------------------

AuditLogTemplateRcp::AuditLogTemplateRcp(const pv_resource_handle_t *handle,
                                         AuditLogTemplateRccp *rccp, AuditLogRcp *subsystem,
                                         uint32_t templateId, uint32_t formatMsgId,
                                         const char *formatText, uint32_t insertCount,
                                         const pv_array_t *fieldDefinitions)
    : RMAttrRcpV1(handle, rccp, 1),
      pItsSubsystem(subsystem),
      itsFormatMsgId(formatMsgId),
      itsTemplateId(templateId),
      itsInsertCount(insertCount),
      itsText(nullptr),
      pItsView(nullptr) {
    static const char *const routine = "AuditLogTemplateRcp::AuditLogTemplateRcp";
    // A copy of its own, because the caller's text belongs to a request or to a table row that is
    // freed after loading.
    itsText = strdup(formatText != nullptr ? formatText : "");
    if (itsText == nullptr) throw RMOperErrorV1(routine, __LINE__, __FILE__, "malloc", 0);
    try {
        // The registry changes under the subsystem's mutex.
        subsystem->lock();
        // lock and unlock are plain calls, so a view that throws must be followed by an unlock
        // here. The outer handler then frees the text, as the destructor does not run for a
        // template that was not completed.
        try {
            pItsView = new AuditTemplateView(subsystem->getRegistry(), subsystem->getName(),
                                             templateId, fieldDefinitions);
        } catch (...) {
            subsystem->unlock();
            throw;
        }
        subsystem->unlock();
    } catch (...) {
        free(itsText);
        throw;
    }
}

// Leaves the subsystem's registry alone; a template that is being undefined has had releaseFields
// called before.
AuditLogTemplateRcp::~AuditLogTemplateRcp() {
    leaveMonitor();
    delete pItsView;
    free(itsText);
}

// Takes the mutex under which the constructor registered the fields. It needs the view, so it must
// run before the template is deleted.
void AuditLogTemplateRcp::releaseFields() {
    pItsSubsystem->lock();
    pItsView->releaseFields(pItsSubsystem->getRegistry());
    pItsSubsystem->unlock();
}

void AuditLogTemplateRcp::getAttributeValues(RMAttributeValueResponseV1 *response, pv_uint32_t *ids,
                                             pv_uint32_t count) {
    // FieldDefinitions is the one attribute with texts to translate. A request without it goes
    // straight to the base class, and no language is looked up.
    bool fields = false;
    for (pv_uint32_t i = 0; i < count; ++i) fields = fields || ids[i] == kTpFields;
    if (!fields) return RMAttrRcpV1::getAttributeValues(response, ids, count);
    const char *locale = nullptr;
    if (response->getClientLocale(RM_LOCALE_CATEGORY, LC_MESSAGES, &locale) != 0) locale = nullptr;
    AuditLogRcp *ss = pItsSubsystem;
    const uint32_t lang = auditClientLanguage(ss->getAuditRccp(), locale);
    // Each element's DisplayName (3) and Description (5) become messages
    // DisplayNameMsgId (2) and DescriptionMsgId (4) of the subsystem's
    // catalog, else stay as stored; the copies live in keep.
    AuditRewrittenValues localised(response, [&](rm_attribute_value &v, AuditKeep &keep) {
        if (v.rm_attribute_id != kTpFields || v.rm_data_type != PV_SD_PTR_ARRAY ||
            v.rm_value.ptr_array == nullptr)
            return;
        const pv_array_t *in = v.rm_value.ptr_array;
        const uint32_t n = in->element_count;
        // One unit for the element count and one for each pointer. out is still written after
        // later emplace_back calls, so keep must leave its earlier buffers in place as it grows.
        keep.emplace_back(1 + n);
        auto *out = reinterpret_cast<pv_array_t *>(keep.back().data());
        out->element_count = n;
        for (uint32_t i = 0; i < n; ++i) {
            const pv_structured_data_t *d = in->elements[i].ptr_sd;
            out->elements[i].ptr_sd = const_cast<pv_structured_data_t *>(d);
            // A definition that is null or does not have seven elements is passed on as stored,
            // through the pointer set just above.
            if (d == nullptr || d->element_count != 7) continue;
            keep.emplace_back(1 + 2 * 7);
            auto *copy = reinterpret_cast<pv_structured_data_t *>(keep.back().data());
            // A shallow copy: Name still points to the stored text, and the stored definition
            // itself is not changed when the two texts are replaced.
            memcpy(copy, d,
                   offsetof(pv_structured_data_t, elements) +
                       7 * sizeof(pv_structured_data_element_t));
            // Each text follows its message id, so k = 3 takes the id from element 2 and k = 5
            // from element 4. The stored text is handed over as the default, and a null on either
            // side becomes an empty string.
            for (int k : {3, 5}) {
                const char *stored = d->elements[k].value.ptr_char;
                const char *text =
                    ss->getMessage(lang, d->elements[k - 1].value.val_uint32, stored ? stored : "");
                copy->elements[k].value.ptr_char = const_cast<char *>(text ? text : "");
            }
            out->elements[i].ptr_sd = copy;
        }
        v.rm_value.ptr_array = out;
    });
    RMAttrRcpV1::getAttributeValues(&localised, ids, count);
}

void AuditLogTemplateRcp::computeDynValues(const pv_uint32_t *ids, pv_uint32_t count,
                                           std::vector<rm_attribute_value> &values) {
    // Id 0 is ConfigChanged, the only row of kDynRes, and its value is a constant 0. Other ids add
    // nothing, so values can grow by fewer than count entries.
    for (pv_uint32_t i = 0; i < count; ++i) {
        if (ids[i] != 0) continue;
        rm_attribute_value v{};
        v.rm_attribute_id = 0;
        v.rm_data_type = PV_UINT32;
        v.rm_value.val_uint32 = 0;
        values.push_back(v);
    }
}
