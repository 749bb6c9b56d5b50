// The accounts file as an administrator may have edited it: lookups, a new account
// appended, a password line replaced and an account removed. Every line that is neither
// replaced nor removed survives a rewrite.
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "core/Exception.h"
#include "server/Accounts.h"

namespace {

std::string readAll(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "re")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::workDir() + "/accounts";
  const std::string before(reinterpret_cast<const char*>(data), size);
  if (!fuzz::writeBytes(path, data, size)) return 0;
  Accounts accounts{String(path), fuzz::log()};
  const bool hasCarol = before.find("carol") != std::string::npos;
  try {
    String hash;
    String mail;
    for (const char* name : {"bob", "", "#admin", "a_b"}) accounts.getByID(name, hash, mail, 20);
    accounts.add("carol", "HJvnexM7NAc", "carol@example.org");
    accounts.getByID("carol", hash, mail, 1024);
    // The appended account is found whatever the file ended with.
    if (!hasCarol && !hash.equals("HJvnexM7NAc")) std::abort();
    accounts.replace("carol", "carol:xyz:carol@example.org\n");
    accounts.remove("carol");
  } catch (const Exception&) {
    // "ID already in use." when the file has a carol already.
    return 0;
  }
  // Every other line survives, each ended by a line feed.
  std::string expected = before;
  if (!expected.empty() && expected.back() != '\n') expected += '\n';
  if (!hasCarol && readAll(path) != expected) std::abort();
  return 0;
}
