// errors.cpp: the wire text of each error code.
#include "relay/errors.h"

#include <array>

namespace vantoric {

namespace {

// In errc's order.
constexpr std::array<std::string_view, 16> codeTexts = {
    "bad-request",     "not-paired", "not-allowed",    "busy",     "failed",     "bad-home",
    "unknown-machine", "no-kvm",     "no-picture",     "mqtt-off", "no-pairing", "wrong-code",
    "unknown-admit",   "bad-proof",  "unknown-device", "too-many",
};
static_assert(codeTexts.size() == size_t(errc::tooMany) + 1, "a code without its text");

}  // namespace

std::string_view codeText(errc c) { return codeTexts[size_t(c)]; }

}  // namespace vantoric
