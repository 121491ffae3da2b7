/* getrandom from user space: random bytes from a per-thread state the
 * program keeps in its own (non-dumped, non-forked) memory, keyed from
 * the kernel and rekeyed whenever the kernel's generation moves on. Each
 * call ends by replacing the key with fresh key stream, so that bytes
 * already handed out cannot be recomputed from the state. */
#include "vdso_chacha.h"
#include "vdso_user.h"

#define __NR_VDSO_getrandom 318

/* What a caller needs to allocate states. */
struct vgetrandom_opaque_params {
	u32 size_of_opaque_state;
	u32 mmap_prot;
	u32 mmap_flags;
	u32 reserved[13];
};

struct vgetrandom_state {
	union {
		struct {
			u8 batch[96];
			u32 key[8];
		};
		u8 batch_key[128];
	};
	u64 generation;
	u8 pos;
	u8 in_use;
};
_Static_assert(sizeof(struct vgetrandom_state) == 144, "state size");

#define VGETRANDOM_PROT 3	   /* read and write */
#define VGETRANDOM_MAP_FLAGS 0x28  /* anonymous, dropped on fork and not dumped */
#define VGETRANDOM_FLAGS_VALID 7   /* non-blocking, random, insecure */
#define VGETRANDOM_MAX_LEN 0x7ffff000UL

static inline long vdso_syscall3(long nr, long a, long b, long c)
{
	long ret;

	__asm__ volatile("syscall" : "=a"(ret) : "0"(nr), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
	return ret;
}

static const volatile struct vdso_rng_data *vdso_rng(void)
{
	const volatile struct vdso_data *vd = vdso_vvar_data;
	const char *page = vd->clock_mode == VDSO_CLOCKMODE_TIMENS ? timens_page : vvar_page;

	return (const volatile struct vdso_rng_data *)(page + VDSO_RNG_DATA_OFFSET);
}

/* Copies n bytes and erases the source. */
static void copy_and_erase(u8 *dst, volatile u8 *src, unsigned long n)
{
	for (unsigned long i = 0; i < n; i++) {
		dst[i] = src[i];
		src[i] = 0;
	}
}

long __vdso_getrandom(void *buffer, unsigned long len, unsigned int flags, void *opaque_state,
		      unsigned long opaque_len)
{
	struct vgetrandom_state *state = (struct vgetrandom_state *)opaque_state;
	const volatile struct vdso_rng_data *rng = vdso_rng();
	u8 *const orig_buffer = (u8 *)buffer;
	const unsigned long orig_len = len;
	int have_retried = 0;
	u64 generation;
	u8 *out;

	/* The state's parameters, asked with an all-ones length. */
	if (opaque_len == ~0UL && !buffer && !len && !flags) {
		struct vgetrandom_opaque_params *params = (struct vgetrandom_opaque_params *)opaque_state;

		params->size_of_opaque_state = sizeof(*state);
		params->mmap_prot = VGETRANDOM_PROT;
		params->mmap_flags = VGETRANDOM_MAP_FLAGS;
		for (int i = 0; i < 13; i++)
			params->reserved[i] = 0;
		return 0;
	}

	/* A state on two pages could lose one of them to the kernel. */
	if (((unsigned long)opaque_state & 4095) + sizeof(*state) > 4096)
		return -14; /* -EFAULT */

	if ((flags & ~VGETRANDOM_FLAGS_VALID) || opaque_len != sizeof(*state) || !rng->is_ready)
		goto fallback;
	if (!len)
		return 0;

	/* A signal handler entered while this state was busy. */
	if (*(volatile u8 *)&state->in_use)
		goto fallback;
	*(volatile u8 *)&state->in_use = 1;
	vdso_barrier();

retry_generation:
	generation = rng->generation;
	out = orig_buffer;
	len = orig_len > VGETRANDOM_MAX_LEN ? VGETRANDOM_MAX_LEN : orig_len;
	/* Generation 0 is a state never keyed (fresh memory is zero). */
	if (state->generation != generation || !state->generation) {
		long r = vdso_syscall3(__NR_VDSO_getrandom, (long)state->key, sizeof(state->key), 0);

		if (r != (long)sizeof(state->key)) {
			state->generation = 0;
			goto fallback_in_use;
		}
		state->generation = generation;
		state->pos = sizeof(state->batch);
	}

	for (;;) {
		unsigned long batch_len = sizeof(state->batch) - state->pos;
		u64 counter;

		if (batch_len > len)
			batch_len = len;
		copy_and_erase(out, &state->batch[state->pos], batch_len);
		state->pos += (u8)batch_len;
		out += batch_len;
		len -= batch_len;
		if (!len)
			break;

		/* Whole blocks straight into the buffer, then a new batch and
		 * key from the blocks after them. */
		counter = vdso_chacha20_blocks(out, state->key, 0, len / VDSO_CHACHA_BLOCK_SIZE);
		out += len & ~(unsigned long)(VDSO_CHACHA_BLOCK_SIZE - 1);
		len &= VDSO_CHACHA_BLOCK_SIZE - 1;
		vdso_chacha20_blocks(state->batch_key, state->key, counter, 2);
		state->pos = 0;
	}

	vdso_barrier();
	/* The kernel reseeded meanwhile: the bytes may be from an old key. */
	if (rng->generation != generation) {
		if (have_retried)
			goto fallback_in_use;
		have_retried = 1;
		goto retry_generation;
	}
	vdso_barrier();
	*(volatile u8 *)&state->in_use = 0;
	return (long)(out - orig_buffer);

fallback_in_use:
	vdso_barrier();
	*(volatile u8 *)&state->in_use = 0;
fallback:
	return vdso_syscall3(__NR_VDSO_getrandom, (long)orig_buffer, (long)orig_len, flags);
}
VDSO_WEAK_ALIAS(getrandom);
