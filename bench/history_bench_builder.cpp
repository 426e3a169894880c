// Builds one of history_bench's histories into a new file, in a process of its own:
//   history_bench_builder <file> <records> plain|varied
//
// The records go in through the store's own calls, exactly as history_bench measures them, with
// one difference that never reaches the file: this process does not lock its heap pages.
// SQLCipher's memory security (which Store::open switches on, for the whole process and for good)
// locks every allocation with mlock and unlocks it with munlock on free, two system calls per
// allocation; full-text indexing allocates one entry per term of every record, so building a
// million records through it took hours. Freed memory is still wiped, and the file is what the
// store writes either way: page locking concerns only this process's memory.
// history_bench itself runs with the store's default, locking included.
#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "history_build.hpp"

// These definitions take the place of the C library's for this executable only.
extern "C" int mlock(const void*, size_t) noexcept { return 0; }
extern "C" int munlock(const void*, size_t) noexcept { return 0; }

int main(int argc, char** argv) {
  if (argc != 4 || (std::string(argv[3]) != "plain" && std::string(argv[3]) != "varied")) {
    std::fprintf(stderr, "usage: %s <file> <records> plain|varied\n", argv[0]);
    return 2;
  }
  try {
    const std::int64_t records = std::stoll(argv[2]);
    const auto start = std::chrono::steady_clock::now();
    if (std::string(argv[3]) == "plain") {
      history_bench::build_history(argv[1], records);
    } else {
      history_bench::build_heavy_history(argv[1], records);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "built %s history of %lld records in %.0f s\n", argv[3], static_cast<long long>(records),
                 seconds);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "history_bench_builder: %s\n", error.what());
    return 1;
  }
}
