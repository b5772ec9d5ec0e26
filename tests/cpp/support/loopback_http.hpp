/*
 * Accepts connections on one background thread, reads until the blank line that ends the head, and
 * passes the request to the handler before recording it and sending the answer. The constructor
 * opens the socket before it starts the thread, so the port is known once construction returns.
 * The serving thread and the test share the recorded requests under a mutex, and a condition
 * variable wakes tests waiting for a count.
 */
#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for tests: it records every request head as received and answers
// with what the test's handler returns. One connection at a time; each answer closes its connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace teko::testing {

struct LoopbackRequest {
  std::string line;  // "GET /path HTTP/1.1"
  std::string head;  // everything up to the blank line
};

// A listening socket on 127.0.0.1 at a port the system picks (written to `port`).
inline int listen_on_loopback(int backlog, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays zero here, which makes bind choose a free one; getsockname then reads the
  // choice back in network byte order.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, backlog);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

struct LoopbackResponse {
  int status = 200;
  std::string reason = "OK";
  std::string body;
  std::vector<std::string> headers = {};
};

class LoopbackHttp {
 public:
  using Handler = std::function<LoopbackResponse(const LoopbackRequest&)>;
  explicit LoopbackHttp(Handler handler) : handler_(std::move(handler)) {
    fd_ = listen_on_loopback(16, port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttp() {
    // An idle loop notices the flag within one 20 ms poll, while a connection being served is
    // finished first. The socket is closed after the join because the thread still polls it.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::vector<LoopbackRequest> requests() {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can walk it while the thread appends.
    return requests_;
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.line);
    return out;
  }
  // Waits until at least `n` requests arrived; false after `limit`.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string data;
      char buf[4096];
      // A head may arrive split over several reads, so the whole buffer is searched each time.
      // Five seconds of silence, a closed peer or an error ends the loop, and whatever arrived is
      // still handled.
      while (data.find("\r\n\r\n") == std::string::npos) {
        pollfd cp{c, POLLIN, 0};
        if (::poll(&cp, 1, 5000) <= 0) break;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
      }
      LoopbackRequest req;
      req.head = data.substr(0, data.find("\r\n\r\n"));
      req.line = req.head.substr(0, req.head.find("\r\n"));
      LoopbackResponse resp = handler_(req);
      {
        // Recorded before the answer goes out, so a client holding its answer finds its request in
        // the list. The handler ran without the lock and may itself call requests().
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
      }
      cv_.notify_all();
      std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + resp.reason + "\r\n";
      for (const auto& h : resp.headers) out += h + "\r\n";
      out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\nConnection: close\r\n\r\n";
      // A HEAD answer keeps the Content-Length of the body but leaves the body out.
      if (req.line.rfind("HEAD ", 0) != 0) out += resp.body;
      // send may take only part of the data; MSG_NOSIGNAL turns a vanished peer into an error
      // instead of a SIGPIPE.
      for (std::size_t off = 0; off < out.size();) {
        ssize_t w = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (w <= 0) break;
        off += static_cast<std::size_t>(w);
      }
      ::close(c);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<LoopbackRequest> requests_;
  std::thread thread_;
};

}  // namespace teko::testing
