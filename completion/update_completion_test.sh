#!/usr/bin/env bash
# Checks the bash completion of update: option names, option arguments and
# the image path; given the built tool (a host build), also that the
# completion offers exactly the options that `update --help` lists.
# usage: update_completion_test.sh COMPLETION_FILE [UPDATE_BINARY]
set -uo pipefail
completion=$1
tool=${2:+$(realpath "$2")}
failed=0
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }

# shellcheck source=/dev/null
source "$completion" || { echo "FAIL: cannot source $completion"; exit 1; }
[[ $(complete -p update 2>/dev/null) == "complete -F _upfw_update update" ]] ||
  fail "update is not completed by _upfw_update: $(complete -p update 2>&1)"

# Completes the command line "$@" (the last word is the one being typed)
# and prints the offers sorted on one line.
complete_line() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _upfw_update
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//'
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/images"
touch "$work/image.bin" "$work/images/fw.bin" "$work/other.txt"
cd "$work" || exit 1

# command line (| between words; the last word is being typed) => offers
cases=(
  "update|--se                     => --serverip"
  "update|--wifi0_                 => --wifi0_gw --wifi0_ip --wifi0_mac --wifi0_mask"
  "update|--s                      => --serverip --show --sn --stall-timeout --system"
  "update|--progress-fd|           => "
  "update|--c                      => --ca --check --cmdline"
  "update|-W                       => -W"
  "update|-S|                      => 1 2"
  "update|--system|2               => 2"
  "update|--serverip|              => "
  "update|-N|                      => "
  "update|--serverip=1             => "
  "update|-u|im                    => image.bin images"
  "update|--delay|3|images/        => images/fw.bin"
  "update|-a|-u|$work/o            => $work/other.txt"
)
for c in "${cases[@]}"; do
  line=${c%%=>*}
  line=${line%"${line##*[! ]}"}
  want=${c#*=> }
  IFS='|' read -r -a words <<<"$line"
  [[ $line == *'|' ]] && words+=("")
  got=$(complete_line "${words[@]}")
  [[ $got == "$want" ]] || fail "'${line//|/ }': got '$got', want '$want'"
done

if [[ -n $tool ]]; then
  # The options of the help text, against those the completion offers.
  sim=$(mktemp -d)
  help=$(UPFW_SIM_ROOT=$sim "$tool" --help 2>/dev/null)
  rm -rf "$sim"
  # The options the help text leaves out (it stays as the camera's scripts
  # know it): cli_extra_options in cli/options.cpp.
  help+=$'\n--check\n--json\n--progress-fd\n--mark-good\n--ca\n--retries\n--timeout\n--stall-timeout'
  listed=$(grep -oE -- '(^-[A-Za-z]\b|--[a-z0-9_-]+)' <<<"$help" | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')
  [[ -n $listed ]] || fail "no option found in the output of $tool --help"
  offered=$(complete_line update -)
  [[ $offered == "$listed" ]] || fail "help lists '$listed', completion offers '$offered'"
fi

if ((failed > 0)); then
  echo "$failed check(s) failed"
  exit 1
fi
echo "bash completion of update: all checks passed"
