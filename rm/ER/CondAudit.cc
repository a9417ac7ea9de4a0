/*
 * Builds audit records as flat lists of typed elements and passes them to the audit log. Event
 * records have one fixed layout, while monitoring records take their category and trailing fields
 * from a table searched by template id. Both paths collect elements that only borrow their
 * strings, copy them into one temporary block and hand it to the writer's makeAuditRecord. Strings
 * must therefore stay allocated until that call returns, so the temporary ones are freed last.
 */
#include "CondAudit.h"

#include "erd_trace.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

pv_int64_t micros(const timeval &t) {
    // Widening before the multiplication keeps the product in 64 bits whatever the width of
    // tv_sec; 2 s and 5 us give 2000005.
    return static_cast<pv_int64_t>(t.tv_sec) * 1000000 + static_cast<pv_int64_t>(t.tv_usec);
}

pv_structured_data_element_t element(pv_data_type_t type) {
    pv_structured_data_element_t e;
    // Clears the whole value union, so bytes that a narrower member leaves unwritten are zero.
    std::memset(&e, 0, sizeof e);
    e.data_type = type;
    return e;
}

pv_structured_data_element_t text(const char *s) {
    pv_structured_data_element_t e = element(PV_CHAR_PTR);
    // Stores the pointer without copying the text; the cast only fits the non-const field, and
    // null becomes "".
    e.value.ptr_char = const_cast<char *>(s ? s : "");
    return e;
}

pv_structured_data_element_t time64(pv_int64_t v) {
    pv_structured_data_element_t e = element(PV_INT64);
    e.value.val_int64 = v;
    return e;
}

pv_structured_data_element_t uint32(pv_uint32_t v) {
    pv_structured_data_element_t e = element(PV_UINT32);
    e.value.val_uint32 = v;
    return e;
}

// The fields of a monitoring template, in record order.
enum Field { Cond, Node, Error, Resource };
struct MonitorTemplate {
    pv_uint32_t id;
    pv_uint32_t category;
    std::vector<Field> fields;
};
// The order inside each field list is the order written to the record, so 23 puts the resource
// before the condition. Ids 5 and 31 are absent because packEventLog lays them out itself.
const MonitorTemplate kMonitorTemplates[] = {
    {1, 0, {Cond}},
    {2, 1, {Cond, Error}},
    {3, 0, {Cond}},
    {4, 1, {Cond, Error}},
    {6, 1, {Cond, Error}},
    {20, 0, {Cond}},
    {21, 1, {Cond}},
    {22, 0, {Cond}},
    {23, 0, {Resource, Cond}},
    {24, 1, {Cond}},
    {25, 0, {Cond, Node}},
    {26, 1, {Cond, Node, Error}},
    {27, 0, {Cond, Node}},
    {28, 1, {Cond, Node, Error}},
    {29, 0, {Cond, Node}},
    {30, 1, {Cond, Node}},
    {32, 1, {Cond, Node, Error}},
    {33, 0, {Cond, Node}},
    {34, 0, {Resource, Cond, Node}},
    {35, 1, {Cond, Node}},
};

const MonitorTemplate *findTemplate(pv_uint32_t id) {
    for (const MonitorTemplate &t : kMonitorTemplates)
        if (t.id == id) return &t;
    return nullptr;
}

// Sends a record of the given elements, laid out in one block.
void send(ConditionAuditWriter *writer, const std::vector<pv_structured_data_element_t> &els) {
    // The elements follow the header in the same allocation, so the size is counted from the
    // offset of the array, not from sizeof the structure.
    size_t bytes = offsetof(pv_structured_data_t, elements) +
                   els.size() * sizeof(pv_structured_data_element_t);
    auto *sd = static_cast<pv_structured_data_t *>(std::calloc(1, bytes));
    // Without memory the record is dropped silently, and the callers still return 0.
    if (sd == nullptr) return;
    sd->element_count = static_cast<pv_uint32_t>(els.size());
    for (size_t i = 0; i < els.size(); ++i) sd->elements[i] = els[i];
    writer->makeAuditRecord(sd);
    std::free(sd);
}

}  // namespace

ConditionAuditWriter::ConditionAuditWriter(ERAuditLog *log, ERrmText *text, Clock clock)
    : pItsAuditLog(log), pItsText(text), itsClock(clock) {}

int ConditionAuditWriter::makeAuditRecord(pv_structured_data_t *record) {
    if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceMakeRecordEnter);
    // With no log set, the record is discarded and the result is still 0.
    if (pItsAuditLog) pItsAuditLog->addAuditRecord(record);
    if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceMakeRecordExit);
    return 0;
}

int ConditionAuditWriter::packEventLog(const timeval &eventTime, mc_event_flags_t flags,
                                       const char *conditionName, const char *resourceName,
                                       const char *nodeName) {
    if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTracePackEventEnter);
    bool rearm = (flags & MC_EVENT_RE_ARM) != 0;
    char *sysText = nullptr, *eventType = nullptr;
    // The re-arm flag selects the message here and also the English word used below if the text
    // cannot be fetched or converted.
    pItsText->getSysMsg(rearm ? kErMsgRearmEvent : kErMsgEvent, &sysText);
    if (sysText) pItsText->convSysToUtf8(sysText, &eventType);
    timeval now;
    itsClock(&now);
    std::vector<pv_structured_data_element_t> els = {
        time64(micros(now)),
        uint32(0),
        uint32(nodeName ? 31 : 5),
        uint32(3),
        text(eventType ? eventType
             : rearm   ? "Rearm"
                       : "Event"),
        text(conditionName),
        time64(micros(eventTime)),
        text(resourceName),
    };
    // Must agree with the template id chosen above: 31 has nine elements with the node name last,
    // 5 has eight.
    if (nodeName) els.push_back(text(nodeName));
    send(this, els);
    // Freed only after send, since the element list points into this string.
    std::free(eventType);
    if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTracePackEventExit);
    return 0;
}

int ConditionAuditWriter::packLog(ERConditionName *condition, pv_uint32_t templateId,
                                  const char *conditionName, const char *resourceName,
                                  const char *errorText, const char *nodeName) {
    if (pTrace) pTrace->recordUint32(kErdInfo, 1, kErdTracePackLogEnter, templateId);
    const MonitorTemplate *t = findTemplate(templateId);
    if (t == nullptr) {
        // A record of another layout would be refused by the audit manager
        // or, worse, stored with fields in the wrong places.
        if (pTrace) pTrace->recordUint32(kErdErrors, 1, kErdTraceNoTemplate, templateId);
        return 0;
    }
    char *readName = nullptr;
    // The row is read only when the caller gave no name, and only after the template was found.
    if (conditionName == nullptr && condition != nullptr) {
        cu_error_t *error = nullptr;
        if (condition->getConditionName(&readName, &error) != 0) {
            // A failed read may still have set the pointer; clearing it after the free makes the
            // name fall back to "" and keeps the later free harmless.
            std::free(readName);
            readName = nullptr;
        }
        if (error) cu_rel_error_1(error);
    }
    const char *name = conditionName ? conditionName : readName ? readName : "";
    timeval now;
    itsClock(&now);
    std::vector<pv_structured_data_element_t> els = {time64(micros(now)), uint32(t->category),
                                                     uint32(templateId), uint32(1)};
    // Appends the template's fields after the four common elements. Template 26 gives 4 + 3 = 7:
    // condition, node, error text. A new Field value needs its own case, or its element would be
    // left out and later ones would shift.
    for (Field f : t->fields) {
        switch (f) {
            case Cond:
                els.push_back(text(name));
                break;
            case Node:
                els.push_back(text(nodeName));
                break;
            case Error:
                els.push_back(text(errorText));
                break;
            case Resource:
                els.push_back(text(resourceName));
                break;
        }
    }
    send(this, els);
    std::free(readName);
    if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTracePackLogExit);
    return 0;
}
