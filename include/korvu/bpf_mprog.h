/* An ordered list of programs at one attach point, changed by inserting,
 * replacing and removing relative to other programs or links and guarded
 * by a revision. The fast path walks the published entry's null-ended
 * program array under RCU; a change is prepared in the peer entry, which
 * the owner publishes, waits a grace period for, and commits. The owner's
 * lock serialises every call. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/bpf.h>
#include <korvu/bug.h>
#include <korvu/compiler.h>
#include <korvu/string.h>

#define MAX_BPF_MPROG_CNT 63
#define MAX_BPF_MPROG_SLOTS (MAX_BPF_MPROG_CNT + 1)

struct bpf_mprog_fp {
	struct bpf_prog *prog;
};

struct bpf_mprog_cp {
	struct bpf_link *link;
};

struct bpf_mprog_bundle;

struct bpf_mprog_entry {
	struct bpf_mprog_fp fp_items[MAX_BPF_MPROG_SLOTS];
	struct bpf_mprog_bundle *parent;
};

struct bpf_mprog_bundle {
	struct bpf_mprog_entry a;
	struct bpf_mprog_entry b;
	struct bpf_mprog_cp cp_items[MAX_BPF_MPROG_SLOTS];
	struct bpf_prog *ref;
	atomic64_t revision;
	u32 count;
};

struct bpf_tuple {
	struct bpf_prog *prog;
	struct bpf_link *link;
};

static inline void bpf_mprog_bundle_init(struct bpf_mprog_bundle *bundle)
{
	memset(bundle, 0, sizeof(*bundle));
	atomic64_set(&bundle->revision, 1);
	bundle->a.parent = bundle;
	bundle->b.parent = bundle;
}

static inline struct bpf_mprog_entry *bpf_mprog_peer(const struct bpf_mprog_entry *entry)
{
	return entry == &entry->parent->a ? &entry->parent->b : &entry->parent->a;
}

static inline void bpf_mprog_entry_copy(struct bpf_mprog_entry *dst, const struct bpf_mprog_entry *src)
{
	memcpy(dst->fp_items, src->fp_items, sizeof(src->fp_items));
}

static inline struct bpf_mprog_entry *bpf_mprog_clear_all(struct bpf_mprog_entry *entry)
{
	struct bpf_mprog_entry *peer = bpf_mprog_peer(entry);

	memset(peer->fp_items, 0, sizeof(peer->fp_items));
	memset(entry->parent->cp_items, 0, sizeof(entry->parent->cp_items));
	entry->parent->count = 0;
	return peer;
}

static inline u32 bpf_mprog_total(const struct bpf_mprog_entry *entry)
{
	u32 total = entry->parent->count;

	WARN_ON_ONCE(total > MAX_BPF_MPROG_CNT);
	return total;
}

static inline bool bpf_mprog_exists(const struct bpf_mprog_entry *entry, const struct bpf_prog *prog)
{
	for (u32 i = 0; i < MAX_BPF_MPROG_SLOTS && entry->fp_items[i].prog; i++)
		if (entry->fp_items[i].prog == prog)
			return true;
	return false;
}

static inline u64 bpf_mprog_revision(const struct bpf_mprog_entry *entry)
{
	return (u64)atomic64_read(&entry->parent->revision);
}

/* After the new entry is published and a grace period has passed. */
static inline void bpf_mprog_commit(struct bpf_mprog_entry *entry)
{
	struct bpf_mprog_bundle *bundle = entry->parent;

	if (bundle->ref) {
		bpf_prog_put(bundle->ref);
		bundle->ref = nullptr;
	}
	atomic64_inc(&bundle->revision);
}

extern "C" {
int bpf_mprog_attach(struct bpf_mprog_entry *entry, struct bpf_mprog_entry **entry_new, struct bpf_prog *prog_new,
		     struct bpf_link *link, struct bpf_prog *prog_old, u32 flags, u32 id_or_fd, u64 revision);
int bpf_mprog_detach(struct bpf_mprog_entry *entry, struct bpf_mprog_entry **entry_new, struct bpf_prog *prog,
		     struct bpf_link *link, u32 flags, u32 id_or_fd, u64 revision);
int bpf_mprog_query(const union bpf_attr *attr, union bpf_attr __user *uattr, struct bpf_mprog_entry *entry);
}
