/* Loading and starting another kernel: what the rest of the kernel asks. */
#pragma once

extern "C" {
/* A reboot into a loaded kernel is under way (kernel/kexec_provisional.cpp). */
extern bool kexec_in_progress;
}
