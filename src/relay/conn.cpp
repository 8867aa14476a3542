// conn.cpp: a served connection: its writer queue, replies, and request dispatch.
#include "relay/conn.h"

#include <atomic>
#include <memory>

#include "base/format.h"
#include "relay/server.h"

namespace vantoric {

using base::Error;
using base::Json;
using base::OJson;

// ---- srvConn: replies ----

struct srvConn::sendWait {
  bool done = false;
  Error err;
};

namespace {
// The place of the request running on this thread's task, given back when its reply is sent:
// a phone that has its reply may send the next request at once without being told "busy".
struct taskPlace {
  std::atomic<int>& running;
  bool given = false;
  void giveBack() {
    if (!given) {
      given = true;
      running--;
    }
  }
};
thread_local taskPlace* currentPlace = nullptr;
}  // namespace

Error srvConn::send(const OJson& v) {
  if (currentPlace) currentPlace->giveBack();
  return sendText(base::JSONCompact(v));
}

Error srvConn::send(const Json& v) {
  if (currentPlace) currentPlace->giveBack();
  return sendText(base::JSONCompact(v));
}

Error srvConn::sendText(std::string text) {
  std::unique_lock lk(outMu);
  if (outClosed) return base::ErrClosed;
  // Nothing queued and no write under way: the reply goes out from this thread, which saves
  // two thread switches per request. Queue order holds, since a writer waits for it.
  if (out.empty() && !writing && !writerUp) {
    writing = true;
    lk.unlock();
    Error err = writeFrame(text);
    lk.lock();
    writing = false;
    if (err) {
      endOutLocked();
    } else if (!out.empty()) {
      // Frames queued meanwhile wait for a writer.
      outCv.notify_all();
      if (!writerUp) {
        writerUp = true;
        lk.unlock();
        startWriter();
      }
    }
    return err;
  }
  auto w = std::make_shared<sendWait>();
  out.push_back({std::move(text), w});
  bool start = !writing && !writerUp;
  if (start) writerUp = true;
  lk.unlock();
  if (start) startWriter();
  lk.lock();
  outCv.wait(lk, [&] { return w->done; });
  return w->err;
}

bool srvConn::push(std::string text, bool* start) {
  std::lock_guard lk(outMu);
  if (outClosed) return false;
  // The newest state supersedes one still waiting; it goes last so that it follows the
  // replies queued before it (a watch's ok comes before its first state).
  for (auto it = out.begin(); it != out.end(); ++it) {
    if (!it->wait) {
      out.erase(it);
      break;
    }
  }
  out.push_back({std::move(text), nullptr});
  *start = !writing && !writerUp;
  if (*start) writerUp = true;
  return true;
}

bool srvConn::startWriter() {
  std::shared_ptr<srvConn> self = shared_from_this();
  if (r->start("writer for " + remote, [self](std::stop_token stop) { self->writeLoop(stop); }))
    return true;
  {
    std::lock_guard lk(outMu);
    writerUp = false;
    endOutLocked();
  }
  sess->Close();
  return false;
}

void srvConn::stopWriter() {
  std::lock_guard lk(outMu);
  endOutLocked();
}

Error srvConn::writeFrame(const std::string& text) {
  sess->Conn()->SetWriteDeadline(base::MonoNow() + r->sendTimeout);
  Error err = sess->Send(text);
  if (err) sess->Close();
  return err;
}

void srvConn::endOutLocked() {
  outClosed = true;
  for (auto& f : out) {
    if (!f.wait) continue;
    f.wait->done = true;
    f.wait->err = base::ErrClosed;
  }
  out.clear();
  outCv.notify_all();
}

void srvConn::writeLoop(std::stop_token stop) {
  std::unique_lock lk(outMu);
  for (;;) {
    outCv.wait(lk, stop, [&] { return outClosed || !writing; });
    if (outClosed || stop.stop_requested()) break;
    if (out.empty()) {
      // Done: the next frame that finds nobody writing starts another.
      writerUp = false;
      return;
    }
    outFrame f = std::move(out.front());
    out.pop_front();
    writing = true;
    lk.unlock();
    // Sealed one frame at a time, so the counters follow the queue's order.
    Error err = writeFrame(f.text);
    lk.lock();
    writing = false;
    if (f.wait) {
      f.wait->done = true;
      f.wait->err = err;
      outCv.notify_all();
    }
    if (err) break;
  }
  writerUp = false;
  endOutLocked();
}

Error srvConn::ok(int64_t id, Json members) {
  // A map's keys are in order already: encoded straight from it, the reply needs no ordered
  // copy and no sorting.
  Json v = members.is_object() ? std::move(members) : Json::object();
  v["t"] = "ok";
  v["id"] = id;
  return send(v);
}

Error srvConn::ok(int64_t id, OJson members) {
  OJson v = members.is_object() ? std::move(members) : OJson::object();
  v["t"] = "ok";
  v["id"] = id;
  return send(base::SortKeys(v));
}

Error srvConn::fail(int64_t id, errc code, const std::string& message) {
  return send(
      Json{{"t", "error"}, {"id", id}, {"code", std::string(codeText(code))}, {"message", message}});
}

after srvConn::answer(int64_t id, Json members) { return sent(ok(id, std::move(members))); }

after srvConn::answer(int64_t id, OJson members) { return sent(ok(id, std::move(members))); }

after srvConn::refuse(int64_t id, errc code, const std::string& message) {
  return sent(fail(id, code, message));
}

after srvConn::refuseAndClose(int64_t id, errc code, const std::string& message) {
  (void)fail(id, code, message);  // the connection ends either way
  return after::close;
}

void srvConn::becomeDevice(const std::string& devID, const std::string& deviceName) {
  r->becomeDevice(*this, devID, deviceName);
}

bool srvConn::holdUnpaired() { return r->holdUnpaired(*this); }

void srvConn::leaveUnpaired() { r->leaveUnpaired(*this); }

std::string srvConn::label() { return r->label(*this); }

bool srvConn::isKnown() { return r->isKnown(*this); }

std::string srvConn::currentDeviceID() { return r->deviceOf(*this); }

bool srvConn::refuseManage(const std::string& t, bool manage, int64_t id, const OJson& req,
                           after* next) {
  if (!manage) return false;
  if (t == "remove-device") {
    const OJson* dev = base::Field(req, "device");
    if (dev && dev->is_string() && dev->get<std::string>() == currentDeviceID()) return false;
  }
  if (r->role(currentDeviceID()) == "manage") return false;
  *next = refuse(id, errc::notAllowed, "this device can use the relay but not manage it");
  return true;
}

// ---- srvConn: dispatch ----

after srvConn::handle(const std::string& raw) {
  auto [req, perr] = base::ParseJSON(raw);
  const OJson* t = perr ? nullptr : base::Field(req, "t");
  const OJson* idv = perr ? nullptr : base::Field(req, "id");
  bool shaped = !perr && req.is_object() && t && t->is_string() &&
                !t->get_ref<const std::string&>().empty() &&
                (!idv || idv->is_null() || idv->is_number_integer());
  if (shaped && idv && idv->is_number_unsigned() && idv->get<uint64_t>() > uint64_t(INT64_MAX))
    shaped = false;
  if (!shaped) {
    after next =
        refuse(0, errc::badRequest, "not a request: a JSON object with a type t and an integer id");
    // An unpaired peer has one request, to pair or join, and this was none.
    return isKnown() ? next : after::close;
  }
  std::string type = t->get<std::string>();
  int64_t id = (idv && !idv->is_null()) ? idv->get<int64_t>() : 0;

  if (!isKnown()) {
    if (type == "pair") return pair(id, req);
    if (type == "join") return join(id, req);
    return refuseAndClose(id, errc::notPaired, "this device is not paired with the relay");
  }
  if (!r->listed(currentDeviceID())) {
    return refuseAndClose(id, errc::notPaired, "this device is not paired with the relay");
  }
  auto it = requestTable().find(type);
  if (it == requestTable().end())
    return refuse(id, errc::badRequest, base::Sprintf("this relay does not know %q", type));
  const request& rq = it->second;
  after next = after::keep;
  if (refuseManage(type, rq.manage, id, req, &next)) return next;
  if (rq.task) {
    // Only this task starts them, so the count cannot pass the limit between check and add.
    if (running.load() >= r->maxConnTasks)
      return refuse(id, errc::busy,
                    base::Sprintf("%d requests of this connection are running; wait for a reply",
                                  r->maxConnTasks));
    running++;
    // The reply comes later, matched by id; the task keeps this connection's state alive. The
    // request is moved, never copied: a copy walks the whole value.
    std::shared_ptr<srvConn> self = shared_from_this();
    auto held = std::make_shared<const OJson>(std::move(req));
    bool started =
        r->start(type + " for " + label(), [self, fn = rq.fn, id, held](std::stop_token) {
          taskPlace place{self->running};
          struct ended {
            taskPlace& p;
            ~ended() {
              currentPlace = nullptr;
              p.giveBack();
            }
          } end{place};
          currentPlace = &place;
          ((*self).*fn)(id, *held);
        });
    if (!started) running--;
    return after::keep;
  }
  return (this->*(rq.fn))(id, req);
}

}  // namespace vantoric
