// Styled text: SGR spans, their removal, mode colours and compact counts.
#include "prelude.hpp"

#include "ansi_text.hpp"
#include "terminal.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>

namespace zyl {

namespace ansi {

// Keeps the string's storage kind, data pointer and length so characters can be read in place.
// Anything that is not a str raises TypeError naming its type. Before Python 3.12, the string must
// be made ready first, or kind and data are not valid.
CodePoints::CodePoints(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) {
        throw py::type_error("expected str, got '" +
                             std::string(Py_TYPE(text.ptr())->tp_name) + "'");
    }
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(text.ptr()) < 0) throw py::error_already_set();
#endif
    kind_ = PyUnicode_KIND(text.ptr());
    data_ = PyUnicode_DATA(text.ptr());
    size_ = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr()));
}

// sgr_end returns i itself when no sequence starts at i, and otherwise the index just past the
// sequence. Sequences are skipped whole and every other byte is copied.
std::string strip_sgr(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const std::size_t end = sgr_end(text, i, n);
        if (end != i) {
            i = end;
        } else {
            out.push_back(text[i]);
            ++i;
        }
    }
    return out;
}

std::size_t visible_width(std::string_view text) {
    std::size_t width = 0;
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const std::size_t end = sgr_end(text, i, n);
        if (end != i) {
            i = end;
            continue;
        }
        // One column per code point: count every byte that is not a UTF-8
        // continuation byte.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++width;
        ++i;
    }
    return width;
}

// Starts from the full length and subtracts each sequence's length, looking only where an ESC
// appears. For "\x1b[90mab\x1b[0m" (11 code points), subtracting 5 and 4, when sgr_end matches
// both, leaves 2.
std::size_t visible_width(py::handle text) {
    const CodePoints cp(text);
    const std::size_t n = cp.size();
    std::size_t width = n;
    for (std::size_t i = 0; i < n;) {
        if (cp[i] != 0x1b) {
            ++i;
            continue;
        }
        const std::size_t end = sgr_end(cp, i, n);
        if (end == i) {
            ++i;
        } else {
            width -= end - i;
            i = end;
        }
    }
    return width;
}

namespace {

// `obj[start:stop]`, with the same slice object the interpreter would build.
py::object slice_of(py::handle obj, Py_ssize_t start, Py_ssize_t stop) {
    // With no step given, this matches a plain two-bound slice. The object's own item lookup
    // decides the result or the error.
    py::object s = py::reinterpret_steal<py::object>(
        PySlice_New(py::int_(start).ptr(), py::int_(stop).ptr(), nullptr));
    if (!s) throw py::error_already_set();
    return owned(PyObject_GetItem(obj.ptr(), s.ptr()));
}

// Below each bound a count is shown in that unit; from a billion on, in
// billions ("B").
constexpr struct {
    // bound is exclusive, unit is the divisor, and suffix is appended to the scaled number.
    long long bound;
    double unit;
    const char *suffix;
} count_scales[] = {{1000000LL, 1000.0, "K"}, {1000000000LL, 1000000.0, "M"}};

// One digit after the point, correctly rounded from the stored double with
// ties to even (what to_chars guarantees), and a whole number without ".0".
std::string scaled_count(double scaled, const char *suffix) {
    // 400 characters hold any finite double in fixed notation with one decimal.
    std::array<char, 400> buf{};
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), scaled,
                                   std::chars_format::fixed, 1);
    std::string text(buf.data(), res.ptr);
    // For example, 2000 / 1000 gives "2.0", which becomes "2K", while 1500000 / 1e6 gives "1.5M".
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, ".0") == 0) {
        text.resize(text.size() - 2);
    }
    return text + suffix;
}

}  // namespace

// --- the colour and count rules, shared with the Targets panel's rows ----

py::str colour_opening(py::handle hex_color) {
    // Fast path: a str whose first six characters are hex digits, with any characters after them
    // ignored. For example, "ff8800" gives r=255, g=136, b=0 and the opening
    // "\x1b[38;2;255;136;0m".
    if (PyUnicode_Check(hex_color.ptr())) {
        const CodePoints hex(hex_color);
        bool plain_hex = hex.size() >= 6;
        for (std::size_t i = 0; plain_hex && i < 6; ++i) plain_hex = is_hex_digit(hex[i]);
        if (plain_hex) {
            const int r = hex_value(hex[0]) * 16 + hex_value(hex[1]);
            const int g = hex_value(hex[2]) * 16 + hex_value(hex[3]);
            const int b = hex_value(hex[4]) * 16 + hex_value(hex[5]);
            return py::str(owned(PyUnicode_FromFormat("\x1b[38;2;%d;%d;%dm", r, g, b)));
        }
    }
    // Anything else goes through the interpreter's own base-16 parse, which
    // also accepts signs, blanks and underscores and raises its own errors.
    py::object to_int = builtin("int");
    // Each two-character slice is parsed separately. %S then writes str() of each resulting int.
    py::object r = to_int(slice_of(hex_color, 0, 2), 16);
    py::object g = to_int(slice_of(hex_color, 2, 4), 16);
    py::object b = to_int(slice_of(hex_color, 4, 6), 16);
    return py::str(owned(PyUnicode_FromFormat("\x1b[38;2;%S;%S;%Sm", r.ptr(), g.ptr(), b.ptr())));
}

// Only exact ints qualify, so bool and other int subclasses fall through, as do values beyond 64
// bits (by overflow). Values below 1000, negatives included, print as they are. For example,
// 1234567 falls under the million bound and gives "1.2M", and 2500000000 passes both bounds and
// gives "2.5B".
std::optional<std::string> human_count_text(py::handle value) {
    if (!PyLong_CheckExact(value.ptr())) return std::nullopt;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0) return std::nullopt;
    if (v < 1000) return std::to_string(v);
    for (const auto &s : count_scales) {
        if (v < s.bound) return scaled_count(static_cast<double>(v) / s.unit, s.suffix);
    }
    return scaled_count(static_cast<double>(v) / 1000000000.0, "B");
}

namespace {

// --- native bodies of the module-level functions -------------------------

py::object ansi_body(py::handle text, py::handle code) {
    // %S formats with str(), so a non-str code or text is written as its string form. The span
    // always ends with a reset.
    return owned(PyUnicode_FromFormat("\x1b[%Sm%S\x1b[0m", code.ptr(), text.ptr()));
}

py::object color_text_body(py::handle text, py::handle hex_color) {
    const py::str opening = colour_opening(hex_color);
    // %U takes the opening as it is, since colour_opening always returns a str.
    return owned(PyUnicode_FromFormat("%U%S\x1b[0m", opening.ptr(), text.ptr()));
}

py::object make_inverted_text_body(py::handle text) {
    return owned(PyUnicode_FromFormat("\x1b[7m%S\x1b[0m", text.ptr()));
}

// Text with no recognised sequences that is an exact str comes back as the same object. A str
// subclass is always rebuilt as a plain str.
py::object strip_ansi_body(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) {
        // Let the module's pattern raise exactly what it raises for non-text.
        return global("ANSI_ESCAPE_RE").attr("sub")("", text);
    }
    const CodePoints cp(text);
    const std::size_t n = cp.size();
    const std::size_t width = visible_width(text);
    if (width == n && PyUnicode_CheckExact(text.ptr())) {
        return py::reinterpret_borrow<py::object>(text);
    }
    // Only ASCII is removed, so the kind that holds the input holds the
    // result canonically, and the runs between sequences copy verbatim.
    PyObject *out = PyUnicode_New(static_cast<Py_ssize_t>(width),
                                  PyUnicode_MAX_CHAR_VALUE(text.ptr()));
    if (out == nullptr) throw py::error_already_set();
    py::object result = py::reinterpret_steal<py::object>(out);
    const int kind = PyUnicode_KIND(text.ptr());
    const auto *src = static_cast<const char *>(PyUnicode_DATA(text.ptr()));
    auto *dst = static_cast<char *>(PyUnicode_DATA(out));
    std::size_t written = 0;
    std::size_t run_start = 0;
    // On each sequence found, the run since the last one is copied, then the sequence is skipped.
    // The tail after the last sequence is copied after the loop. Offsets are multiplied by kind,
    // the bytes per character (1, 2 or 4).
    for (std::size_t i = 0; i < n;) {
        const std::size_t end = cp[i] == 0x1b ? sgr_end(cp, i, n) : i;
        if (end == i) {
            ++i;
            continue;
        }
        std::memcpy(dst + written * kind, src + run_start * kind, (i - run_start) * kind);
        written += i - run_start;
        run_start = i = end;
    }
    std::memcpy(dst + written * kind, src + run_start * kind, (n - run_start) * kind);
    return result;
}

// --- module-level functions ----------------------------------------------

py::object dim(py::handle text) { return call_ansi(text, py::str("90")); }

// A full block character, coloured with the given hex.
py::object make_color_square(py::handle hex_color) {
    return call_color_text(py::str("\u2588"), hex_color);
}

// Comparison uses Python equality. "zylated" and "tracked" map to their configured colours, and
// any other mode maps to "000000".
py::object get_color_hex_for_mode(py::handle mode) {
    const py::str zylated("zylated");
    if (py::reinterpret_borrow<py::object>(mode).equal(zylated)) return global("COLOR_ZYLATE");
    const py::str tracked("tracked");
    if (py::reinterpret_borrow<py::object>(mode).equal(tracked)) return global("COLOR_TRACK");
    return py::str("000000");
}

// Floats and large ints use the same scales through Python comparison and division. The first
// bound the value is below picks the unit, and passing every bound means billions. For example,
// 1500.0 gives 1.5 and then "1.5K", while 999.5 is shown as str gives it.
py::object format_human_count(py::handle value) {
    if (std::optional<std::string> text = human_count_text(value)) return py::str(*text);
    // Any other number (or an integer beyond 64 bits) takes the interpreter's
    // own comparisons, division and formatting.
    auto below = [&](long long bound) {
        const int r = PyObject_RichCompareBool(value.ptr(), py::int_(bound).ptr(), Py_LT);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    };
    if (below(1000)) return py::str(value);
    double unit = 1000000000.0;
    const char *suffix = "B";
    for (const auto &s : count_scales) {
        if (below(s.bound)) {
            unit = s.unit;
            suffix = s.suffix;
            break;
        }
    }
    py::object scaled = owned(PyNumber_TrueDivide(value.ptr(), py::float_(unit).ptr()));
    py::str text = builtin("format")(scaled, ".1f");
    // Drops a trailing ".0", so 2.0 shows as "2".
    if (text.attr("endswith")(".0").cast<bool>()) text = slice_of(text, 0, -2);
    return owned(PyUnicode_FromFormat("%U%s", text.ptr(), suffix));
}

}  // namespace

py::object call_ansi(py::handle text, py::handle code) {
    return call_own<&ansi_body>("_ansi", text, code);
}

py::object call_color_text(py::handle text, py::handle hex_color) {
    return call_own<&color_text_body>("color_text", text, hex_color);
}

py::object call_dim(py::handle text) { return call_own<&dim>("dim", text); }

py::object call_make_inverted_text(py::handle text) {
    return call_own<&make_inverted_text_body>("make_inverted_text", text);
}

py::object call_strip_ansi(py::handle text) {
    return call_own<&strip_ansi_body>("strip_ansi", text);
}

}  // namespace ansi

void register_styled_text(py::module_ &m) {
    using namespace ansi;
    m.def("get_color_hex_for_mode", &get_color_hex_for_mode, "mode"_a);
    m.def("format_human_count", &format_human_count, "value"_a);
    zyl::def<&ansi_body>(m, "_ansi", "text"_a, "code"_a);
    zyl::def<&color_text_body>(m, "color_text", "text"_a, "hex_color"_a);
    m.def("make_color_square", &make_color_square, "hex_color"_a);
    zyl::def<&dim>(m, "dim", "text"_a);
    zyl::def<&make_inverted_text_body>(m, "make_inverted_text", "text"_a);
    zyl::def<&strip_ansi_body>(m, "strip_ansi", "text"_a);
}

}  // namespace zyl
