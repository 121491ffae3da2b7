/* The method calls a management request is made of: passwords and
 * ownership, the Locking SP and its users, locking ranges and their access
 * control entries, the shadow MBR, table reads and writes, and reverts.
 *
 * Each step builds one call inside the session the step before it
 * opened and returns 0, a negative error or the drive's method status.
 * The caller holds dev_lock. Data carried from one step to the next
 * (the MSID PIN, a range's media-key UID) sits in prev_data. */
#define pr_fmt(fmt) "sed_opal:OPAL: " fmt

#include <korvu/errno.h>
#include <korvu/printk.h>
#include <korvu/sed-opal.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>

namespace {

/* A table read moves at most this many rows per Get. */
constexpr u64 OPAL_MAX_READ_TABLE = 0x7bd;
/* A write's Set fills the buffer up to the byte-string header, the closing
 * name and the seven bytes that finalize the call. */
constexpr size_t OPAL_MAX_WRITE_END = IO_BUFFER_LENGTH - 2 - 1 - 7;

// Appends one name-value pair. As in the other builders, err is carried through a run of tokens
// and looked at once at the end, before anything is sent.
void add_named_u64(int *err, struct opal_dev *dev, u64 name, u64 value)
{
	add_token_u8(err, dev, OPAL_STARTNAME);
	add_token_u64(err, dev, name);
	add_token_u64(err, dev, value);
	add_token_u8(err, dev, OPAL_ENDNAME);
}

/* The start and end of a Set's value list. */
void add_values_start(int *err, struct opal_dev *dev)
{
	add_token_u8(err, dev, OPAL_STARTNAME);
	add_token_u8(err, dev, OPAL_VALUES);
	add_token_u8(err, dev, OPAL_STARTLIST);
}

// Closes the list first and the name second, the reverse of add_values_start; each start needs
// exactly one matching end.
void add_values_end(int *err, struct opal_dev *dev)
{
	add_token_u8(err, dev, OPAL_ENDLIST);
	add_token_u8(err, dev, OPAL_ENDNAME);
}

// Finalizes the call built in the buffer and sends it, with parse_and_check_status as the handler
// of the response. The steps that read dev->parsed afterwards depend on this.
int send_checked(struct opal_dev *dev) { return finalize_and_send(dev, parse_and_check_status); }

/* The C_PIN row of the authority a session names: in single-user mode
 * the range's own user, as for the session's signing authority. */
void cpin_uid_of(const struct opal_session_info *who, u8 *uid)
{
	// Starts from the Admin1 row and patches it for a user. In single-user mode the user's number
	// is the range plus one, so range 2 gives user 3; otherwise it is the authority itself.
	memcpy(uid, opaluid[OPAL_C_PIN_ADMIN1], OPAL_UID_LENGTH);
	if (!who->sum && who->who == OPAL_ADMIN1)
		return;
	uid[5] = 0x03;
	uid[7] = who->sum ? (u8)(who->opal_key.lr + 1) : (u8)who->who;
}

/* Keeps a copy of a response's byte string for the next step. */
int keep_prev_data(struct opal_dev *dev, const char *bytes, size_t len)
{
	// Drops what an earlier step left before taking the new copy. The copy is needed because the
	// string lies in the response, which the next call replaces. On failure prev_data is NULL and
	// prev_d_len keeps its old value, so test the pointer, not the length.
	kfree(dev->prev_data);
	dev->prev_data = kmemdup(bytes, len, GFP_KERNEL);
	if (!dev->prev_data)
		return -ENOMEM;
	dev->prev_d_len = len;
	return 0;
}

/* The lock states of a range as its two locked columns. */
bool locked_values(u32 state, u8 *read_locked, u8 *write_locked)
{
	// Read-only means that just writing is locked. No state stands for locked reads with open
	// writes, and an unknown state leaves both outputs unset.
	switch (state) {
	case OPAL_RO:
		*read_locked = 0;
		*write_locked = 1;
		return true;
	case OPAL_RW:
		*read_locked = 0;
		*write_locked = 0;
		return true;
	case OPAL_LK:
		*read_locked = 1;
		*write_locked = 1;
		return true;
	default:
		return false;
	}
}

// Asks for the row count of the given table, which the read and write steps use to check the
// caller's range before moving data. The size is set only when 0 is returned.
int get_table_size(struct opal_dev *dev, const u8 *table, u64 *size)
{
	int err = generic_get_table_info(dev, table, OPAL_TABLE_ROWS);

	if (err) {
		pr_debug("Couldn't get the table size\n");
		return err;
	}
	*size = response_get_u64(&dev->parsed, 4);
	return 0;
}

/* The rows a table Get returned. */
int read_table_data_cont(struct opal_dev *dev, const char **data, size_t *len)
{
	*len = response_get_string(&dev->parsed, 1, data);
	if (!*data) {
		pr_debug("%s: Couldn't read data from the table.\n", __func__);
		return OPAL_INVAL_PARAM;
	}
	return 0;
}

} // namespace

extern "C" {

// Builds a Set of the PIN column in the given C_PIN row but does not send it. The caller checks
// the result and sends, as set_sid_cpin_pin and set_new_pw do.
int generic_pw_cmd(const u8 *key, size_t key_len, const u8 *cpin_uid, struct opal_dev *dev)
{
	int err = cmd_start(dev, cpin_uid, opalmethod[OPAL_SET]);

	add_values_start(&err, dev);
	add_token_u8(&err, dev, OPAL_STARTNAME);
	add_token_u8(&err, dev, OPAL_PIN);
	add_token_bytestring(&err, dev, key, key_len);
	add_token_u8(&err, dev, OPAL_ENDNAME);
	add_values_end(&err, dev);
	return err;
}

// Asks for the PIN column alone and keeps the value in prev_data, where a later step can find it
// after this response is gone.
int get_msid_cpin_pin(struct opal_dev *dev, void *data)
{
	int err = generic_get_columns(dev, opaluid[OPAL_C_PIN_MSID], OPAL_PIN, OPAL_PIN);

	if (err)
		return err;
	const char *pin;
	// Token 4 holds the value of a single-column answer: the pair opens at token 2, where
	// locking_range_status starts too, and the column number is token 3.
	size_t len = response_get_string(&dev->parsed, 4, &pin);

	if (!pin) {
		pr_debug("Couldn't extract MSID_CPIN from response\n");
		return OPAL_INVAL_PARAM;
	}
	return keep_prev_data(dev, pin, len);
}

int set_sid_cpin_pin(struct opal_dev *dev, void *data)
{
	const struct opal_key *key = static_cast<const struct opal_key *>(data);

	if (generic_pw_cmd(key->key, key->key_len, opaluid[OPAL_C_PIN_SID], dev)) {
		pr_debug("Error building Set SID cpin\n");
		return -ERANGE;
	}
	return send_checked(dev);
}

// The session information here names the authority whose password changes and carries the new
// password, not the one that opened the session.
int set_new_pw(struct opal_dev *dev, void *data)
{
	const struct opal_session_info *usr = static_cast<const struct opal_session_info *>(data);
	u8 cpin_uid[OPAL_UID_LENGTH];

	cpin_uid_of(usr, cpin_uid);
	if (generic_pw_cmd(usr->opal_key.key, usr->opal_key.key_len, cpin_uid, dev)) {
		pr_debug("Error building set password command.\n");
		return -ERANGE;
	}
	return send_checked(dev);
}

// Acts as a gate before activation: any state other than manufactured-inactive ends the request
// with -ENODEV, including an SP that is already active.
int get_lsp_lifecycle(struct opal_dev *dev, void *data)
{
	int err = generic_get_columns(dev, opaluid[OPAL_LOCKINGSP_UID], OPAL_LIFECYCLE, OPAL_LIFECYCLE);

	if (err)
		return err;
	/* Manufactured-inactive: the only state the SP can be activated from. */
	if (response_get_u64(&dev->parsed, 4) != 0x08) {
		pr_debug("Couldn't determine the status of the Lifecycle state\n");
		return -ENODEV;
	}
	return 0;
}

// Activates the Locking SP, with an optional list of the ranges to put in single-user mode.
// Without act->sum the call has no arguments.
int activate_lsp(struct opal_dev *dev, void *data)
{
	const struct opal_lr_act *act = static_cast<const struct opal_lr_act *>(data);
	u8 uid[OPAL_UID_LENGTH];
	int err = cmd_start(dev, opaluid[OPAL_LOCKINGSP_UID], opalmethod[OPAL_ACTIVATE]);

	if (act->sum) {
		// Keeps an error from cmd_start instead of overwriting it with the result of building the
		// UID.
		err = err ? err : build_locking_range(uid, sizeof(uid), act->lr[0]);
		add_token_u8(&err, dev, OPAL_STARTNAME);
		add_token_u64(&err, dev, OPAL_SUM_SET_LIST);
		add_token_u8(&err, dev, OPAL_STARTLIST);
		add_token_bytestring(&err, dev, uid, OPAL_UID_LENGTH);
		// The first range was added above, so the loop starts at 1. It reuses that UID and changes
		// just its last byte.
		for (size_t i = 1; i < act->num_lrs && i < sizeof(act->lr); i++) {
			uid[7] = act->lr[i];
			add_token_bytestring(&err, dev, uid, OPAL_UID_LENGTH);
		}
		add_token_u8(&err, dev, OPAL_ENDLIST);
		add_token_u8(&err, dev, OPAL_ENDNAME);
	}
	if (err) {
		pr_debug("Error building Activate LockingSP command.\n");
		return err;
	}
	return send_checked(dev);
}

int internal_activate_user(struct opal_dev *dev, void *data)
{
	const struct opal_session_info *session = static_cast<const struct opal_session_info *>(data);
	u8 uid[OPAL_UID_LENGTH];

	// The UIDs of the users differ in the last byte, so User1's serves as the pattern: who 3 gives
	// User3.
	memcpy(uid, opaluid[OPAL_USER1_UID], OPAL_UID_LENGTH);
	uid[7] = (u8)session->who;
	int err = cmd_start(dev, uid, opalmethod[OPAL_SET]);

	add_values_start(&err, dev);
	add_named_u64(&err, dev, 5, OPAL_TRUE);
	add_values_end(&err, dev);
	if (err) {
		pr_debug("Error building Activate UserN command.\n");
		return err;
	}
	return send_checked(dev);
}

// Builds a Set of all four locking columns without sending it. It overwrites the current lock
// state as well as the enable flags, so a caller that wants to keep the state must not use it.
int generic_lr_enable_disable(struct opal_dev *dev, const u8 *uid, bool rle, bool wle, bool rl, bool wl)
{
	int err = cmd_start(dev, uid, opalmethod[OPAL_SET]);

	add_values_start(&err, dev);
	add_named_u64(&err, dev, OPAL_READLOCKENABLED, rle);
	add_named_u64(&err, dev, OPAL_WRITELOCKENABLED, wle);
	add_named_u64(&err, dev, OPAL_READLOCKED, rl);
	add_named_u64(&err, dev, OPAL_WRITELOCKED, wl);
	add_values_end(&err, dev);
	return err;
}

// Range 0 takes a shorter path that sets the enable flags and also clears both locked columns. For
// the other ranges the start and length are written too, and the locked columns are left as they
// are.
int setup_locking_range(struct opal_dev *dev, void *data)
{
	const struct opal_user_lr_setup *setup = static_cast<const struct opal_user_lr_setup *>(data);
	u8 lr = setup->session.opal_key.lr;
	u8 uid[OPAL_UID_LENGTH];
	int err = build_locking_range(uid, sizeof(uid), lr);

	if (err)
		return err;
	if (lr == 0) {
		/* The global range spans the drive: only its locking is set. */
		err = generic_lr_enable_disable(dev, uid, !!setup->RLE, !!setup->WLE, false, false);
		if (err)
			pr_debug("Failed to create enable global lr command\n");
	} else {
		err = cmd_start(dev, uid, opalmethod[OPAL_SET]);
		add_values_start(&err, dev);
		add_named_u64(&err, dev, OPAL_RANGESTART, setup->range_start);
		add_named_u64(&err, dev, OPAL_RANGELENGTH, setup->range_length);
		// The double negation reduces any nonzero flag to 1, the value a boolean column takes.
		add_named_u64(&err, dev, OPAL_READLOCKENABLED, !!setup->RLE);
		add_named_u64(&err, dev, OPAL_WRITELOCKENABLED, !!setup->WLE);
		add_values_end(&err, dev);
	}
	if (err) {
		pr_debug("Error building Setup Locking range command.\n");
		return err;
	}
	return send_checked(dev);
}

// Changes just the two locked columns, so it relies on locking having been enabled for the range
// before. Both arguments are validated before the call is started, so a bad range or state sends
// nothing.
int lock_unlock_locking_range(struct opal_dev *dev, void *data)
{
	const struct opal_lock_unlock *lk = static_cast<const struct opal_lock_unlock *>(data);
	u8 uid[OPAL_UID_LENGTH], rl, wl;

	if (build_locking_range(uid, sizeof(uid), lk->session.opal_key.lr) < 0)
		return -ERANGE;
	if (!locked_values(lk->l_state, &rl, &wl)) {
		pr_debug("Tried to set an invalid locking state... returning to uland\n");
		return OPAL_INVAL_PARAM;
	}
	int err = cmd_start(dev, uid, opalmethod[OPAL_SET]);

	add_values_start(&err, dev);
	add_named_u64(&err, dev, OPAL_READLOCKED, rl);
	add_named_u64(&err, dev, OPAL_WRITELOCKED, wl);
	add_values_end(&err, dev);
	if (err) {
		pr_debug("Error building SET command.\n");
		return err;
	}
	return send_checked(dev);
}

// Unlike lock_unlock_locking_range, this also turns on both enable flags, in the same Set as the
// lock state.
int lock_unlock_locking_range_sum(struct opal_dev *dev, void *data)
{
	const struct opal_lock_unlock *lk = static_cast<const struct opal_lock_unlock *>(data);
	u8 uid[OPAL_UID_LENGTH], rl, wl;

	if (build_locking_range(uid, sizeof(uid), lk->session.opal_key.lr) < 0)
		return -ERANGE;
	if (!locked_values(lk->l_state, &rl, &wl)) {
		pr_debug("Tried to set an invalid locking state.\n");
		return OPAL_INVAL_PARAM;
	}
	/* A single user's range may not have locking enabled yet. */
	int err = generic_lr_enable_disable(dev, uid, true, true, rl, wl);

	if (err) {
		pr_debug("Error building SET command.\n");
		return err;
	}
	return send_checked(dev);
}

int erase_locking_range(struct opal_dev *dev, void *data)
{
	const struct opal_session_info *session = static_cast<const struct opal_session_info *>(data);
	u8 uid[OPAL_UID_LENGTH];

	if (build_locking_range(uid, sizeof(uid), session->opal_key.lr) < 0)
		return -ERANGE;
	int err = cmd_start(dev, uid, opalmethod[OPAL_ERASE]);

	if (err) {
		pr_debug("Error building Erase Locking Range Command.\n");
		return err;
	}
	return send_checked(dev);
}

// Fetches the UID of the range's media key, not the key itself, and leaves it in prev_data for
// gen_key. It must therefore run directly before that step, with nothing in between that replaces
// prev_data.
int get_active_key(struct opal_dev *dev, void *data)
{
	u8 uid[OPAL_UID_LENGTH];
	int err = build_locking_range(uid, sizeof(uid), *static_cast<const u8 *>(data));

	if (err)
		return err;
	err = generic_get_columns(dev, uid, OPAL_ACTIVEKEY, OPAL_ACTIVEKEY);
	if (err)
		return err;
	const char *key;
	size_t len = response_get_string(&dev->parsed, 4, &key);

	if (!key) {
		pr_debug("%s: Couldn't extract the Activekey from the response\n", "get_active_key_cont");
		return OPAL_INVAL_PARAM;
	}
	return keep_prev_data(dev, key, len);
}

// Generates a new media key for the object whose UID get_active_key left behind. Data encrypted
// under the old key can no longer be read afterwards.
int gen_key(struct opal_dev *dev, void *data)
{
	u8 uid[OPAL_UID_LENGTH] = {};

	// The length comes from the drive, so the copy is cut at the size of a UID; a shorter string
	// leaves zeros at the end.
	if (dev->prev_data)
		memcpy(uid, dev->prev_data, dev->prev_d_len < sizeof(uid) ? dev->prev_d_len : sizeof(uid));
	// The UID is used up whether or not the call succeeds; a second gen_key needs a new
	// get_active_key first.
	kfree(dev->prev_data);
	dev->prev_data = nullptr;
	int err = cmd_start(dev, uid, opalmethod[OPAL_GENKEY]);

	if (err) {
		pr_debug("Error building gen key command\n");
		return err;
	}
	return send_checked(dev);
}

// Reads the six columns from range start to write-locked with one Get and translates them for the
// caller. The result fields are written after all checks have passed, so on an error they keep
// their former content.
int locking_range_status(struct opal_dev *dev, void *data)
{
	struct opal_lr_status *st = static_cast<struct opal_lr_status *>(data);
	u8 lr = st->session.opal_key.lr;
	u8 uid[OPAL_UID_LENGTH];
	int err = build_locking_range(uid, sizeof(uid), lr);

	if (err)
		return err;
	err = generic_get_columns(dev, uid, OPAL_RANGESTART, OPAL_WRITELOCKED);
	if (err) {
		pr_debug("Couldn't get lr %u table columns %d to %d.\n", lr, OPAL_RANGESTART, OPAL_WRITELOCKED);
		return err;
	}
	u64 v[6];
	int iter = 2;

	// The columns arrive in ascending order and iter moves on from pair to pair, so each one must
	// be present in its place. Subtracting OPAL_RANGESTART maps them to v[0] to v[5]: start,
	// length, the two enable flags, the two locked flags.
	for (u8 col = OPAL_RANGESTART; col <= OPAL_WRITELOCKED; col++) {
		err = response_get_column(&dev->parsed, &iter, col, &v[col - OPAL_RANGESTART]);
		if (err)
			return err;
	}
	bool rl = v[4] != 0, wl = v[5] != 0;

	// The three lock states of the interface have no value for this combination, so it is reported
	// as an error instead of being rounded to another state.
	if (rl && !wl) {
		pr_debug("Can not report read locked only state.\n");
		return -EINVAL;
	}
	st->range_start = v[0];
	st->range_length = v[1];
	st->RLE = v[2] != 0;
	st->WLE = v[3] != 0;
	st->l_state = rl ? OPAL_LK : wl ? OPAL_RO : OPAL_RW;
	return 0;
}

// Builds, without sending, a Set that replaces the expression of an access control entry with the
// given users. Access is granted to any one of them; a user left out of the list is no longer
// named by the entry.
int set_lr_boolean_ace(struct opal_dev *dev, unsigned int opal_uid, u8 lr, const u32 *users, int count)
{
	const size_t half = OPAL_UID_LENGTH / 2;
	u8 ace[OPAL_UID_LENGTH], auth[OPAL_UID_LENGTH];

	memcpy(ace, opaluid[opal_uid], OPAL_UID_LENGTH);
	// The last byte selects the range to which the entry belongs.
	ace[7] = lr;
	int err = cmd_start(dev, ace, opalmethod[OPAL_SET]);

	add_values_start(&err, dev);
	add_token_u8(&err, dev, OPAL_STARTNAME);
	add_token_u8(&err, dev, OPAL_BOOLEAN_EXPR);
	add_token_u8(&err, dev, OPAL_STARTLIST);
	// The expression is in postfix order. For Admin1 and User2 the tokens are: Admin1, User2, OR.
	// A third user would add its reference and another OR.
	for (int i = 0; i < count; i++) {
		if (users[i] == OPAL_ADMIN1) {
			memcpy(auth, opaluid[OPAL_ADMIN1_UID], OPAL_UID_LENGTH);
		} else {
			memcpy(auth, opaluid[OPAL_USER1_UID], OPAL_UID_LENGTH);
			auth[7] = (u8)users[i];
		}
		add_token_u8(&err, dev, OPAL_STARTNAME);
		add_token_bytestring(&err, dev, opaluid[OPAL_HALF_UID_AUTHORITY_OBJ_REF], half);
		add_token_bytestring(&err, dev, auth, OPAL_UID_LENGTH);
		add_token_u8(&err, dev, OPAL_ENDNAME);
		/* From the second reference on, each is ORed with those before. */
		if (i > 0) {
			add_token_u8(&err, dev, OPAL_STARTNAME);
			add_token_bytestring(&err, dev, opaluid[OPAL_HALF_UID_BOOLEAN_ACE], half);
			add_token_u8(&err, dev, 1);
			add_token_u8(&err, dev, OPAL_ENDNAME);
		}
	}
	add_token_u8(&err, dev, OPAL_ENDLIST);
	add_token_u8(&err, dev, OPAL_ENDNAME);
	add_values_end(&err, dev);
	return err;
}

// Lets one user change a lock column of the range. A state of OPAL_RW selects the entry for the
// write-locked column, any other state the one for read-locked, so granting both takes two calls
// with different states.
int add_user_to_lr(struct opal_dev *dev, void *data)
{
	const struct opal_lock_unlock *lk = static_cast<const struct opal_lock_unlock *>(data);
	const u32 user = lk->session.who;
	int err = set_lr_boolean_ace(dev, lk->l_state == OPAL_RW ? OPAL_LOCKINGRANGE_ACE_WRLOCKED
								  : OPAL_LOCKINGRANGE_ACE_RDLOCKED,
				     lk->session.opal_key.lr, &user, 1);

	if (err) {
		pr_debug("Error building add user to locking range command.\n");
		return err;
	}
	return send_checked(dev);
}

// Names Admin1 along with the user, because the Set replaces the whole expression: with the user
// alone, the administrator would lose this access to the range.
int add_user_to_lr_ace(struct opal_dev *dev, void *data)
{
	const struct opal_lock_unlock *lk = static_cast<const struct opal_lock_unlock *>(data);
	const u32 users[] = {OPAL_ADMIN1, lk->session.who};
	int err = set_lr_boolean_ace(dev, OPAL_LOCKINGRANGE_ACE_START_TO_KEY, lk->session.opal_key.lr, users, 2);

	if (err) {
		pr_debug("Error building add user to locking ranges ACEs.\n");
		return err;
	}
	return send_checked(dev);
}

// The data is a single byte holding the value for the Done column, passed on as it is.
int set_mbr_done(struct opal_dev *dev, void *data)
{
	int err = cmd_start(dev, opaluid[OPAL_MBRCONTROL], opalmethod[OPAL_SET]);

	add_values_start(&err, dev);
	add_named_u64(&err, dev, OPAL_MBRDONE, *static_cast<const u8 *>(data));
	add_values_end(&err, dev);
	if (err) {
		pr_debug("Error Building set MBR Done command\n");
		return err;
	}
	return send_checked(dev);
}

// Works on the same control row as set_mbr_done but on the Enable column, so either flag can
// change without the other.
int set_mbr_enable_disable(struct opal_dev *dev, void *data)
{
	int err = cmd_start(dev, opaluid[OPAL_MBRCONTROL], opalmethod[OPAL_SET]);

	add_values_start(&err, dev);
	add_named_u64(&err, dev, OPAL_MBRENABLE, *static_cast<const u8 *>(data));
	add_values_end(&err, dev);
	if (err) {
		pr_debug("Error Building set MBR done command\n");
		return err;
	}
	return send_checked(dev);
}

// Copies size bytes from the user address in data to the table, in as many Set calls as the buffer
// requires. A failure part way leaves the earlier chunks written; a size of 0 writes nothing and
// succeeds.
int generic_table_write_data(struct opal_dev *dev, u64 data, u64 offset, u64 size, const u8 *table)
{
	u64 table_size;
	int err = get_table_size(dev, table, &table_size);

	if (err)
		return err;
	// Written as a subtraction because offset + size could wrap. With 100 rows and a size of 40,
	// the largest offset accepted is 60; the first test keeps the subtraction from going below
	// zero.
	if (size > table_size || offset > table_size - size) {
		pr_debug("Does not fit in the table (%llu vs. %llu)\n", (unsigned long long)(offset + size),
			 (unsigned long long)table_size);
		return -ENOSPC;
	}
	for (u64 off = 0; off < size;) {
		err = cmd_start(dev, table, opalmethod[OPAL_SET]);
		add_named_u64(&err, dev, OPAL_WHERE, offset + off);
		add_token_u8(&err, dev, OPAL_STARTNAME);
		add_token_u8(&err, dev, OPAL_VALUES);
		if (err)
			return err;
		if (dev->pos >= OPAL_MAX_WRITE_END)
			return -ERANGE;
		// The room depends on how long the tokens before it came out, so it is computed anew for
		// each call. The test above makes it at least 1, so the loop always advances.
		size_t room = OPAL_MAX_WRITE_END - dev->pos;
		size_t len = size - off < room ? (size_t)(size - off) : room;
		u8 *dst = add_bytestring_header(&err, dev, len);

		if (!dst)
			return err;
		// The header has reserved the length, and the bytes go straight into the command buffer.
		// The position moves past them only after the copy, and the closing name must follow
		// behind the data.
		if (copy_from_user(dst, (const void __user *)(uintptr_t)(data + off), len))
			return -EFAULT;
		dev->pos += len;
		add_token_u8(&err, dev, OPAL_ENDNAME);
		if (err)
			return err;
		pr_debug("Write bytes %zu+%llu/%llu\n", len, (unsigned long long)off, (unsigned long long)size);
		err = send_checked(dev);
		if (err)
			return err;
		off += len;
	}
	return 0;
}

int write_shadow_mbr(struct opal_dev *dev, void *data)
{
	const struct opal_shadow_mbr *shadow = static_cast<const struct opal_shadow_mbr *>(data);

	return generic_table_write_data(dev, shadow->data, shadow->offset, shadow->size, opaluid[OPAL_MBR]);
}

int write_table_data(struct opal_dev *dev, void *data)
{
	const struct opal_read_write_table *t = static_cast<const struct opal_read_write_table *>(data);

	return generic_table_write_data(dev, t->data, t->offset, t->size, t->table_uid);
}

// Reads t->size rows to the user address in t->data, in chunks that share their border row.
int read_table_data(struct opal_dev *dev, void *data)
{
	const struct opal_read_write_table *t = static_cast<const struct opal_read_write_table *>(data);
	u64 table_size;
	int err = get_table_size(dev, t->table_uid, &table_size);

	if (err)
		return err;
	/* Rows offset to offset + n: the last Get's end row is the next one's
	 * start row, so the chunks overlap by one. */
	u64 n = t->size - 1;

	// A size of 0 has wrapped to the largest number above and is caught here. The subtraction
	// avoids an overflow of offset + n.
	if (n > table_size || t->offset > table_size - n) {
		pr_debug("Read size exceeds the Table size limits (%llu vs. %llu)\n",
			 (unsigned long long)(t->offset + n), (unsigned long long)table_size);
		return -EINVAL;
	}
	for (u64 off = 0; off < n;) {
		// For a size of 4000, n is 3999 and the Gets cover rows 0 to 1981, 1981 to 3962 and 3962
		// to 3999, counted from the offset.
		u64 len = n - off < OPAL_MAX_READ_TABLE ? n - off : OPAL_MAX_READ_TABLE;

		err = cmd_start(dev, t->table_uid, opalmethod[OPAL_GET]);
		add_token_u8(&err, dev, OPAL_STARTLIST);
		add_named_u64(&err, dev, OPAL_STARTROW, t->offset + off);
		add_named_u64(&err, dev, OPAL_ENDROW, t->offset + off + len);
		add_token_u8(&err, dev, OPAL_ENDLIST);
		if (err) {
			pr_debug("Error building read table data command.\n");
			return err;
		}
		err = send_checked(dev);
		if (err)
			return err;
		const char *rows;
		size_t got;

		err = read_table_data_cont(dev, &rows, &got);
		if (err)
			return err;
		// Both end rows are included, so a chunk may return len + 1 bytes. More would run past the
		// caller's buffer, since off + len + 1 can already reach t->size.
		if (got > len + 1)
			return -EOVERFLOW;
		// The target moves by len, so the shared row is written twice to the same place.
		if (copy_to_user((void __user *)(uintptr_t)(t->data + off), rows, got)) {
			pr_debug("Error copying data to userspace\n");
			return -EFAULT;
		}
		off += len;
	}
	return 0;
}

// Reverts through the Admin SP, whereas revert_lsp reverts just the SP that the session is open
// on.
int revert_tper(struct opal_dev *dev, void *data)
{
	int err = cmd_start(dev, opaluid[OPAL_ADMINSP_UID], opalmethod[OPAL_REVERT]);

	if (err) {
		pr_debug("Error building REVERT TPER command.\n");
		return err;
	}
	return send_checked(dev);
}

int revert_lsp(struct opal_dev *dev, void *data)
{
	const struct opal_revert_lsp *rev = static_cast<const struct opal_revert_lsp *>(data);
	int err = cmd_start(dev, opaluid[OPAL_THISSP_UID], opalmethod[OPAL_REVERTSP]);

	// The argument is always sent: 1 keeps the key of the global range, and with it that range's
	// data, while 0 gives it up.
	add_named_u64(&err, dev, OPAL_KEEP_GLOBAL_RANGE_KEY, (rev->options & OPAL_PRESERVE) ? 1 : 0);
	if (err) {
		pr_debug("Error building REVERT SP command.\n");
		return err;
	}
	return send_checked(dev);
}

} // extern "C"
