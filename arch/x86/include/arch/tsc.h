/* The time-stamp counter. */
#pragma once

extern "C" {
/* The TSC's frequency in kHz, 0 until measured. */
extern unsigned int tsc_khz;
void tsc_init(void);
}
