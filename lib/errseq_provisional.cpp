/* Until the core library's error sequences: the same word layout and
 * operations, written plainly. The real code replaces these weak
 * definitions. */
#include <korvu/compiler.h>
#include <korvu/errseq.h>
#include <korvu/printk.h>

/* Bits 0-11: the error; bit 12: seen; bits 13-31: the counter. */
static constexpr errseq_t ERRSEQ_ERR_MASK = 0xfff;
static constexpr errseq_t ERRSEQ_SEEN = 0x1000;
static constexpr errseq_t ERRSEQ_CTR_INC = 0x2000;

extern "C" {

__weak errseq_t errseq_set(errseq_t *eseq, int err)
{
	errseq_t old = __atomic_load_n(eseq, __ATOMIC_RELAXED);

	if (err >= 0 || err < -4095) {
		pr_warn("err = %d\n", err);
		return old;
	}
	for (;;) {
		errseq_t newv = (old & ~(ERRSEQ_ERR_MASK | ERRSEQ_SEEN)) | (errseq_t)-err;
		/* A new error after a report is a new value. */
		if (old & ERRSEQ_SEEN)
			newv += ERRSEQ_CTR_INC;
		if (newv == old)
			break;
		errseq_t cur = old;
		if (__atomic_compare_exchange_n(eseq, &cur, newv, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED) ||
		    cur == newv)
			break;
		old = cur;
	}
	return old;
}

__weak errseq_t errseq_sample(errseq_t *eseq)
{
	errseq_t old = __atomic_load_n(eseq, __ATOMIC_ACQUIRE);

	/* An error nobody has reported yet is reported to this observer. */
	return (old & ERRSEQ_SEEN) ? old : 0;
}

__weak int errseq_check(errseq_t *eseq, errseq_t since)
{
	errseq_t cur = __atomic_load_n(eseq, __ATOMIC_ACQUIRE);

	if (cur == since)
		return 0;
	return -(int)(cur & ERRSEQ_ERR_MASK);
}

__weak int errseq_check_and_advance(errseq_t *eseq, errseq_t *since)
{
	errseq_t old = __atomic_load_n(eseq, __ATOMIC_ACQUIRE);

	if (old == *since)
		return 0;
	errseq_t newv = old | ERRSEQ_SEEN;
	/* A lost race means someone else set the flag or recorded a newer
	 * error, which shows as a difference next time. */
	if (newv != old)
		__atomic_compare_exchange_n(eseq, &old, newv, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
	*since = newv;
	return -(int)(newv & ERRSEQ_ERR_MASK);
}
}
