// The entry point of an extension module, ZYL_MODULE(name, m) { body }.
#pragma once

#include <pybind11/pybind11.h>

#include "module_namespace.hpp"

#include <exception>

// Defines the extension module `name`.  Unlike PYBIND11_MODULE, an exception
// raised while the module body runs (a failing `import globals_zylora`, a
// broken `_CUSTOMIZABLE`) reaches the importer unchanged, type and message,
// instead of being wrapped in "ImportError: initialization failed".
#define ZYL_MODULE(name, variable)                                                         \
    static void zyl_module_body_##name(::pybind11::module_ &);                             \
    static ::pybind11::module_::module_def zyl_module_def_##name;                          \
    extern "C" PYBIND11_EXPORT PyObject *PyInit_##name() {                                  \
        PYBIND11_CHECK_PYTHON_VERSION                                                      \
        PYBIND11_ENSURE_INTERNALS_READY                                                    \
        try {                                                                              \
            ::zyl::detail::module_definition() = &zyl_module_def_##name;                   \
            auto module = ::pybind11::module_::create_extension_module(                    \
                #name, nullptr, &zyl_module_def_##name);                                   \
            zyl_module_body_##name(module);                                                \
            return module.ptr();                                                           \
        } catch (::pybind11::error_already_set & e) {                                      \
            e.restore();                                                                   \
        } catch (const std::exception &e) {                                                \
            ::pybind11::set_error(PyExc_ImportError, e.what());                            \
        }                                                                                  \
        return nullptr;                                                                    \
    }                                                                                      \
    static void zyl_module_body_##name(::pybind11::module_ &variable)
