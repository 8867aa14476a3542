// service_windows_test.cpp: relay install and uninstall on Windows through a recording table of
// the service manager's calls (what Wine's service manager does not keep: recovery, the
// failure-actions flag, the event log, access lists), and the real access list and copy.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/format.h"
#include "base/sys_windows.h"
#include "relay/install/service.h"
#include "support/temp_dir.h"

namespace vantoric {
namespace {

using base::Error;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Records every call as one line; fail names the call that fails.
struct recordedCalls {
  // The calls in the order they were made. The tests compare this list whole or look at its end,
  // so a changed order fails them just as a changed argument does. Asking whether the prompt is
  // elevated adds no line.
  std::vector<std::string> lines;
  // Compared with the first argument of step, not with the recorded text: "remove" fails the call
  // recorded as "delete ...". The exists, stop and query calls do not go through step, so they
  // cannot be failed this way.
  std::string fail;  // a call's name
  Error failWith = Error::New("access is denied");
  bool elevated = true;
  bool there = false;  // the service exists
  int stopsAfter = 2;  // queries before the service reports stopped
  bool acceptStop = true;

  // The line is recorded before the failure is decided, so a call that fails still shows in lines.
  // With fail empty no name matches and each step succeeds.
  Error step(const std::string& name, const std::string& line) {
    lines.push_back(line);
    return fail == name ? failWith : Error();
  }
  // The functions hold a pointer to this record and read its fields when called. So fail, there
  // and the others may still be changed after the table is made, but the record must stay where it
  // is while the table is in use.
  serviceCalls calls() {
    serviceCalls c;
    c.elevated = [this] { return elevated; };
    // Answers from the fixed flag: neither create nor remove changes there, so a test that wants
    // an installed service sets it first.
    c.exists = [this](const std::string& n) -> base::Result<bool> {
      lines.push_back("exists " + n);
      return {there, {}};
    };
    c.create = [this](const serviceEntry& s) {
      return step("create", base::Sprintf("create %s display=%q description=%q command=%s", s.name,
                                          s.displayName, s.description, s.command));
    };
    c.setRecovery = [this](const std::string& n, const serviceRecovery& r) {
      std::string acts;
      // Each delay brings its own leading space, so three restarts of 10 s give " restart/10s
      // restart/10s restart/10s" right after the reset time.
      for (auto d : r.restarts) acts += " restart/" + base::FormatDuration(d);
      return step("recovery",
                  base::Sprintf("recovery %s reset=%s%s", n, base::FormatDuration(r.reset), acts));
    };
    c.setFailureActionsFlag = [this](const std::string& n) { return step("flag", "flag " + n); };
    c.registerEventSource = [this](const std::string& s, const std::string& file) {
      return step("source", "source " + s + " " + file);
    };
    c.start = [this](const std::string& n) { return step("start", "start " + n); };
    // A refused stop is the answer false without an error, which is a different path through the
    // uninstall than a call that fails.
    c.stop = [this](const std::string& n) -> base::Result<bool> {
      lines.push_back("stop " + n);
      return {acceptStop, {}};
    };
    c.stopped = [this](const std::string& n) -> base::Result<bool> {
      lines.push_back("query " + n);
      // Counts down before comparing: with stopsAfter at 2 the first query leaves 1 and answers
      // false, the second leaves 0 and answers true.
      return {--stopsAfter <= 0, {}};
    };
    c.remove = [this](const std::string& n) { return step("remove", "delete " + n); };
    c.removeEventSource = [this](const std::string& s) {
      return step("unsource", "unsource " + s);
    };
    c.setAccess = [this](const std::string& dir, const std::string& sddl) {
      return step("access", "access " + dir + " " + sddl);
    };
    // Only recorded, so the uninstall's 30 s of waiting takes no real time in the test.
    c.sleep = [this](base::Duration d) { lines.push_back("sleep " + base::FormatDuration(d)); };
    return c;
  }
};

// A pretended Windows machine inside a temporary directory. The order of the members matters: d
// must exist before the paths made from it, and programFiles and programData before exe and state.
struct machine {
  TempDir d;
  std::string programFiles = d.file("Program Files"), programData = d.file("ProgramData");
  // Where the install is expected to put the program and its state, worked out here from the two
  // variables so that the tests do not take the paths from the code they check.
  std::string exe = programFiles + "\\vantoric\\vantoric.exe";
  std::string state = programData + "\\vantoric\\relay";
  std::string program = d.file("download\\vantoric.exe");
  std::map<std::string, std::string> vars{{"ProgramFiles", programFiles},
                                          {"ProgramData", programData}};
  std::string out;
  recordedCalls rec;
  machine() {
    // Only the download folder is made here, so the program and state folders that the tests find
    // afterwards were made by the install.
    std::filesystem::create_directories(d.file("download"));
    writeFile(program, "the program");
  }
  installEnv env() {
    installEnv e;
    e.executable = program;
    // Looks before indexing, because indexing a map adds the missing name. An unset variable and
    // an empty one both come out as "", which is why the two cases below expect the same error.
    e.getenv = [this](const std::string& n) { return vars.count(n) ? vars[n] : ""; };
    e.calls = rec.calls();
    e.out = [this](std::string_view s) { out.append(s); };
    return e;
  }
};

// The inner quotes belong to the expected line, since the recording writes the description with
// %q.
const std::string description =
    "\"Watches the machines of a home for the devices paired with it (vantoric).\"";

TEST(relayInstallWindows, registersTheServiceWithItsRecoveryAndEventSourceThenStartsIt) {
  for (bool noUpdate : {false, true}) {
    SCOPED_TRACE(noUpdate);
    machine m;
    // An Error converts to true when it holds a failure, so ASSERT_FALSE means the install
    // succeeded.
    ASSERT_FALSE(relayInstall(noUpdate, m.env()));
    std::string args = noUpdate ? " relay --no-update" : " relay";
    // The state folder gets its access list before the service exists, and the start comes last,
    // when recovery, flag and event source are in place. In the descriptor SY is Local System and
    // BA the built-in Administrators. The program's path is quoted within the command because
    // "Program Files" has a space; the arguments follow outside the quotes.
    EXPECT_EQ(
        m.rec.lines,
        (std::vector<std::string>{
            "exists vantoric-relay", "access " + m.state + " D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
            "create vantoric-relay display=\"vantoric relay\" description=" + description +
                " command=\"" + m.exe + "\"" + args,
            "recovery vantoric-relay reset=24h0m0s restart/10s restart/10s restart/10s",
            "flag vantoric-relay", "source vantoric-relay %SystemRoot%\\System32\\EventCreate.exe",
            "start vantoric-relay"}));
    EXPECT_EQ(m.out, "Installed and started the service vantoric-relay (" + m.exe +
                         "); its state is in " + m.state + ".\n" +
                         (noUpdate ? "It does not update itself.\n" : ""));
    EXPECT_EQ(readFile(m.exe), "the program");
    EXPECT_TRUE(std::filesystem::is_directory(m.state));
  }
}

TEST(relayInstallWindows, changesNothingWhenItMayNotOrTheServiceIsThere) {
  struct {
    std::string name;
    std::function<void(machine&)> set;
    std::string err;
    // The calls made before the refusal. An empty list means the service manager was not even
    // asked whether the service exists.
    std::vector<std::string> calls;
  } cases[] = {
      {"not elevated",
       [](machine& m) { m.rec.elevated = false; },
       "installing a service needs an administrator: run this from an elevated prompt",
       {}},
      {"no ProgramFiles",
       [](machine& m) { m.vars.erase("ProgramFiles"); },
       "%ProgramFiles% or %ProgramData% is not set",
       {}},
      {"no ProgramData",
       [](machine& m) { m.vars["ProgramData"] = ""; },
       "%ProgramFiles% or %ProgramData% is not set",
       {}},
      {"already installed",
       [](machine& m) { m.rec.there = true; },
       "the service vantoric-relay is already installed; run `vantoric relay uninstall` first",
       {"exists vantoric-relay"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine m;
    c.set(m);
    EXPECT_EQ(relayInstall(false, m.env()).Text(), c.err);
    EXPECT_EQ(m.rec.lines, c.calls);
    EXPECT_EQ(m.out, "");
    // The refusals come before any work on files: neither the program nor the state folder may
    // have appeared.
    EXPECT_FALSE(std::filesystem::exists(m.exe));
    EXPECT_FALSE(std::filesystem::exists(m.state));
  }
  machine m;
  m.rec.elevated = false;
  EXPECT_EQ(relayUninstall(m.env()).Text(),
            "removing a service needs an administrator: run this from an elevated prompt");
  EXPECT_TRUE(m.rec.lines.empty());
}

// Any failure once the service is created deletes it again; the program and the state stay.
TEST(relayInstallWindows, aFailureAfterCreatingTheServiceDeletesIt) {
  for (std::string step : {"recovery", "flag", "source", "start"}) {
    SCOPED_TRACE(step);
    machine m;
    m.rec.fail = step;
    // The caller gets the error of the step that failed, although the delete that follows is a
    // call of its own and succeeds.
    EXPECT_EQ(relayInstall(false, m.env()).Text(), "access is denied");
    ASSERT_FALSE(m.rec.lines.empty());
    EXPECT_EQ(m.rec.lines.back(), "delete vantoric-relay");
    EXPECT_EQ(m.out, "");
    EXPECT_EQ(readFile(m.exe), "the program");
    EXPECT_TRUE(std::filesystem::is_directory(m.state));
  }
  // Failures before the service is there leave no service to delete.
  for (std::string step : {"access", "create"}) {
    SCOPED_TRACE(step);
    machine m;
    m.rec.fail = step;
    EXPECT_EQ(relayInstall(false, m.env()).Text(), "access is denied");
    // The last line is here the failed call itself, because step records before it fails.
    EXPECT_NE(m.rec.lines.back(), "delete vantoric-relay");
  }
  // A service manager without the failure-actions flag (Wine's) still gets the service.
  machine m;
  m.rec.fail = "flag";
  // The same step as in the loop above, but with the one error that means the flag is unknown. The
  // install tells the two apart: "access is denied" takes the service away again, this one lets it
  // go on to the start.
  m.rec.failWith = errUnknownFailureFlag;
  ASSERT_FALSE(relayInstall(false, m.env()));
  EXPECT_EQ(m.rec.lines.back(), "start vantoric-relay");
  // The leading line break in the searched text checks that the note stands on a line of its own
  // after the usual message.
  EXPECT_NE(m.out.find("\nThis service manager has no failure-actions flag: the service is "
                       "restarted after a crash, not after stopping with an error.\n"),
            std::string::npos)
      << m.out;
}

TEST(relayUninstallWindows, stopsWaitsDeletesAndKeepsTheState) {
  machine m;
  m.rec.there = true;
  ASSERT_FALSE(relayUninstall(m.env()));
  // With the default of two queries the first one finds the service still running, one sleep of
  // 300 ms follows, and the second query ends the wait. The delete comes only after that.
  EXPECT_EQ(m.rec.lines,
            (std::vector<std::string>{"exists vantoric-relay", "stop vantoric-relay",
                                      "query vantoric-relay", "sleep 300ms", "query vantoric-relay",
                                      "delete vantoric-relay", "unsource vantoric-relay"}));
  EXPECT_EQ(m.out, "Stopped and removed the service vantoric-relay. Its state is kept in " +
                       m.state + ".\n");

  // A stop that is never done is waited for 30 s, then the service goes all the same; a
  // source that cannot be removed does not matter.
  machine slow;
  slow.rec.there = true;
  // More than the wait can use up: 30 s in steps of 300 ms are 100 sleeps, so the service never
  // reports that it has stopped.
  slow.rec.stopsAfter = 1000;
  slow.rec.fail = "unsource";
  ASSERT_FALSE(relayUninstall(slow.env()));
  EXPECT_EQ(std::count(slow.rec.lines.begin(), slow.rec.lines.end(), "sleep 300ms"), 100);
  // Last but one, since the failed removal of the event source is recorded after the delete.
  EXPECT_EQ(slow.rec.lines[slow.rec.lines.size() - 2], "delete vantoric-relay");

  // A refused stop is not waited for.
  machine stopped;
  stopped.rec.there = true;
  stopped.rec.acceptStop = false;
  ASSERT_FALSE(relayUninstall(stopped.env()));
  EXPECT_EQ(stopped.rec.lines,
            (std::vector<std::string>{"exists vantoric-relay", "stop vantoric-relay",
                                      "delete vantoric-relay", "unsource vantoric-relay"}));

  machine none;
  EXPECT_EQ(relayUninstall(none.env()).Text(), "the service vantoric-relay is not installed");
  machine stuck;
  stuck.rec.there = true;
  stuck.rec.fail = "remove";
  EXPECT_EQ(relayUninstall(stuck.env()).Text(), "access is denied");
  // The success message is written only after the delete has worked.
  EXPECT_EQ(stuck.out, "");
}

TEST(eventWriter, reportsEachLineWithoutItsLineBreak) {
  std::vector<std::string> events;
  base::WriteFunc w = eventWriter([&](const std::string& s) { events.push_back(s); });
  base::LogFunc logf = base::NewLogger(w);
  // Only this line carries "relay: ", while the text given straight to w below does not, so the
  // prefix comes from the logger and not from the writer.
  logf("stopped");
  // The whole run of breaks at the end goes, not just one, and makes no empty events. A break
  // inside the text stays, so one write remains one event.
  w("two\r\n\r\n");
  w("kept\nin the middle\n");
  EXPECT_EQ(events, (std::vector<std::string>{"relay: stopped", "two", "kept\nin the middle"}));
}

// The real call takes the descriptor and needs the folder. What it leaves there is the system's
// to enforce: Wine keeps no access list on its folders, so that is seen only on Windows.
TEST(restrictToAdministrators, takesTheDescriptorAndNeedsTheFolder) {
  TempDir d;
  std::string dir = d.file("state");
  std::filesystem::create_directories(dir);
  EXPECT_FALSE(restrictToAdministrators(dir));
  EXPECT_TRUE(restrictToAdministrators(d.file("missing")));
}

TEST(copyExecutableWindows, replacesInOneStepAndLeavesNothingOnFailure) {
  TempDir d;
  writeFile(d.file("src.exe"), "new program");
  writeFile(d.file("dst.exe"), "old program");
  ASSERT_FALSE(copyExecutable(d.file("src.exe"), d.file("dst.exe")));
  EXPECT_EQ(readFile(d.file("dst.exe")), "new program");
  // Neither sub nor dir exists yet: the copy makes the missing folders above its destination.
  ASSERT_FALSE(copyExecutable(d.file("src.exe"), d.file("sub\\dir\\dst.exe")));
  EXPECT_EQ(readFile(d.file("sub\\dir\\dst.exe")), "new program");
  // Copying a file onto itself must not empty it before it has been read.
  ASSERT_FALSE(copyExecutable(d.file("dst.exe"), d.file("dst.exe")));  // the same file
  EXPECT_EQ(readFile(d.file("dst.exe")), "new program");

  // A folder in the way: it stays, and no temporary file stays beside it.
  std::filesystem::create_directories(d.file("busy\\dst.exe\\inside"));
  EXPECT_TRUE(copyExecutable(d.file("src.exe"), d.file("busy\\dst.exe")));
  EXPECT_TRUE(std::filesystem::is_directory(d.file("busy\\dst.exe\\inside")));
  // Counts the entries of busy. One is the folder dst.exe; a temporary file left behind would make
  // it two.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.file("busy")),
                          std::filesystem::directory_iterator()),
            1);
  EXPECT_TRUE(copyExecutable(d.file("missing.exe"), d.file("x.exe")));
}

}  // namespace
}  // namespace vantoric
