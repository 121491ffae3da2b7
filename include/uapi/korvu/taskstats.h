/* Task statistics over the "TASKSTATS" generic netlink family: the record
 * one task or thread group is described by, and the family's commands and
 * attributes. Times are microseconds and delays nanoseconds unless a field
 * says otherwise; the record is in host byte order. */
#pragma once

#include <stdint.h>
#include <uapi/korvu/acct.h>

#define TASKSTATS_VERSION 14
#define TS_COMM_LEN 32

/* ac_flag bits: those of the accounting file, and one of its own. */
#define AGROUP 0x20 /* the last task of its thread group (exit records) */

struct taskstats {
	uint16_t version;
	uint32_t ac_exitcode;
	uint8_t ac_flag;
	int8_t ac_nice;

	/* Delay accounting. */
	uint64_t cpu_count __attribute__((aligned(8)));
	uint64_t cpu_delay_total;
	uint64_t blkio_count;
	uint64_t blkio_delay_total;
	uint64_t swapin_count;
	uint64_t swapin_delay_total;
	uint64_t cpu_run_real_total;
	uint64_t cpu_run_virtual_total;

	/* Basic accounting. */
	char ac_comm[TS_COMM_LEN];
	uint8_t ac_sched __attribute__((aligned(8)));
	uint8_t ac_pad[3];
	uint32_t ac_uid __attribute__((aligned(8)));
	uint32_t ac_gid;
	uint32_t ac_pid;
	uint32_t ac_ppid;
	uint32_t ac_btime; /* seconds since the epoch */
	uint64_t ac_etime __attribute__((aligned(8)));
	uint64_t ac_utime;
	uint64_t ac_stime;
	uint64_t ac_minflt;
	uint64_t ac_majflt;

	/* Extended accounting: memory integrals in MiB x microseconds, peaks
	 * in KiB, I/O figures rounded down to a multiple of 1024. */
	uint64_t coremem;
	uint64_t virtmem;
	uint64_t hiwater_rss;
	uint64_t hiwater_vm;
	uint64_t read_char;
	uint64_t write_char;
	uint64_t read_syscalls;
	uint64_t write_syscalls;
	uint64_t read_bytes;
	uint64_t write_bytes;
	uint64_t cancelled_write_bytes;

	uint64_t nvcsw;
	uint64_t nivcsw;

	uint64_t ac_utimescaled;
	uint64_t ac_stimescaled;
	uint64_t cpu_scaled_run_real_total;

	uint64_t freepages_count;
	uint64_t freepages_delay_total;
	uint64_t thrashing_count;
	uint64_t thrashing_delay_total;

	uint64_t ac_btime64;

	uint64_t compact_count;
	uint64_t compact_delay_total;

	uint32_t ac_tgid;
	uint64_t ac_tgetime __attribute__((aligned(8)));

	/* The executable: its device in the 32-bit encoding and inode. */
	uint64_t ac_exe_dev;
	uint64_t ac_exe_inode;

	uint64_t wpcopy_count;
	uint64_t wpcopy_delay_total;

	uint64_t irq_count;
	uint64_t irq_delay_total;
};

/* Commands. */
enum {
	TASKSTATS_CMD_UNSPEC = 0,
	TASKSTATS_CMD_GET,
	TASKSTATS_CMD_NEW,
	__TASKSTATS_CMD_MAX,
};
#define TASKSTATS_CMD_MAX (__TASKSTATS_CMD_MAX - 1)

/* Attributes of a reply or an exit message. */
enum {
	TASKSTATS_TYPE_UNSPEC = 0,
	TASKSTATS_TYPE_PID,
	TASKSTATS_TYPE_TGID,
	TASKSTATS_TYPE_STATS,
	TASKSTATS_TYPE_AGGR_PID,
	TASKSTATS_TYPE_AGGR_TGID,
	TASKSTATS_TYPE_NULL,
	__TASKSTATS_TYPE_MAX,
};
#define TASKSTATS_TYPE_MAX (__TASKSTATS_TYPE_MAX - 1)

/* Attributes of a TASKSTATS_CMD_GET request. */
enum {
	TASKSTATS_CMD_ATTR_UNSPEC = 0,
	TASKSTATS_CMD_ATTR_PID,
	TASKSTATS_CMD_ATTR_TGID,
	TASKSTATS_CMD_ATTR_REGISTER_CPUMASK,
	TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK,
	__TASKSTATS_CMD_ATTR_MAX,
};
#define TASKSTATS_CMD_ATTR_MAX (__TASKSTATS_CMD_ATTR_MAX - 1)

#define TASKSTATS_GENL_NAME "TASKSTATS"
#define TASKSTATS_GENL_VERSION 0x1

/* Counts of a version-1 control group's tasks by state. */
struct cgroupstats {
	uint64_t nr_sleeping;
	uint64_t nr_running;
	uint64_t nr_stopped;
	uint64_t nr_uninterruptible;
	uint64_t nr_io_wait;
};

/* Control-group commands, numbered after the task commands. */
enum {
	CGROUPSTATS_CMD_UNSPEC = __TASKSTATS_CMD_MAX,
	CGROUPSTATS_CMD_GET,
	CGROUPSTATS_CMD_NEW,
	__CGROUPSTATS_CMD_MAX,
};
#define CGROUPSTATS_CMD_MAX (__CGROUPSTATS_CMD_MAX - 1)

enum {
	CGROUPSTATS_TYPE_UNSPEC = 0,
	CGROUPSTATS_TYPE_CGROUP_STATS,
	__CGROUPSTATS_TYPE_MAX,
};
#define CGROUPSTATS_TYPE_MAX (__CGROUPSTATS_TYPE_MAX - 1)

enum {
	CGROUPSTATS_CMD_ATTR_UNSPEC = 0,
	CGROUPSTATS_CMD_ATTR_FD,
	__CGROUPSTATS_CMD_ATTR_MAX,
};
#define CGROUPSTATS_CMD_ATTR_MAX (__CGROUPSTATS_CMD_ATTR_MAX - 1)

#ifdef __cplusplus
static_assert(sizeof(struct taskstats) == 432, "taskstats record size");
static_assert(__builtin_offsetof(struct taskstats, ac_comm) == 80, "ac_comm offset");
static_assert(__builtin_offsetof(struct taskstats, ac_uid) == 120, "ac_uid offset");
static_assert(__builtin_offsetof(struct taskstats, ac_etime) == 144, "ac_etime offset");
static_assert(__builtin_offsetof(struct taskstats, ac_tgid) == 368, "ac_tgid offset");
static_assert(__builtin_offsetof(struct taskstats, ac_exe_dev) == 384, "ac_exe_dev offset");
static_assert(__builtin_offsetof(struct taskstats, irq_delay_total) == 424, "irq_delay_total offset");
static_assert(sizeof(struct cgroupstats) == 40, "cgroupstats record size");
#endif
