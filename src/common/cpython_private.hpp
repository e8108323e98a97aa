// Every call into CPython's private API (names with a leading underscore,
// type internals) that either module makes goes through this header and
// nowhere else.  Each wrapper says what it is for and the CPython versions it
// was built and tested against; all of them serve a shortcut only, with a
// plain route beside it.
//
// Borrowed references, in both modules: a reference that another object
// owns (what PyDict_GetItem*, PyList_GET_ITEM, PySequence_Fast_GET_ITEM,
// PyTuple_GET_ITEM, type_lookup or a borrowed __dict__ hand back, and the
// items a range-for over py::list or py::tuple yields) is made strong before
// anything runs that can run user code: a comparison or hash (every dict
// lookup with keys of the user's), an attribute lookup, str(), a call.  Such
// code may empty or replace the owner and free what was borrowed.  The
// object a lookup searches is likewise held for the lookup's duration.
#pragma once

#include <Python.h>

namespace zyl::cpython {

// --- zylstrip: the converted layer's forward pass --------------------------
//
// The shortcuts of the forward pass tell from a class what reading an
// attribute, indexing a torch container or calling a tensor method would run,
// and compare that with what torch defines, before skipping the
// interpreter's detour.  Built against CPython 3.9 to 3.13.

// What the class (or a base, in method resolution order) defines under
// `name`, as attribute lookup finds it, without running any descriptor:
// borrowed, or nullptr (no error set).  _PyType_Lookup, 3.9-3.13.
inline PyObject *type_lookup(PyTypeObject *type, PyObject *name) { return _PyType_Lookup(type, name); }

// A number that changes whenever the class or one of its bases changes,
// never reused; 0 when the interpreter gives the class none now.  Lets a
// verdict on a class be remembered until the class changes.  tp_version_tag
// and Py_TPFLAGS_VALID_VERSION_TAG (gone in 3.13, where a tag of 0 says the
// same), 3.9-3.13.
inline unsigned int type_version(PyTypeObject *type) {
#ifdef Py_TPFLAGS_VALID_VERSION_TAG
    if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
#endif
    return type->tp_version_tag;
}

// Judges a class for a verdict that is remembered under its version tag.
// `judge` runs once a lookup of `any_name` has given the class a tag where it
// had none.  Gives the tag to remember the verdict under (0: none, do not
// remember it), and `changed` where the class changed while it was judged (a
// lookup ran the __eq__ of a key in a class dict): the verdict then mixes two
// states of the class, and the caller leaves the work to the interpreter.
struct JudgedAt {
    unsigned int version;
    bool changed;
};

template <typename Judge>
JudgedAt judge_at_version(PyTypeObject *type, PyObject *any_name, Judge &&judge) {
    if (any_name != nullptr) type_lookup(type, any_name);
    const unsigned int before = type_version(type);
    judge();
    if (type_version(type) != before) return {0, true};
    return {before, false};
}

// The C definition behind a method descriptor of a built-in class, and
// behind a built-in bound method: equal when the bound method was made from
// that descriptor.  PyMethodDescrObject.d_method and PyCFunctionObject.m_ml,
// 3.9-3.13.
inline PyMethodDef *descriptor_method(PyObject *descriptor) {
    return reinterpret_cast<PyMethodDescrObject *>(descriptor)->d_method;
}

inline PyMethodDef *builtin_method(PyObject *function) {
    return reinterpret_cast<PyCFunctionObject *>(function)->m_ml;
}

// --- zylsetup ------------------------------------------------------------

// Whether str.isprintable() holds for the one character `c`: the test repr
// makes to leave a character as it is or escape it.  Py_UNICODE_ISPRINTABLE
// expands to the private _PyUnicode_IsPrintable.  Built against CPython 3.9
// to 3.13.
inline bool is_printable(Py_UCS4 c) { return Py_UNICODE_ISPRINTABLE(c) != 0; }

// An empty dict with room for `expected` items, so that filling it with one
// mode record per module does not rehash it again and again on large
// networks.  _PyDict_NewPresized is private and no longer exported from
// 3.13 on, where a plain new dict is made instead.  Built against CPython
// 3.9 to 3.13.
inline PyObject *new_presized_dict(Py_ssize_t expected) {
#if PY_VERSION_HEX < 0x030D0000
    return _PyDict_NewPresized(expected);
#else
    (void)expected;
    return PyDict_New();
#endif
}

}  // namespace zyl::cpython
