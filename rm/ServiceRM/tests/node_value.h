// A service event's Nodes value as a partition reports it, in the client
// form, for the tests that send events from outside the manager.
#ifndef PV_SERVICERM_TESTS_NODE_VALUE_H
#define PV_SERVICERM_TESTS_NODE_VALUE_H

#include <pv/cu.h>

#include <cstdlib>
#include <ctime>
#include <vector>

// A Nodes element of 27 fields, as a partition reports an event.
struct NodeValue {
    std::vector<pv_char_t *> cecMT{const_cast<char *>("9117-570")};
    std::vector<pv_char_t *> cecMS{const_cast<char *>("10ABCDE")};
    // Keeps each array made for a field, so the destructor can free them; the strings inside are
    // borrowed.
    std::vector<pv_array_t *> arrays;
    pv_structured_data_t *sd = nullptr;
    pv_array_t *nodes = nullptr;

    // Header and elements share one zeroed block. The text pointers are stored without copying, so
    // the strings must outlive the array.
    static pv_array_t *strings(const std::vector<pv_char_t *> &items) {
        auto *a = static_cast<pv_array_t *>(
            std::calloc(1, sizeof(pv_array_t) + items.size() * sizeof(pv_value_t)));
        a->element_count = static_cast<pv_uint32_t>(items.size());
        for (size_t i = 0; i < items.size(); ++i) a->elements[i].ptr_char = items[i];
        return a;
    }
    // Keeps the errorCode pointer itself, so that string must outlive this object.
    explicit NodeValue(const char *errorCode) {
        sd = static_cast<pv_structured_data_t *>(std::calloc(
            1, sizeof(pv_structured_data_t) + 27 * sizeof(pv_structured_data_element_t)));
        sd->element_count = 27;
        auto text = [&](int i, const char *v) {
            sd->elements[i].data_type = PV_CHAR_PTR;
            sd->elements[i].value.ptr_char = const_cast<char *>(v);
        };
        auto array = [&](int i, const std::vector<pv_char_t *> &v) {
            arrays.push_back(strings(v));
            sd->elements[i].data_type = PV_CHAR_PTR_ARRAY;
            sd->elements[i].value.ptr_array = arrays.back();
        };
        // Gives every field a valid empty text first. The fields with another type or value are
        // set afterwards, and this loop run later would wipe them out.
        for (int i = 0; i < 27; ++i) text(i, "");
        text(0, "CECCSP");
        array(1, cecMT);
        array(2, cecMS);
        text(5, errorCode);
        text(7, "U787A.001");
        text(8, "1");
        text(9, "lpar1");
        text(11, "AIX");
        // A recent occurrence: events older than 91 days are pruned.
        std::time_t now = std::time(nullptr);
        std::strftime(orig, sizeof orig, "%m/%d/%Y %H:%M:%S", std::localtime(&now));
        text(12, orig);
        sd->elements[15].data_type = PV_UINT32;
        sd->elements[15].value.val_uint32 = 5;
        // Only the type is set here; the value is still null from the empty text, as calloc and
        // the loop left it.
        sd->elements[16].data_type = PV_UINT32;
        sd->elements[19].data_type = PV_RSRC_HANDLE_PTR;
        sd->elements[19].value.ptr_rsrc_handle = &handle;
        // The last seven fields, 20 to 26, are arrays without elements.
        for (int i = 20; i < 27; ++i) array(i, {});
        nodes = static_cast<pv_array_t *>(std::calloc(1, sizeof(pv_array_t) + sizeof(pv_value_t)));
        nodes->element_count = 1;
        nodes->elements[0].ptr_sd = sd;
    }
    ~NodeValue() {
        for (pv_array_t *a : arrays) std::free(a);
        // Freed separately, because nodes holds only a pointer to it.
        std::free(sd);
        std::free(nodes);
    }
    // The Nodes value points at this member and at orig, so the object must stay where it was
    // built. Both are initialized before the constructor's body fills them, although they are
    // declared last.
    pv_resource_handle_t handle{};
    char orig[32] = {};
};

#endif
