# Sourced by run.sh, test.sh and the benchmark and fuzz scripts.
# ensure_packages PKG...: installs, through apt-get, those of the Debian packages that are not
# installed yet, after one apt-get update. Needs root; for any other user it prints the exact
# command to run and stops.

# The packages each script needs, by purpose; a script asks for every list it uses.
# Building and running the gateway (./run.sh), and the base of every other script:
GATEWAY_BUILD_PACKAGES=(g++ cmake ninja-build pkg-config libboost-dev libyaml-dev liburing-dev libspdlog-dev
  libfmt-dev libicu-dev)
# What the tests add (./test.sh): curl as a real client of the back ends; dpkg-dev
# (dpkg-shlibdeps) and file make the Debian package that a test unpacks, lintian checks it
# (reading its manual pages with man-db, on which it depends), and systemd (systemd-analyze)
# checks its unit; python3-jsonschema validates files against the schema of gateway-check --schema.
GATEWAY_TEST_PACKAGES=(libgtest-dev libgmock-dev curl dpkg-dev file systemd lintian
  python3-jsonschema)
# What the fuzz targets add (fuzz/run.sh): clang and its sanitizer and libFuzzer runtimes.
GATEWAY_FUZZ_PACKAGES=(clang libclang-rt-dev)
# What the benchmarks add (bench/*.sh, bench/*_bench); each script also names the servers and
# clients it runs. libyaml-cpp-dev is the peer that bench/confsrc_bench reads the same file with.
GATEWAY_BENCH_PACKAGES=(libbenchmark-dev libyaml-cpp-dev time python3)
# What scripts/tidy.sh adds to the others:
GATEWAY_TIDY_PACKAGES=(clang-tidy)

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
