# Debian packages the project needs, and a check that installs the missing
# ones (as root) or prints the exact command to do so. Sourced by run.sh
# and test.sh.

BUILD_PACKAGES=(cmake ninja-build g++ clang-14 lld-14 llvm-14 nlohmann-json3-dev libcli11-dev libfmt-dev liblzma-dev libunicorn-dev)
TEST_PACKAGES=(googletest libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev qemu-system-x86 ovmf ovmf-ia32 libxml2-utils python3 valgrind chromium fonts-dejavu-core sbsigntool pesign uefitool-cli openssl clang-format-14 clang-tidy-14 zip unzip dpkg-dev make nasm acpica-tools uuid-dev)

ensure_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "Missing Debian packages. Install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
}
