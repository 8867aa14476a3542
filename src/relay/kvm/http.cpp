// http.cpp: HTTP exchanges with a KVM and the check of its TLS certificate.
#include "relay/kvm/http.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "base/encoding.h"
#include "base/net.h"
#include "base/text.h"
#include "base/version.h"

namespace vantoric {

namespace {

// Runs single HTTP exchanges with a KVM through curl and decides whether its TLS certificate is
// accepted. httpExchange fills an exchangeState that the curl callbacks share: onVerify records a
// refusal in it, onHeader and onBody collect the answer, and onProgress reads its stop token. The
// certificate decision goes from onVerify through verifyCert, which takes the chain out of
// OpenSSL's context, to evaluateCert, which tries the roots first and the pin second. After the
// transfer the state is read in a fixed order: refusal, transport failure, unfinished header, then
// the answer.
bool isIPLiteral(const std::string& h) { return !base::ParseIP(h).empty(); }

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values other than EOF, hence the casts to unsigned
           // char.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The leaf verified for hostname, with the others as intermediates, against roots at now.
bool chainVerifies(const std::vector<X509*>& chain, const std::string& hostname, X509_STORE* roots,
                   base::Time now) {
  if (roots == nullptr) return false;
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  if (untrusted == nullptr) return false;
  // Starts at 1 because the leaf at index 0 is passed separately as the certificate to verify.
  for (size_t i = 1; i < chain.size(); i++) sk_X509_push(untrusted, chain[i]);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  bool ok = false;
  if (ctx != nullptr && X509_STORE_CTX_init(ctx, roots, chain[0], untrusted) == 1) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(base::Unix(now)));
    // An IP address is matched against the certificate's IP entries, anything else against its DNS
    // names. If the name cannot be set, ok stays false, since the check would otherwise run
    // without it.
    bool named = isIPLiteral(hostname)
                     ? X509_VERIFY_PARAM_set1_ip_asc(param, hostname.c_str()) == 1
                     : X509_VERIFY_PARAM_set1_host(param, hostname.c_str(), hostname.size()) == 1;
    if (!isIPLiteral(hostname))
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = named && X509_verify_cert(ctx) == 1;
  }
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);  // the certificates belong to the caller
  return ok;
}

// ---- the curl side ----

void curlInit() {
  // curl's global set-up has to come before the first handle, and call_once keeps threads that
  // start together from running it twice.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct exchangeState {
  // Borrowed for the exchange. onVerify dereferences ep and its roots, so both must be set before
  // a handshake starts.
  const kvmEndpoint* ep = nullptr;
  std::optional<certRejection> rejected;
  std::stop_token stop;
  size_t limit = 0;
  std::string body;
  bool over = false;
  httpHeaders header;
  size_t headerBytes = 0;
  bool headEnded = false;  // the blank line after the answer's header came
};

// Stands in for OpenSSL's own chain check: 1 lets the handshake go on, 0 aborts it.
int onVerify(X509_STORE_CTX* ctx, void* arg) {
  auto* st = static_cast<exchangeState*>(arg);
  std::optional<certRejection> rej =
      verifyCert(ctx, st->ep->hostname, st->ep->pin, *st->ep->roots, st->ep->now());
  if (!rej) {
    X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return 1;
  }
  st->rejected = std::move(rej);
  X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// curl calls this before the handshake; arg is the exchangeState, passed on so that onVerify can
// reach it.
CURLcode onSSLContext(CURL*, void* sslctx, void* arg) {
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslctx), onVerify, arg);
  return CURLE_OK;
}

size_t onBody(char* p, size_t size, size_t n, void* arg) {
  auto* st = static_cast<exchangeState*>(arg);
  size_t len = size * n;
  // One byte more than the limit is allowed, to tell a full body from one that is too long. With a
  // limit of 100 and 90 bytes held, room is 11: 10 more bytes fit, 11 set over. A call that
  // reaches room ends the transfer, so the subtraction stays at 1 or more.
  size_t room = st->limit + 1 - st->body.size();
  // Nothing past limit + 1 is kept: returning short stops the transfer there.
  if (len >= room) {
    st->body.append(p, room);
    st->over = true;
    return 0;
  }
  st->body.append(p, len);
  return len;
}

// Cap on the summed header lines of one answer, without its status line. Going past it drops the
// later lines but does not fail the exchange.
constexpr size_t maxHeaderBytes = 65536;

size_t onHeader(char* p, size_t size, size_t n, void* arg) {
  auto* st = static_cast<exchangeState*>(arg);
  size_t len = size * n;
  std::string_view line(p, len);
  if (line.rfind("HTTP/", 0) == 0) {  // a new answer (after a 100 Continue): start again
    st->header.clear();
    st->headerBytes = 0;
    // The blank line after a 100 Continue has set this. Without the reset, a final answer cut off
    // inside its header would pass as complete.
    st->headEnded = false;
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    st->headEnded = true;
    return len;
  }
  st->headerBytes += len;
  if (st->headerBytes > maxHeaderBytes) return len;  // dropped, not stored
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  st->header.emplace_back(base::Trim(line.substr(0, colon), " \t\r\n"),
                          base::Trim(line.substr(colon + 1), " \t\r\n"));
  return len;
}

int onProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero result makes curl abort, which httpExchange reports as noAnswer. A stop therefore
  // takes effect at curl's next progress call.
  return static_cast<exchangeState*>(arg)->stop.stop_requested() ? 1 : 0;
}

struct curlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct slistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// ---- certificates ----

certRoots::certRoots(std::string file) : file_(std::move(file)) {}

// store_ is null when it was never loaded or loading failed; X509_STORE_free ignores null.
certRoots::~certRoots() { X509_STORE_free(store_); }

X509_STORE* certRoots::store() {
  // A failed load also uses up the once_flag, so it is not retried: store_ stays null,
  // chainVerifies returns false and only the pin can still accept a certificate.
  std::call_once(once_, [this] {
    X509_STORE* s = X509_STORE_new();
    if (s == nullptr) return;
    int ok = file_.empty() ? X509_STORE_set_default_paths(s)
                           : X509_STORE_load_file(s, file_.c_str());
    if (ok != 1) {
      X509_STORE_free(s);
      return;
    }
    store_ = s;
  });
  return store_;
}

std::string certFingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, EVP_sha256(), md, &n) != 1) return "";
  return base::Hex(std::string_view(reinterpret_cast<const char*>(md), n));
}

std::optional<certRejection> evaluateCert(const std::vector<X509*>& chain,
                                          const std::string& hostname, const std::string& pin,
                                          certRoots& roots, base::Time now) {
  if (chain.empty() || chain[0] == nullptr) return certRejection{errc::certUnknown, ""};
  // A chain that verifies is accepted without looking at the pin, so a renewed certificate passes
  // even when its fingerprint differs from pin.
  if (chainVerifies(chain, hostname, roots.store(), now)) return std::nullopt;
  std::string fp = certFingerprint(chain[0]);
  // Tested before the comparison, so the empty fingerprint of a failed digest cannot match an
  // empty pin.
  if (pin.empty()) return certRejection{errc::certUnknown, fp};
  // The comparison is exact, so pin must be in the lowercase hex form certFingerprint gives.
  if (pin != fp) return certRejection{errc::certChanged, fp};
  return std::nullopt;
}

std::optional<certRejection> verifyCert(X509_STORE_CTX* ctx, const std::string& hostname,
                                        const std::string& pin, certRoots& roots,
                                        base::Time now) {
  std::vector<X509*> chain;
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  if (leaf != nullptr) {
    chain.push_back(leaf);
    if (STACK_OF(X509)* rest = X509_STORE_CTX_get0_untrusted(ctx)) {
      for (int i = 0; i < sk_X509_num(rest); i++) {
        X509* c = sk_X509_value(rest, i);
        // The peer's stack can contain the leaf as well, which must not be listed again as an
        // intermediate. The pointers are borrowed from ctx, so chain must not outlive this call.
        if (X509_cmp(c, leaf) != 0) chain.push_back(c);
      }
    }
  }
  return evaluateCert(chain, hostname, pin, roots, now);
}

// ---- answers ----

std::string kvmResp::get(const std::string& name) const {
  for (const auto& [k, v] : header)
    if (equalFold(k, name)) return v;
  return "";
}

std::vector<std::string> kvmResp::all(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : header)
    if (equalFold(k, name)) out.push_back(v);
  return out;
}

// ---- one exchange ----

kvmOutcome httpExchange(const kvmEndpoint& ep, std::stop_token stop, const std::string& method,
                        const std::string& path, const httpHeaders& extra, size_t limit,
                        const std::string* body) {
  curlInit();
  kvmOutcome out;
  auto noAnswer = [&] {
    out.fail = kvmFail{};
    out.fail->noAnswer = true;
    return out;
  };
  // A fresh handle per exchange: no connection or TLS session outlives it, so every
  // handshake runs the certificate check.
  std::unique_ptr<CURL, curlFree> h(curl_easy_init());
  if (!h) return noAnswer();
  CURL* c = h.get();
  exchangeState st;
  st.ep = &ep;
  st.stop = stop;
  st.limit = limit;

  std::unique_ptr<curl_slist, slistFree> hdrs;
  auto addHeader = [&](const std::string& line) {
    // release has to come first: append extends the same list and returns its head, so a reset
    // that still owned the old pointer would free the list in use.
    hdrs.reset(curl_slist_append(hdrs.release(), line.c_str()));
  };
  addHeader("Accept:");  // curl's default; the KVMs are asked only what is named here
  for (const auto& [k, v] : extra) addHeader(k + ": " + v);
  long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  ep.callTimeout).count());
  std::string agent = std::string("vantoric-relay/") + version;
  std::string url = ep.origin + path;

  // Without the URL there is nothing to fetch, and without the protocol list curl would take other
  // schemes, so a failure of either ends the exchange.
  bool set = curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  if (!set) return noAnswer();
  // Keeps curl from using signals for its timeouts, which does not work with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms);  // TCP and TLS
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);         // the whole exchange
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // the environment's proxy settings are ignored
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &st);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  // Verification stays on so that our callback's refusal fails the handshake; the callback
  // alone decides (chain and name, else the pin), so curl's own name check is off.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  // Our callback brings its own roots: curl need not load its CA bundle for every handle.
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, onSSLContext);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &st);
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // Not copied: the caller's buffer is the only one, and it wipes it afterwards.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body ? body->data() : "");
    // The explicit size lets a body contain zero bytes; curl would otherwise measure it with
    // strlen.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body ? body->size() : 0));
    if (!body) {
      // A header with nothing after the colon removes curl's own, here the form content type it
      // adds to a POST.
      hdrs.reset(curl_slist_append(hdrs.release(), "Content-Type:"));
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs.get());
    }
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // onVerify dereferences the roots, so the exchange has to end here when there are none.
  if (!ep.roots) return noAnswer();

  CURLcode rc = curl_easy_perform(c);
  // Looked at before rc, because a refused certificate also makes the transfer fail and would come
  // back as a plain noAnswer.
  if (st.rejected) {
    out.fail = kvmFail{st.rejected->verdict, st.rejected->fingerprint, false, ""};
    return out;
  }
  // onBody's short return shows up as CURLE_WRITE_ERROR. With over set that is the intended stop
  // at the limit, and the cut answer is still used.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && st.over)) return noAnswer();
  // curl takes a connection that ends inside the header for the header's end.
  if (!st.headEnded) return noAnswer();
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  out.resp.status = status;
  out.resp.over = st.over;
  // The body holds limit + 1 bytes here; the last one only showed that more was coming.
  if (st.over) st.body.resize(limit);
  out.resp.body = std::move(st.body);
  out.resp.header = std::move(st.header);
  return out;
}

}  // namespace vantoric
