// Every way out of set_zylation_targets gives the terminal back: the signals
// that would end the process while the terminal is ours are taken over for
// the run, and whatever ends the run (a return, an interrupt, a termination
// signal, any error) first shuts every signal out, then leaves the alternate
// screen and puts auto-persist back, and only then lets the signals that
// arrived meanwhile take effect.  A stop gives the terminal back until the
// process continues.
#pragma once

#include "prelude.hpp"

#include "configurator_state.hpp"

#include <functional>

namespace zyl {

// KeyboardInterrupt, or the termination that a signal ending the process
// raises while the configurator holds the terminal.
bool is_interrupt(const py::error_already_set &error);

// What a continue raises in a key read that had not taken a byte yet: the
// read ends without a key, and the frame is drawn again first.
bool is_frame_lost(const py::error_already_set &error);

// Switches the configuration object's auto-persist off, runs `region` and
// then the restoring step, whichever way the region ends.  Returns when the
// run was saved or cancelled (an interrupt sets `quit_requested`); rethrows
// any other error; ends the process by the termination signal that stopped
// the run, once the terminal is back.
void hold_the_terminal(ConfiguratorState &state, const std::function<void()> &region);

}  // namespace zyl
