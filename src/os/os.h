#pragma once

// The only module that touches POSIX. Everything here returns errors as
// values whose texts read 'operation path: system message'.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace segsift {

// Formats a system error as 'op path: message' (or 'op: message' when path is
// empty), using the message of errno value err.
Error sysError(std::string_view op, std::string_view path, int err);

// ---- standard streams

// Appends text (whole lines) to the standard output buffer; the buffer is
// written out when it fills, on outFlush and before errWrite.
void outWrite(std::string_view text);

// Writes the standard output buffer out.
void outFlush();

// Returns the first failure to write standard output so far, as 'stdout:
// message', or none; a failure is kept, never reported by the write itself.
MaybeError outError();

// Flushes standard output, then writes text to standard error in one call.
void errWrite(std::string_view text);

// Writes text to standard output in one call, bypassing the buffer; safe from
// any thread. Returns the failure ('stdout: message'), which outError also
// keeps.
MaybeError outWriteNow(std::string_view text);

// Writes text to standard error in one call; safe from any thread.
void errWriteNow(std::string_view text);

// Flushes standard output and ends the process with status.
[[noreturn]] void exitProcess(int status);

// ---- terminal

// Reports whether standard error is a terminal.
bool stderrIsTerminal();

// Returns the width of the terminal on standard error in columns, or 0 when
// it cannot be told.
size_t stderrColumns();

// Shows text as the one status line on standard error, in place of the one
// shown before; the next write to standard output or standard error erases
// it first, so report lines never mix with it. Text must fit on one line of
// the terminal. Safe from several threads.
void showStatus(std::string_view text);

// Erases the status line if one is shown.
void clearStatus();

// ---- files and paths

struct [[nodiscard]] StatResult {
  bool IsDir = false;
  uint64_t Size = 0;
  MaybeError Err;
};

// Gets a path's metadata, following links; the error reads 'stat PATH: ...'.
StatResult statPath(const std::string& path);

struct [[nodiscard]] ReadResult {
  std::string Data;
  MaybeError Err;
};

// Reads a whole file; errors read 'open PATH: ...' or 'read PATH: ...'.
ReadResult readFile(const std::string& path);

// Reads a whole file into data, reusing its storage (so a caller reading many
// files keeps one buffer); errors as readFile, data then unspecified.
MaybeError readFileInto(const std::string& path, std::string& data);

// Room for the bytes of whole files, taken from the system in whole pages
// and given back when the buffer goes, so that large buffers never linger in
// the allocator's heaps. Reading into a buffer again reuses its room.
struct FileBuffer {
  char* Data = nullptr;
  size_t Cap = 0;
  size_t Size = 0;

  FileBuffer() = default;
  FileBuffer(FileBuffer&& other) noexcept;
  FileBuffer& operator=(FileBuffer&& other) noexcept;
  FileBuffer(const FileBuffer&) = delete;
  FileBuffer& operator=(const FileBuffer&) = delete;
  ~FileBuffer();

  std::string_view view() const { return std::string_view(Data, Size); }
};

// Reads a whole file into buf, reusing its room; errors as readFile, buf
// then empty.
MaybeError readFileBuffer(const std::string& path, FileBuffer& buf);

// Makes buf hold room for at least n bytes (its content is lost); fails when
// the system has no room.
MaybeError reserveBuffer(FileBuffer& buf, size_t n);

struct [[nodiscard]] ReadToResult {
  size_t Size = 0;
  MaybeError Err;
};

// Reads up to cap bytes of path from offset off into dst; Size is less than
// cap only at the end of the file. Errors as readFile.
ReadToResult readFileRange(const std::string& path, uint64_t off, char* dst,
                           size_t cap);

struct [[nodiscard]] ProbeResult {
  uint64_t Size = 0;
  MaybeError Err;
};

// Tells whether readFile would get past opening path and whether it is a
// directory, with the error readFile would give for them, and the file's
// size; reads nothing.
ProbeResult probeFile(const std::string& path);

struct [[nodiscard]] FdResult {
  int Fd = -1;
  MaybeError Err;
};

// Opens path for positional reads; the error reads 'open PATH: ...'.
FdResult openForRead(const std::string& path);

// Reads len bytes at off of an open file into data. A file that has become
// shorter meanwhile gives 'read PATH: file changed while being read'.
MaybeError readAt(int fd, const std::string& path, uint64_t off, size_t len,
                  std::string& data);

// Creates path exclusively with mode and writes data to it whole. An existing
// path gives an error of kind Exists and is left untouched.
MaybeError writeNewFile(const std::string& path, std::string_view data,
                        unsigned mode);

// Removes a name from its directory; the error reads 'remove PATH: ...'.
MaybeError removeFile(const std::string& path);

// ---- files that appear only when complete

// A file being written out of sight in a directory and given its name only
// once it is complete: an unnamed file (O_TMPFILE) where the file system
// offers one, else a hidden temporary name. A process killed at any moment
// leaves no partly written file under a name of its own choosing.
struct PendingFile {
  int Fd = -1;
  std::string TempPath;  // the hidden name; empty for an unnamed file
  bool InPlace = false;  // TempPath is the final name (PendingMode::InPlace)
};

// Creates a pending file in dir with mode and writes data to it whole. Errors
// name path, the name the file is to get: 'open PATH: ...', 'write PATH:
// ...'; on error nothing is left behind. An existing path gives kind Exists
// only when files are written in place (PendingMode::InPlace).
MaybeError writePending(PendingFile& f, const std::string& dir,
                        const std::string& path, std::string_view data,
                        unsigned mode);

// Gives the pending file the name path, which must be in the directory it
// was made in. An existing name is never replaced: it gives an error of kind
// Exists and the file stays pending, ready for another name. Other errors
// read 'link PATH: ...' and leave no file. The file stays open for
// closePublished.
MaybeError publishPending(PendingFile& f, const std::string& path);

// Closes a file that publishPending has named path; with flush, its data is
// flushed to stable storage first. On a failure ('fsync PATH: ...', 'close
// PATH: ...') the name is removed again.
MaybeError closePublished(PendingFile& f, const std::string& path, bool flush);

// Gives up a pending file that was not published: closes it and removes its
// hidden name; never fails.
void discardPending(PendingFile& f);

// How pending files are made. Unnamed, the program's way, falls back to
// TempName in a file system without unnamed files; TempName forces that
// fallback (for tests); InPlace writes the file under its final name at once,
// without the guarantee, as the baseline of a benchmark.
enum class PendingMode { Unnamed, TempName, InPlace };

// Sets how pending files are made from now on, for every thread.
void setPendingMode(PendingMode mode);

// Flushes of one directory, shared by the threads that ask at the same
// time: a flush covers every name made in the directory before it began, so
// concurrent writers need far fewer flushes than files.
struct DirFlusher {
  struct Waiter {
    bool Done = false;
    MaybeError Err;
  };
  std::mutex Mu;
  std::condition_variable Cv;
  std::vector<Waiter*> Queue;  // callers whose names the next flush covers
  bool Running = false;
};

// Returns once a flush of dir that began after this call has finished, run
// by this thread or shared with others; the error reads 'fsync DIR: ...'.
MaybeError flushDirShared(DirFlusher& f, const std::string& dir);

// A test seam run before every flush of a file or directory, with its path;
// a non-zero errno it returns fails that flush instead of it running.
using FlushHook = int (*)(const std::string& path);

// Sets the flush hook for every thread; nullptr for none.
void setFlushHook(FlushHook hook);

// Creates a directory and its missing parents with mode; an existing
// directory is accepted.
MaybeError makeDirs(const std::string& path, unsigned mode);

// One entry of a directory, judged by its own metadata (a link is not a
// directory, whatever it points to).
struct DirEntry {
  std::string Name;
  bool IsDir = false;
};

struct [[nodiscard]] ListResult {
  std::vector<DirEntry> Entries;
  MaybeError Err;
};

// Lists one directory, entries sorted by name in byte order, without "." and
// "..".
ListResult listDirectory(const std::string& path);

// Walks the tree at root: the root first, then each directory's entries in
// byte order of their names, descending into subdirectories where they stand.
// visit gets each entry's cleaned joined path, its name and whether it is a
// directory (by its own metadata); links are not followed. Stops at and
// returns the first error.
MaybeError walkTree(
    const std::string& root,
    const std::function<void(const std::string& path, std::string_view name,
                             bool isDir)>& visit);

struct [[nodiscard]] FilesResult {
  std::vector<std::string> Files;
  bool IsDir = false;
  MaybeError Err;
};

// Lists the files under a path: the path itself for a file, else the files of
// its tree (names beginning with "." left out) sorted by path in byte order.
FilesResult collectFiles(const std::string& path);

// Returns path in clean lexical form: no "." elements, no doubled or trailing
// separators, ".." folded where it can be; the empty path gives ".".
std::string cleanPath(std::string_view path);

// Joins a and b with one separator and cleans the result.
std::string joinPath(std::string_view a, std::string_view b);

// Returns the last element of a path.
std::string_view baseName(std::string_view path);

struct [[nodiscard]] RelResult {
  std::string Rel;
  MaybeError Err;
};

// Returns target relative to base, both taken lexically.
RelResult relPath(std::string_view base, std::string_view target);

// A file being written through a 4096-byte buffer that keeps the first error.
struct BufferedFile {
  int Fd = -1;
  std::string Path;
  std::string Buf;
  MaybeError Err;
};

// Creates or truncates path for reading and writing with mode 0666 (less the
// creation mask).
MaybeError createFile(BufferedFile& f, const std::string& path);

// Appends data to the file's buffer, writing full buffers out; after the
// first error nothing more is written.
void bufferedWrite(BufferedFile& f, std::string_view data);

// Writes out what is buffered and returns the first error of any write.
MaybeError bufferedFlush(BufferedFile& f);

// Closes the file; a close error is ignored.
void closeFile(BufferedFile& f);

// ---- TCP

// Ignores SIGPIPE so that a write to a peer that has gone fails with EPIPE
// instead of ending the process.
void ignoreSigpipe();

// The listen backlog: many senders may connect at once; the kernel caps it
// at somaxconn.
inline constexpr int kListenBacklog = 4096;

// Listens for TCP on port on all local addresses, with room for backlog
// connections not yet accepted.
FdResult listenTCP(int64_t port, int backlog = kListenBacklog);

// Accepts one connection on a listening socket. Running out of descriptors,
// memory or buffers gives kind OutOfResources. With wakeFd (not -1), waits
// for either and gives kind Stopped, without accepting, once wakeFd is
// readable.
FdResult acceptConn(int listenFd, int wakeFd = -1);

// Connects to "host:port" by name, trying each resolved address in turn; a
// host with a colon must be in brackets. With timeoutNanos > 0 connecting
// to all the addresses together may take that long, then fails with kind
// TimedOut ('connect ADDR: timed out'); name resolution is not bounded.
FdResult dialTCP(std::string_view hostPort, int64_t timeoutNanos = 0);

// Writes all of data, continuing after partial writes.
MaybeError writeFull(int fd, std::string_view data);

// What a sender that waits for no reply reads from its peer only to drop
// it: a peer blocked on writing replies stops reading.
struct Drain {
  std::string Buf;     // scratch for the dropped bytes
  bool Ended = false;  // the peer's side has ended or failed
};

// Writes all of data like writeFull. With stallNanos > 0 a write that makes
// no progress for that long fails with kind TimedOut ('write ADDR: timed
// out'); a large write on a slow link may take longer as a whole. With
// drop, what the peer sends meanwhile is read and dropped.
MaybeError writeBounded(int fd, std::string_view data, int64_t stallNanos,
                        Drain* drop);

// Closes a descriptor; an error is ignored.
void closeFd(int fd);

// Tells readers that the process is stopping: Fd becomes readable and stays
// so, and GraceEnd (a time of monoNanos) is set before it does.
struct StopNotice {
  int Fd = -1;
  std::atomic<int64_t> GraceEnd{0};
};

// One TLS session over a connection; what it holds is private to tls.cpp.
struct TlsSession;

// The byte stream of one connection: a plain socket, or a TLS session over
// it. Framing code reads and writes through it without knowing which.
struct Conn {
  int Fd = -1;
  TlsSession* Tls = nullptr;  // owned; freed by closeConn
};

// Writes all of data to the connection like writeBounded, through its TLS
// session if it has one. A failure of the session has kind Tls and reads
// 'ADDR: reason'.
MaybeError writeConn(const Conn& c, std::string_view data,
                     int64_t stallNanos = 0, Drain* drop = nullptr);

// Ends the sending side of the connection, so that the peer reads the end
// of the stream: a close_notify first over TLS; errors are ignored.
void endSending(const Conn& c);

// Ends the TLS session, if any, with a close_notify sent without waiting,
// and closes the descriptor; errors are ignored.
void closeConn(Conn& c);

// A buffered reader over one connection. Deadline is an absolute time of
// monoNanos, or 0 for none.
struct Reader {
  int Fd = -1;
  TlsSession* Tls = nullptr;  // read through this session when set
  std::string Buf;            // sized to 4096 when made
  size_t Pos = 0;
  size_t End = 0;
  int64_t Deadline = 0;
  const StopNotice* Stop = nullptr;  // watched while waiting for bytes
};

// Makes a reader with a 4096-byte buffer over fd.
Reader makeReader(int fd);

// Makes a reader with a 4096-byte buffer over a connection.
Reader makeReader(const Conn& c);

// Reads more bytes into an empty buffer. Fails with kind EndOfStream ("EOF")
// at the end of the stream (for TLS also when the peer closes without
// close_notify), kind TimedOut once the deadline has passed, and kind
// Stopped when the stop notice is readable and no byte has come; a failure
// of the TLS session has kind Tls and reads 'ADDR: reason'.
MaybeError fillReader(Reader& r);

// ---- TLS (tls.cpp, the only file that uses OpenSSL)

// The settings every session of one run shares: protocol floor TLS 1.2,
// security level 2, no renegotiation, no compression, certificates and
// trust. Made once, then used from any thread; its innards are private.
struct TlsContext;

// The files of a TLS listener: certificate chain (leaf first) and key, and
// when ClientCA is set the CAs a client certificate must chain to.
struct TlsServerFiles {
  std::string Cert;
  std::string Key;
  std::string ClientCA;
};

// The settings of a TLS client: CAs to trust instead of the system store,
// a client certificate and key, or no checks at all.
struct TlsClientFiles {
  std::string CA;
  std::string Cert;
  std::string Key;
  bool Insecure = false;
};

struct [[nodiscard]] TlsContextResult {
  TlsContext* Ctx = nullptr;
  MaybeError Err;
};

// Makes a listener's context. Errors name the file and why: 'open PATH:
// ...', 'PATH: no PEM certificate found', an encrypted key, a key that does
// not match the certificate, a certificate refused at security level 2.
TlsContextResult makeServerTls(const TlsServerFiles& f);

// Makes a client's context; file errors as makeServerTls.
TlsContextResult makeClientTls(const TlsClientFiles& f);

// Frees a context made by makeServerTls or makeClientTls; null is fine.
void freeTls(TlsContext* ctx);

struct [[nodiscard]] ConnResult {
  Conn C;
  MaybeError Err;
};

// Runs the listener's side of a handshake on an accepted fd, bounded by
// deadline (monoNanos, 0 for none). Fails (kind Tls, 'ADDR: reason', fd
// left open) on a failed handshake or check, on a client that speaks plain
// MLLP ("client sent plain MLLP to a TLS listener"), and with kind TimedOut
// once the deadline passes. A client that closes before sending a byte
// fails with kind EndOfStream.
ConnResult acceptTls(TlsContext* ctx, int fd, int64_t deadline);

// Runs the client's side of a handshake on a connected fd, bounded by
// deadline, and checks the server's certificate against name: a DNS name
// (also sent as SNI) or an IP address literal, brackets allowed. Failures
// as acceptTls; a verification failure gives the verify result's text.
ConnResult connectTls(TlsContext* ctx, int fd, std::string_view name,
                      int64_t deadline);

// Reads more bytes of a TLS reader into its empty buffer; fillReader's part
// for TLS, with its errors.
MaybeError fillTlsReader(Reader& r);

// Reports whether bytes, the first a peer sent, begin a TLS record (content
// type alert or handshake, then major version 3).
bool startsTlsRecord(std::string_view bytes);

// ---- TCP: addresses (net.cpp)

// Returns the peer address of a connection as 'host:port' ('[::1]:5000' for
// IPv6), or the empty text when it cannot be read.
std::string peerAddress(int fd);

// Shuts down the writing half of a connection so that the peer reads the end
// of the stream; an error is ignored.
void shutdownWrite(int fd);

// ---- clock, sleep and threads

// Returns a monotonic clock reading in nanoseconds.
int64_t monoNanos();

// Pauses the calling thread for nanos.
void sleepNanos(int64_t nanos);

// Local wall-clock date and time to the second.
struct LocalTime {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
};

// Reads the local wall clock.
LocalTime localNow();

// Reads the wall clock in UTC.
LocalTime utcNow();

// Starts fn on a detached thread with a stack of stackBytes (0 for the
// system's default); fails when the thread cannot be made.
MaybeError startThread(std::function<void()> fn, size_t stackBytes = 0);

// Runs fn(i) for i in [0, n) on up to workers threads, the caller's included,
// and returns when all are done. Falls back to fewer threads when they
// cannot be started.
void parallelFor(size_t n, size_t workers,
                 const std::function<void(size_t)>& fn);

// Returns how many threads work of the given amount is worth when each
// should have at least perWorker of it: from 1 up to most. A thread costs
// far more to start than a small run takes on the caller's own.
size_t workersFor(uint64_t amount, uint64_t perWorker, size_t most);

// Work cut into units that are prepared on many threads and finished in
// order. A unit is admitted while the cost of the admitted, unfinished units
// stays within the budget (one unit is always admitted), then runs the tasks
// of each of its stages in turn, as many as Tasks says for the stage when
// the one before it is done (stage 0: when the unit is admitted; Tasks is
// asked under the runner's lock, once per unit and stage, in unit order for
// stage 0), and is then finished by Finish, one unit at a time in unit
// order. Tasks get the index of the thread that runs them, below the worker
// count. Finish returns false to stop: units not yet finished are then
// dropped. Cost may be asked more than once.
struct OrderedWork {
  size_t Units = 0;
  size_t Stages = 1;
  size_t MaxAdmitted = 64;  // units admitted and not yet finished, at most
  uint64_t Budget = 0;
  std::function<uint64_t(size_t unit)> Cost;
  std::function<size_t(size_t unit, size_t stage)> Tasks;
  std::function<void(size_t unit, size_t stage, size_t task, size_t worker)>
      Run;
  std::function<bool(size_t unit)> Finish;
};

// Runs the work on up to workers threads, the caller's included; returns
// false when Finish stopped it.
bool runOrdered(const OrderedWork& work, size_t workers);

// Returns the number of processors available to this process.
size_t processorCount();

// ---- process: signals and limits (process.cpp)

// Makes SIGINT and SIGTERM write one byte each to a pipe instead of ending
// the process, and returns the pipe's read end.
FdResult catchStopSignals();

struct [[nodiscard]] PipeResult {
  int Read = -1;
  int Write = -1;
  MaybeError Err;
};

// Makes a pipe (both ends close-on-exec).
PipeResult makePipe();

// Waits up to nanos (negative: without end) for fd to become readable;
// returns whether it is.
bool waitReadable(int fd, int64_t nanos);

// Reads one byte from fd if one is ready; returns whether one was read.
bool takeByte(int fd);

// Writes one byte to fd; an error is ignored.
void putByte(int fd);

// Raises the soft limit on open descriptors to the hard limit, so that many
// connections can be held at once; never fails.
void raiseFileLimit();

// Writes out standard output and ends the process with status at once,
// without running exit handlers while other threads still run.
[[noreturn]] void exitNow(int status);

// ---- memory (memory.cpp)

// Makes blocks of 256 KiB and more come from the system and go back to it
// as soon as they are freed, for a process whose large blocks come and go
// (so that its resident memory follows what it holds); never fails.
void returnLargeBlocksAtOnce();

}  // namespace segsift
