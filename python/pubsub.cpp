// Subscriber, Watcher and Publisher for Python. Every call that talks to the
// daemon gives up the interpreter lock once its arguments are converted;
// every call back into Python takes it again.
#include "bindings.h"

#include <pybind11/stl.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "kelvra/client.h"
#include "kelvra/codec.h"
#include "kelvra/dictionary.h"
#include "kelvra/publisher.h"
#include "kelvra/subscriber.h"
#include "kelvra/watcher.h"

using kelvra::Client;
using kelvra::Dictionary;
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
    py::gil_scoped_acquire gil;
    (*function)(std::move(message));
  }

 private:
  std::shared_ptr<py::function> function;
};

class PySubscriber : public Subscriber, public std::enable_shared_from_this<PySubscriber> {
 public:
  PySubscriber(std::shared_ptr<Client> client, const std::string& channel, const std::string& type,
               std::function<void(std::shared_ptr<Message>)> callback)
      : Subscriber(std::move(client), channel, type, nullptr, PENDING_LIMIT), callback(std::move(callback)) {}

  // An empty callable (None) fails here with std::bad_function_call.
  void on_message(std::shared_ptr<Message> message) override { callback(std::move(message)); }

 private:
  std::function<void(std::shared_ptr<Message>)> callback;
};

class PyWatcher : public Watcher {
 public:
  using Watcher::Watcher;

  void on_event(std::shared_ptr<Dictionary> event) override {
    py::gil_scoped_acquire gil;
    py::function override = py::get_override(static_cast<const Watcher*>(this), "on_event");
    if (!override) py::pybind11_fail("Tried to call pure virtual function \"Watcher::on_event\"");
    py::dict values;
    for (const auto& entry : *event) values[py::str(entry.first)] = py::str(entry.second);
    override(values);
  }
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

}  // namespace

void bind_subscriber(py::module_& m) {
  py::class_<Subscriber, PySubscriber, std::shared_ptr<Subscriber>>(m, "Subscriber")
      .def(py::init([](std::shared_ptr<Client> client, const std::string& channel, const std::string& type,
                       std::optional<py::function> callable) {
        std::function<void(std::shared_ptr<Message>)> callback;
        if (callable) callback = LockedCallable(std::move(*callable));
        return std::shared_ptr<Subscriber>(
            std::make_shared<PySubscriber>(std::move(client), channel, type, std::move(callback)));
      }))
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
  py::class_<Watcher, PyWatcher, std::shared_ptr<Watcher>>(m, "Watcher")
      .def(py::init<std::shared_ptr<Client>, const std::string&>())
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
             return std::make_shared<Publisher>(std::move(client), channel, type, queue, PYTHON_CHUNK_SIZE);
           }),
           py::arg("client"), py::arg("channel"), py::arg("type"), py::arg("queue") = -1)
      .def(
          "send",
          [](Publisher& publisher, MessageWriter& writer) {
            py::gil_scoped_release release;
            return publisher.send_message(writer);
          },
          "Send a writer")
      .def(
          "send",
          [](Publisher& publisher, py::buffer data) {
            // Copied once into a block the message owns and frees: the Python
            // object may change or die while the packets are still queued.
            // PyBUF_SIMPLE refuses non-contiguous exporters with BufferError.
            Py_buffer view;
            if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
            std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> held(&view, PyBuffer_Release);
            size_t length = static_cast<size_t>(view.len);
            py::gil_scoped_release release;
            // Refused before copying: a caller retrying at the in-flight limit
            // would otherwise copy (and free) a large message on every try.
            if (length > kelvra::MAX_MESSAGE_LENGTH || !publisher.accepts_messages()) return false;
            auto* block = static_cast<unsigned char*>(malloc(length ? length : 1));
            if (!block) throw std::bad_alloc();
            if (length) memcpy(block, view.buf, length);
            auto message = std::make_shared<kelvra::BufferedMessage>(block, length, true);
            return publisher.send_message_internal(message, publisher.get_channel_id());
          },
          "Send a raw buffer")
      .def_property_readonly("error", &lookup_error<Publisher>, ERROR_DOC)
      .def_property_readonly("dropped", &Publisher::get_dropped,
                             "Messages this publisher handed over that the client's full send queue "
                             "dropped (send() returned False for those refused at once)");
}
