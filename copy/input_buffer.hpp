// A byte buffer for the whole of standard input. It lives in its own
// anonymous mapping, so growing it moves pages instead of copying bytes
// (except once, below a huge page's worth, where it turns to huge pages)
// and pages never written are never made resident.
#pragma once

#include <cstddef>
#include <string_view>

class InputBuffer {
public:
    InputBuffer() = default;
    InputBuffer(InputBuffer&& other) noexcept;
    InputBuffer& operator=(InputBuffer&& other) noexcept;
    InputBuffer(const InputBuffer&) = delete;
    InputBuffer& operator=(const InputBuffer&) = delete;
    ~InputBuffer();

    // Makes room for at least `capacity` bytes in all; false when memory is short.
    [[nodiscard]] bool reserve(std::size_t capacity);
    // Doubles the capacity (at least); false when memory is short.
    [[nodiscard]] bool grow();
    void release();

    char* free_space() { return data_ + size_; }
    std::size_t free_bytes() const { return capacity_ - size_; }
    void commit(std::size_t count) { size_ += count; }
    std::string_view bytes() const { return {data_, size_}; }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};
