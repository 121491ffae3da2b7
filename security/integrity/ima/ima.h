/* Integrity measurement: the per-inode record, the entries of the
 * measurement list, templates and their fields, and the policy's rules.
 * Private to security/integrity/ima. */
#pragma once

#include <crypto/hash_info.h>
#include <korvu/atomic.h>
#include <korvu/kernel_read_file.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/types.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/uidgid.h>

#include "../integrity.h"

/* Defines the data that a measurement or an appraisal passes through, and the calls between the
   parts that handle it. A digest is collected into an ima_iint_cache, the inputs of one event are
   gathered in an ima_event_data, the field initialisers of an ima_template_desc turn them into an
   ima_template_entry, and that entry goes on to the measurement list. The record's flags hold what
   a file needs and what is already done for it. Several bit groups are tied together by value, so
   a number changed in one of them can break the masks in another. */
struct file;
struct inode;
struct seq_file;
struct cred;
struct dentry;

/* Flags of ima_iint_cache::flags. */
#define IMA_MEASURE 0x00000001UL
/* An action bit has its done bit one position higher: IMA_MEASURE is 0x1 and IMA_MEASURED 0x2,
   IMA_FILE_APPRAISE is 0x1000 and IMA_FILE_APPRAISED 0x2000. The masks below rely on this pairing,
   so a new action needs two neighbouring bits and a change to the masks. */
#define IMA_MEASURED 0x00000002UL
#define IMA_APPRAISE 0x00000004UL
#define IMA_APPRAISED 0x00000008UL
/* Has no action bit beside it. While it is set, ima_collect_measurement returns at once and keeps
   the old digest, so it must be cleared when the content changes. */
#define IMA_COLLECTED 0x00000020UL
#define IMA_AUDIT 0x00000040UL
#define IMA_AUDITED 0x00000080UL
#define IMA_HASH 0x00000100UL
#define IMA_HASHED 0x00000200UL
/* Appraisal is tracked per group of hooks, since a file can pass under the rule for one hook and
   fail under the rule for another. */
#define IMA_FILE_APPRAISE 0x00001000UL
#define IMA_FILE_APPRAISED 0x00002000UL
#define IMA_MMAP_APPRAISE 0x00004000UL
#define IMA_MMAP_APPRAISED 0x00008000UL
#define IMA_BPRM_APPRAISE 0x00010000UL
#define IMA_BPRM_APPRAISED 0x00020000UL
#define IMA_READ_APPRAISE 0x00040000UL
#define IMA_READ_APPRAISED 0x00080000UL
#define IMA_CREDS_APPRAISE 0x00100000UL
#define IMA_CREDS_APPRAISED 0x00200000UL
/* From here on the bits are conditions and states, not pairs of action and done, and they lie
   outside both masks. */
#define IMA_DIGSIG_REQUIRED 0x01000000UL
#define IMA_PERMIT_DIRECTIO 0x02000000UL
#define IMA_NEW_FILE 0x04000000UL
#define IMA_FAIL_UNVERIFIABLE_SIGS 0x10000000UL
#define IMA_MODSIG_ALLOWED 0x20000000UL
#define IMA_CHECK_BLACKLIST 0x40000000UL
#define IMA_VERITY_REQUIRED 0x80000000UL

/* The action bits added up: 0x145 for measure, appraise, audit and hash, plus 0x155000 for the
   five per-hook appraisals. */
#define IMA_DO_MASK 0x00155145UL
/* The action mask shifted left by one gives 0x2aa28a, and IMA_COLLECTED adds 0x20. Clearing flags
   with this mask therefore drops the collected state as well. */
#define IMA_DONE_MASK 0x002aa2aaUL
#define IMA_APPRAISE_SUBMASK 0x00155000UL
#define IMA_APPRAISED_SUBMASK 0x002aa000UL

/* Bits of ima_iint_cache::atomic_flags. */
#define IMA_CHANGE_XATTR 0
/* These are bit numbers for set_bit, clear_bit and test_bit, not masks: IMA_DIGSIG is 3 and so
   stands for the value 0x8. They have a word of their own because the attribute hooks change them
   without taking the record's mutex. */
#define IMA_UPDATE_XATTR 1
#define IMA_CHANGE_ATTR 2
#define IMA_DIGSIG 3
#define IMA_MUST_MEASURE 4
#define IMA_EMITTED_OPENWRITERS 5

/* Policy actions (rule "action" values). */
#define IMA_DONT_MEASURE 0x00000002UL

/* Super-block marks of file systems whose signatures cannot be trusted. */
#define SB_I_UNVERIFIABLE_SIGNATURE 0x00000020UL
#define SB_I_IMA_UNVERIFIABLE_SIGNATURE 0x00000040UL

/* The hooks a rule names with "func=". */
enum ima_hooks {
	NONE = 0,
	FILE_CHECK,
	MMAP_CHECK,
	MMAP_CHECK_REQPROT,
	BPRM_CHECK,
	CREDS_CHECK,
	POST_SETATTR,
	MODULE_CHECK,
	FIRMWARE_CHECK,
	KEXEC_KERNEL_CHECK,
	KEXEC_INITRAMFS_CHECK,
	POLICY_CHECK,
	KEXEC_CMDLINE,
	KEY_CHECK,
	CRITICAL_DATA,
	SETXATTR_CHECK,
	/* End marker, so new hooks go above it. A hook that gets no case in the switches of
	   ima_appraise.cpp shares the "read" status and flags. */
	MAX_CHECK
};

/* The default register of measurements. */
#define CONFIG_IMA_MEASURE_PCR_IDX 10
#define IMA_HASH_BITS 10
/* Two to the power of 10, so 1024 buckets. */
#define IMA_MEASURE_HTABLE_SIZE (1 << IMA_HASH_BITS)
#define IMA_TEMPLATE_NUM_FIELDS_MAX 15
#define IMA_TEMPLATE_FIELD_ID_MAX_LEN 16
/* Counts the terminator: ima_d_path copies at most 254 characters and a null byte, so a name
   buffer needs at least 255 bytes. */
#define IMA_EVENT_NAME_LEN_MAX 255
/* Bounds the fixed digest buffers and the hex text in ima_audit_measurement. An algorithm with a
   longer digest must not be used before this is raised. */
#define IMA_MAX_DIGEST_SIZE 64
#define TPM_DIGEST_SIZE 20

/* Four single bytes without padding, so the digest follows directly in both structures below.
   ima_fix_xattr depends on that when it writes prefix and digest as one run of bytes. */
struct ima_digest_data_hdr {
	u8 algo;
	u8 length;
	/* Room for the prefix of the stored attribute. The older form needs one byte, placed second so
	   that it touches the digest; the newer form uses both, type first and then algorithm. */
	union {
		struct {
			u8 unused;
			u8 type;
		} sha1;
		struct {
			u8 type;
			u8 algo;
		} ng;
		u8 data[2];
	} xattr;
};

struct ima_digest_data {
	struct ima_digest_data_hdr hdr;
	u8 digest[];
};

/* The same layout with room for the longest digest, for use on the stack. It is cast to
   ima_digest_data, so the two must keep the same leading members. */
struct ima_max_digest_data {
	struct ima_digest_data_hdr hdr;
	u8 digest[IMA_MAX_DIGEST_SIZE];
};

struct integrity_inode_attributes {
	/* Change cookie of the file taken just before hashing, or 0 when the file system reported
	   none. */
	u64 version;
	unsigned long ino;
	dev_t dev;
};

/* What is known about one inode. The digest, the flags and the per-hook results belong together
   and are worked on under the mutex; a result means nothing once the digest it was based on is out
   of date. */
struct ima_iint_cache {
	struct mutex mutex;
	struct integrity_inode_attributes real_inode;
	unsigned long flags;
	/* One bit per register that already holds this file's measurement: register 10 is 0x400. A
	   change of "security.ima" resets it to 0, so that the file is measured again. */
	unsigned long measured_pcrs;
	unsigned long atomic_flags;
	/* Each status has four bits, so a value added to integrity_status must still fit in them. */
	enum integrity_status ima_file_status : 4;
	enum integrity_status ima_mmap_status : 4;
	enum integrity_status ima_bprm_status : 4;
	enum integrity_status ima_read_status : 4;
	enum integrity_status ima_creds_status : 4;
	/* Owned by the record and resized by ima_collect_measurement, so a pointer to it must not be
	   kept across a collection. It can be null while nothing has been collected. */
	struct ima_digest_data *ima_hash;
};

struct tpm_digest {
	u16 alg_id;
	u8 digest[IMA_MAX_DIGEST_SIZE];
};

/* The data is released with kfree by ima_free_template_entry, so an initialiser must store kmalloc
   memory or leave it null. */
struct ima_field_data {
	u8 *data;
	u32 len;
};

enum data_formats {
	DATA_FMT_DIGEST = 0,
	DATA_FMT_DIGEST_WITH_ALGO,
	DATA_FMT_DIGEST_WITH_TYPE_AND_ALGO,
	DATA_FMT_STRING,
	DATA_FMT_HEX,
	DATA_FMT_UINT
};

enum ima_show_type {
	IMA_SHOW_BINARY,
	IMA_SHOW_BINARY_NO_FIELD_LEN,
	IMA_SHOW_BINARY_OLD_STRING_FMT,
	IMA_SHOW_ASCII
};

enum digest_type { DIGEST_TYPE_IMA, DIGEST_TYPE_VERITY, DIGEST_TYPE__LAST };

/* Inputs for the field initialisers. Callers zero the whole structure and fill in what they have,
   so an initialiser must expect null members: a violation, for instance, brings no attribute
   value. */
struct ima_event_data {
	struct ima_iint_cache *iint;
	struct file *file;
	const unsigned char *filename;
	struct evm_ima_xattr_data *xattr_value;
	int xattr_len;
	const struct modsig *modsig;
	const char *violation;
	const void *buf;
	int buf_len;
};

struct ima_template_field {
	const char field_id[IMA_TEMPLATE_FIELD_ID_MAX_LEN];
	/* Returns 0 on success. Any other value makes ima_alloc_init_template drop the whole entry and
	   hand that value to its caller. */
	int (*field_init)(struct ima_event_data *event_data, struct ima_field_data *field_data);
	void (*field_show)(struct seq_file *m, enum ima_show_type show, struct ima_field_data *field_data);
};

struct ima_template_desc {
	struct list_head list;
	char *name;
	char *fmt;
	/* Must match the length of the fields array, which is walked up to this count without a
	   further check. Entries are also freed by this count, so it may not change while an entry
	   refers to the template. */
	int num_fields;
	const struct ima_template_field **fields;
};

/* One allocation holds the entry and its field slots, one slot per template field. The digests are
   a second allocation with ima_extra_slots elements. The template is borrowed and is not freed
   with the entry. */
struct ima_template_entry {
	int pcr;
	struct tpm_digest *digests;
	struct ima_template_desc *template_desc;
	/* Sum over the fields of a four-byte length plus the data: fields of 34 and 10 bytes give 38 +
	   14 = 52. */
	u32 template_data_len;
	struct ima_field_data template_data[];
};

/* Has two separate links, so one entry can sit in a hash bucket and in a list at the same time. */
struct ima_queue_entry {
	struct hlist_node hnext;
	struct list_head later;
	struct ima_template_entry *entry;
};

struct ima_h_table {
	atomic_long_t len;
	/* Raised before the violation entry is built, so it also counts violations whose entry could
	   not be stored. */
	atomic_long_t violations;
	struct hlist_head queue[IMA_MEASURE_HTABLE_SIZE];
};

/* The names of a "keyrings=" or "label=" condition: pointers into one
 * private copy of the option text, split at each "|". */
struct ima_rule_opt_list {
	size_t count;
	char *items[];
};

/* Security-label condition slots of a rule. */
enum hvk_rule_types { HVK_OBJ_USER, HVK_OBJ_ROLE, HVK_OBJ_TYPE, HVK_SUBJ_USER, HVK_SUBJ_ROLE, HVK_SUBJ_TYPE, MAX_HVK_RULES };

struct ima_hvk_rule {
	void *rule;   /* the security module's handle; null when it built none */
	char *args_p; /* the label text as written */
	int type;     /* audit field type */
};

/* One policy rule. The rule's template is kept in "tmpl" ("template" is
 * a reserved word here). */
struct ima_rule_entry {
	struct list_head list;
	int action;
	unsigned int flags;
	enum ima_hooks func;
	int mask;
	unsigned long fsmagic;
	u8 fsuuid[16];
	kuid_t uid;
	kgid_t gid;
	kuid_t fowner;
	kgid_t fgroup;
	/* The comparison is a function pointer, taking the caller's ID first and the rule's ID second.
	   The order matters for any comparison other than equality. */
	bool (*uid_op)(kuid_t cred_uid, kuid_t rule_uid);
	bool (*gid_op)(kgid_t cred_gid, kgid_t rule_gid);
	/* Owners are compared as vfsuid_t and vfsgid_t, that is, after mapping through the mount, so
	   the raw inode IDs are not the right arguments here. */
	bool (*fowner_op)(vfsuid_t vfsuid, kuid_t rule_uid);
	bool (*fgroup_op)(vfsgid_t vfsgid, kgid_t rule_gid);
	int pcr;
	unsigned int allowed_algos;
	/* One slot per value of hvk_rule_types, which serves as the index. */
	struct ima_hvk_rule hvk[MAX_HVK_RULES];
	char *fsname;
	struct ima_rule_opt_list *keyrings;
	struct ima_rule_opt_list *label;
	struct ima_template_desc *tmpl;
};

/* Bits of ima_rule_entry::flags: which conditions a rule carries. */
#define IMA_FUNC 0x0001
/* These values overlap with ima_iint_cache::flags: IMA_FSMAGIC and IMA_APPRAISE are both 0x4. A
   test must use the names that belong to the word being tested. */
#define IMA_MASK 0x0002
#define IMA_FSMAGIC 0x0004
#define IMA_UID 0x0008
#define IMA_FOWNER 0x0010
#define IMA_FSUUID 0x0020
#define IMA_INMASK 0x0040
#define IMA_EUID 0x0080
#define IMA_PCR 0x0100
#define IMA_FSNAME 0x0200
#define IMA_KEYRINGS 0x0400
#define IMA_LABEL 0x0800
#define IMA_VALIDATE_ALGOS 0x1000
#define IMA_GID 0x2000
#define IMA_EGID 0x4000
#define IMA_FGROUP 0x8000

/* Policy actions. */
#define MEASURE 0x0001
/* The positive actions equal the action bits of the record (MEASURE and IMA_MEASURE are both 0x1,
   HASH and IMA_HASH both 0x100), while the "don't" values fall on the done bits. */
#define DONT_MEASURE 0x0002
#define APPRAISE 0x0004
#define DONT_APPRAISE 0x0008
#define AUDIT 0x0040
#define HASH 0x0100
#define DONT_HASH 0x0200

/* Bits of ima_appraise. */
#define IMA_APPRAISE_ENFORCE 0x01
#define IMA_APPRAISE_FIX 0x02
#define IMA_APPRAISE_LOG 0x04
#define IMA_APPRAISE_MODULES 0x08
#define IMA_APPRAISE_FIRMWARE 0x10
#define IMA_APPRAISE_POLICY 0x20
#define IMA_APPRAISE_KEXEC 0x40

#define AUDIT_INTEGRITY_POLICY_RULE 1807

extern "C" {
/* Tells which actions the loaded rules can ask for. The attribute hooks test IMA_APPRAISE in it to
   return early. */
extern int ima_policy_flag;
/* Used when a reference value names no usable algorithm, and for the digests that ima_update_xattr
   writes. */
extern int ima_hash_algo;
extern int ima_sha1_idx;
extern int ima_hash_algo_idx;
/* Length of the digests array in each entry, so it must be final before the first entry is
   allocated. */
extern int ima_extra_slots;
extern struct ima_h_table ima_htable;
extern struct list_head ima_measurements;
extern const char boot_aggregate_name[];
extern struct hvk_blob_sizes ima_blobs;

/* Templates (ima_template.cpp, ima_template_lib.cpp). */
struct ima_template_desc *ima_template_desc_current(void);
struct ima_template_desc *ima_template_desc_buf(void);
struct ima_template_desc *lookup_template_desc(const char *name);
int template_desc_init_fields(const char *template_fmt, const struct ima_template_field ***fields, int *num_fields);
int ima_init_template(void);
void ima_init_template_list(void);
bool ima_template_has_modsig(const struct ima_template_desc *ima_template);
int ima_write_template_field_data(const void *data, const u32 datalen, enum data_formats datafmt,
				  struct ima_field_data *field_data);
void ima_show_template_field_data(struct seq_file *m, enum ima_show_type show, enum data_formats datafmt,
				  struct ima_field_data *field_data);
int ima_eventdigest_init(struct ima_event_data *event_data, struct ima_field_data *field_data);
int ima_eventname_init(struct ima_event_data *event_data, struct ima_field_data *field_data);
int ima_eventdigest_ng_init(struct ima_event_data *event_data, struct ima_field_data *field_data);
int ima_eventdigest_ngv2_init(struct ima_event_data *event_data, struct ima_field_data *field_data);
int ima_eventdigest_modsig_init(struct ima_event_data *event_data, struct ima_field_data *field_data);
int ima_eventname_ng_init(struct ima_event_data *event_data, struct ima_field_data *field_data);
int ima_eventsig_init(struct ima_event_data *event_data, struct ima_field_data *field_data);
int ima_eventbuf_init(struct ima_event_data *event_data, struct ima_field_data *field_data);
int ima_eventmodsig_init(struct ima_event_data *event_data, struct ima_field_data *field_data);
int ima_eventevmsig_init(struct ima_event_data *event_data, struct ima_field_data *field_data);
int ima_eventinodeuid_init(struct ima_event_data *event_data, struct ima_field_data *field_data);
int ima_eventinodegid_init(struct ima_event_data *event_data, struct ima_field_data *field_data);
int ima_eventinodemode_init(struct ima_event_data *event_data, struct ima_field_data *field_data);
int ima_eventinodexattrnames_init(struct ima_event_data *event_data, struct ima_field_data *field_data);
int ima_eventinodexattrlengths_init(struct ima_event_data *event_data, struct ima_field_data *field_data);
int ima_eventinodexattrvalues_init(struct ima_event_data *event_data, struct ima_field_data *field_data);
void ima_show_template_digest(struct seq_file *m, enum ima_show_type show, struct ima_field_data *field_data);
void ima_show_template_digest_ng(struct seq_file *m, enum ima_show_type show, struct ima_field_data *field_data);
void ima_show_template_digest_ngv2(struct seq_file *m, enum ima_show_type show, struct ima_field_data *field_data);
void ima_show_template_string(struct seq_file *m, enum ima_show_type show, struct ima_field_data *field_data);
void ima_show_template_sig(struct seq_file *m, enum ima_show_type show, struct ima_field_data *field_data);
void ima_show_template_buf(struct seq_file *m, enum ima_show_type show, struct ima_field_data *field_data);
void ima_show_template_uint(struct seq_file *m, enum ima_show_type show, struct ima_field_data *field_data);

/* Hashing (ima_crypto.cpp). */
int ima_init_crypto(void);
int ima_calc_file_hash(struct file *file, struct ima_digest_data *hash);
int ima_calc_buffer_hash(const void *buf, loff_t len, struct ima_digest_data *hash);
int ima_calc_field_array_hash(struct ima_field_data *field_data, struct ima_template_entry *entry);

/* The list (ima_queue.cpp). */
int ima_add_template_entry(struct ima_template_entry *entry, int violation, const char *op, struct inode *inode,
			   const unsigned char *filename);
unsigned long ima_get_binary_runtime_size(void);

/* Building and storing entries (ima_api.cpp). */
int ima_alloc_init_template(struct ima_event_data *event_data, struct ima_template_entry **entry,
			    struct ima_template_desc *template_desc);
void ima_free_template_entry(struct ima_template_entry *entry);
/* On a negative result the entry still belongs to the caller, who must free it; otherwise it has
   passed to the list. */
int ima_store_template(struct ima_template_entry *entry, int violation, struct inode *inode,
		       const unsigned char *filename, int pcr);
void ima_add_violation(struct file *file, const unsigned char *filename, struct ima_iint_cache *iint,
		       const char *op, const char *cause);
int ima_collect_measurement(struct ima_iint_cache *iint, struct file *file, void *buf, loff_t size,
			    enum hash_algo algo, struct modsig *modsig);
void ima_store_measurement(struct ima_iint_cache *iint, struct file *file, const unsigned char *filename,
			   struct evm_ima_xattr_data *xattr_value, int xattr_len, const struct modsig *modsig, int pcr,
			   struct ima_template_desc *template_desc);
void ima_audit_measurement(struct ima_iint_cache *iint, const unsigned char *filename);
/* The result may point into the middle of *pathbuf, so the caller frees *pathbuf after use and
   never the returned name. */
const char *ima_d_path(const struct path *path, char **pathbuf, char *namebuf);
int ima_add_boot_aggregate(void);

/* Buffer measurements (ima_buffer.cpp). */
int process_buffer_measurement(struct inode *inode, const void *buf, int size, const char *eventname,
			       enum ima_hooks func, int pcr, const char *func_data, bool buf_hash, u8 *digest,
			       size_t digest_len);
int ima_measure_critical_data(const char *event_label, const char *event_name, const void *buf, size_t buf_len,
			      bool hash, u8 *digest, size_t digest_len);
void ima_measure_kernel_version(void);
int ima_file_hash(struct file *file, char *buf, size_t buf_size);
int ima_inode_hash(struct inode *inode, char *buf, size_t buf_size);
enum hash_algo ima_get_current_hash_algo(void);

/* The policy (ima_policy.cpp, ima_main.cpp). */
int ima_get_action(struct mnt_idmap *idmap, struct inode *inode, const struct cred *cred, u32 secid, int mask,
		   enum ima_hooks func, int *pcr, struct ima_template_desc **template_desc, const char *func_data,
		   unsigned int *allowed_algos);
int ima_match_policy(struct mnt_idmap *idmap, struct inode *inode, const struct cred *cred, u32 secid,
		     enum ima_hooks func, int mask, int flags, int *pcr, struct ima_template_desc **template_desc,
		     const char *func_data, unsigned int *allowed_algos);
void ima_init_policy(void);
void ima_update_policy_flags(void);
ssize_t ima_parse_add_rule(char *rule);
int ima_check_policy(void);
void ima_update_policy(void);
void ima_delete_rules(void);
extern struct list_head ima_default_rules;
extern struct list_head ima_policy_rules;
extern struct list_head ima_temp_rules;
extern struct list_head *ima_rules;
extern int temp_ima_appraise;
extern bool ima_fail_unverifiable_sigs;
/* Bit n permits hash algorithm number n. The value 0 means that no such list is in force. */
extern atomic_t ima_setxattr_allowed_hash_algorithms;

/* Keys (ima_queue_keys.cpp). */
struct key;
bool ima_should_queue_key(void);
bool ima_queue_key(struct key *keyring, const void *payload, size_t payload_len);
void ima_process_queued_keys(void);
void ima_init_key_queue(void);
void ima_post_key_create_or_update(struct key *keyring, struct key *key, const void *payload, size_t payload_len,
				   unsigned long flags, bool create);
const char *const *arch_get_ima_policy(void);

/* A list carried over by kexec (ima_kexec.cpp). */
int ima_validate_range(phys_addr_t phys, size_t size);
void ima_load_kexec_buffer(void);

/* Appraisal (ima_appraise.cpp). */
extern int ima_appraise;
struct hvk_id;
int ima_must_appraise(struct mnt_idmap *idmap, struct inode *inode, int mask, enum ima_hooks func);
/* Returns the length of the value, 0 when the file system has no attributes, or a negative error. */
int ima_read_xattr(struct dentry *dentry, struct evm_ima_xattr_data **xattr_value, int xattr_len);
enum hash_algo ima_get_hash_algo(const struct evm_ima_xattr_data *xattr_value, int xattr_len);
enum integrity_status ima_get_cache_status(struct ima_iint_cache *iint, enum ima_hooks func);
enum integrity_status ima_appraise_measurement(enum ima_hooks func, struct ima_iint_cache *iint, struct file *file,
					       const unsigned char *filename, struct evm_ima_xattr_data *xattr_value,
					       int xattr_len, const struct modsig *modsig);
int ima_check_blacklist(struct ima_iint_cache *iint, const struct modsig *modsig, int pcr);
/* Leaves signed files alone. */
void ima_update_xattr(struct ima_iint_cache *iint, struct file *file);
bool is_ima_appraise_enabled(void);
void ima_appraise_parse_cmdline(void);
void init_ima_appraise_hvk(const struct hvk_id *hvkid);

/* The per-inode record (ima_iint.cpp). */
struct ima_iint_cache *ima_iint_find(struct inode *inode);
struct ima_iint_cache *ima_inode_get(struct inode *inode);
void ima_inode_free_rcu(void *inode_security);
void ima_iintcache_init(void);

/* securityfs (ima_fs.cpp). */
int ima_fs_init(void);
void ima_putc(struct seq_file *m, const void *data, int datalen);
int ima_open_policy(struct inode *inode, struct file *filp);
int ima_release_policy(struct inode *inode, struct file *file);
}
