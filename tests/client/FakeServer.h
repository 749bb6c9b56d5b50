// A one-connection server that plays the server's side of the protocol in a test.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/// A one-connection server on a loopback port that runs `script` on the accepted
/// connection in its own thread, so a test can play the server's side of the protocol.
class FakeServer {
 public:
  /// With `servesPages` the server also answers HTTP requests (a "GET" first line) the way
  /// the server's web side does, with `pages` by path or 404, on connections of their own
  /// before the one the script plays; the script's first line is then in `firstLine`.
  explicit FakeServer(std::function<void(FakeServer&)> script, bool servesPages = false,
                      std::map<std::string, std::string> pages = {})
      : pages_(std::move(pages)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 1) != 0) {
      ADD_FAILURE() << "cannot listen";
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, script, servesPages] {
      for (;;) {
        fd_ = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd_ < 0) return;
        if (!servesPages) break;
        firstLine = readLine();
        if (firstLine.rfind("GET ", 0) != 0) break;
        servePage(firstLine.substr(4, firstLine.find(' ', 4) - 4));
        ::close(fd_);
      }
      script(*this);
      ::close(fd_);
    });
  }
  ~FakeServer() {
    ::shutdown(listenFd_, SHUT_RDWR);  // wakes an accept that no client will satisfy
    join();
    ::close(listenFd_);
  }

  int port() const { return port_; }
  /// Waits until the script is done.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  // For the script:
  /// The next line from the client without its line feed; "<eof>" at the end of input.
  std::string readLine() {
    std::string line;
    char c;
    while (::read(fd_, &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return "<eof>";
  }
  /// Exactly `n` bytes from the client (fewer at the end of input).
  std::string readBytes(size_t n) {
    std::string data(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd_, data.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    data.resize(got);
    return data;
  }
  /// Sends `text`; false when the client has gone.
  bool write(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  /// Waits until the client closes, at most `seconds`.
  void waitForClose(int seconds) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, seconds * 1000) > 0) readBytes(1);
  }
  /// Waits until the client closes, at most `seconds`, without reading what it sent.
  void waitForHangUp(int seconds) {
    pollfd pfd{fd_, POLLRDHUP, 0};
    ::poll(&pfd, 1, seconds * 1000);
  }
  /// Sends `text` one byte per write, so the client sees every split a network can make.
  void trickle(const std::string& text) {
    for (char c : text) write(std::string(1, c));
  }

  /// What the script received, for the test to check after `join`.
  std::vector<std::string> received;
  /// The first line of the script's connection when pages are served.
  std::string firstLine;
  /// The paths asked for over HTTP, in order.
  std::vector<std::string> pagesAsked() const {
    std::lock_guard<std::mutex> lock(pagesMutex_);
    return pagesAsked_;
  }

 private:
  void servePage(const std::string& path) {
    {
      std::lock_guard<std::mutex> lock(pagesMutex_);
      pagesAsked_.push_back(path);
    }
    // The headers, up to the empty line (its "\r" stays).
    for (std::string line = readLine(); line.size() > 1 && line != "<eof>"; line = readLine()) {
    }
    auto page = pages_.find(path);
    if (page == pages_.end()) {
      write("HTTP/1.0 404 Not Found\r\n\r\n");
    } else {
      const bool json = path.size() > 5 && path.compare(path.size() - 5, 5, ".json") == 0;
      write(std::string("HTTP/1.0 200 OK\r\nContent-Type: ") +
            (json ? "application/json; charset=utf-8" : "text/html") + "\r\n\r\n" + page->second);
    }
  }

  std::map<std::string, std::string> pages_;
  // The server thread adds while a test may already look: kiln has its answer before the
  // thread returns to accept.
  mutable std::mutex pagesMutex_;
  std::vector<std::string> pagesAsked_;
  int listenFd_ = -1;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

