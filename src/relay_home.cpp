/*
 * Turns the home description into JSON and back, and loads it from the store. Writing nests: the
 * home form calls the machine form, which calls the kvm form. Reading nests the same way, and a
 * failure stays in the reader, so loadHome looks at it once after the last field instead of after
 * each call.
 */
#include "relay_home.h"

#include "base/format.h"
#include "relay_store.h"

namespace vantoric {

base::OJson toJSON(const kvmConfig& k) {
  base::OJson o;
  o["kind"] = k.kind;
  o["origin"] = k.origin;
  o["user"] = k.user;
  if (!k.login.empty()) o["login"] = k.login;
  o["two_factor"] = k.twoFactor;
  if (!k.pin.empty()) o["pin"] = k.pin;
  o["http"] = k.http;
  o["board"] = k.board;
  return o;
}

base::OJson toJSON(const machine& m) {
  base::OJson o;
  o["id"] = m.id;
  o["name"] = m.name;
  o["host"] = m.host;
  o["port"] = m.port;
  o["user"] = m.user;
  o["mac"] = m.mac;
  o["os"] = m.os;
  // Set before the loop, so a machine without host keys still gets an empty array rather than no
  // member.
  o["host_keys"] = base::OJson::array();
  for (const auto& k : m.hostKeys) o["host_keys"].push_back(k);
  if (m.kvm) o["kvm"] = toJSON(*m.kvm);
  if (m.phoneKeys) o["phone_keys"] = true;
  return o;
}

base::OJson toJSON(const homeFile& h) {
  base::OJson o;
  o["place"] = h.place;
  o["rev"] = h.rev;
  o["machines"] = base::OJson::array();
  for (const auto& m : h.machines) o["machines"].push_back(toJSON(m));
  return o;
}

void fromJSON(base::JSONReader& r, kvmConfig& k) {
  r.str("kind", k.kind);
  r.str("origin", k.origin);
  r.str("user", k.user);
  r.str("login", k.login);
  r.boolean("two_factor", k.twoFactor);
  r.str("pin", k.pin);
  r.boolean("http", k.http);
  r.str("board", k.board);
}

void fromJSON(base::JSONReader& r, machine& m) {
  if (!r.expectObject()) return;
  r.str("id", m.id);
  r.str("name", m.name);
  r.str("host", m.host);
  r.integer("port", m.port);
  r.str("user", m.user);
  r.str("mac", m.mac);
  r.str("os", m.os);
  r.strings("host_keys", m.hostKeys);
  // Fills a fresh kvmConfig and only then sets m.kvm; while m.kvm is unset, toJSON leaves the
  // member out.
  r.object("kvm", [&](base::JSONReader& kr) {
    kvmConfig k;
    fromJSON(kr, k);
    m.kvm = k;
  });
  r.boolean("phone_keys", m.phoneKeys);
}

std::vector<machine> machinesFromJSON(base::JSONReader& r, const char* key) {
  std::vector<machine> out;
  r.array(key, [&](base::JSONReader& e) {
    machine m;
    fromJSON(e, m);
    out.push_back(std::move(m));
  });
  return out;
}

base::Result<homeFile> loadHome(relayStore& st) {
  base::OJson v;
  auto [found, err] = st.readJSON("home.json", v);
  if (err) return {{}, err};
  homeFile h;
  // A missing file gives an empty place, rev 0 and no machines.
  if (!found) return {h, {}};
  base::JSONReader r(v);
  if (!r.expectObject()) return {{}, base::Errorf("home.json: %w", r.err())};
  r.str("place", h.place);
  r.integer("rev", h.rev);
  h.machines = machinesFromJSON(r, "machines");
  // On a wrong type the partly filled h is dropped, and an empty home goes back with the error.
  if (r.err()) return {{}, base::Errorf("home.json: %w", r.err())};
  return {h, {}};
}

}  // namespace vantoric
