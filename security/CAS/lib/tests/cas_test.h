// What the library's tests share: byte strings, the current error, and a
// scripted daemon on the real server socket.
#ifndef PV_CAS_TEST_H
#define PV_CAS_TEST_H

#include <gtest/gtest.h>
#include <pv/cas.h>
#include <pv/testing/cu_error.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cas_int.h"

namespace cas_test {

using Bytes = std::vector<std::uint8_t>;

// Whether the tests run in a UTF-8 locale.
extern const bool utf8_locale;

// "b0 a1 00" -> bytes.
Bytes hex(const std::string &text);
Bytes bytes_of(const sec_buffer_desc &b);
// A buffer that borrows v's bytes.
sec_buffer_desc view(const Bytes &v);

// The calling thread's current error.
using Err = pv::testing::CuError;
using pv::testing::current_error;

// The socket directories, made by hand for the tests.
void make_socket_dirs();

// A daemon stand-in on the server socket: serves every connection with
// answer(request frame) -> reply frame bytes (nothing: close at once).
class FakeDaemon {
  public:
    using Answer = std::function<bool(int fd, const Bytes &frame)>;
    explicit FakeDaemon(Answer answer);
    ~FakeDaemon();
    // Connections that brought a request frame.
    int requests() const { return requests_.load(); }

  private:
    void run();
    Answer answer_;
    int listen_fd_ = -1;
    int stop_[2] = {-1, -1};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// Writes one frame holding the bytes.
void write_frame(int fd, const Bytes &bytes);

}  // namespace cas_test

#endif
