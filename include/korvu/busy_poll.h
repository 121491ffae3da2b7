/* Busy polling of sockets: how long select and poll spin before they
 * sleep, and how long a socket read spins (microseconds, 0: never). */
#pragma once

extern "C" {
extern unsigned int sysctl_net_busy_poll;
extern unsigned int sysctl_net_busy_read;
}
