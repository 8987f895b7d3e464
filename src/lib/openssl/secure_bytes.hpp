#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zelmorant::openssl {

// Overwrites memory with zeros in a way the compiler does not remove.
void cleanse(void* data, std::size_t size);
void cleanse(std::string& text);
void cleanse(std::vector<std::uint8_t>& bytes);

// A fixed-size byte buffer for key material, overwritten with zeros when it
// is dropped. Movable, not copyable; never grows, so no stale copy is left
// behind by a reallocation.
class SecureBytes {
public:
    SecureBytes() = default;
    explicit SecureBytes(std::size_t size) : bytes_(size, 0) {}
    explicit SecureBytes(std::span<const std::uint8_t> data) : bytes_(data.begin(), data.end()) {}
    // Takes the vector over; the caller's storage moves with it.
    static SecureBytes adopt(std::vector<std::uint8_t>&& bytes) {
        SecureBytes s;
        s.bytes_ = std::move(bytes);
        return s;
    }
    ~SecureBytes() { cleanse(bytes_); }

    SecureBytes(SecureBytes&& other) noexcept = default;
    SecureBytes& operator=(SecureBytes&& other) noexcept {
        if (this != &other) {
            cleanse(bytes_);
            bytes_ = std::move(other.bytes_);
        }
        return *this;
    }
    SecureBytes(const SecureBytes&) = delete;
    SecureBytes& operator=(const SecureBytes&) = delete;

    // Keeps the first `size` bytes (no more than it has); the rest are wiped.
    // Never reallocates.
    void truncate(std::size_t size) {
        if (size >= bytes_.size()) return;
        cleanse(bytes_.data() + size, bytes_.size() - size);
        bytes_.resize(size);
    }

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    std::span<std::uint8_t> span() { return bytes_; }
    std::span<const std::uint8_t> span() const { return bytes_; }
    operator std::span<const std::uint8_t>() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace zelmorant::openssl
