/* The quotactl system calls' commands and records. */
#pragma once

#include <stdint.h>

/* A quotactl caller packs a command and a quota type into one word with QCMD, and the receiver
   splits it again with SUBCMDSHIFT and SUBCMDMASK. The command constants are the unpacked form, so
   a packed word has to be shifted down before it is compared with them. The if_ records and
   fs_disk_quota are two separate formats for the same kind of data, and their fields do not line
   up. */
#define SUBCMDMASK 0x00ff
#define SUBCMDSHIFT 8
/* QCMD(QCMD_X_GETQUOTA, 1) is 0x5803 << 8 | 1 = 0x580301. A type wider than one byte loses its
   upper bits. */
#define QCMD(cmd, type) (((cmd) << SUBCMDSHIFT) | ((type) & SUBCMDMASK))

#define QCMD_SYNC 0x800001
#define QCMD_ON 0x800002
#define QCMD_OFF 0x800003
#define QCMD_GETFMT 0x800004
#define QCMD_GETINFO 0x800005
#define QCMD_SETINFO 0x800006
#define QCMD_GETQUOTA 0x800007
#define QCMD_SETQUOTA 0x800008
#define QCMD_GETNEXTQUOTA 0x800009
#define QCMD_X_ON 0x5801
#define QCMD_X_OFF 0x5802
#define QCMD_X_GETQUOTA 0x5803
#define QCMD_X_SETQLIM 0x5804
#define QCMD_X_GETQSTAT 0x5805
#define QCMD_X_QUOTARM 0x5806
#define QCMD_X_QUOTASYNC 0x5807
#define QCMD_X_GETQSTATV 0x5808
#define QCMD_X_GETNEXTQUOTA 0x5809

/* Field groups of a record: dqb_valid and the last-set bits. */
#define QIF_BLIMITS_B 0
#define QIF_SPACE_B 1
#define QIF_ILIMITS_B 2
#define QIF_INODES_B 3
#define QIF_BTIME_B 4
#define QIF_ITIME_B 5
#define QIF_BLIMITS (1u << QIF_BLIMITS_B)
#define QIF_SPACE (1u << QIF_SPACE_B)
#define QIF_ILIMITS (1u << QIF_ILIMITS_B)
#define QIF_INODES (1u << QIF_INODES_B)
#define QIF_BTIME (1u << QIF_BTIME_B)
#define QIF_ITIME (1u << QIF_ITIME_B)
#define QIF_LIMITS (QIF_BLIMITS | QIF_ILIMITS)
#define QIF_USAGE (QIF_SPACE | QIF_INODES)
#define QIF_TIMES (QIF_BTIME | QIF_ITIME)
#define QIF_ALL (QIF_LIMITS | QIF_USAGE | QIF_TIMES)
#define QIF_DQBLKSIZE_BITS 10
/* Block limits in the if_ records count units of this size, 1024 bytes, while dqb_curspace counts
   bytes: a limit of 10 stands for 10240 bytes. */
#define QIF_DQBLKSIZE (1 << QIF_DQBLKSIZE_BITS)

struct if_dqblk {
	uint64_t dqb_bhardlimit;
	uint64_t dqb_bsoftlimit;
	uint64_t dqb_curspace;
	uint64_t dqb_ihardlimit;
	uint64_t dqb_isoftlimit;
	uint64_t dqb_curinodes;
	uint64_t dqb_btime;
	uint64_t dqb_itime;
	uint32_t dqb_valid;
};

/* dqb_id takes the four bytes that are tail padding in if_dqblk (8 * 8 + 4 = 68, rounded up to
   72), so both records are 72 bytes and share their leading offsets. */
struct if_nextdqblk {
	uint64_t dqb_bhardlimit;
	uint64_t dqb_bsoftlimit;
	uint64_t dqb_curspace;
	uint64_t dqb_ihardlimit;
	uint64_t dqb_isoftlimit;
	uint64_t dqb_curinodes;
	uint64_t dqb_btime;
	uint64_t dqb_itime;
	uint32_t dqb_valid;
	uint32_t dqb_id;
};

/* dqi_flags and dqi_valid of if_dqinfo */
#define DQF_INFO_ROOT_SQUASH 0x1
#define DQF_INFO_SYS_FILE 0x10000
#define IIF_BGRACE 0x1
#define IIF_IGRACE 0x2
#define IIF_FLAGS 0x4
#define IIF_ALL (IIF_BGRACE | IIF_IGRACE | IIF_FLAGS)

struct if_dqinfo {
	uint64_t dqi_bgrace;
	uint64_t dqi_igrace;
	uint32_t dqi_flags;
	uint32_t dqi_valid;
};

struct fs_disk_quota {
	int8_t d_version;
	int8_t d_flags;
	uint16_t d_fieldmask;
	uint32_t d_id;
	uint64_t d_blk_hardlimit;
	uint64_t d_blk_softlimit;
	uint64_t d_ino_hardlimit;
	uint64_t d_ino_softlimit;
	uint64_t d_bcount;
	uint64_t d_icount;
	int32_t d_itimer;
	int32_t d_btimer;
	uint16_t d_iwarns;
	uint16_t d_bwarns;
	/* The _hi bytes extend the 32-bit timers of the same name with bits 32 to 39. */
	int8_t d_itimer_hi;
	int8_t d_btimer_hi;
	int8_t d_rtbtimer_hi;
	int8_t d_padding2;
	uint64_t d_rtb_hardlimit;
	uint64_t d_rtb_softlimit;
	uint64_t d_rtbcount;
	int32_t d_rtbtimer;
	uint16_t d_rtbwarns;
	int16_t d_padding3;
	char d_padding4[8];
};

#ifdef __cplusplus
/* A changed field that shifts a layout stops the build here. The guard keeps the checks from plain
   C programs, where static_assert may not be available without a further header. */
static_assert(sizeof(struct if_dqblk) == 72);
static_assert(sizeof(struct if_nextdqblk) == 72);
static_assert(sizeof(struct if_dqinfo) == 24);
static_assert(sizeof(struct fs_disk_quota) == 112);
#endif
