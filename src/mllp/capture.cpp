#include "mllp/mllp.h"

#include <memory>
#include <string>

#include "cli/cli.h"
#include "os/os.h"

namespace segsift {
namespace {

constexpr int64_t kFirstPause = 5'000'000;        // 5 ms
constexpr int64_t kLongestPause = 1'000'000'000;  // 1 s

// A line that cannot go to standard output is reported and the run goes on:
// the files and ACKs are what matter.
void printLine(std::string_view line, bool toErr) {
  if (toErr) {
    errWriteNow(line);
    return;
  }
  if (MaybeError err = outWriteNow(line)) {
    errWriteNow("write: " + err->Msg + "\n");
  }
}

// Takes the next number and returns its path.
std::string takeNumber(CaptureShared& s) {
  std::lock_guard<std::mutex> lock(s.Mu);
  ++s.Counter;
  return capturePath(s.Dir, s.Counter);
}

// Reports whether a block complete now comes too late to be stored: the
// process is stopping and its grace is over.
bool tooLate(const CaptureShared& s) {
  return s.Stopping.load() && monoNanos() >= s.Stop.GraceEnd.load();
}

// Waits for the handlers after a stop: until none is left, or the grace is
// over and no complete block is still being stored. Returns false when a
// second signal came first.
bool drain(CaptureShared& s, int signalFd) {
  for (;;) {
    if (s.Live.load() == 0) return true;
    if (monoNanos() >= s.Stop.GraceEnd.load() && s.Storing.load() == 0) {
      return true;
    }
    if (waitReadable(signalFd, 10'000'000) && takeByte(signalFd)) return false;
  }
}

// Opens the connection's byte stream: the TLS handshake when the listener
// wants it. Reports a failure and returns false; the caller closes fd.
bool openStream(CaptureShared& s, int fd, Conn& c) {
  c = Conn{fd, nullptr};
  if (s.Tls == nullptr) return true;
  ConnResult t = acceptTls(s.Tls, fd, monoNanos() + s.HandshakeNanos);
  if (t.Err) {
    // A client that goes before saying anything is not worth a line.
    if (t.Err->Kind != ErrorKind::EndOfStream) {
      s.Print("tls: " + t.Err->Msg + "\n", true);
    }
    return false;
  }
  c = t.C;
  return true;
}

// Reports how a connection's stream ended, unless the peer just closed it
// or stopping ended it (between blocks, or a block cut off by the end of the
// grace): those are not failures of the connection.
void reportEnd(CaptureShared& s, const Error& err) {
  ErrorKind k = err.Kind;
  if (k == ErrorKind::EndOfStream || k == ErrorKind::Stopped ||
      (k == ErrorKind::TimedOut && s.Stopping.load())) {
    return;
  }
  s.Print((k == ErrorKind::Tls ? "tls: " : "read: ") + err.Msg + "\n", true);
}

// Reads a plain connection's first bytes. Returns false, having reported
// why, when the stream failed or the client opened with a TLS handshake
// (which would otherwise wait for an answer for ever).
bool startPlain(CaptureShared& s, Reader& r) {
  if (MaybeError err = fillReader(r)) {
    reportEnd(s, *err);
    return false;
  }
  std::string_view first(r.Buf.data() + r.Pos, r.End - r.Pos);
  if (static_cast<unsigned char>(first[0]) != 0x16 || !startsTlsRecord(first)) {
    return true;
  }
  s.Print("read: read " + peerAddress(r.Fd) +
              ": client speaks TLS; capture needs -tls-cert and -tls-key to "
              "serve it\n",
          true);
  return false;
}

}  // namespace

void enterGate(FairGate& g) {
  std::unique_lock<std::mutex> lock(g.Mu);
  if (g.Free > 0 && g.Queue.empty()) {
    --g.Free;
    return;
  }
  FairGate::Waiter w;
  g.Queue.push_back(&w);
  w.Cv.wait(lock, [&w] { return w.Go; });
}

void leaveGate(FairGate& g) {
  std::lock_guard<std::mutex> lock(g.Mu);
  if (g.Queue.empty()) {
    ++g.Free;
    return;
  }
  // The slot passes straight to the first waiter, so none can overtake it.
  FairGate::Waiter* w = g.Queue.front();
  g.Queue.pop_front();
  w->Go = true;
  w->Cv.notify_one();
}

int64_t startCount(const std::string& dir) {
  ListResult entries = listDirectory(dir);
  if (entries.Err) return 0;
  return static_cast<int64_t>(entries.Entries.size());
}

std::string capturePath(std::string_view dir, int64_t n) {
  std::string name = std::to_string(n);
  if (name.size() < 6) name.insert(0, 6 - name.size(), '0');
  name += ".hl7";
  return joinPath(dir, name);
}

MaybeError startHandler(std::function<void()> fn) {
  return startThread(std::move(fn), kHandlerStackBytes);
}

StoreResult storeMessage(CaptureShared& s, std::string_view payload) {
  std::string path = takeNumber(s);
  PendingFile f;
  // The file is written out of sight and named only when complete, so a
  // reader of the directory never sees part of a message, and a process
  // killed meanwhile leaves no numbered file.
  for (;;) {
    enterGate(s.Files);
    MaybeError err = writePending(f, s.Dir, path, payload, 0644);
    leaveGate(s.Files);
    if (!err) break;
    if (err->Kind != ErrorKind::Exists) return StoreResult{path, err};
    path = takeNumber(s);
  }
  // Names are given exclusively: a name that exists (left from an earlier
  // run, or put there by someone else) is never replaced; its number is
  // skipped, so numbers stay unique and increasing.
  for (;;) {
    enterGate(s.Files);
    MaybeError err = publishPending(f, path);
    leaveGate(s.Files);
    if (!err) break;
    if (err->Kind != ErrorKind::Exists) return StoreResult{path, err};
    path = takeNumber(s);
  }
  // Under -sync, the data and then the name are flushed before the ACK. The
  // file is named first so that one journal commit can cover both where the
  // file system commits them together.
  if (MaybeError err = closePublished(f, path, s.Sync)) {
    return StoreResult{path, err};
  }
  if (s.Sync) {
    if (MaybeError err = flushDirShared(s.Flusher, s.Dir)) {
      // Not known to be on the disk: not stored, as far as the sender can
      // tell, so it must not stay to be taken for a stored one.
      (void)removeFile(path);
      return StoreResult{path, err};
    }
  }
  return StoreResult{std::move(path), std::nullopt};
}

void handleConn(CaptureShared& s, int fd) {
  Conn c;
  if (!openStream(s, fd, c)) {
    closeFd(fd);
    return;
  }
  Reader r = makeReader(c);
  if (s.Stop.Fd >= 0) r.Stop = &s.Stop;
  if (c.Tls == nullptr && !startPlain(s, r)) {
    closeConn(c);
    return;
  }
  for (;;) {
    FrameResult f = readFrame(r, s.MaxMessage, &s.Budget);
    if (f.Err) {
      reportEnd(s, *f.Err);
      break;
    }
    s.Storing.fetch_add(1);
    if (tooLate(s)) {
      s.Storing.fetch_sub(1);
      releaseBytes(s.Budget, f.Held);
      break;
    }
    StoreResult st = storeMessage(s, f.Payload);
    if (st.Err) {
      s.Print("write: " + st.Err->Msg + "\n", true);
    } else {
      s.Print("saved " + st.Path + "\n", false);
    }
    // A message that was not stored is not acknowledged as accepted.
    std::string ack = frame(buildACK(f.Payload, st.Err ? "AE" : "AA"));
    releaseBytes(s.Budget, f.Held);
    f.Payload = std::string();
    // A peer that has gone shows up at the next read; nothing to report here.
    (void)writeConn(c, ack);
    s.Storing.fetch_sub(1);
    if (s.Stopping.load()) break;  // between blocks now
  }
  closeConn(c);
}

int64_t nextAcceptPause(int64_t prevNanos) {
  if (prevNanos <= 0) return kFirstPause;
  if (prevNanos >= kLongestPause / 2) return kLongestPause;
  return prevNanos * 2;
}

void acceptLoop(CaptureShared& s, const std::function<FdResult()>& accept,
                const std::function<void(int64_t nanos)>& pause,
                int64_t maxConns) {
  int64_t pauseNanos = 0;
  for (int64_t n = 0; maxConns < 0 || n < maxConns; ++n) {
    FdResult a = accept();
    if (a.Err && a.Err->Kind == ErrorKind::Stopped) return;
    if (a.Err) {
      // Out of descriptors or memory, the same accept would fail again at
      // once: wait for handlers to give some back instead of spinning.
      if (a.Err->Kind == ErrorKind::OutOfResources) {
        pauseNanos = nextAcceptPause(pauseNanos);
        pause(pauseNanos);
      }
      continue;
    }
    pauseNanos = 0;
    int fd = a.Fd;
    s.Live.fetch_add(1);
    MaybeError err = s.Start([&s, fd] {
      handleConn(s, fd);
      s.Live.fetch_sub(1);  // last touch of s: a test may free it after this
    });
    if (err) {
      closeFd(fd);
      s.Print("thread: " + err->Msg + "\n", true);
      s.Live.fetch_sub(1);
    }
  }
}

int serveCapture(const CaptureOptions& opt) {
  if (MaybeError err = makeDirs(opt.Out, 0755)) {
    errWriteNow(err->Msg + "\n");
    return 1;
  }
  int listenFd = opt.ListenFd;
  if (listenFd < 0) {
    FdResult l = listenTCP(opt.Port);
    if (l.Err) {
      errWriteNow(l.Err->Msg + "\n");
      return 1;
    }
    listenFd = l.Fd;
  }
  FdResult sig = catchStopSignals();
  PipeResult notice = makePipe();
  if (sig.Err || notice.Err) {
    errWriteNow((sig.Err ? sig.Err : notice.Err)->Msg + "\n");
    return 1;
  }
  printLine("capturing MLLP on :" + std::to_string(opt.Port) + " -> " +
                opt.Out + "\n",
            false);

  // Shared by the handlers for the life of the process; never freed, since
  // handlers may still run when the process ends.
  auto* s = new CaptureShared;
  s->Dir = opt.Out;
  s->Print = printLine;
  s->Start = startHandler;
  s->Sync = opt.Sync;
  s->MaxMessage = static_cast<size_t>(opt.MaxMessage);
  s->Budget.Limit = opt.MaxBuffered;
  s->Stop.Fd = notice.Read;
  s->Counter = startCount(opt.Out);
  s->Tls = opt.Tls;

  int sigFd = sig.Fd;
  acceptLoop(
      *s, [listenFd, sigFd] { return acceptConn(listenFd, sigFd); },
      [sigFd](int64_t nanos) { (void)waitReadable(sigFd, nanos); }, -1);
  (void)takeByte(sigFd);
  closeFd(listenFd);
  s->Stop.GraceEnd.store(monoNanos() + kStopGraceNanos);
  s->Stopping.store(true);
  putByte(notice.Write);
  return drain(*s, sigFd) ? 0 : 1;
}

void cmdCapture(const std::vector<std::string>& words) {
  OptionSet set;
  set.Name = "capture";
  addSize(set, "max-buffered", kMaxBufferedBytes,
          "memory for the unfinished blocks of all connections together");
  addSize(set, "max-message", static_cast<int64_t>(kMaxPayloadBytes),
          "largest block payload accepted");
  addText(set, "out", "./capture", "output directory");
  addInt(set, "port", 6661, "listen port");
  addSwitch(set, "sync",
            "flush each message to stable storage before acknowledging it");
  addText(set, "tls-cert", "",
          "PEM certificate chain, leaf first; with -tls-key the listener "
          "speaks TLS only");
  addText(set, "tls-client-ca", "",
          "PEM CAs that every client's certificate must chain to");
  addText(set, "tls-key", "", "PEM private key of -tls-cert");
  parseOrExit(set, words);
  ignoreSigpipe();
  TlsContextResult tls = setUpServerTls(
      TlsServerFiles{textOpt(set, "tls-cert"), textOpt(set, "tls-key"),
                     textOpt(set, "tls-client-ca")});
  if (tls.Err) {
    errWriteNow(tls.Err->Msg + "\n");
    exitProcess(2);
  }
  raiseFileLimit();
  CaptureOptions opt;
  opt.Tls = tls.Ctx;
  opt.Port = intOpt(set, "port");
  opt.Out = textOpt(set, "out");
  opt.Sync = switchOpt(set, "sync");
  opt.MaxBuffered = sizeOpt(set, "max-buffered");
  opt.MaxMessage = sizeOpt(set, "max-message");
  // Handlers may still be running: end without exit handlers.
  exitNow(serveCapture(opt));
}

}  // namespace segsift
