// Lets callbacks that may outlive their target reach it only while it lives.
//
//   gate = std::make_shared<CallbackGate<Subscriber>>(this);
//   handle = [gate](auto m) { gate->enter([&](Subscriber& s) { s.data_callback(m); }); };
//   ~Subscriber() { gate->close(); }   // no callback reaches *this after this
//
// The loop may deliver on one thread while another destroys the target:
// close() turns later callbacks away and waits for those already running on
// other threads. A callback running on the closing thread itself (one that
// destroys its own target) is not waited for; it must not touch the target
// once that returns.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvra {

template <typename T>
class CallbackGate {
 public:
  explicit CallbackGate(T* target) : target(target) {}
  CallbackGate(const CallbackGate&) = delete;
  CallbackGate& operator=(const CallbackGate&) = delete;

  // Runs f(target) unless the gate is closed. Exceptions from f propagate.
  template <typename F>
  void enter(F&& f) {
    T* held;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!target) return;
      held = target;
      running.push_back(std::this_thread::get_id());
    }
    Leave leave{*this};
    f(*held);
  }

  // Idempotent. Must not be called with a lock that a running callback needs.
  void close() {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(mutex);
    target = nullptr;
    idle.wait(lock, [&] {
      return std::all_of(running.begin(), running.end(), [&](std::thread::id id) { return id == self; });
    });
  }

 private:
  struct Leave {
    CallbackGate& gate;
    ~Leave() {
      std::lock_guard<std::mutex> lock(gate.mutex);
      auto& list = gate.running;
      list.erase(std::find(list.begin(), list.end(), std::this_thread::get_id()));
      gate.idle.notify_all();
    }
  };

  std::mutex mutex;
  std::condition_variable idle;
  T* target;
  // One entry per callback in progress, by the thread that runs it.
  std::vector<std::thread::id> running;
};

// For destructors, which must not throw: runs f and reports on stderr what
// it throws, naming the object being destroyed.
template <typename F>
void run_in_destructor(const char* object, F&& f) noexcept {
  try {
    f();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kelvra: ignored while destroying a %s: %s\n", object, error.what());
  } catch (...) {
    std::fprintf(stderr, "kelvra: ignored while destroying a %s: unknown exception\n", object);
  }
}

}  // namespace kelvra
