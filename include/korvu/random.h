/* The kernel random generator: one entropy pool hashed with BLAKE2s, a
 * ChaCha20 base key extracted from it, per-CPU keys derived from the base
 * key, and fast key erasure on every use. */
#pragma once

#include <korvu/types.h>
#include <korvu/vdso_datapage.h>
#include <uapi/korvu/random.h>

struct notifier_block;
struct chacha_state;
struct gendisk;
struct iov_iter;
struct work_struct;
struct ctl_table;

#define GETRANDOM_NONBLOCK GRND_NONBLOCK
#define GETRANDOM_RANDOM GRND_RANDOM
#define GETRANDOM_INSECURE GRND_INSECURE

/* Generator states; they only move upwards. */
enum {
	CRNG_EMPTY = 0, /* nothing extracted yet */
	CRNG_EARLY = 1, /* keyed once from 128 credited bits */
	CRNG_READY = 2, /* 256 credited bits: final */
};

#define POOL_BITS 256
#define POOL_READY_BITS 256
#define POOL_EARLY_BITS 128
#define CRNG_RESEED_START_INTERVAL 250 /* jiffies: 1 s */
#define CRNG_RESEED_INTERVAL 15000     /* jiffies: 60 s */

struct file_operations;

extern "C" {
extern unsigned int crng_init;
extern bool trust_cpu;
extern bool trust_bootloader;

/* Kernel callers: never sleep, never fail, callable with interrupts off. */
void get_random_bytes(void *buf, size_t len);
u8 get_random_u8(void);
u16 get_random_u16(void);
u32 get_random_u32(void);
u64 get_random_u64(void);
/* Uniform in [0, ceil); a ceil of 0 gives any 32-bit value. */
u32 __get_random_u32_below(u32 ceil);
/* Whether the generator has been seeded. */
bool rng_is_initialized(void);
/* Sleeps until seeded: 0, or -ERESTARTSYS on a signal. */
int wait_for_random_bytes(void);
/* Runs nb's callback now when the generator is seeded, otherwise once it
 * becomes so. */
int execute_with_initialized_rng(struct notifier_block *nb);

/* The pool and the generator, for the input and output paths. */
void mix_pool_bytes(const void *buf, size_t len);
void _mix_pool_bytes(const void *buf, size_t len); /* pool lock held */
void _credit_init_bits(size_t bits);
void crng_reseed(struct work_struct *work);
void crng_make_state(struct chacha_state *chacha_state, u8 *random_data, size_t random_data_len);
void crng_fast_key_erasure(u8 key[32], struct chacha_state *chacha_state, u8 *random_data,
			   size_t random_data_len);
void _get_random_bytes(void *buf, size_t len);
unsigned int crng_reseed_interval(void);

/* Start-up and CPU hot-plug. */
void random_init_early(const char *command_line);
void random_init(void);
int random_prepare_cpu(unsigned int cpu);
int random_online_cpu(unsigned int cpu);
void crng_set_ready(struct work_struct *work);

/* Entropy sources. */
void add_device_randomness(const void *buf, size_t len);
void add_bootloader_randomness(const void *buf, size_t len);
void add_vmfork_randomness(const void *unique_vm_id, size_t len);
int register_random_vmfork_notifier(struct notifier_block *nb);
int unregister_random_vmfork_notifier(struct notifier_block *nb);
void add_hwgenerator_randomness(const void *buf, size_t len, size_t entropy, bool sleep_after);
/* Mixes the timing of an interrupt on this CPU into the pool; cheap,
 * callable in hard-interrupt context. */
void add_interrupt_randomness(int irq);
void add_input_randomness(unsigned int type, unsigned int code, unsigned int value);
void add_disk_randomness(struct gendisk *disk);
void rand_initialize_disk(struct gendisk *disk);
int random_pm_notification(struct notifier_block *nb, unsigned long action, void *data);
void try_to_generate_entropy(void);

/* User-space output and input. */
ssize_t get_random_bytes_user(struct iov_iter *iter);
ssize_t write_pool_user(struct iov_iter *iter);
long ksys_getrandom(char __user *ubuf, size_t len, unsigned int flags);

/* The operations of /dev/random and /dev/urandom. */
extern const struct file_operations random_fops;
extern const struct file_operations urandom_fops;
}

static inline u32 get_random_u32_below(u32 ceil) { return __get_random_u32_below(ceil); }

struct file;
/* The ioctls of /dev/random and /dev/urandom. */
extern "C" {
long random_ioctl(struct file *f, unsigned int cmd, unsigned long arg);
}

struct pt_regs;
/* The 32-bit entry of getrandom. */
extern "C" {
long __ia32_sys_getrandom(const struct pt_regs *regs);
}
