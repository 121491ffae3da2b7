/* Keys and keyrings (security/keys): the key record and its types, the
 * calls other services create, find and drop keys with, and those the
 * credential and user-namespace code make.
 *
 * A key is reference counted; the last key_put only marks it, and the
 * garbage collector frees it after a grace period, so searches read keys
 * and keyring contents under RCU alone. */
#pragma once

#include <korvu/list.h>
#include <korvu/rbtree.h>
#include <korvu/rcupdate.h>
#include <korvu/refcount.h>
#include <korvu/rwsem.h>
#include <korvu/time64.h>
#include <korvu/types.h>
#include <korvu/uidgid.h>
#include <uapi/korvu/keyctl.h>

struct cred;
struct key;
struct key_type;
struct pt_regs;
struct key_user;
struct keyring_links;
struct seq_file;
struct user_namespace;

typedef s32 key_serial_t;
typedef u32 key_perm_t;

/* A key pointer whose bit 0 says the key was reached through the caller's
 * own keyrings (it is possessed). */
typedef struct __key_reference_with_attributes *key_ref_t;

static inline key_ref_t make_key_ref(const struct key *key, bool possession)
{
	return (key_ref_t)((unsigned long)key | (possession ? 1UL : 0UL));
}
static inline struct key *key_ref_to_ptr(const key_ref_t key_ref) { return (struct key *)((unsigned long)key_ref & ~1UL); }
static inline bool is_key_possessed(const key_ref_t key_ref) { return (unsigned long)key_ref & 1UL; }

/* What an operation needs of a key; the last four skip the mask and ask
 * the security modules alone. */
enum key_need_perm {
	KEY_NEED_UNSPECIFIED,
	KEY_NEED_VIEW,
	KEY_NEED_READ,
	KEY_NEED_WRITE,
	KEY_NEED_SEARCH,
	KEY_NEED_LINK,
	KEY_NEED_SETATTR,
	KEY_NEED_UNLINK,
	KEY_SYSADMIN_OVERRIDE,
	KEY_AUTHTOKEN_OVERRIDE,
	KEY_DEFER_PERM_CHECK,
};

/* Lookup flags of lookup_user_key. */
enum key_lookup_flag {
	KEY_LOOKUP_CREATE = 0x01,
	KEY_LOOKUP_PARTIAL = 0x02,
	KEY_LOOKUP_ALL = KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL,
};

/* The largest time: a key that never expires. */
#define KEY_TIME_NEVER TIME64_MAX

/* The mask that asks a creation call to choose the permissions. */
#define KEY_PERM_UNDEF 0xffffffff

/* Flag bits of key.flags. */
#define KEY_FLAG_DEAD 0
#define KEY_FLAG_REVOKED 1
#define KEY_FLAG_IN_QUOTA 2
#define KEY_FLAG_USER_CONSTRUCT 3
#define KEY_FLAG_ROOT_CAN_CLEAR 4
#define KEY_FLAG_INVALIDATED 5
#define KEY_FLAG_BUILTIN 6
#define KEY_FLAG_ROOT_CAN_INVAL 7
#define KEY_FLAG_KEEP 8
#define KEY_FLAG_UID_KEYRING 9
#define KEY_FLAG_FINAL_PUT 10

/* States of key.state; a negative error number is a negative key. */
#define KEY_IS_UNINSTANTIATED 0
#define KEY_IS_POSITIVE 1

/* Creation flags of key_alloc and the creation calls. */
#define KEY_ALLOC_QUOTA_OVERRUN 0x0001
#define KEY_ALLOC_NOT_IN_QUOTA 0x0002
#define KEY_ALLOC_BUILT_IN 0x0004
#define KEY_ALLOC_BYPASS_RESTRICTION 0x0008
#define KEY_ALLOC_UID_KEYRING 0x0010
#define KEY_ALLOC_SET_KEEP 0x0020

/* Flags of key_type.flags. */
#define KEY_TYPE_NET_DOMAIN 0x00000001
#define KEY_TYPE_INSTANT_REAP 0x00000002

/* A key domain: equal type and description in two domains are two keys. */
struct key_tag {
	struct rcu_head rcu;
	refcount_t usage;
	bool removed;
};

union key_payload {
	void *rcu_data0;
	void *data[4];
};

/* The identity under which a keyring indexes a key. */
struct keyring_index_key {
	unsigned long hash;
	union {
		struct {
			u16 desc_len;
			char desc[sizeof(long) - 2];
		};
		unsigned long x;
	};
	struct key_type *type;
	struct key_tag *domain_tag;
	const char *description;
};

/* A keyring's link restriction; check NULL allows every link. */
struct key_restriction;
typedef int (*key_restrict_link_func_t)(struct key *dest_keyring, const struct key_type *type,
					const union key_payload *payload, struct key *restriction_key);

struct key_restriction {
	key_restrict_link_func_t check;
	struct key *key;
	struct key_type *keytype;
};

struct key {
	refcount_t usage;
	key_serial_t serial;
	union {
		struct list_head graveyard_link;
		struct rb_node serial_node;
	};
	/* Held for writing while payload, state, permissions, owner, expiry
	 * or a keyring's links change. */
	struct rw_semaphore sem;
	struct key_user *user;
	void *security;
	union {
		time64_t expiry;
		time64_t revoked_at;
	};
	time64_t last_used_at;
	kuid_t uid;
	kgid_t gid;
	key_perm_t perm;
	unsigned short quotalen;
	unsigned short datalen;
	short state;
	unsigned long flags;
	union {
		struct keyring_index_key index_key;
		struct {
			unsigned long hash;
			unsigned long len_desc;
			struct key_type *type;
			struct key_tag *domain_tag;
			char *description;
		};
	};
	union {
		union key_payload payload;
		struct {
			/* In the namespace's list of named keyrings. */
			struct list_head name_link;
			/* The links, published under RCU. */
			struct keyring_links *keys;
		};
	};
	struct key_restriction *restrict_link;
};

/* The caller's payload on its way into a key. */
struct key_preparsed_payload {
	const char *orig_description;
	char *description;
	union key_payload payload;
	const void *data;
	size_t datalen;
	size_t quotalen;
	time64_t expiry;
};

/* What a search looks for. */
struct key_match_data {
	bool (*cmp)(const struct key *key, const struct key_match_data *match_data);
	const void *raw_data;
	void *preparsed;
	unsigned lookup_type;
};
#define KEYRING_SEARCH_LOOKUP_DIRECT 0x0000
#define KEYRING_SEARCH_LOOKUP_ITERATE 0x0001

struct key_type {
	const char *name;
	size_t def_datalen;
	unsigned int flags;
	int (*vet_description)(const char *description);
	int (*preparse)(struct key_preparsed_payload *prep);
	void (*free_preparse)(struct key_preparsed_payload *prep);
	int (*instantiate)(struct key *key, struct key_preparsed_payload *prep);
	int (*update)(struct key *key, struct key_preparsed_payload *prep);
	int (*match_preparse)(struct key_match_data *match_data);
	void (*match_free)(struct key_match_data *match_data);
	void (*revoke)(struct key *key);
	void (*destroy)(struct key *key);
	void (*describe)(const struct key *key, struct seq_file *m);
	long (*read)(const struct key *key, char *buffer, size_t buflen);
	int (*request_key)(struct key *auth_key, void *aux);
	struct key_restriction *(*lookup_restriction)(const char *params);
	void *asym_query;
	void *asym_eds_op;
	void *asym_verify_signature;
	struct list_head link;
	void *lock_class;
};

extern "C" {
extern struct key_type key_type_keyring;
extern struct key_type key_type_user;
extern struct key_type key_type_logon;
extern struct key_tag default_domain_tag;

extern int key_quota_maxkeys;
extern int key_quota_maxbytes;
extern int key_quota_root_maxkeys;
extern int key_quota_root_maxbytes;
extern int key_gc_delay;
extern unsigned persistent_keyring_expiry;

struct key *key_alloc(struct key_type *type, const char *desc, kuid_t uid, kgid_t gid, const struct cred *cred,
		      key_perm_t perm, unsigned long flags, struct key_restriction *restrict_link);
int key_instantiate_and_link(struct key *key, const void *data, size_t datalen, struct key *keyring,
			     struct key *authkey);
int key_reject_and_link(struct key *key, unsigned timeout, unsigned error, struct key *keyring, struct key *authkey);
int key_update(key_ref_t key, const void *payload, size_t plen);
key_ref_t key_create_or_update(key_ref_t keyring, const char *type, const char *description, const void *payload,
			       size_t plen, key_perm_t perm, unsigned long flags);
key_ref_t key_create(key_ref_t keyring, const char *type, const char *description, const void *payload, size_t plen,
		     key_perm_t perm, unsigned long flags);
void key_revoke(struct key *key);
void key_invalidate(struct key *key);
void key_set_timeout(struct key *key, unsigned timeout);
int key_payload_reserve(struct key *key, size_t datalen);
int generic_key_instantiate(struct key *key, struct key_preparsed_payload *prep);
void key_put(struct key *key);
struct key *key_lookup(key_serial_t id);
int register_key_type(struct key_type *ktype);
void unregister_key_type(struct key_type *ktype);
void key_put_tag(struct key_tag *tag);
void key_remove_domain(struct key_tag *domain_tag);
void key_init(void);

struct key *keyring_alloc(const char *description, kuid_t uid, kgid_t gid, const struct cred *cred, key_perm_t perm,
			  unsigned long flags, struct key_restriction *restrict_link, struct key *dest);
int key_link(struct key *keyring, struct key *key);
int key_unlink(struct key *keyring, struct key *key);
int key_move(struct key *key, struct key *from_keyring, struct key *to_keyring, unsigned int flags);
int keyring_clear(struct key *keyring);
int keyring_restrict(key_ref_t keyring, const char *type, const char *restriction);
key_ref_t keyring_search(key_ref_t keyring, struct key_type *type, const char *description, bool recurse);
int restrict_link_reject(struct key *keyring, const struct key_type *type, const union key_payload *payload,
			 struct key *restriction_key);

key_ref_t lookup_user_key(key_serial_t id, unsigned long flags, enum key_need_perm need_perm);
int key_task_permission(const key_ref_t key_ref, const struct cred *cred, enum key_need_perm need_perm);
int key_validate(const struct key *key);

struct key *request_key_tag(struct key_type *type, const char *description, struct key_tag *domain_tag,
			    const char *callout_info);
struct key *request_key_with_auxdata(struct key_type *type, const char *description, struct key_tag *domain_tag,
				     const void *callout_info, size_t callout_len, void *aux);
struct key *request_key_rcu(struct key_type *type, const char *description, struct key_tag *domain_tag);
int wait_for_key_construction(struct key *key, bool intr);
void complete_request_key(struct key *authkey, int error);

int user_preparse(struct key_preparsed_payload *prep);
void user_free_preparse(struct key_preparsed_payload *prep);
int user_update(struct key *key, struct key_preparsed_payload *prep);
void user_revoke(struct key *key);
void user_destroy(struct key *key);
void user_describe(const struct key *user, struct seq_file *m);
long user_read(const struct key *key, char *buffer, size_t buflen);
void user_free_payload_rcu(struct rcu_head *head);

/* The 32-bit entries of the key system calls. */
long __ia32_sys_add_key(const struct pt_regs *regs);
long __ia32_sys_request_key(const struct pt_regs *regs);
long __ia32_compat_sys_keyctl(const struct pt_regs *regs);

/* The calls the credential and user-namespace code make. */
void key_fsuid_changed(struct cred *new_cred);
void key_fsgid_changed(struct cred *new_cred);
int install_thread_keyring_to_cred(struct cred *new_cred);
void key_free_user_ns(struct user_namespace *ns);
}

static inline struct key *__key_get(struct key *key)
{
	refcount_inc(&key->usage);
	return key;
}

static inline struct key *key_get(struct key *key) { return key ? __key_get(key) : key; }

static inline key_serial_t key_serial(const struct key *key) { return key ? key->serial : 0; }

static inline void key_ref_put(key_ref_t key_ref) { key_put(key_ref_to_ptr(key_ref)); }

static inline short key_read_state(const struct key *key)
{
	/* Pairs with the release store that instantiation makes. */
	return smp_load_acquire(&key->state);
}

static inline bool key_is_positive(const struct key *key) { return key_read_state(key) == KEY_IS_POSITIVE; }
static inline bool key_is_negative(const struct key *key) { return key_read_state(key) < 0; }

#define dereference_key_rcu(KEY) (rcu_dereference((KEY)->payload.rcu_data0))
#define dereference_key_locked(KEY) (rcu_dereference_protected((KEY)->payload.rcu_data0, rwsem_is_locked(&((struct key *)(KEY))->sem)))
#define rcu_assign_keypointer(KEY, PAYLOAD) rcu_assign_pointer((KEY)->payload.rcu_data0, (PAYLOAD))
