// The option commands that take a value or make a check: each fills one field of the
// connection's SessionOptions for the next job. Every one answers OK with an empty text on
// success; they check their own arguments. The commands that only set a flag are rows of the
// command table (CommandTable.cpp).
#include "server/OptionCommands.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "config/Config.h"
#include "core/Exception.h"
#include "jobs/ClientConnection.h"
#include "jobs/DVDWriter.h"
#include "server/WireFormat.h"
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

OptionCommands::OptionCommands(ClientConnection& connection, const Config& config)
    : connection_(connection), config_(config), options_(config.defaultSpeed()) {}

void OptionCommands::reset() {
  options_.resetOptions(config_.defaultSpeed(), connection_.protocol());
}

void OptionCommands::cmdResetOptions(const CommandArgs&) {
  reset();
  connection_.OK("%s", "");
}

void OptionCommands::cmdSetBootImage(const CommandArgs& args) {
  if (args.size() != 1) throw Exception("setBootImage <filename>");
  WireFormat::checkPath(args[0]);
  Session::checkName(args[0]);
  int start = 0;
  while (start < args[0].length() && args[0].charAt(start) == '/') ++start;
  options_.bootImage = args[0].substring(start);
  connection_.OK("%s", "");
}

void OptionCommands::cmdSetCopies(const CommandArgs& args) {
  std::optional<int32_t> copies;
  if (args.size() == 1) copies = leadingNumber(args[0]);
  if (copies && *copies > config_.maxCopies()) {
    connection_.ERR("missing or invalid argument: this server writes at most %d copies",
                    static_cast<int>(config_.maxCopies()));
    return;
  }
  if (!copies || *copies < 1) {
    connection_.ERR("missing or invalid argument");
    return;
  }
  options_.copies = *copies;
  connection_.OK("%s", "");
}

void OptionCommands::cmdSetMedium(const CommandArgs& args) {
  if (args.size() != 1) throw Exception("setMedium [CD-R | DVD+RW | DVD+R]");
  if (args[0].equalsIgnoreCase("DVD+RW")) {
    DVDWriter::checkWriter(config_);
    options_.medium = SessionOptions::kDVDplusRW;
  } else if (args[0].equalsIgnoreCase("DVD+R")) {
    DVDWriter::checkWriter(config_);
    options_.medium = SessionOptions::kDVDplusR;
  } else {
    options_.medium = SessionOptions::kCD;
  }
  connection_.OK("%s", "");
}

void OptionCommands::cmdSetProtocol(const CommandArgs& args) {
  std::optional<int32_t> protocol;
  if (args.size() == 1) protocol = leadingNumber(args[0]);
  if (!protocol) throw Exception("invalid");
  connection_.setProtocol(*protocol);
  connection_.OK("%s", "");
}

void OptionCommands::cmdSetSpeed(const CommandArgs& args) {
  std::optional<int32_t> speed;
  if (args.size() == 1) speed = leadingNumber(args[0]);
  int32_t maxSpeed = config_.maxSpeed();
  if (speed && *speed > kMaxSpeed) {
    connection_.ERR("missing or invalid argument: this server writes at speed %d at most",
                    static_cast<int>(maxSpeed < kMaxSpeed ? maxSpeed : kMaxSpeed));
    return;
  }
  if (!speed || *speed < kMinSpeed) {
    connection_.ERR("missing or invalid argument");
    return;
  }
  options_.speed = *speed < maxSpeed ? *speed : maxSpeed;
  connection_.OK("%s", "");
}

void OptionCommands::cmdSetVerify(const CommandArgs&) {
  if (!config_.verify()) {
    connection_.ERR("not supported");
    return;
  }
  options_.verify = true;
  connection_.OK("%s", "");
}

void OptionCommands::cmdSetVolumeID(const CommandArgs& args) {
  if (args.size() != 1) throw Exception("setVolumeID <ID>");
  // Clients encode the id once more on top of the argument encoding.
  String id = WireFormat::decodeArgument(args[0], connection_.protocol(), config_.useUTF8());
  if (id.length() > kVolumeIDSize) id = id.substring(0, kVolumeIDSize);
  options_.volumeID = id;
  connection_.OK("%s", "");
}
