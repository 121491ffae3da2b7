/* What the files of the key service share: the quota records, the search
 * context, the link protocol's steps and the collector's entry points.
 *
 * Lock order: a user's construction mutex, then keyring semaphores (two
 * in address order), then keyring_serialise_link_lock, then
 * key_construction_mutex; key_serial_lock and key_user_lock innermost. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/err.h>
#include <korvu/key.h>
#include <korvu/mutex.h>
#include <korvu/rbtree.h>
#include <korvu/sched.h>
#include <korvu/spinlock.h>
#include <korvu/workqueue.h>

struct cred;
struct keyctl_pkey_params;
struct keyctl_pkey_query;
struct keyctl_dh_params;
struct keyctl_kdf_params;

/* The 32-bit caller's form of the Diffie-Hellman derivation record. */
struct compat_keyctl_kdf_params {
	u32 hashname;
	u32 otherinfo;
	u32 otherinfolen;
	u32 __spare[8];
};

/* One per user id that owns a key. lock guards qnkeys and qnbytes and is
 * taken with interrupts off. */
struct key_user {
	struct rb_node node;
	struct mutex cons_lock;
	spinlock_t lock;
	refcount_t usage;
	atomic_t nkeys;
	atomic_t nikeys;
	kuid_t uid;
	int qnkeys;
	int qnbytes;
};

/* The link set of a keyring: an immutable array, replaced whole under the
 * keyring's write lock and freed after a grace period, so that searches
 * read it under RCU alone. The keyrings come first (nr_keyrings of them),
 * so a nested search visits only keyrings; within each part the links are
 * ordered by index key for a direct lookup by bisection. */
struct keyring_links {
	struct rcu_head rcu;
	unsigned int nr;
	unsigned int nr_keyrings;
	struct key *slot[];
};

/* A prepared change of one keyring's links. */
struct keyring_edit {
	struct keyring_links *links; /* the array to publish */
	unsigned int index;	     /* the slot of the new link */
	struct key *replaced;	     /* the link the new one replaces */
	bool reserved;		     /* 4 bytes were charged for a new slot */
};

/* Search flags. */
#define KEYRING_SEARCH_NO_STATE_CHECK 0x0001
#define KEYRING_SEARCH_DO_STATE_CHECK 0x0002
#define KEYRING_SEARCH_NO_UPDATE_TIME 0x0004
#define KEYRING_SEARCH_NO_CHECK_PERM 0x0008
#define KEYRING_SEARCH_DETECT_TOO_DEEP 0x0010
#define KEYRING_SEARCH_SKIP_EXPIRED 0x0020
#define KEYRING_SEARCH_RECURSE 0x0040

/* How deep a nested search goes. */
#define KEYRING_SEARCH_MAX_DEPTH 6

struct keyring_search_context {
	struct keyring_index_key index_key;
	const struct cred *cred;
	struct key_match_data match_data;
	unsigned flags;
	int (*iterator)(const void *object, void *iterator_data);
	int skipped_ret;
	bool possessed;
	key_ref_t result;
	time64_t now;
};

extern "C" {
extern struct rb_root key_serial_tree;
extern spinlock_t key_serial_lock;
extern struct rb_root key_user_tree;
extern spinlock_t key_user_lock;
extern struct key_user root_key_user;
extern struct mutex key_construction_mutex;
extern struct key_type key_type_dead;
extern struct key_type key_type_request_key_auth;
extern struct key_type *key_gc_dead_keytype;
extern struct mutex key_session_mutex;

struct key_user *key_user_lookup(kuid_t uid);
/* Returns a wiped key's memory to its cache. */
void key_jar_free(struct key *key);
void key_user_put(struct key_user *user);
struct key_type *key_type_lookup(const char *type);
void key_type_put(struct key_type *ktype);
/* The byte and key limits of a user's quota. */
int key_quota_limit_keys(kuid_t uid);
int key_quota_limit_bytes(kuid_t uid);

int __key_link_lock(struct key *keyring, const struct keyring_index_key *index_key);
int __key_move_lock(struct key *l_keyring, struct key *u_keyring, const struct keyring_index_key *index_key);
int __key_link_begin(struct key *keyring, const struct keyring_index_key *index_key, struct keyring_edit *edit);
int __key_link_check_live_key(struct key *keyring, struct key *key);
void __key_link(struct key *keyring, struct key *key, struct keyring_edit *edit);
void __key_link_end(struct key *keyring, const struct keyring_index_key *index_key, struct keyring_edit *edit);
int __key_instantiate_and_link(struct key *key, struct key_preparsed_payload *prep, struct key *keyring,
			       struct key *authkey, struct keyring_edit *edit);

void key_set_index_key(struct keyring_index_key *index_key);
bool key_default_cmp(const struct key *key, const struct key_match_data *match_data);
key_ref_t find_key_to_update(key_ref_t keyring_ref, const struct keyring_index_key *index_key);
struct key *find_keyring_by_name(const char *name, bool uid_keyring);
key_ref_t keyring_search_rcu(key_ref_t keyring_ref, struct keyring_search_context *ctx);
key_ref_t search_cred_keyrings_rcu(struct keyring_search_context *ctx);
key_ref_t search_process_keyrings_rcu(struct keyring_search_context *ctx);
bool lookup_user_key_possessed(const struct key *key, const struct key_match_data *match_data);
void keyring_gc(struct key *keyring, time64_t limit);
void keyring_restriction_gc(struct key *keyring, struct key_type *dead_type);
/* Whether a link to key is to be reaped at time limit. */
bool key_is_dead(const struct key *key, time64_t limit);
/* The number of links of a keyring. */
unsigned long keyring_nr_links(const struct key *keyring);

int look_up_user_keyrings(struct key **_user_keyring, struct key **_user_session_keyring);
struct key *get_user_session_keyring_rcu(const struct cred *cred);
int install_process_keyring_to_cred(struct cred *new_cred);
int install_session_keyring_to_cred(struct cred *cred, struct key *keyring);
long join_session_keyring(const char *name);
void key_change_session_keyring(struct callback_head *twork);
long keyctl_get_persistent(uid_t uid, key_serial_t destid);

void key_schedule_gc(time64_t gc_at);
void key_schedule_gc_links(void);
void key_set_expiry(struct key *key, time64_t expiry);
void key_gc_keytype(struct key_type *ktype);
void key_garbage_collector(struct work_struct *work);
void key_gc_timer_func(struct timer_list *timer);
extern struct work_struct key_gc_work;

struct key *request_key_and_link(struct key_type *type, const char *description, struct key_tag *domain_tag,
				 const void *callout_info, size_t callout_len, void *aux, struct key *dest_keyring,
				 unsigned long flags);
struct key *request_key_auth_new(struct key *target, const char *op, const void *callout_info,
				 size_t callout_len, struct key *dest_keyring);
struct key *key_get_instantiation_authkey(key_serial_t target_id);

long keyctl_get_keyring_ID(key_serial_t id, int create);
long keyctl_join_session_keyring(const char __user *_name);
long keyctl_update_key(key_serial_t id, const void __user *_payload, size_t plen);
long keyctl_revoke_key(key_serial_t id);
long keyctl_chown_key(key_serial_t id, uid_t user, gid_t group);
long keyctl_setperm_key(key_serial_t id, key_perm_t perm);
long keyctl_describe_key(key_serial_t id, char __user *buffer, size_t buflen);
long keyctl_keyring_clear(key_serial_t ringid);
long keyctl_keyring_link(key_serial_t id, key_serial_t ringid);
long keyctl_keyring_unlink(key_serial_t id, key_serial_t ringid);
long keyctl_keyring_search(key_serial_t ringid, const char __user *_type, const char __user *_description,
			   key_serial_t destringid);
long keyctl_read_key(key_serial_t keyid, char __user *buffer, size_t buflen);
long keyctl_instantiate_key(key_serial_t id, const void __user *_payload, size_t plen, key_serial_t ringid);
long keyctl_negate_key(key_serial_t id, unsigned timeout, key_serial_t ringid);
long keyctl_set_reqkey_keyring(int reqkey_defl);
long keyctl_set_timeout(key_serial_t id, unsigned timeout);
long keyctl_assume_authority(key_serial_t id);
long keyctl_get_security(key_serial_t keyid, char __user *buffer, size_t buflen);
long keyctl_session_to_parent(void);
long keyctl_reject_key(key_serial_t id, unsigned timeout, unsigned error, key_serial_t ringid);
long keyctl_instantiate_key_iov(key_serial_t id, const struct iovec __user *_payload_iov, unsigned ioc,
				key_serial_t ringid);
long keyctl_invalidate_key(key_serial_t id);
long keyctl_restrict_keyring(key_serial_t id, const char __user *_type, const char __user *_restriction);
long keyctl_keyring_move(key_serial_t id, key_serial_t from_ringid, key_serial_t to_ringid, unsigned int flags);
long keyctl_capabilities(unsigned char __user *_buffer, size_t buflen);
long __keyctl_dh_compute(struct keyctl_dh_params __user *params, char __user *buffer, size_t buflen,
			 struct keyctl_kdf_params *kdfcopy);
long keyctl_dh_compute(struct keyctl_dh_params __user *params, char __user *buffer, size_t buflen,
		       struct keyctl_kdf_params __user *kdf);
long compat_keyctl_dh_compute(struct keyctl_dh_params __user *params, char __user *buffer, size_t buflen,
			      struct compat_keyctl_kdf_params __user *kdf);
long keyctl_pkey_query(key_serial_t id, const char __user *_info, struct keyctl_pkey_query __user *_res);
long keyctl_pkey_e_d_s(int op, const struct keyctl_pkey_params __user *_params, const char __user *_info,
		       const void __user *_in, void __user *_out);
long keyctl_pkey_verify(const struct keyctl_pkey_params __user *_params, const char __user *_info,
			const void __user *_in, const void __user *_in2);
}

/* The authorisation record of a key under construction. */
struct request_key_auth {
	struct rcu_head rcu;
	refcount_t usage;
	struct key *target_key;
	struct key *dest_keyring;
	const struct cred *cred;
	void *callout_info;
	size_t callout_len;
	pid_t pid;
	char op[8];
};

extern "C" {
/* A reference on the record of authkey, or NULL once it is revoked. */
struct request_key_auth *request_key_auth_get(struct key *authkey);
void request_key_auth_put(struct request_key_auth *rka);
}

static inline struct request_key_auth *get_request_key_auth(const struct key *key)
{
	return (struct request_key_auth *)key->payload.data[0];
}

/* Whether key's expiry has passed at time limit. */
static inline bool key_check_expired(const struct key *key, time64_t now)
{
	return key->expiry != KEY_TIME_NEVER && key->expiry <= now;
}
