"""Drive a pykelvra client from an asyncio event loop, without a thread.

    import asyncio, pykelvra
    from pykelvra_asyncio import AsyncClient

    async def main():
        client = pykelvra.Client("my-app")
        async with AsyncClient(client) as driver:
            subscriber = pykelvra.Subscriber(client, "greetings", "", on_message)
            publisher = pykelvra.Publisher(client, "greetings", "")
            await driver.wait_ready(subscriber, publisher)
            writer = pykelvra.MessageWriter()
            writer.writeString("hello")
            publisher.send(writer)          # leaves on the next turn of the loop
            await driver.closed()           # until disconnect or a callback raises

The client is not added to a pykelvra.IOLoop and IOLoop.wait is never
called: asyncio watches the client's socket (loop.add_reader) and reads
whatever arrives, so subscriber callbacks and watcher events run on the
asyncio thread, between your coroutines. Everything a send queues is
written on the next turn of the loop; what the socket does not take at once
is written when it becomes writable (loop.add_writer).

An exception raised by a callback ends the driving: closed() raises it.
A client made with reconnect=True is served through its outages too: its
descriptor is then its own epoll set, which asyncio watches the same way.
"""

import asyncio
import threading

import pykelvra

__all__ = ["AsyncClient"]


class _Flusher(pykelvra.IOBaseObserver):
    """Told by the client whenever a send has queued output."""

    def __init__(self, driver):
        super().__init__()
        self._driver = driver

    def on_output(self, handler):
        self._driver._schedule_flush()


class AsyncClient:
    """Serves client's socket from the running asyncio loop (see the module doc)."""

    def __init__(self, client, loop=None):
        if not isinstance(client, pykelvra.Client):
            raise TypeError("AsyncClient needs a pykelvra.Client, not %s" % type(client).__name__)
        self.client = client
        self.loop = loop or asyncio.get_running_loop()
        self._thread = threading.get_ident()
        self._fd = client.fd()
        self._flush_pending = False
        self._writing = False
        self._retry_pending = False
        self._ready_waiters = []
        self._closed = self.loop.create_future()
        self._observer = _Flusher(self)  # the client calls it only while we keep it
        client.observe(self._observer)
        self.loop.add_reader(self._fd, self._on_readable)
        self._schedule_flush()  # commands queued before we started (the client's name)

    # ------------------------------------------------------------ public

    async def wait_ready(self, *endpoints, timeout=5.0):
        """Waits until every Publisher, Subscriber or Watcher given is ready.

        Raises RuntimeError with the daemon's reason when a lookup fails,
        TimeoutError when one is not ready within timeout seconds."""
        future = self.loop.create_future()
        entry = (endpoints, future)
        self._ready_waiters.append(entry)
        self._settle_waiters()
        try:
            await asyncio.wait_for(asyncio.shield(future), timeout)
        except TimeoutError:
            missing = [e for e in endpoints if not e.ready]
            raise TimeoutError("%d of %d endpoints not ready after %ss" % (len(missing), len(endpoints), timeout))
        finally:
            if entry in self._ready_waiters:
                self._ready_waiters.remove(entry)

    async def closed(self):
        """Returns when the connection has ended; raises what a callback raised."""
        await asyncio.shield(self._closed)

    def flush(self):
        """Writes what the client has queued now, instead of on the next turn."""
        self._flush_pending = False
        if self._closed.done():
            return
        try:
            done = self.client.handle_output()
        except BaseException as error:
            self._finish(error)
            return
        if done:
            if self._writing:
                self._writing = False
                self.loop.remove_writer(self._fd)
            return
        # Output left: written when the socket has room. A reconnecting
        # client's descriptor is its own epoll set, which never reports room,
        # so a short retry stands in for it, as IOLoop's 1 ms retries do.
        if not self._writing:
            self._writing = True
            self.loop.add_writer(self._fd, self.flush_when_writable)
        if not self._retry_pending:
            self._retry_pending = True
            self.loop.call_later(0.001, self._retry)

    def _retry(self):
        self._retry_pending = False
        if self._writing:
            self.flush()

    def flush_when_writable(self):
        self.flush()

    def close(self):
        """Stops serving the socket; the client stays connected."""
        if not self._closed.done():
            self._closed.set_result(None)
        self._stop()

    async def __aenter__(self):
        return self

    async def __aexit__(self, exc_type, exc_value, traceback):
        self.close()
        return False

    # ------------------------------------------------------------ internals

    def _schedule_flush(self):
        if self._flush_pending:
            return
        self._flush_pending = True
        if threading.get_ident() == self._thread:
            self.loop.call_soon(self.flush)
        else:  # a send from another thread
            self.loop.call_soon_threadsafe(self.flush)

    def _on_readable(self):
        try:
            alive = self.client.handle_input()
        except BaseException as error:
            self._finish(error)
            return
        self._settle_waiters()
        if not alive:
            self._finish(None)

    def _settle_waiters(self):
        for endpoints, future in list(self._ready_waiters):
            if future.done():
                continue
            failed = [e.error for e in endpoints if getattr(e, "error", None)]
            if failed:
                future.set_exception(RuntimeError("Channel lookup failed: %s" % failed[0]))
            elif all(e.ready for e in endpoints):
                future.set_result(None)

    def _finish(self, error):
        if not self._closed.done():
            if error is None:
                self._closed.set_result(None)
            else:
                self._closed.set_exception(error)
        self._stop()

    def _stop(self):
        self.loop.remove_reader(self._fd)
        if self._writing:
            self._writing = False
            self.loop.remove_writer(self._fd)
        for _, future in self._ready_waiters:
            if not future.done():
                future.cancel()
        self.client.unobserve(self._observer)
