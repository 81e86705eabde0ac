# bash completion for update, the camera's firmware-update and boot-settings
# tool. Installed as share/bash-completion/completions/update.

# One entry per option: short form (- when none), long form, and what its
# argument is: "-" none, "bank" 1 or 2, "value" free text or a number.
_upfw_update_options=(
  "-  --help       -"
  "-v --version    -"
  "-  --show       -"
  "-u --upfw       -"
  "-a --analysis   -"
  "-l --list       -"
  "-S --system     bank"
  "-N --sn         value"
  "-C --cmdline    value"
  "-  --bootargs   value"
  "-  --bootcmd    value"
  "-D --delay      value"
  "-  --auto_boot  value"
  "-  --auto_dl    value"
  "-  --pri_addr   value"
  "-  --pri_file   value"
  "-  --serverip   value"
  "-E --eth0_mac   value"
  "-  --eth0_ip    value"
  "-  --eth0_mask  value"
  "-  --eth0_gw    value"
  "-W --wifi0_mac  value"
  "-  --wifi0_ip   value"
  "-  --wifi0_mask value"
  "-  --wifi0_gw   value"
  "-  --check      -"
  "-  --json       -"
  "-  --progress-fd value"
  "-  --mark-good  -"
  "-  --ca         file"
  "-  --retries    value"
  "-  --timeout    value"
  "-  --stall-timeout value"
)

_upfw_update() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()

  local entry short long arg words=()
  for entry in "${_upfw_update_options[@]}"; do
    read -r short long arg <<<"$entry"
    if [[ $prev == "$long" || ($short != - && $prev == "$short") ]]; then
      # The word is this option's argument: a bank number, or nothing to
      # offer for free text (no file names either).
      [[ $arg == bank ]] && mapfile -t COMPREPLY < <(compgen -W "1 2" -- "$cur")
      [[ $arg != - ]] && return 0
    fi
    [[ $short != - ]] && words+=("$short")
    words+=("$long")
  done

  if [[ $cur == -* ]]; then
    # --name=value: the value is free text.
    [[ $cur == --*=* ]] && return 0
    mapfile -t COMPREPLY < <(compgen -W "${words[*]}" -- "$cur")
    return 0
  fi

  # Anything else is the update image.
  compopt -o filenames 2>/dev/null
  mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  return 0
}

complete -F _upfw_update update
