#!/usr/bin/env bash
# Checks that the OPTIONS section of update(8) has an entry for exactly the
# options that `update --help` lists, short and long forms alike.
# usage: update_manpage_test.sh MANPAGE UPDATE_BINARY (a host build)
set -euo pipefail
page=$1
tool=$2

sorted_line() { LC_ALL=C sort -u | tr '\n' ' ' | sed 's/ $//'; }

sim=$(mktemp -d)
trap 'rm -rf "$sim"' EXIT
listed=$(UPFW_SIM_ROOT=$sim "$tool" --help 2>/dev/null |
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
