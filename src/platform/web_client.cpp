#include "src/platform/web_client.hpp"

#include "core/log.hpp"
#include "src/platform/curl_transfer.hpp"
#include "src/platform/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>

namespace teko {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Splits "scheme://authority/rest" into its scheme, authority and rest; false when not of that form.
bool split_url(const std::string& url, std::string& scheme, std::string& authority, std::string& rest) {
  auto colon = url.find("://");
  if (colon == std::string::npos || colon == 0) return false;
  scheme = url.substr(0, colon);
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  auto start = colon + 3;
  auto end = url.find_first_of("/?#", start);
  authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  rest = end == std::string::npos ? "" : url.substr(end);
  return !authority.empty() && authority.find('@') == std::string::npos;
}

bool is_loopback_host(const std::string& authority) {
  std::string host = authority;
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return false;
    std::string tail = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!tail.empty() && (tail[0] != ':' || tail.size() == 1)) return false;
    return host == "::1";
  }
  auto colon = host.find(':');
  if (colon != std::string::npos) {
    std::string port = host.substr(colon + 1);
    if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    host = host.substr(0, colon);
  }
  host = lower(host);
  return host == "127.0.0.1" || host == "localhost";
}

}  // namespace

std::string http_status_text(long status) { return std::to_string(status) + " " + http_reason_phrase(status); }

std::string url_origin(const std::string& url) {
  std::string scheme, authority, rest;
  if (!split_url(url, scheme, authority, rest)) return {};
  return lower(scheme) + "://" + lower(authority);
}

std::string url_path_and_query(const std::string& url) {
  std::string scheme, authority, rest;
  if (!split_url(url, scheme, authority, rest)) return "/";
  if (auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  if (rest.empty() || rest[0] == '?') rest = "/" + rest;
  return rest;
}

CurlWebClient::CurlWebClient(CurlWebOptions options) : options_(std::move(options)) {
  ensure_curl();
  if (!options_.test_origin.empty()) options_.test_origin = url_origin(options_.test_origin);
}

std::string CurlWebClient::endpoint(const std::string& configured) const {
  if (options_.test_origin.empty()) return configured;
  return options_.test_origin + url_path_and_query(configured);
}

std::string body_too_large_text(std::uint64_t bound) {
  const std::uint64_t mib = 1u << 20;
  std::string size = bound >= mib ? std::to_string((bound + mib - 1) / mib) + " MB" : std::to_string(bound) + " bytes";
  return "la respuesta pasa de " + size;
}

WebResponse WebClient::fetch(const WebRequest& request) {
  const std::uint64_t bound = request.max_body.value_or(kFetchBodyBound);
  std::string body;
  bool too_large = false;
  WebStreamHandler h;
  h.chunk_size = 1 << 20;
  h.abort_reason = body_too_large_text(bound);
  h.on_head = [&](long, std::optional<std::uint64_t> length) {
    too_large = length && *length > bound;
    return !too_large;
  };
  h.on_chunk = [&](std::span<const char> c) {
    if (body.size() + c.size() > bound) {
      too_large = true;
      return false;
    }
    body.append(c.data(), c.size());
    return true;
  };
  WebResponse r = stream(request, h);
  if (too_large) {
    r = WebResponse{};
    r.error = r.detail = h.abort_reason;
    return r;
  }
  r.body = std::move(body);
  return r;
}

WebResponse CurlWebClient::stream(const WebRequest& request, const WebStreamHandler& handler) {
  WebResponse out;
  // A stall watch without a time-out of its own leaves the whole request without a time limit.
  const bool unlimited = request.stall && !request.timeout;
  const long stall_ms = request.stall ? std::max<long>(1, static_cast<long>(request.stall->count())) : 0;
  const auto timeout = request.timeout.value_or(options_.default_timeout);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto fail = [&](WebResponse& r, const std::string& text, const std::string& detail) {
    r.error = text;
    r.detail = detail;
    if (options_.log) options_.log("[red] " + request.method + " " + request.url + ": " + detail);
  };
  std::string url = request.url;
  std::string method = request.method;
  std::string body = request.body;

  for (int hop = 0;; ++hop) {
    // Where the request may go: https, or the test origin while one is set.
    if (!options_.test_origin.empty()) {
      if (url_origin(url) != options_.test_origin) {
        out.error = "la dirección " + url + " no está en el origen de pruebas";
        return out;
      }
    } else if (lower(url.substr(0, 8)) != "https://") {
      out.error = "solo se admiten direcciones https: " + url;
      return out;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (unlimited) {
      left = std::chrono::milliseconds(0);
    } else if (left.count() <= 0) {
      fail(out, curl_failure_text(28 /* CURLE_OPERATION_TIMEDOUT */), "sin tiempo para seguir la redirección");
      return out;
    }

    CurlHop exchange;
    exchange.url = url;
    exchange.method = method;
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") exchange.body = body;
    bool has_agent = false;
    for (const auto& [k, v] : request.headers) {
      if (lower(k) == "user-agent") has_agent = true;
      exchange.headers.push_back(k + ": " + v);
    }
    if (!has_agent) exchange.headers.emplace_back("User-Agent: DaluGUI");
    exchange.protocols = options_.test_origin.empty() ? "https" : "http,https";
    exchange.ca_file = options_.ca_file;
    exchange.timeout_ms = static_cast<long>(left.count());
    exchange.stall_ms = stall_ms;
    exchange.connect_timeout_ms = unlimited ? 15000 : static_cast<long>(std::min<long long>(left.count(), 15000));
    exchange.redirects = true;
    CurlHopResult t = curl_hop(exchange, handler);
    if (!t.ok) {
      if (t.aborted)
        out.error = out.detail = handler.abort_reason;
      else if (t.stalled)
        fail(out, "el servidor dejó de enviar datos",
             "nada recibido en " + std::to_string(stall_ms) + " ms");
      else
        fail(out, curl_failure_text(t.code), t.detail);
      return out;
    }
    out.status = t.status;
    out.content_length = t.length;
    out.headers = std::move(t.response_headers);
    if (t.location.empty()) return out;

    if (hop >= options_.max_redirects) {
      out = WebResponse{};
      out.error = "demasiadas redirecciones";
      return out;
    }
    if (t.status == 303 || ((t.status == 301 || t.status == 302) && method == "POST")) {
      method = "GET";
      body.clear();
    }
    url = t.location;
    out = WebResponse{};
  }
}

std::string test_origin_from_env() {
  const char* v = std::getenv("TEKO_TEST_ORIGIN");
  if (!v || !*v) return {};
  std::string value = v;
  std::string scheme, authority, rest;
  bool good = split_url(value, scheme, authority, rest) && (lower(scheme) == "http" || lower(scheme) == "https") &&
              (rest.empty() || rest == "/") && is_loopback_host(authority);
  if (!good) {
    std::cerr << "[red] TEKO_TEST_ORIGIN rechazado: solo se admite un origen http(s) de bucle local" << std::endl;
    return {};
  }
  return url_origin(value);
}

std::shared_ptr<WebClient> make_web_client() {
  CurlWebOptions o;
  o.test_origin = test_origin_from_env();
  o.log = [](const std::string& line) { append_log(line); };
  return std::make_shared<CurlWebClient>(std::move(o));
}

// ------------------------------------------------------------------------------------------ fake

void FakeWebClient::set(const std::string& url, Reply reply) {
  std::lock_guard lock(m_);
  for (auto& [u, r] : replies_)
    if (u == url) {
      r = std::move(reply);
      return;
    }
  replies_.emplace_back(url, std::move(reply));
}

std::vector<WebRequest> FakeWebClient::requests() const {
  std::lock_guard lock(m_);
  return requests_;
}

WebResponse FakeWebClient::stream(const WebRequest& request, const WebStreamHandler& handler) {
  Reply reply;
  bool found = false;
  {
    std::lock_guard lock(m_);
    requests_.push_back(request);
    for (const auto& [u, r] : replies_)
      if (u == request.url) {
        reply = r;
        found = true;
      }
  }
  WebResponse out;
  if (!found) reply = Reply{"Couldn't connect to server", 0, {}, {}};
  if (!reply.error.empty()) {
    out.error = reply.error;
    return out;
  }
  out.status = reply.status;
  out.content_length = reply.content_length;
  if (handler.on_head && !handler.on_head(reply.status, reply.content_length)) {
    out = WebResponse{};
    out.error = handler.abort_reason;
    return out;
  }
  std::size_t size = std::max<std::size_t>(1, handler.chunk_size);
  for (std::size_t at = 0; at < reply.body.size(); at += size) {
    std::span<const char> c(reply.body.data() + at, std::min(size, reply.body.size() - at));
    if ((handler.should_abort && handler.should_abort()) || (handler.on_chunk && !handler.on_chunk(c))) {
      out = WebResponse{};
      out.error = handler.abort_reason;
      return out;
    }
  }
  return out;
}

}  // namespace teko
