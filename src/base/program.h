// program.h: running an outside program with a time limit, input from memory and capped
// output (systemctl, a downloaded release asked for its version). Linux side in
// program_linux.cpp.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace vantoric::base {

struct ProgramOutput {
  int code = -1;    // exit code; -1 when it did not exit by itself
  std::string out;  // standard output, at most the cap
  std::string err;  // standard error, at most the cap
};

// Runs argv[0] (searched on PATH when it holds no "/") with the arguments argv[1...], feeding
// input on standard input, and waits at most limit (or until stop), after which the program
// and everything it started in its process group are killed. Each output keeps at most cap
// bytes; the rest is read and dropped. The error is set when the program did not start
// ("start %s: ..."), ran out of time ("did not finish within %v"), was stopped, died by a
// signal ("signal %d") or exited with another code than 0 ("exit status %d"); the output
// holds what was printed in every case. The child starts with no blocked signals. With
// stopOverCap, standard output passing cap kills the program instead and the error is
// ErrOverCap.
Result<ProgramOutput> RunProgram(const std::vector<std::string>& argv, Duration limit,
                                 std::string_view input = {}, size_t cap = 1 << 20,
                                 std::stop_token stop = {}, bool stopOverCap = false);

// "the output passed its cap"
extern const Error ErrOverCap;

// Makes a write to a pipe whose reader has gone fail with EPIPE instead of ending the whole
// process (a program that exits before reading all its input must not take the relay with it).
// RunProgram calls it; anything else that writes to a child's pipe calls it first. Children get
// the default back.
void IgnoreBrokenPipes();

}  // namespace vantoric::base
