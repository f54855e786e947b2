#include "mllp/mllp.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

namespace segsift {
namespace {

constexpr char kStart = 0x0B;
constexpr char kEnd = 0x1C;

// Makes sure r has unread bytes, filling it from the connection if needed.
MaybeError ensure(Reader& r) {
  if (r.Pos < r.End) return std::nullopt;
  return fillReader(r);
}

// Bytes of one block taken from a budget, given back unless kept.
struct Held {
  MemoryBudget* B;
  int64_t N = 0;
  ~Held() {
    if (B != nullptr && N > 0) releaseBytes(*B, N);
  }
};

// Makes room in payload for n more bytes, taking what its larger buffer
// costs from the budget first; returns false when the budget has no room.
// Both buffers are counted while the bytes move from one to the other.
bool makeRoom(std::string& payload, size_t n, size_t limit, Held& held) {
  size_t need = payload.size() + n;
  if (need <= payload.capacity()) return true;
  // Powers of two: growth by doubling whatever the sizes of the reads.
  size_t want = std::bit_ceil(need);
  if (want > limit) want = std::max(need, limit);
  if (!reserveBytes(*held.B, static_cast<int64_t>(want))) return false;
  int64_t old = held.N;
  payload.reserve(want);
  held.N = static_cast<int64_t>(want);
  if (payload.capacity() > want) {
    int64_t extra = static_cast<int64_t>(payload.capacity() - want);
    held.B->Used.fetch_add(extra);
    held.N += extra;
  }
  releaseBytes(*held.B, old);
  return true;
}

Error overBudget(const Reader& r, const MemoryBudget& b) {
  std::string op = "read";
  std::string addr = peerAddress(r.Fd);
  if (!addr.empty()) op += " " + addr;
  return Error{op + ": unfinished blocks of all connections exceed the limit " +
               "of " + std::to_string(b.Limit) + " bytes"};
}

}  // namespace

bool reserveBytes(MemoryBudget& b, int64_t n) {
  int64_t used = b.Used.load();
  do {
    if (n > b.Limit - used) return false;
  } while (!b.Used.compare_exchange_weak(used, used + n));
  return true;
}

void releaseBytes(MemoryBudget& b, int64_t n) { b.Used.fetch_sub(n); }

FrameResult readFrame(Reader& r, size_t limit, MemoryBudget* budget) {
  // Skip everything up to the start byte.
  for (;;) {
    if (MaybeError err = ensure(r)) return FrameResult{"", err};
    const char* base = r.Buf.data();
    const void* hit = std::memchr(base + r.Pos, kStart, r.End - r.Pos);
    if (!hit) {
      r.Pos = r.End;
      continue;
    }
    r.Pos = static_cast<size_t>(static_cast<const char*>(hit) - base) + 1;
    break;
  }
  std::string payload;
  Held held{budget};
  for (;;) {
    if (MaybeError err = ensure(r)) {
      if (err->Kind != ErrorKind::Stopped) return FrameResult{"", err};
      // A block under way when the process stops may still complete.
      r.Deadline = r.Stop->GraceEnd.load();
      r.Stop = nullptr;
      continue;
    }
    const char* base = r.Buf.data();
    const void* hit = std::memchr(base + r.Pos, kEnd, r.End - r.Pos);
    size_t stop =
        hit ? static_cast<size_t>(static_cast<const char*>(hit) - base) : r.End;
    if (payload.size() + (stop - r.Pos) > limit) {
      return FrameResult{"", Error{"block payload exceeds the limit of " +
                                   std::to_string(limit) + " bytes"}};
    }
    if (budget != nullptr && !makeRoom(payload, stop - r.Pos, limit, held)) {
      return FrameResult{"", overBudget(r, *budget)};
    }
    payload.append(base + r.Pos, stop - r.Pos);
    r.Pos = stop;
    if (!hit) continue;
    ++r.Pos;
    break;
  }
  // The block is complete at its end byte. Waiting for the CR after it would
  // hold a block that ends in 0x1C alone until the peer sends more, and then
  // eat the 0x0B of the next block; the CR is skipped before the next start
  // byte like any other byte between blocks.
  int64_t kept = held.N;
  held.N = 0;  // the caller gives them back
  return FrameResult{std::move(payload), std::nullopt, kept};
}

std::string frame(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 3);
  out += kStart;
  out.append(text);
  out += kEnd;
  out += '\r';
  return out;
}

}  // namespace segsift
