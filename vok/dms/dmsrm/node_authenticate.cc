// ZEL.NodeAuthenticate: the two class actions, console detection and the
// machine keys with their delivery and retries.
#include "node_authenticate.h"

#include <pv/dmsrm_partition.h>
#include <pv/dmsrm_refresh.h>
#include <pv/has.h>
#include <pv/sec_mac.h>
#include <pv/vok_aclfile.h>
#include <pv/vok_sign.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dmsrm.h"
#include "managed_node.h"

// The host files library's own check of a key blob, the one that
// sec_store_host_token applies; a request's token passes it before the
// request is looked at further.
extern "C" int sec__check_key_blob(const unsigned char *blob, size_t len);

namespace {

constexpr pv_uint32_t kFixed = RMF_PAP_SELECT | RMF_PAP_INV_FOR_DEFINE | RMF_PAP_READ_ONLY;

pv_uint32_t defVariety = 1;

const RMPersAttrDef persClassAttrs[] = {
    {"Variety", PV_UINT32, nullptr, &defVariety, 1, RMF_PAP_READ_ONLY},
};

const RMPersAttrDef persResAttrs[] = {
    {"ResourceHandle", PV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, kFixed},
    {"Variety", PV_UINT32, nullptr, nullptr, 0, kFixed},
};
static_assert(sizeof persResAttrs / sizeof persResAttrs[0] == NA_NumPersResAttrs);

const RMDynAttrDef dynResAttrs[] = {
    {"ConfigChanged", PV_UINT32, nullptr, HUB_STATE, RMF_DAP_PUBLIC},
};

const unsigned char NodeAuthenticateInvAttrList[1] = {0x03};

void trace(const char *format, ...) __attribute__((format(printf, 1, 2)));
void trace(const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    tr_record_printf_1("_DMD", "%s", text);
}

cu_error_t *actionError(int n) { return dmsError(DMS_ERR_INVALID_ATTR, dmsMsg(n)); }

cu_error_t *commonError(int id) {
    cu_error_t *error = nullptr;
    RMPkgCommonErrorV1(id, nullptr, &error);
    return error;
}

// The root identity and the comments of a host, cut as the fixed buffers
// of the file's entries are.
std::string formatted(const char *format, const char *host, size_t size) {
    std::vector<char> buf(size);
    std::snprintf(buf.data(), size, format, host);
    return buf.data();
}

bool isString(const pv_structured_data_element_t &e) {
    return e.data_type == PV_CHAR_PTR && e.value.ptr_char != nullptr;
}
bool isBinary(const pv_structured_data_element_t &e) {
    return e.data_type == PV_BINARY_PTR && e.value.ptr_binary != nullptr;
}

// A node's public host token: the head and a public key blob.
bool isPublicToken(const pv_binary_t *token) {
    if (token->length < 9) return false;
    sec_buffer_desc view{};
    VOK_COMMON::binary2sec(token, &view);
    pv_uint32_t keyLength = 0;
    void *parsed = nullptr;
    if (sec_parse_host_token(&view, &keyLength, &parsed) != 0) return false;
    sec_release_parsed_token(&parsed);
    return token->data[8] == 0x12 && sec__check_key_blob(token->data + 8, keyLength) == 0;
}

// The elements of a request: count, element 0 a binary, 1 a string or a
// binary, then the table's kinds ('s' string, 'b' token binary); the last
// string is the host name.
bool requestWellFormed(const pv_structured_data_t *data, const char *kinds) {
    size_t n = std::strlen(kinds);
    if (data == nullptr || data->element_count != 2 + n) return false;
    const pv_structured_data_element_t *e = data->elements;
    if (!isBinary(e[0]) || !(isString(e[1]) || isBinary(e[1]))) return false;
    for (size_t i = 0; i < n; ++i) {
        const pv_structured_data_element_t &x = e[2 + i];
        if (kinds[i] == 's' ? !isString(x) : !(isBinary(x) && isPublicToken(x.value.ptr_binary)))
            return false;
    }
    return dmsValidHostname(e[1 + n].value.ptr_char);
}

}  // namespace

const DMSClassDefsV1 nodeAuthenticateDefs = {
    "/ZEL/NodeAuthenticate/Class",
    "/ZEL/NodeAuthenticate/Resources",
    persClassAttrs,
    sizeof persClassAttrs / sizeof persClassAttrs[0],
    persResAttrs,
    NA_NumPersResAttrs,
    dmsClassEvents,
    DMS_NumClassEvents,
    dynResAttrs,
    sizeof dynResAttrs / sizeof dynResAttrs[0],
};

const char NodeAuthenticateRccp::kConsoleProbe[] = "/opt/tyk/bin/lstyk";
const char NodeAuthenticateRccp::kJavaHome[] = "/opt/tyk/jre";
const char NodeAuthenticateRccp::kRetryName[] = "pushKeyOnCECTry";
RMScheduleClockV1 *NodeAuthenticateRccp::scheduleClock = nullptr;
const char *NodeAuthenticateRccp::consoleProbe = nullptr;

NAMachineKey::~NAMachineKey() { explicit_bzero(bytes.data(), bytes.size()); }

NAMachineKey::NAMachineKey(const sec_buffer_desc &key) {
    if (key.value == nullptr || key.length != static_cast<pv_int32_t>(bytes.size())) return;
    std::memcpy(bytes.data(), key.value, bytes.size());
    length = key.length;
}

// ---- class control point ----

NodeAuthenticateRccp::NodeAuthenticateRccp(const char *className, rm_object_type type,
                                           RMRmcpV1 *rmcp, RMTreeV1 *tree)
    : DMSClassRccpV1(className, type, rmcp, tree, nodeAuthenticateDefs) {
    try {
        setKeyOnCECScheduler =
            scheduleClock != nullptr ? new RMScheduleV1(scheduleClock) : new RMScheduleV1();
        loadResources();
    } catch (...) {
        delete setKeyOnCECScheduler;
        throw;
    }
    _initTYKInfo();
    if (_runningOnAnTYK) {
        _grantACLAccess();
        PartitionStatus::registerForCECList(_CECListCallback, this);
    }
}

NodeAuthenticateRccp::~NodeAuthenticateRccp() {
    stopThreads();
    for (auto &entry : _cec_list) {
        explicit_bzero(entry.second.value, static_cast<size_t>(entry.second.length));
        sec_release_buffer(&entry.second);
    }
}

void NodeAuthenticateRccp::stopThreads() {
    // The poller must not call into a class that goes.
    if (_runningOnAnTYK) PartitionStatus::registerForCECList(nullptr, nullptr);
    RMScheduleV1 *scheduler;
    {
        std::lock_guard<std::mutex> hold(_cec_list_mutex);
        scheduler = setKeyOnCECScheduler;
        setKeyOnCECScheduler = nullptr;
        setKeyOnCECSchedOperation = nullptr;
    }
    // Joined outside the mutex, which a running retry takes.
    delete scheduler;
}

DMSClassRcpV1 *NodeAuthenticateRccp::newRcp(const pv_resource_handle_t *handle) {
    pv_value_t key, variety{};
    key.ptr_rsrc_handle = const_cast<pv_resource_handle_t *>(handle);
    pItsTable->getFieldByKey(key, PV_RSRC_HANDLE_PTR, "Variety", &variety);
    return new NodeAuthenticateRcp(handle, this, variety.val_uint32);
}

void NodeAuthenticateRccp::_initTYKInfo() {
    const char *probe = consoleProbe != nullptr ? consoleProbe : kConsoleProbe;
    _runningOnAnTYK = access(probe, R_OK) == 0;
    if (!_runningOnAnTYK) return;
    // The runtime's directories, then what the daemon had, without empty
    // elements (an empty one would add the working directory); given to
    // the console commands in their environment only.
    _libraryPath = std::string(kJavaHome) + "/bin:" + kJavaHome + "/bin/classic";
    strent *old = parsestr(std::getenv("LD_LIBRARY_PATH"), ':');
    for (strent *p = old; p != nullptr; p = p->next)
        if (*p->str != '\0') _libraryPath += std::string(":") + p->str;
    freestrlst(old);
    PartitionStatus::setCommandLibraryPath(_libraryPath.c_str());
}

void NodeAuthenticateRccp::_grantACLAccess() {
    StanzaEntry entries[2];
    entries[0].init("*", CLASS, READ_WRITE, "Everyone has access to the class");
    entries[1].init("UNAUTHENT", CLASS, READ_WRITE, nullptr);
    ACLFile file(ManagedNodeRccp::kAclFile, ManagedNodeRccp::editorHooks);
    file.AddOrUpdateEntries("ZEL.NodeAuthenticate", entries, 2);
    refreshhub();
}

int NodeAuthenticateRccp::_updateACLFile(const char *host, bool remove) {
    if (host == nullptr || *host == '\0') {
        trace("Empty or NULL hostname passed");
        return 1;
    }
    ACLFile file(ManagedNodeRccp::kAclFile, ManagedNodeRccp::editorHooks);
    std::string root = formatted("root@%s", host, 512);
    int rc;
    if (remove) {
        const char *both[] = {root.c_str(), host};
        const char *rootOnly[] = {root.c_str()};
        rc = file.DeleteEntries("ZEL.ManagedNode", both, 2);
        rc |= file.DeleteEntries("OTHER", rootOnly, 1);
    } else {
        StanzaEntry entries[2];
        entries[0].init(root.c_str(), BOTH, READ_WRITE,
                        formatted("grant root on %s r/w access", host, 256).c_str());
        entries[1].init(host, BOTH, READ,
                        formatted("everyone else on %s has read-only access", host, 256).c_str());
        rc = file.AddOrUpdateEntries("ZEL.ManagedNode", entries, 2);
    }
    refreshhub();
    return rc;
}

void NodeAuthenticateRccp::invokeClassAction(RMActionResponseV1 *response, pv_uint32_t actionId,
                                             pv_structured_data_t *data) {
    try {
        if (actionId == NA_SetAccess) {
            _setACL(response, actionId, data);
        } else if (actionId == NA_ClearAccess) {
            _clearACL(response, actionId, data);
        } else {
            cu_error_t *error = commonError(RM_COMMON_ERROR(0xe));
            response->actionErrorResponse(static_cast<int>(actionId), error);
            dmsRelease(error);
        }
    } catch (...) {
        cu_error_t *error = dmsMapCaught("invokeClassAction");
        response->actionErrorResponse(static_cast<int>(actionId), error);
        dmsRelease(error);
    }
    response->responseComplete();
}

int NodeAuthenticateRccp::_verifyMessage(const char *machine,
                                         const pv_structured_data_element_t *elements, int count,
                                         const pv_structured_data_element_t &signature) {
    if (signature.data_type != PV_BINARY_PTR) {
        trace(
            "Not passed a Binary type for the signature, type is [%d]. Message not "
            "authenticated",
            static_cast<int>(signature.data_type));
        return 1;
    }
    NAMachineKey key;
    if (_getSecretKey(machine, &key) != 0) {
        trace("Unable to fetch secret key for MTMS [%s], aborting", machine);
        return 3;
    }
    sec_buffer_desc sig{}, keyBuffer = key.buffer();
    VOK_COMMON::binary2sec(signature.value.ptr_binary, &sig);
    int rc = VOK_COMMON::verifySD(elements, count, &keyBuffer, &sig);
    if (rc != 0) {
        trace("VOK_COMMON::verifySD() return an error of [%d], message not authenticated", rc);
        return 1;
    }
    return 0;
}

void NodeAuthenticateRccp::_setACL(RMActionResponseV1 *response, pv_uint32_t actionId,
                                   pv_structured_data_t *data) {
    int id = static_cast<int>(actionId);
    if (!requestWellFormed(data, "sbs")) {
        cu_error_t *error = actionError(200);
        response->actionErrorResponse(id, error);
        dmsRelease(error);
        return;
    }
    pv_structured_data_element_t *e = data->elements;
    const char *machine = e[2].value.ptr_char;
    const char *host = e[4].value.ptr_char;
    trace("processing request from node [%s]", host);
    if (_verifyMessage(machine, e + 1, 4, e[0]) != 0) {
        cu_error_t *error = actionError(201);
        response->actionErrorResponse(id, error);
        dmsRelease(error);
        return;
    }
    auto *answer = static_cast<pv_structured_data_t *>(
        std::calloc(1, sizeof(pv_structured_data_t) + sizeof(pv_structured_data_element_t)));
    if (answer == nullptr) {
        cu_error_t *error = actionError(204);
        response->actionErrorResponse(id, error);
        dmsRelease(error);
        return;
    }
    answer->element_count = 2;
    answer->elements[0].data_type = PV_BINARY_PTR;
    answer->elements[1].data_type = PV_BINARY_PTR;
    if (_updateACLFile(host, false) != 0) {
        trace("_updateACL() failed, rolling back");
        std::free(answer);
        cu_error_t *error = actionError(202);
        response->actionErrorResponse(id, error);
        dmsRelease(error);
        return;
    }
    bool stored = false;
    sec_buffer_t local = nullptr;
    sec_buffer_desc signature{};
    // Steps 6 to 9; false rolls back.
    auto grant = [&]() {
        sec_buffer_desc token{};
        VOK_COMMON::binary2sec(e[3].value.ptr_binary, &token);
        if (int rc = sec_store_host_token(host, &token); rc != 0) {
            trace("sec_store_host_token() failed with code [%d], rolling back", rc);
            return false;
        }
        stored = true;
        if (sec_get_localhost_token(SEC_HAS_PUBLIC_KEY, &local) != 0) {
            trace("sec_get_localhost_token() failed, rolling back");
            return false;
        }
        NAMachineKey key;
        if (_getSecretKey(machine, &key) != 0) {
            // Its key went since the request was verified.
            trace("_setACL() unable to locate MTMS [%s]", machine);
            return false;
        }
        if (int rc = VOK_COMMON::sec2binary(local, &answer->elements[0].value.ptr_binary);
            rc != 0) {
            trace("VOK_COMMON::sec2binary() failed with rc == %d, rolling back", rc);
            return false;
        }
        sec_buffer_desc keyBuffer = key.buffer();
        if (int rc = VOK_COMMON::signSD(answer->elements, 1, &keyBuffer, &signature); rc != 0) {
            trace("VOK_COMMON::signSD() failed with rc == %d, rolling back", rc);
            return false;
        }
        if (int rc = VOK_COMMON::sec2binary(&signature, &answer->elements[1].value.ptr_binary);
            rc != 0) {
            trace("VOK_COMMON::sec2binary() failed with rc == %d, rolling back", rc);
            return false;
        }
        return true;
    };
    bool rollBack = !grant();
    if (!rollBack)
        if (int rc = response->actionResponse(id, answer); rc != 0)
            trace("actionResponse() returned %d", rc);
    if (rollBack) {
        if (stored) sec_delete_host_token(host);
        _updateACLFile(host, true);
        // The node must not take a completion without output for success.
        cu_error_t *error = actionError(201);
        response->actionErrorResponse(id, error);
        dmsRelease(error);
    }
    sec_release_host_token(&local);
    sec_release_buffer(&signature);
    std::free(answer->elements[0].value.ptr_binary);
    std::free(answer->elements[1].value.ptr_binary);
    std::free(answer);
}

void NodeAuthenticateRccp::_clearACL(RMActionResponseV1 *response, pv_uint32_t actionId,
                                     pv_structured_data_t *data) {
    int id = static_cast<int>(actionId);
    cu_error_t *error = nullptr;
    if (!requestWellFormed(data, "ss")) {
        error = actionError(200);
    } else {
        pv_structured_data_element_t *e = data->elements;
        const char *host = e[3].value.ptr_char;
        trace("processing request from node [%s]", host);
        if (_verifyMessage(e[2].value.ptr_char, e + 1, 3, e[0]) != 0) {
            error = actionError(201);
        } else if (int rc = _updateACLFile(host, true); rc != 0) {
            trace("_updateACL() failed with code %d", rc);
            error = actionError(202);
        } else if (rc = sec_delete_host_token(host); rc != 0 && rc != SEC_HAS_NOT_FOUND) {
            // A host without list entry has nothing left to clear: its
            // grant stays gone.
            trace("**** sec_delete_host_token() failed with code %d", rc);
            error = actionError(202);
            _updateACLFile(host, false);
        }
    }
    if (error != nullptr) response->actionErrorResponse(id, error);
    dmsRelease(error);
}

void NodeAuthenticateRccp::defineResource(RMDefineResourceResponseV1 *response,
                                          pv_structured_data_t *, rm_attribute_value *values,
                                          pv_uint32_t count) {
    cu_error_t *error = nullptr;
    for (pv_uint32_t i = 0; i < count && error == nullptr; ++i) {
        const rm_attribute_value &v = values[i];
        if (v.rm_attribute_id >= NA_NumPersResAttrs)
            error = commonError(RM_COMMON_ERROR(6));
        else if (v.rm_data_type != persResAttrs[v.rm_attribute_id].dataType)
            error = commonError(RM_COMMON_ERROR(0x14));
        else if (dmsBitIsSet(NodeAuthenticateInvAttrList, v.rm_attribute_id))
            error = dmsError(RM_COMMON_ERROR(6), dmsMsg(2), persResAttrs[v.rm_attribute_id].pName);
    }
    if (error != nullptr) {
        response->defineResourceResponse(nullptr, error);
        dmsRelease(error);
        return;
    }
    pv_resource_handle_t handle{};
    NodeAuthenticateRcp *rcp = nullptr;
    bool made = false;
    try {
        std::lock_guard<std::recursive_mutex> hold(itsMutex);
        makeResourceHandles(static_cast<unsigned>(getRmcp()->getNodeNumber()), 0, 1, &handle);
        rcp = new (std::nothrow) NodeAuthenticateRcp(&handle, this, 1);
        if (rcp == nullptr)
            throw RMOperErrorV1("NodeAuthenticateRccp::DefineResource", __LINE__, __FILE__,
                                "new NodeAuthenticateRcp", 0);
        addResourceRow(&handle, nullptr, nullptr, 0);
        made = true;
    } catch (...) {
        error = dmsMapCaught("defineResource");
        if (rcp != nullptr) rcp->deleteRcp();
    }
    response->defineResourceResponse(made ? &handle : nullptr, error);
    dmsRelease(error);
    if (made) publishClassEvent(DMS_ResourceDefined);
}

// ---- machine keys ----

int NodeAuthenticateRccp::_getSecretKey(const std::string &machine, NAMachineKey *key) {
    std::lock_guard<std::mutex> hold(_cec_list_mutex);
    auto it = _cec_list.find(machine);
    *key = it != _cec_list.end() ? NAMachineKey(it->second) : NAMachineKey();
    return key->length != 0 ? 0 : 1;
}

bool NodeAuthenticateRccp::isInCECList(const std::string &machine) {
    std::lock_guard<std::mutex> hold(_cec_list_mutex);
    return _cec_list.count(machine) != 0;
}

bool NodeAuthenticateRccp::retryScheduled() {
    std::lock_guard<std::mutex> hold(_cec_list_mutex);
    return setKeyOnCECSchedOperation != nullptr;
}

int NodeAuthenticateRccp::pushResult(const std::string &machine) {
    std::lock_guard<std::mutex> hold(_cec_list_mutex);
    auto it = _cec_setkeyresult.find(machine);
    return it == _cec_setkeyresult.end() ? -1 : it->second;
}

int NodeAuthenticateRccp::_sendKey(const std::string &machine, NAMachineKey &key) {
    trace("pushing the key of machine [%s]", machine.c_str());
    VOK_COMMON::SecBufferConvert convert;
    char *hex = convert.convertKeyToASCII(key.bytes.data(), key.length);
    if (hex == nullptr) return 1;
    int rc = PartitionStatus::setKeyOnCEC(machine.c_str(), hex, key.length);
    explicit_bzero(hex, std::strlen(hex));
    delete[] hex;
    return rc;
}

bool NodeAuthenticateRccp::deliver(std::vector<std::pair<std::string, NAMachineKey>> &due) {
    std::vector<int> results;
    for (auto &d : due) results.push_back(_sendKey(d.first, d.second));
    std::lock_guard<std::mutex> hold(_cec_list_mutex);
    bool allDelivered = true;
    for (size_t i = 0; i < due.size(); ++i) {
        auto it = _cec_list.find(due[i].first);
        // A machine that left (or came back with a new key) meanwhile keeps
        // no result of this pass.
        if (it == _cec_list.end() || std::memcmp(it->second.value, due[i].second.bytes.data(),
                                                 due[i].second.bytes.size()) != 0)
            continue;
        if (results[i] == 0) {
            _cec_setkeyresult[due[i].first] = 1;
            trace("Push key to cec was successful");
        } else {
            _cec_setkeyresult[due[i].first] = 0;
            trace("Push failed with return code [%d]", results[i]);
            allDelivered = false;
        }
    }
    if (!allDelivered) _enableSetKeyOnCECScheduler();
    return allDelivered;
}

void NodeAuthenticateRccp::_enableSetKeyOnCECScheduler() {
    if (setKeyOnCECSchedOperation != nullptr || setKeyOnCECScheduler == nullptr) return;
    setKeyOnCECSchedOperation =
        setKeyOnCECScheduler->addOperation(kRetryName, tryToSetKeyOnCECFunc, this, kRetryPeriod);
}

void NodeAuthenticateRccp::_disableSetKeyOnCECScheduler() {
    for (const auto &r : _cec_setkeyresult)
        if (r.second != 1) return;
    if (setKeyOnCECSchedOperation != nullptr && setKeyOnCECScheduler != nullptr)
        setKeyOnCECScheduler->removeOperation(setKeyOnCECSchedOperation);
    setKeyOnCECSchedOperation = nullptr;
}

void NodeAuthenticateRccp::_CECListCallback(void *arg, strent *machines) {
    trace("Entering CECListCallback");
    if (arg != nullptr) static_cast<NodeAuthenticateRccp *>(arg)->processCECList(machines);
}

void NodeAuthenticateRccp::processCECList(const strent *machines) {
    std::vector<std::string> added, removed;
    std::vector<std::pair<std::string, NAMachineKey>> due;
    {
        std::lock_guard<std::mutex> hold(_cec_list_mutex);
        for (const auto &entry : _cec_list)
            if (checkstrinlist(entry.first.c_str(), machines) == 0) removed.push_back(entry.first);
        for (const strent *m = machines; m != nullptr; m = m->next)
            if (m->str != nullptr && _cec_list.count(m->str) == 0) added.push_back(m->str);
        if (!added.empty()) addNewCECs(added, &due);
        if (!removed.empty()) removeCECs(removed);
    }
    if (due.empty()) return;
    if (deliver(due))
        trace("addNewCECs, keys have all been pushed successfully");
    else
        trace("addNewCECs, not all keys have been pushed, turn on scheduler");
}

void NodeAuthenticateRccp::addNewCECs(const std::vector<std::string> &added,
                                      std::vector<std::pair<std::string, NAMachineKey>> *due) {
    for (const std::string &name : added) {
        trace("New CEC is [%s]", name.c_str());
        if (_cec_list.count(name) != 0) continue;  // listed twice
        trace("This is a never before seen CEC - adding to list");
        sec_buffer_desc key{};
        if (int rc = sec_generate_key(&key); rc != 0) {
            trace("Key generation failed - sec_generate_key() returned code of [%d]", rc);
            continue;
        }
        _cec_list[name] = key;
        due->emplace_back(name, NAMachineKey(key));
    }
}

void NodeAuthenticateRccp::eraseKey(const std::string &machine) {
    auto it = _cec_list.find(machine);
    if (it != _cec_list.end()) {
        explicit_bzero(it->second.value, static_cast<size_t>(it->second.length));
        sec_release_buffer(&it->second);
        _cec_list.erase(it);
    }
    _cec_setkeyresult.erase(machine);
}

void NodeAuthenticateRccp::removeCECs(const std::vector<std::string> &removed) {
    for (const std::string &name : removed) {
        trace("Deleted CEC is [%s]", name.c_str());
        eraseKey(name);
    }
    trace("Leaving removeCECs");
}

void NodeAuthenticateRccp::tryToSetKeyOnCECFunc(void *arg) {
    if (arg != nullptr) static_cast<NodeAuthenticateRccp *>(arg)->tryToSetKeyOnCEC();
}

void NodeAuthenticateRccp::tryToSetKeyOnCEC() {
    std::vector<std::pair<std::string, NAMachineKey>> due;
    {
        std::lock_guard<std::mutex> hold(_cec_list_mutex);
        if (_cec_list.empty()) return;
        for (const auto &r : _cec_setkeyresult) {
            if (r.second != 0) continue;
            auto it = _cec_list.find(r.first);
            if (it == _cec_list.end()) continue;
            due.emplace_back(r.first, NAMachineKey(it->second));
        }
    }
    if (deliver(due)) {
        trace("In tryToSetKeyOnCEC, all keys have been pushed, disable scheduler");
        std::lock_guard<std::mutex> hold(_cec_list_mutex);
        _disableSetKeyOnCECScheduler();
    } else {
        trace("In tryToSetKeyOnCEC, not all keys have been pushed still");
    }
}

void NodeAuthenticateRccp::refreshConfig(RMSimpleResponseV1 *response) {
    std::vector<std::pair<std::string, NAMachineKey>> due;
    {
        std::lock_guard<std::mutex> hold(_cec_list_mutex);
        for (const auto &entry : _cec_list)
            due.emplace_back(entry.first, NAMachineKey(entry.second));
    }
    if (deliver(due))
        trace("In pushKeysToCEC, all pushes succeeded");
    else
        trace("In pushKeysToCEC, at least one push failed");
    response->simpleResponse(nullptr);
}

// ---- resource control point ----

NodeAuthenticateRcp::NodeAuthenticateRcp(const pv_resource_handle_t *handle,
                                         NodeAuthenticateRccp *rccp, unsigned int variety)
    : DMSClassRcpV1(handle, rccp, variety) {}
