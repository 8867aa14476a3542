// service_windows.cpp: the relay as the Windows service "vantoric-relay": install and uninstall
// through the service control manager, the event log as the service's log, and running under
// the service manager with the daily update beside the relay.
#include "base/sys_windows.h"

#include <tlhelp32.h>

#include <condition_variable>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "base/task.h"
#include "relay/install/service.h"
#include "relay/store/store.h"

namespace vantoric {

using base::Error;
using base::Errorf;
using base::Sprintf;

const Error errUnknownFailureFlag =
    Error::New("the service manager does not know the failure-actions flag");

namespace {

Error winErr(const std::string& op) { return base::WinError(op, ::GetLastError()); }

// Closes a service manager handle when it goes out of scope.
struct scHandle {
  SC_HANDLE h = nullptr;
  ~scHandle() {
    if (h) ::CloseServiceHandle(h);
  }
};

Error connect(scHandle& m, DWORD access) {
  m.h = ::OpenSCManagerW(nullptr, nullptr, access);
  if (!m.h) return winErr("connecting to the service manager");
  return {};
}

// Opens name with access; a missing service is the code ERROR_SERVICE_DOES_NOT_EXIST in *code.
Error openService(scHandle& s, const std::string& name, DWORD access, DWORD* code = nullptr) {
  scHandle m;
  if (Error e = connect(m, SC_MANAGER_CONNECT)) return e;
  s.h = ::OpenServiceW(m.h, base::Widen(name).c_str(), access);
  if (!s.h) {
    DWORD c = ::GetLastError();
    if (code) *code = c;
    return base::WinError(Sprintf("opening the service %s", name), c);
  }
  return {};
}

std::wstring eventSourceKey(const std::string& source) {
  return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + base::Widen(source);
}

Error setAccessFromSDDL(const std::string& dir, const std::string& sddl) {
  base::AccessResult r = base::SetProtectedAccess(dir, sddl);
  if (r.badDescriptor)
    return base::WinError(Sprintf("reading the security descriptor %s", sddl), r.code);
  if (r.code != 0) return base::WinError(Sprintf("setting the access list of %s", dir), r.code);
  return {};
}

std::string quoteArg(const std::string& s) { return "\"" + s + "\""; }

std::string joinPath(std::string dir, const std::string& name) {
  if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
  return dir + name;
}

}  // namespace

Error restrictToAdministrators(const std::string& dir) {
  return setAccessFromSDDL(dir, administratorsOnly);
}

serviceCalls windowsServiceCalls() {
  serviceCalls c;
  // The service create made, for the steps that follow it: opened again by name, a service
  // just made is not always found yet (Wine's first one after boot is not).
  auto made = std::make_shared<scHandle>();
  auto madeFor = [made](const std::string& name, scHandle& s, DWORD access) -> Error {
    if (made->h) return {};
    return openService(s, name, access);
  };
  auto pick = [made](const scHandle& s) { return made->h ? made->h : s.h; };
  c.elevated = [] {
    HANDLE t = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &t)) return false;
    TOKEN_ELEVATION e{};
    DWORD n = 0;
    bool ok = ::GetTokenInformation(t, TokenElevation, &e, sizeof e, &n) && e.TokenIsElevated;
    ::CloseHandle(t);
    return ok;
  };
  c.exists = [](const std::string& name) -> base::Result<bool> {
    scHandle s;
    DWORD code = 0;
    Error e = openService(s, name, SERVICE_QUERY_STATUS, &code);
    if (!e) return {true, {}};
    if (code == ERROR_SERVICE_DOES_NOT_EXIST) return {false, {}};
    return {false, e};
  };
  c.create = [made](const serviceEntry& entry) -> Error {
    scHandle m;
    if (Error e = connect(m, SC_MANAGER_CREATE_SERVICE)) return e;
    scHandle s;
    s.h = ::CreateServiceW(
        m.h, base::Widen(entry.name).c_str(), base::Widen(entry.displayName).c_str(),
        SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE,
        base::Widen(entry.command).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!s.h) {
      if (::GetLastError() == ERROR_SERVICE_EXISTS)
        return Errorf("the service %s is already installed; run `vantoric relay uninstall` first",
                      entry.name);
      return winErr(Sprintf("creating the service %s", entry.name));
    }
    std::wstring text = base::Widen(entry.description);
    SERVICE_DESCRIPTIONW d{text.data()};
    if (!::ChangeServiceConfig2W(s.h, SERVICE_CONFIG_DESCRIPTION, &d)) {
      Error e = winErr(Sprintf("describing the service %s", entry.name));
      ::DeleteService(s.h);
      return e;
    }
    std::swap(made->h, s.h);
    return {};
  };
  c.setRecovery = [=](const std::string& name, const serviceRecovery& r) -> Error {
    scHandle s;
    // A restart action needs the right to start the service.
    if (Error e = madeFor(name, s, SERVICE_CHANGE_CONFIG | SERVICE_START)) return e;
    std::vector<SC_ACTION> acts;
    for (auto d : r.restarts)
      acts.push_back({SC_ACTION_RESTART,
                      DWORD(std::chrono::duration_cast<std::chrono::milliseconds>(d).count())});
    SERVICE_FAILURE_ACTIONSW fa{};
    fa.dwResetPeriod = DWORD(std::chrono::duration_cast<std::chrono::seconds>(r.reset).count());
    fa.cActions = DWORD(acts.size());
    fa.lpsaActions = acts.data();
    if (!::ChangeServiceConfig2W(pick(s), SERVICE_CONFIG_FAILURE_ACTIONS, &fa))
      return winErr(Sprintf("setting the recovery of %s", name));
    return {};
  };
  c.setFailureActionsFlag = [=](const std::string& name) -> Error {
    scHandle s;
    if (Error e = madeFor(name, s, SERVICE_CHANGE_CONFIG)) return e;
    SERVICE_FAILURE_ACTIONS_FLAG f{TRUE};
    if (!::ChangeServiceConfig2W(pick(s), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &f)) {
      DWORD code = ::GetLastError();
      if (code == ERROR_INVALID_LEVEL) return errUnknownFailureFlag;
      return base::WinError(Sprintf("setting the failure-actions flag of %s", name), code);
    }
    return {};
  };
  c.registerEventSource = [](const std::string& source, const std::string& file) -> Error {
    HKEY k = nullptr;
    std::string op = Sprintf("registering the event log source %s", source);
    LSTATUS st = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, eventSourceKey(source).c_str(), 0, nullptr,
                                   0, KEY_SET_VALUE, nullptr, &k, nullptr);
    if (st != ERROR_SUCCESS) return base::WinError(op, DWORD(st));
    std::wstring f = base::Widen(file);
    DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    st = ::RegSetValueExW(k, L"EventMessageFile", 0, REG_EXPAND_SZ,
                          reinterpret_cast<const BYTE*>(f.c_str()), DWORD((f.size() + 1) * 2));
    if (st == ERROR_SUCCESS)
      st = ::RegSetValueExW(k, L"TypesSupported", 0, REG_DWORD,
                            reinterpret_cast<const BYTE*>(&types), sizeof types);
    ::RegCloseKey(k);
    if (st != ERROR_SUCCESS) {
      ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, eventSourceKey(source).c_str());
      return base::WinError(op, DWORD(st));
    }
    return {};
  };
  c.start = [=](const std::string& name) -> Error {
    scHandle s;
    if (Error e = madeFor(name, s, SERVICE_START)) return e;
    if (!::StartServiceW(pick(s), 0, nullptr) && ::GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
      return winErr(Sprintf("starting the service %s", name));
    return {};
  };
  c.stop = [](const std::string& name) -> base::Result<bool> {
    scHandle s;
    if (Error e = openService(s, name, SERVICE_STOP | SERVICE_QUERY_STATUS)) return {false, e};
    SERVICE_STATUS st{};
    return {::ControlService(s.h, SERVICE_CONTROL_STOP, &st) != 0, {}};
  };
  c.stopped = [](const std::string& name) -> base::Result<bool> {
    scHandle s;
    if (Error e = openService(s, name, SERVICE_QUERY_STATUS)) return {false, e};
    SERVICE_STATUS st{};
    if (!::QueryServiceStatus(s.h, &st)) return {false, winErr(Sprintf("querying %s", name))};
    return {st.dwCurrentState == SERVICE_STOPPED, {}};
  };
  c.remove = [=](const std::string& name) -> Error {
    scHandle s;
    if (Error e = madeFor(name, s, DELETE)) return e;
    if (!::DeleteService(pick(s))) return winErr(Sprintf("deleting the service %s", name));
    if (made->h) ::CloseServiceHandle(std::exchange(made->h, nullptr));
    return {};
  };
  c.removeEventSource = [](const std::string& source) -> Error {
    LSTATUS st = ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, eventSourceKey(source).c_str());
    if (st != ERROR_SUCCESS)
      return base::WinError(Sprintf("removing the event log source %s", source), DWORD(st));
    return {};
  };
  c.setAccess = setAccessFromSDDL;
  c.sleep = [](base::Duration d) { base::SleepCtx({}, d); };
  return c;
}

base::Result<installEnv> newInstallEnv(const base::WriteFunc& out) {
  installEnv env;
  auto [exe, err] = runningExecutable();
  if (err) return {{}, err};
  env.executable = exe;
  env.getenv = [](const std::string& name) -> std::string {
    const char* v = std::getenv(name.c_str());
    return v ? v : "";
  };
  env.calls = windowsServiceCalls();
  env.out = out;
  return {env, {}};
}

Error relayInstall(bool noUpdate, const installEnv& env) {
  const serviceCalls& c = env.calls;
  if (!c.elevated())
    return Error::New(
        "installing a service needs an administrator: run this from an elevated prompt");
  std::string programFiles = env.getenv("ProgramFiles");
  if (programFiles.empty() || env.getenv("ProgramData").empty())
    return Error::New("%ProgramFiles% or %ProgramData% is not set");
  std::string exe = joinPath(joinPath(programFiles, "vantoric"), "vantoric.exe");
  auto [state, serr] = windowsStateDir(env.getenv);
  if (serr) return serr;

  auto [there, xerr] = c.exists(serviceName);
  if (xerr) return xerr;
  if (there)
    return Errorf("the service %s is already installed; run `vantoric relay uninstall` first",
                  serviceName);
  if (Error e = copyExecutable(env.executable, exe)) return e;
  std::error_code ec;
  std::filesystem::create_directories(base::Widen(state), ec);
  if (ec) return Errorf("create %s: %s", state, ec.message());
  if (Error e = c.setAccess(state, administratorsOnly)) return e;

  serviceEntry entry{serviceName, serviceDisplayName, serviceDescription,
                   quoteArg(exe) + " relay" + (noUpdate ? " --no-update" : "")};
  if (Error e = c.create(entry)) return e;
  bool noFlag = false;
  Error err = c.setRecovery(serviceName, {{10 * base::Second, 10 * base::Second, 10 * base::Second},
                                          86400 * base::Second});
  if (!err) {
    err = c.setFailureActionsFlag(serviceName);
    // Without the flag the service is still restarted after a crash; it is no reason to give
    // up the service.
    if (err.Is(errUnknownFailureFlag)) {
      noFlag = true;
      err = {};
    }
  }
  if (!err) err = c.registerEventSource(serviceName, eventMessageFile);
  if (!err) err = c.start(serviceName);
  if (err) {
    // The service goes; the program and the state directory stay. The first failure is the
    // one to report.
    (void)c.remove(serviceName);
    return err;
  }
  env.out(Sprintf("Installed and started the service %s (%s); its state is in %s.\n", serviceName,
                  exe, state));
  if (noUpdate) env.out("It does not update itself.\n");
  if (noFlag)
    env.out(
        "This service manager has no failure-actions flag: the service is restarted after a "
        "crash, not after stopping with an error.\n");
  return {};
}

Error relayUninstall(const installEnv& env) {
  const serviceCalls& c = env.calls;
  if (!c.elevated())
    return Error::New(
        "removing a service needs an administrator: run this from an elevated prompt");
  auto [there, xerr] = c.exists(serviceName);
  if (xerr) return xerr;
  if (!there) return Errorf("the service %s is not installed", serviceName);
  auto [accepted, serr] = c.stop(serviceName);
  if (!serr && accepted) {
    for (int i = 0; i < 100; i++) {  // 300 ms apart: 30 s
      auto [down, qerr] = c.stopped(serviceName);
      if (qerr || down) break;
      c.sleep(300 * base::Millisecond);
    }
  }
  if (Error e = c.remove(serviceName)) return e;
  (void)c.removeEventSource(serviceName);
  std::string state;
  if (auto [dir, derr] = windowsStateDir(env.getenv); !derr) state = dir;
  env.out(Sprintf("Stopped and removed the service %s. Its state is kept in %s.\n", serviceName,
                  state));
  return {};
}

bool startedByServiceManager(const std::function<std::string(const std::string&)>&) {
  // The service control manager is the parent of every service process it starts.
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return false;
  DWORD self = ::GetCurrentProcessId(), parent = 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (bool ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e))
    if (e.th32ProcessID == self) parent = e.th32ParentProcessID;
  bool services = false;
  e.dwSize = sizeof e;
  for (bool ok = parent && ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e))
    if (e.th32ProcessID == parent) services = ::_wcsicmp(e.szExeFile, L"services.exe") == 0;
  ::CloseHandle(snap);
  return services;
}

Error notifyServiceManager(const std::string&) { return {}; }

base::WriteFunc eventWriter(std::function<void(const std::string&)> report) {
  return [report = std::move(report)](std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    report(std::string(s));
  };
}

base::WriteFunc serviceLogWriter(const base::WriteFunc&) {
  HANDLE h = ::RegisterEventSourceW(nullptr, base::Widen(serviceName).c_str());
  if (!h) return base::Discard();
  std::shared_ptr<void> log(h, [](HANDLE x) { ::DeregisterEventSource(x); });
  return eventWriter([log](const std::string& text) {
    std::wstring w = base::Widen(text);
    LPCWSTR strings[1] = {w.c_str()};
    ::ReportEventW(log.get(), EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
  });
}

std::string serviceStateDir() {
  auto [dir, err] = windowsStateDir([](const std::string& name) -> std::string {
    const char* v = std::getenv(name.c_str());
    return v ? v : "";
  });
  return err ? "" : dir;
}

namespace {

// The one service of this process, for the service manager's entry points, which carry no
// context of their own.
struct serviceState {
  std::vector<std::string> words;
  bool noUpdate = false;
  const serviceRun* run = nullptr;
  SERVICE_STATUS_HANDLE handle = nullptr;

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  SERVICE_STATUS status{};
  bool relayEnded = false, replaced = false, stopAsked = false;
  Error relayErr;

  // Reports state to the service manager; accepts stop and shutdown once running.
  void report(DWORD state, DWORD specific = 0, DWORD waitHint = 0) {
    std::lock_guard<std::mutex> l(mu);
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWin32ExitCode = specific ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
    status.dwServiceSpecificExitCode = specific;
    status.dwWaitHint = waitHint;
    status.dwCheckPoint = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING
                              ? status.dwCheckPoint + 1
                              : 0;
    ::SetServiceStatus(handle, &status);
  }
};

serviceState* current = nullptr;

DWORD WINAPI serviceHandler(DWORD control, DWORD, void*, void* ctx) {
  auto* s = static_cast<serviceState*>(ctx);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
      std::lock_guard<std::mutex> l(s->mu);
      s->stopAsked = true;
      s->cv.notify_all();
      return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE: {
      std::lock_guard<std::mutex> l(s->mu);
      ::SetServiceStatus(s->handle, &s->status);
      return NO_ERROR;
    }
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// Exit code the service stops with when it should be started again.
constexpr DWORD restartMe = 2;

void execute(serviceState& s) {
  const serviceRun& run = *s.run;
  s.report(SERVICE_START_PENDING, 0, 30000);
  base::TaskGroup tasks(run.logf);
  tasks.Go("relay", [&](std::stop_token ctx) {
    // Running is reported once the relay serves, so that a service shown running answers.
    Error e = run.relay(ctx, s.words, [&] { s.report(SERVICE_RUNNING); });
    std::lock_guard<std::mutex> l(s.mu);
    s.relayEnded = true;
    s.relayErr = e;
    s.cv.notify_all();
  });
  if (!s.noUpdate) {
    if (run.haveKeys) {
      tasks.Go("update", [&](std::stop_token ctx) {
        if (!run.daily(ctx)) return;
        std::lock_guard<std::mutex> l(s.mu);
        s.replaced = true;
        s.cv.notify_all();
      });
    } else {
      run.logf("this build has no update key: it does not check for updates");
    }
  }

  bool ended, wasReplaced;
  Error relayErr;
  {
    std::unique_lock<std::mutex> l(s.mu);
    s.cv.wait(l, [&] { return s.relayEnded || s.replaced || s.stopAsked; });
    ended = s.relayEnded;
    wasReplaced = s.replaced;
    relayErr = s.relayErr;
  }
  DWORD code = 0;
  if (ended) {
    if (relayErr) run.logf("stopped: %v", relayErr);
    code = restartMe;
  } else {
    s.report(SERVICE_STOP_PENDING, 0, 30000);
    if (wasReplaced) {
      run.logf(
          "the binary was replaced: stopping with an error, so that the service manager starts "
          "the new one");
      code = restartMe;
    }
  }
  tasks.Stop();
  tasks.Wait();
  s.report(SERVICE_STOPPED, code);
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  serviceState& s = *current;
  s.handle = ::RegisterServiceCtrlHandlerExW(base::Widen(serviceName).c_str(), serviceHandler, &s);
  if (!s.handle) return;
  execute(s);
}

}  // namespace

Error runRelayService(const std::vector<std::string>& wordsIn, const serviceRun& run) {
  serviceState s;
  for (const auto& w : wordsIn) {
    if (w == "--no-update")
      s.noUpdate = true;
    else
      s.words.push_back(w);
  }
  s.run = &run;
  current = &s;
  std::wstring name = base::Widen(serviceName);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
  Error err;
  if (!::StartServiceCtrlDispatcherW(table)) err = winErr("running as a service");
  current = nullptr;
  return err;
}

}  // namespace vantoric
