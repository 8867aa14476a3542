// records_test.cpp: tests of base/encoding.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "channel/identity.h"
#include "cli/relay_records_command.h"
#include "relay/store/store.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/user.h"

namespace vantoric {
namespace {

using base::FromUnix;
using testing::readFile;
using testing::runProgram;
using testing::TempDir;
using testing::writeFile;

// A distinct 65-byte public key per n; the records never look inside it.
std::string pub(int n) {
  std::string k(65, '\0');
  k[0] = 4;
  // The cast keeps the low byte of n * 31 + i: the second byte is 32 for n = 1 and 63 for n = 2.
  // As 31 is odd, the keys differ for every n from 0 to 255, and they repeat from 256 on.
  for (size_t i = 1; i < k.size(); i++) k[i] = static_cast<char>(n * 31 + i);
  return k;
}

// A record with the given fields set, as a caller hands it to addDeviceWith.
deviceRec withFields(std::initializer_list<std::pair<std::string deviceRec::*, std::string>> set) {
  // The fields are given as member pointers, so a test names only those it needs. This works for
  // the string fields alone. PairedAt is a number and is set by the store from the time it is
  // given.
  deviceRec r;
  for (const auto& [field, value] : set) r.*field = value;
  return r;
}

// The file's inode: every write replaces the file, so an unchanged inode means no write.
uint64_t inode(const std::string& path) { return base::StatFile(path).value.ino; }

// Runs f with the store's lock held, as the device operations do for the removal list.
template <class F>
void locked(relayStore& st, F f) {
  // If the lock cannot be taken, f does not run, but the test goes on, since a fatal check returns
  // only from this function. In the same way a failed ASSERT inside f leaves just f, and the lock
  // is still released.
  auto [unlock, err] = st.lock();
  ASSERT_FALSE(err) << err.Text();
  f();
  unlock();
}

// Each test gets an empty directory and a store on it. Nothing is prepared beforehand, so a file
// exists only once an operation or the test itself has written it.
class records : public ::testing::Test {
 protected:
  std::string text(const std::string& name) { return readFile(d.file(name)); }
  // Adds the device with key pub(n) and returns the record as the store gives it back, which for a
  // key that is already listed is the old record. Tests use the record or channel::ID(pub(n)) to
  // name the device later.
  deviceRec add(int n, deviceRec rec = {}, int64_t at = 1700000000) {
    auto [got, err] = st.addDeviceWith(pub(n), FromUnix(at), rec);
    EXPECT_FALSE(err) << err.Text();
    return got;
  }

  // Comes before the store, which is built on its path.
  TempDir d;
  relayStore st{d.path(), testing::effectiveUser()};
};

TEST_F(records, devicesAreWrittenInDeclaredOrderWithoutEmptyFields) {
  // Sets every optional field. The second device below has just a name, so the file shows both
  // forms of a record.
  deviceRec full;
  full.Name = "Ann's <phone> & co";
  full.Account = "1234";
  full.Admit = "admitid";
  full.Sync = "6f1c";
  full.Role = "use";
  full.Asked = "use";
  full.SSHKey = "ssh-ed25519 AAAA";
  deviceRec got = add(1, full, 1700000000);
  add(2, withFields({{&deviceRec::Name, "desk"}}), 1700000100);

  // The store works out the id and the key's text from the public key, and takes the time from its
  // own argument. The caller's record supplies none of the three.
  EXPECT_EQ(got.ID, channel::ID(pub(1)));
  EXPECT_EQ(got.Key, base::Base64RawURL(pub(1)));
  EXPECT_EQ(got.PairedAt, 1700000000);
  EXPECT_EQ(text("devices.json"), base::Sprintf(R"([
  {
    "id": "%s",
    "name": "Ann's \u003cphone\u003e \u0026 co",
    "key": "%s",
    "paired_at": 1700000000,
    "account": "1234",
    "admit": "admitid",
    "sync": "6f1c",
    "role": "use",
    "asked": "use",
    "ssh_key": "ssh-ed25519 AAAA"
  },
  {
    "id": "%s",
    "name": "desk",
    "key": "%s",
    "paired_at": 1700000100
  }
]
)",
                                                channel::ID(pub(1)), base::Base64RawURL(pub(1)),
                                                channel::ID(pub(2)), base::Base64RawURL(pub(2))));

  // A listed key comes back as listed, whatever the new record says, and nothing is written.
  uint64_t before = inode(d.file("devices.json"));
  deviceRec again = add(
      1, withFields({{&deviceRec::Name, "other name"}, {&deviceRec::Account, "999"}}), 1800000000);
  EXPECT_EQ(again.Name, full.Name);
  EXPECT_EQ(again.PairedAt, 1700000000);
  // The same inode means that the file was not even rewritten with equal content.
  EXPECT_EQ(inode(d.file("devices.json")), before);

  auto [found, ok, err] = st.findDevice(pub(2));
  EXPECT_TRUE(ok);
  EXPECT_EQ(found.Name, "desk");
  // An unknown key is a plain "not found".
  EXPECT_FALSE(st.findDevice(pub(3)).found);
}

TEST_F(records, readersMatchKeysInAnyCaseAndIgnoreTheRest) {
  // Written by hand with keys in mixed case, an unknown field "more" and a null account. The
  // reader matches the first, passes over the second and takes the third as empty.
  writeFile(d.file("devices.json"), R"([{"ID":"abc","Name":"n","KEY":"k","Paired_At":5,
    "SSH_KEY":"line","Role":"use","more":{"x":1},"account":null}])");
  auto [devs, err] = st.loadDevices();
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(devs.size(), 1u);
  EXPECT_EQ(devs[0].ID, "abc");
  EXPECT_EQ(devs[0].Key, "k");
  EXPECT_EQ(devs[0].PairedAt, 5);
  EXPECT_EQ(devs[0].SSHKey, "line");
  EXPECT_EQ(devs[0].Account, "");

  // A file that holds just null counts as an empty list and not as damage.
  writeFile(d.file("devices.json"), "null\n");
  EXPECT_TRUE(st.loadDevices().value.empty());
  EXPECT_FALSE(st.loadDevices().err);

  struct {
    // The right follows the role alone: "use" gives use, and an empty role gives manage. askedUse
    // looks at what was asked first and falls back on the role when that is empty, so role "use"
    // with asked "manage" is false, while role "use" with nothing asked is true.
    std::string role, asked, right;
    bool askedUse;
  } rights[] = {
      {"", "", "manage", false},
      {"use", "", "use", true},
      {"use", "manage", "use", false},
      {"", "use", "manage", true},
  };
  for (const auto& c : rights) {
    deviceRec r = withFields({{&deviceRec::Role, c.role}, {&deviceRec::Asked, c.asked}});
    EXPECT_EQ(r.right(), c.right) << c.role << "/" << c.asked;
    EXPECT_EQ(r.askedUse(), c.askedUse) << c.role << "/" << c.asked;
  }
}

TEST_F(records, damagedFilesFailWithTheirNameAndAreNotRewritten) {
  // Gives the operations below the id of a device that was once listed. Its record is gone as soon
  // as the damaged content replaces the file.
  add(1, withFields({{&deviceRec::Name, "kept"}}));
  std::string id = channel::ID(pub(1));
  struct {
    // Broken JSON, a field of the wrong type, an object in place of the list, and a list with a
    // number in it. When the fault is inside a record, the message gives its path, counted from 0.
    std::string file, content, err;
  } cases[] = {
      {"devices.json", "[{\"id\":", "devices.json: "},
      {"devices.json", R"([{"id":"x","paired_at":"soon"}])",
       "devices.json: 0.paired_at: wrong type"},
      {"devices.json", R"({"id":"x"})", "devices.json: wrong type"},
      {"devices.json", R"([{"id":"x"}, 7])", "devices.json: 1: wrong type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    std::string p = d.file(c.file);
    writeFile(p, c.content);
    // Taken after the damage is written, so any later change of inode is the store's doing.
    uint64_t before = inode(p);
    // Only the start is compared, as the wording after it may come from the JSON parser.
    EXPECT_EQ(st.loadDevices().err.Text().rfind(c.err, 0), 0u) << st.loadDevices().err.Text();
    // Readers and writers all have to report the damage. A writer that took the file for an empty
    // list would replace every device with its own change.
    EXPECT_TRUE(st.addDeviceWith(pub(5), FromUnix(1), {}).err);
    EXPECT_TRUE(st.removeDevice(id).err);
    EXPECT_TRUE(st.setRole(id, "use").err);
    EXPECT_TRUE(st.pairAgain(id, "", "", FromUnix(1)).err);
    EXPECT_TRUE(st.setAccount(id, "1", ""));
    EXPECT_TRUE(st.accounts().err);
    EXPECT_TRUE(st.findDevice(pub(1)).err);
    EXPECT_EQ(readFile(p), c.content);
    EXPECT_EQ(inode(p), before);
    // removeDevice has to fail before it notes the removal, or a device that is still in the file
    // would be marked as removed.
    EXPECT_FALSE(std::filesystem::exists(d.file("removed.json")));
  }
}

TEST_F(records, devicesChangedBehindTheStoreAreSeenAtOnce) {
  add(1, withFields({{&deviceRec::Name, "aaaa"}}));
  ASSERT_EQ(st.loadDevices().value.at(0).Name, "aaaa");
  // Another process's edit of the same length, and then the file taken away.
  std::string p = d.file("devices.json");
  std::string edited = text("devices.json");
  // The new name has the same length as the old, so the size of the file does not give the change
  // away.
  edited.replace(edited.find("aaaa"), 4, "bbbb");
  writeFile(p, edited);
  EXPECT_EQ(st.loadDevices().value.at(0).Name, "bbbb");
  // A missing file is an empty list without an error, unlike a damaged one.
  std::filesystem::remove(p);
  auto got = st.loadDevices();
  EXPECT_FALSE(got.err);
  EXPECT_TRUE(got.value.empty());
}

// The per-request check answers from the decoded list while devices.json is unchanged; each
// change by another handle on the state (another process) must be seen by the next check.
TEST_F(records, deviceByIDSeesEveryChangeMadeElsewhere) {
  // A second store on the same directory, which shares nothing in memory with the first. A change
  // made through it cannot reset the first one's decoded list.
  relayStore other{d.path(), testing::effectiveUser()};
  const std::string p = d.file("devices.json");
  EXPECT_FALSE(st.deviceByID(channel::ID(pub(1))).found) << "no file yet";
  const std::string id1 = add(1, withFields({{&deviceRec::Role, "use"}})).ID;
  const std::string id2 = add(2).ID;
  const struct {
    const char* name;
    std::function<void()> change;
    // What the first handle has to see after the step. The steps build on each other: the second
    // device goes in the second step and comes back in the fourth, and the first loses its role in
    // the third.
    bool has1, has2;
    std::string role1;
  } steps[] = {
      {"as written", [] {}, true, true, "use"},
      {"removed by another handle", [&] { ASSERT_FALSE(other.removeDevice(id2).err); }, true, false,
       "use"},
      {"role changed by another handle", [&] { ASSERT_FALSE(other.setRole(id1, "").err); }, true,
       false, ""},
      {"added by another handle",
       [&] { ASSERT_FALSE(other.addDeviceWith(pub(2), FromUnix(1), {}).err); }, true, true, ""},
      {"edited in place, longer",
       [&] {
         // A space before the closing bracket makes the file one byte longer and leaves its
         // meaning as it was, so the devices have to be found as before.
         std::string t = text("devices.json");
         t.insert(t.rfind(']'), " ");
         writeFile(p, t);
       },
       true, true, ""},
      {"file taken away", [&] { std::filesystem::remove(p); }, false, false, ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Asked before and after, so a cached answer from before the change is in play.
    (void)st.deviceByID(id1);
    step.change();
    auto [rec1, found1, err1] = st.deviceByID(id1);
    ASSERT_FALSE(err1) << err1.Text();
    EXPECT_EQ(found1, step.has1);
    // The record is looked at only if it was found. After the file is taken away there is none.
    if (found1) {
      EXPECT_EQ(rec1.Role, step.role1);
    }
    EXPECT_EQ(st.deviceByID(id2).found, step.has2);
  }
  // The decoded list from before must not hide the damage, since this check decides on requests.
  writeFile(p, "[{");
  EXPECT_TRUE(st.deviceByID(id1).err) << "a damaged file is an error, not an empty list";
}

TEST_F(records, otherDamagedFilesFailTheirOperations) {
  writeFile(d.file("admits.json"), "[1");
  // Each message begins with the name of the file at fault, here admits.json.
  EXPECT_EQ(st.addAdmit(pub(1), "", "", "dev", FromUnix(1)).err.Text().rfind("admits.json: ", 0),
            0u);
  EXPECT_TRUE(st.removeAdmit("x").err);
  EXPECT_TRUE(st.findAdmit("x").err);
  EXPECT_EQ(text("admits.json"), "[1");

  // The code is well formed, so the wrong type of the expiry is the one thing that can fail.
  writeFile(d.file("pairing.json"), R"({"code":"0123456789","expires":"later"})");
  auto [p, open, perr] = st.loadPairing(FromUnix(1));
  EXPECT_FALSE(open);
  EXPECT_EQ(perr.Text(), "pairing.json: expires: wrong type");
  // Zero tries left together with an error. The file stays as it is, neither counted up nor
  // cleared.
  auto [left, werr] = st.wrongTry("0123456789", FromUnix(1));
  EXPECT_EQ(left, 0);
  EXPECT_TRUE(werr);
  EXPECT_EQ(text("pairing.json"), R"({"code":"0123456789","expires":"later"})");

  // linkUp has no way to report an error, so a damaged file reads as a link that is down.
  writeFile(d.file("link.json"), "{up");
  EXPECT_FALSE(st.linkUp());

  // A removal that cannot be recorded keeps the device: otherwise it could join again with an
  // admission key.
  add(1);
  std::string id = channel::ID(pub(1));
  // The second entry is a number, so the list cannot be read. wasRemoved then answers false along
  // with an error, and a caller that ignored the error would take a removed device for one that
  // was not.
  writeFile(d.file("removed.json"), R"(["a", 3])");
  auto [was, rerr] = st.wasRemoved("a");
  EXPECT_FALSE(was);
  EXPECT_EQ(rerr.Text(), "removed.json: 1: wrong type");
  auto [removed, err] = st.removeDevice(id);
  EXPECT_FALSE(removed);
  EXPECT_TRUE(err);
  EXPECT_TRUE(st.findDevice(pub(1)).found);
}

TEST_F(records, accountsAreLimitedTo64) {
  // Added in descending order so that the sorted list is not the order of the file.
  for (int i = 0; i < 64; i++)
    add(i, withFields({{&deviceRec::Account, std::to_string(9000 - i * 11)}}));
  // The 64 devices hold the accounts 9000, 8989 and so on down to 9000 - 63 * 11 = 8307, one each,
  // which is exactly the limit.
  uint64_t before = inode(d.file("devices.json"));

  // The refusal is about a 65th account, not about a 65th device, as the two devices added further
  // down show.
  auto [rec, err] =
      st.addDeviceWith(pub(100), FromUnix(1), withFields({{&deviceRec::Account, "77"}}));
  EXPECT_TRUE(err.Is(errTooManyAccounts)) << err.Text();
  EXPECT_EQ(err.Text(), "too many different accounts");
  EXPECT_EQ(inode(d.file("devices.json")), before);
  std::string first = channel::ID(pub(0));
  // This device is the only one with account 9000, so moving it to 77 would leave 64 accounts. It
  // is refused all the same: the account being given up still counts.
  EXPECT_TRUE(st.setAccount(first, "77", "").Is(errTooManyAccounts));
  EXPECT_TRUE(st.pairAgain(first, "77", "", FromUnix(1)).err.Is(errTooManyAccounts));
  EXPECT_EQ(inode(d.file("devices.json")), before);

  // Its account is already among the 64, and the next device has none at all, so neither one adds
  // to the count.
  add(101, withFields({{&deviceRec::Account, "9000"}}));
  add(102);
  auto [accts, aerr] = st.accounts();
  ASSERT_FALSE(aerr);
  EXPECT_EQ(accts.size(), 64u);
  // All the accounts have four digits, so their order as text is also their order as numbers.
  EXPECT_TRUE(std::is_sorted(accts.begin(), accts.end()));
  EXPECT_EQ(accts.front(), "8307");
  // 64 devices from the loop and the two added after the limit was reached.
  EXPECT_EQ(st.loadDevices().value.size(), 66u);
}

TEST_F(records, removingDevicesMarksThemAndPairingAgainUnmarks) {
  add(1);
  add(2);
  std::string a = channel::ID(pub(1)), b = channel::ID(pub(2));

  uint64_t before = inode(d.file("devices.json"));
  // An unknown id gives false and no error. It writes nothing and is not marked as removed.
  auto [none, nerr] = st.removeDevice("unknown");
  EXPECT_FALSE(none);
  EXPECT_FALSE(nerr);
  EXPECT_EQ(inode(d.file("devices.json")), before);
  EXPECT_FALSE(std::filesystem::exists(d.file("removed.json")));

  EXPECT_TRUE(st.removeDevice(a).value);
  EXPECT_TRUE(st.removeDevice(b).value);
  // Taking out the last device leaves an empty list in the file. The file itself stays.
  EXPECT_EQ(text("devices.json"), "[]\n");
  // The ids are listed in the order of removal, which is what lets the oldest be dropped first
  // once the list is full.
  EXPECT_EQ(text("removed.json"), base::Sprintf("[\n  \"%s\",\n  \"%s\"\n]\n", a, b));

  // Pairing the first device again takes its id off the removal list and leaves the second one's
  // there. The record is a new one with the new time.
  add(1, {}, 1800000000);
  EXPECT_FALSE(st.wasRemoved(a).value);
  EXPECT_TRUE(st.wasRemoved(b).value);
  EXPECT_EQ(st.findDevice(pub(1)).value.PairedAt, 1800000000);
}

TEST_F(records, removedListKeepsTheLatest256) {
  // The lock is taken here because markRemoved is meant to be called by an operation that already
  // holds it.
  locked(st, [&] {
    // 257 ids, id0 to id256, are one more than the list holds, so id0 drops out.
    for (int i = 0; i < 257; i++) ASSERT_FALSE(st.markRemoved("id" + std::to_string(i)));
    // Marking a listed id again neither adds it twice nor pushes another out: the list still
    // begins with id1.
    ASSERT_FALSE(st.markRemoved("id256"));
  });
  auto [ids, err] = st.loadRemoved();
  ASSERT_FALSE(err);
  ASSERT_EQ(ids.size(), 256u);
  EXPECT_EQ(ids.front(), "id1");
  EXPECT_EQ(ids.back(), "id256");
  EXPECT_FALSE(st.wasRemoved("id0").value);

  // Written by hand with "a" twice. Unmarking has to take out both, or the device would still
  // count as removed.
  writeFile(d.file("removed.json"), R"(["a","b","a"])");
  locked(st, [&] { ASSERT_FALSE(st.unmarkRemoved("a")); });
  EXPECT_EQ(text("removed.json"), "[\n  \"b\"\n]\n");
}

TEST_F(records, pairAgainAndSettersChangeOnlyWhatTheySay) {
  add(1, withFields({{&deviceRec::Name, "n"},
                     {&deviceRec::Account, "1"},
                     {&deviceRec::Admit, "adm"},
                     {&deviceRec::Sync, "s1"},
                     {&deviceRec::Role, "use"},
                     {&deviceRec::Asked, "use"},
                     {&deviceRec::SSHKey, "line"}}));
  std::string id = channel::ID(pub(1));

  // Pairing again clears the role, the asked right and the admission key, and sets the time. The
  // sync is replaced because one is given, and the account stays "1" because the one given is
  // empty.
  auto [found, err] = st.pairAgain(id, "", "s2", FromUnix(1800000000));
  ASSERT_TRUE(found);
  ASSERT_FALSE(err);
  deviceRec r = st.findDevice(pub(1)).value;
  EXPECT_EQ(r.Role, "");
  EXPECT_EQ(r.Asked, "");
  EXPECT_EQ(r.Admit, "");
  EXPECT_EQ(r.PairedAt, 1800000000);
  EXPECT_EQ(r.Account, "1");
  EXPECT_EQ(r.Sync, "s2");
  EXPECT_EQ(r.SSHKey, "line");
  EXPECT_EQ(r.Name, "n");
  // An unknown id gives false, and no device is created for it.
  EXPECT_FALSE(st.pairAgain("unknown", "", "", FromUnix(1)).value);

  struct {
    // Only the exact word "use" is stored. Any other text becomes an empty role, which means
    // manage, so "USE" does not limit the device.
    std::string given, stored;
  } roles[] = {{"use", "use"}, {"manage", ""}, {"USE", ""}, {"use", "use"}};
  for (const auto& c : roles) {
    EXPECT_TRUE(st.setRole(id, c.given).value);
    EXPECT_EQ(st.findDevice(pub(1)).value.Role, c.stored) << c.given;
  }

  // Every call in this group either sets what is already stored or names an unknown device. The
  // role is "use" from the last line of the table, and the asked right was emptied by pairAgain.
  uint64_t before = inode(d.file("devices.json"));
  EXPECT_TRUE(st.setRole(id, "use").value);
  EXPECT_TRUE(st.setAsked(id, "").value);
  EXPECT_FALSE(st.setAccount(id, "1", "s2"));
  // Empty arguments mean "leave as it is" and do not clear the account or the sync.
  EXPECT_FALSE(st.setAccount(id, "", ""));
  EXPECT_FALSE(st.setSSHKey("unknown", "x").value);
  // Returns just an error, so an unknown device passes without a word here, where setSSHKey
  // answers false.
  EXPECT_FALSE(st.setAccount("unknown", "5", "x"));
  EXPECT_EQ(inode(d.file("devices.json")), before);

  EXPECT_TRUE(st.setSSHKey(id, "other").value);
  // Unlike a role, the asked right is stored as given, so "manage" is kept as a word.
  EXPECT_TRUE(st.setAsked(id, "manage").value);
  // Changes the sync alone. The account stays, as the check below shows.
  EXPECT_FALSE(st.setAccount(id, "", "s3"));
  r = st.findDevice(pub(1)).value;
  EXPECT_EQ(r.SSHKey, "other");
  EXPECT_EQ(r.Asked, "manage");
  EXPECT_EQ(r.Account, "1");
  EXPECT_EQ(r.Sync, "s3");
}

TEST_F(records, admissionKeysAreLimitedTo8ButMayBeReplaced) {
  std::vector<std::string> ids;
  // Adds key i with the time 100 + i, so a record's time tells whether it is still the first one
  // written. The ids are collected in order, which lets the tests refer to key i as ids[i].
  auto addOne = [&](int i, std::string owner) {
    auto [id, err] = st.addAdmit(pub(i), owner, "", "dev", FromUnix(100 + i));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(id, channel::ID(pub(i)));
    ids.push_back(id);
  };
  addOne(0, pub(50));
  addOne(1, "");
  // The owner is handed over as a raw public key and stored as its base64 text. Where there is no
  // owner, the field is left out.
  EXPECT_EQ(text("admits.json"),
            base::Sprintf(R"([
  {
    "id": "%s",
    "key": "%s",
    "added_at": 100,
    "by": "dev",
    "owner": "%s"
  },
  {
    "id": "%s",
    "key": "%s",
    "added_at": 101,
    "by": "dev"
  }
]
)",
                          ids[0], base::Base64RawURL(pub(0)), base::Base64RawURL(pub(50)), ids[1],
                          base::Base64RawURL(pub(1))));
  // Fills the list up to its limit of 8.
  for (int i = 2; i < 8; i++) addOne(i, "");
  EXPECT_EQ(st.findAdmit(ids[1]).value.AddedAt, 101);

  std::string before = text("admits.json");
  uint64_t ino = inode(d.file("admits.json"));
  // A ninth key is refused while the list is full, and no file is written, as the inode shows
  // further down.
  auto [none, err] = st.addAdmit(pub(8), "", "", "dev", FromUnix(200));
  EXPECT_TRUE(err.Is(errTooManyAdmits));
  EXPECT_EQ(err.Text(), "too many admission keys");
  // A replacement of a key that is not listed frees no room either.
  EXPECT_TRUE(st.addAdmit(pub(8), "", "nothere", "dev", FromUnix(200)).err.Is(errTooManyAdmits));
  // Adding a listed key again is no change.
  EXPECT_EQ(st.addAdmit(pub(2), "", "", "dev", FromUnix(200)).value, ids[2]);
  EXPECT_EQ(inode(d.file("admits.json")), ino);

  // Replacing a listed key makes room for the new one, so this works with a full list: 8 - 1 + 1 =
  // 8. The new key goes to the end and does not take the old one's position.
  auto [id8, rerr] = st.addAdmit(pub(8), "", ids[3], "dev", FromUnix(200));
  ASSERT_FALSE(rerr) << rerr.Text();
  auto [list, lerr] = st.loadAdmits();
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list.back().ID, id8);
  EXPECT_FALSE(st.findAdmit(ids[3]).found);

  // A listed key that replaces another: the other goes, the listed one stays as it was.
  auto [same, serr] = st.addAdmit(pub(2), "", ids[4], "dev", FromUnix(300));
  EXPECT_EQ(same, ids[2]);
  EXPECT_FALSE(serr);
  // One key went and none was added, which leaves 7.
  EXPECT_EQ(st.loadAdmits().value.size(), 7u);
  // Still 102, that is 100 + 2, and not the 300 of the last call.
  EXPECT_EQ(st.findAdmit(ids[2]).value.AddedAt, 102);

  EXPECT_FALSE(st.removeAdmit("unknown").value);
  EXPECT_TRUE(st.removeAdmit(ids[0]).value);
  EXPECT_FALSE(st.findAdmit(ids[0]).found);
}

TEST_F(records, pairingIsOpenOnlyBeforeItExpiresWithFewTriesAndATenCharacterCode) {
  const int64_t now = 1700000000;
  struct {
    // One case for each side of the three conditions. The expiry has to be later than now, so a
    // code that expires exactly now is closed. Four wrong tries still leave it open, and five do
    // not. The code has to be exactly ten characters long.
    std::string code;
    int64_t expires;
    int tries;
    bool open;
  } cases[] = {
      {"0123456789", now + 1, 0, true},    {"0123456789", now, 0, false},
      {"0123456789", now - 1, 0, false},   {"0123456789", now + 60, 4, true},
      {"0123456789", now + 60, 5, false},  {"012345678", now + 60, 0, false},
      {"0123456789a", now + 60, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Sprintf("%s %d %d", c.code, c.expires - now, c.tries));
    ASSERT_FALSE(st.openPairing(c.code, c.expires, c.tries));
    auto [p, open, err] = st.loadPairing(FromUnix(now));
    EXPECT_FALSE(err);
    EXPECT_EQ(open, c.open);
    // A closed pairing gives back an empty record, so no caller can go on to use its code.
    EXPECT_EQ(p.Code, c.open ? c.code : "");
    // Loading only reads: an expired or used-up pairing stays on disk until something clears it.
    EXPECT_TRUE(std::filesystem::exists(d.file("pairing.json")));
  }
  ASSERT_FALSE(st.openPairing("0123456789", now + 60, 2));
  EXPECT_EQ(text("pairing.json"),
            "{\n  \"code\": \"0123456789\",\n  \"expires\": 1700000060,\n  \"tries\": 2\n}\n");
  ASSERT_FALSE(st.clearPairing());
  EXPECT_FALSE(std::filesystem::exists(d.file("pairing.json")));
  // Clearing when there is no file is not an error.
  EXPECT_FALSE(st.clearPairing());
  EXPECT_FALSE(st.loadPairing(FromUnix(now)).found);
}

TEST_F(records, wrongTriesCountDownAndThenVoidTheCode) {
  const auto now = FromUnix(1700000000);
  ASSERT_FALSE(st.openPairing("ABCDEFGHIJ", 1700000300, 0));

  // A proof against a code that was replaced meanwhile counts nothing.
  EXPECT_EQ(st.wrongTry("0000000000", now).value, 0);
  EXPECT_EQ(st.loadPairing(now).value.Tries, 0);

  // The count runs from 4 tries left down to 0. The fifth wrong try removes the file, so the code
  // is void from then on, even for the right proof.
  for (int want : {4, 3, 2, 1, 0}) {
    auto [left, err] = st.wrongTry("ABCDEFGHIJ", now);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(left, want);
  }
  EXPECT_FALSE(std::filesystem::exists(d.file("pairing.json")));
  auto [left, err] = st.wrongTry("ABCDEFGHIJ", now);
  EXPECT_EQ(left, 0);
  EXPECT_FALSE(err);

  // Expires exactly at the time of the try, so it is already closed and the try is not counted.
  ASSERT_FALSE(st.openPairing("ABCDEFGHIJ", 1700000000, 0));
  EXPECT_EQ(st.wrongTry("ABCDEFGHIJ", now).value, 0);
  // Loaded as of one second before the expiry, when the code is still open. Loaded at the expiry,
  // the record would come back empty, and its zero would prove nothing.
  EXPECT_EQ(st.loadPairing(FromUnix(1699999999)).value.Tries, 0);
}

TEST_F(records, linkUpOnlyWhenTheFileSaysSo) {
  // No file means that the link is down.
  EXPECT_FALSE(st.linkUp());
  ASSERT_FALSE(st.writeJSON("link.json", toJSON(linkFile{.Up = true, .At = 1700000000})));
  EXPECT_EQ(text("link.json"), "{\n  \"up\": true,\n  \"at\": 1700000000\n}\n");
  EXPECT_TRUE(st.linkUp());
  writeFile(d.file("link.json"), R"({"UP":false,"at":5})");
  EXPECT_FALSE(st.linkUp());
  // A wrong type does not count as up. Only a readable true does.
  writeFile(d.file("link.json"), R"({"up":"yes"})");
  EXPECT_FALSE(st.linkUp());
}

TEST_F(records, concurrentAddsFromThreadsAndOtherHandlesAllLand) {
  // Two handles on one directory share only state.lock, as two processes would.
  relayStore other(d.path(), testing::effectiveUser());
  {
    // The block ends the life of the threads: their destructors join, so the checks after it run
    // when all the work is done.
    std::vector<std::jthread> workers;
    for (int t = 0; t < 8; t++) {
      // t is captured by value because the loop changes it while the threads run.
      workers.emplace_back([&, t] {
        // Odd threads use the second handle and even ones the first, so four threads share each
        // handle and the two groups meet only through the lock on disk.
        relayStore& s = t % 2 ? other : st;
        for (int i = 0; i < 8; i++) {
          // Thread t adds the keys t * 8 to t * 8 + 7, so the 64 keys, 0 to 63, are all different.
          // Eight accounts are far below the limit.
          auto [rec, err] = s.addDeviceWith(pub(t * 8 + i), FromUnix(1),
                                            withFields({{&deviceRec::Account, std::to_string(t)}}));
          EXPECT_FALSE(err) << err.Text();
        }
        // The removal list is read, changed and written back under the lock. Without it, two
        // threads could start from the same list and one mark would be lost.
        locked(s, [&] { EXPECT_FALSE(s.markRemoved("gone" + std::to_string(t))); });
      });
    }
  }
  auto [devs, err] = st.loadDevices();
  ASSERT_FALSE(err);
  std::set<std::string> ids;
  for (const auto& dv : devs) ids.insert(dv.ID);
  // 64 different ids and 64 records: none was lost to another writer, and none was written twice.
  EXPECT_EQ(ids.size(), 64u);
  EXPECT_EQ(devs.size(), 64u);
  EXPECT_EQ(st.loadRemoved().value.size(), 8u);
}

// date(1) and ssh-keygen, which the tests of the printed lines compare with, are not there.
#ifdef _WIN32
constexpr bool noUnixTools = true;
#else
// A constant and not a macro around the tests, so they are compiled on every platform and skipped
// when run.
constexpr bool noUnixTools = false;
#endif

// The local time as date(1) prints it, for the same time zone as this process.
std::string localMinute(int64_t t) {
  // The form "@" plus a number tells date to read seconds since 1970. The time zone is the one
  // this process has, which the programs started by the tests share.
  auto r = runProgram({"date", "-d", "@" + std::to_string(t), "+%Y-%m-%d %H:%M"});
  EXPECT_EQ(r.code, 0) << r.err;
  return r.out.substr(0, r.out.find('\n'));
}

TEST_F(records, devicesCommandShowsDevicesAndAdmissionKeys) {
  if (noUnixTools) GTEST_SKIP() << "needs date(1) and ssh-keygen, which Windows does not have";
  std::string keyPath = d.file("phone_key");
  // A real key is needed, because the command prints its fingerprint and ssh-keygen supplies the
  // value to compare with.
  auto gen = runProgram({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", keyPath});
  ASSERT_EQ(gen.code, 0) << gen.err;
  std::string pubLine = readFile(keyPath + ".pub");
  // Cuts the line at its second space, which leaves the type and the key without the comment or
  // the newline.
  pubLine = pubLine.substr(0, pubLine.find(' ', pubLine.find(' ') + 1));
  auto list = runProgram({"ssh-keygen", "-l", "-f", keyPath + ".pub"});
  // ssh-keygen -l prints the key size, the fingerprint and more. The two cuts keep the second
  // field.
  std::string fp = list.out.substr(list.out.find(' ') + 1);
  fp = fp.substr(0, fp.find(' '));

  add(1, withFields({{&deviceRec::Name, "desk"}, {&deviceRec::SSHKey, pubLine}}), 1700000000);
  add(2,
      withFields({{&deviceRec::Name, "ann"},
                  {&deviceRec::Admit, "admid"},
                  {&deviceRec::Sync, "sync-1"},
                  {&deviceRec::Role, "use"}}),
      1700050000);
  // The text is not a key, so the line for bob shows none and the command still succeeds. He asked
  // for "use" but is listed as "manages", since the listing goes by the role.
  add(3,
      withFields({{&deviceRec::Name, "bob"},
                  {&deviceRec::Sync, "sync-2"},
                  {&deviceRec::Asked, "use"},
                  {&deviceRec::SSHKey, "not a key"}}),
      1700100000);
  std::string a = channel::ID(pub(1)), b = channel::ID(pub(2)), c = channel::ID(pub(3));
  // Written by hand to get records that addAdmit would not produce. An empty "by" is shown as
  // unknown. An owner is shown by the id made from its key, and "a+b" is shown as invalid because
  // + is not in the URL alphabet of base64.
  writeFile(d.file("admits.json"),
            base::Sprintf(R"([{"id":"k1","key":"x","added_at":1700200000,"by":""},
              {"id":"k2","key":"x","added_at":1700300000,"by":"%s","owner":"%s"},
              {"id":"k3","key":"x","added_at":1700400000,"by":"%s","owner":"a+b"}])",
                          a, base::Base64RawURL(pub(9)), a));

  std::string out;
  // The command hands its text to a callback in pieces, so the pieces are joined before the
  // comparison.
  ASSERT_FALSE(cmdRelayDevices(st, [&](std::string_view s) { out.append(s); }));
  EXPECT_EQ(
      out,
      base::Sprintf("%s  desk  paired %s  manages  SSH key %s\n", a, localMinute(1700000000), fp) +
          base::Sprintf("%s  ann  paired %s  joined with admission key admid  sync "
                        "sync-1  uses\n",
                        b, localMinute(1700050000)) +
          base::Sprintf("%s  bob  paired %s  manages\n", c, localMinute(1700100000)) +
          "\nAdmission keys (devices of a sync join with them):\n" +
          base::Sprintf("k1  added %s  by unknown\n", localMinute(1700200000)) +
          base::Sprintf("k2  added %s  by %s  owner %s\n", localMinute(1700300000), a,
                        channel::ID(pub(9))) +
          base::Sprintf("k3  added %s  by %s  owner invalid\n", localMinute(1700400000), a));
}

TEST(relayDevicesCommand, emptyStateCreatesNothing) {
  TempDir d;
  // A path that does not exist. Listing has to leave it that way, which the check below confirms.
  relayStore st(d.file("state"), testing::effectiveUser());
  std::string out;
  ASSERT_FALSE(cmdRelayDevices(st, [&](std::string_view s) { out.append(s); }));
  EXPECT_EQ(out, "no devices are paired\n");
  EXPECT_FALSE(std::filesystem::exists(d.file("state")));

  std::filesystem::create_directory(d.file("state"));
  // With a damaged list the command gives an error and prints nothing, so nobody reads it as "no
  // devices are paired".
  writeFile(d.file("state/devices.json"), "[");
  out.clear();
  EXPECT_EQ(cmdRelayDevices(st, [&](std::string_view s) { out.append(s); })
                .Text()
                .rfind("devices.json: ", 0),
            0u);
  EXPECT_EQ(out, "");
}

TEST_F(records, removeCommandTakesADeviceOrElseAnAdmissionKey) {
  add(1);
  std::string dev = channel::ID(pub(1));
  // The same command takes either kind of id, so the test needs one device and one admission key.
  auto [admit, aerr] = st.addAdmit(pub(2), "", "", dev, FromUnix(1));
  ASSERT_FALSE(aerr);

  std::string out;
  auto w = [&](std::string_view s) { out.append(s); };
  // The id belongs to a device, so it is removed as one and its id is marked. The admission key
  // that this device added stays, and is removed by its own id next.
  ASSERT_FALSE(cmdRelayRemove(st, dev, w));
  EXPECT_EQ(out, "Removed " + dev + ". It is disconnected within a round and has to pair again.\n");
  EXPECT_TRUE(st.wasRemoved(dev).value);

  out.clear();
  ASSERT_FALSE(cmdRelayRemove(st, admit, w));
  EXPECT_EQ(out, "Removed admission key " + admit +
                     ". It admits no more devices; the devices that joined with it stay, and "
                     "each is removed by its own id.\n");

  out.clear();
  // The device is gone by now, so its id matches nothing, although it is still on the removal
  // list.
  EXPECT_EQ(cmdRelayRemove(st, dev, w).Text(),
            "no device or admission key \"" + dev + "\" is listed");
  // A quote inside the id is escaped in the message, so the end of the id stays clear.
  EXPECT_EQ(cmdRelayRemove(st, "a\"b", w).Text(), R"(no device or admission key "a\"b" is listed)");
  EXPECT_EQ(out, "");
}

TEST_F(records, consoleCommandsPrintTheirLinesAndExitCodes) {
  if (noUnixTools) GTEST_SKIP() << "needs date(1), which Windows does not have";
  add(1, withFields({{&deviceRec::Name, "desk"}}), 1700000000);
  std::string id = channel::ID(pub(1));

  // Runs the built program on the same directory the fixture uses, so it sees the device that was
  // added through the store.
  auto devices = runProgram({VANTORIC_BIN, "relay", "devices", "--state", d.path()});
  EXPECT_EQ(devices.code, 0) << devices.err;
  // With no admission keys, the heading for them is left out too.
  EXPECT_EQ(devices.out, id + "  desk  paired " + localMinute(1700000000) + "  manages\n");

  auto removed = runProgram({VANTORIC_BIN, "relay", "remove", id, "--state", d.path()});
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out,
            "Removed " + id + ". It is disconnected within a round and has to pair again.\n");
  EXPECT_EQ(text("devices.json"), "[]\n");

  auto again = runProgram({VANTORIC_BIN, "relay", "remove", id, "--state", d.path()});
  // A refusal goes to the error output with the program's name in front. The normal output stays
  // empty, and the exit code is 1.
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "vantoric: no device or admission key \"" + id + "\" is listed\n");

  // The file now holds an empty list, and the program says the same as it does for a directory
  // without one.
  auto empty = runProgram({VANTORIC_BIN, "relay", "devices", "--state", d.path()});
  EXPECT_EQ(empty.out, "no devices are paired\n");
}

}  // namespace
}  // namespace vantoric
