#include "os/os.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

namespace segsift {

struct TlsContext {
  SSL_CTX* Ctx = nullptr;
  bool Insecure = false;
};

struct TlsSession {
  SSL* Ssl = nullptr;
  std::string Addr;     // the peer, read once: a reset socket may not tell
  bool Broken = false;  // a fatal error was met: no close_notify then
  std::string Failure;  // why, when replies that were dropped said so
};

namespace {

constexpr char kMllpStart = 0x0B;

// A fatal unexpected_message alert in a TLS 1.2 record: what a plain MLLP
// client gets back, so that a client able to tell can say the listener
// speaks TLS instead of waiting for an ACK.
constexpr char kAlertRecord[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x0A};

std::string errnoText(int err) {
  std::string text = sysError("", "", err).Msg;
  return text.substr(2);  // drop the ': ' of the empty operation
}

// Returns the reason of the first queued OpenSSL error of this thread, or
// fallback when none is queued, and empties the queue.
std::string takeReason(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  if (ERR_SYSTEM_ERROR(e)) return errnoText(ERR_GET_REASON(e));
  const char* r = ERR_reason_error_string(e);
  if (r != nullptr) return r;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

enum class Wait { Ready, TimedOut, Failed, Stopped };

// Waits until fd is ready for events or deadline (monoNanos, 0 for none)
// passes, or stopFd (when not -1) becomes readable first; err gets errno on
// failure.
Wait waitReady(int fd, short events, int64_t deadline, int& err,
               int stopFd = -1) {
  for (;;) {
    int ms = -1;
    if (deadline != 0) {
      int64_t now = monoNanos();
      if (now >= deadline) return Wait::TimedOut;
      // Rounded up so that poll never wakes before the deadline.
      int64_t left = (deadline - now + 999999) / 1000000;
      ms = static_cast<int>(std::min<int64_t>(left, INT_MAX));
    }
    pollfd p[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    int rc = ::poll(p, stopFd >= 0 ? 2 : 1, ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return Wait::Failed;
    }
    if (rc == 0) continue;
    // Bytes that have come are read first, even when stopping.
    return p[0].revents != 0 ? Wait::Ready : Wait::Stopped;
  }
}

// The outcome of one OpenSSL call run to its end.
struct SslOutcome {
  int N = 0;                    // what the call returned
  int SslErr = SSL_ERROR_NONE;  // SSL_get_error of a failure
  Wait W = Wait::Ready;         // TimedOut or Failed: the wait ended it
  int Errno = 0;                // errno of the failure
};

// Runs op (SSL_accept, SSL_connect, SSL_read or SSL_write on a non-blocking
// socket) again each time the socket is ready as OpenSSL asks, until it
// succeeds, fails for good or the deadline passes. The error queue is left
// for the caller to read.
template <typename Op>
SslOutcome runSsl(SSL* ssl, int fd, int64_t deadline, Op op, int stopFd = -1) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int n = op();
    if (n > 0) return SslOutcome{n};
    int saved = errno;
    int e = SSL_get_error(ssl, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      int err = 0;
      Wait w = waitReady(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                         deadline, err, stopFd);
      if (w != Wait::Ready) return SslOutcome{n, e, w, err};
      continue;
    }
    return SslOutcome{n, e, Wait::Ready, saved};
  }
}

// Returns why a handshake failed: the verify result's text when checking
// the peer's certificate failed, else OpenSSL's reason.
std::string handshakeReason(SSL* ssl, const SslOutcome& o,
                            const std::string& name) {
  unsigned long e = ERR_peek_error();
  if (e != 0 && ERR_GET_LIB(e) == ERR_LIB_SSL &&
      ERR_GET_REASON(e) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) {
      ERR_clear_error();
      std::string text = "certificate verify failed: ";
      text += X509_verify_cert_error_string(v);
      if (v == X509_V_ERR_HOSTNAME_MISMATCH ||
          v == X509_V_ERR_IP_ADDRESS_MISMATCH) {
        text += " (expected " + name + ")";
      }
      return text;
    }
  }
  // The end of the stream reads as a clean end, or as a system error
  // without errno, since unexpected ends are not treated as errors.
  bool ended = o.SslErr == SSL_ERROR_ZERO_RETURN ||
               (o.SslErr == SSL_ERROR_SYSCALL && o.Errno == 0);
  if (e == 0 && ended) return "connection closed during the handshake";
  if (e == 0 && o.SslErr == SSL_ERROR_SYSCALL) return errnoText(o.Errno);
  return takeReason("handshake failed");
}

// The error of a TLS read or write that failed: op is "read" or "write".
Error ioError(TlsSession& t, std::string_view op, const SslOutcome& o) {
  std::string where = std::string(op) + " " + t.Addr;
  if (o.W == Wait::TimedOut) {
    return Error{where + ": timed out", ErrorKind::TimedOut};
  }
  if (o.W == Wait::Failed) return sysError(where, "", o.Errno);
  if (o.W == Wait::Stopped) {
    return Error{where + ": stopped", ErrorKind::Stopped};
  }
  if (o.SslErr == SSL_ERROR_ZERO_RETURN) {
    return Error{"EOF", ErrorKind::EndOfStream};
  }
  t.Broken = true;
  if (o.SslErr == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    if (o.Errno == 0) return Error{"EOF", ErrorKind::EndOfStream};
    return sysError(where, "", o.Errno);
  }
  return Error{t.Addr + ": " + takeReason("TLS failure"), ErrorKind::Tls};
}

// Reads what is queued on a session whose write failed; returns the
// failure it gives when that comes from the TLS layer.
std::optional<Error> pendingAlert(TlsSession& t) {
  char buf[256];
  ERR_clear_error();
  int n = SSL_read(t.Ssl, buf, sizeof buf);
  if (n > 0 || SSL_get_error(t.Ssl, n) != SSL_ERROR_SSL) {
    ERR_clear_error();
    return std::nullopt;
  }
  t.Broken = true;
  return Error{t.Addr + ": " + takeReason("TLS failure"), ErrorKind::Tls};
}

// Returns the monoNanos time nanos from now, or 0 (no bound) when nanos is
// not positive.
int64_t boundAfter(int64_t nanos) {
  if (nanos <= 0) return 0;
  int64_t d = 0;
  if (__builtin_add_overflow(monoNanos(), nanos, &d)) d = INT64_MAX;
  return d;
}

// Reads and drops what the peer has sent so far, without waiting; marks
// the drain ended at the end of the stream or on a failure, whose reason a
// TLS failure leaves in t.Failure for the next write to report.
void dropPending(TlsSession& t, Drain& d) {
  if (d.Buf.empty()) d.Buf.resize(4096);
  int cap = static_cast<int>(std::min<size_t>(d.Buf.size(), INT_MAX));
  while (!d.Ended) {
    ERR_clear_error();
    int n = SSL_read(t.Ssl, d.Buf.data(), cap);
    if (n > 0) continue;
    int e = SSL_get_error(t.Ssl, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
    d.Ended = true;
    if (e == SSL_ERROR_SSL) {
      t.Broken = true;
      t.Failure = takeReason("TLS failure");
    }
    ERR_clear_error();
  }
}

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Answers a plain MLLP client with a TLS alert and reads away what it sent,
// so that closing does not reset the connection before it reads the alert.
void refusePlain(int fd) {
  (void)::send(fd, kAlertRecord, sizeof kAlertRecord,
               MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  for (int i = 0; i < 256; ++i) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
  }
}

// Reads every PEM certificate in data; an empty list means there is none.
// Fails with OpenSSL's reason for a certificate that does not parse.
MaybeError readCerts(const std::string& path, const std::string& data,
                     std::vector<X509*>& certs) {
  ERR_clear_error();
  BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  if (bio == nullptr) return Error{path + ": " + takeReason("out of memory")};
  for (;;) {
    X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (c != nullptr) {
      // OpenSSL works out a certificate's extensions on first use, under
      // the certificate's lock but read by other threads without it; done
      // here, before any session shares it, no handshake writes it later.
      (void)X509_check_purpose(c, -1, 0);
      certs.push_back(c);
      continue;
    }
    unsigned long e = ERR_peek_last_error();
    BIO_free(bio);
    // The end of the text reads as "no start line".
    if (ERR_GET_LIB(e) == ERR_LIB_PEM &&
        ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
      return std::nullopt;
    }
    return Error{path + ": " + takeReason("bad certificate")};
  }
}

void freeCerts(std::vector<X509*>& certs) {
  for (X509* c : certs)
    X509_free(c);
  certs.clear();
}

struct [[nodiscard]] CertsResult {
  std::vector<X509*> Certs;  // the caller frees them with freeCerts
  MaybeError Err;
};

// Reads the PEM certificates of a file; at least one must be there.
CertsResult loadCerts(const std::string& path) {
  CertsResult r;
  ReadResult f = readFile(path);
  if (f.Err) {
    r.Err = f.Err;
    return r;
  }
  r.Err = readCerts(path, f.Data, r.Certs);
  if (!r.Err && r.Certs.empty()) {
    r.Err = Error{path + ": no PEM certificate found"};
  }
  if (r.Err) freeCerts(r.Certs);
  return r;
}

// The password callback of a key read: there is no password to give, so
// being asked means the key is encrypted.
int refusePassword(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

struct [[nodiscard]] KeyResult {
  EVP_PKEY* Key = nullptr;
  MaybeError Err;
};

KeyResult loadKey(const std::string& path) {
  ReadResult f = readFile(path);
  if (f.Err) return KeyResult{nullptr, f.Err};
  ERR_clear_error();
  KeyResult r;
  BIO* bio = BIO_new_mem_buf(f.Data.data(), static_cast<int>(f.Data.size()));
  if (bio != nullptr) {
    bool asked = false;
    r.Key = PEM_read_bio_PrivateKey(bio, nullptr, refusePassword, &asked);
    BIO_free(bio);
    if (asked) {
      EVP_PKEY_free(r.Key);
      r.Key = nullptr;
      r.Err = Error{path +
                    ": the key is encrypted; decrypt it first, e.g. with "
                    "'openssl pkey -in " +
                    path + " -out key.pem'"};
    }
  }
  bool hasKeyBlock = f.Data.find("PRIVATE KEY-----") != std::string::npos;
  // The key's bytes go no further than this buffer.
  OPENSSL_cleanse(f.Data.data(), f.Data.size());
  if (!r.Key && !r.Err) {
    // OpenSSL's decoders say "unsupported" for a file without any key.
    if (!hasKeyBlock) {
      ERR_clear_error();
      r.Err = Error{path + ": no PEM private key found"};
    } else {
      r.Err = Error{path + ": " + takeReason("bad private key")};
    }
  }
  return r;
}

// Puts the certificate chain of certPath (leaf first) and the key of
// keyPath into ctx.
MaybeError useCertAndKey(SSL_CTX* ctx, const std::string& certPath,
                         const std::string& keyPath) {
  CertsResult c = loadCerts(certPath);
  if (c.Err) return c.Err;
  MaybeError err;
  ERR_clear_error();
  if (SSL_CTX_use_certificate(ctx, c.Certs[0]) != 1) {
    err = Error{certPath + ": " + takeReason("certificate refused")};
  }
  for (size_t i = 1; !err && i < c.Certs.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, c.Certs[i]) != 1) {
      err = Error{certPath + ": " + takeReason("chain certificate refused")};
    }
  }
  if (!err) {
    KeyResult k = loadKey(keyPath);
    if (k.Err) {
      err = k.Err;
    } else if (X509_check_private_key(c.Certs[0], k.Key) != 1) {
      ERR_clear_error();
      err = Error{keyPath + ": the key does not match the certificate in " +
                  certPath};
    } else if (SSL_CTX_use_PrivateKey(ctx, k.Key) != 1) {
      err = Error{keyPath + ": " + takeReason("key refused")};
    }
    EVP_PKEY_free(k.Key);
  }
  freeCerts(c.Certs);
  return err;
}

// Makes ctx trust the CAs of path; names, when given, gets their subjects.
MaybeError addTrust(SSL_CTX* ctx, const std::string& path,
                    STACK_OF(X509_NAME) * names) {
  CertsResult c = loadCerts(path);
  if (c.Err) return c.Err;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  MaybeError err;
  for (X509* cert : c.Certs) {
    if (X509_STORE_add_cert(store, cert) != 1) {
      err = Error{path + ": " + takeReason("CA certificate refused")};
      break;
    }
    if (names != nullptr) {
      sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(cert)));
    }
  }
  freeCerts(c.Certs);
  return err;
}

TlsContextResult newContext(const SSL_METHOD* method) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (ctx == nullptr) {
    return TlsContextResult{nullptr, Error{takeReason("out of memory")}};
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_security_level(ctx, 2);
  // A peer that closes without close_notify reads as the end of the
  // stream: blocks carry their own ends, so a cut shows as a partial block.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                               SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(
      ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // One read takes what has arrived, not a record header and then its body.
  SSL_CTX_set_read_ahead(ctx, 1);
  auto* t = new TlsContext;
  t->Ctx = ctx;
  return TlsContextResult{t, std::nullopt};
}

TlsContextResult failContext(TlsContext* t, Error err) {
  freeTls(t);
  return TlsContextResult{nullptr, std::move(err)};
}

// Strips the brackets of an IPv6 literal as -host takes it.
std::string bareHost(std::string_view name) {
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  return std::string(name);
}

bool isIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Points ssl at the server's name: SNI for a DNS name, never for an address,
// and the certificate check against the one or the other.
MaybeError setServerName(SSL* ssl, const std::string& host, bool check) {
  bool ip = isIPLiteral(host);
  if (!ip && !host.empty() &&
      SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    return Error{takeReason("bad server name")};
  }
  if (!check) return std::nullopt;
  if (ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return Error{"bad IP address " + host};
    }
    return std::nullopt;
  }
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, host.c_str()) != 1) {
    return Error{"bad server name " + host};
  }
  return std::nullopt;
}

ConnResult handshakeFailure(SSL* ssl, const std::string& addr,
                            const SslOutcome& o, const std::string& name) {
  ConnResult r;
  if (o.W == Wait::TimedOut) {
    r.Err =
        Error{addr + ": handshake not finished in time", ErrorKind::TimedOut};
  } else if (o.W == Wait::Failed) {
    r.Err = Error{addr + ": " + errnoText(o.Errno), ErrorKind::Tls};
  } else {
    r.Err = Error{addr + ": " + handshakeReason(ssl, o, name), ErrorKind::Tls};
  }
  ERR_clear_error();
  SSL_free(ssl);
  return r;
}

ConnResult startedSession(SSL* ssl, int fd, std::string addr) {
  auto* t = new TlsSession;
  t->Ssl = ssl;
  t->Addr = std::move(addr);
  return ConnResult{Conn{fd, t}, std::nullopt};
}

}  // namespace

TlsContextResult makeServerTls(const TlsServerFiles& f) {
  TlsContextResult r = newContext(TLS_server_method());
  if (r.Err) return r;
  SSL_CTX* ctx = r.Ctx->Ctx;
  // A listener's many idle connections give their record buffers back; a
  // client, with its one connection, keeps them and saves the allocations.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  if (MaybeError err = useCertAndKey(ctx, f.Cert, f.Key)) {
    return failContext(r.Ctx, *err);
  }
  if (!f.ClientCA.empty()) {
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    if (MaybeError err = addTrust(ctx, f.ClientCA, names)) {
      sk_X509_NAME_pop_free(names, X509_NAME_free);
      return failContext(r.Ctx, *err);
    }
    SSL_CTX_set_client_CA_list(ctx, names);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       nullptr);
  }
  return r;
}

TlsContextResult makeClientTls(const TlsClientFiles& f) {
  TlsContextResult r = newContext(TLS_client_method());
  if (r.Err) return r;
  SSL_CTX* ctx = r.Ctx->Ctx;
  r.Ctx->Insecure = f.Insecure;
  if (!f.CA.empty()) {
    if (MaybeError err = addTrust(ctx, f.CA, nullptr)) {
      return failContext(r.Ctx, *err);
    }
  } else if (!f.Insecure && SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return failContext(r.Ctx,
                       Error{"system trust store: " + takeReason("not found")});
  }
  if (!f.Cert.empty() || !f.Key.empty()) {
    if (MaybeError err = useCertAndKey(ctx, f.Cert, f.Key)) {
      return failContext(r.Ctx, *err);
    }
  }
  SSL_CTX_set_verify(ctx, f.Insecure ? SSL_VERIFY_NONE : SSL_VERIFY_PEER,
                     nullptr);
  return r;
}

void freeTls(TlsContext* ctx) {
  if (ctx == nullptr) return;
  SSL_CTX_free(ctx->Ctx);
  delete ctx;
}

ConnResult acceptTls(TlsContext* ctx, int fd, int64_t deadline) {
  std::string addr = peerAddress(fd);
  setNonBlocking(fd);
  // A plain MLLP client starts with 0x0B; a TLS client never does.
  for (;;) {
    int err = 0;
    Wait w = waitReady(fd, POLLIN, deadline, err);
    if (w == Wait::TimedOut) {
      return ConnResult{Conn{}, Error{addr + ": handshake not finished in time",
                                      ErrorKind::TimedOut}};
    }
    if (w == Wait::Failed) {
      return ConnResult{Conn{},
                        Error{addr + ": " + errnoText(err), ErrorKind::Tls}};
    }
    char first = 0;
    ssize_t n = ::recv(fd, &first, 1, MSG_PEEK);
    if (n == 0) return ConnResult{Conn{}, Error{"EOF", ErrorKind::EndOfStream}};
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return ConnResult{Conn{},
                        Error{addr + ": " + errnoText(errno), ErrorKind::Tls}};
    }
    if (first == kMllpStart) {
      refusePlain(fd);
      return ConnResult{
          Conn{}, Error{addr + ": client sent plain MLLP to a TLS listener",
                        ErrorKind::Tls}};
    }
    break;
  }
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx->Ctx);
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
    SSL_free(ssl);
    return ConnResult{Conn{}, Error{addr + ": " + takeReason("out of memory"),
                                    ErrorKind::Tls}};
  }
  SslOutcome o = runSsl(ssl, fd, deadline, [ssl] { return SSL_accept(ssl); });
  if (o.N != 1) return handshakeFailure(ssl, addr, o, "");
  return startedSession(ssl, fd, std::move(addr));
}

ConnResult connectTls(TlsContext* ctx, int fd, std::string_view name,
                      int64_t deadline) {
  std::string addr = peerAddress(fd);
  std::string host = bareHost(name);
  setNonBlocking(fd);
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx->Ctx);
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
    SSL_free(ssl);
    return ConnResult{Conn{}, Error{addr + ": " + takeReason("out of memory"),
                                    ErrorKind::Tls}};
  }
  if (MaybeError err = setServerName(ssl, host, !ctx->Insecure)) {
    SSL_free(ssl);
    return ConnResult{Conn{}, Error{addr + ": " + err->Msg, ErrorKind::Tls}};
  }
  SslOutcome o = runSsl(ssl, fd, deadline, [ssl] { return SSL_connect(ssl); });
  if (o.N != 1) return handshakeFailure(ssl, addr, o, host);
  return startedSession(ssl, fd, std::move(addr));
}

MaybeError fillTlsReader(Reader& r) {
  TlsSession& t = *r.Tls;
  int stopFd = r.Stop != nullptr ? r.Stop->Fd : -1;
  // With nothing buffered a read would only find the socket empty: wait
  // first, and save a system call per block.
  if (SSL_has_pending(t.Ssl) == 0) {
    int err = 0;
    Wait w = waitReady(r.Fd, POLLIN, r.Deadline, err, stopFd);
    if (w != Wait::Ready) return ioError(t, "read", SslOutcome{0, 0, w, err});
  }
  int cap = static_cast<int>(std::min<size_t>(r.Buf.size(), INT_MAX));
  SslOutcome o = runSsl(
      t.Ssl, r.Fd, r.Deadline,
      [&] { return SSL_read(t.Ssl, r.Buf.data(), cap); }, stopFd);
  if (o.N > 0) {
    r.End = static_cast<size_t>(o.N);
    return std::nullopt;
  }
  return ioError(t, "read", o);
}

MaybeError writeConn(const Conn& c, std::string_view data, int64_t stallNanos,
                     Drain* drop) {
  if (c.Tls == nullptr) return writeBounded(c.Fd, data, stallNanos, drop);
  TlsSession& t = *c.Tls;
  int64_t deadline = boundAfter(stallNanos);
  while (!data.empty()) {
    if (drop != nullptr) dropPending(t, *drop);
    if (!t.Failure.empty()) {
      return Error{t.Addr + ": " + t.Failure, ErrorKind::Tls};
    }
    int chunk = static_cast<int>(std::min<size_t>(data.size(), INT_MAX));
    ERR_clear_error();
    errno = 0;
    int n = SSL_write(t.Ssl, data.data(), chunk);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      deadline = boundAfter(stallNanos);
      continue;
    }
    SslOutcome o{n, SSL_get_error(t.Ssl, n), Wait::Ready, errno};
    if (o.SslErr == SSL_ERROR_WANT_WRITE || o.SslErr == SSL_ERROR_WANT_READ) {
      short events = o.SslErr == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
      if (drop != nullptr && !drop->Ended) events |= POLLIN;
      o.W = waitReady(c.Fd, events, deadline, o.Errno);
      if (o.W == Wait::Ready) continue;
      return ioError(t, "write", o);
    }
    // A peer that refuses the session after the handshake (TLS 1.3 judges
    // the client's certificate then) sends an alert and resets the
    // connection; the alert, still queued, says why.
    if (o.SslErr == SSL_ERROR_SYSCALL && o.Errno != 0) {
      if (std::optional<Error> alert = pendingAlert(t)) return *alert;
    }
    Error e = ioError(t, "write", o);
    // The end of the stream while writing is a failure to write.
    if (e.Kind == ErrorKind::EndOfStream) {
      e = Error{"write " + t.Addr + ": connection closed by the peer"};
    }
    return e;
  }
  return std::nullopt;
}

void endSending(const Conn& c) {
  if (c.Tls != nullptr && !c.Tls->Broken) {
    ERR_clear_error();
    (void)SSL_shutdown(c.Tls->Ssl);  // sends close_notify; no wait
    ERR_clear_error();
  }
  shutdownWrite(c.Fd);
}

void closeConn(Conn& c) {
  if (c.Tls != nullptr) {
    if (!c.Tls->Broken) {
      ERR_clear_error();
      (void)SSL_shutdown(c.Tls->Ssl);  // sends close_notify; no wait
    }
    ERR_clear_error();
    SSL_free(c.Tls->Ssl);
    delete c.Tls;
  }
  closeFd(c.Fd);
  c = Conn{};
}

}  // namespace segsift
