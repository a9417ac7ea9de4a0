// The group manager thread, its stubs for the client library, and the
// providers and subscribers it lists.
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <pv/dev_exception.h>
#include <pv/dev_group.h>
#include <pv/dev_trace.h>
#include <cstring>

namespace {

// Keeps the process registered with group services: the manager's run registers, dispatches
// notifications and registers again after the connection is lost. The client library calls the
// static stubs, which hand a notification to the manager in theGroupManager or to the provider
// whose token matches. Providers and subscribers are held in static arrays of fixed size, each
// with a count of the slots in use. A provider needs init before joinGroup, because the join
// request points to the attributes and the local name that init fills.
constexpr unsigned int kExceptions = 2;

// Wraps sleep, whose result does not fit the void function type of itsRetrySleeper.
void sleep_seconds(unsigned int s) { sleep(s); }

// Returns null when memory runs out, so the caller chooses the exception. The copy is released
// with delete[].
char *copy_text(const char *text) {
    std::size_t n = std::strlen(text) + 1;
    char *c = new (std::nothrow) char[n];
    if (c) std::memcpy(c, text, n);
    return c;
}

}  // namespace

// Works in both the manager and the provider, since each has a pItsTrace member.
#define GM_THROW(routine, code) \
    throw CExceptionV1(routine, code, __LINE__, __FILE__, pItsTrace, 0, kExceptions, 1)

// Static because the library's callbacks are plain functions without an object argument; the stubs
// reach the manager through this pointer.
CGroupManagerV1 *CGroupManagerV1::theGroupManager = nullptr;
std::atomic<CGroupManagerState> CGroupManagerV1::itsState{CGMUninitialized};
zo_gs_descriptor_t CGroupManagerV1::itsGSDescriptor = -1;
CGroupProviderV1 *CGroupManagerV1::itsGroupProviders[kMaxProviders];
int CGroupManagerV1::itsTotalProviders = 0;
CGroupSubscriberV1 *CGroupManagerV1::itsGroupSubscribers[kMaxSubscribers];
int CGroupManagerV1::itsTotalSubscribers = 0;
// Held as a pointer so that the wait between registration attempts can be replaced.
void (*CGroupManagerV1::itsRetrySleeper)(unsigned int) = sleep_seconds;

CGroupManagerV1::CGroupManagerV1(unsigned int giveUpInterval, std::size_t stackSize)
    : CRunnableV1(stackSize, 0, 1, 0),
      itsGiveUpInterval(giveUpInterval),
      pItsTrace(CTraceManagerV1::newComponent("_SDK", nullptr, 0)),
      itsSocketControl(ZO_GS_SOCKET_NO_SIGNAL),
      itsResponsiveness(),
      pItsDeactivateScriptPath(nullptr) {
    // The tables are static, so entries left by an earlier manager are forgotten here; they are
    // not deleted.
    for (auto &p : itsGroupProviders) p = nullptr;
    for (auto &s : itsGroupSubscribers) s = nullptr;
    itsTotalProviders = 0;
    itsTotalSubscribers = 0;
    theGroupManager = this;
    itsState = CGMUninitialized;
    // putenv keeps the pointer instead of copying the text, so the array must live as long as the
    // process. An automatic array would leave the environment pointing at a dead stack frame.
    static char domain[] = "PV_DOMAIN=1";
    int rc = putenv(domain);
    if (rc != 0) {
        theGroupManager = nullptr;
        CTraceManagerV1::deleteComponent(pItsTrace);
        GM_THROW("putenv", rc);
    }
}

CGroupManagerV1::~CGroupManagerV1() {
    // Comes before anything is deleted, because run and the callbacks it dispatches use the
    // provider table.
    syncStop();
    for (int i = 0; i < itsTotalProviders; ++i) {
        // The manager owns the providers still in the table; subscribers are not deleted. A
        // provider's destructor must not call deleteGroupProvider for itself, as that would shift
        // the slots under this loop.
        delete itsGroupProviders[i];
        itsGroupProviders[i] = nullptr;
    }
    itsTotalProviders = 0;
    delete[] pItsDeactivateScriptPath;
    if (theGroupManager == this) theGroupManager = nullptr;
    CTraceManagerV1::deleteComponent(pItsTrace);
}

void CGroupManagerV1::setResponsiveness(const zo_gs_responsiveness_t *responsiveness) {
    if (!responsiveness) GM_THROW("CGroupManager()", 1);
    // A copy, so the caller's structure need not outlive the call. It takes effect at the next
    // zo_gs_setup.
    itsResponsiveness = *responsiveness;
}

void CGroupManagerV1::setDeactivateScriptPath(const char *path) {
    // The new copy is made before the old path is deleted, so a failed allocation keeps the old
    // path. Passing null clears it.
    char *copy = path ? copy_text(path) : nullptr;
    if (path && !copy) GM_THROW("strcpy", 0);
    delete[] pItsDeactivateScriptPath;
    pItsDeactivateScriptPath = copy;
}

void CGroupManagerV1::initializeGroupServices() {
    zo_gs_rc_t rc = zo_gs_setup(8, 7, &itsGSDescriptor, itsSocketControl, &itsResponsiveness,
                                pItsDeactivateScriptPath, stubResponsivenessCallback,
                                stubDelayedErrorCallback, stubQueryCallback);
    // Any other result is thrown, which run takes as a failed attempt and tries again.
    if (rc != ZO_GS_OK) {
        itsState = CGMUninitialized;
        GM_THROW("zo_gs_init", rc);
    }
    itsState = CGMInitialized;
}

void *CGroupManagerV1::run(void *) {
    unsigned int left = itsGiveUpInterval;
    for (;;) {
        try {
            // True on the first pass and again after a lost connection, when the state was set
            // back to CGMInitializing.
            if (itsState != CGMInitialized) {
                itsState = CGMInitializing;
                initializeGroupServices();
            }
        } catch (const CExceptionV1 &) {
            // Gives a pending cancellation a place to end the thread between attempts, when no
            // dispatch is running.
            pthread_testcancel();
            itsRetrySleeper(1);
            // A give-up interval of 0 never runs out.
            if (itsGiveUpInterval != 0 && --left == 0) return nullptr;
            continue;
        }
        while (zo_gs_dispatch(ZO_GS_BLOCKING) == ZO_GS_OK) pthread_testcancel();
        // The connection is gone (the library has ended the registration).
        itsState = CGMInitializing;
    }
}

namespace {

// The count is also the index of the next free slot: with 2 entries the item goes to slot 2 and
// the count becomes 3. A full table is left unchanged. Duplicates are not detected, so an item
// added twice takes two slots.
template <typename T>
bool add_to(T **slots, int max, int *total, T *item) {
    if (*total >= max) return false;
    slots[(*total)++] = item;
    return true;
}

// Moves the later entries down so that no gap remains and their order is kept: A, B, C without A
// becomes B, C, null. Only the first match is removed, and the object itself is not deleted.
template <typename T>
bool delete_from(T **slots, int *total, T *item) {
    for (int i = 0; i < *total; ++i) {
        if (slots[i] != item) continue;
        for (int k = i; k + 1 < *total; ++k) slots[k] = slots[k + 1];
        slots[--*total] = nullptr;
        return true;
    }
    return false;
}

}  // namespace

// On true the manager takes over the provider and deletes it in its destructor. On false the table
// is full and the provider stays with the caller.
bool CGroupManagerV1::addGroupProvider(CGroupProviderV1 *provider) {
    bool ok = add_to(itsGroupProviders, kMaxProviders, &itsTotalProviders, provider);
    if (!ok) pItsTrace->recordString(0, 1, 0, "addGroupProvider: all provider slots are in use");
    return ok;
}

// After a successful removal the manager no longer deletes the provider, so that falls to the
// caller.
bool CGroupManagerV1::deleteGroupProvider(CGroupProviderV1 *provider) {
    return delete_from(itsGroupProviders, &itsTotalProviders, provider);
}

bool CGroupManagerV1::addGroupSubscriber(CGroupSubscriberV1 *subscriber) {
    bool ok = add_to(itsGroupSubscribers, kMaxSubscribers, &itsTotalSubscribers, subscriber);
    if (!ok)
        pItsTrace->recordString(0, 1, 0, "addGroupSubscriber: all subscriber slots are in use");
    return ok;
}

bool CGroupManagerV1::deleteGroupSubscriber(CGroupSubscriberV1 *subscriber) {
    return delete_from(itsGroupSubscribers, &itsTotalSubscribers, subscriber);
}

// The token of a provider is -1 until zo_gs_join stores one, so providers become distinguishable
// only by joining.
CGroupProviderV1 *CGroupManagerV1::findProvider(zo_gs_token_t token) {
    for (int i = 0; i < itsTotalProviders; ++i)
        if (itsGroupProviders[i] && itsGroupProviders[i]->getToken() == token)
            return itsGroupProviders[i];
    return nullptr;
}

zo_gs_callback_rc_t CGroupManagerV1::stubResponsivenessCallback(
    const zo_gs_responsiveness_notification_t *n) {
    // Once the manager is gone, the library still gets a regular answer.
    return theGroupManager ? theGroupManager->responsivenessCallback(n) : ZO_GS_CALLBACK_OK;
}

void CGroupManagerV1::stubQueryCallback(const zo_gs_query_notification_t *n) {
    if (theGroupManager) theGroupManager->queryCallback(n);
}

void CGroupManagerV1::stubDelayedErrorCallback(const zo_gs_delayed_error_notification_t *n) {
    if (theGroupManager) theGroupManager->delayedErrorCallback(n);
}

void CGroupManagerV1::stubAnnouncementCallback(const zo_gs_announcement_notification_t *n) {
    // Goes through the manager and not straight to a provider, because one of the announcements
    // concerns the whole connection.
    if (theGroupManager) theGroupManager->announcementCallback(n);
}

void CGroupManagerV1::stubNPhaseCallback(const zo_gs_n_phase_notification_t *n) {
    // A notification whose token matches no provider in the table is dropped. The three stubs
    // below work the same way.
    if (CGroupProviderV1 *p = findProvider(n->gs_provider_token)) p->nPhaseCallback(n);
}

void CGroupManagerV1::stubProtocolApprovedCallback(const zo_gs_approved_notification_t *n) {
    if (CGroupProviderV1 *p = findProvider(n->gs_provider_token)) p->protocolApprovedCallback(n);
}

void CGroupManagerV1::stubProtocolRejectedCallback(const zo_gs_rejected_notification_t *n) {
    if (CGroupProviderV1 *p = findProvider(n->gs_provider_token)) p->protocolRejectedCallback(n);
}

void CGroupManagerV1::stubMergeCallback(const zo_gs_merge_notification_t *n) {
    if (CGroupProviderV1 *p = findProvider(n->gs_provider_token)) p->mergeCallback(n);
}

zo_gs_callback_rc_t CGroupManagerV1::responsivenessCallback(
    const zo_gs_responsiveness_notification_t *) {
    // Answers OK to every notification without examining it.
    return ZO_GS_CALLBACK_OK;
}

void CGroupManagerV1::queryCallback(const zo_gs_query_notification_t *) {}

void CGroupManagerV1::delayedErrorCallback(const zo_gs_delayed_error_notification_t *n) {
    // These two kinds do not belong to a provider, so their request token must not be looked up
    // among the provider tokens.
    if (n->gs_protocol_type == ZO_GS_SUBSCRIPTION || n->gs_protocol_type == ZO_GS_RESPONSIVENESS)
        return;
    if (CGroupProviderV1 *p = findProvider(n->gs_request_token)) p->delayedErrorCallback(n);
}

void CGroupManagerV1::announcementCallback(const zo_gs_announcement_notification_t *n) {
    if (n->gs_summary_code == ZO_GS_GROUP_SERVICES_HAS_DIED_HORRIBLY) {
        // Only marks the loss. The new registration is made by run, once zo_gs_dispatch stops
        // returning ZO_GS_OK.
        itsState = CGMInitializing;
        return;
    }
    if (CGroupProviderV1 *p = findProvider(n->gs_provider_token)) p->announcementCallback(n);
}

// The attributes start zeroed, so the group name is null and the delete[] in the first init has
// nothing to free.
CGroupProviderV1::CGroupProviderV1()
    : itsToken(-1),
      itsGroupAttributes(),
      pItsTrace(CTraceManagerV1::newComponent("_SDK", nullptr, 0)),
      itsLocalName(),
      itsInstance(0) {}

CGroupProviderV1::~CGroupProviderV1() {
    delete[] itsGroupAttributes.gs_group_name;
    CTraceManagerV1::deleteComponent(pItsTrace);
}

void CGroupProviderV1::init(int instance, const zo_gs_group_attributes_t *a) {
    const char *name = a && a->gs_group_name ? a->gs_group_name : "";
    // A longer name would be cut to another group's name: refused.
    if (std::strlen(name) >= sizeof itsLocalName) GM_THROW("init", ZO_GS_NAME_TOO_LONG);
    // Allocated before any member changes, so a failure keeps the name and attributes of an
    // earlier init.
    char *copy = new (std::nothrow) char[32]();
    if (!copy) GM_THROW("strcpy", 0);
    std::strcpy(copy, name);
    // Clears what a longer earlier name would leave behind the new one.
    std::memset(itsLocalName, 0, sizeof itsLocalName);
    std::strcpy(itsLocalName, name);
    delete[] itsGroupAttributes.gs_group_name;
    itsGroupAttributes.gs_group_name = copy;
    itsGroupAttributes.gs_sizeof_group_attributes = 40;
    itsGroupAttributes.gs_version = a->gs_version;
    itsGroupAttributes.gs_client_version = a->gs_client_version;
    itsGroupAttributes.gs_batch_control = a->gs_batch_control;
    itsGroupAttributes.gs_num_phases = a->gs_num_phases;
    itsGroupAttributes.gs_source_reflection_num_phases = a->gs_source_reflection_num_phases;
    itsGroupAttributes.gs_group_default_vote = a->gs_group_default_vote;
    itsGroupAttributes.gs_merge_control = a->gs_merge_control;
    itsGroupAttributes.gs_time_limit = a->gs_time_limit;
    itsGroupAttributes.gs_source_reflection_time_limit = a->gs_source_reflection_time_limit;
    // Only the pointer is taken, unlike the group name, so the caller's source name must stay
    // valid as long as these attributes are in use.
    itsGroupAttributes.gs_source_group_name = a->gs_source_group_name;
    itsInstance = instance;
}

void CGroupProviderV1::joinGroup() {
    // Zeroed first, so request fields not set below do not hold stack contents.
    zo_gs_proposal_info_t info{};
    zo_gs_join_request_t &j = info.gs_join_request;
    j.gs_group_attributes = &itsGroupAttributes;
    // Narrowed to 16 bits, so the instance has to lie between -32768 and 32767; 40000 would arrive
    // as -25536.
    j.gs_provider_instance = static_cast<int16_t>(itsInstance);
    j.gs_provider_local_name = itsLocalName;
    // The library takes plain function pointers, so these are static stubs that find this provider
    // by its token. The provider therefore has to be in the manager's table to be notified.
    j.gs_n_phase_protocol_callback = CGroupManagerV1::stubNPhaseCallback;
    j.gs_protocol_approved_callback = CGroupManagerV1::stubProtocolApprovedCallback;
    j.gs_protocol_rejected_callback = CGroupManagerV1::stubProtocolRejectedCallback;
    j.gs_announcement_callback = CGroupManagerV1::stubAnnouncementCallback;
    j.gs_merge_callback = CGroupManagerV1::stubMergeCallback;
    // The library writes the token straight into itsToken, the value that findProvider compares.
    zo_gs_rc_t rc = zo_gs_join(&itsToken, &info);
    if (rc != ZO_GS_OK) GM_THROW("zo_gs_join", rc);
}

void CGroupProviderV1::leaveGroup(zo_gs_num_phases_t phases, unsigned short timeLimit,
                                  unsigned int leaveCode) {
    zo_gs_proposal_info_t info{};
    info.gs_leave_request.gs_num_phases = phases;
    info.gs_leave_request.gs_time_limit = timeLimit;
    info.gs_leave_request.gs_leave_code = leaveCode;
    // Needs the token from joinGroup. itsToken is not reset here, so notifications that follow the
    // request still find this provider.
    zo_gs_rc_t rc = zo_gs_leave(itsToken, &info);
    if (rc != ZO_GS_OK) GM_THROW("zo_gs_leave", rc);
}

// In this class the provider callbacks have no effect: they send no vote and change no state, so a
// notification routed here is simply ignored.
void CGroupProviderV1::nPhaseCallback(const zo_gs_n_phase_notification_t *) {}
void CGroupProviderV1::protocolApprovedCallback(const zo_gs_approved_notification_t *) {}
void CGroupProviderV1::protocolRejectedCallback(const zo_gs_rejected_notification_t *) {}
void CGroupProviderV1::announcementCallback(const zo_gs_announcement_notification_t *) {}
void CGroupProviderV1::mergeCallback(const zo_gs_merge_notification_t *) {}
void CGroupProviderV1::delayedErrorCallback(const zo_gs_delayed_error_notification_t *) {}
