#pragma once
// List nodes kept for the process's next lists of the same element type. A backup makes a list node for
// every letter it stores, twice: the letter's record in the user's status record, which lives until the
// user is done, and its line in the catalogue's messages file. Made and freed one by one, each node went
// to the one malloc arena that every thread shares (vk_workmail_module/malloc_tuning.h) and back, under
// the arena's lock, which the threads receiving letters take for every letter as well: at eight threads
// those nodes were most of the waits on that lock that the module adds to the bare client's. The nodes
// of a finished list are given back here instead and taken again, a batch to a thread at a time, by the
// next lists on any thread.
//
// The pool never shrinks: it keeps the most nodes that the lists in use at one time held (about 0.3 kB a
// letter of the users in progress at once), which those lists held from the arena before, and it gives
// none back, since a node freed to the arena would cost the arena's lock again when the next user's list
// takes it; the nodes go with the process. What a kept node holds besides itself is taken from it when
// it is given back (give_back), so the pool's size is nodes alone.
//   spare_nodes::append(status.letters, std::move(record));  // a kept node, or a new one
//   spare_nodes::give_back(status.letters);                  // every node kept, the list left empty
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <list>
#include <mutex>
#include <utility>

namespace vk_workmail {
namespace spare_nodes {

namespace detail {

template <class T>
struct Spare {
  std::mutex mutex;  // guards nodes
  std::list<T> nodes;
};

// Never destroyed: a worker may still give nodes back while the process ends.
template <class T>
Spare<T>& spare() {
  static Spare<T>* const kept = new Spare<T>;
  return *kept;
}

// The nodes the calling thread has taken for its next appends; at most one batch, freed with the thread.
template <class T>
std::list<T>& taken() {
  thread_local std::list<T> nodes;
  return nodes;
}

constexpr std::size_t batch = 64;

}  // namespace detail

// Appends value to list, moved into a kept node when there is one and into a new node otherwise. The
// element of a kept node is assigned the whole of value.
template <class T>
void append(std::list<T>& list, T&& value) {
  std::list<T>& taken = detail::taken<T>();
  if (taken.empty()) {
    detail::Spare<T>& spare = detail::spare<T>();
    const std::lock_guard<std::mutex> lock(spare.mutex);
    auto last = spare.nodes.begin();
    std::advance(last, std::min(detail::batch, spare.nodes.size()));
    taken.splice(taken.end(), spare.nodes, spare.nodes.begin(), last);
  }
  if (taken.empty()) {
    list.push_back(std::move(value));
    return;
  }
  list.splice(list.end(), taken, taken.begin());
  list.back() = std::move(value);
}

// Keeps every node of list for later appends, emptied of its value first so that a kept node holds no
// memory but its own, and leaves list empty. The value is swapped with a new one rather than assigned
// one: an assignment may keep the buffers it had (a string keeps its capacity), a swap takes them away
// with the value it leaves behind.
template <class T>
void give_back(std::list<T>& list) {
  for (T& value : list) {
    T emptied{};
    std::swap(value, emptied);
  }
  detail::Spare<T>& spare = detail::spare<T>();
  const std::lock_guard<std::mutex> lock(spare.mutex);
  spare.nodes.splice(spare.nodes.end(), list);
}

}  // namespace spare_nodes
}  // namespace vk_workmail
