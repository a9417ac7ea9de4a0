// An Actions value of one event response for a client's define: one action
// that runs its command at any time, for events and rearm events.
#ifndef PV_ER_TESTS_ACTIONS_VALUE_H
#define PV_ER_TESTS_ACTIONS_VALUE_H

#include <pv/mc.h>

#include <cstring>
#include <string>

// Holds everything the attribute points to: the structured data refers to name, cmd and empty, and
// the attribute to array, all inside this object. It must therefore outlive the attribute's use
// and stay where it was built; a copied object would still point into its source.
class ActionsValue {
  public:
    ActionsValue(const char *actionName, const char *command) : name(actionName), cmd(command) {
        std::memset(sdBytes, 0, sizeof sdBytes);
        std::memset(&empty, 0, sizeof empty);
        std::memset(&array, 0, sizeof array);
        auto *sd = reinterpret_cast<pv_structured_data_t *>(sdBytes);
        sd->element_count = 9;
        const pv_data_type_t types[] = {PV_CHAR_PTR,     PV_UINT32_ARRAY, PV_UINT32_ARRAY,
                                        PV_UINT32_ARRAY, PV_CHAR_PTR,     PV_UINT32,
                                        PV_UINT32,       PV_INT32,        PV_UINT32};
        for (int i = 0; i < 9; ++i) sd->elements[i].data_type = types[i];
        sd->elements[0].value.ptr_char = name.data();
        // The three window arrays share one zeroed array, whose count of 0 means no time limit.
        for (int i = 1; i <= 3; ++i) sd->elements[i].value.ptr_array = &empty;
        sd->elements[4].value.ptr_char = cmd.data();
        sd->elements[5].value.val_uint32 = 3;
        array.element_count = 1;
        array.elements[0].ptr_sd = sd;
    }
    mc_attribute_t attribute() {
        mc_attribute_t a;
        std::memset(&a, 0, sizeof a);
        a.mc_at_name = const_cast<char *>("Actions");
        a.mc_at_dtype = PV_SD_PTR_ARRAY;
        a.mc_at_value.ptr_array = &array;
        return a;
    }

  private:
    std::string name, cmd;
    // Raw storage for a structured data with nine elements: 8 bytes of header plus 9 times 16
    // gives 152 bytes, aligned for the pointers inside.
    alignas(8) unsigned char sdBytes[8 + 9 * 16];
    pv_array_t empty;
    pv_array_t array;
};

#endif
