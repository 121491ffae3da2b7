// The host tests' stand-in for the crypto manager: it reports every
// self-test the registry asks for with a chosen result, and builds
// template instances with the manager's own probe, each on a thread of its
// own (the notifier chain is held while it is called). Host threads
// cannot sleep on a larval for long, so each job finishes before its
// message returns; self-tests asked for under the registry's lock (at
// registration) are reported by the fixture once registration returns.
#pragma once

#include <string>
#include <thread>
#include <vector>

#include <crypto/internal/hash.h>
#include <korvu/crypto.h>
#include <korvu/jump_label.h>
#include <korvu/notifier.h>
#include <korvu/string.h>

#include "../internal.h"

namespace crypto_test_manager {

struct TestManager {
	std::vector<std::string> tests; // REGISTER messages seen, by driver name
	std::vector<std::string> pending; // self-tests still to report
	bool report = true; // report pending self-tests with result
	int result = 0;
	int requests = 0;
};

inline TestManager *manager;

inline void report_pending(TestManager *m)
{
	std::vector<std::string> p;

	if (!m->report)
		return;
	p.swap(m->pending);
	for (auto &driver : p)
		crypto_alg_tested(driver.c_str(), m->result);
}

inline int manager_notify(struct notifier_block *, unsigned long msg, void *data)
{
	TestManager *m = manager;

	if (!m)
		return NOTIFY_DONE;
	if (msg == CRYPTO_MSG_ALG_REGISTER) {
		std::string driver = ((struct crypto_alg *)data)->cra_driver_name;

		m->tests.push_back(driver);
		m->pending.push_back(driver);
		// During start-up the first waiter asks, holding no lock.
		if (!static_key_enabled(&__crypto_boot_test_finished))
			std::thread([m] { report_pending(m); }).join();
		return NOTIFY_STOP;
	}
	if (msg == CRYPTO_MSG_ALG_REQUEST) {
		struct cryptomgr_param *param = cryptomgr_prepare_probe((struct crypto_larval *)data);

		m->requests++;
		if (!param)
			return NOTIFY_OK;
		std::thread([m, param] {
			cryptomgr_probe(param);
			report_pending(m);
		}).join();
		return NOTIFY_STOP;
	}
	return NOTIFY_DONE;
}

inline struct notifier_block manager_nb = {.notifier_call = manager_notify, .next = nullptr, .priority = 10};

// The common fields of a hash a test registers itself.
// Start-up's tests are done, and m takes the registrations' test requests.
inline void start_manager(TestManager *m)
{
	static_branch_enable(&__crypto_boot_test_finished);
	manager = m;
	crypto_register_notifier(&manager_nb);
}

inline void fill(struct shash_alg *a, const char *name, const char *driver, unsigned digestsize, unsigned blocksize,
		 unsigned descsize)
{
	memset(a, 0, sizeof(*a));
	a->descsize = descsize;
	a->digestsize = digestsize;
	a->base.cra_blocksize = blocksize;
	a->base.cra_priority = 100;
	strscpy(a->base.cra_name, name, CRYPTO_MAX_ALG_NAME);
	strscpy(a->base.cra_driver_name, driver, CRYPTO_MAX_ALG_NAME);
}

} // namespace crypto_test_manager
