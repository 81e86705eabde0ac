#!/usr/bin/env bash
# Checks that the OPTIONS section of update(8) has an entry for exactly the
# options that `update --help` lists, short and long forms alike, and the
# options the help text leaves out so that it stays as the camera's scripts
# know it (cli_extra_options in cli/options.cpp).
# usage: update_manpage_test.sh MANPAGE UPDATE_BINARY (a host build)
set -euo pipefail
page=$1
tool=$2

sorted_line() { LC_ALL=C sort -u | tr '\n' ' ' | sed 's/ $//'; }

sim=$(mktemp -d)
trap 'rm -rf "$sim"' EXIT
not_in_help=(--check --json --progress-fd --mark-good --ca --retries --timeout --stall-timeout)
listed=$({ UPFW_SIM_ROOT=$sim "$tool" --help 2>/dev/null; printf '%s\n' "${not_in_help[@]}"; } |
  grep -oE -- '(^-[A-Za-z]\b|--[a-z0-9_-]+)' | sorted_line)

# The tag lines (the line after .TP) of the OPTIONS section, with roff's
# \- turned into plain dashes.
documented=$(awk '/^\.SH /{in_options = ($2 == "OPTIONS")}
                  in_options && prev == ".TP" {print}
                  {prev = $0}' "$page" |
  sed 's/\\-/-/g' | grep -oE -- '(--[a-z0-9_-]+|(^|[ "])-[A-Za-z]\b)' | tr -d ' "' | sorted_line)

if [[ -z $listed || $listed != "$documented" ]]; then
  echo "FAIL: update --help lists:  $listed"
  echo "      $page documents: $documented"
  exit 1
fi
echo "update(8) documents every option of update --help"
