// The NDR engine's byte streams, which both sides of a call marshal into and unmarshal from.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "rpc/wire/ndr.h"

namespace pal::rpc::ndr {

// Wire rules of the syntax in use: counts are 32 bits in NDR 2.0, 64 bits (8-byte aligned) in NDR64.
struct Rules {
    explicit Rules(rpc::TransferSyntax syntax) : wide(syntax == rpc::TransferSyntax::Ndr64) {}
    bool wide;
    size_t CountSize() const { return wide ? 8 : 4; }
};

class Writer {
public:
    // Room for the fixed-size values of any procedure here; arrays and strings reserve their own. With
    // `borrowed`, large arrays and strings are listed there instead of copied.
    explicit Writer(std::vector<uint8_t>* out, std::vector<rpc::OutgoingStub::Borrowed>* borrowed = nullptr)
        : out_(out), borrowed_(borrowed) {
        out_->clear();
        out_->reserve(kSmallStubSize);
        if (borrowed_) borrowed_->clear();
    }
    // Alignment counts from the start of the stub data, borrowed bytes included.
    void Align(size_t n) {
        const size_t at = out_->size() + borrowedSize_;
        out_->resize(out_->size() + (n - at % n) % n, 0);
    }
    void Long(int32_t value) {
        Align(4);
        Put(static_cast<uint32_t>(value), 4);
    }
    void Count(const Rules& rules, uint64_t value) {
        Align(rules.CountSize());
        Put(value, rules.CountSize());
    }
    // The bytes, with room for what usually follows them: a long, or a return value.
    void Bytes(const void* data, size_t size) {
        const auto* p = static_cast<const uint8_t*>(data);
        if (borrowed_ && size >= kBorrowedArraySize) {
            borrowed_->push_back({out_->size(), p, size});
            borrowedSize_ += size;
            return;
        }
        out_->reserve(out_->size() + size + 16);
        out_->insert(out_->end(), p, p + size);
    }

private:
    static constexpr size_t kSmallStubSize = 128;
    void Put(uint64_t value, size_t size) {
        uint8_t little[8];
        for (size_t i = 0; i < size; ++i) little[i] = static_cast<uint8_t>(value >> (8 * i));
        out_->insert(out_->end(), little, little + size);
    }
    std::vector<uint8_t>* out_;
    std::vector<rpc::OutgoingStub::Borrowed>* borrowed_;
    size_t borrowedSize_ = 0;
};

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Align(size_t n) {
        const size_t aligned = (at_ + n - 1) / n * n;
        if (aligned > size_) return false;
        at_ = aligned;
        return true;
    }
    bool Long(int32_t* value) {
        uint64_t raw;
        if (!Align(4) || !Get(4, &raw)) return false;
        *value = static_cast<int32_t>(static_cast<uint32_t>(raw));
        return true;
    }
    bool Count(const Rules& rules, uint64_t* value) { return Align(rules.CountSize()) && Get(rules.CountSize(), value); }
    // A view of the next `size` bytes, or null when fewer remain.
    const uint8_t* Bytes(uint64_t size) {
        if (size > size_ - at_) return nullptr;
        const uint8_t* p = data_ + at_;
        at_ += size;
        return p;
    }
    bool AtEnd() const { return at_ == size_; }

private:
    bool Get(size_t size, uint64_t* value) {
        if (size > size_ - at_) return false;
        *value = 0;
        for (size_t i = 0; i < size; ++i) *value |= static_cast<uint64_t>(data_[at_ + i]) << (8 * i);
        at_ += size;
        return true;
    }
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

}  // namespace pal::rpc::ndr
