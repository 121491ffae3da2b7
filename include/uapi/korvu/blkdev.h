/* Block-device control commands and their records. */
#pragma once

#define BLKCMD_SET_RO 0x125d
#define BLKCMD_GET_RO 0x125e
#define BLKCMD_REREAD_PART 0x125f
#define BLKCMD_GET_SIZE 0x1260
#define BLKCMD_FLUSH_BUF 0x1261
#define BLKCMD_SET_RA 0x1262
#define BLKCMD_GET_RA 0x1263
#define BLKCMD_SET_FS_RA 0x1264
#define BLKCMD_GET_FS_RA 0x1265
#define BLKCMD_GET_MAX_SECT 0x1267
#define BLKCMD_GET_LBS 0x1268
#define BLKCMD_PARTITION 0x1269
/* The argument's size is part of the number: 8 bytes here and 4 in BLKCMD_GET_BSZ32, with the
   remaining digits equal. A handler must accept both forms to serve 32-bit callers. */
#define BLKCMD_GET_BSZ 0x80081270u
#define BLKCMD_SET_BSZ 0x40081271u
#define BLKCMD_GET_SIZE64 0x80081272u
#define BLKCMD_DISCARD 0x1277
#define BLKCMD_GET_IO_MIN 0x1278
#define BLKCMD_GET_IO_OPT 0x1279
#define BLKCMD_GET_ALIGN_OFF 0x127a
#define BLKCMD_GET_PBS 0x127b
#define BLKCMD_GET_DISCARD_ZEROES 0x127c
#define BLKCMD_SECURE_DISCARD 0x127d
#define BLKCMD_GET_ROTATIONAL 0x127e
#define BLKCMD_ZERO_OUT 0x127f
#define BLKCMD_GET_DISKSEQ 0x80081280u
#define BLKCMD_TRACE_SETUP 0xc0481273u
/* Differs from BLKCMD_TRACE_SETUP only in the encoded size, 0x40 bytes against 0x48, because the
   record is shorter for 32-bit callers. */
#define BLKCMD_TRACE_SETUP32 0xc0401273u
#define BLKCMD_TRACE_START 0x1274
#define BLKCMD_TRACE_STOP 0x1275
#define BLKCMD_TRACE_TEARDOWN 0x1276
#define BLKCMD_REPORT_ZONES 0xc0101282u
#define BLKCMD_RESET_ZONE 0x40101283u
#define BLKCMD_GET_ZONE_SIZE 0x80041284u
#define BLKCMD_GET_NR_ZONES 0x80041285u
#define BLKCMD_OPEN_ZONE 0x40101286u
#define BLKCMD_CLOSE_ZONE 0x40101287u
#define BLKCMD_FINISH_ZONE 0x40101288u
#define PRCMD_REGISTER 0x401870c8u
#define PRCMD_RESERVE 0x401070c9u
#define PRCMD_RELEASE 0x401070cau
#define PRCMD_PREEMPT 0x401870cbu
#define PRCMD_PREEMPT_ABORT 0x401870ccu
#define PRCMD_CLEAR 0x401070cdu
#define BLKCMD_GET_GEOMETRY 0x0301
/* What 32-bit callers use where the argument size differs. */
#define BLKCMD_GET_BSZ32 0x80041270u
#define BLKCMD_SET_BSZ32 0x40041271u
#define BLKCMD_GET_SIZE64_32 0x80041272u

/* The partition command's argument and record. */
#define PARTOP_ADD 1
#define PARTOP_DELETE 2
#define PARTOP_RESIZE 3

/* The pointer makes the layout depend on the caller: 24 bytes with 4 of padding before data on
   64-bit, 16 bytes on 32-bit. A 32-bit record therefore has to be converted. */
struct blkpg_ioctl_arg {
	int op;
	int flags;
	int datalen;
	void *data;
};

/* The members add up to 148 bytes. Where long long is aligned to 8, the compiler pads the record
   to 152. */
struct blkpg_partition {
	long long start; /* bytes */
	long long length; /* bytes */
	int pno;
	char devname[64];
	char volname[64];
};

/* Cylinders stop at 65535, so large disks do not fit. The long start makes the record 16 bytes on
   64-bit and 8 on 32-bit. */
struct hd_geometry {
	unsigned char heads;
	unsigned char sectors;
	unsigned short cylinders;
	unsigned long start;
};

/* The submission-ring command of block devices: discard the byte range
 * starting at the entry's addr, addr3 bytes long. */
#define BLOCK_URING_DISCARD 0x1200
