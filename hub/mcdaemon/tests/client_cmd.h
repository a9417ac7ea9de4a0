// A client command as the tests of hubd's rooms send it: the 32-byte head,
// words from 8 on, strings placed behind them and a data area.
#ifndef HUBD_TESTS_CLIENT_CMD_H
#define HUBD_TESTS_CLIENT_CMD_H

#include <pv/cu_value.h>
#include <pv/hubcp_format.h>
#include <pv/testing/hubclient.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace hubd_test {

using hubclient::Bytes;

// Words from 8 on, strings placed behind them (offsets from the command's
// start), and a data area for array values (word 5).
struct Cmd {
    pv_uint32_t word;
    pv_uint32_t token = 0x10002;
    pv_uint32_t reg_id = HUBCP_NO_ID;
    std::vector<pv_uint32_t> w = std::vector<pv_uint32_t>(16, 0);
    std::vector<std::pair<size_t, std::string>> strings;  // word index, text
    Bytes data;                                           // data area

    explicit Cmd(pv_uint32_t word_) : word(word_) {}
    Cmd &set(size_t i, pv_uint32_t v) {
        if (w.size() < i - 7) w.resize(i - 7, 0);
        w[i - 8] = v;
        return *this;
    }
    Cmd &str(size_t i, const std::string &s) {
        set(i, 0);
        strings.emplace_back(i, s);
        return *this;
    }
    Cmd &none(size_t i) { return set(i, HUBCP_NO_OFFSET); }
    // A resource handle in words 8 to 12.
    Cmd &handle(const pv_resource_handle_t &h) {
        set(12, 0);
        std::memcpy(&w[0], &h, sizeof h);
        return *this;
    }
    Bytes bytes() const {
        std::vector<pv_uint32_t> words = w;
        size_t at = 32 + 4 * words.size();
        std::string tail;
        for (const auto &[i, s] : strings) {
            words[i - 8] = static_cast<pv_uint32_t>(at + tail.size());
            tail += s;
            tail.push_back('\0');
        }
        Bytes b(32 + 4 * words.size(), 0);
        b.insert(b.end(), tail.begin(), tail.end());
        pv_uint32_t data_at = HUBCP_NO_OFFSET;
        if (!data.empty()) {
            while (b.size() % 8) b.push_back(0);
            data_at = static_cast<pv_uint32_t>(b.size());
            b.insert(b.end(), data.begin(), data.end());
        }
        while (b.size() % 8) b.push_back(0);
        pv_uint32_t head[8] = {
            static_cast<pv_uint32_t>(b.size()),    word, token, 0, reg_id, data_at,
            static_cast<pv_uint32_t>(data.size()), 0};
        std::memcpy(b.data(), head, sizeof head);
        std::memcpy(b.data() + 32, words.data(), 4 * words.size());
        return b;
    }
};

}  // namespace hubd_test

#endif
