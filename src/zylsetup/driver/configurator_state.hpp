// The state of one configurator run, shared by the main loop and the panel
// key handlers.  It lives on the stack of set_zylation_targets; nothing of it
// outlives the call except what was written to GZL.pc and to files.
#pragma once

#include "prelude.hpp"

#include <string>

namespace zyl {

// The panel under the tab bar.
enum class Panel { targets, run_settings };

// What sits over the panel and takes the keys first; the type rules show in
// the Targets panel's fixed top part, the others take the whole screen.
enum class Overlay { none, help, legend, quit, type_rules, save, overrides };

struct ConfiguratorState {
    py::object model;
    bool entered_alt_screen = false;
    bool quit_requested = false;
    py::list entries;
    Panel active_panel = Panel::targets;
    Overlay overlay = Overlay::none;
    std::string status_message;
    py::ssize_t target_selected_index = 0;
    py::ssize_t target_window_start = 0;
    py::dict expanded_replaced;               // module id -> bool
    py::ssize_t run_selected_index = 0;
    py::ssize_t run_window_start = 0;
    py::dict expanded_buckets;                // bucket name -> bool
    std::string describe_name;
    py::object ov_scope = py::none();         // override scope dict, or None
    py::ssize_t ov_selected_index = 0;
    py::dict module_settings_overrides;       // scope key -> {setting: value}, pending
    py::dict existing_module_settings;        // scope key -> {setting: value}, stored
    py::ssize_t save_selected_index = 0;
    py::object scalar_editor_state = py::none();
    py::object list_editor_state = py::none();

    // What a stop of the process gives back and a continue takes again
    // (ways_out.cpp).  The configurator's own screen is the one shown:
    bool on_alternate_screen = false;
    // Written again after a continue while a line is read (the prompt, with
    // what was printed for it), as bytes for the terminal; empty while the
    // loop draws frames.
    std::string shown_while_reading_a_line;
    // A continue took the terminal again: the frame is to be drawn anew
    // before the next key is read.
    bool frame_lost = false;
};

// The entries the Targets panel lists: everything but the modules inside a
// collapsed restructured root.
py::list visible_targets(const ConfiguratorState &state);

// One key for the active panel, after overlays and global keys had their turn.
// `key` is the key text; `resolved` the mode records of this pass.
void handle_targets_key(ConfiguratorState &state, const py::object &key, const py::dict &resolved);
void handle_run_settings_key(ConfiguratorState &state, const py::object &key);

}  // namespace zyl
