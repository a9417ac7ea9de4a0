// Text forms of typed values, as the condition class records the value
// that caused an event: one text for the value and, for structured data,
// the list of its element data types ("=2,14,4"). Stateless.
#ifndef PV_ER_VALUE_TEXT_H
#define PV_ER_VALUE_TEXT_H

#include <pv/cu.h>

// Sets both outputs on every call, each a new text freed with free or
// null. *sdTypes is set only for PV_SD_PTR; *text is null for the types
// that have no text form (arrays, binary, handles, none, unknown). For
// pointer types value holds the pointer.
void ERrmPvValueToString(pv_data_type_t type, const pv_value_t *value, char **sdTypes, char **text);

#endif
