// The "check" request: lifts a machine's held verdict so the next round tries it again.
#include "relay/server.h"

namespace vantoric {

bool srvConn::check(int64_t id, const base::OJson& req) {
  std::string machineID;
  if (const base::OJson* v = base::Field(req, "machine"); v && v->is_string())
    machineID = v->get<std::string>();
  if (!r->w->lift(machineID)) return !fail(id, "unknown-machine", "no such machine in the home");
  if (r->kv) r->kv->lift(machineID);
  return !ok(id);
}

}  // namespace vantoric
