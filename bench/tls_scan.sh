#!/bin/bash
# tls_scan.sh - testssl.sh against every TLS port of the server: the implicit-TLS
# ports (SMTP, POP3, WebMail, the console) and the upgrades (STARTTLS on the SMTP
# port, STLS on the POP3 port). Saves each port's output and prints a summary:
# the protocols offered (only TLS 1.2 and 1.3 are wanted) and every finding that
# testssl.sh rates MEDIUM or worse (weak ciphers, known attacks).
#
#   sudo bash tls_scan.sh [--binary PATH] [--out DIR] [--no-install]
#
# Needs root: testssl.sh comes from Debian's package (installed when missing, as
# compare.py installs its peers), and the scan runs in a private mount namespace
# whose resolver is 127.0.0.1, where nothing answers. testssl.sh gets the address
# itself (--ip, --nodns none) and never phones out, so nothing leaves the machine.
# Exit status: 0 when every port offered only TLS 1.2/1.3 and had no finding of
# MEDIUM or worse, 1 otherwise, 2 when the server or a scan did not run.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
BINARY=""
OUT=""
NO_INSTALL=0
while [ $# -gt 0 ]; do
  case "$1" in
    --binary) BINARY=$(realpath "$2"); shift 2 ;;
    --out) OUT=$(realpath -m "$2"); shift 2 ;;
    --no-install) NO_INSTALL=1; shift ;;
    *) echo "usage: $0 [--binary PATH] [--out DIR] [--no-install]" >&2; exit 2 ;;
  esac
done
for rel in ../build-bench/larkpost ../build/larkpost; do
  if [ -z "$BINARY" ] && [ -x "$HERE/$rel" ]; then BINARY=$(realpath "$HERE/$rel"); fi
done
say() { echo "# $*" >&2; }

if [ "$(id -u)" -ne 0 ]; then
  say "needs root (the package install and the private resolver)"
  exit 2
fi
[ -x "$BINARY" ] || { say "no server binary (build ../build-bench first, or --binary PATH)"; exit 2; }

# The package registry is reached by name: install before the private resolver.
if ! command -v testssl >/dev/null; then
  if [ "$NO_INSTALL" -eq 1 ]; then say "testssl.sh is missing (and --no-install)"; exit 2; fi
  say "installing Debian's testssl.sh"
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends testssl.sh >/dev/null
fi

if [ -z "${LARKPOST_SCAN_RESOLV:-}" ]; then
  folder=$(mktemp -d /tmp/larkpost-scan-resolv-XXXXXX)
  echo "nameserver 127.0.0.1" >"$folder/resolv.conf"
  args=(--binary "$BINARY")
  [ -n "$OUT" ] && args+=(--out "$OUT")
  export LARKPOST_SCAN_RESOLV="$folder/resolv.conf"
  # shellcheck disable=SC2016  # $0 and $@ belong to the inner shell
  exec unshare -m --propagation private -- sh -c 'mount --bind "$0" /etc/resolv.conf && exec "$@"' \
    "$LARKPOST_SCAN_RESOLV" bash "$0" "${args[@]}" --no-install
fi
rm -rf "$(dirname "$LARKPOST_SCAN_RESOLV")"  # the bind mount keeps the file itself

WORK=$(mktemp -d /tmp/larkpost-scan-XXXXXX)
chmod 755 "$WORK"
[ -n "$OUT" ] || OUT="$WORK/out"
mkdir -p "$OUT"
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  if [ "$OUT" = "$WORK/out" ]; then
    say "output was in $OUT (removed; --out DIR keeps it)"
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

read -r SMTP POP3 SMTPS POP3S WEBMAIL WEBMAILS TELNET TELNETS < <(cd "$HERE" && python3 -c \
  'from benchlib import free_ports; print(*free_ports(8))')
cd "$WORK"
"$BINARY" --make-cert localhost >/dev/null
printf 'example.org\r\n' >domain.ini
cat >registry.ini <<EOF
[Software\\Larkpost]
SmtpPort=$SMTP
Pop3Port=$POP3
SmtpsPort=$SMTPS
Pop3sPort=$POP3S
WebMailEnabled=TRUE
WebMailPort=$WEBMAIL
WebMailTlsPort=$WEBMAILS
TelnetEnabled=TRUE
TelnetPort=$TELNET
TelnetTlsPort=$TELNETS
TlsCertFile=tls-cert.pem
TlsKeyFile=tls-key.pem
EOF
"$BINARY" --headless >server.log 2>&1 &
SERVER_PID=$!
for _ in $(seq 300); do
  grep -q "Smtp-Relay thread started" server.log 2>/dev/null && break
  kill -0 "$SERVER_PID" 2>/dev/null || { say "the server exited:"; tail -20 server.log >&2; exit 2; }
  sleep 0.1
done
grep -q "Smtp-Relay thread started" server.log || { say "the server did not start"; exit 2; }

# name port [testssl options]
TARGETS=(
  "smtps $SMTPS"
  "pop3s $POP3S"
  "https $WEBMAILS"
  "console $TELNETS"
  "smtp-starttls $SMTP -t smtp"
  "pop3-stls $POP3 -t pop3"
)
status=0
for t in "${TARGETS[@]}"; do
  read -r name port extra <<<"$t"
  say "testssl.sh against $name (127.0.0.1:$port${extra:+ $extra})"
  start=$SECONDS
  # -p protocols, -s cipher categories, -U vulnerabilities; the address given, no
  # name looked up, no revocation fetched (--phone-out stays off).
  # shellcheck disable=SC2086  # extra is words
  if ! testssl --quiet --color 0 -p -s -U --ip 127.0.0.1 --nodns none --warnings off \
    --connect-timeout 10 --openssl-timeout 10 $extra --jsonfile "$OUT/$name.json" \
    "127.0.0.1:$port" >"$OUT/$name.txt" 2>&1; then
    : # testssl.sh's status counts findings; the summary below reads them
  fi
  say "  $((SECONDS - start)) s"
  [ -s "$OUT/$name.json" ] || { say "no result for $name (see $OUT/$name.txt)"; status=2; }
done
cp server.log "$OUT/server.log"

version=$(dpkg-query -W -f '${Version}' testssl.sh 2>/dev/null || true)
echo "testssl.sh ${version:-?}, $(date +%F); output in $OUT"
python3 - "$OUT" "${TARGETS[@]}" <<'EOF' || status=$((status > 1 ? status : 1))
import json, os, sys

out, targets = sys.argv[1], [t.split()[0] for t in sys.argv[2:]]
PROTOCOLS = ["SSLv2", "SSLv3", "TLS1", "TLS1_1", "TLS1_2", "TLS1_3"]
WANTED = {"TLS1_2", "TLS1_3"}
WEAK = {"MEDIUM", "HIGH", "CRITICAL"}
bad = False
print("| Port | Offered protocols | Findings MEDIUM or worse | Result |")
print("|---|---|---|---|")
for name in targets:
    path = os.path.join(out, name + ".json")
    try:
        with open(path) as f:
            findings = json.load(f)
    except (OSError, ValueError):
        print(f"| {name} | - | no result | FAIL |")
        bad = True
        continue
    offered = [f["id"] for f in findings if f["id"] in PROTOCOLS and f["finding"].startswith("offered")]
    weak = [f'{f["id"]} ({f["severity"]}: {f["finding"]})' for f in findings if f.get("severity") in WEAK]
    ok = set(offered) <= WANTED and offered and not weak
    bad = bad or not ok
    print(f"| {name} | {', '.join(offered) or 'none'} | {'; '.join(weak) or 'none'} | {'PASS' if ok else 'FAIL'} |")
sys.exit(1 if bad else 0)
EOF
exit $status
