// reader.cpp: the KVM reader.
#include "relay/kvm/reader.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <semaphore>

#include "base/format.h"
#include "base/text.h"
#include "channel/seal.h"

namespace vantoric {

namespace {

// Polls the home's KVMs and keeps what they answered for state() and latest() to hand out. round()
// gives the targets to work(), a few at once; a PiKVM request goes through piDo, which signs in
// when needed, and a failure ends in apply(), which holds the target, backs it off or only marks
// it. A press takes the same path and then startFast reads closely for a while. Exchanges with a
// KVM run without the target's mu, which is taken just to copy values in or out.
constexpr base::Duration snapEvery = 30 * base::Second;
constexpr base::Duration fastFor = 30 * base::Second;
constexpr base::Duration fastEvery = 2 * base::Second;
constexpr base::Duration backoffBase = 10 * base::Second;
// With this cap, failures in a row wait 10, 20, 40, 80, 160 and then 300 s each; see apply().
constexpr base::Duration backoffMax = 300 * base::Second;
constexpr int roundSlots = 4;

// allow_offline asks for a picture even without a live source, so readSnapshot has to look at
// X-UStreamer-Online to know whether there is a signal.
const char* const snapshotPath = "/api/streamer/snapshot?preview=1&preview_max_width=480&allow_offline=1";

// setHome keeps a target only when this is true, and a target's cfg is const. A setting not
// compared here would go on being used with its old value after a change.
bool sameConfig(const kvmConfig& a, const kvmConfig& b) {
  return a.kind == b.kind && a.origin == b.origin && a.user == b.user && a.login == b.login &&
         a.twoFactor == b.twoFactor && a.pin == b.pin && a.http == b.http && a.board == b.board;
}

// The size check comes first so that one index fits both strings. tolower needs the unsigned char
// cast, as a negative char is undefined for it.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// A failure with only a text makes apply() back off and try again; one with a verdict makes it
// hold the target until lift().
kvmFail failText(std::string text) {
  kvmFail f;
  f.text = std::move(text);
  return f;
}

kvmFail failVerdict(errc verdict) {
  kvmFail f;
  f.verdict = verdict;
  return f;
}

std::string flag(bool b) { return b ? "true" : "false"; }

}  // namespace

// ---- answers ----

std::optional<kvmATX> parseATX(std::string_view body) {
  // Each missing or wrongly typed field on the way down gives nullopt, which readATX treats as an
  // unexpected answer.
  auto [v, err] = base::ParseJSON(body);
  if (err || !v.is_object()) return std::nullopt;
  const base::OJson* result = base::Field(v, "result");
  if (!result || !result->is_object()) return std::nullopt;
  const base::OJson* enabled = base::Field(*result, "enabled");
  if (!enabled || !enabled->is_boolean()) return std::nullopt;
  kvmATX a;
  // A disabled board is a valid reading. It is returned before the LEDs are looked at, so an
  // answer without leds still counts.
  if (!enabled->get<bool>()) return a;
  const base::OJson* leds = base::Field(*result, "leds");
  if (!leds || !leds->is_object()) return std::nullopt;
  const base::OJson* power = base::Field(*leds, "power");
  const base::OJson* hdd = base::Field(*leds, "hdd");
  if (!power || !power->is_boolean() || !hdd || !hdd->is_boolean()) return std::nullopt;
  a.enabled = true;
  a.power = power->get<bool>();
  a.hdd = hdd->get<bool>();
  return a;
}

// Takes the first word of each line as a name and the second as its value, so
// "jetkvm_dc_voltage_volts 12.1" stores 12.1. A name that comes twice keeps its last value, and
// one with labels attached matches none of the four names wanted.
std::optional<kvmDC> parseDC(std::string_view text) {
  std::map<std::string, double, std::less<>> seen;
  size_t pos = 0;
  // pos equal to the size still gives one last empty line, which substr allows and the field count
  // below skips. Setting pos to size + 1 is what ends the loop.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    std::vector<std::string_view> fields;
    size_t i = 0;
    // Stopping at two fields ignores a timestamp after the value.
    while (i < line.size() && fields.size() < 2) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) i++;
      size_t j = i;
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) j++;
      // Empty words are not stored, so fields[0].front() below has a character to read.
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    if (fields.size() < 2 || fields[0].front() == '#') continue;
    // strtod needs a terminated string, which a view into the body is not.
    std::string num(fields[1]);
    char* end = nullptr;
    double v = std::strtod(num.c_str(), &end);
    // The number must fill the whole word: "12V" is dropped, not read as 12. NaN and Inf do parse,
    // so they are sorted out by themselves.
    if (end != num.c_str() + num.size() || std::isnan(v) || std::isinf(v)) continue;
    seen[std::string(fields[0])] = v;
  }
  auto get = [&](const char* name) -> std::optional<double> {
    auto it = seen.find(name);
    if (it == seen.end()) return std::nullopt;
    return it->second;
  };
  auto state = get("jetkvm_dc_power_state");
  auto volts = get("jetkvm_dc_voltage_volts");
  auto amps = get("jetkvm_dc_current_amperes");
  auto watts = get("jetkvm_dc_power_watts");
  // One missing value gives no reading at all, rather than one with a made-up zero. The state must
  // be exactly 0 or 1.
  if (!state || !volts || !amps || !watts || (*state != 0 && *state != 1)) return std::nullopt;
  return kvmDC{*state == 1, *volts, *amps, *watts};
}

// Only the first cookie named auth_token is judged: when its value is refused, the result is empty
// and later ones are not tried. A line auth_token="abc"; Path=/ gives abc.
std::string authCookie(const std::vector<std::string>& setCookies) {
  for (const auto& line : setCookies) {
    std::string_view pair = line;
    pair = pair.substr(0, pair.find(';'));
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(base::Trim(pair.substr(0, eq), " \t\r\n"));
    if (name != "auth_token") continue;
    std::string value(base::Trim(pair.substr(eq + 1), " \t\r\n"));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (value.empty() || value.size() > 4096) return "";
    // doReq puts this value into a Cookie header as it stands, so a character such as ';' or a
    // line break must not get through.
    for (char ch : value) {
      bool ok = std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '_' ||
                ch == '~' || ch == '+' || ch == '/' || ch == '=' || ch == '-';
      if (!ok) return "";
    }
    return value;
  }
  return "";
}

std::string formEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += static_cast<char>(ch);
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      // High half first: '&' is 0x26, so digits 2 and 6 give %26. ch is unsigned, so a byte such
      // as 0xC3 indexes 12 and 3 and never goes below zero.
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

// ---- a target ----

kvmTarget::kvmTarget(kvmReader& k, std::string id, kvmConfig cfg)
    : k(k), id(std::move(id)), cfg(std::move(cfg)) {
  // The parameter cfg has been moved from, hence this->cfg. An origin that does not split leaves
  // scheme empty, and doHeader then reports no answer without sending.
  if (auto o = splitOrigin(this->cfg.origin)) {
    scheme = o->scheme;
    std::string hp = o->hostPort;
    if (!hp.empty() && hp.front() == '[') {
      // For "[fe80::1]:443" the bracket closes at 8, so 7 characters from 1 on give fe80::1.
      hostname = hp.substr(1, hp.find(']') - 1);
    } else {
      hostname = hp.substr(0, hp.rfind(':'));
    }
  }
  ep.origin = this->cfg.origin;
  ep.hostname = hostname;
  ep.pin = this->cfg.pin;
  // The endpoint points into the reader, which must outlive the target. The clock is looked up at
  // each call, while callTimeout is copied now and later changes do not reach this target.
  ep.roots = &k.roots;
  ep.now = [&k] { return k.now(); };
  ep.callTimeout = k.callTimeout;
}

std::optional<errc> kvmTarget::getVerdict() {
  std::lock_guard lk(mu);
  return verdict;
}

errc kvmTarget::getStatus() {
  std::lock_guard lk(mu);
  return status;
}

kvmOutcome kvmTarget::doHeader(std::stop_token stop, const std::string& method,
                               const std::string& path, const httpHeaders& extra, size_t limit,
                               const std::string* body) {
  // Checked before anything is sent. doReq comes through here too, so the sign-in and the session
  // cookie are covered as well.
  if (scheme == "http" && !cfg.http) return {{}, failVerdict(errc::httpNotAllowed)};
  if (scheme.empty()) {
    kvmOutcome o;
    o.fail = kvmFail{};
    o.fail->noAnswer = true;
    return o;
  }
  return httpExchange(ep, stop, method, path, extra, limit, body);
}

kvmOutcome kvmTarget::doReq(const std::string& method, const std::string& path,
                            const std::string& tok, size_t limit, const std::string* body) {
  httpHeaders extra;
  if (!tok.empty()) extra.emplace_back("Cookie", "auth_token=" + tok);
  if (body) extra.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  // A default stop_token never asks for a stop, so kvmReader::stop may have to wait for an
  // exchange under way.
  kvmOutcome o = doHeader(std::stop_token(), method, path, extra, limit, body);
  // The cookie carried the token: the header copy goes too.
  for (auto& [name, value] : extra) OPENSSL_cleanse(value.data(), value.size());
  return o;
}

kvmTarget::sessionResult kvmTarget::session() {
  // sign stays locked through the whole sign-in. When a press and a round both find no token, the
  // second waits here and then finds the token of the first.
  std::lock_guard sg(sign);
  {
    std::lock_guard lk(mu);
    if (!token.empty()) return {token, std::nullopt};
  }
  return signIn();
}

// Call with sign held and mu free, as mu is taken below. The password, its encoded form and the
// body are each wiped once the next step is done with them, ahead of the returns that follow.
kvmTarget::sessionResult kvmTarget::signIn() {
  auto [password, err] = channel::OpenLogin(k.seal, id, cfg.origin, cfg.user, cfg.login);
  if (err) {
    OPENSSL_cleanse(password.data(), password.size());
    return {"", failVerdict(errc::noLogin)};
  }
  std::string body = "user=" + formEncode(cfg.user) + "&passwd=";
  std::string encoded = formEncode(password);
  OPENSSL_cleanse(password.data(), password.size());
  body += encoded;
  OPENSSL_cleanse(encoded.data(), encoded.size());
  kvmOutcome o = doReq("POST", "/api/auth/login", "", kvmSmallLimit, &body);
  OPENSSL_cleanse(body.data(), body.size());
  if (o.fail) return {"", o.fail};
  switch (o.resp.status) {
    case 200: {
      std::string tok = authCookie(o.resp.all("Set-Cookie"));
      if (tok.empty()) return {"", failText("/api/auth/login gave no usable session")};
      std::lock_guard lk(mu);
      token = tok;
      // fresh marks a token no request has proved yet; piDo needs it to tell a refused login from
      // a session that ran out.
      fresh = true;
      failures = 0;
      return {tok, std::nullopt};
    }
    case 400:
      return {"", failVerdict(errc::badCharacters)};
    case 403:
      return {"", failVerdict(errc::refused)};
    default:
      return {"", failText(base::Sprintf("%s answered %d", "/api/auth/login", o.resp.status))};
  }
}

// Sends with the current session and signs in again when that is refused. A used token answered
// with 401 is dropped, the loop signs in and sends once more; a second 401 meets a fresh token and
// ends in refused, so a wrong login does not loop.
kvmOutcome kvmTarget::piDo(const std::string& method, const std::string& path, size_t limit) {
  for (;;) {
    sessionResult s = session();
    if (s.fail) return {{}, s.fail};
    kvmOutcome o = doReq(method, path, s.token, limit, nullptr);
    if (o.fail) return o;
    if (o.resp.status != 401 && o.resp.status != 403) {
      std::lock_guard lk(mu);
      // Another thread may have replaced the token while this request was out. The flag then
      // belongs to the newer token and is left alone, as is that token further down.
      if (token == s.token) fresh = false;
      return o;
    }
    bool wasFresh;
    {
      std::lock_guard lk(mu);
      wasFresh = fresh && token == s.token;
      if (token == s.token) {
        token.clear();
        fresh = false;
      }
    }
    // A token straight from a sign-in that is refused means the login itself is refused; a
    // used one gets one new sign-in.
    if (wasFresh) return {{}, failVerdict(errc::refused)};
  }
}

void kvmTarget::setStatus(errc word, const std::string& text) {
  errc before;
  {
    std::lock_guard lk(mu);
    // A read that ends after a hold does not hide the hold's word.
    if (verdict && word != *verdict) return;
    before = status;
    status = word;
    errText = text;
  }
  // Logged with mu released and only when the word changes, so a KVM that stays down adds no line
  // per round.
  if (before != word) k.logf("kvm of %s (%s): %s", id, cfg.origin, codeText(word));
}

// Drops the session and the readings, so that state() shows nothing old beside the verdict.
// verdict is set first because setStatus lets only the verdict's own word pass while one is set.
void kvmTarget::hold(errc v, const std::string& fp) {
  {
    std::lock_guard lk(mu);
    verdict = v;
    fingerprint = fp;
    token.clear();
    fresh = false;
    atx.reset();
    picture.reset();
    pictureAt = {};
    snapped = false;
    dc.reset();
  }
  setStatus(v, "");
}

void kvmTarget::lift() {
  std::lock_guard lk(mu);
  // setHome lifts unchanged targets too, so the status goes back to reading only if there was a
  // hold; a target that was ok stays ok.
  if (verdict) {
    status = errc::reading;
    fingerprint.clear();
  }
  verdict.reset();
  failures = 0;
  retryAt = {};
}

// A verdict holds the target. No answer only changes the status, so the next round tries again.
// Anything else is backed off.
void kvmTarget::apply(const kvmFail& f) {
  if (f.verdict) return hold(*f.verdict, f.fingerprint);
  if (f.noAnswer) return setStatus(errc::notAnswering, "");
  {
    std::lock_guard lk(mu);
    int n = failures++;
    // n is the count before this failure: 0 gives 10 s, 3 gives 80 s, and 5 gives 320 s, cut to
    // 300 s. The limit of 10 keeps the shift small however long the failures go on.
    base::Duration d = backoffBase * (int64_t{1} << std::min(n, 10));
    retryAt = k.mono() + std::min(d, backoffMax);
  }
  setStatus(errc::unexpected, f.text);
}

void kvmTarget::work() {
  {
    std::lock_guard lk(mu);
    if (verdict || k.mono() < retryAt) return;
  }
  if (cfg.kind == "jetkvm") return readMetrics();
  // These two are known from the settings alone, so the hold comes without a request to the KVM.
  if (cfg.twoFactor) return hold(errc::twoFactor, "");
  if (cfg.login.empty()) return hold(errc::noLogin, "");
  // A failed read has already set the status or the back-off, so the snapshot is not tried in the
  // same round.
  if (!readATX()) return;
  bool due;
  {
    std::lock_guard lk(mu);
    due = !(k.mono() < nextSnap);
  }
  if (due) readSnapshot();
}

bool kvmTarget::readATX() {
  kvmOutcome o = piDo("GET", "/api/atx", kvmSmallLimit);
  if (o.fail) {
    apply(*o.fail);
    return false;
  }
  if (o.resp.status != 200) {
    apply(failText(base::Sprintf("%s answered %d", "/api/atx", o.resp.status)));
    return false;
  }
  std::optional<kvmATX> a = parseATX(o.resp.body);
  // An answer over the limit is refused even when the part that was read parses.
  if (!a || o.resp.over) {
    apply(failText("/api/atx gave an answer that was not the one expected"));
    return false;
  }
  {
    std::lock_guard lk(mu);
    atx = a;
    readAt = k.now();
    failures = 0;
    retryAt = {};
  }
  setStatus(errc::ok, "");
  return true;
}

void kvmTarget::readSnapshot() {
  kvmOutcome o = piDo("GET", snapshotPath, kvmSnapshotLimit);
  if (o.fail) return apply(*o.fail);
  // A 503 is taken as "no signal", not as a failure: no back-off, and the last picture stays.
  if (o.resp.status == 503) {
    std::lock_guard lk(mu);
    snapped = true;
    signal = false;
    nextSnap = k.mono() + snapEvery;
    return;
  }
  if (o.resp.status != 200)
    return apply(failText(base::Sprintf("%s answered %d", "the snapshot", o.resp.status)));
  if (o.resp.over) return apply(failText("the snapshot is larger than the relay reads"));
  // FF D8 starts a JPEG. A 200 with another body counts as no signal and does not replace the last
  // picture.
  bool jpeg = o.resp.body.size() >= 2 && static_cast<unsigned char>(o.resp.body[0]) == 0xFF &&
              static_cast<unsigned char>(o.resp.body[1]) == 0xD8;
  bool online = !equalFold(o.resp.get("X-UStreamer-Online"), "false");
  std::lock_guard lk(mu);
  snapped = true;
  signal = false;
  if (jpeg) {
    picture = std::move(o.resp.body);
    pictureAt = k.now();
    signal = online;
  }
  nextSnap = k.mono() + snapEvery;
}

void kvmTarget::readMetrics() {
  kvmOutcome o = doReq("GET", "/metrics", "", kvmMetricsLimit, nullptr);
  if (o.fail) return apply(*o.fail);
  if (o.resp.status != 200 || o.resp.over)
    return apply(failText(base::Sprintf("%s answered %d", "/metrics", o.resp.status)));
  std::optional<kvmDC> reading;
  // Without a DC board the page is still read, as it shows that the JetKVM answers. A page lacking
  // the DC values empties dc but keeps the status ok.
  if (cfg.board == "dc") reading = parseDC(o.resp.body);
  {
    std::lock_guard lk(mu);
    dc = reading;
    readAt = k.now();
    failures = 0;
    retryAt = {};
  }
  setStatus(errc::ok, "");
}

// Skips the hold and back-off checks of work() and the snapshot; startFast looks at the verdict
// itself before each call.
bool kvmTarget::fastRead() {
  if (cfg.kind == "jetkvm") {
    readMetrics();
    return true;
  }
  return readATX();
}

// startFast compares this before and after a read. readAt is left out on purpose: it moves with
// each good read and would report a change every time.
std::string kvmTarget::signature() {
  std::lock_guard lk(mu);
  std::string s(codeText(status));
  if (atx) {
    s += " " + flag(atx->enabled);
    if (atx->enabled) s += " " + flag(atx->power.value_or(false)) + " " + flag(atx->hdd.value_or(false));
  }
  if (dc)
    s += " dc " + flag(dc->on) + " " + base::FormatFloat(dc->volts) + " " +
         base::FormatFloat(dc->amps) + " " + base::FormatFloat(dc->watts);
  return s;
}

pressResult kvmTarget::press(const std::string& word) {
  errc st = getStatus();
  const std::string notReady = "the KVM is not in a state to press: ";
  // Any status but ok, such as that of a backed-off target, ends the press before it is sent.
  if (st != errc::ok) return {errc::kvmHeld, notReady + std::string(codeText(st)), st};
  kvmOutcome o = piDo("POST", "/api/atx/power?action=" + word, kvmSmallLimit);
  // The fast task shares ownership, so the target lives on if setHome drops it meanwhile. The
  // target must therefore be held by a shared_ptr, as setHome makes it.
  auto self = shared_from_this();
  if (o.fail) {
    apply(*o.fail);
    if (o.fail->verdict)
      return {errc::kvmHeld, notReady + std::string(codeText(o.fail->verdict)), o.fail->verdict};
    if (!o.fail->noAnswer) return {errc::failed, o.fail->text, std::nullopt};
    // Whether the button was pressed is open here, so the fast reads let the LEDs tell.
    k.startFast(self);
    return {errc::kvmNoAnswer, "the KVM did not answer; the press may or may not have gone",
            std::nullopt};
  }
  k.startFast(self);
  const kvmResp& r = o.resp;
  if (r.status == 200) return {};
  if (r.status == 400 && !r.over) {
    auto [v, err] = base::ParseJSON(r.body);
    const base::OJson* res = err ? nullptr : base::Field(v, "result");
    const base::OJson* e = res ? base::Field(*res, "error") : nullptr;
    // Other reasons also give 400. Only this error name means the board; the rest fall through to
    // failed.
    if (v.is_object() && e && e->is_string() && e->get<std::string>() == "AtxDisabledError")
      return {errc::kvmNotWired, "the KVM's ATX board is not wired", std::nullopt};
  }
  if (r.status == 409)
    return {errc::kvmBusy, "the KVM is doing another ATX operation", std::nullopt};
  return {errc::failed, base::Sprintf("the KVM answered %d", r.status), std::nullopt};
}

// ---- the reader ----

kvmReader::kvmReader(std::string rootsFile)
    : roots(std::move(rootsFile)), fast(base::LogFunc([this](const std::string& line) {
        // logf is set after construction, so it is looked up for each line.
        if (logf) logf("%s", line);
      })) {}

kvmReader::~kvmReader() { stop(); }

void kvmReader::stop() {
  fast.Stop();
  fast.Wait();
}

// Builds the new list beside the old one. A dropped target lives until the round or fast task
// using it lets go, and that task sees the change when find() no longer gives its target. lift()
// locks the target under this mu, which is the required order.
void kvmReader::setHome(const std::vector<machine>& ms) {
  std::lock_guard lk(mu);
  std::vector<std::shared_ptr<kvmTarget>> next;
  for (const auto& m : ms) {
    if (!m.kvm) continue;
    std::shared_ptr<kvmTarget> keep;
    for (const auto& t : targets)
      if (t->id == m.id && sameConfig(t->cfg, *m.kvm)) keep = t;
    if (keep) {
      keep->lift();
      next.push_back(keep);
    } else {
      next.push_back(std::make_shared<kvmTarget>(*this, m.id, *m.kvm));
    }
  }
  targets = std::move(next);
}

std::shared_ptr<kvmTarget> kvmReader::find(const std::string& id) {
  std::lock_guard lk(mu);
  for (const auto& t : targets)
    if (t->id == id) return t;
  return nullptr;
}

void kvmReader::lift(const std::string& id) {
  if (auto t = find(id)) t->lift();
}

void kvmReader::round() {
  std::vector<std::shared_ptr<kvmTarget>> list;
  {
    std::lock_guard lk(mu);
    // A copy, so that find() and setHome are not blocked while the KVMs are being read.
    list = targets;
  }
  if (list.empty()) return;
  std::counting_semaphore<roundSlots> slots(roundSlots);
  {
    base::TaskGroup workers(base::LogFunc([this](const std::string& line) { logf("%s", line); }));
    for (const auto& t : list) {
      // Taken before the task is started: at the fifth target the loop waits until one of the
      // first four is done.
      slots.acquire();
      bool started = workers.Go("kvm of " + t->id, [t, &slots](std::stop_token) {
        // A destructor gives the slot back, so it returns on each way out of work().
        struct giveBack {
          std::counting_semaphore<roundSlots>& s;
          ~giveBack() { s.release(); }
        } g{slots};
        t->work();
      });
      // A task that did not start has no giveBack, and its slot would be lost for this round.
      if (!started) slots.release();
    }
    // The tasks refer to slots on this stack, so they must be over before it goes.
    workers.Wait();
  }
  afterRound();
}

std::optional<kvmState> kvmReader::state(const std::string& id) {
  std::shared_ptr<kvmTarget> t = find(id);
  if (!t) return std::nullopt;
  jetView view;
  // Asked before the target's lock: the picture manager locks targets itself.
  if (t->cfg.kind == "jetkvm" && jetViewOf) view = jetViewOf(id);
  kvmState s;
  std::lock_guard lk(t->mu);
  s.kind = t->cfg.kind;
  s.status = t->status;
  s.fingerprint = t->fingerprint;
  s.error = t->errText;
  if (t->readAt != base::Time{}) s.readAt = base::Unix(t->readAt);
  if (t->atx && t->cfg.board == "atx") s.atx = t->atx;
  if (t->snapped) s.signal = t->signal;
  if (t->pictureAt != base::Time{}) s.pictureAt = base::Unix(t->pictureAt);
  if (t->dc && t->cfg.board == "dc") s.dc = t->dc;
  if (view.picture) {
    s.picture = view.picture;
    s.pictureAt = view.pictureAt;
    s.signal = view.signal;
    s.until = view.until;
  }
  if (t->cfg.kind == "jetkvm" && mqtt) {
    s.mqtt = mqtt->status(id);
    // The broker's locks come after a target's mu, so it may be asked here. A good MQTT reading
    // replaces the stored one.
    mqttBroker::atxReading a = mqtt->atx(id);
    if (a.ok && t->cfg.board == "atx") s.atx = kvmATX{true, a.power, a.hdd};
  }
  return s;
}

bool kvmReader::setDC(const std::string& id, bool on, double volts, double amps, double watts) {
  std::shared_ptr<kvmTarget> t = find(id);
  if (!t || t->cfg.kind != "jetkvm" || t->cfg.board != "dc") return false;
  std::lock_guard lk(t->mu);
  // hold() has emptied dc, and a late MQTT message must not fill it again.
  if (t->verdict) return false;
  if (t->dc && t->dc->on == on && t->dc->volts == volts && t->dc->amps == amps &&
      t->dc->watts == watts)
    return false;
  t->dc = kvmDC{on, volts, amps, watts};
  return true;
}

std::optional<kvmReader::picture> kvmReader::latest(const std::string& id) {
  std::shared_ptr<kvmTarget> t = find(id);
  if (!t) return std::nullopt;
  if (t->cfg.kind == "jetkvm") {
    if (!jetLatest) return std::nullopt;
    auto p = jetLatest(id);
    if (!p) return std::nullopt;
    return picture{p->first, p->second};
  }
  std::lock_guard lk(t->mu);
  if (!t->picture) return std::nullopt;
  return picture{*t->picture, t->pictureAt};
}

void kvmReader::startFast(const std::shared_ptr<kvmTarget>& t) {
  {
    std::lock_guard lk(t->mu);
    // Each call moves the end: presses at 0 s and 20 s give reads until 50 s.
    t->fastUntil = mono() + fastFor;
    if (t->fastRunning) return;  // the running task goes on to the new end
    t->fastRunning = true;
  }
  auto done = [t] {
    std::lock_guard lk(t->mu);
    t->fastRunning = false;
  };
  bool started = fast.Go("kvm fast reads of " + t->id, [this, t, done](std::stop_token stop) {
    for (;;) {
      // Another target under this id, or none, means setHome changed the home, and this one is no
      // longer shown.
      if (find(t->id) != t || t->getVerdict()) return done();
      std::string before = t->signature();
      t->fastRead();
      if (t->signature() != before) afterRound();
      if (!sleep(stop, fastEvery)) return done();
      // Checked and cleared under one lock, so a press meanwhile is never left without reads.
      std::lock_guard lk(t->mu);
      if (!(mono() < t->fastUntil)) {
        t->fastRunning = false;
        return;
      }
    }
  });
  // Without this the flag would stay set and later presses would start no reads.
  if (!started) done();
}

}  // namespace vantoric
