#pragma once
// A small blocking HTTP client: one request per call, nothing shared between calls. The real one runs on
// libcurl (a fresh easy handle per call, http and https only, TLS always verified, redirects not followed);
// tests use their own implementation of the interface.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "src/contracts/result.hpp"

namespace teko {

struct HttpRequest {
  std::string method = "GET";  // an HTTP token; HEAD asks for no body
  std::string url;             // absolute http or https URL
  std::uint64_t timeout_ms = 30000;  // whole transfer; 0 fails at once as a time-out
  std::vector<std::string> headers;  // "Name: value"
  std::size_t max_body = 8u << 20;   // a longer body is not kept
  // Asked while the transfer runs, at least about once a second even while nothing arrives: true ends it
  // there as a failure (nobody waits for its answer any more).
  std::function<bool()> cancelled;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  bool body_too_large = false;  // the body passed max_body and was dropped
};

// The response, or the failure of the transfer (its text never carries the URL).
using HttpResult = Result<HttpResponse>;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual HttpResult perform(const HttpRequest& request) = 0;
};

class CurlHttpClient : public HttpClient {
 public:
  CurlHttpClient();
  HttpResult perform(const HttpRequest& request) override;
};

// The standard reason phrase of a status code, or "<unknown status code>".
const char* http_reason_phrase(long status);
// Percent-encodes the bytes a URL cannot hold as they stand (controls, blank, DEL and bytes from 0x80),
// as a web URL parser does; everything else is left alone.
std::string escape_url_bytes(const std::string& url);
// Whether `method` is a non-empty HTTP token.
bool is_http_token(const std::string& method);

}  // namespace teko
