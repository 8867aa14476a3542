// waiting_call_windows.cpp: a thread that sleeps in the kernel, told by where it stands: stopped
// for a moment, its next instruction lies in one of ntdll's wait system calls (NtWaitFor...,
// NtDelayExecution, NtRemoveIoCompletion...), where every wait of Winsock, the C++ library's
// locks and condition variables and Sleep ends up. Windows and Wine alike report no thread state
// a test can use (Wine's is always 0).
#include <cstring>

#include "base/sys_windows.h"
#include "support/waiting_call.h"

namespace vantoric::testing {

namespace {

// The name of ntdll's export that pc falls in (the nearest one at or below it); "" outside ntdll.
std::string ntdllExportAt(DWORD64 pc) {
  auto* base = reinterpret_cast<const BYTE*>(GetModuleHandleW(L"ntdll.dll"));
  if (!base) return "";
  auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
      base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
  DWORD64 start = reinterpret_cast<DWORD64>(base);
  if (pc < start || pc >= start + nt->OptionalHeader.SizeOfImage) return "";
  const auto& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  auto* exp = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
  auto* names = reinterpret_cast<const DWORD*>(base + exp->AddressOfNames);
  auto* ordinals = reinterpret_cast<const WORD*>(base + exp->AddressOfNameOrdinals);
  auto* functions = reinterpret_cast<const DWORD*>(base + exp->AddressOfFunctions);
  DWORD best = 0;
  const char* name = "";
  DWORD at = DWORD(pc - start);
  for (DWORD i = 0; i < exp->NumberOfNames; i++) {
    DWORD f = functions[ordinals[i]];
    if (f <= at && f > best) {
      best = f;
      name = reinterpret_cast<const char*>(base + names[i]);
    }
  }
  return name;
}

bool isWait(const std::string& n) {
  for (const char* prefix :
       {"NtWaitFor", "ZwWaitFor", "NtDelayExecution", "ZwDelayExecution", "NtRemoveIoCompletion",
        "ZwRemoveIoCompletion", "NtSignalAndWaitForSingleObject", "ZwSignalAndWaitForSingleObject"})
    if (n.rfind(prefix, 0) == 0) return true;
  return false;
}

}  // namespace

int64_t currentThread() { return GetCurrentThreadId(); }

bool sleepsInKernel(int64_t t) {
  HANDLE h = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, DWORD(t));
  if (!h) return false;
  CONTEXT c;
  std::memset(&c, 0, sizeof c);
  c.ContextFlags = CONTEXT_CONTROL;
  // Nothing between the two but reading its registers: a stopped thread may hold a lock this
  // thread would need.
  bool got = SuspendThread(h) != DWORD(-1);
  if (got) {
    got = GetThreadContext(h, &c);
    ResumeThread(h);
  }
  CloseHandle(h);
  return got && isWait(ntdllExportAt(c.Rip));
}

}  // namespace vantoric::testing
