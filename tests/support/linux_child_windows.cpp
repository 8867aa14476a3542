// linux_child_windows.cpp: a Linux program run beside the Windows test binary under Wine,
// through linux_launcher.c (see there for what goes over which connection).
#include "support/linux_child_windows.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/sys_windows.h"

namespace vantoric::testing {

namespace {

// Long enough for a launcher on a loaded machine; only a broken setup waits it out.
constexpr auto connectBound = std::chrono::seconds(60);

// One argument as Wine's command-line parser reads it back (the C runtime's rules).
std::string quote(const std::string& a) {
  if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string::npos) return a;
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : a) {
    if (c == '\\') {
      slashes++;
      continue;
    }
    out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, '\\');
  return out + "\"";
}

// A file under the Windows temporary directory (where the tests' own folders are) as the Unix
// path Wine keeps it at; anything else as it is, so text that only looks like a path stays.
std::string unixPath(const std::string& a) {
  static const std::string tmp = [] {
    std::string t = std::filesystem::temp_directory_path().string();
    while (!t.empty() && (t.back() == '\\' || t.back() == '/')) t.pop_back();
    return t;
  }();
  if (tmp.empty() || a.size() < tmp.size() || _strnicmp(a.c_str(), tmp.c_str(), tmp.size()) != 0 ||
      (a.size() > tmp.size() && a[tmp.size()] != '\\' && a[tmp.size()] != '/'))
    return a;
  using toUnix = char*(CDECL*)(const wchar_t*);
  static const auto f = reinterpret_cast<toUnix>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!f) return a;
  char* u = f(base::Widen(a).c_str());
  if (!u) return a;
  std::string out = u;
  HeapFree(GetProcessHeap(), 0, u);
  return out;
}

bool sendAll(SOCKET s, const char* p, size_t n) {
  while (n > 0) {
    int k = send(s, p, int(std::min<size_t>(n, 1 << 20)), 0);
    if (k <= 0) return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}

}  // namespace

bool isWindowsProgram(const std::string& prog) {
  if (prog.size() < 4) return false;
  std::string ext = prog.substr(prog.size() - 4);
  for (auto& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".exe";
}

int readWithin(SOCKET s, char* p, int n, std::chrono::milliseconds bound) {
  fd_set r;
  FD_ZERO(&r);
  FD_SET(s, &r);
  timeval tv{long(bound.count() / 1000), long(bound.count() % 1000 * 1000)};
  int ready = select(0, &r, nullptr, nullptr, &tv);
  if (ready == 0) return -1;
  int k = ready < 0 ? -1 : recv(s, p, n, 0);
  return k < 0 ? 0 : k;
}

LinuxChild::LinuxChild(const std::vector<std::string>& argv, bool input, errTo err) {
  base::StartWinsock();
  SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  if (l == INVALID_SOCKET || bind(l, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      listen(l, 4) != 0 || getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (l != INVALID_SOCKET) closesocket(l);
    return;
  }
  std::string modes = "-";
  if (input) modes += 'i';
  if (err == errTo::data) modes += 'm';
  if (err == errTo::apart) modes += 'e';
  const std::string launcher = VANTORIC_LINUX_LAUNCHER;
  std::string cmd = quote(launcher) + " " + std::to_string(ntohs(a.sin_port)) + " " + modes;
  for (const auto& arg : argv) cmd += " " + quote(unixPath(arg));
  std::wstring image = L"Z:" + base::Widen(launcher);
  std::replace(image.begin(), image.end(), L'/', L'\\');
  std::wstring wcmd = base::Widen(cmd);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // No standard handles: the launcher's input and output are /dev/null, its error the test's.
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = si.hStdOutput = si.hStdError = INVALID_HANDLE_VALUE;
  PROCESS_INFORMATION pi{};
  // Wine execs a Linux file itself and hands back no process or thread: what it leaves in pi is
  // not ours (stale values of its own), and closing it would close some other handle of this
  // process, a socket as like as not.
  if (!CreateProcessW(image.c_str(), wcmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    std::fprintf(stderr, "cannot start %s: error %lu\n", launcher.c_str(), GetLastError());
    closesocket(l);
    return;
  }
  int want = err == errTo::apart ? 3 : 2;
  SOCKET ctl = INVALID_SOCKET, data = INVALID_SOCKET, errS = INVALID_SOCKET;
  for (int i = 0; i < want; i++) {
    fd_set r;
    FD_ZERO(&r);
    FD_SET(l, &r);
    timeval tv{long(connectBound.count()), 0};
    if (select(0, &r, nullptr, nullptr, &tv) <= 0) break;
    SOCKET c = accept(l, nullptr, nullptr);
    char tag = 0;
    if (c == INVALID_SOCKET || readWithin(c, &tag, 1, connectBound) != 1) {
      if (c != INVALID_SOCKET) closesocket(c);
      break;
    }
    (tag == 'c' ? ctl : tag == 'd' ? data : errS) = c;
  }
  closesocket(l);
  if (ctl == INVALID_SOCKET || data == INVALID_SOCKET || (want == 3 && errS == INVALID_SOCKET)) {
    std::fprintf(stderr, "%s did not connect back\n", launcher.c_str());
    for (SOCKET s : {ctl, data, errS})
      if (s != INVALID_SOCKET) closesocket(s);
    return;
  }
  ctl_ = ctl;
  data_ = data;
  err_ = errS;
  // No input: the program reads /dev/null, and nothing is ever sent.
  if (!input) shutdown(data_, SD_SEND);
}

LinuxChild::~LinuxChild() {
  stop();
  for (SOCKET s : {ctl_, data_, err_})
    if (s != INVALID_SOCKET) closesocket(s);
}

int LinuxChild::wait() {
  if (ended_) return code_;
  ended_ = true;
  if (ctl_ == INVALID_SOCKET) return -1;
  std::string status;
  char c;
  while (recv(ctl_, &c, 1, 0) == 1 && c != '\n') status += c;
  int n = 0;
  if (std::sscanf(status.c_str(), "exit %d", &n) == 1) code_ = n;
  return code_;
}

void LinuxChild::stop() {
  if (ended_ || ctl_ == INVALID_SOCKET) return;
  sendAll(ctl_, "k", 1);
  wait();
}

}  // namespace vantoric::testing
