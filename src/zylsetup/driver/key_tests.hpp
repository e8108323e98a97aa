// How every key handler classifies one key text.
#pragma once

#include "prelude.hpp"

namespace zyl {

// The module-level key test `test` (is_up_key, is_enter_key, ...) applied to
// `key`, looked up at each call so a rebound test is honoured.
inline bool key_holds(const char *test, py::handle key) { return truthy(call(test, key)); }

// key == literal, as Python compares them (a key reader the user rebound may
// hand in any object).
inline bool key_is(py::handle key, const char *literal) { return equals(key, py::str(literal)); }

// key.lower() == literal: the keys that act the same in either case.
inline bool key_lower_is(py::handle key, const char *literal) {
    return equals(key.attr("lower")(), py::str(literal));
}

}  // namespace zyl
