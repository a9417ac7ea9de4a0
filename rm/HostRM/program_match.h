// Which match-set selections of ZEL.Program name exactly one program: the
// eight pattern shapes (program name, with or without a filter, with or
// without Variety and NodeList clauses) compared by structure, and the one
// name and filter the selection allows. Uses libpv_cu only.
#ifndef PV_HOST_PROGRAM_MATCH_H
#define PV_HOST_PROGRAM_MATCH_H

#include <pv/cu_expr.h>

#include <string>

struct ProgramMatchPatternsV1 {
    cu_compiled_expr_t compiled[8];
};

// Compiles the eight patterns: 0, or the compiler's error id (the thread's
// error set) with nothing left allocated.
int compileMatchPatterns(ProgramMatchPatternsV1 *patterns);
void freeMatchPatterns(ProgramMatchPatternsV1 *patterns);

struct ProgramMatchV1 {
    int kind;                  // 0 not one program, 1 by name, 2 by name and filter
    std::string name, filter;  // UTF-8, as the selection gives them
    int failedRc;              // with kind -1: the failed call's result
    const char *failedCall;    // "cu_same_expr" or "cu_probe_expr"
};

// The kind of a selection (null or uncompilable: 0); -1 when an expression
// call failed. The program found must satisfy the whole selection on this
// node (variety 1, NodeList {node}): shapes alone would also accept another
// node's or variety's clause, and give the match set a member the selection
// does not pick.
ProgramMatchV1 classifyMatchSet(const ProgramMatchPatternsV1 &patterns, const char *select,
                                pv_uint32_t node);

#endif
