// The programs and drive names the writing tools are run with.
#pragma once

#include <vector>

#include "config/Config.h"
#include "core/String.h"

/// The path item `program` of `config` (`Config::cdrdaoPath`, `Config::growisofsPath`, ...),
/// with "-dummy" appended when "simulation" is on and the path does not end so already: the
/// simulated drive's stand-in for the tool, found in the same place.
String toolProgram(const Config& config, Config::ProgramPath program);

/// The words of a configured argument text such as `cdrdaoArgs`: split at blanks and tabs,
/// empty words dropped, no quoting.
std::vector<String> toolWords(const String& text);

/// The configured device address ("bus,target,lun") and device file of writer or reader
/// `number` (0 for the first). Throw "no writer <n> configured" / "no reader <n> configured"
/// for a number outside the configuration's lists.
String writerAddressOf(const Config& config, int number);
String writerDeviceOf(const Config& config, int number);
String readerAddressOf(const Config& config, int number);
String readerDeviceOf(const Config& config, int number);
