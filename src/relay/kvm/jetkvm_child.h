// jetkvm_child.h: the events the capture process sends the relay, framed as one type byte, a
// 4-byte big-endian length and the payload.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/time.h"

namespace vantoric {

// Event types from the child.
constexpr char evIce = 'i', evLog = 'l', evFrame = 'k', evNoSignal = 'n', evRefused = 'r',
               evNothing = 'e';
// Largest payload: a keyframe is at most 2 MiB of slices and its parameter sets.
constexpr size_t frameMax = 3 << 20;
// The child stops this long before the relay's deadline, so that it reports no signal itself.
constexpr base::Duration childMargin = 300 * base::Millisecond;

// One framed event.
std::string jetChildFrame(char type, std::string_view payload);

}  // namespace vantoric
