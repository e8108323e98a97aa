// The save's check.  Whatever a user's machine puts at a configuration path
// (a FIFO, a device, a link loop, a name too long, a folder that refuses new
// files), the files a save writes are looked at, and probed, before the first
// of them is written, so a save that one of them would refuse writes nothing.
#include "prelude.hpp"

#include "config_reading.hpp"
#include "file_system.hpp"
#include "model.hpp"
#include "save_check.hpp"

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace zyl {

py::list save_destinations(bool overwrite_config_file) {
    py::object pc_obj = pc();
    py::list destinations;
    py::object run_config = pc_obj.attr("get_run_config_path")();
    if (py::bool_(run_config)) destinations.append(run_config);
    if (overwrite_config_file) {
        py::object config_file = pc_obj.attr("get_config_file")();
        if (py::bool_(config_file) && !destinations.contains(config_file)) {
            destinations.append(config_file);
        }
    }
    return destinations;
}

namespace {

// "[Errno 40] Too many levels of symbolic links": the system's reason without
// the path, which the message around it names already.
std::string os_reason(const py::error_already_set &e) {
    py::object error = e.value();
    if (e.matches(PyExc_OSError)) {
        py::object number = error.attr("errno");
        py::object why = error.attr("strerror");
        if (!number.is_none() && !why.is_none()) return "[Errno " + text(number) + "] " + text(why);
    }
    return text(error);
}

const char *json_kind(py::handle value) {
    if (value.is_none()) return "null";
    if (PyBool_Check(value.ptr())) return "true/false value";
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return "number";
    if (PyUnicode_Check(value.ptr())) return "string";
    if (PyList_Check(value.ptr())) return "array";
    return "value";
}

// Why an existing destination cannot take the merge, in the user's words, and
// the error that a writer raises for it.
struct Unusable {
    std::string why;
    py::object type = py::reinterpret_borrow<py::object>(PyExc_ValueError);
    std::optional<py::error_already_set> cause;
};

// The JSON object an existing destination holds, or a null object with
// `fault` filled in.  Saving into a file we cannot read whole would drop its
// other keys, so such a file is never merged into.
py::object parse_existing(py::handle destination, Unusable &fault) {
    py::object content;
    const char *irregular = nullptr;
    try {
        content = read_config_text(destination, irregular);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        // An operating-system error keeps its own type (PermissionError,
        // IsADirectoryError, ...); a decoding error is a ValueError anyway.
        if (e.matches(PyExc_OSError)) fault.type = e.type();
        fault.why = "it could not be read (" + text(e.value()) + ")";
        fault.cause = e;
        return py::object();
    }
    if (irregular != nullptr) {
        fault.why = std::string("it is ") + irregular + ", not a regular file";
        return py::object();
    }
    py::object payload;
    try {
        payload = global("json").attr("loads")(content);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        fault.why = "it is not valid JSON (" + text(e.value()) + ")";
        fault.cause = e;
        return py::object();
    }
    if (!PyDict_Check(payload.ptr())) {
        fault.why = std::string("it holds a JSON ") + json_kind(payload) + ", not an object";
        return py::object();
    }
    return payload;
}

}  // namespace

py::object existing_payload(py::handle destination) {
    Unusable fault;
    py::object payload = parse_existing(destination, fault);
    if (payload) return payload;
    std::string message = "Cannot save module settings to \"" + text(destination) +
                          "\": " + fault.why + "; the file was left unchanged.";
    if (fault.cause) py::raise_from(*fault.cause, fault.type.ptr(), message.c_str());
    else py::set_error(fault.type, message.c_str());
    throw py::error_already_set();
}

namespace {

// A destination the save creates: the nearest folder that exists, and the
// first thing made in it (a folder to hold the file, or the file itself).
struct NewFile {
    py::object destination;
    py::object folder;
    py::object first_made;
    bool makes_folder;
};

const char *const kNameTooLong = "its name is longer than the file system allows";

// Whether every name the save makes below `folder` fits the file system.
bool names_fit(py::handle os, py::handle folder, py::handle absolute) {
    py::object limit;
    try {
        limit = os.attr("pathconf")(folder, "PC_NAME_MAX");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
        return true;  // no limit to go by
    }
    if (!PyLong_Check(limit.ptr()) || limit.cast<long long>() <= 0) return true;
    py::object below = os.attr("path").attr("relpath")(absolute, folder);
    for (py::handle name : below.attr("split")(os.attr("sep"))) {
        if (length_of(os.attr("fsencode")(name)) > limit.cast<py::ssize_t>()) return false;
    }
    return true;
}

// What stops `destination` from being saved into as far as looking tells,
// or "" when nothing does; a destination the save would create is added to
// `created`, for the probing that follows.
std::string destination_problem(py::handle os, py::handle destination,
                                 std::vector<NewFile> &created) {
    py::object path_mod = os.attr("path");
    if (!truthy(path_mod.attr("isabs")(destination))) {
        try {
            os.attr("getcwd")();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
            return "the current folder no longer exists (" + os_reason(e) + ")";
        }
    }
    py::object name = path_mod.attr("basename")(destination);
    if (!truthy(name) || equals(name, py::str(".")) || equals(name, py::str(".."))) {
        return "it names a folder, not a file";
    }
    py::object status;
    try {
        status = status_or_none(os, destination);
    } catch (py::error_already_set &e) {
        if (errno_is_one_of(e, {ENAMETOOLONG})) {
            return std::string(kNameTooLong) + " (" + os_reason(e) + ")";
        }
        if (!e.matches(PyExc_OSError)) throw;
        return "it cannot be looked up (" + os_reason(e) + ")";
    }
    if (!status.is_none()) {
        Unusable fault;
        if (!parse_existing(destination, fault)) return fault.why;
        const Attributes marked = attributes_of(os, destination);
        if (marked.immutable) return "it is marked immutable (chattr +i), so it cannot be written";
        if (marked.append_only) {
            return "it is marked append-only (chattr +a), so it cannot be rewritten";
        }
        try {
            // Opening without truncating changes nothing, and asks exactly
            // what the write will ask: ownership, modes, ACLs, mounts.
            py::object flags = py::object(os.attr("O_WRONLY")) | no_blocking_flags(os);
            os.attr("close")(os.attr("open")(destination, flags));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
            return "it cannot be written (" + text(e.value()) + ")";
        }
        return {};
    }
    // A new file: the missing folders above it are made first, in the
    // nearest folder that exists.
    py::object absolute = path_mod.attr("abspath")(destination);
    py::object folder = path_mod.attr("dirname")(absolute);
    py::object first_made = absolute;
    py::object folder_status;
    for (;;) {
        try {
            folder_status = status_or_none(os, folder);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
            return "its folder " + quoted(folder) + " cannot be looked up (" + os_reason(e) + ")";
        }
        if (!folder_status.is_none()) break;
        py::object parent = path_mod.attr("dirname")(folder);
        if (parent.equal(folder)) return "its folder " + quoted(folder) + " does not exist";
        first_made = folder;
        folder = parent;
    }
    if (!is_folder(folder_status)) return quoted(folder) + " is not a folder to create it in";
    if (!truthy(os.attr("access")(folder, os.attr("W_OK") | os.attr("X_OK")))) {
        return "its folder " + quoted(folder) + " cannot be written to";
    }
    if (!names_fit(os, folder, absolute)) return kNameTooLong;
    created.push_back({py::reinterpret_borrow<py::object>(destination), folder, first_made,
                       !first_made.equal(absolute)});
    return {};
}

// Whether the folder really takes what the save makes in it: a folder under
// /sys or /proc looks writable to root and refuses anyway.  Asked with a file
// without a name, which is gone once closed; where the system has none, with
// a named one removed at once, unless the folder keeps every name made in it
// (append-only), which the attribute then tells by itself.
std::string creation_problem(py::handle os, const NewFile &file) {
    py::object path_mod = os.attr("path");
    auto refused = [&](const py::error_already_set &e) {
        if (file.makes_folder) {
            return "its folder " + quoted(file.first_made) + " cannot be created (" +
                   os_reason(e) + ")";
        }
        return "it cannot be created in " + quoted(file.folder) + " (" + os_reason(e) + ")";
    };
    try {
        py::object fd = open_unnamed(os, file.folder, 0600);
        if (!fd.is_none()) {
            os.attr("close")(fd);
            return {};
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        return refused(e);
    }
    if (keeps_every_name(os, file.folder)) return {};
    for (;;) {
        py::object probe =
            temporary_beside(path_mod, file.folder, path_mod.attr("basename")(file.first_made));
        try {
            if (file.makes_folder) {
                os.attr("mkdir")(probe, 0700);
            } else {
                py::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL") |
                                   no_blocking_flags(os);
                os.attr("close")(os.attr("open")(probe, flags, 0600));
            }
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_FileExistsError)) continue;
            if (!e.matches(PyExc_OSError)) throw;
            return refused(e);
        }
        // It was made, which is all the save needs.  Only a folder that keeps
        // every name without saying so by its attributes keeps it.
        try {
            os.attr(file.makes_folder ? "rmdir" : "remove")(probe);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
        return {};
    }
}

// The check's own probing never ends a save's session: whatever it raises
// (a path the system cannot even take, a folder gone meanwhile) is the
// reason of a refusal.
template <typename Probe>
std::string guarded(Probe probe) {
    try {
        return probe();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
        return "it cannot be checked (" + os_reason(e) + ")";
    }
}

// None when every file a save writes can take it, else the one message that
// names the first that cannot and why.  Never raises for what it finds on
// disk.
py::object save_destination_refusal(py::object overwrite_config_file) {
    py::object os = global("os");
    py::list destinations = save_destinations(truthy(overwrite_config_file));
    auto refusal = [](py::handle destination, const std::string &why) {
        return py::str("Cannot save to " + quoted(destination) + ": " + why + "; nothing was saved.");
    };
    std::vector<NewFile> created;
    std::vector<py::object> absolute;
    for (py::handle destination : py::iter(destinations)) {
        std::string why = guarded([&] {
            std::string problem = destination_problem(os, destination, created);
            if (problem.empty()) absolute.push_back(os.attr("path").attr("abspath")(destination));
            return problem;
        });
        if (!why.empty()) return refusal(destination, why);
    }
    // Together: no destination may stand where another needs a folder.
    for (size_t i = 0; i < absolute.size(); ++i) {
        py::object inside = absolute[i] + os.attr("sep");
        for (size_t j = 0; j < absolute.size(); ++j) {
            if (i != j && truthy(absolute[j].attr("startswith")(inside))) {
                return refusal(destinations[i], "it is the folder of " + quoted(destinations[j]));
            }
        }
    }
    // Only now, with nothing left to refuse by looking, is the disk asked.
    for (const NewFile &file : created) {
        std::string why = guarded([&] { return creation_problem(os, file); });
        if (!why.empty()) return refusal(file.destination, why);
    }
    return py::none();
}

}  // namespace

void register_save_check(py::module_ &m) {
    m.def("_save_destination_refusal", &save_destination_refusal, "overwrite_config_file"_a,
          "None when every file that a save writes can take it, else the message that "
          "names the first one that cannot and why.");
}

}  // namespace zyl
