#include "mediator/call_queue.hpp"

#include <pthread.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace meterops::mediator {

namespace {

// This thread's Uses: the queue and how many Uses of it are open, the
// innermost last.
thread_local std::vector<std::pair<CallQueue*, std::size_t>> tl_uses;

CallQueue& default_queue() {
  // Ended at normal exit; the object itself stays, so a call some thread
  // still makes then fails at once instead of finding it gone.
  static auto* queue = new CallQueue;
  static struct Ender {
    pid_t owner = getpid();
    ~Ender() {
      // A forked child has no copy of the queue's thread to join.
      if (getpid() == owner) queue->shutdown();
    }
  } ender;
  return *queue;
}

}  // namespace

CallQueue::CallQueue(std::chrono::microseconds gather) : gather_(gather) {
  cq_.emplace();
  thread_ = std::thread([this] { take(); });
  pthread_setname_np(thread_.native_handle(), "mediator-cq");
}

CallQueue::~CallQueue() { shutdown(); }

void CallQueue::take() {
  void* tag = nullptr;
  bool ok = false;
  auto hand = [&] {
    { util::HandoffSection taking; }
    auto* c = static_cast<Completion*>(tag);
    c->ok = ok;
    c->done.set();
  };
  // A deadline in the past: one look that never blocks (a present one is
  // rounded up to the next millisecond and waits for it).
  const gpr_timespec past = gpr_inf_past(GPR_CLOCK_MONOTONIC);
  while (cq_->Next(&tag, &ok)) {
    hand();
    if (gather_.count() == 0) continue;
    // A fleet run under load: take what else is in, then let the answers of
    // a window gather before reading again.
    auto until = std::chrono::steady_clock::now() + gather_;
    while (cq_->AsyncNext(&tag, &ok, past) == grpc::CompletionQueue::GOT_EVENT) hand();
    std::this_thread::sleep_until(until);
  }
}

bool CallQueue::start_ops(Call* call, void (*run)(void*, grpc::CompletionQueue*), void* ops) {
  // Held while the operations start, so none reaches the gRPC queue after
  // its shutdown.
  std::lock_guard lock(mu_);
  if (closed_) return false;
  {
    util::HandoffSection handing;
    run(ops, &*cq_);
  }
  if (call) {
    call->prev = nullptr;
    call->next = pending_;
    if (pending_) pending_->prev = call;
    pending_ = call;
  }
  return true;
}

void CallQueue::finished(Call& call) {
  std::lock_guard lock(mu_);
  if (call.prev) {
    call.prev->next = call.next;
  } else if (pending_ == &call) {
    pending_ = call.next;
  }
  if (call.next) call.next->prev = call.prev;
  call.prev = call.next = nullptr;
}

bool CallQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void CallQueue::shutdown() {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      closed_ = true;
      util::HandoffSection handing;
      // Their completions (CANCELLED) come out of the queue as it drains.
      for (Call* c = pending_; c; c = c->next) {
        c->cancelled = true;
        c->context->TryCancel();
      }
    }
  }
  std::lock_guard lock(end_mu_);
  if (!thread_.joinable()) return;
  cq_->Shutdown();
  thread_.join();  // the thread ends once Next found the queue drained
  cq_.reset();
}

CallQueue& CallQueue::current() { return tl_uses.empty() ? default_queue() : *tl_uses.back().first; }

CallQueue::Use::Use(CallQueue& queue) {
  if (!tl_uses.empty() && tl_uses.back().first == &queue) {
    ++tl_uses.back().second;
  } else {
    tl_uses.emplace_back(&queue, 1);
  }
}

CallQueue::Use::~Use() {
  if (--tl_uses.back().second == 0) tl_uses.pop_back();
}

}  // namespace meterops::mediator
