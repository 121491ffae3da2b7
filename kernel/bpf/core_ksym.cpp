/* The registry of named ranges of BPF code (programs, subprograms,
 * trampolines, the dispatcher) and the questions the kernel asks of it:
 * which symbol holds an address, whether an address is BPF text, which
 * program owns it, the n-th symbol of the listing, and the exception
 * entry of a faulting instruction.
 *
 * Writers hold bpf_lock with bottom halves off. Readers take no lock:
 * address lookups search one of two trees, chosen by the low bit of a
 * sequence counter that a writer bumps around its update of each tree,
 * and retry when the counter moved, so they may run in any context; the
 * listing walks the RCU list. Owners free a removed symbol only after a
 * grace period. */
#include <korvu/bpf.h>
#include <korvu/bpf_trampoline.h>
#include <korvu/bug.h>
#include <korvu/capability.h>
#include <korvu/errno.h>
#include <korvu/extable.h>
#include <korvu/rbtree.h>
#include <korvu/rculist.h>
#include <korvu/rcupdate.h>
#include <korvu/sprintf.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>

static DEFINE_SPINLOCK(bpf_lock);
static LIST_HEAD(bpf_kallsyms);
static struct rb_root bpf_tree[2];
static unsigned int bpf_tree_seq; /* odd while tree 0 is being changed */

/* The symbol whose node in tree t is n. */
static struct bpf_ksym *ksym_of(struct rb_node *n, unsigned int t)
{
	return (struct bpf_ksym *)((char *)(n - t) - offsetof(struct bpf_ksym, tnode));
}

static void tree_insert(struct bpf_ksym *ksym, unsigned int t)
{
	struct rb_node **link = &bpf_tree[t].rb_node, *parent = nullptr;

	while (*link) {
		struct bpf_ksym *cur = ksym_of(*link, t);

		parent = *link;
		link = ksym->start < cur->start ? &(*link)->rb_left : &(*link)->rb_right;
	}
	rb_link_node_rcu(&ksym->tnode[t], parent, link);
	rb_insert_color(&ksym->tnode[t], &bpf_tree[t]);
}

static void tree_erase(struct bpf_ksym *ksym, unsigned int t) { rb_erase(&ksym->tnode[t], &bpf_tree[t]); }

/* Caller holds bpf_lock. Readers search the tree the counter's low bit
 * names, so each tree is changed while they look at the other. */
static void latch_update(struct bpf_ksym *ksym, bool insert)
{
	for (int t = 0; t < 2; t++) {
		__atomic_add_fetch(&bpf_tree_seq, 1, __ATOMIC_RELEASE);
		if (insert)
			tree_insert(ksym, t);
		else
			tree_erase(ksym, t);
	}
}

static bool ksym_registered(const struct bpf_ksym *ksym) { return !list_empty(&ksym->lnode); }

extern "C" {

void bpf_ksym_add(struct bpf_ksym *ksym)
{
	spin_lock_bh(&bpf_lock);
	WARN_ON_ONCE(ksym_registered(ksym));
	list_add_tail_rcu(&ksym->lnode, &bpf_kallsyms);
	latch_update(ksym, true);
	spin_unlock_bh(&bpf_lock);
}

void bpf_ksym_del(struct bpf_ksym *ksym)
{
	spin_lock_bh(&bpf_lock);
	if (ksym_registered(ksym)) {
		latch_update(ksym, false);
		list_del_rcu(&ksym->lnode);
		/* A removed symbol reads as unregistered once its readers
		 * are gone; the owner waits for them before freeing. */
		INIT_LIST_HEAD(&ksym->lnode);
	}
	spin_unlock_bh(&bpf_lock);
}

/* Generated images (trampolines, the dispatcher) are listed like
 * programs. Profilers have no symbol events to be told of them in this
 * system. */
void bpf_image_ksym_add(struct bpf_ksym *ksym) { bpf_ksym_add(ksym); }

void bpf_image_ksym_del(struct bpf_ksym *ksym) { bpf_ksym_del(ksym); }

struct bpf_ksym *bpf_ksym_find(unsigned long addr)
{
	for (;;) {
		unsigned int seq = __atomic_load_n(&bpf_tree_seq, __ATOMIC_ACQUIRE);
		struct rb_node *n = READ_ONCE(bpf_tree[seq & 1].rb_node);
		struct bpf_ksym *found = nullptr;

		while (n) {
			struct bpf_ksym *ksym = ksym_of(n, seq & 1);

			if (addr < ksym->start) {
				n = READ_ONCE(n->rb_left);
			} else if (addr > ksym->end) {
				n = READ_ONCE(n->rb_right);
			} else {
				/* The end belongs to the symbol: the return
				 * address after a final call is still in it. */
				found = ksym;
				break;
			}
		}
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
		if (__atomic_load_n(&bpf_tree_seq, __ATOMIC_RELAXED) == seq)
			return found;
	}
}

} // extern "C"

static bool bpf_prog_kallsyms_candidate(const struct bpf_prog *fp)
{
	return fp->jited && fp->type != BPF_PROG_TYPE_UNSPEC && bpf_token_capable(fp->aux->token, CAP_BPF);
}

static void bpf_prog_ksym_set_name(struct bpf_prog *prog)
{
	char *sym = prog->aux->ksym.name;
	const char *end = sym + sizeof(prog->aux->ksym.name);

	sym += snprintf(sym, end - sym, "bpf_prog_");
	for (int i = 0; i < BPF_TAG_SIZE; i++)
		sym += snprintf(sym, end - sym, "%02x", prog->tag[i]);
	/* Without type information the name comes from the loader, if any. */
	if (prog->aux->name[0])
		snprintf(sym, end - sym, "_%s", prog->aux->name);
}

extern "C" {

void bpf_prog_kallsyms_add(struct bpf_prog *fp)
{
	if (!bpf_prog_kallsyms_candidate(fp))
		return;
	fp->aux->ksym.start = (unsigned long)fp->bpf_func;
	fp->aux->ksym.end = fp->aux->ksym.start + fp->jited_len;
	bpf_prog_ksym_set_name(fp);
	fp->aux->ksym.prog = true;
	bpf_ksym_add(&fp->aux->ksym);
}

void bpf_prog_kallsyms_del(struct bpf_prog *fp)
{
	if (!bpf_prog_kallsyms_candidate(fp))
		return;
	bpf_ksym_del(&fp->aux->ksym);
}

void bpf_prog_kallsyms_del_all(struct bpf_prog *fp)
{
	for (u32 i = 0; i < fp->aux->real_func_cnt; i++)
		bpf_prog_kallsyms_del(fp->aux->func[i]);
	bpf_prog_kallsyms_del(fp);
}

int __bpf_address_lookup(unsigned long addr, unsigned long *size, unsigned long *off, char *sym)
{
	struct bpf_ksym *ksym;
	int ret = 0;

	rcu_read_lock();
	ksym = bpf_ksym_find(addr);
	if (ksym) {
		unsigned long symbol_start = ksym->start;
		unsigned long symbol_end = ksym->end;

		ret = (int)strscpy(sym, ksym->name, 512);
		if (size)
			*size = symbol_end - symbol_start;
		if (off)
			*off = addr - symbol_start;
	}
	rcu_read_unlock();
	return ret < 0 ? 511 : ret;
}

bool is_bpf_text_address(unsigned long addr)
{
	bool ret;

	rcu_read_lock();
	ret = bpf_ksym_find(addr) != nullptr;
	rcu_read_unlock();
	return ret;
}

struct bpf_prog *bpf_prog_ksym_find(unsigned long addr)
{
	struct bpf_ksym *ksym = bpf_ksym_find(addr);

	return ksym && ksym->prog ? container_of(ksym, struct bpf_prog_aux, ksym)->prog : nullptr;
}

const struct exception_table_entry *search_bpf_extables(unsigned long addr)
{
	const struct exception_table_entry *e = nullptr;
	struct bpf_prog *prog;

	rcu_read_lock();
	prog = bpf_prog_ksym_find(addr);
	if (prog && prog->aux->num_exentries)
		e = search_extable(prog->aux->extable, prog->aux->num_exentries, addr);
	rcu_read_unlock();
	return e;
}

int bpf_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *sym)
{
	struct bpf_ksym *ksym;
	unsigned int it = 0;
	int ret = -ERANGE;

	if (bpf_jit_harden || bpf_jit_kallsyms != 1)
		return ret;
	rcu_read_lock();
	list_for_each_entry_rcu(ksym, &bpf_kallsyms, lnode) {
		if (it++ != symnum)
			continue;
		strscpy(sym, ksym->name, 512);
		*value = ksym->start;
		*type = 't';
		ret = 0;
		break;
	}
	rcu_read_unlock();
	return ret;
}

} // extern "C"
