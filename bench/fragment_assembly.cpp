// Fragment assembly of 64 KiB messages: framing and reassembly per frame, against a plain memcpy
// of the same bytes (the base of the ratio).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "bench/bench_registry.hpp"
#include "brisel-tools/src/assembly_buffer.hpp"

namespace bench_fragment_assembly {
namespace {

// Times cutting a message into frames and joining the frames again as separate benchmarks, so that
// neither cost hides in the other. frames_of does the cutting for both: outside the timed part for
// reassembly, inside it for framing. The message size is the largest that the 16-bit length
// argument can carry; 65536 would wrap to 0.
constexpr std::size_t kMessage = 65535;

std::vector<brisel::Bytes> frames_of(const brisel::Bytes& message, std::uint16_t sequence) {
  std::vector<brisel::Bytes> out;
  // An empty message gives no frames, and the last chunk takes what is left, so it may be shorter
  // than the others. Offsets stay below the message size, so they fit 16 bits whenever the size
  // does.
  for (std::size_t off = 0; off < message.size(); off += brisel::kFragmentMaxChunkLen) {
    const std::size_t len = std::min(brisel::kFragmentMaxChunkLen, message.size() - off);
    out.push_back(brisel::build_fragment_frame(brisel::ByteView(message.data() + off, len),
                                               static_cast<std::uint16_t>(off),
                                               static_cast<std::uint16_t>(message.size()), sequence));
  }
  return out;
}

void BM_FragmentAssembly_Reassemble64KiB(benchmark::State& state) {
  brisel::Bytes message(kMessage, 0x5A);
  brisel::AssemblyBuffer buffer;
  const brisel::AssemblyBuffer::Endpoint from(boost::asio::ip::make_address("127.0.0.1"), 5150);
  std::uint16_t sequence = 0;
  std::size_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new sequence number sets this iteration's frames apart from those of the last one; the
    // counter wraps to 0 after 65535.
    auto fs = frames_of(message, sequence++);
    state.ResumeTiming();
    for (const auto& f : fs) {
      auto r = buffer.insert_frame(f, from);
      benchmark::DoNotOptimize(r);
    }
    frames += fs.size();
  }
  // Counts message bytes only, without what framing adds, so the rate compares directly with the
  // memcpy.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessage));
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
ZANTLE_BENCHMARK(BM_FragmentAssembly_Reassemble64KiB);

void BM_FragmentAssembly_Frame64KiB(benchmark::State& state) {
  brisel::Bytes message(kMessage, 0x5A);
  std::size_t frames = 0;
  for (auto _ : state) {
    // The sequence number can stay fixed, since these frames never reach an assembly buffer.
    auto fs = frames_of(message, 1);
    benchmark::DoNotOptimize(fs.data());
    frames += fs.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessage));
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
ZANTLE_BENCHMARK(BM_FragmentAssembly_Frame64KiB);

// The base: copying the same 64 KiB once.
void BM_FragmentAssembly_MemcpyBase64KiB(benchmark::State& state) {
  std::vector<std::uint8_t> src(kMessage, 0x5A), dst(kMessage);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kMessage);
    benchmark::DoNotOptimize(dst.data());
    // Makes the compiler assume the copied bytes are read, so it cannot drop the stores.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessage));
}
ZANTLE_BENCHMARK(BM_FragmentAssembly_MemcpyBase64KiB);

}  // namespace
}  // namespace bench_fragment_assembly
