// The command interpreter as a client drives it: the fuzzer's bytes are everything a client
// sends after connecting, read by the interpreter on one end of a socket pair with a store,
// an accounts file (account "fuzz", password "secret") and an export directory behind it.
// The first byte picks the protocol generation the argument decoders work in.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "FuzzSupport.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "server/Accounts.h"
#include "server/Server.h"
#include "server/ServerContext.h"
#include "storage/Store.h"

namespace {

const std::string kAccounts = "fuzz:HJvnexM7NAc:fuzz@example.org\n#admin:x:y\n";

void sendAll(int fd, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The services every run's interpreter works with, made once by the initialisation.
ServerContext& services() {
  static ServerContext context{fuzz::config(), fuzz::log()};
  return context;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No mail program: a new account fails after its line was added and is removed again.
  ::setenv("PATH", (fuzz::workDir() + "/bin").c_str(), 1);
  fuzz::configure();
  fuzz::writeBytes(fuzz::workDir() + "/export/a.wav", reinterpret_cast<const uint8_t*>("RIFF"), 4);
  fuzz::writeBytes(fuzz::workDir() + "/export/dir/b.txt", reinterpret_cast<const uint8_t*>("b"), 1);
  services().publish(new Store(fuzz::config(), fuzz::log()));
  services().publish(new Accounts(fuzz::config().accountsFile(), fuzz::log()));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The whole input must fit the socket's buffer: the interpreter reads only after it.
  if (size == 0 || size > 65536) return 0;
  fuzz::writeBytes(fuzz::config().accountsFile().str(),
                   reinterpret_cast<const uint8_t*>(kAccounts.data()), kAccounts.size());
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  std::string input = data[0] & 1 ? "setProtocol 4\n" : "setProtocol 3\n";
  input.append(reinterpret_cast<const char*>(data) + 1, size - 1);
  sendAll(fds[1], input.data(), input.size());
  ::shutdown(fds[1], SHUT_WR);
  // The replies are read as they come, so that no reply can fill the socket and stall it.
  std::thread drain([fd = fds[1]] {
    char buffer[4096];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
  });
  {
    Server server(fds[0], services());
    server.greet();
    server.run();
  }  // closes fds[0]
  drain.join();
  ::close(fds[1]);
  return 0;
}
