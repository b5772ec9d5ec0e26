#pragma once
// A loopback HTTP(S) server for tests (tests/support/loopback_http.py run as a child process): routes set
// from the test, every request it received readable back.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace teko::testing {

class LoopbackSite {
 public:
  // With `tls`, serves https with a certificate for 127.0.0.1 signed by a CA of its own (`ca_file()`).
  explicit LoopbackSite(bool tls = false);
  ~LoopbackSite();
  LoopbackSite(const LoopbackSite&) = delete;
  LoopbackSite& operator=(const LoopbackSite&) = delete;

  // "http://127.0.0.1:<port>" (https with tls).
  std::string origin() const { return origin_; }
  std::string url(const std::string& path) const { return origin_ + path; }
  // Sets the route of `path` (see the script for its members).
  void route(const std::string& path, nlohmann::json route);
  // A file under the server's folder holding `data`, for "body_file".
  std::string file(const std::string& name, const std::string& data);
  // The requests received so far: {"method", "path", "headers" (lower-case names), "body"}.
  std::vector<nlohmann::json> requests() const;
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  std::filesystem::path dir() const { return dir_; }

 private:
  void save_routes();
  std::filesystem::path dir_;
  nlohmann::json routes_ = nlohmann::json::object();
  std::string origin_;
  int pid_ = -1;
};

}  // namespace teko::testing
