// /proc/crypto: every registered algorithm and larval, newest first, with
// crypto_alg_sem held for reading across each read pass.
#include <korvu/fips.h>
#include <korvu/proc_fs.h>
#include <korvu/seq_file.h>

#include "internal.h"

// Prints the crypto algorithm list as text through the seq_file iterator. For each pass seq_file
// calls c_start, then c_show and c_next by turns, and finally c_stop. The semaphore taken in
// c_start is released only in c_stop, so the entries c_show reads cannot leave the list in
// between.
static void *c_start(struct seq_file *m, loff_t *pos)
{
	down_read(&crypto_alg_sem);
	// Past the end this returns null, and seq_file still calls c_stop, which keeps the lock
	// balanced.
	return seq_list_start(&crypto_alg_list, *pos);
}

static void *c_next(struct seq_file *m, void *p, loff_t *pos) { return seq_list_next(p, &crypto_alg_list, pos); }

static void c_stop(struct seq_file *m, void *p) { up_read(&crypto_alg_sem); }

/* No algorithm is built as a module: every one belongs to the image. */
static const char *crypto_module_name(struct module *mod) { return "kernel"; }

static int c_show(struct seq_file *m, void *p)
{
	// The iterator hands over the embedded list node, so the algorithm is found by stepping back
	// from cra_list.
	struct crypto_alg *alg = list_entry((struct list_head *)p, struct crypto_alg, cra_list);

	seq_printf(m, "name         : %s\n", alg->cra_name);
	seq_printf(m, "driver       : %s\n", alg->cra_driver_name);
	seq_printf(m, "module       : %s\n", crypto_module_name(alg->cra_module));
	seq_printf(m, "priority     : %d\n", alg->cra_priority);
	seq_printf(m, "refcnt       : %u\n", refcount_read(&alg->cra_refcnt));
	// "unknown" means only that the tested flag is not set, not that a test failed.
	seq_printf(m, "selftest     : %s\n", (alg->cra_flags & CRYPTO_ALG_TESTED) ? "passed" : "unknown");
	seq_printf(m, "internal     : %s\n", (alg->cra_flags & CRYPTO_ALG_INTERNAL) ? "yes" : "no");
	if (fips_enabled)
		seq_printf(m, "fips         : %s\n", (alg->cra_flags & CRYPTO_ALG_FIPS_INTERNAL) ? "no" : "yes");

	// Larvals are caught before the type callback and the type switch, so neither treats a
	// placeholder as a finished algorithm.
	if (alg->cra_flags & CRYPTO_ALG_LARVAL) {
		seq_printf(m, "type         : larval\n");
		seq_printf(m, "flags        : 0x%x\n", alg->cra_flags);
		goto out;
	}
	// Types with a show callback print their own type line and details, as crypto_rng_show does
	// with the seed size.
	if (alg->cra_type && alg->cra_type->show) {
		alg->cra_type->show(m, alg);
		goto out;
	}
	switch (alg->cra_flags & CRYPTO_ALG_TYPE_MASK) {
	case CRYPTO_ALG_TYPE_CIPHER:
		seq_printf(m, "type         : cipher\n");
		seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
		seq_printf(m, "min keysize  : %u\n", alg->cra_u.cipher.cia_min_keysize);
		seq_printf(m, "max keysize  : %u\n", alg->cra_u.cipher.cia_max_keysize);
		break;
	case CRYPTO_ALG_TYPE_COMPRESS:
		seq_printf(m, "type         : compression\n");
		break;
	default:
		seq_printf(m, "type         : unknown\n");
		break;
	}
out:
	// Every path ends here, so a blank line separates the records.
	seq_putc(m, '\n');
	return 0;
}

static const struct seq_operations crypto_seq_ops = {
	.start = c_start,
	.stop = c_stop,
	.next = c_next,
	.show = c_show,
};

extern "C" {

int crypto_init_proc(void) { return proc_create_seq("crypto", 0, nullptr, &crypto_seq_ops) ? 0 : -ENOMEM; }

void crypto_exit_proc(void) { remove_proc_entry("crypto", nullptr); }

} // extern "C"
