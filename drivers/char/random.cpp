// The kernel random generator.
//
// Provisional: the entropy pool, the ChaCha output stage and the seeding
// from interrupts, the boot loader and the processor's random instructions
// belong to the character-device subsystem and do not exist yet. Until
// then the output comes from a SipHash counter keyed with whatever varies
// between boots (the time-stamp counter), which is NOT cryptographically
// strong; for that reason the generator never reports itself initialised
// here, so nothing that waits for a seeded generator (pointer hashing
// among them) runs on this stand-in.
#include <korvu/notifier.h>
#include <korvu/random.h>
#include <korvu/siphash.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>

static siphash_key_t provisional_key;
static u64 provisional_counter;
static bool provisional_keyed;
static DEFINE_SPINLOCK(random_lock);

/* Callbacks waiting for the generator to be seeded. */
static struct notifier_block *rng_waiters;
static bool crng_ready;

static u64 entropy_sample(void)
{
#ifdef __KORVU_HOST__
	return __builtin_ia32_rdtsc() ^ (u64)(unsigned long)&provisional_key;
#else
	return __builtin_ia32_rdtsc();
#endif
}

extern "C" {

void get_random_bytes(void *buf, size_t len)
{
	u8 *p = (u8 *)buf;
	SpinLockIrqSave guard(&random_lock);

	if (!provisional_keyed) {
		provisional_key.key[0] = entropy_sample();
		provisional_key.key[1] = entropy_sample() * 0x9e3779b97f4a7c15ULL;
		provisional_keyed = true;
	}
	while (len) {
		u64 v = siphash_1u64(provisional_counter++, &provisional_key);
		size_t n = len < sizeof(v) ? len : sizeof(v);

		memcpy(p, &v, n);
		p += n;
		len -= n;
	}
}

u32 get_random_u32(void)
{
	u32 v;

	get_random_bytes(&v, sizeof(v));
	return v;
}

bool rng_is_initialized(void) { return crng_ready; }

/* Provisional: there is no entropy pool to mix interrupt timings into. */
void add_interrupt_randomness(int irq) {}

int execute_with_initialized_rng(struct notifier_block *nb)
{
	{
		SpinLockIrqSave guard(&random_lock);

		if (!crng_ready) {
			nb->next = rng_waiters;
			rng_waiters = nb;
			return 0;
		}
	}
	nb->notifier_call(nb, 0, nullptr);
	return 0;
}

} // extern "C"
