// A scope guard: runs its action when the scope is left, unless released.
#pragma once

namespace tovak {

template <typename F>
class scope_exit {
 public:
  explicit scope_exit(F action) : action_(action) {}
  scope_exit(const scope_exit &) = delete;
  scope_exit &operator=(const scope_exit &) = delete;
  ~scope_exit() {
    if (armed_) action_();
  }
  void release() { armed_ = false; }

 private:
  F action_;
  bool armed_ = true;
};

}  // namespace tovak
