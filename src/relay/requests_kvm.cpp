// requests_kvm.cpp: the KVM requests of a phone: the latest picture of a machine's KVM, the
// power actions, JetKVM pictures and the console.
#include "base/encoding.h"
#include "relay/server.h"

namespace vantoric {

// Decides nothing about the machine itself: latestPicture either finds the picture or returns the
// code to refuse with. The JPEG travels as base64 because JSON text cannot hold raw bytes.
after srvConn::picture(int64_t id, const base::OJson& req) {
  std::string machineID;
  base::JSONReader rd(req);
  rd.str("machine", machineID);
  // A payload that does not decode is looked up as the empty machine name, so the refusal comes
  // from the relay like the others.
  if (rd.err()) machineID.clear();
  auto [pic, no] = r->latestPicture(machineID);
  if (no) return refuse(id, *no);
  return answer(id, base::Json{{"at", base::Unix(pic.at)}, {"jpeg", base::Base64Std(pic.jpeg)}});
}

after srvConn::power(int64_t id, const base::OJson& req) {
  std::string machineID, action;
  base::JSONReader rd(req);
  rd.str("machine", machineID);
  rd.str("action", action);
  if (rd.err()) machineID.clear(), action.clear();
  powerAnswer a = r->powerAction(machineID, action, label());
  // A zero code means the action succeeded. "gone" is sent only when hasGone says it was set;
  // otherwise the body stays empty.
  if (!a.code) return answer(id, a.hasGone ? base::Json{{"gone", a.gone}} : base::Json());
  // Built by hand instead of through refuse, since it carries the relay's own message and, for
  // kvmHeld alone, a second code in "status".
  base::Json e{
      {"t", "error"}, {"id", id}, {"code", std::string(codeText(a.code))}, {"message", a.message}};
  if (a.code == errc::kvmHeld) e["status"] = std::string(codeText(a.status));
  return sent(send(base::ToOrdered(e)));
}

namespace {

// The machine named by a request's payload; empty when the payload does not decode.
std::string machineOf(const base::OJson& req) {
  std::string machineID;
  base::JSONReader rd(req);
  rd.str("machine", machineID);
  if (rd.err()) machineID.clear();
  return machineID;
}

}  // namespace

after srvConn::watchPicture(int64_t id, const base::OJson& req) {
  std::string machineID = machineOf(req);
  if (auto no = r->watchPictures(machineID)) return refuse(id, *no);
  return answer(id);
}

// Fails in two ways: no is a bare code and goes through refuse, while c.fail brings its own text
// and perhaps a time.
after srvConn::kvmConsole(int64_t id, const base::OJson& req) {
  std::string machineID = machineOf(req);
  auto [c, no] = r->console(machineID, label());
  if (no) return refuse(id, *no);
  if (c.fail) {
    base::Json e{{"t", "error"},
                 {"id", id},
                 {"code", std::string(codeText(c.fail->code))},
                 {"message", c.fail->text}};
    // The zero time stands for no known end, so "until" is left out then.
    if (c.fail->until != base::Time{}) e["until"] = base::Unix(c.fail->until);
    return sent(send(base::ToOrdered(e)));
  }
  // Without a token the request still succeeds, and the phone sees that by the absent "cookie".
  if (c.token.empty()) return answer(id);
  return answer(id, base::Json{{"cookie", c.token}});
}

}  // namespace vantoric
