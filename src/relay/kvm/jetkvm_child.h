// jetkvm_child.h: the frames between the relay and the capture process: one type byte, a 4-byte
// big-endian length and the payload, both ways.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/time.h"

namespace vantoric {

// Event types from the child.
constexpr char evIce = 'i', evLog = 'l', evFrame = 'k', evNoSignal = 'n', evRefused = 'r',
               evNothing = 'e';
// The one request type to the child: a capture, its settings and token as JSON.
constexpr char reqCapture = 'c';
// Largest payload from the child: a keyframe is at most 2 MiB of slices and its parameter sets.
constexpr size_t frameMax = 3 << 20;
// Largest request.
constexpr size_t requestMax = 65536;
// The child stops this long before the relay's deadline, so that it reports no signal itself.
constexpr base::Duration childMargin = 300 * base::Millisecond;

// One framed event or request.
std::string jetChildFrame(char type, std::string_view payload);

}  // namespace vantoric
