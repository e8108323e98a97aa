// The files a save writes, and whether each of them can take it, checked
// before the first is written.
#pragma once

#include "prelude.hpp"

namespace zyl {

// The files a save writes: the run configuration file, and the configuration
// file too when saving as the default (once, when both are the same text).
py::list save_destinations(bool overwrite_config_file);

// The JSON object the existing file at `destination` holds, for the module
// settings to be merged into.  Where the file cannot take the merge (for the
// reasons the save's check gives), raises the error a writer would, with a
// message that names the file and why.
py::object existing_payload(py::handle destination);

}  // namespace zyl
