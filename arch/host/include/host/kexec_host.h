/* Host tests' view of the simulated kexec platform. */
#pragma once

struct kimage;

/* Called with what the platform's dump header rewrite would get, when
 * set. */
extern void (*host_crash_hotplug_hook)(struct kimage *image, void *arg);
