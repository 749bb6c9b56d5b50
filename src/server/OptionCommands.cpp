// The option commands that take a value or make a check: each fills one field of the
// connection's SessionOptions for the next job. Every one answers OK with an empty text on
// success; they check their own arguments. The commands that only set a flag are rows of the
// command table (CommandTable.cpp).
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "config/Config.h"
#include "core/Exception.h"
#include "server/Server.h"
#include "storage/Session.h"

namespace {

/// Longest volume id a file system takes.
constexpr int kVolumeIDSize = 32;
/// Speeds a client may ask for at all; the configuration's maximum then caps it.
constexpr int32_t kMinSpeed = 1;
constexpr int32_t kMaxSpeed = 50;

/// The decimal number a word begins with; what follows the digits is ignored ("12x" is 12).
/// None when the word does not begin with a number or the number leaves 32 bits.
std::optional<int32_t> leadingNumber(const String& word) {
  const char* text = word.c_str();
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(text, &end, 10);
  if (end == text || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
    return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

}  // namespace

void Server::cmdResetOptions(const Args&) {
  options.resetOptions(config().defaultSpeed(), connection_.protocol());
  OK("%s", "");
}

void Server::cmdSetBootImage(const Args& args) {
  if (args.size() != 1) throw Exception("setBootImage <filename>");
  checkPath(args[0]);
  Session::checkName(args[0]);
  int start = 0;
  while (start < args[0].length() && args[0].charAt(start) == '/') ++start;
  options.bootImage = args[0].substring(start);
  OK("%s", "");
}

void Server::cmdSetCopies(const Args& args) {
  std::optional<int32_t> copies;
  if (args.size() == 1) copies = leadingNumber(args[0]);
  if (!copies || *copies < 1 || *copies > config().maxCopies()) {
    ERR("missing or invalid argument");
    return;
  }
  options.copies = *copies;
  OK("%s", "");
}

void Server::cmdSetMedium(const Args& args) {
  if (args.size() != 1) throw Exception("setMedium [CD-R | DVD+RW | DVD+R]");
  if (args[0].equalsIgnoreCase("DVD+RW")) {
    checkDVDWriter();
    options.medium = SessionOptions::kDVDplusRW;
  } else if (args[0].equalsIgnoreCase("DVD+R")) {
    checkDVDWriter();
    options.medium = SessionOptions::kDVDplusR;
  } else {
    options.medium = SessionOptions::kCD;
  }
  OK("%s", "");
}

void Server::cmdSetProtocol(const Args& args) {
  std::optional<int32_t> protocol;
  if (args.size() == 1) protocol = leadingNumber(args[0]);
  if (!protocol) throw Exception("invalid");
  connection_.setProtocol(*protocol);
  OK("%s", "");
}

void Server::cmdSetSpeed(const Args& args) {
  std::optional<int32_t> speed;
  if (args.size() == 1) speed = leadingNumber(args[0]);
  if (!speed || *speed < kMinSpeed || *speed > kMaxSpeed) {
    ERR("missing or invalid argument");
    return;
  }
  int32_t maxSpeed = config().maxSpeed();
  options.speed = *speed < maxSpeed ? *speed : maxSpeed;
  OK("%s", "");
}

void Server::cmdSetVerify(const Args&) {
  if (!config().verify()) {
    ERR("not supported");
    return;
  }
  options.verify = true;
  OK("%s", "");
}

void Server::cmdSetVolumeID(const Args& args) {
  if (args.size() != 1) throw Exception("setVolumeID <ID>");
  // Clients encode the id once more on top of the argument encoding.
  String id = decodeArgument(args[0]);
  if (id.length() > kVolumeIDSize) id = id.substring(0, kVolumeIDSize);
  options.volumeID = id;
  OK("%s", "");
}

