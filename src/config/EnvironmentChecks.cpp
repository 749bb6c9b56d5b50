// The checks a reload runs after the directory checks, in their order; program resolution
// and the root-rights check of the programs; the permission walks of the configured user.
#include "config/EnvironmentChecks.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "config/Config.h"
#include "config/DeviceDetection.h"
#include "config/File.h"
#include "config/PermissionWalks.h"
#include "config/ToolChecks.h"
#include "core/Exception.h"
#include "core/Log.h"

// Tests whether the programs, directories and drives that the configuration names can be used, and
// stores what it finds there. Programs are resolved first, because the bus scan and the inquiries
// run cdrecord by its active path. The permission walks follow, then the tool checks, and the
// drives after them: the scan must fill the writer list before each writer can be inquired. The
// first exception ends the run, so later steps can rely on the earlier ones. Optional features are
// checked only while their setting is on.
void EnvironmentChecks::run() {
  ToolChecks tools(config_, log_);
  DeviceDetection devices(config_, log_);
  if (config_.getActiveBoolean("cdrdao")) resolveProgram(String("cdrdaoPath"), useCopy | dummy);
  resolveProgram(String("cdrecordPath"), useCopy | dummy);
  if (config_.getActiveBoolean("DVDSupport")) {
    resolveProgram(String("DVDplusRW_formatPath"), dummy);
    resolveProgram(String("growisofsPath"), dummy);
    tools.checkGrowisofs();
  }
  resolveProgram(String("mkisofsPath"), useCopy);
  resolveProgram(String("mpg123Path"), 0);
  resolveProgram(String("ogg123Path"), 0);
  resolveProgram(String("setSchedulerPath"), rootCheck);
  resolveProgram(String("soxPath"), 0);
  if (config_.verify()) resolveProgram(String("verifyPath"), dummy | rootCheck);
  // As root the walks are skipped; they test the rights of an ordinary user.
  if (config_.uid() != 0) checkPermissions();

  tools.checkMkisofs();
  tools.checkCdrecordVersion();
  tools.checkCdrecordOptions();

  devices.scanBus();
  for (int i = 0; i < config_.writerCount(); ++i) devices.inquireWriter(i);
  devices.checkRawDevices();

  if (config_.MP3decoding()) tools.checkMpg123();
  if (config_.getActiveBoolean("audioCDSupport")) {
    tools.checkOgg123();
    String version = config_.ogg123Version();
    // Matches any release candidate, such as "1.0rc3", while "1.0" and "1.0.1" pass.
    if (version.str().find("1.0rc") != std::string::npos) {
      throw Exception(emptyString + "ogg123 " + version + " does not work with Pyrelink. Get 1.0!");
    }
    tools.checkSox();
  }
}

// Starts from the file's value and not from the active one, so each reload resolves the configured
// name afresh and "-dummy" is not appended to a path resolved earlier.
void EnvironmentChecks::resolveProgram(const String& itemName, int flags) {
  std::string program = config_.getConfigValue(itemName).str();
  const bool simulation = config_.getActiveBoolean("simulation");
  // With simulation on, "growisofs" becomes "growisofs-dummy" before the search, so the lookup and
  // the copy below both use the changed name.
  if ((flags & dummy) != 0 && simulation) program += "-dummy";
  File file{String(program)};
  file.findInPath();
  String path = file.getPath();
  // A copy in the "bin" directory of `homeDir` takes precedence over the program found in the
  // path.
  if ((flags & useCopy) != 0) {
    File copy(config_.homeDir() + "/bin/" + file.getName());
    if (copy.exists()) path = copy.getPath();
  }
  // A program with neither flag, such as sox, is not tested here: its path is stored whether or
  // not the file exists.
  if ((flags & (useCopy | rootCheck)) != 0) {
    if (simulation) {
      // The virtual drive's programs and our own need no root rights; they must be there.
      if (!File(path).exists()) throw Exception("Cannot find %s.", path.c_str());
    } else {
      checkRootProgram(path);
    }
  }
  // Reached only when the tests above passed; after a failure the item keeps its earlier active
  // value.
  config_.setActiveValue(itemName, path);
  log_.log(2, emptyString + itemName + " = " + path);
}

// Decides from owner, group and mode whether the configured user can start the program with root's
// rights. A daemon running as root needs only that the file exists.
void EnvironmentChecks::checkRootProgram(const String& path) const {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    throw Exception("Cannot find %s.", path.c_str());
  }
  if (config_.uid() == 0) return;
  const String config = config_.configFile();
  // The set-user-ID bit gives root's rights only if root owns the file, so both are required.
  if (st.st_uid != 0 || (st.st_mode & S_ISUID) == 0) {
    Exception e("Cannot run %s as root.", path.c_str());
    e.setHint(
        "Try one of\n<ul>\n<li>run<br>[chown root.%s %s<br>\nchmod 4750 %s]</li>\n<li>set "
        "<b>user=root</b> in %s</li></ul>",
        config_.group().c_str(), path.c_str(), path.c_str(), config.c_str());
    throw e;
  }
  // The user must also be allowed to execute it. Mode 4750 passes only if the file's group is the
  // configured one; 4755 passes for any group.
  if (((st.st_mode & S_IXGRP) != 0 && st.st_gid == config_.gid()) || (st.st_mode & S_IXOTH) != 0)
    return;
  Exception e("Cannot run %s as root.", path.c_str());
  // The program itself is set up properly here and only the group differs, so the hint proposes
  // the file's own group.
  e.setHint(
      "Try one of\n<ul>\n<li>set <b>group=%s</b> in %s</li>\n<li>set <b>user=root</b> in "
      "%s</li></ul>",
      Config::groupNameOf(st.st_gid).c_str(), config.c_str(), config.c_str());
  throw e;
}

// Checks the configuration directory, the accounts file, the logs and the spool in this order. The
// first failure is thrown with a hint containing the command that changes the owner.
void EnvironmentChecks::checkPermissions() const {
  const String userName = config_.user();
  const String groupName = config_.group();
  const String config = config_.configFile();
  const uid_t u = config_.uid();
  const gid_t g = config_.gid();
  auto chownHint = [&](const String& path) {
    return String(formatLimitedF(4096, "Try\n<ul>\n<li>run<br>[chown %s %s]</li></ul>",
                                 userName.c_str(), path.c_str()));
  };
  if (!checkAccess(config_.configDir(), u, g, 0)) {
    Exception e("configDir %s is not read and writable by user %s / group %s.",
                config_.configDir().c_str(), userName.c_str(), groupName.c_str());
    e.setHintText(chownHint(config_.configDir()));
    throw e;
  }
  // A fresh installation has no accounts file yet; the server creates it in the directory
  // just checked. One that exists must be the server's to read and write.
  if (File(config_.accountsFile()).exists() && !checkAccess(config_.accountsFile(), u, g, 1024)) {
    Exception e("accountsFile %s is not read and writable by user %s / group %s.",
                config_.accountsFile().c_str(), userName.c_str(), groupName.c_str());
    e.setHintText(chownHint(config_.accountsFile()));
    throw e;
  }
  const String log(config_.logDir());
  if (!checkAccess(log, u, g, 1024)) {
    Exception e("logDir %s or a file below it is not read and writable by user %s / group %s.",
                log.c_str(), userName.c_str(), groupName.c_str());
    e.setHint(
        "Try one of\n<ul>\n<li>change <b>logDir</b> in %s</li>\n<li>run<br>[chown %s %s "
        "-R]</li></ul>",
        config.c_str(), userName.c_str(), log.c_str());
    throw e;
  }
  const String spool = config_.spoolDir();
  // The spool is tested for ownership, not merely for access: files there that the user can write
  // but doesn't own still fail.
  if (!checkOwner(spool, u)) {
    Exception e("spoolDir %s or a file below it is not owned by user %s.", spool.c_str(),
                userName.c_str());
    e.setHint(
        "Try one of\n<ul>\n<li>change <b>spoolDir</b> in %s</li>\n<li>run<br>[chown %s %s "
        "-R]</li></ul>",
        config.c_str(), userName.c_str(), spool.c_str());
    throw e;
  }
}
