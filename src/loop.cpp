#include "kelvra/loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace kelvra {

std::shared_ptr<IOLoop> loop;

namespace {

constexpr int MAX_EVENTS = 16;

std::runtime_error epoll_error(const char* format, int a, int b = 0) {
  char text[128];
  std::snprintf(text, sizeof(text), format, a, b);
  return std::runtime_error(text);
}

// Whether fd still holds unread bytes; false for descriptors that cannot say.
bool has_pending_input(int fd) {
  int pending = 0;
  return ioctl(fd, FIONREAD, &pending) == 0 && pending > 0;
}

}  // namespace

LoopWaker::LoopWaker() : fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd == -1) throw std::runtime_error("Unable to use epoll");
}

LoopWaker::~LoopWaker() { close(fd); }

void LoopWaker::request() {
  // Paired with begin_sleep: either the loop sees the request before it
  // sleeps, or this sees it sleeping and wakes it.
  requested.store(true);
  if (sleeping.load()) {
    uint64_t one = 1;
    // EAGAIN means the counter is already non-zero: the loop wakes anyway.
    while (::write(fd, &one, sizeof(one)) == -1 && errno == EINTR) {
    }
  }
}

bool LoopWaker::begin_sleep() {
  sleeping.store(true);
  if (!requested.load()) return true;
  sleeping.store(false);
  return false;
}

void LoopWaker::end_sleep() { sleeping.store(false); }

void LoopWaker::drain() {
  uint64_t count;
  while (::read(fd, &count, sizeof(count)) == -1 && errno == EINTR) {
  }
}

bool IOBase::observe(std::shared_ptr<IOBaseObserver> observer) {
  if (!observer) throw std::invalid_argument("observe needs an observer");
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (std::find(observers.begin(), observers.end(), observer) != observers.end()) return false;
  observers.push_back(std::move(observer));
  return true;
}

bool IOBase::unobserve(std::shared_ptr<IOBaseObserver> observer) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  auto it = std::find(observers.begin(), observers.end(), observer);
  if (it == observers.end()) return false;
  observers.erase(it);
  return true;
}

void IOBase::notify_output() {
  std::vector<std::shared_ptr<IOBaseObserver>> snapshot;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (observers.empty()) return;
    snapshot = observers;
  }
  // Throws std::bad_weak_ptr for a handler not owned by a shared_ptr.
  std::shared_ptr<IOBase> self = shared_from_this();
  for (auto& observer : snapshot) observer->on_output(self);
}

void IOBase::attach_waker(std::shared_ptr<LoopWaker> line) {
  std::lock_guard<std::mutex> lock(waker_mutex);
  waker = std::move(line);
}

void IOBase::request_output() {
  std::shared_ptr<LoopWaker> line;
  {
    std::lock_guard<std::mutex> lock(waker_mutex);
    line = waker;
  }
  if (line) line->request();
}

IOLoop::IOLoop() : waker(std::make_shared<LoopWaker>()), epoll_fd(epoll_create1(0)) {
  if (epoll_fd == -1) throw std::runtime_error("Unable to use epoll");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = waker->fd;
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, waker->fd, &event) == -1) {
    close(epoll_fd);
    throw std::runtime_error("Unable to use epoll");
  }
}

IOLoop::~IOLoop() { close(epoll_fd); }

IOLoop::Claim::Claim(IOLoop& loop) : loop(loop) {
  const std::thread::id self = std::this_thread::get_id();
  std::thread::id holder{};
  outermost = loop.waiting_thread.compare_exchange_strong(holder, self);
  if (!outermost && holder != self) {
    // Two threads reading one client's stream would tear its frames apart.
    throw std::runtime_error("IOLoop.wait is already running in another thread: one thread drives a loop");
  }
}

IOLoop::Claim::~Claim() {
  if (outermost) loop.waiting_thread.store(std::thread::id{});
}

size_t IOLoop::handler_count() const {
  std::lock_guard<std::mutex> lock(handlers_mutex);
  return handlers.size();
}

std::shared_ptr<IOBase> IOLoop::find_handler(int fd) const {
  std::lock_guard<std::mutex> lock(handlers_mutex);
  auto it = handlers.find(fd);
  return it == handlers.end() ? nullptr : it->second;
}

void IOLoop::add_handler(std::shared_ptr<IOBase> handler) {
  if (!handler) throw std::invalid_argument("add_handler needs a handler");
  int fd = handler->get_file_descriptor();
  handler->attach_waker(waker);
  std::shared_ptr<IOBase> replaced;  // released after the lock: its destructor may call out
  std::lock_guard<std::mutex> lock(handlers_mutex);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) == -1) {
    throw epoll_error("Unable to use epoll (%d)", errno);
  }
  // A watched descriptor that was closed left epoll with its old handler.
  writable_watched.erase(fd);
  std::shared_ptr<IOBase>& slot = handlers[fd];
  replaced = std::move(slot);
  slot = std::move(handler);
}

bool IOLoop::watch_writable(int fd, bool on) {
  std::lock_guard<std::mutex> lock(handlers_mutex);
  epoll_event event{};
  event.events = on ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
  event.data.fd = fd;
  // Fails harmlessly for a descriptor the handler has closed.
  if (epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &event) == -1) {
    writable_watched.erase(fd);
    return false;
  }
  if (on) {
    writable_watched.insert(fd);
  } else {
    writable_watched.erase(fd);
  }
  return true;
}

void IOLoop::remove_handler(std::shared_ptr<IOBase> handler) {
  if (!handler) return;
  int fd = handler->get_file_descriptor();
  std::lock_guard<std::mutex> lock(handlers_mutex);
  auto it = handlers.find(fd);
  // Another handler may have taken over a descriptor number this one closed.
  if (it == handlers.end() || it->second != handler) return;
  // The descriptor may already be closed, which removed it from epoll.
  epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  writable_watched.erase(fd);
  handlers.erase(it);  // the caller's reference outlives the lock
}

void IOLoop::serve_event(int fd, uint32_t flags) {
  std::shared_ptr<IOBase> handler = find_handler(fd);
  if (!handler) return;
  // Our own reference keeps the handler alive through its removal.
  if ((flags & (EPOLLERR | EPOLLHUP)) && (flags & EPOLLIN)) {
    // A peer that writes and closes at once must not lose what it wrote:
    // read up to the end of the stream first. A handler that reads in
    // bounded turns and leaves bytes behind is served again next cycle.
    if (!serve_input(fd, *handler) || (!has_pending_input(fd) && !handler->has_pending_input())) {
      handler->disconnect();
      remove_handler(handler);
    }
  } else if (flags & (EPOLLERR | EPOLLHUP)) {
    handler->disconnect();
    remove_handler(handler);
  } else if (flags & EPOLLIN) {
    if (!serve_input(fd, *handler)) {
      handler->disconnect();
      remove_handler(handler);
    }
  } else if (flags & EPOLLOUT) {
    bool watched;
    {
      std::lock_guard<std::mutex> lock(handlers_mutex);
      watched = writable_watched.count(fd) != 0;
    }
    // (A watched descriptor that turned writable needs nothing here: the
    // output pass right after this one serves it.)
    if (!watched && epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr) == -1) {
      throw epoll_error("Error when removing an epoll FD %d (%d)", fd, errno);
    }
  }
}

bool IOLoop::serve_input(int fd, IOBase& handler) {
  try {
    return handler.handle_input();
  } catch (...) {
    // Epoll will not report what the handler already read: the next wait
    // comes back for it before sleeping.
    if (handler.has_pending_input()) {
      std::lock_guard<std::mutex> lock(handlers_mutex);
      pending_input.push_back(fd);
    }
    throw;
  }
}

bool IOLoop::wait(long timeout) {
  Claim claim(*this);
  return wait_cycles(timeout);
}

bool IOLoop::wait_cycles(long timeout) {
  epoll_event events[MAX_EVENTS];
  const auto start = std::chrono::system_clock::now();
  if (handler_count() == 0) return false;

  // The output pass walks a snapshot so handle_output may add or remove
  // handlers; one allocation per wait() call, reused by every cycle.
  std::vector<std::pair<int, std::shared_ptr<IOBase>>> snapshot;
  std::vector<int> pending;
  for (;;) {
    int epoll_timeout;
    if (timeout > 0) {
      auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now() - start).count() / 1000000;
      long remaining = timeout - static_cast<long>(elapsed);
      if (remaining <= 0) return true;
      epoll_timeout = idle ? static_cast<int>(std::min<long>(remaining, 0x7fffffff)) : 1;
    } else {
      epoll_timeout = idle ? -1 : 1;
    }
    {
      std::lock_guard<std::mutex> lock(handlers_mutex);
      pending.swap(pending_input);
      pending_input.clear();
    }
    if (!pending.empty()) epoll_timeout = 0;

    // A failure (EINTR from a signal, typically) is an empty input pass.
    int count;
    if (epoll_timeout != 0 && waker->begin_sleep()) {
      count = epoll_wait(epoll_fd, events, MAX_EVENTS, epoll_timeout);
      waker->end_sleep();
    } else {
      count = epoll_wait(epoll_fd, events, MAX_EVENTS, 0);
    }
    for (int i = 0; i < count; ++i) {
      const int fd = events[i].data.fd;
      if (fd == waker->fd) {
        waker->drain();
        continue;
      }
      if (handler_count() == 0) break;
      serve_event(fd, events[i].events);
    }

    for (size_t i = 0; i < pending.size(); ++i) {
      const int fd = pending[i];
      std::shared_ptr<IOBase> handler = find_handler(fd);
      if (!handler || !handler->has_pending_input()) continue;
      bool alive;
      try {
        alive = serve_input(fd, *handler);
      } catch (...) {
        // Those not served yet keep their turn for the next wait.
        std::lock_guard<std::mutex> lock(handlers_mutex);
        pending_input.insert(pending_input.end(), pending.begin() + i + 1, pending.end());
        throw;
      }
      if (!alive) {
        handler->disconnect();
        remove_handler(handler);
      }
    }
    pending.clear();

    // Every request made before this point is served by the pass below.
    waker->requested.store(false);
    {
      std::lock_guard<std::mutex> lock(handlers_mutex);
      if (handlers.empty()) return false;
      snapshot.assign(handlers.begin(), handlers.end());
    }
    idle = true;
    for (auto& entry : snapshot) {
      // Skip a handler that an earlier handle_output of this pass removed.
      if (find_handler(entry.first) != entry.second) continue;
      IOBase& handler = *entry.second;
      if (handler.has_pending_input()) {
        std::lock_guard<std::mutex> lock(handlers_mutex);
        pending_input.push_back(entry.first);
      }
      bool done = handler.handle_output();
      bool watched;
      {
        std::lock_guard<std::mutex> lock(handlers_mutex);
        watched = writable_watched.count(entry.first) != 0;
      }
      if (!done && handler.is_waiting_for_writable() && handler.get_file_descriptor() == entry.first &&
          (watched || watch_writable(entry.first, true))) {
        continue;  // epoll wakes the loop when the socket takes more
      }
      // Level-triggered writability of a socket that is not waiting for room
      // would wake every epoll wait at once.
      if (watched) watch_writable(entry.first, false);
      if (done) continue;
      int fd = handler.get_file_descriptor();
      epoll_event event{};
      event.events = EPOLLOUT;
      event.data.fd = fd;
      // EEXIST for a descriptor already registered for reading (the usual
      // case), EBADF for one the handler has closed: both harmless.
      if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) == -1 && errno != EBADF && errno != EEXIST) {
        throw epoll_error("Error when adding an epoll FD %d (%d)", fd, errno);
      }
      idle = false;
    }
    snapshot.clear();
    if (handler_count() == 0) return false;
  }
}

std::shared_ptr<IOLoop> default_loop() {
  if (!loop) loop = std::make_shared<IOLoop>();
  return loop;
}

bool wait(long timeout) { return default_loop()->wait(timeout); }

}  // namespace kelvra
