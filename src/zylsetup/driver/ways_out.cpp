// The signals taken over while the configurator holds the terminal, the
// configuration object's auto-persist switched off meanwhile, and the
// restoring step of every way out.
//
// Python runs a signal's handler at the next check after the signal lands:
// in any bytecode, and in calls such as signal.signal or a write retried
// after EINTR.  A handler that raises in the middle of the restoring step
// would leave the alternate screen on and the cursor hidden.  So the first
// step of every way out blocks the signals at the C level, and the
// configurator's own handlers, which may already have been tripped, only
// note their signal from then on; the signals take effect once the terminal
// is back.
//
// Each signal is taken only while its disposition is the default (SIGINT:
// Python's default handler), in Python and below it, so that one the process
// chose itself stays in charge:
// - every signal whose default action ends the process and that a handler
//   can take raises the termination: the way out gives the terminal back,
//   and the process then ends by that signal.  The faults (SIGSEGV, SIGBUS,
//   SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT) are left alone: they report
//   what the thread itself has just done, a Python handler would only run
//   after the faulting instruction had run again, and a process in that
//   state is in no state to draw; they belong to faulthandler and debuggers.
// - SIGTSTP gives the terminal back, stops the process as it would have
//   stopped, and takes the terminal again once the process continues.
// - SIGCONT takes the terminal again after a stop no handler sees (SIGSTOP).
// SIGTTIN and SIGTTOU keep their default: the terminal sends them only to a
// process out of the foreground, whose terminal is not its to give back, and
// their stop resumes the terminal call that raised them where it was.
//
// The system hands a signal sent to the process to any thread that does not
// block it, and Python tells the main thread only by a flag: a main thread
// blocked in a read (a line prompt) would wait on.  So a handler below
// Python's passes each taken signal on to the main thread, whose read it
// interrupts, and Python's handler runs there at once.
#include "prelude.hpp"

#include "terminal_pause.hpp"
#include "ways_out.hpp"

#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <vector>

#include <pthread.h>
#include <signal.h>

namespace zyl {

namespace {

const char *const kAutoPersist = "_auto_persist_config";

// More than any system numbers its signals.
constexpr int kSignalNumbers = 128;

// A type of our own for what a handler raises.  Not an Exception: nothing on
// the way may take it for an ordinary error.
py::object new_signal_outcome(const char *name) {
    return owned(PyErr_NewException(name, PyExc_BaseException, nullptr));
}

// What a signal that ends the process raises while the configurator holds
// the terminal.
py::handle termination_type() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result(
            [] { return new_signal_outcome("zylora.zylsetup.TerminationRequested"); })
        .get_stored();
}

// What a continue raises in a key read that has not taken a byte yet.
py::handle frame_lost_type() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result([] { return new_signal_outcome("zylora.zylsetup.FrameLost"); })
        .get_stored();
}

// The interpreter's signal module, imported once.
py::module_ &signal_module() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::module_> storage;
    return storage.call_once_and_store_result([] { return py::module_::import("signal"); })
        .get_stored();
}

// What the configurator's handlers of one run go by.
struct HandlerState {
    // From the first step of a way out until the terminal is back a signal
    // only leaves word that it came.
    bool deferring = false;
    // The termination signal the process ends by once the terminal is back.
    int termination = 0;
    // A SIGINT that came once the way out had begun.
    bool interrupt_waiting = false;
    // A SIGTSTP that came once the way out had begun.
    bool stop_waiting = false;
    // A stop or a continue is being handled.
    bool pausing = false;
    // How many continues the main thread had seen when the terminal was
    // last taken again.
    long continues_handled = 0;
    // The run, while the configurator holds the terminal.
    ConfiguratorState *config = nullptr;
};

// The thread that holds the terminal: the main one, the only one on which
// Python sets handlers.
pthread_t main_thread;
// Python's own handler below each signal taken, which the relay calls.
std::atomic<void (*)(int)> python_handler[kSignalNumbers];
// SIGCONTs that reached the main thread.
std::atomic<long> continues{0};

// Below Python's handler: a taken signal that another thread received goes
// on to the main thread, where it interrupts whatever call waits there.
void relay_to_main_thread(int signum) {
    const int saved_errno = errno;
    if (!pthread_equal(pthread_self(), main_thread)) {
        pthread_kill(main_thread, signum);
    } else {
        if (signum == SIGCONT) continues.fetch_add(1);
        if (void (*handler)(int) = python_handler[signum].load()) handler(signum);
    }
    errno = saved_errno;
}

// Puts the relay over the handler Python has just set for `signum`.
void relay_from_now(int signum) {
    struct sigaction python {};
    if (signum >= kSignalNumbers || sigaction(signum, nullptr, &python) != 0) return;
    if ((python.sa_flags & SA_SIGINFO) != 0 || python.sa_handler == SIG_DFL ||
        python.sa_handler == SIG_IGN) {
        return;
    }
    python_handler[signum].store(python.sa_handler);
    struct sigaction relay = python;
    relay.sa_handler = relay_to_main_thread;
    sigaction(signum, &relay, nullptr);
}

// Python reports the disposition it saw at its start or set itself; a
// library may have set another below it since.
bool default_below_python(int signum) {
    struct sigaction current {};
    return sigaction(signum, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
           current.sa_handler == SIG_DFL;
}

long continues_so_far() { return continues.load(); }

// Stops the process as SIGTSTP's default action does; returns once it
// continues (at once where the system drops the stop: a process group that
// no shell could continue).
void stop_here() {
    struct sigaction stop {};
    struct sigaction before {};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTSTP, &stop, &before);
    sigset_t only;
    sigset_t mask_before;
    sigemptyset(&only);
    sigaddset(&only, SIGTSTP);
    pthread_sigmask(SIG_UNBLOCK, &only, &mask_before);
    raise(SIGTSTP);
    pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
    sigaction(SIGTSTP, &before, nullptr);
}

// Every signal whose default action ends the process, and that a handler
// can take, then the two of stopping and continuing.
std::vector<int> signals_taken_at_default() {
    std::vector<int> numbers = {SIGTERM, SIGHUP,  SIGQUIT,   SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE,
                                SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ};
#ifdef SIGIO
    numbers.push_back(SIGIO);
#endif
#ifdef SIGPOLL
    numbers.push_back(SIGPOLL);
#endif
#ifdef SIGPWR
    numbers.push_back(SIGPWR);
#endif
#ifdef SIGSTKFLT
    numbers.push_back(SIGSTKFLT);
#endif
#ifdef SIGEMT
    numbers.push_back(SIGEMT);
#endif
#ifdef SIGRTMIN
    for (int signum = SIGRTMIN; signum <= SIGRTMAX; ++signum) numbers.push_back(signum);
#endif
    numbers.push_back(SIGTSTP);
    numbers.push_back(SIGCONT);
    // Some systems give one signal two names.
    std::vector<int> distinct;
    for (int signum : numbers) {
        if (signum < kSignalNumbers && std::find(distinct.begin(), distinct.end(), signum) == distinct.end()) {
            distinct.push_back(signum);
        }
    }
    return distinct;
}

// Marks a stop or a continue as being handled.
class Pausing {
public:
    explicit Pausing(HandlerState &state) : state_(state) { state_.pausing = true; }
    ~Pausing() { state_.pausing = false; }
    Pausing(const Pausing &) = delete;
    Pausing &operator=(const Pausing &) = delete;

private:
    HandlerState &state_;
};

// The terminal taken again as the configurator held it: the alternate
// screen and the key reader's mode, or the line prompt written again.  The
// loop's frame is drawn anew; a key read that has taken nothing yet ends so
// that it is drawn at once.
void take_again(HandlerState &state, TerminalPause &pause) {
    ConfiguratorState *config = state.config;
    const bool alternate = config != nullptr && config->on_alternate_screen;
    const std::string shown = config != nullptr ? config->shown_while_reading_a_line : std::string();
    pause.take_again(alternate, shown);
    state.continues_handled = continues_so_far();
    if (!alternate || !shown.empty()) return;
    config->frame_lost = true;
    if (key_read_has_nothing_yet()) {
        PyErr_SetNone(frame_lost_type().ptr());
        throw py::error_already_set();
    }
}

void on_stop(HandlerState &state) {
    if (state.deferring) {
        state.stop_waiting = true;
        return;
    }
    if (state.pausing) return;
    Pausing pausing(state);
    TerminalPause pause;
    pause.give_back(state.config != nullptr && state.config->on_alternate_screen);
    stop_here();
    take_again(state, pause);
}

// After a stop of our own the terminal is already taken again.
void on_continue(HandlerState &state) {
    if (state.deferring || state.pausing || continues_so_far() == state.continues_handled) return;
    Pausing pausing(state);
    TerminalPause pause;
    take_again(state, pause);
}

// SIGINT raises KeyboardInterrupt, as Python's default handler does; every
// other signal that ends the process raises the termination, so the way out
// restores everything before the process ends by the signal.
void on_signal(HandlerState &state, int signum) {
    if (signum == SIGTSTP) {
        on_stop(state);
        return;
    }
    if (signum == SIGCONT) {
        on_continue(state);
        return;
    }
    if (signum != SIGINT && state.termination == 0) state.termination = signum;
    if (state.deferring) {
        if (signum == SIGINT) state.interrupt_waiting = true;
        return;
    }
    if (signum == SIGINT) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
    } else {
        PyErr_SetObject(termination_type().ptr(), py::int_(signum).ptr());
    }
    throw py::error_already_set();
}

// The signals the calling thread blocks, held for one way out.
class ThreadMask {
public:
    // Blocks every signal but the faults that a signal reports about the
    // thread itself.
    void block_all() noexcept {
        sigset_t all;
        sigfillset(&all);
        for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) {
            sigdelset(&all, fault);
        }
        pthread_sigmask(SIG_BLOCK, &all, &before_);
    }

    void put_back() noexcept { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

private:
    sigset_t before_{};
};

// Sets the disposition at the C level alone; Python's record of it is
// brought in line right after.
void default_action(int signum) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signum, &action, nullptr);
}

class SignalHold {
public:
    // SIGINT while Python's default handler has it, and the others while
    // they are at their default (see the top of this file).  A disposition
    // the process chose itself (ignored, or a handler of its own) stays in
    // charge, and so does every default on a thread other than the main
    // one, where no handler can be set.
    void take_over(ConfiguratorState &config) {
        main_thread = pthread_self();
        state_->config = &config;
        state_->continues_handled = continues_so_far();
        py::module_ &signal = signal_module();
        py::cpp_function handler([state = state_](int signum, py::handle) {
            if (PyErr_Occurred() == nullptr) {
                on_signal(*state, signum);
                return;
            }
            // input() looks at the signals once more when its read was cut
            // short, with the error of that read already set: it goes on,
            // unless this signal raises its own.
            py::error_already_set pending;
            on_signal(*state, signum);
            throw pending;
        });
        const py::object at_default = signal.attr("SIG_DFL");
        for (int signum : signals_taken_at_default()) take(signum, at_default, handler);
        take(SIGINT, signal.attr("default_int_handler"), handler);
    }

    // The first step of every way out: from here until the terminal is
    // back no signal reaches a handler.
    void shut_out() noexcept {
        if (shut_) return;
        mask_.block_all();
        shut_ = true;
        state_->deferring = !taken_.empty();
        state_->config = nullptr;
    }

    // Once the terminal is back: the signals that waited come in, the
    // handlers tripped meanwhile run (ours only take note), and every
    // disposition is the process's own again.  The first error that a
    // handler of the process's own raised is kept in `handler_error`.
    void let_in(std::exception_ptr &handler_error) {
        // A termination that comes from now on ends the process at once,
        // as it would have without us; none can be lost between noting the
        // ones that came and handing the signal back.
        for (const Taken &taken : taken_) {
            if (taken.signum != SIGINT) default_action(taken.signum);
        }
        if (shut_) mask_.put_back();
        shut_ = false;
        run_tripped(handler_error);
        py::module_ &signal = signal_module();
        for (const Taken &taken : taken_) {
            try {
                signal.attr("signal")(taken.signum, taken.previous);
            } catch (py::error_already_set &e) {
                // Python's own SIGINT handler, back in place, met a SIGINT
                // that came in the meantime.
                if (e.matches(PyExc_KeyboardInterrupt)) {
                    state_->interrupt_waiting = true;
                } else if (!handler_error) {
                    handler_error = std::current_exception();
                }
            }
        }
        taken_.clear();
        state_->deferring = false;
    }

    // The run was stopped by a termination.
    void note_termination() {
        if (state_->termination == 0) state_->termination = SIGTERM;
    }

    // The termination signal to end by, or 0.
    int termination() const { return state_->termination; }

    bool interrupt_waiting() const { return state_->interrupt_waiting; }

    bool stop_waiting() const { return state_->stop_waiting; }

private:
    struct Taken {
        int signum;
        py::object previous;
    };

    void take(int signum, const py::object &ours_when, const py::object &handler) {
        py::module_ &signal = signal_module();
        py::object previous = signal.attr("getsignal")(signum);
        if (!previous.equal(ours_when)) return;
        if (ours_when.equal(signal.attr("SIG_DFL")) && !default_below_python(signum)) return;
        taken_.push_back({signum, previous});
        try {
            signal.attr("signal")(signum, handler);
        } catch (py::error_already_set &e) {
            // Not the main thread: nothing was set.  Any other error came
            // from a signal that was already waiting, in the check that
            // follows the setting: ours is in place, and is given back with
            // the others on the way out.
            if (e.matches(PyExc_ValueError)) {
                taken_.pop_back();
                return;
            }
            relay_from_now(signum);
            throw;
        }
        relay_from_now(signum);
    }

    // Each check stops at the first handler that raises and leaves the
    // others for the next one.
    static void run_tripped(std::exception_ptr &handler_error) {
        for (int round = 0; round < kSignalNumbers && PyErr_CheckSignals() != 0; ++round) {
            py::error_already_set raised;
            if (!handler_error) handler_error = std::make_exception_ptr(raised);
        }
    }

    // Shared with the handler, which may outlive the run.
    std::shared_ptr<HandlerState> state_ = std::make_shared<HandlerState>();
    std::vector<Taken> taken_;
    ThreadMask mask_;
    bool shut_ = false;
};

// Every setter of the configuration object would otherwise rewrite the run's
// files while the user is still choosing.  Returns the setting as it was.
py::object switch_auto_persist_off(const py::object &pc_dict) {
    py::object previous = pc_dict.attr("get")(kAutoPersist, true);
    pc_dict[kAutoPersist] = false;
    return previous;
}

// Leaves the alternate screen and puts auto-persist back as it was, the
// latter even when leaving fails; the first error, if any.
std::exception_ptr restore(const ConfiguratorState &state, const py::object &pc_dict,
                           const py::object &previous_auto_persist) {
    std::exception_ptr error;
    if (state.entered_alt_screen) {
        // A second try: a handler of the process's own may have cut the
        // first one short.  A terminal that is gone refuses both at once.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                call("exit_alternate_screen");
                break;
            } catch (...) {
                if (!error) error = std::current_exception();
            }
        }
    }
    try {
        pc_dict[kAutoPersist] = previous_auto_persist;
    } catch (...) {
        if (!error) error = std::current_exception();
    }
    return error;
}

// Ends the process by the signal, as the sender meant.
void end_by(int signum) {
    signal_module().attr("raise_signal")(signum);
    // Still here: the thread blocks the signal. End as a shell reports a
    // death by it.
    global("sys").attr("exit")(128 + signum);
}

}  // namespace

bool is_interrupt(const py::error_already_set &error) {
    return error.matches(PyExc_KeyboardInterrupt) || error.matches(termination_type());
}

bool is_frame_lost(const py::error_already_set &error) { return error.matches(frame_lost_type()); }

void hold_the_terminal(ConfiguratorState &state, const std::function<void()> &region) {
    const py::object pc_dict = pc().attr("__dict__");
    const py::object previous_auto_persist = switch_auto_persist_off(pc_dict);
    SignalHold signals;
    std::exception_ptr error;
    try {
        signals.take_over(state);
        region();
        signals.shut_out();
    } catch (py::error_already_set &e) {
        signals.shut_out();
        if (e.matches(termination_type())) {
            signals.note_termination();
        } else if (e.matches(PyExc_KeyboardInterrupt)) {
            state.quit_requested = true;
        } else {
            error = std::current_exception();
        }
    } catch (...) {
        signals.shut_out();
        error = std::current_exception();
    }
    std::exception_ptr restore_error = restore(state, pc_dict, previous_auto_persist);
    std::exception_ptr handler_error;
    signals.let_in(handler_error);

    if (signals.termination() != 0) end_by(signals.termination());
    // The terminal is back: the stop that came meanwhile takes effect.
    if (signals.stop_waiting()) stop_here();
    if (handler_error) std::rethrow_exception(handler_error);
    if (error) std::rethrow_exception(error);
    if (restore_error) std::rethrow_exception(restore_error);
    if (signals.interrupt_waiting() && !state.quit_requested) {
        // Came once the run was over: it interrupts what follows.
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    }
}

}  // namespace zyl
