#include "src/platform/web_client.hpp"

#include <curl/curl.h>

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

std::once_flag curl_once;

size_t header_cb(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<WebHeaders*>(user);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();  // a new answer (after a redirect or an interim answer)
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    auto b = value.find_first_not_of(" \t");
    value = b == std::string::npos ? "" : value.substr(b);
    headers->emplace_back(lower(line.substr(0, colon)), value);
  }
  return size * n;
}

struct Transfer {
  CURL* curl = nullptr;
  const WebStreamHandler* handler = nullptr;
  bool head_done = false;
  bool redirecting = false;
  bool aborted = false;
  std::string pending;
  long status = 0;
  std::optional<std::uint64_t> length;

  bool head() {
    if (head_done) return true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (status >= 300 && status < 400 && location) {
      redirecting = true;
      return true;
    }
    curl_off_t len = -1;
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

  bool write(const char* data, size_t len) {
    if (!head()) return false;
    if (redirecting) return true;  // the body of a redirect is not the answer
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

size_t write_cb(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return t->write(data, size * n) ? size * n : 0;
}

int progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->handler->should_abort && t->handler->should_abort()) {
    t->aborted = true;
    return 1;
  }
  return 0;
}

const std::map<long, const char*>& reason_phrases() {
  static const std::map<long, const char*> table = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  return table;
}

}  // namespace

std::string http_status_text(long status) {
  auto it = reason_phrases().find(status);
  return std::to_string(status) + " " + (it == reason_phrases().end() ? "<unknown status code>" : it->second);
}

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
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (!options_.test_origin.empty()) options_.test_origin = url_origin(options_.test_origin);
}

std::string CurlWebClient::endpoint(const std::string& configured) const {
  if (options_.test_origin.empty()) return configured;
  return options_.test_origin + url_path_and_query(configured);
}

WebResponse WebClient::fetch(const WebRequest& request) {
  std::string body;
  WebStreamHandler h;
  h.chunk_size = 1 << 20;
  h.on_chunk = [&body](std::span<const char> c) {
    body.append(c.data(), c.size());
    return true;
  };
  WebResponse r = stream(request, h);
  r.body = std::move(body);
  return r;
}

WebResponse CurlWebClient::stream(const WebRequest& request, const WebStreamHandler& handler) {
  WebResponse out;
  const auto timeout = request.timeout.value_or(options_.default_timeout);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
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
    if (left.count() <= 0) {
      out.error = "Timeout was reached";
      return out;
    }

    CURL* curl = curl_easy_init();
    if (!curl) {
      out.error = "no se pudo crear la petición";
      return out;
    }
    char errbuf[CURL_ERROR_SIZE] = {0};
    Transfer t;
    t.curl = curl;
    t.handler = &handler;
    WebHeaders headers;
    curl_slist* list = nullptr;
    bool has_agent = false;
    for (const auto& [k, v] : request.headers) {
      if (lower(k) == "user-agent") has_agent = true;
      list = curl_slist_append(list, (k + ": " + v).c_str());
    }
    if (!has_agent) list = curl_slist_append(list, "User-Agent: DaluGUI");

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, options_.test_origin.empty() ? "https" : "http,https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<long long>(left.count(), 15000)));
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_cb);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_cb);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress_cb);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    if (method == "GET") {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      }
    }

    CURLcode rc = curl_easy_perform(curl);
    std::string next;
    if (rc == CURLE_OK) {
      if (!t.head_done && !t.head()) rc = CURLE_ABORTED_BY_CALLBACK;
    }
    if (rc == CURLE_OK && t.redirecting) {
      char* location = nullptr;
      curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
      if (location) next = location;
    } else if (rc == CURLE_OK && !t.pending.empty()) {
      if (!t.deliver(t.pending)) rc = CURLE_ABORTED_BY_CALLBACK;
      t.pending.clear();
    }
    if (rc != CURLE_OK) {
      out.error = t.aborted ? handler.abort_reason : (errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc));
    } else {
      out.status = t.status;
      out.content_length = t.length;
      out.headers = std::move(headers);
    }
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    if (!out.error.empty() || next.empty()) return out;

    if (hop >= options_.max_redirects) {
      out = WebResponse{};
      out.error = "demasiadas redirecciones";
      return out;
    }
    if (t.status == 303 || ((t.status == 301 || t.status == 302) && method == "POST")) {
      method = "GET";
      body.clear();
    }
    url = next;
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
