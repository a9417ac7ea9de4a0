// ZEL.NodeAuthenticate: no useful resources; two class actions through which
// a node and the management server exchange their host public keys without
// a prior trust. A node proves its origin by signing its request with the
// secret key of the machine it runs on, which the management server made
// and delivered to that machine (only on a hardware console, where the
// machine list comes from the partition poller).
//
//   SetAccess (0): grants the node's root read/write access to
//     ZEL.ManagedNode in hubd's access control file, stores the node's
//     public key in the trusted host list and answers this host's public key
//     signed with the same machine key.
//   ClearAccess (1): takes the grant and the stored key back.
//
// Request elements are checked before use: element 0 binary (the
// signature), 1 string or binary, 2 (the machine) and the host name
// strings, the node's token binary, parsed as a public host token, and the
// host name passes the node name check. Strings are signed without
// separators, so these fixed layouts keep one byte string from reading as
// another valid request.
//
// Machine keys live only in memory, in _cec_list (8 bytes each). Lock:
// _cec_list_mutex guards both maps and the retry handle; it comes before the
// retry scheduler's own mutex (taken inside addOperation and
// removeOperation) and is never held while a command runs. Deliveries run
// outside it (the pairs due are copied under it, each result recorded under
// it for a machine that still holds the same key), so a slow delivery
// command never holds back node authentication. Copies of a key are
// cleared when dropped; no key reaches a trace.
//
// Threads: the actions and the refresh on the framework's dispatch threads,
// the machine list on the managed-node class's power status scheduler
// (through the partition poller), the retry on setKeyOnCECScheduler.
#ifndef PV_NODE_AUTHENTICATE_H
#define PV_NODE_AUTHENTICATE_H

#include <pv/sec.h>
#include <pv/vok_strent.h>

#include <array>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dms_class.h"

enum : pv_uint32_t { NA_ResourceHandle = 0, NA_Variety = 1, NA_NumPersResAttrs = 2 };
enum : pv_uint32_t { NA_SetAccess = 0, NA_ClearAccess = 1 };

extern const DMSClassDefsV1 nodeAuthenticateDefs;

// A machine key copied out of the map; cleared when it goes.
struct NAMachineKey {
    std::array<unsigned char, 8> bytes{};
    pv_int32_t length = 0;
    NAMachineKey() = default;
    // A copy of a key of the map (an empty one for another length).
    explicit NAMachineKey(const sec_buffer_desc &key);
    NAMachineKey(const NAMachineKey &) = default;
    NAMachineKey &operator=(const NAMachineKey &) = default;
    ~NAMachineKey();
    sec_buffer_desc buffer() { return {length, bytes.data()}; }
};

class NodeAuthenticateRccp : public DMSClassRccpV1 {
  public:
    static const char kConsoleProbe[];  // "/opt/tyk/bin/lstyk"
    static const char kJavaHome[];      // the console's Java runtime
    static const char kRetryName[];     // "pushKeyOnCECTry"
    static constexpr unsigned kRetryPeriod = 300000;

    // What tests put in place before the class is made: the retry
    // scheduler's clock (null: the system's) and the console probe (null:
    // the fixed path).
    static RMScheduleClockV1 *scheduleClock;
    static const char *consoleProbe;

    NodeAuthenticateRccp(const char *className, rm_object_type type, RMRmcpV1 *rmcp,
                         RMTreeV1 *tree);
    ~NodeAuthenticateRccp() override;

    void invokeClassAction(RMActionResponseV1 *response, pv_uint32_t actionId,
                           pv_structured_data_t *data) override;
    void refreshConfig(RMSimpleResponseV1 *response) override;
    void defineResource(RMDefineResourceResponseV1 *response, pv_structured_data_t *options,
                        rm_attribute_value *values, pv_uint32_t count) override;
    void stopThreads() override;
    // The library's common errors answer the shared checks.
    const DMSErrorsV1 &errors() const override { return dmsCommonErrors; }

    // The machine list of the partition poller (the callback it is
    // registered as: argument the class).
    static void _CECListCallback(void *arg, strent *machines);
    void processCECList(const strent *machines);
    // The scheduled retry (argument the class; nothing for null).
    static void tryToSetKeyOnCECFunc(void *arg);
    void tryToSetKeyOnCEC();

    bool runningOnConsole() const { return _runningOnAnTYK; }
    // The library path the console commands get, empty off the console.
    const std::string &consoleLibraryPath() const { return _libraryPath; }
    // For tests and the refresh: what the maps hold.
    bool isInCECList(const std::string &machine);
    bool retryScheduled();
    // 1 delivered, 0 pending, -1 never tried.
    int pushResult(const std::string &machine);
    // 0 found (the key copied), 1 not found.
    int _getSecretKey(const std::string &machine, NAMachineKey *key);

  protected:
    DMSClassRcpV1 *newRcp(const pv_resource_handle_t *handle) override;

  private:
    void _initTYKInfo();
    void _grantACLAccess();
    void _setACL(RMActionResponseV1 *response, pv_uint32_t actionId, pv_structured_data_t *data);
    void _clearACL(RMActionResponseV1 *response, pv_uint32_t actionId, pv_structured_data_t *data);
    // 0 verified, 1 not, 3 no key for the machine.
    int _verifyMessage(const char *machine, const pv_structured_data_element_t *elements, int count,
                       const pv_structured_data_element_t &signature);
    int _updateACLFile(const char *host, bool remove);

    // Delivers each pair outside the mutex and records the results; true
    // when every delivery succeeded. Then schedules or drops the retry.
    bool deliver(std::vector<std::pair<std::string, NAMachineKey>> &due);
    int _sendKey(const std::string &machine, NAMachineKey &key);
    void addNewCECs(const std::vector<std::string> &added,
                    std::vector<std::pair<std::string, NAMachineKey>> *due);
    void removeCECs(const std::vector<std::string> &removed);
    void eraseKey(const std::string &machine);
    // Called with the mutex held.
    void _enableSetKeyOnCECScheduler();
    void _disableSetKeyOnCECScheduler();

    std::map<std::string, int> _cec_setkeyresult;
    RMScheduleV1 *setKeyOnCECScheduler = nullptr;
    void *setKeyOnCECSchedOperation = nullptr;
    std::map<std::string, sec_buffer_desc> _cec_list;
    std::mutex _cec_list_mutex;
    bool _runningOnAnTYK = false;
    std::string _libraryPath;
};

class NodeAuthenticateRcp : public DMSClassRcpV1 {
  public:
    NodeAuthenticateRcp(const pv_resource_handle_t *handle, NodeAuthenticateRccp *rccp,
                        unsigned int variety);
};

#endif
