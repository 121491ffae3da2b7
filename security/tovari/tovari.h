// TOVARI, the path-name module: its policy records, the lists that hold
// them and the calls its parts share.
//
// Every task is in a domain, named by the programs that led to it. A
// domain holds ACL entries and a profile number; the profile gives the
// mode of each operation. Records are added under tovari_policy_lock and
// published at the tail of their lists; readers walk them inside the
// tovari_ss read side. Deletion marks a record; only the garbage
// collector unlinks and frees it, after a grace period and once no open
// policy file refers to it.
#pragma once

#include <korvu/atomic.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/poll.h>
#include <korvu/srcu.h>
#include <korvu/stdarg.h>
#include <korvu/time64.h>
#include <korvu/types.h>
#include <korvu/byteorder.h>
#include <korvu/uidgid.h>

// These types appear below just as pointers, so naming them is enough and their headers need not
// be included here.
struct path;
struct dentry;
struct korvu_binprm;
struct file;
struct poll_table_struct;
struct page;
struct task_struct;
struct socket;
struct sockaddr;
struct msghdr;

// Tells tovari_try_to_gc what kind of record a list element belongs to, and sizes the policy_list
// array of a namespace. A new kind must go before TOVARI_MAX_POLICY.
enum tovari_policy_id {
	TOVARI_ID_GROUP,
	TOVARI_ID_ADDRESS_GROUP,
	TOVARI_ID_PATH_GROUP,
	TOVARI_ID_NUMBER_GROUP,
	TOVARI_ID_TRANSITION_CONTROL,
	TOVARI_ID_AGGREGATOR,
	TOVARI_ID_MANAGER,
	TOVARI_ID_CONDITION,
	TOVARI_ID_NAME,
	TOVARI_ID_ACL,
	TOVARI_ID_DOMAIN,
	TOVARI_MAX_POLICY
};

// Index into group_list of a namespace. The order differs from the group kinds in
// tovari_policy_id: the path group is first here, but there the address group comes before it. One
// cannot be turned into the other by adding an offset.
enum tovari_group_id { TOVARI_PATH_GROUP, TOVARI_NUMBER_GROUP, TOVARI_ADDRESS_GROUP, TOVARI_MAX_GROUP };

// The radix a number was written in, kept so that it can be printed back the same way and so that
// 0755 and 493 stay different rules. The invalid type is 0, so a parse result can be tested as a
// truth value.
enum tovari_value_type {
	TOVARI_VALUE_TYPE_INVALID,
	TOVARI_VALUE_TYPE_DECIMAL,
	TOVARI_VALUE_TYPE_OCTAL,
	TOVARI_VALUE_TYPE_HEXADECIMAL,
};

// Every negative form stands directly before its positive one. The values index
// tovari_transition_type, so the order here and the order of that table must change together.
enum tovari_transition_type {
	TOVARI_TRANSITION_CONTROL_NO_RESET,
	TOVARI_TRANSITION_CONTROL_RESET,
	TOVARI_TRANSITION_CONTROL_NO_INITIALIZE,
	TOVARI_TRANSITION_CONTROL_INITIALIZE,
	TOVARI_TRANSITION_CONTROL_NO_KEEP,
	TOVARI_TRANSITION_CONTROL_KEEP,
	TOVARI_MAX_TRANSITION_TYPE
};

// Says which record surrounds a tovari_acl_info, and in a request which member of the param union
// is filled. An entry may be converted to its outer record only after this type has been compared.
enum tovari_acl_entry_type_index {
	TOVARI_TYPE_PATH_ACL,
	TOVARI_TYPE_PATH2_ACL,
	TOVARI_TYPE_PATH_NUMBER_ACL,
	TOVARI_TYPE_MKDEV_ACL,
	TOVARI_TYPE_MOUNT_ACL,
	TOVARI_TYPE_INET_ACL,
	TOVARI_TYPE_UNIX_ACL,
	TOVARI_TYPE_ENV_ACL,
	TOVARI_TYPE_MANUAL_TASK_ACL,
};

// Bit positions in the perm mask of tovari_path_acl and indexes into tovari_path_keyword and
// tovari_p2mac. Eleven operations need eleven bits, which is why that mask is a u16 while the
// other entries use a u8.
enum tovari_path_acl_index {
	TOVARI_TYPE_EXECUTE,
	TOVARI_TYPE_READ,
	TOVARI_TYPE_WRITE,
	TOVARI_TYPE_APPEND,
	TOVARI_TYPE_UNLINK,
	TOVARI_TYPE_GETATTR,
	TOVARI_TYPE_RMDIR,
	TOVARI_TYPE_TRUNCATE,
	TOVARI_TYPE_SYMLINK,
	TOVARI_TYPE_CHROOT,
	TOVARI_TYPE_UMOUNT,
	TOVARI_MAX_PATH_OPERATION
};

enum tovari_path2_acl_index { TOVARI_TYPE_LINK, TOVARI_TYPE_RENAME, TOVARI_TYPE_PIVOT_ROOT, TOVARI_MAX_PATH2_OPERATION };

// These eight operations fill the u8 perm of tovari_path_number_acl exactly, the last being bit 7.
// A ninth would need a wider mask there.
enum tovari_path_number_acl_index {
	TOVARI_TYPE_CREATE,
	TOVARI_TYPE_MKDIR,
	TOVARI_TYPE_MKFIFO,
	TOVARI_TYPE_MKSOCK,
	TOVARI_TYPE_IOCTL,
	TOVARI_TYPE_CHMOD,
	TOVARI_TYPE_CHOWN,
	TOVARI_TYPE_CHGRP,
	TOVARI_MAX_PATH_NUMBER_OPERATION
};

enum tovari_mkdev_acl_index { TOVARI_TYPE_MKBLOCK, TOVARI_TYPE_MKCHAR, TOVARI_MAX_MKDEV_OPERATION };

// Bit positions in the perm of the inet and unix entries, and the second index of tovari_inet2mac
// and tovari_unix2mac.
enum tovari_network_acl_index {
	TOVARI_NETWORK_BIND,
	TOVARI_NETWORK_LISTEN,
	TOVARI_NETWORK_CONNECT,
	TOVARI_NETWORK_SEND,
	TOVARI_MAX_NETWORK_OPERATION
};

// One value per operation that a profile can configure, grouped by category. The value is the
// position in config of a profile, in tovari_mac_keywords and in tovari_index2category, so
// inserting one shifts all three.
enum tovari_mac_index {
	TOVARI_MAC_FILE_EXECUTE,
	TOVARI_MAC_FILE_OPEN,
	TOVARI_MAC_FILE_CREATE,
	TOVARI_MAC_FILE_UNLINK,
	TOVARI_MAC_FILE_GETATTR,
	TOVARI_MAC_FILE_MKDIR,
	TOVARI_MAC_FILE_RMDIR,
	TOVARI_MAC_FILE_MKFIFO,
	TOVARI_MAC_FILE_MKSOCK,
	TOVARI_MAC_FILE_TRUNCATE,
	TOVARI_MAC_FILE_SYMLINK,
	TOVARI_MAC_FILE_MKBLOCK,
	TOVARI_MAC_FILE_MKCHAR,
	TOVARI_MAC_FILE_LINK,
	TOVARI_MAC_FILE_RENAME,
	TOVARI_MAC_FILE_CHMOD,
	TOVARI_MAC_FILE_CHOWN,
	TOVARI_MAC_FILE_CHGRP,
	TOVARI_MAC_FILE_IOCTL,
	TOVARI_MAC_FILE_CHROOT,
	TOVARI_MAC_FILE_MOUNT,
	TOVARI_MAC_FILE_UMOUNT,
	TOVARI_MAC_FILE_PIVOT_ROOT,
	TOVARI_MAC_NETWORK_INET_STREAM_BIND,
	TOVARI_MAC_NETWORK_INET_STREAM_LISTEN,
	TOVARI_MAC_NETWORK_INET_STREAM_CONNECT,
	TOVARI_MAC_NETWORK_INET_DGRAM_BIND,
	TOVARI_MAC_NETWORK_INET_DGRAM_SEND,
	TOVARI_MAC_NETWORK_INET_RAW_BIND,
	TOVARI_MAC_NETWORK_INET_RAW_SEND,
	TOVARI_MAC_NETWORK_UNIX_STREAM_BIND,
	TOVARI_MAC_NETWORK_UNIX_STREAM_LISTEN,
	TOVARI_MAC_NETWORK_UNIX_STREAM_CONNECT,
	TOVARI_MAC_NETWORK_UNIX_DGRAM_BIND,
	TOVARI_MAC_NETWORK_UNIX_DGRAM_SEND,
	TOVARI_MAC_NETWORK_UNIX_SEQPACKET_BIND,
	TOVARI_MAC_NETWORK_UNIX_SEQPACKET_LISTEN,
	TOVARI_MAC_NETWORK_UNIX_SEQPACKET_CONNECT,
	TOVARI_MAC_ENVIRON,
	TOVARI_MAX_MAC_INDEX
};

// Category slots follow the operation slots. With 39 operations, file is slot 39, network 40 and
// misc 41, which gives 42 slots in all.
enum tovari_mac_category_index {
	TOVARI_MAC_CATEGORY_FILE,
	TOVARI_MAC_CATEGORY_NETWORK,
	TOVARI_MAC_CATEGORY_MISC,
	TOVARI_MAX_MAC_CATEGORY_INDEX
};

// The mode is kept in the low bits of a configuration byte, under the log flags below, and also
// indexes tovari_mode.
enum tovari_mode_index {
	TOVARI_CONFIG_DISABLED,
	TOVARI_CONFIG_LEARNING,
	TOVARI_CONFIG_PERMISSIVE,
	TOVARI_CONFIG_ENFORCING,
	TOVARI_CONFIG_MAX_MODE
};
// The two log flags lie above the mode bits, so one byte holds both: enforcing with both logs is 3
// + 64 + 128 = 195.
#define TOVARI_CONFIG_WANT_REJECT_LOG 64
#define TOVARI_CONFIG_WANT_GRANT_LOG 128
// Marks a slot that has no setting of its own. It cannot be mistaken for a real one, because its
// low three bits are 7 and the highest mode is 3.
#define TOVARI_CONFIG_USE_DEFAULT 255

// Index into pref of a profile; a profile line sets these as max_audit_log and max_learning_entry.
enum tovari_pref_index { TOVARI_PREF_MAX_AUDIT_LOG, TOVARI_PREF_MAX_LEARNING_ENTRY, TOVARI_MAX_PREF };

// Index into both tovari_memory_used and tovari_memory_quota, so usage and limit of one kind share
// a position.
enum tovari_memory_stat_type { TOVARI_MEMORY_POLICY, TOVARI_MEMORY_AUDIT, TOVARI_MEMORY_QUERY, TOVARI_MAX_MEMORY_STAT };

enum tovari_policy_stat_type {
	TOVARI_STAT_POLICY_UPDATES,
	TOVARI_STAT_POLICY_LEARNING,
	TOVARI_STAT_POLICY_PERMISSIVE,
	TOVARI_STAT_POLICY_ENFORCING,
	TOVARI_MAX_POLICY_STAT
};

enum tovari_domain_info_flags_index { TOVARI_DIF_QUOTA_WARNED, TOVARI_DIF_TRANSITION_FAILED, TOVARI_MAX_DOMAIN_INFO_FLAGS };

// Kept as type in tovari_io_buffer and given to tovari_open_control, which takes it as a u8.
enum tovari_securityfs_interface_index {
	TOVARI_DOMAINPOLICY,
	TOVARI_EXCEPTIONPOLICY,
	TOVARI_PROCESS_STATUS,
	TOVARI_STAT,
	TOVARI_AUDIT,
	TOVARI_VERSION,
	TOVARI_PROFILE,
	TOVARI_QUERY,
	TOVARI_MANAGER,
};

/* The config slots of a profile: one per operation, then one per category. */
#define TOVARI_MAX_CONFIG ((int)TOVARI_MAX_MAC_INDEX + (int)TOVARI_MAX_MAC_CATEGORY_INDEX)
// Profile numbers run from 0 to 255, just what the u8 profile of a domain can hold. A larger count
// would need wider fields in the domain and the request as well.
#define TOVARI_MAX_PROFILES 256
// Sizes both the acl_group array of a namespace and the bitmap in a domain, which has one bit per
// group. The u8 acl_group_index of the reader also relies on 256 as the upper limit.
#define TOVARI_MAX_ACL_GROUPS 256
#define TOVARI_EXEC_TMPSIZE 4096
// A third state for is_deleted beside 0 for live and 1 for marked. It is nonzero, so a test for
// live records skips it too.
#define TOVARI_GC_IN_PROGRESS -1

// Common start of the exception policy records. tovari_update_policy receives a pointer to this
// head and the size of the whole record, so the head has to stay the first member.
struct tovari_acl_head {
	struct list_head list;
	// Signed because it must hold TOVARI_GC_IN_PROGRESS, -1, as well as 0 and 1; a bool would turn
	// -1 into 1.
	s8 is_deleted;
};

// Common start of the records that several rules can share: names, groups and conditions. They are
// counted by users instead of being marked as deleted.
struct tovari_shared_acl_head {
	struct list_head list;
	atomic_t users;
};

// A name with facts derived from it. tovari_fill_path_info must run whenever name changes, since
// nothing else keeps the other fields in step. For "/tmp/\*" the literal prefix const_len is 5,
// is_patterned is true and is_dir is false, because the text does not end in a slash.
struct tovari_path_info {
	const char *name;
	u32 hash;
	u16 const_len;
	bool is_dir;
	bool is_patterned;
};

// A shared name. Callers hold a pointer to entry, while the count sits in head beside it, so
// tovari_put_name must be given a name that came from tovari_get_name and not a tovari_path_info
// built on the stack.
struct tovari_name {
	struct tovari_shared_acl_head head;
	struct tovari_path_info entry;
};

struct tovari_group;

// A plain struct in spite of its name: the operand is either one name or a group of names, and
// having both pointers lets the one that is set tell which form it is.
struct tovari_name_union {
	const struct tovari_path_info *filename;
	struct tovari_group *group;
};

// An inclusive range from values[0] to values[1]; a single number has both equal, so "8" is 8 to
// 8. The radix is kept for each bound and takes part in telling two rules apart.
struct tovari_number_union {
	unsigned long values[2];
	struct tovari_group *group;
	u8 value_type[2];
};

// The lower address is ip[0] and the upper ip[1]. Four 32-bit words have room for IPv6, and one
// would do for IPv4. In network byte order the most significant byte comes first, so comparing
// bytes from the start orders addresses correctly.
struct tovari_ipaddr_union {
	__be32 ip[2][4];
	struct tovari_group *group;
	bool is_ipv6;
};

// The group has no field for its kind. What member_list holds, path, number or address members,
// follows from which group_list the group is on, so a walker must know that before converting an
// element.
struct tovari_group {
	struct tovari_shared_acl_head head;
	const struct tovari_path_info *group_name;
	struct list_head member_list;
};

struct tovari_path_group {
	struct tovari_acl_head head;
	const struct tovari_path_info *member_name;
};

// Uses the operand type of the rules, so a member can be a range and keeps its radix when it is
// printed.
struct tovari_number_group {
	struct tovari_acl_head head;
	struct tovari_number_union number;
};

struct tovari_address_group {
	struct tovari_acl_head head;
	struct tovari_ipaddr_union address;
};

/* Operand codes of a condition clause: the keywords first, in the order
 * of tovari_condition_keyword, then the operands read from the arrays. */
enum tovari_conditions_index {
	// This first value must stay 0, since the codes double as indexes into
	// tovari_condition_keyword.
	TOVARI_COND_TASK_UID,
	TOVARI_COND_TASK_EUID,
	TOVARI_COND_TASK_SUID,
	TOVARI_COND_TASK_FSUID,
	TOVARI_COND_TASK_GID,
	TOVARI_COND_TASK_EGID,
	TOVARI_COND_TASK_SGID,
	TOVARI_COND_TASK_FSGID,
	TOVARI_COND_TASK_PID,
	TOVARI_COND_TASK_PPID,
	TOVARI_COND_EXEC_ARGC,
	TOVARI_COND_EXEC_ENVC,
	TOVARI_COND_TYPE_IS_SOCKET,
	TOVARI_COND_TYPE_IS_SYMLINK,
	TOVARI_COND_TYPE_IS_FILE,
	TOVARI_COND_TYPE_IS_BLOCK_DEV,
	TOVARI_COND_TYPE_IS_DIRECTORY,
	TOVARI_COND_TYPE_IS_CHAR_DEV,
	TOVARI_COND_TYPE_IS_FIFO,
	TOVARI_COND_MODE_SETUID,
	TOVARI_COND_MODE_SETGID,
	TOVARI_COND_MODE_STICKY,
	TOVARI_COND_MODE_OWNER_READ,
	TOVARI_COND_MODE_OWNER_WRITE,
	TOVARI_COND_MODE_OWNER_EXECUTE,
	TOVARI_COND_MODE_GROUP_READ,
	TOVARI_COND_MODE_GROUP_WRITE,
	TOVARI_COND_MODE_GROUP_EXECUTE,
	TOVARI_COND_MODE_OTHERS_READ,
	TOVARI_COND_MODE_OTHERS_WRITE,
	TOVARI_COND_MODE_OTHERS_EXECUTE,
	TOVARI_COND_EXEC_REALPATH,
	TOVARI_COND_SYMLINK_TARGET,
	// The path1 and path2 runs list the same nine attributes in the same order, and the two parent
	// runs further down the same four. A parent has no device or type operands.
	TOVARI_COND_PATH1_UID,
	TOVARI_COND_PATH1_GID,
	TOVARI_COND_PATH1_INO,
	TOVARI_COND_PATH1_MAJOR,
	TOVARI_COND_PATH1_MINOR,
	TOVARI_COND_PATH1_PERM,
	TOVARI_COND_PATH1_TYPE,
	TOVARI_COND_PATH1_DEV_MAJOR,
	TOVARI_COND_PATH1_DEV_MINOR,
	TOVARI_COND_PATH2_UID,
	TOVARI_COND_PATH2_GID,
	TOVARI_COND_PATH2_INO,
	TOVARI_COND_PATH2_MAJOR,
	TOVARI_COND_PATH2_MINOR,
	TOVARI_COND_PATH2_PERM,
	TOVARI_COND_PATH2_TYPE,
	TOVARI_COND_PATH2_DEV_MAJOR,
	TOVARI_COND_PATH2_DEV_MINOR,
	TOVARI_COND_PATH1_PARENT_UID,
	TOVARI_COND_PATH1_PARENT_GID,
	TOVARI_COND_PATH1_PARENT_INO,
	TOVARI_COND_PATH1_PARENT_PERM,
	TOVARI_COND_PATH2_PARENT_UID,
	TOVARI_COND_PATH2_PARENT_GID,
	TOVARI_COND_PATH2_PARENT_INO,
	TOVARI_COND_PATH2_PARENT_PERM,
	// Codes below this, 0 to 58, are keywords and have a text in the table. The four after it, 60
	// to 63, have none, and this value itself is no operand.
	TOVARI_MAX_CONDITION_KEYWORD,
	TOVARI_NUMBER_UNION,
	TOVARI_NAME_UNION,
	TOVARI_ARGV_ENTRY,
	TOVARI_ENVP_ENTRY,
};
// Stops the build when a keyword is added or removed, as a reminder that the keyword table has to
// change with it.
static_assert(TOVARI_MAX_CONDITION_KEYWORD == 59 && TOVARI_ENVP_ENTRY == 63);

// The automatic choice is 0, so a zeroed condition leaves the decision to the profile settings.
enum tovari_grant_log { TOVARI_GRANTLOG_AUTO, TOVARI_GRANTLOG_NO, TOVARI_GRANTLOG_YES };

// Header of a single allocation with five arrays behind it. sizeof covers the header alone, so
// copying or allocating by it would lose the clauses. The counts fix where the arrays start, so
// they must be final before tovari_condition_layout is used and must not change while the arrays
// are in use.
struct tovari_condition {
	struct tovari_shared_acl_head head;
	u32 size;
	u16 condc;
	u16 numbers_count;
	u16 names_count;
	u16 argc;
	u16 envc;
	u8 grant_log;
	// A shared name, counted on its own and not stored inside this allocation.
	const struct tovari_path_info *transit;
};

/* One clause of a condition: operand codes and the operator. */
struct tovari_condition_element {
	// A code above TOVARI_MAX_CONDITION_KEYWORD means that the operand lies in one of the arrays.
	// The clause has no room for an index, so operands have to be taken in the order in which the
	// parser stored them.
	u8 left;
	u8 right;
	bool equals;
};

// One test of a program argument: "exec.argv[0]=x" has index 0 and value x, and is_not turns the
// comparison round.
struct tovari_argv {
	unsigned long index;
	const struct tovari_path_info *value;
	bool is_not;
};

// Found by variable name instead of position, because the environment of a program has no fixed
// order.
struct tovari_envp {
	const struct tovari_path_info *name;
	const struct tovari_path_info *value;
	bool is_not;
};

/* Where the five arrays after a condition's header start. The clause
 * array is padded to the alignment of the operand arrays after it. */
struct tovari_condition_arrays {
	struct tovari_condition_element *condp;
	struct tovari_number_union *numbers;
	struct tovari_name_union *names;
	struct tovari_argv *argv;
	struct tovari_envp *envp;
};

// Size of the clause array rounded up to the alignment of the numbers. A clause is 3 bytes, so
// with an alignment of 8 three clauses take 9 bytes and give 16, while no clauses give 0. Code
// that computes the allocation size must use this too, or the last array would run past its end.
static inline size_t tovari_condition_elements_size(u16 condc)
{
	const size_t align = alignof(struct tovari_number_union);

	// Adding align - 1 and clearing the low bits rounds up, which works because an alignment is a
	// power of two.
	return (condc * sizeof(struct tovari_condition_element) + align - 1) & ~(align - 1);
}

// Finds each array from the end of the one before it. With two clauses and one number on a 64-bit
// machine, the clauses take 6 bytes padded to 8 and the number takes 32, so the names start 40
// bytes after the header.
static inline struct tovari_condition_arrays tovari_condition_layout(const struct tovari_condition *cond)
{
	struct tovari_condition_arrays a;

	// One past the header is the first byte behind it. The cast drops const, so the same function
	// serves the code that fills the arrays; readers of a published condition must not write
	// through the result.
	a.condp = (struct tovari_condition_element *)(cond + 1);
	a.numbers = (struct tovari_number_union *)((char *)a.condp + tovari_condition_elements_size(cond->condc));
	// From here on no padding is needed: the element types contain pointers or longs, so the end
	// of one array is aligned for the next.
	a.names = (struct tovari_name_union *)(a.numbers + cond->numbers_count);
	a.argv = (struct tovari_argv *)(a.names + cond->names_count);
	a.envp = (struct tovari_envp *)(a.argv + cond->argc);
	return a;
}

// Common start of every rule in a domain or ACL group list. tovari_update_domain takes a pointer
// to it with the size of the full record, so it must remain the first member. type decides what
// the outer record is.
struct tovari_acl_info {
	struct list_head list;
	struct tovari_condition *cond;
	// Nonzero takes the rule out of force while it stays linked, so a reader that is already on it
	// can still go on to the next.
	s8 is_deleted;
	u8 type;
};

// One record serves all operations granted on the same name. Adding a rule sets bits in perm and
// deleting clears them; when no bit is left the record itself is marked as deleted.
struct tovari_path_acl {
	struct tovari_acl_info head;
	u16 perm;
	struct tovari_name_union name;
};

struct tovari_path2_acl {
	struct tovari_acl_info head;
	u8 perm;
	struct tovari_name_union name1;
	struct tovari_name_union name2;
};

// The number takes part in the identity of the rule, so two modes for one directory are two
// records, even where just the radix differs.
struct tovari_path_number_acl {
	struct tovari_acl_info head;
	u8 perm;
	struct tovari_name_union name;
	struct tovari_number_union number;
};

// Mode, major and minor are separate ranges, so one rule can cover a span of devices.
struct tovari_mkdev_acl {
	struct tovari_acl_info head;
	u8 perm;
	struct tovari_name_union name;
	struct tovari_number_union mode;
	struct tovari_number_union major;
	struct tovari_number_union minor;
};

// Has no perm mask because mounting is a single operation, so deleting the rule removes the whole
// record.
struct tovari_mount_acl {
	struct tovari_acl_info head;
	struct tovari_name_union dev_name;
	struct tovari_name_union dir_name;
	struct tovari_name_union fs_type;
	struct tovari_number_union flags;
};

// protocol is the first index of tovari_inet2mac and the bits in perm use the second. Rules with
// equal protocol, address and port share a record and differ by their bits.
struct tovari_inet_acl {
	struct tovari_acl_info head;
	u8 protocol;
	u8 perm;
	struct tovari_ipaddr_union address;
	struct tovari_number_union port;
};

struct tovari_unix_acl {
	struct tovari_acl_info head;
	u8 protocol;
	u8 perm;
	struct tovari_name_union name;
};

// Holds the variable name alone; a rule written with a value, such as "A=B", is refused.
struct tovari_env_acl {
	struct tovari_acl_info head;
	const struct tovari_path_info *env;
};

struct tovari_task_acl {
	struct tovari_acl_info head;
	const struct tovari_path_info *domainname;
};

struct tovari_transition_control {
	struct tovari_acl_head head;
	u8 type;
	bool is_last_name;
	const struct tovari_path_info *domainname;
	const struct tovari_path_info *program;
};

struct tovari_aggregator {
	struct tovari_acl_head head;
	const struct tovari_path_info *original_name;
	const struct tovari_path_info *aggregated_name;
};

struct tovari_manager {
	struct tovari_acl_head head;
	const struct tovari_path_info *manager;
};

struct tovari_preference {
	u32 learning_max_entry;
	bool enforcing_verbose;
	bool learning_verbose;
	bool permissive_verbose;
};

// config has the operation slots first and the category slots after them, and default_config
// stands outside the array. A fresh profile has the default 192, both log flags with mode
// disabled, and a learning limit of 2048 entries.
struct tovari_profile {
	const struct tovari_path_info *comment;
	u8 default_config;
	u8 config[TOVARI_MAX_CONFIG];
	u32 pref[TOVARI_MAX_PREF];
};

// Holds a policy of its own: profiles, groups, exception records and ACL groups. The list heads
// need initialising before anything is added, which is the work of tovari_init_policy_namespace.
struct tovari_policy_namespace {
	// A slot stays null until a line first names that profile; tovari_profile hides this from
	// callers by giving them a usable record in any case.
	struct tovari_profile *profile_ptr[TOVARI_MAX_PROFILES];
	struct list_head group_list[TOVARI_MAX_GROUP];
	struct list_head policy_list[TOVARI_MAX_POLICY];
	struct list_head acl_group[TOVARI_MAX_ACL_GROUPS];
	struct list_head namespace_list;
	u32 profile_version;
	const char *name;
};

struct tovari_domain_info {
	struct list_head list;
	struct list_head acl_info_list;
	const struct tovari_path_info *domainname;
	struct tovari_policy_namespace *ns;
	// One bit per ACL group. 256 bits take 4 longs on a 64-bit machine and 8 on a 32-bit one, so
	// the size must be computed from the type.
	unsigned long group[TOVARI_MAX_ACL_GROUPS / (8 * sizeof(unsigned long))];
	u8 profile;
	bool is_deleted;
	bool flags[TOVARI_MAX_DOMAIN_INFO_FLAGS];
	// Counts the users of the domain apart from its place on the list, since a domain marked as
	// deleted may still be in use.
	atomic_t users;
};

// State of one policy line while it is parsed. data is a cursor that each token or operand moves
// forward, so parsers must be called in the order of the words. list is where the finished rule
// goes, and is_delete says whether it is added or taken away.
struct tovari_acl_param {
	char *data;
	struct list_head *list;
	struct tovari_policy_namespace *ns;
	bool is_delete;
};

struct tovari_time {
	u16 year;
	u8 month, day, hour, min, sec;
};

// The parent of an object stands directly after it, so adding 1 to the index of path1 or path2
// gives its parent.
enum tovari_path_stat_index { TOVARI_PATH1, TOVARI_PATH1_PARENT, TOVARI_PATH2, TOVARI_PATH2_PARENT, TOVARI_MAX_PATH_STAT };

/* The attributes of one object that conditions and audit records read. */
struct tovari_mini_stat {
	kuid_t uid;
	kgid_t gid;
	ino_t ino;
	umode_t mode;
	dev_t dev;
	dev_t rdev;
};

// The attributes are collected by tovari_get_attributes when a condition or audit record needs
// them. stat[i] means something only while stat_valid[i] is set. Both paths are borrowed from the
// caller.
struct tovari_obj_info {
	bool validate_done;
	bool stat_valid[TOVARI_MAX_PATH_STAT];
	const struct path *path1;
	const struct path *path2;
	struct tovari_mini_stat stat[TOVARI_MAX_PATH_STAT];
	const struct tovari_path_info *symlink_target;
};

/* The last argument page looked at during one execution check, and the
 * copy of it. */
struct tovari_page_dump {
	struct page *page;
	char *data;
};

// Declared ahead because the two records refer to each other: a request points to its execution,
// and the execution contains a request by value, so the request must be defined first.
struct tovari_execve;

// One access check on its way through the module. The caller fills param and param_type,
// tovari_check_acl walks the rules and leaves its verdict in granted, and the supervisor takes the
// same record to log or decide.
struct tovari_request_info {
	struct tovari_obj_info *obj;
	struct tovari_execve *ee;
	struct tovari_domain_info *domain;
	// The members share storage, so reading any but the one named by param_type gives garbage.
	union {
		struct {
			const struct tovari_path_info *filename;
			const struct tovari_path_info *matched_path;
			u8 operation;
		} path;
		struct {
			const struct tovari_path_info *filename1;
			const struct tovari_path_info *filename2;
			u8 operation;
		} path2;
		struct {
			const struct tovari_path_info *filename;
			unsigned int mode, major, minor;
			u8 operation;
		} mkdev;
		struct {
			const struct tovari_path_info *filename;
			unsigned long number;
			u8 operation;
		} path_number;
		struct {
			const struct tovari_path_info *name;
		} environ;
		struct {
			// Borrowed from the caller, in network byte order. is_ipv6 tells whether one word or
			// four may be read.
			const __be32 *address;
			u16 port;
			u8 protocol;
			u8 operation;
			bool is_ipv6;
		} inet_network;
		struct {
			const struct tovari_path_info *address;
			u8 protocol;
			u8 operation;
		} unix_network;
		struct {
			const struct tovari_path_info *type;
			const struct tovari_path_info *dir;
			const struct tovari_path_info *dev;
			unsigned long flags;
			int need_dev;
		} mount;
		struct {
			const struct tovari_path_info *domainname;
		} task;
	} param;
	struct tovari_acl_info *matched_acl;
	u8 param_type;
	// Starts false in a zeroed request, so a walk that finds no matching rule refuses.
	bool granted;
	u8 retry;
	u8 profile;
	u8 mode;
	u8 type;
};

// Keeps the request, its object attributes and the page copy together for one program start, so
// they live exactly as long as the check.
struct tovari_execve {
	struct tovari_request_info r;
	struct tovari_obj_info obj;
	struct korvu_binprm *bprm;
	const struct tovari_path_info *transition;
	struct tovari_page_dump dump;
	char *tmp;
};

struct tovari_task {
	struct tovari_domain_info *domain_info;
	struct tovari_domain_info *old_domain_info;
};

/* The open-file buffer of a control file. */
struct tovari_io_buffer {
	// These three are chosen when the file is opened, and the engine then works through them
	// without knowing which policy file it serves.
	void (*read)(struct tovari_io_buffer *);
	int (*write)(struct tovari_io_buffer *);
	__poll_t (*poll)(struct file *file, struct poll_table_struct *wait);
	// Serialises calls on one open file, since the buffers and cursors below carry over from call
	// to call.
	struct mutex io_sem;
	char __user *read_user_buf;
	size_t read_user_buf_avail;
	// Where the output stopped. A policy can be longer than the reader's buffer, so each read call
	// goes on from these cursors. They point into live lists, and that is why the collector must
	// not free a record an open file refers to.
	struct {
		struct list_head *ns;
		struct list_head *domain;
		struct list_head *group;
		struct list_head *acl;
		size_t avail;
		unsigned int step;
		unsigned int query_index;
		u16 index;
		u16 cond_index;
		u8 acl_group_index;
		u8 cond_step;
		u8 bit;
		u8 w_pos;
		bool eof;
		bool print_this_domain_only;
		bool print_transition_related_only;
		bool print_cond_part;
		// Strings waiting to be copied out. Only the pointers are stored, so a queued string must
		// stay valid until it has been flushed.
		const char *w[64];
	} r;
	// What earlier lines selected stays here for later ones, since a rule line does not repeat its
	// namespace or domain.
	struct {
		struct tovari_policy_namespace *ns;
		struct tovari_domain_info *domain;
		size_t avail;
		bool is_delete;
	} w;
	char *read_buf;
	size_t readbuf_size;
	char *write_buf;
	size_t writebuf_size;
	enum tovari_securityfs_interface_index type;
	u8 users;
	struct list_head list;
};

extern "C" {

extern struct list_head tovari_namespace_list;
extern struct tovari_policy_namespace tovari_kernel_namespace;
extern struct list_head tovari_domain_list;
extern struct tovari_domain_info tovari_kernel_domain;
extern struct list_head tovari_condition_list;
// Hash buckets of the shared names; the index has to be reduced below 256.
extern struct list_head tovari_name_list[256];
extern struct mutex tovari_policy_lock;
extern struct srcu_struct tovari_ss;
// Indexed by tovari_memory_stat_type, like the quota array after it.
extern unsigned int tovari_memory_used[TOVARI_MAX_MEMORY_STAT];
extern unsigned int tovari_memory_quota[TOVARI_MAX_MEMORY_STAT];
extern bool tovari_policy_loaded;
extern bool tovari_namespace_enabled;
extern bool tovari_manage_by_non_root;
extern int tovari_enabled;

// Has TOVARI_MAX_CONFIG texts, operations and then categories, so a position found here is also
// the slot in config.
extern const char *const tovari_mac_keywords[TOVARI_MAX_CONFIG];
extern const char *const tovari_category_keywords[TOVARI_MAX_MAC_CATEGORY_INDEX];
extern const char *const tovari_path_keyword[TOVARI_MAX_PATH_OPERATION];
extern const char *const tovari_mode[TOVARI_CONFIG_MAX_MODE];
extern const u8 tovari_index2category[TOVARI_MAX_MAC_INDEX];
// The four tables ending in 2mac turn a rule's operation into a profile slot. The mapping is not
// one to one: read, write and append are separate permissions, but the slots have a single open
// entry.
extern const u8 tovari_p2mac[TOVARI_MAX_PATH_OPERATION];
extern const u8 tovari_pp2mac[TOVARI_MAX_PATH2_OPERATION];
extern const u8 tovari_pn2mac[TOVARI_MAX_PATH_NUMBER_OPERATION];
extern const u8 tovari_pnnn2mac[TOVARI_MAX_MKDEV_OPERATION];
extern const char *const tovari_transition_type[TOVARI_MAX_TRANSITION_TYPE];

/* Policy model and memory. */
void tovari_init_policy_namespace(struct tovari_policy_namespace *ns);
// The put calls give back one reference taken by the matching get call. The pointer must not be
// used afterwards.
void tovari_put_name(const struct tovari_path_info *name);
void tovari_put_group(struct tovari_group *group);
void tovari_put_condition(struct tovari_condition *cond);
// Returns the SRCU index that tovari_read_unlock needs back. Pointers to policy records found in
// between hold good only until that unlock, unless a reference was taken.
int tovari_read_lock(void);
void tovari_read_unlock(int idx);
bool tovari_memory_ok(void *ptr);
void tovari_warn_oom(const char *function);
void *tovari_commit_ok(void *data, unsigned int size);
const struct tovari_path_info *tovari_get_name(const char *name);
struct tovari_group *tovari_get_group(struct tovari_acl_param *param, u8 idx);
// Must run before names or domains are used, and a single time; the tests guard it with a flag.
void tovari_mm_init(void);
void tovari_memory_free(void *ptr);

/* Words, patterns and parsing. */
bool tovari_correct_word(const char *string);
// The forms ending in 2 take a length, for text that is not terminated where the word ends.
bool tovari_correct_word2(const char *string, size_t len);
bool tovari_correct_path(const char *filename);
bool tovari_correct_path2(const char *filename, size_t len);
bool tovari_domain_def(const unsigned char *buffer);
bool tovari_correct_domain(const unsigned char *domainname);
void tovari_fill_path_info(struct tovari_path_info *ptr);
bool tovari_path_matches_pattern(const struct tovari_path_info *filename, const struct tovari_path_info *pattern);
// Takes end pointers so that one component of a longer path can be compared without copying it
// out.
bool tovari_file_matches_pattern(const char *filename, const char *filename_end, const char *pattern,
				 const char *pattern_end);
// Cuts the next word from the line in place, so the result points into the caller's buffer and
// must not be freed.
char *tovari_read_token(struct tovari_acl_param *param);
bool tovari_str_starts(char **src, const char *find);
bool tovari_permstr(const char *string, const char *keyword);
void tovari_normalize_line(unsigned char *buffer);
// Returns the radix, or TOVARI_VALUE_TYPE_INVALID when there is no number, and moves the text
// pointer past the digits.
u8 tovari_parse_ulong(unsigned long *result, char **str);
void tovari_print_ulong(char *buffer, int buffer_len, unsigned long value, u8 type);
bool tovari_parse_number_union(struct tovari_acl_param *param, struct tovari_number_union *ptr);
bool tovari_parse_name_union(struct tovari_acl_param *param, struct tovari_name_union *ptr);
bool tovari_compare_number_union(unsigned long value, const struct tovari_number_union *ptr);
// Returns the name that matched instead of a plain yes, so that a caller can learn which group
// member it was.
const struct tovari_path_info *tovari_compare_name_union(const struct tovari_path_info *name,
							  const struct tovari_name_union *ptr);
void tovari_put_number_union(struct tovari_number_union *ptr);
void tovari_put_name_union(struct tovari_name_union *ptr);
const struct tovari_path_info *tovari_get_domainname(struct tovari_acl_param *param);
struct tovari_domain_info *tovari_find_domain(const char *domainname);
int tovari_get_mode(const struct tovari_policy_namespace *ns, u8 profile, u8 index);
int tovari_init_request_info(struct tovari_request_info *r, struct tovari_domain_info *domain, u8 index);
bool tovari_domain_quota_is_ok(struct tovari_request_info *r);
void tovari_convert_time(time64_t time64, struct tovari_time *stamp);
// The result is newly allocated and is the caller's to free. Null input gives null.
char *tovari_encode(const char *str);
char *tovari_encode2(const char *str, int str_len);
char *tovari_get_exe(void);

/* Conditions. */
extern const char *const tovari_condition_keyword[TOVARI_MAX_CONDITION_KEYWORD];
struct tovari_condition *tovari_get_condition(struct tovari_acl_param *param);
bool tovari_condition(struct tovari_request_info *r, const struct tovari_condition *cond);
void tovari_get_attributes(struct tovari_obj_info *obj);
bool tovari_dump_page(struct korvu_binprm *bprm, unsigned long pos, struct tovari_page_dump *dump);
const struct tovari_path_info *tovari_get_dqword(char *start);
bool tovari_encode_byte(char *buf, int *len, int limit, unsigned char c);

/* Groups. */
const struct tovari_path_info *tovari_path_matches_group(const struct tovari_path_info *pathname,
							  const struct tovari_group *group);
// Takes a range; a single number is passed as both min and max.
bool tovari_number_matches_group(unsigned long min, unsigned long max, const struct tovari_group *group);
int tovari_write_group(struct tovari_acl_param *param, u8 type);

/* Rule insertion and lookup. */
int tovari_update_domain(struct tovari_acl_info *new_entry, int size, struct tovari_acl_param *param,
			 bool (*check_duplicate)(const struct tovari_acl_info *, const struct tovari_acl_info *),
			 bool (*merge_duplicate)(struct tovari_acl_info *, struct tovari_acl_info *, bool));
// Has no merge callback, unlike the domain form, because the records built on tovari_acl_head
// carry no permission bits to combine.
int tovari_update_policy(struct tovari_acl_head *new_entry, int size, struct tovari_acl_param *param,
			 bool (*check_duplicate)(const struct tovari_acl_head *, const struct tovari_acl_head *));
// The callback judges one entry and must suit the param_type of the request; the outcome is left
// in r->granted.
void tovari_check_acl(struct tovari_request_info *r,
		      bool (*check_entry)(struct tovari_request_info *, const struct tovari_acl_info *));

/* Profiles. */
struct tovari_profile *tovari_profile(const struct tovari_policy_namespace *ns, u8 profile);
// Returns 0 or a negative error. A refused line may still have created its profile with default
// settings, as the number is read first.
int tovari_write_profile(struct tovari_io_buffer *head);
void tovari_read_profile(struct tovari_io_buffer *head);
void tovari_check_profile(void);
int tovari_find_yesno(const char *string, const char *find);

/* Supervisor and audit log. */
int tovari_supervisor(struct tovari_request_info *r, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void tovari_write_log(struct tovari_request_info *r, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void tovari_write_log2(struct tovari_request_info *r, int len, const char *fmt, va_list args);
char *tovari_init_log(struct tovari_request_info *r, int len, const char *fmt, va_list args);
void tovari_read_log(struct tovari_io_buffer *head);
__poll_t tovari_poll_log(struct file *file, struct poll_table_struct *wait);
void tovari_read_query(struct tovari_io_buffer *head);
int tovari_write_answer(struct tovari_io_buffer *head);
__poll_t tovari_poll_query(struct file *file, struct poll_table_struct *wait);
void tovari_wake_answer_waiters(void);
extern atomic_t tovari_query_observers;
int tovari_truncate(char *str);

/* The control-file engine. */
int tovari_open_control(const u8 type, struct file *file);
ssize_t tovari_read_control(struct tovari_io_buffer *head, char __user *buffer, const int buffer_len);
ssize_t tovari_write_control(struct tovari_io_buffer *head, const char __user *buffer, const int buffer_len);
__poll_t tovari_poll_control(struct file *file, struct poll_table_struct *wait);
void tovari_close_control(struct tovari_io_buffer *head);
void tovari_io_printf(struct tovari_io_buffer *head, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
bool tovari_flush(struct tovari_io_buffer *head);
void tovari_addprintf(char *buffer, int len, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void tovari_update_stat(const u8 index);
void tovari_set_string(struct tovari_io_buffer *head, const char *string);
// The result tells whether the queued text could be written out; a reader that gets false stops
// and resumes at the next call.
bool tovari_set_lf(struct tovari_io_buffer *head);
void tovari_set_space(struct tovari_io_buffer *head);
void tovari_set_slash(struct tovari_io_buffer *head);
void tovari_print_namespace(struct tovari_io_buffer *head);
void tovari_print_number_union(struct tovari_io_buffer *head, const struct tovari_number_union *ptr);
void tovari_print_name_union(struct tovari_io_buffer *head, const struct tovari_name_union *ptr);
void tovari_notify_gc(struct tovari_io_buffer *head, const bool is_register);

/* The garbage collector. */
int tovari_gc_thread(void *unused);
void tovari_try_to_gc(const enum tovari_policy_id type, struct list_head *element);
void tovari_del_acl(struct list_head *element);
void tovari_del_condition(struct list_head *element);

/* Domain and exception policy files. */
int tovari_write_domain(struct tovari_io_buffer *head);
// The caller chooses the list, so the same parser can serve the rules of a domain and those of an
// ACL group. data must be writable, because tokens are cut from it in place.
int tovari_write_domain2(struct tovari_policy_namespace *ns, struct list_head *list, char *data, const bool is_delete);
int tovari_write_task(struct tovari_acl_param *param);
int tovari_write_exception(struct tovari_io_buffer *head);
void tovari_read_domain(struct tovari_io_buffer *head);
void tovari_read_exception(struct tovari_io_buffer *head);
bool tovari_print_entry(struct tovari_io_buffer *head, struct tovari_acl_info *acl);

/* Domains and transitions. */
int tovari_find_next_domain(struct korvu_binprm *bprm);
int tovari_execute_permission(struct tovari_request_info *r, const struct tovari_path_info *filename);
struct tovari_domain_info *tovari_assign_domain(const char *domainname, const bool transit);
struct tovari_policy_namespace *tovari_assign_namespace(const char *domainname);
// Takes a length because the namespace is the first word of a longer domain name.
struct tovari_policy_namespace *tovari_find_namespace(const char *name, const unsigned int len);
int tovari_write_transition_control(struct tovari_acl_param *param, const u8 type);
int tovari_write_aggregator(struct tovari_acl_param *param);

/* File checks. */
int tovari_write_file(struct tovari_acl_param *param);
int tovari_path_perm(const u8 operation, const struct path *path, const char *target);
int tovari_check_open_permission(struct tovari_domain_info *domain, const struct path *path, const int flag);
int tovari_path2_perm(const u8 operation, const struct path *path1, const struct path *path2);
int tovari_path_number_perm(const u8 type, const struct path *path, unsigned long number);
// dev holds major and minor in one number, while the rules compare them as separate ranges.
int tovari_mkdev_perm(const u8 operation, const struct path *path, const unsigned int mode, unsigned int dev);
int tovari_path_permission(struct tovari_request_info *r, u8 operation, const struct tovari_path_info *filename);
bool tovari_check_path_acl(struct tovari_request_info *r, const struct tovari_acl_info *ptr);

/* Network. */
extern const char *const tovari_proto_keyword[6];
extern const char *const tovari_socket_keyword[TOVARI_MAX_NETWORK_OPERATION];
// Indexed by protocol and then operation. Not every pair has a slot, for example there is none for
// listening on a datagram socket, so callers have to allow for such pairs.
extern const u8 tovari_inet2mac[6][TOVARI_MAX_NETWORK_OPERATION];
extern const u8 tovari_unix2mac[6][TOVARI_MAX_NETWORK_OPERATION];
int tovari_write_inet_network(struct tovari_acl_param *param);
int tovari_write_unix_network(struct tovari_acl_param *param);
bool tovari_parse_ipaddr_union(struct tovari_acl_param *param, struct tovari_ipaddr_union *ptr);
void tovari_print_ip(char *buf, const unsigned int size, const struct tovari_ipaddr_union *ptr);
bool tovari_address_matches_group(const bool is_ipv6, const __be32 *address, const struct tovari_group *group);
int tovari_socket_listen_permission(struct socket *sock);
int tovari_socket_connect_permission(struct socket *sock, struct sockaddr *addr, int addr_len);
int tovari_socket_bind_permission(struct socket *sock, struct sockaddr *addr, int addr_len);
int tovari_socket_sendmsg_permission(struct socket *sock, struct msghdr *msg, int size);

/* Mounts. */
int tovari_mount_permission(const char *dev_name, const struct path *path, const char *type, unsigned long flags,
			    void *data_page);
bool tovari_check_mount_acl(struct tovari_request_info *r, const struct tovari_acl_info *ptr);

/* Miscellaneous. */
int tovari_write_misc(struct tovari_acl_param *param);
int tovari_env_perm(struct tovari_request_info *r, const char *env);

/* Path names. */
char *tovari_realpath_from_path(const struct path *path);
// Resolves the path without following a final symbolic link, which gives the name of the link
// itself and not that of its target.
char *tovari_realpath_nofollow(const char *pathname);

/* Loader and securityfs. */
void tovari_load_policy(const char *filename);
void tovari_load_builtin_policy(void);

/* Hooks. */
struct tovari_domain_info *tovari_domain(void);
struct tovari_task *tovari_task(struct task_struct *task);
int tovari_init(void);
extern struct hvk_blob_sizes tovari_blob_sizes;

} // extern "C"
