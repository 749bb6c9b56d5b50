// Device autodetection: the bus scan completes or checks the reader and writer lists, the
// inquiry names each writer, and the writers' raw devices must be usable.
#include "config/DeviceDetection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "config/Config.h"
#include "config/ToolOutput.h"
#include "core/Exception.h"
#include "core/HTMLEscape.h"
#include "core/Log.h"

namespace {

// Product fields that name a writer, tried in this order; "CDROM" and "CD-ROM" never do.
bool isWriterProduct(const std::string& product) {
  // This exclusion has to come first: "CD-ROM" contains the mark "CD-R" and "CDROM" contains
  // "CDR", so without it such a reader would count as a writer.
  if (product.find("CDROM") != std::string::npos || product.find("CD-ROM") != std::string::npos) {
    return false;
  }
  static const char* const marks[] = {"CD-R", "CDR",  "CR",   "CW",   "RW",
                                      "LTR",  "MP-7", "PX-R", "PX-W", "CD-Writer"};
  // The marks match anywhere in the field and with regard to case: "DVDRW" is a writer through
  // "RW", while "DVD-ROM" holds none of the marks. An empty field matches nothing and so counts as
  // a reader.
  return std::any_of(std::begin(marks), std::end(marks),
                     [&](const char* mark) { return product.find(mark) != std::string::npos; });
}

// The 16 characters after the third single quote: cdrecord prints vendor, product and
// revision each in quotes, so this is the product field with its padding.
std::string productField(const std::string& line) {
  // `at` is left just behind each quote found. The first two quotes enclose the vendor, so the
  // third opens the product. A line with fewer than three quotes gives an empty string, and a line
  // that ends early gives what is left of it.
  size_t at = 0;
  for (int quotes = 0; quotes < 3; ++quotes) {
    at = line.find('\'', at);
    if (at == std::string::npos) return std::string();
    ++at;
  }
  return line.substr(at, 16);
}

// Compares the address as exact text and returns the first match, or -1. `scanBus` passes
// addresses it has formatted itself as "bus,target,lun" without blanks.
int indexOf(const std::vector<String>& list, const std::string& address) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].str() == address) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

// Only the "scd" name is tested for existence. The "sr" name is returned untested, so the result
// is never empty, and whether the node exists is left to `checkRawDevices`.
String DeviceDetection::rawDeviceName(int ordinal, const char* devDir) {
  char scd[64];
  std::snprintf(scd, sizeof scd, "%s/scd%d", devDir, ordinal);
  struct stat st;
  if (::stat(scd, &st) == 0) return String(scd);
  char sr[64];
  std::snprintf(sr, sizeof sr, "%s/sr%d", devDir, ordinal);
  return String(sr);
}

// Builds the hint as HTML in three parts: what went wrong, the scan command to repeat and, when it
// applies, the switch to the virtual drive. `failed` null means that the scan ran but listed no
// writer.
String DeviceDetection::noWriterHint(const ToolOutput* failed) const {
  // A failed scan says why in its "Cannot ..." line (wodim: "Cannot open SCSI driver!",
  // then advice about other tools), else in its first line.
  std::string said;
  if (failed != nullptr) {
    // The first line that isn't blank is kept as a fallback. Searching for "annot " finds both
    // "Cannot" and "cannot", and the first such line replaces the fallback and ends the search.
    for (const std::string& line : failed->lines) {
      const bool blank = line.find_first_not_of(" \t") == std::string::npos;
      if (said.empty() && !blank) said = line;
      if (line.find("annot ") != std::string::npos) {
        said = line;
        break;
      }
    }
  }
  const String program = config_.getActiveValue("cdrecordPath");
  const String config = config_.configFile();
  String hint = emptyString + "No writer was found";
  if (failed == nullptr) hint = hint + " on the bus";
  // The tool's own words are escaped because the hint around them is markup.
  if (!said.empty()) hint = hint + " (" + program + " -scanbus: " + htmlEscape(String(said)) + ")";
  hint = hint +
         ". Try one of\n<ul>\n<li>connect a writer and check that the bus scan lists it:<br>[" +
         program + " -scanbus]</li>\n";
  if (!config_.getActiveBoolean("simulation")) {
    hint = hint + "<li>on a machine without a writer, use the virtual drive: set " +
           "<b>simulation=true</b> and <b>mkisofsPath=mkisofs-vdrive</b> in " + config +
           ", then restart the daemon:<br>[sed -i -e 's/^simulation=.*/simulation=true/' " +
           "-e 's/^mkisofsPath=.*/mkisofsPath=mkisofs-vdrive/' " + config +
           "; systemctl restart Kilnhost]</li>\n";
  }
  return hint + "</ul>";
}

// A list that is empty in the configuration is filled from the scan; one that has entries is only
// checked against it. The output is evaluated and stored before the exit status is looked at, so a
// failed scan still leaves its findings in the tables.
void DeviceDetection::scanBus() {
  ToolOutput out = ToolOutput::run(log_, config_.getActiveValue("cdrecordPath"), {"-scanbus"});
  DeviceTables tables = config_.devices();
  const size_t readersConfigured = tables.readers.size();
  const size_t writersConfigured = tables.writers.size();
  const bool detectReaders = readersConfigured == 0;
  const bool detectWriters = writersConfigured == 0;
  // The columns beside the configured addresses are blanked to the same length, which keeps index
  // i on the same drive in each. A raw device still empty after the loop marks a configured
  // address that the scan did not show.
  tables.readerNames.assign(readersConfigured, String());
  tables.readerRawDevices.assign(readersConfigured, String());
  tables.writerRawDevices.assign(writersConfigured, String());
  const size_t limit = Config::kMaxDevices;
  int ordinal = 0;
  for (const std::string& line : out.lines) {
    if (line.find("CD-ROM") == std::string::npos && line.find("WORM") == std::string::npos)
      continue;
    log_.info("%s", line.c_str());
    int bus, target, lun;
    // Lines that don't begin with three numbers are no drives and don't advance `ordinal`. The
    // address is then rebuilt from the numbers, so a line starting with a tab and "1,0,0" gives
    // "1,0,0".
    if (std::sscanf(line.c_str(), " %d,%d,%d", &bus, &target, &lun) != 3) continue;
    char address[48];
    std::snprintf(address, sizeof address, "%d,%d,%d", bus, target, lun);
    const std::string product = productField(line);
    const bool writer = isWriterProduct(product);
    const String rawDevice = rawDeviceName(ordinal);
    // Readers and writers share one count, and it advances even for a drive that is left out
    // below. The third drive on the bus therefore has ordinal 2 and gets "scd2" or "sr2", whatever
    // became of the first two.
    ++ordinal;

    // A configured writer is recognised by its address alone; its product name plays no part.
    if (int i = indexOf(tables.writers, address); !detectWriters && i >= 0) {
      tables.writerRawDevices[static_cast<size_t>(i)] = rawDevice;
      continue;
    }
    if (int i = indexOf(tables.readers, address); !detectReaders && i >= 0) {
      tables.readerNames[static_cast<size_t>(i)] = String(product);
      tables.readerRawDevices[static_cast<size_t>(i)] = rawDevice;
      continue;
    }
    // The lists hold kMaxDevices each: a bus with more drives of a kind serves the first
    // ones and says which it leaves out.
    auto hasRoom = [&](const std::vector<String>& list, const char* kind) {
      if (list.size() < limit) return true;
      log_.log(1, emptyString + "more than " + Config::kMaxDevices + " " + kind + ": " + address +
                      " is not used");
      return false;
    };
    // A writer found while the writers are configured, but not among them, falls through to the
    // readers if those are being detected. A writer beyond the limit is dropped and does not
    // become a reader.
    if (writer && detectWriters) {
      if (!hasRoom(tables.writers, "writers")) continue;
      tables.writers.emplace_back(address);
      tables.writerRawDevices.push_back(rawDevice);
    } else if (detectReaders) {
      if (!hasRoom(tables.readers, "readers")) continue;
      tables.readers.emplace_back(address);
      tables.readerNames.emplace_back(product);
      tables.readerRawDevices.push_back(rawDevice);
    }
  }
  // What was found is kept even when a check below fails: the status page shows it.
  tables.writerTypes.assign(tables.writers.size(), String("unknown"));
  // The results of earlier inquiries are discarded, since index i may now mean another drive.
  // `inquireWriter` fills them in again.
  tables.writerInquired.assign(tables.writers.size(), false);
  tables.imageFiles.assign(tables.writers.size(), String());
  const String spool = config_.spoolDir();
  for (size_t i = 0; i < tables.writers.size(); ++i) {
    // Writer 0 gets "<spoolDir>/cdimage0.iso", so each writer has an image file of its own.
    tables.imageFiles[i] = emptyString + spool + "/cdimage" + static_cast<int>(i) + ".iso";
  }
  config_.setDevices(tables);
  log_.info("CDROMs = %d, writers = %d", static_cast<int>(tables.readers.size()),
            static_cast<int>(tables.writers.size()));

  // The exit status is tested before the empty list, so that a scan that failed is reported with
  // its own output and not as a bus without writers.
  if (out.result != 0) {
    throw Exception("error running cdrecord -scanbus").setHintText(noWriterHint(&out));
  }
  if (tables.writers.empty()) {
    throw Exception("Cannot autodetect the CDwriter.").setHintText(noWriterHint(nullptr));
  }
  // Only configured addresses can fail here and in the loop below, because a detected drive was
  // stored together with its raw device name.
  for (size_t i = 0; i < tables.readers.size(); ++i) {
    if (tables.readerRawDevices[i].empty()) {
      throw Exception("Cannot find reader %s", tables.readers[i].c_str());
    }
    log_.log(1, emptyString + "reader = " + tables.readers[i] +
                    ", readerRawDevice = " + tables.readerRawDevices[i]);
  }
  for (size_t i = 0; i < tables.writers.size(); ++i) {
    if (tables.writerRawDevices[i].empty()) {
      throw Exception("Cannot find writer %s", tables.writers[i].c_str());
    }
    log_.log(1, emptyString + "writer = " + tables.writers[i] +
                    ", writerRawDevice = " + tables.writerRawDevices[i]);
  }
}

void DeviceDetection::inquireWriter(int index) {
  DeviceTables tables = config_.devices();
  // An index outside the list is ignored without an error.
  if (index < 0 || static_cast<size_t>(index) >= tables.writers.size()) return;
  const size_t i = static_cast<size_t>(index);
  const String address = tables.writers[i];
  ToolOutput out = ToolOutput::run(log_, config_.getActiveValue("cdrecordPath"),
                                   {"dev=" + address.str(), "-inq"});
  std::string type;
  for (const std::string& line : out.lines) {
    // Each buffer is as long as the whole line plus the terminating null, so the unbounded "%s"
    // conversions below cannot overrun it.
    std::vector<char> key(line.size() + 1);
    std::vector<char> value(line.size() + 1);
    // "%s" stops at a blank, so the value 'PLEXTOR ' with its padding is read as PLEXTOR. Lines of
    // another form are skipped.
    if (std::sscanf(line.c_str(), "%s : '%s", key.data(), value.data()) != 2) continue;
    const std::string k = key.data();
    if (k == "Vendor_info" || k == "Identifikation" || k == "Revision") {
      type += value.data();
      type += ' ';
    }
  }
  // Thrown before anything is stored, so after a failed inquiry the writer keeps the type it had,
  // "unknown" after a scan.
  if (out.result != 0) throw Exception("error running cdrecord dev=%s -inq", address.c_str());
  // A value without padding keeps its closing quote: "1.04' " loses it with the blank.
  if (type.size() > 1 && type[type.size() - 2] == '\'') type.resize(type.size() - 2);
  // The tables are fetched again because the tool has run in between: storing the copy from the
  // start would undo a change made meanwhile. The size is tested again for the same reason.
  tables = config_.devices();
  if (i >= tables.writerTypes.size()) return;
  tables.writerTypes[i] = String(type);
  tables.writerInquired[i] = true;
  config_.setDevices(tables);
}

void DeviceDetection::checkRawDevices() const {
  if (config_.getActiveBoolean("simulation")) return;
  const DeviceTables tables = config_.devices();
  // The first device that fails ends the check. Existence is tested first so that a missing node
  // gets its own message instead of advice about permissions.
  for (const String& device : tables.writerRawDevices) {
    struct stat st;
    if (::stat(device.c_str(), &st) != 0) {
      throw Exception("The raw device %s does not exist!", device.c_str());
    }
    // AT_EACCESS tests with the effective user and group ids, where a plain access() would use the
    // real ones.
    if (::faccessat(AT_FDCWD, device.c_str(), R_OK | W_OK, AT_EACCESS) != 0) {
      Exception e(emptyString + "Cannot read and write the raw device " + device + "!");
      e.setHintText(emptyString + "Try\n" +
                    "<table bgcolor=#E0E0E0 cellpadding=10 width=100%><tr><td><pre>" + "$ chown " +
                    config_.user() + " " + device + "\n$ chmod u+rw" + " " + device +
                    "</pre></td></tr></table>");
      throw e;
    }
  }
}
