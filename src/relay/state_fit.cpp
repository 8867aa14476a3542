// state_fit.cpp: keeps the state message within one channel frame.
#include "relay/state_fit.h"

#include <optional>

namespace vantoric {

namespace {

// What the member costs besides its value: ,"claude": (it always follows id).
constexpr size_t keyBytes = 10;

size_t encodedSize(const base::OJson& v) { return base::JSONCompact(v).size(); }

// Cuts every text inside v to at most n bytes. The watcher refuses sessions nested deeper than
// machineJSONDepth, which bounds the recursion.
void cutTexts(base::OJson& v, size_t n) {
  if (v.is_string()) {
    auto& s = v.get_ref<std::string&>();
    if (s.size() <= n) return;
    size_t k = n;
    while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) k--;
    s.resize(k);
  } else if (v.is_structured()) {
    for (auto& e : v) cutTexts(e, n);
  }
}

// The leading sessions of claude, their texts cut, that fit budget bytes with the member's key;
// none when not even an empty list does.
std::optional<base::OJson> cutSessions(const base::OJson& claude, size_t budget) {
  size_t used = keyBytes + 2;  // []
  if (!claude.is_array() || used > budget) return std::nullopt;
  base::OJson out = base::OJson::array();
  for (const auto& s : claude) {
    base::OJson c = s;
    cutTexts(c, sessionTextCut);
    size_t n = encodedSize(c) + (out.empty() ? 0 : 1);
    if (used + n > budget) break;
    out.push_back(std::move(c));
    used += n;
  }
  return out;
}

}  // namespace

std::vector<std::string> fitSessions(std::vector<machineState>& machines, size_t encoded,
                                     size_t limit) {
  std::vector<std::string> cut;
  if (encoded <= limit || machines.empty()) return cut;
  std::vector<size_t> cost(machines.size(), 0);
  size_t sessions = 0;
  for (size_t i = 0; i < machines.size(); i++) {
    if (!machines[i].claude) continue;
    cost[i] = keyBytes + encodedSize(*machines[i].claude);
    sessions += cost[i];
  }
  size_t rest = encoded > sessions ? encoded - sessions : 0;
  size_t share = rest < limit ? (limit - rest) / machines.size() : 0;
  for (size_t i = 0; i < machines.size(); i++) {
    if (!machines[i].claude || cost[i] <= share) continue;
    machines[i].claude = cutSessions(*machines[i].claude, share);
    cut.push_back(machines[i].id);
  }
  return cut;
}

}  // namespace vantoric
