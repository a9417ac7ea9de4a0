// Checks a class description (the .cdesc that cdefgen turns into the class
// definition fragment) against the attribute tables a class serves with:
// every attribute of the four tables with its id, name, data type,
// properties and varieties, and nothing more. A drift between the two would
// have hubd check requests against other types than the manager answers.
#ifndef PV_FS_TESTS_CLASS_DESCRIPTION_H
#define PV_FS_TESTS_CLASS_DESCRIPTION_H

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "attr_services.h"

namespace classdesc {

// "kind id" -> "name type | properties | varieties", from the description.
inline std::map<std::string, std::string> read(const std::string &path) {
    // key names the attribute whose lines are being read, and later lines add to its entry. A file
    // that cannot be opened gives an empty map.
    std::map<std::string, std::string> out;
    std::ifstream in(path);
    std::string line, key;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first;
        if (!(words >> first) || first[0] == '#') continue;
        if (first == "persistent" || first == "dynamic") {
            std::string scope, id, name, type;
            words >> scope >> id >> name >> type;
            key = first + " " + scope + " " + id;
            // Both separators are put in at once with nothing between them, so an attribute
            // without properties or varieties has the same form as the text made by tables.
            out[key] = name + " " + type + " |  | ";
        } else if (first == "properties" && !key.empty()) {
            std::vector<std::string> names;
            for (std::string p; words >> p;) names.push_back(p);
            // Sorted here and in persProps, so the order in which the description lists the flags
            // makes no difference.
            std::sort(names.begin(), names.end());
            std::string all;
            for (const std::string &n : names) all += (all.empty() ? "" : " ") + n;
            std::string &v = out[key];
            // The flags go right after the first separator, which is three characters long: "Name
            // PV_CHAR_PTR |  | " becomes "Name PV_CHAR_PTR | flags | ". Varieties are appended at
            // the end, so either line may come first.
            v.insert(v.find(" | ") + 3, all);
        } else if (first == "varieties" && !key.empty()) {
            std::string rest;
            std::getline(words, rest);
            // Taken as written, without parsing, so the description must use the very spelling
            // that varieties produces, such as "1-3, 5".
            out[key] += rest.substr(rest.find_first_not_of(' '));
        } else if (first != "default") {
            // Any other keyword closes the attribute, so properties or varieties that follow it
            // are not added to the wrong entry. A "default" line leaves it open.
            key.clear();
        }
    }
    return out;
}

inline std::string typeName(pv_data_type_t t) {
    // The position in this list is the numeric value of the type, so the order must follow that of
    // pv_data_type_t. The list ends at 14; a value of 15 gives "type 15".
    static const char *names[] = {"",
                                  "PV_NONE",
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
                                  "PV_SBS_PTR",
                                  "PV_INT32_ARRAY",
                                  "PV_UINT32_ARRAY"};
    return t < sizeof names / sizeof names[0] ? names[t] : "type " + std::to_string(t);
}

// A flag without an entry in this table leaves no mark in the text, so a new flag has to be added
// here to be compared.
inline std::string persProps(pv_uint32_t p) {
    static const std::pair<pv_uint32_t, const char *> bits[] = {
        {RMF_PAP_READ_ONLY, "RMF_PAP_READ_ONLY"},
        {RMF_PAP_PUBLIC, "RMF_PAP_PUBLIC"},
        {RMF_PAP_SELECT, "RMF_PAP_SELECT"},
        {RMF_PAP_REQD_FOR_DEFINE, "RMF_PAP_REQD_FOR_DEFINE"},
        {RMF_PAP_OPT_FOR_DEFINE, "RMF_PAP_OPT_FOR_DEFINE"},
        {RMF_PAP_INV_FOR_DEFINE, "RMF_PAP_INV_FOR_DEFINE"}};
    std::vector<std::string> names;
    for (auto [bit, name] : bits)
        if (p & bit) names.push_back(name);
    std::sort(names.begin(), names.end());
    std::string s;
    for (const std::string &n : names) s += (s.empty() ? "" : " ") + n;
    return s;
}

// Ranges as the description writes them ("1-3", "1, 2" as "1-2").
inline std::string varieties(const unsigned char v[8]) {
    std::string s;
    // The eight bytes hold 64 varieties, one bit each. j runs to the end of a block of set bits:
    // 1, 2, 3 and 5 give "1-3, 5", and a single one is written without a dash.
    for (unsigned i = 0; i < 64; ++i) {
        if (!RMVarietyInV1(v, i)) continue;
        unsigned j = i;
        while (j + 1 < 64 && RMVarietyInV1(v, j + 1)) ++j;
        s += (s.empty() ? "" : ", ") + std::to_string(i) + (j > i ? "-" + std::to_string(j) : "");
        // Continues after the block; the loop's own step passes j + 1, already known to be unset
        // or past the end.
        i = j;
    }
    return s;
}

// Builds the same keys and texts as read, so the two maps can be compared directly. An attribute's
// id is its index in its table, so moving an entry changes its id. With persClassProps false, the
// flags of persistent class attributes stay blank, to match a description that does not give them.
inline std::map<std::string, std::string> tables(const RMAttrClassV1 &a, bool persClassProps) {
    std::map<std::string, std::string> out;
    auto put = [&](const std::string &k, const std::string &v) { out[k] = v; };
    for (pv_uint32_t i = 0; i < a.numPersClassAttrs; ++i) {
        const RMPersAttrDef &d = a.persClassAttrs[i];
        put("persistent class " + std::to_string(i),
            std::string(d.pName) + " " + typeName(d.dataType) + " | " +
                (persClassProps ? persProps(d.properties) : "") + " | ");
    }
    for (pv_uint32_t i = 0; i < a.numDynClassAttrs; ++i) {
        const RMDynAttrDef &d = a.dynClassAttrs[i];
        // Class attributes have no varieties, so the text ends with the second separator, as in
        // read. For dynamic attributes the public flag is the one property shown.
        put("dynamic class " + std::to_string(i),
            std::string(d.pName) + " " + typeName(d.dataType) + " | " +
                (d.properties & RMF_DAP_PUBLIC ? "RMF_DAP_PUBLIC" : "") + " | ");
    }
    for (pv_uint32_t i = 0; i < a.numPersResAttrs; ++i) {
        const RMPersAttrDefs &d = a.persResAttrs[i];
        put("persistent resource " + std::to_string(i),
            std::string(d.pName) + " " + typeName(d.dataType) + " | " + persProps(d.properties) +
                " | " + varieties(d.varieties));
    }
    for (pv_uint32_t i = 0; i < a.numDynResAttrs; ++i) {
        const RMDynAttrDefs &d = a.dynResAttrs[i];
        put("dynamic resource " + std::to_string(i),
            std::string(d.pName) + " " + typeName(d.dataType) + " | " +
                (d.properties & RMF_DAP_PUBLIC ? "RMF_DAP_PUBLIC" : "") + " | " +
                varieties(d.varieties));
    }
    return out;
}

}  // namespace classdesc

#endif
