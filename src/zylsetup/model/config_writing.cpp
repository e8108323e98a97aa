// Writing configuration files.  Every file ends up holding its old content
// or its new one, whatever stops the write on the way (a full disk, a quota,
// a folder that refuses new files), and keeps its owner, group, mode,
// extended attributes and hard links.
#include "prelude.hpp"

#include "config_writing.hpp"
#include "file_system.hpp"

#include <cerrno>
#include <exception>
#include <optional>

namespace zyl {

namespace {

// Writes `data` (bytes) from offset 0, however many calls that takes.
void write_all_at(py::handle os, py::handle fd, const py::bytes &data) {
    const auto size = static_cast<py::ssize_t>(py::len(data));
    py::object view = owned(PyMemoryView_FromObject(data.ptr()));
    py::ssize_t done = 0;
    while (done < size) {
        done += os.attr("pwrite")(fd, view[py::slice(done, size, 1)], done).cast<py::ssize_t>();
    }
}

// The whole of `data` written into `fd`, from its start, and on the disk.
void write_synced(py::handle os, py::handle fd, const py::bytes &data) {
    write_all_at(os, fd, data);
    os.attr("fsync")(fd);
}

// The rest of the file, gathered and joined once: linear in its size.
py::bytes read_all(py::handle os, py::handle fd) {
    py::list chunks;
    for (;;) {
        py::bytes chunk = os.attr("read")(fd, 1 << 20);
        if (py::len(chunk) == 0) break;
        chunks.append(chunk);
    }
    return py::bytes("").attr("join")(chunks);
}

// One file of a save on its way to disk.
struct Write {
    py::object destination;  // as the configuration names it: errors name it
    py::object target;       // the file a symbolic link leads to
    py::bytes data;
    py::object status;       // the target's status before, or None for a new file
    py::object temporary;    // the finished copy beside it; null when written in place
    py::object unnamed;      // or the descriptor of a finished new file without a name yet
};

// An OSError of the number's own subclass, as the system's errors are.
[[noreturn]] void raise_os_error(int number, py::handle why, py::handle path) {
    py::object error = builtin("OSError")(number, why, path);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// A target that is no longer a regular file is not written: a FIFO put
// there would swallow the write, a device never ends a read.
void refuse_irregular(py::handle os, py::handle status, py::handle destination) {
    if (is_folder(status)) raise_os_error(EISDIR, os.attr("strerror")(EISDIR), destination);
    if (const char *irregular = irregular_kind(status)) {
        raise_os_error(EINVAL, py::str(std::string("it is ") + irregular + ", not a regular file"),
                       destination);
    }
}

// Writes the file itself, as a plain write would.  On a failure the old
// content goes back (it fits where it was, so a full disk cannot refuse it)
// with its times, so the file shows no sign of the attempt.
void overwrite_in_place(py::handle os, const Write &w) {
    const bool existed = !w.status.is_none();
    py::object fd = os.attr("open")(
        w.target, os.attr("O_RDWR") | os.attr("O_CREAT") | no_blocking_flags(os), 0666);
    std::optional<py::bytes> old;
    try {
        refuse_irregular(os, os.attr("fstat")(fd), w.destination);
        old = read_all(os, fd);
        write_all_at(os, fd, w.data);
        os.attr("ftruncate")(fd, py::len(w.data));
        os.attr("fsync")(fd);
    } catch (...) {
        if (old && existed) {
            try {
                write_all_at(os, fd, *old);
                os.attr("ftruncate")(fd, py::len(*old));
                os.attr("utime")(fd, "ns"_a = py::make_tuple(w.status.attr("st_atime_ns"),
                                                              w.status.attr("st_mtime_ns")));
            } catch (py::error_already_set &) {
            }
        }
        close_quietly(os, fd);
        if (!existed) remove_quietly(os, w.target);
        throw;
    }
    os.attr("close")(fd);
}

// Gives the new file the old one's extended attributes (ACLs live there
// too) and nothing else: what it got by itself from its folder (a default
// ACL) goes; nothing where the file system keeps none.
void carry_extended_attributes(py::handle os, py::handle fd, py::handle target) {
    if (getattr_or_none(os, "listxattr").is_none()) return;
    py::object names;
    try {
        names = os.attr("listxattr")(target);
    } catch (py::error_already_set &e) {
        if (not_supported(e)) return;
        throw;
    }
    for (py::handle name : os.attr("listxattr")(fd)) {
        if (!contains(names, name)) os.attr("removexattr")(fd, name);
    }
    for (py::handle name : names) {
        py::object value = os.attr("getxattr")(target, name);
        py::object own = py::none();
        try {
            own = os.attr("getxattr")(fd, name);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
        // A label the file already has need not be set (and may not be).
        if (!own.equal(value)) os.attr("setxattr")(fd, name, value);
    }
}

// Gives the copy the old file's owner, group, extended attributes and mode,
// in that order (a change of owner clears set-id bits).  False where any of
// them cannot be carried over: then only writing in place keeps them.
bool carry_metadata(py::handle os, py::handle fd, const Write &w) {
    py::object uid = w.status.attr("st_uid");
    py::object gid = w.status.attr("st_gid");
    py::object mode = py::object(w.status.attr("st_mode")) & py::int_(07777);
    try {
        py::object own = os.attr("fstat")(fd);
        if (!equals(own.attr("st_uid"), uid) || !equals(own.attr("st_gid"), gid)) {
            os.attr("fchown")(fd, uid, gid);
        }
        carry_extended_attributes(os, fd, w.target);
        os.attr("fchmod")(fd, mode);
        own = os.attr("fstat")(fd);
        return equals(own.attr("st_uid"), uid) && equals(own.attr("st_gid"), gid) &&
               (py::object(own.attr("st_mode")) & py::int_(07777)).equal(mode);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        return false;
    }
}

// Writes the whole new content beside the target, with the target's
// metadata, ready to be swapped in.  Leaves `temporary` null, with nothing
// behind, where the folder refuses a new file or the metadata cannot follow.
void write_temporary(py::handle os, Write &w) {
    py::object path_mod = os.attr("path");
    py::object folder = path_mod.attr("dirname")(w.target);
    py::object name = path_mod.attr("basename")(w.target);
    py::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL");
    py::object temporary;
    py::object fd;
    for (;;) {
        temporary = temporary_beside(path_mod, folder, name);
        try {
            // 0o666 lets the umask decide a new file's permissions, as an
            // ordinary open for writing would.
            fd = os.attr("open")(temporary, flags, 0666);
            break;
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_FileExistsError)) continue;
            // A folder we may not add to (shared, read-only, sticky).
            if (errno_is_one_of(e, {EACCES, EPERM, EROFS})) return;
            throw;
        }
    }
    bool carried = false;
    std::exception_ptr failure;
    try {
        carried = w.status.is_none() || carry_metadata(os, fd, w);
        if (carried) write_synced(os, fd, w.data);
    } catch (...) {
        failure = std::current_exception();
    }
    // A copy left unfinished, by metadata that cannot follow or by an error,
    // is closed and removed again.
    if (failure || !carried) {
        close_quietly(os, fd);
        remove_quietly(os, temporary);
        if (failure) std::rethrow_exception(failure);
        return;
    }
    try {
        os.attr("close")(fd);
    } catch (...) {
        remove_quietly(os, temporary);
        throw;
    }
    w.temporary = temporary;
}

// Writes the whole content of a new file into one without a name in its
// folder, to be linked in under its name once finished: in a folder that
// keeps every name, a file made under its name at once and then cut short (a
// full disk) would stay there for good.  Leaves `unnamed` null where the
// system makes no such files.
void write_unnamed(py::handle os, Write &w) {
    // 0o666 lets the umask decide the permissions, as for any new file.
    py::object fd = open_unnamed(os, os.attr("path").attr("dirname")(w.target), 0666);
    if (fd.is_none()) return;
    try {
        write_synced(os, fd, w.data);
    } catch (...) {
        close_quietly(os, fd);
        throw;
    }
    w.unnamed = fd;
}

// Gives the finished file without a name its name.  False, with nothing
// made, where that cannot be done (no /proc, a file come meanwhile): the
// file is then written under its name directly.
bool link_unnamed(py::handle os, Write &w) {
    py::object fd = std::move(w.unnamed);
    try {
        os.attr("link")(py::str("/proc/self/fd/") + py::str(fd), w.target,
                        "follow_symlinks"_a = true);
    } catch (py::error_already_set &e) {
        close_quietly(os, fd);
        if (!e.matches(PyExc_OSError)) throw;
        return false;
    }
    os.attr("close")(fd);
    return true;
}

// An operating-system error of the write, named for the user's file rather
// than for a temporary beside it or the file a link leads to.
[[noreturn]] void raise_for_destination(py::error_already_set &e, py::handle destination) {
    py::object error = e.value();
    py::object number = error.attr("errno");
    if (number.is_none() || equals(error.attr("filename"), destination)) throw;
    py::object renamed = e.type()(number, error.attr("strerror"), destination);
    renamed.attr("__cause__") = error;
    PyErr_SetObject(e.type().ptr(), renamed.ptr());
    throw py::error_already_set();
}

// Swaps the finished copies in, after the files that must be written in
// place: until the first swap every file still holds its old content.
void commit(py::handle os, std::vector<Write> &writes, const Write *&current) {
    for (const Write &w : writes) {
        current = &w;
        if (!w.temporary && !w.unnamed) overwrite_in_place(os, w);
    }
    for (Write &w : writes) {
        current = &w;
        if (w.unnamed) {
            if (!link_unnamed(os, w)) overwrite_in_place(os, w);
            continue;
        }
        if (!w.temporary) continue;
        py::object temporary = std::move(w.temporary);
        try {
            os.attr("replace")(temporary, w.target);
        } catch (py::error_already_set &e) {
            remove_quietly(os, temporary);
            // A file mounted on its own (EBUSY, EXDEV), or one in a sticky
            // folder that is not ours (EPERM): only the file itself can be
            // written.
            if (!errno_is_one_of(e, {EBUSY, EXDEV, EPERM, EACCES})) throw;
            overwrite_in_place(os, w);
        }
    }
}

}  // namespace

// A symbolic link is written through (the link stays a link); an existing
// file keeps its owner, group, mode, extended attributes and hard links.
// Every new content is written beside its file before the first file is
// replaced, so a full disk met on the way leaves every file as it was.  A
// folder that keeps every name made in it (append-only) is left no temporary
// file: its files are written in place from the start, and a new one appears
// only whole.
void write_payloads(const std::vector<std::pair<py::object, py::object>> &files) {
    py::object os = global("os");
    std::vector<Write> writes;
    // Encoded before any file is touched, so a value JSON cannot hold leaves
    // every file as it was.
    for (const auto &[destination, payload] : files) {
        py::bytes data =
            global("json").attr("dumps")(payload, "indent"_a = 2).attr("encode")("utf-8");
        writes.push_back({destination, py::object(), data, py::none(), py::object(), py::object()});
    }
    const Write *current = nullptr;
    try {
        for (Write &w : writes) {
            current = &w;
            w.target = os.attr("path").attr("realpath")(w.destination);
            w.status = status_or_none(os, w.target);
            if (!w.status.is_none()) {
                refuse_irregular(os, w.status, w.destination);
                // A rename would cut the other names of a hard-linked file off.
                if (w.status.attr("st_nlink").cast<long long>() > 1) continue;
            }
            if (keeps_every_name(os, os.attr("path").attr("dirname")(w.target))) {
                if (w.status.is_none()) write_unnamed(os, w);
                continue;
            }
            write_temporary(os, w);
        }
        commit(os, writes, current);
    } catch (py::error_already_set &e) {
        for (Write &w : writes) {
            if (w.temporary) remove_quietly(os, w.temporary);
            if (w.unnamed) close_quietly(os, w.unnamed);
        }
        if (current != nullptr && e.matches(PyExc_OSError)) raise_for_destination(e, current->destination);
        throw;
    }
}

}  // namespace zyl
