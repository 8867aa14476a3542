// program_windows.cpp: running a program on Windows: CreateProcess with only the three pipe ends
// inherited, and a job object in place of a process group, so a time-out ends everything the
// program started. Anonymous pipes cannot wait with a time limit, so each direction has a thread of
// its own; ending the job closes every pipe end the children held.
#include <atomic>
#include <chrono>
#include <thread>

#include "base/format.h"
#include "base/program.h"
#include "base/sys_windows.h"

namespace vantoric::base {
namespace {

struct handle {
  HANDLE h = nullptr;
  handle() = default;
  explicit handle(HANDLE v) : h(v) {}
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;
  ~handle() { reset(); }
  void reset() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

// One argument as the C runtime's parser reads it back: quoted when it holds white space or a
// quote, with backslashes doubled where they come before a quote.
std::wstring quoteArg(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  for (size_t i = 0;; i++) {
    size_t slashes = 0;
    while (i < a.size() && a[i] == L'\\') {
      i++;
      slashes++;
    }
    if (i == a.size()) {
      out.append(slashes * 2, L'\\');
      break;
    }
    if (a[i] == L'"') {
      out.append(slashes * 2 + 1, L'\\');
      out += L'"';
    } else {
      out.append(slashes, L'\\');
      out += a[i];
    }
  }
  return out + L"\"";
}

}  // namespace

const Error ErrOverCap = Error::New("the output passed its cap");

// A write to a pipe whose reader has gone fails with an error on Windows; nothing to do.
void IgnoreBrokenPipes() {}

Result<ProgramOutput> RunProgram(const std::vector<std::string>& argv, Duration limit,
                                 std::string_view input, size_t cap, std::stop_token stop,
                                 bool stopOverCap) {
  ProgramOutput res;
  if (argv.empty()) return {res, Error::New("no program to run")};
  auto startErr = [&](DWORD e) {
    return Result<ProgramOutput>{res, Errorf("start %s: %s", argv[0], WinErrorText(e))};
  };
  // The child's ends are inheritable; ours are not.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  handle inR, inW, outR, outW, errR, errW;
  if (!CreatePipe(&inR.h, &inW.h, &sa, 0) || !CreatePipe(&outR.h, &outW.h, &sa, 0) ||
      !CreatePipe(&errR.h, &errW.h, &sa, 0))
    return startErr(GetLastError());
  for (HANDLE h : {inW.h, outR.h, errR.h}) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);

  // Only the three pipe ends go to the child, whatever else is inheritable in this process.
  HANDLE inherit[3] = {inR.h, outW.h, errW.h};
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) return startErr(GetLastError());
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit,
                            nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = inR.h;
  si.StartupInfo.hStdOutput = outW.h;
  si.StartupInfo.hStdError = errW.h;
  si.lpAttributeList = attrs;

  std::wstring cmdline;
  for (const auto& a : argv) {
    if (!cmdline.empty()) cmdline += L' ';
    cmdline += quoteArg(Widen(a));
  }
  handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.h) return startErr(GetLastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION lim{};
  lim.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &lim, sizeof lim);

  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so nothing it starts escapes.
  BOOL ok = CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, TRUE,
                           CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                           nullptr, nullptr, &si.StartupInfo, &pi);
  DWORD createErr = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  if (!ok) return startErr(createErr);
  handle proc(pi.hProcess), thread(pi.hThread);
  AssignProcessToJobObject(job.h, proc.h);
  ResumeThread(thread.h);
  inR.reset();
  outW.reset();
  errW.reset();

  std::atomic<bool> over{false};
  auto reader = [&](HANDLE h, std::string& dst, bool isOut) {
    char buf[16384];
    for (;;) {
      DWORD n = 0;
      if (!::ReadFile(h, buf, sizeof buf, &n, nullptr) || n == 0) return;
      if (stopOverCap && isOut && dst.size() + n > cap) over = true;
      if (dst.size() < cap) dst.append(buf, std::min<size_t>(n, cap - dst.size()));
    }
  };
  std::atomic<int> readersLeft{2};
  std::thread outT([&] {
    reader(outR.h, res.out, true);
    readersLeft--;
  });
  std::thread errT([&] {
    reader(errR.h, res.err, false);
    readersLeft--;
  });
  std::thread inT;
  if (input.empty()) {
    inW.reset();
  } else {
    inT = std::thread([&] {
      size_t written = 0;
      while (written < input.size()) {
        DWORD n = 0;
        if (!WriteFile(inW.h, input.data() + written,
                       DWORD(std::min<size_t>(input.size() - written, 1 << 20)), &n, nullptr))
          break;
        written += n;
      }
      inW.reset();
    });
  }

  auto deadline = std::chrono::steady_clock::now() + limit;
  bool timedOut = false, stopped = false;
  for (;;) {
    bool exited = WaitForSingleObject(proc.h, 0) == WAIT_OBJECT_0;
    if (exited && readersLeft == 0) break;
    if (over) break;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) {
      timedOut = true;
      break;
    }
    if (stop.stop_requested()) {
      stopped = true;
      break;
    }
    auto slice = std::min<Duration>(left, 50 * Millisecond);
    WaitForSingleObject(proc.h,
                        exited ? DWORD(10)
                               : DWORD(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
  }
  if (timedOut || stopped || over) {
    TerminateJobObject(job.h, 1);
    WaitForSingleObject(proc.h, INFINITE);
  }
  // Every process of the job has ended by now, so the pipes reach their ends.
  if (inT.joinable()) inT.join();
  outT.join();
  errT.join();
  if (timedOut) return {res, Errorf("did not finish within %v", limit)};
  if (stopped) return {res, Error::New("stopped")};
  if (over) return {res, ErrOverCap};
  DWORD code = 0;
  GetExitCodeProcess(proc.h, &code);
  res.code = int(code);
  if (res.code != 0) return {res, Errorf("exit status %d", res.code)};
  return {res, {}};
}

}  // namespace vantoric::base
