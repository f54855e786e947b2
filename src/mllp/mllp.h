#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "error.h"
#include "os/os.h"

namespace segsift {

// Runs the capture listener until SIGINT or SIGTERM; returns only by ending
// the process.
[[noreturn]] void cmdCapture(const std::vector<std::string>& words);

// Runs the send command on the words after its name; returns 0, 1 or 2.
int cmdSend(const std::vector<std::string>& words);

// ---- framing

// The largest block payload a reader accepts; a peer that never ends its
// block cannot make the payload grow without bound.
inline constexpr size_t kMaxPayloadBytes = size_t{64} << 20;

// The bytes that the unfinished blocks of all connections may hold together.
struct MemoryBudget {
  int64_t Limit = 0;
  std::atomic<int64_t> Used{0};
};

// Takes n bytes from the budget; returns false, taking nothing, when they
// would push the total past the limit.
bool reserveBytes(MemoryBudget& b, int64_t n);

// Gives n bytes back to the budget.
void releaseBytes(MemoryBudget& b, int64_t n);

struct [[nodiscard]] FrameResult {
  std::string Payload;
  MaybeError Err;
  int64_t Held = 0;  // bytes of the budget that Payload holds
};

// Reads the next block from r and returns its payload. Fails with the
// reader's error unchanged (kind EndOfStream at the end of the stream), or
// with an error naming the limit once the payload grows past limit. With a
// budget, the payload's buffer is taken from it as it grows; a block that
// would push it past its limit fails, and on success the caller holds Held
// bytes of it until it gives them back. With a stop notice,
// the reader fails with kind Stopped between blocks; a block under way may
// go on until the notice's GraceEnd.
FrameResult readFrame(Reader& r, size_t limit = kMaxPayloadBytes,
                      MemoryBudget* budget = nullptr);

// Wraps text into a block: 0x0B, text, 0x1C, 0x0D; never fails.
std::string frame(std::string_view text);

// ---- acknowledgements

// Returns the 14-digit stamp YYYYMMDDhhmmss of t.
std::string formatStamp(const LocalTime& t);

// Builds the ACK of a received message text with MSA-1 "AA", reading the
// local clock once; never fails.
std::string buildACK(std::string_view text);

// Builds the ACK of a received message text with the given acknowledgement
// code, reading the local clock once; never fails.
std::string buildACK(std::string_view text, std::string_view code);

// Builds the ACK of a received message text with the given code and time.
std::string buildACKAt(std::string_view text, std::string_view code,
                       const LocalTime& t);

// ---- capture pieces

// Lets at most Slots threads at a time through, in the order they came.
// Creating files in one directory is serialized by the file system, whose
// lock favours some waiters; under many connections at once that made some
// replies wait ten times longer than the rest. Queueing in arrival order
// bounds every wait by the length of the queue.
struct FairGate {
  struct Waiter {
    std::condition_variable Cv;
    bool Go = false;
  };
  std::mutex Mu;
  std::deque<Waiter*> Queue;
  int Free = 4;
};

// Waits for a slot of g, behind every thread that came before.
void enterGate(FairGate& g);

// Gives the slot back, letting the first thread in the queue through.
void leaveGate(FairGate& g);

// The default of -max-buffered: what all unfinished blocks hold together.
inline constexpr int64_t kMaxBufferedBytes = int64_t{1} << 30;

// How long a block under way when capture is told to stop may take to
// complete.
inline constexpr int64_t kStopGraceNanos = int64_t{5} * 1'000'000'000;

// The stack of a connection handler: what it needs, with room to spare (its
// deepest path builds an error text and parses the ACK's first segment), not
// the 8 MiB default, so that tens of thousands of idle connections cost
// little. Sanitizers make frames several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kHandlerStackBytes = size_t{1} << 20;
#else
inline constexpr size_t kHandlerStackBytes = size_t{128} << 10;
#endif
// How long capture gives a TLS client to finish its handshake, so that a
// peer that connects and stays silent cannot hold its connection open.
inline constexpr int64_t kHandshakeNanos = int64_t{30} * 1'000'000'000;

// State shared by every connection of one capture run.
struct CaptureShared {
  std::string Dir;      // output directory as typed; read only
  std::mutex Mu;        // guards Counter
  int64_t Counter = 0;  // number of the last file formed
  // Writes one whole line (ended by a line feed) to standard output, or to
  // standard error when toErr; must be safe from any thread.
  std::function<void(std::string_view line, bool toErr)> Print;
  // Starts a handler on a thread of its own.
  std::function<MaybeError(std::function<void()>)> Start;
  std::atomic<int64_t> Live{0};  // handlers still running
  FairGate Files;                // taken while a message's file is written
  bool Sync = false;             // flush file and directory before the ACK
  DirFlusher Flusher;            // shares directory flushes under Sync
  size_t MaxMessage = kMaxPayloadBytes;
  MemoryBudget Budget{kMaxBufferedBytes};
  // Set once capture is told to stop; Stop.Fd is -1 where it never is.
  StopNotice Stop;
  std::atomic<bool> Stopping{false};
  std::atomic<int64_t> Storing{0};  // complete blocks not yet answered
  // When set, every connection must speak TLS under these settings.
  TlsContext* Tls = nullptr;
  // How long a TLS client may take over its handshake.
  int64_t HandshakeNanos = kHandshakeNanos;
};

// Starts a connection handler on a detached thread with a stack of
// kHandlerStackBytes; fails when the thread cannot be made.
MaybeError startHandler(std::function<void()> fn);

// Returns the number of entries of every kind in dir, or 0 when it cannot be
// listed: the counter's start value.
int64_t startCount(const std::string& dir);

// Returns the path of the file numbered n in dir: "%06d.hl7" joined to dir.
std::string capturePath(std::string_view dir, int64_t n);

struct [[nodiscard]] StoreResult {
  std::string Path;
  MaybeError Err;
};

// Stores payload in a new file of s.Dir, taking the next number and skipping
// numbers whose name already exists; returns the path or the write error.
StoreResult storeMessage(CaptureShared& s, std::string_view payload);

// Serves one connection until its stream ends or fails, storing and
// acknowledging every block; closes fd. With s.Tls the connection's
// handshake comes first, bounded by s.HandshakeNanos; a failed one is
// reported as "tls: ADDR: reason". A plain listener refuses a client whose
// first bytes are a TLS handshake.
void handleConn(CaptureShared& s, int fd);

// Returns the pause after an accept failure for want of resources, given the
// previous pause (0 for none): 5 ms, doubling, at most 1 s.
int64_t nextAcceptPause(int64_t prevNanos);

// Accepts connections and hands each to a handler thread; returns after
// maxConns accepts (accepted or not), never when maxConns is negative, and
// at once when accept reports Stopped. accept and pause are the system's
// calls unless a test swaps them.
void acceptLoop(CaptureShared& s, const std::function<FdResult()>& accept,
                const std::function<void(int64_t nanos)>& pause,
                int64_t maxConns);

// The settings of one capture run.
struct CaptureOptions {
  int64_t Port = 6661;
  std::string Out = "./capture";
  bool Sync = false;
  int64_t MaxBuffered = kMaxBufferedBytes;
  int64_t MaxMessage = static_cast<int64_t>(kMaxPayloadBytes);
  int ListenFd = -1;  // a listening socket to serve instead of making one
  TlsContext* Tls = nullptr;  // every connection speaks TLS when set
};

// Runs capture: makes the output directory and the listener (printing the
// error and returning 1 when either fails), prints the start line and serves
// until SIGINT or SIGTERM. Then it stops accepting, closes the connections
// between blocks, gives blocks under way kStopGraceNanos to complete and
// returns 0; a second signal makes it return 1 at once.
int serveCapture(const CaptureOptions& opt);
// ---- TLS settings of the commands

// Makes capture's TLS context from its options; no context, and no error,
// when none is given. Errors are whole lines ("tls: ..."): a certificate
// without its key or the other way round, -tls-client-ca alone, or a file
// that makeServerTls refuses.
TlsContextResult setUpServerTls(const TlsServerFiles& f);

// Makes send's TLS context from its options; errors as setUpServerTls.
TlsContextResult setUpClientTls(const TlsClientFiles& f);

// ---- send pieces

// The outcome of one send run.
struct SendTotals {
  int64_t Sent = 0;
  int64_t Failed = 0;
};

// The settings of one send run.
struct SendOptions {
  bool NoAck = false;
  int64_t TimeoutNanos = 0;
  int64_t DelayNanos = 0;
  Progress* Shown = nullptr;  // a line of progress, when shown
};

struct SendReport;

// Sends the messages of the files under operands over c, printing a line
// per message through out and an error through err; returns the exit status
// (0 or 1) and writes the totals line unless an error stopped the run. A
// positive TimeoutNanos also bounds each write that makes no progress. With
// NoAck, replies are read and dropped while sending, and after the last
// message the sending side is shut down and the run waits for the peer to
// close, at most TimeoutNanos, before the totals line. A failure of the TLS
// session stops the run with "tls: ADDR: reason"; over a plain connection, a
// reply that begins a TLS record stops it with a line saying to use -tls.
// Records every message and the stop in rep when it is given.
int sendAll(const Conn& c, const std::vector<std::string>& operands,
            const SendOptions& opt,
            const std::function<void(std::string_view line)>& out,
            const std::function<void(std::string_view line)>& err,
            SendReport* rep = nullptr);

}  // namespace segsift
