// wine.cpp: the Windows build of the program run under Wine on this Linux machine.
#include "support/wine.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace vantoric::testing {

namespace {

// Runs argv with nothing of the test's on its standard streams, and waits for it: the Wine
// server it may leave behind must not keep a pipe of the test open. Its exit code, or -1.
int runDetached(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string windowsExe() {
  if (const char* e = std::getenv("VANTORIC_WINDOWS_EXE"); e && *e) return e;
#ifdef VANTORIC_SOURCE_DIR
  return std::string(VANTORIC_SOURCE_DIR) + "/build-windows/vantoric.exe";
#else
  return "";
#endif
}

std::string wineMissing() {
  std::string exe = windowsExe();
  if (exe.empty() || !std::filesystem::exists(exe))
    return "no Windows build at " + exe + " (scripts/windows.sh build)";
  if (access(wineLoader, X_OK) != 0)
    return std::string("no Wine at ") + wineLoader + " (apt-get install wine64)";
  return "";
}

std::string winPath(const std::string& unixPath) {
  std::string out = "Z:" + unixPath;
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

WinePrefix::WinePrefix() {
  // The server first: every later program finds it running.
  if (int code = runDetached(command({"/usr/lib/wine/wineserver", "-p"})); code != 0) {
    err_ = "wineserver -p ended with " + std::to_string(code);
    return;
  }
  if (int code = runDetached(command({wineLoader, "wineboot", "-i"})); code != 0)
    err_ = "wineboot -i ended with " + std::to_string(code);
}

// The server is gone before the folder is: Wine finds a prefix's server by the folder's inode,
// which the next prefix made, by this test or a test beside it, may reuse.
WinePrefix::~WinePrefix() {
  runDetached(command({"/usr/lib/wine/wineserver", "-k"}));
  runDetached(command({"/usr/lib/wine/wineserver", "-w"}));
}

std::vector<std::string> WinePrefix::env() const {
  return {"WINEPREFIX=" + dir_.path(), "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml="};
}

std::vector<std::string> WinePrefix::command(const std::vector<std::string>& argv) const {
  std::vector<std::string> all = {"env"};
  for (const auto& e : env()) all.push_back(e);
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

ProgramResult WinePrefix::run(const std::vector<std::string>& words,
                              const std::string& input) const {
  std::vector<std::string> argv = {wineLoader, windowsExe()};
  argv.insert(argv.end(), words.begin(), words.end());
  return runProgram(command(argv), input);
}

}  // namespace vantoric::testing
