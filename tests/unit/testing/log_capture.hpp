// Test helper: the process log's lines, captured for the life of the object.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/log.hpp"

namespace kmcp::testing {

// Collects every line logged from any thread, without its date and time and final line feed.
class LogCapture {
 public:
  LogCapture() {
    log::setCaptureForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // "YYYY/MM/DD hh:mm:ss " comes first.
      std::string s(line.substr(20));
      if (!s.empty() && s.back() == '\n') s.pop_back();
      lines_.push_back(std::move(s));
    });
  }
  ~LogCapture() { log::setCaptureForTesting(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Forgets the lines captured so far.
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kmcp::testing
