/* Declaration helpers shared by the public headers of every library. */
#ifndef PV_CU_BASE_H
#define PV_CU_BASE_H

#ifdef __cplusplus
#define PV_EXTERN_C_BEGIN extern "C" {
#define PV_EXTERN_C_END }
#define PV_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define PV_EXTERN_C_BEGIN
#define PV_EXTERN_C_END
#define PV_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Marks the exported interface; the build hides everything else. */
#define PV_EXPORT __attribute__((visibility("default")))

#endif
