// The version and capability checks of the external programs a reload runs.
#pragma once

#include "core/String.h"

class Config;
class Log;

/// Each check runs the resolved program of its item, keeps the version it reports in the
/// configuration's `ToolVersions` (for the about page) and logs the line it read it from.
/// What a check throws becomes the reload's `configError`.
class ToolChecks {
 public:
  /// Reads the items of `config` and stores there what it finds; the runs write to `log`.
  /// Neither is owned.
  ToolChecks(Config& config, Log& log) : config_(config), log_(log) {}

  /// "<path> -version": the version of mkisofs.
  void checkMkisofs();
  /// "<path> -version": the version of cdrecord.
  void checkCdrecordVersion();
  /// "<path> -help": a "gracetime=#" line confirms the item "gracetime" with the value 2.
  void checkCdrecordOptions();
  /// "<path> --longhelp": the version of mpg123 from "Version x" or "version x;".
  void checkMpg123();
  /// "<path> --version": growisofs 5.2 or later ("growisofs 5.2" or "..., version 7.1,").
  void checkGrowisofs();
  /// "<path> --version": the version of ogg123, the text after the first word up to a colon.
  void checkOgg123();
  /// "<path> -h": the version of sox from "sox: Version x" or "sox: SoX vx".
  void checkSox();

 private:
  Config& config_;
  Log& log_;
};
