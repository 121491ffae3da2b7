/* Ending a run under an emulator. QEMU's isa-debug-exit device at I/O port
 * 0xf4 turns a write of code into the emulator's exit status (code << 1) | 1;
 * on a machine without it the write goes nowhere and the processor halts. */
#pragma once

#include <korvu/compiler.h>

#define DEBUG_EXIT_PORT 0xf4

enum debug_exit_code {
	DEBUG_EXIT_HALT = 0,	    /* start-up ran to its end */
	DEBUG_EXIT_TEST_FAILED = 1, /* the in-kernel tests found a failure */
	DEBUG_EXIT_PANIC = 2,	    /* the kernel panicked */
};

extern "C" {
__noreturn void debug_exit(int code);
}
