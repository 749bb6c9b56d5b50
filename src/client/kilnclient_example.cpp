// Sends each line of standard input as a command and prints the server's replies.
//
//   kiln-client-example HOST PORT < commands
//
// Every informational line is printed as it came, the final reply as "OK text" or
// "ERR text". The program stops after "quit", at the end of its input, or when the server
// closes the connection; it exits with 1 when the connection failed.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "client/NativeClient.h"
#include "core/Exception.h"

namespace {

void print(const Reply& reply) {
  for (const std::string& line : reply.lines) std::cout << line << '\n';
  std::cout << (reply.ok ? "OK" : "ERR") << (reply.text.empty() ? "" : " ") << reply.text
            << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "Usage: %s host port\n", argv[0]);
    return 2;
  }
  NativeClient client;
  try {
    Reply greeting = client.connect(argv[1], std::atoi(argv[2]));
    print(greeting);
    if (!greeting.ok) return 1;
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      print(client.command(line));
      // The server closes the connection after "quit" (in any case).
      std::string word = line.substr(0, line.find_first_of(" \t"));
      if (::strcasecmp(word.c_str(), "quit") == 0) break;
    }
  } catch (const Exception& e) {
    std::fprintf(stderr, "%s\n", e.message.c_str());
    return 1;
  }
  return 0;
}
