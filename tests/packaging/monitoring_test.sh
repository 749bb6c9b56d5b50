#!/bin/sh
# The example scrape configuration and alerting rules of packaging/monitoring, checked by
# promtool. Skips (exit 77) when Prometheus is not installed.
dir=${1:?usage: monitoring_test.sh PACKAGING_MONITORING_DIR}
if ! command -v promtool >/dev/null 2>&1; then
  echo "promtool is not installed (scripts/setup.sh --with-monitoring): skipped"
  exit 77
fi
promtool check rules "$dir/kilnhost-alerts.yml" || exit 1
promtool check config "$dir/prometheus.yml" || exit 1
# The alerts fire on the series meant to fire them (rule files are named relative to the
# test file).
promtool test rules "$(dirname "$0")/kilnhost-alerts-test.yml" || exit 1
