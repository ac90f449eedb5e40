#include "kelvra/loop.h"

#include <sys/epoll.h>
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

bool IOBase::observe(std::shared_ptr<IOBaseObserver> observer) {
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

IOLoop::IOLoop() : epoll_fd(epoll_create1(0)) {
  if (epoll_fd == -1) throw std::runtime_error("Unable to use epoll");
}

IOLoop::~IOLoop() { close(epoll_fd); }

void IOLoop::add_handler(std::shared_ptr<IOBase> handler) {
  int fd = handler->get_file_descriptor();
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) == -1) {
    throw epoll_error("Unable to use epoll (%d)", errno);
  }
  // A watched descriptor that was closed left epoll with its old handler.
  writable_watched.erase(fd);
  handlers[fd] = std::move(handler);
}

bool IOLoop::watch_writable(int fd, bool on) {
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
  int fd = handler->get_file_descriptor();
  auto it = handlers.find(fd);
  if (it == handlers.end()) return;
  // The descriptor may already be closed, which removed it from epoll.
  epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  writable_watched.erase(fd);
  handlers.erase(it);
}

bool IOLoop::wait(long timeout) {
  epoll_event events[MAX_EVENTS];
  const auto start = std::chrono::system_clock::now();
  if (handlers.empty()) return false;

  // The output pass walks a snapshot so handle_output may add or remove
  // handlers; one allocation per wait() call, reused by every cycle.
  std::vector<std::pair<int, std::shared_ptr<IOBase>>> snapshot;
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
    if (!pending_input.empty()) epoll_timeout = 0;

    // A failure (EINTR from a signal, typically) is an empty input pass.
    int count = epoll_wait(epoll_fd, events, MAX_EVENTS, epoll_timeout);
    for (int i = 0; i < count; ++i) {
      if (handlers.empty()) break;
      const int fd = events[i].data.fd;
      auto it = handlers.find(fd);
      if (it == handlers.end()) continue;
      // Our own reference keeps the handler alive through its removal.
      std::shared_ptr<IOBase> handler = it->second;
      const uint32_t flags = events[i].events;
      if ((flags & (EPOLLERR | EPOLLHUP)) && (flags & EPOLLIN)) {
        // A peer that writes and closes at once must not lose what it wrote:
        // read up to the end of the stream first. A handler that reads in
        // bounded turns and leaves bytes behind is served again next cycle.
        if (!handler->handle_input() || (!has_pending_input(fd) && !handler->has_pending_input())) {
          handler->disconnect();
          remove_handler(handler);
        }
      } else if (flags & (EPOLLERR | EPOLLHUP)) {
        handler->disconnect();
        remove_handler(handler);
      } else if (flags & EPOLLIN) {
        if (!handler->handle_input()) {
          handler->disconnect();
          remove_handler(handler);
        }
      } else if ((flags & EPOLLOUT) && !writable_watched.count(fd)) {
        // (A watched descriptor that turned writable needs nothing here: the
        // output pass right after this one serves it.)
        if (epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr) == -1) {
          throw epoll_error("Error when removing an epoll FD %d (%d)", fd, errno);
        }
      }
    }

    for (int fd : pending_input) {
      auto it = handlers.find(fd);
      if (it == handlers.end() || !it->second->has_pending_input()) continue;
      std::shared_ptr<IOBase> handler = it->second;
      if (!handler->handle_input()) {
        handler->disconnect();
        remove_handler(handler);
      }
    }
    pending_input.clear();

    if (handlers.empty()) return false;
    idle = true;
    snapshot.assign(handlers.begin(), handlers.end());
    for (auto& entry : snapshot) {
      // Skip a handler that an earlier handle_output of this pass removed.
      auto it = handlers.find(entry.first);
      if (it == handlers.end() || it->second != entry.second) continue;
      IOBase& handler = *entry.second;
      if (handler.has_pending_input()) pending_input.push_back(entry.first);
      bool done = handler.handle_output();
      const bool watched = !writable_watched.empty() && writable_watched.count(entry.first);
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
    if (handlers.empty()) return false;
  }
}

std::shared_ptr<IOLoop> default_loop() {
  if (!loop) loop = std::make_shared<IOLoop>();
  return loop;
}

bool wait(long timeout) { return default_loop()->wait(timeout); }

}  // namespace kelvra
