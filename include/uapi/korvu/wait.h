/* The options and selectors of the wait calls. */
#pragma once

/* waitid's selectors. */
#define IDTYPE_ALL 0
#define IDTYPE_PID 1
#define IDTYPE_PGID 2
#define IDTYPE_PIDFD 3

/* Wait options. */
#define WOPT_NOHANG 0x00000001
#define WOPT_STOPPED 0x00000002
#define WOPT_EXITED 0x00000004
#define WOPT_CONTINUED 0x00000008
#define WOPT_NOWAIT 0x01000000
#define WOPT_NOTHREAD 0x20000000
#define WOPT_ALL 0x40000000
#define WOPT_CLONE 0x80000000
