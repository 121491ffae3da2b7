/* Shared between the page-cache files of mm/. */
#pragma once

#include <korvu/pagemap.h>

/* How a folio wait treats the bit. */
enum behavior {
	EXCLUSIVE, /* wait until the bit can be taken, and take it */
	SHARED,	   /* wait until the bit is clear */
	DROP,	   /* as SHARED; the caller's reference goes once queued */
};

extern "C" {
int folio_wait_bit_common(struct folio *folio, int bit_nr, unsigned int state, enum behavior behavior);

/* Services of other subsystems the page cache reports to. */
void delayacct_thrashing_start(bool *in_thrashing);
void delayacct_thrashing_end(bool *in_thrashing);
void psi_memstall_enter(unsigned long *flags);
void psi_memstall_leave(unsigned long *flags);
}

wait_queue_head_t *folio_waitqueue(struct folio *folio);
void folio_wake_bit(struct folio *folio, int bit_nr);
void folio_wait_table_init(void);
