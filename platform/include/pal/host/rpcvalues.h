// What one call carries between the NDR codec and the procedures that serve it: typed parameter values, the
// calling process, and the procedure's reply. The server API and the wire codecs share this one set.
#pragma once

#include <stdint.h>
#include <string.h>
#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace pal {

// The bytes of a byte array. An in value's lie where the server received the request: the procedure may change
// them there, and answer with them, until its call is answered. Bytes given to a value, and every copy of one,
// are the value's own.
class RpcBytes {
public:
    RpcBytes() = default;
    RpcBytes(std::vector<uint8_t> bytes) : owned_(std::move(bytes)), data_(owned_.data()), size_(owned_.size()) {}
    RpcBytes(std::initializer_list<uint8_t> bytes) : RpcBytes(std::vector<uint8_t>(bytes)) {}
    RpcBytes(const RpcBytes& other) : RpcBytes(std::vector<uint8_t>(other.begin(), other.end())) {}
    RpcBytes(RpcBytes&& other) noexcept { *this = std::move(other); }
    RpcBytes& operator=(const RpcBytes& other) {
        if (this != &other) *this = RpcBytes(other);
        return *this;
    }
    RpcBytes& operator=(RpcBytes&& other) noexcept {
        if (this == &other) return *this;
        const bool owning = other.data_ == other.owned_.data();
        owned_ = std::move(other.owned_);
        data_ = owning ? owned_.data() : other.data_;
        size_ = other.size_;
        other.owned_.clear();
        other.data_ = other.owned_.data();
        other.size_ = 0;
        return *this;
    }

    // Bytes that stay where they are, someone else's.
    static RpcBytes View(uint8_t* data, size_t size) {
        RpcBytes view;
        view.data_ = data;
        view.size_ = size;
        return view;
    }

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    uint8_t* begin() { return data_; }
    uint8_t* end() { return data_ + size_; }
    const uint8_t* begin() const { return data_; }
    const uint8_t* end() const { return data_ + size_; }
    uint8_t& operator[](size_t index) { return data_[index]; }
    uint8_t operator[](size_t index) const { return data_[index]; }

    friend bool operator==(const RpcBytes& a, const RpcBytes& b) {
        return a.size_ == b.size_ && (a.size_ == 0 || memcmp(a.data_, b.data_, a.size_) == 0);
    }
    friend bool operator!=(const RpcBytes& a, const RpcBytes& b) { return !(a == b); }

private:
    std::vector<uint8_t> owned_;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// One typed value of a procedure's parameters, in and out.
struct RpcValue {
    enum class Kind { Long, WideString, ByteArray } kind = Kind::Long;
    int32_t number = 0;
    std::u16string text;  // without its NUL
    RpcBytes bytes;
};

struct RpcCaller {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// What a procedure answers: its result and its out values, or a fault, or a dropped connection.
struct RpcProcedureReply {
    int32_t result = 0;
    // Out values in parameter order, for the parameters that are out (deviceStatus, buffer); left empty
    // they are sent back as they came in.
    std::vector<RpcValue> outValues;
    uint32_t faultStatus = 0;
    bool dropConnection = false;
    // For tests of the client: send this array count instead of the real one for an out array.
    int64_t arrayCountOverride = -1;
};

}  // namespace pal
