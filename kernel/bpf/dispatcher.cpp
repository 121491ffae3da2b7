/* The dispatcher: generated code, entered through a static call, that
 * compares the entry point of the program to run with those of up to 48
 * attached programs and jumps to the match directly instead of calling
 * through a pointer. Its page of read-only executable memory holds two
 * halves: an update writes the idle half, points the static call at it
 * and waits a grace period before the other half may be written again.
 * The table and its program references change under the mutex; callers
 * enter without a lock. */
#include <korvu/bpf.h>
#include <korvu/bpf_jit.h>
#include <korvu/bpf_trampoline.h>
#include <korvu/err.h>
#include <korvu/guard.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/rcupdate.h>
#include <korvu/refcount.h>
#include <korvu/static_call.h>

/* The half of the page each version of the code fills. */
#define BPF_DISPATCHER_HALF (PAGE_SIZE / 2)

extern "C" {

unsigned int bpf_dispatcher_nop_func(const void *ctx, const struct bpf_insn *insnsi,
				     unsigned int (*bpf_func)(const void *, const struct bpf_insn *))
{
	return bpf_func(ctx, insnsi);
}

} // extern "C"

DEFINE_STATIC_CALL(bpf_dispatcher_xdp_call, bpf_dispatcher_nop_func);

extern "C" {

unsigned int bpf_dispatcher_xdp_func(const void *ctx, const struct bpf_insn *insnsi,
				     unsigned int (*bpf_func)(const void *, const struct bpf_insn *))
{
	return static_call(bpf_dispatcher_xdp_call)(ctx, insnsi, bpf_func);
}

struct bpf_dispatcher bpf_dispatcher_xdp = {
	.mutex = __MUTEX_INITIALIZER(bpf_dispatcher_xdp.mutex),
	.func = (void *)&bpf_dispatcher_xdp_func,
	.progs = {},
	.num_progs = 0,
	.image = nullptr,
	.rw_image = nullptr,
	.image_off = 0,
	.ksym = {.start = 0, .end = 0, .name = "bpf_dispatcher_xdp", .lnode = LIST_HEAD_INIT(bpf_dispatcher_xdp.ksym.lnode)},
	.sc_target = bpf_dispatcher_nop_func,
};

} // extern "C"

/* Points the dispatcher's static call at target. */
static void bpf_dispatcher_retarget(struct bpf_dispatcher *d, void *target)
{
	auto fn = (decltype(d->sc_target))target;

	if (d == &bpf_dispatcher_xdp)
		static_call_update(bpf_dispatcher_xdp_call, fn);
	WRITE_ONCE(d->sc_target, fn);
}

static struct bpf_dispatcher_prog *bpf_dispatcher_find_prog(struct bpf_dispatcher *d, struct bpf_prog *prog)
{
	for (struct bpf_dispatcher_prog &p : d->progs)
		if (p.prog == prog)
			return &p;
	return nullptr;
}

/* Whether the table changed. */
static bool bpf_dispatcher_add_prog(struct bpf_dispatcher *d, struct bpf_prog *prog)
{
	struct bpf_dispatcher_prog *entry = bpf_dispatcher_find_prog(d, prog);

	if (entry) {
		refcount_inc(&entry->users);
		return false;
	}
	/* A full table leaves the program to the code's fallback jump. */
	entry = bpf_dispatcher_find_prog(d, nullptr);
	if (!entry)
		return false;
	bpf_prog_inc(prog);
	entry->prog = prog;
	refcount_set(&entry->users, 1);
	d->num_progs++;
	return true;
}

static bool bpf_dispatcher_remove_prog(struct bpf_dispatcher *d, struct bpf_prog *prog)
{
	struct bpf_dispatcher_prog *entry = bpf_dispatcher_find_prog(d, prog);

	if (!entry || !refcount_dec_and_test(&entry->users))
		return false;
	entry->prog = nullptr;
	bpf_prog_put(prog);
	d->num_progs--;
	return true;
}

static int bpf_dispatcher_prepare(struct bpf_dispatcher *d, void *image, void *buf)
{
	s64 ips[BPF_DISPATCHER_MAX], *ipsp = ips;

	for (const struct bpf_dispatcher_prog &p : d->progs)
		if (p.prog)
			*ipsp++ = (s64)(unsigned long)p.prog->bpf_func;
	return arch_prepare_bpf_dispatcher(image, buf, ips, d->num_progs);
}

static void bpf_dispatcher_update(struct bpf_dispatcher *d, int prev_num_progs)
{
	u32 noff = prev_num_progs ? d->image_off ^ BPF_DISPATCHER_HALF : 0;
	u8 *code = d->num_progs ? (u8 *)d->image + noff : nullptr;

	if (code) {
		u8 *buf = (u8 *)d->rw_image + noff;

		if (bpf_dispatcher_prepare(d, code, buf))
			return;
		if (IS_ERR(bpf_arch_text_copy(code, buf, BPF_DISPATCHER_HALF)))
			return;
	}
	bpf_dispatcher_retarget(d, code ? (void *)code : (void *)&bpf_dispatcher_nop_func);
	/* No processor still runs the half just retired. */
	synchronize_rcu();
	if (code)
		d->image_off = noff;
}

/* The page and its symbol, made on the first change and kept. */
static bool bpf_dispatcher_image(struct bpf_dispatcher *d)
{
	if (d->image)
		return true;
	d->image = bpf_prog_pack_alloc(PAGE_SIZE, bpf_jit_fill_hole_with_zero, false);
	if (!d->image)
		return false;
	d->rw_image = bpf_jit_alloc_exec(PAGE_SIZE);
	if (!d->rw_image) {
		bpf_prog_pack_free(d->image, PAGE_SIZE);
		d->image = nullptr;
		return false;
	}
	bpf_image_ksym_init(d->image, PAGE_SIZE, &d->ksym);
	bpf_image_ksym_add(&d->ksym);
	return true;
}

extern "C" void bpf_dispatcher_change_prog(struct bpf_dispatcher *d, struct bpf_prog *from, struct bpf_prog *to)
{
	bool changed = false;
	int prev_num_progs;

	if (from == to)
		return;
	Guard<struct mutex> g(&d->mutex);
	if (!bpf_dispatcher_image(d))
		return;
	prev_num_progs = d->num_progs;
	if (from)
		changed |= bpf_dispatcher_remove_prog(d, from);
	if (to)
		changed |= bpf_dispatcher_add_prog(d, to);
	if (changed)
		bpf_dispatcher_update(d, prev_num_progs);
}
