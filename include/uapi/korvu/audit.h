/* The audit netlink family as programs see it: the control message
 * types, the record types, the status, feature, signal and terminal
 * blocks, and the wire form of a rule. */
#pragma once

#include <stdint.h>

/* Control messages (netlink protocol 9). */
#define AUDIT_GET 1000
#define AUDIT_SET 1001
#define AUDIT_LIST 1002
#define AUDIT_ADD 1003
#define AUDIT_DEL 1004
#define AUDIT_USER 1005
#define AUDIT_LOGIN 1006
#define AUDIT_WATCH_INS 1007
#define AUDIT_WATCH_REM 1008
#define AUDIT_WATCH_LIST 1009
#define AUDIT_SIGNAL_INFO 1010
#define AUDIT_ADD_RULE 1011
#define AUDIT_DEL_RULE 1012
#define AUDIT_LIST_RULES 1013
#define AUDIT_TRIM 1014
#define AUDIT_MAKE_EQUIV 1015
#define AUDIT_TTY_GET 1016
#define AUDIT_TTY_SET 1017
#define AUDIT_SET_FEATURE 1018
#define AUDIT_GET_FEATURE 1019

/* Programs may send messages from two separate ranges, 1100 to 1199 and 2100 to 2999. The kernel's
   own records lie between them, so a check for a user message has to test both ranges. */
#define AUDIT_FIRST_USER_MSG 1100
#define AUDIT_USER_AVC 1107
#define AUDIT_USER_TTY 1124
#define AUDIT_LAST_USER_MSG 1199
#define AUDIT_FIRST_USER_MSG2 2100
#define AUDIT_LAST_USER_MSG2 2999

/* Kernel records. */
#define AUDIT_DAEMON_START 1200
#define AUDIT_SYSCALL 1300
#define AUDIT_PATH 1302
#define AUDIT_IPC 1303
#define AUDIT_SOCKETCALL 1304
#define AUDIT_CONFIG_CHANGE 1305
#define AUDIT_SOCKADDR 1306
#define AUDIT_CWD 1307
#define AUDIT_EXECVE 1309
#define AUDIT_IPC_SET_PERM 1311
#define AUDIT_MQ_OPEN 1312
#define AUDIT_FD_PAIR 1317
#define AUDIT_OBJ_PID 1318
#define AUDIT_TTY 1319
#define AUDIT_EOE 1320
#define AUDIT_BPRM_FCAPS 1321
#define AUDIT_CAPSET 1322
#define AUDIT_MMAP 1323
#define AUDIT_NETFILTER_PKT 1324
#define AUDIT_NETFILTER_CFG 1325
#define AUDIT_SECCOMP 1326
#define AUDIT_PROCTITLE 1327
#define AUDIT_FEATURE_CHANGE 1328
#define AUDIT_REPLACE 1329
#define AUDIT_KERN_MODULE 1330
#define AUDIT_FANOTIFY 1331
#define AUDIT_TIME_INJOFFSET 1332
#define AUDIT_TIME_ADJNTPVAL 1333
#define AUDIT_BPF 1334
#define AUDIT_EVENT_LISTENER 1335
#define AUDIT_URINGOP 1336
#define AUDIT_OPENAT2 1337
#define AUDIT_DM_CTRL 1338
#define AUDIT_DM_EVENT 1339
#define AUDIT_AVC 1400
#define AUDIT_MAC_STATUS 1404
#define AUDIT_IPE_ACCESS 1420
#define AUDIT_IPE_CONFIG_CHANGE 1421
#define AUDIT_IPE_POLICY_LOAD 1422
#define AUDIT_ANOM_PROMISCUOUS 1700
#define AUDIT_ANOM_ABEND 1701
#define AUDIT_ANOM_LINK 1702
#define AUDIT_ANOM_CREAT 1703
#define AUDIT_KERNEL 2000

/* Filter lists: the low bits of a rule's flags. */
#define AUDIT_FILTER_USER 0x00
#define AUDIT_FILTER_TASK 0x01
#define AUDIT_FILTER_ENTRY 0x02
#define AUDIT_FILTER_WATCH 0x03
#define AUDIT_FILTER_EXIT 0x04
#define AUDIT_FILTER_EXCLUDE 0x05
#define AUDIT_FILTER_FS 0x06
#define AUDIT_FILTER_URING_EXIT 0x07
/* The lists are numbered 0 to 7, so an array indexed by list needs exactly this many entries. A
   new list must raise it. */
#define AUDIT_NR_FILTERS 8
/* This bit shares the flags word with the list number. For example, 0x14 is the exit list (4) with
   prepend set, so the bit must be cleared before the word is used as an index. */
#define AUDIT_FILTER_PREPEND 0x10

/* Rule actions. */
#define AUDIT_NEVER 0
#define AUDIT_POSSIBLE 1
#define AUDIT_ALWAYS 2

/* Sets the length of the three parallel arrays in audit_rule_data, so changing it moves buflen and
   buf and breaks the wire form. */
#define AUDIT_MAX_FIELDS 64
#define AUDIT_MAX_KEY_LEN 256
/* Counted in 32-bit words: 64 words give one bit for each number from 0 to 2047. */
#define AUDIT_BITMASK_SIZE 64
/* Number 257 falls in word 8 (257 / 32), and AUDIT_BIT gives 1U << (257 - 256), which is 0x2. A
   number of 2048 or more gives a word past the end of a rule's mask, so the caller checks the
   range first. */
#define AUDIT_WORD(nr) ((uint32_t)((nr) / 32))
/* The argument is expanded twice, so it must have no side effects. */
#define AUDIT_BIT(nr) (1U << ((nr) - AUDIT_WORD(nr) * 32))
#define AUDIT_SYSCALL_CLASSES 16
#define AUDIT_CLASS_DIR_WRITE 0
/* Each _32 class is its partner's number plus one. Classes 10 to 15 have no name here but lie
   within the 16 allowed. */
#define AUDIT_CLASS_DIR_WRITE_32 1
#define AUDIT_CLASS_CHATTR 2
#define AUDIT_CLASS_CHATTR_32 3
#define AUDIT_CLASS_READ 4
#define AUDIT_CLASS_READ_32 5
#define AUDIT_CLASS_WRITE 6
#define AUDIT_CLASS_WRITE_32 7
#define AUDIT_CLASS_SIGNAL 8
#define AUDIT_CLASS_SIGNAL_32 9

/* Rule field types. */
#define AUDIT_PID 0
#define AUDIT_UID 1
#define AUDIT_EUID 2
#define AUDIT_SUID 3
#define AUDIT_FSUID 4
#define AUDIT_GID 5
#define AUDIT_EGID 6
#define AUDIT_SGID 7
#define AUDIT_FSGID 8
#define AUDIT_LOGINUID 9
#define AUDIT_PERS 10
#define AUDIT_ARCH 11
#define AUDIT_MSGTYPE 12
#define AUDIT_SUBJ_USER 13
#define AUDIT_SUBJ_ROLE 14
#define AUDIT_SUBJ_TYPE 15
#define AUDIT_SUBJ_SEN 16
#define AUDIT_SUBJ_CLR 17
#define AUDIT_PPID 18
#define AUDIT_OBJ_USER 19
#define AUDIT_OBJ_ROLE 20
#define AUDIT_OBJ_TYPE 21
#define AUDIT_OBJ_LEV_LOW 22
#define AUDIT_OBJ_LEV_HIGH 23
#define AUDIT_LOGINUID_SET 24
#define AUDIT_SESSIONID 25
#define AUDIT_FSTYPE 26
#define AUDIT_DEVMAJOR 100
#define AUDIT_DEVMINOR 101
#define AUDIT_INODE 102
#define AUDIT_EXIT 103
#define AUDIT_SUCCESS 104
#define AUDIT_WATCH 105
#define AUDIT_PERM 106
#define AUDIT_DIR 107
#define AUDIT_FILETYPE 108
#define AUDIT_OBJ_UID 109
#define AUDIT_OBJ_GID 110
#define AUDIT_FIELD_COMPARE 111
#define AUDIT_EXE 112
#define AUDIT_SADDR_FAM 113
#define AUDIT_ARG0 200
/* The four argument fields are consecutive, so field - AUDIT_ARG0 gives the argument's index, 0 to
   3. */
#define AUDIT_ARG1 201
#define AUDIT_ARG2 202
#define AUDIT_ARG3 203
#define AUDIT_FILTERKEY 210

/* Operator codes of a rule's fieldflags. */
#define AUDIT_BIT_MASK 0x08000000
#define AUDIT_LESS_THAN 0x10000000
#define AUDIT_GREATER_THAN 0x20000000
/* This is the less-than and greater-than bits together, not a bit of its own. Testing single bits
   would confuse the operators, so compare the whole code after masking with AUDIT_OPERATORS. */
#define AUDIT_NOT_EQUAL 0x30000000
#define AUDIT_EQUAL 0x40000000
#define AUDIT_BIT_TEST (AUDIT_BIT_MASK | AUDIT_EQUAL)
/* Works out to 0x50000000. The combined operators are made by adding the equal bit to a plain one. */
#define AUDIT_LESS_THAN_OR_EQUAL (AUDIT_LESS_THAN | AUDIT_EQUAL)
#define AUDIT_GREATER_THAN_OR_EQUAL (AUDIT_GREATER_THAN | AUDIT_EQUAL)
/* Comes to 0x78000000. AUDIT_NOT_EQUAL already brings in both ordering bits, so they need not be
   listed. */
#define AUDIT_OPERATORS (AUDIT_EQUAL | AUDIT_NOT_EQUAL | AUDIT_BIT_MASK)

/* Status fields a set request applies. */
#define AUDIT_STATUS_ENABLED 0x0001
#define AUDIT_STATUS_FAILURE 0x0002
#define AUDIT_STATUS_PID 0x0004
#define AUDIT_STATUS_RATE_LIMIT 0x0008
#define AUDIT_STATUS_BACKLOG_LIMIT 0x0010
#define AUDIT_STATUS_BACKLOG_WAIT_TIME 0x0020
#define AUDIT_STATUS_LOST 0x0040
#define AUDIT_STATUS_BACKLOG_WAIT_TIME_ACTUAL 0x0080

#define AUDIT_FEATURE_BITMAP_ALL 0x7f

#define AUDIT_FAIL_SILENT 0
#define AUDIT_FAIL_PRINTK 1
#define AUDIT_FAIL_PANIC 2

#define AUDIT_FEATURE_VERSION 1
#define AUDIT_FEATURE_ONLY_UNSET_LOGINUID 0
#define AUDIT_FEATURE_LOGINUID_IMMUTABLE 1
/* An inclusive bound: a loop over the features runs up to and including it. */
#define AUDIT_LAST_FEATURE AUDIT_FEATURE_LOGINUID_IMMUTABLE
/* The & 31 keeps the shift within the word, but it also makes 33 yield the same bit as 1, so the
   number has to be checked against AUDIT_LAST_FEATURE beforehand. */
#define AUDIT_FEATURE_TO_MASK(x) (1U << ((x) & 31))

/* Architectures of the arch field. */
#ifndef AUDIT_ARCH_X86_64
#define AUDIT_ARCH_X86_64 0xc000003eU
#endif
#ifndef AUDIT_ARCH_I386
/* The guard lets a definition from another header stand, so both can be included together. */
#define AUDIT_ARCH_I386 0x40000003U
#endif

/* The multicast group that receives a copy of every record. */
#define AUDIT_NLGRP_NONE 0
/* This is a group number, not a bit mask. In the nl_groups mask of a netlink address, group 1 is
   bit 0. */
#define AUDIT_NLGRP_READLOG 1
#define AUDIT_NLGRP_MAX AUDIT_NLGRP_READLOG

/* All 32 bits set, 4294967295. Zero could not mark an unset id because it is root's. */
#define AUDIT_UID_UNSET ((uint32_t)-1)

/* In a set request, mask holds AUDIT_STATUS_* bits naming the fields to apply, which keeps a field
   left at zero apart from one deliberately set to zero. */
struct audit_status {
	uint32_t mask;
	uint32_t enabled;
	uint32_t failure;
	uint32_t pid;
	uint32_t rate_limit;
	uint32_t backlog_limit;
	uint32_t lost;
	uint32_t backlog;
	uint32_t feature_bitmap;
	uint32_t backlog_wait_time;
	uint32_t backlog_wait_time_actual;
};

/* Bit n in the three words after vers stands for feature n, as AUDIT_FEATURE_TO_MASK builds it. */
struct audit_features {
	uint32_t vers;
	uint32_t mask;
	uint32_t features;
	uint32_t lock;
};

struct audit_tty_status {
	uint32_t enabled;
	uint32_t log_passwd;
};

/* Entry i of fields, values and fieldflags together describes one condition, and field_count says
   how many entries are in use. The fixed part is 1040 bytes, so a whole message body is 1040 +
   buflen bytes. */
struct audit_rule_data {
	uint32_t flags;
	uint32_t action;
	uint32_t field_count;
	uint32_t mask[AUDIT_BITMASK_SIZE];
	uint32_t fields[AUDIT_MAX_FIELDS];
	uint32_t values[AUDIT_MAX_FIELDS];
	uint32_t fieldflags[AUDIT_MAX_FIELDS];
	uint32_t buflen;
	/* Holds the text of string fields back to back. It has no room of its own in sizeof, so the
	   sender allocates buflen bytes more. */
	char buf[];
};
