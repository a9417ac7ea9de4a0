// Typed values of the framework: measure a value with everything it points
// to, copy it into one contiguous block (optionally with every pointer made
// an offset from a base, so that the block can be moved, traced or stored),
// turn such offsets back into pointers, and build arrays and structured data
// in one block.
//
// A copy written at a cursor, per type: scalars (2 to 7) stay in the value's
// slot; 8 the string and its NUL; 9 the length word and bytes; 10 the 20
// handle bytes; 11 the count, the 16-byte elements, then each element's data
// rounded up to 8; 13 to 18 count, pad and elements; 19 to 22 count, element
// slots, then the strings, the binaries (each padded to 4), the handles (20
// bytes each) or the structured data (each rounded up to 8). An empty array
// and a null pointer copy as a null slot with no data; types 0, 1, 12 and
// above 22 are not written at all.
//
// Relative form: every pointer written is the 64-bit offset from the base,
// and a null pointer is -1. Relocation rewrites each whole 8-byte slot, so a
// block works at any address.
//
// The builders' blocks are zeroed before they are filled (pad words and the
// high half of 32-bit scalars are 0) and belong to the caller, who frees them
// with free(). A builder returns null for a type it does not take and throws
// RMOperErrorV1 ("malloc", 0) when the block cannot be had, also when its
// size does not fit in memory.
#ifndef PV_RMF_VALUE_H
#define PV_RMF_VALUE_H

#include <pv/cu.h>

// The source blocks a value consists of; the caller initialises it (minAddr
// all ones, maxAddr 0) and sizing only widens it.
struct RMAddrRange {
    void *minAddr;
    void *maxAddr;
};

// Bytes that RMCopyValueV1 writes at the cursor, with each empty array's
// 8-byte header counted; 0 for a null pointer and the types that take no
// data; -1 when the size does not fit in an int.
PV_EXPORT int RMSizeValueV1(pv_data_type_t type, const pv_value_t *value, RMAddrRange *range);
// Copies into the caller's block of the measured size and moves *cursor to
// the end of what it wrote; with a base, in relative form. Allocates nothing
// and checks nothing: the value must be well formed.
PV_EXPORT void RMCopyValueV1(pv_data_type_t type, const pv_value_t *source, pv_value_t *destination,
                             unsigned char **cursor, const void *base);
// One trace record (category "Info", written whenever called) with the
// caller's count (pointer, int length) blocks and then the value's block.
// Trace id 0xFFFFFFFF means 557 + type; 354, 557 and 378 are bases that the
// type is added to.
PV_EXPORT void RMTraceValueV1(unsigned int traceId, pv_data_type_t type, const pv_value_t *value,
                              int count, ...);

// A structured data of count (data type, value) pairs. Value arguments:
// types 2 and 3 an int, 6 a double (stored as float), 7 a double, 4 and 5 a
// 64-bit integer, every other type one pointer (the data, or for 13 to 22
// the array). Null when a type is not 1 to 22.
PV_EXPORT pv_structured_data_t *RMMakeSdImmV1(unsigned int count, ...);
// An array (type 22 layout) of n structured data of m elements each: the m
// element types, then the m values of each structured data in turn.
PV_EXPORT pv_array_t *RMMakeSdArrayImmV1(unsigned int n, unsigned int m, ...);
// An array of count values of the element type (2 to 11, else null), passed
// as for RMMakeSdImmV1.
PV_EXPORT pv_array_t *RMMakeArrayImmV1(pv_data_type_t type, unsigned int count, ...);
// The same from the caller's list of count values (4 bytes for types 2, 3
// and 6, 8 bytes for 4, 5 and 7, a pointer for 8 to 11); an array type
// stands for its element type.
PV_EXPORT pv_array_t *RMMakeArrayV1(pv_data_type_t type, unsigned int count, const void *list);

// Turns a value in relative form back into pointers, in place.
PV_EXPORT int RMRelocValueRelToAbsV1(pv_data_type_t type, pv_value_t *value, const void *base);
// The same for the contents of a structured data or array (types 11 and 19
// to 22) whose own pointer is already absolute.
PV_EXPORT int RMRelocDataRelToAbsV1(pv_data_type_t type, void *data, const void *base);

#endif
