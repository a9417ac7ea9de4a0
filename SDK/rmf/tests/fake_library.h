// A recording double of libpv_rm's side of the framework: the library
// calls (init, quiesce, term, default tables, cluster information, the
// sleeper) and response records whose entries log every call.
#ifndef PV_SDK_RMF_TESTS_FAKE_LIBRARY_H
#define PV_SDK_RMF_TESTS_FAKE_LIBRARY_H

#include <pv/rmf.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "library.h"

namespace rmftest {

// One call of a record entry or library service.
struct Call {
    std::string entry;
    const void *record = nullptr;
    std::vector<std::uint64_t> args;  // scalars, tokens and error ids in order
    std::string text;                 // a message's default text, when there is one
};

class FakeLibrary {
  public:
    // Installs itself as the framework's library; the destructor restores it.
    FakeLibrary();
    ~FakeLibrary();
    FakeLibrary(const FakeLibrary &) = delete;
    FakeLibrary &operator=(const FakeLibrary &) = delete;

    static FakeLibrary &current();

    // Returns the next scripted result of an entry (0 when none is left) and
    // logs the call.
    int record(const std::string &entry, const void *record, std::vector<std::uint64_t> args,
               const cu_error_t *error = nullptr);
    std::vector<Call> calls();
    std::vector<std::string> entries();
    void clear();
    void script(const std::string &entry, std::vector<int> results);

    // While held, DispatchRequests waits before answering, so a dispatch
    // thread stays alive as long as a test needs it.
    void holdDispatch();
    void releaseDispatch();
    void waitWhileHeld();

    // Fills every entry of a record with a logging entry.
    template <class Record>
    static void fill(Record &r);

    std::map<std::string, pv_uint16_t> classIds;  // GetResourceClassId and -Name
    rm_RMCP_methods initTable{};                  // the table handed to rm_init
    rm_object_handle_t initToken = nullptr;
    std::string initName;
    std::vector<unsigned int> sleeps;
    int initResult = 0;

  private:
    std::mutex itsMutex;
    std::condition_variable itsHoldCond;
    bool itsHeld = false;
    std::vector<Call> itsCalls;
    std::map<std::string, std::deque<int>> itsScripts;
    pv::rmf::LibraryCalls itsSaved;
};

// The library's token of the fake manager.
inline rm_lib_token_t fakeLibToken() { return reinterpret_cast<rm_lib_token_t>(0x1b0b); }

template <>
void FakeLibrary::fill(rm_bind_RCCP_response &r);
template <>
void FakeLibrary::fill(rm_unbind_RCCP_response &r);
template <>
void FakeLibrary::fill(rm_bind_RCP_response &r);
template <>
void FakeLibrary::fill(rm_unbind_RCP_response &r);
template <>
void FakeLibrary::fill(rm_enum_resources_response &r);
template <>
void FakeLibrary::fill(rm_validate_handles_response &r);
template <>
void FakeLibrary::fill(rm_define_resource_response &r);
template <>
void FakeLibrary::fill(rm_undefine_resources_response &r);
template <>
void FakeLibrary::fill(rm_simple_response &r);
template <>
void FakeLibrary::fill(rm_get_acl_response &r);
template <>
void FakeLibrary::fill(rm_integrity_check_response &r);
template <>
void FakeLibrary::fill(rm_attribute_value_response &r);
template <>
void FakeLibrary::fill(rm_attribute_id_response &r);
template <>
void FakeLibrary::fill(rm_action_response &r);
template <>
void FakeLibrary::fill(rm_enum_constraints_response &r);
template <>
void FakeLibrary::fill(rm_get_control_log_response &r);

// A record of a kind with logging entries.
template <class Record>
Record loggingRecord() {
    Record r{};
    r.data_p = reinterpret_cast<void *>(0x7a6);
    FakeLibrary::fill(r);
    return r;
}

inline std::uint64_t errId(const cu_error_t *e) {
    return e != nullptr ? static_cast<std::uint32_t>(e->cu_error_id) : 0;
}
inline std::uint64_t word(const void *p) { return reinterpret_cast<std::uintptr_t>(p); }

}  // namespace rmftest

#endif
