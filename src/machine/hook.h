// hook.h: the Claude Code hook recorder. Claude Code runs `vantoric hook` on its hook events
// with the event as JSON on standard input; each session's latest event and coarse state
// (working, waiting, idle) is kept in one small JSON file per session, which `claude --json`
// lists for the relay.
#pragma once

#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace vantoric {

// One Claude Code session as recorded by the hook: the content of a session file.
struct Session {
  std::string sessionID;
  std::string cwd;
  std::string hookEventName;
  std::string state;  // "working", "waiting" or "idle"
  std::string notificationType;
  std::string message;
  std::string toolName;
  base::OJson toolInput;  // any JSON value as received; null when there was none
  std::string lastAssistantMessage;
  base::Time updatedAt{};
};

// The record in key order; session_id, hook_event_name, state and updated_at always, the rest
// only when not empty.
base::OJson sessionJSON(const Session& s);
// Reads a record; nullopt when text is not an object with the record's types and an RFC 3339
// updated_at.
std::optional<Session> decodeSession(std::string_view text);

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped and the fraction
// left out when zero: "2026-03-01T09:30:05.25Z".
std::string formatRFC3339(base::Time t);
// Accepts "Z" or a numeric offset and up to nine fractional digits; a date that a time cannot
// hold (before 1678 or after 2262) is refused.
std::optional<base::Time> parseRFC3339(std::string_view s);

// The per-user directory of session files: $XDG_STATE_HOME/vantoric/claude when that variable
// is an absolute path, else $HOME/.local/state/vantoric/claude; empty when neither is known.
std::string stateDir();
std::string stateDirFrom(std::string_view xdgStateHome, std::string_view home);

// The file name of a session: the id cut to 128 bytes, every character other than an ASCII
// letter, digit, '_' or '-' replaced by '_', and ".json". nullopt for an empty id. The result
// never leaves the directory it is joined to.
std::optional<std::string> sessionFile(std::string_view sessionID);

// Records one hook event read from in (at most 4 MiB) in dir. Never fails and never throws:
// every problem ends the run silently, so a broken record never disturbs the assistant. now
// defaults to the system clock.
void runHook(std::istream& in, const std::string& dir,
             const std::function<base::Time()>& now = nullptr);

// Reads dir/name; nullopt when it cannot be read or does not decode.
std::optional<Session> readSession(const std::string& dir, const std::string& name);
// Replaces dir/name with bytes atomically (a hidden temporary file, flushed to disk and renamed
// over it), creating dir with mode 0700 and the file with mode 0600. On failure nothing of the
// new file is left behind.
base::Error writeSession(const std::string& dir, const std::string& name, std::string_view bytes);

}  // namespace vantoric
