/* Expressions: compile a text over typed variables once, evaluate it against
 * fresh variable values many times.
 *
 * A compiled expression is one block from the caller's memory functions; it
 * is written by every evaluation, so a block shared between threads needs the
 * caller's own lock around cu_exec_expr_1. Free it with cu_free_expr_1 and
 * the memory functions it was compiled with. */
#ifndef PV_CU_EXPR_H
#define PV_CU_EXPR_H

#include <stddef.h>

#include <pv/cu_value.h>

PV_EXTERN_C_BEGIN

/* Option bits of cu_comp_expr_1, cu_exec_expr_1 and cu_free_expr_1. */
#define CU_EXPR_OPT_MEM_FUNCS 0x1u           /* a const cu_mem_funcs_t * follows */
#define CU_EXPR_OPT_AT_IN_NAMES 0x2u         /* compile: '@' may follow the first name character */
#define CU_EXPR_OPT_DOLLAR_NAMES 0x4u        /* compile: '$' may start a name */
#define CU_EXPR_OPT_CLIENT_LAYOUT 0x8u       /* values hold pointers (else protocol offsets) */
#define CU_EXPR_OPT_BASE 0x10u               /* exec: a base address follows */
#define CU_EXPR_OPT_OVERRIDES 0x20u          /* exec: a const cu_variable_override_t * follows */
#define CU_EXPR_OPT_PRINT_RESULT 0x80000000u /* exec: print the root value to stdout */

/* Error ids of the expression calls. */
#define CU_EXPR_ENAME 2     /* unknown variable name */
#define CU_EXPR_ENOMEM 3    /* allocation failure, or a block beyond 64 KiB */
#define CU_EXPR_ESYNTAX 4   /* syntax or constant error */
#define CU_EXPR_EDIVZERO 5  /* division by zero */
#define CU_EXPR_ESDINDEX 6  /* structured-data array index out of range */
#define CU_EXPR_EINDEX 7    /* array index out of range */
#define CU_EXPR_EELEMENT 8  /* structured-data element index out of range */
#define CU_EXPR_EOPTION 9   /* unknown option bit */
#define CU_EXPR_EMEMFUNC 10 /* a memory function is missing */
#define CU_EXPR_ENOEXPR 11  /* no compiled expression */
#define CU_EXPR_EVALUES 12  /* fewer values than variable slots */
#define CU_EXPR_ERANGE 13   /* range bounds in the wrong order */
#define CU_EXPR_ELAYOUT 14  /* evaluation layout differs from the compiled one */
#define CU_EXPR_ETYPE 22    /* operand type not valid */

typedef struct cu_mem_funcs {
    void *(*p_malloc)(size_t size);
    void (*p_free)(void *p);
    void *(*p_realloc)(void *p, size_t size);
} cu_mem_funcs_t;

/* What the caller's name callback reports: for a variable its type and its
 * index into the value array given at evaluation; for an element of
 * structured data the element's type and its index within the data. */
typedef struct cu_validate_data {
    pv_data_type_t type;
    pv_uint32_t id;
} cu_validate_data_t;

/* Called with the callback data, the NUL-terminated name, its length, and -1
 * for an ordinary variable or the variable index of the structured data whose
 * element is named. Returns 0 and fills out when the name is known. */
typedef int (*cu_validate_callback)(void *data, pv_char_t *name, pv_uint32_t name_length,
                                    pv_int32_t parent_id, cu_validate_data_t *out);

/* Replaces the value of one variable at evaluation, indexed by variable id: a
 * negative mapped_id takes p_value as the address of the value itself (no
 * base, no indirection), otherwise element mapped_id of the value array is
 * used instead of the variable's own. */
typedef struct cu_variable_override {
    pv_int32_t mapped_id;
    void *p_value;
} cu_variable_override_t;

PV_STATIC_ASSERT(sizeof(cu_variable_override_t) == 16, "override is 16 bytes on this machine");

/* A list of the values of one variable: those that can make an expression
 * true (inclusion) or those that certainly make it false (exclusion). One
 * block from the caller's memory functions, as long as its contents: the
 * array's elements, then the data they refer to. Numbers form a range set
 * (element 2k the low and 2k + 1 the high end of the k-th inclusive range,
 * ascending and merged); strings, binaries and resource handles a list whose
 * elements are offsets from the array's start (protocol layout) or pointers
 * (client layout) into the same block. */
typedef enum cu_list_type { INCLUSION_LIST = 0, EXCLUSION_LIST = 1 } cu_list_type_t;

typedef struct cu_probe_result {
    cu_list_type_t list_type;
    pv_data_type_t data_type; /* the array type of the list's element type */
    union {
        struct {
            pv_uint32_t element_count;
            pv_uint32_t spare;
            pv_uint64_t elements[1]; /* numbers, or {offset, length} anchors */
        } pmsg;
        pv_array_t api;
    } array;
} cu_probe_result_t;

PV_STATIC_ASSERT(sizeof(cu_list_type_t) == 4, "list type is 32 bits");
PV_STATIC_ASSERT(sizeof(cu_probe_result_t) == 24, "probe result head and one element");

typedef struct cu_expr_header cu_expr_header_t;
typedef cu_expr_header_t *cu_compiled_expr_t;

/* cu_comp_expr_1(text, options, callback, callback data, expression out
 *                [, const cu_mem_funcs_t *]): 0, or an error id with the
 * thread's error set. A null expression-out pointer only checks the text. */
PV_EXPORT int cu_comp_expr_1(const pv_char_t *text, pv_uint32_t options,
                             cu_validate_callback callback, void *callback_data,
                             cu_compiled_expr_t *expression, ...);

/* cu_exec_expr_1(expression, options, values, value count, result
 *                [, const cu_mem_funcs_t *][, const void *base]
 *                [, const cu_variable_override_t *]): 0 with *result 0 or 1,
 * or an error id; the thread's error is left alone. */
PV_EXPORT int cu_exec_expr_1(cu_compiled_expr_t expression, pv_uint32_t options, const void *values,
                             pv_uint32_t value_count, int *result, ...);

/* cu_free_expr_1(expression, options [, const cu_mem_funcs_t *]). */
PV_EXPORT int cu_free_expr_1(cu_compiled_expr_t expression, pv_uint32_t options, ...);

/* The counts of operators, variable references and constants; 11 for no
 * expression. A bare variable gives 0, 1, 0. */
PV_EXPORT int cu_get_expr_props_1(cu_compiled_expr_t expression, pv_uint32_t *operators,
                                  pv_uint32_t *variable_refs, pv_uint32_t *constants);

/* *same is 1 when the two expressions have the same shape over the same
 * variables (constant values aside, commutative operands in either order). */
PV_EXPORT int cu_same_expr_1(cu_compiled_expr_t first, cu_compiled_expr_t second,
                             pv_uint32_t options, int *same);

/* cu_probe_expr_1(expression, options, variable id, result out
 *                 [, const cu_mem_funcs_t *]): for the variable, the list of
 * values that can make the expression true, or of those that certainly make
 * it false. Options: CU_EXPR_OPT_MEM_FUNCS, and CU_EXPR_OPT_CLIENT_LAYOUT as
 * the expression was compiled. 0 with *result the new list, which the caller
 * frees with the same memory functions, or null when the expression's form
 * allows no list for the variable; or an error id (3, 9, 10, 11, 14) with
 * *result untouched. The thread's error is left alone. The probe writes into
 * the compiled block as an evaluation does. A floating list holds closed
 * ranges read with IEEE comparisons, ending at the infinities where
 * unbounded: NaN lies in no range, so it is allowed exactly by an
 * exclusion list. */
PV_EXPORT int cu_probe_expr_1(cu_compiled_expr_t expression, pv_uint32_t options,
                              pv_uint32_t var_id, cu_probe_result_t **result, ...);

PV_EXTERN_C_END

#endif
