// The permission walks of the configuration check: may a user read and write a tree, does
// a user own it.
#pragma once

#include <sys/types.h>

#include "core/String.h"

/// Whether `uid` (with group `gid`) may read and write `path` by its mode bits: the owner's
/// bits when it owns the file, else the group's when the file has group `gid`, else the
/// others'. A directory is walked `depth` levels down (0: only itself), every entry but "."
/// and ".." checked the same way; the first failure ends the walk. Links are followed. False
/// when a path cannot be examined or a directory cannot be opened.
bool checkAccess(const String& path, uid_t uid, gid_t gid, int depth);

/// Whether `path` and everything below it is owned by `uid`. Links are not followed (a link
/// must be owned by `uid` itself). False when a path cannot be examined.
bool checkOwner(const String& path, uid_t uid);
