/*
 * Checks the TLS side of the os layer, from recognising a TLS record and building contexts out of
 * PEM files to handshakes, deadlines and bulk data over loopback sockets. Where both ends must act
 * at once, the server runs in a second thread and the client in the test's own, and what the
 * server saw is read after the join. Where one end stays silent or has already sent its bytes, a
 * single thread plays both. Expected error texts are compared in full, so they depend on OpenSSL's
 * wording as well as on the os layer's.
 */
#include "os/os.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "mllp/test_util.h"
#include "os/test_tls.h"

namespace segsift {
namespace {

using testutil::Ctx;
using testutil::Fd;
using testutil::localPort;
using testutil::pkiFile;
using testutil::tenSeconds;

// Replaces each P/ in text with the certificate directory.
std::string withPki(std::string text) {
  const std::string dir = testutil::testPki() + "/";
  // The search goes on behind the inserted directory, which may itself contain "P/" and would
  // otherwise be replaced again without end. With dir "/tmp/P/", "open P/a" becomes "open
  // /tmp/P/a" and the search resumes at "a". A "P/" that ends a longer word matches too, so test
  // texts must not hold one for another purpose.
  for (size_t at = text.find("P/"); at != std::string::npos;
       at = text.find("P/", at + dir.size())) {
    text.replace(at, 2, dir);
  }
  return text;
}

// Returns the reason of an error that reads 'ADDR: reason'.
std::string reasonOf(const Error& e) {
  size_t at = e.Msg.find(": ");
  return at == std::string::npos ? e.Msg : e.Msg.substr(at + 2);
}

// A loopback listener on a port picked by the system.
struct Listen {
  Fd Sock;
  int64_t Port = -1;
  Listen() {
    // Port 0 asks the system for a free port, so the real number has to be read back from the
    // socket afterwards.
    FdResult l = listenTCP(0);
    // ASSERT_* cannot be used in a constructor because it expands to a return with a void
    // expression. The message after << is evaluated only on failure, when Err is set.
    EXPECT_FALSE(l.Err) << l.Err->Msg;
    Sock.V = l.Fd;
    Port = localPort(l.Fd);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(Port); }
};

TEST(Tls, StartsTlsRecord) {
  struct Case {
    std::string bytes;
    bool want;
  };
  // Literals with zero bytes are given a length. Built from the pointer alone, the alert would end
  // after three bytes and the ClientHello would lose its last one.
  const Case cases[] = {
      {std::string("\x16\x03\x01\x02\x00", 5), true},  // ClientHello
      {std::string("\x15\x03\x03\x00\x02", 5), true},  // alert
      {"\x16", true},
      {"\x0B"
       "MSH|",
       false},
      {std::string("\x16\x02", 2), false},
      {std::string("\x17\x03\x03", 3), false},  // data, never first
      {"", false},
  };
  for (const Case& c : cases) {
    // Most cases hold unprintable bytes; PrintToString escapes them so that a failure still tells
    // which case it was.
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(startsTlsRecord(c.bytes), c.want);
  }
}

// A failure must blame the one file at fault and leave no context behind. For a pair that does not
// match, that is the key, with the certificate mentioned after it.
TEST(Tls, FileErrorsNameTheFileAndWhy) {
  struct Case {
    std::string name;
    bool server;
    std::string cert, key, ca;  // P/ for the certificate directory
    std::string want;           // empty: the context is made
  };
  // The wanted texts carry P/ as the inputs do and pass through withPki too, since the messages
  // show full paths. "ee key too small" is OpenSSL's own text, where ee means the end-entity
  // certificate.
  const Case cases[] = {
      {"server", true, "P/server.pem", "P/server.key", "", ""},
      {"chain", true, "P/chain.pem", "P/chain.key", "P/ca.pem", ""},
      {"missing certificate", true, "P/none.pem", "P/server.key", "",
       "open P/none.pem: No such file or directory"},
      {"missing key", true, "P/server.pem", "P/none.key", "",
       "open P/none.key: No such file or directory"},
      {"a key for a certificate", true, "P/server.key", "P/server.key", "",
       "P/server.key: no PEM certificate found"},
      {"a certificate for a key", true, "P/server.pem", "P/server.pem", "",
       "P/server.pem: no PEM private key found"},
      {"encrypted key", true, "P/server.pem", "P/encrypted.key", "",
       "P/encrypted.key: the key is encrypted; decrypt it first, e.g. with "
       "'openssl pkey -in P/encrypted.key -out key.pem'"},
      {"key of another certificate", true, "P/server.pem", "P/client.key", "",
       "P/client.key: the key does not match the certificate in "
       "P/server.pem"},
      {"key too small for level 2", true, "P/small.pem", "P/small.key", "",
       "P/small.pem: ee key too small"},
      {"missing client CA", true, "P/server.pem", "P/server.key", "P/none.pem",
       "open P/none.pem: No such file or directory"},
      {"client CA without certificates", true, "P/server.pem", "P/server.key",
       "P/ca.key", "P/ca.key: no PEM certificate found"},
      {"client", false, "", "", "P/ca.pem", ""},
      {"client with certificate", false, "P/client.pem", "P/client.key",
       "P/ca.pem", ""},
      {"client, missing CA", false, "", "", "P/none.pem",
       "open P/none.pem: No such file or directory"},
      {"client, encrypted key", false, "P/server.pem", "P/encrypted.key",
       "P/ca.pem",
       "P/encrypted.key: the key is encrypted; decrypt it first, e.g. with "
       "'openssl pkey -in P/encrypted.key -out key.pem'"},
      {"client, key of another certificate", false, "P/client.pem",
       "P/server.key", "P/ca.pem",
       "P/server.key: the key does not match the certificate in "
       "P/client.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two structs order their files differently: the server takes certificate, key and CA, the
    // client takes CA, certificate and key, then the insecure flag. An empty name has no P/ to
    // replace and stays empty, which stands for a file not given.
    TlsContextResult r =
        c.server ? makeServerTls(TlsServerFiles{withPki(c.cert), withPki(c.key),
                                                withPki(c.ca)})
                 : makeClientTls(TlsClientFiles{withPki(c.ca), withPki(c.cert),
                                                withPki(c.key), false});
    // The context is handed over before any check, as both the continue and a failing ASSERT below
    // skip the rest of the body.
    Ctx hold(r.Ctx);
    if (c.want.empty()) {
      EXPECT_FALSE(r.Err) << r.Err->Msg;
      EXPECT_NE(r.Ctx, nullptr);
      continue;
    }
    // ASSERT rather than EXPECT, because the next line dereferences Err.
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->Msg, withPki(c.want));
    EXPECT_EQ(r.Ctx, nullptr);
  }
}

// What each side of one session met: the first failure of the handshake,
// a block's write or its read, as 'reason' (the address dropped).
struct Sides {
  // Empty means that this side met no failure, so a case that wants {} expects success on both
  // ends.
  std::string Client;
  std::string Server;
};

// Runs a handshake between the two contexts, the client checking name;
// then the client sends a block and the server answers it.
Sides exchange(TlsContext* server, TlsContext* client,
               const std::string& name) {
  Listen l;
  // Each thread writes only its own member, and the whole is read after the join, so no lock is
  // needed.
  Sides got;
  std::thread srv([&] {
    FdResult a = acceptConn(l.Sock.V);
    // Inside the lambda, ASSERT_* leaves only this thread's function; the client goes on in the
    // other thread.
    ASSERT_FALSE(a.Err) << a.Err->Msg;
    // After a failed handshake the descriptor is still the caller's to close; after a successful
    // one closeConn ends the session and the socket together. The client side below follows the
    // same rule.
    ConnResult t = acceptTls(server, a.Fd, tenSeconds());
    if (t.Err) {
      got.Server = reasonOf(*t.Err);
      closeFd(a.Fd);
      return;
    }
    Reader r = makeReader(t.C);
    r.Deadline = tenSeconds();
    MaybeError err = fillReader(r);
    if (!err) err = writeConn(t.C, "pong");
    if (err) got.Server = reasonOf(*err);
    closeConn(t.C);
  });
  FdResult d = dialTCP(l.addr());
  // EXPECT, because ASSERT_* returns without a value and this function must return Sides.
  EXPECT_FALSE(d.Err);
  ConnResult t = connectTls(client, d.Fd, name, tenSeconds());
  MaybeError err = t.Err;
  if (err) {
    closeFd(d.Fd);
  } else {
    // The first failure is kept and skips what follows. A rejection that arrives only after
    // connectTls has succeeded is thus still caught, by the write or by the read.
    err = writeConn(t.C, "ping");
    Reader r = makeReader(t.C);
    r.Deadline = tenSeconds();
    if (!err) err = fillReader(r);
    if (!err) {
      EXPECT_EQ(std::string(r.Buf.data(), r.End), "pong");
    }
    closeConn(t.C);
  }
  if (err) got.Client = reasonOf(*err);
  // The thread holds references to got and to the listener, so it must end before either goes out
  // of scope.
  srv.join();
  return got;
}

TEST(Tls, HandshakeChecks) {
  struct Case {
    std::string name;
    std::string cert, clientCA;  // server side; cert names the key too
    std::string clientCert;      // client side; trusts ca.pem
    bool insecure;
    std::string host;
    Sides want;
  };
  // In the failing cases the side that refuses reports the verification error and the other side
  // reports the alert it was sent. The sslv3 and tlsv1 prefixes belong to OpenSSL's fixed alert
  // texts and do not tell the protocol version of the session.
  const Case cases[] = {
      {"trusted, by name", "server", "", "", false, "localhost", {}},
      {"trusted, by IPv4 address", "server", "", "", false, "127.0.0.1", {}},
      {"trusted, by IPv6 address in brackets",
       "server",
       "",
       "",
       false,
       "[::1]",
       {}},
      {"chain through an intermediate",
       "chain",
       "",
       "",
       false,
       "localhost",
       {}},
      {"another CA",
       "other-server",
       "",
       "",
       false,
       "localhost",
       {"certificate verify failed: unable to get local issuer certificate",
        "tlsv1 alert unknown ca"}},
      {"expired",
       "expired",
       "",
       "",
       false,
       "localhost",
       {"certificate verify failed: certificate has expired",
        "sslv3 alert certificate expired"}},
      {"wrong name",
       "wrongname",
       "",
       "",
       false,
       "localhost",
       {"certificate verify failed: hostname mismatch (expected localhost)",
        "sslv3 alert bad certificate"}},
      {"address not in the certificate",
       "server",
       "",
       "",
       false,
       "127.0.0.2",
       {"certificate verify failed: IP address mismatch (expected 127.0.0.2)",
        "sslv3 alert bad certificate"}},
      {"insecure takes any certificate",
       "other-server",
       "",
       "",
       true,
       "wrong.example",
       {}},
      {"mutual, client certificate accepted",
       "server",
       "ca.pem",
       "client",
       false,
       "localhost",
       {}},
      // TLS 1.3 judges the client's certificate after the client's side of
      // the handshake is done: the client learns at its first exchange.
      {"mutual, no client certificate",
       "server",
       "ca.pem",
       "",
       false,
       "localhost",
       {"tlsv13 alert certificate required",
        "peer did not return a certificate"}},
      {"mutual, client certificate from another CA",
       "server",
       "ca.pem",
       "other-client",
       false,
       "localhost",
       {"tlsv1 alert unknown ca",
        "certificate verify failed: unable to get local issuer certificate"}},
  };
  // Writing to a socket whose peer has closed raises SIGPIPE, which would end the whole test
  // program. Ignored, the write returns an error that the case can compare.
  ignoreSigpipe();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ctx server(
        testutil::serverTls(c.cert + ".pem", c.cert + ".key", c.clientCA));
    // "client" becomes client.pem and client.key; an empty clientCert leaves both names empty, so
    // the client has no certificate to offer.
    TlsContextResult cr = makeClientTls(TlsClientFiles{
        pkiFile("ca.pem"),
        c.clientCert.empty() ? "" : pkiFile(c.clientCert + ".pem"),
        c.clientCert.empty() ? "" : pkiFile(c.clientCert + ".key"),
        c.insecure});
    ASSERT_FALSE(cr.Err) << cr.Err->Msg;
    Ctx client(cr.Ctx);
    Sides got = exchange(server.V, client.V, c.host);
    EXPECT_EQ(got.Client, c.want.Client);
    EXPECT_EQ(got.Server, c.want.Server);
  }
}

// Checks the part of the message that reasonOf drops elsewhere: the client's error starts with the
// address it dialed.
TEST(Tls, ErrorsNameThePeer) {
  Ctx server(testutil::serverTls("other-server.pem", "other-server.key"));
  Ctx client(testutil::clientTls());
  Listen l;
  std::thread srv([&] {
    FdResult a = acceptConn(l.Sock.V);
    ASSERT_FALSE(a.Err);
    ConnResult t = acceptTls(server.V, a.Fd, tenSeconds());
    ASSERT_TRUE(t.Err);
    EXPECT_EQ(t.Err->Kind, ErrorKind::Tls);
    closeFd(a.Fd);
  });
  FdResult d = dialTCP(l.addr());
  ASSERT_FALSE(d.Err);
  ConnResult t = connectTls(client.V, d.Fd, "localhost", tenSeconds());
  closeFd(d.Fd);
  // Joined ahead of the checks below, the first of which may return from the test.
  srv.join();
  ASSERT_TRUE(t.Err);
  EXPECT_EQ(t.Err->Kind, ErrorKind::Tls);
  EXPECT_EQ(t.Err->Msg, l.addr() +
                            ": certificate verify failed: unable to get local "
                            "issuer certificate");
}

// One thread is enough here, since the client's bytes already wait in the socket when acceptTls
// starts. Their first byte, 0x0B, opens an MLLP block and cannot begin a TLS record.
TEST(Tls, PlainClientIsToldInTls) {
  Ctx server(testutil::serverTls("server.pem", "server.key"));
  Listen l;
  // The kernel completes the connection from the listen queue, so dialing succeeds before
  // acceptConn is called.
  FdResult d = dialTCP(l.addr());
  ASSERT_FALSE(d.Err);
  Fd client(d.Fd);
  ASSERT_FALSE(writeFull(client.V,
                         "\x0B"
                         "MSH|^~\\&|plain\x1C\r"));
  FdResult a = acceptConn(l.Sock.V);
  ASSERT_FALSE(a.Err);
  Fd accepted(a.Fd);
  ConnResult t = acceptTls(server.V, a.Fd, tenSeconds());
  ASSERT_TRUE(t.Err);
  EXPECT_EQ(t.Err->Kind, ErrorKind::Tls);
  EXPECT_EQ(reasonOf(*t.Err), "client sent plain MLLP to a TLS listener");
  accepted.reset();
  // The client reads a TLS alert where it waits for its ACK.
  Reader r = makeReader(client.V);
  r.Deadline = tenSeconds();
  ASSERT_FALSE(fillReader(r));
  // An alert starts with 0x15, which startsTlsRecord accepts just as it does the 0x16 of a
  // handshake.
  EXPECT_TRUE(startsTlsRecord(std::string_view(r.Buf.data(), r.End)));
}

// Both ends are connected at TCP level, but only one starts a handshake, so nothing except the
// deadline can end it.
TEST(Tls, HandshakeDeadline) {
  struct Case {
    std::string name;
    bool serverSide;  // the side under test; the other stays silent
  };
  const Case cases[] = {{"silent client", true}, {"silent server", false}};
  const int64_t wait = 200'000'000;  // 200 ms
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ctx server(testutil::serverTls("server.pem", "server.key"));
    Ctx client(testutil::clientTls());
    Listen l;
    FdResult d = dialTCP(l.addr());
    ASSERT_FALSE(d.Err);
    Fd dialed(d.Fd);
    FdResult a = acceptConn(l.Sock.V);
    ASSERT_FALSE(a.Err);
    Fd accepted(a.Fd);
    // The deadline is a point on the monoNanos clock, not a duration. It is taken after the setup
    // so that making contexts and connecting does not use up the 200 ms.
    int64_t start = monoNanos();
    ConnResult t = c.serverSide
                       ? acceptTls(server.V, a.Fd, start + wait)
                       : connectTls(client.V, d.Fd, "localhost", start + wait);
    int64_t took = monoNanos() - start;
    ASSERT_TRUE(t.Err);
    EXPECT_EQ(t.Err->Kind, ErrorKind::TimedOut);
    EXPECT_EQ(reasonOf(*t.Err), "handshake not finished in time");
    // The lower bound shows that the call really waited; the upper one, 20 times 200 ms or 4 s,
    // leaves room for a slow machine.
    EXPECT_GE(took, wait);
    EXPECT_LT(took, 20 * wait);
  }
}

TEST(Tls, StreamsEveryByteBothWays) {
  ignoreSigpipe();
  Ctx server(testutil::serverTls("server.pem", "server.key"));
  Ctx client(testutil::clientTls());
  std::string data;
  // Makes 10 MiB, far more than one TLS record can carry. The i / 251 term keeps the pattern from
  // repeating every 256 bytes: byte 0 is 0, but byte 256 is (1792 + 1) & 0xFF = 1, so a lost or
  // swapped block shows.
  for (size_t i = 0; data.size() < (size_t{10} << 20); ++i) {
    data += static_cast<char>((i * 7 + i / 251) & 0xFF);
  }
  Listen l;
  // The server reads until the client's end (which comes without
  // close_notify), sends everything back and ends with close_notify. One
  // thread per session: a session is never used by two at once.
  std::thread srv([&] {
    FdResult a = acceptConn(l.Sock.V);
    ASSERT_FALSE(a.Err);
    ConnResult t = acceptTls(server.V, a.Fd, tenSeconds());
    ASSERT_FALSE(t.Err) << t.Err->Msg;
    Reader r = makeReader(t.C);
    r.Deadline = tenSeconds();
    std::string echo;
    for (;;) {
      MaybeError err = fillReader(r);
      if (err) {
        EXPECT_EQ(err->Kind, ErrorKind::EndOfStream) << err->Msg;
        break;
      }
      // Each fill replaces the one before, so everything from the start of Buf up to End is new.
      echo.append(r.Buf.data(), r.End);
    }
    // Nothing is echoed before the client has finished sending. The client can therefore write all
    // its data without reading, and neither side blocks the other with full buffers.
    EXPECT_FALSE(writeConn(t.C, echo));
    closeConn(t.C);
  });
  FdResult d = dialTCP(l.addr());
  ASSERT_FALSE(d.Err);
  ConnResult t = connectTls(client.V, d.Fd, "localhost", tenSeconds());
  ASSERT_FALSE(t.Err) << t.Err->Msg;
  EXPECT_FALSE(writeConn(t.C, data));
  // Closes only the sending direction, so the echo can still be read. Without it the server would
  // keep waiting for more input and the client for the echo, until a deadline passed.
  shutdownWrite(t.C.Fd);
  std::string got;
  Reader r = makeReader(t.C);
  r.Deadline = tenSeconds();
  MaybeError err;
  // The loop ends only through an error, so err is set when it is dereferenced below.
  while (!(err = fillReader(r))) {
    got.append(r.Buf.data(), r.End);
  }
  srv.join();
  EXPECT_EQ(err->Kind, ErrorKind::EndOfStream);
  EXPECT_EQ(err->Msg, "EOF");
  // EXPECT_EQ would print both 10 MiB strings on a mismatch; this prints their sizes.
  EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
  closeConn(t.C);
}

}  // namespace
}  // namespace segsift

namespace segsift {
namespace {

using testutil::Ctx;
using testutil::localPort;
using testutil::tenSeconds;

TEST(Tls, WriteThatMakesNoProgressTimesOut) {
  ignoreSigpipe();
  Ctx server(testutil::serverTls("server.pem", "server.key"));
  Ctx client(testutil::clientTls());
  FdResult l = listenTCP(0);
  ASSERT_FALSE(l.Err);
  testutil::Fd lf(l.Fd);
  std::string addr = "127.0.0.1:" + std::to_string(localPort(lf.V));
  // Set in the test's thread and polled in the server's, hence atomic.
  std::atomic<bool> done{false};
  // The server finishes its handshake and then reads nothing.
  std::thread srv([&] {
    FdResult a = acceptConn(lf.V);
    ASSERT_FALSE(a.Err);
    ConnResult t = acceptTls(server.V, a.Fd, tenSeconds());
    ASSERT_FALSE(t.Err) << t.Err->Msg;
    // Keeps the connection open until the write has given up. An earlier close would make it fail
    // for another reason than the timeout.
    EXPECT_TRUE(testutil::waitFor([&] { return done.load(); }));
    closeConn(t.C);
  });
  FdResult d = dialTCP(addr);
  ASSERT_FALSE(d.Err);
  ConnResult t = connectTls(client.V, d.Fd, "localhost", tenSeconds());
  ASSERT_FALSE(t.Err) << t.Err->Msg;
  const int64_t stall = 200'000'000;  // 200 ms
  int64_t start = monoNanos();
  // 64 MiB is meant to be far more than the socket buffers take, so the write gets stuck once they
  // are full. The time before that comes on top of the 200 ms, which is why only a lower bound is
  // checked.
  MaybeError err = writeConn(t.C, std::string(size_t{64} << 20, 'x'), stall);
  int64_t took = monoNanos() - start;
  // Releases the server's thread before the join, which would otherwise last until waitFor gave
  // up.
  done = true;
  srv.join();
  closeConn(t.C);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Kind, ErrorKind::TimedOut);
  EXPECT_EQ(err->Msg, "write " + addr + ": timed out");
  EXPECT_GE(took, stall);
}

}  // namespace
}  // namespace segsift
