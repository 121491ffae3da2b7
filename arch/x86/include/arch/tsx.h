/* The TSX policy chosen at start-up, read by the TSX-async-abort defence. */
#pragma once

enum tsx_ctrl_states {
	TSX_CTRL_ENABLE = 0,
	TSX_CTRL_DISABLE = 1,
	TSX_CTRL_RTM_ALWAYS_ABORT = 2,
	TSX_CTRL_NOT_SUPPORTED = 3,
};

extern "C" {
extern enum tsx_ctrl_states tsx_ctrl_state;
}
