/* Mount records as programs exchange them with statmount and listmount,
 * and the mount attributes they report. Plain C types: user programs
 * include this header as it stands. */
#pragma once

/* The request both calls read. A caller may pass the first 24 bytes only
 * (no namespace ID); bytes past 32 must be zero. */
struct mnt_id_req {
	unsigned int size;
	unsigned int mnt_ns_fd;
	unsigned long long mnt_id;
	unsigned long long param;
	unsigned long long mnt_ns_id;
};

#define MNT_ID_REQ_SIZE_VER0 24
#define MNT_ID_REQ_SIZE_VER1 32

/* listmount's mnt_id asking for the whole visible tree. */
#define LSMT_ROOT 0xffffffffffffffffULL
/* listmount flag: descending IDs. */
#define LISTMOUNT_REVERSE 0x1U

/* The reply of statmount: a fixed part of 512 bytes, then the string area
 * that the string items' offsets point into. */
struct statmount {
	unsigned int size;
	unsigned int mnt_opts;
	unsigned long long mask;
	unsigned int sb_dev_major;
	unsigned int sb_dev_minor;
	unsigned long long sb_magic;
	unsigned int sb_flags;
	unsigned int fs_type;
	unsigned long long mnt_id;
	unsigned long long mnt_parent_id;
	unsigned int mnt_id_old;
	unsigned int mnt_parent_id_old;
	unsigned long long mnt_attr;
	unsigned long long mnt_propagation;
	unsigned long long mnt_peer_group;
	unsigned long long mnt_master;
	unsigned long long propagate_from;
	unsigned int mnt_root;
	unsigned int mnt_point;
	unsigned long long mnt_ns_id;
	unsigned long long __spare2[49];
	char str[];
};

/* The items of statmount's mask. */
#define STATMOUNT_SB_BASIC 0x00000001U
#define STATMOUNT_MNT_BASIC 0x00000002U
#define STATMOUNT_PROPAGATE_FROM 0x00000004U
#define STATMOUNT_MNT_ROOT 0x00000008U
#define STATMOUNT_MNT_POINT 0x00000010U
#define STATMOUNT_FS_TYPE 0x00000020U
#define STATMOUNT_MNT_NS_ID 0x00000040U
#define STATMOUNT_MNT_OPTS 0x00000080U

/* Mount attributes (statmount's mnt_attr). Its mnt_propagation holds the
 * mount call's propagation flags (shared, slave, private, unbindable). */
#define MOUNT_ATTR_RDONLY 0x00000001U
#define MOUNT_ATTR_NOSUID 0x00000002U
#define MOUNT_ATTR_NODEV 0x00000004U
#define MOUNT_ATTR_NOEXEC 0x00000008U
#define MOUNT_ATTR__ATIME 0x00000070U
#define MOUNT_ATTR_RELATIME 0x00000000U
#define MOUNT_ATTR_NOATIME 0x00000010U
#define MOUNT_ATTR_STRICTATIME 0x00000020U
#define MOUNT_ATTR_NODIRATIME 0x00000080U
#define MOUNT_ATTR_IDMAP 0x00100000U
#define MOUNT_ATTR_NOSYMFOLLOW 0x00200000U

#ifdef __cplusplus
static_assert(sizeof(struct mnt_id_req) == MNT_ID_REQ_SIZE_VER1);
static_assert(sizeof(struct statmount) == 512);
static_assert(__builtin_offsetof(struct statmount, mnt_root) == 104);
static_assert(__builtin_offsetof(struct statmount, mnt_ns_id) == 112);
#endif
