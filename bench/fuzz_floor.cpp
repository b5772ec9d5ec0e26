// The fuzzing floor: a target that looks at nothing, built and run as the real targets are, so their
// executions a second stand beside what the fuzzer and the sanitizers cost on their own.
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }
