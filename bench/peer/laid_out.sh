#!/usr/bin/env bash
# What Kestrive feeds MODEL for the request in the file REQUEST, for llama.cpp's own tools to be given
# the same work: into DIR the laid-out prompt text (prompt.txt), the GBNF grammar of the reply's record
# (grammar.gbnf) and the same grammar open after the record (grammar-open.gbnf); on stdout peer-prompt's
# JSON line (the task's options, the prompt's tokens). BUILD holds bin/kestrive-scripted and
# peer-prompt (a build configured with -DKESTRIVE_BENCH=ON).
#
#   bench/peer/laid_out.sh BUILD MODEL REQUEST DIR
set -euo pipefail
(($# == 4)) || { echo "usage: bench/peer/laid_out.sh BUILD MODEL REQUEST DIR" >&2; exit 2; }
build=$1 model=$2 request=$3 dir=$4
mkdir -p "$dir"
echo '{"reply":{"content":{}}}' >"$dir/script.json"
KESTRIVE_SCRIPT=$dir/script.json KESTRIVE_TRANSCRIPT=$dir/transcript.json "$build/bin/kestrive-scripted" <"$request" >/dev/null
"$build/bench/peer/peer-prompt" "$model" "$dir/transcript.json" "$dir/prompt.txt" "$dir/grammar.gbnf"
# With end-of-generation ignored, a grammar that is complete leaves no token to draw (llama-completion
# stops with an error); any text after the record keeps it drawing to the token count asked for.
{ sed 's/^root ::=/record ::=/' "$dir/grammar.gbnf" && echo 'root ::= record .*'; } >"$dir/grammar-open.gbnf"
