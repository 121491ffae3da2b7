/* Busy polling of sockets: how long select and poll spin before they
 * sleep (0: never). */
#pragma once

extern "C" {
extern unsigned int sysctl_net_busy_poll;
}
