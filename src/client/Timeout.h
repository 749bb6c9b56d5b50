// How long the kiln client waits for a server.
#pragma once

#include "client/Credentials.h"

/// Seconds that kiln gives each connect, each reply line, each send and each page: the
/// value of KILN_TIMEOUT, or kDefaultTimeout when it is not set. A wait for a drive or a
/// disc is not limited. Throws with a message for the user when the value is no number of
/// seconds from 1 to kMaxTimeout.
int timeoutSetting(const EnvLookup& env);

constexpr int kDefaultTimeout = 300;
constexpr int kMaxTimeout = 86400;
