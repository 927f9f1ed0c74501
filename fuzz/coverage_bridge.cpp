// Coverage feedback for libFuzzer from code compiled by g++.
//
// libFuzzer reads coverage from "inline 8-bit counters" that clang's -fsanitize=fuzzer
// places in every basic block. g++ cannot emit those; what it can emit is
// -fsanitize-coverage=trace-pc (a call to __sanitizer_cov_trace_pc at the start of every
// basic block) and trace-cmp (calls that report the operands of comparisons and switches).
// libFuzzer 14 still understands trace-cmp, and its own __sanitizer_cov_trace_pc only
// prints that the mode is unsupported and exits. So the build links with
// -Wl,--wrap=__sanitizer_cov_trace_pc, which sends every instrumented call here instead,
// and this file turns the calls into 8-bit counters that it registers with libFuzzer the
// way clang's module constructor would.
//
// Each call hashes the caller's address (the basic block) with the previous block of the
// same thread, AFL style, so the counters stand for edges rather than blocks. Collisions
// in the 2^18 counters only merge a few edges; libFuzzer's 8-bit bucketing of hit counts
// is unaffected.
//
// This file is compiled without sanitizers and without coverage: it runs inside every
// instrumented basic block and must neither recurse nor be reported on.

#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);

namespace {

constexpr std::size_t kCounters = std::size_t{1} << 18;
alignas(4096) uint8_t counters[kCounters];
thread_local uintptr_t previousBlock = 0;

// Runs during static initialisation, before libFuzzer's main looks at the modules.
struct Registration {
  Registration() { __sanitizer_cov_8bit_counters_init(counters, counters + kCounters); }
} registration;

}  // namespace

extern "C" {

void __wrap___sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  const uintptr_t block = ((pc ^ (pc >> 17)) * 0x9E3779B97F4A7C15ull) >> 40;
  ++counters[(block ^ previousBlock) & (kCounters - 1)];
  previousBlock = block >> 1;
}

// g++'s trace-cmp also reports floating-point comparisons, which libFuzzer has no use for.
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
