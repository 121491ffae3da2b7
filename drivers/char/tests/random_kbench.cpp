// A random request before the generator is ready, in guest instructions:
// each one extracts a fresh base key from the input pool and erases it
// once, so that what has been collected meanwhile is used at once. The
// benchmark boot's processor has no random instruction and nothing credits
// the pool that early, so these are the costs exec, fork and file creation
// pay for each request on such a machine.
#include <korvu/kbench.h>
#include <korvu/random.h>

KBENCH(get_random_u32_unready, 200)
{
	if (rng_is_initialized())
		KBENCH_SKIP(b, "the generator is ready");
	for (unsigned long i = 0; i < b->ops; i++)
		get_random_u32();
}

KBENCH(get_random_bytes_16_unready, 200)
{
	u8 buf[16];

	if (rng_is_initialized())
		KBENCH_SKIP(b, "the generator is ready");
	for (unsigned long i = 0; i < b->ops; i++)
		get_random_bytes(buf, sizeof(buf));
}
