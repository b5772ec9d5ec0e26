/*
 * Runs CurlWebClient against an HTTP server on the same machine and checks what callers can rely
 * on: reported results, piecewise streaming, aborts, time-outs, size bounds, permitted addresses
 * and certificates. A typical test registers routes on a LoopbackSite, builds a client whose test
 * origin is that server, makes a request, and compares the result with what the server recorded.
 * Routes must be registered before the request that needs them. The server's record also proves
 * the negative cases, since an empty list means the client refused before any request got through.
 * The last tests cover the helpers for status texts and for the origin taken from the environment.
 */
#include "src/platform/web_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "src/tips/tips_fetch.hpp"
#include "support/loopback_site.hpp"

namespace teko {
namespace {

using testing::LoopbackSite;

// Naming the server as test origin is what lets the client use plain http, which it otherwise
// refuses. An empty `ca` leaves the client without the test server's authority, as the certificate
// test needs.
CurlWebClient client_for(const LoopbackSite& server, std::string ca = {}) {
  CurlWebOptions o;
  o.test_origin = server.origin();
  o.ca_file = std::move(ca);
  return CurlWebClient(o);
}

TEST(WebClient, SendsItsUserAgentAndTheRequestHeadersAndReportsAnyStatus) {
  LoopbackSite server;
  server.route("/a.json", {{"body", "[1,2]"}, {"headers", {{"X-Thing", "yes"}}}});
  auto http = client_for(server);
  auto r = http.fetch(WebRequest::get(server.url("/a.json?per_page=50"), {{"Accept", "application/vnd.github+json"}}));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[1,2]");
  // The body "[1,2]" is five bytes long.
  EXPECT_EQ(r.content_length, 5u);
  bool seen = false;
  // Header names are compared in lower case: the route sends "X-Thing" and the result must hold
  // "x-thing".
  for (auto& [k, v] : r.headers) seen |= k == "x-thing" && v == "yes";
  EXPECT_TRUE(seen);

  // ok() speaks of the transfer, not of the status: a 404 is a completed request with an empty
  // `error`, so callers must check `status` themselves.
  auto missing = http.fetch(WebRequest::get(server.url("/nothing")));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing.status, 404);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["path"], "/a.json?per_page=50");
  EXPECT_EQ(reqs[0]["headers"]["user-agent"], "DaluGUI");
  EXPECT_EQ(reqs[0]["headers"]["accept"], "application/vnd.github+json");
}

TEST(WebClient, StreamsTheBodyInPiecesOfTheChunkSize) {
  LoopbackSite server;
  // 196608 + 3392 = 200000 bytes: three full pieces of 65536 and a shorter last one.
  std::string body(3 * 65536 + 3392, 'x');
  // Since 7 is odd, i * 7 runs through all 256 byte values, zero and line ends included, so any
  // handling of the body as text would show up in the comparison.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  server.route("/fw.uf2", {{"body_file", server.file("fw.uf2", body)}});
  // The same bytes without an announced length: the pieces must come out alike, and on_head must
  // get an empty length rather than zero.
  server.route("/nolen.uf2", {{"body_file", server.file("fw.uf2", body)}, {"no_length", true}});
  auto http = client_for(server);
  for (const char* path : {"/fw.uf2", "/nolen.uf2"}) {
    SCOPED_TRACE(path);
    std::vector<std::size_t> sizes;
    std::string got;
    std::optional<std::uint64_t> announced;
    long status = 0;
    WebStreamHandler h;
    h.on_head = [&](long s, std::optional<std::uint64_t> len) {
      status = s;
      announced = len;
      return true;
    };
    h.on_chunk = [&](std::span<const char> c) {
      sizes.push_back(c.size());
      got.append(c.data(), c.size());
      return true;
    };
    auto r = http.stream(WebRequest::get(server.url(path)), h);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(status, 200);
    EXPECT_EQ(got, body);
    // Pieces are filled to the chunk size however the network delivers the bytes; only the last
    // may be shorter.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{65536, 65536, 65536, 3392}));
    if (std::string(path) == "/fw.uf2")
      EXPECT_EQ(announced, body.size());
    else
      EXPECT_FALSE(announced.has_value());
  }
}

TEST(WebClient, AHandlerStopsTheTransferWithItsReason) {
  LoopbackSite server;
  server.route("/big", {{"body", std::string(300000, 'a')}});
  server.route("/stall", {{"body", "late"}, {"stall_ms", 20000}});
  auto http = client_for(server);

  int chunks = 0;
  WebStreamHandler h;
  h.abort_reason = "Actualización cancelada";
  // The first call gives 1 < 2 and goes on, the second gives 2 < 2 and stops. The 300000 bytes
  // would make five pieces, so a count of 2 shows that no piece follows the refusal.
  h.on_chunk = [&](std::span<const char>) { return ++chunks < 2; };
  auto r = http.stream(WebRequest::get(server.url("/big")), h);
  EXPECT_EQ(r.error, "Actualización cancelada");
  EXPECT_EQ(chunks, 2);

  // A transfer waiting on a silent server notices the abort without waiting for data.
  std::atomic<int> polls{0};
  WebStreamHandler stalled;
  stalled.abort_reason = "parada";
  // Three polls let the transfer go on and the fourth ends it, long before the server's 20 seconds
  // are over.
  stalled.should_abort = [&] { return ++polls > 3; };
  auto s = http.stream(WebRequest::get(server.url("/stall")), stalled);
  EXPECT_EQ(s.error, "parada");

  WebStreamHandler head;
  // The path has no route, so the server answers 404 and on_head returns false. The result then
  // carries abort_reason, although the server did answer.
  head.on_head = [](long status, auto) { return status < 400; };
  head.abort_reason = "mal estado";
  EXPECT_EQ(http.stream(WebRequest::get(server.url("/none")), head).error, "mal estado");
}

// The library's words stay out of the error a person may see: they go to `detail` and the log, with the
// address.
TEST(WebClient, ARequestLongerThanItsTimeOutFailsWithTheProgramsText) {
  LoopbackSite server;
  server.route("/stall", {{"body", "late"}, {"stall_ms", 20000}});
  std::vector<std::string> logged;
  CurlWebOptions o;
  o.test_origin = server.origin();
  // The callback holds a reference to `logged`, which is declared before the client and so
  // outlives it.
  o.log = [&](const std::string& line) { logged.push_back(line); };
  CurlWebClient http(o);
  // The request's own 300 ms limit ends the wait; the server would stay silent for 20 seconds.
  auto r = http.fetch(WebRequest::get(server.url("/stall"), {}, std::chrono::milliseconds(300)));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error, "el servidor tardó demasiado en contestar");
  EXPECT_NE(r.detail.find("timed out"), std::string::npos) << r.detail;
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "[red] GET " + server.url("/stall") + ": " + r.detail);
}

// With a stall watch and no time-out of its own, a request may take as long as bytes keep coming: here
// longer than the client's default time-out. A server that goes silent fails after the watch's period.
TEST(WebClient, AStallWatchLetsASlowTransferFinishAndFailsASilentOne) {
  LoopbackSite server;
  std::string body(24 * 1024, 's');
  // 24 pieces of 1024 bytes, 100 ms apart, take about 2.4 seconds: past the default time-out of 1
  // second, while each gap stays far below the stall period of 1 second.
  server.route("/slow", {{"body", body}, {"piece", 1024}, {"every_ms", 100}});
  // Sends 2048 of the 24576 bytes and then nothing more, so the watch has to act in the middle of
  // a body.
  server.route("/silent", {{"body", body}, {"stall_after", 2048}});
  CurlWebOptions o;
  o.test_origin = server.origin();
  o.default_timeout = std::chrono::milliseconds(1000);
  CurlWebClient http(o);
  WebRequest slow = WebRequest::get(server.url("/slow"));
  slow.stall = std::chrono::milliseconds(1000);
  auto r = http.fetch(slow);
  ASSERT_TRUE(r.ok()) << r.error << " / " << r.detail;
  EXPECT_EQ(r.body, body);

  // Without the watch the same transfer is bound by the default time-out.
  EXPECT_EQ(http.fetch(WebRequest::get(server.url("/slow"))).error, "el servidor tardó demasiado en contestar");

  WebRequest silent = WebRequest::get(server.url("/silent"));
  silent.stall = std::chrono::milliseconds(1000);
  auto s = http.fetch(silent);
  // A stall has its own text, distinct from the one for a time-out.
  EXPECT_EQ(s.error, "el servidor dejó de enviar datos");
}

// fetch() keeps at most the request's bound, or kFetchBodyBound when it names none (the tips files are
// fetched so); a body without end or an announced length past the bound fails with the program's text.
TEST(WebClient, FetchStopsAtItsBound) {
  LoopbackSite server;
  server.route("/endless", {{"endless", true}, {"body", "[1,"}});
  // Announces 5 MB but sends no body, so only the check of the announced length can give the
  // expected error.
  server.route("/announced", {{"length", 5u << 20}, {"stall_after", 0}});
  // Exactly 1048576 bytes, equal to the bound used below: the bound itself is still allowed.
  server.route("/fits", {{"body", std::string(1 << 20, 'f')}});
  auto http = client_for(server);
  struct Case {
    const char* path;
    std::optional<std::uint64_t> bound;
    std::string error;
  } cases[] = {
      {"/endless", 1u << 20, "la respuesta pasa de 1 MB"},
      {"/announced", 1u << 20, "la respuesta pasa de 1 MB"},
      {"/endless", std::nullopt, "la respuesta pasa de 64 MB"},
      {"/endless", 1000, "la respuesta pasa de 1000 bytes"},
      {"/fits", 1u << 20, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + (c.bound ? std::to_string(*c.bound) : "default"));
    WebRequest req = WebRequest::get(server.url(c.path));
    req.max_body = c.bound;
    auto r = http.fetch(req);
    EXPECT_EQ(r.error, c.error);
    // A failed fetch hands over no partial body; only "/fits" returns its full 1 MB.
    EXPECT_EQ(r.body.size(), c.error.empty() ? (1u << 20) : 0u);
  }

  // The tips files go through the same fetch: an endless manifest fails instead of filling the memory.
  server.route("/descargas/tips-video/manifest.json", {{"endless", true}, {"body", "{\"videos\": ["}});
  // The second client copies the first one's options, so it keeps the same test origin.
  auto tips = tips_fetch_over(std::make_shared<CurlWebClient>(http.options()), server.url("/descargas/tips-video/"));
  auto got = tips("manifest.json");
  ASSERT_FALSE(got.ok());
  // The tips fetch stops at 4 MB, well below the 64 MB that applies when a request names no bound.
  EXPECT_EQ(got.error(), "la respuesta pasa de 4 MB");
}

TEST(WebClient, GoesOnlyToHttpsOrToTheTestOriginAlsoThroughRedirects) {
  LoopbackSite server;
  // A second server on the same machine is still another origin, so being local is not enough to
  // be reached.
  LoopbackSite other;
  server.route("/here", {{"redirect", server.url("/there")}});
  server.route("/there", {{"body", "arrived"}});
  server.route("/away", {{"redirect", other.url("/there")}});
  other.route("/there", {{"body", "should not be read"}});
  auto http = client_for(server);

  auto r = http.fetch(WebRequest::get(server.url("/here")));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.body, "arrived");

  auto away = http.fetch(WebRequest::get(server.url("/away")));
  EXPECT_FALSE(away.ok());
  EXPECT_NE(away.error.find("origen de pruebas"), std::string::npos);
  // The redirect is refused before it is followed: the other server never sees a request.
  EXPECT_TRUE(other.requests().empty());

  EXPECT_FALSE(http.fetch(WebRequest::get(other.url("/there"))).ok());
  EXPECT_TRUE(other.requests().empty());

  CurlWebClient plain;  // no test origin: https only
  auto insecure = plain.fetch(WebRequest::get(server.url("/there")));
  EXPECT_NE(insecure.error.find("solo se admiten direcciones https"), std::string::npos);
  // The three are "/here", the "/there" it redirects to, and "/away"; the plain client's request
  // never arrived.
  EXPECT_EQ(server.requests().size(), 3u);
}

// endpoint() replaces scheme and host and keeps path and query. Different hosts land on the one
// origin, so only their paths tell them apart there. Without a test origin the address comes back
// unchanged.
TEST(WebClient, MovesConfiguredEndpointsOntoTheTestOrigin) {
  CurlWebOptions o;
  o.test_origin = "http://127.0.0.1:8123";
  CurlWebClient http(o);
  EXPECT_EQ(http.endpoint("https://www.dalu.es/descargas/latest.json"), "http://127.0.0.1:8123/descargas/latest.json");
  EXPECT_EQ(http.endpoint("https://api.github.com/repos/a/b/releases?per_page=50"),
            "http://127.0.0.1:8123/repos/a/b/releases?per_page=50");
  CurlWebClient real;
  EXPECT_EQ(real.endpoint("https://www.dalu.es/x"), "https://www.dalu.es/x");
}

TEST(WebClient, VerifiesTheServersCertificate) {
  LoopbackSite server(/*tls=*/true);
  server.route("/x", {{"body", "secret"}});
  auto untrusted = client_for(server);
  auto refused = untrusted.fetch(WebRequest::get(server.url("/x")));
  EXPECT_FALSE(refused.ok());
  // The connection fails at the certificate, so neither path nor headers reach the server.
  EXPECT_TRUE(server.requests().empty());

  // Same server and route; only the authority file differs, so it alone decides the outcome.
  auto trusted = client_for(server, server.ca_file());
  auto r = trusted.fetch(WebRequest::get(server.url("/x")));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.body, "secret");
}

// A code without an entry keeps its number and gets a fixed placeholder, so the text is never
// empty.
TEST(WebClient, StatusTextsComeFromTheTable) {
  struct Case {
    long status;
    const char* text;
  } cases[] = {{404, "404 Not Found"},
               {500, "500 Internal Server Error"},
               {403, "403 Forbidden"},
               {418, "418 I'm a teapot"},
               {299, "299 <unknown status code>"},
               {999, "999 <unknown status code>"}};
  for (auto& c : cases) EXPECT_EQ(http_status_text(c.status), c.text);
}

TEST(WebClient, TakesOnlyALoopbackTestOriginFromTheEnvironment) {
  struct Case {
    const char* value;
    const char* origin;
  } cases[] = {{"http://127.0.0.1:8000", "http://127.0.0.1:8000"},
               {"https://localhost:9", "https://localhost:9"},
               {"HTTP://LOCALHOST:9/", "http://localhost:9"},
               {"http://[::1]:80", "http://[::1]:80"},
               {"http://example.com", ""},
               {"ftp://127.0.0.1", ""},
               {"http://127.0.0.1.evil.com", ""},
               {"http://user@127.0.0.1", ""},
               {"http://127.0.0.1:80/path", ""},
               {"127.0.0.1:80", ""}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv("TEKO_TEST_ORIGIN", c.value, 1);
    EXPECT_EQ(test_origin_from_env(), c.origin);
  }
  ::unsetenv("TEKO_TEST_ORIGIN");
  EXPECT_EQ(test_origin_from_env(), "");
}

}  // namespace
}  // namespace teko
