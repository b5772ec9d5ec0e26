#pragma once
// One HTTP exchange over libcurl, shared by the program's two clients (the plugins' `CurlHttpClient` and the
// updates' `CurlWebClient`): a fresh easy handle, TLS verification always on, no connection reuse, redirects
// never followed by libcurl (the caller decides), the body handed over in pieces of the handler's size.
#include <optional>
#include <string>
#include <vector>

#include "src/platform/web_client.hpp"

namespace teko {

struct CurlHop {
  std::string url;
  std::string method = "GET";        // "HEAD" asks for no body
  std::optional<std::string> body;   // sent when given
  std::vector<std::string> headers;  // "Name: value" lines, as given
  const char* protocols = "https";   // libcurl's protocol list for this exchange
  std::string ca_file;               // extra trust for tests; empty: the system's certificates
  long timeout_ms = 30000;           // whole exchange; 0: no limit (only with `stall_s`)
  long stall_ms = 0;                 // fails after this long without a byte of the answer; 0: not watched
  long connect_timeout_ms = 0;       // 0: libcurl's own
  // A 3xx answer with a Location is a redirect: its body is not delivered and `location` is set.
  bool redirects = false;
};

struct CurlHopResult {
  bool ok = false;            // sent and answered (any status), the whole body delivered
  bool aborted = false;       // the handler stopped the transfer
  bool stalled = false;       // nothing came for `stall_ms`
  int code = 0;               // libcurl's result code (CURLcode)
  std::string error;          // libcurl's generic text for the failure
  std::string detail;         // libcurl's detailed text (it may name the host or the address)
  long status = 0;            // also set when the transfer failed after the answer's head
  std::optional<std::uint64_t> length;
  WebHeaders response_headers;  // of the answer, names in lower case
  std::string location;         // the redirect's target when `redirects` and the answer is one
};

// Initialises libcurl once per process.
void ensure_curl();
// The program's own words for a failed exchange, by libcurl's result code.
std::string curl_failure_text(int code);
CurlHopResult curl_hop(const CurlHop& hop, const WebStreamHandler& handler);

}  // namespace teko
