#pragma once

// Generates realistic HL7 v2 text for benchmarks and corpus builders: ADT
// and ORU messages with varied segment counts, repetitions and components.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace segsift {

// A small deterministic random source (splitmix64); equal seeds give equal
// texts on every machine.
struct Rng {
  uint64_t State = 0;
};

// Returns the next 64 random bits.
uint64_t nextRandom(Rng& r);

// Returns a random integer in [lo, hi].
int64_t randomIn(Rng& r, int64_t lo, int64_t hi);

// Returns one message text (segments joined by CR, no CR at the end); index
// becomes its control ID (MSH-10) and seeds nothing else.
std::string generateMessage(Rng& r, int64_t index);

enum class LineEnd { CR, LF, CRLF };

// Returns the text of a file of count messages numbered from firstIndex,
// every segment ended with end.
std::string generateFile(Rng& r, int64_t firstIndex, int64_t count,
                         LineEnd end);

// Returns about totalBytes of file texts of about fileBytes each: mostly CR
// line ends, some LF and CR LF files, some MLLP-framed or in a batch
// envelope.
std::vector<std::string> generateCorpus(uint64_t seed, size_t totalBytes,
                                        size_t fileBytes);

}  // namespace segsift
