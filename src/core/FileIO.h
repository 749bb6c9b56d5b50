// File-system helpers for files that peers name or that must survive a power cut.
#pragma once

#include <cstddef>
#include <string>

/// Opens `path` for reading only when it is a regular file (links followed), without ever
/// blocking in open(): a FIFO or a device named by a peer must not stall the thread. The
/// descriptor is close-on-exec and blocking. -1 with errno set otherwise (EINVAL when the
/// file is of another kind).
int openRegularFile(const char* path);

/// Flushes the directory that holds `path` to disk, so that a rename into it is durable.
/// Call after renaming a file that was fsync'ed before the rename. False when the directory
/// cannot be opened or synced; the rename itself stands either way.
bool syncDirectoryOf(const char* path);

/// Up to `size` bytes from the start of the file `path` (fewer when it is shorter). Throws
/// "cannot read PATH" with the reason when it cannot be opened.
std::string readFileStart(const std::string& path, size_t size);
