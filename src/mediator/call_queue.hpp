// The completion queue of the mediator calls and the thread that reads it:
// every call's and every connection wait's completion comes out of a queue
// of ours, whose thread does gRPC's reading and sets the waiter's
// util::Event (the tag), so no thread of gRPC's takes part in a call.
//
// A run owns one for its units (jobs::run_units); a call made anywhere else
// goes through the process's default queue, ended at normal exit.
//
//   mediator::CallQueue queue(gather);    // the run's, ended with it
//   // in each worker thread or fiber of the run:
//   mediator::CallQueue::Use use(queue);  // this thread's calls go through it
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include <grpcpp/grpcpp.h>

#include "engine/fiber.hpp"

namespace meterops::mediator {

// One operation's tag: the queue's thread records gRPC's `ok` and sets `done`.
struct Completion {
  util::Event done;
  bool ok = false;
};

class CallQueue {
 public:
  // `gather` above zero (a fiber run under load, util::gather_window): after
  // a completion the thread takes every one that is in, then sleeps out the
  // window before it reads again, so one wake of a fiber thread takes many
  // answers.
  explicit CallQueue(std::chrono::microseconds gather = std::chrono::microseconds(0));
  // shutdown().
  ~CallQueue();
  CallQueue(const CallQueue&) = delete;
  CallQueue& operator=(const CallQueue&) = delete;

  // Ends the queue: its pending calls are cancelled (each fails CANCELLED),
  // a call started later fails at once without being sent, and the gRPC
  // queue is shut down, drained and its thread joined. A connection wait
  // still pending ends at its own deadline first. Safe to call again and
  // from any thread but the queue's own.
  void shutdown();
  bool closed() const;

  // The queue for a call made now on this thread: the innermost Use's,
  // otherwise the process's default queue.
  static CallQueue& current();

  // While it lives, the calls of this thread go through `queue`. The fibers
  // of one thread may hold Uses of the same queue in any order; Uses of
  // different queues on one thread nest. `queue` outlives it.
  class Use {
   public:
    explicit Use(CallQueue& queue);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
  };

  // A call on the queue from its start until its completion was taken, so a
  // shutdown meanwhile can cancel it.
  struct Call {
    explicit Call(grpc::ClientContext* context) : context(context) {}
    grpc::ClientContext* context;
    bool cancelled = false;  // by shutdown()
    Call* prev = nullptr;
    Call* next = nullptr;
  };

  // Runs `ops(cq)`, which starts operations on the gRPC queue whose tags are
  // Completions; `call`, when given, is pending from then until
  // finished(*call). False, and nothing run, once the queue is closed.
  template <class Ops>
  bool start(Call* call, Ops&& ops) {
    using O = std::remove_reference_t<Ops>;
    return start_ops(
        call, [](void* o, grpc::CompletionQueue* cq) { (*static_cast<O*>(o))(cq); }, &ops);
  }
  // The call's completion was taken.
  void finished(Call& call);

 private:
  bool start_ops(Call* call, void (*run)(void*, grpc::CompletionQueue*), void* ops);
  void take();

  const std::chrono::microseconds gather_;
  mutable std::mutex mu_;
  bool closed_ = false;      // guarded by mu_
  Call* pending_ = nullptr;  // guarded by mu_
  std::mutex end_mu_;        // one shutdown at a time
  std::optional<grpc::CompletionQueue> cq_;
  std::thread thread_;
};

}  // namespace meterops::mediator
