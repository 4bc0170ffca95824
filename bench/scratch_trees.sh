# Sourced by the service benches: a scratch folder for installed trees ($work), whose services are
# stopped and whose files are removed when the bench ends, however it ends.
work=$(mktemp -d)
cleanup() {
    for tree in "$work"/*/; do
        [[ -x $tree/bin/kestrive-info ]] || continue
        "$tree/bin/kestrive-info" --stop-service >/dev/null 2>&1 || true
        for _ in $(seq 100); do pgrep -f "^${tree}libexec/kestrive/kestrive-service" >/dev/null || break; sleep 0.05; done
        for pid in $(pgrep -f "^${tree}libexec/kestrive/kestrive-service"); do kill "$pid" 2>/dev/null || true; done
    done
    rm -rf "$work"
}
trap cleanup EXIT
