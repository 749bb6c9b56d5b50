// Device autodetection: the bus scan, the writers' inquiry and their raw devices.
#pragma once

#include "core/String.h"

class Config;
class Log;
struct ToolOutput;

/// Completes or checks the configuration's device tables from what cdrecord reports.
class DeviceDetection {
 public:
  /// Reads the items of `config` and stores the device tables there; the runs write to
  /// `log`. Neither is owned.
  DeviceDetection(Config& config, Log& log) : config_(config), log_(log) {}

  /// Runs "cdrecord -scanbus" and completes or checks the reader and writer lists with
  /// their raw devices (and the readers' names, the writers' image files). Devices beyond
  /// `Config::kMaxDevices` of a kind are left out with a level-1 record. Throws "error
  /// running cdrecord -scanbus", "Cannot autodetect the CDwriter.", "Cannot find reader <a>",
  /// "Cannot find writer <a>".
  void scanBus();
  /// The hint of a bus scan that found no writer: the last line of a scan that `failed`
  /// (null when it ran and listed no writer), the command to look again, and without
  /// `simulation` the virtual drive.
  String noWriterHint(const ToolOutput* failed) const;
  /// Runs "cdrecord dev=<address> -inq" for writer `index` and stores its type, "vendor
  /// product revision". Throws "error running cdrecord dev=<address> -inq".
  void inquireWriter(int index);
  /// Unless simulating: every writer's raw device exists and can be read and written.
  void checkRawDevices() const;
  /// The raw device of the device at position `ordinal` of the bus scan: "<dev>/scd<n>"
  /// when it exists, else "<dev>/sr<n>" (the name current kernels give it).
  static String rawDeviceName(int ordinal, const char* devDir = "/dev");

 private:
  Config& config_;
  Log& log_;
};
