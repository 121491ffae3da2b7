/* What the crash-dump code offers the rest of the system. */
#pragma once

#include <korvu/types.h>

/* One processor's saved-register note: an ELF note header, the name
 * "CORE", a process-status record and an empty closing note. */
#define CRASH_NOTE_BYTES 368

typedef u32 note_buf_t[CRASH_NOTE_BYTES / 4];

extern "C" {
extern note_buf_t *crash_notes; /* per CPU; null until set up */
int crash_check_hotplug_support(void);
}
