/* Where the per-CPU load image's variables go: ".data..percpu" and its
 * kinds (sec: "..read_mostly", "..page_aligned", "..shared_aligned"), which
 * the linker script gathers. */
#pragma once

#define PER_CPU_SECTION(sec) ".data..percpu" sec
