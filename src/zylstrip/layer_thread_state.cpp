// The caller's torch state in a layer thread.  It is read on every threaded
// forward: a few dozen calls of torch's own C functions, little beside
// starting the threads.  A thread sets only what differs from the state it
// starts with, so under torch's defaults a layer thread makes no call at all.
#include "prelude.hpp"

#include "layer_thread_state.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace zyl::layer_threads {

// What a caller's thread had that a new thread lacks.
struct CarriedState {
    bool grad = true;
    bool inference = false;
    bool fwd_grad = true;
    std::vector<std::pair<py::object, py::object>> autocast;  // device type, dtype
    std::vector<std::size_t> autocast_types;  // their places in Torch::autocast_device_types
    bool autocast_cache = true;
    // The caller's function modes, bottom first, where every one is a
    // DeviceContext (the default device): each with its device.
    std::vector<std::pair<py::object, py::object>> device_modes;
    py::object cuda_device, cuda_stream;  // where CUDA is in use
    py::object context;                   // the caller's context variables, where it has any
};

namespace {

struct Torch {
    py::object is_grad_enabled, set_grad_enabled, is_inference_mode_enabled, inference_mode,
        is_autocast_enabled, set_autocast_enabled, get_autocast_dtype, set_autocast_dtype,
        is_autocast_cache_enabled, set_autocast_cache_enabled, autocast_increment_nesting,
        autocast_decrement_nesting, clear_autocast_cache;
    // The device types that autocast can be on for.
    std::vector<py::object> autocast_device_types;
    // torch.cuda, where this torch is built with CUDA; otherwise null.
    py::object cuda;
    // The rest may be missing from a torch (null then): a state that torch
    // does not have, no caller can be under.
    py::object is_fwd_grad_enabled, set_fwd_grad_enabled;
    // State that makes the layers run on the caller's thread: torch
    // function modes (the default device's own mode aside) and whether
    // __torch_function__ is on, dispatch modes (torch's own fake, proxy and
    // functional modes counted), a torch.func transform, saved-tensor hooks
    // and whether they are allowed, the profiler, a JIT trace, view replay,
    // TorchDynamo's frame evaluation, FX symbolic tracing.
    py::object function_stack_length, function_stack_at, push_function_mode, pop_function_mode,
        torch_function_enabled,
        dispatch_stack_length, functorch_level, saved_tensors_hooks, saved_tensors_hooks_enabled,
        profiler_enabled, tracing_state, view_replay_enabled, eval_frame_callback, fx_tracing;
    // The thread's dispatch key sets, which record the rest: torch's guards
    // below autograd, keys included or excluded by hand, the Python
    // dispatcher, functionalization, ...
    py::object included_keys, excluded_keys;
    py::str enter = interned("__enter__"), exit = interned("__exit__"),
            is_initialized = interned("is_initialized"),
            current_device = interned("current_device"), set_device = interned("set_device"),
            current_stream = interned("current_stream"), set_stream = interned("set_stream"),
            is_current_stream_capturing = interned("is_current_stream_capturing"),
            device = interned("device"), raw_repr = interned("raw_repr");
};

// torch's own list where it has one (it saves and restores autocast over
// that list itself), else the device types that torch.amp says autocast is
// available for.
std::vector<py::object> autocast_device_types(const py::module_ &torch) {
    py::object listed = getattr_or_none(torch.attr("_C"), "_autocast_supported_devices");
    std::vector<py::object> found;
    if (!listed.is_none()) {
        for (py::handle name : listed()) found.push_back(py::reinterpret_borrow<py::object>(name));
    } else {
        py::object available = py::module_::import("torch.amp").attr("is_autocast_available");
        for (const char *name :
             {"cpu", "cuda", "xpu", "mps", "hpu", "xla", "ipu", "mtia", "maia", "privateuseone"}) {
            if (truthy(available(name))) found.push_back(py::str(name));
        }
    }
    return found;
}

// owner.name, or null where owner is null or lacks it.
py::object optional(py::handle owner, const char *name) {
    if (!owner) return py::object();
    py::object found = getattr_or_none(owner, name);
    return found.is_none() ? py::object() : found;
}

py::object optional_module(const char *name) {
    try {
        return py::module_::import(name);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return py::object();
    }
}

const Torch &torch_calls() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Torch> storage;
    return storage
        .call_once_and_store_result([] {
            py::module_ torch = py::module_::import("torch");
            Torch t;
            for (auto [slot, name] : std::initializer_list<std::pair<py::object *, const char *>>{
                     {&t.is_grad_enabled, "is_grad_enabled"},
                     {&t.set_grad_enabled, "set_grad_enabled"},
                     {&t.is_inference_mode_enabled, "is_inference_mode_enabled"},
                     {&t.inference_mode, "inference_mode"},
                     {&t.is_autocast_enabled, "is_autocast_enabled"},
                     {&t.set_autocast_enabled, "set_autocast_enabled"},
                     {&t.get_autocast_dtype, "get_autocast_dtype"},
                     {&t.set_autocast_dtype, "set_autocast_dtype"},
                     {&t.is_autocast_cache_enabled, "is_autocast_cache_enabled"},
                     {&t.set_autocast_cache_enabled, "set_autocast_cache_enabled"},
                     {&t.autocast_increment_nesting, "autocast_increment_nesting"},
                     {&t.autocast_decrement_nesting, "autocast_decrement_nesting"},
                     {&t.clear_autocast_cache, "clear_autocast_cache"}}) {
                *slot = torch.attr(name);
            }
            t.autocast_device_types = autocast_device_types(torch);
            if (truthy(py::module_::import("torch.backends.cuda").attr("is_built")())) {
                t.cuda = torch.attr("cuda");
            }
            py::object c = torch.attr("_C");
            t.is_fwd_grad_enabled = optional(c, "_is_fwd_grad_enabled");
            t.set_fwd_grad_enabled = optional(c, "_set_fwd_grad_enabled");
            if (!t.set_fwd_grad_enabled) t.is_fwd_grad_enabled = py::object();
            t.function_stack_length = optional(c, "_len_torch_function_stack");
            t.function_stack_at = optional(c, "_get_function_stack_at");
            t.push_function_mode = optional(c, "_push_on_torch_function_stack");
            t.pop_function_mode = optional(c, "_pop_torch_function_stack");
            t.torch_function_enabled = optional(c, "_is_torch_function_enabled");
            t.dispatch_stack_length = optional(c, "_len_torch_dispatch_stack");
            t.functorch_level = optional(optional(c, "_functorch"), "maybe_current_level");
            py::object autograd = optional(c, "_autograd");
            t.saved_tensors_hooks = optional(autograd, "_top_saved_tensors_default_hooks");
            t.saved_tensors_hooks_enabled = optional(autograd, "_saved_tensors_hooks_is_enabled");
            t.profiler_enabled = optional(autograd, "_profiler_enabled");
            t.tracing_state = optional(c, "_get_tracing_state");
            t.view_replay_enabled = optional(c, "_is_view_replay_enabled");
            t.eval_frame_callback =
                optional(optional(optional(c, "_dynamo"), "eval_frame"), "get_eval_frame_callback");
            t.fx_tracing = optional(optional_module("torch.fx._symbolic_trace"), "is_fx_symbolic_tracing");
            t.included_keys = optional(c, "_dispatch_tls_local_include_set");
            t.excluded_keys = optional(c, "_dispatch_tls_local_exclude_set");
            if (!t.excluded_keys) t.included_keys = py::object();
            return t;
        })
        .get_stored();
}

// torch.utils._device.DeviceContext: the function mode of torch.device(...)
// as a context manager and of torch.set_default_device.  Imported the first
// time a caller has a function mode.
py::handle device_context_class() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result([] {
            return py::module_::import("torch.utils._device").attr("DeviceContext");
        })
        .get_stored();
}

py::handle boolean(bool value) { return value ? Py_True : Py_False; }

constexpr const char *kStateName = "zylora.zylstrip.caller_state";

const CarriedState &state_of(py::handle state) {
    void *found = PyCapsule_GetPointer(state.ptr(), kStateName);
    if (found == nullptr) throw py::error_already_set();
    return *static_cast<const CarriedState *>(found);
}

bool answers_true(const py::object &query) { return query && truthy(call_function(query)); }

bool answers_something(const py::object &query) { return query && !call_function(query).is_none(); }

Py_ssize_t answers_count(const py::object &query) {
    if (!query) return 0;
    const Py_ssize_t count = PyLong_AsSsize_t(call_function(query).ptr());
    if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
    return count;
}

// --- dispatch key sets ----------------------------------------------------------
//
// A thread's dispatch key sets follow from the state torch keeps for it:
// inference mode and autocast change them, and so do torch's guards and
// anything that includes or excludes a key by hand.  The caller's sets are
// compared with those of a new thread that has taken on the carried state;
// any difference is state the layer threads would lack.

struct KeySets {
    std::uint64_t included = 0, excluded = 0;
    bool operator==(const KeySets &other) const {
        return included == other.included && excluded == other.excluded;
    }
};

std::uint64_t key_bits(const Torch &t, const py::object &query) {
    py::object bits = call_method(call_function(query), t.raw_repr);
    const unsigned long long value = PyLong_AsUnsignedLongLong(bits.ptr());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

KeySets key_sets(const Torch &t) { return {key_bits(t, t.included_keys), key_bits(t, t.excluded_keys)}; }

// The key sets of a new thread that has taken on the caller's inference mode
// and autocast, found once for each combination in a thread made for it.
KeySets carried_key_sets(const Torch &t, const CarriedState &caller) {
    struct Learned {
        bool inference;
        std::vector<std::size_t> autocast_types;
        KeySets sets;
    };
    static std::mutex guard;
    static std::vector<Learned> learned;
    auto known = [&caller]() -> const Learned * {
        for (const Learned &entry : learned) {
            if (entry.inference == caller.inference && entry.autocast_types == caller.autocast_types) {
                return &entry;
            }
        }
        return nullptr;
    };
    {
        std::lock_guard<std::mutex> lock(guard);
        if (const Learned *entry = known()) return entry->sets;
    }
    CarriedState probe;
    probe.inference = caller.inference;
    probe.autocast = caller.autocast;
    probe.autocast_types = caller.autocast_types;
    KeySets found;
    std::exception_ptr failure;
    {
        py::gil_scoped_release released;
        std::thread([&] {
            py::gil_scoped_acquire held;
            try {
                CallerState state;
                state.enter(probe);
                found = key_sets(t);
                state.leave();
            } catch (...) {
                failure = std::current_exception();
            }
        }).join();
    }
    if (failure) std::rethrow_exception(failure);
    // Another thread may have learned the same meanwhile, the GIL released.
    std::lock_guard<std::mutex> lock(guard);
    if (!known()) learned.push_back({caller.inference, caller.autocast_types, found});
    return found;
}

// --- reading the caller's state ----------------------------------------------------

// The function modes in force: none, or only DeviceContext (the default
// device), which the threads take on; any other mode is the caller's.
bool read_function_modes(const Torch &t, CarriedState &state) {
    const Py_ssize_t count = answers_count(t.function_stack_length);
    if (count == 0) return true;
    if (!t.function_stack_at || !t.push_function_mode || !t.pop_function_mode) return false;
    py::handle device_context = device_context_class();
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::object mode = call_function(t.function_stack_at, py::int_(i));
        if (Py_TYPE(mode.ptr()) != reinterpret_cast<PyTypeObject *>(device_context.ptr())) return false;
        py::object device = get_attr(mode, t.device);
        state.device_modes.emplace_back(std::move(mode), std::move(device));
    }
    return true;
}

// Whether this thread's function modes are the caller's own (a thread class
// that runs its target on the caller's thread).
bool has_modes_of(const Torch &t, const CarriedState &caller) {
    const auto count = static_cast<Py_ssize_t>(caller.device_modes.size());
    if (answers_count(t.function_stack_length) != count) return false;
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::object mode = call_function(t.function_stack_at, py::int_(i));
        if (!mode.is(caller.device_modes[static_cast<std::size_t>(i)].first)) return false;
    }
    return true;
}

// Whether the layers may run in threads of their own; the default device is
// read on the way.
bool shareable(const Torch &t, CarriedState &state) {
    if (answers_count(t.dispatch_stack_length) != 0) return false;
    if (t.torch_function_enabled && !answers_true(t.torch_function_enabled)) return false;
    if (!read_function_modes(t, state)) return false;
    if (answers_something(t.functorch_level)) return false;
    if (t.saved_tensors_hooks && !call_function(t.saved_tensors_hooks, Py_True).is_none()) return false;
    if (t.saved_tensors_hooks_enabled && !answers_true(t.saved_tensors_hooks_enabled)) return false;
    if (answers_true(t.profiler_enabled)) return false;
    if (answers_something(t.tracing_state)) return false;
    if (answers_true(t.view_replay_enabled)) return false;
    if (answers_something(t.eval_frame_callback)) return false;
    if (answers_true(t.fx_tracing)) return false;
    // Work captured into a CUDA graph belongs to the capturing thread.
    if (state.cuda_device && truthy(call_method(t.cuda, t.is_current_stream_capturing))) return false;
    return !t.included_keys || key_sets(t) == carried_key_sets(t, state);
}

}  // namespace

CallerReading caller_state() {
    const Torch &t = torch_calls();
    auto state = std::make_unique<CarriedState>();
    state->grad = truthy(call_function(t.is_grad_enabled));
    state->inference = truthy(call_function(t.is_inference_mode_enabled));
    state->fwd_grad = !t.is_fwd_grad_enabled || answers_true(t.is_fwd_grad_enabled);
    for (std::size_t i = 0; i < t.autocast_device_types.size(); ++i) {
        const py::object &device_type = t.autocast_device_types[i];
        if (truthy(call_function(t.is_autocast_enabled, device_type))) {
            state->autocast.emplace_back(device_type, call_function(t.get_autocast_dtype, device_type));
            state->autocast_types.push_back(i);
        }
    }
    if (!state->autocast.empty()) state->autocast_cache = truthy(call_function(t.is_autocast_cache_enabled));
    // Asking for the current device would set CUDA up in a process that
    // never used it; one that has not has nothing to carry.
    if (t.cuda && truthy(call_method(t.cuda, t.is_initialized))) {
        state->cuda_device = call_method(t.cuda, t.current_device);
        state->cuda_stream = call_method(t.cuda, t.current_stream);
    }
    if (!shareable(t, *state)) return {false, py::object()};
    // torch keeps its configuration (torch._dynamo.config and the like) in
    // context variables, and carries them into its own autograd threads.
    py::object context = owned(PyContext_CopyCurrent());
    if (length_of(context) > 0) state->context = std::move(context);
    if (state->grad && !state->inference && state->fwd_grad && state->autocast.empty() &&
        state->device_modes.empty() && !state->cuda_device && !state->context) {
        return {true, py::none()};
    }
    py::object capsule = owned(PyCapsule_New(state.get(), kStateName, [](PyObject *held) {
        delete static_cast<CarriedState *>(PyCapsule_GetPointer(held, kStateName));
    }));
    state.release();
    return {true, std::move(capsule)};
}

void CallerState::enter(py::handle state) {
    if (!state.is_none()) enter(state_of(state));
}

void CallerState::enter(const CarriedState &caller) {
    const Torch &t = torch_calls();
    // Each step records what it changes before changing it, so that leave()
    // undoes exactly what was done, also after a failure midway.
    if (caller.context) {
        // A context is entered by one thread at a time: each takes a copy.
        py::object mine = owned(PyContext_Copy(caller.context.ptr()));
        if (PyContext_Enter(mine.ptr()) < 0) throw py::error_already_set();
        context_ = std::move(mine);
    }
    if (caller.inference) {
        // Entering inference mode turns grad mode off.
        py::object mode = call_function(t.inference_mode, Py_True);
        call_method(mode, t.enter);
        inference_ = std::move(mode);
    }
    if (caller.inference || !caller.grad) {
        const bool now = truthy(call_function(t.is_grad_enabled));
        if (now != caller.grad) {
            grad_ = now;
            call_function(t.set_grad_enabled, boolean(caller.grad));
        }
    }
    if (!caller.fwd_grad) {
        const bool now = answers_true(t.is_fwd_grad_enabled);
        if (now) {
            fwd_grad_ = now;
            call_function(t.set_fwd_grad_enabled, Py_False);
        }
    }
    if (!caller.autocast.empty()) {
        // As torch.autocast enters, for every device type the caller has it on.
        for (const auto &[device_type, dtype] : caller.autocast) {
            autocast_.push_back({device_type, truthy(call_function(t.is_autocast_enabled, device_type)),
                                 call_function(t.get_autocast_dtype, device_type)});
            call_function(t.set_autocast_enabled, device_type, Py_True);
            call_function(t.set_autocast_dtype, device_type, dtype);
        }
        call_function(t.autocast_increment_nesting);
        nested_ = true;
        autocast_cache_ = truthy(call_function(t.is_autocast_cache_enabled));
        call_function(t.set_autocast_cache_enabled, boolean(caller.autocast_cache));
    }
    if (caller.cuda_device) {
        cuda_device_ = call_method(t.cuda, t.current_device);
        call_method(t.cuda, t.set_device, caller.cuda_device);
        cuda_stream_ = call_method(t.cuda, t.current_stream);
        call_method(t.cuda, t.set_stream, caller.cuda_stream);
    }
    if (!caller.device_modes.empty() && !has_modes_of(t, caller)) {
        // As `with torch.device(...)` pushes its mode: one DeviceContext of
        // the thread's own for each of the caller's, in the same order.
        // (DeviceContext.__enter__ would also set a process-wide record of
        // the device and fold the modes below it into one.)
        for (const auto &[mode, device] : caller.device_modes) {
            call_function(t.push_function_mode, call_function(device_context_class(), device));
            ++device_modes_;
        }
    }
}

void CallerState::leave() {
    if (!context_ && !inference_ && !grad_ && !fwd_grad_ && autocast_.empty() && !nested_ &&
        !cuda_device_ && device_modes_ == 0) {
        return;
    }
    const Torch &t = torch_calls();
    py::handle none = Py_None;
    for (; device_modes_ > 0; --device_modes_) call_function(t.pop_function_mode);
    if (py::object stream = std::exchange(cuda_stream_, py::object())) {
        call_method(t.cuda, t.set_stream, stream);
    }
    if (py::object device = std::exchange(cuda_device_, py::object())) {
        call_method(t.cuda, t.set_device, device);
    }
    // As torch.autocast exits: the cast cache is dropped with the outermost
    // level.
    if (std::exchange(nested_, false) &&
        equals(call_function(t.autocast_decrement_nesting), py::int_(0))) {
        call_function(t.clear_autocast_cache);
    }
    for (auto it = autocast_.rbegin(); it != autocast_.rend(); ++it) {
        call_function(t.set_autocast_enabled, it->device_type, boolean(it->enabled));
        call_function(t.set_autocast_dtype, it->device_type, it->dtype);
    }
    autocast_.clear();
    if (std::optional<bool> cache = std::exchange(autocast_cache_, std::nullopt)) {
        call_function(t.set_autocast_cache_enabled, boolean(*cache));
    }
    if (std::optional<bool> fwd_grad = std::exchange(fwd_grad_, std::nullopt)) {
        call_function(t.set_fwd_grad_enabled, boolean(*fwd_grad));
    }
    if (std::optional<bool> grad = std::exchange(grad_, std::nullopt)) {
        call_function(t.set_grad_enabled, boolean(*grad));
    }
    if (py::object mode = std::exchange(inference_, py::object())) {
        owned(PyObject_CallMethodObjArgs(mode.ptr(), t.exit.ptr(), none.ptr(), none.ptr(),
                                         none.ptr(), nullptr));
    }
    if (py::object context = std::exchange(context_, py::object())) {
        if (PyContext_Exit(context.ptr()) < 0) throw py::error_already_set();
    }
}

}  // namespace zyl::layer_threads
