// Certificates for a test's TLS server, made with the openssl command.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>

#include "FakeServer.h"
#include "support/TempDir.h"

// A test CA, certificates for 127.0.0.1 (signed by it, signed by it and expired, and two
// self-signed ones), made once with the openssl command.
class Certificates {
 public:
  Certificates() {
    const std::string d = dir_.path();
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    writeFile(dir_ / "ext", "subjectAltName=IP:127.0.0.1\n");
    std::string script = "cd " + d + " && openssl req -x509 " + key +
                         " -keyout ca.key -out ca.pem -days 2 -subj /CN=KilnTestCA";
    for (const char* name : {"self", "other"}) {
      script += std::string(" && openssl req -x509 ") + key + " -keyout " + name + ".key -out " +
                name + ".pem -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1";
    }
    script += " && openssl req " + key + " -keyout signed.key -out signed.csr -subj /CN=127.0.0.1";
    for (const auto& [name, days] : {std::pair{"signed", "2"}, std::pair{"expired", "-1"}}) {
      script += std::string(" && openssl x509 -req -in signed.csr -CA ca.pem -CAkey ca.key -out ") +
                name + ".pem -days " + days + " -extfile ext";
    }
    script += " && cp signed.key expired.key";
    ok_ = std::system(("(" + script + ") >" + d + "/openssl.log 2>&1").c_str()) == 0;
  }
  bool ok() const { return ok_; }
  std::string log() const { return readFile(dir_ / "openssl.log"); }
  std::string ca() const { return dir_ / "ca.pem"; }
  FakeServer::Tls tls(const std::string& name) const {
    return FakeServer::Tls{dir_ / (name + ".pem"), dir_ / (name + ".key")};
  }
  /// What `openssl x509 -fingerprint -sha256` says of the certificate `name`.
  std::string fingerprint(const std::string& name) const {
    const std::string out = dir_ / (name + ".fp");
    if (std::system(
            ("openssl x509 -noout -fingerprint -sha256 -in " + dir_ / (name + ".pem") + " >" + out)
                .c_str()) != 0) {
      return "<none>";
    }
    std::string text = readFile(out);
    text = text.substr(text.find('=') + 1);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

 private:
  TempDir dir_;
  bool ok_ = false;
};
