// Included first by every source of both extension modules.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/gil_safe_call_once.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace py::literals;

#include "c_stack_guard.hpp"      // RecursionGuard, c_stack_nearly_full
#include "fast_paths.hpp"         // fast_paths_enabled, torch_shortcuts_allowed
#include "module_init.hpp"        // ZYL_MODULE
#include "module_namespace.hpp"   // ns, global, call, def, call_own, rebound, pc
#include "python_semantics.hpp"   // truthy, item, unpack, contains, text, ...
