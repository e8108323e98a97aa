#include "prelude.hpp"

#include "cpython_private.hpp"

#include "attribute_lookup.hpp"
#include "container_indexing.hpp"

#include <string>
#include <string_view>

namespace zyl::containers {

namespace {

// One of the two classes, and what its indexing runs while its methods are
// the very functions torch defines:
// ModuleList:    __len__ is len(self._modules); __getitem__(i) is
//                self._modules[self._get_abs_string_index(i)].
// ParameterList: __len__ is self._size;         __getitem__(i) is
//                getattr(self, str(self._get_abs_string_index(i))).
// _get_abs_string_index(i) checks -len(self) <= i < len(self), adds
// len(self) to a negative i and returns str(i).
struct ListClass {
    PyTypeObject *type = nullptr;
    std::string_view name;  // as torch's module names it
    PyObject *size_name = nullptr;  // _modules or _size
    bool entries_by_attribute = false;
    // The verdict on the class, kept while its version tag stays the same
    // and the three methods judged keep their code.
    unsigned int version = 0;
    bool torchs_own = false;
    JudgedFunction methods[3];  // __getitem__, __len__, _get_abs_string_index

    bool verdict_holds(unsigned int now) const {
        return now != 0 && now == version && methods[0].unchanged() && methods[1].unchanged() &&
               methods[2].unchanged();
    }
};

// Held for the life of the process.
struct Known {
    ListClass module_list;
    ListClass parameter_list;
    PyObject *getitem_name = nullptr;
    PyObject *len_name = nullptr;
    PyObject *abs_index_name = nullptr;
};

Known &known() {
    // Never destroyed: the references it holds are held for the life of the
    // process, and never dropped after the interpreter has gone.
    static Known *const k = new Known();
    return *k;
}

void capture_class(ListClass &c, py::handle cls, std::string_view name, const char *size_name,
                   bool by_attribute) {
    if (!PyType_Check(cls.ptr())) return;
    c.name = name;
    c.size_name = interned(size_name).release().ptr();
    c.entries_by_attribute = by_attribute;
    Py_INCREF(cls.ptr());
    c.type = reinterpret_cast<PyTypeObject *>(cls.ptr());
}

// Whether the class's indexing runs the very functions torch defines for it
// and its attributes are read plainly; the methods judged are kept in `c`.
bool judge(ListClass &c) {
    const Known &k = known();
    constexpr const char *defined_in = "torch.nn.modules.container";
    PyObject *const names[3] = {k.getitem_name, k.len_name, k.abs_index_name};
    // All three are taken, and held, before any is judged: judging looks
    // in dicts, whose keys' __eq__ may change the class.
    for (int i = 0; i < 3; ++i) {
        c.methods[i] = JudgedFunction(cpython::type_lookup(c.type, names[i]));
    }
    for (int i = 0; i < 3; ++i) {
        const std::string qualname = std::string(c.name) + "." + PyUnicode_AsUTF8(names[i]);
        if (!is_torch_own_function(c.methods[i].function(), defined_in, qualname)) return false;
    }
    return lookup::reads_plainly(c.type);
}

// The class of `obj` when it is exactly one of the two and its indexing
// methods are torch's own (judged again whenever the class or the code of
// one of them changes).
const ListClass *framework_class(PyObject *obj) {
    Known &k = known();
    PyTypeObject *type = Py_TYPE(obj);
    ListClass *c = nullptr;
    if (type == k.module_list.type) {
        c = &k.module_list;
    } else if (type == k.parameter_list.type) {
        c = &k.parameter_list;
    } else {
        return nullptr;
    }
    if (!c->verdict_holds(cpython::type_version(type))) {
        // What the stale verdict held is dropped first: freeing it may run
        // code that changes the class.
        for (JudgedFunction &method : c->methods) method = JudgedFunction();
        c->version = 0;
        bool own = false;
        const cpython::JudgedAt at =
            cpython::judge_at_version(type, k.getitem_name, [&] { own = judge(*c); });
        if (at.changed) return nullptr;
        c->torchs_own = own;
        c->version = at.version;
        if (at.version == 0) return own ? c : nullptr;
    }
    return c->torchs_own ? c : nullptr;
}

// The instance dict, when it is a plain dict.
py::object plain_dict(py::handle obj) {
    py::object dict = lookup::instance_dict(obj);
    if (dict && !PyDict_CheckExact(dict.ptr())) return py::object();
    return dict;
}

// self._modules or self._size, read as an instance attribute and held, or
// a null object when a class attribute of that name would take part.
py::object size_source(PyObject *obj, const ListClass &c, py::handle dict) {
    if (cpython::type_lookup(Py_TYPE(obj), c.size_name) != nullptr) return py::object();
    PyObject *value = PyDict_GetItemWithError(dict.ptr(), c.size_name);
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(value);
}

// len(obj) as __len__ computes it from that source, or -1 when only the
// call can tell.
Py_ssize_t framework_size(const ListClass &c, py::handle source) {
    PyObject *s = source.ptr();
    if (s == nullptr) return -1;
    if (!c.entries_by_attribute) {
        return PyDict_CheckExact(s) ? PyDict_GET_SIZE(s) : -1;
    }
    if (!PyLong_CheckExact(s)) return -1;
    const Py_ssize_t size = PyLong_AsSsize_t(s);
    if (size == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return -1;
    }
    return size;  // a negative one is left to len() and its ValueError
}

// str(i) for an entry's index.  The first few are made once: an index text
// is only ever a dict key or an attribute name, compared by its value.
py::object index_text(Py_ssize_t i) {
    constexpr Py_ssize_t kept = 64;
    static PyObject *texts[kept] = {};
    if (i < kept && texts[i] != nullptr) return py::reinterpret_borrow<py::object>(texts[i]);
    PyObject *text = PyUnicode_FromFormat("%zd", i);
    if (text == nullptr) throw py::error_already_set();
    if (i < kept) {
        PyUnicode_InternInPlace(&text);
        texts[i] = text;
        Py_INCREF(text);  // held for the life of the process
    }
    return py::reinterpret_steal<py::object>(text);
}

py::object indexed_by_interpreter(py::handle container, py::handle index) {
    PyObject *value = PyObject_GetItem(container.ptr(), index.ptr());
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

}  // namespace

void capture(py::handle nn) {
    Known &k = known();
    if (k.getitem_name != nullptr) return;
    k.getitem_name = interned("__getitem__").release().ptr();
    k.len_name = interned("__len__").release().ptr();
    k.abs_index_name = interned("_get_abs_string_index").release().ptr();
    capture_class(k.module_list, nn.attr("ModuleList"), "ModuleList", "_modules", false);
    capture_class(k.parameter_list, nn.attr("ParameterList"), "ParameterList", "_size", true);
}

py::object item(py::handle container, py::handle index) {
    PyObject *obj = container.ptr();
    const ListClass *c = PyLong_CheckExact(index.ptr()) ? framework_class(obj) : nullptr;
    if (c == nullptr) return indexed_by_interpreter(container, index);
    py::object dict = plain_dict(container);
    if (!dict) return indexed_by_interpreter(container, index);
    // self._get_abs_string_index: an instance attribute would be called instead.
    const int shadowed = PyDict_Contains(dict.ptr(), known().abs_index_name);
    if (shadowed != 0) {
        if (shadowed < 0) throw py::error_already_set();
        return indexed_by_interpreter(container, index);
    }
    const py::object source = size_source(obj, *c, dict);
    const Py_ssize_t size = framework_size(*c, source);
    Py_ssize_t i = PyLong_AsSsize_t(index.ptr());
    if (i == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return indexed_by_interpreter(container, index);
    }
    if (size < 0 || i < -size || i >= size) return indexed_by_interpreter(container, index);
    if (i < 0) i += size;
    py::object key = index_text(i);
    // The method's last step, made as it makes it, raising what it raises: a
    // missing entry is not looked up a second time (the lookup may have run
    // a key's __eq__, and indexing again would run it again).
    if (c->entries_by_attribute) return lookup::attr(container, key);
    // `source` is the plain dict of the entries, held while it is searched:
    // the search compares the key with keys of the same hash, and such a
    // key's __eq__ may put another dict in its place on the instance, the
    // last reference to this one.
    PyObject *value = PyDict_GetItemWithError(source.ptr(), key.ptr());
    if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw py::error_already_set();
}

Py_ssize_t length(py::handle container) {
    PyObject *obj = container.ptr();
    if (const ListClass *c = framework_class(obj)) {
        if (py::object dict = plain_dict(container)) {
            const Py_ssize_t size = framework_size(*c, size_source(obj, *c, dict));
            if (size >= 0) return size;
        }
    }
    const Py_ssize_t size = PyObject_Size(obj);
    if (size < 0) throw py::error_already_set();
    return size;
}

}  // namespace zyl::containers
