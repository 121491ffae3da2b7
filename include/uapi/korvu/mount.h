/* Mount records as programs exchange them with statmount and listmount,
 * the mount attributes they report, and the flags and records of the
 * descriptor-based mount calls. Plain C types: user programs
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

/* fsopen and fspick flags. */
#define FSOPEN_CLOEXEC 0x00000001U
#define FSPICK_CLOEXEC 0x00000001U
#define FSPICK_SYMLINK_NOFOLLOW 0x00000002U
#define FSPICK_NO_AUTOMOUNT 0x00000004U
#define FSPICK_EMPTY_PATH 0x00000008U

/* fsconfig commands. */
enum fsconfig_command {
	FSCONFIG_SET_FLAG = 0,
	FSCONFIG_SET_STRING = 1,
	FSCONFIG_SET_BINARY = 2,
	FSCONFIG_SET_PATH = 3,
	FSCONFIG_SET_PATH_EMPTY = 4,
	FSCONFIG_SET_FD = 5,
	FSCONFIG_CMD_CREATE = 6,
	FSCONFIG_CMD_RECONFIGURE = 7,
	FSCONFIG_CMD_CREATE_EXCL = 8,
};

/* fsmount flags. */
#define FSMOUNT_CLOEXEC 0x00000001U

/* open_tree flags (besides the AT_ lookup flags). */
#define OPEN_TREE_CLONE 0x00000001U
#define OPEN_TREE_CLOEXEC 02000000U

/* move_mount flags. */
#define MOVE_MOUNT_F_SYMLINKS 0x00000001U
#define MOVE_MOUNT_F_AUTOMOUNTS 0x00000002U
#define MOVE_MOUNT_F_EMPTY_PATH 0x00000004U
#define MOVE_MOUNT_T_SYMLINKS 0x00000010U
#define MOVE_MOUNT_T_AUTOMOUNTS 0x00000020U
#define MOVE_MOUNT_T_EMPTY_PATH 0x00000040U
#define MOVE_MOUNT_SET_GROUP 0x00000100U
#define MOVE_MOUNT_BENEATH 0x00000200U
#define MOVE_MOUNT__MASK 0x00000377U

/* mount_setattr's record; larger ones are accepted when the rest is
 * zero. */
struct mount_attr {
	unsigned long long attr_set;
	unsigned long long attr_clr;
	unsigned long long propagation;
	unsigned long long userns_fd;
};

#define MOUNT_ATTR_SIZE_VER0 32

#ifdef __cplusplus
static_assert(sizeof(struct mnt_id_req) == MNT_ID_REQ_SIZE_VER1);
static_assert(sizeof(struct mount_attr) == MOUNT_ATTR_SIZE_VER0);
static_assert(sizeof(struct statmount) == 512);
static_assert(__builtin_offsetof(struct statmount, mnt_root) == 104);
static_assert(__builtin_offsetof(struct statmount, mnt_ns_id) == 112);
#endif
