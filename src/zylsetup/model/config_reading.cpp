// Reading a configuration file.  Whatever a user's machine puts at its path
// (a FIFO, a device, a socket), the read never blocks: what is not a regular
// file is named, not read.
#include "prelude.hpp"

#include "config_reading.hpp"
#include "file_system.hpp"

namespace zyl {

namespace {

// Opens as open() would, but never waits: on a FIFO without a writer, or a
// device that would, the open returns at once (and the kind is checked on
// what it gave).
py::object opener_without_blocking() {
    return py::cpp_function([](py::object path, py::object flags) {
        py::object os = global("os");
        return os.attr("open")(path, flags | no_blocking_flags(os), 0666);
    });
}

}  // namespace

py::object read_config_text(py::handle path, const char *&irregular) {
    py::object os = global("os");
    // The kind is asked before the open, so no device is ever opened, and
    // again of what the open gave, so a FIFO put there in between is not
    // read either.
    irregular = irregular_kind(os.attr("stat")(path));
    if (irregular != nullptr) return py::object();
    // Configuration files are JSON, which is UTF-8 whatever the locale says.
    py::object handle = builtin("open")(path, "r", "encoding"_a = "utf-8",
                                        "opener"_a = opener_without_blocking());
    py::object content;
    try {
        irregular = irregular_kind(os.attr("fstat")(handle.attr("fileno")()));
        if (irregular == nullptr) content = handle.attr("read")();
    } catch (py::error_already_set &) {
        handle.attr("close")();
        throw;
    }
    handle.attr("close")();
    return content;
}

}  // namespace zyl
