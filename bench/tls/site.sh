# The bench's TLS site: a throw-away CA with one certificate for the loopback
# address, and nginx's listen line and extra settings for each mode. Sourced
# by run.sh; run by itself it serves one mode in the foreground for the
# desktop benches, until it is killed:
#   bash bench/tls/site.sh DIR MODE NODE_PORT PORT
# (the certificates are made in DIR unless they are there; DIR/MODE-access.log
# is the access log).
tls_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# What the example site sets for pollers (kept in step with nginx-tamber.conf).
tls_tuned='ssl_session_cache shared:tamber_tls:10m; ssl_session_timeout 4h; keepalive_timeout 300s; keepalive_requests 100000;'

# make_certificates DIR: ca.crt, server.crt and server.key in DIR; the CA
# signs the one certificate and is trusted by nothing on the machine.
make_certificates() {
  local dir=$1
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "/CN=tamber bench CA" \
    -keyout "$dir/ca.key" -out "$dir/ca.crt" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$dir/ext.cnf"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" -CAcreateserial \
    -days 1 -extfile "$dir/ext.cnf" -out "$dir/server.crt" 2>/dev/null
}

# site_mode MODE: sets listen, scheme and extra for nginx.conf.in.
site_mode() {
  case $1 in
    plain) listen=""; scheme=http; extra="" ;;
    tls1) listen="ssl"; scheme=https; extra="" ;;
    tls2) listen="ssl http2"; scheme=https; extra="" ;;
    tls1-tuned) listen="ssl"; scheme=https; extra=$tls_tuned ;;
    tls2-tuned) listen="ssl http2"; scheme=https; extra=$tls_tuned ;;
    *) echo "unknown mode $1" >&2; return 2 ;;
  esac
}

# site_sed MODE NODE_PORT: the sed arguments that fill nginx.conf.in's
# mode-dependent fields.
site_sed() {
  site_mode "$1" || return
  printf '%s\n' -e "s|@NAME@|$1|g" -e "s|@NODE@|$2|g" -e "s|@LISTEN@|$listen|g" -e "s|@EXTRA@|$extra|g"
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  set -euo pipefail
  [ $# -eq 4 ] || { echo "usage: site.sh DIR MODE NODE_PORT PORT" >&2; exit 2; }
  dir=$1 mode=$2 node_port=$3 port=$4
  [ -s "$dir/server.crt" ] || make_certificates "$dir"
  mapfile -t fill < <(site_sed "$mode" "$node_port")
  sed -e "s|@DIR@|$dir|g" -e "s|@PORT@|$port|g" "${fill[@]}" "$tls_dir/nginx.conf.in" >"$dir/$mode.conf"
  exec nginx -c "$dir/$mode.conf" -p "$dir" -e "$dir/$mode-error.log"
fi
