#include "server/Accounts.h"

#include <crypt.h>
#include <errno.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/Exception.h"
#include "core/FileHandle.h"
#include "core/FileIO.h"
#include "core/Log.h"
#include "media/Mail.h"
#include "storage/Store.h"

namespace {

/// Lines of the file are read in pieces of at most this many bytes minus one.
constexpr int kLineSize = 1024;

/// One whole line of a stream at a time, however long (getline's buffer).
struct LineBuffer {
  char* data = nullptr;
  size_t capacity = 0;
  LineBuffer() = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  ~LineBuffer() { std::free(data); }
  /// The length of the next line with its line feed, or -1 at the end.
  ssize_t read(FILE* in) { return ::getline(&data, &capacity, in); }
};

/// No field of the file may hold the separator.
String withoutColons(const String& text) {
  std::string s = text.str();
  for (char& c : s) {
    if (c == ':') c = '_';
  }
  return String(s);
}

bool isControl(unsigned char c) { return c < 32 || c == 127; }

/// The crypt setting of a stored hash: the traditional form lost its salt when written.
std::string settingFor(const String& stored) {
  static const char kDesChars[] =
      "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  const std::string& s = stored.str();
  if (s.size() == 11 && s.find_first_not_of(kDesChars) == std::string::npos) return "qz" + s;
  return s;
}

/// crypt_r over a heap-allocated work area (it is too big for a thread's stack); empty when
/// the system returns one of its failure tokens.
std::string cryptWith(const char* password, const char* setting) {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* hash = crypt_r(password, setting, data.get());
  if (hash == nullptr || hash[0] == '*') return std::string();
  return std::string(hash);
}

}  // namespace

Accounts::Accounts(const String& path, Log& log) : path_(path), log_(log) {}

void Accounts::getByID(const String& userName, String& passwordHash, String& mailAddress,
                       int size) {
  MutexLock lock(mutex_);
  getByIDLocked(userName, passwordHash, mailAddress, size);
}

void Accounts::getByIDLocked(const String& userName, String& passwordHash, String& mailAddress,
                             int size) {
  if (size < 20) throw Exception("Accounts::getByID: size = %d.", size);
  passwordHash = "";
  mailAddress = "";
  FileHandle in(std::fopen(path_.c_str(), "re"));
  if (!in) throw Exception("Cannot open %s.", path_.c_str());
  char name[kLineSize];
  char hash[kLineSize];
  char mail[kLineSize];
  // Whole lines: the rest of a long line (a comment, say) is never read as a line of its own.
  // Comment lines are no accounts.
  LineBuffer line;
  while (line.read(in.get()) >= 0) {
    if (line.data[0] == '#') continue;
    if (std::sscanf(line.data, "%1023[^:]:%1023[^:]:%1023[^:\n]", name, hash, mail) != 3) continue;
    if (std::strcmp(name, userName.c_str()) != 0) continue;
    std::string h(hash);
    std::string m(mail);
    size_t limit = static_cast<size_t>(size - 1);
    if (h.size() > limit) h.resize(limit);
    if (m.size() > limit) m.resize(limit);
    passwordHash = String(h);
    mailAddress = String(m);
    return;
  }
}

void Accounts::add(const String& userName, const String& passwordHash, const String& mailAddress) {
  String name = withoutColons(userName);
  String hash = withoutColons(passwordHash);
  String mail = withoutColons(mailAddress);
  MutexLock lock(mutex_);
  String storedHash;
  String storedMail;
  getByIDLocked(name, storedHash, storedMail, kFieldSize);
  if (!storedHash.empty()) throw Exception("ID already in use.");
  FileHandle out(std::fopen(path_.c_str(), "a+e"));
  if (!out) throw Exception("Cannot write to the accounts file.");
  // A last line without its line feed (a hand edit) would take the new account into it.
  int n = 0;
  if (std::fseek(out.get(), -1, SEEK_END) == 0 && std::fgetc(out.get()) != '\n') {
    // Between a read and a write the stream must be positioned anew.
    n = std::fseek(out.get(), 0, SEEK_END) != 0 || std::fputc('\n', out.get()) == EOF ? -1 : 0;
  }
  if (n >= 0) {
    n = std::fprintf(out.get(), "%s:%s:%s\n", name.c_str(), hash.c_str(), mail.c_str());
  }
  bool written = n >= 0 && std::fflush(out.get()) == 0;
  if (std::fclose(out.release()) != 0) written = false;
  if (!written) throw Exception("Cannot write to the accounts file.");
}

String Accounts::login(const String& userName, const String& password) {
  String name = withoutColons(userName);
  MutexLock lock(mutex_);
  String storedHash;
  String storedMail;
  getByIDLocked(name, storedHash, storedMail, kFieldSize);
  if (storedHash.empty()) throw Exception("Unknown user.");
  if (!checkPassword(password, storedHash)) throw Exception("Invalid password.");
  return storedHash;
}

void Accounts::changePassword(const String& userName, const String& newPassword) {
  String name = withoutColons(userName);
  String hash = withoutColons(hashPassword(newPassword));
  MutexLock lock(mutex_);
  String storedHash;
  String mail;
  getByIDLocked(name, storedHash, mail, kFieldSize);
  replaceLocked(name, String(formatLimitedF(3 * kFieldSize + 4, "%s:%s:%s\n", name.c_str(),
                                            hash.c_str(), mail.c_str())));
}

void Accounts::remove(const String& userName) { replace(userName, String("")); }

void Accounts::replace(const String& userName, const String& newLine) {
  MutexLock lock(mutex_);
  replaceLocked(userName, newLine);
}

void Accounts::replaceLocked(const String& userName, const String& newLine) {
  String name = withoutColons(userName);
  std::string newPath = path_.str() + ".new";
  FileHandle in(std::fopen(path_.c_str(), "re"));
  if (!in) throw Exception("Cannot open %s.", path_.c_str());
  FileHandle out(std::fopen(newPath.c_str(), "we"));
  if (!out) throw Exception("Cannot create %s.", path_.c_str());

  // Whole lines, however long: a piece of a long line must never be taken for an account,
  // and every line is written back with its line feed, also a last one that had none.
  bool written = true;
  LineBuffer buffer;
  ssize_t length;
  while ((length = buffer.read(in.get())) >= 0) {
    std::string_view line(buffer.data, static_cast<size_t>(length));
    size_t colon = line.find(':');
    bool isAccount = !line.starts_with('#') && colon != std::string_view::npos &&
                     line.substr(0, colon) == name.view();
    if (isAccount) {
      if (!newLine.empty() && std::fputs(newLine.c_str(), out.get()) == EOF) written = false;
      continue;
    }
    if (std::fwrite(line.data(), 1, line.size(), out.get()) != line.size()) written = false;
    if (!line.ends_with('\n') && std::fputc('\n', out.get()) == EOF) written = false;
  }
  if (std::ferror(in.get())) written = false;
  in.reset();
  if (std::fflush(out.get()) != 0) written = false;
  // On disk before it replaces the old file: a power cut must not leave an empty one.
  if (::fsync(::fileno(out.get())) != 0) written = false;
  if (std::fclose(out.release()) != 0) written = false;
  // A short copy must not replace the file: that would lose accounts.
  if (!written) {
    ::unlink(newPath.c_str());
    throw Exception("Cannot write to the accounts file.");
  }
  if (std::rename(newPath.c_str(), path_.c_str()) != 0) {
    ::unlink(newPath.c_str());
    throw Exception("Cannot create %s.", path_.c_str());
  }
  syncDirectoryOf(path_.c_str());
}

void Accounts::newAccount(const String& userName, const String& mailAddress) {
  checkUserName(userName);
  checkMailAddress(mailAddress);
  String password = inventPassword();
  add(userName, hashPassword(password), mailAddress);
  // The lock is not held here: the mail program may take its time.
  if (!mailPassword(userName, password, mailAddress)) {
    try {
      remove(userName);
    } catch (const Exception& e) {
      log_.log(1, emptyString + "Accounts::newAccount: " + e.message);
    }
    throw Exception(emptyString + "Sending an eMail to " + mailAddress + " failed.");
  }
}

void Accounts::checkUserName(const String& userName) {
  // "unknown" is the name of every client that never identified itself.
  static const char* const kReserved[] = {"CDinfos", "archive",  "bin",      "connects", "lineStr",
                                          "log",     "projects", "sessions", "unknown",  "vlog"};
  for (const char* reserved : kReserved) {
    if (userName.equals(reserved)) throw Exception("reserved user name");
  }
  // Names of the log files and of their rotated copies ("log.old", "vlog.1").
  if (userName.indexOf(".log") >= 0 || userName.indexOf(".vlog") >= 0 ||
      userName.startsWith("log.") || userName.startsWith("vlog.")) {
    throw Exception("reserved user name");
  }
  // A name beginning with "#" would make its own line a comment, which rewrites pass over.
  if (userName.startsWith("#") || userName.indexOf('-') >= 0 || userName.indexOf(':') >= 0 ||
      userName.indexOf('/') >= 0 || userName.indexOf('\\') >= 0 || userName.indexOf("..") >= 0) {
    throw Exception("invalid user name");
  }
  // Every account needs ids of its own for its session directories.
  if (!Store::canOwnSessions(userName)) throw Exception("invalid user name");
  // A decoded argument may hold a line feed, which would add a line of its own to the file.
  for (char c : userName.str()) {
    if (isControl(static_cast<unsigned char>(c))) throw Exception("invalid user name");
  }
}

void Accounts::checkMailAddress(const String& mailAddress) {
  const std::string& s = mailAddress.str();
  bool valid = !s.empty() && s[0] != '-';
  for (char c : s) {
    if (c == ' ' || isControl(static_cast<unsigned char>(c))) valid = false;
  }
  if (!valid) throw Exception("invalid mail address");
}

String Accounts::hashPassword(const String& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(nullptr, 0, nullptr, 0, setting, sizeof setting) == nullptr) {
    throw Exception("cannot hash the password");
  }
  std::string hash = cryptWith(password.c_str(), setting);
  if (hash.empty()) throw Exception("cannot hash the password");
  return String(hash);
}

bool Accounts::checkPassword(const String& password, const String& stored) {
  if (stored.empty()) return false;
  std::string setting = settingFor(stored);
  std::string hash = cryptWith(password.c_str(), setting.c_str());
  return !hash.empty() && hash == setting;
}

String Accounts::inventPassword() {
  // 26 * 9 = 234: bytes from 234 up are thrown away, so every letter is equally likely.
  constexpr unsigned kLimit = 26 * 9;
  std::string password;
  unsigned char bytes[16];
  while (password.size() < 8) {
    ssize_t n = ::getrandom(bytes, sizeof bytes, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Exception("cannot invent a password");
    }
    for (ssize_t i = 0; i < n && password.size() < 8; ++i) {
      if (bytes[i] < kLimit) password += static_cast<char>('A' + bytes[i] % 26);
    }
  }
  return String(password);
}

bool Accounts::mailPassword(const String& userName, const String& password,
                            const String& mailAddress) const {
  std::string text = formatLimitedF(2 * kFieldSize + 32, "User: %s, Password: %s\n",
                                    userName.c_str(), password.c_str());
  return Mail::send(log_, "Pyrelink Account", mailAddress, text);
}
