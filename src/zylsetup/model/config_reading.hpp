// Reading a configuration file without ever blocking, whatever stands at its
// path.
#pragma once

#include "prelude.hpp"

namespace zyl {

// The text of the configuration file at `path` (UTF-8), or a null object,
// with `irregular` naming what stands there ("a FIFO", "a socket", ...),
// when that is not a regular file.  A folder raises IsADirectoryError as
// open() does; the errors of opening and reading pass through.
py::object read_config_text(py::handle path, const char *&irregular);

}  // namespace zyl
