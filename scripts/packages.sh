# Sourced by run.sh, test.sh and the benchmark and fuzz scripts.
# ensure_packages PKG...: installs, through apt-get, those of the Debian packages that are not
# installed yet, after one apt-get update. Needs root; for any other user it prints the exact
# command to run and stops.

# The packages that building the gateway and running its tests need; clang and its runtime build
# the fuzz targets.
GATEWAY_PACKAGES=(g++ cmake ninja-build pkg-config libboost-dev libfyaml-dev libspdlog-dev
  libfmt-dev libicu-dev libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-dev)

# What the benchmark scripts add: the load generator, the server they compare with, and curl to
# see that a server answers.
BENCH_PACKAGES=(wrk nginx-light curl)

ensure_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    if [ "$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null)" != "installed" ]; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "These packages are missing: ${missing[*]}" >&2
    echo "Install them as root, then run this script again:" >&2
    echo "  sudo sh -c 'apt-get update && apt-get install -y ${missing[*]}'" >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get update -q &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}
