// The attribute definitions of ZEL.ServiceEvent, the checks of its
// structured values and the data functions of the class.
#include <strings.h>

#include <cstring>

#include "service_rm.h"

namespace {

// The layout of sr_sd_def_t with room for N fields.
template <size_t N>
struct SdDef {
    pv_uint32_t number_of_fields;
    sr_sd_field_def_t fields[N];
    sr_sd_def_t *get() { return reinterpret_cast<sr_sd_def_t *>(this); }
};

char *n(const char *s) { return const_cast<char *>(s); }

SdDef<3> kComments = {
    3, {{PV_CHAR_PTR, n("Name")}, {PV_CHAR_PTR, n("Text")}, {PV_CHAR_PTR, n("Timestamp")}}};
SdDef<6> kFru = {6,
                 {{PV_CHAR_PTR, n("LocCode")},
                  {PV_CHAR_PTR, n("PartNum")},
                  {PV_CHAR_PTR, n("RecentlyReplaced")},
                  {PV_CHAR_PTR, n("PartNumReplaced")},
                  {PV_CHAR_PTR, n("TimeReplaced")},
                  {PV_CHAR_PTR, n("RefCode")}}};
SdDef<3> kFruAdditional = {
    3,
    {{PV_CHAR_PTR, n("LocCode")}, {PV_CHAR_PTR, n("PartNum")}, {PV_CHAR_PTR, n("TimeReplaced")}}};
SdDef<4> kFruNew = {4,
                    {{PV_CHAR_PTR, n("LocCode")},
                     {PV_CHAR_PTR, n("PartNum")},
                     {PV_CHAR_PTR, n("TimeReplaced")},
                     {PV_CHAR_PTR, n("ChangedOriginal")}}};
SdDef<27> kNodes = {27,
                    {{PV_CHAR_PTR, n("ErrorClass")},
                     {PV_CHAR_PTR_ARRAY, n("CecMT")},
                     {PV_CHAR_PTR_ARRAY, n("CecMS")},
                     {PV_CHAR_PTR, n("DevMT")},
                     {PV_CHAR_PTR, n("DevMS")},
                     {PV_CHAR_PTR, n("ErrorCode")},
                     {PV_CHAR_PTR, n("ErrorText")},
                     {PV_CHAR_PTR, n("ReportingLocCode")},
                     {PV_CHAR_PTR, n("PartitionId")},
                     {PV_CHAR_PTR, n("PartitionName")},
                     {PV_CHAR_PTR, n("HostName")},
                     {PV_CHAR_PTR, n("OSType")},
                     {PV_CHAR_PTR, n("OrigTimestamp")},
                     {PV_CHAR_PTR, n("LastTimestamp")},
                     {PV_CHAR_PTR, n("ErrLogResource")},
                     {PV_UINT32, n("ErrLogSeqNum")},
                     {PV_UINT32, n("DuplicateCount")},
                     {PV_CHAR_PTR, n("PtrLocalEED1")},
                     {PV_CHAR_PTR, n("PtrLocalEED2")},
                     {PV_RSRC_HANDLE_PTR, n("ResourceHandle")},
                     {PV_CHAR_PTR_ARRAY, n("CSPTimestamp")},
                     {PV_CHAR_PTR_ARRAY, n("CSPErrorCode")},
                     {PV_CHAR_PTR_ARRAY, n("CSPErrorText")},
                     {PV_CHAR_PTR_ARRAY, n("CSPLocCode")},
                     {PV_CHAR_PTR_ARRAY, n("CSPIntFRUId")},
                     {PV_CHAR_PTR_ARRAY, n("CSPPriority")},
                     {PV_CHAR_PTR_ARRAY, n("CSPLogDetails")}}};
SdDef<6> kNodeTable = {6,
                       {{PV_CHAR_PTR, n("ErrorClass")},
                        {PV_CHAR_PTR, n("MT")},
                        {PV_CHAR_PTR, n("MS")},
                        {PV_CHAR_PTR, n("PartitionId")},
                        {PV_CHAR_PTR, n("PartitionName")},
                        {PV_UINT32, n("HighestChangeCounter")}}};

constexpr pv_uint32_t P = RMF_PAP_PUBLIC, S = RMF_PAP_SELECT, R = RMF_PAP_REQD_FOR_DEFINE,
                      O = RMF_PAP_OPT_FOR_DEFINE, I = RMF_PAP_INV_FOR_DEFINE,
                      RO = RMF_PAP_READ_ONLY;
#define V1 \
    { 2, 0, 0, 0, 0, 0, 0, 0 }
pv_uint32_t kVarietyDefault = 1;
pv_uint32_t kCollectDefault = 19;

const RMPersAttrDefs kResourceDefs[SE_NumAttrs] = {
    {"ResourceHandle", PV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, S | I | RO, V1},
    {"ChangeCounter", PV_UINT32, nullptr, nullptr, 0, P | S | O, V1},
    {"TYKId", PV_CHAR_PTR, nullptr, nullptr, 0, P | O, V1},
    {"TYKName", PV_CHAR_PTR, nullptr, nullptr, 0, P | O, V1},
    {"Status", PV_CHAR_PTR, nullptr, nullptr, 0, P | S | O, V1},
    {"ErrLogLabel", PV_CHAR_PTR, nullptr, nullptr, 0, P | S | O, V1},
    {"CallHomeCandidate", PV_CHAR_PTR, nullptr, nullptr, 0, P | S | R, V1},
    {"CalledHome", PV_UINT32, nullptr, nullptr, 0, P | S | O, V1},
    {"CEComments", PV_SD_PTR_ARRAY, kComments.get(), nullptr, 0, P | S | O, V1},
    {"CECommentsNew", PV_SD_PTR, kComments.get(), nullptr, 0, P | S | O, V1},
    {"FRUList", PV_SD_PTR_ARRAY, kFru.get(), nullptr, 0, P | S | O, V1},
    {"FRUListAdditional", PV_SD_PTR_ARRAY, kFruAdditional.get(), nullptr, 0, P | S | O, V1},
    {"FRUListNew", PV_SD_PTR, kFruNew.get(), nullptr, 0, P | S | O, V1},
    {"PtrTykEED", PV_CHAR_PTR, nullptr, nullptr, 0, P | O, V1},
    {"Nodes", PV_SD_PTR_ARRAY, kNodes.get(), nullptr, 0, P | S | R, V1},
    {"Variety", PV_UINT32, nullptr, &kVarietyDefault, 1, S | O | RO, V1},
    {"NodeList", PV_UINT32_ARRAY, nullptr, nullptr, 0, S | O | RO, V1},
};

const RMPersAttrDefs kClassDefs[3] = {
    {"Variety", PV_UINT32, nullptr, nullptr, 0, RO, V1},
    {"NodeTable", PV_SD_PTR_ARRAY, kNodeTable.get(), nullptr, 0, RO, V1},
    {"CollectEED", PV_UINT32, nullptr, &kCollectDefault, 1, P, V1},
};

// Every field present with its type; strings may be absent.
bool fieldsAre(const SValue &sd, const sr_sd_def_t *def) {
    if (!sd.present || sd.items.size() != def->number_of_fields) return false;
    for (size_t i = 0; i < sd.items.size(); ++i) {
        const SValue &f = sd.items[i];
        if (f.type != def->fields[i].type) return false;
        // Element arrays hold strings only.
        if (f.type == PV_CHAR_PTR_ARRAY && f.present)
            for (const SValue &e : f.items)
                if (e.type != PV_CHAR_PTR) return false;
    }
    return true;
}

bool elementsAre(const SValue &array, const sr_sd_def_t *def) {
    if (!array.present) return true;
    for (const SValue &e : array.items)
        if (!fieldsAre(e, def)) return false;
    return true;
}

}  // namespace

const RMPersAttrDefs *serviceEventResourceDefs() { return kResourceDefs; }
const RMPersAttrDefs *serviceEventClassDefs() { return kClassDefs; }
const char *serviceEventAttrName(pv_uint32_t id) {
    return id < SE_NumAttrs ? kResourceDefs[id].pName : "";
}

const char *checkStructure(pv_uint32_t id, const SValue &v) {
    switch (id) {
        case SE_Nodes:
            return elementsAre(v, kNodes.get()) ? nullptr : "Nodes element";
        case SE_FRUList:
            return elementsAre(v, kFru.get()) ? nullptr : "FRUList element";
        case SE_FRUListAdditional:
            return elementsAre(v, kFruAdditional.get()) ? nullptr : "FRUListAdditional element";
        case SE_FRUListNew:
            return !v.present || fieldsAre(v, kFruNew.get()) ? nullptr : "FRUListNew";
        case SE_CEComments:
            return elementsAre(v, kComments.get()) ? nullptr : "CEComments element";
        case SE_CECommentsNew:
            return !v.present || fieldsAre(v, kComments.get()) ? nullptr : "CECommentsNew";
        default:
            return nullptr;
    }
}

std::string removeMtPrefix(const std::string &text) {
    if (text.compare(0, 4, "ZEL,") == 0) return text.substr(4);
    return text;
}

std::string removeMsPrefix(const std::string &text) {
    if (text.compare(0, 4, "ZEL,") != 0) return text;
    return text.size() <= 6 ? std::string() : text.substr(6);
}

bool sameText(const SValue &a, const SValue &b) {
    if (!a.present || !b.present) return !a.present && !b.present;
    return a.str == b.str;
}

bool sameTextNoCase(const SValue &a, const SValue &b) {
    if (!a.present || !b.present) return !a.present && !b.present;
    return strcasecmp(a.str.c_str(), b.str.c_str()) == 0;
}

int compareSDstring(const SValue &sd1, const SValue &sd2, size_t index) {
    if (index >= sd1.items.size() || index >= sd2.items.size()) return 1;
    // Both absent counts as the same pointer.
    return sameText(sd1.items[index], sd2.items[index]) ? 0 : 1;
}

bool equivalentSDArrays(const SValue &a, const SValue &b) {
    if (a.items.size() != b.items.size()) return false;
    for (size_t i = 0; i < a.items.size(); ++i) {
        const SValue &x = a.items[i], &y = b.items[i];
        if (x.items.size() != y.items.size()) return false;
        for (size_t f = 0; f < x.items.size(); ++f) {
            if (x.items[f].type != y.items[f].type) return false;
            if (x.items[f].type == PV_CHAR_PTR && !sameText(x.items[f], y.items[f])) return false;
        }
    }
    return true;
}

std::string firstOf(const SValue &array) {
    if (!array.present || array.items.empty() || !array.items[0].present) return std::string();
    return array.items[0].str;
}

const SValue &getNodesElement(const SValue &nodes, size_t field, size_t element) {
    static const SValue none;
    if (element >= nodes.items.size() || field >= nodes.items[element].items.size()) return none;
    return nodes.items[element].items[field];
}
