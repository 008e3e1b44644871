#!/bin/sh
# make_link_tree.sh DIR: the work with Unix links that the Windows rooted-open tests read under
# Wine, which makes no links for Windows programs (CreateSymbolicLinkW succeeds there and leaves
# nothing). Each escape's target exists, so a refusal shows the guard, not a missing file.
set -e
rm -rf "$1"
mkdir -p "$1/work/assets" "$1/work/static"
cd "$1"
printf abc > work/assets/a.txt
printf real > work/static/real.txt
printf secret > secret.txt
ln -s ../static/real.txt work/assets/in
ln -s ../static work/assets/static-link
ln -s ../../secret.txt work/assets/out
ln -s ../.. work/assets/dir-out
ln -s "$PWD/secret.txt" work/assets/abs-out
ln -s "$PWD/work/static/real.txt" work/assets/abs-in
