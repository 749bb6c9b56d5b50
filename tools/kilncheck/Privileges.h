// The root rights of a set-user-id Kilncheck: used for one thing, opening an optical drive the
// caller names, and given up for good before anything is read.
#pragma once

#include <string>

/// Opens `path` when it is an optical drive: a block device (as the caller sees the path, and
/// as the descriptor shows) that answers the CD-ROM capability request. Opened with the
/// rights the program has (root, installed set-user-id), read-only, without waiting for a
/// disc, by the path the caller's links lead to, itself no symbolic link. Returns the descriptor, or -1 for any other
/// path (which is then opened with the caller's own rights, or not at all).
int openOpticalDrive(const std::string& path);

/// Takes on the caller's real user and group ids as effective and saved ids too, and makes
/// sure root's cannot be had back. Returns false (the reason in `error`) when that fails.
bool dropRootForGood(std::string& error);
