#include "core/work_loop.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/logging.h"
#include "core/semaphore.h"
#include "core/tools.h"

namespace corvane::Core {

namespace {

std::atomic<uint64_t> next_operation_id{0};

uint64_t NewOperationId() {
  uint64_t id = next_operation_id.fetch_add(1) + 1;
  while (id == 0) id = next_operation_id.fetch_add(1) + 1;
  return id;
}

std::mutex main_mutex;
WorkLoop::Ptr main_loop;
std::atomic<int> main_exit_code{0};

thread_local const std::atomic<uint8_t>* current_iteration = nullptr;

std::atomic<void (*)()> empty_pass_hook{nullptr};

// One-byte spin lock: critical sections are a few tree steps long.
class SpinLock {
 public:
  void lock() {
    while (flag_.exchange(true, std::memory_order_acquire)) {
      while (flag_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  bool try_lock() { return !flag_.exchange(true, std::memory_order_acquire); }
  void unlock() { flag_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> flag_{false};
};

}  // namespace

struct WorkLoop::Data {
  using Key = std::pair<uint64_t, uint64_t>;  // due time, id

  std::atomic<uint8_t> iteration{0};
  std::atomic<bool> active{false};
  std::string name;

  mutable SpinLock queue_lock;
  // Immediate operations in posting order (they all come before any
  // delayed one); a deque reuses its blocks, where a tree node per post
  // would cost an allocation each.
  std::deque<std::pair<uint64_t, Function>> immediate;
  std::map<Key, Function> queue;  // delayed ones
  std::set<uint64_t> pending_sync;

  mutable std::shared_mutex threads_lock;
  std::vector<std::thread> threads;
  std::set<std::thread::id> thread_ids;
  std::mutex join_mutex;

  Semaphore idle;
  Semaphore wake;

  std::mutex sync_mutex;
  std::condition_variable sync_condition;
  std::unordered_map<uint64_t, bool> completions;

  // Takes the queue lock, spinning only while the loop is active.
  bool LockIfActive() {
    while (!queue_lock.try_lock()) {
      if (!active.load()) return false;
      std::this_thread::yield();
    }
    if (!active.load()) {
      queue_lock.unlock();
      return false;
    }
    return true;
  }

  uint64_t Enqueue(Function& function, uint64_t due, bool synchronous) {
    if (!LockIfActive()) return 0;
    const uint64_t id = NewOperationId();
    if (due == 0)
      immediate.emplace_back(id, std::move(function));
    else
      queue.emplace(Key{due, id}, std::move(function));
    if (synchronous) pending_sync.insert(id);
    queue_lock.unlock();
    wake.Signal();
    return id;
  }

  // `stop` is decided under the queue lock, where Enqueue checks `active`
  // and Terminate clears it: nothing accepted before the clear is missed.
  Function Dequeue(int32_t& wait, uint64_t& id, bool& synchronous, bool& stop) {
    wait = 0;
    id = 0;
    synchronous = false;
    stop = false;
    std::lock_guard<SpinLock> lock(queue_lock);
    if (!immediate.empty()) {
      Function function = std::move(immediate.front().second);
      id = immediate.front().first;
      immediate.pop_front();
      synchronous = !pending_sync.empty() && pending_sync.erase(id) > 0;
      return function;
    }
    if (queue.empty()) {
      stop = !active.load();
      return {};
    }
    auto first = queue.begin();
    const uint64_t due = first->first.first;
    const int64_t now = Tools::SteadyTime();
    if (due > static_cast<uint64_t>(now)) {
      const uint64_t left = due - static_cast<uint64_t>(now);
      wait = static_cast<int32_t>(std::min<uint64_t>(left, INT32_MAX));
      stop = !active.load();
      return {};
    }
    Function function = std::move(first->second);
    id = first->first.second;
    synchronous = pending_sync.erase(id) > 0;
    queue.erase(first);
    return function;
  }

  void CompleteSync(const std::vector<uint64_t>& ids, bool outcome) {
    if (ids.empty()) return;
    {
      std::lock_guard<std::mutex> lock(sync_mutex);
      for (uint64_t id : ids) completions[id] = outcome;
    }
    sync_condition.notify_all();
  }

  bool WaitSync(uint64_t id) {
    std::unique_lock<std::mutex> lock(sync_mutex);
    sync_condition.wait(lock, [&] { return completions.count(id) != 0; });
    const bool outcome = completions[id];
    completions.erase(id);
    return outcome;
  }
};

WorkLoop::WorkLoop(const char* name) : data_(std::make_unique<Data>()) {
  data_->name = name ? name : "";
}

WorkLoop::Ptr WorkLoop::Create(const char* name) { return Ptr(new WorkLoop(name)); }

WorkLoop::~WorkLoop() {
  // Workers hold a strong reference, so they have all finished their loops by
  // now; one may still be unwinding (it may even be this thread).
  for (auto& thread : data_->threads) {
    if (thread.joinable()) thread.detach();
  }
}

void WorkLoop::Launch(int threads) {
  if (data_->active.exchange(true)) return;
  if (threads < 1) threads = 1;  // with no worker nobody would report idle
  {
    std::unique_lock<std::shared_mutex> lock(data_->threads_lock);
    for (int i = 0; i < threads; ++i) {
      data_->threads.emplace_back([self = shared_from_this()]() mutable {
        // The kernel's name too (at most 15 bytes), so that top, perf and
        // /proc/<pid>/task tell a node's loops apart. Not in Worker: the main
        // loop runs on the main thread, whose name is the program's.
        ::pthread_setname_np(::pthread_self(), self->data_->name.substr(0, 15).c_str());
        self->Worker();
        self.reset();  // may destroy the loop on this thread
      });
      data_->thread_ids.insert(data_->threads.back().get_id());
    }
  }
  data_->idle.Wait();
}

bool WorkLoop::IsActive() const { return data_->active.load(); }

size_t WorkLoop::GetQueueSize() const {
  std::lock_guard<SpinLock> lock(data_->queue_lock);
  return data_->immediate.size() + data_->queue.size();
}

bool WorkLoop::OnThread() const {
  std::shared_lock<std::shared_mutex> lock(data_->threads_lock);
  return data_->thread_ids.count(std::this_thread::get_id()) != 0;
}

const std::string& WorkLoop::GetName() const { return data_->name; }

bool WorkLoop::Perform(Function function) {
  return data_->Enqueue(function, 0, false) != 0;
}

bool WorkLoop::PerformSync(Function function) {
  if (OnThread()) {
    // Waiting here would wait for ourselves.
    if (!IsActive()) return false;
    function();
    return true;
  }
  const uint64_t id = data_->Enqueue(function, 0, true);
  if (id == 0) return false;
  return data_->WaitSync(id);
}

uint64_t WorkLoop::PerformAfter(int64_t delay_ms, Function function) {
  int64_t due = Tools::SteadyTime() + delay_ms;
  if (due < 1) due = 1;  // 0 would make it an immediate operation
  return data_->Enqueue(function, static_cast<uint64_t>(due), false);
}

void WorkLoop::Cancel(uint64_t& id) {
  if (!IsActive() || id == 0) return;
  const uint64_t target = id;
  Function dropped;
  bool was_sync = false;
  {
    std::lock_guard<SpinLock> lock(data_->queue_lock);
    id = 0;
    // Ids reach callers only from PerformAfter: the operation is a delayed one.
    auto it = std::find_if(data_->queue.begin(), data_->queue.end(),
                           [&](const auto& entry) { return entry.first.second == target; });
    if (it != data_->queue.end()) {
      dropped = std::move(it->second);
      data_->queue.erase(it);
    }
    was_sync = data_->pending_sync.erase(target) > 0;
  }
  data_->wake.Signal();
  if (was_sync) data_->CompleteSync({target}, false);
  // `dropped` is destroyed here, outside the queue lock: its destruction may
  // post to this loop.
}

size_t WorkLoop::CancelAll() {
  std::deque<std::pair<uint64_t, Function>> dropped_now;
  std::map<Data::Key, Function> dropped;
  std::set<uint64_t> sync;
  {
    std::lock_guard<SpinLock> lock(data_->queue_lock);
    dropped_now.swap(data_->immediate);
    dropped.swap(data_->queue);
    sync.swap(data_->pending_sync);
  }
  data_->wake.Signal();
  data_->CompleteSync(std::vector<uint64_t>(sync.begin(), sync.end()), false);
  return dropped_now.size() + dropped.size();
}

void WorkLoop::Terminate(bool cancel_first, bool join) {
  const size_t count = cancel_first ? CancelAll() : 0;
  // Synchronous callers are released rather than left waiting on workers that
  // may be the very threads they block (a worker terminating its loop and
  // then joining a thread that waits in PerformSync on it).
  std::vector<Function> dropped;
  std::vector<uint64_t> released;
  {
    std::lock_guard<SpinLock> lock(data_->queue_lock);
    data_->active.store(false);
    if (!data_->pending_sync.empty()) {
      auto& immediate = data_->immediate;
      for (auto it = immediate.begin(); it != immediate.end();) {
        if (data_->pending_sync.count(it->first) == 0) {
          ++it;
          continue;
        }
        dropped.push_back(std::move(it->second));
        it = immediate.erase(it);
      }
      // PerformSync only posts immediate operations.
      released.assign(data_->pending_sync.begin(), data_->pending_sync.end());
      data_->pending_sync.clear();
    }
  }
  data_->wake.Signal();
  data_->CompleteSync(released, false);
  dropped.clear();  // outside the queue lock: a destructor may post here
  if (join && !OnThread()) {
    std::lock_guard<std::mutex> join_lock(data_->join_mutex);
    std::vector<std::thread*> to_join;
    {
      std::shared_lock<std::shared_mutex> lock(data_->threads_lock);
      for (auto& thread : data_->threads) to_join.push_back(&thread);
    }
    for (std::thread* thread : to_join) {
      if (thread->joinable()) thread->join();
    }
  }
  if (count > 0) {
    CV_LOGGER(0).Debug("There are %lu operations were canceled just before terminating.",
                       static_cast<unsigned long>(count));
  }
}

void WorkLoop::Worker() {
  Tools::SetThreadName(data_->name.c_str());
  CV_LOGGER(0).Verbose("Thread started");
  current_iteration = &data_->iteration;

  bool reported_termination = false;
  for (;;) {
    if (!reported_termination && !data_->active.load()) {
      reported_termination = true;
      const size_t left = GetQueueSize();
      if (left)
        CV_LOGGER(0).Debug("We're terminated. There are %lu more enqueued operations.",
                           static_cast<unsigned long>(left));
      else
        CV_LOGGER(0).Debug("We're terminated. No more operations to execute.");
    }
    int32_t wait = 0;
    uint64_t id = 0;
    bool synchronous = false;
    bool stop = false;
    Function function = data_->Dequeue(wait, id, synchronous, stop);
    if (function) {
      uint8_t next = static_cast<uint8_t>(data_->iteration.load(std::memory_order_relaxed) + 1);
      if (next == 0) next = 1;
      data_->iteration.store(next, std::memory_order_relaxed);
      function();
      function = nullptr;
      if (synchronous) data_->CompleteSync({id}, true);
      continue;
    }
    if (auto hook = empty_pass_hook.load()) hook();
    if (stop) break;
    data_->idle.Signal();
    if (wait < 1)
      data_->wake.Wait();
    else
      data_->wake.Wait(wait);
  }

  const size_t dropped = CancelAll();
  if (dropped)
    CV_LOGGER(0).Debug("There are %lu delayed operations were canceled.",
                       static_cast<unsigned long>(dropped));
  current_iteration = nullptr;
  CV_LOGGER(0).Verbose("Thread stopped");
}

WorkLoop::Ptr WorkLoop::GetMain() {
  std::lock_guard<std::mutex> lock(main_mutex);
  if (!main_loop) {
    main_loop = Create("main");
    main_loop->data_->active.store(true);
    main_exit_code.store(0);
  }
  return main_loop;
}

int WorkLoop::RunMain() {
  Ptr loop = GetMain();
  main_exit_code.store(0);
  loop->data_->active.store(true);
  loop->Worker();
  return main_exit_code.load();
}

void WorkLoop::StopMain(int code) {
  Ptr loop = GetMain();
  loop->Perform([loop, code] {
    main_exit_code.store(code);
    loop->Terminate(false);
  });
}

void WorkLoop::SetEmptyPassHook(void (*hook)()) { empty_pass_hook.store(hook); }

unsigned char WorkLoop::GetCurrentWorkLoopIteration() {
  return current_iteration ? current_iteration->load(std::memory_order_relaxed) : 0;
}

}  // namespace corvane::Core
