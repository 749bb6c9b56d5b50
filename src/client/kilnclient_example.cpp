// Sends each line of standard input as a command and prints the server's replies.
//
//   kiln-client-example HOST PORT < commands
//
// Every informational line is printed the moment it arrives (a burn shows its progress while
// it runs), the final reply as "OK text" or "ERR text". On a terminal each command line is
// asked for with a "kiln> " prompt. The program stops after "quit", at the end of its input,
// or when the server closes the connection; it exits with 1 when the connection failed.
//
// Three lines upload local files instead of being sent as they stand (names go out
// %-encoded, so send "setProtocol 4" first):
//   @put LOCAL [NAME]      putFile of one file, stored as NAME (default: its base name)
//   @tree LOCALDIR [NAME]  mkdir and putFile for a whole directory tree below NAME
//   @track TYPE LOCAL      putTrack of an audio or data track (TYPE wav, mp3, ogg, ...)
// and one writes the open session the way a person wants to watch it:
//   @burn [ARGS]           burnSession ARGS, showing the INFO and HINT lines (what to insert,
//                          the capacity, "Track 01: 12 of 600", "fixating") but not the
//                          tools' own CDRECORD and MKISOFS lines; plain burnSession shows all
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "client/NativeClient.h"
#include "client/Upload.h"
#include "core/Exception.h"

namespace {

// Informational lines are printed as they come (see main); this prints the final one.
void print(const Reply& reply) {
  std::cout << (reply.ok ? "OK" : "ERR") << (reply.text.empty() ? "" : " ") << reply.text
            << std::endl;
}

// Whether @burn's output leaves out `line`: the tools' own lines.
bool quietDuringBurn = false;
bool shown(const std::string& line) {
  if (!quietDuringBurn) return true;
  return line.rfind("CDRECORD ", 0) != 0 && line.rfind("MKISOFS ", 0) != 0;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Exception("cannot read %s", path.c_str());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string octalMode(const struct stat& st) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%o", static_cast<unsigned>(st.st_mode & 07777));
  return buf;
}

void putFile(NativeClient& client, const std::string& local, const std::string& name) {
  struct stat st;
  if (::stat(local.c_str(), &st) != 0) {
    throw Exception("cannot read %s", local.c_str());
  }
  std::string data = contents(local);
  print(client.command("putFile " + encodeName(name) + " " + std::to_string(data.size()) + " " +
                           octalMode(st) + " " + std::to_string(st.st_mtime),
                       data));
}

void putTree(NativeClient& client, const std::string& local, const std::string& name) {
  namespace fs = std::filesystem;
  std::vector<fs::path> entries(fs::recursive_directory_iterator(local), {});
  std::sort(entries.begin(), entries.end());
  for (const fs::path& entry : entries) {
    std::string relative = name + "/" + fs::relative(entry, local).string();
    struct stat st;
    if (::lstat(entry.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      print(client.command("mkdir " + encodeName(relative) + " " + octalMode(st) + " " +
                           std::to_string(st.st_mtime)));
    } else if (S_ISREG(st.st_mode)) {
      putFile(client, entry.string(), relative);
    }
  }
}

// Runs an upload line; false when `words` is none.
bool upload(NativeClient& client, const std::vector<std::string>& words) {
  namespace fs = std::filesystem;
  if (words.empty() || words[0].empty() || words[0][0] != '@') return false;
  const std::string& verb = words[0];
  if (verb == "@put" && (words.size() == 2 || words.size() == 3)) {
    putFile(client, words[1], words.size() == 3 ? words[2] : fs::path(words[1]).filename().string());
  } else if (verb == "@tree" && (words.size() == 2 || words.size() == 3)) {
    std::string name = words.size() == 3 ? words[2] : fs::path(words[1]).filename().string();
    putTree(client, words[1], name);
  } else if (verb == "@track" && words.size() == 3) {
    std::string data = contents(words[2]);
    print(client.command("putTrack " + words[1] + " " + std::to_string(data.size()), data));
  } else if (verb == "@burn") {
    std::string line = "burnSession";
    for (size_t i = 1; i < words.size(); ++i) line += " " + words[i];
    quietDuringBurn = true;
    Reply reply = client.command(line);
    quietDuringBurn = false;
    print(reply);
  } else {
    std::fprintf(stderr,
                 "usage: @put LOCAL [NAME] | @tree LOCALDIR [NAME] | @track TYPE LOCAL | "
                 "@burn [ARGS]\n");
  }
  return true;
}

std::vector<std::string> split(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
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
    for (const std::string& line : greeting.lines) std::cout << line << '\n';
    print(greeting);
    if (!greeting.ok) return 1;
    client.setLineHandler([](const std::string& line) {
      if (shown(line)) std::cout << line << std::endl;
    });
    const bool prompt = ::isatty(0) == 1;
    std::string line;
    for (;;) {
      if (prompt) std::cout << "kiln> " << std::flush;
      if (!std::getline(std::cin, line)) break;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      try {
        if (upload(client, split(line))) continue;
      } catch (const Exception& e) {
        // A local file that cannot be read is reported before anything is sent.
        std::fprintf(stderr, "%s\n", e.message.c_str());
        if (!client.isConnected()) return 1;
        continue;
      }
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
