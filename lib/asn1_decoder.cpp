// The BER decoder: runs a compiled grammar's byte code over the input,
// matching tags, entering constructed elements and handing actions
// pointers into the caller's buffer. It never allocates: the two stacks
// below are all its state, and positions fit 16 bits because input is
// limited to 65,535 bytes.
#include <korvu/asn1_decoder.h>
#include <korvu/errno.h>
#include <korvu/export.h>
#include <korvu/printk.h>

namespace {

// Opcode lengths with their operands; 0 marks a reserved value.
constexpr unsigned char asn1_op_lengths[ASN1_OP__NR] = {
	2, 2, 3, 3, 3, 3, 0, 0,		// match, or-skip, act, jump
	1, 1, 2, 2, 0, 0, 0, 0,		// any forms
	0, 2, 0, 3, 0, 3, 0, 0,		// conditional matches
	1, 1, 2, 2,			// conditional any forms
	1, 1, 2, 2,			// cond fail, complete, act, maybe act
	1, 1, 2, 2, 2, 2, 3, 3,		// end seq/set, of, act
	1,				// return
};
// The length table is positional, so an entry added or dropped shifts every later one. These
// checks pin the last entry of four groups and fail the build if the table and the opcode
// numbering drift apart.
static_assert(asn1_op_lengths[ASN1_OP_COND_MATCH_JUMP_OR_SKIP] == 3 && asn1_op_lengths[ASN1_OP_MAYBE_ACT] == 2 &&
	      asn1_op_lengths[ASN1_OP_END_SET_OF_ACT] == 3 && asn1_op_lengths[ASN1_OP_COND_MATCH_ANY_ACT] == 2);

// Bits of the opcodes.
constexpr unsigned char ASN1_OP_MATCH__SKIP = 0x01;
constexpr unsigned char ASN1_OP_MATCH__ACT = 0x02;
constexpr unsigned char ASN1_OP_MATCH__JUMP = 0x04;
constexpr unsigned char ASN1_OP_MATCH__ANY = 0x08;
constexpr unsigned char ASN1_OP_MATCH__COND = 0x10;
// The END opcodes reuse bit values that mean act and jump in match opcodes, so these two masks
// hold only once the switch has picked an END case.
constexpr unsigned char ASN1_OP_END__OF = 0x02;
constexpr unsigned char ASN1_OP_END__ACT = 0x04;
// The highest opcode that consumes a tag. The decoder compares against it to decide whether to
// read an element header, so tag-matching opcodes must stay numbered at or below it.
constexpr unsigned char ASN1_OP__MATCHES_TAG = ASN1_OP_COND_MATCH_ANY_ACT_OR_SKIP;

constexpr unsigned char FLAG_INDEFINITE_LENGTH = 0x01;
constexpr unsigned char FLAG_MATCHED = 0x02;
// Set only by RETURN and cleared by the next match attempt, skipped or not; MAYBE_ACT runs its
// action only while it is set.
constexpr unsigned char FLAG_LAST_MATCHED = 0x04;
// Equal to the constructed bit of a tag byte, which lets the decoder copy it straight from the
// machine's tag.
constexpr unsigned char FLAG_CONS = 0x20;

constexpr int NR_CONS_STACK = 10;
constexpr int NR_JUMP_STACK = 10;

// The length of an element of indefinite length whose contents start at
// dp: everything up to and including the end-of-contents pair that closes
// it. Nested elements are stepped over by their own lengths.
int asn1_find_indefinite_length(const unsigned char *data, size_t datalen, size_t dp, size_t *_len,
				const char **_errmsg)
{
	size_t start = dp, len;
	unsigned char tag;
	// The caller has already consumed the opening header, so one level is open at the start. For
	// contents 30 80 05 00 00 00 00 00 the level goes to 2, drops to 1 at the first end pair and
	// to 0 at the second, giving a length of 8.
	int indef_level = 1;

	for (;;) {
		// dp never passes datalen, so the subtraction cannot wrap; writing the test as dp + 2
		// would lose that habit for the large lengths checked below.
		if (datalen - dp < 2) {
			*_errmsg = dp == datalen ? "Missing EOC in indefinite len cons" : "Data overrun error";
			return -1;
		}
		tag = data[dp++];
		if (tag == ASN1_EOC) {
			if (data[dp++] != 0) {
				*_errmsg = "Invalid length EOC";
				return -1;
			}
			if (--indef_level <= 0) {
				*_len = dp - start;
				return 0;
			}
			continue;
		}
		if ((tag & 0x1f) == ASN1_LONG_TAG) {
			unsigned char tmp;

			// Long tags are stepped over here, each byte with the top bit set announcing another,
			// although the main decoder refuses to match them.
			do {
				if (dp >= datalen) {
					*_errmsg = "Data overrun error";
					return -1;
				}
				tmp = data[dp++];
			} while (tmp & 0x80);
		}
		if (dp >= datalen) {
			*_errmsg = "Data overrun error";
			return -1;
		}
		len = data[dp++];
		if (len > 0x7f) {
			if (len == ASN1_INDEFINITE_LENGTH) {
				if (!(tag & ASN1_CONS_BIT)) {
					*_errmsg = "Indefinite len primitive not permitted";
					return -1;
				}
				indef_level++;
				continue;
			}

			size_t n = len - 0x80;

			// One byte fewer than size_t holds, so the shifts below cannot overflow len.
			if (n > sizeof(len) - 1) {
				*_errmsg = "Unsupported length";
				return -1;
			}
			if (n > datalen - dp) {
				*_errmsg = "Data overrun error";
				return -1;
			}
			for (len = 0; n > 0; n--)
				len = (len << 8) | data[dp++];
		}
		if (len > datalen - dp) {
			*_errmsg = "Data overrun error";
			return -1;
		}
		dp += len;
	}
}

} // namespace

extern "C" {

// Returns 0 when the machine reaches COMPLETE, -EMSGSIZE for oversized input, -EBADMSG for
// malformed input or a faulty machine, or the negative result of an action, which stops decoding
// at once. Actions that ran earlier are not undone, so the caller must clean up its context on
// failure. While a constructed element of definite length is open, datalen is the end of that
// element, not of the whole input.
int asn1_ber_decoder(const struct asn1_decoder *decoder, void *context, const unsigned char *data, size_t datalen)
{
	const unsigned char *machine = decoder->machine;
	const asn1_action_t *actions = decoder->actions;
	size_t machlen = decoder->machlen;
	enum asn1_opcode op;
	unsigned char tag = 0, csp = 0, jsp = 0, optag = 0, hdr = 0;
	const char *errmsg;
	size_t pc = 0, dp = 0, tdp = 0, len = 0;
	int ret;

	unsigned char flags = 0;
	unsigned short cons_dp_stack[NR_CONS_STACK];
	unsigned short cons_datalen_stack[NR_CONS_STACK];
	unsigned char cons_hdrlen_stack[NR_CONS_STACK];
	unsigned char jump_stack[NR_JUMP_STACK];

	if (datalen > 65535)
		return -EMSGSIZE;

next_op:
	pr_debug("next_op: pc=\x1b[32m%zu\x1b[m/%zu dp=\x1b[33m%zu\x1b[m/%zu C=%d J=%d\n", pc, machlen, dp, datalen,
		 csp, jsp);
	if (pc >= machlen)
		goto machine_overrun_error;
	op = (enum asn1_opcode)machine[pc];
	if (pc + asn1_op_lengths[op] > machlen)
		goto machine_overrun_error;

	if (op <= ASN1_OP__MATCHES_TAG) {
		unsigned char tmp;

		// An alternative after one that matched, or an optional element
		// where its container has ended, is not tried.
		if (((op & ASN1_OP_MATCH__COND) && (flags & FLAG_MATCHED)) ||
		    ((op & ASN1_OP_MATCH__SKIP) && dp == datalen)) {
			flags &= ~FLAG_LAST_MATCHED;
			pc += asn1_op_lengths[op];
			goto next_op;
		}

		flags = 0;
		// Counts the tag and the first length byte. A long length adds its own bytes: 30 82 01 00
		// gives hdr 4 and len 256.
		hdr = 2;

		if (datalen - dp < 2)
			goto data_overrun_error;
		tag = data[dp++];
		if ((tag & 0x1f) == ASN1_LONG_TAG)
			goto long_tag_not_supported;

		if (op & ASN1_OP_MATCH__ANY) {
			pr_debug("- any %02x\n", tag);
		} else {
			// A machine tag with the constructed bit also takes a
			// primitive element; one without it takes only a primitive.
			optag = machine[pc + 1];
			flags |= optag & FLAG_CONS;
			tmp = optag ^ tag;
			tmp &= ~(optag & ASN1_CONS_BIT);
			pr_debug("- match? %02x %02x %02x\n", tag, optag, tmp);
			if (tmp != 0) {
				if (op & ASN1_OP_MATCH__SKIP) {
					pc += asn1_op_lengths[op];
					// Puts the tag byte back so that the next opcode can try the same element.
					dp--;
					goto next_op;
				}
				goto tag_mismatch;
			}
		}
		flags |= FLAG_MATCHED;

		len = data[dp++];
		if (len > 0x7f) {
			if (len == ASN1_INDEFINITE_LENGTH) {
				if (!(tag & ASN1_CONS_BIT))
					goto indefinite_len_primitive;
				flags |= FLAG_INDEFINITE_LENGTH;
				if (datalen - dp < 2)
					goto data_overrun_error;
			} else {
				size_t n = len - 0x80;

				// Two bytes already express 65,535, the largest input accepted.
				if (n > 2)
					goto length_too_long;
				if (n > datalen - dp)
					goto data_overrun_error;
				hdr += (unsigned char)n;
				for (len = 0; n > 0; n--)
					len = (len << 8) | data[dp++];
				if (len > datalen - dp)
					goto data_overrun_error;
			}
		} else if (len > datalen - dp) {
			goto data_overrun_error;
		}

		// The flag comes from the machine's tag, not the input's, so an ANY match never enters an
		// element; it takes it whole as a leaf.
		if (flags & FLAG_CONS) {
			if (csp >= NR_CONS_STACK)
				goto cons_stack_overflow;
			cons_dp_stack[csp] = (unsigned short)dp;
			cons_hdrlen_stack[csp] = hdr;
			if (!(flags & FLAG_INDEFINITE_LENGTH)) {
				cons_datalen_stack[csp] = (unsigned short)datalen;
				// Narrows the limit to this element: contents at 2 with length 5 make datalen 7
				// until the matching END restores the outer value.
				datalen = dp + len;
			} else {
				// Zero marks indefinite length. It cannot be mistaken for a saved limit, since two
				// header bytes were read below that limit.
				cons_datalen_stack[csp] = 0;
			}
			csp++;
		}

		pr_debug("- TAG: %02x %zu%s\n", tag, len, flags & FLAG_CONS ? " CONS" : "");
		tdp = dp;
	}

	switch (op) {
	case ASN1_OP_MATCH:
	case ASN1_OP_MATCH_OR_SKIP:
	case ASN1_OP_MATCH_ACT:
	case ASN1_OP_MATCH_ACT_OR_SKIP:
	case ASN1_OP_MATCH_ANY:
	case ASN1_OP_MATCH_ANY_OR_SKIP:
	case ASN1_OP_MATCH_ANY_ACT:
	case ASN1_OP_MATCH_ANY_ACT_OR_SKIP:
	case ASN1_OP_COND_MATCH_OR_SKIP:
	case ASN1_OP_COND_MATCH_ACT_OR_SKIP:
	case ASN1_OP_COND_MATCH_ANY:
	case ASN1_OP_COND_MATCH_ANY_OR_SKIP:
	case ASN1_OP_COND_MATCH_ANY_ACT:
	case ASN1_OP_COND_MATCH_ANY_ACT_OR_SKIP:
		if (!(flags & FLAG_CONS)) {
			if (flags & FLAG_INDEFINITE_LENGTH) {
				// This length includes the closing end-of-contents pair, so adding it to dp lands
				// on the next element, and an action sees the pair too.
				if (asn1_find_indefinite_length(data, datalen, dp, &len, &errmsg) < 0)
					goto error;
			} else {
				pr_debug("- LEAF: %zu\n", len);
			}
		}
		if (op & ASN1_OP_MATCH__ACT) {
			unsigned char act = (op & ASN1_OP_MATCH__ANY) ? machine[pc + 1] : machine[pc + 2];

			ret = actions[act](context, hdr, tag, data + dp, len);
			if (ret < 0)
				return ret;
		}
		// An entered element keeps dp at its contents, for the following opcodes to match.
		if (!(flags & FLAG_CONS))
			dp += len;
		pc += asn1_op_lengths[op];
		goto next_op;

	case ASN1_OP_MATCH_JUMP:
	case ASN1_OP_MATCH_JUMP_OR_SKIP:
	case ASN1_OP_COND_MATCH_JUMP_OR_SKIP:
		pr_debug("- MATCH_JUMP\n");
		if (jsp == NR_JUMP_STACK)
			goto jump_stack_overflow;
		// The return address is the opcode after this one: a jump at pc 10 pushes 13.
		jump_stack[jsp++] = (unsigned char)(pc + asn1_op_lengths[op]);
		pc = machine[pc + 2];
		goto next_op;

	case ASN1_OP_COND_FAIL:
		// Ends a run of alternatives, failing if none of them matched.
		if (!(flags & FLAG_MATCHED))
			goto tag_mismatch;
		pc += asn1_op_lengths[op];
		goto next_op;

	case ASN1_OP_COMPLETE:
		if (jsp != 0 || csp != 0) {
			pr_err("ASN.1 decoder error: Stacks not empty at completion (%u, %u)\n", jsp, csp);
			return -EBADMSG;
		}
		return 0;

	case ASN1_OP_END_SET:
	case ASN1_OP_END_SET_ACT:
		if (!(flags & FLAG_MATCHED))
			goto tag_mismatch;
		[[fallthrough]];
	case ASN1_OP_END_SEQ:
	case ASN1_OP_END_SET_OF:
	case ASN1_OP_END_SEQ_OF:
	case ASN1_OP_END_SEQ_ACT:
	case ASN1_OP_END_SET_OF_ACT:
	case ASN1_OP_END_SEQ_OF_ACT:
		if (csp <= 0)
			goto cons_stack_underflow;
		csp--;
		tdp = cons_dp_stack[csp];
		hdr = cons_hdrlen_stack[csp];
		// Until the branches below finish, len holds the end position of the element being closed,
		// not a length.
		len = datalen;
		datalen = cons_datalen_stack[csp];
		pr_debug("- end cons t=%zu dp=%zu l=%zu/%zu\n", tdp, dp, len, datalen);
		if (datalen == 0) {
			// Indefinite length: the element ends at its EOC pair.
			datalen = len;
			if (datalen - dp < 2)
				goto data_overrun_error;
			if (data[dp++] != 0) {
				if (op & ASN1_OP_END__OF) {
					dp--;
					// The popped frame is still intact in the arrays, so raising csp reopens it
					// for another pass of the loop body.
					csp++;
					pc = machine[pc + 1];
					pr_debug("- continue\n");
					goto next_op;
				}
				goto missing_eoc;
			}
			if (data[dp++] != 0)
				goto invalid_eoc;
			// Leaves out the end pair, unlike the leaf case: contents at 2 and dp at 9 after the
			// pair give 5.
			len = dp - tdp - 2;
		} else {
			// Bytes remain, so the loop body runs again. The narrowed limit must be put back
			// first, or the next item could read past its container.
			if (dp < len && (op & ASN1_OP_END__OF)) {
				datalen = len;
				csp++;
				pc = machine[pc + 1];
				pr_debug("- continue\n");
				goto next_op;
			}
			if (dp != len)
				goto cons_length_error;
			len -= tdp;
			pr_debug("- cons len l=%zu d=%zu\n", len, dp - tdp);
		}

		if (op & ASN1_OP_END__ACT) {
			unsigned char act = (op & ASN1_OP_END__OF) ? machine[pc + 2] : machine[pc + 1];

			// The tag is not kept on the stack, so 0 is passed. The header length and contents
			// start come from the frame, because nested matches have overwritten hdr and tdp.
			ret = actions[act](context, hdr, 0, data + tdp, len);
			if (ret < 0)
				return ret;
		}
		pc += asn1_op_lengths[op];
		goto next_op;

	case ASN1_OP_MAYBE_ACT:
		if (!(flags & FLAG_LAST_MATCHED)) {
			pc += asn1_op_lengths[op];
			goto next_op;
		}
		[[fallthrough]];
	case ASN1_OP_ACT:
		// Uses the values left by earlier opcodes; matching has already moved dp on, which is why
		// tdp keeps the start of the contents.
		ret = actions[machine[pc + 1]](context, hdr, tag, data + tdp, len);
		if (ret < 0)
			return ret;
		pc += asn1_op_lengths[op];
		goto next_op;

	case ASN1_OP_RETURN:
		if (jsp <= 0)
			goto jump_stack_underflow;
		pc = jump_stack[--jsp];
		// Matches inside the subroutine reset the flags, so the jump's success is recorded again
		// here for the conditional opcodes that follow.
		flags |= FLAG_MATCHED | FLAG_LAST_MATCHED;
		goto next_op;

	default:
		break;
	}

	// Stopping is essential: a reserved opcode has length 0, and stepping over it would leave pc
	// where it is.
	pr_err("ASN.1 decoder error: Found reserved opcode (%u) pc=%zu\n", op, pc);
	return -EBADMSG;

data_overrun_error:
	errmsg = "Data overrun error";
	goto error;
machine_overrun_error:
	errmsg = "Machine overrun error";
	goto error;
jump_stack_underflow:
	errmsg = "Jump stack underflow";
	goto error;
jump_stack_overflow:
	errmsg = "Jump stack overflow";
	goto error;
cons_stack_underflow:
	errmsg = "Cons stack underflow";
	goto error;
cons_stack_overflow:
	errmsg = "Cons stack overflow";
	goto error;
cons_length_error:
	errmsg = "Cons length error";
	goto error;
missing_eoc:
	errmsg = "Missing EOC in indefinite len cons";
	goto error;
invalid_eoc:
	errmsg = "Invalid length EOC";
	goto error;
length_too_long:
	errmsg = "Unsupported length";
	goto error;
indefinite_len_primitive:
	errmsg = "Indefinite len primitive not permitted";
	goto error;
tag_mismatch:
	errmsg = "Unexpected tag";
	goto error;
long_tag_not_supported:
	errmsg = "Long tag not supported";
// The indefinite length search sets errmsg itself and jumps straight here. The text reaches only
// the debug log; callers see just -EBADMSG.
error:
	pr_debug("\nASN1: %s [m=%zu d=%zu ot=%02x t=%02x l=%zu]\n", errmsg, pc, dp, optag, tag, len);
	return -EBADMSG;
}
EXPORT_SYMBOL(asn1_ber_decoder);

} // extern "C"
