// temp_dir.h: a fresh directory for one test, removed with everything in it afterwards. A
// directory that cannot be made ends the test run at once: every use would go astray.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vantoric::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantoric-test-XXXXXX").string();
#ifdef _WIN32
    path_ = makeTemp(tmpl);
    if (path_.empty()) {
      std::fprintf(stderr, "no temporary directory could be made from %s\n", tmpl.c_str());
      std::abort();
    }
#else
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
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

// A missing file reads as "", the same as an empty one.
inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

}  // namespace vantoric::testing
