/* In-kernel tests that patch text: a hash of the kernel's text to compare
 * before and after a case, to find a byte the case left behind. */
#pragma once

extern "C" {
/* The image's text but the bytes the kernel's other patchers may rewrite
 * while a case runs: jump-label sites (a static key flipped by deferred
 * work, or by the clocksource change at start-up), static-call sites and
 * the static-call trampolines. Sleeps; 0 without memory for its map. */
unsigned long ktest_text_hash(void);
}
