#include "input_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace {

constexpr std::size_t INITIAL_CAPACITY = 64 * 1024;
// From one huge page's size on. Smaller buffers stay in small pages: a huge
// page for the first bytes would cost every short copy from a pipe about
// 0.25 ms and 2 MiB of memory (measured), which is what most copies are.
constexpr std::size_t HUGE_PAGE_THRESHOLD = 2 * 1024 * 1024;

// Whole huge pages from the threshold on: the kernel only aligns a mapping
// whose length is a multiple of one, and an unaligned one keeps small pages
// at both ends. The rounding is address space only; it is never touched.
std::size_t round_to_pages(std::size_t bytes) {
    const auto page = bytes >= HUGE_PAGE_THRESHOLD ? HUGE_PAGE_THRESHOLD : static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

void advise(char* data, std::size_t capacity) {
    // Large inputs fault in a page at a time otherwise, which dominates the
    // cost of reading them.
    if (capacity >= HUGE_PAGE_THRESHOLD) static_cast<void>(::madvise(data, capacity, MADV_HUGEPAGE));
}

}  // namespace

InputBuffer::InputBuffer(InputBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

InputBuffer& InputBuffer::operator=(InputBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

InputBuffer::~InputBuffer() { release(); }

void InputBuffer::release() {
    if (data_ != nullptr) static_cast<void>(::munmap(data_, capacity_));
    data_ = nullptr;
    size_ = capacity_ = 0;
}

bool InputBuffer::reserve(std::size_t capacity) {
    if (capacity <= capacity_) return true;
    capacity = round_to_pages(capacity);
    if (capacity == 0) return false;  // rounding wrapped around
    void* moved;
    if (data_ == nullptr || (capacity_ < HUGE_PAGE_THRESHOLD && capacity >= HUGE_PAGE_THRESHOLD)) {
        // Moving the small pages along would keep the first huge page's
        // range in small pages for good; one copy of less than a huge page
        // costs far less than the faults of the rest of that range.
        moved = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (moved == MAP_FAILED) return false;
        advise(static_cast<char*>(moved), capacity);
        if (data_ != nullptr) {
            std::memcpy(moved, data_, size_);
            static_cast<void>(::munmap(data_, capacity_));
        }
    } else {
        moved = ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) return false;
        advise(static_cast<char*>(moved), capacity);
    }
    data_ = static_cast<char*>(moved);
    capacity_ = capacity;
    return true;
}

bool InputBuffer::grow() {
    if (capacity_ == 0) return reserve(INITIAL_CAPACITY);
    if (capacity_ > SIZE_MAX / 2) return false;
    return reserve(capacity_ * 2);
}
