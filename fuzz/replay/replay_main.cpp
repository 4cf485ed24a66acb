// Replays folders of saved inputs through one fuzz target, so that the test build (g++,
// AddressSanitizer and UBSan, no libFuzzer) keeps every target compiling and checks it against its
// seed corpus. Every target links into this one program, so the node is linked once and the targets'
// heavy headers are compiled once a batch; each target is compiled with its entry points renamed to
// names of its own, listed in the generated fuzz_targets.inc.
// Usage: fuzz_replay <target> <folder>... ; a missing or empty folder replays nothing and passes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <vector>

// A target's initializer is optional: a weak reference stays null where the target has none.
#define ZANTLE_FUZZ_TARGET(name)                                                         \
  extern "C" int zantle_fuzz_test_one_input_##name(const std::uint8_t*, std::size_t); \
  extern "C" __attribute__((weak)) int zantle_fuzz_initialize_##name(int*, char***);
#include "fuzz_targets.inc"
#undef ZANTLE_FUZZ_TARGET

namespace {

struct Target {
  std::string_view name;
  int (*test_one_input)(const std::uint8_t*, std::size_t);
  int (*initialize)(int*, char***);
};

const Target kTargets[] = {
#define ZANTLE_FUZZ_TARGET(name) {#name, &zantle_fuzz_test_one_input_##name, &zantle_fuzz_initialize_##name},
#include "fuzz_targets.inc"
#undef ZANTLE_FUZZ_TARGET
};

const Target* find_target(std::string_view name) {
  for (const auto& t : kTargets) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

std::vector<std::filesystem::path> inputs_in(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

int usage_error(const char* message, const char* name) {
  std::fprintf(stderr, "fuzz_replay: %s%s\nusage: fuzz_replay <target> <folder>...\ntargets:", message, name);
  for (const auto& t : kTargets) std::fprintf(stderr, " %.*s", static_cast<int>(t.name.size()), t.name.data());
  std::fprintf(stderr, "\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage_error("no target named", "");
  const Target* target = find_target(argv[1]);
  if (target == nullptr) return usage_error("unknown target: ", argv[1]);

  // The target sees the command line libFuzzer would give it: the program and the folders.
  std::vector<char*> args;
  args.push_back(argv[0]);
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  int target_argc = static_cast<int>(args.size()) - 1;
  char** target_argv = args.data();
  if (target->initialize != nullptr) target->initialize(&target_argc, &target_argv);

  std::size_t replayed = 0;
  for (int i = 2; i < argc; ++i) {
    for (const auto& file : inputs_in(argv[i])) {
      std::ifstream in(file, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return 1;
      }
      const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Printed first, so that a crash names the input that caused it.
      std::fprintf(stderr, "replay %s (%zu bytes)\n", file.c_str(), bytes.size());
      // A null pointer for an empty input would be valid, but libFuzzer never passes one.
      static const std::uint8_t kEmpty = 0;
      const auto* data = bytes.empty() ? &kEmpty : reinterpret_cast<const std::uint8_t*>(bytes.data());
      target->test_one_input(data, bytes.size());
      ++replayed;
    }
  }
  std::printf("replayed %zu inputs through %s\n", replayed, argv[1]);
  return 0;
}
