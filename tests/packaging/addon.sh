# The Home Assistant add-on's image, sourced by tests/packaging/run (which
# gives it check, http, until_true, free_port, start_fake_ha, start_dockerd,
# make_base and the work folder).
#
# `make addon` fills the add-on's folder, which is copied elsewhere and built
# from alone, as the Supervisor builds it (local Debian bases, a private
# dockerd). The container then runs as the Supervisor runs an add-on: root at
# first, SUPERVISOR_TOKEN set, `supervisor` naming the host (where a fake Home
# Assistant serves the Supervisor's /core proxy), a volume at /data. The test
# plays the ingress proxy from 127.0.0.2 (KELVARA_TRUSTED_PROXY, the setting
# for tests; 172.30.32.2 in use) and another machine from 127.0.0.3, with
# curl's --interface.

addon_image=kelvara-addon:packaging-test
addon_container=kelvara-addon-packaging-test
addon_volume=kelvara-addon-packaging-test
addon_token=supervisor-packaging-token
addon_prefix=/api/hassio_ingress/packagingTestToken

# addon_http FROM METHOD PATH [curl options]: a request of FROM (an address
# on this machine) to the add-on, as http prints it.
addon_http() {
  local from=$1 method=$2 path=$3
  shift 3
  http "$method" "http://127.0.0.1:$addon_port$path" --interface "$from" "$@"
}
# The ingress proxy's headers, with the Home Assistant user or without.
addon_ingress=(-H "X-Ingress-Path: $addon_prefix" -H "X-Forwarded-For: 192.168.1.20"
  -H "X-Forwarded-Proto: http")
addon_user=(-H "X-Remote-User-Id: 7e1d3c55b6a24a1f9c04c7a8d0b1e2f3" -H "X-Remote-User-Name: alex")

addon_first_run_page() {
  [ "$(addon_http 127.0.0.2 GET / "${addon_ingress[@]}" "${addon_user[@]}")" = 200 ] &&
    grep -q 'name="base_url"' "$work/body" &&
    ! grep -Eq '<input[^>]*name="(base_url|api_key)"[^>]*required' "$work/body" &&
    grep -q "href=\"$addon_prefix/assets/style.css\"" "$work/body"
}

addon_save() {
  [ "$(addon_http 127.0.0.2 POST /admin "${addon_ingress[@]}" "${addon_user[@]}" \
    --data-urlencode base_url= --data-urlencode api_key= \
    --data-urlencode polled_smart_energy_summation=sensor.energy \
    --data-urlencode fossil_percentage=sensor.fossil --data-urlencode username=admin \
    --data-urlencode password=packaging --data-urlencode theme=default \
    --data-urlencode name=Packaging \
    --data-urlencode "installation_date=$(date -u -d '3 days ago' +%F)")" = 200 ] &&
    grep -q 'Restart needed' "$work/body" && ! grep -q "$addon_token" "$work/body"
}

# Home Assistant heard only the Supervisor's path and token.
addon_reached_through_supervisor() {
  grep -q ' /core/api/' "$work/fake-ha-addon.log" && ! grep -v ' /core/' "$work/fake-ha-addon.log" | grep -q .
}

addon_config_has_no_token() {
  local config
  config=$(docker exec "$addon_container" cat /data/config.json) &&
    [[ $config == *'"base_url":"","api_key":""'* ]] && [[ $config != *"$addon_token"* ]]
}

addon_refuses_others() {
  [ "$(addon_http 127.0.0.3 GET / "${addon_ingress[@]}" "${addon_user[@]}")" = 403 ]
}

addon_kelvara_uid() {
  docker exec "$addon_container" sh -c \
    'for p in /proc/[0-9]*; do [ "$(cat $p/comm 2>/dev/null)" = kelvara ] && stat -c %u $p; done'
}

# After the restart: the ingress user is the administrator, anyone else logs in.
addon_user_is_admin() {
  [ "$(addon_http 127.0.0.2 GET /admin "${addon_ingress[@]}" "${addon_user[@]}")" = 200 ] &&
    grep -q 'name="base_url"' "$work/body"
}
addon_others_log_in() {
  [ "$(addon_http 127.0.0.2 GET /admin "${addon_ingress[@]}")" = 200 ] &&
    grep -q 'autocomplete="current-password"' "$work/body" &&
    [ "$(addon_http 127.0.0.1 GET /admin "${addon_user[@]}")" = 200 ] &&
    grep -q 'autocomplete="current-password"' "$work/body"
}

addon_image_port_is_8099() {
  docker image inspect -f '{{json .Config.Env}}' "$addon_image" | grep -q '"PORT=8099"'
}

addon_container_is() { test "$(docker inspect -f "$1" "$addon_container")" = "$2"; }

test_addon() {
  docker() { /usr/bin/docker "$@"; }
  check "add-on folder: passes the add-on rules" tests/packaging/check-addon packaging/homeassistant
  scripts/addon-source >/dev/null
  local context=$work/addon-context
  rm -rf "$context"
  cp -r packaging/homeassistant/kelvara "$context"
  [ -n "${DOCKER_HOST:-}" ] || timed "dockerd started" start_dockerd || { fail "add-on: dockerd starts"; return; }
  timed "base image" make_base
  log "building the add-on's image from its folder alone"
  if ! timed "add-on image built" nice /usr/bin/docker build --network host -q \
    --build-arg BUILD_IMAGE="$base_image" --build-arg RUNTIME_IMAGE="$base_image" \
    --build-arg CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-}" \
    -t "$addon_image" "$context" >"$work/addon-build.log" 2>&1; then
    tail -30 "$work/addon-build.log"
    fail "add-on image builds from its folder alone"
    return
  fi
  ok "add-on image builds from its folder alone"
  check "add-on image: listens on the ingress port 8099" addon_image_port_is_8099
  check "add-on image: has a HEALTHCHECK" \
    test "$(docker image inspect -f '{{if .Config.Healthcheck}}yes{{end}}' "$addon_image")" = yes

  # The fake Home Assistant as the Supervisor's proxy of it, at /core.
  "$fake_ha" --port 0 --token "$addon_token" --path-prefix /core --log "$work/fake-ha-addon.log" \
    >"$work/fake-ha-addon.out" 2>&1 &
  local fake_pid=$!
  cleanups+=("kill $fake_pid; wait $fake_pid")
  until_true 10 grep -q '^PORT=' "$work/fake-ha-addon.out"
  local fake_port
  fake_port=$(sed -n 's/^PORT=//p' "$work/fake-ha-addon.out")

  # On the host's network the image's 8099 may be taken: a free port stands in.
  addon_port=$(free_port)
  docker rm -f "$addon_container" >/dev/null 2>&1 || true
  docker volume rm "$addon_volume" >/dev/null 2>&1 || true
  cleanups+=("docker rm -f $addon_container >/dev/null; docker volume rm $addon_volume >/dev/null")
  # No restart policy: as with the add-on's watchdog off, only the image
  # itself starts Kelvara again after /restart.
  docker run -d --name "$addon_container" --network host \
    --add-host supervisor:127.0.0.1 -e SUPERVISOR_TOKEN="$addon_token" \
    -e KELVARA_SUPERVISOR_URL="http://supervisor:$fake_port/core" \
    -e KELVARA_TRUSTED_PROXY=127.0.0.2 -e PORT="$addon_port" -e TZ=UTC \
    -v "$addon_volume:/data" --health-interval 1s --health-start-period 0s "$addon_image" >/dev/null

  check "add-on: answers /healthz" until_true 30 healthy_on "$addon_port"
  check "add-on: turns healthy" until_true 30 addon_container_is '{{.State.Health.Status}}' healthy
  local uid
  uid=$(addon_kelvara_uid)
  check "add-on: Kelvara runs as non-root (uid ${uid:-none})" test -n "$uid" -a "$uid" != 0
  check "add-on: first-run page from the ingress proxy, no address or token asked" addon_first_run_page
  check "add-on: refuses a peer other than the ingress proxy" addon_refuses_others
  check "add-on: set-up saved with the Supervisor's token" addon_save
  check "add-on: Home Assistant read through the Supervisor" addon_reached_through_supervisor
  check "add-on: config.json holds no token" addon_config_has_no_token
  check "add-on: /restart from the ingress user" \
    test "$(addon_http 127.0.0.2 GET /restart "${addon_ingress[@]}" "${addon_user[@]}")" = 200
  check "add-on: Kelvara ends for the restart" until_true 10 down_on "$addon_port"
  check "add-on: Kelvara started again inside the add-on" until_true 30 healthy_on "$addon_port"
  check "add-on: the container kept running" addon_container_is '{{.State.Running}} {{.RestartCount}}' "true 0"
  check "add-on: the ingress user is the administrator" addon_user_is_admin
  check "add-on: anyone else logs in" addon_others_log_in

  local t0 t1 ms
  t0=$(date +%s%N)
  docker stop -t 10 "$addon_container" >/dev/null
  t1=$(date +%s%N)
  ms=$(((t1 - t0) / 1000000))
  timings+=("add-on docker stop: $ms ms")
  check "add-on: docker stop in under 3 s ($ms ms)" test "$ms" -lt 3000
  check "add-on: exit status 0 on docker stop" addon_container_is '{{.State.ExitCode}}' 0
}
