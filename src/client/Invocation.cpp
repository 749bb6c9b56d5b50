/*
 * Turns the command line into an Invocation: the command, its arguments, the servers to ask and
 * the option commands that stand for the options given. parseInvocation first walks the words and
 * only collects most options, because an option may stand before the command it belongs to. Once
 * the command is known, each collected option is held against kRules and translated by
 * optionCommand; then a burn gets its defaults, and combinations and argument counts are tested.
 * The first fault found throws an Exception, so a caller gets a complete Invocation or none.
 */
#include "client/Invocation.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include "core/Exception.h"

// The adjacent literals join into one string that lives as long as the program, so the caller must
// not free it. The text is not derived from kRules: a new option has to be described here by hand.
const char* usageText() {
  return "usage: kiln [--server HOST:PORT,...] [--quiet] COMMAND [OPTIONS] [ARGS]\n"
         "\n"
         "commands:\n"
         "  burn [OPTIONS] PATH...     write files and directory trees as a data disc\n"
         "                             (the contents of each directory at the top)\n"
         "  audio [OPTIONS] FILE...    write WAV, MP3 and Ogg Vorbis files as an audio CD\n"
         "  blank [fast|all]           blank a rewritable disc (fast by default)\n"
         "  copy [OPTIONS]             copy the CD in the server's reader\n"
         "  sessions                   list your sessions on the server\n"
         "  exports [PATH]             list the files the server exports (its exportDir),\n"
         "                             or those of its directory PATH\n"
         "  sessions delete NAME       delete your saved session NAME\n"
         "  account new NAME MAIL      create an account; its password is mailed to MAIL\n"
         "  passwd                     change your password\n"
         "  status [--json]            show the servers' drives, queues and jobs (--json:\n"
         "                             as the JSON of the servers' /status.json)\n"
         "  discs [FILTER]             list the discs written for your account, newest\n"
         "                             first (FILTER: a date YYYY, YYYY-MM or YYYY-MM-DD, or a\n"
         "                             pattern of the volume name such as 'LAB-*')\n"
         "  find PATTERN               name the discs that hold files matching PATTERN\n"
         "                             ('*.csv', 'raw/run-17.csv', '2026-03/*')\n"
         "  check-disc [DEVICE|IMAGE]  read a disc or a disc image here and compare every\n"
         "                             file with what was written (default: the line\n"
         "                             device=PATH of kiln's configuration file, else\n"
         "                             /dev/sr0)\n"
         "    --session N              check session N of a multi-session disc image\n"
         "                             (else the last, which holds the earlier files too)\n"
         "\n"
         "options of burn, audio and copy:\n"
         "  --dvd | --dvd+r            write a DVD+RW or a DVD+R instead of a CD\n"
         "  --verify                   compare the disc with the data after writing\n"
         "  --copies N                 write N discs\n"
         "  --speed N                  write at speed N\n"
         "  --close                    close the disc: no further session can be added\n"
         "                             (else the disc stays open for --append)\n"
         "  --dummy                    simulate: everything but the laser\n"
         "  --blank                    blank a rewritable disc before writing\n"
         "  --volid NAME               the volume name of a data disc (burn)\n"
         "  --append                   add a session to the disc in the writer; without it\n"
         "                             kiln burns only onto a disc that holds nothing yet\n"
         "                             (burn)\n"
         "  --iso9660-only             a plain ISO 9660 disc without Rock Ridge and Joliet\n"
         "                             names: short upper-case names, 7 levels deep (burn)\n"
         "  --follow-outside           burn what links that lead out of the tree lead to;\n"
         "                             without it they are left out with a warning (burn)\n"
         "  --dao                      write an audio CD in disc-at-once mode (audio)\n"
         "  --image                    write the one FILE, an ISO 9660 image, as the disc\n"
         "                             itself, byte for byte (burn --image FILE)\n"
         "  --boot PATH                a bootable (El Torito) disc, started from the boot\n"
         "                             image PATH of the tree, named from the disc's root\n"
         "                             (burn)\n"
         "  --server-file PATH         put the server's exported file or directory PATH on\n"
         "                             the disc, under its own name, without an upload; with\n"
         "                             --image, write the exported image PATH (burn)\n"
         "  --hfs                      an HFS hybrid disc, with Mac names as well (burn)\n"
         "  --keep NAME                keep the session on the server as NAME after the\n"
         "                             burn, with its options (burn)\n"
         "  --session NAME             write your saved session NAME again without an\n"
         "                             upload, with its kept options and those given now\n"
         "                             (burn, no PATH)\n"
         "\n"
         "A data disc has Rock Ridge and Joliet names (--joliet and --rock-ridge are the\n"
         "default). A link is burned as the file or directory it leads to, under its own\n"
         "name; dangling links and loops are left out with a warning.\n"
         "\n"
         "The server comes from --server or KILN_SERVER, else from the line\n"
         "servers=HOST:PORT,... of $XDG_CONFIG_HOME/kiln/config (default\n"
         "~/.config/kiln/config), else 127.0.0.1:12411. Given several servers, kiln asks\n"
         "each for its state and sends burn, audio, blank and copy to the first with a\n"
         "free writer able to take the job (a DVD writer for --dvd, a free reader as well\n"
         "for copy), else to the one with the shortest writer queue, and says which; a\n"
         "server that does not answer within 5 s is skipped with a warning. status shows\n"
         "every server; sessions, account and passwd go to the first server.\n"
         "\n"
         "The servers remember the discs they write for an account (not for anonymous\n"
         "jobs). discs, find and check-disc ask every server named and show what each\n"
         "knows. find exits with 1 when no disc holds a matching file. check-disc exits\n"
         "with 0 when every file on the disc is intact, 3 when a file is changed, missing\n"
         "or unreadable, 4 when no server's catalogue has the disc, and 1 when the disc\n"
         "cannot be read or no server answers.\n"
         "\n"
         "The account comes from KILN_USER and KILN_PASSWORD, or from the file\n"
         "$XDG_CONFIG_HOME/kiln/credentials (default ~/.config/kiln/credentials, mode\n"
         "0600): lines user=NAME and password=SECRET for every server, and for one server\n"
         "a section [HOST] or [HOST:PORT] with its own two lines, or [USER@HOST] or\n"
         "[USER@HOST:PORT] with its password= line. Without one kiln works anonymously.\n"
         "KILN_TIMEOUT gives the seconds kiln waits for a silent server (default 300); a\n"
         "wait for a drive or a disc has no limit.\n"
         "\n"
         "kiln speaks TLS with every server that offers it. A certificate is verified\n"
         "against the system's CAs, or against the CA file of KILN_CA or of a line ca=FILE\n"
         "in the configuration file; one that does not verify is trusted on first use: its\n"
         "fingerprint is shown and kept in known_servers beside the configuration file,\n"
         "and a server whose certificate changes, or that speaks TLS no more, is refused.\n";
}

// Results go out through the references. A text without a colon leaves port as it was, so the
// caller has to put its default there first. The host is stored before the port is examined, so
// after an exception neither value should be used.
void parseServer(const std::string& text, std::string& host, int& port) {
  std::string portText;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) throw Exception("invalid server %s", text.c_str());
    // The brackets keep the colons of an IPv6 address apart from the one before the port. In
    // [::1]:7000 the closing bracket is at 4, so the three characters from 1 give ::1, and the
    // port text starts at 6.
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') throw Exception("invalid server %s", text.c_str());
      portText = text.substr(close + 2);
    }
  } else {
    const size_t colon = text.rfind(':');
    // Without a colon rfind gives npos, and substr then returns the whole text as the host.
    host = text.substr(0, colon);
    if (colon != std::string::npos) portText = text.substr(colon + 1);
  }
  if (host.empty()) throw Exception("invalid server %s", text.c_str());
  // The search for a colon brings "burner:" in here as well: a port announced but left empty is
  // refused, not replaced by the default.
  if (!portText.empty() || text.find(':') != std::string::npos) {
    char* end = nullptr;
    const long value = std::strtol(portText.c_str(), &end, 10);
    // strtol stops at the first character it cannot use, so end shows the rest of a port such as
    // 80x.
    if (portText.empty() || *end != '\0' || value < 1 || value > 65535) {
      throw Exception("invalid port in %s", text.c_str());
    }
    port = static_cast<int>(value);
  }
}

namespace {

/// The longest volume name a disc's file system holds.
constexpr size_t kVolumeIDBytes = 32;

// Accepts 1 to 1000 although the message speaks only of a positive number. A value too large for a
// long needs no test of its own: strtol returns the largest long for it, which is above 1000.
int positiveNumber(const std::string& option, const std::string& value) {
  char* end = nullptr;
  const long n = std::strtol(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || n < 1 || n > 1000) {
    throw Exception("%s takes a positive number, not \"%s\"", option.c_str(), value.c_str());
  }
  return static_cast<int>(n);
}

// The two properties serve at different times. takesValue is needed while the words are walked, to
// know whether the next word belongs to the option; commands is consulted later, when the command
// is known.
struct OptionRule {
  const char* name;
  bool takesValue;
  std::set<std::string> commands;
};

// An option without a row here is refused as unknown, apart from --server, --quiet and --help,
// which parseInvocation handles before it looks here. A new row also needs its case in
// optionCommand, where whatever matches no case is treated as the value of --volid.
const OptionRule kRules[] = {
    {"--dvd", false, {"burn"}},
    {"--dvd+r", false, {"burn"}},
    {"--verify", false, {"burn", "copy"}},
    {"--copies", true, {"burn", "audio", "copy"}},
    {"--speed", true, {"burn", "audio", "copy", "blank"}},
    {"--close", false, {"burn", "audio"}},
    {"--dummy", false, {"burn", "audio", "copy", "blank"}},
    {"--blank", false, {"burn", "audio", "copy"}},
    {"--volid", true, {"burn"}},
    {"--joliet", false, {"burn"}},
    {"--rock-ridge", false, {"burn"}},
    {"--dao", false, {"audio"}},
    {"--append", false, {"burn"}},
    {"--iso9660-only", false, {"burn"}},
    {"--follow-outside", false, {"burn"}},
    {"--json", false, {"status"}},
    {"--image", false, {"burn"}},
    {"--boot", true, {"burn"}},
    {"--server-file", true, {"burn"}},
    {"--hfs", false, {"burn"}},
    {"--session", true, {"burn", "check-disc"}},
    {"--keep", true, {"burn"}},
};

// The option command that `option` (with `value`) stands for.
std::string optionCommand(const std::string& option, const std::string& value) {
  // An empty result means that there is no option command to add, because parseInvocation has
  // noted the option in a field of its own. The numbers are checked on the way, so --copies 0
  // throws here.
  if (option == "--dvd") return "setMedium DVD+RW";
  if (option == "--dvd+r") return "setMedium DVD+R";
  if (option == "--verify") return "setVerify";
  if (option == "--copies") return "setCopies " + std::to_string(positiveNumber(option, value));
  if (option == "--speed") return "setSpeed " + std::to_string(positiveNumber(option, value));
  if (option == "--close") return "setCloseCD";
  if (option == "--dummy") return "setLaserOff";
  if (option == "--blank") return "setBlankTOC";
  if (option == "--joliet") return "setJoliet";
  if (option == "--rock-ridge") return "setRockRidge";
  if (option == "--dao") return "setDAO";
  if (option == "--hfs") return "setHFS";
  // The boot image is named once kiln has found it in the tree; the exported files are
  // linked into the session.
  if (option == "--image" || option == "--boot" || option == "--server-file") return "";
  if (option == "--append" || option == "--iso9660-only" || option == "--follow-outside" ||
      option == "--json" || option == "--session" || option == "--keep") {
    return "";  // kiln's own
  }
  // --volid: a disc's volume name holds 32 bytes, and the server cuts a longer one without a
  // word (in the middle of a letter, maybe): a name the person did not choose is refused here.
  if (value.size() > kVolumeIDBytes) {
    throw Exception(
        "--volid \"%s\" is %zu bytes long, and a disc's volume name holds at most "
        "%zu: shorten it",
        value.c_str(), value.size(), kVolumeIDBytes);
  }
  // The name goes out %-encoded like every argument of protocol 4.
  std::string encoded;
  static const char hex[] = "0123456789ABCDEF";
  // The unsigned type keeps both hex indexes within 0 to 15 for bytes of 128 and more.
  for (unsigned char c : value) {
    // A blank has to be encoded because one separates the command from its argument, and "%"
    // because it starts an escape. "LAB 7" becomes LAB%207, and "50%" becomes 50%25.
    if (c > 32 && c < 127 && c != '%') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += hex[c >> 4];
      encoded += hex[c & 15];
    }
  }
  // Every byte of the value adds something to encoded, so this is reached only by an empty value,
  // as in --volid= with nothing after it.
  if (encoded.empty()) throw Exception("--volid takes a name");
  return "setVolumeID " + encoded;
}

// An image is written as it is: the options that shape a file system kiln would make, or
// add a session to one on the disc, have nothing to act on.
void checkDiscKind(const Invocation& inv,
                   const std::vector<std::pair<std::string, std::string>>& options) {
  if (!inv.image) return;
  for (const auto& [name, value] : options) {
    // The options are examined as they were typed, since --boot, --append, --iso9660-only and
    // --follow-outside leave no option command to look for.
    for (const char* other : {"--boot", "--hfs", "--volid", "--joliet", "--rock-ridge",
                              "--iso9660-only", "--follow-outside", "--append"}) {
      if (name == other) {
        throw Exception(
            "--image writes the image as it is, and %s belongs to a disc kiln makes of files: "
            "leave it out",
            other);
      }
    }
  }
}

}  // namespace

void checkServerPath(const std::string& option, const std::string& path) {
  if (path.empty())
    throw Exception("%s takes a path of the server's export directory", option.c_str());
  // Only a whole component ".." is refused, wherever it stands: raw/../x fails in the second
  // round, while raw/..x passes.
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    if (end - start == 2 && path.compare(start, 2, "..") == 0) {
      throw Exception(
          "%s %s: a path of the server's export directory cannot lead out of it through \"..\"",
          option.c_str(), path.c_str());
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // As unsigned values the bytes of UTF-8 letters are 128 and more. With a signed char they would
  // be negative, fall below 0x20 and be refused as control characters.
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) {
      throw Exception("%s: the path holds a control character, which no exported name has",
                      option.c_str());
    }
  }
}

Invocation parseInvocation(int argc, const char* const* argv, const EnvLookup& env) {
  Invocation inv;
  std::string serverList;
  // A variable that is set but empty counts as not set. A --server option met later replaces this
  // value entirely; the two lists are not joined.
  if (const char* server = env("KILN_SERVER"); server != nullptr && server[0] != '\0') {
    serverList = server;
  }
  std::vector<std::pair<std::string, std::string>> options;
  bool endOfOptions = false;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    // Only the first "--" ends the options. A second one is an ordinary word, and so is a file
    // name such as --x after it.
    if (!endOfOptions && word == "--") {
      endOfOptions = true;
      continue;
    }
    // A word with a single dash, such as "-" or "-v", is no option here. The first word that is
    // none becomes the command, and the later ones become its arguments.
    if (endOfOptions || word.size() < 2 || word.compare(0, 2, "--") != 0) {
      if (inv.command.empty()) {
        inv.command = word;
      } else {
        inv.args.push_back(word);
      }
      continue;
    }
    std::string value;
    // The first "=" splits the word, so --volid=A=B has the value A=B. The word is cut back to the
    // bare name for the comparisons and messages that follow.
    const size_t equals = word.find('=');
    bool inlineValue = equals != std::string::npos;
    if (inlineValue) {
      value = word.substr(equals + 1);
      word.resize(equals);
    }
    // Steps i forward over the word it takes, so the loop does not see that word again. The next
    // word is taken whatever it looks like: in "--copies --verify" the value is --verify, which
    // positiveNumber refuses later.
    auto takeValue = [&]() {
      if (inlineValue) return;
      if (i + 1 >= argc) throw Exception("%s needs a value", word.c_str());
      value = argv[++i];
    };
    if (word == "--server") {
      takeValue();
      serverList = value;
      if (value.empty()) throw Exception("invalid server %s", value.c_str());
    } else if (word == "--quiet") {
      inv.quiet = true;
    } else if (word == "--help") {
      // Replaces a command already read, so "kiln burn --help" asks for help. A command word that
      // comes after it goes to args, because command is no longer empty.
      inv.command = "help";
    } else {
      const OptionRule* rule = nullptr;
      for (const OptionRule& r : kRules) {
        if (word == r.name) rule = &r;
      }
      if (rule == nullptr) throw Exception("unknown option %s", word.c_str());
      if (rule->takesValue) {
        takeValue();
      } else if (inlineValue) {
        throw Exception("%s takes no value", word.c_str());
      }
      // Kept in the order given and with repeats. Whether the command takes the option cannot be
      // judged yet, as the command may still follow.
      options.emplace_back(word, value);
    }
  }
  if (inv.command.empty()) throw Exception("no command given");
  // Returns before the server list is looked up or parsed, so help does not depend on a usable
  // configuration.
  if (inv.command == "help") return inv;
  // The configuration is asked only when neither --server nor KILN_SERVER gave a list.
  if (serverList.empty()) serverList = configuredServers(env);
  if (!serverList.empty()) inv.servers = parseServerList(serverList);
  // host and port repeat the first server of the list. front() needs a list that is not empty.
  inv.host = inv.servers.front().host;
  inv.port = inv.servers.front().port;

  static const std::set<std::string> kCommands = {
      "burn", "audio", "blank", "copy", "sessions", "account", "passwd", "status", "exports"};
  // What the servers' catalogue of written discs answers.
  static const std::set<std::string> kCatalogueCommands = {"discs", "find", "check-disc"};
  if (kCommands.count(inv.command) == 0 && kCatalogueCommands.count(inv.command) == 0) {
    throw Exception("unknown command %s", inv.command.c_str());
  }
  for (const auto& [name, value] : options) {
    for (const OptionRule& r : kRules) {
      // Each name has passed the lookup in kRules, so only its set of commands is left to test:
      // "kiln status --dvd" is refused here.
      if (name == r.name && r.commands.count(inv.command) == 0) {
        throw Exception("%s is not an option of %s", name.c_str(), inv.command.c_str());
      }
    }
    if (name == "--append") inv.append = true;
    if (name == "--iso9660-only") inv.iso9660Only = true;
    if (name == "--follow-outside") inv.followOutside = true;
    if (name == "--dvd") inv.dvd = true;
    if (name == "--json") inv.json = true;
    if (name == "--image") inv.image = true;
    if (name == "--boot") inv.bootImage = value;
    // A repeated --server-file adds another path, while a repeated --boot replaces the one before
    // it.
    if (name == "--server-file") inv.serverFiles.push_back(value);
    // An empty name has to stop here, because the tests further down read an empty session or keep
    // as an option that was not given.
    if ((name == "--session" || name == "--keep") && value.empty()) {
      throw Exception("%s takes the name of a session", name.c_str());
    }
    // burn --session NAME writes a saved session again; check-disc --session N checks a
    // session of the disc.
    if (name == "--session" && inv.command == "check-disc") {
      inv.discSession = positiveNumber(name, value);
    } else if (name == "--session") {
      inv.session = value;
    }
    if (name == "--keep") inv.keep = value;
    std::string command = optionCommand(name, value);
    if (!command.empty()) inv.options.push_back(std::move(command));
  }
  // Copied before the defaults go in, so givenOptions holds only what was asked for. After "burn
  // --volid A x" it holds setVolumeID A, while options also gets setRockRidge, setJoliet and
  // setWarnIfNotEmpty.
  inv.givenOptions = inv.options;
  // Compares whole commands, so it finds only those without an argument: has("setCopies") would
  // miss "setCopies 2". It reads inv.options at each call and so sees what was added in between.
  auto has = [&inv](const std::string& command) {
    return std::find(inv.options.begin(), inv.options.end(), command) != inv.options.end();
  };
  if (inv.iso9660Only && (has("setRockRidge") || has("setJoliet"))) {
    throw Exception("--iso9660-only leaves out the names --%s asks for",
                    has("setRockRidge") ? "rock-ridge" : "joliet");
  }
  if (inv.append && has("setBlankTOC")) {
    throw Exception("--append adds to what the disc holds and --blank erases it: choose one");
  }
  if (inv.command == "burn") checkDiscKind(inv, options);
  if (inv.command == "burn") {
    // An image brings its own file system, and --iso9660-only asks for no other names. A name
    // option given by hand is already in the list and is not added twice.
    if (!inv.iso9660Only && !inv.image) {
      for (const char* command : {"setRockRidge", "setJoliet"}) {
        if (!has(command)) inv.options.push_back(command);
      }
    }
    // Left out where the burn may meet a disc that holds something: --append needs one, and
    // --blank erases it. inv.dvd is set by --dvd alone, so a burn with --dvd+r still gets the
    // warning.
    if (!inv.append && !inv.dvd && !has("setBlankTOC")) inv.options.push_back("setWarnIfNotEmpty");
  }
  const size_t n = inv.args.size();
  const std::string& c = inv.command;
  if (!inv.session.empty() && !inv.keep.empty()) {
    throw Exception("--session writes a session kept already; --keep is for a burn of PATHs");
  }
  // Needed here because the count for --image and the test for a missing PATH below know nothing
  // of a conflict with --session.
  if (!inv.session.empty() && (n > 0 || inv.image || !inv.serverFiles.empty())) {
    throw Exception("--session writes the saved session %s as it is: it takes no PATH",
                    inv.session.c_str());
  }
  if (c == "sessions" && n > 0 && (n != 2 || inv.args[0] != "delete")) {
    throw Exception("usage: kiln sessions [delete NAME]");
  }
  // Local files and exported ones count together: one FILE beside one --server-file makes two and
  // is refused. As this branch comes first, "burn --image --server-file PATH" passes without a
  // local file.
  if (c == "burn" && inv.image) {
    if (n + inv.serverFiles.size() != 1) {
      throw Exception("--image writes one image: name one FILE, or one --server-file");
    }
  } else if (c == "audio" && n == 0) {
    throw Exception("audio needs at least one FILE");
  } else if (c == "burn" && n == 0 && inv.serverFiles.empty() && inv.session.empty()) {
    throw Exception("%s needs at least one %s", c.c_str(), c == "burn" ? "PATH" : "FILE");
  }
  // The count is tested before args[0] is read, so plain "kiln blank" does not touch an empty
  // list. The tests for sessions and account rely on the same order.
  if (c == "blank" && (n > 1 || (n == 1 && inv.args[0] != "fast" && inv.args[0] != "all"))) {
    throw Exception("blank takes fast or all");
  }
  if (c == "account" && (n != 3 || inv.args[0] != "new")) {
    throw Exception("usage: kiln account new NAME MAIL");
  }
  if (c == "exports" && n > 1) throw Exception("exports takes at most one PATH");
  // Runs for every burn with exported files, with --image or without. It also catches an empty
  // --server-file= value, which was stored above unchecked.
  for (const std::string& path : inv.serverFiles) checkServerPath("--server-file", path);
  if (c == "exports" && n == 1) checkServerPath("exports", inv.args[0]);
  if ((c == "copy" || c == "passwd" || c == "status") && n != 0) {
    throw Exception("%s takes no arguments", c.c_str());
  }
  if ((c == "discs" || c == "check-disc") && n > 1) {
    throw Exception("%s takes at most one %s", c.c_str(),
                    c == "discs" ? "FILTER" : "DEVICE or IMAGE");
  }
  // The pattern must be a single argument: one that the shell has expanded to several file names
  // fails here.
  if (c == "find" && n != 1) throw Exception("usage: kiln find PATTERN");
  return inv;
}
