/*
 * Turns one occurrence of an event into the NAME=value strings that its response commands get as
 * their environment. The constructor copies the identifying fields, then build formats the entries
 * in a fixed order through the static text helpers and stores them with append. The event response
 * later adds its name and the closing null, in that order, and the count then includes the null.
 * The list starts zeroed and release walks it up to the first null, so a list abandoned halfway
 * through construction can be freed the same way as a finished one.
 */
#include "Event.h"

#include "ERrmText.h"
#include "erd_trace.h"

#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

namespace {

// Indexed by the numeric data type, so the order must follow pv_data_type_t. A slot with an empty
// name adds no type text in sdTexts, yet the element keeps its comma.
const char *const kTypeNames[PV_DATA_TYPE_COUNT] = {
    "PV_UNKNOWN",
    "",
    "PV_INT32",
    "PV_UINT32",
    "PV_INT64",
    "PV_UINT64",
    "PV_FLOAT32",
    "PV_FLOAT64",
    "PV_CHAR_PTR",
    "PV_BINARY_PTR",
    "PV_RSRC_HANDLE_PTR",
    "PV_SD_PTR",
    "",
    "PV_INT32_ARRAY",
    "PV_UINT32_ARRAY",
    "PV_INT64_ARRAY",
    "PV_UINT64_ARRAY",
    "PV_FLOAT32_ARRAY",
    "PV_FLOAT64_ARRAY",
    "PV_CHAR_PTR_ARRAY",
    "PV_BINARY_PTR_ARRAY",
    "PV_RSRC_HANDLE_PTR_ARRAY",
    "PV_SD_PTR_ARRAY",
};

// Null becomes an empty copy, so a null result means only that memory ran out.
char *copyText(const char *s) { return strdup(s ? s : ""); }

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Sized to the text: a large float in "%f" runs to hundreds of digits.
std::string format(const char *fmt, ...) {
    va_list ap, again;
    va_start(ap, fmt);
    // The first vsnprintf uses up ap, so the second pass needs a copy taken beforehand.
    va_copy(again, ap);
    char buf[128];
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::string out;
    // n leaves out the terminator: a text of 127 characters still fits buf, one of 128 takes the
    // second pass. An error (negative n) or an empty text gives an empty string.
    if (n > 0 && static_cast<size_t>(n) < sizeof buf) {
        out.assign(buf, static_cast<size_t>(n));
    } else if (n > 0) {
        // One byte more than the text, for the terminator vsnprintf writes; the last resize cuts
        // it off again.
        out.resize(static_cast<size_t>(n) + 1);
        vsnprintf(out.data(), out.size(), fmt, again);
        out.resize(static_cast<size_t>(n));
    }
    va_end(again);
    return out;
}

// The header halves swapped: low 16 bits first, as scripts have always read.
std::string handleHalves(const pv_resource_handle_t *h) {
    // A header of 0x00020007 prints as 0x00070002. The handle is read unconditionally, so it must
    // not be null.
    return format("0x%04x%04x 0x%08x 0x%08x 0x%08x 0x%08x", h->header & 0xffffu, h->header >> 16,
                  h->id.id1, h->id.id2, h->id.id3, h->id.id4);
}

// Unlike handleHalves this keeps the header whole, 0x00020007 staying as it is, and turns a null
// handle into an empty text.
std::string handleWords(const pv_resource_handle_t *h) {
    if (h == nullptr) return "";
    return format("0x%08x 0x%08x 0x%08x 0x%08x 0x%08x", h->header, h->id.id1, h->id.id2, h->id.id3,
                  h->id.id4);
}

// Groups of four bytes, each "0x" and two hex digits a byte; the last group
// holds what remains.
std::string binaryText(const pv_binary_t *b) {
    std::string out;
    if (b == nullptr) return out;
    static const char hex[] = "0123456789abcdef";
    for (pv_uint32_t i = 0; i < b->length; ++i) {
        // Bytes 01 02 03 04 05 become 0x01020304 0x05.
        if (i % 4 == 0) out += i == 0 ? "0x" : " 0x";
        out += hex[b->data[i] >> 4];
        out += hex[b->data[i] & 0xf];
    }
    return out;
}

// The text of one scalar inside structured data or an array in it.
std::string scalarText(pv_data_type_t type, const pv_value_t &v) {
    switch (type) {
        case PV_INT32:
            return format("%d", v.val_int32);
        case PV_UINT32:
            return format("%u", v.val_uint32);
        case PV_INT64:
            return format("%" PRId64, v.val_int64);
        case PV_UINT64:
            return format("%" PRIu64, v.val_uint64);
        case PV_FLOAT32:
            return format("%f", static_cast<double>(v.val_float32));
        case PV_FLOAT64:
            return format("%f", v.val_float64);
        case PV_CHAR_PTR:
            // The quotes set a string apart from the commas and brackets around it; a null string
            // still shows as an empty pair.
            return std::string("\"") + (v.ptr_char ? v.ptr_char : "") + "\"";
        case PV_BINARY_PTR:
            return binaryText(v.ptr_binary);
        case PV_RSRC_HANDLE_PTR:
            return handleWords(v.ptr_rsrc_handle);
        default:
            return "";
    }
}

// Declared ahead because elementText and sdTexts call each other for nested structured data.
void sdTexts(const pv_structured_data_t *sd, std::string &values, std::string *types);

// One element's value text; types of nested structured data are not listed.
std::string elementText(pv_data_type_t type, const pv_value_t &v) {
    if (type == PV_SD_PTR) {
        std::string nested;
        // Passing null for the types keeps the outer list at one type name for each outer element.
        sdTexts(v.ptr_sd, nested, nullptr);
        return nested;
    }
    if (type == PV_SD_PTR_ARRAY) return "{}";
    // Relies on the array types being consecutive and in the same order as their scalar types.
    if (type >= PV_INT32_ARRAY && type < PV_SD_PTR_ARRAY) {
        std::string out = "{";
        const pv_array_t *a = v.ptr_array;
        // PV_CHAR_PTR_ARRAY lies six past PV_INT32_ARRAY, and six past PV_INT32 is PV_CHAR_PTR.
        pv_data_type_t base = static_cast<pv_data_type_t>(type - PV_INT32_ARRAY + PV_INT32);
        for (pv_uint32_t i = 0; a != nullptr && i < a->element_count; ++i) {
            if (i) out += ",";
            out += scalarText(base, a->elements[i]);
        }
        return out + "}";
    }
    return scalarText(type, v);
}

// Every element keeps one slot in both texts, types without a text form
// included, so that scripts can match values to types by position.
void sdTexts(const pv_structured_data_t *sd, std::string &values, std::string *types) {
    // Elements 5, "ab" and the unsigned array 1,2 give [5,"ab",{1,2}] with types
    // PV_INT32,PV_CHAR_PTR,PV_UINT32_ARRAY. Null data gives [].
    values += "[";
    for (pv_uint32_t i = 0; sd != nullptr && i < sd->element_count; ++i) {
        const pv_structured_data_element_t &e = sd->elements[i];
        if (i) {
            values += ",";
            if (types) *types += ",";
        }
        // As unsigned, a negative type also fails the single range check; its slot then stays
        // empty between the commas.
        unsigned t = static_cast<unsigned>(e.data_type);
        if (types && t < PV_DATA_TYPE_COUNT) *types += kTypeNames[t];
        if (t < PV_DATA_TYPE_COUNT) values += elementText(e.data_type, e.value);
    }
    values += "]";
}

// "NAME=" and the text converted, or a single blank when it cannot be.
std::string converted(const char *name, const char *utf8, ERrmText *text) {
    char *out = nullptr;
    std::string entry = name;
    if (text->convUtf8ToSys(utf8 ? utf8 : "", &out) == 0 && out != nullptr)
        entry += out;
    else
        entry += " ";
    free(out);
    return entry;
}

std::string catalogText(ERrmText *text, int number) {
    char *msg = nullptr;
    text->getSysMsg(number, &msg);
    return msg ? msg : "";
}

}  // namespace

Event::Event(const pv_resource_handle_t *conditionRH, const char *conditionName,
             const char *nodeName, unsigned severity, const pv_resource_handle_t *resourceRH,
             const char *resourceName, const char *classDisplayName, const char *className,
             const timeval *timestamp, mc_event_flags_t flags, const char *expression,
             const char *attrDisplayName, const char *attrName, pv_data_type_t dataType,
             const pv_value_t *value, const pv_resource_handle_t *eventResponseRH, ERrmText *text)
    : itsConditionRH(*conditionRH),
      itsEventResponseRH(*eventResponseRH),
      pItsConditionName(copyText(conditionName)),
      pItsNodeName(copyText(nodeName)),
      itsTimestamp(*timestamp),
      itsEventFlags(flags),
      pItsEnvList(static_cast<char **>(calloc(kEnvListSize, sizeof(char *)))) {
    // The destructor does not run for a constructor that throws, and release cannot stand in here
    // because it reads through pItsEnvList, which may be the null one.
    if (pItsConditionName == nullptr || pItsNodeName == nullptr || pItsEnvList == nullptr) {
        free(pItsConditionName);
        free(pItsNodeName);
        free(pItsEnvList);
        throw std::bad_alloc();
    }
    try {
        build(severity, resourceRH, resourceName, classDisplayName, className, flags, expression,
              attrDisplayName, attrName, dataType, value, text);
    } catch (...) {
        // append or a string may have run out of memory midway; the zeroed rest of the list tells
        // release where to stop.
        release();
        throw;
    }
}

void Event::build(unsigned severity, const pv_resource_handle_t *resourceRH,
                  const char *resourceName, const char *classDisplayName, const char *className,
                  mc_event_flags_t flags, const char *expression, const char *attrDisplayName,
                  const char *attrName, pv_data_type_t dataType, const pv_value_t *value,
                  ERrmText *text) {
    if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceEventStart);

    append(("ERRM_COND_HANDLE=" + handleHalves(&itsConditionRH)).c_str());
    append(converted("ERRM_COND_NAME=", pItsConditionName, text).c_str());
    append(converted("ERRM_NODE_NAME=", pItsNodeName, text).c_str());
    static const int severityMsg[] = {kErMsgInformational, kErMsgWarning, kErMsgCritical};
    // Severity 1 gives the warning word and ID 1. A value above 2 has no catalog word: 7 is
    // written as the number 7 with ID 3.
    if (severity <= 2) {
        append(("ERRM_COND_SEVERITY=" + catalogText(text, severityMsg[severity])).c_str());
        append(format("ERRM_COND_SEVERITYID=%u", severity).c_str());
    } else {
        append(format("ERRM_COND_SEVERITY=%u", severity).c_str());
        append("ERRM_COND_SEVERITYID=3");
    }
    append(("ERRM_ER_HANDLE=" + handleHalves(&itsEventResponseRH)).c_str());
    append(("ERRM_RSRC_HANDLE=" + handleHalves(resourceRH)).c_str());
    // A quote in a resource name would end the value early in scripts that
    // quote it.
    std::string rsrc = converted("ERRM_RSRC_NAME=", resourceName, text);
    for (char &c : rsrc)
        if (c == '"') c = ' ';
    append(rsrc.c_str());
    append(converted("ERRM_RSRC_CLASS_NAME=", classDisplayName, text).c_str());
    append((std::string("ERRM_RSRC_CLASS_PNAME=") + (className ? className : "")).c_str());
    // The microseconds are not padded: 100 seconds and 5 microseconds read 100,5, so the part
    // after the comma is a count and not a decimal fraction.
    append(format("ERRM_TIME=%lld,%ld", static_cast<long long>(itsTimestamp.tv_sec),
                  static_cast<long>(itsTimestamp.tv_usec))
               .c_str());

    // Zero stands for neither kind. No flags means an event, the rearm bit wins over other bits
    // set with it, and other flags alone are written in hex with TYPEID 2.
    int typeMsg = 0;
    if (flags == 0)
        typeMsg = kErMsgEvent;
    else if (flags & MC_EVENT_RE_ARM)
        typeMsg = kErMsgRearmEvent;
    if (typeMsg != 0) {
        std::string word = catalogText(text, typeMsg);
        append(("ERRM_TYPE=" + word).c_str());
        append(typeMsg == kErMsgEvent ? "ERRM_TYPEID=0" : "ERRM_TYPEID=1");
        // The catalog word is in the system code set, while the kept event type is UTF-8 like the
        // other names.
        if (text->convSysToUtf8(word.c_str(), &pItsEventType) != 0) pItsEventType = nullptr;
    } else {
        append(format("ERRM_TYPE=%x", flags).c_str());
        append("ERRM_TYPEID=2");
    }
    // Reached after a failed conversion and for flags that are neither event nor rearm event.
    if (pItsEventType == nullptr) pItsEventType = copyText(" ");

    append(converted("ERRM_EXPR=", expression, text).c_str());
    append(converted("ERRM_ATTR_NAME=", attrDisplayName, text).c_str());
    append((std::string("ERRM_ATTR_PNAME=") + (attrName ? attrName : "")).c_str());
    appendValue(dataType, value, text);
    if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceEventEnd);
}

void Event::appendValue(pv_data_type_t dataType, const pv_value_t *value, ERrmText *text) {
    unsigned t = static_cast<unsigned>(dataType);
    // These types add no entry at all, whereas a known type with a null value still gets its
    // ERRM_DATA_TYPE.
    if (t >= PV_DATA_TYPE_COUNT || dataType == PV_NONE || dataType == PV_SBS_PTR) return;
    append((std::string("ERRM_DATA_TYPE=") + kTypeNames[t]).c_str());
    if (value == nullptr) return;
    const pv_value_t &v = *value;
    switch (dataType) {
        case PV_INT32:
        case PV_UINT32:
        case PV_INT64:
        case PV_UINT64:
        case PV_FLOAT32:
        case PV_FLOAT64:
        case PV_RSRC_HANDLE_PTR:
            append(("ERRM_VALUE=" + scalarText(dataType, v)).c_str());
            break;
        case PV_CHAR_PTR:
            append(converted("ERRM_VALUE=", v.ptr_char, text).c_str());
            break;
        case PV_BINARY_PTR:
            // An empty binary value leaves ERRM_VALUE out instead of setting it to nothing.
            if (v.ptr_binary != nullptr && v.ptr_binary->length > 0)
                append(("ERRM_VALUE=" + binaryText(v.ptr_binary)).c_str());
            break;
        case PV_SD_PTR: {
            // types starts with the entry's name because sdTexts only appends to it.
            std::string values, types = "ERRM_SD_DATA_TYPES=";
            sdTexts(v.ptr_sd, values, &types);
            append(converted("ERRM_VALUE=", values.c_str(), text).c_str());
            append(types.c_str());
            break;
        }
        default:
            break;  // arrays: the type alone
    }
}

void Event::append(const char *entry) {
    // The constructor adds at most 19 and the response two more; the bound
    // keeps the closing null in place whatever a caller does.
    if (itsEnvCount >= kEnvListSize - 1) return;
    char *copy = strdup(entry);
    // A null stored here would end the list early for its readers and for release.
    if (copy == nullptr) throw std::bad_alloc();
    pItsEnvList[itsEnvCount++] = copy;
}

void Event::setEventResponseName(const char *name, ERrmText *text) {
    // Copied before the old name is freed, so running out of memory leaves the event as it was.
    char *copy = copyText(name);
    if (copy == nullptr) throw std::bad_alloc();
    free(pItsEventResponseName);
    pItsEventResponseName = copy;
    append(converted("ERRM_ER_NAME=", name, text).c_str());
}

void Event::setEnvListEnd() {
    // append leaves the last slot free, so with 27 entries the null still fits in slot 27. Entries
    // must all be in before this call, as one added later would lie behind the null.
    if (itsEnvCount >= kEnvListSize) return;
    pItsEnvList[itsEnvCount++] = nullptr;
}

Event::~Event() { release(); }

void Event::release() {
    free(pItsConditionName);
    free(pItsEventResponseName);
    free(pItsNodeName);
    free(pItsEventType);
    // Stops at the first null, which is either the stored end or the zeroed remainder.
    for (int i = 0; i < kEnvListSize && pItsEnvList[i] != nullptr; ++i) free(pItsEnvList[i]);
    free(pItsEnvList);
}
