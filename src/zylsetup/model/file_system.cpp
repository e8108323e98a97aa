// What reading, checking and writing configuration files ask of the file
// system alike.
#include "prelude.hpp"

#include "file_system.hpp"

#include <sys/stat.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <random>

namespace zyl {

namespace {

// Reads st_mode through an unsigned long so the S_IS* file-type macros below can test it as a
// mode_t.
mode_t mode_of(py::handle status) {
    return static_cast<mode_t>(py::object(status.attr("st_mode")).cast<unsigned long>());
}

// The generator is seeded once per process and shared by every call; each suffix is 12 hex digits
// taken from the low 48 bits of one draw, lowest nibble first, so bits ending in 0x3f give a
// suffix starting "f3".
std::string temp_suffix() {
    static std::mt19937_64 generator{std::random_device{}()};
    static const char digits[] = "0123456789abcdef";
    std::string suffix;
    auto bits = generator();
    for (int i = 0; i < 12; ++i, bits >>= 4) suffix += digits[bits & 0xF];
    return suffix;
}

}  // namespace

const char *irregular_kind(py::handle status) {
    const mode_t mode = mode_of(status);
    // A folder yields nullptr too, leaving callers to tell it apart with is_folder; any type not
    // listed below falls through to "a special file".
    if (S_ISREG(mode) || S_ISDIR(mode)) return nullptr;
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

bool is_folder(py::handle status) { return S_ISDIR(mode_of(status)); }

py::object no_blocking_flags(py::handle os) {
    return os.attr("O_NONBLOCK") | os.attr("O_NOCTTY");
}

// Only an OSError whose errno is an int can match, so one built without an errno (None) never
// does.
bool errno_is_one_of(const py::error_already_set &e, std::initializer_list<int> numbers) {
    if (!e.matches(PyExc_OSError)) return false;
    py::object number = e.value().attr("errno");
    if (!PyLong_Check(number.ptr())) return false;
    const long value = number.cast<long>();
    return std::find(numbers.begin(), numbers.end(), value) != numbers.end();
}

bool not_supported(const py::error_already_set &e) {
    return errno_is_one_of(e, {ENOTSUP, EOPNOTSUPP});
}

std::string quoted(py::handle path) { return "\"" + text(path) + "\""; }

py::object temporary_beside(py::handle path_mod, py::handle folder, py::handle name) {
    // With the first 50 characters, the dot, the 12-digit suffix and ".tmp", the new name is at
    // most 68 characters, e.g. ".config.json.<12 hex>.tmp".
    py::object kept = name[py::slice(0, 50, 1)];
    return path_mod.attr("join")(folder, py::str(".") + kept + py::str("." + temp_suffix() + ".tmp"));
}

void remove_quietly(py::handle os, py::handle path) {
    try {
        os.attr("remove")(path);
    } catch (py::error_already_set &) {
    }
}

void close_quietly(py::handle os, py::handle fd) {
    try {
        os.attr("close")(fd);
    } catch (py::error_already_set &) {
    }
}

Attributes attributes_of(py::handle os, py::handle path) {
#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
    py::object fd;
    try {
        // Opening a folder read-only is enough for the ioctl; any OSError here, like a failed
        // ioctl below, reports neither attribute.
        fd = os.attr("open")(path, py::object(os.attr("O_RDONLY")) | no_blocking_flags(os));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        return {};
    }
    int flags = 0;
    const bool asked = ::ioctl(fd.cast<int>(), FS_IOC_GETFLAGS, &flags) == 0;
    close_quietly(os, fd);
    if (!asked) return {};
    return {(flags & FS_APPEND_FL) != 0, (flags & FS_IMMUTABLE_FL) != 0};
#else
    static_cast<void>(os);
    static_cast<void>(path);
    return {};
#endif
}

bool keeps_every_name(py::handle os, py::handle folder) {
    const Attributes marked = attributes_of(os, folder);
    // Immutable counts as well as append-only, since an immutable folder refuses both new names
    // and removals.
    return marked.append_only || marked.immutable;
}

py::object open_unnamed(py::handle os, py::handle folder, int mode) {
    py::object unnamed = getattr_or_none(os, "O_TMPFILE");
    if (unnamed.is_none()) return py::none();
    try {
        // O_TMPFILE is passed the folder itself, not a file path; the name's absence from os also
        // yields None.
        return os.attr("open")(folder, unnamed | os.attr("O_WRONLY"), mode);
    } catch (py::error_already_set &e) {
        // Kernels and file systems without them answer in one of these ways.
        if (not_supported(e) || errno_is_one_of(e, {EISDIR, EINVAL})) return py::none();
        throw;
    }
}

py::object status_or_none(py::handle os, py::handle path) {
    try {
        return os.attr("stat")(path);
    } catch (py::error_already_set &e) {
        // NotADirectoryError arises when a component of the path is a regular file, so nothing can
        // stand at the path.
        if (e.matches(PyExc_FileNotFoundError) || e.matches(PyExc_NotADirectoryError)) {
            return py::none();
        }
        throw;
    }
}

}  // namespace zyl
