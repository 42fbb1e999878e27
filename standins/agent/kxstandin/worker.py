"""The service thread: where slow requests are served and large answers written.

The asyncio loop reads and writes every link and the control socket, and
serves most requests itself: a log-on, a session value, an access check take
it well under a millisecond. Some work grows with the scenario: the records
of ten thousand environments, a page of a view of ten thousand rows, the
text and chunks of an answer of tens of thousands of elements. Done on the
loop, it would keep the loop from reading for most of a second on a busy
machine, and the daemon's heartbeat would take the agent as hung. That work
runs here, on one thread, one job at a time in the order given; each result
goes back to the loop (call_soon_threadsafe) in the same order.

Service work is never done in two places at once: while a job waits here or
runs, every further piece of it comes here too, behind it. So the services'
state (the scenario, the sessions, the links' users) needs no locks, and a
request is served after the ones that came before it, as when the loop did
everything.

    thread.run(work, deliver, slow)   work() on the loop at once when it is
                                      not slow and nothing waits here; else
                                      here in turn; deliver(result, error)
                                      on the loop either way
    thread.submit(work, deliver)      here in turn
    await thread.call(work)           run() as an awaitable
    thread.busy                       whether anything waits here
"""

import asyncio
import logging
import queue
import threading
import traceback

log = logging.getLogger("kxagent-standin")

_STOP = None  # the job that ends the thread


class ServiceThread:
    def __init__(self):
        self._jobs = queue.SimpleQueue()
        self._thread = None
        self._loop = None
        self._pending = 0  # jobs given whose results the loop has not had yet

    @property
    def busy(self):
        return self._pending > 0

    def run(self, work, deliver, slow=False):
        """Runs work() on the loop now unless it is slow or the thread is
        busy, then here; deliver(result, None), or deliver(None, exception)
        when work raised, follows on the loop. Called on the loop."""
        if slow or self.busy:
            self.submit(work, deliver)
            return
        try:
            result = work()
        except Exception as e:  # the caller's to report; the stand-in keeps serving
            deliver(None, e)
            return
        deliver(result, None)

    def submit(self, work, deliver):
        """Runs work() here after every job given before; deliver as in
        run(). Called on the loop."""
        loop = asyncio.get_running_loop()
        if self._thread is None:
            self._loop = loop
            self._thread = threading.Thread(target=self._run, name="kxstandin-services",
                                            daemon=True)
            self._thread.start()
        assert loop is self._loop, "one loop feeds the service thread"
        self._pending += 1
        self._jobs.put((work, deliver))

    def call(self, work):
        """A future of work()'s result, run as run() would."""
        future = asyncio.get_running_loop().create_future()

        def deliver(result, error):
            if future.cancelled():
                return
            if error is not None:
                future.set_exception(error)
            else:
                future.set_result(result)

        self.run(work, deliver)
        return future

    def stop(self):
        """Ends the thread once the jobs given before are done; their
        results are dropped when the loop has ended meanwhile."""
        if self._thread is not None:
            self._jobs.put(_STOP)

    def _delivered(self, deliver, result, error):
        # On the loop, in the order the jobs were given.
        assert self._pending > 0
        self._pending -= 1
        deliver(result, error)

    def _run(self):
        while True:
            job = self._jobs.get()
            if job is _STOP:
                return
            work, deliver = job
            result, error = None, None
            try:
                result = work()
            except Exception as e:  # handed to the loop: the stand-in keeps serving
                log.error("service thread: a job failed:\n%s", traceback.format_exc())
                error = e
            try:
                self._loop.call_soon_threadsafe(self._delivered, deliver, result, error)
            except RuntimeError:  # the loop has ended: nobody waits any more
                return
