// A one-connection server that plays the server's side of the protocol in a test.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/// A one-connection server on a loopback port that runs `script` on the accepted
/// connection in its own thread, so a test can play the server's side of the protocol.
/// A connection that begins a TLS handshake is answered as the server's web side answers
/// one without TLS (a 501 for its unknown method), unless `useTls` gave a certificate:
/// then it is taken over TLS, and the script and the pages speak through it.
class FakeServer {
 public:
  /// A certificate (and its key) in PEM files, and the highest TLS version offered.
  struct Tls {
    std::string certificate;
    std::string key;
    int maxVersion = TLS1_3_VERSION;
  };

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
      // OpenSSL writes with write(2): a client that has gone must not end the test with
      // SIGPIPE (raised in the writing thread, so held back here).
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      for (;;) {
        fd_ = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd_ < 0) return;
        if (!takeHandshake()) {
          endConnection();
          continue;
        }
        if (!servesPages) break;
        firstLine = readLine();
        if (firstLine.rfind("GET ", 0) != 0) break;
        servePage(firstLine.substr(4, firstLine.find(' ', 4) - 4));
        endConnection();
      }
      script(*this);
      endConnection();
    });
  }
  /// Serves TLS with `tls` from then on; called before the client connects.
  void useTls(const Tls& tls) {
    std::lock_guard<std::mutex> lock(tlsMutex_);
    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_max_proto_version(context_, tls.maxVersion);
    if (SSL_CTX_use_certificate_chain_file(context_, tls.certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_, tls.key.c_str(), SSL_FILETYPE_PEM) != 1) {
      ADD_FAILURE() << "cannot load " << tls.certificate << " and " << tls.key;
    }
  }
  ~FakeServer() {
    ::shutdown(listenFd_, SHUT_RDWR);  // wakes an accept that no client will satisfy
    join();
    ::close(listenFd_);
    if (context_ != nullptr) SSL_CTX_free(context_);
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
    while (receive(&c, 1) == 1) {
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
      ssize_t r = receive(data.data() + got, n - got);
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
      ssize_t n = ssl_ != nullptr
                      ? SSL_write(ssl_, text.data() + done, static_cast<int>(text.size() - done))
                      : ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  /// Waits until the client closes, at most `seconds`.
  void waitForClose(int seconds) {
    pollfd pfd{fd_, POLLIN, 0};
    if ((ssl_ != nullptr && SSL_pending(ssl_) > 0) || ::poll(&pfd, 1, seconds * 1000) > 0) {
      readBytes(1);
    }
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
  /// The connections that began a TLS handshake, and those taken over TLS.
  std::atomic<int> handshakes{0};
  std::atomic<int> tlsConnections{0};
  /// The connections taken in the clear (not counting those answered as a bad request).
  std::atomic<int> plainConnections{0};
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

  // Looks at the first byte of a connection: a TLS handshake is taken when there is a
  // certificate, and otherwise answered as a bad request (false: the connection ends).
  bool takeHandshake() {
    pollfd pfd{fd_, POLLIN, 0};
    unsigned char first = 0;
    if (::poll(&pfd, 1, 10000) <= 0 || ::recv(fd_, &first, 1, MSG_PEEK) != 1 || first != 0x16) {
      ++plainConnections;
      return true;
    }
    ++handshakes;
    std::lock_guard<std::mutex> lock(tlsMutex_);
    if (context_ == nullptr) {
      const char answer[] = "HTTP/1.0 501 Not Implemented\r\n\r\n";
      ::send(fd_, answer, sizeof answer - 1, MSG_NOSIGNAL);
      return false;
    }
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_accept(ssl_) != 1) return false;
    ++tlsConnections;
    return true;
  }
  ssize_t receive(void* buffer, size_t size) {
    if (ssl_ == nullptr) return ::read(fd_, buffer, size);
    const int n = SSL_read(ssl_, buffer, static_cast<int>(size));
    return n > 0 ? n : 0;
  }
  void endConnection() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    ::close(fd_);
  }

  std::map<std::string, std::string> pages_;
  std::mutex tlsMutex_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  // The server thread adds while a test may already look: kiln has its answer before the
  // thread returns to accept.
  mutable std::mutex pagesMutex_;
  std::vector<std::string> pagesAsked_;
  int listenFd_ = -1;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

