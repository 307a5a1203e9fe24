// The awaitable frame: a body suspended on the asynchronous runtime is
// dropped as soon as its future is cancelled.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "embedded_python.h"
#include "python/awaitable.h"
#include "runtime/async_oneshot.h"
#include "runtime/oneshot.h"

namespace tolvek_python_test {
namespace {

using tolvek_python::AsyncBody;
using tolvek_python::Finish;

// Set when the coroutine that owns it is destroyed.
struct DropMarker {
  std::shared_ptr<std::atomic<bool>> dropped;
  ~DropMarker() {
    if (dropped) dropped->store(true);
  }
};

// A reply that never comes: the test keeps the sender.
struct Silence {
  tolvek_runtime::OneshotSender<int> sender;
  tolvek_runtime::OneshotReceiver<int> receiver;
};

Silence* silence = nullptr;
std::shared_ptr<std::atomic<bool>> dropped;

// `marker` lives in the frame: dropping the frame drops it.
asio::awaitable<Finish> wait_for_silence([[maybe_unused]] std::shared_ptr<DropMarker> marker) {
  (void)co_await tolvek_runtime::async_recv(silence->receiver);
  co_return tolvek_python::finish_none();
}

PyObject* start_waiting(PyObject*, PyObject*) {
  return tolvek_python::make_awaitable(AsyncBody([] {
    auto marker = std::make_shared<DropMarker>();
    marker->dropped = dropped;
    return wait_for_silence(std::move(marker));
  }));
}

PyMethodDef start_waiting_def = {"start_waiting", start_waiting, METH_NOARGS, nullptr};

TEST(AwaitableTest, CancellingTheFutureDropsASuspendedBodyAtOnce) {
  auto channel = tolvek_runtime::make_oneshot<int>();
  // Kept for the process's life: a body that is never dropped still waits on it.
  silence = new Silence{std::move(channel.first), std::move(channel.second)};
  dropped = std::make_shared<std::atomic<bool>>(false);
  PyRef fn = PyRef::steal(PyCFunction_New(&start_waiting_def, nullptr));
  ASSERT_TRUE(fn);
  PyRef globals = eval("globals()");
  ASSERT_EQ(PyDict_SetItemString(globals.get(), "start_waiting", fn.get()), 0);
  exec(R"(
import asyncio

async def cancel_pending():
    fut = start_waiting()
    await asyncio.sleep(0.1)
    assert not fut.done()
    fut.cancel()
    try:
        await fut
    except asyncio.CancelledError:
        pass
    return fut.cancelled()

cancelled = asyncio.run(cancel_pending())
)");
  PyRef cancelled = eval("cancelled");
  ASSERT_TRUE(cancelled) << take_error();
  EXPECT_EQ(cancelled.get(), Py_True);
  // The coroutine is dropped at its suspension point (the reply never
  // comes); waited for with the interpreter free.
  bool gone = false;
  Py_BEGIN_ALLOW_THREADS;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!(gone = dropped->load()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Py_END_ALLOW_THREADS;
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace tolvek_python_test
