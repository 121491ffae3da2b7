/* Authenticode signatures of PE/COFF images (EFI applications, kernels
 * that kexec loads). */
#pragma once

#include <korvu/verification.h>

struct key;

extern "C" {
/* 0 when the image's embedded signature is trusted through trusted_keys
 * and signs the image's digest; -ENODATA for an unsigned image,
 * -ELIBBAD for malformed headers, -EKEYREJECTED for a digest mismatch. */
int verify_pefile_signature(const void *pebuf, unsigned int pelen, struct key *trusted_keys,
			    enum key_being_used_for usage);
}
