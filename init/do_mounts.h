/* Services the root mounting waits on and asks, from the device core and
 * the block layer. */
#pragma once

#include <korvu/blkdev.h>
#include <korvu/device.h>
#include <korvu/types.h>

extern "C" {
/* Waits until every device probe started so far has finished. */
void wait_for_device_probe(void);
/* True once no probe is running. */
bool driver_probe_done(void);
/* The "root=" value; empty when not given. */
extern char saved_root_name[64];
/* "rootdelay=" seconds. */
extern int root_delay;
/* 0: do not wait for the root device; -1: forever; else the most
 * milliseconds to wait. */
extern int root_wait;

/* Makes name a block-device node for dev (in the kernel's encoding). */
int create_dev(const char *name, dev_t dev);
}
