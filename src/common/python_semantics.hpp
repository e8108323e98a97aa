// Python's own operations (truth test, str(), indexing, attribute access,
// unpacking, comparisons, isinstance, ...) from C++, each with the result and
// the error the interpreter gives, so that native code does what the
// statement it stands for does.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/gil_safe_call_once.h>

#include <array>
#include <cstddef>
#include <string>
#include <utility>

namespace py = pybind11;

namespace zyl {

// A new reference from the C API as an object; a null result raises the
// Python error that the call set.
inline py::object owned(PyObject *result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// str(value): the value's ordinary text form.  py::str of an object keeps a
// str subclass as it is, so its characters would stand in for whatever its
// own __str__ says; this gives what the interpreter's str() gives.
inline py::str text_form(py::handle value) {
    if (PyUnicode_CheckExact(value.ptr())) return py::reinterpret_borrow<py::str>(value);
    return py::reinterpret_steal<py::str>(owned(PyObject_Str(value.ptr())).release());
}

// Python's truth test of any value.
inline bool truthy(py::handle value) {
    const int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

// obj.name() and obj.name(arg), looked up as a method call looks it up,
// without making the bound method object.
inline py::object call_method(py::handle obj, py::handle name) {
    return owned(PyObject_CallMethodNoArgs(obj.ptr(), name.ptr()));
}

inline py::object call_method(py::handle obj, py::handle name, py::handle arg) {
    return owned(PyObject_CallMethodOneArg(obj.ptr(), name.ptr(), arg.ptr()));
}

// The interpreter's builtins module, imported once.
inline py::module_ &builtins() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::module_> storage;
    return storage.call_once_and_store_result([] { return py::module_::import("builtins"); })
        .get_stored();
}

// function(*args), a direct call of a callable with positional arguments.
template <typename... Args>
py::object call_function(py::handle function, Args... args) {
    PyObject *arguments[] = {nullptr, py::handle(args).ptr()...};
    return owned(PyObject_Vectorcall(function.ptr(), arguments + 1,
                                     sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// A builtin (len, str, isinstance, ...), looked up now.
inline py::object builtin(const char *name) { return builtins().attr(name); }

// Python text of any object, as str() gives it, in UTF-8 for a message.  A
// lone surrogate (an id from a ModuleDict key, a file name from undecodable
// bytes) has no UTF-8 form: it is written as repr writes it.
inline std::string text(py::handle obj) {
    py::str value = text_form(obj);
    py::object utf8 = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(value.ptr(), "utf-8", "backslashreplace"));
    if (!utf8) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(utf8.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(utf8.ptr())));
}

// Python's print(), keyword arguments included, so output goes through
// sys.stdout as the interpreter sees it at the moment of the call.
template <typename... Args>
void print(Args &&...args) {
    builtin("print")(std::forward<Args>(args)...);
}

// `a, b, ... = result` for N names: at most N + 1 items taken from it, and
// the interpreter's own errors.  Its "cannot unpack non-iterable" only where
// it gives that text (no __iter__ slot and no sequence protocol); a failing
// or unusual __iter__ keeps its own error.
template <std::size_t N>
std::array<py::object, N> unpack(py::handle result) {
    PyObject *p = result.ptr();
    std::array<py::object, N> values;
    if (PyTuple_CheckExact(p) && PyTuple_GET_SIZE(p) == static_cast<Py_ssize_t>(N)) {
        for (std::size_t i = 0; i < N; ++i) {
            values[i] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(p, static_cast<Py_ssize_t>(i)));
        }
        return values;
    }
    PyObject *iterator = PyObject_GetIter(p);
    if (iterator == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(p)->tp_iter == nullptr &&
            !PySequence_Check(p)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(p)->tp_name);
        }
        throw py::error_already_set();
    }
    auto it = py::reinterpret_steal<py::object>(iterator);
    for (std::size_t i = 0; i < N; ++i) {
        PyObject *next = PyIter_Next(it.ptr());
        if (next == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", N, i);
            throw py::error_already_set();
        }
        values[i] = py::reinterpret_steal<py::object>(next);
    }
    PyObject *extra = PyIter_Next(it.ptr());
    if (extra != nullptr) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", N);
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return values;
}

// Python's a == b, errors included.
inline bool equals(py::handle a, py::handle b) { return a.equal(b); }

// Python's value == "text" for an ASCII text: a plain str compares without
// any object made (comparing two plain texts runs nothing).
inline bool equals_ascii(py::handle value, const char *text) {
    if (PyUnicode_CheckExact(value.ptr())) return PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
    return value.equal(py::str(text));
}

// getattr(obj, name, None): only AttributeError means "absent"; any other
// error (an interrupt, a failing property) reaches the caller.
inline py::object getattr_or_none(py::handle obj, py::handle name) {
    PyObject *value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

inline py::object getattr_or_none(py::handle obj, const char *name) {
    return getattr_or_none(obj, py::str(name));
}

// A key or attribute name for a hot loop: interned, its hash computed once,
// instead of a fresh text object made and hashed at every lookup.
inline py::str interned(const char *text) {
    PyObject *name = PyUnicode_InternFromString(text);
    if (name == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(name);
}

// container[key], without the detour through the generic protocol for a
// plain dict that holds the key; a miss takes the generic path so the error
// is the container's own.
inline py::object item(py::handle container, py::handle key) {
    if (PyDict_CheckExact(container.ptr())) {
        PyObject *found = PyDict_GetItemWithError(container.ptr(), key.ptr());
        if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    PyObject *value = PyObject_GetItem(container.ptr(), key.ptr());
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// sequence[index] for a position: the item held by a new reference, and the
// sequence's own IndexError when it has shrunk meanwhile.
inline py::object item_at(py::handle sequence, Py_ssize_t index) {
    return owned(PySequence_GetItem(sequence.ptr(), index));
}

// container[key] = value
inline void set_item(py::handle container, py::handle key, py::handle value) {
    const int failed = PyDict_CheckExact(container.ptr())
                           ? PyDict_SetItem(container.ptr(), key.ptr(), value.ptr())
                           : PyObject_SetItem(container.ptr(), key.ptr(), value.ptr());
    if (failed < 0) throw py::error_already_set();
}

// getattr(obj, name)
inline py::object get_attr(py::handle obj, py::handle name) {
    return owned(PyObject_GetAttr(obj.ptr(), name.ptr()));
}

// setattr(obj, name, value)
inline void set_attr(py::handle obj, py::handle name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// len(value)
inline Py_ssize_t length_of(py::handle value) {
    const Py_ssize_t size = PyObject_Length(value.ptr());
    if (size < 0) throw py::error_already_set();
    return size;
}

// `needle in haystack`: the container's own test; a generator is consumed.
inline bool contains(py::handle haystack, py::handle needle) {
    int hit = PySequence_Contains(haystack.ptr(), needle.ptr());
    if (hit < 0) throw py::error_already_set();
    return hit == 1;
}

// Python's a != b: the operator itself, with no identity shortcut.
inline bool not_equal(py::handle a, py::handle b) {
    return truthy(owned(PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE)));
}

// isinstance(value, cls) and issubclass(cls, base)
inline bool is_instance(py::handle value, py::handle cls) {
    const int result = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

inline bool is_subclass(py::handle cls, py::handle base) {
    const int result = PyObject_IsSubclass(cls.ptr(), base.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

}  // namespace zyl
