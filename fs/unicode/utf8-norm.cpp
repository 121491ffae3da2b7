// Streaming UTF-8 normalisation over the generated tries: lookup of a
// character's leaf, the normalised length, and the cursor that emits the
// decomposed, canonically ordered byte stream one byte at a time.
#include <korvu/errno.h>
#include <korvu/unicode.h>

#include "utf8n.h"

namespace {

/* Trie node byte. */
constexpr unsigned char BITNUM = 0x07;
constexpr unsigned char NEXTBYTE = 0x08;
constexpr unsigned char OFFLEN = 0x30;
constexpr unsigned int OFFLEN_SHIFT = 4;
constexpr unsigned char RIGHTPATH = 0x40;
constexpr unsigned char TRIENODE = 0x80;
constexpr unsigned char RIGHTNODE = 0x40;
constexpr unsigned char LEFTNODE = 0x80;

/* Leaf classes. */
constexpr int STOPPER = 0;
constexpr int DECOMPOSE = 255;
constexpr int MAXCCC = 254;
constexpr unsigned char HANGUL = 0xff;

/* Hangul syllables and their jamo. */
constexpr unsigned int SB = 0xac00;
constexpr unsigned int LB = 0x1100;
constexpr unsigned int VB = 0x1161;
constexpr unsigned int TB = 0x11a7;
constexpr unsigned int NCOUNT = 21 * 28;
constexpr unsigned int TCOUNT = 28;

int leaf_age(utf8leaf_t *leaf) { return leaf[0]; }
int leaf_ccc(utf8leaf_t *leaf) { return leaf[1]; }
const char *leaf_str(utf8leaf_t *leaf) { return (const char *)leaf + 2; }

int utf8clen(const char *s)
{
	unsigned char c = (unsigned char)*s;

	return 1 + (c >= 0xc0) + (c >= 0xe0) + (c >= 0xf0);
}

/* The code point of a well-formed sequence of at most len bytes, or -1:
 * the trie may end in a leaf before the last byte, so the form is checked
 * here and not left to the trie. */
long utf8_decode(const unsigned char *s, size_t len)
{
	static const unsigned int min[5] = {0, 0, 0x80, 0x800, 0x10000};
	unsigned int n, cp;

	if (s[0] < 0x80)
		return s[0];
	if (s[0] < 0xc2 || s[0] > 0xf4)
		return -1;
	n = (unsigned int)utf8clen((const char *)s);
	if (n > len)
		return -1;
	cp = s[0] & (0x7f >> n);
	for (unsigned int i = 1; i < n; i++) {
		if ((s[i] & 0xc0) != 0x80)
			return -1;
		cp = cp << 6 | (s[i] & 0x3f);
	}
	if (cp < min[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
		return -1;
	return cp;
}

utf8leaf_t *hangul_leaf(unsigned char *h, unsigned int cp)
{
	unsigned int si = cp - SB;
	unsigned int l = LB + si / NCOUNT, v = VB + (si % NCOUNT) / TCOUNT, t = si % TCOUNT;
	unsigned char *p = h;

	*p++ = 2;
	*p++ = DECOMPOSE;
	const unsigned int jamo[3] = {l, v, t ? TB + t : 0u};

	for (unsigned int j : jamo) {
		if (!j)
			break;
		*p++ = (unsigned char)(0xe0 | j >> 12);
		*p++ = (unsigned char)(0x80 | ((j >> 6) & 0x3f));
		*p++ = (unsigned char)(0x80 | (j & 0x3f));
	}
	*p = 0;
	return h;
}

const struct utf8data *form(const struct unicode_map *um, enum utf8_normalization n) { return um->ntab[n]; }

utf8leaf_t *utf8lookup(const struct unicode_map *um, enum utf8_normalization n, unsigned char *hangul, const char *s)
{
	return utf8nlookup(um, n, hangul, s, (size_t)-1);
}

} // namespace

extern "C" {

utf8leaf_t *utf8nlookup(const struct unicode_map *um, enum utf8_normalization n, unsigned char *hangul, const char *s,
			size_t len)
{
	const unsigned char *start = (const unsigned char *)s;
	const unsigned char *trie;
	long cp;

	if (!len)
		return nullptr;
	cp = utf8_decode(start, len);
	if (cp < 0)
		return nullptr;
	trie = um->tables->utf8data + form(um, n)->offset;
	for (;;) {
		unsigned char node = *trie;
		unsigned int offlen = (node & OFFLEN) >> OFFLEN_SHIFT;
		bool right;

		if (node & NEXTBYTE) {
			if (--len == 0)
				return nullptr;
			s++;
		}
		right = (unsigned char)*s & (1u << (node & BITNUM));
		if (offlen) {
			if (right) {
				unsigned int off = 0;

				for (unsigned int i = offlen; i > 0; i--)
					off = off << 8 | trie[i];
				trie += off;
				if (!(node & RIGHTNODE))
					break;
			} else {
				trie += offlen + 1;
				if (!(node & LEFTNODE))
					break;
			}
		} else {
			/* A lone child: on the right when marked so, else on the left. */
			if (right != !!(node & RIGHTPATH))
				return nullptr;
			trie++;
			if (!(node & TRIENODE))
				break;
		}
	}
	if (leaf_ccc(trie) == DECOMPOSE && (unsigned char)*leaf_str(trie) == HANGUL)
		return hangul_leaf(hangul, (unsigned int)cp);
	return trie;
}

ssize_t utf8nlen(const struct unicode_map *um, enum utf8_normalization n, const char *s, size_t len)
{
	unsigned char hangul[UTF8HANGULLEAF];
	const unsigned int maxage = form(um, n)->maxage;
	ssize_t ret = 0;

	while (len && *s) {
		utf8leaf_t *leaf = utf8nlookup(um, n, hangul, s, len);
		int clen;

		if (!leaf)
			return -1;
		clen = utf8clen(s);
		if (um->tables->utf8agetab[leaf_age(leaf)] > maxage || leaf_ccc(leaf) != DECOMPOSE)
			ret += clen;
		else
			ret += (ssize_t)__builtin_strlen(leaf_str(leaf));
		len -= (size_t)clen;
		s += clen;
	}
	return ret;
}

int utf8ncursor(struct utf8cursor *u8c, const struct unicode_map *um, enum utf8_normalization n, const char *s,
		size_t len)
{
	if (!s || len != (unsigned int)len)
		return -1;
	u8c->um = um;
	u8c->n = n;
	u8c->s = s;
	u8c->p = nullptr;
	u8c->ss = nullptr;
	u8c->sp = nullptr;
	u8c->len = (unsigned int)len;
	u8c->slen = 0;
	u8c->ccc = STOPPER;
	u8c->nccc = STOPPER;
	if ((*s & 0xc0) == 0x80)
		return -1;
	/* The cursor passes a continuation byte on as part of the character
	 * before it, so a stray one must be caught here. */
	for (size_t i = 0; i < len && s[i];) {
		if (utf8_decode((const unsigned char *)s + i, len - i) < 0)
			return -1;
		i += (size_t)utf8clen(s + i);
	}
	return 0;
}

/* The next byte of the normalised stream: 1-255, 0 at the end, -1 for
 * invalid input. A run of combining marks is rescanned once per distinct
 * class, emitting the lowest class not yet emitted each time. */
int utf8byte(struct utf8cursor *u8c)
{
	const unsigned int maxage = form(u8c->um, u8c->n)->maxage;
	utf8leaf_t *leaf;
	int ccc;

	for (;;) {
		if (u8c->p && *u8c->s == '\0') {
			u8c->s = u8c->p;
			u8c->p = nullptr;
		}
		if (!u8c->p && (u8c->len == 0 || *u8c->s == '\0')) {
			if (u8c->ccc == STOPPER)
				return 0;
			ccc = STOPPER;
			goto ccc_mismatch;
		}
		if ((*u8c->s & 0xc0) == 0x80) {
			if (!u8c->p)
				u8c->len--;
			return (unsigned char)*u8c->s++;
		}
		leaf = u8c->p ? utf8lookup(u8c->um, u8c->n, u8c->hangul, u8c->s)
			      : utf8nlookup(u8c->um, u8c->n, u8c->hangul, u8c->s, u8c->len);
		if (!leaf)
			return -1;
		ccc = leaf_ccc(leaf);
		if (u8c->um->tables->utf8agetab[leaf_age(leaf)] > maxage) {
			ccc = STOPPER;
		} else if (ccc == DECOMPOSE) {
			/* A decomposition is never inside another one. */
			u8c->len -= (unsigned int)utf8clen(u8c->s);
			u8c->p = u8c->s + utf8clen(u8c->s);
			u8c->s = leaf_str(leaf);
			if (*u8c->s == '\0') {
				if (u8c->ccc == STOPPER)
					continue;
				ccc = STOPPER;
				goto ccc_mismatch;
			}
			leaf = utf8lookup(u8c->um, u8c->n, u8c->hangul, u8c->s);
			if (!leaf)
				return -1;
			ccc = leaf_ccc(leaf);
		}
		if (ccc != STOPPER && u8c->ccc < ccc && ccc < u8c->nccc)
			u8c->nccc = (short)ccc;
		if (ccc == u8c->ccc) {
			if (!u8c->p)
				u8c->len--;
			return (unsigned char)*u8c->s++;
		}
ccc_mismatch:
		if (u8c->nccc == STOPPER) {
			/* Start a scan for the lowest class in this run. */
			u8c->ccc = -1;
			u8c->nccc = (short)ccc;
			u8c->sp = u8c->p;
			u8c->ss = u8c->s;
			u8c->slen = u8c->len;
			if (!u8c->p)
				u8c->len -= (unsigned int)utf8clen(u8c->s);
			u8c->s += utf8clen(u8c->s);
		} else if (ccc != STOPPER) {
			if (!u8c->p)
				u8c->len -= (unsigned int)utf8clen(u8c->s);
			u8c->s += utf8clen(u8c->s);
		} else if (u8c->nccc != MAXCCC + 1) {
			/* End of the run: go back and emit the next class. */
			u8c->ccc = u8c->nccc;
			u8c->nccc = MAXCCC + 1;
			u8c->s = u8c->ss;
			u8c->p = u8c->sp;
			u8c->len = u8c->slen;
		} else {
			u8c->ccc = STOPPER;
			u8c->nccc = STOPPER;
			u8c->sp = nullptr;
			u8c->ss = nullptr;
			u8c->slen = 0;
		}
	}
}

} // extern "C"
