/* The process-accounting record: 64 bytes appended to the accounting file
 * for each process that ends. Times are in 1/100 s; the comp_t fields hold
 * a 13-bit mantissa and a base-8 exponent in the top three bits. */
#pragma once

#include <stdint.h>

typedef uint16_t comp_t;

#define ACCT_COMM 16
#define ACCT_VERSION 3
#define AHZ 100

struct acct_v3 {
	uint8_t ac_flag;
	uint8_t ac_version;   /* ACCT_VERSION */
	uint16_t ac_tty;      /* major * 256 | minor, 0 without a terminal */
	uint32_t ac_exitcode;
	uint32_t ac_uid;
	uint32_t ac_gid;
	uint32_t ac_pid;
	uint32_t ac_ppid;
	uint32_t ac_btime;    /* start, seconds since 1970 */
	uint32_t ac_etime;    /* elapsed time, the bits of a single float */
	comp_t ac_utime;
	comp_t ac_stime;
	comp_t ac_mem;        /* KiB */
	comp_t ac_io;
	comp_t ac_rw;
	comp_t ac_minflt;
	comp_t ac_majflt;
	comp_t ac_swaps;
	char ac_comm[ACCT_COMM];
};

/* ac_flag bits. */
#define AFORK 0x01 /* forked and never executed a program */
#define ASU 0x02   /* used super-user privilege */
#define ACORE 0x08 /* dumped core */
#define AXSIG 0x10 /* killed by a signal */
