// The server tests' configuration directory (support/PrivateConfigDir.h).
#include <filesystem>
#include <string>

#include "ServerFixture.h"
#include "support/PrivateConfigDir.h"

namespace servertest {

std::string configDir() { return privateConfigDir(); }

}  // namespace servertest
