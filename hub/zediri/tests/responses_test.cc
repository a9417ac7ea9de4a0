// Client response blocks, the error part and the other shared record pieces.
#include <cstdlib>
#include <thread>
#include <vector>

#include "errors.h"
#include "mc_test.h"
#include "responses.h"

namespace {

// A response buffer built field by field; offsets count from its start.
struct Rsp {
    // The buffer starts zeroed, so a field that no test writes reads as 0. For an offset field
    // that means offset 0, which is not the same as the absent mark HUBCP_NO_OFFSET.
    std::vector<uint8_t> bytes;
    explicit Rsp(uint32_t len) : bytes(len, 0) {
        put(0, len);
        put(4, HUBCP_CMD_ENUMERATE_RESOURCES);
        // Byte 20 holds the data area's offset. It is marked absent here, and a test that needs a
        // data area overwrites it together with the length at 24.
        put(20, HUBCP_NO_OFFSET);
    }
    // Writes one 32-bit word in host byte order. memcpy keeps it free of alignment rules; at + 4
    // must not pass the length given to the constructor.
    void put(size_t at, uint32_t v) { memcpy(&bytes[at], &v, 4); }
    // Copies the terminating NUL too, so "fid1" at 56 fills bytes 56 to 60 and the next item may
    // start at 61.
    void str(size_t at, const char *s) { memcpy(&bytes[at], s, strlen(s) + 1); }
    // The pointer aims into the vector, so it is good only while this Rsp lives. It differs from
    // the copy that entry() makes.
    hubcp_rsp_hdr_t *hdr() { return reinterpret_cast<hubcp_rsp_hdr_t *>(bytes.data()); }
    // A malloc'd copy, as the reader hands responses out, in a new entry.
    imc_pmsg_rsp_t *entry() {
        auto *e = static_cast<imc_pmsg_rsp_t *>(calloc(1, sizeof(imc_pmsg_rsp_t)));
        e->prl_flags = IMC_PRL_ALLOCATED;
        e->prl_rsp = static_cast<hubcp_rsp_hdr_t *>(malloc(bytes.size()));
        memcpy(e->prl_rsp, bytes.data(), bytes.size());
        return e;
    }
};

// The record type used by the error tests. Its error part can own memory of its own, so a block of
// these needs free_records as its crsp_free.
struct Record {
    mc_errnum_t mc_error;
    pv_char_t *mc_class_name;
};

// A family's free routine: the records' own parts, then the responses.
int free_records(imc_clnt_rsp *b) {
    // Record i belongs to response i of the list. The loop takes responses from the head and
    // counts i along with them, so both walks stay in step.
    auto *rec = static_cast<Record *>(b->first());
    uint32_t i = 0;
    while (imc_link *l = imc_list_first(&b->crsp_rsps)) {
        auto *e = IMC_CONTAINER(l, imc_pmsg_rsp_t, prl_prime_link);
        // The response must still be alive here: a message can point into it or be a separate
        // formatted copy, and the free routines get the response along with the pointer.
        imc_free_clnt_rsp_error(&rec[i].mc_error, e->prl_rsp);
        imc_free_clnt_rsp_string(&rec[i].mc_class_name, e->prl_rsp);
        // The link is a member of the entry, so it has to leave the list before the entry is
        // freed. The loop ends when the list is empty.
        imc_list_remove(l);
        imc_free_pmsg_rsp(e);
        i++;
    }
    return 0;
}

// Thousands of blocks live at once, freed out of order: each stays known
// until it is freed, and once freed it is refused, whatever was entered or
// removed beside it.
TEST(ClientResponseBlock, ManyLiveBlocksAreKnownUntilFreedInAnyOrder) {
    constexpr int kBlocks = 3000;
    Rsp r(56);
    std::vector<void *> records;
    for (int i = 0; i < kBlocks; i++) {
        imc_clnt_rsp *b;
        ASSERT_EQ(imc_create_clnt_rsp(r.entry(), 32, &b), 0);
        records.push_back(b->first());
    }
    std::vector<bool> freed(kBlocks, false);
    // Each pass frees a different third. Step 3 frees 2, 5, 8 and so on; step 2 frees the odd
    // indexes that are left, such as 1, 3 and 7; step 1 frees the rest, such as 0, 4 and 6. That
    // is 1000 blocks a pass.
    for (int step : {3, 2, 1}) {
        for (int i = step - 1; i < kBlocks; i += step) {
            if (freed[i]) continue;
            ASSERT_EQ(mc_free_response_1(records[i]), 0) << i;
            freed[i] = true;
        }
        // The whole set is checked after every pass, not just what changed. No block is made in
        // this loop, so the address of a freed record cannot turn valid again.
        for (int i = 0; i < kBlocks; i++) {
            if (freed[i])
                EXPECT_EQ(mc_free_response_1(records[i]), IMC_E_BAD_RSP_PTR) << i;
            else
                EXPECT_NE(imc_clnt_rsp_of(records[i]), nullptr) << i;
        }
    }
}

TEST(ClientResponseBlock, LayoutOfOneAndOfThreeRecords) {
    // Three records of 32 bytes follow a 64-byte head: 64 + 3 * 32 = 160. One record of 48 follows
    // a head of 48, giving 96. A record size of 0 yields 0 instead of a size.
    EXPECT_EQ(imc_clnt_rsp_block_size(32, 3), 160u);
    EXPECT_EQ(imc_clnt_rsp_block_size(48, 1), 96u);
    EXPECT_EQ(imc_clnt_rsp_block_size(0, 1), 0u);
    imc_link list;
    imc_list_init(&list);
    Rsp r(56);
    // Each call of entry() makes a new allocation, so the list holds three separate responses with
    // the same bytes.
    for (int i = 0; i < 3; i++) imc_list_append(&list, &r.entry()->prl_prime_link);
    imc_clnt_rsp *b;
    ASSERT_EQ(imc_create_clnt_rsp_list(&list, 3, 32, &b), 0);
    // The entries have moved from the caller's list into the block, which frees them from now on.
    EXPECT_TRUE(imc_list_empty(&list));
    auto *base = reinterpret_cast<char *>(b);
    EXPECT_EQ(static_cast<char *>(b->first()), base + 64);
    void *cw;
    // The word just in front of the first record holds the block's own address, which leads from a
    // record pointer back to its block.
    memcpy(&cw, base + 64 - sizeof(void *), sizeof cw);
    EXPECT_EQ(cw, b);
    EXPECT_EQ(b->crsp_rsp_cnt, 3u);
    EXPECT_EQ(imc_clnt_rsp_entry(b, 2)->prl_rsp->hubcp_rsp_length, 56u);
    // The second and third records are not what the library handed out.
    EXPECT_EQ(mc_free_response_1(base + 96), IMC_E_BAD_RSP_PTR);
    EXPECT_EQ(mc_free_response_1(base + 128), IMC_E_BAD_RSP_PTR);
    // With records of 32 bytes from 64 on, the second is at 96 and the third at 128. Refusing
    // those two left the block whole, so freeing it by its first record still works.
    EXPECT_EQ(mc_free_response_1(b->first()), 0);

    imc_clnt_rsp *one;
    ASSERT_EQ(imc_create_clnt_rsp(r.entry(), 48, &one), 0);
    EXPECT_EQ(static_cast<char *>(one->first()), reinterpret_cast<char *>(one) + 48);
    // Kept in a variable because the block cannot be asked for its first record once it is freed.
    void *first = one->first();
    EXPECT_EQ(mc_free_response_1(first), 0);
    EXPECT_EQ(mc_free_response_1(first), IMC_E_BAD_RSP_PTR);  // twice
    EXPECT_EQ(mc_free_response_1(nullptr), IMC_E_BAD_RSP_PTR);
    cu_error_t *e = nullptr;
    // Fetches the error left by the refused null pointer just above. The caller owns the object
    // and gives it back with cu_rel_error_1.
    cu_get_error_1(&e);
    EXPECT_EQ(e->cu_msg_num, 12);
    EXPECT_STREQ(e->cu_msg_cat, "pv_mc.cat");
    EXPECT_EQ(strncmp(e->cu_msg_default, "2610-612 ", 9), 0);
    cu_rel_error_1(e);
    // A count of 0 is refused, here with the list that the earlier call emptied.
    EXPECT_EQ(imc_create_clnt_rsp_list(&list, 0, 32, &b), IMC_E_INTERNAL);
    EXPECT_EQ(imc_free_internal_response(nullptr), IMC_E_INTERNAL);
}

TEST(ErrorPart, SuccessCarriesNothing) {
    Rsp r(64);
    r.put(36, 8);  // garbage that must be ignored with error number 0
    r.put(48, 99);
    mc_errnum_t out;
    // Filled with a pattern so that the zeros and nulls checked below must have been written by
    // the call.
    memset(&out, 0xAB, sizeof out);
    // The error number at byte 32 is still 0 from the buffer's start, so the offset 8 and the
    // count 99 are not acted on.
    ASSERT_EQ(imc_bld_clnt_rsp_error(nullptr, r.hdr(), &r.hdr()->hubcp_error, &out), 0);
    EXPECT_EQ(out.mc_errnum, 0);
    EXPECT_EQ(out.mc_ffdc_id, nullptr);
    EXPECT_EQ(out.mc_error_msg, nullptr);
    EXPECT_EQ(out.mc_args, nullptr);
    EXPECT_EQ(out.mc_arg_count, 0u);
}

TEST(ErrorPart, MessageWithoutArgumentsPointsIntoTheResponse) {
    Rsp r(96);
    r.put(32, 5);
    r.put(36, 56);
    r.put(40, 64);
    // With no arguments there is nothing to format, so the message can be handed out in place
    // instead of being copied.
    r.put(44, HUBCP_NO_OFFSET);
    r.str(56, "fid1");
    r.str(64, "plain text");
    imc_clnt_rsp *b;
    ASSERT_EQ(imc_create_clnt_rsp(r.entry(), sizeof(Record), &b), 0);
    // Set before the parts are built, so that freeing the block also releases what the error part
    // may own.
    b->crsp_free = free_records;
    auto *rec = static_cast<Record *>(b->first());
    // Taken from the block and not from r: entry() copied the bytes, and the pointers built below
    // lie in that copy.
    hubcp_rsp_hdr_t *rsp = imc_clnt_rsp_entry(b, 0)->prl_rsp;
    ASSERT_EQ(imc_bld_clnt_rsp_error(nullptr, rsp, &rsp->hubcp_error, &rec->mc_error), 0);
    EXPECT_EQ(rec->mc_error.mc_errnum, 5);
    EXPECT_STREQ(rec->mc_error.mc_ffdc_id, "fid1");
    EXPECT_STREQ(rec->mc_error.mc_error_msg, "plain text");
    EXPECT_TRUE(imc_in_rsp(rsp, rec->mc_error.mc_error_msg));
    // This also ends the life of both strings, since they are part of the response.
    EXPECT_EQ(mc_free_response_1(rec), 0);
}

TEST(ErrorPart, ArgumentsGiveAFormattedCopy) {
    Rsp r(160);
    r.put(32, 7);
    r.put(36, HUBCP_NO_OFFSET);
    r.put(40, 56);
    r.put(44, 96);
    r.put(48, 2);
    r.str(56, "count %1$d in %2$s");
    // Argument records are 16 bytes, with the type at +0 and the value at +8. The first is at 96
    // with 42 at 104; the second is at 112, and its value at 120 is the offset of the text at 136.
    r.put(96, CU_ERROR_ARG_INT);
    r.put(104, 42);
    r.put(112, CU_ERROR_ARG_CHAR_STR);
    r.put(120, 136);
    r.str(136, "ZEL.Host");
    imc_clnt_rsp *b;
    ASSERT_EQ(imc_create_clnt_rsp(r.entry(), sizeof(Record), &b), 0);
    b->crsp_free = free_records;
    auto *rec = static_cast<Record *>(b->first());
    hubcp_rsp_hdr_t *rsp = imc_clnt_rsp_entry(b, 0)->prl_rsp;
    ASSERT_EQ(imc_bld_clnt_rsp_error(nullptr, rsp, &rsp->hubcp_error, &rec->mc_error), 0);
    EXPECT_STREQ(rec->mc_error.mc_error_msg, "count 42 in ZEL.Host");
    // Filling in %1$d and %2$s needs new memory, so this message lies outside the response and has
    // to be freed on its own.
    EXPECT_FALSE(imc_in_rsp(rsp, rec->mc_error.mc_error_msg));
    ASSERT_EQ(rec->mc_error.mc_arg_count, 2u);
    EXPECT_EQ(rec->mc_error.mc_args[0].cu_arg_value.cu_arg_int, 42);
    EXPECT_STREQ(rec->mc_error.mc_args[1].cu_arg_value.cu_arg_char_str, "ZEL.Host");
    EXPECT_EQ(mc_free_response_1(rec), 0);  // leak-checked
}

// Bad error parts from the daemon: each is a protocol error.
TEST(ErrorPart, MalformedPartsAreRefused) {
    struct Case {
        const char *what;
        // Damages one thing in a buffer that is otherwise well formed, so a refusal can be put
        // down to that edit.
        void (*edit)(Rsp &);
    } cases[] = {
        {"string argument without offset",
         [](Rsp &r) {
             r.put(44, 96);
             r.put(48, 1);
             r.put(96, CU_ERROR_ARG_CHAR_STR);
             r.put(104, HUBCP_NO_OFFSET);
         }},
        {"arguments past the end",
         [](Rsp &r) {
             // One 16-byte argument record at 152 would end at 168, past the 160 bytes of the
             // response.
             r.put(44, 152);
             r.put(48, 1);
         }},
        {"count without offset",
         [](Rsp &r) {
             r.put(44, HUBCP_NO_OFFSET);
             r.put(48, 1);
         }},
        {"reserved argument type",
         [](Rsp &r) {
             r.put(44, 96);
             r.put(48, 1);
             r.put(96, 4);
         }},
        {"message without its NUL",
         [](Rsp &r) {
             // The last 8 bytes are all 'x', so a search for the NUL reaches the end at 160
             // without finding one. The next case puts the offset at 160 itself, one past the last
             // byte.
             r.put(40, 152);
             memset(&r.bytes[152], 'x', 8);
         }},
        {"message offset at the end", [](Rsp &r) { r.put(40, 160); }},
        {"failure id without its NUL",
         [](Rsp &r) {
             r.put(36, 152);
             memset(&r.bytes[152], 'y', 8);
         }},
    };
    for (const Case &c : cases) {
        Rsp r(160);
        // The number must not be 0, because with 0 the rest of the part is ignored and no case
        // would be refused.
        r.put(32, 9);
        r.put(36, HUBCP_NO_OFFSET);
        r.put(40, HUBCP_NO_OFFSET);
        r.put(44, HUBCP_NO_OFFSET);
        c.edit(r);
        mc_errnum_t out;
        EXPECT_EQ(imc_bld_clnt_rsp_error(nullptr, r.hdr(), &r.hdr()->hubcp_error, &out),
                  IMC_E_INTERNAL)
            << c.what;
        // out was not initialised, so the call itself clears these fields when it fails, and the
        // caller has nothing to free.
        EXPECT_EQ(out.mc_args, nullptr) << c.what;
        EXPECT_EQ(out.mc_error_msg, nullptr) << c.what;
    }
}

TEST(SubRecords, AttributesAndVarieties) {
    Rsp r(160);
    r.put(20, 128);  // data area
    r.put(24, 32);
    // Two attribute records at 64: one named, one without a name.
    r.put(64, 112);
    r.put(68, 3);
    r.put(72, PV_INT32);
    // As a signed 32-bit number 0xFFFFFFF6 is 4294967286 - 4294967296 = -10.
    r.put(80, 0xFFFFFFF6u);  // -10
    r.put(88, HUBCP_NO_OFFSET);
    r.put(92, 4);
    r.put(96, PV_UINT32);
    r.put(104, 7);
    r.str(112, "Size");
    mc_attribute_t *a;
    uint32_t n;
    ASSERT_EQ(imc_bld_clnt_rsp_attrs(nullptr, r.hdr(), 64, 2, &a, &n), 0);
    ASSERT_EQ(n, 2u);
    EXPECT_STREQ(a[0].mc_at_name, "Size");
    EXPECT_EQ(a[0].mc_at_id, 3);
    EXPECT_EQ(a[0].mc_at_value.val_int32, -10);
    EXPECT_EQ(a[1].mc_at_name, nullptr);
    EXPECT_EQ(a[1].mc_at_value.val_uint32, 7u);
    EXPECT_EQ(imc_free_clnt_rsp_attrs(&a, &n, r.hdr()), 0);
    EXPECT_EQ(a, nullptr);
    // A record at 144 would end at 144 + 24 = 168, beyond the 160 bytes.
    EXPECT_EQ(imc_bld_clnt_rsp_attrs(nullptr, r.hdr(), 144, 1, &a, &n), IMC_E_INTERNAL);
    // A count of 0 is a success with a null array, unlike an array that does not fit.
    EXPECT_EQ(imc_bld_clnt_rsp_attrs(nullptr, r.hdr(), 64, 0, &a, &n), 0);
    EXPECT_EQ(a, nullptr);

    mc_variety_t *v;
    ASSERT_EQ(imc_bld_clnt_rsp_variety_list(r.hdr(), 128, 4, &v, &n), 0);
    // Varieties are used where they lie, 8 bytes each, so there is no array to free. Four from 128
    // end at exactly 160, while four from 136 would end at 168.
    EXPECT_TRUE(imc_in_rsp(r.hdr(), v));
    EXPECT_EQ(imc_bld_clnt_rsp_variety_list(r.hdr(), 136, 4, &v, &n), IMC_E_INTERNAL);
    // An absent offset is refused as soon as the count is not 0.
    EXPECT_EQ(imc_bld_clnt_rsp_variety_list(r.hdr(), HUBCP_NO_OFFSET, 1, &v, &n), IMC_E_INTERNAL);
}

TEST(CommandStrings, ConvertedIntoTheFreeArea) {
    hubcp_cmd_hdr_t *cmd = mctest::make_cmd(48);
    // next is the start of the free space and moves on with each string stored, so the calls must
    // share it.
    char *next = reinterpret_cast<char *>(cmd) + 36;
    uint32_t off = 0;
    ASSERT_EQ(imc_bld_proto_cmd_string(nullptr, "abc", cmd, &next, &off), 0);
    EXPECT_EQ(off, 36u);
    EXPECT_STREQ(reinterpret_cast<char *>(cmd) + 36, "abc");
    ASSERT_EQ(imc_bld_proto_cmd_string(nullptr, nullptr, cmd, &next, &off), 0);
    EXPECT_EQ(off, HUBCP_NO_OFFSET);
    // "abc" and its NUL moved next from 36 to 40, which leaves 8 of the 48 bytes. This text needs
    // 10 with its NUL.
    EXPECT_EQ(imc_bld_proto_cmd_string(nullptr, "too long!", cmd, &next, &off), IMC_E_NOMEM);
    free(cmd);
}

TEST(ConversionErrors, ProtocolCodesMapToMessages) {
    struct Case {
        int code, errnum;
    } cases[] = {{1, IMC_E_BAD_DTYPE},      {2, IMC_E_BAD_POINTER}, {3, IMC_E_BAD_SBS},
                 {4, IMC_E_BAD_SD_SUBTYPE}, {5, IMC_E_NOMEM},       {6, IMC_E_INTERNAL},
                 {7, IMC_E_INTERNAL},       {8, IMC_E_BAD_STRING},  {12, IMC_E_INTERNAL}};
    for (const Case &c : cases) {
        // The type is passed for the message: PV_SD_PTR appears there as 11. Codes without an
        // error of their own, such as 7 and 12, become the internal error.
        EXPECT_EQ(imc_build_protocol_value_error("data", PV_SD_PTR, c.code), c.errnum) << c.code;
        cu_error_t *e;
        cu_get_error_1(&e);
        EXPECT_EQ(e->cu_error_id, c.errnum);
        if (c.errnum == IMC_E_BAD_DTYPE) {
            // The text is separate from the error object, and each has its own release call.
            char *text = cu_get_errmsg_1(e, nullptr);
            EXPECT_STREQ(text, "2610-628 The data type specified for \"data\", 11, is not valid.");
            cu_rel_errmsg_1(text);
        }
        cu_rel_error_1(e);
    }
    // The same code can mean something else in the other direction: 6 is an internal error for
    // protocol values but a lack of memory here. Code 1 also differs between building and freeing.
    EXPECT_EQ(imc_build_client_value_error(6), IMC_E_NOMEM_UNUSABLE);
    EXPECT_EQ(imc_build_client_value_error(1), IMC_E_INTERNAL);
    EXPECT_EQ(imc_free_client_value_error(6), IMC_E_NOMEM_UNUSABLE);
    EXPECT_EQ(imc_free_client_value_error(1), IMC_E_BAD_RSP_PTR);
}

TEST(InternalError, CarriesTheReportingPlace) {
    EXPECT_EQ(imc_set_error(imc_place{"mc_unit", "1.1", 42}, IMC_E_INTERNAL), IMC_E_INTERNAL);
    cu_error_t *e;
    cu_get_error_1(&e);
    char *text = cu_get_errmsg_1(e, nullptr);
    // The name, version and line of the place fill the message in that order.
    EXPECT_STREQ(text,
                 "2610-601 A severe library or system error occurred in mc_unit, 1.1, at line 42.");
    cu_rel_errmsg_1(text);
    cu_rel_error_1(e);
}

}  // namespace

namespace {

TEST(ElementArrays, ManagersElementsActionsAndErrorAttributes) {
    Rsp r(320);
    // Resource managers at 64: two entries.
    r.put(64, 200);
    r.put(68, 1);
    r.put(72, 9);
    r.put(76, HUBCP_NO_OFFSET);
    r.put(80, 10);
    r.put(84, 20);
    r.str(200, "ZEL.HostRMd");
    mc_rsrc_mgr_t *m;
    uint32_t n;
    ASSERT_EQ(imc_bld_clnt_rsp_rsrc_mgrs(nullptr, r.hdr(), 64, 2, &m, &n), 0);
    ASSERT_EQ(n, 2u);
    EXPECT_STREQ(m[0].mc_mgr_name, "ZEL.HostRMd");
    EXPECT_EQ(m[0].mc_last_key, 9u);
    EXPECT_EQ(m[1].mc_mgr_name, nullptr);
    EXPECT_EQ(m[1].mc_first_key, 10u);
    imc_free_clnt_rsp_rsrc_mgrs(&m, &n, r.hdr());
    // One entry at 312 would end at 324, past the 320 bytes.
    EXPECT_EQ(imc_bld_clnt_rsp_rsrc_mgrs(nullptr, r.hdr(), 312, 1, &m, &n), IMC_E_INTERNAL);

    // An action at 96 with two varieties at 240.
    r.put(96, MC_RSRC_ACTION_PUBLIC);
    r.put(100, 200);
    // Marks the words at 104, 108 and 112 absent. Left at 0 they would be offsets to the start of
    // the response.
    for (int k = 2; k <= 4; k++) r.put(96 + 4 * k, HUBCP_NO_OFFSET);
    r.put(116, 5);
    r.put(120, 240);
    r.put(124, 2);
    r.put(128, 30);
    r.put(132, 7);
    mc_action_t *a;
    ASSERT_EQ(imc_bld_clnt_rsp_def_actions(nullptr, r.hdr(), 96, 1, &a, &n), 0);
    EXPECT_EQ(a[0].mc_properties, MC_RSRC_ACTION_PUBLIC);
    EXPECT_EQ(a[0].mc_action_id, 5);
    EXPECT_EQ(a[0].mc_variety_count, 2u);
    EXPECT_TRUE(imc_in_rsp(r.hdr(), a[0].mc_variety_list));
    EXPECT_EQ(a[0].mc_timeout, 30u);
    EXPECT_EQ(a[0].mc_permissions, 7u);
    imc_free_clnt_rsp_def_actions(&a, &n, r.hdr());
    // Twenty varieties of 8 bytes from 240 would end at 400, and the response ends at 320.
    r.put(124, 20);  // varieties past the end
    EXPECT_EQ(imc_bld_clnt_rsp_def_actions(nullptr, r.hdr(), 96, 1, &a, &n), IMC_E_INTERNAL);
    EXPECT_EQ(a, nullptr);

    // Structured data elements at 136: a failing third string frees the first two.
    r.put(136, 200);
    r.put(140, 200);
    r.put(144, 316);  // no NUL before the end
    r.put(148, PV_INT32);
    memset(&r.bytes[316], 'z', 4);
    mc_sd_element_t *d;
    EXPECT_EQ(imc_bld_clnt_rsp_def_sd_elems(nullptr, r.hdr(), 136, 1, &d, &n), IMC_E_INTERNAL);
    // A failure part of the way through gives back a null array, not a half-built one.
    EXPECT_EQ(d, nullptr);
    r.put(144, HUBCP_NO_OFFSET);
    ASSERT_EQ(imc_bld_clnt_rsp_def_sd_elems(nullptr, r.hdr(), 136, 1, &d, &n), 0);
    EXPECT_EQ(d[0].mc_element_data_type, PV_INT32);
    imc_free_clnt_rsp_def_sd_elems(&d, &n, r.hdr());
    r.put(148, 99);  // not a data type
    EXPECT_EQ(imc_bld_clnt_rsp_def_sd_elems(nullptr, r.hdr(), 136, 1, &d, &n), IMC_E_INTERNAL);

    // An attribute error at 160: error part, then the attribute's name.
    r.put(160, 17);
    r.put(164, HUBCP_NO_OFFSET);
    // "ZEL.HostRMd" with its NUL takes 12 bytes from 200, so 212 is the first free byte for the
    // message.
    r.put(168, 212);
    r.put(172, HUBCP_NO_OFFSET);
    r.put(176, 0);
    r.put(180, 200);
    r.str(212, "read only");
    mc_error_attr_t *ea;
    ASSERT_EQ(imc_bld_clnt_rsp_error_attrs(nullptr, r.hdr(), 160, 1, &ea, &n), 0);
    EXPECT_EQ(ea[0].mc_error.mc_errnum, 17);
    EXPECT_STREQ(ea[0].mc_error.mc_error_msg, "read only");
    EXPECT_STREQ(ea[0].mc_at_name, "ZEL.HostRMd");
    imc_free_clnt_rsp_error_attrs(&ea, &n, r.hdr());
}

TEST(ElementArrays, ValidValuesTakeTheirTypeFromTheResponseOrTheElement) {
    Rsp r(160);
    // Entry at 64: low 3, high 9, label at 128, element 2, element type UINT32_ARRAY.
    r.put(64, 3);
    r.put(72, 9);
    r.put(80, 128);
    r.put(84, 2);
    r.put(88, PV_UINT32_ARRAY);
    r.str(128, "small");
    mc_valid_value_t *v;
    uint32_t n;
    // PV_SD_PTR says nothing about the type of a single value, so the type is read from the entry
    // at 88.
    ASSERT_EQ(imc_bld_clnt_rsp_valid_values(nullptr, r.hdr(), PV_SD_PTR, 64, 1, &v, &n), 0);
    EXPECT_EQ(v[0].mc_low_value.val_uint32, 3u);  // the element's array type's base type
    EXPECT_EQ(v[0].mc_high_value.val_uint32, 9u);
    EXPECT_STREQ(v[0].mc_label, "small");
    EXPECT_EQ(v[0].mc_sd_element_index, 2u);
    // The free call gets the same response type as the build call, as the values are read by type.
    imc_free_clnt_rsp_valid_values(PV_SD_PTR, &v, &n, r.hdr());
    // A response type that is not numeric leaves the high value zeroed.
    ASSERT_EQ(imc_bld_clnt_rsp_valid_values(nullptr, r.hdr(), PV_RSRC_HANDLE_PTR, 64, 0, &v, &n),
              0);
    EXPECT_EQ(v, nullptr);
    // 40 is not a data type, and here the entry's own type decides, so the whole call fails.
    r.put(88, 40);
    EXPECT_EQ(imc_bld_clnt_rsp_valid_values(nullptr, r.hdr(), PV_SD_PTR, 64, 1, &v, &n),
              IMC_E_INTERNAL);
}

}  // namespace

namespace {

TEST(CommandValues, AttributeListIntoTheDataArea) {
    mc_attribute_t attrs[2] = {};
    attrs[0].mc_at_name = const_cast<char *>("Size");
    attrs[0].mc_at_id = 3;
    attrs[0].mc_at_dtype = PV_INT32;
    attrs[0].mc_at_value.val_int32 = -4;
    attrs[1].mc_at_id = 8;
    attrs[1].mc_at_dtype = PV_UINT64;
    attrs[1].mc_at_value.val_uint64 = 1ull << 40;
    uint32_t vsize, nsize;
    ASSERT_EQ(imc_bld_proto_cmd_attrs_info(1, attrs, 2, &vsize, &nsize), 0);
    EXPECT_EQ(vsize, 0u);  // scalars live in their slots
    // "Size" and its NUL take 5 bytes, and the attribute without a name adds nothing.
    EXPECT_EQ(nsize, 5u);
    EXPECT_EQ(imc_bld_proto_cmd_attrs_info(3, attrs, 2, &vsize, &nsize), 0);
    EXPECT_EQ(nsize, 13u);

    // Fixed part: 32-byte prefix, count word at 32, two records from 40.
    hubcp_cmd_hdr_t *cmd = mctest::make_cmd(128);
    // Two records of 24 bytes from 40 end at 88. The data area takes the remaining 40 bytes up to
    // 128.
    cmd->hubcp_data_offset = 88;
    cmd->hubcp_data_length = 40;
    char *base = reinterpret_cast<char *>(cmd);
    uint32_t used = 0;
    ASSERT_EQ(imc_bld_proto_cmd_attrs_value(nullptr, attrs, 2, cmd, &used, base + 40), 0);
    // Both values fit their slots, so used is still 0 and the data area is marked absent. That
    // leaves byte 88 free for the names, which is why this comes before next is set.
    imc_bld_proto_cmd_data_area_done(cmd, used);
    EXPECT_EQ(cmd->hubcp_data_offset, HUBCP_NO_OFFSET);
    char *next = base + 88;
    uint32_t count = 0;
    ASSERT_EQ(imc_bld_proto_cmd_attrs(nullptr, attrs, 2, cmd, &next, &count, base + 40), 0);
    EXPECT_EQ(count, 2u);
    uint32_t w[12];
    // Each record is six words: name offset, id, type, one word not checked, then the value in
    // two. The second record therefore starts at w[6].
    memcpy(w, base + 40, sizeof w);
    EXPECT_EQ(w[0], 88u);  // the name
    EXPECT_EQ(w[1], 3u);
    EXPECT_EQ(w[2], (uint32_t)PV_INT32);
    EXPECT_EQ((int32_t)w[4], -4);
    EXPECT_EQ(w[6], HUBCP_NO_OFFSET);  // a nameless attribute
    EXPECT_EQ(w[8], (uint32_t)PV_UINT64);
    EXPECT_STREQ(base + 88, "Size");
    free(cmd);

    attrs[1].mc_at_name = const_cast<char *>("Bad");
    uint32_t bad_type = 40;  // as a C caller could store it
    // Copied bytewise, since the number is not one of the type's named values.
    memcpy(&attrs[1].mc_at_dtype, &bad_type, sizeof bad_type);
    EXPECT_EQ(imc_bld_proto_cmd_attrs_info(1, attrs, 2, &vsize, &nsize), IMC_E_BAD_DTYPE);
    cu_error_t *e;
    cu_get_error_1(&e);
    char *text = cu_get_errmsg_1(e, nullptr);
    EXPECT_STREQ(text, "2610-628 The data type specified for \"Bad\", 40, is not valid.");
    cu_rel_errmsg_1(text);
    cu_rel_error_1(e);
}

TEST(CommandValues, AbsentStructuredDataIsTheAbsentAnchor) {
    hubcp_cmd_hdr_t *cmd = mctest::make_cmd(64);
    // size starts at 7 so that the 0 checked below must come from the call.
    uint32_t size = 7, used = 0;
    ASSERT_EQ(imc_bld_proto_cmd_structured_data_info(1, "data", nullptr, &size), 0);
    EXPECT_EQ(size, 0u);
    pv_pmsg_value_t v;
    ASSERT_EQ(imc_bld_proto_cmd_structured_data(nullptr, "data", nullptr, cmd, &used, &v), 0);
    // Absent data has an offset of all ones and a length of 0, so a reader can tell it from data
    // at offset 0.
    EXPECT_EQ(v.val_anchor.offset, 0xFFFFFFFFu);
    EXPECT_EQ(v.val_anchor.length, 0u);
    free(cmd);
}

}  // namespace

namespace {

// Makes and frees a response block when the thread that made it ends.
struct BlockAtExit {
    int rc = -1;
    // Null until a thread sets it, so a thread that has no use for the result writes nowhere.
    int *out = nullptr;
    ~BlockAtExit() {
        Rsp r(56);
        imc_clnt_rsp *b = nullptr;
        rc = imc_create_clnt_rsp(r.entry(), 32, &b);
        // Making and freeing a block are both done here, because either one could reach for the
        // block that the thread had kept.
        if (rc == 0) rc = mc_free_response_1(b->first());
        if (out != nullptr) *out = rc;
    }
};
thread_local BlockAtExit block_at_exit;

// A thread's kept block is gone with its thread-local storage: what the
// thread makes or frees later in its exit (another thread-local object's
// destructor, made first and so ended last) must not reuse it.
TEST(ClientResponseBlock, WorkLaterInAThreadsExitDoesNotReuseItsKeptBlock) {
    // Stays -1 if the destructor never reports, so the check after the join also proves that it
    // ran.
    int rc = -1;
    std::thread t([&rc] {
        block_at_exit.out = &rc;  // made first, ended after the kept block
        Rsp r(56);
        imc_clnt_rsp *b = nullptr;
        ASSERT_EQ(imc_create_clnt_rsp(r.entry(), 32, &b), 0);
        ASSERT_EQ(mc_free_response_1(b->first()), 0);  // kept for the thread's next
    });
    // The destructor writes rc while the thread ends, so rc may be read only after the join, and
    // it must outlive the thread.
    t.join();
    EXPECT_EQ(rc, 0);
}

}  // namespace
