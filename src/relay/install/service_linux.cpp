// service_linux.cpp: the relay as a system service: installing and removing the systemd unit
// "vantoric-relay.service", and running under the service manager with the daily update beside the
// relay, on Linux.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/file.h"
#include "base/format.h"
#include "base/task.h"
#include "relay/install/service.h"
#include "relay_unit.h"  // generated from vantoric-relay.service.in

namespace vantoric {

using base::Error;
using base::Errorf;
using base::Sprintf;

namespace {

std::string under(const std::string& root, const char* path) {
  std::string r = root;
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r + path;
}

std::string unitPath(const installEnv& env) {
  return under(env.root, unitDirectory) + "/" + relayUnitName;
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Points the command on PATH at the installed program; a link already there is kept.
Error linkCommand(const std::string& root) {
  std::string link = under(root, installedCommand);
  const std::string target = "../lib/vantoric/vantoric";
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n >= 0 && std::string(buf, size_t(n)) == target) return {};
  std::string dir = link.substr(0, link.rfind('/'));
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return base::SysError(base::Sprintf("mkdir %s", dir), errno);
  std::string tmp = dir + "/.vantoric-link-" + std::to_string(getpid());
  ::unlink(tmp.c_str());
  if (::symlink(target.c_str(), tmp.c_str()) != 0)
    return base::SysError(base::Sprintf("symlink %s", tmp), errno);
  if (::rename(tmp.c_str(), link.c_str()) != 0) {
    Error e = base::SysError(base::Sprintf("rename %s %s", tmp, link), errno);
    ::unlink(tmp.c_str());
    return e;
  }
  return {};
}

// The service runs the installed program as root and its self-update replaces files beside
// it, so install follows no link below the root and uses no folder that anyone but root could
// change. Checks each part of path below root that is there; path itself, when it names a
// file, only for being a link. Folders not there yet are made by root later.
Error checkPlace(const std::string& root, const std::string& path, bool pathIsFile) {
  std::string cur = under(root, "");
  for (size_t at = 1; at <= path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    cur += path.substr(at - 1, end - at + 1);
    at = end + 1;
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return base::SysError(base::Sprintf("stat %s", cur), errno);
    }
    if (S_ISLNK(st.st_mode)) return Errorf("refusing to install: %s is a symbolic link", cur);
    if (pathIsFile && at > path.size()) return {};
    const char* fix = "make it root's with mode 0755, or remove it, and install again";
    if (!S_ISDIR(st.st_mode)) return Errorf("refusing to install: %s is not a folder", cur);
    if (st.st_uid != 0)
      return Errorf("refusing to install: %s belongs to user %d, not root; %s", cur, int(st.st_uid),
                    fix);
    if (st.st_mode & (S_IWGRP | S_IWOTH))
      return Errorf("refusing to install: %s can be written by its group or others (mode %04o); %s",
                    cur, int(st.st_mode & 07777), fix);
  }
  return {};
}

Error makeDirs(const std::string& dir) {
  if (dir.empty() || exists(dir)) return {};
  if (Error e = makeDirs(dir.substr(0, dir.rfind('/')))) return e;
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return base::SysError(base::Sprintf("mkdir %s", dir), errno);
  return {};
}

}  // namespace

base::Result<installEnv> newInstallEnv(const base::WriteFunc& out) {
  installEnv env;
  const char* root = std::getenv(installRootEnv);
  env.root = root ? root : "";
  env.euid = int(geteuid());
  auto [exe, err] = runningExecutable();
  if (err) return {{}, err};
  env.executable = exe;
  env.systemctl = systemctlRunner();
  env.out = out;
  return {env, {}};
}

std::string relayUnit(const std::string& executable, bool noUpdate) {
  std::string dir = executable.substr(0, executable.rfind('/'));
  // The template is shared with the Debian package (scripts/package.sh), which fills it in
  // for /usr/bin/vantoric without the self-update.
  std::string unit = relayUnitTemplate;
  auto fill = [&](const std::string& name, const std::string& value) {
    for (size_t at; (at = unit.find(name)) != std::string::npos;)
      unit.replace(at, name.size(), value);
  };
  fill("%HEADER%", "# Written by `vantoric relay install`; `vantoric relay uninstall` removes it.");
  fill("%EXEC_START%", executable + " relay" + (noUpdate ? " --no-update" : ""));
  fill("%PROGRAM_DIR%", dir);
  return unit;
}

Error relayInstall(bool noUpdate, const installEnv& env) {
  if (env.euid != 0) return Error::New("installing a service needs root: run this with sudo");
  if (Error e = checkPlace(env.root, installedExecutable, true)) return e;
  if (Error e = checkPlace(env.root, unitDirectory, false)) return e;
  std::string unit = unitPath(env);
  auto installed = [&] {
    return Errorf("the service %s is already installed; run `vantoric relay uninstall` first",
                  relayUnitName);
  };
  if (exists(unit)) return installed();
  if (Error e = copyExecutable(env.executable, under(env.root, installedExecutable))) return e;
  if (Error e = linkCommand(env.root)) return e;
  if (Error e = makeDirs(under(env.root, unitDirectory))) return e;
  auto [fresh, werr] = base::WriteFileNew(unit, relayUnit(installedExecutable, noUpdate), 0644);
  if (werr) return werr;
  if (!fresh) return installed();
  Error err = env.systemctl({"daemon-reload"});
  if (!err) err = env.systemctl({"enable", "--now", relayUnitName});
  if (err) {
    ::unlink(unit.c_str());
    // The unit file is gone; the first failure is the one to report.
    (void)env.systemctl({"daemon-reload"});
    return err;
  }
  env.out(Sprintf("Installed and started the service %s (%s); its state is in %s.\n", relayUnitName,
                  installedExecutable, serviceStateDirectory));
  if (noUpdate) env.out("It does not update itself.\n");
  return {};
}

Error relayUninstall(const installEnv& env) {
  if (env.euid != 0) return Error::New("removing a service needs root: run this with sudo");
  std::string unit = unitPath(env);
  if (!exists(unit)) return Errorf("the service %s is not installed", relayUnitName);
  // A unit whose file is gone while it still runs could no longer be managed: stop it first.
  if (Error e = env.systemctl({"disable", "--now", relayUnitName})) return e;
  if (::unlink(unit.c_str()) != 0) return base::SysError(base::Sprintf("remove %s", unit), errno);
  if (Error e = env.systemctl({"daemon-reload"})) return e;
  env.out(Sprintf("Stopped and removed the service %s. Its state is kept in %s.\n", relayUnitName,
                  serviceStateDirectory));
  return {};
}

bool startedByServiceManager(const std::function<std::string(const std::string&)>& getenv) {
  return !getenv("NOTIFY_SOCKET").empty();
}

Error notifyServiceManager(const std::string& state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || !*path) return {};
  std::string p = path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (p.size() >= sizeof addr.sun_path || (p[0] != '/' && p[0] != '@'))
    return Errorf("NOTIFY_SOCKET %q is not a socket path", p);
  std::memcpy(addr.sun_path, p.data(), p.size());
  if (p[0] == '@') addr.sun_path[0] = '\0';  // an abstract socket
  socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + p.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::SysError("notify socket", errno);
  ssize_t n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&addr), len);
  Error err;
  if (n < 0) err = base::SysError(base::Sprintf("notify %s", p), errno);
  ::close(fd);
  return err;
}

base::WriteFunc serviceLogWriter(const base::WriteFunc& console) { return console; }

std::string serviceStateDir() { return serviceStateDirectory; }

Error runRelayService(const std::vector<std::string>& wordsIn, const serviceRun& run) {
  std::vector<std::string> words;
  bool noUpdate = false;
  for (const auto& w : wordsIn) {
    if (w == "--no-update")
      noUpdate = true;
    else
      words.push_back(w);
  }

  std::mutex mu;  // guards the three outcomes below
  std::condition_variable_any cv;
  bool relayEnded = false, replaced = false;
  Error relayErr;

  base::TaskGroup tasks(run.logf);
  tasks.Go("relay", [&](std::stop_token ctx) {
    Error e = run.relay(ctx, words, [&] {
      if (Error nerr = run.notify("READY=1")) run.logf("systemd: %v", nerr);
    });
    std::lock_guard<std::mutex> l(mu);
    relayEnded = true;
    relayErr = e;
    cv.notify_all();
  });
  if (!noUpdate) {
    if (run.haveKeys) {
      tasks.Go("update", [&](std::stop_token ctx) {
        if (!run.daily(ctx)) return;
        std::lock_guard<std::mutex> l(mu);
        replaced = true;
        cv.notify_all();
      });
    } else {
      run.logf("this build has no update key: it does not check for updates");
    }
  }

  bool ended, wasReplaced;
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, run.stop, [&] { return relayEnded || replaced; });
    ended = relayEnded;
    wasReplaced = replaced;
  }
  Error result;
  if (ended) {
    if (relayErr) run.logf("stopped: %v", relayErr);
    result = relayErr ? relayErr : Error::New("the relay stopped by itself");
  } else {
    if (Error nerr = run.notify("STOPPING=1")) run.logf("systemd: %v", nerr);
    if (wasReplaced) {
      run.logf(
          "the binary was replaced: stopping with an error, so that the service manager starts "
          "the new one");
      result = Error::New("the binary was replaced");
    }
  }
  tasks.Stop();
  tasks.Wait();
  return result;
}

}  // namespace vantoric
