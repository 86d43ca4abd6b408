// Outcome of a tool step: success, or a message that tells the user what is wrong with the
// input. The tools print the message and exit non-zero; nothing is thrown.
#pragma once

#include <cassert>
#include <string>
#include <utility>

namespace tools {

class [[nodiscard]] status {
 public:
  status() = default;
  static status error(std::string message) {
    assert(!message.empty());
    status s;
    s.message_ = std::move(message);
    return s;
  }
  bool ok() const { return message_.empty(); }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

inline status fail(std::string message) { return status::error(std::move(message)); }

}  // namespace tools
