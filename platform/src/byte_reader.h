// Bounded reads from bytes the reader does not own, for every decoder of the layer: integers in the order the
// bytes give (little-endian unless told otherwise), runs of bytes and alignment. Every read says whether it was
// possible: one that would pass the end returns false and leaves the reader where it was, and the caller turns
// that into the error or status it reports.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <type_traits>

namespace pal {

class ByteReader {
public:
    enum class Order { LittleEndian, BigEndian };

    ByteReader(const uint8_t* data, size_t size, Order order = Order::LittleEndian)
        : data_(data), size_(size), bigEndian_(order == Order::BigEndian) {}

    size_t Offset() const { return offset_; }
    size_t Left() const { return size_ - offset_; }
    bool AtEnd() const { return offset_ == size_; }
    // Where the next read starts.
    const uint8_t* Here() const { return data_ + offset_; }

    bool Skip(uint64_t count) {
        if (count > Left()) return false;
        offset_ += static_cast<size_t>(count);
        return true;
    }
    // To the next multiple of `alignment`, counted from the first byte.
    bool Align(size_t alignment) { return Skip((alignment - offset_ % alignment) % alignment); }

    template <typename T>
    bool Integer(T* value) {
        static_assert(std::is_integral<T>::value && std::is_unsigned<T>::value, "an unsigned integer");
        if (sizeof(T) > Left()) return false;
        uint64_t read = 0;
        for (size_t i = 0; i < sizeof(T); ++i) {
            const size_t shift = 8 * (bigEndian_ ? sizeof(T) - 1 - i : i);
            read |= static_cast<uint64_t>(data_[offset_ + i]) << shift;
        }
        *value = static_cast<T>(read);
        offset_ += sizeof(T);
        return true;
    }
    bool U8(uint8_t* value) { return Integer(value); }
    bool U16(uint16_t* value) { return Integer(value); }
    bool U32(uint32_t* value) { return Integer(value); }
    bool U64(uint64_t* value) { return Integer(value); }

    // The next `count` bytes, where they lie.
    bool View(uint64_t count, const uint8_t** bytes) {
        if (count > Left()) return false;
        *bytes = Here();
        offset_ += static_cast<size_t>(count);
        return true;
    }
    // The next `count` bytes copied out as they are, in no byte order: for values in the machine's own layout.
    // Nothing is touched for a count of 0, so bytes without storage (an empty payload) read as empty.
    bool Copy(void* out, size_t count) {
        if (count > Left()) return false;
        if (count != 0) memcpy(out, Here(), count);
        offset_ += count;
        return true;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t offset_ = 0;
    bool bigEndian_;
};

}  // namespace pal
