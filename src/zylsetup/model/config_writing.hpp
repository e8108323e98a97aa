// Writing configuration files so that each holds its old or its new content,
// with the owner, mode and attributes it had.
#pragma once

#include "prelude.hpp"

#include <utility>
#include <vector>

namespace zyl {

// Writes each payload as JSON into its destination, whose folder exists.
void write_payloads(const std::vector<std::pair<py::object, py::object>> &files);

}  // namespace zyl
