// relay_command.cpp: the relay command family: its flags, their checks, and the dispatch of its
// subcommands.
#include "cli/relay_command.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <set>

#include "base/flags.h"
#include "base/format.h"
#include "base/net.h"
#include "base/signals.h"
#include "cli/cli.h"
#include "cli/pair_command.h"
#include "cli/relay_records_command.h"
#include "cli/system.h"
#include "relay/install/service.h"
#include "relay/install/update.h"
#include "relay/kvm/jetkvm.h"
#include "relay/kvm/mqtt_logins.h"
#include "relay/kvm/webrtc_gst.h"
#include "relay/reach/link.h"
#include "relay/server.h"
#include "relay/store/serving.h"
#include "relay/store/store.h"

namespace vantoric {

using base::Error;
using base::Errorf;
using base::Sprintf;

// Checks the words after relay and starts either the relay itself or one of its subcommands.
// cmdRelay handles install and uninstall, sends a relay started by the service manager to
// relayService, and gives the rest to relayMain. relayMain parses one flag set shared by its
// subcommands, resolves the state directory, and lets each branch refuse flags that are not its
// own. relayService comes back into relayMain with a stop token and a ready callback, so both ways
// of starting pass the same checks.
std::string relayUsageText() {
  return "usage: vantoric relay [--listen :7420] [--state DIR] [--every 10s] [--no-find] "
         "[--no-backend] [--backend URL] [--mqtt :1883|off]\n"
         "       vantoric relay pair [--state DIR] [--port 7420]\n"
         "       vantoric relay mqtt [--state DIR] [--port 1883]\n"
         "       vantoric relay key [--state DIR]\n"
         "       vantoric relay devices [--state DIR]\n"
         "       vantoric relay remove <device id> [--state DIR]\n"
         "       vantoric relay update [--check] [--restart-service]\n"
         "       vantoric relay install [--no-update]       (Linux, macOS, Windows)\n"
         "       vantoric relay uninstall                   (Linux, macOS, Windows)";
}

namespace {

// The one-line warning of `relay pair` and `relay key` when no relay serves dir, or "" when one
// does. what says what the user would miss ("no phone can pair with this code").
std::string notServedWarning(const std::string& dir, const std::string& what) {
  if (relayServing(dir)) return "";
  // The comparison is by text, allowing one trailing slash or backslash. Another spelling of the
  // same directory gets the second wording; the choice affects only the message.
  std::string service = serviceStateDir();
  if (dir == service || dir == service + "/" || dir == service + "\\")
    return base::Sprintf(
        "warning: no relay is serving %s, the service's state directory, so %s: is %s running?",
        dir, what, serviceShownName);
  return base::Sprintf(
      "warning: no relay is serving %s, so %s; the service's state is in %s, a relay of your "
      "own is named with --state",
      dir, what, service);
}


// Puts the full relay usage under the message. Being a usage error, it makes run exit with 2.
Error usage(const std::string& msg) { return newUsageError(msg + "\n" + relayUsageText()); }

// "--a, --b does not apply here" for every given flag outside accepted.
Error notApplying(const flagSet& fs, const std::set<std::string>& accepted) {
  // Goes by the flags that were typed, so one typed with its default value is refused too. For
  // relay key --port 7420 --listen :80 the accepted set is just state, and the message names
  // --listen, --port.
  std::vector<std::string> bad;
  for (const auto& name : fs.given())  // a std::set: already in alphabetical order
    if (!accepted.count(name)) bad.push_back("--" + name);
  if (bad.empty()) return {};
  std::string list;
  for (size_t i = 0; i < bad.size(); i++) list += (i ? ", " : "") + bad[i];
  return usage(list + " does not apply here");
}

// Checks a host:port address whose port may be 0 to 65535.
Error checkListen(const std::string& flag, const std::string& addr) {
  auto [hp, err] = base::SplitHostPort(addr);
  if (err) return usage(Sprintf("%s: %s", flag, err.Text()));
  const std::string& p = hp.port;
  // The order of these tests matters: std::stoi runs only on one to five digits, so it can neither
  // throw nor overflow. 70000 gets as far as the range test and fails there.
  bool ok = !p.empty() && p.size() <= 5 && p.find_first_not_of("0123456789") == std::string::npos &&
            std::stoi(p) <= 65535;
  if (!ok) return usage(Sprintf("%s: invalid port %s", flag, p));
  return {};
}

// An unset variable and an empty one both give "", so callers cannot tell them apart.
std::string envOf(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

}  // namespace

namespace {

// The relay under the service manager: stops when it asks, tells it when the relay serves
// and, unless the service says --no-update, updates itself daily.
Error relayService(const std::vector<std::string>& args, const base::WriteFunc& console) {
  // Before any thread starts, so that every thread leaves these signals to it.
  signalStop sigs({SIGINT, SIGTERM});
  base::WriteFunc logw = serviceLogWriter(console);
  base::LogFunc logf = base::NewLogger(logw);
  auto [keys, kerr] = builtInUpdateKeys();
  if (kerr) return kerr;
  // The callbacks below hold references to this function's locals, so they must not be called
  // after it returns.
  serviceRun run;
  run.relay = [&](std::stop_token ctx, const std::vector<std::string>& words,
                  const std::function<void()>& ready) {
    // A service has no user at a terminal: ordinary output is dropped and only the log is kept.
    return relayMain(ctx, words, base::Discard(), logw, ready);
  };
  // An empty key list is not an error here; runRelayService is merely told that there are no keys.
  run.haveKeys = !keys.empty();
  run.daily = [&](std::stop_token ctx) {
    return updateDaily(
        ctx, base::SleepCtx, randomJitter, [&](std::stop_token c) { return updateOnce(c, logf); },
        logf);
  };
  run.notify = [&](const std::string& state) {
    // A failed notification is logged and then reported as success, so it cannot bring the relay
    // down.
    if (Error e = notifyServiceManager(state)) logf("%v", e);
    return Error();
  };
  run.logf = logf;
  run.stop = sigs.token();
  return runRelayService(args, run);
}

// `vantoric relay mqtt`: the lines to type into each JetKVM's MQTT settings page.
Error cmdRelayMQTT(relayStore& st, int port, const std::vector<ifaceInfo>& ifaces,
                   const std::string& host, const base::WriteFunc& out) {
  auto [kvms, err] = jetKVMLoginList(st);
  if (err) return err;
  std::vector<std::string> addrs = mqttAddresses(ifaces, host);
  std::string joined;
  for (const auto& a : addrs) joined += (joined.empty() ? "" : " or ") + a;

  bool any = false;
  for (const auto& k : kvms) {
    if (any) out("\n");
    any = true;
    out(k.name + "\n");
    // Checked before the login is printed, since user and password mean nothing until the relay
    // has made them.
    if (!k.made) {
      out("  The relay has not made a login for it yet: start the relay, which makes it.\n");
      continue;
    }
    out(Sprintf("  Broker Address: %s\n", joined));
    // Port 1883 is shown as "Auto, 1883", another such as 1884 as "Custom, 1884".
    out(Sprintf("  Port:           %s, %d\n", port == 1883 ? "Auto" : "Custom", port));
    out(Sprintf("  Username:       %s\n", k.login.user));
    out(Sprintf("  Password:       %s\n", k.login.password));
    out("  Enable MQTT and Remote Control on, Use TLS off.\n");
  }
  if (!any) out("no machine has a JetKVM\n");
  return {};
}

// The relay update subcommand: runUpdate with the real environment, lines on out.
Error cmdRelayUpdate(std::stop_token ctx, bool check, bool restartService,
                     const base::WriteFunc& out) {
  // The refusal counts only when --restart-service was given, and it comes before the update
  // environment is built.
  if (std::string why = restartServiceRefusal(); restartService && !why.empty())
    return newUsageError(why);
  auto [env, err] = newUpdateEnv(check, restartService, out);
  if (err) return err;
  return runUpdate(ctx, env).err;
}

}  // namespace

// Order matters here: install and uninstall are taken out first because relayMain does not know
// them and would call them unknown commands.
Error cmdRelay(const std::vector<std::string>& args, const base::WriteFunc& out,
               const base::WriteFunc& logw) {
  if (!args.empty() && args[0] == "install") {
    for (size_t i = 1; i < args.size(); i++)
      if (args[i] != "--no-update")
        return newUsageError("usage: vantoric relay install [--no-update]");
    auto [env, err] = newInstallEnv(out);
    if (err) return err;
    // The loop above let nothing but --no-update through, so more than one word means that it was
    // given.
    return relayInstall(args.size() > 1, env);
  }
  if (!args.empty() && args[0] == "uninstall") {
    if (args.size() > 1) return newUsageError("usage: vantoric relay uninstall");
    auto [env, err] = newInstallEnv(out);
    if (err) return err;
    return relayUninstall(env);
  }
  // Only the relay itself runs as the service; subcommands run as usual even there.
  bool relayItself = args.empty() || args[0].empty() || args[0][0] == '-';
  // The service gets logw as its console; out is not passed on, because relayService discards
  // ordinary output.
  if (relayItself && startedByServiceManager(envOf)) return relayService(args, logw);
  // No stop token is given here, so runRelay receives an empty ctx, and update falls back to a
  // token that never stops.
  return relayMain(std::nullopt, args, out, logw);
}

Error relayMain(std::optional<std::stop_token> ctx, const std::vector<std::string>& wordsIn,
                const base::WriteFunc& out, const base::WriteFunc& logw,
                const std::function<void()>& ready) {
  std::vector<std::string> words = wordsIn;
  std::string sub;
  // An empty first word is removed and leaves sub empty, so it means the relay itself, in line
  // with the relayItself test in cmdRelay.
  if (!words.empty() && (words[0].empty() || words[0][0] != '-')) {
    sub = words[0];
    words.erase(words.begin());
  }

  // Flags of all the subcommands are defined together, so parsing accepts a flag that the chosen
  // one does not use; notApplying refuses it afterwards. The pointers are read only after
  // parseFlags has run.
  flagSet fs("relay " + sub);
  std::string* state = fs.text("state", "", "state directory");
  std::string* listen = fs.text("listen", ":7420", "address to listen on");
  base::Duration* every = fs.duration("every", 10 * base::Second, "time between rounds");
  int64_t* port = fs.integer("port", 7420,
                             "the service's port, for the addresses pair prints (relay mqtt: its "
                             "MQTT port, 1883)");
  std::string* mqtt = fs.text("mqtt", ":1883", "address of the MQTT broker for the JetKVMs, or off");
  bool* noFind = fs.boolean("no-find", false,
                            "do not answer devices looking for the relay on the home network");
  bool* noBackend = fs.boolean("no-backend", false, "do not open the link to vantoric's backend");
  std::string* backend = fs.text("backend", defaultBackend, "vantoric's backend, for tests");
  bool* check = fs.boolean("check", false, "say what update would do and change nothing");
  bool* restartService = fs.boolean(
      "restart-service", false,
      "after an update, restart vantoric-relay.service and put the old binary back if it "
      "does not come up");

  auto [positional, perr] = parseFlags(fs, words);
  if (perr) return usage(perr.Text());

  if (sub == "update") {
    if (!positional.empty()) return newUsageError(relayUsageText());
    // update is finished before the state directory is looked up, so it works without one and
    // refuses --state.
    if (Error e = notApplying(fs, {"check", "restart-service"})) return e;
    return cmdRelayUpdate(ctx ? *ctx : std::stop_token{}, fs.given().count("check") && *check,
                          fs.given().count("restart-service") && *restartService, out);
  }
  // These two are refused here for everything but update, with a message that says where they
  // belong.
  if (fs.given().count("check") || fs.given().count("restart-service"))
    return usage("--check and --restart-service are for update");

  int euid = effectiveUser();
  // Asked before the directory is resolved and the store built on it, so a refusal stops the
  // command ahead of both.
  if (Error e = serviceStateRefusal(sub, *state, envOf, euid, pathExists)) return e;
  auto [dir, derr] = relayStateDir(*state, envOf, euid, userHomeDir);
  if (derr) return derr;
  relayStore store(dir, euid);

  // Positional counts first, then the flags each subcommand accepts.
  auto expect = [&](size_t n, const std::set<std::string>& accepted) -> Error {
    if (positional.size() != n) return newUsageError(relayUsageText());
    return notApplying(fs, accepted);
  };
  auto portCheck = [&](int64_t p) -> Error {
    // Stricter than checkListen, which accepts 0: this port is printed for others to connect to,
    // and 0 is no port to connect to.
    if (p < 1 || p > 65535) return newUsageError(Sprintf("invalid port %d", p));
    return {};
  };

  if (sub.empty()) {
    if (Error e = expect(0, {"state", "listen", "every", "port", "mqtt", "no-find", "no-backend",
                             "backend"}))
      return e;
    // Catches negative durations as well as zero.
    if (*every <= base::Duration::zero()) return usage("--every must be more than zero");
    if (Error e = checkListen("--listen", *listen)) return e;
    if (*mqtt != "off")
      if (Error e = checkListen("--mqtt", *mqtt)) return e;
    // Stays empty with --no-backend, and then the --backend value is not checked at all.
    std::string link;
    if (!*noBackend) {
      auto [addr, lerr] = linkURL(*backend);
      if (lerr) return usage("--backend: " + lerr.Text());
      link = addr;
    }
    // Held until the relay has stopped: two relays on one directory would fight over it.
    auto [hold, herr] = holdStateDir(store);
    if (herr) return herr;
    // hold is a local of this block, so it is released only after runRelay has returned.
    return runRelay(store, *listen, *every, logw, *noFind, *noBackend, *mqtt, link, ctx, ready);
  }
  if (sub == "key") {
    if (Error e = expect(0, {"state"})) return e;
    // Only a first run, with no identity.pem yet, can bring this warning; once the keys exist the
    // command just prints.
    if (!pathExists(store.path("identity.pem")))
      if (std::string w = notServedWarning(dir, "no relay uses the keys made here yet"); !w.empty())
        logw(w + "\n");
    return cmdRelayKey(store, out);
  }
  if (sub == "devices") {
    if (Error e = expect(0, {"state"})) return e;
    return cmdRelayDevices(store, out);
  }
  if (sub == "remove") {
    if (Error e = expect(1, {"state"})) return e;
    // expect(1, ...) has made sure that there is exactly one positional word, so the index is
    // valid.
    return cmdRelayRemove(store, positional[0], out);
  }
  if (sub == "pair") {
    if (Error e = expect(0, {"state", "port"})) return e;
    if (Error e = portCheck(*port)) return e;
    // Only a warning: pairing goes on, and the line goes to logw, apart from the code and
    // addresses on out.
    if (std::string w = notServedWarning(dir, "no phone can pair with this code"); !w.empty())
      logw(w + "\n");
    return cmdRelayPair(store, static_cast<int>(*port), out);
  }
  if (sub == "mqtt") {
    if (Error e = expect(0, {"state", "port"})) return e;
    // The shared --port flag defaults to 7420, which is wrong for MQTT. Asking whether it was
    // given tells a typed 7420, which is kept, from the default, which becomes 1883.
    int64_t p = fs.given().count("port") ? *port : 1883;
    if (Error e = portCheck(p)) return e;
    auto [ifaces, ierr] = listIfaces();
    // A failed interface listing does not end the command; the addresses are then worked out from
    // the host name and an empty list.
    if (ierr) ifaces.clear();
    return cmdRelayMQTT(store, static_cast<int>(p), ifaces, relayHostname(), out);
  }
  // Reached only after the flags and state directory have passed, so a mistyped subcommand with a
  // bad flag reports the flag first.
  return newUsageError(Sprintf("unknown relay command %q\n%s", sub, relayUsageText()));
}

}  // namespace vantoric

namespace vantoric {

int runCaptureCommand(const std::vector<std::string>& args, const base::WriteFunc& out) {
  if (!args.empty() && args[0] == "--probe") {
    if (base::Error err = gstProbe()) {
      out(err.Text() + "\n");
      // 3 differs from the 1 and 2 that run returns for failed commands and usage mistakes, so a
      // caller can tell a failed probe from those.
      return 3;
    }
    return 0;
  }
  // A missing library shows as the capture's own failure, in its framed log. The outcome is out
  // once this returns: leave without tearing GStreamer's threads down.
  exitNow(jetCaptureChild(0, 1, gstPeer));
}

}  // namespace vantoric
