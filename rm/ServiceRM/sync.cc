// Synchronisation of service events from a partition to the console: the
// partition's events newer than the console knows are copied when its
// session opens, and its change events keep the console's copies current.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "service_rm.h"

namespace {

int libraryQuery(mc_sess_hndl_t session, mc_query_rsp_t **responses, pv_uint32_t *count,
                 const pv_char_t *className, const pv_char_t *select, const pv_char_t *const *names,
                 pv_uint32_t nameCount) {
    return mc_query_p_select_bp_1(session, responses, count, className, select, names, nameCount);
}
int libraryClassAction(mc_sess_hndl_t session, mc_class_action_rsp_t **responses,
                       pv_uint32_t *count, const pv_char_t *className, const pv_char_t *action,
                       const pv_structured_data_t *data) {
    return mc_invoke_class_action_bp_1(session, responses, count, className, action, data);
}
int libraryRegister(mc_sess_hndl_t session, mc_reg_rsp_t **response, mc_reg_opts_t options,
                    const pv_char_t *className, const pv_char_t *select,
                    const pv_char_t *const *names, pv_uint32_t nameCount, const pv_char_t *expr,
                    const pv_char_t *rearm, mc_event_cb_t *callback, void *token) {
    return mc_reg_event_select_bp_1(session, response, options, className, select, names, nameCount,
                                    expr, rearm, callback, token);
}

const SValue *attrValue(const mc_attribute_t *attrs, pv_uint32_t count, const char *name,
                        SValue &out) {
    for (pv_uint32_t i = 0; i < count; ++i)
        if (attrs[i].mc_at_name != nullptr && std::strcmp(attrs[i].mc_at_name, name) == 0) {
            out = fromPv(attrs[i].mc_at_dtype, attrs[i].mc_at_value);
            return &out;
        }
    return nullptr;
}

ServiceEventRccp *seOf(VntRccp *vnt) {
    return static_cast<ServiceEventRccp *>(vnt->getRmcp()->findRccpByName("ZEL.ServiceEvent"));
}

// The peer's answer to "getHighestChangeCounter" for the machine, class
// and partition; nothing when the call or its answer failed.
std::optional<pv_uint32_t> askHighestChangeCounter(mc_sess_hndl_t session, const char *mtm,
                                                   const char *mts, const char *errorClass,
                                                   const char *lpar, const char *peer) {
    pv_value_t in = toPv(SValue::sd(
        {SValue::text(mtm), SValue::text(mts), SValue::text(errorClass), SValue::text(lpar)}));
    mc_class_action_rsp_t *responses = nullptr;
    pv_uint32_t count = 0;
    int rc = vntCalls.invokeClassAction(session, &responses, &count, "ZEL.ServiceEvent",
                                        "getHighestChangeCounter", in.ptr_sd);
    freePv(PV_SD_PTR, &in);
    std::optional<pv_uint32_t> out;
    if (rc != 0)
        __VWarning("getHiChangeCounter%s failed rc=%d", peer, rc);
    else if (responses == nullptr || count == 0 || responses[0].mc_count == 0 ||
             responses[0].mc_data[0] == nullptr || responses[0].mc_data[0]->element_count == 0)
        __VWarning("Invalid getHiChangeCounter data");
    else
        out = responses[0].mc_data[0]->elements[0].value.val_uint32;
    if (responses != nullptr) vntCalls.freeResponse(responses);
    return out;
}

}  // namespace

VntClientCalls vntCalls = {libraryQuery,           libraryClassAction,     libraryRegister,
                           mc_free_response_1,     mc_start_session_1,     mc_end_session_1,
                           mc_query_p_handle_bp_1, mc_query_d_handle_bp_1, mc_reg_class_event_bp_1,
                           mc_dispatch_1};

const pv_char_t *const kExchangedNames[12] = {
    "ChangeCounter",     "TYKId",      "TYKName",    "Status",        "ErrLogLabel",
    "CallHomeCandidate", "CalledHome", "CEComments", "CECommentsNew", "FRUList",
    "FRUListAdditional", "Nodes"};

void __CreateLocalSE(VntRccp *vnt, const mc_attribute_t *attrs, pv_uint32_t count) {
    if (count < 1) {
        __VError("\tInvalid attr count=%d", static_cast<int>(count));
        return;
    }
    ServiceEventRccp *se = seOf(vnt);
    if (se == nullptr) return;
    // The ids are this class's own, found by name: a peer's ids are not
    // trusted to match.
    std::vector<rm_attribute_value> values;
    for (pv_uint32_t i = 0; i < count; ++i) {
        if (attrs[i].mc_at_name == nullptr) continue;
        for (pv_uint32_t id = 1; id < SE_NumAttrs; ++id)
            if (std::strcmp(attrs[i].mc_at_name, serviceEventAttrName(id)) == 0)
                values.push_back({id, attrs[i].mc_at_dtype, attrs[i].mc_at_value});
    }
    cu_error_t *error = nullptr;
    se->intDefineResource(values.data(), static_cast<pv_uint32_t>(values.size()), &error);
    if (error != nullptr) {
        __VWarning("__CreateLocalSE: the event was refused");
        cu_rel_error_1(error);
    }
}

void VntRccp::DoSyncSE(mc_sess_hndl_t session, const char *errorClass, pv_uint32_t localHighest,
                       pv_uint32_t remoteHighest) {
    if (remoteHighest <= localHighest) return;
    // One query for the whole range, applied from the highest counter down:
    // asking again below each answer returned every lower event each time.
    char select[128];
    if (std::strcmp(errorClass, "CECCSP") == 0)
        std::snprintf(select, sizeof select,
                      "ChangeCounter>%u && ChangeCounter<=%u && Nodes[0].ErrorClass=='CECCSP'",
                      localHighest, remoteHighest);
    else
        std::snprintf(select, sizeof select, "ChangeCounter>%u && ChangeCounter<=%u", localHighest,
                      remoteHighest);
    mc_query_rsp_t *responses = nullptr;
    pv_uint32_t count = 0;
    int rc = vntCalls.queryPSelect(session, &responses, &count, "ZEL.ServiceEvent", select,
                                   kExchangedNames, 12);
    if (rc != 0 || responses == nullptr) {
        __VWarning("mc_query_p_select_bp failed rc=%d", rc);
        if (responses != nullptr) vntCalls.freeResponse(responses);
        return;
    }
    std::vector<std::pair<pv_uint32_t, pv_uint32_t>> order;  // counter, response
    for (pv_uint32_t i = 0; i < count; ++i) {
        const mc_query_rsp_t &r = responses[i];
        SValue counter;
        if (r.mc_error.mc_errnum != 0 || r.mc_attr_count == 0 ||
            attrValue(r.mc_attrs, r.mc_attr_count, "ChangeCounter", counter) == nullptr) {
            __VDebug("No more remote SE attr_cnt=%d", static_cast<int>(r.mc_attr_count));
            continue;
        }
        if (counter.u32() <= localHighest || counter.u32() > remoteHighest) {
            __VWarning("Bad new ChangeCounter value!");
            continue;
        }
        order.emplace_back(counter.u32(), i);
    }
    std::sort(order.begin(), order.end(), [](const auto &a, const auto &b) { return a > b; });
    for (const auto &[counter, i] : order)
        __CreateLocalSE(this, responses[i].mc_attrs, responses[i].mc_attr_count);
    vntCalls.freeResponse(responses);
}

void VntRccp::UpdateLocalSessionSE(NodeSession *slot, const char *errorClass) {
    mc_sess_hndl_t session;
    std::string mtm, mts, lpar;
    {
        std::lock_guard<std::recursive_mutex> hold(itsLock);
        session = slot->session;
        mtm = slot->mtm;
        mts = slot->mts;
        lpar = slot->lparId;
    }
    std::optional<pv_uint32_t> remote =
        askHighestChangeCounter(session, mtm.c_str(), mts.c_str(), errorClass, lpar.c_str(), "");
    if (remote) DoSyncSE(session, errorClass, 0, *remote);
}

void VntRccp::syncWithManagedNode(NodeSession *slot) {
    {
        std::lock_guard<std::recursive_mutex> hold(itsLock);
        slot->eventDuringSync = 1;
    }
    for (;;) {
        {
            std::lock_guard<std::recursive_mutex> hold(itsLock);
            if (!slot->eventDuringSync) break;
            slot->eventDuringSync = 0;
            slot->synchronising = 1;
        }
        UpdateLocalSessionSE(slot, "OS");
        std::lock_guard<std::recursive_mutex> hold(itsLock);
        slot->synchronising = 0;
    }
    RegisterSEvent(slot);
}

void VntRccp::RegisterSEvent(NodeSession *slot) {
    mc_sess_hndl_t session;
    {
        std::lock_guard<std::recursive_mutex> hold(itsLock);
        slot->changeToken = {23, this, slot};
        slot->changedNamesToken = {24, this, slot};
        session = slot->session;
    }
    struct {
        const char *expr;
        _EventCBack *token;
        int n;
    } regs[2] = {{"ConfigChanged", &slot->changeToken, 1},
                 {"ConfigChangedName.Count > 0", &slot->changedNamesToken, 2}};
    for (const auto &r : regs) {
        mc_reg_rsp_t *response = nullptr;
        int rc = vntCalls.regEventSelect(session, &response, MC_REG_OPTS_IMMED_EVAL,
                                         "ZEL.ServiceEvent", nullptr, kExchangedNames, 12, r.expr,
                                         nullptr, __SEConfigChanged_event_cb, r.token);
        if (rc != 0)
            __VWarning("mc_reg_event_select_bp.%d failed rc=%d", r.n, rc);
        else if (response != nullptr && response->mc_error.mc_errnum != 0)
            __VWarning("mc_reg_event_select_bp.%d failed errnum=%d, msg=%s", r.n,
                       response->mc_error.mc_errnum,
                       response->mc_error.mc_error_msg ? response->mc_error.mc_error_msg : "");
        if (response != nullptr) vntCalls.freeResponse(response);
    }
}

void __SEConfigChanged_event_cb(mc_sess_hndl_t, mc_event_t *event, void *token) {
    auto *t = static_cast<_EventCBack *>(token);
    if (t == nullptr || t->vnt == nullptr || t->slot == nullptr || event == nullptr) {
        if (event != nullptr) vntCalls.freeResponse(event);
        return;
    }
    VntRccp *vnt = t->vnt;
    {
        std::lock_guard<std::recursive_mutex> hold(vnt->getLock());
        if (t->slot->synchronising) {
            // The synchronisation repeats and takes this change with it.
            t->slot->eventDuringSync = 1;
            __VTrace("SYNC IN PROGRESS");
            vntCalls.freeResponse(event);
            return;
        }
        if (t->slot->workingState != NS_WORK_WORKING) {
            __VDebug("event dropped: partition not working");
            vntCalls.freeResponse(event);
            return;
        }
    }
    pv_int32_t error = event->mc_error.mc_errnum;
    if (t->kind == 23) {
        if (error == 0 && event->mc_attr_count > 1)
            __CreateLocalSE(vnt, event->mc_attrs + 1, event->mc_attr_count - 1);
        else if (error == 0x40004)
            __VTrace("The service event manager of the partition is down");
        else if (error == 0x40002)
            __VTrace("ConfigChanged event error 0x40002");
        else if (error != 0)
            __VWarning("Unrecognized SE Event...");
    } else if (t->kind == 24) {
        if (error == 0 && !(event->mc_event_flags & MC_EVENT_EXPR_FALSE) &&
            event->mc_attr_count > 0) {
            SValue changed = fromPv(event->mc_attrs[0].mc_at_dtype, event->mc_attrs[0].mc_at_value);
            static const char *const kTaken[] = {
                "Status",     "FRUListNew", "CECommentsNew",     "Nodes",
                "CEComments", "FRUList",    "FRUListAdditional", "CalledHome"};
            int listed = 0;
            if (changed.items.size() >= 2 && changed.items[0].u32() > 0)
                for (const SValue &name : changed.items[1].items)
                    for (const char *taken : kTaken)
                        if (name.present && name.str == taken) ++listed;
            ServiceEventRccp *se = seOf(vnt);
            if (listed == 0)
                __VTrace("\tRedundant ConfigChangedName event!");
            else if (se != nullptr)
                se->intChangeResource(&event->mc_attrs[0], event->mc_attrs + 1,
                                      event->mc_attr_count - 1);
        }
    } else {
        __VTrace("\tUnrecognized ev_type=%d!", t->kind);
    }
    vntCalls.freeResponse(event);
}

namespace {

// A short session to the other console of the machine: 0 and its handle,
// or the start's result.
int otherConsoleSession(const char *address, mc_sess_hndl_t *session) {
    pv_contact_t contact{};
    contact.type = PV_CONTACT_IP;
    contact.point.IP_point.name = const_cast<char *>(address);
    int rc = vntCalls.startSession(&contact, 1, MC_SESSION_OPTS_LOCAL_SCOPE, session);
    if (rc != 0) __VWarning("mc_start_session(%s) failed rc=%d.", address, rc);
    return rc;
}

}  // namespace

void VntRccp::syncWithOtherTYKs() {
    for (int i = 0; i < getCECArrSize(); ++i) {
        _CECState *c = findCEC(i);
        if (c == nullptr) continue;
        char mtm[25], mts[25];
        {
            std::lock_guard<std::recursive_mutex> hold(itsLock);
            if (!c->occupied || c->otherSynced) continue;
            std::memcpy(mtm, c->mtm, sizeof mtm);
            std::memcpy(mts, c->mts, sizeof mts);
        }
        int mask = getTYKInfo(mtm, mts);
        {
            std::lock_guard<std::recursive_mutex> hold(itsLock);
            c->infoMask = mask;
        }
        if (mask & 2) syncWithOneTYK(mtm, mts);
    }
}

void VntRccp::syncWithOneTYK(const char *mtm, const char *mts) {
    char address[25];
    {
        std::lock_guard<std::recursive_mutex> hold(itsLock);
        _CECState *c = findCEC(mtm, mts);
        if (c == nullptr) {
            __VWarning("syncWithOneTYK: machine %s*%s is not in the table", mtm, mts);
            return;
        }
        if (!c->occupied || c->otherSynced) return;
        std::memcpy(address, c->otherTykAddress, sizeof address);
        address[sizeof address - 1] = '\0';
    }
    mc_sess_hndl_t session{};
    if (otherConsoleSession(address, &session) != 0) return;
    std::optional<pv_uint32_t> remote =
        askHighestChangeCounter(session, mtm, mts, "CECCSP", "", "(TYK2)");
    auto *se = static_cast<ServiceEventRccp *>(getRmcp()->findRccpByName("ZEL.ServiceEvent"));
    if (remote && *remote > 0 && se != nullptr)
        DoSyncSE(session, "CECCSP", se->intGetHighestChangeCounter("", "", "CECCSP", ""), *remote);
    vntCalls.endSession(session);
    std::lock_guard<std::recursive_mutex> hold(itsLock);
    if (_CECState *c = findCEC(mtm, mts)) c->otherSynced = 1;
}

void VntRccp::propagateToOtherTYK(const _PropThreadData &data) {
    char address[25];
    pv_int32_t callHome;
    {
        std::lock_guard<std::recursive_mutex> hold(itsLock);
        _CECState *c = findCEC(data.mtm, data.mts);
        if (c == nullptr) {
            __VError("propagateToOtherTYK: no machine");
            return;
        }
        std::memcpy(address, c->otherTykAddress, sizeof address);
        address[sizeof address - 1] = '\0';
        callHome = c->callHome;
    }
    mc_sess_hndl_t session{};
    if (otherConsoleSession(address, &session) != 0) return;
    // The added 10 makes the other console apply the setting without
    // sending it back.
    SValue in = data.actionId == 0
                    ? SValue::sd({SValue::text(data.mtm), SValue::text(data.mts),
                                  SValue::text(data.errorClass), SValue::int32(data.setting + 10)})
                    : SValue::sd({SValue::text(data.mtm), SValue::text(data.mts),
                                  SValue::int32(callHome + 10)});
    const char *action = data.actionId == 0 ? "setEEDCollection" : "setCallHome";
    pv_value_t cell = toPv(in);
    mc_class_action_rsp_t *responses = nullptr;
    pv_uint32_t count = 0;
    int rc =
        vntCalls.invokeClassAction(session, &responses, &count, "ZEL.Vnt", action, cell.ptr_sd);
    freePv(PV_SD_PTR, &cell);
    if (rc != 0) __VWarning("%s(TYK2) failed rc=%d", action, rc);
    if (responses != nullptr) vntCalls.freeResponse(responses);
    vntCalls.endSession(session);
}
