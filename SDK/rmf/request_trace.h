// Inside the framework: the "Info" records of requests, answers and
// notifications. A record with data is one block: addresses as 8 bytes,
// other items as 32-bit words unless a size is given.
#ifndef PV_SDK_RMF_REQUEST_TRACE_H
#define PV_SDK_RMF_REQUEST_TRACE_H

#include <pv/rm.h>
#include <pv/rmf_trace.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace pv::rmf {

// Framework ids outside the ranges the records below use.
inline constexpr unsigned int kTraceSecondCompletion = 600;
inline constexpr unsigned int kTraceStubException = 601;
// An expression that a change monitor could not evaluate (590 + a change
// type are the match set changes).
inline constexpr unsigned int kTraceEvalError = 602;

inline unsigned int infoLevel() {
    CTraceComponentV1 *t = pRmfTrace;
    return t != nullptr ? t->getDetailLevel(RM_TRACE_INFO) : 0;
}

class TraceData {
  public:
    TraceData() = default;
    TraceData(const TraceData &) = delete;
    TraceData &operator=(const TraceData &) = delete;

    TraceData &ptr(const void *p) {
        std::uint64_t v = reinterpret_cast<std::uintptr_t>(p);
        return bytes(&v, sizeof v);
    }
    TraceData &u32(std::uint32_t v) { return bytes(&v, sizeof v); }
    TraceData &u64(std::uint64_t v) { return bytes(&v, sizeof v); }
    TraceData &err(const cu_error_t *e) { return u32(e != nullptr ? e->cu_error_id : 0); }
    TraceData &handle(const pv_resource_handle_t *h) {
        static const unsigned char zero[sizeof(pv_resource_handle_t)] = {};
        return bytes(h != nullptr ? static_cast<const void *>(h) : zero, sizeof *h);
    }
    TraceData &str(const char *s) { return bytes(s, std::strlen(s) + 1); }
    TraceData &bytes(const void *p, std::size_t n) {
        const auto *b = static_cast<const unsigned char *>(p);
        itsBytes.insert(itsBytes.end(), b, b + n);
        return *this;
    }
    void record(unsigned int id) const {
        if (pRmfTrace != nullptr)
            pRmfTrace->recordData(RM_TRACE_INFO, 0, id, itsBytes.data(),
                                  static_cast<int>(itsBytes.size()));
    }

  private:
    std::vector<unsigned char> itsBytes;
};

inline void recordBare(unsigned int id) {
    if (pRmfTrace != nullptr) pRmfTrace->recordId(RM_TRACE_INFO, 0, id);
}

// Level 1: the bare id; level 2 and more: the data id with what fill adds.
// The level-0 test stays inline; the records are made out of line.
template <class Fill>
[[gnu::noinline]] void traceEnterSlow(unsigned int level, unsigned int bare, unsigned int withData,
                                      Fill &fill) {
    if (level >= 2) {
        TraceData d;
        fill(d);
        d.record(withData);
    } else {
        recordBare(bare);
    }
}
template <class Fill>
inline void traceEnter(unsigned int bare, unsigned int withData, Fill &&fill) {
    unsigned int level = infoLevel();
    if (__builtin_expect(level != 0, 0)) traceEnterSlow(level, bare, withData, fill);
}
inline void traceEnter(unsigned int bare) {
    if (__builtin_expect(infoLevel() != 0, 0)) recordBare(bare);
}
void traceExitSlow(unsigned int level, unsigned int bare, unsigned int withData, std::int32_t rc);
inline void traceExit(unsigned int bare, unsigned int withData, std::int32_t rc) {
    unsigned int level = infoLevel();
    if (__builtin_expect(level != 0, 0)) traceExitSlow(level, bare, withData, rc);
}

// A failed library call on "Errors" under the operation's name, with the
// framework's operation error (the result and the name).
void recordFailure(const char *operation, int result, int line, const char *file);

// The element records of request arrays, written at level 2 and more.
void traceAttrIds(unsigned int id, const pv_uint32_t *ids, pv_uint32_t count);
void traceAttrValues(const rm_attribute_value *values, pv_uint32_t count);
void traceMonitoringData(const rm_monitoring_data *data, pv_uint32_t count);
void traceHandles(const pv_resource_handle_t *handles, pv_uint32_t count);
void traceHandlePtrs(pv_resource_handle_t *const *handles, pv_uint32_t count);
void traceMatchSetChanges(const rm_match_set_change *changes, pv_uint32_t count);
void traceSd(unsigned int id, pv_structured_data_t *data);
void traceAcl(const pv_binary_t *acl);

}  // namespace pv::rmf

#endif
