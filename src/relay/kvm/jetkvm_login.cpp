// jetkvm_login.cpp: JetKVM sign-in: the local password login, its cookie and its lock-out.
#include <openssl/crypto.h>

#include <cctype>

#include "base/format.h"
#include "base/text.h"
#include "channel/seal.h"
#include "relay/kvm/jetkvm.h"

namespace vantoric {

std::string jetAuthCookie(const std::vector<std::string>& setCookies) {
  for (const std::string& c : setCookies) {
    size_t semi = c.find(';');
    std::string pair = c.substr(0, semi);
    size_t eq = pair.find('=');
    if (eq == std::string::npos) continue;
    std::string name = pair.substr(0, eq);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.erase(0, 1);
    if (name != "authToken") continue;
    std::string v = pair.substr(eq + 1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
    if (v.empty() || v.size() > 4096) return "";
    for (unsigned char ch : v) {
      if (!std::isalnum(ch) && std::string_view("._~+/=-").find(char(ch)) == std::string::npos)
        return "";
    }
    return v;
  }
  return "";
}

base::Duration retryAfter(const std::string& header) {
  std::string s(base::Trim(header));
  const base::Duration fallback = 15 * base::Minute;
  if (s.empty() || s.size() > 18) {
    // Long digit strings are beyond 24 h anyway.
    if (s.size() > 18 && s.find_first_not_of("0123456789") == std::string::npos)
      return 24 * base::Hour;
    return fallback;
  }
  if (s.find_first_not_of("0123456789") != std::string::npos) return fallback;
  int64_t n = std::stoll(s);
  if (n < 1) n = 1;
  if (n > 86400) n = 86400;
  return n * base::Second;
}

std::string jetLoginBody(const std::string& password) {
  std::string b = "{\"password\":\"";
  for (char c : password) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20) {
      b += base::Sprintf("\\u00%02x", int(u));
    } else if (c == '"' || c == '\\') {
      b += '\\';
      b += c;
    } else {
      b += c;
    }
  }
  b += "\"}";
  return b;
}

jetPics::credResult jetPics::signIn(const jetCtx& ctx, const std::shared_ptr<pic>& p,
                                    kvmTarget& t) {
  auto [password, err] = channel::OpenLogin(kv->seal, t.id, t.cfg.origin, t.cfg.user, t.cfg.login);
  if (err) {
    OPENSSL_cleanse(password.data(), password.size());
    setVerdict(p, errc::noLogin);
    return {"", jetFail{errc::noLogin, "the sealed login does not open"}};
  }
  std::string body = jetLoginBody(password);
  OPENSSL_cleanse(password.data(), password.size());
  kvmOutcome o = t.doHeader(ctx.stop, "POST", "/auth/login-local",
                            {{"Content-Type", "application/json"}}, kvmSmallLimit, &body);
  OPENSSL_cleanse(body.data(), body.size());
  if (o.fail) {
    if (o.fail->verdict)
      return {"", jetFail{errc::failed, "nothing is sent to this JetKVM: " +
                                            std::string(codeText(o.fail->verdict))}};
    return {"", jetFail{errc::notAnswering, "the JetKVM did not answer"}};
  }
  switch (o.resp.status) {
    case 200: {
      std::string tok = jetAuthCookie(o.resp.all("Set-Cookie"));
      if (tok.empty())
        return {"", jetFail{errc::failed, "/auth/login-local gave no usable session"}};
      {
        std::lock_guard lk(mu);
        p->token = tok;
      }
      save();
      logf("jetkvm of %s: signed in", t.id);
      return {tok, std::nullopt};
    }
    case 400: {
      {
        std::lock_guard lk(mu);
        p->noPassword = true;
      }
      logf("jetkvm of %s: has no password", t.id);
      return {"", std::nullopt};
    }
    case 401:
      setVerdict(p, errc::refused);
      return {"", jetFail{errc::refused, "the JetKVM does not accept the password"}};
    case 429: {
      base::Duration d = retryAfter(o.resp.get("Retry-After"));
      setVerdict(p, errc::lockedOut, d);
      jetFail f{errc::lockedOut, "the JetKVM has locked this address out"};
      {
        std::lock_guard lk(mu);
        f.until = p->until;
      }
      return {"", f};
    }
    default:
      return {"", jetFail{errc::failed,
                          base::Sprintf("/auth/login-local answered %d", int(o.resp.status))}};
  }
}

}  // namespace vantoric
