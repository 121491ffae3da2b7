/* Certificates the build issued with its signing key and with the key
 * the image does not trust (certs/make-issued-cert.sh), for the keyring
 * cases. */
#pragma once

#include <korvu/types.h>

extern "C" {
extern const u8 ktest_cert_issued_by_signing[];
extern const unsigned long ktest_cert_issued_by_signing_size;
extern const u8 ktest_cert_issued_by_untrusted[];
extern const unsigned long ktest_cert_issued_by_untrusted_size;
}
