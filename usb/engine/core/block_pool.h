#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <new>

namespace tilo {

// A process-wide pool of blocks of `Size` bytes named by `Tag`: it grows in
// chunks (32 blocks, each further chunk twice the one before) and never gives
// memory back, so the per-request objects of a steady stream cost no heap
// allocation once it has grown.
//
// Each thread keeps up to kFrontBlocks free blocks of its own in front of the
// shared free list: taking and giving back a block there touches no lock and
// no atomic. A full front hands half its blocks to the shared list under one
// lock; an empty one takes up to half a front's worth at once. A block freed
// on another thread than the one that took it joins the freeing thread's
// front. A thread's front goes back to the shared list when the thread ends.
template <typename Tag, std::size_t Size>
class BlockPool {
 public:
  static constexpr std::size_t kAlign = alignof(std::max_align_t);
  static constexpr std::size_t kBlockSize = (std::max(Size, sizeof(void*)) + kAlign - 1) / kAlign * kAlign;
  static constexpr unsigned kFrontBlocks = 64;

  static void* allocate() {
    Front& front = front_;
    if (Node* node = front.head) {
      front.head = node->next;
      --front.count;
      return node;
    }
    return refill(front);
  }

  static void deallocate(void* p) noexcept {
    Front& front = front_;
    if (front.state == kActive && front.count < kFrontBlocks) {
      push(front, static_cast<Node*>(p));
      return;
    }
    giveSlow(front, static_cast<Node*>(p));
  }

  // Free blocks in this thread's front (for tests).
  static unsigned frontCount() { return front_.count; }
  // Free blocks in the shared list (for tests).
  static std::size_t sharedCount() {
    Shared& s = shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.count;
  }

 private:
  struct Node {
    Node* next;
  };
  enum State : unsigned char { kUnset, kActive, kOff };
  struct Front {
    Node* head = nullptr;
    unsigned count = 0;
    State state = kUnset;
  };
  struct Shared {
    std::mutex mutex;
    Node* head = nullptr;
    std::size_t count = 0;
    std::size_t nextChunk = 32;
  };
  // Hands the thread's front back when the thread ends; armed only when the
  // front first holds a block.
  struct Closer {
    bool armed = false;
    ~Closer() {
      Front& front = front_;
      front.state = kOff;
      Node* chain = front.head;
      const unsigned n = front.count;
      front.head = nullptr;
      front.count = 0;
      if (chain) giveChain(chain, lastOf(chain), n);
    }
  };

  // Never destroyed: blocks may be given back during static destruction.
  static Shared& shared() {
    static Shared* instance = new Shared();
    return *instance;
  }

  static void push(Front& front, Node* node) {
    node->next = front.head;
    front.head = node;
    ++front.count;
  }

  static Node* lastOf(Node* chain) {
    while (chain->next) chain = chain->next;
    return chain;
  }

  static void giveChain(Node* first, Node* last, std::size_t n) {
    Shared& s = shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    last->next = s.head;
    s.head = first;
    s.count += n;
  }

  static bool arm(Front& front) {
    if (front.state == kUnset) {
      closer_.armed = true;
      front.state = kActive;
    }
    return front.state == kActive;
  }

  static void* refill(Front& front) {
    const unsigned wanted = arm(front) ? kFrontBlocks / 2 : 1;
    Shared& s = shared();
    Node* taken = nullptr;
    unsigned n = 0;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      if (s.head == nullptr) grow(s);
      while (n < wanted && s.head) {
        Node* node = s.head;
        s.head = node->next;
        node->next = taken;
        taken = node;
        ++n;
      }
      s.count -= n;
    }
    Node* first = taken;
    for (Node* node = first->next; node;) {
      Node* next = node->next;
      push(front, node);
      node = next;
    }
    return first;
  }

  // Under the mutex, with the shared list empty.
  static void grow(Shared& s) {
    const std::size_t n = s.nextChunk;
    char* chunk = static_cast<char*>(::operator new(n * kBlockSize));
    for (std::size_t i = n; i-- > 0;) {
      Node* node = reinterpret_cast<Node*>(chunk + i * kBlockSize);
      node->next = s.head;
      s.head = node;
    }
    s.count += n;
    s.nextChunk = std::min<std::size_t>(n * 2, 4096);
  }

  static void giveSlow(Front& front, Node* node) noexcept {
    if (!arm(front)) {
      node->next = nullptr;
      giveChain(node, node, 1);
      return;
    }
    if (front.count < kFrontBlocks) {
      push(front, node);
      return;
    }
    // Full: the newest half stays, the rest goes to the shared list.
    Node* keepLast = front.head;
    for (unsigned i = 1; i < kFrontBlocks / 2; ++i) keepLast = keepLast->next;
    Node* first = keepLast->next;
    keepLast->next = nullptr;
    const unsigned moved = front.count - kFrontBlocks / 2;
    front.count = kFrontBlocks / 2;
    giveChain(first, lastOf(first), moved);
    push(front, node);
  }

  static constinit inline thread_local Front front_{};
  static inline thread_local Closer closer_{};
};

}  // namespace tilo
