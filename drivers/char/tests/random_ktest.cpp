// In-kernel tests of the random generator's user and kernel interfaces:
// getrandom's flags and buffers, and the bounded getter's range; and of
// interrupts feeding and crediting each processor's fast pool.
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/mm.h>
#include <korvu/random.h>
#include <korvu/smp.h>
#include <korvu/timer.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/mman.h>

/* The devices' ioctl entry, as the memory-device table hands it on. */

namespace random_ktest {

/* What a burst of handled interrupts does to a processor's fast pool: the
 * 1024th arms the fold, which credits one bit per 64 of them. */
#define BURST 1100

static void interrupt_burst(void *)
{
	for (int i = 0; i < BURST; i++)
		add_interrupt_randomness(0);
}

static int credited(struct ktest *t, int __user *p)
{
	int count = -1;

	KTEST_EXPECT_EQ(t, random_ioctl(nullptr, RNDGETENTCNT, (unsigned long)p), 0L);
	KTEST_EXPECT_EQ(t, get_user(count, p), 0);
	return count;
}

static void interrupt_credits(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	unsigned long addr = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	int __user *p = (int __user *)addr;
	unsigned int cpu;

	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));
	for_each_online_cpu(cpu) {
		int before = credited(t, p), after = before;

		/* In hard-interrupt context with interrupts off, as the
		 * interrupt flow calls it; the fold runs on that processor's
		 * next tick. */
		KTEST_ASSERT(t, smp_call_function_single((int)cpu, interrupt_burst, nullptr, 1) == 0);
		for (int tries = 0; tries < 50 && after - before < BURST / 64; tries++) {
			msleep(10);
			after = credited(t, p);
		}
		if (rng_is_initialized())
			return; /* the burst may have made it ready: no more credits */
		KTEST_EXPECT_GE(t, after - before, BURST / 64);
		KTEST_EXPECT_LE(t, after, 256);
	}
}

/* On a processor without a random instruction (QEMU's default one) the
 * generator is not ready at boot, and interrupts must credit it. */
KTEST(random, interrupts_credit_the_fast_pool_of_every_cpu)
{
	if (rng_is_initialized())
		KTEST_SKIP(t, "ready at boot: credits are ignored");
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(interrupt_credits, t));
}

static void getrandom_calls(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	unsigned long addr = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	char __user *ubuf = (char __user *)addr;
	const bool ready = rng_is_initialized();
	u8 buf[200];

	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));

	struct {
		unsigned int flags;
		long want; /* when ready */
		long want_before_ready;
	} cases[] = {
		{0x8, -EINVAL, -EINVAL},
		{0xff, -EINVAL, -EINVAL},
		{GRND_RANDOM | GRND_INSECURE, -EINVAL, -EINVAL},
		{GRND_INSECURE, 16, 16},
		{GRND_INSECURE | GRND_NONBLOCK, 16, 16},
		{GRND_NONBLOCK, 16, -EAGAIN},
		{GRND_NONBLOCK | GRND_RANDOM, 16, -EAGAIN},
	};
	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, ksys_getrandom(ubuf, 16, c.flags), ready ? c.want : c.want_before_ready);

	/* Lengths on both sides of the 32-byte first chunk and the 64-byte
	 * blocks: exactly that many bytes are written. */
	const size_t lengths[] = {1, 31, 32, 33, 64, 65, 200};

	for (size_t len : lengths) {
		u8 pattern[200];

		memset(pattern, 0x5a, sizeof(pattern));
		KTEST_ASSERT(t, copy_to_user(ubuf, pattern, sizeof(pattern)) == 0);
		KTEST_EXPECT_EQ(t, ksys_getrandom(ubuf, len, GRND_INSECURE), (long)len);
		KTEST_ASSERT(t, copy_from_user(buf, ubuf, sizeof(buf)) == 0);
		size_t same = 0;
		for (size_t i = 0; i < len; i++)
			same += buf[i] == 0x5a;
		KTEST_EXPECT_LE(t, same, len / 8 + 1);
		for (size_t i = len; i < sizeof(buf); i++)
			KTEST_EXPECT_EQ(t, buf[i], (u8)0x5a);
	}

	KTEST_EXPECT_EQ(t, ksys_getrandom(ubuf, 0, GRND_INSECURE), 0);
	KTEST_EXPECT_EQ(t, ksys_getrandom((char __user *)8, 16, GRND_INSECURE), -EFAULT);
	/* A read past the end of the page stops at what fits. */
	long partial = ksys_getrandom(ubuf + PAGE_SIZE - 100, 1000, GRND_INSECURE);
	KTEST_EXPECT_GT(t, partial, 64);
	KTEST_EXPECT_LE(t, partial, 100);
	if (ready) {
		KTEST_EXPECT_EQ(t, ksys_getrandom(ubuf, 16, 0), 16);
		KTEST_EXPECT_EQ(t, ksys_getrandom(ubuf, 16, GRND_RANDOM), 16);
	}
}

KTEST(random, getrandom_flags_lengths_and_faults)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(getrandom_calls, t));
}

KTEST(random, bounded_values_stay_below_the_ceiling)
{
	struct {
		u32 ceil;
		bool every_value_seen; /* small ceilings: all values turn up */
	} cases[] = {
		{1, true}, {2, true}, {3, true}, {7, true}, {100, false}, {0x80000001u, false}, {0xffffffffu, false},
	};
	for (const auto &c : cases) {
		bool seen[8] = {};

		for (int i = 0; i < 2000; i++) {
			u32 v = get_random_u32_below(c.ceil);

			KTEST_EXPECT_LT(t, v, c.ceil);
			if (v < 8)
				seen[v] = true;
		}
		if (c.every_value_seen)
			for (u32 v = 0; v < c.ceil; v++)
				KTEST_EXPECT(t, seen[v]);
	}
	/* A ceiling of 0 means no bound at all: the high bit turns up. */
	bool high = false;
	for (int i = 0; i < 200 && !high; i++)
		high = __get_random_u32_below(0) & 0x80000000u;
	KTEST_EXPECT(t, high);
}

static void ioctls(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	unsigned long addr = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	int __user *p = (int __user *)addr;
	int count = -1;

	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));

	KTEST_EXPECT_EQ(t, random_ioctl(nullptr, RNDGETENTCNT, addr), 0L);
	KTEST_ASSERT(t, get_user(count, p) == 0);
	KTEST_EXPECT_GE(t, count, 0);
	KTEST_EXPECT_LE(t, count, 256);
	KTEST_EXPECT_EQ(t, random_ioctl(nullptr, RNDGETENTCNT, 8), -EFAULT);

	/* A negative credit is refused; a credit after readiness is a
	 * successful no-op. */
	KTEST_ASSERT(t, put_user(-1, p) == 0);
	KTEST_EXPECT_EQ(t, random_ioctl(nullptr, RNDADDTOENTCNT, addr), -EINVAL);

	/* Added entropy: header, then the data, which must all be readable
	 * before anything is credited. */
	int header[2] = {0, 16};
	KTEST_ASSERT(t, copy_to_user(p, header, sizeof(header)) == 0);
	KTEST_EXPECT_EQ(t, random_ioctl(nullptr, RNDADDENTROPY, addr), 0L);
	int past_end[2] = {8, 16};
	KTEST_ASSERT(t, copy_to_user((char __user *)addr + PAGE_SIZE - 8, past_end, sizeof(past_end)) == 0);
	KTEST_EXPECT_EQ(t, random_ioctl(nullptr, RNDADDENTROPY, addr + PAGE_SIZE - 8), -EFAULT);
	header[0] = -5;
	KTEST_ASSERT(t, copy_to_user(p, header, sizeof(header)) == 0);
	KTEST_EXPECT_EQ(t, random_ioctl(nullptr, RNDADDENTROPY, addr), -EINVAL);

	KTEST_EXPECT_EQ(t, random_ioctl(nullptr, RNDZAPENTCNT, 0), 0L);
	KTEST_EXPECT_EQ(t, random_ioctl(nullptr, RNDCLEARPOOL, 0), 0L);
	KTEST_EXPECT_EQ(t, random_ioctl(nullptr, RNDRESEEDCRNG, 0), rng_is_initialized() ? 0L : (long)-ENODATA);
	KTEST_EXPECT_EQ(t, random_ioctl(nullptr, 0x5208, 0), -EINVAL);

	/* Without the administration capability every privileged number is
	 * refused before its argument is looked at. */
	struct cred *weak = prepare_creds();
	KTEST_ASSERT(t, weak);
	cap_lower(weak->cap_effective, CAP_SYS_ADMIN);
	const struct cred *old = override_creds(weak);
	const unsigned int privileged[] = {RNDADDTOENTCNT, RNDADDENTROPY, RNDZAPENTCNT, RNDCLEARPOOL, RNDRESEEDCRNG};
	for (unsigned int cmd : privileged)
		KTEST_EXPECT_EQ(t, random_ioctl(nullptr, cmd, 8), -EPERM);
	KTEST_EXPECT_EQ(t, random_ioctl(nullptr, RNDGETENTCNT, addr), 0L);
	revert_creds(old);
	put_cred(weak);
}

KTEST(random, ioctls_check_privilege_arguments_and_readiness)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(ioctls, t));
}

} // namespace random_ktest
