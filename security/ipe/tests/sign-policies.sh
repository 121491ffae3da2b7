#!/bin/sh
# The signed policies the IPE boot test loads, in OUTDIR:
#   boot_only.p7s            "boot_only" 0.0.1, signed with the build's key:
#                            programs run only from the initial RAM file system
#   boot_only-0.0.2.p7s      the same rules as version 0.0.2, for an update
#   boot_only-untrusted.p7s  0.0.1 signed with a key the image does not hold
#   boot_only.txt            0.0.1 in clear
#   sign-policies.sh KEY UNTRUSTED_KEY OUTDIR
set -eu
key=$1 untrusted=$2 out=$3
sign=$(dirname "$0")/../../../tools/pkcs7-sign.sh
mkdir -p "$out"
policy() { # VERSION
	printf 'policy_name=boot_only policy_version=%s\n' "$1"
	printf 'DEFAULT action=ALLOW\n'
	printf 'op=EXECUTE boot_verified=TRUE action=ALLOW\n'
	printf 'op=EXECUTE action=DENY\n'
}
policy 0.0.1 > "$out/boot_only.txt"
policy 0.0.2 > "$out/boot_only-0.0.2.txt"
"$sign" "$key" "$out/boot_only.txt" "$out/boot_only.p7s" attached
"$sign" "$key" "$out/boot_only-0.0.2.txt" "$out/boot_only-0.0.2.p7s" attached
"$sign" "$untrusted" "$out/boot_only.txt" "$out/boot_only-untrusted.p7s" attached
rm -f "$out/boot_only-0.0.2.txt"
