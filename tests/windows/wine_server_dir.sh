# Sourced by the Wine test scripts. Wine's server keeps its socket in a folder of its own
# under /tmp ("wine-XXXXXX/server-<device>-<inode of the prefix>"), which outlives the
# server; remove_wine_server_dir PREFIX removes the one of PREFIX (call it while PREFIX
# still exists and its server has ended).
remove_wine_server_dir() {
  local prefix="$1" dev ino d
  [[ -d "$prefix" ]] || return 0
  dev="$(stat -c %D "$prefix")"
  ino="$(printf '%x' "$(stat -c %i "$prefix")")"
  for d in /tmp/wine-*/"server-$dev-$ino"; do
    [[ -d "$d" ]] && rm -rf "$(dirname "$d")"
  done
  return 0
}
