// The unix mechanism module's readers of outside input: peer tokens given
// to the server's receive and the client's completion (local and TCP, the
// daemon's reply made of input too), and client identity buffers.
//
// Input: one byte choosing the path, then the bytes it reads. For the TCP
// paths a byte n splits the rest into the peer's token (n bytes) and the
// daemon's reply: envelope code, record code, then key, credentials and
// identity separated by 0xff.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "unix_mpm.h"

using namespace pv::unixmpm;

namespace {

const std::uint8_t *reply_data = nullptr;
std::size_t reply_size = 0;

Bytes next_field(const std::uint8_t *&p, const std::uint8_t *end) {
    const std::uint8_t *stop = static_cast<const std::uint8_t *>(std::memchr(p, 0xff, end - p));
    if (!stop) stop = end;
    Bytes b(p, stop);
    p = stop == end ? end : stop + 1;
    return b;
}

int fuzzed_daemon(const casd_request &, casd_reply &rep) {
    const std::uint8_t *p = reply_data, *end = reply_data + reply_size;
    if (p == end) return cu_set_error_1(10, nullptr, "pvcas.cat", 1, 7, "no daemon");
    rep.hdr_rcode = *p++ % 3 == 0 ? 109 : 0;
    if (p != end) rep.rep_rcode = *p++ % 4 == 0 ? 16 : 0;
    rep.skey = next_field(p, end);
    rep.rep_creds = next_field(p, end);
    rep.rep_identity = next_field(p, end);
    return 0;
}

struct Node {
    mpm_token_t svc = nullptr;
    int unix_fd = -1, inet_fd = -1, peer_fd = -1;
    Node() {
        pv_uint32_t minor;
        mpm_init();
        mpm_start(&minor, 0, &svc);
        // The server's credentials, as the library keeps them after its
        // service login; the fuzzer need not run as root.
        static_cast<mpm_svc_token_s *>(svc)->state |= kSvcCreds;
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            unix_fd = sv[0];
            peer_fd = sv[1];
        }
        inet_fd = socket(AF_INET, SOCK_STREAM, 0);
        casd_exchange = fuzzed_daemon;
    }
    mpm_token_t context(bool inet, char *path) {
        pv_uint32_t minor;
        sec_socket_info_desc info{inet ? inet_fd : unix_fd,
                                  inet ? kSockInet : (path ? kSockUnix : kSockUnix | kSockNoBind),
                                  path};
        mpm_token_t ctx = nullptr;
        mpm_set_ctx_attribute(&minor, svc, 1, &info, &ctx);
        return ctx;
    }
};

void use(mpm_token_t ctx) {
    pv_uint32_t minor;
    char name[64];
    std::uint8_t id[64];
    pv_int32_t len = sizeof name;
    mpm_get_client_name(&minor, ctx, &len, name);
    len = sizeof id;
    mpm_get_client_id(&minor, ctx, &len, id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static Node node;
    if (size < 1) return 0;
    std::uint8_t mode = data[0] % 5;
    ++data;
    --size;
    std::size_t token_len = size;
    reply_data = data + size;
    reply_size = 0;
    if (mode == 1 || mode == 3) {
        if (size < 1) return 0;
        token_len = data[0] < size - 1 ? data[0] : size - 1;
        ++data;
        reply_data = data + token_len;
        reply_size = size - 1 - token_len;
    }
    // The token in a buffer of its own size, so reading past it is caught.
    Bytes token(data, data + token_len);
    sec_buffer_desc in{static_cast<pv_int32_t>(token.size()),
                       token.empty() ? nullptr : token.data()};
    pv_uint32_t minor;
    sec_buffer_desc out{};
    char path[] = "/nonexistent/pv-fuzz-client";
    switch (mode) {
        case 0:
        case 1: {  // server receive, local or TCP
            mpm_token_t ctx = node.context(mode == 1, nullptr);
            pv_uint32_t flags;
            if (mpm_receive_sec_context(&minor, node.svc, &in, &ctx, &out, &flags) == 0) use(ctx);
            mpm_release_buffer(&minor, &out);
            if (ctx) mpm_end_context(&minor, ctx);
            break;
        }
        case 2:
        case 3: {  // client completion after a mutual start
            bool inet = mode == 3;
            mpm_token_t ctx = node.context(inet, inet ? nullptr : path);
            const std::uint8_t *saved = reply_data;
            std::size_t saved_size = reply_size;
            // The start's own daemon reply: credentials and a key.
            static const std::uint8_t start_reply[] = {1, 1, 'K', 0xff, 'C', 0xff};
            reply_data = start_reply;
            reply_size = sizeof start_reply;
            if (mpm_start_sec_context(&minor, node.svc, const_cast<char *>("root@node1"), 1, &ctx,
                                      &out) == 1) {
                mpm_release_buffer(&minor, &out);
                reply_data = saved;
                reply_size = saved_size;
                if (in.length > 0) mpm_complete_sec_context(&minor, &in, ctx, &out);
                mpm_release_buffer(&minor, &out);
            }
            if (ctx) mpm_end_context(&minor, ctx);
            break;
        }
        case 4: {  // identity buffers
            std::int32_t uid;
            const char *name;
            if (read_identity(&in, &uid, &name) == 0 && std::strlen(name) >= token.size() - 5)
                __builtin_trap();  // the name must end inside the buffer
            break;
        }
    }
    cu_set_no_error_1();
    return 0;
}
