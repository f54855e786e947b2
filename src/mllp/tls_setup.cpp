/*
 * Checks that the TLS file options fit together before a context is made, so a mismatched set
 * fails with a message naming the flags.
 */
#include "mllp/mllp.h"

#include <string>

namespace segsift {
namespace {

// The line for a certificate given without its key or the other way round.
MaybeError checkPair(const std::string& cert, const std::string& key) {
  if (!cert.empty() && key.empty())
    return Error{"tls: -tls-cert needs -tls-key"};
  if (cert.empty() && !key.empty())
    return Error{"tls: -tls-key needs -tls-cert"};
  return std::nullopt;
}

TlsContextResult prefixed(TlsContextResult r) {
  if (r.Err) r.Err->Msg.insert(0, "tls: ");
  return r;
}

}  // namespace

TlsContextResult setUpServerTls(const TlsServerFiles& f) {
  if (f.Cert.empty() && f.Key.empty() && f.ClientCA.empty()) {
    return TlsContextResult{};
  }
  if (MaybeError err = checkPair(f.Cert, f.Key)) {
    return TlsContextResult{nullptr, err};
  }
  // checkPair has passed, so an empty Cert means Key is empty too and only ClientCA was given.
  if (f.Cert.empty()) {
    return TlsContextResult{
        nullptr, Error{"tls: -tls-client-ca needs -tls-cert and -tls-key"}};
  }
  return prefixed(makeServerTls(f));
}

TlsContextResult setUpClientTls(const TlsClientFiles& f) {
  // Unlike the server side, giving no files still goes on to makeClientTls.
  if (MaybeError err = checkPair(f.Cert, f.Key)) {
    return TlsContextResult{nullptr, err};
  }
  return prefixed(makeClientTls(f));
}

}  // namespace segsift
