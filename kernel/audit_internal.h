/* What the parts of audit share among themselves: the record core, the
 * rule lists and the per-task system-call context. Nothing outside
 * kernel/audit*.cpp and their tests includes this. */
#pragma once

#include <korvu/audit.h>
#include <korvu/list.h>
#include <korvu/capability.h>
#include <korvu/mutex.h>
#include <korvu/path.h>
#include <korvu/rcupdate.h>
#include <korvu/skbuff.h>
#include <korvu/time64.h>
#include <korvu/uidgid.h>
#include <uapi/korvu/audit.h>
#include <uapi/korvu/mqueue.h>
#include <uapi/korvu/socket.h>

struct net;
struct qstr;
struct sk_buff;
struct sock;
struct task_struct;
struct auditd_connection;
struct audit_watch;
struct audit_fsnotify_mark;
struct audit_tree;
struct audit_chunk;
struct vfsmount;

/* The inodes of the directory event a rule is re-made for. */
struct audit_watch_ctx {
	struct inode *dir;
	struct inode *child;
};

/* One record under construction: its netlink message, the producing
 * task's context, and the allocation flags every growth uses. */
struct audit_buffer {
	struct sk_buff *skb;
	struct audit_context *ctx;
	gfp_t gfp_mask;
};

/* The control lock: all control messages run under it; owner lets a
 * record producer see that it runs inside the control path. */
struct audit_ctl_mutex {
	struct mutex lock;
	void *owner;
};

enum audit_state {
	AUDIT_STATE_DISABLED = 0,
	AUDIT_STATE_BUILD = 1,
	AUDIT_STATE_RECORD = 2,
};

enum audit_ctx_kind {
	AUDIT_CTX_UNUSED = 0,
	AUDIT_CTX_SYSCALL = 1,
	AUDIT_CTX_URING = 2,
};

/* The file capabilities of a collected inode, or the sets of a process
 * (effective in place of the file's one bit). */
struct audit_cap_data {
	kernel_cap_t permitted;
	kernel_cap_t inheritable;
	union {
		unsigned int fE;
		kernel_cap_t effective;
	};
	kernel_cap_t ambient;
	kuid_t rootid;
};

/* An auxiliary record kept for the end of the event, newest first. */
struct audit_aux_data {
	struct audit_aux_data *next;
	int type;
};

/* The capabilities an exec gave: the file's, and the process's before
 * and after. */
struct audit_aux_data_bprm_fcaps {
	struct audit_aux_data d;
	struct audit_cap_data fcap;
	unsigned int fcap_ver;
	struct audit_cap_data old_pcap;
	struct audit_cap_data new_pcap;
};

/* Tasks signalled during the event beyond the first, sixteen a block. */
#define AUDIT_AUX_PIDS 16
struct audit_aux_data_pids {
	struct audit_aux_data d;
	pid_t target_pid[AUDIT_AUX_PIDS];
	kuid_t target_auid[AUDIT_AUX_PIDS];
	kuid_t target_uid[AUDIT_AUX_PIDS];
	unsigned int target_sessionid[AUDIT_AUX_PIDS];
	u32 target_sid[AUDIT_AUX_PIDS];
	char target_comm[AUDIT_AUX_PIDS][16];
	int pid_count;
};

/* The name length that says the whole name applies. */
#define AUDIT_NAME_FULL -1
/* The inode number of a name whose inode is not known. */
#define AUDIT_INO_UNSET ((u64)-1)
/* Names an event holds without allocating. */
#define AUDIT_NAMES 5

/* Chunk references an event collected, 31 a block. */
#define AUDIT_TREE_REFS 31
struct audit_tree_refs {
	struct audit_tree_refs *next;
	struct audit_chunk *c[AUDIT_TREE_REFS];
};

/* One name a system call touched, with the inode it led to. */
struct audit_names {
	struct list_head list;
	struct filename *name;
	int name_len;
	bool hidden;
	u64 ino;
	dev_t dev;
	umode_t mode;
	kuid_t uid;
	kgid_t gid;
	dev_t rdev;
	u32 osid;
	struct audit_cap_data fcap;
	unsigned int fcap_ver;
	unsigned char type;
	bool should_free;
};

#define AUDIT_DUMMY_LATE 2

/* The system call a task is in, collected from entry to exit. Touched
 * only by its own task, by fork before the child runs and by exit. */
struct audit_context {
	/* No rule can match the event: nothing is collected, and a record
	 * started during it clears this so that the event follows at exit.
	 * AUDIT_DUMMY_LATE: only the call's number was stored at entry; its
	 * arguments, architecture and time are taken when a record starts. */
	int dummy;
	enum audit_ctx_kind context;
	enum audit_state state;
	enum audit_state current_state;
	unsigned int serial;
	int major;
	int uring_op;
	struct timespec64 ctime;
	unsigned long argv[4];
	long return_code;
	u64 prio;
	int return_valid;
	struct audit_names preallocated_names[AUDIT_NAMES];
	int name_count;
	struct list_head names_list;
	char *filterkey;
	struct path pwd;
	struct audit_tree_refs *trees, *first_trees;
	struct list_head killed_trees;
	int tree_count;
	struct audit_aux_data *aux;
	struct audit_aux_data *aux_pids;
	struct __kernel_sockaddr_storage *sockaddr;
	size_t sockaddr_len;
	pid_t ppid;
	unsigned long personality;
	int arch;
	pid_t target_pid;
	kuid_t target_auid;
	kuid_t target_uid;
	unsigned int target_sessionid;
	u32 target_sid;
	char target_comm[16];
	int type;
	union {
		struct {
			int nargs;
			long args[6];
		} socketcall;
		struct {
			kuid_t uid;
			kgid_t gid;
			umode_t mode;
			u32 osid;
			int has_perm;
			uid_t perm_uid;
			gid_t perm_gid;
			umode_t perm_mode;
			unsigned long qbytes;
		} ipc;
		struct {
			int mqdes;
			struct mq_attr mqstat;
		} mq_getsetattr;
		struct {
			int mqdes;
			int sigev_signo;
		} mq_notify;
		struct {
			int mqdes;
			size_t msg_len;
			unsigned int msg_prio;
			struct timespec64 abs_timeout;
		} mq_sendrecv;
		struct {
			int oflag;
			umode_t mode;
			struct mq_attr attr;
		} mq_open;
		struct {
			pid_t pid;
			struct audit_cap_data cap;
		} capset;
		struct {
			int fd;
			int flags;
		} mmap;
		struct {
			char *name;
		} module;
		struct {
			struct audit_ntp_data ntp_data;
			struct timespec64 tk_injoffset;
		} time;
		struct {
			int argc;
		} execve;
		struct {
			u64 flags;
			u64 mode;
			u64 resolve;
		} openat2;
	};
	int fds[2];
	struct {
		int len;
		char *value;
	} proctitle;
};

/* Comparison operators in their internal numbering. */
enum audit_op {
	Audit_equal = 0,
	Audit_not_equal,
	Audit_bitmask,
	Audit_bittest,
	Audit_lt,
	Audit_gt,
	Audit_le,
	Audit_ge,
	Audit_bad,
};

struct audit_field {
	u32 type;
	union {
		u32 val;
		kuid_t uid;
		kgid_t gid;
		/* A label field: its text, and the modules' compiled form
		 * (NULL while no module accepts the text). Both owned. */
		struct {
			char *hvk_str;
			void *hvk_rule;
		};
	};
	u32 op;
};

/* One rule in kernel form. */
struct audit_krule {
	u32 pflags;
	u32 flags;
	u32 listnr;
	u32 action;
	u32 mask[AUDIT_BITMASK_SIZE];
	u32 buflen;
	u32 field_count;
	char *filterkey;
	struct audit_field *fields;
	struct audit_field *arch_f;
	struct audit_field *inode_f;
	struct audit_watch *watch; /* the watched path, with rlist on its rules */
	struct audit_tree *tree;	 /* the directory tree, with rlist on its rules */
	struct audit_fsnotify_mark *exe; /* the program's mark */
	struct list_head rlist;
	struct list_head list;
	u64 prio;
};

#define AUDIT_LOGINUID_LEGACY 0x1

struct audit_entry {
	struct list_head list;
	struct rcu_head rcu;
	struct audit_krule rule;
};

/* Return validity of a context's return code. */
#define AUDITSC_INVALID 0
#define AUDITSC_SUCCESS 1
#define AUDITSC_FAILURE 2

extern "C" {
extern u32 audit_default;
extern int audit_initialized;
extern u32 audit_failure;
extern u32 audit_rate_limit;
extern u32 audit_backlog_limit;
extern u32 audit_backlog_wait_time;
extern atomic_t audit_lost;
extern atomic_t audit_backlog_wait_time_actual;
extern struct sk_buff_head audit_queue;
extern struct audit_ctl_mutex audit_cmd_mutex;

extern struct list_head audit_filter_list[AUDIT_NR_FILTERS];
/* The same rules in the order they were added, as they are listed. */
extern struct list_head audit_rules_list[AUDIT_NR_FILTERS];
#define AUDIT_INODE_BUCKETS 32
extern struct list_head audit_inode_hash[AUDIT_INODE_BUCKETS];
static inline int audit_hash_ino(u32 ino) { return (int)(ino & (AUDIT_INODE_BUCKETS - 1)); }
int __audit_filter_op(struct task_struct *tsk, struct audit_context *ctx, struct list_head *list,
		      struct audit_names *name, unsigned long op);
void audit_filter_inodes(struct task_struct *tsk, struct audit_context *ctx);
extern struct mutex audit_filter_mutex;
extern int audit_n_rules;
extern int audit_signals;
/* Bit n of word n / 32 set: some exit rule may match call n. */
extern u32 audit_exit_calls[AUDIT_BITMASK_SIZE];

/* The audit family's kernel socket in a namespace. */
struct sock *audit_net_sock(const struct net *net);
void audit_panic(const char *message);
unsigned int audit_serial(void);
void audit_ctl_lock(void);
void audit_ctl_unlock(void);
int auditd_test_task(struct task_struct *task);
void auditd_reset(const struct auditd_connection *ac);
int audit_log_task_context(struct audit_buffer *ab);
void audit_log_session_info(struct audit_buffer *ab);
void audit_log_key(struct audit_buffer *ab, const char *key);
bool audit_string_contains_control(const char *string, size_t len);
void audit_log_n_string(struct audit_buffer *ab, const char *string, size_t slen);
void audit_log_n_untrustedstring(struct audit_buffer *ab, const char *string, size_t len);
struct sk_buff *audit_make_reply(int seq, int type, int done, int multi, const void *payload, int size);
void audit_send_reply(struct sk_buff *request_skb, int seq, int type, int done, int multi,
		      const void *payload, int size);

int audit_comparator(u32 left, u32 op, u32 right);
int audit_uid_comparator(kuid_t left, u32 op, kuid_t right);
int audit_gid_comparator(kgid_t left, u32 op, kgid_t right);
int audit_filter(int msgtype, unsigned int listtype);
/* System-call classes: tested by number. */
int audit_match_class(int cls, unsigned int syscall);
int audit_rule_change(int type, int seq, void *data, size_t datasz);
int audit_list_rules_send(struct sk_buff *request_skb, int seq);
char *audit_unpack_string(void **bufp, size_t *remain, size_t len);
/* The length of a path's directory part with its last slash, trailing
 * slashes ignored; 0 with no directory part. */
int parent_len(const char *path);
/* 0 when the path's last component (behind parentlen bytes, -1: found
 * with parent_len) is dname. */
int audit_compare_dname_path(const struct qstr *dname, const char *path, int parentlen);
void audit_free_rule_rcu(struct rcu_head *head);
/* Converts a wire rule into a new entry or returns an error pointer; the
 * entry is not on any list. */
struct audit_entry *audit_data_to_entry(struct audit_rule_data *data, size_t datasz);
void audit_free_entry(struct audit_entry *e);
/* A copy of a rule for a new watch, or an error pointer. */
struct audit_entry *audit_dupe_rule(struct audit_krule *old, struct audit_watch_ctx *wctx);
/* A rule left the lists, deleted or dropped: the counters and the exit
 * calls' mask follow. Every removal comes through here. */
void audit_rule_unlinked(struct audit_krule *rule);
/* A policy load's copy takes the rule's place among its tree's rules. */
void audit_tree_replace_rule(struct audit_krule *old, struct audit_krule *copy);
/* A compiled subject label field against the current task (1, 0 or the
 * module's error); *sid is fetched at the first call for a rule. */
int audit_match_subj_label(const struct audit_field *f, u32 *sid, bool *have_sid);

/* Watch rules. Callers hold audit_filter_mutex. */
int audit_to_watch(struct audit_krule *krule, char *path, int len, u32 op);
int audit_add_watch(struct audit_krule *krule, struct list_head **list);
void audit_remove_watch_rule(struct audit_krule *krule);
void audit_get_watch(struct audit_watch *watch);
void audit_put_watch(struct audit_watch *watch);
char *audit_watch_path(struct audit_watch *watch);
int audit_watch_compare(struct audit_watch *watch, u64 ino, dev_t dev);

/* Directory trees. The rule calls hold audit_filter_mutex. */
int audit_make_tree(struct audit_krule *rule, char *pathname, u32 op);
void audit_put_tree(struct audit_tree *tree);
int audit_add_tree_rule(struct audit_krule *rule);
int audit_remove_tree_rule(struct audit_krule *rule);
const char *audit_tree_path(struct audit_tree *tree);
int audit_tag_tree(char *old, char *nw);
void audit_trim_trees(void);
void audit_kill_trees(struct audit_context *context);
/* The chunk on the inode, with a reference, or NULL; under RCU. */
struct audit_chunk *audit_tree_lookup(const struct inode *inode);
bool audit_tree_match(struct audit_chunk *chunk, struct audit_tree *tree);
void audit_put_chunk(struct audit_chunk *chunk);
/* The current event's list of trees to kill at its end, or NULL. */
struct list_head *audit_killed_trees(void);

/* Executable marks. */
struct audit_fsnotify_mark *audit_alloc_mark(struct audit_krule *krule, char *pathname, int len,
					     struct audit_watch_ctx *wctx);
void audit_remove_mark(struct audit_fsnotify_mark *mark);
void audit_remove_mark_rule(struct audit_krule *krule);
char *audit_mark_path(struct audit_fsnotify_mark *mark);
int audit_mark_compare(struct audit_fsnotify_mark *mark, u64 ino, dev_t dev);
int audit_exe_compare(struct task_struct *tsk, struct audit_fsnotify_mark *mark);
int audit_dupe_exe(struct audit_krule *n, struct audit_krule *old, struct audit_watch_ctx *wctx);
/* Deletes the rule entry matches; 0 or -ENOENT. */
int audit_del_rule(struct audit_entry *entry);
int audit_filter_rules(struct task_struct *tsk, struct audit_krule *rule, struct audit_context *ctx,
		       struct audit_names *name, enum audit_state *state, bool task_creation);
int audit_compare_uid(kuid_t uid, struct audit_names *name, struct audit_field *f, struct audit_context *ctx);
int audit_compare_gid(kgid_t gid, struct audit_names *name, struct audit_field *f, struct audit_context *ctx);

int audit_log_pid_context(struct audit_context *ctx, pid_t pid, kuid_t auid, kuid_t uid, unsigned int sessionid,
			  u32 sid, char *comm);
int auditsc_get_stamp(struct audit_context *ctx, struct timespec64 *t, unsigned int *serial);
int audit_signal_info_syscall(struct task_struct *t);

/* The text of a record so far, for tests: its payload and its length. */
const char *audit_buffer_text(const struct audit_buffer *ab, size_t *len);
/* Frees a record without queueing it (tests). */
void audit_buffer_free(struct audit_buffer *ab);
/* Makes the record buffer cache; start-up, or a test before its first
 * record. */
void audit_buffer_cache_init(void);
}
