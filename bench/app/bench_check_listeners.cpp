// _check_listeners of a controller with 0, 10 and 100 idle listeners, called
// from a Python loop, beside an empty Python loop and a loop calling a no-op
// Python function of the same count. Medians of microseconds per iteration.
//
//   scripts/isolated-net.sh build/bench/app/bench_check_listeners [polls] [repetitions]
#include <boost/make_shared.hpp>
#include <boost/python.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "domain_ids.hpp"
#include "inbound_fixture.hpp"
#include "net_guard.hpp"

namespace py = boost::python;

namespace {

const char* const kTimer = R"(
import statistics, time

def median_us(body, count, repetitions):
    runs = []
    for _ in range(repetitions):
        start = time.perf_counter()
        body(count)
        runs.append((time.perf_counter() - start) / count * 1e6)
    return statistics.median(runs)

def empty_loop(count):
    for _ in range(count):
        pass

def noop():
    pass

def noop_loop(count):
    for _ in range(count):
        noop()

def poll_loop(count):
    poll = ctrl._check_listeners
    for _ in range(count):
        poll()
)";

}  // namespace

int main(int argc, char** argv) {
    tovi_test::require_isolated_network(argv[0]);
    const int polls = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int repetitions = argc > 2 ? std::atoi(argv[2]) : 15;

    // The fixture's module must be added to the inittab before Py_Initialize, because the embedded
    // interpreter only picks up inittab entries when it starts; after that,
    // py::import("inbound_fixture") can find it.
    inbound_fixture::append_to_inittab();
    Py_Initialize();
    try {
        // No peer writes on the fixture's topics: every listener stays idle.
        auto participant = ddsinterface::DDSParticipant::createParticipant(
            "bench", 0, tovi_test::next_domain_id());
        if (!participant) {
            std::fprintf(stderr, "no participant\n");
            return 1;
        }
        py::object ns = py::import("__main__").attr("__dict__");
        py::import("inbound_fixture");
        // The controller is held through a boost::shared_ptr inside the Python object and stored
        // as the global "ctrl" in __main__, so poll_loop in kTimer can find it at call time.
        ns["ctrl"] = py::object(boost::make_shared<inbound_fixture::FixtureController>(
            "bench", participant, false, json::object()));
        py::exec(kTimer, ns);
        py::object median_us = ns["median_us"];
        // Looks up the Python body by name in __main__ and returns its median, in microseconds per
        // iteration, as a double; for example, 20000 polls taking 0.04 s in a run give 2.0.
        const auto measure = [&](const char* body) {
            return py::extract<double>(median_us(py::object(ns[body]), polls, repetitions))();
        };

        std::printf("%d iterations x %d repetitions, medians in microseconds per iteration\n",
                    polls, repetitions);
        const double empty = measure("empty_loop");
        const double noop = measure("noop_loop");
        std::printf("%-34s %8.3f\n", "empty Python loop", empty);
        std::printf("%-34s %8.3f\n", "loop calling a no-op function", noop);
        std::string rows;
        int listeners = 0;
        // listeners lives outside the loop, so each target only adds the difference: 10 new
        // listeners for target 10, then 90 more for 100. %03d keeps the names l000 to l099 unique.
        for (int target : {0, 10, 100}) {
            for (; listeners < target; ++listeners) {
                char line[80];
                std::snprintf(line, sizeof line,
                              "ctrl.create_listener('l%03d', lambda t, n: None)\n", listeners);
                py::exec(line, ns);
            }
            const double poll = measure("poll_loop");
            std::printf("_check_listeners, %3d idle listeners %8.3f  (%.1fx the no-op call)\n",
                        target, poll, poll / noop);
            char row[200];
            // "sdk" is the poll median and "raw" is the no-op call median. The ", " separator is
            // added only once rows is non-empty, so the JSON array gets no leading comma.
            std::snprintf(row, sizeof row,
                          "%s{\"name\": \"_check_listeners, %d idle listeners\", \"unit\": "
                          "\"us/poll\", \"better\": \"lower\", \"sdk\": %.4f, \"raw\": %.4f}",
                          rows.empty() ? "" : ", ", target, poll, noop);
            rows += row;
        }
        // Beside the no-op call: the loop around both is the same.
        std::printf("BENCH_RESULT {\"rows\": [%s]}\n", rows.c_str());
        // Drops __main__'s reference to the controller while the participant it was built with is
        // still in scope.
        py::exec("ctrl = None\n", ns);
    } catch (const py::error_already_set&) {
        // Prints the Python traceback of whatever failed inside the try to stderr before exiting
        // with status 1.
        PyErr_Print();
        return 1;
    }
    return 0;
}
