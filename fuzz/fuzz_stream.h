// fuzz_stream.h: what the fuzz targets share: a stream that reads one fixed input and keeps
// what is written to it, a reader that takes an input apart into pieces, and a directory of
// the run's own.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "base/stream.h"

namespace vantoric::fuzz {

// A fresh directory under the system's temporary one, made at the first call and removed when
// the run exits (libFuzzer ends a run with exit, so static objects are destroyed).
inline const std::string& runDir() {
  static const struct dirOfRun {
    std::string path;
    dirOfRun() {
      std::string tmpl = (std::filesystem::temp_directory_path() / "vantoric-fuzz-XXXXXX").string();
      if (!mkdtemp(tmpl.data())) std::abort();
      path = tmpl;
    }
    ~dirOfRun() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } dir;
  return dir.path;
}

// Reads the given bytes, then EOF (never blocks, so no deadline can matter); writes are kept.
// Reads are cut to at most chunk bytes, so readers meet inputs split at odd places.
class BufferStream : public base::Stream {
 public:
  explicit BufferStream(std::string in, size_t chunk = 4096) : in_(std::move(in)), chunk_(chunk) {}
  base::Result<size_t> Read(uint8_t* p, size_t n) override {
    std::lock_guard lk(mu_);
    if (closed_) return {0, base::ErrClosed};
    if (pos_ == in_.size()) {
      ended_ = true;
      cv_.notify_all();
      return {0, base::ErrEOF};
    }
    size_t k = std::min({n, chunk_, in_.size() - pos_});
    std::memcpy(p, in_.data() + pos_, k);
    pos_ += k;
    return {k, {}};
  }
  base::Error Write(const uint8_t* p, size_t n) override {
    std::lock_guard lk(mu_);
    if (closed_) return base::ErrClosed;
    out_.append(reinterpret_cast<const char*>(p), n);
    return {};
  }
  void Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void SetReadDeadline(base::MonoTime) override {}
  void SetWriteDeadline(base::MonoTime) override {}
  std::string RemoteAddr() const override { return "192.0.2.1:50000"; }
  std::string written() {
    std::lock_guard lk(mu_);
    return out_;
  }
  bool closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // Waits until the reader has met the end or the stream was closed.
  void waitDone() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ended_ || closed_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  std::string in_, out_;
  size_t pos_ = 0;
  size_t chunk_;
  bool closed_ = false;
};

// Takes an input apart: single bytes and pieces that end at a separator byte.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : s_(reinterpret_cast<const char*>(data), size) {}
  bool empty() const { return s_.empty(); }
  uint8_t byte() {
    if (s_.empty()) return 0;
    uint8_t b = uint8_t(s_[0]);
    s_.remove_prefix(1);
    return b;
  }
  // Up to the next sep (dropped) or the end.
  std::string_view piece(char sep = '\n') {
    size_t i = s_.find(sep);
    std::string_view p = s_.substr(0, i);
    s_.remove_prefix(i == std::string_view::npos ? s_.size() : i + 1);
    return p;
  }
  std::string_view rest() {
    std::string_view r = s_;
    s_ = {};
    return r;
  }

 private:
  std::string_view s_;
};

}  // namespace vantoric::fuzz
