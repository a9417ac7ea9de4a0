// Shared trace components.
//
// A CTraceComponentV1 names one component of the trace facility and owns the
// array of detail levels that the facility keeps writing (one byte per
// category). Its record operations test the category's level inline and call
// the facility only when the level is at least the minimum given, so a record
// that is off costs one byte comparison.
//
// CTraceManagerV1 hands out one component object per name and counts its
// users: every newComponent is paired with one deleteComponent, and the first
// creator's categories stay in force for every later user of the name. At
// most 32 names are in use at once. itsSharedDataLock is held across the
// construction and destruction of components, so registration and
// unregistration with the trace facility happen under it; the record
// operations take no lock.
#ifndef PV_DEV_TRACE_H
#define PV_DEV_TRACE_H

#include <pthread.h>
#include <pv/tr.h>

#include <atomic>
#include <cstdint>

class PV_EXPORT CTraceComponentV1 {
  public:
    // Registers the name (at most four characters) with the categories;
    // throws CTraceLibErrorV1 with the facility's result unless it is 0 or 35
    // (no room for the trace file yet: the component still works).
    CTraceComponentV1(const char *name, const tr_category_description_t *categories, int count);
    // Components from CTraceManagerV1::newComponent go only through
    // CTraceManagerV1::deleteComponent.
    ~CTraceComponentV1();
    CTraceComponentV1(const CTraceComponentV1 &) = delete;
    CTraceComponentV1 &operator=(const CTraceComponentV1 &) = delete;

    const char *getName() const { return itsName; }
    tr_detail_level_t *getDetailArray() const { return itsTraceDetail; }
    // The current level of the category; 0 for a category it does not have.
    unsigned int getDetailLevel(int category) const {
        if (category < 0 || category >= itsNumberOfCategories) return 0;
        return std::atomic_ref<tr_detail_level_t>(itsTraceDetail[category])
            .load(std::memory_order_relaxed);
    }

    void recordId(unsigned int category, unsigned int minLevel, unsigned int traceId) {
        if (on(category, minLevel)) tr_record_id_1(itsName, traceId);
    }
    void recordString(unsigned int category, unsigned int minLevel, unsigned int traceId,
                      const char *text) {
        if (on(category, minLevel)) tr_record_strings_1(itsName, traceId, 1, text);
    }
    // count texts (const char *).
    template <typename... Texts>
    void recordString(unsigned int category, unsigned int minLevel, unsigned int traceId, int count,
                      Texts... texts) {
        if (on(category, minLevel))
            tr_record_strings_1(itsName, traceId, count, static_cast<const char *>(texts)...);
    }
    template <typename... Args>
    void recordFmtString(unsigned int category, unsigned int minLevel, unsigned int traceId,
                         const char *format, Args... args) {
        if (on(category, minLevel)) tr_record_fmt_string_1(itsName, traceId, format, args...);
    }
    void recordData(unsigned int category, unsigned int minLevel, unsigned int traceId,
                    const void *data, int length) {
        if (on(category, minLevel)) tr_record_data_1(itsName, traceId, 1, data, length);
    }
    // count pairs of a pointer and an int length.
    template <typename... Blocks>
    void recordData(unsigned int category, unsigned int minLevel, unsigned int traceId, int count,
                    Blocks... blocks) {
        if (on(category, minLevel)) tr_record_data_1(itsName, traceId, count, blocks...);
    }
    void recordUint32(unsigned int category, unsigned int minLevel, unsigned int traceId,
                      pv_uint32_t value) {
        if (on(category, minLevel)) tr_record_values_32_1(itsName, traceId, 1, value);
    }
    void recordInt32(unsigned int category, unsigned int minLevel, unsigned int traceId,
                     pv_int32_t value) {
        if (on(category, minLevel)) tr_record_values_32_1(itsName, traceId, 1, value);
    }
    template <typename... Values>
    void recordMultUint32(unsigned int category, unsigned int minLevel, unsigned int traceId,
                          int count, Values... values) {
        if (on(category, minLevel))
            tr_record_values_32_1(itsName, traceId, static_cast<pv_uint32_t>(count),
                                  static_cast<pv_uint32_t>(values)...);
    }
    template <typename... Values>
    void recordMultInt32(unsigned int category, unsigned int minLevel, unsigned int traceId,
                         int count, Values... values) {
        if (on(category, minLevel))
            tr_record_values_32_1(itsName, traceId, static_cast<pv_uint32_t>(count),
                                  static_cast<pv_int32_t>(values)...);
    }
    void recordUint64(unsigned int category, unsigned int minLevel, unsigned int traceId,
                      pv_uint64_t value) {
        if (on(category, minLevel)) tr_record_values_64_1(itsName, traceId, 1, value);
    }
    void recordInt64(unsigned int category, unsigned int minLevel, unsigned int traceId,
                     pv_int64_t value) {
        if (on(category, minLevel)) tr_record_values_64_1(itsName, traceId, 1, value);
    }
    template <typename... Values>
    void recordMultUint64(unsigned int category, unsigned int minLevel, unsigned int traceId,
                          int count, Values... values) {
        if (on(category, minLevel))
            tr_record_values_64_1(itsName, traceId, static_cast<pv_uint32_t>(count),
                                  static_cast<pv_uint64_t>(values)...);
    }
    template <typename... Values>
    void recordMultInt64(unsigned int category, unsigned int minLevel, unsigned int traceId,
                         int count, Values... values) {
        if (on(category, minLevel))
            tr_record_values_64_1(itsName, traceId, static_cast<pv_uint32_t>(count),
                                  static_cast<pv_int64_t>(values)...);
    }
    // The given record (*error), or the thread's current error when error or
    // *error is null (see tr_record_error_1).
    void recordError(unsigned int category, unsigned int minLevel, unsigned int traceId,
                     const char *function, int line, const char *file, cu_error_t **error) {
        if (on(category, minLevel))
            tr_record_error_1(itsName, traceId, function, line, file, error);
    }
    void recordError(unsigned int category, unsigned int minLevel, unsigned int traceId,
                     const char *function, int line, const char *file) {
        if (on(category, minLevel))
            tr_record_error_1(itsName, traceId, function, line, file, nullptr);
    }

  private:
    bool on(unsigned int category, unsigned int minLevel) const {
        return getDetailLevel(static_cast<int>(category)) >= minLevel;
    }

    char itsName[5];
    tr_detail_level_t *itsTraceDetail;
    int itsNumberOfCategories;
};

class PV_EXPORT CTraceManagerV1 {
  public:
    // The shared component of the name, created and registered on first use.
    // A null table stands for theDefaultCategories (and a count of 3). Throws
    // CNoResourcesV1 when 32 names are in use or no memory is left, and lets
    // CTraceLibErrorV1 of the registration pass.
    static CTraceComponentV1 *newComponent(const char *name,
                                           const tr_category_description_t *categories, int count);
    // Drops one reference; the last one unregisters and destroys it. A
    // component that the table does not hold is destroyed at once.
    static void deleteComponent(CTraceComponentV1 *component);

    static constexpr int kMaxComponents = 32;

  private:
    static CTraceComponentV1 *addComponentReference(const char *name);
    static int delComponentReference(CTraceComponentV1 *component);

    static CTraceComponentV1 *pItsComponents[kMaxComponents];
    static std::uint16_t itsComponentRefCounts[kMaxComponents];
    static int itsNumberOfComponents;
    static pthread_mutex_t itsSharedDataLock;
    static const tr_category_description_t *itsDefaultCategories;
    static const int itsNumberOfDefaultCategories;
};

// 0 "Errors", 1 "Info", 2 "Exceptions", each at default level 1, minimum 0.
PV_EXPORT extern const tr_category_description_t theDefaultCategories[3];

#endif
