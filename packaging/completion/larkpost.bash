# bash completion for larkpost(8): the options of the command line.
_larkpost() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  case $prev in
    # These take a name of the administrator's choosing.
    --add-user | --flags | --make-cert | --dkim-key) return ;;
  esac
  if [[ ${COMP_WORDS[1]} == --add-user && $COMP_CWORD -eq 3 ]]; then
    COMPREPLY=($(compgen -W '--flags' -- "$cur"))
  elif [[ ${COMP_WORDS[1]} == --hash-password && $COMP_CWORD -eq 2 ]]; then
    COMPREPLY=($(compgen -W '--legacy' -- "$cur"))
  elif [[ ${COMP_WORDS[1]} == --dkim-key && $COMP_CWORD -eq 4 ]]; then
    COMPREPLY=($(compgen -W '--ed25519' -- "$cur"))
  elif [[ $COMP_CWORD -eq 1 ]]; then
    COMPREPLY=($(compgen -W '--headless --check --add-user --hash-password --make-cert --dkim-key --help --version' \
      -- "$cur"))
  fi
}
complete -F _larkpost larkpost
