// The clamped cursor step of every list on screen, and which module entries
// the Targets panel lists.
#include "prelude.hpp"

#include "checked_arithmetic.hpp"
#include "configurator_state.hpp"
#include "cursor.hpp"
#include "driver.hpp"

#include <algorithm>

namespace zyl {

namespace {

// Steps clamp at both ends and never wrap, so a page step stops on the first
// or last row instead of jumping around.
long long move_cursor(long long index, long long delta, long long length) {
    if (length <= 0) return 0;
    return std::max(0LL, std::min(saturating_add(index, delta), length - 1));
}

// entry[key] as a truth value.
bool entry_flag(py::handle entry, py::handle key) { return truthy(item(entry, key)); }

}  // namespace

py::ssize_t clamp_selection(py::ssize_t index, py::ssize_t rows) {
    return index >= rows ? std::max<py::ssize_t>(rows - 1, 0) : index;
}

py::ssize_t step_cursor(py::ssize_t index, py::ssize_t delta, py::ssize_t rows) {
    return call("_move", index, delta, rows).cast<py::ssize_t>();
}

py::list visible_targets(const ConfiguratorState &state) {
    // Only the outermost restructured root's flag counts: entries name that
    // root in replaced_root, so a nested root's flag is never consulted.
    py::str in_replaced_key("in_replaced");
    py::str replaced_root_key("replaced_root");
    py::list result;
    // Each entry held while it is read: a key's __eq__ may take it out of
    // the list meanwhile, and the walk then goes on as a for loop would.
    for (py::handle entry : py::iter(state.entries)) {
        if (entry_flag(entry, in_replaced_key)) {
            py::object root = entry[replaced_root_key];
            PyObject *found = PyDict_GetItemWithError(state.expanded_replaced.ptr(), root.ptr());
            if (found == nullptr) {
                if (PyErr_Occurred()) throw py::error_already_set();
                continue;
            }
            const py::object flag = py::reinterpret_borrow<py::object>(found);
            if (!truthy(flag)) continue;
        }
        result.append(entry);
    }
    return result;
}

void register_cursor(py::module_ &m) {
    m.def("_move", &move_cursor, "index"_a, "delta"_a, "length"_a,
          "Index after a step of delta within length rows, clamped at both ends.");
}

}  // namespace zyl
