// The highlight of a list on screen: the index the configurator keeps for the
// list, over the rows the list has in this pass.
#pragma once

#include "prelude.hpp"

namespace zyl {

// `index` brought back onto a list of `rows` rows that got shorter since it
// was set: onto its last row, or row 0 when it has none.
py::ssize_t clamp_selection(py::ssize_t index, py::ssize_t rows);

// `index` moved by `delta` rows through the module-level _move (clamped at
// both ends), looked up at each step so a rebound _move is honoured.
py::ssize_t step_cursor(py::ssize_t index, py::ssize_t delta, py::ssize_t rows);

}  // namespace zyl
