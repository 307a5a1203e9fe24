// The process-wide cache of imported Python objects. Each test runs in a
// fresh child process (a death test re-running this binary), because the
// cache, once filled, stays filled for the process's life.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <unistd.h>

#include "embedded_python.h"
#include "python/convert.h"
#include "python/python_runtime.h"

namespace tolvek_python_test {
namespace {

using tolvek_edn::Edn;
using tolvek_python::python_to_edn;

// Exits 0 when `want` is what converting `expr` gives (EDN text or error).
void check_or_exit(const char* expr, const std::string& want, int code) {
  PyRef obj = eval(expr);
  std::string got;
  if (!obj) {
    got = "eval: " + take_error();
  } else if (std::optional<Edn> e = python_to_edn(obj.get())) {
    got = e->display();
  } else {
    got = take_error();
  }
  if (got != want) {
    fprintf(stderr, "%s gave %s, want %s\n", expr, got.c_str(), want.c_str());
    std::exit(code);
  }
}

TEST(RuntimeCacheTest, FailedImportIsRaisedAndRetried) {
  EXPECT_EXIT(
      {
        // tolvek.values cannot be imported: the first conversion that needs
        // the cache raises the ImportError; scalars never need it.
        exec("import sys\nsys.modules['tolvek.values'] = None\n");
        check_or_exit("1", "1", 1);
        check_or_exit("bytearray()",
                      "ModuleNotFoundError: import of tolvek.values halted; None in sys.modules", 2);
        check_or_exit("[1]", "ModuleNotFoundError: import of tolvek.values halted; None in sys.modules", 3);
        // Once the module can be imported, the next conversion fills the cache.
        exec("del sys.modules['tolvek.values']\nfrom tolvek.values import Keyword\n");
        check_or_exit("bytearray()", "TypeError: unsupported Tolvek boundary value: bytearray", 4);
        check_or_exit("Keyword('a/b')", ":a/b", 5);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// A thread that finds the cache being filled waits with the interpreter
// released: the filling thread's import sleeps (and needs the interpreter
// back to wake), so waiting attached would deadlock. The import runs once.
TEST(RuntimeCacheTest, WaiterReleasesTheInterpreterWhileAnotherThreadFills) {
  EXPECT_EXIT(
      {
        alarm(20);  // a deadlock fails the test instead of hanging it
        exec(R"(
import sys, threading, time
started = threading.Event()
imports = []
class SlowFinder:
    def find_spec(self, name, path=None, target=None):
        if name == 'tolvek.values':
            imports.append(name)
            started.set()
            time.sleep(0.3)
        return None
sys.meta_path.insert(0, SlowFinder())
)");
        PyRef started = eval("started");
        auto convert = [] {
          PyGILState_STATE g = PyGILState_Ensure();
          check_or_exit("bytearray()", "TypeError: unsupported Tolvek boundary value: bytearray", 1);
          PyGILState_Release(g);
        };
        PyThreadState* saved = PyEval_SaveThread();
        std::thread filler(convert);
        {
          PyGILState_STATE g = PyGILState_Ensure();
          PyRef r = PyRef::steal(PyObject_CallMethod(started.get(), "wait", "d", 5.0));
          PyGILState_Release(g);
        }
        std::thread waiter(convert);
        filler.join();
        waiter.join();
        PyEval_RestoreThread(saved);
        check_or_exit("len(imports)", "1", 2);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tolvek_python_test
