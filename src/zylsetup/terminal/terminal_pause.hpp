// The terminal given back while the process is stopped, and taken again once
// it continues, as the configurator held it at that moment: the raw mode of
// a key read under way, and the alternate screen.
#pragma once

#include "prelude.hpp"

#include <string>

#include <termios.h>

namespace zyl {

// One stop of the process.  Its writes go straight to the descriptors: the
// stop may land in the middle of a write to sys.stdout, which cannot be
// written through again from inside that write.
class TerminalPause {
public:
    // Leaves the alternate screen when `alternate_screen` is set, and puts
    // the terminal back in the mode that a key read under way found it in.
    void give_back(bool alternate_screen);

    // Puts back the mode the configurator had in force (the raw mode of a
    // key read under way, else the mode at the stop), enters the alternate
    // screen again when `alternate_screen` is set, and writes `shown` (bytes
    // for the terminal, as they are).
    void take_again(bool alternate_screen, const std::string &shown);

private:
    termios in_force_{};
    bool have_in_force_ = false;
};

// Whether a key read is under way on this thread that has not taken a byte
// yet: it may end without a key, and nothing typed is lost.
bool key_read_has_nothing_yet();

}  // namespace zyl
