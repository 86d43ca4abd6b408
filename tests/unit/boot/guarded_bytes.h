// Bytes placed right before an inaccessible page, so that a read past their end faults:
// for the tests that feed damaged input to the readers of untrusted bytes.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

class guarded_bytes {
 public:
  explicit guarded_bytes(const std::vector<uint8_t> &bytes) {
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    size_ = bytes.size();
    mapped_ = (size_ + page - 1) / page * page + page;
    base_ = static_cast<uint8_t *>(mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base_ + mapped_ - page, page, PROT_NONE);
    data_ = base_ + mapped_ - page - size_;
    std::memcpy(data_, bytes.data(), size_);
  }
  ~guarded_bytes() { munmap(base_, mapped_); }
  guarded_bytes(const guarded_bytes &) = delete;
  guarded_bytes &operator=(const guarded_bytes &) = delete;
  const uint8_t *data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t *base_, *data_;
  size_t size_, mapped_;
};
