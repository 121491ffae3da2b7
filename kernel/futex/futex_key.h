/* Deriving a futex word's key from its address, over a view of the
 * caller's memory: Mem gives the address space (mm()) and pins the page
 * behind a user address (pin(address, write, &page): 0 with a page
 * reference, or a negative error). The image's view pins through the fast
 * page lookup; host tests give it a model of page tables, so that the
 * same code is checked against a model of mappings.
 *
 * A private key is arithmetic only: no page is touched. A shared key
 * names the page's backing object: the inode (by its sequence number, so
 * that the key holds no reference) and the page's index in the file, or
 * the address space for shared anonymous memory. */
#pragma once

#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/futex.h>
#include <korvu/mm.h>
#include <korvu/pagemap.h>
#include <korvu/rcupdate.h>
#include <korvu/uaccess.h>

#include "futex.h"

/* The shared key of the page-aligned address; key->both.offset is set. */
template <class Mem>
static noinline int derive_shared_futex_key(const Mem &mem, unsigned long address, union futex_key *key,
					    enum futex_access rw)
{
	struct address_space *mapping;
	struct folio *folio;
	struct page *page;
	bool ro = false;
	int err;

again:
	err = mem.pin(address, true, &page);
	/* A wait only reads the word: a read-only mapping of a file serves. */
	if (err == -EFAULT && rw == FUTEX_READ) {
		err = mem.pin(address, false, &page);
		ro = true;
	}
	if (err < 0)
		return err;
	err = 0;

	folio = page_folio(page);
	mapping = READ_ONCE(folio->mapping);

	/* No mapping: either the page was truncated away (no key), or a
	 * shared-memory page is moving to or from the swap cache (retry). */
	if (unlikely(!mapping)) {
		bool moving;

		folio_lock(folio);
		moving = folio_test_swapcache(folio) || folio->mapping;
		folio_unlock(folio);
		folio_put(folio);
		if (moving)
			goto again;
		return -EFAULT;
	}

	if (folio_test_anon(folio)) {
		/* Nobody can wake a word that nobody can change. */
		if (unlikely(ro)) {
			err = -EFAULT;
			goto out;
		}
		key->both.offset |= FUT_OFF_MMSHARED;
		key->private_.mm = mem.mm();
		key->private_.address = address;
	} else {
		struct inode *inode;

		rcu_read_lock();
		if (READ_ONCE(folio->mapping) != mapping) {
			rcu_read_unlock();
			folio_put(folio);
			goto again;
		}
		inode = READ_ONCE(mapping->host);
		if (!inode) {
			rcu_read_unlock();
			folio_put(folio);
			goto again;
		}
		key->both.offset |= FUT_OFF_INODE;
		key->shared.i_seq = get_inode_sequence_number(inode);
		key->shared.pgoff = folio->index + (unsigned long)(page - &folio->page);
		rcu_read_unlock();
	}
out:
	folio_put(folio);
	return err;
}

/* The checks and the private key are inline, with no frame to set up:
 * private keys are what every uncontended wake of a thread library
 * derives. */
template <class Mem>
static inline int derive_futex_key(const Mem &mem, unsigned long address, unsigned int flags, union futex_key *key,
				   enum futex_access rw)
{
	key->both.offset = (unsigned int)(address % PAGE_SIZE);
	if (unlikely((address % sizeof(u32)) != 0))
		return -EINVAL;
	address -= key->both.offset;
	if (unlikely(!access_ok((void __user *)address, sizeof(u32))))
		return -EFAULT;

	if (!(flags & FLAGS_SHARED)) {
		key->private_.mm = mem.mm();
		key->private_.address = address;
		return 0;
	}
	return derive_shared_futex_key(mem, address, key, rw);
}
