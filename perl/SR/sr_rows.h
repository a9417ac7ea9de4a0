/* Rows and column definitions of PV::SR between Perl and the registry:
 * value structures (the values and types of several fields) and column
 * arrays (column definitions). Single values go through pv_typemap. */
#ifndef PV_PERL_SR_ROWS_H
#define PV_PERL_SR_ROWS_H

#include <pv/sr.h>

#include "pv_typemap.h"

/* One cell per field; each cell a block of its own. */
typedef struct value_struct {
    pv_value_t **cells;
    pv_data_type_t *types;
    pv_int32_t count;
} value_struct_t;

typedef struct column_array {
    sr_column_struct_t *columns;
    pv_uint32_t count;
} column_array_t;

/* [ [values], [types] ]; an empty value array asks for unfilled cells of
 * the types (the form of a result). NULL after the warning. */
value_struct_t *unpack_value_struct(pTHX_ SV *sv);
/* A new reference to [ [values], [types], count ]. */
SV *pack_value_struct(pTHX_ const value_struct_t *vs);
/* Frees what the conversion put into the cells and zeroes them. */
void clear_value_struct(value_struct_t *vs);
/* Frees the values the registry wrote into the cells (its own blocks,
 * from malloc) and zeroes them. */
void free_registry_cells(value_struct_t *vs);
void release_value_struct(value_struct_t *vs);

/* Frees a value the registry handed out (one malloc block). */
void free_registry_value(pv_data_type_t type, pv_value_t *value);

/* [ {name, type, qualifier, properties, default, sd_defn}, ... ]. NULL after
 * the warning. */
column_array_t *unpack_column_array(pTHX_ SV *sv);
SV *pack_column_array(pTHX_ const sr_column_struct_t *columns, pv_uint32_t count);
void release_column_array(column_array_t *ca);

#endif
