// history.cpp: one point per machine per minute for the last 24 hours, kept in memory, saved to
// history.json and served to phones for charts.
#include "relay/store/history.h"

#include <algorithm>

#include "base/format.h"

namespace vantoric {

namespace {

// Length in seconds of the window that prune, snapshot and load keep; points carry Unix seconds,
// so it is subtracted as is.
constexpr int64_t day = 86400;

// Rounds down to the start of the minute: 125 gives 120. Integer division rounds towards zero,
// hence the extra 60 for a negative remainder: -1 gives 0 - 60 = -60.
int64_t minuteOf(base::Time t) {
  int64_t s = base::Unix(t);
  return s / 60 * 60 - ((s % 60 < 0) ? 60 : 0);
}

// The first point whose at is not before t.
std::vector<point>::const_iterator firstFrom(const std::vector<point>& ps, int64_t t) {
  // A binary search, so ps must be ascending by at.
  return std::lower_bound(ps.begin(), ps.end(), t,
                          [](const point& p, int64_t v) { return p.at < v; });
}

}  // namespace

base::OJson toJSON(const point& p) {
  base::OJson o;
  o["at"] = p.at;
  o["up"] = p.up;
  // A missing reading is left out rather than written as 0, so it is still missing when
  // pointFromJSON reads it back.
  if (p.cpu) o["cpu"] = *p.cpu;
  if (p.mem) o["mem"] = *p.mem;
  if (p.rx) o["rx"] = *p.rx;
  if (p.tx) o["tx"] = *p.tx;
  return o;
}

// p should come in fresh: the optional members are set when their keys are present but not cleared
// otherwise, and after false p may be partly filled.
bool pointFromJSON(const base::OJson& v, point* p) {
  base::JSONReader r(v);
  if (!r.expectObject()) return false;
  r.integer("at", p->at);
  r.boolean("up", p->up);
  if (r.has("cpu")) {
    double c = 0;
    r.number("cpu", c);
    p->cpu = c;
  }
  auto unsignedField = [&](const char* key, std::optional<uint64_t>& dst) {
    const base::OJson* f = base::Field(v, key);
    if (!f || f->is_null()) return;
    // Refuses -5 or 1.5 instead of letting the conversion change it; null or a missing key leaves
    // dst alone.
    if (f->is_number_unsigned()) dst = f->get<uint64_t>();
    else r.fail(key);
  };
  unsignedField("mem", p->mem);
  unsignedField("rx", p->rx);
  unsignedField("tx", p->tx);
  return !r.err();
}

point minuteAcc::toPoint() const {
  point p;
  p.at = at;
  p.up = up;
  auto rounded = [](const meanAcc& m) -> std::optional<uint64_t> {
    if (m.n <= 0) return std::nullopt;
    // Half is added and the fraction cut, so a mean of 2.5 gives 3. Converting a negative double
    // to an unsigned type is undefined, hence the test below.
    double v = m.mean + 0.5;
    return v <= 0 ? 0 : static_cast<uint64_t>(v);
  };
  p.mem = rounded(mem);
  p.rx = rounded(rx);
  p.tx = rounded(tx);
  if (cpuN >= 1) {
    // Keeps one decimal: a sum of 37 over 3 samples gives 123.8 here, cut to 123, and so 12.3.
    double tenths = static_cast<double>(static_cast<int64_t>(cpuSum / cpuN * 10 + 0.5));
    p.cpu = tenths / 10;
  }
  return p;
}

void series::close() {
  if (!open) return;
  point p = open->toPoint();
  open.reset();
  // After a restart within a minute, load may already have installed a point for it; the newly
  // closed one replaces that point, the two are not merged.
  if (!points.empty() && points.back().at == p.at) points.back() = p;
  else points.push_back(p);
}

void series::prune(base::Time t) {
  auto from = firstFrom(points, base::Unix(t) - day);
  points = std::vector<point>(from, points.cend());
}

void history::add(const std::string& id, base::Time t, bool reachable, std::optional<double> cpu,
                  std::optional<uint64_t> mem, std::optional<uint64_t> total,
                  std::optional<uint64_t> rx, std::optional<uint64_t> tx) {
  (void)total;
  std::lock_guard lk(mu);
  series& s = m[id];
  int64_t minute = minuteOf(t);
  // A minute is closed by the first sample of another minute, and old points are pruned at that
  // moment too. Until then query does not show it.
  if (s.open && s.open->at != minute) {
    s.close();
    s.prune(t);
  }
  if (!s.open) {
    s.open.emplace();
    s.open->at = minute;
  }
  minuteAcc& a = *s.open;
  // One reachable sample marks the whole minute as up.
  a.up = a.up || reachable;
  if (cpu) {
    a.cpuSum += *cpu;
    a.cpuN++;
  }
  if (mem) a.mem.add(static_cast<double>(*mem));
  if (rx) a.rx.add(static_cast<double>(*rx));
  if (tx) a.tx.add(static_cast<double>(*tx));
}

std::pair<std::vector<point>, bool> history::query(const std::string& id, int64_t since) {
  std::lock_guard lk(mu);
  auto it = m.find(id);
  if (it == m.end()) return {{}, false};
  const auto& ps = it->second.points;
  // Strictly after since, so a caller can pass the at of the last point it got and not receive it
  // again.
  auto from = std::upper_bound(ps.begin(), ps.end(), since,
                               [](int64_t v, const point& p) { return v < p.at; });
  size_t left = static_cast<size_t>(ps.end() - from);
  size_t n = std::min(left, maxOut);
  return {std::vector<point>(from, from + static_cast<long>(n)), left > n};
}

std::map<std::string, std::vector<point>> history::snapshot(base::Time t) {
  std::lock_guard lk(mu);
  std::map<std::string, std::vector<point>> out;
  int64_t cut = base::Unix(t) - day;
  for (const auto& [id, s] : m) {
    std::vector<point> ps(firstFrom(s.points, cut), s.points.cend());
    // The open minute is copied as it stands and stays open, so later samples still count towards
    // it.
    if (s.open) ps.push_back(s.open->toPoint());
    if (!ps.empty()) out[id] = std::move(ps);
  }
  return out;
}

void history::load(const std::map<std::string, std::vector<point>>& saved, base::Time t) {
  std::lock_guard lk(mu);
  int64_t cut = base::Unix(t) - day;
  for (const auto& [id, ps] : saved) {
    std::vector<point> keep;
    for (const auto& p : ps)
      if (p.at >= cut) keep.push_back(p);
    // The searches above need ascending order, which saved input need not have.
    std::stable_sort(keep.begin(), keep.end(),
                     [](const point& a, const point& b) { return a.at < b.at; });
    if (keep.empty()) continue;
    series s;
    s.points = std::move(keep);
    // Replaces the whole series, its open minute included, so load belongs before the first add.
    m[id] = std::move(s);
  }
}

base::OJson historyToJSON(const std::map<std::string, std::vector<point>>& h) {
  base::OJson o = base::OJson::object();
  for (const auto& [id, ps] : h) {
    base::OJson arr = base::OJson::array();
    for (const auto& p : ps) arr.push_back(toJSON(p));
    o[id] = std::move(arr);
  }
  return o;
}

// All or nothing: one malformed point fails the whole read, while a machine whose value is null is
// skipped.
base::Result<std::map<std::string, std::vector<point>>> historyFromJSON(const base::OJson& v) {
  if (!v.is_object()) return {{}, base::Error::New("history.json: not an object of machines")};
  std::map<std::string, std::vector<point>> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.value().is_null()) continue;
    if (!it.value().is_array())
      return {{}, base::Errorf("history.json: %s: wrong type", it.key())};
    std::vector<point> ps;
    for (const auto& e : it.value()) {
      point p;
      if (!pointFromJSON(e, &p))
        return {{}, base::Errorf("history.json: %s: wrong type", it.key())};
      ps.push_back(p);
    }
    out[it.key()] = std::move(ps);
  }
  return {out, {}};
}

}  // namespace vantoric
