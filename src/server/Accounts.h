// The accounts file: one "name:hash:mail" line per user, and the work of the account commands.
#pragma once

#include <atomic>

#include "core/Mutex.h"
#include "core/String.h"

/// The accounts of the server, kept in one text file that is read afresh by every operation
/// (an administrator may edit it at any time). Each line is "name:hash:mail"; no field holds a
/// ":" (each is written with ":" replaced by "_", and names are looked up the same way); a line
/// whose name begins with "#" is a comment that rewrites copy unchanged; an account whose hash
/// field is empty does not exist.
///
/// Hashes are made with the system's preferred crypt method and a random salt. A stored hash of
/// the traditional 11-character form (written without its two salt characters) is checked with
/// the salt "qz" put back in front, so old files keep working.
///
/// Thread safety: every public operation holds `mutex_` for its whole duration, so an append
/// never interleaves with a rewrite. `newAccount` runs the mail program without the lock.
class Log;

class Accounts {
 public:
  /// Size of the field buffers the operations use among themselves.
  static constexpr int kFieldSize = 1024;

  /// `path` is the accounts file; nothing is read or created here. Records go to `log`.
  Accounts(const String& path, Log& log);
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  /// The accounts file this object works on.
  const String& path() const { return path_; }

  /// Finds the first line, not a comment, whose name field equals `userName` (exact; only
  /// the first 1023 bytes of a line count, the rest is no line of its own) and yields its
  /// hash and mail fields, each cut to `size` - 1 bytes; both are empty when there is none.
  /// Throws "Cannot open <path>." and, for `size` below 20, "Accounts::getByID: size = <size>.".
  void getByID(const String& userName, String& passwordHash, String& mailAddress, int size)
      EXCLUDES(mutex_);
  /// Appends "name:hash:mail" (":" replaced by "_" in each), after a line feed when the
  /// file's last line has none. Throws "ID already in use." when the name has an account,
  /// "Cannot write to the accounts file." when appending fails.
  void add(const String& userName, const String& passwordHash, const String& mailAddress)
      EXCLUDES(mutex_);
  /// Checks the clear `password` against the account of `userName` and returns the stored
  /// hash. Throws "Unknown user." or "Invalid password.".
  String login(const String& userName, const String& password) EXCLUDES(mutex_);
  /// Stores a fresh hash of the clear `newPassword` for `userName`, keeping its mail address.
  /// A name without an account leaves the file unchanged.
  void changePassword(const String& userName, const String& newPassword) EXCLUDES(mutex_);
  /// Deletes the account's line.
  void remove(const String& userName) EXCLUDES(mutex_);
  /// Rewrites the file with the line of `userName` (not a comment) replaced by `newLine` (which
  /// ends with a line feed), or dropped when `newLine` is empty; every other line is kept
  /// whole and ends with a line feed. The new file is synced to disk and renamed over the
  /// old one. Throws "Cannot open <path>.", "Cannot create <path>." and, when the new file
  /// cannot be written completely, "Cannot write to the accounts file." (the old file stays).
  void replace(const String& userName, const String& newLine) EXCLUDES(mutex_);

  /// The whole of the command "newAccount": checks the name and the mail address, invents a
  /// password, stores the account and mails the password with "mail -s 'Pyrelink Account'
  /// <address>" (found through PATH, no shell). When the mail cannot be sent the account is
  /// removed again and "Sending an eMail to <address> failed." is thrown.
  void newAccount(const String& userName, const String& mailAddress) EXCLUDES(mutex_);

  /// Throws "reserved user name" for names of the server's own files in the log directory
  /// (where each user gets a directory): "CDinfos", "archive", "bin", "connects", "lineStr",
  /// "log", "projects", "sessions", "vlog", names holding ".log" or ".vlog" and rotated logs
  /// beginning with "log." or "vlog."; "invalid user name" for names holding "-", ":", "/",
  /// "\", "..", or control characters.
  static void checkUserName(const String& userName);
  /// Throws "invalid mail address" for an address that is empty, begins with "-", or holds
  /// blanks or control characters (it is handed to the mail program as an argument).
  static void checkMailAddress(const String& mailAddress);
  /// A new hash of `password`: the preferred crypt method with a random salt. Throws
  /// "cannot hash the password" when the system cannot make one.
  static String hashPassword(const String& password);
  /// Whether `password` matches the stored hash `stored` (either form, see the class).
  static bool checkPassword(const String& password, const String& stored);
  /// Eight capital letters from the system's unpredictable random source.
  static String inventPassword();

 private:
  void getByIDLocked(const String& userName, String& passwordHash, String& mailAddress, int size)
      REQUIRES(mutex_);
  void replaceLocked(const String& userName, const String& newLine) REQUIRES(mutex_);
  /// Runs the mail program; false when it cannot be started or does not end with status 0.
  bool mailPassword(const String& userName, const String& password,
                    const String& mailAddress) const;

  const String path_;
  Log& log_;
  /// Serialises every operation on the file (the file is what it guards, so no member is
  /// GUARDED_BY it; the helpers that touch the file REQUIRE it).
  Mutex mutex_;
};
