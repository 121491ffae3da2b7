/* Policy-routing rules over routing netlink: the rule message header,
 * its attributes and the rule actions. */
#pragma once

/* Rule flags. */
#define FIB_RULE_PERMANENT 0x00000001
#define FIB_RULE_INVERT 0x00000002
#define FIB_RULE_UNRESOLVED 0x00000004
#define FIB_RULE_IIF_DETACHED 0x00000008
#define FIB_RULE_DEV_DETACHED FIB_RULE_IIF_DETACHED
#define FIB_RULE_OIF_DETACHED 0x00000010
/* Lookup argument flag: no reference on the deciding rule. */
#define FIB_RULE_FIND_SADDR 0x00010000

/* Eight single bytes and then a 32-bit word make 12 bytes with no padding. The table byte holds
   ids up to 255 only; a larger id has to travel in FRA_TABLE. */
struct fib_rule_hdr {
	unsigned char family;
	unsigned char dst_len;
	unsigned char src_len;
	unsigned char tos;
	unsigned char table;
	unsigned char res1;
	unsigned char res2;
	unsigned char action;
	unsigned int flags;
};

struct fib_rule_uid_range {
	unsigned int start;
	unsigned int end;
};

struct fib_rule_port_range {
	unsigned short start;
	unsigned short end;
};

/* Position gives each attribute its number in messages, so the unused names must stay: they keep
   FRA_PRIORITY at 6 and FRA_FWMARK at 10. New attributes go just before __FRA_MAX. */
enum {
	FRA_UNSPEC,
	FRA_DST,
	FRA_SRC,
	FRA_IIFNAME,
#define FRA_IFNAME FRA_IIFNAME
	FRA_GOTO,
	FRA_UNUSED2,
	FRA_PRIORITY,
	FRA_UNUSED3,
	FRA_UNUSED4,
	FRA_UNUSED5,
	FRA_FWMARK,
	FRA_FLOW,
	FRA_TUN_ID,
	FRA_SUPPRESS_IFGROUP,
	FRA_SUPPRESS_PREFIXLEN,
	FRA_TABLE,
	FRA_FWMASK,
	FRA_OIFNAME,
	FRA_PAD,
	FRA_L3MDEV,
	FRA_UID_RANGE,
	FRA_PROTOCOL,
	FRA_IP_PROTO,
	FRA_SPORT_RANGE,
	FRA_DPORT_RANGE,
	FRA_DSCP,
	__FRA_MAX
};
#define FRA_MAX (__FRA_MAX - 1)

/* The two reserved names hold 4 and 5, which keeps FR_ACT_BLACKHOLE at 6. */
enum {
	FR_ACT_UNSPEC,
	FR_ACT_TO_TBL,
	FR_ACT_GOTO,
	FR_ACT_NOP,
	FR_ACT_RES3,
	FR_ACT_RES4,
	FR_ACT_BLACKHOLE,
	FR_ACT_UNREACHABLE,
	FR_ACT_PROHIBIT,
	__FR_ACT_MAX,
};
#define FR_ACT_MAX (__FR_ACT_MAX - 1)
