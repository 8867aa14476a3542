// crash_test.cpp: the relay killed with SIGKILL at random moments while phones pair, remove devices
// and set the home: after every kill each state file still decodes, and every change the relay
// confirmed to a phone is on disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/net.h"
#include "channel/identity.h"
#include "relay/store/home.h"
#include "relay/store/store.h"
#include "support/phone.h"
#include "support/relay_process.h"
#include "support/temp_dir.h"

namespace vantoric {
namespace {

using base::OJson;

constexpr int kills = 210;

// What the phones were told, and so what the files must show after a kill.
struct ledger {
  enum class dev { present, absent, unsure };
  std::map<std::string, dev> devices;
  int64_t rev = 0;  // the last home revision confirmed
  std::string place;
  std::set<std::string> placesSent{""};
  int confirmed = 0;  // changes the relay confirmed, over the whole run
  int cut = 0;        // changes sent whose answer the kill cut off
};

class crashRun {
 public:
  crashRun(const std::string& dir, std::mt19937& rng)
      : dir_(dir), st_(dir, int(geteuid())), rng_(rng) {}

  // One connection through the relay's channel.
  std::unique_ptr<phone::Conn> connect(const std::string& addr, const phone::Key& key) {
    auto [s, err] = base::DialTCP(addr, 5 * base::Second);
    if (err) return nullptr;
    auto [c, herr] = phone::Connect(std::shared_ptr<base::Stream>(std::move(s)), key);
    if (herr) return nullptr;
    return std::move(c);
  }

  // The reply to req with id; empty when the channel ends first.
  static OJson ask(phone::Conn& c, OJson req) {
    int64_t id = req["id"].get<int64_t>();
    if (c.Send(base::JSONCompact(req))) return {};
    for (;;) {
      c.Stream().SetReadDeadline(base::MonoNow() + 30 * base::Second);  // a hang guard only
      auto [raw, err] = c.Recv();
      if (err) return {};
      auto [v, perr] = base::ParseJSON(raw);
      if (!perr && v.is_object() && v.value("id", int64_t(-1)) == id) return v;
    }
  }
  static bool ok(const OJson& v) { return v.is_object() && v.value("t", "") == "ok"; }

  // Pairs key through a code opened in the store; whether the relay confirmed it.
  bool pair(const std::string& addr, const phone::Key& key) {
    std::string id = channel::ID(key.pub);
    int64_t expires = base::Unix(std::chrono::system_clock::now()) + 600;
    if (st_.openPairing("1D3RYDERT4", expires, 0)) return false;
    auto c = connect(addr, key);
    if (!c) return false;
    led_.devices[id] = ledger::dev::unsure;
    sending();
    OJson rep = ask(*c, {{"t", "pair"},
                         {"id", 1},
                         {"name", "phone " + id.substr(0, 4)},
                         {"proof", phone::CodeProof("1D3RYDERT4", c->TH2())}});
    if (!ok(rep)) return false;
    led_.devices[id] = ledger::dev::present;
    led_.confirmed++;
    return true;
  }

  // Requests from the owner until the relay dies under them.
  void drive(const std::string& addr) {
    auto owner = connect(addr, owner_);
    if (!owner) return;
    for (int64_t id = 1;; id++) {
      int op = int(rng_() % 3);
      if (op == 0) {
        if (!pair(addr, phone::Key::New())) return;
      } else if (op == 1) {
        std::vector<std::string> present;
        for (auto& [d, s] : led_.devices)
          if (s == ledger::dev::present && d != ownerID_) present.push_back(d);
        if (present.empty()) continue;
        std::string d = present[rng_() % present.size()];
        led_.devices[d] = ledger::dev::unsure;
        sending();
        if (!ok(ask(*owner, {{"t", "remove-device"}, {"id", id}, {"device", d}}))) return;
        led_.devices[d] = ledger::dev::absent;
        led_.confirmed++;
      } else {
        std::string place = "place " + std::to_string(placeN_++);
        led_.placesSent.insert(place);
        sending();
        OJson rep =
            ask(*owner,
                {{"t", "set-home"}, {"id", id}, {"place", place}, {"machines", OJson::array()}});
        if (!ok(rep)) return;
        led_.rev = rep["rev"].get<int64_t>();
        led_.place = place;
        led_.confirmed++;
      }
    }
  }

  // Every state file decodes and holds what the phones were told.
  void check(int round) {
    SCOPED_TRACE("after kill " + std::to_string(round));
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      std::string name = e.path().filename();
      if (e.path().extension() != ".json" || name[0] == '.') continue;
      auto [v, err] = base::ParseJSON(testing::readFile(e.path()));
      EXPECT_FALSE(err) << name << ": " << err.Text();
    }
    auto [devs, derr] = st_.loadDevices();
    ASSERT_FALSE(derr) << derr.Text();
    std::set<std::string> ids;
    for (const auto& d : devs) ids.insert(d.ID);
    for (auto& [d, s] : led_.devices) {
      if (s == ledger::dev::present) {
        EXPECT_TRUE(ids.count(d)) << "confirmed device " << d;
      }
      if (s == ledger::dev::absent) {
        EXPECT_FALSE(ids.count(d)) << "removed device " << d;
      }
      // What the relay did not confirm may have gone either way; from now on the file says.
      if (s == ledger::dev::unsure) {
        s = ids.count(d) ? ledger::dev::present : ledger::dev::absent;
        led_.cut++;
      }
    }
    EXPECT_FALSE(st_.loadAdmits().err);
    EXPECT_FALSE(st_.loadRemoved().err);
    EXPECT_FALSE(st_.loadPairing(std::chrono::system_clock::now()).err);
    auto [home, herr] = loadHome(st_);
    ASSERT_FALSE(herr) << herr.Text();
    EXPECT_GE(home.rev, led_.rev);
    if (home.rev == led_.rev) {
      EXPECT_EQ(home.place, led_.place);
    }
    EXPECT_TRUE(led_.placesSent.count(home.place)) << home.place;
    led_.rev = home.rev;
    led_.place = home.place;
  }

  const ledger& book() const { return led_; }

  // Called before each change is sent: the kill's countdown starts at the sendth change, so
  // that kills land among the changes however fast or slow the machine is.
  std::function<void()> sending = [] {};

  bool pairOwner(const std::string& addr) {
    ownerID_ = channel::ID(owner_.pub);
    return pair(addr, owner_);
  }

 private:
  std::string dir_;
  relayStore st_;
  std::mt19937& rng_;
  ledger led_;
  phone::Key owner_ = phone::Key::New();
  std::string ownerID_;
  int placeN_ = 0;
};

TEST(RelayCrash, KilledAtRandomItLosesNothingItConfirmed) {
  testing::TempDir root;
  std::string dir = root.file("state");
  unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  crashRun run(dir, rng);
  testing::RelayProcess::Options opts;
  opts.state = dir;
  opts.every = "1h";
  {
    auto [p, err] = testing::RelayProcess::Start(opts);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_TRUE(run.pairOwner(p->addr()));
  }
  for (int round = 1; round <= kills; round++) {
    auto [p, err] = testing::RelayProcess::Start(opts);
    ASSERT_FALSE(err) << "start " << round << ": " << err.Text();
    // The kill comes a random while after a random one of the first few changes is sent.
    int at = int(rng() % 3), sent = 0;
    auto after = std::chrono::microseconds(rng() % 8000);
    std::jthread killer;
    auto arm = [&killer, pid = p->pid(), after] {
      killer = std::jthread([pid, after] {
        std::this_thread::sleep_for(after);
        kill(pid, SIGKILL);
      });
    };
    run.sending = [&] {
      if (sent++ == at) arm();
    };
    run.drive(p->addr());
    if (!killer.joinable()) arm();  // the relay went before the kill was due
    killer.join();
    p->Stop();
    run.check(round);
    if (::testing::Test::HasFailure()) break;
  }
  // Without confirmed changes the checks above would hold vacuously.
  EXPECT_GT(run.book().confirmed, kills / 4);
  std::printf("%d kills, %d confirmed changes, %d devices with the answer cut off\n", kills,
              run.book().confirmed, run.book().cut);
}

}  // namespace
}  // namespace vantoric
