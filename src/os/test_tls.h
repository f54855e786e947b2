#pragma once

// Certificates for the TLS tests, made by tests/tls/make_pki.sh with the
// openssl command once per test process, and a holder that frees a TLS
// context. Included by tests only.

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "gtest/gtest.h"
#include "os/os.h"
#include "os/test_dir.h"

namespace segsift::testutil {

// Returns the directory holding the test certificates and keys (the file
// names are listed in make_pki.sh), making them on the first call.
inline const std::string& testPki() {
  static TempDir dir;
  static const std::string pki = [] {
    std::string path = dir.path("pki");
    std::string cmd = "'" SEGSIFT_SOURCE_DIR "/tests/tls/make_pki.sh' '" +
                      path + "' >/dev/null 2>&1";
    // NOLINTNEXTLINE(concurrency-mt-unsafe): called before any thread
    if (std::system(cmd.c_str()) != 0) {
      throw std::runtime_error("make_pki.sh failed: " + cmd);
    }
    return path;
  }();
  return pki;
}

// Returns the path of a file of the test certificates.
inline std::string pkiFile(const std::string& name) {
  return testPki() + "/" + name;
}

// A TLS context freed when it goes out of scope.
struct Ctx {
  TlsContext* V = nullptr;
  Ctx() = default;
  explicit Ctx(TlsContext* v) : V(v) {}
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;
  ~Ctx() { freeTls(V); }
};

// Makes a listener's context from files of the test certificates
// (clientCA may be empty); a failure fails the test.
inline TlsContext* serverTls(const std::string& cert, const std::string& key,
                             const std::string& clientCA = "") {
  TlsContextResult r = makeServerTls(TlsServerFiles{
      pkiFile(cert), pkiFile(key), clientCA.empty() ? "" : pkiFile(clientCA)});
  EXPECT_FALSE(r.Err) << r.Err->Msg;
  return r.Ctx;
}

// Makes a client's context trusting ca.pem, with a client certificate when
// cert is given; a failure fails the test.
inline TlsContext* clientTls(const std::string& cert = "",
                             const std::string& key = "") {
  TlsContextResult r = makeClientTls(
      TlsClientFiles{pkiFile("ca.pem"), cert.empty() ? "" : pkiFile(cert),
                     key.empty() ? "" : pkiFile(key), false});
  EXPECT_FALSE(r.Err) << r.Err->Msg;
  return r.Ctx;
}

// Returns the absolute deadline ten seconds from now, for waits that
// should never run out.
inline int64_t tenSeconds() {
  return monoNanos() + int64_t{10} * 1'000'000'000;
}

}  // namespace segsift::testutil
