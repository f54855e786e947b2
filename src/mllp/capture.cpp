#include <memory>
#include <string>

#include "cli/cli.h"
#include "mllp/mllp.h"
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

StoreResult storeMessage(CaptureShared& s, std::string_view payload) {
  for (;;) {
    std::string path;
    {
      std::lock_guard<std::mutex> lock(s.Mu);
      ++s.Counter;
      path = capturePath(s.Dir, s.Counter);
    }
    // Files are created exclusively: a name that exists (left from an
    // earlier run, or put there by someone else) is never replaced; its
    // number is skipped, so numbers stay unique and increasing.
    enterGate(s.Files);
    MaybeError err = writeNewFile(path, payload, 0644);
    leaveGate(s.Files);
    if (err && err->Kind == ErrorKind::Exists) continue;
    return StoreResult{std::move(path), std::move(err)};
  }
}

void handleConn(CaptureShared& s, int fd) {
  Reader r = makeReader(fd);
  for (;;) {
    FrameResult f = readFrame(r);
    if (f.Err) {
      if (f.Err->Kind != ErrorKind::EndOfStream) {
        s.Print("read: " + f.Err->Msg + "\n", true);
      }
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
    // A peer that has gone shows up at the next read; nothing to report here.
    (void)writeFull(fd, ack);
  }
  closeFd(fd);
}

int64_t nextAcceptPause(int64_t prevNanos) {
  if (prevNanos <= 0) return kFirstPause;
  if (prevNanos >= kLongestPause / 2) return kLongestPause;
  return prevNanos * 2;
}

void acceptLoop(CaptureShared& s, const std::function<AcceptResult()>& accept,
                const std::function<void(int64_t nanos)>& pause,
                int64_t maxConns) {
  int64_t pauseNanos = 0;
  for (int64_t n = 0; maxConns < 0 || n < maxConns; ++n) {
    AcceptResult a = accept();
    if (a.Err) {
      // Out of descriptors or memory, the same accept would fail again at
      // once: wait for handlers to give some back instead of spinning.
      if (a.OutOfResources) {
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

void cmdCapture(const std::vector<std::string>& words) {
  OptionSet set;
  set.Name = "capture";
  addInt(set, "port", 6661, "listen port");
  addText(set, "out", "./capture", "output directory");
  parseOrExit(set, words);
  ignoreSigpipe();
  int64_t port = intOpt(set, "port");
  const std::string& out = textOpt(set, "out");

  if (MaybeError err = makeDirs(out, 0755)) {
    errWriteNow(err->Msg + "\n");
    exitProcess(1);
  }
  FdResult l = listenTCP(port);
  if (l.Err) {
    errWriteNow(l.Err->Msg + "\n");
    exitProcess(1);
  }
  printLine("capturing MLLP on :" + std::to_string(port) + " -> " + out + "\n",
            false);

  // Shared by the handlers for the life of the process; never freed, since
  // the process only ends from outside.
  auto* s = new CaptureShared;
  s->Dir = out;
  s->Print = printLine;
  s->Start = startThread;
  s->Counter = startCount(out);

  int listenFd = l.Fd;
  acceptLoop(
      *s, [listenFd] { return acceptConn(listenFd); }, sleepNanos, -1);
  exitProcess(1);  // not reached: the loop above never ends
}

}  // namespace segsift
