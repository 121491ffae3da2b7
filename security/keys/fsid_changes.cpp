// A thread keyring follows its thread's file-system ids: the credential
// code calls here whenever they change.
#include <korvu/cred.h>
#include <korvu/guard.h>

#include "internal.h"

extern "C" {

void key_fsuid_changed(struct cred *new_cred)
{
	if (new_cred->thread_keyring) {
		Guard<struct rw_semaphore, Write> g(&new_cred->thread_keyring->sem);
		new_cred->thread_keyring->uid = new_cred->fsuid;
	}
}

void key_fsgid_changed(struct cred *new_cred)
{
	if (new_cred->thread_keyring) {
		Guard<struct rw_semaphore, Write> g(&new_cred->thread_keyring->sem);
		new_cred->thread_keyring->gid = new_cred->fsgid;
	}
}

} // extern "C"
