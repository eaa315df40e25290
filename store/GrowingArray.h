#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace wf {

// A growing array of plain values that grows with realloc: a large block is moved by the page
// tables (mremap), not copied, so that a list of hundreds of megabytes grows at once, where a
// vector or a string would copy all of it at each doubling.
template <typename T>
class GrowingArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  GrowingArray() = default;
  GrowingArray(const GrowingArray& other) { Append(other.data_, other.size_); }
  GrowingArray(GrowingArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  GrowingArray& operator=(GrowingArray other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  ~GrowingArray() { std::free(data_); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T* data() const { return data_; }
  const T& operator[](size_t i) const { return data_[i]; }
  const T& back() const { return data_[size_ - 1]; }

  void Reserve(size_t capacity) {
    if (capacity <= capacity_) return;
    T* grown = static_cast<T*>(std::realloc(data_, capacity * sizeof(T)));
    if (grown == nullptr) throw std::bad_alloc();
    data_ = grown;
    capacity_ = capacity;
  }
  void Append(const T* values, size_t count) {
    if (count == 0) return;
    if (size_ + count > capacity_) Reserve(std::max(size_ + count, capacity_ * 2));
    std::memcpy(data_ + size_, values, count * sizeof(T));
    size_ += count;
  }
  void PushBack(const T& value) { Append(&value, 1); }
  // Empties the array and lets its memory go.
  void Clear() { *this = GrowingArray(); }

 private:
  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace wf
