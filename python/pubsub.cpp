// Subscriber, Watcher and Publisher for Python. Every call that talks to the
// daemon, construction and destruction included, gives up the interpreter
// lock once its arguments are converted: it takes the client's lock, which
// the loop thread may hold while it waits for the interpreter lock. Every call
// back into Python takes the interpreter lock again.
#include "bindings.h"

#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "kelvra/callback_gate.h"
#include "kelvra/client.h"
#include "kelvra/codec.h"
#include "kelvra/dictionary.h"
#include "kelvra/loop.h"
#include "kelvra/publisher.h"
#include "kelvra/router.h"
#include "kelvra/subscriber.h"
#include "kelvra/watcher.h"

using kelvra::Client;
using kelvra::Dictionary;
using kelvra::IOLoop;
using kelvra::Message;
using kelvra::MessageWriter;
using kelvra::Publisher;
using kelvra::Subscriber;
using kelvra::Watcher;

namespace {

constexpr int PENDING_LIMIT = 10;
constexpr uint64_t PYTHON_CHUNK_SIZE = 131072;

// A Python callable that the library may call, copy or drop from any thread:
// copies share one reference, and calling or releasing it takes the
// interpreter lock.
class LockedCallable {
 public:
  explicit LockedCallable(py::function function)
      : function(new py::function(std::move(function)), [](py::function* f) {
          if (!Py_IsInitialized()) return;  // interpreter gone: leak rather than crash
          py::gil_scoped_acquire gil;
          delete f;
        }) {}

  void operator()(std::shared_ptr<Message> message) const {
    // Our own reference: the callable may drop its subscriber, and this
    // copy with it, while it runs.
    std::shared_ptr<py::function> held = function;
    py::gil_scoped_acquire gil;
    // One positional argument through vectorcall: no argument tuple per message.
    py::object argument = py::cast(std::move(message));
    PyObject* arguments[] = {argument.ptr()};
    PyObject* result = PyObject_Vectorcall(held->ptr(), arguments, 1, nullptr);
    if (result == nullptr) throw py::error_already_set();
    Py_DECREF(result);
  }

 private:
  std::shared_ptr<py::function> function;
};

class PySubscriber : public Subscriber, public std::enable_shared_from_this<PySubscriber> {
 public:
  // The lookup starts once the object is complete: the loop thread may
  // deliver before this constructor returns.
  PySubscriber(std::shared_ptr<Client> client, const std::string& channel, const std::string& type,
               std::function<void(std::shared_ptr<Message>)> callback)
      : Subscriber(std::move(client), nullptr, PENDING_LIMIT), callback(std::move(callback)) {
    start_lookup(channel, type);
  }

  // An empty callable (None) fails here with std::bad_function_call.
  void on_message(std::shared_ptr<Message> message) override { callback(std::move(message)); }
  // The lookup subscribes on its own: a close() that came first wins.
  void on_ready() override {
    if (closed) unsubscribe();
  }

  std::atomic<bool> closed{false};  // set by Python, read on the loop thread

 private:
  std::function<void(std::shared_ptr<Message>)> callback;
};

class PyWatcher : public Watcher {
 public:
  // Without the lookup: on_event may need the Python object, which must be
  // complete and registered before an event can come. The callable form
  // sends events to callable instead of an on_event method.
  PyWatcher(std::shared_ptr<Client> client, std::optional<py::function> callable)
      : Watcher(std::move(client)),
        callable(callable ? new py::function(std::move(*callable)) : nullptr, release_locked) {}
  using Watcher::start_lookup;

  void on_event(std::shared_ptr<Dictionary> event) override {
    py::gil_scoped_acquire gil;
    // An event that waited for the interpreter lock while Python dropped the
    // watcher: its Python object is gone, and so is the interest in events.
    if (dropped) return;
    subscribers = event->get<int>("subscribers", subscribers);
    py::function override = callable ? *callable : py::get_override(static_cast<const Watcher*>(this), "on_event");
    if (!override) py::pybind11_fail("Tried to call pure virtual function \"Watcher::on_event\"");
    py::dict values;
    for (const auto& entry : *event) values[py::str(entry.first)] = py::str(entry.second);
    override(values);
  }
  void on_ready() override {
    if (closed) unwatch();
  }

  std::atomic<bool> closed{false};  // set by Python, read on the loop thread
  int subscribers = -1;  // from the last event; -1 before the first
  // Set under the interpreter lock when Python lets go of the watcher.
  bool dropped = false;

 private:
  static void release_locked(py::function* f) {
    if (!Py_IsInitialized()) return;
    py::gil_scoped_acquire gil;
    delete f;
  }
  std::shared_ptr<py::function> callable;
};

// None while no lookup failed, else the daemon's reason.
template <typename Endpoint>
std::optional<std::string> lookup_error(const Endpoint& endpoint) {
  std::string text = endpoint.get_error();
  if (text.empty()) return std::nullopt;
  return text;
}

constexpr const char* ERROR_DOC =
    "Why the channel lookup failed, as the daemon said it (for example \"Channel type does not "
    "match\"); None while no lookup failed. A failed endpoint stays inert and is not retried.";

// Publishers that Python closed (send refuses them); see the additions below.
bool is_closed(const Publisher& publisher);

// Python's last reference to an endpoint is gone (the interpreter lock is
// held): shuts it down without the interpreter lock, since shutting down
// waits for a callback that may need that lock and unsubscribing takes the
// client's lock. An error on the way is reported as unraisable, never thrown.
template <typename Endpoint>
void release_endpoint(Endpoint* endpoint, const char* name) {
  if (!Py_IsInitialized() || !PyGILState_Check()) {
    kelvra::run_in_destructor(name, [endpoint] { endpoint->shutdown(); });
    delete endpoint;
    return;
  }
  py::gil_scoped_release release;
  try {
    endpoint->shutdown();
  } catch (py::error_already_set& error) {
    py::gil_scoped_acquire gil;
    error.restore();
    PyErr_FormatUnraisable("Exception ignored while destroying a %s", name);
  } catch (const std::exception& error) {
    py::gil_scoped_acquire gil;
    PyErr_SetString(PyExc_RuntimeError, error.what());
    PyErr_FormatUnraisable("Exception ignored while destroying a %s", name);
  }
  delete endpoint;
}

using WatcherClass = py::class_<Watcher, PyWatcher, std::shared_ptr<Watcher>>;

// Watcher.__init__, spelled out instead of py::init: the lookup may start
// only once the Python object owns the watcher, and runs without the
// interpreter lock.
void init_watcher(py::detail::value_and_holder& v_h, std::shared_ptr<Client> client, const std::string& channel,
                  std::optional<py::function> callable) {
  auto* watcher = new PyWatcher(std::move(client), std::move(callable));
  std::shared_ptr<Watcher> holder(watcher, [](Watcher* w) {
    static_cast<PyWatcher*>(w)->dropped = true;
    release_endpoint(w, "Watcher");
  });
  py::detail::initimpl::construct<WatcherClass>(v_h, std::move(holder), Py_TYPE(v_h.inst) != v_h.type->type);
  py::gil_scoped_release release;
  watcher->start_lookup(channel);
}

}  // namespace

void bind_subscriber(py::module_& m) {
  py::class_<Subscriber, PySubscriber, std::shared_ptr<Subscriber>>(m, "Subscriber")
      .def(py::init([](std::shared_ptr<Client> client, const std::string& channel, const std::string& type,
                       std::optional<py::function> callable) {
        std::function<void(std::shared_ptr<Message>)> callback;
        if (callable) callback = LockedCallable(std::move(*callable));
        PySubscriber* subscriber;
        {
          py::gil_scoped_release release;
          subscriber = new PySubscriber(std::move(client), channel, type, std::move(callback));
        }
        return std::shared_ptr<Subscriber>(subscriber,
                                           [](Subscriber* s) { release_endpoint(s, "Subscriber"); });
      }),
           py::arg("client"), py::arg("channel"), py::arg("type"), py::arg("callback"), py::pos_only())
      .def(
          "subscribe",
          [](Subscriber& subscriber) {
            py::gil_scoped_release release;
            return subscriber.subscribe();
          },
          "Start receiving")
      .def(
          "unsubscribe",
          [](Subscriber& subscriber) {
            py::gil_scoped_release release;
            return subscriber.unsubscribe();
          },
          "Stop receiving")
      .def_property_readonly("error", &lookup_error<Subscriber>, ERROR_DOC);
}

void bind_watcher(py::module_& m) {
  WatcherClass(m, "Watcher")
      .def(
          "__init__",
          [](py::detail::value_and_holder& v_h, std::shared_ptr<Client> client, const std::string& channel) {
            init_watcher(v_h, std::move(client), channel, std::nullopt);
          },
          py::detail::is_new_style_constructor(), py::arg("client"), py::arg("channel"), py::pos_only())
      .def(
          "watch",
          [](Watcher& watcher) {
            py::gil_scoped_release release;
            return watcher.watch();
          },
          "Start watching")
      .def(
          "unwatch",
          [](Watcher& watcher) {
            py::gil_scoped_release release;
            return watcher.unwatch();
          },
          "Stop watching")
      .def_property_readonly("error", &lookup_error<Watcher>, ERROR_DOC);
}

void bind_publisher(py::module_& m) {
  py::class_<Publisher, std::shared_ptr<Publisher>>(m, "Publisher")
      .def(py::init([](std::shared_ptr<Client> client, const std::string& channel, const std::string& type,
                       int queue) {
             Publisher* publisher;
             {
               py::gil_scoped_release release;
               publisher = new Publisher(std::move(client), channel, type, queue, PYTHON_CHUNK_SIZE);
             }
             return std::shared_ptr<Publisher>(publisher,
                                               [](Publisher* p) { release_endpoint(p, "Publisher"); });
           }),
           py::arg("client"), py::arg("channel"), py::arg("type"), py::arg("queue") = -1)
      .def(
          "send",
          [](Publisher& publisher, MessageWriter& writer) {
            if (is_closed(publisher)) return false;
            py::gil_scoped_release release;
            return publisher.send_message(writer);
          },
          "Send a writer", py::arg("writer"), py::pos_only())
      .def(
          "send",
          [](Publisher& publisher, py::buffer data) {
            if (is_closed(publisher)) return false;
            // Copied once into a block the message owns and frees: the Python
            // object may change or die while the packets are still queued.
            // Refused before copying: a caller retrying at the in-flight limit
            // would otherwise copy (and free) a large message on every try.
            // PyBUF_SIMPLE refuses non-contiguous exporters with BufferError.
            Py_buffer view;
            if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
            std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> held(&view, PyBuffer_Release);
            size_t length = static_cast<size_t>(view.len);
            py::gil_scoped_release release;
            return publisher.send_copy(static_cast<const unsigned char*>(view.buf), length);
          },
          "Send a raw buffer", py::arg("data"), py::pos_only())
      .def_property_readonly("error", &lookup_error<Publisher>, ERROR_DOC)
      .def_property_readonly("dropped", &Publisher::get_dropped,
                             "Messages this publisher handed over that the client's full send queue "
                             "dropped (send() returned False for those refused at once)");
}

// ---------------------------------------------------------------- additions
// close() and context managers, readiness, the callable form of Watcher.

namespace {

// A publisher has no state of its own for "closed": the entry is keyed by
// address and only counts while the very publisher it was made for lives
// (a later publisher at the same address finds an expired entry).
std::map<const Publisher*, std::weak_ptr<Publisher>> closed_publishers;

bool is_closed(const Publisher& publisher) {
  auto entry = closed_publishers.find(&publisher);
  if (entry == closed_publishers.end()) return false;
  if (!entry->second.expired()) return true;
  closed_publishers.erase(entry);
  return false;
}

// Runs loop.wait in slices of at most 100 ms until done() or the timeout;
// pending Python signals are raised between slices. Returns done().
bool wait_until(IOLoop& loop, long timeout_ms, const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0L));
  while (!done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    {
      py::gil_scoped_release release;
      loop.wait(std::min<long>(left.count(), 100));
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
  return true;
}

// __enter__ returns the object itself; __exit__ closes it and lets any
// exception pass on.
template <typename Class>
void add_context_manager(Class& cls) {
  using Holder = typename Class::holder_type;
  cls.def("__enter__", [](const Holder& self) { return self; })
      .def(
          "__exit__",
          [](py::object self, const py::object&, const py::object&, const py::object&) {
            self.attr("close")();
            return false;
          },
          py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"));
}

[[noreturn]] void throw_timeout(const std::string& what, long timeout_ms) {
  std::string text = what + " within " + std::to_string(timeout_ms) + " ms";
  PyErr_SetString(PyExc_TimeoutError, text.c_str());
  throw py::error_already_set();
}

// The daemon's answer to the channel listing command (an error reply from a
// daemon that lacks it). TimeoutError when none comes in time.
std::shared_ptr<Dictionary> ask_for_channels(const std::shared_ptr<Client>& client,
                                             const std::shared_ptr<IOLoop>& loop, long timeout_ms) {
  if (!client || !loop) throw py::type_error("needs a Client and an IOLoop, not None");
  auto reply = std::make_shared<std::shared_ptr<Dictionary>>();
  {
    py::gil_scoped_release release;
    client->send_command(kelvra::generate_command(kelvra::LIST_CHANNELS),
                         [reply](std::shared_ptr<Dictionary>, std::shared_ptr<Dictionary> answer) {
                           *reply = std::move(answer);
                           return true;
                         });
  }
  if (!wait_until(*loop, timeout_ms, [&reply] { return *reply != nullptr; }))
    throw_timeout("No channel list from the daemon", timeout_ms);
  return *reply;
}

// ready and wait_ready(loop, timeout_ms) for an endpoint class.
template <typename Endpoint, typename Class>
void add_readiness(Class& cls, const char* ready_doc) {
  cls.def_property_readonly(
         "ready", [](const Endpoint& self) { return self.get_channel_id() > 0; }, ready_doc)
      .def(
          "wait_ready",
          [](Endpoint& self, IOLoop& loop, long timeout_ms) {
            wait_until(loop, timeout_ms,
                       [&self] { return self.get_channel_id() > 0 || !self.get_error().empty(); });
            return self.get_channel_id() > 0;
          },
          "Run loop.wait until the channel lookup has succeeded (True), has failed (False, see error) or "
          "timeout_ms have passed (False)",
          py::arg("loop"), py::arg("timeout_ms") = 1000);
}

}  // namespace

void bind_pubsub_extras(py::module_& m) {
  py::class_<Subscriber, PySubscriber, std::shared_ptr<Subscriber>> subscriber(m.attr("Subscriber"));
  subscriber
      .def(
          "close",
          [](Subscriber& self) {
            if (auto* own = dynamic_cast<PySubscriber*>(&self)) own->closed = true;
            py::gil_scoped_release release;
            self.unsubscribe();
          },
          "Stop receiving for good (unsubscribe); also when the lookup is still on its way");
  add_readiness<Subscriber>(subscriber,
                            "True once the channel lookup has succeeded (the subscription is then on its way)");
  add_context_manager(subscriber);

  py::class_<Watcher, PyWatcher, std::shared_ptr<Watcher>> watcher(m.attr("Watcher"));
  watcher
      .def(
          "__init__",
          [](py::detail::value_and_holder& v_h, std::shared_ptr<Client> client, const std::string& channel,
             py::typing::Callable<void(py::typing::Dict<py::str, py::str>)> callable) {
            init_watcher(v_h, std::move(client), channel, py::function(std::move(callable)));
          },
          py::detail::is_new_style_constructor(), py::arg("client"), py::arg("channel"), py::arg("callable"))
      .def_property_readonly(
          "subscribers",
          [](const Watcher& self) -> std::optional<int> {
            auto* own = dynamic_cast<const PyWatcher*>(&self);
            if (!own || own->subscribers < 0) return std::nullopt;
            return own->subscribers;
          },
          "Subscriber count from the last event, None before the first")
      .def(
          "close",
          [](Watcher& self) {
            if (auto* own = dynamic_cast<PyWatcher*>(&self)) own->closed = true;
            py::gil_scoped_release release;
            self.unwatch();
          },
          "Stop watching for good (unwatch); also when the lookup is still on its way");
  add_readiness<Watcher>(watcher, "True once the channel lookup has succeeded (the watch is then on its way)");
  add_context_manager(watcher);

  py::class_<Publisher, std::shared_ptr<Publisher>> publisher(m.attr("Publisher"));
  publisher
      .def(
          "close",
          [](const std::shared_ptr<Publisher>& self) {
            if (self) closed_publishers[self.get()] = self;
          },
          "Refuse every later send (it returns False); messages already queued still go out")
      .def_property_readonly(
          "closed", [](const Publisher& self) { return is_closed(self); }, "Whether close() was called");
  add_readiness<Publisher>(publisher,
                           "True once the channel lookup has succeeded: send() is refused (False) until then");
  add_context_manager(publisher);

  m.def(
      "list_channels",
      [](const std::shared_ptr<Client>& client, const std::shared_ptr<IOLoop>& loop, long timeout_ms) {
        auto reply = ask_for_channels(client, loop, timeout_ms);
        if (reply->contains("error"))
          throw std::runtime_error("The daemon cannot list channels: " + reply->get<std::string>("error", ""));
        py::typing::List<py::typing::Dict<py::str, py::object>> channels;
        for (const auto& channel : kelvra::read_channel_list(*reply)) {
          py::dict entry;
          entry["name"] = channel.name;
          entry["channel"] = channel.identifier;
          entry["type"] = channel.type;
          entry["subscribers"] = channel.subscribers;
          channels.append(entry);
        }
        return channels;
      },
      "Every channel of the daemon as a dict (name, channel id, type, subscribers), asked through client, "
      "whose loop this runs",
      py::arg("client"), py::arg("loop"), py::arg("timeout_ms") = 1000);

  m.def(
      "subscriber_count",
      [](const std::shared_ptr<Client>& client, const std::shared_ptr<IOLoop>& loop, const std::string& channel,
         long timeout_ms) {
        auto reply = ask_for_channels(client, loop, timeout_ms);
        if (!reply->contains("error")) {
          const auto& aliases = client->get_aliases();
          auto alias = aliases.find(channel);
          const std::string& name = alias == aliases.end() ? channel : alias->second;
          for (const auto& listed : kelvra::read_channel_list(*reply))
            if (listed.name == name) return listed.subscribers;
          return 0;
        }
        // A daemon without the listing command: the summary event of a watch
        // (which creates the channel). A watch this client already holds on
        // the channel sends no new summary, hence the timeout.
        int count = -1;
        auto watcher = std::make_shared<kelvra::SubscriptionWatcher>(client, channel, [&count](int n) { count = n; });
        bool answered = wait_until(*loop, timeout_ms, [&count] { return count >= 0; });
        {
          py::gil_scoped_release release;
          watcher.reset();  // unwatches
        }
        if (!answered) throw_timeout("No subscriber count for channel '" + channel + "'", timeout_ms);
        return count;
      },
      "The current number of subscribers of channel (0 for a channel that does not exist), asked of the "
      "daemon through client, whose loop this runs",
      py::arg("client"), py::arg("loop"), py::arg("channel"), py::arg("timeout_ms") = 1000);
}
