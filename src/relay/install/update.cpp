// update.cpp: the self-update.
#include "relay/install/update.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/program.h"
#include "base/text.h"
#include "base/version.h"

namespace vantoric {

using base::Error;
using base::Errorf;
using base::Result;
using base::Sprintf;

namespace {

constexpr size_t metaMax = 65536;                // latest.json and its signature
// 67108864 bytes. updateFrom holds the manifest's size to this bound before it opens a file, so a
// download writes at most one byte more than this.
constexpr int64_t fileMax = 64ll * 1024 * 1024;  // a release file
constexpr int maxRedirects = 4;

// With "/" as the separator, "/opt/relay" gives "/opt", "/relay" gives "/" and a bare "relay"
// gives ".", so the result is a usable directory in each case and is not empty.
std::string dirOf(const std::string& p) {
  auto slash = p.find_last_of(pathSeparators());
  if (slash == std::string::npos) return ".";
  return slash == 0 ? p.substr(0, 1) : p.substr(0, slash);
}

std::string baseOf(const std::string& p) {
  auto slash = p.find_last_of(pathSeparators());
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Comes before the other curl calls here. The once_flag lets several threads arrive together: one
// runs the global setup and the others wait until it is done.
void curlInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A parsed absolute address.
struct urlParts {
  std::string scheme, host, path;  // host carries ":port" when the address names one
};

Result<urlParts> parseURL(const std::string& text) {
  curlInitOnce();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return {{}, Error::New("does not parse")};
  // A part the address does not have comes back as an empty string, not as an error, so callers
  // must test for the parts they need. curl allocates v for the caller; it is copied into s and
  // then freed, and curl_free accepts null.
  auto part = [&](CURLUPart p) {
    char* v = nullptr;
    std::string s;
    if (curl_url_get(u.get(), p, &v, 0) == CURLUE_OK && v) s = v;
    curl_free(v);
    return s;
  };
  urlParts r{part(CURLUPART_SCHEME), part(CURLUPART_HOST), part(CURLUPART_PATH)};
  // The port is joined to the host so that comparing two hosts in get also compares their ports:
  // port 8443 on a host named relay gives "relay:8443", which differs from "relay".
  if (std::string port = part(CURLUPART_PORT); !port.empty()) r.host += ":" + port;
  return {r, {}};
}

// Supplies the reason words when the server sent none, as HTTP/2 does. A code not listed gives an
// empty string, and the caller trims the space that leaves: 418 is reported as just "418".
const char* statusText(long code) {
  switch (code) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
  }
  return "";
}

// What a body sink says after each piece.
enum class sinkSays { more, enough, fail };

// One GET with the update's rules: the User-Agent, proxies from the environment, no
// compression, redirects only to the base address's scheme and host (at most four), the
// deadline and the context. The body of the final 200 answer goes to sink; a sink that
// says fail leaves its reason in *sinkErr.
struct client {
  urlParts base;
  std::string userAgent;
  // A point in time, not a length: all requests made through one client, redirects included, draw
  // on the same allowance. A copy can be given its own.
  std::chrono::steady_clock::time_point deadline;
  std::stop_token ctx;

  Error get(const std::string& url, const std::function<sinkSays(std::string_view)>& sink,
            Error* sinkErr, std::string* requestPath) const;
};

// What curl's callbacks share with get for a single request, passed to them as the void* argument.
// get makes a new one per request, so the status and flags of a redirect answer do not reach the
// next request.
struct transfer {
  const std::function<sinkSays(std::string_view)>* sink;
  // onBody asks this handle for the response code while the transfer is still running.
  CURL* h;
  std::string status;  // the last status line's text after the version
  bool enough = false, failed = false;
  std::stop_token ctx;
};

size_t onHeader(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<transfer*>(arg);
  std::string_view line(data, size * n);
  // curl hands over every header line, and one transfer can have several status lines, such as an
  // interim 100 before the 200. Each overwrites the one before, so the last stays: "HTTP/1.1 404
  // Not Found" leaves "404 Not Found".
  if (line.substr(0, 5) == "HTTP/") {
    auto sp = line.find(' ');
    t->status = sp == std::string_view::npos ? "" : std::string(base::Trim(line.substr(sp + 1)));
  }
  // Anything other than the full length would make curl abort the transfer.
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<transfer*>(arg);
  long code = 0;
  curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) return size * n;  // the answer fails anyway; its body is not wanted
  switch ((*t->sink)(std::string_view(data, size * n))) {
    case sinkSays::more:
      return size * n;
    // Returning 0 for a piece that is not empty makes curl stop with a write error. The flag set
    // first is how get tells this wanted stop from a real failure.
    case sinkSays::enough:
      t->enough = true;
      return 0;
    case sinkSays::fail:
      t->failed = true;
      return 0;
  }
  return 0;
}

// A nonzero return aborts the transfer. curl calls this regularly, even while no data arrives, so
// a stop request is noticed during a stalled download too.
int onProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<transfer*>(arg)->ctx.stop_requested() ? 1 : 0;
}

Error client::get(const std::string& first, const std::function<sinkSays(std::string_view)>& sink,
                  Error* sinkErr, std::string* requestPath) const {
  curlInitOnce();
  std::string url = first;
  // Each turn is one request. Redirects are followed here and not by curl, so that each target is
  // checked before anything is sent to it.
  for (int redirects = 0;; redirects++) {
    auto [parts, perr] = parseURL(url);
    if (perr) return Errorf("%q %v", url, perr);
    *requestPath = parts.path;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Zero must not get through: CURLOPT_TIMEOUT_MS takes 0 as no limit at all. Less than a
    // millisecond left is rounded down to 0 and so ends here as well.
    if (left.count() <= 0) return Error::New("the time for it ran out");

    // One handle per request: no reused connection or TLS session between requests.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
    if (!h) return Error::New("cannot make an HTTP request");
    transfer t{&sink, h.get(), {}, false, false, ctx};
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_USERAGENT, userAgent.c_str());
    // Keeps curl from using signals for its timeouts, which would not suit a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Only what remains is granted. With 30 s in all and 12 s spent on a first request that
    // redirected, the second gets 18 s.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(left.count()));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // Progress reports are off by default; without this line onProgress would not be called and a
    // stop request would go unnoticed until the transfer ended.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    // OpenSSL's way to name other roots; curl itself only knows its built-in bundle.
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca)
      curl_easy_setopt(c, CURLOPT_CAINFO, ca);
    CURLcode rc = curl_easy_perform(c);
    // Tested before rc, since curl knows only that the write callback refused data; the real
    // reason is the one the sink stored.
    if (t.failed) return *sinkErr;
    if (rc != CURLE_OK && !t.enough) {
      // A stop reaches this point as curl's "aborted by callback" error, so it is renamed here to
      // say what happened.
      if (ctx.stop_requested()) return Error::New("stopped");
      std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      return Error::New(msg);
    }
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    if (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) {
      char* loc = nullptr;
      // With following switched off, curl gives the address it would have gone to, already made
      // absolute from a relative Location header. The string belongs to the handle. A redirect
      // without a Location leaves it null and falls through to the error for codes other than 200.
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &loc);
      if (loc && *loc) {
        auto [to, terr] = parseURL(loc);
        if (terr) return Errorf("the site redirected to %q, which %v", std::string(loc), terr);
        if (to.scheme != base.scheme || to.host != base.host)
          return Errorf("the site redirected to %s, which is not %s", to.host, base.host);
        // redirects is 0 at the first request, so four redirects are followed, at counts 0 to 3,
        // and a fifth one fails at count 4. That makes five requests at most.
        if (redirects >= maxRedirects) return Error::New("too many redirects");
        // Copies the text before the handle that owns loc is destroyed at the end of this turn.
        url = loc;
        continue;
      }
    }
    if (code != 200) {
      std::string status = t.status;
      // A status of "404" alone, without reason words, has no space in it and is rebuilt from the
      // code as "404 Not Found".
      if (status.empty() || status.find(' ') == std::string::npos)
        status = std::string(base::Trim(Sprintf("%d %s", code, statusText(code))));
      return Errorf("%s answered %s", parts.path, status);
    }
    return {};
  }
}

// latest.json or its signature: at most 64 KiB.
Result<std::string> fetchMeta(const client& cl, const std::string& url) {
  // get sets path before each request, so by the time the sink reads it, it names the address that
  // is answering, after any redirects.
  std::string body, path;
  Error over;
  Error err = cl.get(
      url,
      [&](std::string_view piece) {
        body.append(piece);
        // Exactly 65536 bytes still pass; one more fails. The piece is appended before the test,
        // so the body can exceed the limit by part of one piece before the transfer is stopped.
        if (body.size() > metaMax) {
          over = Errorf("%s is more than %d KiB", path, int(metaMax / 1024));
          return sinkSays::fail;
        }
        return sinkSays::more;
      },
      &over, &path);
  if (err) return {{}, err};
  return {body, {}};
}

// Downloads at most size + 1 bytes into file while hashing them, then checks size and digest.
Error downloadTo(const client& cl, const std::string& url, base::NewFile& file, int64_t size,
                 const std::string& sha256) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
    return Error::New("cannot hash the download");
  int64_t got = 0;
  std::string path;
  Error copyErr;
  Error err = cl.get(
      url,
      [&](std::string_view piece) {
        // Room for one byte beyond size is what reveals a file that is too long. With size 1000
        // and pieces of 600 bytes, the first is taken whole and the second is cut to 401; got is
        // then 1001, the sink says enough, and the size check below refuses the file.
        size_t take = size_t(std::min<int64_t>(int64_t(piece.size()), size + 1 - got));
        if (Error e = file.Write(piece.substr(0, take))) {
          copyErr = Errorf("downloading: %s", base::ReasonOf(e));
          return sinkSays::fail;
        }
        EVP_DigestUpdate(md.get(), piece.data(), take);
        got += int64_t(take);
        return got > size ? sinkSays::enough : sinkSays::more;
      },
      &copyErr, &path);
  // copyErr already begins with "downloading:", so only errors from the transfer itself get that
  // prefix here.
  if (err) return copyErr ? err : Errorf("downloading: %w", err);
  // Catches both directions: a body that ended early, and one that was cut off at size + 1.
  if (got != size) return Errorf("the file is not the %d bytes latest.json says", size);
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int dn = 0;
  EVP_DigestFinal_ex(md.get(), d, &dn);
  // A comparison of text, so sha256 must be in the lower-case form that base::Hex gives;
  // updateFrom converts it beforehand.
  if (base::Hex(std::string_view(reinterpret_cast<char*>(d), dn)) != sha256)
    return Error::New("the file's SHA-256 is not the one latest.json says");
  return {};
}

// A failure after which the next address is tried, or a final one.
struct fromResult {
  updateResult r;
  Error err;
  bool tryNext = false;
};

// For failures tied to one address: fetching, the signature and the download. runUpdate then goes
// on to the next address, if there is one.
fromResult next(Error e) { return {{}, std::move(e), true}; }
// For failures in the content of a signed manifest or on this machine, after which runUpdate asks
// no further address.
fromResult final(Error e) { return {{}, std::move(e), false}; }

// isUpdateTempName recognises leftovers by this prefix and the length below. If either changes,
// files left by earlier runs are no longer recognised.
constexpr std::string_view tempPrefix = ".vantoric-update-";
// Must stay twice the size of the byte buffer in randomName, as each byte becomes two digits.
constexpr size_t tempRandom = 16;  // hex digits

// 16 lower-case hex digits, the random part of a temporary file's name.
std::string randomName() {
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) != 1) {
    // Still of the pattern that a later run cleans up; O_EXCL keeps it unique.
    static std::atomic<uint32_t> n{0};
    // The counter sits in the low bits that the shift cleared, so two names made within the same
    // clock tick still differ.
    uint64_t v =
        (uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) << 16) ^ ++n;
    for (int i = 0; i < 8; i++) b[i] = static_cast<unsigned char>(v >> (8 * i));
  }
  return base::Hex(std::string_view(reinterpret_cast<char*>(b), sizeof b));
}

// The executable's extension that its temporary and old files keep: ".exe" or none.
std::string exeExtension(const std::string& executable) {
  std::string b = baseOf(executable);
  auto dot = b.rfind('.');
  // Only ".exe" after a non-empty stem counts: "relay.exe" gives ".exe", while "relay",
  // "relay.old" and a file named just ".exe" give nothing.
  if (dot == std::string::npos || dot == 0 || b.substr(dot) != ".exe") return "";
  return b.substr(dot);
}

fromResult updateFrom(std::stop_token ctx, const urlParts& baseParts, const std::string& base,
                      const updateEnv& env) {
  // The one deadline covers the manifest and its signature together. The download further down
  // gets its own.
  client cl{baseParts, Sprintf("vantoric/%s (%s/%s)", env.version, updateSystem(), updateArch()),
            std::chrono::steady_clock::now() + env.metaWithin, ctx};
  auto [manifest, merr] = fetchMeta(cl, base + "latest.json");
  if (merr) return next(Errorf("fetching latest.json: %w", merr));
  auto [sig, serr] = fetchMeta(cl, base + "latest.json.sig");
  if (serr) return next(Errorf("fetching the signature: %w", serr));
  // The check covers the exact bytes received, so manifest must not be trimmed or rewritten
  // between the fetch and this line.
  if (!verifySignature(env.keys, manifest, sig))
    return next(
        Error::New("latest.json is not signed by a key this build trusts; nothing was changed"));

  // Only now, with the signature checked, is the manifest read.
  auto [doc, jerr] = base::ParseJSON(manifest);
  if (jerr) return final(Errorf("latest.json: %w", jerr));
  std::string newVersion;
  base::JSONReader rd(doc);
  if (rd.expectObject()) rd.str("version", newVersion);
  if (Error e = rd.err()) return final(Errorf("latest.json: %w", e));
  auto want = parseRelease(newVersion);
  if (!want)
    return final(Errorf("latest.json names %q, which is not a release version", newVersion));

  std::string cur = env.version;
  // The running version may carry a leading "v", which parseRelease does not accept: "v2031.04.7"
  // becomes "2031.04.7".
  if (!cur.empty() && cur[0] == 'v') cur.erase(0, 1);
  // A running version that is not a release number has nothing to compare with, so both tests are
  // skipped and the signed release is installed whatever its number.
  if (auto have = parseRelease(cur)) {
    // Numbers are compared, not text, so "2031.04.07" and "2031.04.7" are the same release. The
    // empty result carries no error and no tryNext, so no other address is asked.
    if (*want == *have) {
      env.out(Sprintf("already the newest: vantoric %s\n", cur));
      return {};
    }
    // A correctly signed manifest can still be an old one, for instance from an address that lags
    // behind; it does not replace a newer program.
    if (*want < *have) {
      env.out(Sprintf("not going back: vantoric %s is newer than the latest release, %s\n", cur,
                      newVersion));
      return {};
    }
  }

  // The platform keys are map keys: matched exactly.
  const base::OJson* files = base::Field(doc, "files");
  const base::OJson* file = nullptr;
  if (files && files->is_object()) {
    auto it = files->find(env.platform);
    // A null entry is treated like a missing one, so both end in the "has no file" error below.
    if (it != files->end() && !it->is_null()) file = &*it;
  }
  if (!file) return final(Errorf("release %s has no file for %s", newVersion, env.platform));
  std::string path, sha;
  int64_t size = 0;
  base::JSONReader fr(*file, "files." + env.platform);
  fr.str("path", path);
  fr.str("sha256", sha);
  fr.integer("size", size);
  if (Error e = fr.err()) return final(Errorf("latest.json: %w", e));
  // These bounds also keep the sum size + 1 in downloadTo from overflowing.
  if (size < 1 || size > fileMax)
    return final(Errorf("release %s: the size of the %s file, %d, is not acceptable", newVersion,
                        env.platform, size));
  auto [digest, derr] = base::DecodeHex(sha);
  if (derr || digest.size() != 32)
    return final(Errorf("release %s: the SHA-256 of the %s file is not a SHA-256", newVersion,
                        env.platform));
  // Encoding the decoded bytes again brings upper-case digits in the manifest to the lower-case
  // form that downloadTo compares with.
  std::string lowerSHA = base::Hex(digest);
  auto [fileURL, uerr] = releaseFileURL(base, path);
  if (uerr) return final(Errorf("release %s: %w", newVersion, uerr));

  // A check stops here: the manifest has passed all its tests, and nothing has been written to
  // disk.
  if (env.check) {
    env.out(Sprintf("would install %s over %s\n", newVersion, cur));
    return {};
  }

  // The new file is made beside the executable, so the final rename stays on one file system.
  std::string dir = dirOf(env.executable), exeBase = baseOf(env.executable);
  std::string ext = exeExtension(env.executable);
  std::string tmp;
  std::unique_ptr<base::NewFile> out;
  std::unique_ptr<updateTempLock> lock;
  // The reason given if all ten tries run out. A creation error other than an existing name
  // replaces it and ends the loop at once.
  std::string openReason = std::strerror(EEXIST);
  for (int tries = 0; tries < 10 && !lock; tries++) {
    tmp = base::JoinPath(dir, std::string(tempPrefix) + randomName() + ext);
    auto [f, ferr] = base::NewFile::Create(tmp);
    if (ferr && base::IsExist(ferr)) continue;
    if (ferr) {
      openReason = base::ReasonOf(ferr);
      break;
    }
    // The file exists for a moment before it is locked, and another run's cleanup can remove it in
    // that gap. lockUpdateTemp then gives no lock and no error, and the loop tries a new name.
    auto [l, lerr] = lockUpdateTemp(tmp, *f);
    if (lerr) {
      (void)base::RemoveFile(tmp);
      return final(lerr);
    }
    lock = std::move(l);
    // Without the lock another run took the file for a stale one first: make another.
    if (lock) out = std::move(f);
  }
  if (!lock) return final(Errorf("creating a file in %s: %s", dir, openReason));
  // Removed on every way out, before its lock goes; after the final rename the name no longer
  // exists.
  struct remover {
    std::string p;
    std::unique_ptr<updateTempLock> lock;
    ~remover() {
      (void)base::RemoveFile(p);
      lock.reset();
    }
  } rm{tmp, std::move(lock)};

  // Keeps the user agent, the base address and the stop token; only the deadline starts afresh, so
  // time spent on the manifest does not shorten the download.
  client dl = cl;
  dl.deadline = std::chrono::steady_clock::now() + env.downloadWithin;
  if (Error e = downloadTo(dl, fileURL, *out, size, lowerSHA)) {
    // rm was declared after out, so on return it would be destroyed first. Ending out here puts
    // that before the removal of its name.
    out.reset();
    return next(e);
  }
  // Mode 0755 makes the file executable, which the trial run below depends on.
  if (Error ferr = out->Finish(0755)) return final(ferr);

  // Signature, size and digest have been checked: only now does the new file run.
  auto runs = [&](const std::string& path) -> Error {
    auto [says, xerr] = env.versionRunner(path);
    if (xerr) return Errorf("the downloaded file does not run: %w", xerr);
    if (says != "vantoric " + newVersion)
      return Errorf("the downloaded file says %q, not %q", says, "vantoric " + newVersion);
    return {};
  };
  if (Error e = runs(tmp)) return final(e);

  std::string stem = exeBase;
  // "relay.exe" is kept as "relay.old" and "relay" as "relay.old" too. The size test leaves a file
  // named just ".exe" with its whole name as the stem.
  if (stem.size() > 4 && stem.substr(stem.size() - 4) == ".exe") stem.resize(stem.size() - 4);
  std::string old = base::JoinPath(dir, stem + ".old");
  // Asked before the executable is replaced. run gives no error when the unit is active, so a
  // service that was not running is left stopped, and without env.restart nothing is asked.
  bool restart = env.restart && !env.restart->run({"is-active", "--quiet", relayUnitName});

  if (Error e = replaceExecutable(env.executable, tmp, old, runs)) return final(e);
  base::SyncAllFiles();
  if (restart) {
    if (Error e = env.restart->restartOrRollBack(env.executable, old))
      return final(Errorf("update to %s: %w", newVersion, e));
    env.out(Sprintf("installed %s over %s; %s restarted, the old binary is %s\n", newVersion, cur,
                    relayUnitName, baseOf(old)));
  } else {
    env.out(Sprintf("installed %s over %s; the old binary is %s\n", newVersion, cur, baseOf(old)));
  }
  return {{true, newVersion}, {}, false};
}

}  // namespace

bool isUpdateTempName(std::string_view name, std::string_view ext) {
  // The length is compared first because substr throws on a start beyond the end; the tests after
  // it can then cut freely. With ".exe" the name must have 17 + 16 + 4 = 37 characters.
  if (name.size() != tempPrefix.size() + tempRandom + ext.size() ||
      name.substr(0, tempPrefix.size()) != tempPrefix ||
      name.substr(tempPrefix.size() + tempRandom) != ext)
    return false;
  for (char c : name.substr(tempPrefix.size(), tempRandom))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Takes a four-digit year, a two-digit month and a number of one to six digits: "2031.04.7" gives
// 2031, 4 and 7. "2031.4.7", "v2031.04.7" and "2031.13.1" are refused, and so is a third dot,
// since it is not a digit.
std::optional<releaseVersion> parseRelease(std::string_view s) {
  auto digits = [](std::string_view d) {
    return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  auto d1 = s.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  auto d2 = s.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  std::string_view y = s.substr(0, d1), m = s.substr(d1 + 1, d2 - d1 - 1), n = s.substr(d2 + 1);
  if (y.size() != 4 || !digits(y) || m.size() != 2 || !digits(m) || n.size() > 6 || !digits(n))
    return std::nullopt;
  // The lengths checked above keep each number well within an int, so stoi cannot throw here.
  releaseVersion v{std::stoi(std::string(y)), std::stoi(std::string(m)), std::stoi(std::string(n))};
  if (v.month < 1 || v.month > 12) return std::nullopt;
  return v;
}

std::string updatePlatform() { return updateSystem() + "-" + updateArch(); }

// Chosen when the program is compiled, so it names what the build is for and not the machine: a
// 32-bit build on a 64-bit system goes on asking for the 32-bit file.
std::string updateArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

// Separators in a row give no empty entries: "a, b;;c" gives a, b and c. Text made only of
// separators gives an empty list.
std::vector<std::string> splitUpdateList(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ';') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last entry has no separator after it to push it.
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// All or nothing: one unusable text fails the whole list, and the error counts entries from 1. The
// keys come back as 32 raw bytes, the form verifySignature expects.
Result<std::vector<std::string>> decodeUpdateKeys(const std::vector<std::string>& texts) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < texts.size(); i++) {
    auto [raw, err] = base::DecodeBase64Std(texts[i]);
    if (err || raw.size() != 32)
      return {{},
              Errorf("update key %d is not the base64 of a %d-byte Ed25519 public key", int(i + 1),
                     32)};
    keys.push_back(raw);
  }
  return {keys, {}};
}

Result<std::vector<std::string>> builtInUpdateKeys() {
  return decodeUpdateKeys(splitUpdateList(updateKeysText));
}

std::vector<std::string> updateAddresses(
    const std::function<std::string(const std::string&)>& getenv) {
  auto fromEnv = splitUpdateList(getenv(updateAddressesEnv));
  // The environment replaces the built-in list and does not add to it. A variable holding only
  // separators counts as unset.
  if (!fromEnv.empty()) return fromEnv;
  return splitUpdateList(updateAddressesText);
}

// True as soon as one key matches, so old and new keys can be valid side by side. An empty key
// list gives false.
bool verifySignature(const std::vector<std::string>& keys, std::string_view data,
                     std::string_view sigText) {
  // Trimmed first, so that a line break at the end of the signature file does no harm.
  auto [sig, err] = base::DecodeBase64Std(base::Trim(sigText));
  if (err || sig.size() != 64) return false;
  for (const auto& k : keys) {
    if (k.size() != 32) continue;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pk(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(k.data()), k.size()),
        EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing. It also works only in one call over
    // the whole data, which is why the manifest is held in memory. A key that cannot be set up is
    // passed over, and the others still get their turn.
    if (!pk || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pk.get()) != 1)
      continue;
    if (EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1)
      return true;
  }
  return false;
}

// Joins the manifest's path to the site's base address. base must end in "/", which runUpdate sees
// to; otherwise its last segment would be replaced instead of extended.
Result<std::string> releaseFileURL(const std::string& base, const std::string& path) {
  Error bad = Errorf("the path %q is not a path under the release site", path);
  // An empty path would name the base itself, and a leading "/" would start again from the root of
  // the site. The test for ".." is plain, so a harmless name such as "a..b" is refused as well.
  if (path.empty() || path[0] == '/' || path.find("..") != std::string::npos ||
      path.find_first_of("?#\\") != std::string::npos)
    return {{}, bad};
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f || c == ' ') return {{}, bad};
  // A colon before the first slash would be read as a scheme.
  if (path.substr(0, path.find('/')).find(':') != std::string::npos) return {{}, bad};
  for (size_t i = path.find('%'); i != std::string::npos; i = path.find('%', i + 1)) {
    // Two hex digits must follow each percent sign: "a%4" is refused because the text ends too
    // soon, while "a%41" passes.
    if (i + 2 >= path.size() + 0 || !std::isxdigit(static_cast<unsigned char>(path[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(path[i + 2])))
      return {{}, bad};
    // A site that decodes before it resolves would read these as ".", "/" and "\", so that
    // "%2e%2e/" climbs out as ".." would.
    char hi = path[i + 1], lo = char(std::tolower(static_cast<unsigned char>(path[i + 2])));
    if ((hi == '2' && (lo == 'e' || lo == 'f')) || (hi == '5' && lo == 'c')) return {{}, bad};
  }
  curlInitOnce();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  // Setting a second address on the same handle resolves it against the first, which is how the
  // relative path is joined to base.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, path.c_str(), 0) != CURLUE_OK)
    return {{}, bad};
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return {{}, bad};
  std::string r = out;
  curl_free(out);
  return {r, {}};
}

Result<std::string> execVersion(const std::string& path) {
  auto [res, err] = base::RunProgram({path, "version"}, 10 * base::Second, {}, 4096);
  if (err) return {{}, err};
  // Trimmed because updateFrom compares the whole text, and a line break at the end would make it
  // differ.
  return {std::string(base::Trim(res.out)), {}};
}

// Gives a wait from zero up to, but not including, d: with d at 10 units, a random 27 gives 7.
// Returning early for zero or less also avoids a division by zero.
base::Duration randomJitter(base::Duration d) {
  if (d <= base::Duration::zero()) return base::Duration::zero();
  uint64_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
    v = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
  return base::Duration(int64_t(v % uint64_t(d.count())));
}

Error serviceRestart::restartOrRollBack(const std::string& executable,
                                        const std::string& old) const {
  Error reason = run({"restart", relayUnitName});
  if (!reason) {
    // A restart that succeeds may still be followed by a crash, so the unit has to be active at 20
    // checks, one second apart. The first failed check ends the watch: failing at the seventh
    // gives "not active 7 s after the restart".
    for (int i = 1; i <= 20; i++) {
      sleep(base::Second);
      if (run({"is-active", "--quiet", relayUnitName})) {
        reason = Errorf("it was not active %d s after the restart", i);
        break;
      }
    }
    if (!reason) return {};
  }
  // Puts the old binary back under the executable's name, over the new one. If that fails, the
  // service is not restarted again and the error carries both reasons.
  if (Error e = base::RenameFile(old, executable)) {
    Error rerr = Errorf("rename %s %s: %s", old, executable, base::ReasonOf(e));
    return Errorf(
        "%s did not come up on the new binary (%v) and the old one could not be put "
        "back: %v",
        relayUnitName, reason, rerr);
  }
  // One more start of the old binary; whether it stays up, the message below already warns.
  (void)run({"restart", relayUnitName});
  // An error even though the old binary is back, since the update itself did not take hold;
  // updateFrom passes it on as final.
  return Errorf("%s did not come up on the new binary (%v); the old binary is back in place",
                relayUnitName, reason);
}

Result<updateResult> runUpdate(std::stop_token ctx, const updateEnv& env) {
  if (env.keys.empty())
    return {{}, Error::New("this build has no update key, so it cannot check or install updates")};
  if (env.addresses.empty()) return {{}, Error::New("no update address")};
  std::vector<std::pair<std::string, urlParts>> bases;
  // All addresses are checked before the first is contacted, so one bad entry fails the run even
  // when the others are good.
  for (const auto& a : env.addresses) {
    auto [p, err] = parseURL(a);
    // curl would read "http:///x" as the host "x"; such an address names no host.
    auto sep = a.find("://");
    // The separator was found, so sep + 3 is at most the length of the text and compare cannot
    // throw.
    if (err || sep == std::string::npos || a.compare(sep + 3, 1, "/") == 0 || p.host.empty() ||
        (p.scheme != "http" && p.scheme != "https"))
      return {{}, Errorf("bad update address %q", a)};
    std::string b = a;
    // File names are appended to the base, so a query or fragment has to go first, and the "/"
    // added below makes the last segment count as a directory.
    if (auto q = b.find_first_of("?#"); q != std::string::npos) b.resize(q);
    if (b.back() != '/') b += '/';
    bases.push_back({b, p});
  }
  // A run that was killed leaves its temporary file behind. A check changes nothing, so it
  // leaves them too.
  if (!env.check) removeStaleUpdateTemps(dirOf(env.executable), exeExtension(env.executable));
  Error last;
  for (size_t i = 0; i < bases.size(); i++) {
    fromResult r = updateFrom(ctx, bases[i].second, bases[i].first, env);
    // Reached by success, by nothing to do and by final errors alike; only a result marked tryNext
    // goes on to the next address.
    if (!r.tryNext) return {r.r, r.err};
    last = r.err;
    // After a stop the remaining addresses are not tried, since each would end the same way.
    if (ctx.stop_requested()) return {{}, last};
    if (i + 1 < bases.size())
      env.out(Sprintf("%s: %v; trying %s\n", bases[i].second.host, last, bases[i + 1].second.host));
  }
  // With a single address its own error says enough, without the count of addresses.
  if (bases.size() == 1) return {{}, last};
  return {{},
          Errorf("none of the %d update addresses worked, the last: %s", int(bases.size()),
                 last.Text())};
}

Result<updateEnv> newUpdateEnv(bool check, bool restartService, const base::WriteFunc& out) {
  updateEnv env;
  auto [keys, kerr] = builtInUpdateKeys();
  if (kerr) return {{}, kerr};
  env.keys = keys;
  env.addresses = updateAddresses([](const std::string& n) {
    const char* v = std::getenv(n.c_str());
    return std::string(v ? v : "");
  });
  env.version = version;
  env.platform = updatePlatform();
  auto [exe, eerr] = runningExecutable();
  if (eerr) return {{}, eerr};
  env.executable = exe;
  env.check = check;
  env.out = out;
  env.versionRunner = execVersion;
  // When not asked for, env.restart stays unset and updateFrom leaves the service alone. The empty
  // stop token cannot report a stop, so the watch after a restart, and a rollback if one is
  // needed, are not cut short by one.
  if (restartService)
    env.restart = serviceRestart{systemctlRunner(),
                                 [](base::Duration d) { base::SleepCtx(std::stop_token{}, d); }};
  return {env, {}};
}

Result<bool> updateOnce(std::stop_token ctx, const base::LogFunc& logf) {
  std::string text;
  // Installs but does not restart the service; the caller learns from the returned flag that the
  // file was replaced. The messages are gathered in text, which is declared before env because
  // env's out refers to it.
  auto [env, err] = newUpdateEnv(false, false, [&](std::string_view s) { text.append(s); });
  if (err) return {false, err};
  auto [r, uerr] = runUpdate(ctx, env);
  // Logged before the result is looked at, so messages about addresses that failed appear even
  // when the run ends in an error.
  if (std::string t(base::Trim(text)); !t.empty()) logf("update: %s", t);
  return {r.replaced, uerr};
}

// Returns true once an update has replaced the program, leaving what follows to the caller, and
// false when a sleep reports that it was cut short.
bool updateDaily(std::stop_token ctx,
                 const std::function<bool(std::stop_token, base::Duration)>& sleep,
                 const std::function<base::Duration(base::Duration)>& jitter,
                 const std::function<Result<bool>(std::stop_token)>& update,
                 const base::LogFunc& logf) {
  for (;;) {
    // The jitter is drawn anew each round. With randomJitter the first try comes within 6 hours,
    // and later ones follow the end of the previous try by 24 to 30 hours.
    if (!sleep(ctx, jitter(6 * base::Hour))) return false;
    auto [replaced, err] = update(ctx);
    // A failed update is only logged; the loop goes on and tries again in the next round.
    if (err) logf("update: %v", err);
    if (replaced) return true;
    if (!sleep(ctx, 24 * base::Hour)) return false;
  }
}

}  // namespace vantoric
