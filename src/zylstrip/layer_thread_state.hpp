// torch keeps much of its state per thread, and a new thread starts from
// torch's defaults.  A threaded forward reads the caller's state once, before
// it makes a thread.  What a thread can take on (grad mode, inference mode,
// forward-grad mode, autocast, the default device, the current CUDA device
// and stream, the context variables) each layer's thread takes on, so that
// the threaded pass computes what the plain one computes on the caller's
// thread.  What a thread cannot share (a torch.func transform, a function or
// dispatch mode, saved-tensor hooks, the profiler, a trace, a compiler, a
// dispatch key set of the caller's own) makes the forward run its layers on
// the caller's thread, as the plain forward does.
#pragma once

#include "prelude.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace zyl::layer_threads {

struct CarriedState;

// The caller's state as a threaded forward reads it.
struct CallerReading {
    // False while the caller's thread is under state that no other thread
    // can share: the layers then run on the caller's thread.
    bool threads = true;
    // What each layer thread takes on (for CallerState::enter): None while
    // it is the state a new thread starts with anyway.
    py::object state;
};

CallerReading caller_state();

// The state of one layer thread while it runs under the caller's state:
// enter() sets what the caller had, leave() puts back what the thread had.
class CallerState {
public:
    CallerState() = default;
    CallerState(const CallerState &) = delete;
    CallerState &operator=(const CallerState &) = delete;

    // `state` as caller_state() gave it.
    void enter(py::handle state);
    void enter(const CarriedState &caller);
    void leave();

private:
    struct Autocast {
        py::object device_type;
        bool enabled;
        py::object dtype;
    };

    py::object context_;            // the copy of the caller's context entered
    py::object inference_;          // the inference_mode entered, to exit
    std::optional<bool> grad_;      // the grad mode before
    std::optional<bool> fwd_grad_;  // the forward-grad mode before
    std::vector<Autocast> autocast_;
    bool nested_ = false;           // autocast nesting raised
    std::optional<bool> autocast_cache_;
    py::object cuda_device_, cuda_stream_;
    std::size_t device_modes_ = 0;  // default-device modes pushed, to pop
};

}  // namespace zyl::layer_threads
