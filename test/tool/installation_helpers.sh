# Sourced by the qelhost suites that lay out installations under Wine.
# winpath PATH: the Windows name Wine gives a Unix path (drive Z:).
winpath() { printf 'Z:%s' "${1//\//\\}"; }
# lay_out FOLDER SOURCE[:NAME]...: a folder of the installation ($inst) holding these files.
lay_out() {
  local folder=$inst/$1 item name
  shift
  mkdir -p "$folder" || exit 1
  for item in "$@"; do
    name=${item#*:}
    [ "$name" = "$item" ] && name=$(basename "$item")
    cp "${item%%:*}" "$folder/$name" || exit 1
  done
}
