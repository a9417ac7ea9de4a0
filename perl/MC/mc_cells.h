/* The native cells behind PV::MC objects, and the set of response arrays
 * that are still alive.
 *
 * A response array lives from the command sub that stored it until
 * free_response; every cell that points into one keeps the array's serial,
 * and reads through it only while that serial is in the live set. Serials
 * are never reused, so an address that the allocator hands out again never
 * makes a stale cell look alive. */
#ifndef PV_PERL_MC_CELLS_H
#define PV_PERL_MC_CELLS_H

#include <EXTERN.h>
#include <perl.h>
#include <pv/mc.h>

/* Record kinds: one per response class, then the list classes. */
enum {
    K_NONE,
    K_ENUM,
    K_QUERY,
    K_CQUERY,
    K_QRC,
    K_QPATTR,
    K_QDATTR,
    K_QSD,
    K_QACT,
    K_DEF,
    K_UNDEF,
    K_HNDL,
    K_CNAME,
    K_SET,
    K_CSET,
    K_ACT,
    K_CACT,
    K_RESPONSES = K_CACT, /* the last response kind */
    K_ATTR,
    K_ACTION,
};

/* Response objects and the attribute and action lists. */
typedef struct list_cell {
    void *list;         /* the first record, or null */
    pv_uint32_t count;  /* records at list */
    int kind;           /* responses: what the last command sub stored */
    pv_uint64_t serial; /* the response array list points into; 0 none */
} list_cell;

/* PV::MC::errnum_t */
typedef struct error_cell {
    mc_errnum_t *error;
    pv_uint64_t serial;
} error_cell;

/* The mc_attribute_tPtr and mc_variety_tPtr objects: a nested list with
 * its count, so that attribute_t::init can refuse a longer one. */
typedef struct ptr_cell {
    void *list;
    pv_uint32_t count;
    pv_uint64_t serial;
} ptr_cell;

#define SESS_CLASS "PV::MC::sess_hndl_t"
#define ERRNUM_CLASS "PV::MC::errnum_t"
#define ATTR_PTR_CLASS "mc_attribute_tPtr"
#define VARIETY_PTR_CLASS "mc_variety_tPtr"

/* A new serial for a response array; 0 when array is null. */
pv_uint64_t live_add(void *array);
int live_has(pv_uint64_t serial);
/* Drops the serial; 1 when it was alive. */
int live_drop(pv_uint64_t serial);

/* The cell of an object: a blessed reference to a scalar holding a non-null
 * address whose class derives from cls; any response class when cls is
 * null. NULL when it is not one. */
void *cell_of(pTHX_ SV *sv, const char *cls);
int is_response_object(pTHX_ SV *sv);
SV *new_object(pTHX_ const char *cls, void *cell);

/* Registers the field accessors and the new, DESTROY, array_count, error
 * and CLONE_SKIP methods of every class (the other methods are in MC.xs). */
void register_object_methods(pTHX_ const char *file);

/* Record index of self's cell for a method of class kind, or NULL for
 * undef (after a warning when self is no such object, holds records of
 * another class, or its records were freed; an index at or past the count
 * is undef without one). full is the method's full name. */
void *record_at(pTHX_ SV *self, int kind, const char *full, UV index, list_cell **cell);
/* Warning of a method called on something other than its class. */
void warn_self(pTHX_ const char *full);

#endif
