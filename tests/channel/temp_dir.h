// temp_dir.h: a fresh directory under the system's temporary directory, removed with its
// contents when the value goes away.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace vantoric::channel {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantoric-XXXXXX").string();
#ifdef _WIN32
    path_ = makeTemp(tmpl);
    if (path_.empty()) std::abort();
#else
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
#endif
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
#ifdef _WIN32
  // mkdtemp's work: the X's become random characters until a new directory is made.
  static std::string makeTemp(std::string tmpl) {
    static const char chars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int tries = 0; tries < 100; tries++) {
      for (size_t i = tmpl.size() - 6; i < tmpl.size(); i++) tmpl[i] = chars[std::rand() % 36];
      std::error_code ec;
      if (std::filesystem::create_directory(tmpl, ec)) return tmpl;
    }
    return "";
  }
#endif
  std::string path_;
};

}  // namespace vantoric::channel
