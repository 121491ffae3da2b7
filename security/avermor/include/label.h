/* Labels: the ordered stacks of profiles that tasks, files and sockets are
 * confined by.
 *
 * A label of one profile is the label embedded in that profile; a label of
 * two or more profiles is a record of its own, interned in the label set
 * of its last profile's namespace so that equal stacks are one record.
 * Labels are never changed in place: a replaced one is marked stale and
 * its proxy names its successor.
 *
 * A proxy counts the label it names once it has been redirected; the label
 * it was made for is named without a count, so that a label nothing holds
 * can still be freed (leaving its set after a grace period). */
#pragma once

#include <korvu/kref.h>
#include <korvu/rbtree.h>
#include <korvu/rcupdate.h>
#include <korvu/rwlock.h>
#include <korvu/types.h>

enum reftype {
	REF_NS = 0,
	REF_PROXY = 1,
	REF_RAWDATA = 2,
};

struct aa_common_ref {
	struct kref count;
	enum reftype reftype;
};

enum label_flags {
	FLAG_HAT = 0x1,
	FLAG_UNCONFINED = 0x2,
	FLAG_NULL = 0x4,
	FLAG_IX_ON_NAME_ERROR = 0x8,
	FLAG_IMMUTIBLE = 0x10,
	FLAG_USER_DEFINED = 0x20,
	FLAG_NO_LIST_REF = 0x40,
	FLAG_NS_COUNT = 0x80,
	FLAG_IN_TREE = 0x100,
	FLAG_PROFILE = 0x200,
	FLAG_EXPLICIT = 0x400,
	FLAG_STALE = 0x800,
	FLAG_RENAMED = 0x1000,
	FLAG_REVOKED = 0x2000,
	FLAG_DEBUG1 = 0x4000,
	FLAG_DEBUG2 = 0x8000,
};

struct aa_profile;
struct aa_label;
struct aa_ns;

/* Where every version of a label finds the newest one. */
struct aa_proxy {
	struct aa_common_ref count;
	struct aa_label *label;
	/* Whether label is counted: false while it names the label the
	 * proxy was made for. Changed under the set's write lock. */
	bool counted;
};

struct aa_label {
	struct aa_common_ref count;
	struct rb_node node;
	struct rcu_head rcu;
	struct aa_proxy *proxy;
	char *hname;
	long flags;
	u32 secid;
	int size;
	struct aa_profile *vec[];
};

/* Interned labels of one namespace, ordered by their vectors. The lock is
 * always taken with interrupts disabled; two set locks are never held at
 * once. */
struct aa_labelset {
	rwlock_t lock;
	struct rb_root root;
};

struct label_it {
	int i, j;
};

#define VEC_TERMINATE 1

extern "C" {
struct aa_label *aa_label_alloc(int size, struct aa_proxy *proxy, gfp_t gfp);
bool aa_label_init(struct aa_label *label, int size, gfp_t gfp);
struct aa_proxy *aa_alloc_proxy(struct aa_label *label, gfp_t gfp);
void aa_label_destroy(struct aa_label *label);
void aa_label_free(struct aa_label *label);
void aa_label_kref(struct kref *kref);
void aa_proxy_kref(struct kref *kref);
void aa_labelset_init(struct aa_labelset *ls);
void aa_labelset_destroy(struct aa_labelset *ls);
struct aa_label *aa_label_find(struct aa_label *label);
struct aa_label *aa_label_insert(struct aa_labelset *ls, struct aa_label *label);
struct aa_label *aa_vec_find_or_create_label(struct aa_profile **vec, int len, gfp_t gfp);
int aa_vec_unique(struct aa_profile **vec, int n, int flags);
struct aa_label *aa_label_merge(struct aa_label *a, struct aa_label *b, gfp_t gfp);
struct aa_label *aa_label_find_merge(struct aa_label *a, struct aa_label *b);
struct aa_profile *aa_label_next_in_merge(struct label_it *I, struct aa_label *a, struct aa_label *b);
struct aa_profile *__aa_label_next_not_in_set(struct label_it *I, struct aa_label *set, struct aa_label *sub);
bool aa_label_is_subset(struct aa_label *set, struct aa_label *sub);
bool aa_label_is_unconfined_subset(struct aa_label *set, struct aa_label *sub);
int aa_label_next_confined(struct aa_label *label, int i);
bool aa_label_replace(struct aa_label *old, struct aa_label *new_);
bool aa_label_remove(struct aa_label *label);
void __aa_labelset_update_subtree(struct aa_ns *ns);
bool aa_update_label_name(struct aa_ns *ns, struct aa_label *label, gfp_t gfp);
struct aa_ns *aa_get_current_ns(void);
struct aa_label *aa_get_newest_label(struct aa_label *l);
void __aa_proxy_redirect(struct aa_label *orig, struct aa_label *next);
int profile_cmp(struct aa_profile *a, struct aa_profile *b);
int sort_cmp(const void *a, const void *b);
extern const char *const aa_profile_mode_names[];
}

/* The label of that sorted, unique vector if its set holds one. */
struct aa_label *aa_vec_find_label(struct aa_profile **vec, int n);

/* Label text: components joined by "//&", printed as seen from a view
 * namespace. */
#define LABEL_PRINT_MODE 1
#define LABEL_PRINT_SUBNS 2
#define LABEL_PRINT_HIDE_UNCONFINED 4
#define LABEL_PRINT_FROM_ROOT 8

struct aa_ruleset;
struct aa_perms;
struct audit_buffer;
struct seq_file;
struct aa_str;

extern "C" {
struct aa_label *aa_label_strn_parse(struct aa_label *base, const char *str, size_t n, gfp_t gfp, bool create,
				     bool force_stack);
struct aa_label *aa_label_parse(struct aa_label *base, const char *str, gfp_t gfp, bool create, bool force_stack);
int aa_label_snxprint(char *str, size_t size, struct aa_ns *view, struct aa_label *label, int flags);
int aa_label_asxprint(char **strp, struct aa_ns *ns, struct aa_label *label, int flags, gfp_t gfp);
int aa_label_acntsxprint(char **strp, struct aa_ns *ns, struct aa_label *label, int flags, gfp_t gfp);
const char *label_modename(struct aa_ns *ns, struct aa_label *label, int flags);
void aa_label_xaudit(struct audit_buffer *ab, struct aa_ns *ns, struct aa_label *label, int flags, gfp_t gfp);
void aa_label_seq_xprint(struct seq_file *f, struct aa_ns *ns, struct aa_label *label, int flags, gfp_t gfp);
void aa_label_xprintk(struct aa_ns *ns, struct aa_label *label, int flags, gfp_t gfp);
void aa_label_audit(struct audit_buffer *ab, struct aa_label *label, gfp_t gfp);
void aa_label_seq_print(struct seq_file *f, struct aa_label *label, gfp_t gfp);
void aa_label_printk(struct aa_label *label, gfp_t gfp);
int label_match(struct aa_profile *profile, struct aa_label *label, bool stack, unsigned int state, u32 request,
		struct aa_perms *perms);
}

static inline struct aa_label *aa_get_label(struct aa_label *l)
{
	if (l)
		kref_get(&l->count.count);
	return l;
}

static inline struct aa_label *aa_get_label_not0(struct aa_label *l)
{
	if (l && kref_get_unless_zero(&l->count.count))
		return l;
	return nullptr;
}

static inline void aa_put_label(struct aa_label *l)
{
	if (l)
		kref_put(&l->count.count, aa_label_kref);
}

static inline struct aa_profile *labels_profile(struct aa_label *l)
{
	return l->vec[l->size - 1];
}

static inline bool unconfined(struct aa_label *l)
{
	return l->flags & FLAG_UNCONFINED;
}

static inline bool label_is_stale(struct aa_label *l)
{
	return l->flags & FLAG_STALE;
}

#define label_for_each(I, L, P) for ((I).i = 0; ((P) = (L)->vec[(I).i]); ++((I).i))
