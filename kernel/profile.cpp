/* The kernel text profiler.
 *
 * prof_buffer holds one 32-bit counter per 2^prof_shift bytes of the kernel
 * text, _stext to _etext; /proc/profile shows a header word with the
 * bucket size in bytes followed by the counters. prof_on and the sizes are
 * set once, before the counters exist, and never change afterwards, so the
 * tick reads them without a lock. Counters are added to atomically from
 * every processor's tick; a reset clears them with a plain fill while
 * counting goes on. */
#include <arch/irq.h>
#include <arch/ptrace.h>
#include <arch/sections.h>
#include <korvu/atomic.h>
#include <korvu/errno.h>
#include <korvu/fs_file.h>
#include <korvu/gfp.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/proc_fs.h>
#include <korvu/profile.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/vmalloc.h>

static atomic_t *prof_buffer;
static unsigned long prof_len;
static unsigned short int prof_shift;

extern "C" {

int prof_on;

/* "schedule" and "kvm" with an optional ",shift"; the shift goes into
 * prof_shift clamped to 0..63. */
static void profile_setup_mode(char *str, int mode, const char *word)
{
	int par;

	prof_on = mode;
	if (str[0] == ',' && (str++, get_option(&str, &par)))
		prof_shift = (unsigned short)clamp(par, 0, 63);
	pr_info("kernel %s profiling enabled (shift: %u)\n", word, prof_shift);
}

int profile_setup(char *str)
{
	static const char schedstr[] = "schedule";
	static const char kvmstr[] = "kvm";
	int par;

	if (!strncmp(str, schedstr, strlen(schedstr))) {
		profile_setup_mode(str + strlen(schedstr), SCHED_PROFILING, schedstr);
	} else if (!strncmp(str, kvmstr, strlen(kvmstr))) {
		profile_setup_mode(str + strlen(kvmstr), KVM_PROFILING, kvmstr);
	} else if (get_option(&str, &par)) {
		prof_shift = (unsigned short)clamp(par, 0, 63);
		prof_on = CPU_PROFILING;
		pr_info("kernel profiling enabled (shift: %u)\n", prof_shift);
	}
	return 1;
}
__setup("profile=", profile_setup);

int profile_init(void)
{
	size_t buffer_bytes;

	if (!prof_on)
		return 0;
	/* The text itself, not the 16 MiB window it is mapped in: a shift
	 * as large as the window leaves no whole bucket. */
	unsigned long text_size = (unsigned long)(_etext - _stext);

	prof_len = prof_shift < 64 ? text_size >> prof_shift : 0;
	if (!prof_len) {
		pr_warn("profiling shift: %u too large\n", prof_shift);
		prof_on = 0;
		return -EINVAL;
	}
	buffer_bytes = prof_len * sizeof(atomic_t);
	prof_buffer = (atomic_t *)kzalloc(buffer_bytes, GFP_KERNEL | __GFP_NOWARN);
	if (prof_buffer)
		return 0;
	prof_buffer = (atomic_t *)alloc_pages_exact(buffer_bytes, GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN);
	if (prof_buffer)
		return 0;
	prof_buffer = (atomic_t *)vzalloc(buffer_bytes);
	if (prof_buffer)
		return 0;
	return -ENOMEM;
}

void profile_hits(int type, void *__pc, unsigned int nr_hits)
{
	unsigned long pc;

	if (prof_on != type || !prof_buffer)
		return;
	/* Below _stext the difference wraps past prof_len. */
	pc = ((unsigned long)__pc - (unsigned long)_stext) >> prof_shift;
	if (pc < prof_len)
		atomic_add((int)nr_hits, &prof_buffer[pc]);
}

void profile_tick(int type)
{
	struct pt_regs *regs = get_irq_regs();

	if (type == CPU_PROFILING && regs && !user_mode(regs))
		profile_hit(type, (void *)profile_pc(regs));
}

int setup_profiling_timer(unsigned int multiplier) { return -EINVAL; }

} // extern "C"

/* The header word, then the counters; the header may be read in pieces. */
static ssize_t read_profile(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	unsigned long p = (unsigned long)*ppos;
	unsigned long limit = (prof_len + 1) * sizeof(unsigned int);
	unsigned int sample_step = 1U << prof_shift;
	ssize_t read = 0;

	if (p >= limit)
		return 0;
	if (count > limit - p)
		count = limit - p;
	while (p < sizeof(unsigned int) && count > 0) {
		if (put_user(*((char *)&sample_step + p), buf))
			return -EFAULT;
		buf++;
		p++;
		count--;
		read++;
	}
	if (copy_to_user(buf, (char *)prof_buffer + p - sizeof(atomic_t), count))
		return -EFAULT;
	read += (ssize_t)count;
	*ppos += read;
	return read;
}

/* Four bytes are a tick multiplier, which is refused; any other write
 * resets the counters. */
static ssize_t write_profile(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	if (count == sizeof(int)) {
		unsigned int multiplier;

		if (copy_from_user(&multiplier, buf, sizeof(int)))
			return -EFAULT;
		return setup_profiling_timer(multiplier);
	}
	memset(prof_buffer, 0, prof_len * sizeof(atomic_t));
	return (ssize_t)count;
}

static const struct proc_ops profile_proc_ops = {
	.proc_read = read_profile,
	.proc_write = write_profile,
	.proc_lseek = default_llseek,
};

extern "C" int create_proc_profile(void)
{
	struct proc_dir_entry *entry;

	if (!prof_on)
		return 0;
	entry = proc_create("profile", 0644, nullptr, &profile_proc_ops);
	if (entry)
		proc_set_size(entry, (loff_t)((1 + prof_len) * sizeof(atomic_t)));
	return 0;
}
subsys_initcall(create_proc_profile);
