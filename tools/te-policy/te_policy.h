/* te-policy: a small text policy compiled into the model of te_image.h,
 * and a loaded policy database printed back in the same text.
 *
 * The text is a list of statements, each ended by ';' or a block:
 *   mls;                                 (first, for a policy with levels)
 *   handle_unknown deny|allow|reject;
 *   policycap NAME;
 *   common NAME { PERM ... }
 *   class NAME [inherits COMMON] { PERM ... }
 *   sensitivity NAME;   category NAME;   (in dominance and value order)
 *   attribute NAME;     type NAME[, ATTRIBUTE ...];
 *   bool NAME true|false;
 *   role NAME [types { TYPE ... }];
 *   user NAME roles { ROLE ... } [level LEVEL range LEVEL - LEVEL];
 *   allow|auditallow|dontaudit|neverallow SOURCES TARGETS : CLASS PERMS;
 *   type_transition SOURCES TARGETS : CLASS TYPE ["NAME"];
 *   if (EXPR) { RULE ... } [else { RULE ... }]
 *   sid NAME CONTEXT;
 *   fs_use_xattr|fs_use_trans|fs_use_task FSTYPE CONTEXT;
 *   genfscon FSTYPE PATH CONTEXT;
 * where a set is a name or { names }, a context is user:role:type[:LEVEL[-LEVEL]],
 * a level is SENS[:CAT[.CAT][,CAT...]] and EXPR combines booleans with
 * !, &&, ||, ^, ==, != and parentheses. Comments run from '#' to the line's
 * end. The role object_r is built in. */
#pragma once

#include <string>

#include "te_image.h"

struct policydb;

namespace te {

/* The policy of a text; on a fault, the message ("line N: ...") in *error
 * and false. */
bool compile(const std::string &text, Policy *out, std::string *error);

/* A loaded policy database as text that compiles to the same policy. */
std::string dump(struct policydb *p);

} // namespace te
