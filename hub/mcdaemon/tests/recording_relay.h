// A relay library in the place of the real one: it records every datagram
// the peer protocol hands it, byte for byte and in order, and names who is
// a member; it receives nothing and never retries.
#ifndef HUBD_TESTS_RECORDING_RELAY_H
#define HUBD_TESTS_RECORDING_RELAY_H

#include <pv/testing/hubclient.h>

#include <set>
#include <vector>

#include "peers/proto.h"

namespace hubd_test {

struct RecordingRelay {
    struct Sent {
        int node, handle;
        hubclient::Bytes bytes;
    };
    static inline std::vector<Sent> out;
    static inline std::set<int> members;
    static int init(const char *, RelayCallback, int *udp, int *) {
        *udp = -1;
        return 0;
    }
    static int set(int, int, int, int) { return 0; }
    static int send(int node, const iovec *iov, int n, int handle, unsigned) {
        Sent s{node, handle, {}};
        for (int i = 0; i < n; ++i) {
            auto *p = static_cast<const unsigned char *>(iov[i].iov_base);
            s.bytes.insert(s.bytes.end(), p, p + iov[i].iov_len);
        }
        out.push_back(s);
        return 0;
    }
    static int recv(int *, void *, int *, unsigned *) { return -1; }
    static timeval next_time() { return {-1, 0}; }
    static int retry() { return 0; }
    static int try_again(int, int, int, int, int) { return 0; }
    static int give_up(int, int, int, int, int, int) { return 0; }
    static int error() { return 0; }
    static int member(int node) { return members.count(node) != 0; }
};
inline const peer_relay_ops kRecordingRelay = {
    RecordingRelay::init,      RecordingRelay::set,     RecordingRelay::send,
    RecordingRelay::recv,      RecordingRelay::next_time, RecordingRelay::retry,
    RecordingRelay::try_again, RecordingRelay::give_up, RecordingRelay::error};

}  // namespace hubd_test

#endif
