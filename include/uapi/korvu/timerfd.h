/* Timer files: creation and settime flags and the set-ticks ioctl. A
 * program that has the C library's timer-file declarations (which define
 * TFD_NONBLOCK) includes this header after them for the ioctl alone. */
#pragma once

#ifndef TFD_NONBLOCK
#define TFD_TIMER_ABSTIME 0x1
#define TFD_TIMER_CANCEL_ON_SET 0x2
#define TFD_NONBLOCK 0x800
#define TFD_CLOEXEC 0x80000
#endif

#define TFD_IOC_SET_TICKS 0x40085400
