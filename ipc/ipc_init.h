/* The start-up of each System V kind in the initial namespace, with its
 * /proc/sysvipc file; ipc_init calls them. (A header apart: host tests of
 * the identifier sets see the C library's sem_init.) */
#pragma once

extern "C" {
void sem_init(void);
void msg_init(void);
void shm_init(void);
}
