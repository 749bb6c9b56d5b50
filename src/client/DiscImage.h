// What kiln checks of an image it writes as it is and of a boot image, before the upload.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/Upload.h"

/// The bytes of the ISO 9660 image `path`. Throws one sentence that says what the file is
/// instead when it holds no ISO 9660 volume descriptor ("CD001" at byte 32769): a
/// directory, an empty or short file, a ZIP, gzip, xz, bzip2 or 7-Zip archive, or else a
/// file without the descriptor.
uint64_t checkImage(const std::string& path);

/// The name of the boot image `path` as the server takes it (leading slashes removed),
/// after looking it up among `items`, the tree to be burned. Throws, naming `path`, when
/// it has a component "..", when the tree holds no file of that name (a directory, or
/// something outside the tree), when the tree has a boot.catalog at the top (mkisofs puts
/// the boot catalog there in its place), when the file is empty, and when it is larger than a
/// no-emulation boot image may be (10485759 bytes) without being a hard-disk image with
/// exactly one partition, which is what mkisofs takes then. The three floppy sizes are
/// emulated floppies. A boot image within one of the names `linked` (the exported files
/// and directories the server links onto the disc) is left to the server, which finds it.
std::string checkBootImage(const std::vector<UploadItem>& items, const std::string& path,
                           const std::vector<std::string>& linked = {});

/// The largest boot image that is started without emulation; a larger one is a hard disk.
constexpr uint64_t kLargestNoEmulationBoot = 10485759;
