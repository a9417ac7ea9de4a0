// mcshow's work: the resources of a class with their persistent and
// dynamic attributes, read through libpv_mc and printed one block per
// resource. The formatting is separate from the session so that it can be
// checked on its own.
#ifndef PV_TESTING_MCSHOW_SHOW_H
#define PV_TESTING_MCSHOW_SHOW_H

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <pv/mc.h>

namespace pv::mcshow {

// What mcshow keeps of an attribute definition.
struct AttrDef {
    std::string name;
    hub_attribute_id_t id = 0;
    pv_data_type_t type = PV_NONE;
    bool dynamic = false;
    hub_variable_type_t variable_type = HUB_STATE;  // dynamic attributes only
    std::vector<std::pair<uint32_t, uint32_t>> varieties;
};

// A value as mcshow prints it: texts with their control characters
// escaped (\n, \r, \t, \xNN), arrays and structured
// data in braces, handles as five hex words, floats with two decimals; then
// the unit: "/s" for counters (the daemon reports them as rates), "%" for
// Pct* attributes, GiB beside RealMemSize, days and time beside UpTime.
std::string format_value(pv_data_type_t type, const pv_value_t &value);
std::string format_attribute(const AttrDef &def, pv_data_type_t type, const pv_value_t &value);
std::string format_handle(const pv_resource_handle_t &h);
// A dynamic attribute is queried for a resource when it is not a quantum and
// its varieties hold the resource's variety (a definition without ranges
// holds every variety).
bool applies(const AttrDef &def, uint32_t variety);

// One printed line of a block.
struct Row {
    std::string name, value;
};
struct Block {
    std::string title;  // the resource's Name (when it has one) and its handle
    std::vector<Row> persistent, dynamic;
};
// The rows of a query answer for the attributes asked for by name, in that
// order; attributes the answer lacks are left out. An answer names an
// attribute, or gives its id only. The resource's Variety and Name (as
// printed) are taken on the way, when asked for.
std::vector<Row> answer_rows(const std::vector<AttrDef> &defs,
                             const std::vector<const char *> &names, const mc_query_rsp_t &r,
                             uint32_t *variety, std::string *name);

void print_header(std::ostream &out, const std::string &class_name, size_t resources);
void print_block(std::ostream &out, const Block &b);

// Runs the whole show on a local session; returns the exit status (0 all
// answered, 1 an error, whose message text goes into *error: the first one).
int show(const std::string &class_name, const char *selection, std::ostream &out,
         std::string *error);

}  // namespace pv::mcshow

#endif
