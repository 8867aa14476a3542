// kvm_standin.cpp: a PiKVM and JetKVM stand-in (tests/support/kvm_standin.py under the Debian
// Python) over HTTP or HTTPS, started by the test and stopped by pid; and a test CA with server
// certificates made with the openssl command.
#include "support/kvm_standin.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/process.h"
#include "support/temp_dir.h"

namespace vantoric::testing {

namespace {

std::string script() { return std::string(VANTORIC_SOURCE_DIR) + "/tests/support/kvm_standin.py"; }

bool run(const std::vector<std::string>& argv, std::string* err) {
  ProgramResult r = runProgram(argv);
  if (r.code != 0 && err->empty()) *err = argv[0] + " " + argv[1] + ": " + r.err;
  return r.code == 0;
}

}  // namespace

TestCerts::TestCerts(const std::string& d) : dir(d) {
  std::filesystem::create_directories(dir);
  auto self = [&](const std::string& name, const std::string& san) {
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-days", "3650", "-subj", "/CN=" + name, "-addext", "subjectAltName=" + san,
         "-keyout", key(name), "-out", pem(name)},
        &err);
  };
  auto signedBy = [&](const std::string& name, const std::string& san) {
    std::string ext = dir + "/" + name + ".ext";
    writeFile(ext, "subjectAltName=" + san + "\nextendedKeyUsage=serverAuth\n");
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-subj", "/CN=" + name, "-keyout", key(name), "-out", dir + "/" + name + ".csr"},
        &err);
    run({"openssl", "x509", "-req", "-in", dir + "/" + name + ".csr", "-CA", pem("ca"), "-CAkey",
         key("ca"), "-CAcreateserial", "-days", "3650", "-extfile", ext, "-out", pem(name)},
        &err);
  };
  run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
       "-nodes", "-days", "3650", "-subj", "/CN=vantoric test root", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
       "-keyout", key("ca"), "-out", pem("ca")},
      &err);
  signedBy("leaf", "IP:127.0.0.1,DNS:localhost");
  signedBy("other", "DNS:other.example");
  self("self", "IP:127.0.0.1");
  self("self2", "IP:127.0.0.1");
}

std::string TestCerts::fingerprint(const std::string& name) const {
  ProgramResult r = runProgram({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in",
                                pem(name)});
  std::string out;
  auto eq = r.out.find('=');
  for (size_t i = eq + 1; eq != std::string::npos && i < r.out.size(); i++) {
    char c = r.out[i];
    if (c == ':' || c == '\n') continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

KvmStandIn::KvmStandIn(const std::string& dir, const std::string& cert, const std::string& key)
    : dir_(dir), ctl_(dir + "/control.json"), log_(dir + "/requests.log"), tls_(!cert.empty()) {
  std::filesystem::create_directories(dir);
  writeFile(ctl_, "{}");
  writeFile(log_, "");
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  std::vector<std::string> args = {"/usr/bin/python3", script(), ctl_, log_};
  if (tls_) args.insert(args.end(), {cert, key});
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string line;
  char c;
  pollfd pfd{out[0], POLLIN, 0};
  while (poll(&pfd, 1, 30000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  port_ = atoi(line.c_str());
}

KvmStandIn::~KvmStandIn() { stop(); }

void KvmStandIn::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string KvmStandIn::origin() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void KvmStandIn::control(const base::Json& c) {
  // Renamed into place, so the server never reads half a file.
  writeFile(ctl_ + ".new", base::JSONCompact(c));
  rename((ctl_ + ".new").c_str(), ctl_.c_str());
}

std::vector<base::OJson> KvmStandIn::requests() const {
  std::vector<base::OJson> out;
  std::istringstream in(readFile(log_));
  std::string line;
  while (std::getline(in, line)) {
    auto [v, err] = base::ParseJSON(line);
    if (!err) out.push_back(v);
  }
  return out;
}

int KvmStandIn::count(const std::string& prefix) const {
  int n = 0;
  for (const auto& r : requests())
    if (r["path"].get<std::string>().rfind(prefix, 0) == 0) n++;
  return n;
}

void KvmStandIn::clearLog() { writeFile(log_, ""); }

}  // namespace vantoric::testing
