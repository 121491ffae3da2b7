// The text form of a memory policy, as tmpfs's "mpol=" mount option takes
// it and /proc/PID/numa_maps and the mount table show it:
//
//     mode[=flags][:nodes]     e.g. "bind=static:0-2", "interleave", "local"
//
// The flags part and the node list may come in either order. Parsing cuts
// the caller's string in place and puts it back before returning, so the
// mount code can still show the option in its errors.
#include <korvu/bitmap.h>
#include <korvu/bug.h>
#include <korvu/ctype.h>
#include <korvu/err.h>
#include <korvu/kernel.h>
#include <korvu/mempolicy.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

#include "internal.h"

extern "C" {

/* Indexed by mode. */
const char *const policy_modes[MPOL_MAX] = {
	"default",
	"prefer",
	"bind",
	"interleave",
	"local",
	"prefer (many)",
	"weighted interleave",
};

} // extern "C"

/* A one-node list, as "prefer" takes it: digits only. */
static bool all_digits(const char *s)
{
	if (!*s)
		return false;
	for (; *s; s++)
		if (!isdigit(*s))
			return false;
	return true;
}

/* Parses the cut pieces; 0 with *mpol set, 1 for text naming no policy. */
static int parse_policy(const char *mode_text, const char *flags_text, const char *nodelist,
			struct mempolicy **mpol)
{
	unsigned short mode_flags = 0;
	struct mempolicy *new_pol;
	nodemask_t nodes;
	int mode;

	nodes_clear(nodes);
	if (nodelist) {
		if (bitmap_parselist(nodelist, nodes.bits, MAX_NUMNODES))
			return 1;
		if (!nodes_subset(nodes, node_states[N_MEMORY]))
			return 1;
	}

	mode = match_string(policy_modes, MPOL_MAX, mode_text);
	if (mode < 0)
		return 1;

	switch (mode) {
	case MPOL_PREFERRED:
		if (nodelist) {
			if (!all_digits(nodelist) || nodes_empty(nodes))
				return 1;
		} else {
			mode = MPOL_LOCAL;
		}
		break;
	case MPOL_INTERLEAVE:
	case MPOL_WEIGHTED_INTERLEAVE:
		if (!nodelist)
			nodes = node_states[N_MEMORY];
		break;
	case MPOL_LOCAL:
		if (nodelist)
			return 1;
		break;
	case MPOL_DEFAULT:
		/* The default is no policy at all; its flags mean nothing. */
		if (nodelist)
			return 1;
		*mpol = nullptr;
		return 0;
	case MPOL_BIND:
	case MPOL_PREFERRED_MANY:
		if (!nodelist)
			return 1;
		break;
	}

	if (flags_text) {
		if (!strcmp(flags_text, "static"))
			mode_flags |= MPOL_FLAG_STATIC;
		else if (!strcmp(flags_text, "relative"))
			mode_flags |= MPOL_FLAG_RELATIVE;
		else
			return 1;
	}

	new_pol = mpol_new((unsigned short)mode, mode_flags, &nodes);
	if (IS_ERR(new_pol))
		return 1;
	/* No task's allowed nodes apply here: the mount keeps the nodes as
	 * written, and each file's tree intersects them when it is made. */
	if (mode == MPOL_PREFERRED) {
		int first = first_node(nodes);

		nodes_clear(new_pol->nodes);
		node_set(first, new_pol->nodes);
	} else if (mode != MPOL_LOCAL) {
		new_pol->nodes = nodes;
	}
	new_pol->w.user_nodemask = nodes;
	*mpol = new_pol;
	return 0;
}

extern "C" {

int mpol_parse_str(char *str, struct mempolicy **mpol)
{
	char *nodelist = strchr(str, ':');
	char *flags = strchr(str, '=');
	int err;

	if (nodelist)
		*nodelist++ = '\0';
	if (flags)
		*flags++ = '\0';
	err = parse_policy(str, flags, nodelist, mpol);
	if (nodelist)
		*--nodelist = ':';
	if (flags)
		*--flags = '=';
	return err;
}

void mpol_to_str(char *buffer, int maxlen, struct mempolicy *pol)
{
	const size_t size = maxlen > 0 ? (size_t)maxlen : 0;
	unsigned short mode = MPOL_DEFAULT, flags = 0;
	nodemask_t nodes;
	size_t len;

	nodes_clear(nodes);
	/* The static records stand for "no policy of its own". */
	if (pol && pol != &default_policy &&
	    !(pol >= &preferred_node_policy[0] && pol < &preferred_node_policy[MAX_NUMNODES])) {
		mode = pol->mode;
		flags = pol->flags;
	}

	switch (mode) {
	case MPOL_DEFAULT:
	case MPOL_LOCAL:
		break;
	case MPOL_PREFERRED:
	case MPOL_PREFERRED_MANY:
	case MPOL_BIND:
	case MPOL_INTERLEAVE:
	case MPOL_WEIGHTED_INTERLEAVE:
		nodes = pol->nodes;
		break;
	default:
		WARN_ON_ONCE(1);
		scnprintf(buffer, size, "unknown");
		return;
	}

	len = (size_t)scnprintf(buffer, size, "%s", policy_modes[mode]);
	if (flags & MPOL_MODE_FLAGS) {
		len += (size_t)scnprintf(buffer + len, size - len, "=");
		if (flags & MPOL_FLAG_STATIC)
			len += (size_t)scnprintf(buffer + len, size - len, "static");
		else if (flags & MPOL_FLAG_RELATIVE)
			len += (size_t)scnprintf(buffer + len, size - len, "relative");
		if (flags & MPOL_FLAG_BALANCING) {
			if (flags & (MPOL_FLAG_STATIC | MPOL_FLAG_RELATIVE))
				len += (size_t)scnprintf(buffer + len, size - len, "|");
			len += (size_t)scnprintf(buffer + len, size - len, "balancing");
		}
	}
	if (!nodes_empty(nodes))
		scnprintf(buffer + len, size - len, ":%*pbl", MAX_NUMNODES, nodes.bits);
}

} // extern "C"
