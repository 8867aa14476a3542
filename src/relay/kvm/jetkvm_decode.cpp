// jetkvm_decode.cpp: the picture decoder: ffmpeg turns one H.264 keyframe into a JPEG.
#include <cstdlib>

#include "base/file.h"
#include "base/format.h"
#include "base/program.h"
#include "relay/kvm/jetkvm.h"

namespace vantoric {

// Resolves program names to executable paths and pipes one H.264 keyframe through a given ffmpeg
// to get a scaled JPEG. The two steps don't call each other: the decoder runs whatever program its
// caller passes. Failures come back beside an empty string, an oversized picture as this shared
// value.
const base::Error errPictureTooLarge =
    base::Error::New("the picture is larger than the relay reads");

// Clamped at zero, so a passed deadline never yields a negative wait.
base::Duration jetCtx::left() const {
  auto d = deadline - base::MonoNow();
  return d < base::Duration::zero() ? base::Duration::zero() : d;
}

base::Result<std::string> lookPath(const std::string& name) {
  auto usable = [](const std::string& f) { return base::IsExecutableFile(f); };
  if (name.find('/') != std::string::npos) {
    if (usable(name)) return {name, {}};
    return {"", base::Errorf("%s: not an executable file", name)};
  }
  const char* path = std::getenv("PATH");
  std::string all = path ? path : "";
  size_t i = 0;
  for (;;) {
    size_t j = all.find(base::PathListSeparator, i);
    // For "/a:/b", j is 2 and then npos; npos as the count takes the whole last entry.
    std::string_view part = std::string_view(all).substr(i, j == std::string::npos ? j : j - i);
    // An empty entry means the current directory.
    for (const auto& n : base::ProgramFileNames(name)) {
      std::string file = base::JoinPath(part.empty() ? "." : part, n);
      if (usable(file)) return {file, {}};
    }
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return {"", base::Errorf("%s: not found on the search path", name)};
}

base::Result<std::string> ffmpegJPEG(std::stop_token stop, base::Duration limit,
                                     const std::string& program, const std::string& h264) {
  // -nostdin stops ffmpeg reading the piped video as keyboard commands. Height follows the aspect
  // ratio, kept even: 1920x1080 becomes 480x270.
  std::vector<std::string> argv = {program, "-nostdin",     "-loglevel", "error",     "-f",
                                   "h264",  "-i",           "pipe:0",    "-frames:v", "1",
                                   "-vf",   "scale=480:-2", "-f",        "mjpeg",     "pipe:1"};
  base::MonoTime deadline = base::MonoNow() + limit;
  auto [out, err] = base::RunProgram(argv, limit, h264, jpegMax, stop, true);
  if (err.Is(base::ErrOverCap)) return {"", errPictureTooLarge};
  if (err) {
    // Tells a stop or timeout from ffmpeg's own failure.
    if (stop.stop_requested() || base::MonoNow() >= deadline)
      return {"", base::Errorf("ffmpeg was stopped: %w", err)};
    return {"", base::Errorf("ffmpeg failed: %w", err)};
  }
  return {std::move(out.out), {}};
}

}  // namespace vantoric
