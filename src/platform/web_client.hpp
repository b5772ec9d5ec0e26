#pragma once
// The HTTP client the services take: blocking requests over libcurl with TLS verification always on
// (system certificates, or a given CA file for tests), https only, redirects followed and checked one by
// one. Every request sends "User-Agent" "DaluGUI" unless the request names its own.
//
// Test origin: with a loopback origin in `TEKO_TEST_ORIGIN` (http:// or https://, 127.0.0.1, ::1 or
// localhost, with an optional port), `endpoint()` moves a configured address's path and query onto that
// origin, and every address a request goes to (network-given ones and redirects included) must be on it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace teko {

using WebHeaders = std::vector<std::pair<std::string, std::string>>;

struct WebRequest {
  std::string url;
  std::string method = "GET";
  WebHeaders headers;
  std::string body;  // sent when not empty
  // Time-out of the whole request; none: the client's default of 30 s, or no limit at all when `stall` is set.
  std::optional<std::chrono::milliseconds> timeout;
  // A transfer that receives nothing for this long fails; a slow one goes on.
  std::optional<std::chrono::milliseconds> stall;
  // fetch(): the most body bytes taken; a longer answer (or one announcing more) fails. None: kFetchBodyBound.
  std::optional<std::uint64_t> max_body;

  static WebRequest get(std::string url, WebHeaders headers = {},
                         std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    WebRequest r;
    r.url = std::move(url);
    r.headers = std::move(headers);
    r.timeout = timeout;
    return r;
  }
};

// What fetch() takes when the request names no bound of its own.
inline constexpr std::uint64_t kFetchBodyBound = 64ull << 20;

struct WebResponse {
  // Empty on success: the request was sent and answered (any status). A failure is the program's own text,
  // fit to be shown; the library's words go to `detail` and the log.
  std::string error;
  std::string detail;
  long status = 0;
  std::optional<std::uint64_t> content_length;  // as the server announced it
  WebHeaders headers;                          // of the final answer, names in lower case
  std::string body;                             // fetch() only
  bool ok() const { return error.empty(); }
};

// Receives an answer's body in pieces. `on_head` runs once, before any body, with the final answer's
// status and announced length; `on_chunk` gets pieces of exactly `chunk_size` bytes but the last. Either
// answering false stops the transfer (the request then fails with `abort_reason`). `should_abort` is also
// polled while the transfer waits on the network.
struct WebStreamHandler {
  std::size_t chunk_size = 65536;
  std::function<bool(long status, std::optional<std::uint64_t> length)> on_head;
  std::function<bool(std::span<const char> chunk)> on_chunk;
  std::function<bool()> should_abort;
  std::string abort_reason = "cancelada";
};

class WebClient {
 public:
  virtual ~WebClient() = default;
  // The whole answer in memory, gathered through `stream`, at most `max_body` bytes of it.
  virtual WebResponse fetch(const WebRequest& request);
  // The answer's body through `handler`; the response carries no body.
  virtual WebResponse stream(const WebRequest& request, const WebStreamHandler& handler) = 0;
  // The address to use for a configured endpoint (moved onto the test origin when one is set).
  virtual std::string endpoint(const std::string& configured) const = 0;
};

// "404 Not Found"; "<unknown status code>" for a number without a standard reason phrase.
std::string http_status_text(long status);

// The origin of an address ("https://host:port"), lower-cased scheme and host; empty when unparsable.
std::string url_origin(const std::string& url);
// The path and query of an address ("/a/b?x=1"); "/" when it has none.
std::string url_path_and_query(const std::string& url);

struct CurlWebOptions {
  std::string test_origin;  // empty: none
  std::string ca_file;      // extra trust for tests; empty: the system's certificates
  std::chrono::milliseconds default_timeout{30000};
  int max_redirects = 10;
  // Where a failed transfer's library text goes (with the address); none: nowhere.
  std::function<void(const std::string&)> log;
};

// The program's text for an answer longer than `bound` bytes.
std::string body_too_large_text(std::uint64_t bound);

class CurlWebClient : public WebClient {
 public:
  explicit CurlWebClient(CurlWebOptions options = {});
  WebResponse stream(const WebRequest& request, const WebStreamHandler& handler) override;
  std::string endpoint(const std::string& configured) const override;
  const CurlWebOptions& options() const { return options_; }

 private:
  CurlWebOptions options_;
};

// A loopback origin from `TEKO_TEST_ORIGIN`: empty when the variable is unset; a value that is not a
// loopback http(s) origin is refused with one line on the standard error stream and counts as unset.
std::string test_origin_from_env();
// The client the program uses: system certificates, the test origin from the environment.
std::shared_ptr<WebClient> make_web_client();

// A client for tests that answers from a table and records every request.
class FakeWebClient : public WebClient {
 public:
  struct Reply {
    std::string error;
    long status = 200;
    std::optional<std::uint64_t> content_length;
    std::string body;
  };
  void set(const std::string& url, Reply reply);
  std::vector<WebRequest> requests() const;
  WebResponse stream(const WebRequest& request, const WebStreamHandler& handler) override;
  std::string endpoint(const std::string& configured) const override { return configured; }

 private:
  mutable std::mutex m_;
  std::vector<std::pair<std::string, Reply>> replies_;
  std::vector<WebRequest> requests_;
};

}  // namespace teko
