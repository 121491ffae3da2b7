/* ioctls on namespace files and the mount-namespace record. */
#pragma once

#include <stdint.h>

#define NS_GET_USERNS 0xB701
#define NS_GET_PARENT 0xB702
#define NS_GET_NSTYPE 0xB703
#define NS_GET_OWNER_UID 0xB704
#define NS_GET_MNTNS_ID 0x8008B705
#define NS_GET_PID_FROM_PIDNS 0x8004B706
#define NS_GET_TGID_FROM_PIDNS 0x8004B707
#define NS_GET_PID_IN_PIDNS 0x8004B708
#define NS_GET_TGID_IN_PIDNS 0x8004B709
/* Told apart by their number (bits 0-7); the size field is at least 16. */
#define NS_MNT_GET_INFO 0x8010B70A
#define NS_MNT_GET_NEXT 0x8010B70B
#define NS_MNT_GET_PREV 0x8010B70C

struct mnt_ns_info {
	uint32_t size;
	uint32_t nr_mounts;
	uint64_t mnt_ns_id;
};

#define MNT_NS_INFO_SIZE_VER0 16
