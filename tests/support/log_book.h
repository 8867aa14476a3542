// log_book.h: a log function that keeps its lines for the test to look at.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"

namespace vantoric::testing {

struct LogBook {
  std::mutex mu;
  std::vector<std::string> lines;

  base::LogFunc func() {
    return base::LogFunc([this](const std::string& s) {
      std::lock_guard lk(mu);
      lines.push_back(s);
    });
  }
  // The lines so far, leaving none.
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return std::exchange(lines, {});
  }
  // Like take, keeping only the lines that hold text.
  std::vector<std::string> take(const std::string& text) {
    std::vector<std::string> out;
    for (auto& l : take())
      if (l.find(text) != std::string::npos) out.push_back(std::move(l));
    return out;
  }
};

}  // namespace vantoric::testing
