// Until memory policies: the shared-policy trees and the text form of
// policies; the memory-policy code's definitions replace these weak ones.
// A shared-memory file keeps no per-range policies (its tree stays empty,
// which means the default policy), and the only policy text understood is
// "default".
#include <korvu/compiler.h>
#include <korvu/mempolicy.h>
#include <korvu/string.h>

extern "C" {

/* Takes over the mount policy's reference; with no ranges to give it
 * to, that reference is simply dropped. */
__weak void mpol_shared_policy_init(struct shared_policy *sp, struct mempolicy *mpol)
{
	sp->root = RB_ROOT;
	rwlock_init(&sp->lock);
	mpol_put(mpol);
}

__weak void mpol_free_shared_policy(struct shared_policy *sp) {}

/* 0 with *mpol set (NULL: the default policy), non-zero for text that
 * names no policy. */
__weak int mpol_parse_str(char *str, struct mempolicy **mpol)
{
	if (strcmp(str, "default") != 0)
		return 1;
	*mpol = nullptr;
	return 0;
}

__weak void mpol_to_str(char *buffer, int maxlen, struct mempolicy *pol)
{
	strscpy(buffer, "default", (size_t)maxlen);
}

__weak struct mempolicy *mpol_shared_policy_lookup(struct shared_policy *sp, pgoff_t idx) { return nullptr; }

__weak int mpol_set_shared_policy(struct shared_policy *sp, struct vm_area_struct *vma, struct mempolicy *mpol)
{
	return -EOPNOTSUPP;
}

} // extern "C"
