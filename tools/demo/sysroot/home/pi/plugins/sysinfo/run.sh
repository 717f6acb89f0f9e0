#!/bin/sh
# Demo plug-in without a form: runs as soon as it is picked from the menu
# and shows a few facts about the machine.
html() { sed 's/&/\&amp;/g; s/</\&lt;/g; s/>/\&gt;/g'; }
printf '<pre>'
{
  printf 'host     %s\n' "$(uname -n)"
  printf 'kernel   %s\n' "$(uname -sr)"
  printf 'machine  %s\n' "$(uname -m)"
  printf 'uptime   %s\n' "$(uptime 2>/dev/null || echo unknown)"
  echo
  df -h / 2>/dev/null
} | html
printf '</pre>\n'
