// Structured data for tests of signed requests, built element by element
// and owning what the elements point at.
#ifndef VOK_TESTS_SD_BUILDER_H
#define VOK_TESTS_SD_BUILDER_H

#include <gtest/gtest.h>
#include <pv/sec_mac.h>
#include <pv/vok_sign.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace voktest {

using Bytes = std::string;

// Copies by length and not up to a NUL, so binary contents survive and the caller may release the
// buffer right after.
inline Bytes bytesOf(sec_buffer_t b) {
    return Bytes(static_cast<const char *>(b->value), size_t(b->length));
}

// A structured data built element by element, owning what it points at.
class SD {
  public:
    SD &str(const std::string &s) {
        // The string sits on the heap by itself because the element points at its characters: a
        // short string may keep them inside the string object, which would move when the vector
        // grows.
        strings_.push_back(std::make_unique<std::string>(s));
        pv_structured_data_element_t e{};
        e.data_type = PV_CHAR_PTR;
        e.value.ptr_char = strings_.back()->data();
        elements_.push_back(e);
        return *this;
    }
    SD &bin(const Bytes &b) {
        // Header and bytes share one block, so three bytes need sizeof(pv_binary_t) + 3; calloc
        // matches the std::free that binaries_ uses.
        auto *p = static_cast<pv_binary_t *>(std::calloc(1, sizeof(pv_binary_t) + b.size()));
        p->length = static_cast<pv_uint32_t>(b.size());
        std::memcpy(p->data, b.data(), b.size());
        binaries_.emplace_back(p, &std::free);
        pv_structured_data_element_t e{};
        e.data_type = PV_BINARY_PTR;
        e.value.ptr_binary = p;
        elements_.push_back(e);
        return *this;
    }
    SD &u32(pv_uint32_t v) {
        pv_structured_data_element_t e{};
        e.data_type = PV_UINT32;
        e.value.val_uint32 = v;
        elements_.push_back(e);
        return *this;
    }
    // Signs elements 1 to the last with the key and puts the signature
    // first.
    SD &signedWith(const Bytes &key) {
        // The descriptor only borrows the key's bytes for the call to signSD.
        sec_buffer_desc k{static_cast<pv_int32_t>(key.size()), const_cast<char *>(key.data())};
        sec_buffer_desc sig{};
        EXPECT_EQ(
            VOK_COMMON::signSD(elements_.data(), static_cast<int>(elements_.size()), &k, &sig), 0);
        // With elements a and b the result is signature, a, b. The signature is copied before its
        // buffer is released, and the move assignment also frees what get() returned before.
        SD out;
        out.bin(bytesOf(&sig));
        sec_release_buffer(&sig);
        moveInto(out);
        return *this = std::move(out);
    }
    const pv_structured_data_element_t *data() const { return elements_.data(); }
    int count() const { return static_cast<int>(elements_.size()); }
    // The elements as one structured data (valid until the next call).
    pv_structured_data_t *get() {
        // Room is counted at 16 bytes an element, so two elements add 32. The copy is shallow: its
        // pointers lead to this object's strings and binaries and hold only while those live.
        sd_.reset(static_cast<pv_structured_data_t *>(
            std::calloc(1, sizeof(pv_structured_data_t) + 16 * elements_.size())));
        sd_->element_count = static_cast<pv_uint32_t>(elements_.size());
        std::memcpy(sd_->elements, elements_.data(), 16 * elements_.size());
        return sd_.get();
    }

  private:
    // Elements are copied as they are, since moving the unique_ptrs does not move what the
    // elements point at.
    void moveInto(SD &out) {
        for (auto &e : elements_) out.elements_.push_back(e);
        for (auto &s : strings_) out.strings_.push_back(std::move(s));
        for (auto &b : binaries_) out.binaries_.push_back(std::move(b));
        elements_.clear();
    }
    std::vector<std::unique_ptr<std::string>> strings_;
    std::vector<std::unique_ptr<pv_binary_t, decltype(&std::free)>> binaries_;
    std::vector<pv_structured_data_element_t> elements_;
    std::unique_ptr<pv_structured_data_t, decltype(&std::free)> sd_{nullptr, &std::free};
};

}  // namespace voktest

#endif
