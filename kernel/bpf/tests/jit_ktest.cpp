// In-kernel tests of executable memory for generated code and of the
// dispatcher: pack chunks are 64 bytes, read-only from the start, written
// only through the text copier and trapped when freed; images start at a
// random offset inside their hole. The dispatcher runs each attached
// program through its generated code, counts attachments of one program,
// alternates the halves of its page, falls back to a plain jump for a
// program it does not know (the 49th among them), and goes back to the
// plain call when the last program leaves. A JIT-compiled program's
// probing load of a kernel address that faults reads 0 through its
// exception entry, and its symbol is listed once added; its patch site
// takes a call and gives its bytes back.
#include <korvu/bpf.h>
#include <korvu/bpf_insn.h>
#include <korvu/extable.h>
#include <korvu/kallsyms.h>
#include <korvu/bpf_jit.h>
#include <korvu/ktest.h>
#include <korvu/mm.h>
#include <korvu/static_call.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>

DECLARE_STATIC_CALL(bpf_dispatcher_xdp_call, bpf_dispatcher_nop_func);

namespace bpf_jit_ktest {

static bool kernel_writable(void *addr)
{
	unsigned long v = 0x5a5a;

	return copy_to_kernel_nofault(addr, &v, sizeof(v)) == 0;
}

static bool all_bytes(const void *p, u8 b, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (((const u8 *)p)[i] != b)
			return false;
	return true;
}

static void fill_traps(void *area, unsigned int size) { memset(area, 0xcc, size); }

KTEST(bpf_jit, pack_chunks_are_64_bytes_read_only_and_trapped_when_freed)
{
	u8 *one = (u8 *)bpf_prog_pack_alloc(1, bpf_jit_fill_hole_with_zero, false);
	u8 *two = (u8 *)bpf_prog_pack_alloc(65, bpf_jit_fill_hole_with_zero, false);
	u8 *three = (u8 *)bpf_prog_pack_alloc(64, bpf_jit_fill_hole_with_zero, false);

	KTEST_ASSERT(t, one && two && three);
	KTEST_EXPECT_EQ(t, (unsigned long)one % BPF_PROG_CHUNK_SIZE, 0ul);
	/* 1 byte took a chunk, 65 took two. */
	KTEST_EXPECT_EQ(t, two - one, 64l);
	KTEST_EXPECT_EQ(t, three - one, 192l);
	KTEST_EXPECT(t, !kernel_writable(two));
	/* Fresh chunks hold the pack's first fill, reused ones traps:
	 * nothing an earlier user wrote. */
	for (int i = 0; i < 128; i++)
		KTEST_EXPECT(t, two[i] == 0 || two[i] == 0xcc);

	u8 code[128];
	memset(code, 0x90, sizeof(code));
	KTEST_EXPECT(t, bpf_arch_text_copy(two, code, sizeof(code)) == two);
	KTEST_EXPECT(t, all_bytes(two, 0x90, 128));
	bpf_prog_pack_free(two, 65);
	KTEST_EXPECT(t, all_bytes(two, 0xcc, 65));
	/* The freed run is the lowest free one again. */
	u8 *again = (u8 *)bpf_prog_pack_alloc(128, bpf_jit_fill_hole_with_zero, false);
	KTEST_EXPECT(t, again == two);
	bpf_prog_pack_free(again, 128);
	bpf_prog_pack_free(three, 64);
	bpf_prog_pack_free(one, 1);

	/* Larger than a pack: pages of their own, filled and sealed. */
	u8 *big = (u8 *)bpf_prog_pack_alloc((u32)BPF_PROG_PACK_SIZE + 1, fill_traps, false);
	KTEST_ASSERT(t, big != nullptr);
	KTEST_EXPECT_EQ(t, (unsigned long)big % PAGE_SIZE, 0ul);
	KTEST_EXPECT(t, all_bytes(big + BPF_PROG_PACK_SIZE, 0xcc, PAGE_SIZE));
	KTEST_EXPECT(t, !kernel_writable(big));
	bpf_prog_pack_free(big, (u32)BPF_PROG_PACK_SIZE + 1);
}

KTEST(bpf_jit, images_start_at_an_aligned_offset_inside_their_hole)
{
	for (int round = 0; round < 16; round++) {
		u8 *image, *rw_image;
		struct bpf_binary_header *rw, *ro;

		ro = bpf_jit_binary_pack_alloc(100, &image, 8, &rw, &rw_image, fill_traps, false);
		KTEST_ASSERT(t, ro != nullptr);
		KTEST_EXPECT_EQ(t, rw->size, 128u);
		KTEST_EXPECT_EQ(t, image - ro->image, rw_image - rw->image);
		KTEST_EXPECT_LT(t, image - ro->image, 20l);
		KTEST_EXPECT_EQ(t, (image - ro->image) % 8, 0l);
		KTEST_EXPECT(t, all_bytes(rw_image + 100, 0xcc, rw->image + 120 - (rw_image + 100)));
		memset(rw_image, 0xc3, 100);

		struct bpf_prog fp = {};
		fp.bpf_func = (decltype(fp.bpf_func))image;
		KTEST_EXPECT(t, bpf_jit_binary_pack_hdr(&fp) == ro);
		KTEST_EXPECT_EQ(t, bpf_jit_binary_pack_finalize(ro, rw), 0);
		KTEST_EXPECT_EQ(t, ro->size, 128u);
		KTEST_EXPECT(t, all_bytes(image, 0xc3, 100));
		bpf_jit_binary_pack_free(ro, nullptr);

		struct bpf_binary_header *hdr = bpf_jit_binary_alloc(5000, &image, 4, fill_traps);
		KTEST_ASSERT(t, hdr != nullptr);
		KTEST_EXPECT_EQ(t, hdr->size, 8192u);
		KTEST_EXPECT_LT(t, image - hdr->image, 8192l - 5008);
		KTEST_EXPECT_EQ(t, (image - hdr->image) % 4, 0l);
		KTEST_EXPECT(t, all_bytes(image, 0xcc, 5000));
		bpf_jit_binary_free(hdr);
	}
}

/* Programs with entry points of their own, answering their number. */
constexpr int kProgs = BPF_DISPATCHER_MAX + 1;
typedef unsigned int (*entry_t)(const void *, const struct bpf_insn *);

template <int N> unsigned int answer(const void *, const struct bpf_insn *) { return 1000 + N; }

template <int N> struct Entries {
	static void fill(entry_t *e)
	{
		Entries<N - 1>::fill(e);
		e[N - 1] = answer<N - 1>;
	}
};
template <> struct Entries<0> {
	static void fill(entry_t *) {}
};

static unsigned int stranger(const void *ctx, const struct bpf_insn *) { return *(const unsigned int *)ctx; }

static unsigned int run(struct bpf_prog *p, const void *ctx = nullptr)
{
	return bpf_dispatcher_xdp_func(ctx, p->insnsi, p->bpf_func);
}

static void *live(void) { return static_call_query(bpf_dispatcher_xdp_call); }

KTEST(bpf_jit, the_dispatcher_jumps_to_each_attached_program)
{
	struct bpf_dispatcher *d = &bpf_dispatcher_xdp;
	struct bpf_prog *progs[kProgs];
	entry_t entries[kProgs];
	unsigned int ctx = 77;

	/* Nothing to do: not even the page is made. */
	bool fresh = !d->image;
	bpf_dispatcher_change_prog(d, nullptr, nullptr);
	KTEST_EXPECT_EQ(t, !d->image, fresh);

	Entries<kProgs>::fill(entries);
	for (int i = 0; i < kProgs; i++) {
		progs[i] = bpf_prog_alloc(bpf_prog_size(1), 0);
		KTEST_ASSERT(t, progs[i] != nullptr);
		progs[i]->bpf_func = entries[i];
		/* The loader's reference. */
		atomic64_set(&progs[i]->aux->refcnt, 1);
	}
	KTEST_EXPECT(t, live() == (void *)&bpf_dispatcher_nop_func);

	bpf_dispatcher_change_prog(d, nullptr, progs[0]);
	KTEST_ASSERT(t, d->image != nullptr);
	KTEST_EXPECT_EQ(t, d->num_progs, 1);
	KTEST_EXPECT(t, live() == d->image);
	KTEST_EXPECT(t, is_bpf_text_address((unsigned long)d->image + 100));
	KTEST_EXPECT_EQ(t, run(progs[0]), 1000u);
	KTEST_EXPECT_EQ(t, bpf_dispatcher_xdp_func(&ctx, nullptr, stranger), 77u);

	/* A second attachment of the same program changes no code. */
	bpf_dispatcher_change_prog(d, nullptr, progs[0]);
	KTEST_EXPECT_EQ(t, refcount_read(&d->progs[0].users), 2);
	KTEST_EXPECT(t, live() == d->image);
	KTEST_EXPECT_EQ(t, atomic64_read(&progs[0]->aux->refcnt), 2);

	/* Another program: the other half. */
	bpf_dispatcher_change_prog(d, nullptr, progs[1]);
	KTEST_EXPECT(t, live() == (u8 *)d->image + PAGE_SIZE / 2);
	KTEST_EXPECT_EQ(t, run(progs[1]), 1001u);
	KTEST_EXPECT_EQ(t, run(progs[0]), 1000u);
	/* Moving one attachment from 0 to 1 keeps both programs. */
	bpf_dispatcher_change_prog(d, progs[0], progs[1]);
	KTEST_EXPECT(t, live() == (u8 *)d->image + PAGE_SIZE / 2);
	bpf_dispatcher_change_prog(d, progs[0], nullptr);
	KTEST_EXPECT(t, live() == d->image);
	KTEST_EXPECT_EQ(t, d->num_progs, 1);
	KTEST_EXPECT_EQ(t, atomic64_read(&progs[0]->aux->refcnt), 1);
	KTEST_EXPECT_EQ(t, run(progs[0]), 1000u);
	bpf_dispatcher_change_prog(d, progs[1], nullptr);
	bpf_dispatcher_change_prog(d, progs[1], nullptr);
	KTEST_EXPECT_EQ(t, d->num_progs, 0);
	KTEST_EXPECT(t, live() == (void *)&bpf_dispatcher_nop_func);
	KTEST_EXPECT_EQ(t, run(progs[1]), 1001u);

	/* From empty the code starts at the page again; a full table
	 * leaves the last program to the fallback jump. */
	for (int i = 0; i < kProgs; i++)
		bpf_dispatcher_change_prog(d, nullptr, progs[i]);
	KTEST_EXPECT_EQ(t, d->num_progs, BPF_DISPATCHER_MAX);
	KTEST_EXPECT(t, live() == (u8 *)d->image + PAGE_SIZE / 2);
	KTEST_EXPECT_EQ(t, atomic64_read(&progs[kProgs - 1]->aux->refcnt), 1);
	for (int i = 0; i < kProgs; i++)
		KTEST_EXPECT_EQ(t, run(progs[i]), 1000u + (unsigned int)i);
	for (int i = 0; i < kProgs; i++)
		bpf_dispatcher_change_prog(d, progs[i], nullptr);
	KTEST_EXPECT_EQ(t, d->num_progs, 0);
	KTEST_EXPECT(t, live() == (void *)&bpf_dispatcher_nop_func);
	bpf_dispatcher_change_prog(d, nullptr, progs[2]);
	KTEST_EXPECT(t, live() == d->image);
	KTEST_EXPECT_EQ(t, run(progs[2]), 1002u);
	bpf_dispatcher_change_prog(d, progs[2], nullptr);

	for (struct bpf_prog *p : progs) {
		KTEST_EXPECT_EQ(t, atomic64_read(&p->aux->refcnt), 1);
		__bpf_prog_free(p);
	}
}

/* A program that reads the second 64-bit word of its context through a
 * probing load (a load that may fault and then reads 0) and returns it
 * plus 5. The load is written in the form the verifier leaves it, with
 * the one exception entry the verifier would have counted, since no
 * untrusted pointer here leads the verifier to convert a plain load. */
static struct bpf_prog *probe_prog(void)
{
	const struct bpf_insn insns[] = {
		bpf_insn_make(BPF_LDX | BPF_PROBE_MEM | BPF_DW, BPF_REG_0, BPF_REG_1, 8, 0),
		bpf_alu64_imm(BPF_ADD, BPF_REG_0, 5),
		bpf_exit_insn(),
	};
	int enable = bpf_jit_enable, err = 0;
	struct bpf_prog *fp;

	bpf_jit_enable = 1;
	fp = bpf_prog_alloc(bpf_prog_size(3), 0);
	bpf_jit_enable = enable;
	if (!fp)
		return nullptr;
	memcpy(fp->insnsi, insns, sizeof(insns));
	fp->len = 3;
	fp->type = BPF_PROG_TYPE_SOCKET_FILTER;
	fp->aux->num_exentries = 1;
	return bpf_prog_select_runtime(fp, &err);
}

KTEST(bpf_jit, a_faulting_probe_load_reads_zero_through_its_exception_entry)
{
	static u64 words[2] = {0, 0x1234};
	struct bpf_prog *fp = probe_prog();
	char sym[KSYM_NAME_LEN];
	bool listed = false;

	KTEST_ASSERT(t, fp);
	KTEST_ASSERT(t, fp->jited);
	/* The entry is found from the load's address once the program's
	 * symbol is added, as the loader does before any run. */
	const u8 *load = (const u8 *)&fp->aux->extable->insn + fp->aux->extable->insn;
	KTEST_EXPECT(t, search_bpf_extables((unsigned long)load) == nullptr);
	fp->aux->name[0] = 'p';
	bpf_prog_kallsyms_add(fp);
	KTEST_EXPECT(t, search_bpf_extables((unsigned long)load) == fp->aux->extable);
	/* A readable kernel word is loaded. */
	KTEST_EXPECT_EQ(t, bpf_prog_run(fp, words), 0x1234u + 5u);
	/* A faulting (non-canonical) address and user addresses read 0. */
	KTEST_EXPECT_EQ(t, bpf_prog_run(fp, (const void *)0x8000000000000000UL), 5u);
	KTEST_EXPECT_EQ(t, bpf_prog_run(fp, (const void *)0xffffffffff600000UL), 5u);
	KTEST_EXPECT_EQ(t, bpf_prog_run(fp, nullptr), 5u);
	KTEST_EXPECT_EQ(t, bpf_prog_run(fp, (const void *)0x1000UL), 5u);
	/* The listing names the program: bpf_prog_, the tag's 16 digits,
	 * _p. */
	for (unsigned int i = 0;; i++) {
		unsigned long value;
		char type;

		if (bpf_get_kallsym(i, &value, &type, sym))
			break;
		if (value != (unsigned long)fp->bpf_func)
			continue;
		size_t len = strlen(sym);
		listed = type == 't' && !strncmp(sym, "bpf_prog_", 9) && len == 9 + 16 + 2 && !strcmp(sym + len - 2, "_p");
	}
	KTEST_EXPECT(t, listed);
	bpf_prog_kallsyms_del_all(fp);
	KTEST_EXPECT(t, search_bpf_extables((unsigned long)load) == nullptr);
	/* At once, so that the pack is as it was for the next case. */
	bpf_jit_free(fp);
}

static int entry_calls;

static noinline void count_entry(void) { WRITE_ONCE(entry_calls, entry_calls + 1); }

/* A JIT-compiled program's patch site, after its landing pad: a call put
 * there runs at every entry, a second identical request changes nothing,
 * a request that expects other bytes is refused, and taking the call out
 * restores the site byte for byte. */
KTEST(bpf_jit, a_patch_site_takes_a_call_and_gives_back_its_bytes)
{
	static u64 words[2] = {0, 0x40};
	static u8 not_text[8];
	struct bpf_prog *fp = probe_prog();
	u8 before[16], *site;

	KTEST_ASSERT(t, fp && fp->jited);
	fp->aux->name[0] = 'q';
	bpf_prog_kallsyms_add(fp);
	site = (u8 *)(void *)fp->bpf_func + 4;
	memcpy(before, (void *)fp->bpf_func, sizeof(before));
	KTEST_EXPECT(t, !memcmp(site, "\x0f\x1f\x44\x00\x00", 5));

	entry_calls = 0;
	KTEST_EXPECT_EQ(t, bpf_arch_text_poke((void *)fp->bpf_func, BPF_MOD_CALL, nullptr, (void *)count_entry), 0);
	KTEST_EXPECT_EQ(t, site[0], 0xe8);
	KTEST_EXPECT_EQ(t, bpf_prog_run(fp, words), 0x45u);
	KTEST_EXPECT_EQ(t, bpf_prog_run(fp, words), 0x45u);
	KTEST_EXPECT_EQ(t, entry_calls, 2);
	KTEST_EXPECT_EQ(t, bpf_arch_text_poke(site, BPF_MOD_CALL, nullptr, (void *)count_entry), -EBUSY);
	KTEST_EXPECT_EQ(t, bpf_arch_text_poke(site, BPF_MOD_CALL, (void *)count_entry, (void *)count_entry), 1);
	KTEST_EXPECT_EQ(t, bpf_arch_text_poke(site, BPF_MOD_JUMP, (void *)count_entry, nullptr), -EBUSY);
	KTEST_EXPECT_EQ(t, bpf_arch_text_poke(not_text, BPF_MOD_CALL, nullptr, (void *)count_entry), -EINVAL);
	KTEST_EXPECT_EQ(t, bpf_arch_text_poke(site, BPF_MOD_CALL, (void *)count_entry, nullptr), 0);
	KTEST_EXPECT(t, !memcmp(before, (void *)fp->bpf_func, sizeof(before)));
	KTEST_EXPECT_EQ(t, bpf_prog_run(fp, words), 0x45u);
	KTEST_EXPECT_EQ(t, entry_calls, 2);
	bpf_prog_kallsyms_del_all(fp);
	/* At once, so that the pack is as it was for the next case. */
	bpf_jit_free(fp);
}

struct WalkCount {
	int frames, stop_after;
	bool ordered;
	u64 last_sp;
};

static bool count_frame(void *cookie, u64 ip, u64 sp, u64 bp)
{
	WalkCount *w = (WalkCount *)cookie;

	/* Each frame lies above the one before it. */
	w->ordered &= !w->frames || sp >= w->last_sp;
	w->last_sp = sp;
	return ++w->frames < w->stop_after && ip;
}

/* The stack walk of program exceptions stops where its callback says. */
KTEST(bpf_jit, the_stack_walk_visits_frames_until_told_to_stop)
{
	WalkCount all = {0, 1000, true, 0}, one = {0, 1, true, 0};

	arch_bpf_stack_walk(count_frame, &all);
	arch_bpf_stack_walk(count_frame, &one);
	KTEST_EXPECT_GE(t, all.frames, 3);
	KTEST_EXPECT(t, all.ordered);
	KTEST_EXPECT_EQ(t, one.frames, 1);
}

} // namespace bpf_jit_ktest
