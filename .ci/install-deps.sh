#!/usr/bin/env bash
# Installs the build and test dependencies from Debian's packages when any is missing.
set -euo pipefail
needed=(cmake g++ libgtest-dev libbenchmark-dev libboost-context-dev)
missing=()
for package in "${needed[@]}"; do
    dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    apt-get update
    apt-get install -y --no-install-recommends "${missing[@]}"
fi
