// The password token of the "ecryptfs" format: the secret of an encrypted
// key serves a stacked encrypting file system as its session-key-
// encryption key, inside the token that file system reads.
#include <keys/encrypted-type.h>
#include <korvu/string.h>

namespace {

constexpr int ECRYPTFS_VERSION_MAJOR = 0x00;
constexpr int ECRYPTFS_VERSION_MINOR = 0x04;
constexpr int ECRYPTFS_SUPPORTED_FILE_VERSION = 0x03;

} // namespace

extern "C" {

void ecryptfs_get_versions(int *major, int *minor, int *file_version)
{
	*major = ECRYPTFS_VERSION_MAJOR;
	*minor = ECRYPTFS_VERSION_MINOR;
	if (file_version)
		*file_version = ECRYPTFS_SUPPORTED_FILE_VERSION;
}

u8 *ecryptfs_get_auth_tok_key(struct ecryptfs_auth_tok *auth_tok)
{
	return auth_tok->token.password.session_key_encryption_key;
}

/* The token is zeroed by its allocator; only the set fields are written. */
int ecryptfs_fill_auth_tok(struct ecryptfs_auth_tok *auth_tok, const char *key_desc)
{
	int major, minor;

	ecryptfs_get_versions(&major, &minor, nullptr);
	auth_tok->version = (u16)((major << 8) | minor);
	auth_tok->token_type = ECRYPTFS_PASSWORD;
	strncpy((char *)auth_tok->token.password.signature, key_desc, ECRYPTFS_PASSWORD_SIG_SIZE);
	auth_tok->token.password.session_key_encryption_key_bytes = ECRYPTFS_MAX_KEY_BYTES;
	auth_tok->token.password.flags |= ECRYPTFS_SESSION_KEY_ENCRYPTION_KEY_SET;
	auth_tok->session_key.encrypted_key[0] = 0;
	auth_tok->session_key.encrypted_key_size = 0;
	auth_tok->token.password.hash_algo = PGP_DIGEST_ALGO_SHA512;
	auth_tok->token.password.flags &= ~ECRYPTFS_PERSISTENT_PASSWORD;
	return 0;
}

} // extern "C"
