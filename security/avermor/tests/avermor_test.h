/* Shared set-up of the path-profile module's host tests: the built-in
 * automata and the null database, once per program. */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/slab.h>

#include "../include/match.h"
#include "../include/perms.h"
#include "../include/policy.h"
#include "../include/policy_unpack.h"
#include "../include/ipc.h"

void avermor_test_engine();

/* The stream pp-policy writes for a profile text (test failures on
 * errors). */
std::vector<uint8_t> avermor_test_compile(const std::string &text);

/* A raw data record holding a copy of the bytes. */
struct aa_loaddata *avermor_test_loaddata(const std::vector<uint8_t> &bytes);

/* Collects the audit records written while an instance lives, as their
 * text after the "audit(...): " stamp, one line each. */
class AuditRecords {
public:
	AuditRecords();
	~AuditRecords();
	AuditRecords(const AuditRecords &) = delete;
	std::string text();

private:
	unsigned int saved_;
};

/* A namespace of its own below the root for each case, the root made once;
 * loads are made as that namespace's unconfined task. */
struct AvermorNs {
	struct aa_ns *ns;
	struct aa_label *subject;
	AvermorNs();
	~AvermorNs();
	AvermorNs(const AvermorNs &) = delete;
	ssize_t load(const std::string &text, bool replace, std::string *records = nullptr);
	ssize_t load_into(struct aa_ns *target, const std::string &text);
	struct aa_profile *find(const char *name);
};
