// The ZEL.Vnt class's face to clients: its class attributes, its seven
// class actions with the propagation of changed settings, and the session
// table that getNodesInfo reads.
#include <strings.h>

#include <cstring>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include "service_rm.h"

namespace {

enum : pv_uint32_t { kOk = 0, kInvalid = 22, kNoMachine = 24 };
constexpr size_t kField = 25;
const SeClassAttrDef kVntClassAttrs[1] = {{"Variety", PV_UINT32, true}};
const pv_data_type_t kVntDynTypes[1] = {PV_NONE};

bool slotText(const char *field, const char *text) {
    return text != nullptr && std::strcmp(field, text) == 0;
}

// Inputs are taken by position, each checked for the type the action
// reads it as: a value of another type would be read as the wrong thing
// (an integer taken as a text pointer).
struct Inputs {
    const pv_structured_data_t *sd;

    pv_uint32_t count() const { return sd != nullptr ? sd->element_count : 0; }
    // A text, or null when it is missing, not a text, or (for a machine's
    // type-model or serial) longer than the 24 characters its field holds.
    const char *text(pv_uint32_t i, bool machineField) const {
        if (i >= count() || sd->elements[i].data_type != PV_CHAR_PTR) return nullptr;
        const char *t = sd->elements[i].value.ptr_char;
        if (t == nullptr || (machineField && std::strlen(t) > kField - 1)) return nullptr;
        return t;
    }
    // A text of at most 24 characters or a missing one (null), but not a
    // value of another type.
    bool textOrMissing(pv_uint32_t i) const {
        return i < count() && sd->elements[i].data_type == PV_CHAR_PTR &&
               (sd->elements[i].value.ptr_char == nullptr || text(i, true) != nullptr);
    }
    // A 32-bit integer of either sign, or false.
    bool integer(pv_uint32_t i, pv_int64_t *out) const {
        if (i >= count()) return false;
        const pv_structured_data_element_t &e = sd->elements[i];
        if (e.data_type == PV_INT32)
            *out = e.value.val_int32;
        else if (e.data_type == PV_UINT32)
            *out = e.value.val_uint32;
        else
            return false;
        return true;
    }
};

void answerValues(RMActionResponseV1 *r, pv_uint32_t id, std::vector<SValue> fields) {
    SValue sd = SValue::sd(std::move(fields));
    pv_value_t cell = toPv(sd);
    r->actionResponse(static_cast<int>(id), cell.ptr_sd);
    freePv(PV_SD_PTR, &cell);
}

void PropagateThread(_PropThreadData *data) {
    VntRccp *vnt = data->vnt;
    _CECState *cec = vnt->findCEC(data->mtm, data->mts);
    if (cec != nullptr) {
        int mask;
        {
            std::lock_guard<std::recursive_mutex> hold(vnt->getLock());
            mask = cec->infoMask;
        }
        if (mask < 0) {
            mask = vnt->getTYKInfo(data->mtm, data->mts);
            std::lock_guard<std::recursive_mutex> hold(vnt->getLock());
            cec->infoMask = mask;
        }
        if (mask & 2) vnt->propagateToOtherTYK(*data);
    }
    delete data;
    vnt->propagationEnded();
}

}  // namespace

void NodeSession::setNodeFree() {
    std::memset(static_cast<void *>(this), 0, sizeof *this);
    state = NS_FREE;
    startResult = -1;
    workingState = NS_WORK_INITIAL;
}

bool NodeSession::isMTMS(const char *typeModel, const char *serial) const {
    return slotText(mtm, typeModel) && slotText(mts, serial);
}

bool NodeSession::isMTMSLParID(const char *typeModel, const char *serial,
                               const char *partition) const {
    return isMTMS(typeModel, serial) && slotText(lparId, partition);
}

void GetEEDCollection(const _CECState *cec, const char *errorClass, int *flag) {
    if (cec == nullptr || errorClass == nullptr) return;
    const struct {
        const char *name;
        unsigned char _CECState::*member;
    } flags[] = {{"OS", &_CECState::eedOS},
                 {"CECCSP", &_CECState::eedCECCSP},
                 {"CEC", &_CECState::eedCEC},
                 {"BPA", &_CECState::eedBPA},
                 {"SWITCH", &_CECState::eedSWITCH}};
    for (const auto &f : flags)
        if (std::strcmp(f.name, errorClass) == 0) *flag = cec->*(f.member);
}

SeClassAttrRccp::ClassAttrs VntRccp::classAttrs() { return {kVntClassAttrs, 1, kVntDynTypes, 1}; }

int VntRccp::getFreeSessionSlot() {
    std::lock_guard<std::recursive_mutex> hold(itsLock);
    for (size_t i = 0; i < itsSessions.size(); ++i)
        if (itsSessions[i]->state == NS_FREE) return static_cast<int>(i);
    size_t first = itsSessions.size();
    size_t grow = first != 0 ? first : 16;
    for (size_t i = 0; i < grow; ++i) itsSessions.push_back(new NodeSession());
    return static_cast<int>(first);
}

int VntRccp::getSessionIndex(const char *name) {
    if (name == nullptr) return -1;
    std::lock_guard<std::recursive_mutex> hold(itsLock);
    for (size_t i = 0; i < itsSessions.size(); ++i)
        if (itsSessions[i]->state != NS_FREE && std::strcmp(itsSessions[i]->name, name) == 0)
            return static_cast<int>(i);
    return -1;
}

NodeSession *VntRccp::getRemSession(int index) {
    std::lock_guard<std::recursive_mutex> hold(itsLock);
    if (index < 0 || static_cast<size_t>(index) >= itsSessions.size()) return nullptr;
    return itsSessions[static_cast<size_t>(index)];
}

NodeSession *VntRccp::getRemSession(const char *name) {
    std::lock_guard<std::recursive_mutex> hold(itsLock);
    int i = getSessionIndex(name);
    return i < 0 ? nullptr : itsSessions[static_cast<size_t>(i)];
}

NodeSession *VntRccp::getRemSession(const char *mtm, const char *mts, const char *lparId) {
    if (mtm == nullptr && mts == nullptr && lparId == nullptr) return getLocSession();
    if (mtm == nullptr || mts == nullptr || lparId == nullptr) {
        __VWarning("Invalid MTMS LparID");
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> hold(itsLock);
    for (NodeSession *n : itsSessions)
        if (n->state != NS_FREE && n->isMTMSLParID(mtm, mts, lparId)) return n;
    return nullptr;
}

NodeSession *VntRccp::getRemSession(const char *mtm, const char *mts) {
    if (mtm == nullptr && mts == nullptr) return getLocSession();
    std::lock_guard<std::recursive_mutex> hold(itsLock);
    for (NodeSession *n : itsSessions)
        if (n->state != NS_FREE && n->state != NS_INACTIVE && n->isMTMS(mtm, mts)) return n;
    return nullptr;
}

void VntRccp::printAllNodes() {
    std::lock_guard<std::recursive_mutex> hold(itsLock);
    for (size_t i = 0; i < itsSessions.size(); ++i) {
        const NodeSession *n = itsSessions[i];
        if (n->state == NS_FREE) continue;
        __VTrace("%d=NodeName=[%s] Active=<%d>", static_cast<int>(i), n->name, n->state);
        __VDebug("\tPowerStatus=<%d> StartResult=<%d>", n->powerStatus, n->startResult);
        __VDebug("\tPendingPropagation=<%d>", n->pendingPropagation);
        __VDebug("\tMTM=<%s> MS=<%s>", n->mtm, n->mts);
    }
    __VTrace("Exit printAllNodes");
}

void VntRccp::refreshConfig(RMSimpleResponseV1 *response) { response->simpleResponse(nullptr); }

void VntRccp::coordinatorElected(RMSimpleResponseV1 *response) {
    response->simpleResponse(nullptr);
}

void VntRccp::setClassAttributeValues(RMAttributeIdResponseV1 *response, rm_attribute_value *values,
                                      pv_uint32_t count) {
    // The one persistent class attribute is read-only: every value is
    // refused and nothing is written.
    checkSet(response, values, count);
    response->responseComplete();
}

void VntRccp::invokeClassAction(RMActionResponseV1 *response, pv_uint32_t actionId,
                                pv_structured_data_t *data) {
    using Action = void (VntRccp::*)(pv_structured_data_t *, RMActionResponseV1 *, pv_uint32_t);
    static const Action actions[] = {&VntRccp::caSetEEDCollect, &VntRccp::caGetEEDCollect,
                                     &VntRccp::caSetCallHome,   &VntRccp::caGetCallHome,
                                     &VntRccp::caSetPrune,      &VntRccp::caGetPrune,
                                     &VntRccp::caGetNodesInfo};
    if (actionId < sizeof actions / sizeof actions[0]) {
        (this->*actions[actionId])(data, response, actionId);
    } else {
        cu_error_t *e = pkg_common_error(SE_ERR_ACTION, "invokeClassAction", nullptr);
        response->actionErrorResponse(static_cast<int>(actionId), e);
        cu_rel_error_1(e);
    }
    response->responseComplete();
}

// An error status: the status as data, then an action error without a
// record.
void VntRccp::answerStatus(RMActionResponseV1 *r, pv_uint32_t id, pv_uint32_t status) {
    answerValues(r, id, {SValue::uint32(status)});
    if (status != kOk) r->actionErrorResponse(static_cast<int>(id), nullptr);
}

void VntRccp::startPropagation(pv_int32_t actionId, pv_int32_t setting, const char *mtm,
                               const char *mts, const char *errorClass) {
    auto *data = new _PropThreadData{};
    data->actionId = actionId;
    data->setting = setting;
    data->vnt = static_cast<VntRccp *>(getRmcp()->findRccpByName("ZEL.Vnt"));
    std::strncpy(data->mtm, mtm, sizeof data->mtm - 1);
    std::strncpy(data->mts, mts, sizeof data->mts - 1);
    std::strncpy(data->errorClass, errorClass, sizeof data->errorClass - 1);
    if (data->vnt == nullptr) {
        delete data;
        __VWarning("Failed to create PropagateThread!");
        return;
    }
    {
        std::lock_guard<std::mutex> hold(itsPropMutex);
        ++itsPropRunning;
    }
    try {
        std::thread(PropagateThread, data).detach();
    } catch (const std::system_error &) {
        delete data;
        propagationEnded();
        __VWarning("Failed to create PropagateThread!");
    }
}

void VntRccp::propagationEnded() {
    std::lock_guard<std::mutex> hold(itsPropMutex);
    --itsPropRunning;
    itsPropDone.notify_all();
}

void VntRccp::waitForPropagations() {
    std::unique_lock<std::mutex> hold(itsPropMutex);
    itsPropDone.wait(hold, [this] { return itsPropRunning == 0; });
}

// The machine's entry, made when it is new, changed by apply under the
// lock; false when it cannot be entered.
bool VntRccp::applyToMachine(const char *mtm, const char *mts,
                             const std::function<void(_CECState &)> &apply) {
    std::lock_guard<std::recursive_mutex> hold(itsLock);
    if (findCEC(mtm, mts) == nullptr) addCEC(mtm, mts);
    _CECState *cec = findCEC(mtm, mts);
    if (cec == nullptr) {
        __VWarning("Can't find CEC!");
        return false;
    }
    apply(*cec);
    return true;
}

// Fewer inputs than the action reads: the invalid-input answer.
bool VntRccp::tooFewInputs(const pv_structured_data_t *in, pv_uint32_t need, RMActionResponseV1 *r,
                           pv_uint32_t id) {
    if (in != nullptr && in->element_count >= need) return false;
    __VError("\tInvalid input.");
    answerStatus(r, id, kInvalid);
    return true;
}

void VntRccp::caSetEEDCollect(pv_structured_data_t *in, RMActionResponseV1 *r, pv_uint32_t id) {
    if (tooFewInputs(in, 4, r, id)) return;
    Inputs args{in};
    const char *mtm = args.text(0, true);
    const char *mts = args.text(1, true);
    const char *ec = args.text(2, false);
    pv_int64_t setting = -1;
    bool haveSetting = args.integer(3, &setting);
    bool fromOtherConsole = haveSetting && setting >= 10;
    if (fromOtherConsole) setting -= 10;
    if (mtm == nullptr || mts == nullptr || ec == nullptr || !haveSetting || setting < 0 ||
        setting > 1) {
        __VError("caSetEEDCollection: Invalid input.");
        return answerStatus(r, id, kInvalid);
    }
    unsigned char on = setting != 0 ? 1 : 0;
    bool entered = applyToMachine(mtm, mts, [&](_CECState &cec) {
        if (std::strcmp(ec, "OS") == 0) cec.eedOS = on;
        if (std::strcmp(ec, "CECCSP") == 0) cec.eedCECCSP = on;
        if (std::strcmp(ec, "SWITCH") == 0) cec.eedSWITCH = on;
        if (std::strcmp(ec, "CEC") == 0) cec.eedCEC = on;
        if (std::strcmp(ec, "BPA") == 0) cec.eedBPA = on;
        __VTrace("caSetEEDCollection: OS=%d CECCSP=%d", cec.eedOS, cec.eedCECCSP);
    });
    if (!entered) return answerStatus(r, id, kNoMachine);
    answerStatus(r, id, kOk);
    if (!fromOtherConsole) startPropagation(0, static_cast<pv_int32_t>(setting), mtm, mts, ec);
}

void VntRccp::caGetEEDCollect(pv_structured_data_t *in, RMActionResponseV1 *r, pv_uint32_t id) {
    if (tooFewInputs(in, 3, r, id)) return;
    Inputs args{in};
    const char *mtm = args.text(0, true);
    const char *mts = args.text(1, true);
    const char *ec = args.text(2, false);
    if (mtm == nullptr || mts == nullptr || ec == nullptr) {
        __VError("caGetEEDCollect: Invalid input.");
        return answerStatus(r, id, kInvalid);
    }
    int flag = 1;
    {
        std::lock_guard<std::recursive_mutex> hold(itsLock);
        GetEEDCollection(findCEC(mtm, mts), ec, &flag);
    }
    answerValues(r, id, {SValue::uint32(kOk), SValue::uint32(static_cast<pv_uint32_t>(flag))});
}

void VntRccp::caSetCallHome(pv_structured_data_t *in, RMActionResponseV1 *r, pv_uint32_t id) {
    if (tooFewInputs(in, 3, r, id)) return;
    Inputs args{in};
    const char *mtm = args.text(0, true);
    const char *mts = args.text(1, true);
    pv_int64_t setting = 0;
    if (mtm == nullptr || mts == nullptr || !args.integer(2, &setting)) {
        __VError("caSetCallHome: Invalid input.");
        return answerStatus(r, id, kInvalid);
    }
    bool fromOtherConsole = setting >= 10;
    if (fromOtherConsole) setting -= 10;
    if (!applyToMachine(mtm, mts, [&](_CECState &cec) { cec.callHome = setting != 0 ? 1 : 0; }))
        return answerStatus(r, id, kNoMachine);
    answerStatus(r, id, kOk);
    if (!fromOtherConsole) startPropagation(2, static_cast<pv_int32_t>(setting), mtm, mts, "");
}

void VntRccp::caGetCallHome(pv_structured_data_t *in, RMActionResponseV1 *r, pv_uint32_t id) {
    if (tooFewInputs(in, 2, r, id)) return;
    Inputs args{in};
    const char *mtm = args.text(0, true);
    const char *mts = args.text(1, true);
    if (mtm == nullptr || mts == nullptr) {
        __VError("caGetCallHome: Invalid input.");
        return answerStatus(r, id, kInvalid);
    }
    int flag = 1;
    {
        std::lock_guard<std::recursive_mutex> hold(itsLock);
        if (_CECState *cec = findCEC(mtm, mts); cec != nullptr)
            flag = cec->callHome;
        else
            __VDebug("caGetCallHome: Can't find MTMS.");
    }
    answerValues(r, id, {SValue::uint32(kOk), SValue::uint32(static_cast<pv_uint32_t>(flag))});
}

void VntRccp::caSetPrune(pv_structured_data_t *in, RMActionResponseV1 *r, pv_uint32_t id) {
    Inputs args{in};
    pv_int64_t console = 0, machine = 0;
    if (args.count() < 2 || !args.integer(0, &console) || !args.integer(1, &machine)) {
        __VError("\tInvalid input.");
        return answerStatus(r, id, kInvalid);
    }
    // Compared unsigned: a negative limit is a very large one.
    if (static_cast<pv_uint32_t>(console) > 89 && static_cast<pv_uint32_t>(machine) > 89)
        return answerStatus(r, id, kOk);
    __VWarning("caSetPrune: Invalid input.");
    answerStatus(r, id, kInvalid);
}

void VntRccp::caGetPrune(pv_structured_data_t *, RMActionResponseV1 *r, pv_uint32_t id) {
    answerValues(r, id, {SValue::uint32(kOk), SValue::uint32(90), SValue::uint32(90)});
}

void VntRccp::caGetNodesInfo(pv_structured_data_t *in, RMActionResponseV1 *r, pv_uint32_t id) {
    Inputs args{in};
    if (args.count() >= 2 && (!args.textOrMissing(0) || !args.textOrMissing(1))) {
        __VError("caGetNodesInfo: Invalid input.");
        return answerValues(r, id, {SValue::int32(static_cast<pv_int32_t>(kInvalid))});
    }
    const char *mtm = args.text(0, true);
    const char *mts = args.text(1, true);
    if (mtm == nullptr || mts == nullptr) {
        __VError("\tInvalid input.");
    } else {
        printAllNodes();
        bool all = mtm[0] == '\0' && mts[0] == '\0';
        std::vector<std::vector<SValue>> records;
        {
            std::lock_guard<std::recursive_mutex> hold(itsLock);
            for (const NodeSession *n : itsSessions) {
                if (n->state == NS_FREE || !(all || n->isMTMS(mtm, mts))) continue;
                records.push_back({SValue::int32(0), SValue::text(n->name), SValue::text(n->lparId),
                                   SValue::text(n->osType), SValue::text(n->osVersion),
                                   SValue::int32(n->state == NS_ACTIVE ? 1 : 0)});
            }
        }
        for (std::vector<SValue> &rec : records) answerValues(r, id, std::move(rec));
    }
    answerValues(r, id, {SValue::int32(1)});
}
