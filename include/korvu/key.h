/* Keys and keyrings, as far as credentials hold them: the calls the
 * credential and user-namespace code make (security/keys). */
#pragma once

struct cred;
struct key;
struct user_namespace;

extern "C" {
void key_put(struct key *key);
void key_fsuid_changed(struct cred *new_cred);
void key_fsgid_changed(struct cred *new_cred);
int install_thread_keyring_to_cred(struct cred *new_cred);
void key_free_user_ns(struct user_namespace *ns);
}
