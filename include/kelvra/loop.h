// The epoll event loop and its handler and observer interfaces.
//
// Anything that owns a descriptor derives from IOBase and is registered with
// an IOLoop; wait() dispatches readable descriptors to handle_input, takes
// failed handlers out, and after every epoll wait calls handle_output on every
// handler. Nothing here starts a thread: all handler code runs inside wait().
// Threads: one thread drives a loop; other threads may add and remove
// handlers, and a handler's request_output() wakes a sleeping loop.
//
//   auto loop = std::make_shared<IOLoop>();
//   loop->add_handler(client);
//   while (loop->wait(100)) { ... }
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace kelvra {

class IOBase;

// The wake-up line of one loop, shared with its handlers so that a handler
// that outlives its loop never reaches a closed descriptor.
class LoopWaker {
 public:
  LoopWaker();
  ~LoopWaker();
  LoopWaker(const LoopWaker&) = delete;
  LoopWaker& operator=(const LoopWaker&) = delete;

  // Asks the loop for an output pass soon; writes the eventfd only when the
  // loop sleeps in epoll, so a loop that is busy anyway costs one atomic store.
  void request();

 private:
  friend class IOLoop;
  // Loop side, around one epoll wait: false (do not sleep) when a request
  // came since the last pass.
  bool begin_sleep();
  void end_sleep();
  void drain();

  int fd;
  std::atomic<bool> requested{false};
  std::atomic<bool> sleeping{false};
};

class IOBaseObserver {
 public:
  virtual ~IOBaseObserver() = default;
  // The handler has queued output.
  virtual void on_output(std::shared_ptr<IOBase> handler) = 0;
};

// A pollable handler, always owned through std::shared_ptr.
class IOBase : public std::enable_shared_from_this<IOBase> {
 public:
  virtual ~IOBase() = default;
  // The descriptor the loop registers; the loop finds the handler again by
  // the value this returns at removal time.
  virtual int get_file_descriptor() = 0;
  // Descriptor readable. false: the handler failed or its peer is gone, and
  // the loop disconnects and removes it.
  virtual bool handle_input() = 0;
  // Called once per loop cycle. false while output remains queued.
  virtual bool handle_output() = 0;
  virtual void disconnect() = 0;
  // Input already read into the handler's buffers that it left unserved
  // (to let others go first, or because a callback threw halfway through).
  // The loop then calls handle_input next cycle, and at the start of the
  // next wait after an exception, without waiting for new bytes.
  virtual bool has_pending_input() { return false; }

  // true if added, false if already registered. Locks the handler's mutex.
  bool observe(std::shared_ptr<IOBaseObserver> observer);
  // true if found and removed.
  bool unobserve(std::shared_ptr<IOBaseObserver> observer);
  // Tells every observer, in registration order, on a snapshot of the list:
  // an observer may observe or unobserve from on_output.
  void notify_output();

  // Whether the output still pending after the last handle_output waits only
  // for room in the socket (its last send would have blocked). The loop then
  // sleeps until the descriptor turns writable instead of retrying every
  // millisecond. Handlers that never say so get the millisecond retries.
  bool is_waiting_for_writable() const { return waiting_for_writable; }

  // Internal: the loop that registers this handler hands it its wake-up line.
  void attach_waker(std::shared_ptr<LoopWaker> waker);

 protected:
  void set_waiting_for_writable(bool waiting) { waiting_for_writable = waiting; }
  // Output was queued from outside the loop's own pass: the loop runs an
  // output pass soon instead of sleeping out its timeout. Safe from any thread.
  void request_output();

  // Recursive: derived classes lock it for their own state and their public
  // operations nest (Client::subscribe -> send_command -> send).
  mutable std::recursive_mutex mutex;
  std::vector<std::shared_ptr<IOBaseObserver>> observers;

 private:
  std::atomic<bool> waiting_for_writable{false};
  // Leaf lock: guards the waker only and never calls out.
  std::mutex waker_mutex;
  std::shared_ptr<LoopWaker> waker;
};

class IOLoop : public std::enable_shared_from_this<IOLoop> {
 public:
  // Throws std::runtime_error "Unable to use epoll".
  IOLoop();
  // Closes the epoll descriptor; does not disconnect the handlers.
  virtual ~IOLoop();
  IOLoop(const IOLoop&) = delete;
  IOLoop& operator=(const IOLoop&) = delete;

  // Throws "Unable to use epoll (%d)" with errno when epoll refuses the
  // descriptor (EEXIST for one already registered); the map is then unchanged.
  // Safe from any thread.
  virtual void add_handler(std::shared_ptr<IOBase> handler);
  // No-op unless this very handler is registered under its current
  // descriptor (a stale handler whose number was reused removes nothing).
  // Safe from any thread.
  virtual void remove_handler(std::shared_ptr<IOBase> handler);
  // timeout in ms; <= 0 waits until no handler is left. Returns whether
  // handlers remain. Exceptions from handlers propagate to the caller.
  // One thread drives a loop: a call while another thread is inside wait()
  // throws std::runtime_error. Handlers may add or remove handlers
  // from handle_input and handle_output; one removed during an output pass is
  // not called again, one added is first served in the next cycle.
  // While a handler reported output pending in the last output pass (of
  // this call or an earlier one), epoll waits last at most 1 ms, unless that
  // handler waits for writability, which wakes the loop by itself.
  // A handler whose handle_input threw while it still holds input is served
  // again at the next wait before it sleeps.
  // A hang-up or error that comes with readability is first served as input
  // until the handler fails or nothing is left to read, so the last bytes a
  // peer wrote before closing are delivered; without readability the handler
  // is disconnected and removed at once.
  virtual bool wait(long timeout);

  // Registered handlers.
  size_t handler_count() const;

  // Holds the loop for the calling thread across several wait() calls (the
  // Python binding waits in slices); nests on one thread. Throws the error of
  // a concurrent wait() when another thread holds the loop.
  class Claim {
   public:
    explicit Claim(IOLoop& loop);
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

   private:
    IOLoop& loop;
    bool outermost;
  };

 private:
  // Arms or disarms writability events for one registered descriptor.
  bool watch_writable(int fd, bool on);
  // The handler registered under fd, or null.
  std::shared_ptr<IOBase> find_handler(int fd) const;
  // Dispatches one readiness event of a registered descriptor.
  void serve_event(int fd, uint32_t flags);
  // handle_input, noting a handler that throws with input still pending.
  bool serve_input(int fd, IOBase& handler);
  bool wait_cycles(long timeout);

  // Leaf lock over the map and the watched set: held only for lookups and
  // updates, never while a handler runs.
  mutable std::mutex handlers_mutex;
  std::map<int, std::shared_ptr<IOBase>> handlers;
  // Descriptors registered for writability besides readability.
  std::set<int> writable_watched;
  // Whether every handler had nothing pending in the last output pass.
  bool idle = true;
  // Handlers that reported pending input in the last output pass, or that
  // threw with input pending.
  std::vector<int> pending_input;
  // The thread inside wait(), if any.
  std::atomic<std::thread::id> waiting_thread{};
  std::shared_ptr<LoopWaker> waker;
  int epoll_fd;
};

// The process-wide default loop, created on first use of default_loop().
extern std::shared_ptr<IOLoop> loop;
std::shared_ptr<IOLoop> default_loop();
bool wait(long timeout);

}  // namespace kelvra
