// What reading, checking and writing configuration files ask of the file
// system alike: what stands at a path, opening without waiting, temporary
// names, the attributes that keep names, and errors told by their number.
#pragma once

#include "prelude.hpp"

#include <initializer_list>
#include <string>

namespace zyl {

// What stands at a path with this status when it is neither a regular file
// nor a folder (open() names a folder itself), or nullptr.
const char *irregular_kind(py::handle status);

bool is_folder(py::handle status);

// The flags that keep an open from waiting (on a FIFO without a writer, a
// device) or from taking a terminal over.
py::object no_blocking_flags(py::handle os);

bool errno_is_one_of(const py::error_already_set &e, std::initializer_list<int> numbers);

// A file system or system that does not do what was asked at all.
bool not_supported(const py::error_already_set &e);

// A path as the user's messages quote it.
std::string quoted(py::handle path);

// A fresh name beside `name` in `folder`, hidden, that a leftover can be
// traced back by.  Only the name's first 50 characters go in, so it stays
// within the file system's limit however long the name itself is.
py::object temporary_beside(py::handle path_mod, py::handle folder, py::handle name);

void remove_quietly(py::handle os, py::handle path);
void close_quietly(py::handle os, py::handle fd);

// The append-only and immutable attributes (chattr +a, +i) of what stands at
// `path`, where the file system keeps them.  Neither where it keeps none, or
// where `path` cannot be opened for reading to ask.
struct Attributes {
    bool append_only = false;
    bool immutable = false;
};

Attributes attributes_of(py::handle os, py::handle path);

// Whether a folder keeps every name made in it: nothing in it can be removed
// or renamed over, so a temporary file there could neither be swapped in nor
// taken away again.
bool keeps_every_name(py::handle os, py::handle folder);

// A new file without a name in `folder` (O_TMPFILE), open for writing: it
// leaves nothing behind when closed, in any folder.  None where the system or
// the file system makes no such files.
py::object open_unnamed(py::handle os, py::handle folder, int mode);

// The status at `path`, or None where nothing is: not found, or a file
// standing where a folder of the path would be.
py::object status_or_none(py::handle os, py::handle path);

}  // namespace zyl
