// The test image's own trusted key: the certificate that signs the
// appraisal tests' files joins the built-in keyring at start-up. The
// shipped image carries no such key.
#include <korvu/init.h>
#include <korvu/printk.h>
#include <korvu/verification.h>

#include "../../crypto/asymmetric_keys/x509_parser.h"
#include "../../usr/tests/ima_vectors.h"

static int __init load_test_certificates(void)
{
	pr_notice("Loading the test image's appraisal certificate\n");
	return x509_load_certificate_list(ima_trusted_cert, sizeof(ima_trusted_cert), builtin_trusted_keys);
}
late_initcall(load_test_certificates);
