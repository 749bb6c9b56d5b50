// The drive tests' configuration directory (support/PrivateConfigDir.h).
#include <cstdio>
#include <filesystem>
#include <string>

#include "DriveTestSupport.h"
#include "support/PrivateConfigDir.h"

namespace drivetest {

std::string configDir() { return privateConfigDir(); }

}  // namespace drivetest
