// The NDR engine's byte streams, which both sides of a call marshal into and unmarshal from.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "byte_reader.h"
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

// NDR's reads over the layer's bounded reader: alignment counts from the start of the stub data.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : bytes_(data, size) {}
    bool Long(int32_t* value) {
        uint32_t raw;
        if (!bytes_.Align(4) || !bytes_.U32(&raw)) return false;
        *value = static_cast<int32_t>(raw);
        return true;
    }
    bool Count(const Rules& rules, uint64_t* value) {
        if (!bytes_.Align(rules.CountSize())) return false;
        if (rules.wide) return bytes_.U64(value);
        uint32_t narrow;
        if (!bytes_.U32(&narrow)) return false;
        *value = narrow;
        return true;
    }
    // A view of the next `size` bytes.
    bool Bytes(uint64_t size, const uint8_t** bytes) { return bytes_.View(size, bytes); }
    bool AtEnd() const { return bytes_.AtEnd(); }

private:
    ByteReader bytes_;
};

}  // namespace pal::rpc::ndr
