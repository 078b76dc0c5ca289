// Replays the seed corpus of one harness and then a fixed number of deterministic mutations of the
// seeds, without libFuzzer: the smoke test of the harnesses in the ordinary test build. A fault shows as
// a sanitizer report or a crash; the run ends with 0 otherwise.
//   fuzz_replay <harness> [mutations]
#include <algorithm>
#include <boost/filesystem.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#define FUZZ_TARGET(name) extern "C" int fuzz_##name(const std::uint8_t* data, std::size_t size);
#include "fuzz_targets.inc"
#undef FUZZ_TARGET

namespace {

struct Target {
  const char* name;
  int (*run)(const std::uint8_t*, std::size_t);
};

const Target targets[] = {
#define FUZZ_TARGET(name) {#name, fuzz_##name},
#include "fuzz_targets.inc"
#undef FUZZ_TARGET
};

// Bytes that parsers of this system treat specially, inserted by the mutations.
const std::string interesting[] = {
    "\n",
    "\r",
    "\t",
    " ",
    std::string(1, '\0'),
    "%",
    "%original_token%",
    "%canonical_option%",
    "%value%",
    "-1",
    "0",
    "999999999",
    "18446744073709551615",
    "[",
    "]",
    "{",
    "}",
    "\"",
    "\\",
    ":",
    "=",
    ",",
    "\xC2\xA0",
    "#",
    "-",
    "--",
    "(",
    ")",
    "@",
    "/",
    "..",
    "\xFF",
    "token",
    "22 serialization::archive 19",
};

// xorshift64*: the same sequence on every machine.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 2685821657736338717ULL;
  }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }

 private:
  std::uint64_t state_;
};

std::string insertion(Random& random, const std::vector<std::string>& seeds) {
  const std::size_t pick = random.below(std::size(interesting) + 1);
  if (pick < std::size(interesting)) return interesting[pick];
  // A piece of another seed.
  const std::string& other = seeds[random.below(seeds.size())];
  const std::size_t from = random.below(other.size() + 1);
  return other.substr(from, 1 + random.below(32));
}

std::string mutate(std::string bytes, Random& random, const std::vector<std::string>& seeds) {
  const std::size_t rounds = 1 + random.below(4);
  for (std::size_t round = 0; round < rounds; ++round) {
    const std::size_t at = random.below(bytes.size() + 1);
    switch (random.below(6)) {
      case 0:  // flip one bit
        if (!bytes.empty()) bytes[at % bytes.size()] ^= static_cast<char>(1u << random.below(8));
        break;
      case 1:  // one byte of any value
        if (!bytes.empty()) bytes[at % bytes.size()] = static_cast<char>(random.below(256));
        break;
      case 2:  // cut the rest
        bytes.resize(at);
        break;
      case 3:  // drop a piece
        bytes.erase(at, 1 + random.below(16));
        break;
      case 4:  // insert a special text
        bytes.insert(at, insertion(random, seeds));
        break;
      default:  // repeat a piece
        bytes.insert(at, bytes.substr(at, 1 + random.below(64)));
        break;
    }
  }
  return bytes;
}

std::vector<std::string> read_seeds(const boost::filesystem::path& directory) {
  std::vector<boost::filesystem::path> files;
  for (const auto& entry : boost::filesystem::directory_iterator(directory)) {
    if (boost::filesystem::is_regular_file(entry.path())) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> seeds;
  for (const auto& file : files) {
    std::ifstream in(file.string(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "cannot read seed %s\n", file.string().c_str());
      std::exit(2);
    }
  }
  return seeds;
}

int run(const Target& target, const std::string& bytes) {
  return target.run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <harness> [mutations]\n", argv[0]);
    return 2;
  }
  const Target* target = nullptr;
  for (const auto& candidate : targets) {
    if (std::strcmp(candidate.name, argv[1]) == 0) target = &candidate;
  }
  if (target == nullptr) {
    std::fprintf(stderr, "no harness %s\n", argv[1]);
    return 2;
  }
  const unsigned long mutations = argc == 3 ? std::strtoul(argv[2], nullptr, 10) : 2000;
  const std::vector<std::string> seeds = read_seeds(boost::filesystem::path(FUZZ_CORPUS_DIR) / target->name);
  if (seeds.empty()) {
    std::fprintf(stderr, "no seeds for %s\n", target->name);
    return 2;
  }
  for (const auto& seed : seeds) run(*target, seed);
  Random random(0x5eed0f0fu + std::strlen(target->name));
  for (unsigned long i = 0; i < mutations; ++i) run(*target, mutate(seeds[i % seeds.size()], random, seeds));
  std::fprintf(stderr, "%s: %zu seeds and %lu mutations replayed\n", target->name, seeds.size(), mutations);
  return 0;
}
