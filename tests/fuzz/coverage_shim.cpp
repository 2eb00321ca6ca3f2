// Edge coverage for libFuzzer from GCC-built code.
//
// The project builds with GCC 12 (its libstdc++ <expected> needs a compiler
// newer than Debian's clang 14), and GCC instruments with
// -fsanitize-coverage=trace-pc: one call per basic block, without the
// counter tables that clang's -fsanitize=fuzzer emits. This file turns those
// calls into libFuzzer's inline 8-bit counters: each block's return address
// is hashed onto a counter table registered at start-up. Comparisons
// (trace-cmp) go to libFuzzer's own hooks unchanged. libFuzzer's stub of
// __sanitizer_cov_trace_pc, which only aborts, is weakened in the copy of
// the library we link (see CMakeLists.txt), so this definition wins.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* begin, std::uint8_t* end);

namespace {

// Large enough that the blocks of one target rarely share a counter, small
// enough that libFuzzer's scan of the table after each run stays cheap.
constexpr std::size_t kCounters = std::size_t{1} << 18;
alignas(64) std::uint8_t counters[kCounters];

struct Registration {
    Registration() { __sanitizer_cov_8bit_counters_init(counters, counters + kCounters); }
} registration;

}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize("undefined"))) void
__sanitizer_cov_trace_pc() {
    auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    std::uint64_t h = (pc ^ (pc >> 21)) * 0x9E3779B97F4A7C15ull;
    ++counters[(h >> 32) & (kCounters - 1)];
}

// GCC also traces floating-point comparisons, which libFuzzer has no hooks
// for: nothing to learn from them.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}

// GCC links UBSan as a runtime of its own beside ASan, so libFuzzer's death
// callback (registered with ASan) never hears of a UBSan finding: the process
// would just exit, with no input kept. Aborting instead reaches libFuzzer's
// signal handler, which writes the crash-* file.
extern "C" __attribute__((no_sanitize_coverage, visibility("default"))) const char* __ubsan_default_options() {
    return "abort_on_error=1:print_stacktrace=1";
}
