/*
 * Runs a Python server as a child process and exchanges data with it through a temporary folder:
 * routes go out as one JSON file, and requests come back from a log with one JSON object per line.
 * The constructor prepares the folder, the routes, the log and, with TLS, the certificates before
 * it forks, then blocks until the child writes its port to a pipe. The destructor ends and reaps
 * the child before it deletes the folder.
 */
#include "support/loopback_site.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace teko::testing {

namespace {

std::filesystem::path source_root() {
  // ctest runs the tests in the source tree; run by hand from anywhere, the binary lies in <source>/build/tests.
  auto cwd = std::filesystem::current_path();
  if (std::filesystem::exists(cwd / "tests/support/loopback_http.py")) return cwd;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // For /w/build/tests/t the three steps give /w/build/tests, /w/build and /w.
  return exe.parent_path().parent_path().parent_path();
}

// Blocks until the command ends and throws unless it exits with 0. A program that can't be started
// exits with 127 and so fails the same way.
void run(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
    ::dup2(devnull, 1);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("failed: " + argv[0]);
}

// The order matters: the last step signs the server's request with the CA made in the first.
void make_certificates(const std::filesystem::path& d) {
  auto p = [&](const char* n) { return (d / n).string(); };
  run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Teko test CA",
       "-keyout", p("ca.key"), "-out", p("ca.pem")});
  run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", p("server.key"),
       "-out", p("server.csr")});
  {
    // The inner scope closes the stream, so the file is complete before openssl reads it. The IP
    // entry matches the address used in the origin.
    std::ofstream ext(d / "ext.cnf");
    ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  }
  run({"openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
       "-CAcreateserial", "-days", "2", "-extfile", p("ext.cnf"), "-out", p("server.pem")});
}

}  // namespace

LoopbackSite::LoopbackSite(bool tls) {
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char tmpl[] = "/tmp/teko-http-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  save_routes();
  std::ofstream(dir_ / "log.jsonl").close();
  if (tls) make_certificates(dir_);
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> argv = {"/usr/bin/python3", (source_root() / "tests/support/loopback_http.py").string(),
                                   "--routes", (dir_ / "routes.json").string(), "--log", (dir_ / "log.jsonl").string()};
  if (tls) {
    argv.insert(argv.end(), {"--cert", (dir_ / "server.pem").string(), "--key", (dir_ / "server.key").string()});
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execv(a[0], a.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent's write end is closed by now, so a child that exits without printing ends the read
  // instead of leaving it blocked.
  std::string port;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') port += c;
  ::close(out[0]);
  if (port.empty()) throw std::runtime_error("loopback server did not start");
  origin_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + port;
}

LoopbackSite::~LoopbackSite() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // The error_code overload reports failure without throwing, which matters in a destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Writes a second file and renames it over the first, so a reader sees either the old routes or
// the new ones, never half. The temporary stream closes at the end of its statement, before the
// rename.
void LoopbackSite::save_routes() {
  auto tmp = dir_ / "routes.json.tmp";
  std::ofstream(tmp) << routes_.dump();
  std::filesystem::rename(tmp, dir_ / "routes.json");
}

void LoopbackSite::route(const std::string& path, nlohmann::json r) {
  routes_[path] = std::move(r);
  save_routes();
}

std::string LoopbackSite::file(const std::string& name, const std::string& data) {
  auto p = dir_ / name;
  std::ofstream(p, std::ios::binary) << data;
  return p.string();
}

std::vector<nlohmann::json> LoopbackSite::requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_ / "log.jsonl");
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

}  // namespace teko::testing
