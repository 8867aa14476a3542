// capture_standin.h: a stand-in for the capture process, a bash script that speaks its frames.
// It records its arguments, starts a helper in its group that holds its output open, then
// serves one framed request after another: each request goes to the file "stdin" and the
// script's id to "pids", then the request's machine id picks what it does (crash, hang, an
// outcome with something after it, or by default the keyframe "abc"). Given a tail, it runs
// that after reading the first request instead.
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vantoric::testing {

inline std::string captureStandIn(const TempDir& dir, const std::string& tail = "") {
  std::string prog = dir.file("capture");
  std::ofstream f(prog);
  f << "#!/bin/bash\n"
    << "echo \"$@\" > " << dir.file("args") << "\n"
    << "sleep 300 &\n"
    << "echo $! >> " << dir.file("helper") << "\n"
    // One request: its 5-byte header, then as many bytes as it says.
    << "request() {\n"
    << "  set -- $(head -c 5 | od -An -tu1)\n"
    << "  [ $# -eq 5 ] || return 1\n"
    << "  head -c $(( ($2 << 24) | ($3 << 16) | ($4 << 8) | $5 )) > " << dir.file("stdin") << "\n"
    << "}\n";
  if (!tail.empty()) {
    f << "request\n" << tail << "\n";
  } else {
    f << "while request; do\n"
      << "  echo $$ >> " << dir.file("pids") << "\n"
      << "  case $(cat " << dir.file("stdin") << ") in\n"
      << "    *'\"id\":\"crash\"'*) kill -SEGV $$ ;;\n"
      << "    *'\"id\":\"hang\"'*) sleep 300 ;;\n"
      << "    *'\"id\":\"chatty\"'*) printf 'k\\000\\000\\000\\003abcl\\000\\000\\000\\002hi' ;;\n"
      << "    *) printf 'k\\000\\000\\000\\003abc' ;;\n"
      << "  esac\n"
      << "done\n";
  }
  f.close();
  ::chmod(prog.c_str(), 0755);
  return prog;
}

// Whether pid (not a child of ours) ends: its pidfd turns readable once it exited; a kill sent
// just before is not yet through when this is called.
inline bool ends(pid_t pid) {
  int fd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  bool done = ::poll(&p, 1, 20000) == 1;
  ::close(fd);
  return done;
}

// The last number in a file of numbers (the stand-in's "pids"), 0 when none.
inline pid_t lastPid(const std::string& file) {
  std::ifstream in(file);
  pid_t p = 0, last = 0;
  while (in >> p) last = p;
  return last;
}

// The children of this process that run as capture processes ("jetkvm-capture" on their
// command line).
inline std::vector<pid_t> captureChildren() {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string st = readFile(e.path() / "stat");
    size_t paren = st.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(st.substr(paren + 2));
    std::string state;
    pid_t ppid = 0;
    if (!(rest >> state >> ppid) || ppid != ::getpid()) continue;
    if (readFile(e.path() / "cmdline").find("jetkvm-capture") != std::string::npos)
      out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace vantoric::testing
