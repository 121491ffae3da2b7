/* The frames of unwind_frames.S, built as the exception entry builds them:
 * unwind_test_regs_frame(fn) saves a complete register frame and calls
 * fn(regs); unwind_test_iret_frame(fn) saves only the interrupt return
 * frame. */
#pragma once

struct pt_regs;

extern "C" {
void unwind_test_regs_frame(void (*fn)(struct pt_regs *));
void unwind_test_iret_frame(void (*fn)(struct pt_regs *));
}
