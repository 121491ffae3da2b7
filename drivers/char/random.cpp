// The kernel's one cryptographically secure random generator.
//
// Entropy from every source is hashed into one input pool with BLAKE2s.
// Once 128 credited bits are in, a 32-byte ChaCha20 key is extracted into
// the base generator; at 256 bits the generator is ready and from then on
// reseeds periodically. Each CPU derives its own key from the base key and
// produces output under fast key erasure: every use of a key first
// overwrites the key with fresh ChaCha20 output, so a later compromise of
// the key reveals nothing already handed out.
//
// Locks: a CPU's local lock (interrupts off) comes before base_crng.lock,
// which comes before input_pool.lock (inside extraction). Both spinlocks
// are taken with interrupts saved and never held across a sleep. Per-CPU
// keys, batches and fast pools are only touched by their own CPU with
// interrupts off. init_bits only changes by compare-and-exchange, so
// exactly one caller sees each threshold crossing.
#define MODULE_PARAM_PREFIX "random."

#include <crypto/blake2s.h>
#include <crypto/chacha.h>
#include <korvu/atomic.h>
#include <korvu/blkdev.h>
#include <korvu/compiler.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/init.h>
#include <korvu/irqflags.h>
#include <korvu/jiffies.h>
#include <korvu/jump_label.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/kthread.h>
#include <korvu/capability.h>
#include <korvu/fs_file.h>
#include <korvu/moduleparam.h>
#include <korvu/sprintf.h>
#include <korvu/syscalls.h>
#include <korvu/sysctl.h>
#include <korvu/uaccess.h>
#include <korvu/uuid.h>
#include <korvu/local_lock.h>
#include <korvu/notifier.h>
#include <korvu/percpu.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/random.h>
#include <korvu/ratelimit.h>
#include <korvu/sched.h>
#include <korvu/sched/isolation.h>
#include <korvu/signal.h>
#include <korvu/slab.h>
#include <korvu/splice.h>
#include <korvu/smp.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <crypto/utils.h>
#include <korvu/suspend.h>
#include <korvu/timekeeping.h>
#include <korvu/timer.h>
#include <korvu/uio.h>
#include <korvu/utsname.h>
#include <korvu/wait.h>
#include <korvu/workqueue.h>
#include <arch/cpufeature.h>
#include <arch/irq.h>
#include <arch/ptrace.h>
#include <korvu/byteorder.h>

#undef pr_fmt
#define pr_fmt(fmt) "random: " fmt

#ifndef POLL_IN
#define POLL_IN 1 /* SIGIO band: data to read */
#endif

/* --- Machine entropy: the cycle counter and the processor's generators --- */

static inline unsigned long random_get_entropy(void)
{
	return (unsigned long)__builtin_ia32_rdtsc();
}

static bool rdseed_long(unsigned long *v)
{
	unsigned char ok;

	if (!boot_cpu_has(X86_FEATURE_RDSEED))
		return false;
	asm volatile("rdseed %0; setc %1" : "=r"(*v), "=qm"(ok));
	return ok;
}

static bool rdrand_long(unsigned long *v)
{
	if (!boot_cpu_has(X86_FEATURE_RDRAND))
		return false;
	for (int i = 0; i < 10; i++) {
		unsigned char ok;

		asm volatile("rdrand %0; setc %1" : "=r"(*v), "=qm"(ok));
		if (ok)
			return true;
	}
	return false;
}

/* --- State --- */

extern "C" {
unsigned int crng_init = CRNG_EMPTY;
bool trust_cpu = true;
bool trust_bootloader = true;
}

static DEFINE_STATIC_KEY_FALSE(crng_is_ready);
static bool crng_ready(void)
{
	return static_branch_likely(&crng_is_ready) || READ_ONCE(crng_init) >= CRNG_READY;
}

static ATOMIC_NOTIFIER_HEAD(random_ready_notifier);
static DECLARE_WAIT_QUEUE_HEAD(crng_init_wait);
/* The asynchronous-notification list of /dev/random and /dev/urandom. */
static struct fasync_struct *fasync;
/* The /dev/urandom warning limiter; its missed count is reported once, at
 * readiness. */
static DEFINE_RATELIMIT_STATE(urandom_warning, HZ, 3);
static int maxwarn = 10;
static int ratelimit_disable;

/* The unkeyed 32-byte BLAKE2s parameter block folded into the IV. */
static constexpr u32 pool_iv[8] = {0x6A09E667 ^ 0x01010020, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
				   0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

static struct {
	struct blake2s_state hash;
	spinlock_t lock;
	unsigned int init_bits; /* credited bits, 0 to POOL_BITS */
} input_pool = {
	.hash = {.h = {pool_iv[0], pool_iv[1], pool_iv[2], pool_iv[3], pool_iv[4], pool_iv[5], pool_iv[6],
		       pool_iv[7]},
		 .t = {},
		 .f = {},
		 .buf = {},
		 .buflen = 0,
		 .outlen = BLAKE2S_HASH_SIZE},
	.lock = __SPIN_LOCK_UNLOCKED(input_pool.lock),
	.init_bits = 0,
};

static struct {
	u8 key[CHACHA_KEY_SIZE];
	u64 generation;
	spinlock_t lock; /* guards key and generation */
} base_crng = {
	.key = {},
	.generation = 0,
	.lock = __SPIN_LOCK_UNLOCKED(base_crng.lock),
};

struct crng {
	u8 key[CHACHA_KEY_SIZE];
	u64 generation; /* all ones: never keyed */
	local_lock_t lock;
};

static DEFINE_PER_CPU(struct crng, crngs) = {
	.key = {},
	.generation = ~0ULL,
	.lock = INIT_LOCAL_LOCK(crngs.lock),
};


static void crng_reseed_work(struct work_struct *work) { crng_reseed(work); }
static DECLARE_DELAYED_WORK(next_reseed, crng_reseed_work);
static DECLARE_WORK(set_ready, crng_set_ready);
static bool early_boot = true;

/* --- The pool --- */

extern "C" void _mix_pool_bytes(const void *buf, size_t len)
{
	blake2s_update(&input_pool.hash, (const u8 *)buf, len);
}

extern "C" void mix_pool_bytes(const void *buf, size_t len)
{
	Guard<spinlock_t, IrqSave> guard(&input_pool.lock);

	_mix_pool_bytes(buf, len);
}

/* Derives len bytes from the pool and chains the pool to a new key, so
 * that the pool after extraction reveals nothing about the output. */
static void extract_entropy(void *buf, size_t len)
{
	struct {
		unsigned long rdseed[32 / sizeof(long)];
		size_t counter;
	} block;
	u8 seed[BLAKE2S_HASH_SIZE], next_key[BLAKE2S_HASH_SIZE];
	/* Every full-length hash under the seed starts from this state, its
	 * key block compressed once instead of once per hash: before the
	 * early key every random request extracts, so this saves one of the
	 * five compressions a request would otherwise make. */
	struct blake2s_state keyed;
	auto keyed_hash = [&](u8 *out, size_t outlen) {
		if (outlen == BLAKE2S_HASH_SIZE) {
			struct blake2s_state st = keyed;

			blake2s_update(&st, (u8 *)&block, sizeof(block));
			blake2s_final(&st, out);
		} else {
			blake2s(out, (u8 *)&block, seed, outlen, sizeof(block), sizeof(seed));
		}
	};

	for (auto &w : block.rdseed) {
		if (!rdseed_long(&w) && !rdrand_long(&w))
			w = random_get_entropy();
	}
	{
		Guard<spinlock_t, IrqSave> guard(&input_pool.lock);

		blake2s_final(&input_pool.hash, seed);
		blake2s_init_key_compressed(&keyed, BLAKE2S_HASH_SIZE, seed, sizeof(seed));
		block.counter = 0;
		keyed_hash(next_key, sizeof(next_key));
		blake2s_init_key(&input_pool.hash, BLAKE2S_HASH_SIZE, next_key, sizeof(next_key));
	}
	memzero_explicit(next_key, sizeof(next_key));

	u8 *out = (u8 *)buf;
	while (len) {
		size_t i = len < BLAKE2S_HASH_SIZE ? len : BLAKE2S_HASH_SIZE;

		++block.counter;
		keyed_hash(out, i);
		len -= i;
		out += i;
	}
	memzero_explicit(&keyed, sizeof(keyed));
	memzero_explicit(seed, sizeof(seed));
	memzero_explicit(&block, sizeof(block));
}

/* --- Crediting --- */

extern "C" void _credit_init_bits(size_t bits)
{
	unsigned int add, orig, next;

	if (!bits)
		return;
	add = bits < POOL_BITS ? (unsigned int)bits : POOL_BITS;
	orig = READ_ONCE(input_pool.init_bits);
	do {
		next = orig + add < POOL_BITS ? orig + add : POOL_BITS;
	} while (!__atomic_compare_exchange_n(&input_pool.init_bits, &orig, next, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_SEQ_CST));

	if (orig < POOL_READY_BITS && next >= POOL_READY_BITS) {
		crng_reseed(nullptr); /* sets crng_init to CRNG_READY */
		if (system_unbound_wq)
			queue_work(system_unbound_wq, &set_ready);
		atomic_notifier_call_chain(&random_ready_notifier, 0, nullptr);
		WRITE_ONCE(_vdso_rng_data.is_ready, 1);
		wake_up_interruptible(&crng_init_wait);
		kill_fasync(&fasync, SIGIO, POLL_IN);
		pr_notice("crng init done\n");
		if (urandom_warning.missed)
			pr_notice("%d urandom warning(s) missed due to ratelimiting\n", urandom_warning.missed);
	} else if (orig < POOL_EARLY_BITS && next >= POOL_EARLY_BITS) {
		Guard<spinlock_t, IrqSave> guard(&base_crng.lock);

		if (crng_init == CRNG_EMPTY) {
			extract_entropy(base_crng.key, sizeof(base_crng.key));
			WRITE_ONCE(crng_init, CRNG_EARLY);
		}
	}
}

/* Credit is only taken before readiness; afterwards it means nothing. */
static void credit_init_bits(size_t bits)
{
	if (!crng_ready() && bits)
		_credit_init_bits(bits);
}

/* --- Reseeding --- */

extern "C" unsigned int crng_reseed_interval(void)
{
	if (unlikely(READ_ONCE(early_boot))) {
		s64 uptime = ktime_get_seconds();

		if (uptime >= CRNG_RESEED_INTERVAL / HZ * 2)
			WRITE_ONCE(early_boot, false);
		else
			return max_t(unsigned int, CRNG_RESEED_START_INTERVAL, (unsigned int)(uptime / 2) * HZ);
	}
	return CRNG_RESEED_INTERVAL;
}

extern "C" void crng_reseed(struct work_struct *work)
{
	u8 key[CHACHA_KEY_SIZE];
	u64 next_gen;

	/* Once the first reseed ran, the work keeps re-arming itself. */
	if (likely(system_unbound_wq))
		queue_delayed_work(system_unbound_wq, &next_reseed, crng_reseed_interval());

	extract_entropy(key, sizeof(key));
	{
		Guard<spinlock_t, IrqSave> guard(&base_crng.lock);

		memcpy(base_crng.key, key, sizeof(base_crng.key));
		next_gen = base_crng.generation + 1;
		/* All ones means a per-CPU key that was never set. */
		if (next_gen == ~0ULL)
			next_gen = 0;
		WRITE_ONCE(base_crng.generation, next_gen);
		WRITE_ONCE(_vdso_rng_data.generation, next_gen + 1);
		if (!static_branch_likely(&crng_is_ready))
			WRITE_ONCE(crng_init, CRNG_READY);
	}
	memzero_explicit(key, sizeof(key));
}

/* --- Output --- */

extern "C" void crng_fast_key_erasure(u8 key[CHACHA_KEY_SIZE], struct chacha_state *chacha_state,
				      u8 *random_data, size_t random_data_len)
{
	u8 first_block[CHACHA_BLOCK_SIZE];
	u32 key_words[CHACHA_KEY_WORDS];

	BUG_ON(random_data_len > 32);
	memcpy(key_words, key, sizeof(key_words));
	chacha20_init_key(chacha_state, key_words, 0);
	memzero_explicit(key_words, sizeof(key_words));
	chacha20_block(chacha_state, first_block);
	memcpy(key, first_block, CHACHA_KEY_SIZE);
	memcpy(random_data, first_block + CHACHA_KEY_SIZE, random_data_len);
	memzero_explicit(first_block, sizeof(first_block));
}

extern "C" void crng_make_state(struct chacha_state *chacha_state, u8 *random_data, size_t random_data_len)
{
	BUG_ON(random_data_len > 32);

	/* Before readiness everybody shares the base key, re-extracting it
	 * from the pool on every request until the early threshold, so that
	 * what is collected meanwhile is used at once. */
	if (!crng_ready()) {
		unsigned long flags;

		spin_lock_irqsave(&base_crng.lock, flags);
		if (!crng_ready()) {
			if (crng_init == CRNG_EMPTY)
				extract_entropy(base_crng.key, sizeof(base_crng.key));
			crng_fast_key_erasure(base_crng.key, chacha_state, random_data, random_data_len);
			spin_unlock_irqrestore(&base_crng.lock, flags);
			return;
		}
		spin_unlock_irqrestore(&base_crng.lock, flags);
	}

	Guard<local_lock_t, IrqSave> guard(&crngs.lock);
	struct crng *crng = this_cpu_ptr(&crngs);

	if (unlikely(crng->generation != READ_ONCE(base_crng.generation))) {
		spin_lock(&base_crng.lock);
		crng_fast_key_erasure(base_crng.key, chacha_state, crng->key, sizeof(crng->key));
		crng->generation = base_crng.generation;
		spin_unlock(&base_crng.lock);
	}
	crng_fast_key_erasure(crng->key, chacha_state, random_data, random_data_len);
}

static void chacha_next_block(struct chacha_state *state, u8 *out)
{
	chacha20_block(state, out);
	if (unlikely(state->x[12] == 0))
		++state->x[13];
}

extern "C" void _get_random_bytes(void *buf, size_t len)
{
	struct chacha_state chacha_state;
	u8 tmp[CHACHA_BLOCK_SIZE];
	u8 *out = (u8 *)buf;
	size_t first;

	if (!len)
		return;
	first = len < 32 ? len : 32;
	crng_make_state(&chacha_state, out, first);
	len -= first;
	out += first;
	while (len) {
		if (len < CHACHA_BLOCK_SIZE) {
			chacha_next_block(&chacha_state, tmp);
			memcpy(out, tmp, len);
			memzero_explicit(tmp, sizeof(tmp));
			break;
		}
		chacha_next_block(&chacha_state, out);
		len -= CHACHA_BLOCK_SIZE;
		out += CHACHA_BLOCK_SIZE;
	}
	memzero_explicit(&chacha_state, sizeof(chacha_state));
}

extern "C" void get_random_bytes(void *buf, size_t len) { _get_random_bytes(buf, len); }

/* The per-CPU batches behind the typed getters: one 96-byte refill serves
 * 96, 48, 24 or 12 values. */
template <typename T> struct batch {
	T entropy[96 / sizeof(T)];
	local_lock_t lock;
	u64 generation;
	unsigned int position; /* all ones forces a refill */
};

typedef batch<u8> batch_u8;
typedef batch<u16> batch_u16;
typedef batch<u32> batch_u32;
typedef batch<u64> batch_u64;

#define DEFINE_BATCH(type)                                                                         \
	static DEFINE_PER_CPU(batch_##type, batched_entropy_##type) = {                             \
		.entropy = {}, .lock = INIT_LOCAL_LOCK(lock), .generation = 0, .position = UINT_MAX}
DEFINE_BATCH(u8);
DEFINE_BATCH(u16);
DEFINE_BATCH(u32);
DEFINE_BATCH(u64);

template <typename T> static T get_random_from_batch(batch<T> *pcpu_batch)
{
	constexpr unsigned int nr = ARRAY_SIZE(pcpu_batch->entropy);
	T ret;

	/* Before readiness nothing is cached: each value is fresh output. */
	if (!crng_ready()) {
		_get_random_bytes(&ret, sizeof(ret));
		return ret;
	}

	Guard<local_lock_t, IrqSave> guard(&pcpu_batch->lock);
	batch<T> *b = this_cpu_ptr(pcpu_batch);
	u64 next_gen = READ_ONCE(base_crng.generation);

	if (b->position >= nr || next_gen != b->generation) {
		_get_random_bytes(b->entropy, sizeof(b->entropy));
		b->generation = next_gen;
		b->position = 0;
	}
	ret = b->entropy[b->position];
	b->entropy[b->position] = 0;
	++b->position;
	return ret;
}

extern "C" {

u8 get_random_u8(void) { return get_random_from_batch(&batched_entropy_u8); }
u16 get_random_u16(void) { return get_random_from_batch(&batched_entropy_u16); }
u32 get_random_u32(void) { return get_random_from_batch(&batched_entropy_u32); }
u64 get_random_u64(void) { return get_random_from_batch(&batched_entropy_u64); }

u32 __get_random_u32_below(u32 ceil)
{
	u32 rand = get_random_u32();
	u64 mult;

	if (unlikely(!ceil))
		return rand;
	/* Multiply and keep the high half; reject the few low halves that
	 * would make some results more likely than others. */
	mult = (u64)ceil * rand;
	if (unlikely((u32)mult < ceil)) {
		u32 bound = -ceil % ceil;

		while (unlikely((u32)mult < bound))
			mult = (u64)ceil * get_random_u32();
	}
	return (u32)(mult >> 32);
}

bool rng_is_initialized(void) { return crng_ready(); }

int wait_for_random_bytes(void)
{
	while (!crng_ready()) {
		int ret;

		try_to_generate_entropy();
		ret = wait_event_interruptible_timeout(crng_init_wait, crng_ready(), HZ);
		if (ret)
			return ret > 0 ? 0 : ret;
	}
	return 0;
}

int execute_with_initialized_rng(struct notifier_block *nb)
{
	unsigned long flags;
	int ret = 0;

	spin_lock_irqsave(&random_ready_notifier.lock, flags);
	if (crng_ready())
		nb->notifier_call(nb, 0, nullptr);
	else
		/* The chain's own lock is held: link the block directly. */
		ret = raw_notifier_chain_register(reinterpret_cast<struct raw_notifier_head *>(&random_ready_notifier.head), nb);
	spin_unlock_irqrestore(&random_ready_notifier.lock, flags);
	return ret;
}

/* --- Start-up and CPU hot-plug --- */

static int __init parse_trust_cpu(char *arg) { return kstrtobool(arg, &trust_cpu); }
static int __init parse_trust_bootloader(char *arg) { return kstrtobool(arg, &trust_bootloader); }
early_param("random.trust_cpu", parse_trust_cpu);
early_param("random.trust_bootloader", parse_trust_bootloader);

void random_init_early(const char *command_line)
{
	unsigned long entropy[BLAKE2S_BLOCK_SIZE / sizeof(long)];
	size_t arch_bits = sizeof(entropy) * 8;

	for (auto &w : entropy) {
		if (rdseed_long(&w) || rdrand_long(&w))
			_mix_pool_bytes(&w, sizeof(w));
		else
			arch_bits -= sizeof(w) * 8;
	}
	_mix_pool_bytes(&init_uts_ns.name, sizeof(init_uts_ns.name));
	_mix_pool_bytes(command_line, strlen(command_line));
	memzero_explicit(entropy, sizeof(entropy));

	if (crng_ready())
		crng_reseed(nullptr);
	else if (trust_cpu)
		_credit_init_bits(arch_bits);
}

void crng_set_ready(struct work_struct *work) { static_branch_enable(&crng_is_ready); }

static struct notifier_block pm_notifier = {.notifier_call = random_pm_notification};

void random_init(void)
{
	unsigned long entropy = random_get_entropy();
	ktime_t now = ktime_get_real();

	_mix_pool_bytes(&now, sizeof(now));
	_mix_pool_bytes(&entropy, sizeof(entropy));
	add_device_randomness(nullptr, 0);

	/* Readiness that came before work queues could switch the key. */
	if (crng_init >= CRNG_READY && !static_branch_likely(&crng_is_ready))
		crng_set_ready(nullptr);
	if (crng_ready())
		crng_reseed(nullptr);

	WARN_ON(register_pm_notifier(&pm_notifier));
	WARN(!entropy, "Missing cycle counter and fallback timer; RNG entropy collection will consequently suffer.");
}

int random_prepare_cpu(unsigned int cpu)
{
	/* A CPU that comes (back) up re-keys and refills on first use. */
	per_cpu_ptr(&crngs, cpu)->generation = ~0ULL;
	per_cpu_ptr(&batched_entropy_u8, cpu)->position = UINT_MAX;
	per_cpu_ptr(&batched_entropy_u16, cpu)->position = UINT_MAX;
	per_cpu_ptr(&batched_entropy_u32, cpu)->position = UINT_MAX;
	per_cpu_ptr(&batched_entropy_u64, cpu)->position = UINT_MAX;
	return 0;
}

} // extern "C"

/* --- Entropy sources --- */

extern "C" {

void add_device_randomness(const void *buf, size_t len)
{
	unsigned long entropy = random_get_entropy();
	Guard<spinlock_t, IrqSave> guard(&input_pool.lock);

	_mix_pool_bytes(&entropy, sizeof(entropy));
	_mix_pool_bytes(buf, len);
}

void add_bootloader_randomness(const void *buf, size_t len)
{
	mix_pool_bytes(buf, len);
	if (trust_bootloader)
		credit_init_bits(len * 8);
}

static BLOCKING_NOTIFIER_HEAD(vmfork_chain);

void add_vmfork_randomness(const void *unique_vm_id, size_t len)
{
	add_device_randomness(unique_vm_id, len);
	if (crng_ready()) {
		crng_reseed(nullptr);
		pr_notice("crng reseeded due to virtual machine fork\n");
	}
	blocking_notifier_call_chain(&vmfork_chain, 0, nullptr);
}

int register_random_vmfork_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&vmfork_chain, nb);
}

int unregister_random_vmfork_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&vmfork_chain, nb);
}

void add_hwgenerator_randomness(const void *buf, size_t len, size_t entropy, bool sleep_after)
{
	mix_pool_bytes(buf, len);
	credit_init_bits(entropy);
	/* Before readiness a feeder that credits something runs unthrottled:
	 * it is what makes the generator ready. */
	if (sleep_after && !kthread_should_stop() && (crng_ready() || !entropy)) {
		set_current_state(TASK_INTERRUPTIBLE);
		schedule_timeout(crng_reseed_interval());
	}
}

} // extern "C"

/* Interrupt timing is gathered per CPU in a small SipHash-mixed pool and
 * folded into the input pool at most once a second or per 1024
 * interrupts. */
struct fast_pool {
	unsigned long pool[4];
	unsigned long last;
	unsigned int count; /* bit 31: a fold is in flight */
	struct timer_list mix;
};

#define FAST_POOL_MIX_INFLIGHT (1U << 31)

static void mix_interrupt_randomness(struct timer_list *work);

/* The CPU whose pool this_cpu_ptr reaches, where its mix must run (on the
 * host CPU 0's, whatever CPU number a test sets). */
static inline unsigned int fast_pool_cpu(void) { return arch_raw_cpu_ptr_cpu(); }

static DEFINE_PER_CPU(struct fast_pool, irq_randomness) = {
	.pool = {0x736f6d6570736575UL, 0x646f72616e646f6dUL, 0x6c7967656e657261UL, 0x7465646279746573UL},
	.last = 0,
	.count = 0,
	.mix = {.entry = {.next = nullptr, .pprev = nullptr}, .expires = 0, .function = mix_interrupt_randomness, .flags = 0},
};

static inline unsigned long rol64(unsigned long w, unsigned int s) { return (w << s) | (w >> (64 - s)); }

static void sipround(unsigned long *v)
{
	v[0] += v[1]; v[1] = rol64(v[1], 13); v[1] ^= v[0]; v[0] = rol64(v[0], 32);
	v[2] += v[3]; v[3] = rol64(v[3], 16); v[3] ^= v[2];
	v[0] += v[3]; v[3] = rol64(v[3], 21); v[3] ^= v[0];
	v[2] += v[1]; v[1] = rol64(v[1], 17); v[1] ^= v[2]; v[2] = rol64(v[2], 32);
}

static void fast_mix(unsigned long s[4], unsigned long v1, unsigned long v2)
{
	s[3] ^= v1;
	sipround(s);
	s[0] ^= v1;
	s[3] ^= v2;
	sipround(s);
	s[0] ^= v2;
}

static void mix_interrupt_randomness(struct timer_list *work)
{
	struct fast_pool *fast_pool = container_of(work, struct fast_pool, mix);
	unsigned long pool[2];
	unsigned int count;
	unsigned long flags;

	local_irq_save(flags);
	/* A CPU that went through hot-plug may see another CPU's pool. */
	if (fast_pool != this_cpu_ptr(&irq_randomness)) {
		local_irq_restore(flags);
		return;
	}
	/* Half the state stays behind as the carry-over key. */
	memcpy(pool, fast_pool->pool, sizeof(pool));
	count = fast_pool->count;
	WRITE_ONCE(fast_pool->count, 0);
	fast_pool->last = jiffies;
	local_irq_restore(flags);

	mix_pool_bytes(pool, sizeof(pool));
	credit_init_bits(clamp_t(unsigned int, (count & U16_MAX) / 64, 1, sizeof(pool) * 8));
	memzero_explicit(pool, sizeof(pool));
}

extern "C" void add_interrupt_randomness(int irq)
{
	struct fast_pool *fast_pool = this_cpu_ptr(&irq_randomness);
	struct pt_regs *regs = get_irq_regs();
	unsigned long ip = regs ? regs->ip : (unsigned long)__builtin_return_address(0);
	unsigned int new_count;

	fast_mix(fast_pool->pool, random_get_entropy(), ip ^ swab64((unsigned long)(long)irq));
	new_count = ++fast_pool->count;

	if (new_count & FAST_POOL_MIX_INFLIGHT)
		return;
	if (new_count < 1024 && !time_is_before_jiffies(fast_pool->last + HZ))
		return;

	fast_pool->count |= FAST_POOL_MIX_INFLIGHT;
	if (!timer_pending(&fast_pool->mix)) {
		fast_pool->mix.expires = jiffies;
		add_timer_on(&fast_pool->mix, fast_pool_cpu());
	}
}

extern "C" int random_online_cpu(unsigned int cpu)
{
	/* A fold that ran elsewhere while this CPU was down left its flag. */
	per_cpu_ptr(&irq_randomness, cpu)->count = 0;
	return 0;
}

struct timer_rand_state {
	unsigned long last_time;
	long last_delta, last_delta2;
};

/* The boot value of jiffies: 300 seconds before the 32-bit wrap. */
#define INITIAL_JIFFIES_VALUE 4294892296UL

static void add_timer_randomness(struct timer_rand_state *state, unsigned int num)
{
	unsigned long entropy = random_get_entropy(), now = jiffies, flags;
	long delta, delta2, delta3;
	unsigned int bits;

	if (in_hardirq()) {
		fast_mix(this_cpu_ptr(&irq_randomness)->pool, entropy, num);
	} else {
		spin_lock_irqsave(&input_pool.lock, flags);
		_mix_pool_bytes(&entropy, sizeof(entropy));
		_mix_pool_bytes(&num, sizeof(num));
		spin_unlock_irqrestore(&input_pool.lock, flags);
	}

	if (crng_ready())
		return;

	/* The smallest of the first three differences of the event times
	 * bounds what an observer could not have predicted. */
	delta = now - READ_ONCE(state->last_time);
	WRITE_ONCE(state->last_time, now);
	delta2 = delta - READ_ONCE(state->last_delta);
	WRITE_ONCE(state->last_delta, delta);
	delta3 = delta2 - READ_ONCE(state->last_delta2);
	WRITE_ONCE(state->last_delta2, delta2);

	if (delta < 0)
		delta = -delta;
	if (delta2 < 0)
		delta2 = -delta2;
	if (delta3 < 0)
		delta3 = -delta3;
	if (delta > delta2)
		delta = delta2;
	if (delta > delta3)
		delta = delta3;

	u32 half = (u32)((unsigned long)delta >> 1);
	bits = half ? 32 - __builtin_clz(half) : 0;
	if (bits > 11)
		bits = 11;

	/* In an interrupt the fast pool's next fold credits these bits; the
	 * interrupt that follows adds the last one. */
	if (in_hardirq())
		this_cpu_ptr(&irq_randomness)->count += max(1u, bits * 64) - 1;
	else
		credit_init_bits(bits);
}

static struct timer_rand_state input_timer_state = {.last_time = INITIAL_JIFFIES_VALUE,
						     .last_delta = 0,
						     .last_delta2 = 0};

extern "C" {

void add_input_randomness(unsigned int type, unsigned int code, unsigned int value)
{
	static unsigned char last_value;

	/* Repeated key presses carry nothing new. */
	if (value == last_value)
		return;
	last_value = (unsigned char)value;
	add_timer_randomness(&input_timer_state, (type << 4) ^ code ^ (code >> 4) ^ value);
}

void add_disk_randomness(struct gendisk *disk)
{
	if (!disk || !disk->random)
		return;
	add_timer_randomness(disk->random, 0x100 + (((unsigned int)disk->major << 20) | disk->first_minor));
}

void rand_initialize_disk(struct gendisk *disk)
{
	struct timer_rand_state *state = (struct timer_rand_state *)kzalloc(sizeof(*state), GFP_KERNEL);

	/* Without its state a disk simply contributes nothing. */
	if (state) {
		state->last_time = INITIAL_JIFFIES_VALUE;
		disk->random = state;
	}
}

int random_pm_notification(struct notifier_block *nb, unsigned long action, void *data)
{
	unsigned long entropy = random_get_entropy();
	ktime_t stamps[3] = {ktime_get(), ktime_get_boottime(), ktime_get_real()};

	{
		Guard<spinlock_t, IrqSave> guard(&input_pool.lock);

		_mix_pool_bytes(&action, sizeof(action));
		_mix_pool_bytes(stamps, sizeof(stamps));
		_mix_pool_bytes(&entropy, sizeof(entropy));
	}
	if (crng_ready() && (action == PM_NOTIFY_POST_SUSPEND || action == PM_NOTIFY_RESTORE_PREPARE)) {
		crng_reseed(nullptr);
		pr_notice("crng reseeded on system resumption\n");
	}
	return 0;
}

} // extern "C"

/* The jitter generator: the cycle counter sampled against timer
 * interrupts armed on other CPUs. */
struct entropy_timer_state {
	unsigned long entropy;
	struct timer_list timer;
	atomic_t samples;
	unsigned int samples_per_bit;
} __aligned(64);

static void entropy_timer(struct timer_list *timer)
{
	struct entropy_timer_state *state = container_of(timer, struct entropy_timer_state, timer);
	unsigned long entropy = random_get_entropy();

	mix_pool_bytes(&entropy, sizeof(entropy));
	if (atomic_inc_return(&state->samples) % state->samples_per_bit == 0)
		credit_init_bits(1);
}

extern "C" void try_to_generate_entropy(void)
{
	enum { NUM_TRIAL_SAMPLES = 8192, MAX_SAMPLES_PER_BIT = HZ / 15 };
	struct entropy_timer_state state;
	unsigned int i, num_different = 0;
	unsigned long last = random_get_entropy();
	int cpu = -1;

	for (i = 0; i < NUM_TRIAL_SAMPLES - 1; ++i) {
		state.entropy = random_get_entropy();
		if (state.entropy != last)
			num_different++;
		last = state.entropy;
	}
	state.samples_per_bit = DIV_ROUND_UP(NUM_TRIAL_SAMPLES, num_different + 1);
	/* A counter that rarely changes says nothing about timing. */
	if (state.samples_per_bit > MAX_SAMPLES_PER_BIT)
		return;

	atomic_set(&state.samples, 0);
	timer_setup(&state.timer, entropy_timer, 0);

	while (!crng_ready() && !signal_pending(current)) {
		if (!timer_pending(&state.timer) && try_to_del_timer_sync(&state.timer) >= 0) {
			struct cpumask timer_cpus;
			unsigned int num_cpus;

			preempt_disable();
			if (!cpumask_and(&timer_cpus, housekeeping_cpumask(HK_TYPE_TIMER), cpu_online_mask))
				cpumask_copy(&timer_cpus, cpu_online_mask);
			num_cpus = cpumask_weight(&timer_cpus);
			/* Prefer another CPU, so that the timer races this
			 * one's counter reads. */
			do {
				cpu = cpumask_next(cpu, &timer_cpus);
				if (cpu >= (int)nr_cpu_ids)
					cpu = cpumask_first(&timer_cpus);
			} while (cpu == (int)smp_processor_id() && num_cpus > 1);
			state.timer.expires = jiffies;
			add_timer_on(&state.timer, cpu);
			preempt_enable();
		}
		mix_pool_bytes(&state.entropy, sizeof(state.entropy));
		schedule();
		state.entropy = random_get_entropy();
	}
	mix_pool_bytes(&state.entropy, sizeof(state.entropy));
	timer_delete_sync(&state.timer);
	memzero_explicit(&state, sizeof(state));
}

/* --- User space: getrandom, /dev/random and /dev/urandom, sysctls --- */

/* Large transfers check for signals and yield at this granularity. */
#define USER_CHUNK 4096

/* Whether a block-by-block copy stops: the iterator is used up, a copy
 * fell short, or a signal came at a chunk boundary (where the processor
 * is also offered to others). */
static bool user_copy_done(struct iov_iter *iter, size_t copied, size_t block, size_t total)
{
	if (!iov_iter_count(iter) || copied != block)
		return true;
	if (total % USER_CHUNK == 0) {
		if (signal_pending(current))
			return true;
		cond_resched();
	}
	return false;
}

extern "C" ssize_t get_random_bytes_user(struct iov_iter *iter)
{
	struct chacha_state chacha_state;
	u8 block[CHACHA_BLOCK_SIZE];
	size_t ret = 0, copied;

	if (unlikely(!iov_iter_count(iter)))
		return 0;

	/* The state's own key words are replaced at once, so that a state
	 * held across a faulting copy cannot reproduce earlier output. */
	crng_make_state(&chacha_state, (u8 *)&chacha_state.x[4], CHACHA_KEY_SIZE);
	if (iov_iter_count(iter) <= CHACHA_KEY_SIZE) {
		ret = copy_to_iter(&chacha_state.x[4], CHACHA_KEY_SIZE, iter);
		goto out_zero_chacha;
	}

	for (;;) {
		chacha_next_block(&chacha_state, block);
		copied = copy_to_iter(block, sizeof(block), iter);
		ret += copied;
		if (user_copy_done(iter, copied, sizeof(block), ret))
			break;
	}
	memzero_explicit(block, sizeof(block));
out_zero_chacha:
	memzero_explicit(&chacha_state, sizeof(chacha_state));
	return ret ? (ssize_t)ret : -EFAULT;
}

extern "C" ssize_t write_pool_user(struct iov_iter *iter)
{
	u8 block[BLAKE2S_BLOCK_SIZE];
	size_t ret = 0, copied;

	if (unlikely(!iov_iter_count(iter)))
		return 0;
	for (;;) {
		copied = copy_from_iter(block, sizeof(block), iter);
		ret += copied;
		mix_pool_bytes(block, copied);
		if (user_copy_done(iter, copied, sizeof(block), ret))
			break;
	}
	memzero_explicit(block, sizeof(block));
	return ret ? (ssize_t)ret : -EFAULT;
}

/* Describes a user range for the copy loops; longer ranges are cut. */
static int import_user_range(int rw, void __user *buf, size_t len, struct iov_iter *iter)
{
	if (len > RW_MAX_BYTES)
		len = RW_MAX_BYTES;
	return import_ubuf(rw, buf, len, iter);
}

extern "C" long ksys_getrandom(char __user *ubuf, size_t len, unsigned int flags)
{
	struct iov_iter iter;
	int ret;

	if (flags & ~(GRND_NONBLOCK | GRND_RANDOM | GRND_INSECURE))
		return -EINVAL;
	/* Both mean "do not wait": the combination is contradictory. */
	if ((flags & (GRND_INSECURE | GRND_RANDOM)) == (GRND_INSECURE | GRND_RANDOM))
		return -EINVAL;

	if (!crng_ready() && !(flags & GRND_INSECURE)) {
		if (flags & GRND_NONBLOCK)
			return -EAGAIN;
		ret = wait_for_random_bytes();
		if (unlikely(ret))
			return ret;
	}
	ret = import_user_range(ITER_DEST, ubuf, len, &iter);
	if (unlikely(ret))
		return ret;
	return get_random_bytes_user(&iter);
}

extern "C" long __x64_sys_getrandom(const struct pt_regs *regs)
{
	return ksys_getrandom((char __user *)regs->di, regs->si, (unsigned int)regs->dx);
}

extern "C" long __ia32_sys_getrandom(const struct pt_regs *regs)
{
	return ksys_getrandom((char __user *)(unsigned long)(u32)regs->bx, (u32)regs->cx, (u32)regs->dx);
}

extern "C" {

static ssize_t random_read_iter(struct kiocb *kiocb, struct iov_iter *iter)
{
	int ret;

	if (!crng_ready() &&
	    ((kiocb->ki_flags & (KI_F_NOWAIT | KI_F_NOIO)) || (kiocb->ki_filp->f_flags & O_NONBLOCK)))
		return -EAGAIN;
	ret = wait_for_random_bytes();
	if (ret)
		return ret;
	return get_random_bytes_user(iter);
}

static ssize_t urandom_read_iter(struct kiocb *kiocb, struct iov_iter *iter)
{
	if (!crng_ready())
		try_to_generate_entropy();
	if (!crng_ready()) {
		if (!ratelimit_disable && maxwarn <= 0)
			++urandom_warning.missed;
		else if (ratelimit_disable || __ratelimit(&urandom_warning)) {
			--maxwarn;
			pr_notice("%s: uninitialized urandom read (%zu bytes read)\n", current->comm,
				  iov_iter_count(iter));
		}
	}
	/* /dev/urandom never blocks and never fails for want of entropy. */
	return get_random_bytes_user(iter);
}

static ssize_t random_write_iter(struct kiocb *kiocb, struct iov_iter *iter) { return write_pool_user(iter); }

static int random_fasync(int fd, struct file *filp, int on) { return fasync_helper(fd, filp, on, &fasync); }

/* Reads, and for the privileged numbers checks the capability before the
 * argument is touched. */
long random_ioctl(struct file *f, unsigned int cmd, unsigned long arg)
{
	int __user *p = (int __user *)arg;
	int ent_count;

	switch (cmd) {
	case RNDGETENTCNT:
		ent_count = READ_ONCE(input_pool.init_bits);
		if (put_user(ent_count, p))
			return -EFAULT;
		return 0;
	case RNDADDTOENTCNT:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (get_user(ent_count, p))
			return -EFAULT;
		if (ent_count < 0)
			return -EINVAL;
		credit_init_bits(ent_count);
		return 0;
	case RNDADDENTROPY: {
		struct iov_iter iter;
		ssize_t ret;
		int len;

		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (get_user(ent_count, p++))
			return -EFAULT;
		if (ent_count < 0)
			return -EINVAL;
		if (get_user(len, p++))
			return -EFAULT;
		ret = import_user_range(ITER_SOURCE, p, (size_t)(unsigned int)len, &iter);
		if (unlikely(ret))
			return ret;
		ret = write_pool_user(&iter);
		if (unlikely(ret < 0))
			return ret;
		/* Only a complete write may be credited. */
		if (unlikely(ret != len))
			return -EFAULT;
		credit_init_bits(ent_count);
		return 0;
	}
	case RNDZAPENTCNT:
	case RNDCLEARPOOL:
		/* Nothing ever removes what the pool holds. */
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		return 0;
	case RNDRESEEDCRNG:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (!crng_ready())
			return -ENODATA;
		crng_reseed(nullptr);
		return 0;
	default:
		return -EINVAL;
	}
}

const struct file_operations random_fops = {
	.llseek = noop_llseek,
	.read_iter = random_read_iter,
	.write_iter = random_write_iter,
	.unlocked_ioctl = random_ioctl,
	.compat_ioctl = random_ioctl,
	.fasync = random_fasync,
	.splice_read = copy_splice_read,
	.splice_write = iter_file_splice_write,
};

const struct file_operations urandom_fops = {
	.llseek = noop_llseek,
	.read_iter = urandom_read_iter,
	.write_iter = random_write_iter,
	.unlocked_ioctl = random_ioctl,
	.compat_ioctl = random_ioctl,
	.fasync = random_fasync,
	.splice_read = copy_splice_read,
	.splice_write = iter_file_splice_write,
};

} // extern "C"

/* kernel.random sysctls. */
static int sysctl_poolsize = POOL_BITS;
static int sysctl_random_write_wakeup_bits = POOL_READY_BITS;
static int sysctl_random_min_urandom_seed = CRNG_RESEED_INTERVAL / HZ;
static u8 sysctl_bootid[16];
static DEFINE_SPINLOCK(bootid_lock);

/* "boot_id" is made once, at its first read; "uuid" is new every read. */
static int proc_do_uuid(const struct ctl_table *table, int write, void *buf, size_t *lenp, loff_t *ppos)
{
	u8 tmp_uuid[16], *uuid;
	char uuid_string[37];
	struct ctl_table fake_table = {.procname = table->procname,
				       .data = uuid_string,
				       .maxlen = 36,
				       .mode = table->mode,
				       .proc_handler = nullptr,
				       .poll = nullptr,
				       .extra1 = nullptr,
				       .extra2 = nullptr};

	if (write)
		return -EPERM;
	uuid = (u8 *)table->data;
	if (!uuid) {
		uuid = tmp_uuid;
		generate_random_uuid(uuid);
	} else {
		Guard<spinlock_t> guard(&bootid_lock);

		/* A made UUID always has a non-zero byte 8 (its variant). */
		if (!uuid[8])
			generate_random_uuid(uuid);
	}
	snprintf(uuid_string, sizeof(uuid_string), "%pU", uuid);
	return proc_dostring(&fake_table, 0, buf, lenp, ppos);
}

/* Writes are accepted and change nothing. */
static int proc_do_rointvec(const struct ctl_table *table, int write, void *buf, size_t *lenp, loff_t *ppos)
{
	int value = *(int *)table->data;
	struct ctl_table fake_table = *table;

	fake_table.data = &value;
	return proc_dointvec(&fake_table, write, buf, lenp, ppos);
}

static struct ctl_table random_table[] = {
	{.procname = "poolsize", .data = &sysctl_poolsize, .maxlen = sizeof(int), .mode = 0444,
	 .proc_handler = proc_dointvec, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
	{.procname = "entropy_avail", .data = &input_pool.init_bits, .maxlen = sizeof(int), .mode = 0444,
	 .proc_handler = proc_dointvec, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
	{.procname = "write_wakeup_threshold", .data = &sysctl_random_write_wakeup_bits, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_do_rointvec, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
	{.procname = "urandom_min_reseed_secs", .data = &sysctl_random_min_urandom_seed, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_do_rointvec, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
	{.procname = "boot_id", .data = &sysctl_bootid, .maxlen = 16, .mode = 0444, .proc_handler = proc_do_uuid,
	 .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
	{.procname = "uuid", .data = nullptr, .maxlen = 16, .mode = 0444, .proc_handler = proc_do_uuid,
	 .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
};

static int __init random_sysctls_init(void)
{
	register_sysctl_init("kernel/random", random_table);
	return 0;
}
device_initcall(random_sysctls_init);

module_param_named(ratelimit_disable, ratelimit_disable, int, 0644);
