/*
 * Turns an HttpRequest into a single curl_hop() call and gathers the streamed body into a
 * response. perform() cleans the URL and method with the helpers below, then collects chunks until
 * the transfer ends, the size limit is passed or the request is cancelled. An oversized body is
 * reported as a response with a flag, other transfer errors as a Failure. The status and body live
 * in locals, so calls share no state through the client object.
 */
#include "src/platform/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <span>
#include <string_view>

#include "src/platform/curl_transfer.hpp"

namespace teko {

// libcurl's global set-up has to come before any transfer, so it is tied to building the client.
CurlHttpClient::CurlHttpClient() { ensure_curl(); }

HttpResult CurlHttpClient::perform(const HttpRequest& req) {
  // libcurl reads a time-out of 0 as "no limit"; here it means none is left.
  if (req.timeout_ms == 0) return Failure{curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)};
  CurlHop hop;
  hop.url = escape_url_bytes(req.url);
  // The method goes into the request line, where a blank or line break would alter the request
  // itself, so anything that is not a token becomes GET.
  hop.method = is_http_token(req.method) ? req.method : "GET";
  hop.headers = req.headers;
  hop.protocols = "http,https";
  // The request holds 64 unsigned bits but the hop takes a long, so larger values are capped
  // instead of wrapping to a negative number.
  hop.timeout_ms = static_cast<long>(std::min<std::uint64_t>(req.timeout_ms, LONG_MAX));
  HttpResponse resp;
  WebStreamHandler sink;
  sink.chunk_size = 16384;
  sink.should_abort = req.cancelled;
  sink.on_chunk = [&](std::span<const char> chunk) {
    // Checked before appending, so the stored body never exceeds the limit. With a limit of 100
    // and 60 bytes held, a chunk of 40 is kept, while one of 41 sets the flag and stops the
    // transfer.
    if (resp.body.size() + chunk.size() > req.max_body) {
      resp.body_too_large = true;
      return false;  // ends the transfer
    }
    resp.body.append(chunk.data(), chunk.size());
    return true;
  };
  CurlHopResult r = curl_hop(hop, sink);
  resp.status = r.status;
  // Tested before r.ok because stopping in on_chunk cuts the transfer short: the caller should see
  // the status and the flag, not a generic error. The partial body is discarded so it cannot pass
  // for a whole one.
  if (resp.body_too_large) {
    resp.body.clear();
    return resp;
  }
  // Only the library's generic text: its detailed messages may name the host or the URL.
  if (!r.ok) return Failure{r.error};
  return resp;
}

bool is_http_token(const std::string& m) {
  if (m.empty()) return false;
  // Unsigned, so that bytes from 0x80 do not turn negative; they match no range or symbol and are
  // refused.
  for (unsigned char c : m) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    for (char s : std::string_view("!#$%&'*+-.^_`|~")) ok = ok || c == static_cast<unsigned char>(s);
    if (!ok) return false;
  }
  return true;
}

std::string escape_url_bytes(const std::string& url) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (unsigned char c : url) {
    // A blank (0x20) becomes "%20" and the two UTF-8 bytes of "é" become "%C3%A9". The percent
    // sign itself passes through, so a URL that is already escaped is not escaped twice.
    if (c <= 0x20 || c >= 0x7F) {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// The strings returned are literals, so callers may keep the pointer and must not free it. An
// unlisted code such as 299 gets the default text, never null.
const char* http_reason_phrase(long s) {
  switch (s) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace teko
