#include <cstdint>
#include <string>
#include <unordered_set>

#include "cli/cli.h"
#include "compare/compare.h"
#include "message/message.h"
#include "mllp/mllp.h"
#include "os/os.h"

namespace segsift {
namespace {

constexpr int64_t kDefaultTimeout = int64_t{30} * 1'000'000'000;

// Returns the absolute deadline timeout from now; never 0, which would mean
// no deadline at all.
int64_t deadlineAfter(int64_t timeout) {
  int64_t now = monoNanos();
  int64_t d = 0;
  if (__builtin_add_overflow(now, timeout, &d)) {
    d = timeout > 0 ? INT64_MAX : INT64_MIN;
  }
  return d == 0 ? -1 : d;
}

bool accepted(std::string_view code) { return code == "AA" || code == "CA"; }

// Returns MSH-10 of a message text.
std::string controlID(const std::string& msg) {
  Parsed p = parseMessage(msg);
  return std::string(getValue(p.Msg, p.D, Path{"MSH", 10, 0}));
}

// Ends the sending side and reads, dropping what comes, until the peer
// closes or timeout has passed. Closing at once with replies unread would
// make the system reset the connection, and the peer would lose what it
// had not read yet. Fails only with a read error that is neither of those.
MaybeError awaitPeerClose(Reader& r, int64_t timeout) {
  shutdownWrite(r.Fd);
  r.Deadline = deadlineAfter(timeout);
  for (;;) {
    MaybeError e = fillReader(r);
    if (!e) continue;
    r.Pos = r.End = 0;
    if (e->Kind == ErrorKind::EndOfStream || e->Kind == ErrorKind::TimedOut) {
      return std::nullopt;
    }
    return e;
  }
}

}  // namespace

int sendAll(int fd, const std::vector<std::string>& operands,
            const SendOptions& opt,
            const std::function<void(std::string_view line)>& out,
            const std::function<void(std::string_view line)>& err) {
  const Path kMsa1{"MSA", 1, 0};
  const Path kMsa2{"MSA", 2, 0};
  Reader r = makeReader(fd);
  SendTotals t;
  // Control IDs of earlier messages whose wait ended without a reply: a
  // reply naming one of them is that message's late reply, not this one's.
  std::unordered_set<std::string> unanswered;
  // Without waiting for replies they are still read, and dropped.
  Drain drop;

  for (const std::string& operand : operands) {
    FilesResult files = collectFiles(operand);
    if (files.Err) {
      err(files.Err->Msg + "\n");
      return 1;
    }
    for (const std::string& file : files.Files) {
      ReadResult rr = readFile(file);
      if (rr.Err) {
        err(rr.Err->Msg + "\n");
        return 1;
      }
      std::vector<std::string> msgs = splitMessages(rr.Data);
      for (size_t i = 0; i < msgs.size(); ++i) {
        // The CR ends the message's last segment.
        if (MaybeError e =
                writeBounded(fd, frame(msgs[i] + "\r"), opt.TimeoutNanos,
                             opt.NoAck ? &drop : nullptr)) {
          err(e->Msg + "\n");
          return 1;
        }
        std::string status;
        if (opt.NoAck) {
          status = "sent";
        } else {
          r.Deadline = deadlineAfter(opt.TimeoutNanos);
          for (;;) {
            FrameResult f = readFrame(r);
            if (f.Err) {
              status = "NO ACK: " + f.Err->Msg;
              ++t.Failed;
              std::string id = controlID(msgs[i]);
              // An empty control ID names no message, so it cannot mark a
              // reply as late.
              if (!id.empty()) unanswered.emplace(std::move(id));
              break;
            }
            Parsed reply = parseMessage(std::move(f.Payload));
            if (!unanswered.empty()) {
              std::string_view id = getValue(reply.Msg, reply.D, kMsa2);
              // A reply naming the message now waiting is taken as its own,
              // even when an earlier unanswered one had the same control ID:
              // the two cannot be told apart, and dropping it would make
              // every later message with a reused ID wait out its deadline.
              if (!id.empty() && unanswered.count(std::string(id)) != 0 &&
                  id != controlID(msgs[i])) {
                continue;
              }
            }
            std::string_view code = getValue(reply.Msg, reply.D, kMsa1);
            status = "ACK ";
            status += code;
            if (!accepted(code)) ++t.Failed;
            break;
          }
          r.Deadline = 0;
        }
        out(file + "#" + std::to_string(i + 1) + "  " + status + "\n");
        if (opt.DelayNanos > 0) sleepNanos(opt.DelayNanos);
        ++t.Sent;
      }
    }
  }
  if (opt.NoAck && !drop.Ended) {
    if (MaybeError e = awaitPeerClose(r, opt.TimeoutNanos)) {
      err(e->Msg + "\n");
      return 1;
    }
  }
  out("sent=" + std::to_string(t.Sent) + " failed=" + std::to_string(t.Failed) +
      "\n");
  return t.Failed == 0 ? 0 : 1;
}

int cmdSend(const std::vector<std::string>& words) {
  OptionSet set;
  set.Name = "send";
  addText(set, "host", std::string(kDefaultSendHost), "target host");
  addInt(set, "port", 5000, "target port");
  addDuration(set, "delay", 0, "pause between messages (e.g. 100ms)");
  addSwitch(set, "noack", "don't wait for ACK");
  addDuration(set, "timeout", kDefaultTimeout, "ACK timeout");
  parseOrExit(set, words);
  if (set.Operands.empty()) usage();
  ignoreSigpipe();

  SendOptions opt;
  opt.NoAck = switchOpt(set, "noack");
  opt.TimeoutNanos = durationOpt(set, "timeout");
  opt.DelayNanos = durationOpt(set, "delay");
  std::string addr =
      textOpt(set, "host") + ":" + std::to_string(intOpt(set, "port"));
  FdResult c = dialTCP(addr, opt.TimeoutNanos);
  if (c.Err) {
    errWriteNow(c.Err->Msg + "\n");
    return 1;
  }
  int status = sendAll(c.Fd, set.Operands, opt, outWriteNow, errWriteNow);
  closeFd(c.Fd);
  return status;
}

}  // namespace segsift
