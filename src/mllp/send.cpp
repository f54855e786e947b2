#include "mllp/mllp.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_set>

#include "cli/cli.h"
#include "message/message.h"
#include "os/os.h"
#include "report/report.h"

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
MaybeError awaitPeerClose(const Conn& c, Reader& r, int64_t timeout) {
  endSending(c);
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

// Where a run stopped: the first operand not begun, and within the operand
// begun the file and the message within it that would have come next.
struct StopPoint {
  size_t NextOperand = 0;
  const std::vector<std::string>* Files = nullptr;  // of that operand
  size_t File = 0;
  const std::vector<std::string>* Msgs = nullptr;  // of that file
  size_t Msg = 0;
};

void addSkipped(SendReport& rep, const std::string& file,
                const std::vector<std::string>& msgs, size_t from) {
  for (size_t i = from; i < msgs.size(); ++i) {
    SentMessage m;
    m.Label = file + "#" + std::to_string(i + 1);
    m.File = file;
    m.Position = static_cast<int64_t>(i + 1);
    m.ControlID = controlID(msgs[i]);
    m.Outcome = "skipped";
    rep.Messages.push_back(std::move(m));
  }
}

// Records the error that stopped the run, on the message or path it
// happened on, then every message that the run would still have sent. The
// files after the stop are read for that only; one that cannot be listed or
// read stands as one skipped case of its own.
void noteStop(SendReport& rep, const std::vector<std::string>& operands,
              const StopPoint& at, std::string label, const Error& e) {
  rep.StopError = e.Msg;
  rep.StopAt = label;
  SentMessage m;
  m.Label = std::move(label);
  m.Outcome = "error";
  m.Error = e.Msg;
  rep.Messages.push_back(std::move(m));
  auto skipFile = [&](const std::string& file) {
    ReadResult rr = readFile(file);
    if (rr.Err) {
      SentMessage s;
      s.Label = file;
      s.Outcome = "skipped";
      rep.Messages.push_back(std::move(s));
      return;
    }
    addSkipped(rep, file, splitMessages(rr.Data), 0);
  };
  if (at.Msgs != nullptr)
    addSkipped(rep, (*at.Files)[at.File], *at.Msgs, at.Msg);
  if (at.Files != nullptr) {
    for (size_t f = at.File + 1; f < at.Files->size(); ++f)
      skipFile((*at.Files)[f]);
  }
  for (size_t o = at.NextOperand; o < operands.size(); ++o) {
    FilesResult files = collectFiles(operands[o]);
    if (files.Err) {
      SentMessage s;
      s.Label = operands[o];
      s.Outcome = "skipped";
      rep.Messages.push_back(std::move(s));
      continue;
    }
    for (const std::string& file : files.Files)
      skipFile(file);
  }
}

// Reads the next reply block. With checkTls, a reply that begins a TLS
// record sets isTls instead: a plain send at a TLS listener would otherwise
// wait for an ACK that never comes.
FrameResult readReply(Reader& r, bool checkTls, bool& isTls) {
  if (checkTls && r.Pos == r.End) {
    if (MaybeError e = fillReader(r)) return FrameResult{"", e};
    if (startsTlsRecord(std::string_view(r.Buf).substr(r.Pos, r.End - r.Pos))) {
      isTls = true;
      return FrameResult{};
    }
  }
  return readFrame(r);
}

// The line of an error that stops the run; TLS failures say so.
std::string stopLine(const Error& e) {
  return (e.Kind == ErrorKind::Tls ? "tls: " : "") + e.Msg + "\n";
}

// Counts the messages under operands for the line of progress; what cannot
// be read counts none, and the run itself reports it when it gets there.
int64_t countMessages(const std::vector<std::string>& operands) {
  int64_t n = 0;
  for (const std::string& operand : operands) {
    FilesResult files = collectFiles(operand);
    if (files.Err) continue;
    for (const std::string& file : files.Files) {
      ReadResult rr = readFile(file);
      if (!rr.Err) n += static_cast<int64_t>(splitMessages(rr.Data).size());
    }
  }
  return n;
}

std::string sendProgressText(const SendTotals& t, int64_t total,
                             int64_t start) {
  const double secs = static_cast<double>(monoNanos() - start) / 1e9;
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.1f",
                secs > 0 ? static_cast<double>(t.Sent) / secs : 0.0);
  return "sent " + std::to_string(t.Sent) + "/" + std::to_string(total) +
         " messages, " + std::to_string(t.Failed) + " failed, " + rate +
         " msg/s";
}

// What one run of sendAll works with and adds up.
struct SendRun {
  const Conn& C;
  const std::vector<std::string>& Operands;
  const SendOptions& Opt;
  const std::function<void(std::string_view line)>& Out;
  const std::function<void(std::string_view line)>& Err;
  SendReport* Rep;
  Reader R;
  SendTotals T{};
  bool CheckTls = false;  // only the first reply is looked at
  // Control IDs of earlier messages whose wait ended without a reply: a
  // reply naming one of them is that message's late reply, not this one's.
  std::unordered_set<std::string> Unanswered{};
  // Without waiting for replies they are still read, and dropped.
  Drain Drop{};
  Progress* Shown = nullptr;  // null, or on, when progress is shown
  std::function<std::string()> ProgressText{};
};

// Ends the run on an error, recording where it happened; returns the
// status of the run.
int stopRun(SendRun& run, const Error& e, std::string label,
            const StopPoint& at) {
  run.Err(stopLine(e));
  if (run.Rep != nullptr) {
    run.Rep->Sent = run.T.Sent;
    run.Rep->Failed = run.T.Failed;
    noteStop(*run.Rep, run.Operands, at, std::move(label), e);
  }
  return 1;
}

// Waits for the reply to msg and sets its status and outcome; a late reply
// to an earlier message is dropped. Fails only with an error that stops the
// run: a TLS listener reached without TLS, or a broken TLS session.
MaybeError awaitReply(SendRun& run, const std::string& msg, SentMessage& rec,
                      std::string& status) {
  const Path kMsa1{"MSA", 1, 0};
  const Path kMsa2{"MSA", 2, 0};
  for (;;) {
    bool isTls = false;
    FrameResult f = readReply(run.R, run.CheckTls, isTls);
    run.CheckTls = false;
    if (isTls) {
      return Error{"read " + peerAddress(run.C.Fd) +
                   ": the listener speaks TLS; use -tls"};
    }
    // A broken TLS session carries nothing more.
    if (f.Err && f.Err->Kind == ErrorKind::Tls) return f.Err;
    if (f.Err) {
      status = "NO ACK: " + f.Err->Msg;
      rec.Outcome = "no-ack";
      rec.Error = f.Err->Msg;
      ++run.T.Failed;
      std::string id = controlID(msg);
      // An empty control ID names no message, so it cannot mark a reply as
      // late.
      if (!id.empty()) run.Unanswered.emplace(std::move(id));
      return std::nullopt;
    }
    Parsed reply = parseMessage(std::move(f.Payload));
    if (!run.Unanswered.empty()) {
      std::string_view id = getValue(reply.Msg, reply.D, kMsa2);
      // A reply naming the message now waiting is taken as its own, even
      // when an earlier unanswered one had the same control ID: the two
      // cannot be told apart, and dropping it would make every later
      // message with a reused ID wait out its deadline.
      if (!id.empty() && run.Unanswered.count(std::string(id)) != 0 &&
          id != controlID(msg)) {
        continue;
      }
    }
    std::string_view code = getValue(reply.Msg, reply.D, kMsa1);
    status = "ACK ";
    status += code;
    rec.Code = std::string(code);
    rec.Outcome = accepted(code) ? "ok" : "failed";
    if (!accepted(code)) ++run.T.Failed;
    return std::nullopt;
  }
}

// Sends message i of file (1-based in its label), waits for its reply
// unless told not to, and writes its line. Fails only with an error that
// stops the run.
MaybeError sendMessage(SendRun& run, const std::string& file,
                       const std::string& msg, size_t i,
                       const std::string& label) {
  const SendOptions& opt = run.Opt;
  // The CR ends the message's last segment.
  if (MaybeError e = writeConn(run.C, frame(msg + "\r"), opt.TimeoutNanos,
                               opt.NoAck ? &run.Drop : nullptr)) {
    return e;
  }
  const int64_t written = monoNanos();
  SentMessage rec;
  std::string status;
  if (opt.NoAck) {
    status = "sent";
  } else {
    run.R.Deadline = deadlineAfter(opt.TimeoutNanos);
    if (MaybeError e = awaitReply(run, msg, rec, status)) return e;
    run.R.Deadline = 0;
    rec.WaitNanos = monoNanos() - written;
  }
  run.Out(label + "  " + status + "\n");
  if (run.Rep != nullptr) {
    rec.Label = label;
    rec.File = file;
    rec.Position = static_cast<int64_t>(i + 1);
    rec.ControlID = controlID(msg);
    if (opt.NoAck) rec.Outcome = "not-checked";
    rec.Status = std::move(status);
    run.Rep->Messages.push_back(std::move(rec));
  }
  if (opt.DelayNanos > 0) sleepNanos(opt.DelayNanos);
  ++run.T.Sent;
  if (run.Shown != nullptr) showProgress(*run.Shown, run.ProgressText);
  return std::nullopt;
}

// Sends every message of every file under operand op; returns false when
// an error stopped the run, after reporting it.
bool sendOperand(SendRun& run, size_t op) {
  const std::string& operand = run.Operands[op];
  FilesResult files = collectFiles(operand);
  if (files.Err) {
    stopRun(run, *files.Err, operand, StopPoint{op + 1});
    return false;
  }
  for (size_t fi = 0; fi < files.Files.size(); ++fi) {
    const std::string& file = files.Files[fi];
    ReadResult rr = readFile(file);
    if (rr.Err) {
      stopRun(run, *rr.Err, file, StopPoint{op + 1, &files.Files, fi});
      return false;
    }
    std::vector<std::string> msgs = splitMessages(rr.Data);
    for (size_t i = 0; i < msgs.size(); ++i) {
      const std::string label = file + "#" + std::to_string(i + 1);
      if (MaybeError e = sendMessage(run, file, msgs[i], i, label)) {
        stopRun(run, *e, label,
                StopPoint{op + 1, &files.Files, fi, &msgs, i + 1});
        return false;
      }
    }
  }
  return true;
}

// Ends a run that sent everything: lets the peer read what it was sent
// when replies were not awaited, then writes the totals line.
int finishRun(SendRun& run) {
  if (run.Opt.NoAck && !run.Drop.Ended) {
    if (MaybeError e = awaitPeerClose(run.C, run.R, run.Opt.TimeoutNanos)) {
      // After the last message: the error stands on the connection.
      return stopRun(run, *e, peerAddress(run.C.Fd),
                     StopPoint{run.Operands.size()});
    }
  }
  if (run.Shown != nullptr) endProgress(*run.Shown);
  run.Out("sent=" + std::to_string(run.T.Sent) +
          " failed=" + std::to_string(run.T.Failed) + "\n");
  if (run.Rep != nullptr) {
    run.Rep->Sent = run.T.Sent;
    run.Rep->Failed = run.T.Failed;
  }
  return run.T.Failed == 0 ? 0 : 1;
}

}  // namespace

int sendAll(const Conn& c, const std::vector<std::string>& operands,
            const SendOptions& opt,
            const std::function<void(std::string_view line)>& out,
            const std::function<void(std::string_view line)>& err,
            SendReport* rep) {
  SendRun run{.C = c,
              .Operands = operands,
              .Opt = opt,
              .Out = out,
              .Err = err,
              .Rep = rep,
              .R = makeReader(c),
              .CheckTls = c.Tls == nullptr};
  const bool showing = opt.Shown != nullptr && opt.Shown->On;
  if (showing) {
    run.Shown = opt.Shown;
    showProgress(
        *run.Shown, [] { return std::string("counting messages"); }, true);
  }
  const int64_t total = showing ? countMessages(operands) : 0;
  const int64_t start = monoNanos();
  run.ProgressText = [&run, total, start] {
    return sendProgressText(run.T, total, start);
  };
  if (showing) showProgress(*run.Shown, run.ProgressText, true);
  for (size_t op = 0; op < operands.size(); ++op) {
    if (!sendOperand(run, op)) return 1;
  }
  return finishRun(run);
}

namespace {

// Returns the TLS client settings of send's options; on reports whether any
// of them asks for TLS.
TlsClientFiles clientFiles(const OptionSet& set, bool& on) {
  TlsClientFiles f;
  f.CA = textOpt(set, "tls-ca");
  f.Cert = textOpt(set, "tls-cert");
  f.Key = textOpt(set, "tls-key");
  f.Insecure = switchOpt(set, "tls-insecure");
  on = switchOpt(set, "tls") || f.Insecure || !f.CA.empty() ||
       !f.Cert.empty() || !f.Key.empty() ||
       !textOpt(set, "tls-servername").empty();
  return f;
}

// Connects to the -host and -port of set, with the handshake over tls when
// it is set (bounded by timeout when positive). The error is the line to
// print: the connect error, or "tls: ADDR: reason".
ConnResult openConn(const OptionSet& set, TlsContext* tls, int64_t timeout) {
  const std::string& host = textOpt(set, "host");
  FdResult d =
      dialTCP(host + ":" + std::to_string(intOpt(set, "port")), timeout);
  if (d.Err) return ConnResult{Conn{}, d.Err};
  if (tls == nullptr) return ConnResult{Conn{d.Fd, nullptr}, std::nullopt};
  const std::string& name = textOpt(set, "tls-servername");
  int64_t deadline = timeout > 0 ? deadlineAfter(timeout) : 0;
  ConnResult c = connectTls(tls, d.Fd, name.empty() ? host : name, deadline);
  if (c.Err) {
    closeFd(d.Fd);
    c.Err->Msg.insert(0, "tls: ");
  }
  return c;
}

// Reads send's options into set; exits with the usage on options it cannot
// take or without a file to send.
void parseSendOptions(OptionSet& set, const std::vector<std::string>& words) {
  set.Name = "send";
  addText(set, "host", std::string(kDefaultSendHost), "target host");
  addInt(set, "port", 5000, "target port");
  addDuration(set, "delay", 0, "pause between messages (e.g. 100ms)");
  addSwitch(set, "noack", "don't wait for ACK");
  addDuration(set, "timeout", kDefaultTimeout, "ACK timeout");
  addReportOptions(set, true, true, false);
  addSwitch(set, "tls", "connect with TLS (any -tls-* option implies it)");
  addText(set, "tls-ca", "", "PEM CAs to trust instead of the system store");
  addText(set, "tls-cert", "", "PEM client certificate chain for mutual TLS");
  addSwitch(set, "tls-insecure",
            "skip every certificate and name check (test rigs only)");
  addText(set, "tls-key", "", "PEM private key of -tls-cert");
  addText(set, "tls-servername", "",
          "name to send as SNI and check the certificate against instead of "
          "-host");
  addSwitch(set, "noprogress", std::string(kNoProgressHelp));
  parseOrExit(set, words);
  if (set.Operands.empty()) usage();
}

// The client's TLS settings, or none when no option asks for TLS.
struct SendTls {
  TlsContext* Ctx = nullptr;
  bool Failed = false;  // the error line has been written
};

// Sets up TLS when the options ask for it, and warns when its checks are
// off.
SendTls setUpSendTls(const OptionSet& set) {
  bool tlsOn = false;
  TlsClientFiles files = clientFiles(set, tlsOn);
  SendTls t;
  if (tlsOn) {
    TlsContextResult tc = setUpClientTls(files);
    if (tc.Err) {
      errWriteNow(tc.Err->Msg + "\n");
      t.Failed = true;
      return t;
    }
    t.Ctx = tc.Ctx;
  }
  if (files.Insecure) {
    errWriteNow(
        "tls: warning: -tls-insecure: the server's certificate and name are "
        "not checked\n");
  }
  return t;
}

// Writes each report asked for.
void writeSendReports(SendReport& report, const ReportPaths& reports) {
  report.Nanos = monoNanos() - report.Run.StartNanos;
  if (!reports.Json.empty()) {
    reportError("json", writeSendJSON(reports.Json, report));
  }
  if (!reports.JUnit.empty()) {
    reportError("junit", writeSendJUnit(reports.JUnit, report));
  }
}

}  // namespace

int cmdSend(const std::vector<std::string>& words) {
  OptionSet set;
  parseSendOptions(set, words);
  ignoreSigpipe();

  SendOptions opt;
  opt.NoAck = switchOpt(set, "noack");
  opt.TimeoutNanos = durationOpt(set, "timeout");
  opt.DelayNanos = durationOpt(set, "delay");
  const SendTls tls = setUpSendTls(set);
  if (tls.Failed) return 2;
  Progress progress;
  startProgress(progress, !switchOpt(set, "noprogress"));
  opt.Shown = &progress;
  std::string addr =
      textOpt(set, "host") + ":" + std::to_string(intOpt(set, "port"));
  const ReportPaths reports = reportPaths(set);
  SendReport report;
  report.Run = makeRunInfo("send", words, set);
  SendReport* rep =
      reports.Json.empty() && reports.JUnit.empty() ? nullptr : &report;
  int status = 1;
  ConnResult c = openConn(set, tls.Ctx, opt.TimeoutNanos);
  if (c.Err) {
    errWriteNow(c.Err->Msg + "\n");
    if (rep != nullptr)
      noteStop(report, set.Operands, StopPoint{}, addr, *c.Err);
  } else {
    status = sendAll(c.C, set.Operands, opt, outWriteNow, errWriteNow, rep);
    endProgress(progress);
    closeConn(c.C);
  }
  freeTls(tls.Ctx);
  if (rep != nullptr) writeSendReports(report, reports);
  return status;
}

}  // namespace segsift
