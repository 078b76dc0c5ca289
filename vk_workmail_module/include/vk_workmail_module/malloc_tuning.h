#pragma once
// glibc's malloc settings of the module's process, set in main before any thread starts. The benchmark's
// bare client takes the same, so that the two are measured with one allocator.
//
// A backup receives every letter into gRPC's slice buffers and a parsed message, writes it and frees it
// again: the heap rises and falls by a letter's size with every letter on every worker.
// - One arena for every thread: gRPC receives a letter on whichever thread polls the connection at the
//   time, and the worker that writes the letter frees it; with an arena per thread, the memory a burst of
//   received letters left free in one arena served no later burst in another and stayed resident, so that
//   the peak grew with the length of the run.
// - A trim threshold of 64 MiB and a top pad of 16 MiB: by default glibc gives the top of the heap back to
//   the kernel as soon as 128 KiB of it are free and takes it again with the next letter; each shrink
//   flushes the other processors' address translations and each page taken again faults. On a virtual
//   machine that cycle took about a sixth of the module's processor time at eight threads, and its end
//   made the module a sixth to a third faster. Memory that the heap keeps is memory that its peak held
//   already, so the peak does not grow by it.
// - A fixed mmap threshold of 32 MiB (the highest that glibc's own adjustment reaches): setting the trim
//   threshold ends that adjustment, and a letter above the default 128 KiB would otherwise be mapped and
//   unmapped by itself, with the same flush at every unmap.
// These are hints: an allocator that does not take them (a sanitizer's) keeps its own ways, and nothing
// depends on them, so their results are not checked.
#include <malloc.h>

namespace vk_workmail_module {

inline void tune_malloc() {
  constexpr int mebibyte = 1024 * 1024;
  static_cast<void>(mallopt(M_ARENA_MAX, 1));
  static_cast<void>(mallopt(M_MMAP_THRESHOLD, 32 * mebibyte));
  static_cast<void>(mallopt(M_TRIM_THRESHOLD, 64 * mebibyte));
  static_cast<void>(mallopt(M_TOP_PAD, 16 * mebibyte));
}

}  // namespace vk_workmail_module
