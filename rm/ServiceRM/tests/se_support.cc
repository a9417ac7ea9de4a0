// The shared part of the service event tests.
#include "se_support.h"

#include <pv/testing/cu_error.h>

#include <pv/testing/trace_records.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

namespace pv::rmf {
// SetUp points this hook at fakeCluster and TearDown puts cu_get_cluster_info_1 back, so the fixed
// cluster below is seen only while a test runs.
extern int (*clusterInfo)(cu_cluster_info_t *info);
}

namespace setest {

namespace {

// The name "XK" has to agree with the /var/pv/XK directories that SetUp clears and creates.
// Clearing the record first leaves the fields not set here at zero.
int fakeCluster(cu_cluster_info_t *info) {
    *info = cu_cluster_info_t{};
    std::strcpy(info->cu_cluster_ID, "id-1");
    std::strcpy(info->cu_cluster_name, "XK");
    info->cu_node_number = 7;
    return 0;
}

// Each record type R gets one zeroed static record, which gives the response base classes a
// non-null address that outlives every response object. Objects of the same response type share
// it.
template <class R>
R *dummy() {
    static R record{};
    return &record;
}

}  // namespace

// A null error gives the default Err, with id 0, message 0 and empty texts, which is how the tests
// recognise success. The texts are held in strings of their own, so the result stays usable after
// the caller releases e.
Err errOf(const cu_error_t *e) {
    Err r;
    if (e == nullptr) return r;
    r.id = e->cu_error_id;
    r.msg = e->cu_msg_num;
    r.text = e->cu_msg_default != nullptr ? e->cu_msg_default : "";
    r.rendered = pv::testing::message_text(e);
    return r;
}

DefineResp::DefineResp() : RMDefineResourceResponseV1(dummy<rm_define_resource_response>()) {}
// A null handle leaves the previous one in place, while error is replaced on each call. Check
// calls as well when a test must tell one answer from several.
int DefineResp::defineResourceResponse(pv_resource_handle_t *h, cu_error_t *e) {
    ++calls;
    if (h != nullptr) handle = *h;
    error = errOf(e);
    return 0;
}

UndefineResp::UndefineResp()
    : RMUndefineResourcesResponseV1(dummy<rm_undefine_resources_response>()) {}
int UndefineResp::undefineResourcesResponse(pv_resource_handle_t *, cu_error_t *e) {
    answers.push_back(errOf(e));
    return 0;
}

IdResp::IdResp() : RMAttributeIdResponseV1(dummy<rm_attribute_id_response>()) {}
int IdResp::attributeIdResponse(int id, cu_error_t *e) {
    answers.push_back({id, errOf(e)});
    return 0;
}

ValueResp::ValueResp() : RMAttributeValueResponseV1(dummy<rm_attribute_value_response>()) {}
int ValueResp::attributeValueResponse(rm_attribute_value *v, unsigned int n) {
    // Each value is converted by the type tag it arrived with, so one answer may mix types. With n
    // at 0 nothing is recorded.
    for (unsigned int i = 0; i < n; ++i)
        values.push_back({v[i].rm_attribute_id, fromPv(v[i].rm_data_type, v[i].rm_value)});
    return 0;
}
int ValueResp::attributeValueErrorResponse(int id, cu_error_t *e) {
    errors.push_back({id, errOf(e)});
    return 0;
}

ActionResp::ActionResp() : RMActionResponseV1(dummy<rm_action_response>()) {}
int ActionResp::actionResponse(int, pv_structured_data_t *d) {
    // fromPv takes a tagged value, so the bare pointer is wrapped in a pv_value_t first.
    pv_value_t v{};
    v.ptr_sd = d;
    data.push_back(fromPv(PV_SD_PTR, v));
    return 0;
}
int ActionResp::actionErrorResponse(int, cu_error_t *e) {
    errors.push_back(errOf(e));
    return 0;
}

SValue nodeElement(const NodeSpec &n) {
    // Every field starts as empty text, so an index that is not assigned below still holds a valid
    // value.
    std::vector<SValue> f(N_NumFields, SValue::text(""));
    f[N_ErrorClass] = SValue::text(n.errorClass);
    // The machine type and serial of the CEC are arrays with one element, unlike the plain texts
    // of the device fields below.
    f[N_CecMT] = SValue::array(PV_CHAR_PTR_ARRAY, {SValue::text(n.mt)});
    f[N_CecMS] = SValue::array(PV_CHAR_PTR_ARRAY, {SValue::text(n.ms)});
    f[N_DevMT] = SValue::text(n.devMT);
    f[N_DevMS] = SValue::text(n.devMS);
    f[N_ErrorCode] = SValue::text(n.errorCode);
    f[N_ReportingLocCode] = SValue::text(n.loc);
    f[N_PartitionId] = SValue::text(n.partitionId);
    f[N_PartitionName] = SValue::text(n.partitionName);
    f[N_OSType] = SValue::text(n.osType);
    f[N_OrigTimestamp] = SValue::text(n.orig);
    f[N_LastTimestamp] = SValue::text(n.last);
    f[N_ErrLogSeqNum] = SValue::uint32(n.seq);
    f[N_DuplicateCount] = SValue::uint32(n.dup);
    f[N_ResourceHandle] = SValue::handle(n.handle);
    // From index 20 to the end the placeholder text gives way to an empty string array, so the
    // element has the right type there even though no test data is supplied.
    for (size_t i = 20; i < N_NumFields; ++i) f[i] = SValue::array(PV_CHAR_PTR_ARRAY, {});
    return SValue::sd(f);
}

SValue nodesOf(std::vector<NodeSpec> nodes) {
    std::vector<SValue> e;
    for (const NodeSpec &n : nodes) e.push_back(nodeElement(n));
    return SValue::array(PV_SD_PTR_ARRAY, e);
}

// The fields are matched by position, so their order matters; only the first, second and last come
// from the caller.
SValue fru(const std::string &loc, const std::string &part, const std::string &ref) {
    return SValue::sd({SValue::text(loc), SValue::text(part), SValue::text("No"), SValue::text(""),
                       SValue::text(""), SValue::text(ref)});
}

SValue fruList(std::vector<SValue> elements) { return SValue::array(PV_SD_PTR_ARRAY, elements); }

// Sends the value under its own type. The overload with a type argument lets a test declare
// another one.
Input &Input::add(pv_uint32_t id, const SValue &v) { return add(id, v.type, v); }
Input &Input::add(pv_uint32_t id, pv_data_type_t type, const SValue &v) {
    values_.push_back({id, type, toPv(v)});
    return *this;
}
Input::~Input() {
    for (rm_attribute_value &v : values_) freePv(v.rm_data_type, &v.rm_value);
}

// A null status or frus leaves the attribute out of the input altogether, which is a different
// case from sending it empty.
Input event(const NodeSpec &n, const char *status, const SValue *frus) {
    Input in;
    in.add(SE_CallHomeCandidate, SValue::text("Yes")).add(SE_Nodes, nodesOf({n}));
    if (status != nullptr) in.add(SE_Status, SValue::text(status));
    if (frus != nullptr) in.add(SE_FRUList, *frus);
    return in;
}

void SeTest::SetUp() {
    TraceTest::SetUp();
    levels("_RMF:*=1,_SED:*=1");
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing, whereas the create calls below
    // do throw and stop the test.
    std::filesystem::remove_all("/var/pv/XK/registry", ec);
    std::filesystem::create_directories("/var/pv/XK/registry/local_tree");
    std::filesystem::create_directories("/var/pv/lck");  // the id generator's lock
    // The hooks, the clock and the class ids are all in place before restart() builds the manager
    // at the end.
    pv::rmf::clusterInfo = fakeCluster;
    // The prune's clock stands a week after the events of the tests.
    seClock = [] {
        struct tm when {};
        strptime("01/10/2020 00:00:00", "%m/%d/%Y %H:%M:%S", &when);
        // With -1 mktime itself works out whether daylight saving applies. NodeSpec's default
        // time, 01/02/2020 10:00, lies 7 days and 14 hours before this clock.
        when.tm_isdst = -1;
        return static_cast<pv_int64_t>(mktime(&when));
    };
    fake = std::make_unique<rmftest::FakeLibrary>();
    fake->classIds["ZEL.ServiceEvent"] = 19;
    fake->classIds["ZEL.Vnt"] = 20;
    restart();
}

// On the first call rmcp is null and the delete does nothing. Later calls replace se and vnt too,
// so pointers a test took from the old manager must be fetched again. A failed assertion here
// returns only from this function, not from a test that calls it.
void SeTest::restart() {
    delete rmcp;
    rmcp = new ServiceRMRmcp("ZEL.ServiceRM", 1);
    cu_error_t *e = nullptr;
    se = static_cast<ServiceEventRccp *>(rmcp->createRCCP("ZEL.ServiceEvent", &e));
    vnt = static_cast<VntRccp *>(rmcp->createRCCP("ZEL.Vnt", &e));
    ASSERT_NE(se, nullptr);
    ASSERT_NE(vnt, nullptr);
}

// The manager goes first, while the library double, the cluster hook and the fixed clock it was
// built with are still in place. eedRead is reset although SetUp never sets it, so that a
// replacement made by one test cannot reach the next.
void SeTest::TearDown() {
    delete rmcp;
    rmcp = nullptr;
    fake.reset();
    pv::rmf::clusterInfo = cu_get_cluster_info_1;
    seClock = [] { return static_cast<pv_int64_t>(std::time(nullptr)); };
    eedRead = ::read;
    TraceTest::TearDown();
}

std::vector<std::string> SeTest::sedStrings() {
    std::vector<std::string> out;
    for (const auto &r : pv::testing::read_trace(path_))
        if (r.component == "_SED" && r.id == 0xffffffffu)
            for (const auto &s : r.strings) out.push_back(s);
    return out;
}

// An error handed back through e goes to the caller's Err, if one is given, and is released either
// way. A thrown error is not expected: it is recorded as a failure with its message, released and
// thrown on.
pv_resource_handle_t SeTest::define(Input &in, Err *error) {
    cu_error_t *e = nullptr;
    pv_resource_handle_t h{};
    try {
        h = se->intDefineResource(in.data(), in.size(), &e);
    } catch (const CErrorExceptionV1 &x) {
        cu_error_t *held = x.getError();
        ADD_FAILURE() << x.what() << ": " << rmftest::message_of(held);
        cu_rel_error_1(held);
        throw;
    }
    if (error != nullptr) *error = errOf(e);
    if (e != nullptr) cu_rel_error_1(e);
    return h;
}

std::vector<pv_resource_handle_t> SeTest::handles() {
    std::vector<pv_resource_handle_t> out;
    // The row count is read once and the metadata freed before the loop, so the table must not
    // change while the handles are collected.
    RMTableMetadata *md = se->getTable()->getMetadata(0);
    pv_int32_t rows = md->number_of_rows;
    se->getTable()->freeMetadata(md);
    for (pv_int32_t r = 0; r < rows; ++r) {
        pv_value_t h{};
        se->getTable()->getFieldByIndex(r, "ResourceHandle", &h);
        // The handle is copied out before its memory is freed.
        out.push_back(*h.ptr_rsrc_handle);
        freePv(PV_RSRC_HANDLE_PTR, &h);
    }
    return out;
}

SValue SeTest::field(const pv_resource_handle_t &h, pv_uint32_t id) {
    // The key value needs a non-const pointer, hence the local copy of the handle.
    pv_resource_handle_t key = h;
    pv_value_t k{}, v{};
    k.ptr_rsrc_handle = &key;
    // The definition at index id supplies both the type and the column name. The same type serves
    // to convert the value and to free it.
    pv_data_type_t type = serviceEventResourceDefs()[id].dataType;
    se->getTable()->getFieldByKey(k, PV_RSRC_HANDLE_PTR, serviceEventResourceDefs()[id].pName, &v);
    SValue out = fromPv(type, v);
    freePv(type, &v);
    return out;
}

// id indexes both arrays below and must be 0, 1 or 2; nodeTable() passes 1 for "NodeTable". The
// value is read from row 0 of the class table.
SValue SeTest::classField(int id) {
    const pv_data_type_t types[3] = {PV_UINT32, PV_SD_PTR_ARRAY, PV_UINT32};
    const char *names[3] = {"Variety", "NodeTable", "CollectEED"};
    pv_value_t v{};
    se->getClassTable()->getFieldByIndex(0, names[id], &v);
    SValue out = fromPv(types[id], v);
    freePv(types[id], &v);
    return out;
}

}  // namespace setest
