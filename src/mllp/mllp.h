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

#include "error.h"
#include "os/os.h"

namespace segsift {

// Runs the capture listener; returns only by ending the process.
[[noreturn]] void cmdCapture(const std::vector<std::string>& words);

// Runs the send command on the words after its name; returns 0, 1 or 2.
int cmdSend(const std::vector<std::string>& words);

// ---- framing

// The largest block payload a reader accepts; a peer that never ends its
// block cannot make the payload grow without bound.
inline constexpr size_t kMaxPayloadBytes = size_t{64} << 20;

struct [[nodiscard]] FrameResult {
  std::string Payload;
  MaybeError Err;
};

// Reads the next block from r and returns its payload. Fails with the
// reader's error unchanged (kind EndOfStream at the end of the stream), or
// with an error naming the limit once the payload grows past limit.
FrameResult readFrame(Reader& r, size_t limit = kMaxPayloadBytes);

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
};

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
// acknowledging every block; closes fd.
void handleConn(CaptureShared& s, int fd);

// Returns the pause after an accept failure for want of resources, given the
// previous pause (0 for none): 5 ms, doubling, at most 1 s.
int64_t nextAcceptPause(int64_t prevNanos);

// Accepts connections and hands each to a handler thread; returns after
// maxConns accepts (accepted or not), or never when maxConns is negative.
// accept and pause are the system's calls unless a test swaps them.
void acceptLoop(CaptureShared& s, const std::function<AcceptResult()>& accept,
                const std::function<void(int64_t nanos)>& pause,
                int64_t maxConns);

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
};

// Sends the messages of the files under operands over fd, printing a line
// per message through out and an error through err; returns the exit status
// (0 or 1) and writes the totals line unless an error stopped the run. A
// positive TimeoutNanos also bounds each write that makes no progress. With
// NoAck, replies are read and dropped while sending, and after the last
// message the sending side is shut down and the run waits for the peer to
// close, at most TimeoutNanos, before the totals line.
int sendAll(int fd, const std::vector<std::string>& operands,
            const SendOptions& opt,
            const std::function<void(std::string_view line)>& out,
            const std::function<void(std::string_view line)>& err);

}  // namespace segsift
