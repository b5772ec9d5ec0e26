/*
 * Runs one HTTP exchange and streams its answer to a handler. curl_hop points libcurl's header,
 * body and progress callbacks at one Transfer on its own stack, then blocks until the exchange
 * ends. Meanwhile the headers are collected, the handler is told the status and length at most
 * once, the body is cut into pieces of its chosen size, and a stop request or a long silence ends
 * the transfer. Afterwards curl_hop settles what the callbacks left open, such as a last short
 * piece, and copies the flags into the result.
 */
#include "src/platform/curl_transfer.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <memory>
#include <mutex>
#include <span>

namespace teko {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Transfer {
  CURL* curl = nullptr;
  WebHeaders* response_headers = nullptr;
  const WebStreamHandler* handler = nullptr;
  bool redirects = false;
  bool head_done = false;
  bool redirecting = false;
  bool aborted = false;
  std::string pending;
  long status = 0;
  // The stall watch: when the count of bytes moved last changed.
  std::chrono::milliseconds stall{0};
  curl_off_t last_count = 0;
  std::chrono::steady_clock::time_point last_change;
  bool stalled = false;
  std::optional<std::uint64_t> length;

  // Hands the answer's head to the handler at most once; head_done makes later calls return at
  // once. When libcurl reports a redirect target, it returns before head_done is set, so on_head
  // is not called. False means that the handler refused.
  bool head() {
    if (head_done) return true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (redirects && status >= 300 && status < 400 && location) {
      redirecting = true;
      return true;
    }
    curl_off_t len = -1;
    // libcurl gives -1 when the length is unknown, so length stays empty then; 0 is a real length.
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    if (len >= 0) length = static_cast<std::uint64_t>(len);
    head_done = true;
    if (handler->on_head && !handler->on_head(status, length)) {
      aborted = true;
      return false;
    }
    return true;
  }

  bool deliver(std::span<const char> chunk) {
    if (handler->should_abort && handler->should_abort()) {
      aborted = true;
      return false;
    }
    if (handler->on_chunk && !handler->on_chunk(chunk)) {
      aborted = true;
      return false;
    }
    return true;
  }

  // Between calls pending holds fewer than size bytes, so size - pending.size() cannot wrap. With
  // size 4, a read of 3 bytes is only stored; a following read of 6 gives 1 byte to complete that
  // piece, delivers 4 straight from libcurl's buffer and stores the last 1.
  bool write(const char* data, size_t len) {
    if (!head()) return false;
    if (redirecting) return true;  // the body of a redirect is not the answer
    // A size of 0 would make the loop below endless, hence the minimum of 1.
    const std::size_t size = std::max<std::size_t>(1, handler->chunk_size);
    std::span<const char> in(data, len);
    if (!pending.empty()) {
      std::size_t take = std::min(size - pending.size(), in.size());
      pending.append(in.data(), take);
      in = in.subspan(take);
      if (pending.size() < size) return true;
      if (!deliver(pending)) return false;
      pending.clear();
    }
    while (in.size() >= size) {
      if (!deliver(in.first(size))) return false;
      in = in.subspan(size);
    }
    pending.assign(in.data(), in.size());
    return true;
  }
};

// Collects the answer's headers; at the end of a final answer's head, hands the status and the announced
// length over (so a handler may refuse an answer that sends no body at all).
size_t header_cb(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  WebHeaders* headers = t->response_headers;
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();  // a new answer (after an interim answer)
  } else if (line.empty()) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // A redirect is told apart once the exchange is over (its target is known then).
    bool redirect = t->redirects && status >= 300 && status < 400 &&
                    std::any_of(headers->begin(), headers->end(), [](const auto& h) { return h.first == "location"; });
    // Below 200 the answer is interim and the final one is still to come. Returning 0 instead of
    // the byte count makes libcurl fail the transfer.
    if (status >= 200 && !redirect && !t->head()) return 0;
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    // Only leading blanks go: "ETag:  abc" becomes etag with abc. Repeated names stay separate
    // entries, in order of arrival.
    auto b = value.find_first_not_of(" \t");
    value = b == std::string::npos ? "" : value.substr(b);
    headers->emplace_back(lower(line.substr(0, colon)), value);
  }
  return size * n;
}

// A count other than the one given makes libcurl end with a write error; t->aborted records that
// the handler caused it.
size_t write_cb(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return t->write(data, size * n) ? size * n : 0;
}

// libcurl calls this about once a second even when nothing moves, which lets a silence be noticed.
// With a stall of 10000 ms, the first call 10 s or more after the count last changed returns 1,
// and libcurl ends the transfer.
int progress_cb(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->handler->should_abort && t->handler->should_abort()) {
    t->aborted = true;
    return 1;
  }
  if (t->stall.count() > 0) {
    const auto now = std::chrono::steady_clock::now();
    // Bytes either way count: a request body being sent is not a silence.
    if (dlnow + ulnow != t->last_count) {
      t->last_count = dlnow + ulnow;
      t->last_change = now;
    } else if (now - t->last_change >= t->stall) {
      t->stalled = true;
      return 1;
    }
  }
  return 0;
}

}  // namespace

void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A handler's stop and a stall have no words here: their codes fall to the default text, so
// aborted and stalled must be looked at first.
std::string curl_failure_text(int code) {
  switch (static_cast<CURLcode>(code)) {
    case CURLE_OPERATION_TIMEDOUT:
      return "el servidor tardó demasiado en contestar";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "no se encuentra el servidor (¿hay conexión a internet?)";
    case CURLE_COULDNT_CONNECT:
      return "no se pudo conectar con el servidor";
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      return "la conexión se cortó antes de terminar";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return "no se pudo comprobar la conexión segura con el servidor";
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return "la dirección no es válida";
    case CURLE_TOO_MANY_REDIRECTS:
      return "demasiadas redirecciones";
    case CURLE_OUT_OF_MEMORY:
      return "no queda memoria";
    default:
      return "fallo de red";
  }
}

CurlHopResult curl_hop(const CurlHop& hop, const WebStreamHandler& handler) {
  ensure_curl();
  CurlHopResult out;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) {
    out.error = out.detail = "no se pudo preparar la conexión";
    return out;
  }
  CURL* curl = handle.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.curl = curl;
  t.handler = &handler;
  t.redirects = hop.redirects;
  curl_slist* list = nullptr;
  for (const auto& line : hop.headers) list = curl_slist_append(list, line.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list_guard(list, curl_slist_free_all);

  curl_easy_setopt(curl, CURLOPT_URL, hop.url.c_str());
  if (list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A name server that never answers: the exchange still ends at its time-out, and the resolver's thread
  // finishes alone (without this libcurl waits for it, well past the time-out).
  curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, hop.protocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, hop.protocols);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!hop.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, hop.ca_file.c_str());
  // libcurl takes 0 as no limit, so that is possible only while the stall watch is on. With both
  // at 0 the limit becomes 1 ms; with a time-out of 0 and a stall of 20000 no total limit is set.
  if (hop.timeout_ms > 0 || hop.stall_ms <= 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, std::max(1L, hop.timeout_ms));
  t.stall = std::chrono::milliseconds(hop.stall_ms);
  // The clock starts before the transfer, so name lookup and connecting count as silence too.
  t.last_change = std::chrono::steady_clock::now();
  if (hop.connect_timeout_ms > 0) curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, hop.connect_timeout_ms);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_cb);
  t.response_headers = &out.response_headers;
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress_cb);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  if (hop.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    // Sending HEAD as a custom request would leave libcurl waiting for a body that never comes.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  if (hop.body) {
    // libcurl does not copy the body, so hop must stay unchanged until the transfer returns. The
    // explicit size lets the body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, hop.body->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
  }

  CURLcode rc = curl_easy_perform(curl);
  // header_cb leaves a redirect undecided, so one without a body gets here with head_done unset,
  // and head() can now read its target.
  if (rc == CURLE_OK && !t.head_done && !t.head()) rc = CURLE_ABORTED_BY_CALLBACK;
  if (rc == CURLE_OK && t.redirecting) {
    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (location) out.location = location;
  } else if (rc == CURLE_OK && !t.pending.empty()) {
    // The last piece may be short: 10 bytes in pieces of 4 arrive as 4, 4 and 2. After a failure
    // the remainder is not delivered.
    if (!t.deliver(t.pending)) rc = CURLE_ABORTED_BY_CALLBACK;
    t.pending.clear();
  }
  out.status = t.status;
  // Only head() fills t.status; if the transfer ended before it ran, libcurl may still know the
  // code.
  if (out.status == 0) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  out.length = t.length;
  out.aborted = t.aborted;
  out.stalled = t.stalled;
  out.ok = rc == CURLE_OK;
  out.code = static_cast<int>(rc);
  if (!out.ok) {
    out.error = curl_easy_strerror(rc);
    out.detail = errbuf[0] ? std::string(errbuf) : out.error;
  }
  return out;
}

}  // namespace teko
